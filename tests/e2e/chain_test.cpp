// The whole chain with the real programs: the server (tarvex, and tarvex-e2e where a test needs
// what only that one offers) on a project whose Modbus RTU device is a libmodbus slave on a
// pseudo-terminal pair, and an OPC client over COM in this process (or, where a client must die, in
// a process of its own). Every test has its own registry hives, COM runtime folder and
// pseudo-terminals, and ends what it started.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "opc/remoting/opc_remoting.h"
#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "tests/e2e/opc_client.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using tx::test::ChildProcess;
using tx::test::PtyPair;
using tx::test::TempDir;
using tx::test::TempRegistry;

namespace {

const std::u16string kProgId = u"Ostrel.DA.1";

std::string BinDir() {
    const char* bin = std::getenv("TX_BUILD_BIN");
    return bin ? bin : TX_E2E_BIN_DIR;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process that runs and is no zombie.
bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Processes other than this one whose environment holds `entry` (this test's own folders, so
// only processes this test started, directly or through COM activation), and whose program is
// named `program` unless that is empty.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry, const std::string& program = {}) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* e = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        if (!program.empty()) {
            char exe[4096];
            std::string link = std::string("/proc/") + e->d_name + "/exe";
            ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
            if (n <= 0)
                continue;
            std::string path(exe, static_cast<size_t>(n));
            if (path.substr(path.rfind('/') + 1) != program)
                continue;
        }
        std::ifstream env(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find('\0', at);
            if (all.compare(at, end == std::string::npos ? std::string::npos : end - at, entry) ==
                0) {
                if (Alive(pid))
                    pids.push_back(pid);
                break;
            }
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }
    closedir(proc);
    return pids;
}

// One tag element of the test project.
std::string Tag(const std::string& name, const std::string& reg, int regId, bool writable,
                const std::string& type, int typeId, int length, int addr, bool scaled) {
    std::ostringstream t;
    t << "<Tag Name=\"" << name << "\" Description=\"\" RegName=\"" << reg << "\" RegID=\"" << regId
      << "\" Writable=\"" << (writable ? "TRUE" : "FALSE") << "\" DataType=\"" << type
      << "\" TypeID=\"" << typeId << "\" DataLength=\"" << length << "\" Addr=\"" << addr
      << "\" SubAddr=\"0\" ShiftAddr=\"1\" SimType=\"0\" EnableProcessing=\""
      << (scaled ? "TRUE" : "FALSE") << "\">\r\n"
      << "<Conversion Options=\"0\" MinRawRange=\"0\" MaxRawRange=\"1000\" MinEngRange=\"0\" "
         "MaxEngRange=\"100\" Unit=\"\"/>\r\n</Tag>\r\n";
    return t.str();
}

// The project: device Plc (station 1) on the serial driver Line (COM9:), polled every 100 ms.
//   Plc.Level      holding 0x0110, VT_I2, raw 0..1000 scaled to 0..100, writable
//   Plc.Count      holding 0x0100, VT_UI2, counts up on the slave
//   Plc.Far.Raw    holding 0x0200, VT_UI2 (its own request, for poll-list checks)
//   Plc.Remote     holding 0x3C00, VT_UI2 (its own request, for the killed client)
std::string Project() {
    std::string p = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n";
    p += "<Project ProgID=\"Ostrel.DA.1\" Web=\"http://www.tarvex.example/\" Date=\"2026-12-18\" "
         "Time=\"12:00:00\">\r\n<Drivers>\r\n";
    p += "<Driver DriverName=\"Line\" PLCName=\"Modbus RTU\" Parameter=\"Com:9,9600,8,N,1\" "
         "ProtocolType=\"0\">\r\n";
    p += "<SerialPort PortName=\"COM9:\" BaudRate=\"9600\" DataBit=\"8\" StopBit=\"0\" "
         "Parity=\"0\" FlowControl=\"0\" TimeOut=\"200\" MoreThan10=\"FALSE\" ComNum=\"9\" "
         "Ports=\"9\"/>\r\n</Driver>\r\n</Drivers>\r\n<Devices>\r\n";
    p += "<Device Name=\"Plc\" DriverName=\"Line\" Address=\"1\" IsPacket=\"TRUE\" "
         "WordSwap=\"FALSE\" TimeOut=\"100\" IsSimulate=\"FALSE\">\r\n";
    p += Tag("Level", "HoldingBlockA", 9, true, "VT_I2", 2, 1, 0x10, true);
    p += Tag("Count", "HoldingBlockA", 9, false, "VT_UI2", 18, 1, 0, false);
    p += Tag("Remote", "HoldingBlockC", 11, false, "VT_UI2", 18, 1, 0, false);
    p += "<Group Name=\"Far\">\r\n";
    p += Tag("Raw", "HoldingBlockB", 10, false, "VT_UI2", 18, 1, 0, false);
    p += "</Group>\r\n</Device>\r\n</Devices>\r\n</Project>\r\n";
    return p;
}

class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TX_COM_RUNTIME_DIR", runtime_.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        setenv("TX_E2E_COMMANDS", commands_.c_str(), 1);
        setenv("TX_OPCENUM_PORT", std::to_string(tx::test::FreeTcpPort()).c_str(), 1);
        ASSERT_TRUE(pty_.ok());
        ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM9",
                               Utf8ToWide(pty_.a())),
                  0);
        project_ = work_.write("plc.scd", Project());
        StartSlave();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        tx::remoting::RegisterOpcInterfaces();
    }

    void TearDown() override {
        client_.reset();
        CoUninitialize();
        server_.reset();
        slave_.reset();
        // Servers that COM started for this test, and machine services.
        for (pid_t pid : ProcessesWithEnv("TX_COM_RUNTIME_DIR=" + runtime_.path())) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
        }
        unsetenv("TX_E2E_COMMANDS");
    }

    void StartSlave() {
        slave_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            SlavePath(), "--device", pty_.b(), "--station", "1", "--period", "200", "--log",
            slaveLog_, "--log-reads", "1", "--hold", "0x0110=500", "--hold", "0x0200=4242",
            "--hold", "0x3C00=77"});
        ASSERT_TRUE(slave_->started());
    }
    static std::string SlavePath() { return std::string(TX_E2E_TEST_BIN_DIR) + "/tx_demo_slave"; }

    // Registers the server program (tarvex, or tarvex-e2e where a test needs what only that
    // one offers), so that activation starts it.
    void Register(const std::string& program) {
        program_ = BinDir() + "/" + program;
        auto reg = tx::test::RunChild({program_, "-RegServer"}, 30s);
        ASSERT_EQ(reg.exitCode, 0) << reg.output;
        std::u16string clsid;
        ASSERT_EQ(RegGetString(HKEY_CLASSES_ROOT, kProgId + u"\\CLSID", u"", &clsid), 0);
        socket_ = runtime_.path() + "/" + WideToUtf8(clsid) + ".sock";
    }

    // The server started normally on the test project; waits for its class object.
    void StartServer() {
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{program_, "-Headless", project_});
        ASSERT_TRUE(server_->started());
        ASSERT_TRUE(WaitUntil([&] { return ::access(socket_.c_str(), F_OK) == 0; }, 30s))
            << server_->output();
    }

    // A connected client with one 100 ms group holding the items.
    std::vector<OPCHANDLE> Connect(const std::vector<std::u16string>& ids) {
        client_ = std::make_unique<e2e::Client>();
        EXPECT_EQ(client_->Connect(kProgId), S_OK);
        EXPECT_EQ(client_->AddGroup(u"Test", 100), S_OK) << client_->lastStep();
        std::vector<OPCHANDLE> handles;
        std::vector<HRESULT> errors;
        if (ids.empty())
            return handles;
        EXPECT_EQ(client_->AddItems(ids, &handles, &errors), S_OK);
        for (size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(errors[i], S_OK) << WideToUtf8(ids[i]);
        return handles;
    }

    // Read requests the slave logged for a wire address.
    size_t ReadsOf(unsigned addr) {
        std::istringstream in(ReadFile(slaveLog_));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            unsigned function, first, count;
            if (std::sscanf(line.c_str(), "read %u %u %u", &function, &first, &count) == 3 &&
                addr >= first && addr < first + count)
                ++n;
        }
        return n;
    }

    // Whether reads of the address stopped: none for a quiet second, within `bound`.
    bool ReadsStop(unsigned addr, std::chrono::milliseconds bound) {
        auto end = std::chrono::steady_clock::now() + bound;
        size_t before = ReadsOf(addr);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1s);
            size_t now = ReadsOf(addr);
            if (now == before)
                return true;
            before = now;
        }
        return false;
    }

    TempRegistry registry_;
    TempDir runtime_, work_;
    std::string commands_ = work_.file("commands");
    std::string slaveLog_ = work_.file("slave.log");
    std::string socket_, project_, program_;
    PtyPair pty_;
    std::unique_ptr<ChildProcess> slave_, server_;
    std::unique_ptr<e2e::Client> client_;
};

