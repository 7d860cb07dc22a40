// vistel-cli as a program, against the real toolkit server in another process (the client
// tests' host), and for browsing and properties against the recording OPC server of the
// remoting tests, which implements those interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/registry/registry.h"
#include "tests/client/engine/host_fixture.h"
#include "tests/opc/remoting/recorder.h"

using tx::test::ChildProcess;
using tx::test::RunChild;

namespace {

// Runs vistel-cli as a child process and judges it by exit code and output. The tests expect 0 for
// success, 1 when an item or part of the work failed, 2 when the command line or a value to write
// was refused, 3 when there is no connection or it was lost, and 4 when the server asked its
// clients to leave.
class Cli : public ::testing::Test {
protected:
    tx::test::ChildResult Run(std::vector<std::string> args) {
        // The program's path has to come first in the argument list; RunOnHost relies on this by
        // adding its option before it calls Run.
        args.insert(args.begin(), VISTEL_CLI);
        return RunChild(args, std::chrono::seconds(60));
    }
    tx::test::ChildResult RunOnHost(std::vector<std::string> args) {
        // Options go ahead of the command: {"read", "Dev1.Temp"} becomes --server
        // Vistel.TestHost.1 read Dev1.Temp.
        args.insert(args.begin(), {"--server", "Vistel.TestHost.1"});
        return Run(args);
    }
    // A plain substring search. Callers include tabs and line ends in the text where a column must
    // match as a whole: "Dev1.Static\t42\t" would not accept a value of 420.
    static bool Has(const tx::test::ChildResult& r, const std::string& text) {
        return r.output.find(text) != std::string::npos;
    }
    // GoogleTest builds a new fixture for each test, so the environment is set up before the test
    // body and torn down after it.
    vistel::test::HostEnvironment env;
};

TEST_F(Cli, HelpAndUsageErrors) {
    auto help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Has(help, "Usage: vistel-cli"));
    EXPECT_TRUE(Has(help, "Exit codes"));
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no command given"},
        {{"frob"}, "unknown command 'frob'"},
        {{"read"}, "needs at least one item"},
        {{"--rate", "x", "watch", "A"}, "--rate needs"},
        {{"--bogus", "read", "A"}, "unknown option --bogus"},
        {{"--notification", "3.0", "watch", "A"}, "--notification is"},
        {{"--server"}, "needs a value"},
    };
    // None of these cases names a server, yet each must end with 2 and not with 3: the command
    // line is judged before any connection counts.
    for (const auto& c : cases) {
        auto r = Run(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.output;
        EXPECT_TRUE(Has(r, c.message)) << r.output;
    }
}

// Both lines must appear: the reason the name could not be resolved, and the outcome for the
// command as a whole.
TEST_F(Cli, UnknownServerExitsWithThree) {
    auto r = Run({"--server", "No.Such.Server.1", "read", "A"});
    EXPECT_EQ(r.exitCode, 3) << r.output;
    EXPECT_TRUE(Has(r, "error: Failed to obtain a valid CLSID for server 'No.Such.Server.1'."))
        << r.output;
    EXPECT_TRUE(Has(r, "no connection to the server 'No.Such.Server.1'")) << r.output;
}

