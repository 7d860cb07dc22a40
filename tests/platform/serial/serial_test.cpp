/*
 * Drives the serial layer through its Win32-style calls, mostly against pseudo-terminal pairs run
 * by socat, where the test plays the device at the far end. A port name leads through a registry
 * mapping to a device path, so a test first writes the mapping into a temporary registry and only
 * then opens the port. Bytes cross a separate process on their way, so tests wait for them to
 * arrive before they measure or purge. Elapsed times are checked with a small slack below and a
 * wide one above, to tell the time-out rules apart even on a busy machine.
 */
#include "platform/serial/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is not affected by changes of the system time. The cast cuts off fractions, so
// 299.9 ms counts as 299, one reason why the lower bounds below leave some slack.
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(SerialNames, PortNumbersAndDefaultDevices) {
    struct Case {
        const char* name;
        unsigned number;
    } cases[] = {{"COM1:", 1},           {"COM3", 3},  {"com12:", 12}, {"\\\\.\\COM12", 12},
                 {"\\\\.\\com256", 256}, {"COM0:", 0}, {"COM", 0},     {"LPT1:", 0},
                 {"COM3x", 0},           {"COM-1", 0}, {"", 0},        {"\\\\.\\", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(tx::serial::PortNumber(c.name), c.number) << c.name;
    EXPECT_EQ(tx::serial::PortNumber(nullptr), 0u);

    tx::test::TempRegistry reg;
    // Without a mapping the device number is one less than the port number, so COM3 gives ttyS2
    // and COM12 gives ttyS11.
    EXPECT_EQ(tx::serial::DevicePath("COM3:"), "/dev/ttyS2");
    EXPECT_EQ(tx::serial::DevicePath("\\\\.\\COM12"), "/dev/ttyS11");
    // The mapping is stored under the bare name, yet it must also be found for the prefixed form,
    // and it takes precedence over the default device.
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM12",
                           u"/dev/ttyUSB0"),
              ERROR_SUCCESS);
    EXPECT_EQ(tx::serial::DevicePath("\\\\.\\COM12"), "/dev/ttyUSB0");
    EXPECT_EQ(tx::serial::DevicePath("LPT1"), "");

    // Clearing the error first proves that the code checked below was set by this call.
    SetLastError(0);
    EXPECT_EQ(OpenCommPort("LPT1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // The name is valid here and only its device is absent, so the error differs from the one for
    // "LPT1:".
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM200",
                           u"/nonexistent/tty"),
              ERROR_SUCCESS);
    EXPECT_EQ(OpenCommPort("\\\\.\\COM200"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A file that is not a terminal is no port.
    tx::test::TempDir dir;
    EXPECT_EQ(OpenCommPort(dir.write("plain", "x").c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A port mapped to one end of a pseudo-terminal pair, the other end opened raw as the peer.
class SerialPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << "socat did not start";
        // The mapping must exist before the port is opened. The path is widened character by
        // character, which is correct for ASCII names.
        ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM5",
                               std::u16string(pty.a().begin(), pty.a().end())),
                  ERROR_SUCCESS);
        port = OpenCommPort("COM5:");
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        peer = open(pty.b().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(peer, 0);
        termios tio;
        ASSERT_EQ(tcgetattr(peer, &tio), 0);
        // Raw mode turns off echo, line buffering, signal characters and newline translation.
        // Otherwise bytes such as 0x03 and 0x0A in the test data could be swallowed or changed.
        cfmakeraw(&tio);
        tcsetattr(peer, TCSANOW, &tio);
    }
    // This also runs after a failed SetUp, so either end may never have been opened. A test that
    // closes the port itself must set it to INVALID_HANDLE_VALUE or open it again.
    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE)
            CloseHandle(port);
        if (peer >= 0)
            close(peer);
    }
    void PeerWrite(const std::string& s) {
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Returns up to n bytes, or fewer when 10 s pass, so a loss shows up as a failed comparison
    // and not as a hang. The short polls let the deadline be checked, and the limit on each read
    // leaves any further bytes for the next call.
    std::string PeerRead(size_t n) {
        std::string out;
        auto until = Clock::now() + std::chrono::seconds(10);
        while (out.size() < n && Clock::now() < until) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            ssize_t r = read(peer, buf, std::min(sizeof buf, n - out.size()));
            if (r > 0)
                out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // Waits until socat has carried `n` bytes into the port's input queue.
    void WaitForInput(DWORD n) {
        // A write by the peer returns before socat has passed the bytes on. A timed read started
        // at once might then measure the transfer as well.
        auto until = Clock::now() + std::chrono::seconds(10);
        COMSTAT st{};
        while (Clock::now() < until) {
            DWORD errors;
            ASSERT_TRUE(ClearCommError(port, &errors, &st));
            if (st.cbInQue >= n)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "only " << st.cbInQue << " bytes arrived";
    }
    void SetTimeouts(DWORD interval, DWORD mult, DWORD constant) {
        // The first three values govern reads: the gap between bytes, the time per requested byte
        // and the fixed part. The last two govern writes, which here get 1000 ms whatever their
        // length.
        COMMTIMEOUTS t{interval, mult, constant, 0, 1000};
        ASSERT_TRUE(SetCommTimeouts(port, &t));
    }

    tx::test::TempRegistry reg;
    tx::test::PtyPair pty;
    HANDLE port = INVALID_HANDLE_VALUE;
    int peer = -1;
};

TEST_F(SerialPty, WritesAndReadsBytes) {
    SetTimeouts(20, 0, 2000);
    // The data contains zero bytes, so its length is always given as a number. Treated as a C
    // string it would end after two bytes.
    const char request[] = "\x01\x03\x00\x00\x00\x0A\xC5\xCD";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, request, 8, &written, nullptr));
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(PeerRead(8), std::string(request, 8));

    PeerWrite(std::string("\x01\x03\x02\x00\x2A\x38\x5B", 7));
    char buf[16];
    DWORD got = 0;
    // Exactly the 7 bytes sent are requested, so the read can end on the count without running
    // into a time-out.
    ASSERT_TRUE(ReadFile(port, buf, 7, &got, nullptr));
    ASSERT_EQ(got, 7u);
    EXPECT_EQ(std::string(buf, 7), std::string("\x01\x03\x02\x00\x2A\x38\x5B", 7));
}

TEST_F(SerialPty, SecondOpenIsRefusedUntilClosed) {
    SetLastError(0);
    // The prefixed name leads to the same device as "COM5:", so another spelling does not get
    // round the lock.
    EXPECT_EQ(OpenCommPort("\\\\.\\COM5"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Another process is refused as well.
    auto r = tx::test::RunChild({"sh", "-c", "exec 3<>\"$0\" && flock -n 3", pty.a()},
                                std::chrono::seconds(30));
    // The shell opens the device on descriptor 3, and flock with -n fails at once if the lock is
    // taken. A non-zero exit can therefore come from a refused open or from a lock already held.
    ASSERT_TRUE(r.exitCode.has_value());
    EXPECT_NE(*r.exitCode, 0) << r.output;
    ASSERT_TRUE(CloseHandle(port));
    // The new handle goes back into the fixture's field, so TearDown closes it.
    port = OpenCommPort("COM5");
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    // A value that was never handed out as a handle must be refused with an error.
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x1234)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SerialPty, ReadWithoutBytesReturnsAfterTotalTimeout) {
    // The total limit is the multiplier times the requested bytes plus the constant: 0 * 10 + 300,
    // 100 * 3 + 0 and 50 * 4 + 100 all give 300 ms. The interval counts only once a byte has
    // arrived, so it has no effect in this test.
    struct Case {
        DWORD interval, mult, constant, toRead;
        long long expectMs;
    } cases[] = {
        {4, 0, 300, 10, 300},                // the server's usual setting: constant only
        {0, 100, 0, 3, 300},                 // multiplier times the bytes requested
        {10, 50, 100, 4, 300},               // both
        {MAXDWORD, MAXDWORD, 250, 10, 250},  // wait for the first byte, at most the constant
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.interval << "/" << c.mult << "/" << c.constant);
        SetTimeouts(c.interval, c.mult, c.constant);
        char buf[16];
        // The start value 99 shows that the call itself writes the zero.
        DWORD got = 99;
        auto start = Clock::now();
        // Running out of time is not an error: the read succeeds and reports no bytes.
        ASSERT_TRUE(ReadFile(port, buf, c.toRead, &got, nullptr));
        long long ms = MsSince(start);
        EXPECT_EQ(got, 0u);
        EXPECT_GE(ms, c.expectMs - 5);
        EXPECT_LT(ms, c.expectMs + 1500);
    }
}

TEST_F(SerialPty, ReadWithSomeBytesEndsAtIntervalTimeout) {
    SetTimeouts(100, 0, 8000);
    PeerWrite("abc");
    WaitForInput(3);
    char buf[64];
    DWORD got = 0;
    auto start = Clock::now();
    // The buffer has room for 64 bytes and only 3 are there, so the count cannot end this read.
    // Only the 100 ms gap can do so before the total of 8000 ms.
    ASSERT_TRUE(ReadFile(port, buf, sizeof buf, &got, nullptr));
    long long ms = MsSince(start);
    EXPECT_EQ(std::string(buf, got), "abc");
    EXPECT_GE(ms, 95);    // the interval after the last byte
    EXPECT_LT(ms, 4000);  // far from the total time-out

    // A byte that comes within the interval extends the read.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PeerWrite("d");
    });
    PeerWrite("x");
    WaitForInput(1);
    // The interval is raised to 1000 ms so that the roughly 30 ms between "x" and "d" cannot end
    // the read. It then returns about a second after "d".
    SetTimeouts(1000, 0, 8000);
    ASSERT_TRUE(ReadFile(port, buf, sizeof buf, &got, nullptr));
    late.join();
    EXPECT_EQ(std::string(buf, got), "xd");
}

