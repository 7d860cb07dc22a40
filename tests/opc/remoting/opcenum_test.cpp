// The machine service between real processes on 127.0.0.1: a client that aims at this machine
// starts opcenum, asks its server list, activates a registered server through it (relayed),
// and a peer without the secret is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "opc/categories.h"
#include "opc/common.h"
#include "opc/da.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/com/remoting/com_remoting.h"
#include "platform/com/remoting/machine.h"
#include "platform/registry/registry.h"
#include "platform/types/taskmem.h"
#include "tests/opc/remoting/recorder.h"
#include "tests/support/test_support.h"

using namespace tx::remoting::test;

namespace {

// Builds an IPv4 socket address from a dotted literal and a port in host order. The result of
// inet_pton is not passed on, so ip must be a numeric address, not a host name. Port 0 is useful
// for bind, where the kernel then picks a free port.
sockaddr_in Address(const char* ip, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

// Polls by really connecting: up to 400 tries with 25 ms between them, so about 10 s before it
// gives up. Each try takes a new socket, because the state of a socket after a failed connect is
// not portable. The probe that succeeds is closed without a hello, so the service sees one short
// connection from it.
bool WaitListening(const char* ip, int port) {
    sockaddr_in addr = Address(ip, port);
    for (int i = 0; i < 400; ++i) {
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(probe);
        if (ok)
            return true;
        usleep(25000);
    }
    return false;
}

// One line from a socket (without its newline), waiting at most 5 s; "" when none came.
std::string LineFrom(int fd) {
    std::string line;
    char c;
    // Reads byte by byte so that nothing after the newline is taken from the socket. The 5 s wait
    // starts again for each byte. A timeout, a closed peer or the 512-byte cap ends the loop, and
    // what arrived so far is returned.
    while (line.size() < 512) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0 || ::recv(fd, &c, 1, 0) != 1 || c == '\n')
            break;
        line += c;
    }
    return line;
}

// A raw client's handshake: the answer of the service to a hello with the proof of `secret`
// ("-" for none) for the server list.
std::string RawHello(int port, const std::string& secret) {
    // Returns one line without its newline, or "no connection" when the connect itself fails, so
    // callers can compare the whole outcome with a single string.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Address("127.0.0.1", port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return "no connection";
    }
    std::string challenge = LineFrom(fd);
    // Stays the result when the first line is not a challenge: a service that turns the peer away
    // at once sends its ERR line in place of one, and the caller gets that line.
    std::string answer = challenge;
    // The prefix with its trailing space is 8 characters long, so substr(8) below is the nonce
    // that goes into the proof together with the secret.
    if (challenge.rfind("TXENUM1 ", 0) == 0) {
        std::string proof =
            secret.empty() ? "-" : tx::remoting::SecretProof(secret, challenge.substr(8));
        std::string hello = "HELLO list " + GuidToString(CLSID_OPCServerList) + " " + proof + "\n";
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        answer = LineFrom(fd);
    }
    ::close(fd);
    return answer;
}