constexpr unsigned kLevelWire = 0x0110, kFarWire = 0x0200, kRemoteWire = 0x3C00;

TEST_F(ChainTest, ModbusValueIsPolledScaledAndArrivesInOnDataChange) {
    Register("tarvex");
    StartServer();
    FILETIME before{};
    CoFileTimeNow(&before);
    auto h = Connect({u"Plc.Level", u"Plc.Count"});
    ASSERT_EQ(h.size(), 2u);
    e2e::Sample level;
    // Raw 500 on 0..1000 is 50 on 0..100.
    ASSERT_TRUE(client_->sink()->WaitFor(
        1, [](const e2e::Sample& s) { return s.quality == 0xC0; }, 20s, &level));
    // Scaled values are reals, whatever the tag's type; the client receives what the server has.
    EXPECT_EQ(level.value.vt, VT_R8);
    EXPECT_DOUBLE_EQ(level.AsDouble(), 50.0);
    EXPECT_GE(FileTimeToUInt64(level.timestamp), FileTimeToUInt64(before));
    EXPECT_GT(ReadsOf(kLevelWire), 0u);
    // The counter moves on the slave, and every change reaches the client.
    e2e::Sample first;
    ASSERT_TRUE(client_->sink()->WaitFor(
        2, [](const e2e::Sample& s) { return s.quality == 0xC0; }, 20s, &first));
    const double start = first.AsDouble();
    EXPECT_TRUE(client_->sink()->WaitFor(
        2, [start](const e2e::Sample& s) { return s.AsDouble() >= start + 3; }, 20s));
    // Reads of an address nobody subscribed to never happen.
    EXPECT_EQ(ReadsOf(kFarWire), 0u);
}

