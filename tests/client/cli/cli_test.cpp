// vistel-cli as a program, against the real toolkit server in another process (the client
// tests' host), and for browsing and properties against the recording OPC server of the
// remoting tests, which implements those interfaces.
#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "tests/client/engine/host_fixture.h"
#include "tests/opc/remoting/recorder.h"

using tx::test::ChildProcess;
using tx::test::RunChild;

namespace {

class Cli : public ::testing::Test {
protected:
    tx::test::ChildResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), VISTEL_CLI);
        return RunChild(args, std::chrono::seconds(60));
    }
    tx::test::ChildResult RunOnHost(std::vector<std::string> args) {
        args.insert(args.begin(), {"--server", "Vistel.TestHost.1"});
        return Run(args);
    }
    static bool Has(const tx::test::ChildResult& r, const std::string& text) {
        return r.output.find(text) != std::string::npos;
    }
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
    for (const auto& c : cases) {
        auto r = Run(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.output;
        EXPECT_TRUE(Has(r, c.message)) << r.output;
    }
}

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
    EXPECT_TRUE(Has(r, "Vistel.TestHost.1\t" + GuidToString(vistel::test::CLSID_TestHost) +
                           "\tVistel test host"))
        << r.output;
    auto remote = Run({"--host", "127.0.0.1", "servers"});
    EXPECT_EQ(remote.exitCode, 0) << remote.output;
    EXPECT_TRUE(Has(remote, "Vistel.TestHost.1")) << remote.output;
}

TEST_F(Cli, StatusAndRead) {
    auto status = RunOnHost({"status"});
    ASSERT_EQ(status.exitCode, 0) << status.output;
    EXPECT_TRUE(Has(status, "Vendor\tVistel test host")) << status.output;
    EXPECT_TRUE(Has(status, "Version\t1.2.3")) << status.output;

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

    auto remote = RunOnHost({"--host", "127.0.0.1", "read", "Dev1.Static"});
    EXPECT_EQ(remote.exitCode, 0) << remote.output;
    EXPECT_TRUE(Has(remote, "Dev1.Static\t42\tGood")) << remote.output;
}

TEST_F(Cli, WriteThenRead) {
    auto w = RunOnHost({"write", "Dev1.Temp=99.5", "Dev1.Name=written"});
    ASSERT_EQ(w.exitCode, 0) << w.output;
    auto r = RunOnHost({"read", "Dev1.Temp", "Dev1.Name"});
    EXPECT_TRUE(Has(r, "Dev1.Temp\t99.5\t")) << r.output;
    EXPECT_TRUE(Has(r, "Dev1.Name\twritten\t")) << r.output;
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
    for (size_t at = 0; (at = w.output.find("Dev1.Count\t", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_GE(lines, 3u) << w.output;
    EXPECT_TRUE(Has(w, "\tGood\t")) << w.output;

    // OPC 1.0 streams without timestamps.
    auto old = RunOnHost({"watch", "--notification", "1.0", "--changes", "2", "Dev1.Count"});
    ASSERT_EQ(old.exitCode, 0) << old.output;
    EXPECT_TRUE(Has(old, "\tGood\tN/A\tLong")) << old.output;

    auto c = RunOnHost({"watch", "--count", "--duration", "1.5", "Dev1.Count", "Dev1.Static"});
    ASSERT_EQ(c.exitCode, 0) << c.output;
    EXPECT_TRUE(Has(c, "Dev1.Count\t")) << c.output;
    EXPECT_TRUE(Has(c, " updates\t")) << c.output;
    EXPECT_TRUE(Has(c, "Dev1.Static\t1 updates\t42\tGood")) << c.output;
    // The summary only: one line per item.
    EXPECT_EQ(std::count(c.output.begin(), c.output.end(), '\n'), 2) << c.output;
}

TEST_F(Cli, WatchEndsOnShutdownRequest) {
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
    ASSERT_TRUE(code.has_value()) << watch.output();
    EXPECT_EQ(*code, 4) << watch.output();
    EXPECT_NE(watch.output().find("requested shutdown"), std::string::npos) << watch.output();
}

TEST_F(Cli, BrowseAndProperties) {
    // The recording server implements the address-space interfaces with fixed answers.
    using tx::remoting::test::CLSID_Recorder;
    std::u16string clsid = GuidToU16String(CLSID_Recorder);
    std::string exe = OPC_RECORDER;
    RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\LocalServer32", u"",
                 std::u16string(exe.begin(), exe.end()));
    RegSetString(HKEY_CLASSES_ROOT, u"Tx.Recorder.1\\CLSID", u"", clsid);
    auto flat = Run({"--server", "Tx.Recorder.1", "browse", "--flat"});
    ASSERT_EQ(flat.exitCode, 0) << flat.output;
    EXPECT_TRUE(Has(flat, "A\nB\n")) << flat.output;
    // Its branches never end: the walk stops at a fixed depth with an error.
    auto deep = Run({"--server", "Tx.Recorder.1", "browse"});
    EXPECT_EQ(deep.exitCode, 1) << deep.output;
    EXPECT_TRUE(Has(deep, "full.A")) << deep.output;
    auto props = Run({"--server", "Tx.Recorder.1", "properties", "Dev.X"});
    ASSERT_EQ(props.exitCode, 0) << props.output;
    EXPECT_TRUE(Has(props, "Dev.X\n  1\tItem Canonical DataType\tShort\t10\n")) << props.output;
    EXPECT_TRUE(Has(props, "  5000\t\tString\t50000\n")) << props.output;

    // The toolkit server: its hierarchy walked to every item ID, and its properties.
    auto host = RunOnHost({"browse"});
    ASSERT_EQ(host.exitCode, 0) << host.output;
    EXPECT_TRUE(Has(host, "Dev1.Count\n")) << host.output;
    EXPECT_TRUE(Has(host, "Dev1.Arr\n")) << host.output;
    auto flatHost = RunOnHost({"browse", "--flat"});
    ASSERT_EQ(flatHost.exitCode, 0) << flatHost.output;
    EXPECT_TRUE(Has(flatHost, "Dev1.Temp\n")) << flatHost.output;
    auto hostProps = RunOnHost({"properties", "Dev1.Temp", "Dev1.Missing"});
    EXPECT_EQ(hostProps.exitCode, 1) << hostProps.output;
    EXPECT_TRUE(Has(hostProps, "Dev1.Temp\n  1\t")) << hostProps.output;
    EXPECT_TRUE(Has(hostProps, "\t21.5\n")) << hostProps.output;
    EXPECT_TRUE(Has(hostProps, "error: Dev1.Missing: no properties (HR = ")) << hostProps.output;
}

}  // namespace