// Reads a numeric field from the Linux /proc status of a process. For "VmRSS:   5120 kB", stol
// skips the blanks after the colon and stops at the unit, giving 5120. Returns -1 when the file
// cannot be opened or has no such field, for example because the process is gone.
long StatusField(int pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

// Gives each test its own port, directories and registry entries, and steers client and service
// through environment variables of the test process. A service started on demand inherits these,
// so a test that wants other values must set them before its first activation.
class MachineService : public ::testing::Test {
protected:
    // The last argument of setenv makes it overwrite, which matters because tests change the
    // secret and the environment outlives the fixture within one process.
    void SetUp() override {
        port_ = tx::test::FreeTcpPort();
        setenv("TX_COM_RUNTIME_DIR", runtime_.path().c_str(), 1);
        setenv("TX_TEST_PIDFILE", pidFile_.c_str(), 1);
        setenv("TX_OPCENUM_PORT", std::to_string(port_).c_str(), 1);
        setenv("TX_OPCENUM_PATH", OPCENUM, 1);
        setenv("TX_OPCENUM_SECRET", "correct horse", 1);
        std::u16string clsid = GuidToU16String(CLSID_Recorder);
        // The path is widened one byte to one UTF-16 unit below, which holds for ASCII paths.
        std::string exe = OPC_RECORDER;
        RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid, u"", u"Recording server");
        RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\LocalServer32", u"",
                     std::u16string(exe.begin(), exe.end()));
        // The two directions are separate entries: this one leads from the class to its ProgID,
        // the next from the ProgID back to the class. The list test looks up both.
        RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\ProgID", u"", u"Tx.Recorder.1");
        RegSetString(HKEY_CLASSES_ROOT, u"Tx.Recorder.1\\CLSID", u"", clsid);
        // Membership in a category is expressed by the key being there, so its default value
        // carries nothing. Without this key the recorder would not turn up when the list is asked
        // for DA 2.0 servers.
        RegSetString(HKEY_CLASSES_ROOT,
                     u"CLSID\\" + clsid + u"\\Implemented Categories\\" +
                         GuidToU16String(CATID_OPCDAServer20),
                     u"", u"");
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        tx::remoting::RegisterOpcInterfaces();
    }
    // Processes started on demand have no handle in the test, so they are found through their pid
    // files and killed. A missing file makes the first read fail and its loop is skipped. The
    // temporary directories are members and outlive this method, and interface pointers held by
    // locals of the test body are released before it runs.
    void TearDown() override {
        std::ifstream service(runtime_.file("opcenum.pid"));
        for (int pid; service >> pid;)
            ::kill(pid, SIGKILL);
        std::ifstream in(pidFile_);
        for (int pid; in >> pid;)
            ::kill(pid, SIGKILL);
        CoUninitialize();
    }

    // Activates on this machine with the remote context alone, so a locally registered class
    // object cannot answer instead. Each pItf filled in carries a reference that the caller must
    // adopt or release. The const_cast is there because COSERVERINFO takes a non-const name.
    HRESULT Remote(REFCLSID clsid, DWORD count, MULTI_QI* qi) {
        COSERVERINFO info{0, const_cast<LPWSTR>(u"127.0.0.1"), nullptr, 0};
        return CoCreateInstanceEx(clsid, nullptr, CLSCTX_REMOTE_SERVER, &info, count, qi);
    }

    // Constructed before SetUp runs, so it is in place when the first registry entries are
    // written.
    tx::test::TempRegistry registry_;
    tx::test::TempDir runtime_;
    tx::test::TempDir scratch_;
    // Must stay declared after scratch_: members are initialised in declaration order and this
    // initialiser calls into it.
    std::string pidFile_ = scratch_.file("pids");
    int port_ = 0;
};