TEST_F(ChainTest, ClientWriteReachesTheSlavesRegister) {
    Register("tarvex");
    StartServer();
    auto h = Connect({u"Plc.Level"});
    ASSERT_EQ(h.size(), 1u);
    ASSERT_TRUE(client_->HasSyncIO());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = 75.0;
    HRESULT itemError = E_FAIL;
    ASSERT_EQ(client_->Write(h[0], v, &itemError), S_OK);
    EXPECT_EQ(itemError, S_OK);
    // 75 % is raw 750, written with function 6 to holding register 0x0110.
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadFile(slaveLog_).find("write 6 272 750\n") != std::string::npos; }, 10s))
        << ReadFile(slaveLog_).substr(0, 2000);
    EXPECT_TRUE(client_->sink()->WaitFor(
        1, [](const e2e::Sample& s) { return s.AsDouble() == 75.0; }, 20s));
}

TEST_F(ChainTest, ComStartedServerEndsWithItsLastClientAndANormalOneKeepsRunning) {
    Register("tarvex");
    // No server runs: activation starts one with -Embedding.
    auto h = Connect({});
    ASSERT_TRUE(client_->server());
    std::vector<pid_t> started;
    ASSERT_TRUE(WaitUntil(
        [&] {
            started = ProcessesWithEnv("TX_COM_RUNTIME_DIR=" + runtime_.path(), "tarvex");
            return !started.empty();
        },
        10s));
    client_->Disconnect();
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (pid_t pid : started) {
                waitpid(pid, nullptr, WNOHANG);
                if (Alive(pid))
                    return false;
            }
            return true;
        },
        30s));

    StartServer();
    Connect({u"Plc.Level"});
    client_->Disconnect();
    client_.reset();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(server_->wait(0ms).has_value()) << server_->output();
}

