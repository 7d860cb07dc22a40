/*
 * Starts real child programs through Process and ShellOpen and checks what comes back from them:
 * separate output streams, exit codes, time limits and start failures. The process tests share
 * ReadAll, which drains a stream up to a deadline, while the ShellOpen tests put small recording
 * scripts at the front of PATH and read the files those scripts leave behind. Since PATH belongs
 * to the whole test program, each test that changes it puts the old value back.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using tx::Process;

// Read appends to the string, so the loop needs no body. It stops when the stream ends or after
// about 20 seconds, and a stuck child then shows up as incomplete text instead of hanging the
// test.
std::string ReadAll(Process& p, Process::Stream s) {
    std::string out;
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && p.Read(s, &out, 500) != Process::ReadResult::Ended) {
    }
    return out;
}

bool WaitForFile(const std::string& path) {
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
        // The shell creates the target of a redirection before the command writes to it, so
        // existence alone is not enough. The short sleep after the first bytes appear gives the
        // writer time to finish.
        if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Backslashes matter only in front of a quote: each pair becomes one, and an odd one left over
// makes the quote literal. Empty quotes give one empty argument, while an empty line gives none.
TEST(CommandLine, SplitsLikeWindows) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"ping 192.168.0.102", {"ping", "192.168.0.102"}},
        {"  ping\t-c 1   host  ", {"ping", "-c", "1", "host"}},
        {"\"C:\\Program Files\\x.exe\" /s", {"C:\\Program Files\\x.exe", "/s"}},
        {"a\\\\\\\"b c", {"a\\\"b", "c"}},       // 3 backslashes + quote: \ and a literal quote
        {"\"a\\\\\" b", {"a\\", "b"}},           // 2 backslashes + quote: \ and the group ends
        {"a\\b\\\\c", {"a\\b\\\\c"}},            // backslashes without a quote stay as they are
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},  // "" inside quotes
        {"\"\"", {""}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tx::SplitCommandLine(c.line), c.args) << c.line;
}

TEST(ProcessTest, CapturesOutputAndErrorSeparately) {
    Process p;
    std::string error;
    ASSERT_TRUE(p.Start({"sh", "-c", "echo out; echo err >&2; exit 3"}, &error)) << error;
    std::string err;
    // Each stream is drained on its own thread, so the child cannot block on a full error pipe
    // while the test waits for normal output.
    std::thread errReader([&] { err = ReadAll(p, Process::Stream::Error); });
    std::string out = ReadAll(p, Process::Stream::Output);
    errReader.join();
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err\n");
    ASSERT_TRUE(p.Wait(20000));
    EXPECT_EQ(p.ExitCode(), 3);
    EXPECT_FALSE(p.Running());
}

TEST(ProcessTest, OutputArrivesWhileTheChildRuns) {
    Process p;
    ASSERT_TRUE(p.StartCommandLine("sh -c \"printf first; sleep 2; printf second\""));
    std::string chunk;
    auto start = Clock::now();
    ASSERT_EQ(p.Read(Process::Stream::Output, &chunk, 10000), Process::ReadResult::Data);
    EXPECT_EQ(chunk, "first");
    // The child sleeps 2 seconds between its two writes. A first chunk within 1.8 seconds
    // therefore proves that Read does not wait for the child to end.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1800));
    EXPECT_TRUE(p.Running());
    std::string rest = ReadAll(p, Process::Stream::Output);
    EXPECT_EQ(rest, "second");
    EXPECT_TRUE(p.Wait(20000));
    EXPECT_EQ(p.ExitCode(), 0);
}

TEST(ProcessTest, StandardInputReachesTheChild) {
    Process p;
    ASSERT_TRUE(p.Start({"cat"}));
    ASSERT_TRUE(p.WriteInput("line one\nline two\n"));
    // cat runs until its input ends, so without this call ReadAll would wait until its deadline.
    p.CloseInput();
    EXPECT_EQ(ReadAll(p, Process::Stream::Output), "line one\nline two\n");
    ASSERT_TRUE(p.Wait(20000));
    EXPECT_EQ(p.ExitCode(), 0);
    // Writing to a child that has ended is a failure, not a signal.
    EXPECT_FALSE(p.WriteInput("late"));
}

TEST(ProcessTest, BoundedWaitAndTerminate) {
    Process p;
    ASSERT_TRUE(p.Start({"sleep", "60"}));
    auto start = Clock::now();
    EXPECT_FALSE(p.Wait(150));
    // The limit is 10 ms below the requested 150 ms to tolerate timer rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));
    std::string chunk;
    EXPECT_EQ(p.Read(Process::Stream::Output, &chunk, 50), Process::ReadResult::TimedOut);
    ASSERT_TRUE(p.Terminate(10000));
    EXPECT_FALSE(p.Running());
    // Death by a signal is reported the way shells do it, as 128 plus the signal number; SIGKILL
    // is 9, which gives 137.
    EXPECT_EQ(p.ExitCode(), 128 + 9);
    EXPECT_EQ(p.Read(Process::Stream::Output, &chunk, 5000), Process::ReadResult::Ended);
}

TEST(ProcessTest, DestructorEndsARunningChild) {
    pid_t pid;
    {
        Process p;
        ASSERT_TRUE(p.Start({"sleep", "60"}));
        // The id is copied out because the Process no longer exists when it is checked. Signal 0
        // delivers nothing and only tests whether the id exists, and an unreaped child would still
        // count as existing.
        pid = p.pid();
    }
    EXPECT_NE(kill(pid, 0), 0);  // gone and reaped
}

TEST(ProcessTest, StartFailuresAreReported) {
    Process p;
    std::string error;
    EXPECT_FALSE(p.StartCommandLine("no-such-program-xyz 1 2", &error));
    EXPECT_NE(error.find("Unable to start no-such-program-xyz"), std::string::npos) << error;
    // A line of blanks splits into no arguments, so there is no program to start.
    EXPECT_FALSE(p.StartCommandLine("   ", &error));
    tx::test::TempDir dir;
    std::string notExec = dir.write("script", "#!/bin/sh\necho hi\n");
    EXPECT_FALSE(p.Start({notExec}, &error));
    EXPECT_FALSE(p.Running());
}

TEST(ProcessTest, EnvironmentAndWorkingFolder) {
    tx::test::TempDir dir;
    Process p;
    Process::Options o;
    o.env = {"TX_PROBE=value 1"};
    o.workingDir = dir.path();
    std::string error;
    // The bar marks where the variable's value ends and the folder printed by pwd begins. The
    // expected folder is made canonical because the temporary path may contain symbolic links.
    ASSERT_TRUE(p.Start({"sh", "-c", "printf '%s|' \"$TX_PROBE\"; pwd"}, o, &error)) << error;
    EXPECT_EQ(ReadAll(p, Process::Stream::Output),
              "value 1|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

// ShellOpen with a stand-in xdg-open (and a stand-in program) that record their arguments.
class ShellOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin = dir.file("bin");
        std::filesystem::create_directory(bin);
        // Records the argument count and then each argument on its own line. It exits with 2, as
        // xdg-open does for a missing file, unless the first argument exists as a path or contains
        // "://".
        Script(bin + "/xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + dir.file("opened") +
                   "\"\n[ -e \"$1\" ] || [ \"${1#*://}\" != \"$1\" ] || exit 2\n");
        Script(dir.file("tool"),
               "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > \"" + dir.file("ran") + "\"\n");
        const char* old = std::getenv("PATH");
        // Copied into a string because the pointer from getenv may become invalid once setenv
        // changes the variable.
        oldPath = old ? old : "";
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath.c_str(), 1); }
    void Script(const std::string& path, const std::string& body) {
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is made executable and run.
        std::ofstream(path) << body;
        chmod(path.c_str(), 0755);
    }
    tx::test::TempDir dir;
    std::string bin, oldPath;
};

TEST_F(ShellOpenTest, DocumentsGoToTheDesktopOpenerAsOneArgument) {
    // Shell syntax in a name is just characters of the name.
    std::string doc = dir.write("report $(touch pwned); x.jpg", "jpeg");
    tx::ShellResult r = tx::ShellOpen(doc);
    EXPECT_TRUE(r.ok) << r.error;
    // The leading 1 is the argument count: the name stayed whole despite its spaces and semicolon.
    EXPECT_EQ(Slurp(dir.file("opened")), "1\n" + doc + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
    EXPECT_FALSE(std::filesystem::exists("pwned"));

    EXPECT_TRUE(tx::ShellOpen("https://example.invalid/help").ok);
    r = tx::ShellOpen(dir.file("missing.chm"));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    // ShellExecute reports failure as a value of 32 or less, and 2 means file not found.
    EXPECT_EQ(ShellExecute(nullptr, "open", dir.file("missing.chm").c_str(), nullptr, nullptr,
                           SW_SHOWNORMAL),
              2);
}

TEST_F(ShellOpenTest, ProgramsStartWithTheirArguments) {
    std::string tool = dir.file("tool");
    LONG_PTR h =
        ShellExecute(nullptr, "open", tool.c_str(), "/s \"a b.dll\"", bin.c_str(), SW_HIDE);
    EXPECT_GT(h, 32);
    ASSERT_TRUE(WaitForFile(dir.file("ran")));
    EXPECT_EQ(Slurp(dir.file("ran")), std::filesystem::canonical(bin).string() + "\n/s\na b.dll\n");
    // A program found on PATH by name.
    std::filesystem::remove(dir.file("ran"));
    // The earlier record was removed first, so the wait below cannot be satisfied by the previous
    // run.
    std::filesystem::copy_file(tool, bin + "/tooltwo");
    EXPECT_TRUE(tx::ShellOpen("tooltwo", {"-RegServer"}).ok);
    ASSERT_TRUE(WaitForFile(dir.file("ran")));
    EXPECT_NE(Slurp(dir.file("ran")).find("-RegServer"), std::string::npos);
    EXPECT_FALSE(tx::ShellOpen("no-such-tool-xyz").ok);
}

TEST(ShellOpenNoOpener, MissingOpenerIsAFailure) {
    tx::test::TempDir dir;
    std::string doc = dir.write("a.txt", "x");
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    // This folder holds just the document, so no opener can be found on PATH.
    setenv("PATH", dir.path().c_str(), 1);
    tx::ShellResult r = tx::ShellOpen(doc);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
}

}  // namespace