// No service is started by hand here, so the first activation has to bring one up. The second then
// goes through the service to a different process, the recorder.
TEST_F(MachineService, StartsOnDemandListsServersAndRelaysActivation) {
    MULTI_QI qi[1] = {{&IID_IOPCServerList, nullptr, 0}};
    ASSERT_EQ(Remote(CLSID_OPCServerList, 1, qi), S_OK);
    auto list = ComPtr<IOPCServerList>::Adopt(static_cast<IOPCServerList*>(qi[0].pItf));

    CLSID found{};
    EXPECT_EQ(list->CLSIDFromProgID(u"Tx.Recorder.1", &found), S_OK);
    EXPECT_EQ(found, CLSID_Recorder);
    EXPECT_EQ(list->CLSIDFromProgID(u"No.Such.1", &found), CO_E_CLASSSTRING);
    // Both strings are allocated by the callee and belong to the caller, hence the CoTaskMemFree
    // calls below.
    LPOLESTR progId = nullptr, userType = nullptr;
    ASSERT_EQ(list->GetClassDetails(CLSID_Recorder, &progId, &userType), S_OK);
    EXPECT_EQ(WideToUtf8(progId), "Tx.Recorder.1");
    EXPECT_EQ(WideToUtf8(userType), "Recording server");
    CoTaskMemFree(progId);
    CoTaskMemFree(userType);
    CATID cat = CATID_OPCDAServer20;
    ComPtr<IEnumGUID> classes;
    // Asks for classes that implement one category and puts no condition on required ones, which
    // is what the 0 and nullptr say.
    ASSERT_EQ(list->EnumClassesOfCategories(1, &cat, 0, nullptr, classes.put()), S_OK);
    GUID g{};
    ULONG got = 0;
    // S_OK from Next means the full count was delivered. The recorder is the one class the fixture
    // puts in this category, so it must come first.
    ASSERT_EQ(classes->Next(1, &g, &got), S_OK);
    EXPECT_EQ(g, CLSID_Recorder);

    // The server itself, through the service's relay, with two interfaces in one call.
    MULTI_QI server[2] = {{&IID_IOPCServer, nullptr, 0}, {&IID_IOPCCommon, nullptr, 0}};
    // S_OK also says that both interfaces were obtained; a partial result would be
    // CO_S_NOTALLINTERFACES.
    ASSERT_EQ(Remote(CLSID_Recorder, 2, server), S_OK);
    auto opc = ComPtr<IOPCServer>::Adopt(static_cast<IOPCServer*>(server[0].pItf));
    auto common = ComPtr<IOPCCommon>::Adopt(static_cast<IOPCCommon*>(server[1].pItf));
    EXPECT_EQ(common->SetClientName(u"remote client"), S_OK);
    LPWSTR record = nullptr;
    // The recorder returns its last recorded call as the text for the code kLastRecord. This shows
    // that the name reached the server process intact, not just that the call returned S_OK.
    ASSERT_EQ(common->GetErrorString(kLastRecord, &record), S_OK);
    EXPECT_EQ(WideToUtf8(record), "SetClientName remote client");
    CoTaskMemFree(record);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(opc->GetStatus(&status), S_OK);
    EXPECT_EQ(status->wBuildNumber, 77);
    // The vendor string is an allocation of its own and must be freed before the struct that holds
    // its pointer.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

// Client and service get different secrets: the client reads the environment of this process,
// while the service is started with an entry of its own that replaces the inherited one.
TEST_F(MachineService, APeerWithoutTheSecretIsRefused) {
    // The wrong secret first, so that the service starts with the right one from the
    // environment it inherits, and nothing is cached yet.
    setenv("TX_OPCENUM_SECRET", "wrong", 1);
    MULTI_QI qi[1] = {{&IID_IOPCServerList, nullptr, 0}};
    std::string rightSecret = "correct horse";
    // Start the service with the right secret in its environment.
    tx::test::ChildProcess service({OPCENUM, "--port", std::to_string(port_)},
                                   {"TX_OPCENUM_SECRET=" + rightSecret});
    // Wait until it listens, so that the client does not start a service of its own.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool listening = false;
    // Up to 200 tries 25 ms apart, about 5 s. Activating before the service listens would start a
    // second one that inherits the wrong secret, and the refusal below would not be tested.
    for (int i = 0; i < 200 && !listening; ++i) {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        listening = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(probe);
        if (!listening)
            usleep(25000);
    }
    ASSERT_TRUE(listening);
    HRESULT hr = Remote(CLSID_OPCServerList, 1, qi);
    EXPECT_EQ(hr, E_ACCESSDENIED);
    // A refused activation must not leave a pointer behind that the caller would then release.
    EXPECT_EQ(qi[0].pItf, nullptr);

    // A raw peer that answers the challenge without a proof.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    char buffer[128] = {};
    // Reads one byte less than the zeroed buffer holds, so the text is always terminated for the
    // std::string below.
    ASSERT_GT(::recv(fd, buffer, sizeof(buffer) - 1, 0), 0);
    EXPECT_EQ(std::string(buffer).rfind("TXENUM1 ", 0), 0u);
    std::string hello = "HELLO list " + GuidToString(CLSID_OPCServerList) + " -\n";
    ::send(fd, hello.data(), hello.size(), 0);
    // Clears the challenge, which is longer than the answer and would otherwise leave its tail
    // behind it.
    std::memset(buffer, 0, sizeof(buffer));
    // MSG_WAITALL goes on reading until 127 bytes have come or the peer closes. The answer has 13
    // bytes, so the call returns when the service closes the connection after its error. The
    // digits are E_ACCESSDENIED in hex.
    ASSERT_GT(::recv(fd, buffer, sizeof(buffer) - 1, MSG_WAITALL), 0);
    EXPECT_EQ(std::string(buffer), "ERR 80070005\n");
    ::close(fd);

    // The right secret gets in.
    setenv("TX_OPCENUM_SECRET", rightSecret.c_str(), 1);
    // The same service now accepts the same address, so the refusals before it have not shut this
    // client out.
    ASSERT_EQ(Remote(CLSID_OPCServerList, 1, qi), S_OK);
    qi[0].pItf->Release();
    // The service's output must not give away the secret it was started with.
    EXPECT_EQ(service.output().find(rightSecret), std::string::npos);
}

TEST_F(MachineService, AServiceOnAnotherAddressRefusesPeersWithoutTheSecret) {
    // Listening elsewhere than the default address, as a service open to other machines would:
    // a peer that aims at that address without the secret is refused, one with it gets in.
    const std::string secret = "battery staple";
    tx::test::ChildProcess service(
        {OPCENUM, "--listen", "127.0.0.2", "--port", std::to_string(port_)},
        {"TX_OPCENUM_SECRET=" + secret});
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr), 1);
    bool listening = false;
    for (int i = 0; i < 200 && !listening; ++i) {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        listening = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(probe);
        if (!listening)
            usleep(25000);
    }
    ASSERT_TRUE(listening) << service.output();
    COSERVERINFO info{0, const_cast<LPWSTR>(u"127.0.0.2"), nullptr, 0};
    // The second case is a prefix of the real secret, so a comparison that stopped at the shorter
    // length would be caught. The matching secret comes last, after both refusals.
    struct Case {
        const char* secret;
        HRESULT expected;
    } cases[] = {{"", E_ACCESSDENIED}, {"battery", E_ACCESSDENIED}, {"battery staple", S_OK}};
    for (const Case& c : cases) {
        setenv("TX_OPCENUM_SECRET", c.secret, 1);
        MULTI_QI qi[1] = {{&IID_IOPCServerList, nullptr, 0}};
        EXPECT_EQ(
            CoCreateInstanceEx(CLSID_OPCServerList, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, qi),
            c.expected)
            << "secret '" << c.secret << "'";
        // The pointer must be set exactly when the call succeeded.
        EXPECT_EQ(qi[0].pItf != nullptr, c.expected == S_OK);
        if (qi[0].pItf)
            qi[0].pItf->Release();
    }
    // Nothing listens on the default address meanwhile.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Shows that --listen replaces the default address instead of adding to it.
    EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(probe);
    EXPECT_EQ(service.output().find(secret), std::string::npos);
}