TEST_F(ChainTest, ClosedSlaveGivesCommunicationsFailedAndItsReturnGoodValues) {
    Register("tarvex");
    StartServer();
    auto h = Connect({u"Plc.Level"});
    ASSERT_TRUE(client_->sink()->WaitFor(
        1, [](const e2e::Sample& s) { return s.quality == 0xC0; }, 20s));
    // The slave's end of the line closes: requests go unanswered.
    slave_.reset();
    e2e::Sample bad;
    ASSERT_TRUE(client_->sink()->WaitFor(
        1, [](const e2e::Sample& s) { return s.quality == 0x18; }, 20s, &bad));
    EXPECT_STREQ(e2e::QualityText(bad.quality), "Bad (Communications Failed)");
    StartSlave();
    e2e::Sample good;
    ASSERT_TRUE(client_->sink()->WaitFor(
        1, [](const e2e::Sample& s) { return s.quality == 0xC0; }, 20s, &good));
    EXPECT_DOUBLE_EQ(good.AsDouble(), 50.0);
}

TEST_F(ChainTest, KilledClientLeavesNoActiveTagsAndNoConnection) {
    Register("tarvex");
    StartServer();
    const std::string watch = BinDir() + "/tx_opc_watch";
    // A client in a process of its own holds the only item on 0x3C00, and dies.
    auto other = std::make_unique<ChildProcess>(
        std::vector<std::string>{watch, "--rate", "100", "Plc.Remote"});
    ASSERT_TRUE(WaitUntil([&] { return ReadsOf(kRemoteWire) > 0; }, 20s)) << other->output();
    other->kill();
    EXPECT_TRUE(ReadsStop(kRemoteWire, 15s));

    // With a server that COM started, the dead client was its last connection: it ends.
    server_->kill();
    ::unlink(socket_.c_str());
    other = std::make_unique<ChildProcess>(
        std::vector<std::string>{watch, "--rate", "100", "Plc.Remote"});
    std::vector<pid_t> started;
    ASSERT_TRUE(WaitUntil(
        [&] {
            started = ProcessesWithEnv("TX_COM_RUNTIME_DIR=" + runtime_.path(), "tarvex");
            return !started.empty();
        },
        20s));
    std::this_thread::sleep_for(1s);
    other->kill();
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (pid_t pid : started)
                if (Alive(pid))
                    return false;
            return true;
        },
        30s));
}

// tarvex-e2e: it takes the tag list's Delete from outside, in place of the window.
TEST_F(ChainTest, DeletedTagFailsTheClientsReadsAndLeavesThePollList) {
    Register("tarvex-e2e");
    StartServer();
    auto h = Connect({u"Plc.Far.Raw"});
    ASSERT_TRUE(client_->sink()->WaitFor(
        1, [](const e2e::Sample& s) { return s.quality == 0xC0 && s.AsDouble() == 4242; }, 20s));
    ASSERT_GT(ReadsOf(kFarWire), 0u);
    // The tag list's Delete, carried out by the running server on its main thread.
    std::ofstream(commands_) << "delete Plc.Far.Raw\n";
    auto second = tx::test::RunChild({program_, "-Headless"}, 30s);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(commands_).empty(); }, 10s));
    EXPECT_TRUE(ReadsStop(kFarWire, 15s));
    ASSERT_TRUE(client_->HasSyncIO());
    e2e::Sample s;
    HRESULT itemError = S_OK;
    for (OPCDATASOURCE source : {OPC_DS_CACHE, OPC_DS_DEVICE}) {
        client_->Read(h[0], source, &s, &itemError);
        EXPECT_EQ(itemError, OPC_E_UNKNOWNITEMID) << "source " << source << "\n"
                                                  << (server_->wait(0ms), server_->output());
    }
}

}  // namespace