TEST_F(SerialPty, SpecialTimeoutForms) {
    char buf[16];
    DWORD got = 99;
    // MAXDWORD interval, no totals: at once, with what is there.
    SetTimeouts(MAXDWORD, 0, 0);
    // With no bytes waiting, the read must come back almost immediately, still as a success.
    auto start = Clock::now();
    ASSERT_TRUE(ReadFile(port, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(MsSince(start), 200);
    PeerWrite("hi");
    // This form does not wait for anything, so the bytes must already be in the queue when the
    // read starts.
    WaitForInput(2);
    ASSERT_TRUE(ReadFile(port, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "hi");

    // First-byte form: returns soon after a byte arrives, long before the constant.
    SetTimeouts(MAXDWORD, MAXDWORD, 8000);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        PeerWrite("z");
    });
    start = Clock::now();
    // One byte ends this read although the buffer holds 16. The writer starts about 100 ms late,
    // so the read has to wait for it first.
    ASSERT_TRUE(ReadFile(port, buf, sizeof buf, &got, nullptr));
    late.join();
    EXPECT_EQ(std::string(buf, got), "z");
    EXPECT_LT(MsSince(start), 4000);

    // No time-outs at all: waits for the full count.
    SetTimeouts(0, 0, 0);
    std::thread parts([&] {
        PeerWrite("12");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        PeerWrite("34");
    });
    // Exactly 4 bytes are requested, as a larger count would block forever without time-outs. The
    // pause between the halves shows that the read does not settle for "12".
    ASSERT_TRUE(ReadFile(port, buf, 4, &got, nullptr));
    parts.join();
    EXPECT_EQ(std::string(buf, got), "1234");
}

TEST_F(SerialPty, LineSettingsApplyAndReadBack) {
    struct Case {
        DWORD baud;
        BYTE bits, parity, stop;
        bool hardware;
    } cases[] = {{9600, 8, NOPARITY, ONESTOPBIT, true},
                 {19200, 7, EVENPARITY, TWOSTOPBITS, false},
                 {115200, 8, ODDPARITY, ONESTOPBIT, false},
                 {1200, 6, NOPARITY, TWOSTOPBITS, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        DCB dcb;
        // Starting from the current state leaves the fields that are not set below at values the
        // port itself reported.
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.bits;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        dcb.fBinary = 1;
        // The parity flag follows from the parity kind, so the two cannot contradict each other.
        dcb.fParity = c.parity != NOPARITY;
        // Hardware flow control needs both halves: CTS governs what is sent, and RTS tells the
        // other side when to pause.
        dcb.fOutxCtsFlow = c.hardware;
        dcb.fRtsControl = c.hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
        // The other kinds of flow control are switched off, so each case tests only the hardware
        // setting.
        dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = dcb.fNull = dcb.fAbortOnError = 0;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();
        // A separate structure receives the result, so the checks see what the port reports and
        // not what was passed in.
        DCB back;
        ASSERT_TRUE(GetCommState(port, &back));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.ByteSize, c.bits);
        EXPECT_EQ(back.Parity, c.parity);
        EXPECT_EQ(back.StopBits, c.stop);
        EXPECT_EQ(back.fParity, c.parity != NOPARITY ? 1u : 0u);
        EXPECT_EQ(back.fOutxCtsFlow, c.hardware ? 1u : 0u);
        EXPECT_EQ(back.fRtsControl, c.hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE);
    }

    // Holds the last accepted settings, those of the 1200 baud case, as the reference for the
    // refusals.
    DCB good;
    ASSERT_TRUE(GetCommState(port, &good));
    struct Bad {
        const char* what;
        void (*change)(DCB&);
    } bad[] = {{"baud", [](DCB& d) { d.BaudRate = 12345; }},
               {"bits", [](DCB& d) { d.ByteSize = 9; }},
               {"parity", [](DCB& d) { d.Parity = 7; }},
               {"stop", [](DCB& d) { d.StopBits = 3; }}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        // Each case changes a single field of a valid copy, so the refusal can only be due to that
        // field.
        DCB d = good;
        b.change(d);
        SetLastError(0);
        EXPECT_FALSE(SetCommState(port, &d));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        DCB now;
        ASSERT_TRUE(GetCommState(port, &now));
        // A refused change must leave the port as it was, with no part of the new settings
        // applied.
        EXPECT_EQ(now.BaudRate, good.BaudRate);
        EXPECT_EQ(now.ByteSize, good.ByteSize);
    }
}

TEST_F(SerialPty, PurgeDiscardsPendingInput) {
    // Reads return at once in this form, so the read after the purge needs no waiting to show that
    // nothing is left.
    SetTimeouts(MAXDWORD, 0, 0);
    PeerWrite("stale bytes");
    // All 11 characters of "stale bytes" must have arrived, because a byte still inside socat
    // would turn up after the purge.
    WaitForInput(11);
    ASSERT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    COMSTAT st;
    DWORD errors;
    ASSERT_TRUE(ClearCommError(port, &errors, &st));
    EXPECT_EQ(st.cbInQue, 0u);
    char buf[32];
    DWORD got = 99;
    ASSERT_TRUE(ReadFile(port, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 0u);
    // 0x100 is none of the four purge flags, so the call is refused.
    EXPECT_FALSE(PurgeComm(port, 0x100));
    EXPECT_TRUE(SetupComm(port, 1024, 1024));
}

TEST_F(SerialPty, ClosedHandleFailsCleanly) {
    HANDLE h = port;
    ASSERT_TRUE(CloseHandle(port));
    // Keeps TearDown from closing the handle again. The old value lives on in h for the calls
    // below.
    port = INVALID_HANDLE_VALUE;
    char buf[4];
    DWORD n = 5;
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
    // The count is set to 0 even though the call fails, so a caller that looks only at the count
    // sees no data.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(h, buf, 4, &n, nullptr));
    DCB dcb;
    EXPECT_FALSE(GetCommState(h, &dcb));
    EXPECT_FALSE(CloseHandle(h));
}

// socat's pseudo-terminal pair at fixed paths, so that it can be torn down and made again
// under the same names, as an adapter that is unplugged and plugged back.
class ReplugPty {
public:
    // The paths are made from dir_, which is declared first and so exists before them. The pair is
    // started once both are set.
    ReplugPty() : a_(dir_.file("ptyA")), b_(dir_.file("ptyB")) { Plug(); }
    const std::string& a() const { return a_; }
    bool Plug() {
        // The new process starts before the assignment destroys the previous one. Unplug must
        // therefore come first, or two socats would compete for the same links.
        socat_ = std::make_unique<tx::test::ChildProcess>(std::vector<std::string>{
            "socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
        auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            // The check follows the link, so it succeeds only when the device behind it exists
            // too. Both ends are needed before a port can be opened.
            if (access(a_.c_str(), F_OK) == 0 && access(b_.c_str(), F_OK) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Ends socat as a user would (it removes its links then), by force after a bound.
    void Unplug() {
        if (socat_ && socat_->started()) {
            ::kill(socat_->pid(), SIGTERM);
            socat_->wait(std::chrono::seconds(3));
        }
        socat_.reset();
    }

private:
    tx::test::TempDir dir_;
    std::string a_, b_;
    std::unique_ptr<tx::test::ChildProcess> socat_;
};

TEST(SerialHangUp, ReadAndWriteRecordThatTheDeviceIsGoneAndAFreshOpenWorksAgain) {
    tx::test::TempRegistry reg;
    ReplugPty pty;
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM7",
                           std::u16string(pty.a().begin(), pty.a().end())),
              ERROR_SUCCESS);
    // Reads wait 100 ms at most when nothing comes, and writes 200 ms.
    COMMTIMEOUTS t{4, 0, 100, 0, 200};
    char buf[8];
    DWORD n = 0;
    // The first round notices the loss through a read and the second through a write. Each round
    // leaves the pair plugged in for the next one.
    for (bool viaWrite : {false, true}) {
        HANDLE port = OpenCommPort("COM7:");
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(SetCommTimeouts(port, &t));
        // An idle line that answers nothing is no hang-up.
        ASSERT_TRUE(ReadFile(port, buf, sizeof buf, &n, nullptr));
        ASSERT_TRUE(WriteFile(port, "x", 1, &n, nullptr));
        EXPECT_FALSE(tx::serial::HungUp(port));

        pty.Unplug();
        if (viaWrite) {
            EXPECT_FALSE(WriteFile(port, "x", 1, &n, nullptr));
        } else {
            // The return value is left open on purpose: what counts is that no bytes are reported
            // and that the hang-up is recorded.
            ReadFile(port, buf, sizeof buf, &n, nullptr);
            EXPECT_EQ(n, 0u);
        }
        EXPECT_TRUE(tx::serial::HungUp(port)) << (viaWrite ? "write" : "read");
        // The name is back, but only a new handle reaches the new device.
        ASSERT_TRUE(pty.Plug());
        // The mark belongs to the handle and not to the name, so it stays although the path leads
        // to a device again.
        EXPECT_TRUE(tx::serial::HungUp(port));
        ASSERT_TRUE(CloseHandle(port));
        EXPECT_FALSE(tx::serial::HungUp(port));  // no longer a handle
        port = OpenCommPort("COM7:");
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        // The new handle starts without the mark, and the write shows that it reaches the new
        // device.
        EXPECT_FALSE(tx::serial::HungUp(port));
        ASSERT_TRUE(WriteFile(port, "x", 1, &n, nullptr));
        EXPECT_EQ(n, 1u);
        CloseHandle(port);
    }
}

}  // namespace