TEST_F(Cli, ListsTheServersOfAHost) {
    auto r = Run({"servers"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // One server per line: ProgID, CLSID and description, separated by tabs.
    EXPECT_TRUE(Has(r, "Vistel.TestHost.1\t" + GuidToString(vistel::test::CLSID_TestHost) +
                           "\tVistel test host"))
        << r.output;
    // Naming this machine by its address takes the route for remote hosts and must still list the
    // test host.
    auto remote = Run({"--host", "127.0.0.1", "servers"});
    EXPECT_EQ(remote.exitCode, 0) << remote.output;
    EXPECT_TRUE(Has(remote, "Vistel.TestHost.1")) << remote.output;
}

TEST_F(Cli, StatusAndRead) {
    auto status = RunOnHost({"status"});
    ASSERT_EQ(status.exitCode, 0) << status.output;
    EXPECT_TRUE(Has(status, "Vendor\tVistel test host")) << status.output;
    EXPECT_TRUE(Has(status, "Version\t1.2.3")) << status.output;

    // Two items of different types in one call. The lines hold item, value and quality, with the
    // data type in a later column, hence the separate check for Short.
    auto read = RunOnHost({"read", "Dev1.Static", "Dev1.Name"});
    ASSERT_EQ(read.exitCode, 0) << read.output;
    EXPECT_TRUE(Has(read, "Dev1.Static\t42\tGood\t")) << read.output;
    EXPECT_TRUE(Has(read, "Dev1.Name\thello\tGood\t")) << read.output;
    EXPECT_TRUE(Has(read, "\tShort")) << read.output;

    // An unknown item: its error with HRESULT, exit code 1, the others still read.
    auto partly = RunOnHost({"read", "Dev1.Static", "Dev1.Missing"});
    EXPECT_EQ(partly.exitCode, 1) << partly.output;
    EXPECT_TRUE(Has(partly,
                    "error: Failed to add item 'Dev1.Missing' to group 'vistel-cli' (HR "
                    "-> C0040007)."))
        << partly.output;
    EXPECT_TRUE(Has(partly, "Dev1.Static\t42")) << partly.output;
    // The server's text for the item's error, from the item's own result.
    EXPECT_TRUE(Has(partly, "error: Dev1.Missing: ")) << partly.output;

    // The same read with a host given; RunOnHost still puts --server first, so the two options are
    // combined.
    auto remote = RunOnHost({"--host", "127.0.0.1", "read", "Dev1.Static"});
    EXPECT_EQ(remote.exitCode, 0) << remote.output;
    EXPECT_TRUE(Has(remote, "Dev1.Static\t42\tGood")) << remote.output;
}

TEST_F(Cli, WriteThenRead) {
    auto w = RunOnHost({"write", "Dev1.Temp=99.5", "Dev1.Name=written"});
    ASSERT_EQ(w.exitCode, 0) << w.output;
    // The read is a new process with its own connection, so it can find these values only if the
    // server kept them.
    auto r = RunOnHost({"read", "Dev1.Temp", "Dev1.Name"});
    EXPECT_TRUE(Has(r, "Dev1.Temp\t99.5\t")) << r.output;
    EXPECT_TRUE(Has(r, "Dev1.Name\twritten\t")) << r.output;
    // Without "=" there is no value to write. That is a usage error, so the exit code is 2, unlike
    // the 1 for a write the server refuses below.
    auto bad = RunOnHost({"write", "Dev1.Temp"});
    EXPECT_EQ(bad.exitCode, 2) << bad.output;
    // A read-only item fails with its own error and its text.
    auto refused = RunOnHost({"write", "Dev1.Static=5", "Dev1.Temp=1.5"});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_TRUE(Has(refused,
                    "error: Failed on item 'Dev1.Static' synchronous write for group "
                    "'vistel-cli' (HR = C0040006)."))
        << refused.output;
    EXPECT_TRUE(Has(refused, "error: Dev1.Static: ")) << refused.output;
}

TEST_F(Cli, WatchPrintsChangesOrCounts) {
    auto w = RunOnHost({"watch", "--changes", "3", "Dev1.Count"});
    ASSERT_EQ(w.exitCode, 0) << w.output;
    size_t lines = 0;
    // Counts the lines that carry the item's name. Stepping at by one after a match makes the next
    // search start behind it: a hit at 0 continues from 1, where the same hit cannot be found
    // again.
    for (size_t at = 0; (at = w.output.find("Dev1.Count\t", at)) != std::string::npos; ++at)
        ++lines;
    // At least three and not exactly three, since more changes may arrive before the watch has
    // ended.
    EXPECT_GE(lines, 3u) << w.output;
    EXPECT_TRUE(Has(w, "\tGood\t")) << w.output;

    // OPC 1.0 streams without timestamps.
    auto old = RunOnHost({"watch", "--notification", "1.0", "--changes", "2", "Dev1.Count"});
    ASSERT_EQ(old.exitCode, 0) << old.output;
    // The timestamp column must still be there and read N/A, so that the type stays in its usual
    // place.
    EXPECT_TRUE(Has(old, "\tGood\tN/A\tLong")) << old.output;

    auto c = RunOnHost({"watch", "--count", "--duration", "1.5", "Dev1.Count", "Dev1.Static"});
    ASSERT_EQ(c.exitCode, 0) << c.output;
    EXPECT_TRUE(Has(c, "Dev1.Count\t")) << c.output;
    EXPECT_TRUE(Has(c, " updates\t")) << c.output;
    // A constant item is reported once, with its initial value, so its count is known. How often
    // Dev1.Count changes within the time is not, and only its name is checked.
    EXPECT_TRUE(Has(c, "Dev1.Static\t1 updates\t42\tGood")) << c.output;
    // The summary only: one line per item.
    EXPECT_EQ(std::count(c.output.begin(), c.output.end(), '\n'), 2) << c.output;
}

TEST_F(Cli, WatchEndsOnShutdownRequest) {
    // Started in the background, because the test has to act while the watch is running. Its
    // duration is long enough that the watch should not run out by itself first.
    ChildProcess watch(
        {VISTEL_CLI, "--server", "Vistel.TestHost.1", "watch", "--duration", "50", "Dev1.Count"});
    ASSERT_TRUE(watch.started());
    // Wait for the first change before asking the server to shut down.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (watch.output().find("Dev1.Count\t") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        watch.wait(std::chrono::milliseconds(100));
    env.RequestShutdown();
    auto code = watch.wait(std::chrono::seconds(30));
    // No value means that the process was still running when the wait ended.
    ASSERT_TRUE(code.has_value()) << watch.output();
    // A shutdown the server announces gives 4, while a connection that simply breaks gives 3, as
    // the next test expects.
    EXPECT_EQ(*code, 4) << watch.output();
    EXPECT_NE(watch.output().find("requested shutdown"), std::string::npos) << watch.output();
}

TEST_F(Cli, WatchEndsWhenTheServerDies) {
    ChildProcess watch(
        {VISTEL_CLI, "--server", "Vistel.TestHost.1", "watch", "--duration", "100", "Dev1.Count"});
    ASSERT_TRUE(watch.started());
    ASSERT_TRUE(vistel::test::WaitFor([&] {
        watch.wait(std::chrono::milliseconds(50));
        return watch.output().find("Dev1.Count\t") != std::string::npos;
    })) << watch.output();
    // The host process that serves the watch, killed without a word to its clients.
    std::ifstream pids(std::getenv("TX_TEST_PIDFILE"));
    int killed = 0;
    // Reads process IDs until the file ends or holds something else, and counts each one. SIGKILL
    // cannot be caught, so the server has no chance to announce a shutdown.
    for (int pid; pids >> pid; ++killed)
        ::kill(pid, SIGKILL);
    // With no process listed nothing would have been killed, and the wait below would only time
    // out without saying why.
    ASSERT_GT(killed, 0);
    auto code = watch.wait(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value()) << watch.output();
    EXPECT_EQ(*code, 3) << watch.output();
    EXPECT_NE(watch.output().find("lost the connection to the server 'Vistel.TestHost.1'"),
              std::string::npos)
        << watch.output();
}

TEST_F(Cli, WriteRefusesValuesThatDoNotSuitTheItem) {
    // Sets known values first. The read after the refused writes compares against them, which is
    // how the test sees that nothing got through.
    ASSERT_EQ(RunOnHost({"write", "Dev1.Temp=12.25", "Dev1.Flag=1"}).exitCode, 0);
    // Each message is only the part that matters for its case. Elements are counted from 1: in [1,
    // 2, 70000] the third is above 32767 and is reported as element 3.
    struct Case {
        std::vector<std::string> writes;
        const char* message;
    } cases[] = {
        {{"Dev1.Temp=notanumber"},
         "error: Dev1.Temp: 'notanumber' is not a number (the item is "
         "Double)"},
        {{"Dev1.Temp=1.5x"}, "'1.5x' is not a number"},
        {{"Dev1.Temp=1e999"}, "is out of range for a Double"},
        {{"Dev1.Flag=yes"}, "'yes' is not a Boolean"},
        // One bad value among good ones: nothing at all is written.
        {{"Dev1.Temp=7", "Dev1.Arr=[1, x, 3]"}, "Dev1.Arr: '[1, x, 3]' element 2 is not a whole"},
        {{"Dev1.Temp=7", "Dev1.Arr=[1, 2, 70000]"}, "element 3 is out of range (-32768 to 32767)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"write"};
        args.insert(args.end(), c.writes.begin(), c.writes.end());
        auto r = RunOnHost(args);
        EXPECT_EQ(r.exitCode, 2) << r.output;
        EXPECT_TRUE(Has(r, c.message)) << r.output;
        EXPECT_TRUE(Has(r, "nothing was written")) << r.output;
    }
    // Asks for the device's values, not cached ones. Dev1.Temp must still be 12.25: the 7 that
    // came with a bad array would show here if the good half of such a command had been written.
    auto read = RunOnHost({"read", "--device", "Dev1.Temp", "Dev1.Flag", "Dev1.Arr"});
    EXPECT_TRUE(Has(read, "Dev1.Temp\t12.25\t")) << read.output;
    EXPECT_TRUE(Has(read, "Dev1.Flag\t1\t")) << read.output;
    // The array was not written before this point, so both of its rows still hold zeros.
    EXPECT_TRUE(Has(read, "Dev1.Arr\t[ 0, 0, 0 ] [ 0, 0, 0 ]\t")) << read.output;

    // What suits the item is written as meant, words for Booleans included.
    auto good =
        RunOnHost({"write", "Dev1.Temp= -1.5e2 ", "Dev1.Flag=false", "Dev1.Arr=[1,,-3] [4]"});
    EXPECT_EQ(good.exitCode, 0) << good.output;
    auto after = RunOnHost({"read", "--device", "Dev1.Temp", "Dev1.Flag", "Dev1.Arr"});
    // The spaces around -1.5e2 are dropped and the exponent applied, which gives -150.
    EXPECT_TRUE(Has(after, "Dev1.Temp\t-150\t")) << after.output;
    EXPECT_TRUE(Has(after, "Dev1.Flag\t0\t")) << after.output;
    // Elements left out become 0: [1,,-3] fills its gap, and [4] is extended to the row length of
    // three.
    EXPECT_TRUE(Has(after, "Dev1.Arr\t[ 1, 0, -3 ] [ 4, 0, 0 ]\t")) << after.output;
}

// An OPC machine service on 127.0.0.2 that wants a secret, as one open to other machines would.
TEST_F(Cli, HostFailuresSayWhatWentWrong) {
    const int port = env.port();
    ChildProcess service({OPCENUM, "--listen", "127.0.0.2", "--port", std::to_string(port)},
                         {"TX_OPCENUM_SECRET=battery staple"});
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr), 1);
    // Tries to connect until the service listens. Without this wait the first case could fail
    // because nothing answers yet, and give another message than the refusal it expects. Each try
    // uses a new socket, as one whose connect failed should not be used again.
    ASSERT_TRUE(vistel::test::WaitFor([&] {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(probe);
        return up;
    })) << service.output();

    // The cases cover a refused secret, a name that does not resolve and an address where this
    // test starts no service; each needs a message of its own.
    struct Case {
        std::vector<std::string> args;
        std::string secret;
        const char* message;
    } cases[] = {
        {{"--host", "127.0.0.2", "read", "Dev1.Static"},
         "wrong",
         "the OPC machine service on 127.0.0.2 refused this client: wrong or missing secret"},
        {{"--host", "127.0.0.2", "servers"}, "", "refused this client: wrong or missing secret"},
        {{"--host", "no-such-host.invalid", "read", "Dev1.Static"},
         "",
         "unknown host 'no-such-host.invalid'"},
        {{"--host", "127.0.0.3", "status"},
         "",
         "cannot reach the OPC machine service on 127.0.0.3: the host is unreachable"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {VISTEL_CLI, "--server", "Vistel.TestHost.1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Calls RunChild directly because Run has no way to pass environment variables, and the
        // secret reaches the client through one.
        auto r =
            tx::test::RunChild(argv, std::chrono::seconds(60), {"TX_OPCENUM_SECRET=" + c.secret});
        EXPECT_EQ(r.exitCode, 3) << r.output;
        EXPECT_TRUE(Has(r, c.message)) << r.output;
        // The host is at fault here, not the server's name, so the message about the CLSID would
        // mislead the user.
        EXPECT_FALSE(Has(r, "Failed to obtain a valid CLSID")) << r.output;
    }
    // The right secret gets through.
    auto right = tx::test::RunChild(
        {VISTEL_CLI, "--server", "Vistel.TestHost.1", "--host", "127.0.0.2", "servers"},
        std::chrono::seconds(60), {"TX_OPCENUM_SECRET=battery staple"});
    EXPECT_EQ(right.exitCode, 0) << right.output;
    EXPECT_TRUE(Has(right, "Vistel.TestHost.1")) << right.output;
}

TEST_F(Cli, BrowseAndProperties) {
    // The recording server implements the address-space interfaces with fixed answers.
    using tx::remoting::test::CLSID_Recorder;
    std::u16string clsid = GuidToU16String(CLSID_Recorder);
    std::string exe = OPC_RECORDER;
    // Registers the recorder in the two steps a client follows: the ProgID leads to the CLSID, and
    // the CLSID's LocalServer32 key to the program to start.
    RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\LocalServer32", u"",
                 std::u16string(exe.begin(), exe.end()));
    RegSetString(HKEY_CLASSES_ROOT, u"Tx.Recorder.1\\CLSID", u"", clsid);
    auto flat = Run({"--server", "Tx.Recorder.1", "browse", "--flat"});
    ASSERT_EQ(flat.exitCode, 0) << flat.output;
    // The names stand alone on adjacent lines, with nothing added to them in a flat listing.
    EXPECT_TRUE(Has(flat, "A\nB\n")) << flat.output;
    // Its branches never end: the walk stops at a fixed depth with an error.
    auto deep = Run({"--server", "Tx.Recorder.1", "browse"});
    EXPECT_EQ(deep.exitCode, 1) << deep.output;
    // Items found before the walk gave up are still printed, even though the exit code is 1.
    EXPECT_TRUE(Has(deep, "full.A")) << deep.output;
    auto props = Run({"--server", "Tx.Recorder.1", "properties", "Dev.X"});
    ASSERT_EQ(props.exitCode, 0) << props.output;
    // The item's ID heads its block, followed by one indented line per property with ID,
    // description, type and value.
    EXPECT_TRUE(Has(props, "Dev.X\n  1\tItem Canonical DataType\tShort\t10\n")) << props.output;
    // Two tabs in a row: this property has an empty description, and its column is kept so that
    // the type stays in place.
    EXPECT_TRUE(Has(props, "  5000\t\tString\t50000\n")) << props.output;

    // The toolkit server: its hierarchy walked to every item ID, and its properties.
    auto host = RunOnHost({"browse"});
    ASSERT_EQ(host.exitCode, 0) << host.output;
    EXPECT_TRUE(Has(host, "Dev1.Count\n")) << host.output;
    EXPECT_TRUE(Has(host, "Dev1.Arr\n")) << host.output;
    auto flatHost = RunOnHost({"browse", "--flat"});
    ASSERT_EQ(flatHost.exitCode, 0) << flatHost.output;
    EXPECT_TRUE(Has(flatHost, "Dev1.Temp\n")) << flatHost.output;
    // As with read, a missing item turns the exit code to 1 while the properties of the other one
    // are still listed.
    auto hostProps = RunOnHost({"properties", "Dev1.Temp", "Dev1.Missing"});
    EXPECT_EQ(hostProps.exitCode, 1) << hostProps.output;
    EXPECT_TRUE(Has(hostProps, "Dev1.Temp\n  1\t")) << hostProps.output;
    EXPECT_TRUE(Has(hostProps, "\t21.5\n")) << hostProps.output;
    EXPECT_TRUE(Has(hostProps, "error: Dev1.Missing: no properties (HR = ")) << hostProps.output;
}

}  // namespace