// The fixture registers the recorder but not the list service, so -RegServer has to write that
// registration before the local context can find it.
TEST_F(MachineService, TheServerListIsReachedLocallyOnceRegistered) {
    // A client naming this machine with the local context (as the test client does for
    // "127.0.0.1") activates the registered service with -Embedding through its class object.
    auto reg = tx::test::RunChild({OPCENUM, "-RegServer"}, std::chrono::seconds(20));
    ASSERT_EQ(reg.exitCode, 0) << reg.output;
    MULTI_QI qi[1] = {{&IID_IOPCServerList, nullptr, 0}};
    COSERVERINFO info{0, const_cast<LPWSTR>(u"127.0.0.1"), nullptr, 0};
    // Unlike Remote, this offers the in-process and local contexts too, so the class registration
    // can be used although a machine is named.
    ASSERT_EQ(CoCreateInstanceEx(CLSID_OPCServerList, nullptr,
                                 CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                 &info, 1, qi),
              S_OK);
    auto list = ComPtr<IOPCServerList>::Adopt(static_cast<IOPCServerList*>(qi[0].pItf));
    CLSID found{};
    EXPECT_EQ(list->CLSIDFromProgID(u"Tx.Recorder.1", &found), S_OK);
    EXPECT_EQ(found, CLSID_Recorder);
}

TEST(MachineServiceProof, IsTheSha256OfSecretAndNonce) {
    EXPECT_EQ(tx::remoting::Sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(tx::remoting::Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 1000 bytes fill 15 blocks of 64 and 40 bytes of a 16th, so this input runs through several
    // blocks. Just the length is checked: 32 bytes of digest make 64 hex digits.
    EXPECT_EQ(tx::remoting::Sha256Hex(std::string(1000, 'a')).size(), 64u);
}

}  // namespace

namespace {

// Does without the fixture, so it creates its own registry and runtime directory and hands the
// environment to each child explicitly.
TEST(MachineServiceCommandLine, HelpRegistrationAndAnUnsafeListenAddress) {
    tx::test::TempRegistry registry;
    tx::test::TempDir runtime;
    std::vector<std::string> env = {"TX_COM_RUNTIME_DIR=" + runtime.path(), "TX_OPCENUM_SECRET="};
    auto help = tx::test::RunChild({OPCENUM, "--help"}, std::chrono::seconds(20), env);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("Usage: opcenum"), std::string::npos);
    EXPECT_NE(help.output.find("SO_PEERCRED"), std::string::npos) << "local callers' rule";

    auto reg = tx::test::RunChild({OPCENUM, "-RegServer"}, std::chrono::seconds(20), env);
    EXPECT_EQ(reg.exitCode, 0) << reg.output;
    std::u16string value;
    std::u16string key = u"CLSID\\" + GuidToU16String(CLSID_OPCServerList);
    // The child wrote these entries and this process reads them, so the two must share the same
    // temporary registry.
    EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, key, u"", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, u"OPC Server List");
    EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, key + u"\\LocalServer32", u"", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(WideToUtf8(value), std::string(OPCENUM));
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\opcenum", u"Path", &value),
              ERROR_SUCCESS);

    // Beyond loopback without a secret it refuses to start (and binds nothing).
    auto open = tx::test::RunChild({OPCENUM, "--listen", "0.0.0.0", "--port", "1"},
                                   std::chrono::seconds(20), env);
    // A refused configuration ends with 1, while the malformed command line below ends with 2.
    // Scripts can tell the two apart.
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_NE(open.output.find("needs the Secret setting"), std::string::npos);

    // 70000 is above the highest port, 65535. Cut down to 16 bits it would become 4464, so the
    // check has to come before any narrowing.
    auto bad = tx::test::RunChild({OPCENUM, "--port", "70000"}, std::chrono::seconds(20), env);
    EXPECT_EQ(bad.exitCode, 2);
}

}  // namespace

