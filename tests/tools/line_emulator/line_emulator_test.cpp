// The line emulator relays bytes intact in both directions and never faster than the line.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// Runs the emulator as a child process and talks to it through the two linked device paths, as
// programs on either end of a line would. The helpers wait for the links, open an end and collect
// bytes under a deadline. The links must exist before an end is opened, because the emulator
// creates them only after start-up.
int OpenRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        termios tio;
        tcgetattr(fd, &tio);
        // Without raw mode the terminal layer would echo input, translate bytes and hold data back
        // until a newline.
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

// On timeout this returns what has arrived so far, and one read may push the result past count, so
// callers compare the whole vector.
std::vector<unsigned char> ReadBytes(int fd, size_t count, std::chrono::milliseconds bound) {
    std::vector<unsigned char> got;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            unsigned char buffer[256];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
            }
        }
    }
    return got;
}

// Gives up after about 10 s (1000 tries of 10 ms).
bool WaitFor(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        if (access(path.c_str(), F_OK) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(LineEmulator, RelaysBothWaysAtTheLineRate) {
    tx::test::TempDir dir;
    const std::string self = tx::test::SelfExe();
    const std::string a = dir.file("a"), b = dir.file("b");
    tx::test::ChildProcess emulator({self.substr(0, self.rfind('/')) + "/tx_line_emulator",
                                     "--baud", "9600", "--bits", "11", "--link-a", a, "--link-b",
                                     b});
    ASSERT_TRUE(WaitFor(a) && WaitFor(b)) << emulator.output();
    const int fa = OpenRaw(a), fb = OpenRaw(b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);

    std::vector<unsigned char> sent(200);
    for (size_t i = 0; i < sent.size(); ++i) {
        // 7 is odd, so the 200 values are all different and a lost or swapped byte shows. They
        // include control codes: i = 110 gives 771, stored as 0x03.
        sent[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(write(fa, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(ReadBytes(fb, sent.size(), std::chrono::seconds(20)), sent);
    // 200 characters of 11 bits at 9600 baud take at least 229 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(229));

    const std::vector<unsigned char> reply = {0x01, 0x83, 0x02, 0xC0, 0xF1};
    ASSERT_EQ(write(fb, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(ReadBytes(fa, reply.size(), std::chrono::seconds(20)), reply);
    close(fa);
    close(fb);
}

TEST(LineEmulator, RefusesBadArguments) {
    const std::string self = tx::test::SelfExe();
    // Both the 9 bits and the absent link paths are refused, before a pseudo-terminal is opened.
    const auto result = tx::test::RunChild(
        {self.substr(0, self.rfind('/')) + "/tx_line_emulator", "--baud", "9600", "--bits", "9"},
        std::chrono::seconds(20));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.output.find("usage"), std::string::npos);
}

}  // namespace