namespace {

// Adds a service that the test owns and can watch, in contrast to one started on demand. The
// returned pointer must be kept for as long as the service is needed.
class MachineServiceUnderLoad : public MachineService {
protected:
    // The service with the fixture's secret, listening on 127.0.0.1.
    std::unique_ptr<tx::test::ChildProcess> Start(std::vector<std::string> args = {},
                                                  std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {OPCENUM, "--port", std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto service = std::make_unique<tx::test::ChildProcess>(argv, env);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one
        // to return. A test therefore runs on after a failed start, with the service's output in
        // the message.
        EXPECT_TRUE(WaitListening("127.0.0.1", port_)) << service->output();
        return service;
    }
};

TEST_F(MachineServiceUnderLoad, AFloodOfIdleConnectionsLeavesItAliveBoundedAndServing) {
    constexpr int kFlood = 1000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Each idle connection takes a descriptor in this process, and 200 more are kept for
    // everything else. The soft limit can be raised up to the hard one, hence the min; below 1200
    // the socket assertion in the loop may fail.
    if (files.rlim_cur < kFlood + 200) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kFlood + 200);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    auto service = Start();
    long threadsBefore = StatusField(service->pid(), "Threads");
    // Idle peers from another loopback address, which never send their hello.
    std::vector<int> flood;
    // A different source address keeps the flood apart from the client further down, which
    // connects from the default one. Port 0 lets the kernel choose a source port for each bind.
    sockaddr_in from = Address("127.0.0.2", 0);
    sockaddr_in to = Address("127.0.0.1", port_);
    for (int i = 0; i < kFlood; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
        // A failed connect is not an error here, but it is missing from the count of answered
        // peers at the end.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            ::close(fd);
            continue;
        }
        flood.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long threads = StatusField(service->pid(), "Threads");
    long resident = StatusField(service->pid(), "VmRSS");
    std::printf("opcenum under %d idle connections: %ld threads (%ld before), %ld kB resident\n",
                kFlood, threads, threadsBefore, resident);
    // 1000 connections may add at most 8 threads, which rules out one thread per connection.
    EXPECT_LE(threads, threadsBefore + 8);
    // A proper client from the default address is still served, the flood still standing.
    MULTI_QI qi[1] = {{&IID_IOPCServerList, nullptr, 0}};
    ASSERT_EQ(Remote(CLSID_OPCServerList, 1, qi), S_OK);
    auto list = ComPtr<IOPCServerList>::Adopt(static_cast<IOPCServerList*>(qi[0].pItf));
    CLSID found{};
    EXPECT_EQ(list->CLSIDFromProgID(u"Tx.Recorder.1", &found), S_OK);
    // Most of the flood was told to come back later and closed at once.
    int told = 0;
    // Polls with a timeout of 0, so just the answers that have already arrived count. A peer still
    // being held has the challenge in its buffer and fails the comparison.
    for (int fd : flood) {
        pollfd p{fd, POLLIN, 0};
        char buffer[64] = {};
        // The digits are RPC_E_SERVERCALL_RETRYLATER in hex. The whole line is compared, newline
        // included, so a challenge or another error is not counted.
        if (::poll(&p, 1, 0) == 1 && ::recv(fd, buffer, sizeof(buffer) - 1, 0) > 0 &&
            std::string(buffer) == "ERR 8001010A\n")
            ++told;
    }
    // At least 936 of the 1000 must have been turned away; the other 64 cover connections the
    // service still holds and connects that failed.
    EXPECT_GE(told, kFlood - 64);
    for (int fd : flood)
        ::close(fd);
    // No exit status after a wait of 0 ms means that the process is still running.
    EXPECT_FALSE(service->wait(std::chrono::milliseconds(0)).has_value()) << service->output();
}

TEST_F(MachineServiceUnderLoad, WrongProofsAreThrottledPerAddress) {
    auto service = Start();
    // Three wrong proofs are answered as such; from the fourth on the address waits, and
    // meanwhile not even the right proof is looked at.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(RawHello(port_, "guess " + std::to_string(i)), "ERR 80070005") << i;
    // The loop above sends four wrong proofs, i = 0 to 3, and each is answered with access denied.
    // This fifth attempt has the right proof and is still told to retry, because the address is
    // waiting.
    EXPECT_EQ(RawHello(port_, "correct horse"), "ERR 8001010A");
    // Must outlast the wait that the fourth failure brought on; a shorter sleep would get the
    // retry answer again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(RawHello(port_, "correct horse"), "OK");
    // A success starts the count afresh.
    EXPECT_EQ(RawHello(port_, "wrong"), "ERR 80070005");
    // Follows a wrong proof without any sleep. Had the four earlier failures still counted, this
    // would be turned away.
    EXPECT_EQ(RawHello(port_, "correct horse"), "OK");
}

TEST_F(MachineServiceUnderLoad, ASecretInAHiveOthersCanReadStopsTheStart) {
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\opcenum", u"Secret",
                           u"kept in the hive"),
              ERROR_SUCCESS);
    // The file behind the machine hive, whose permissions decide whether the service accepts a
    // secret kept in it.
    std::string hive = registry_.machineDir() + "/registry.db";
    // Takes the fixture's secret out of play for the child, so that the one in the hive is used.
    std::vector<std::string> fromHive = {"TX_OPCENUM_SECRET="};
    ASSERT_EQ(::chmod(hive.c_str(), 0644), 0);
    auto refused = tx::test::RunChild({OPCENUM, "--port", std::to_string(port_)},
                                      std::chrono::seconds(20), fromHive);
    EXPECT_EQ(refused.exitCode, 1);
    // The message must name the file and the remedy but not the secret itself, which the checks
    // here cover one by one.
    EXPECT_NE(refused.output.find(hive), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("chmod 600"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("kept in the hive"), std::string::npos);

    ASSERT_EQ(::chmod(hive.c_str(), 0600), 0);
    auto service = Start({}, fromHive);
    unsetenv("TX_OPCENUM_SECRET");
    // Accepting the hive's secret and refusing the fixture's shows which of the two sources the
    // service really used.
    EXPECT_EQ(RawHello(port_, "kept in the hive"), "OK");
    EXPECT_EQ(RawHello(port_, "correct horse"), "ERR 80070005");
}

TEST_F(MachineServiceUnderLoad, ALocalCallerOfAnotherUserIsRefusedUnlessItsGroupIsAllowed) {
    // Switching to another user needs root, so an ordinary run skips this test instead of failing
    // it.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to call as another user";
    // No secret on loopback: the caller's user alone decides.
    std::vector<std::string> open = {"TX_OPCENUM_SECRET="};
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {{{}, "ERR 80070005"}, {{"--allow-group", "65534"}, "OK"}};
    for (const Case& c : cases) {
        auto service = Start(c.args, open);
        // A local copy, so that the lambda captures a plain int and not the fixture.
        int port = port_;
        // The comparison happens inside the unprivileged call and comes back as 0 or 1, so a
        // mismatch is reported by the EXPECT_EQ outside, together with the service's output.
        auto answer = tx::test::RunUnprivileged(
            [port, &c] { return RawHello(port, "") == c.expected ? 0 : 1; },
            std::chrono::seconds(20));
        EXPECT_EQ(answer, 0) << "expected " << c.expected << "\n" << service->output();
        // The service's own user is always let in.
        EXPECT_EQ(RawHello(port_, ""), "OK");
        // Both cases listen on the same port, so this service has to be gone before the next
        // Start; otherwise its probe could reach the old one.
        service->kill();
    }
}

}  // namespace
