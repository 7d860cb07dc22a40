// The I/O engine against the recording plug-in: polling over pseudo-terminals and loopback
// sockets, bad quality when a port cannot open, reconnection, request coalescing, pacing
// under ModelLock, writes, monitoring and the COM auto-exit.
#include "server/io/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opc/errors.h"
#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "platform/thread/thread.h"
#include "server/io/simulation.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"
#include "tests/server/plugin/recording_plugin/recording_plugin.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Gives the folder of the running test binary with its trailing slash, so "/opt/t/engine_test"
// yields "/opt/t/". readlink writes no terminating zero, which is why the string is built from the
// returned length. If the link cannot be read the path is empty, rfind returns npos, npos + 1
// wraps to 0 and the result is an empty string.
std::string ExeFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1);
}

// Every update the engine publishes.
struct Update {
    DWORD handle;
    WORD quality;
    VARTYPE vt;
};
// Guards g_updates, which the engine's threads fill through Sink while the test thread counts.
// Both are globals because the sink is a plain function pointer and cannot carry a fixture.
std::mutex g_updatesLock;
std::vector<Update> g_updates;
// Keeps only the type of the value, not the value itself, so nothing here owns or frees the
// VARIANT. A null value is recorded with type 0. The values themselves are checked in the tag,
// under ModelLock.
void Sink(DWORD handle, VARIANT* value, WORD quality, FILETIME*) {
    std::lock_guard guard(g_updatesLock);
    g_updates.push_back({handle, quality, value ? value->vt : VARTYPE(0)});
}
// Returns a copy, so a caller can walk the list without holding the lock and without stopping the
// engine from publishing meanwhile.
std::vector<Update> Updates() {
    std::lock_guard guard(g_updatesLock);
    return g_updates;
}
// Counts the updates of one handle with one quality since SetUp cleared the list. Within a test
// the list only grows, so a wait must ask for "at least n"; an exact count could be passed between
// two looks.
size_t CountUpdates(DWORD handle, WORD quality) {
    auto all = Updates();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Update& u) {
        return u.handle == handle && u.quality == quality;
    }));
}

// Looks at the condition every 5 ms and gives up once the bound has passed. The condition is
// tested before the clock, so one that holds already returns true without a sleep, and one that
// comes true during the last sleep still counts. The helper holds no lock, so a condition may take
// ModelLock or the update lock itself.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 15s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Stands in for the application. closes is atomic because the test watches it while scanning runs;
// byCom is a plain bool and is therefore set before StartScanning.
class TestApp : public ApplicationHooks {
public:
    bool StartedByCom() const override { return byCom; }
    void PostClose() override { ++closes; }
    bool byCom = false;
    std::atomic<int> closes{0};
};

class EngineTest : public ::testing::Test {
protected:
    // Ends with the document, because drivers added to it can be looked up at once: the plug-in,
    // the engine, the resolver, the sink and the application hooks have to be in place first.
    void SetUp() override {
        {
            // The list is a global and outlives the fixture, so updates of an earlier test would
            // otherwise be counted in this one.
            std::lock_guard guard(g_updatesLock);
            g_updates.clear();
        }
        ASSERT_TRUE(plugin_.Load(ExeFolder(), "TX_RecordingTest"));
        // The three functions come from the same loaded module the engine polls through, so the
        // script set here and the counters read back are those of the plug-in in use.
        reset_ = tx::dynlib::GetProc<RecResetFn>(plugin_.Module(), "RecReset");
        stats_ = tx::dynlib::GetProc<RecStatsFn>(plugin_.Module(), "RecStats");
        times_ = tx::dynlib::GetProc<RecReadTimesFn>(plugin_.Module(), "RecReadTimes");
        ASSERT_TRUE(reset_ && stats_ && times_);
        reset_(&script_);
        engine_.Install();
        // Maps a driver to its protocol and plug-in by address. A driver that is not in the map
        // gets a default DriverBinding. The lock is needed because a lookup may come from another
        // thread while AddDriver is inserting.
        engine_.SetBindingResolver([this](const ODriver& driver) {
            std::lock_guard guard(bindingsLock_);
            auto it = bindings_.find(&driver);
            return it == bindings_.end() ? DriverBinding{} : it->second;
        });
        IoEngine::SetUpdateSink(&Sink);
        model_services::SetApplication(&app_);
        doc_ = std::make_unique<CDoc>();
    }
    // The document goes first, while the sink and the application hooks are still set, so whatever
    // its drivers do on their way out meets valid pointers. Only then are the two global pointers
    // cleared, since app_ dies with the fixture.
    void TearDown() override {
        doc_.reset();
        IoEngine::SetUpdateSink(nullptr);
        model_services::SetApplication(nullptr);
    }

    // Copies the script into the fixture before handing over its address, so that address stays
    // valid after a test's local script is gone. Editing the local script has no effect until
    // Script is called again. The call also restarts the counters: a write made before it is not
    // in Stats().writeCalls afterwards.
    void Script(const RecordingScript& script) {
        script_ = script;
        reset_(&script_);
    }
    RecordingStats Stats() {
        RecordingStats s{};
        stats_(&s);
        return s;
    }
    // Returns the times at which the plug-in was asked to read the device with this address, in
    // microseconds. The buffer holds 10000 entries and is then cut to the count the plug-in
    // reports, so an address that was not read gives an empty vector.
    std::vector<int64_t> ReadTimes(DWORD address) {
        std::vector<int64_t> t(10000);
        t.resize(times_(address, t.data(), static_cast<DWORD>(t.size())));
        return t;
    }

    // The binding is entered only after AppendDriver has returned, so a lookup in between gets the
    // default binding. The map does not own the plug-in: the caller's DriverPlugin has to outlive
    // its use by the driver.
    ODriver* AddDriver(const std::string& name, DWORD type, const DriverPlugin* plugin) {
        auto driver = std::make_unique<ODriver>();
        driver->DriverName = name;
        ODriver* raw = doc_->AppendDriver(std::move(driver));
        std::lock_guard guard(bindingsLock_);
        bindings_[raw] = DriverBinding{type, plugin};
        return raw;
    }
    ODevice* AddDevice(const std::string& name, ODriver* driver, DWORD address, DWORD timeOut) {
        auto device = std::make_unique<ODevice>();
        device->SetName(name);
        device->Address = address;
        device->TimeOut = timeOut;
        device->BindDriver(driver);
        return doc_->AppendDevice(std::move(device));
    }
    // Inserts an inactive tag; a test must activate it, or turn monitoring on, before it is
    // polled. The value's type is set to the tag's type from the start, so a test can tell that a
    // failed poll left it alone. Handle 0 means that no update is published for the tag.
    OTag* AddTag(OTagGroup& group, const std::string& name, VARTYPE type, DWORD handle,
                 WORD addr = 0) {
        auto tag = std::make_unique<OTag>();
        tag->SetName(name);
        tag->TypeID = type;
        tag->Value.vt = type;
        tag->Addr = addr;
        tag->TagHandle = handle;
        // The pointer is taken before InsertTag, which is given the unique_ptr itself and may
        // leave it empty.
        OTag* raw = tag.get();
        std::lock_guard guard(ModelLock());
        EXPECT_EQ(group.InsertTag(tag), OTagGroup::InsertResult::Inserted);
        return raw;
    }
    // Maps COM<port> to a device path for this test's machine hive.
    void MapPort(int port, const std::string& device) {
        // The strings are widened character by character, which is enough for the plain ASCII port
        // names and device paths used here.
        std::string name = "COM" + std::to_string(port);
        ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts",
                               std::u16string(name.begin(), name.end()),
                               std::u16string(device.begin(), device.end())),
                  ERROR_SUCCESS);
    }
    // A serial driver on a fresh pseudo-terminal pair mapped to COM<port>.
    ODriver* SerialDriver(const std::string& name, int port, tx::test::PtyPair& pty,
                          const DriverPlugin* plugin) {
        // The mapping is written before the driver exists, so the port name already leads to the
        // pseudo-terminal when it is first opened.
        MapPort(port, pty.a());
        ODriver* driver = AddDriver(name, kProtocolSerial, plugin);
        // A driver has a worker thread even before StartScanning, as the poll-request test relies
        // on. Its line settings are therefore changed under DriverListLock.
        std::lock_guard guard(DriverListLock());
        driver->Serial.PortName = "COM" + std::to_string(port) + ":";
        driver->Serial.FlowControl = 0;
        return driver;
    }

    // Members are destroyed from the bottom up, so the temporary registry outlasts the engine and
    // the plug-in.
    tx::test::TempRegistry registry_;
    TestApp app_;
    IoEngine engine_;
    DriverPlugin plugin_;
    RecResetFn reset_ = nullptr;
    RecStatsFn stats_ = nullptr;
    RecReadTimesFn times_ = nullptr;
    RecordingScript script_;
    std::mutex bindingsLock_;
    std::map<const ODriver*, DriverBinding> bindings_;
    std::unique_ptr<CDoc> doc_;
};

// A loopback listener that accepts connections and keeps them open without reading. accepts
// therefore equals the number of connections made to it, which is how the tests tell a kept link
// from a renewed one.
struct TcpPeer {
    TcpPeer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 64);
        socklen_t len = sizeof a;
        // The socket was bound with port 0, so the system chose a free port; getsockname is the
        // way to learn which. It comes back in network byte order.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            while (!stop) {
                // The 50 ms limit bounds how long the destructor waits: without it the thread
                // would sit in accept and not see stop.
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) == 1) {
                    int c = ::accept(fd, nullptr, nullptr);
                    if (c >= 0) {
                        std::lock_guard guard(lock);
                        conns.push_back(c);
                        ++accepts;
                    }
                }
            }
        });
    }
    // The thread is joined before the sockets are closed, so conns can be read without its lock
    // and no descriptor is closed while it is being polled.
    ~TcpPeer() {
        stop = true;
        thread.join();
        for (int c : conns)
            ::close(c);
        ::close(fd);
    }
    int fd;
    uint16_t port;
    std::atomic<bool> stop{false};
    std::atomic<int> accepts{0};
    std::mutex lock;
    std::vector<int> conns;
    std::thread thread;
};

// ---------------------------------------------------------------------------------------------

TEST_F(EngineTest, SerialPollingPublishesValuesAndRebuildsThePollListOnlyOnChange) {
    tx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ODriver* driver = SerialDriver("Line", 4, pty, &plugin_);
    ODevice* device = AddDevice("Boiler1", driver, 17, 20);
    // Temp has address 2 and is inserted first, Level has address 1 and comes second. The order of
    // insertion is thus the reverse of the expected polling order, and finding Level at the head
    // of the list shows that it was sorted.
    OTag* published = AddTag(*device, "Temp", VT_I4, 7, 2);
    OTag* hidden = AddTag(*device, "Level", VT_R8, 0, 1);
    AddTag(*device, "Idle", VT_I4, 8, 3);  // never active: never read
    device->ActivateByClient(*published);
    device->ActivateByClient(*hidden);
    engine_.StartScanning(*doc_);

    ASSERT_TRUE(WaitFor([&] { return CountUpdates(7, 0xC0) >= 3; }));
    RecordingStats s = Stats();
    EXPECT_EQ(s.lastCount, 2u);
    EXPECT_EQ(s.lastDeviceAddress, 17u);
    EXPECT_EQ(CountUpdates(0, 0xC0), 0u);  // no callback for handle 0
    EXPECT_EQ(CountUpdates(8, 0xC0), 0u);
    {
        std::lock_guard guard(ModelLock());
        EXPECT_EQ(hidden->Quality, 0xC0);  // still read and stored
        EXPECT_EQ(hidden->Value.vt, VT_R8);
        // Polling order: ascending address.
        ASSERT_EQ(device->PollList.size(), 2u);
        EXPECT_EQ(device->PollList[0], hidden->Record());
        EXPECT_EQ(device->LastActiveCount, 2);
    }
    // The plug-in really wrote to the line.
    char byte = 0;
    // Opened non-blocking, so an empty line makes read fail at once and WaitFor tries again
    // instead of hanging. O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling
    // terminal.
    int b = ::open(pty.b().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(WaitFor([&] { return ::read(b, &byte, 1) == 1; }));
    ::close(b);
    EXPECT_EQ(byte, 'R');

    // A steady active set keeps the same list.
    TagRecord* const* listBefore;
    {
        std::lock_guard guard(ModelLock());
        // The address of the list's storage is compared, not its contents, because a list built
        // again from the same two tags would look equal.
        listBefore = device->PollList.data();
    }
    // Three more reads give the engine three chances to rebuild the list before the address is
    // compared.
    DWORD readsBefore = Stats().readCalls;
    ASSERT_TRUE(WaitFor([&] { return Stats().readCalls >= readsBefore + 3; }));
    {
        std::lock_guard guard(ModelLock());
        EXPECT_EQ(device->PollList.data(), listBefore);
    }
    // Taking one out and putting another in keeps the size, and still rebuilds.
    device->DeactivateByClient(*hidden);
    OTag* idle = device->FindTag("Idle");
    device->ActivateByClient(*idle);
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(8, 0xC0) >= 1; }));
    {
        std::lock_guard guard(ModelLock());
        ASSERT_EQ(device->PollList.size(), 2u);
        // Level with address 1 is gone, so Temp with address 2 moves to the front and Idle with
        // address 3 follows. The count stayed at two, so a check on the count alone would have
        // missed the exchange.
        EXPECT_EQ(device->PollList[0], published->Record());
        EXPECT_EQ(device->PollList[1], idle->Record());
    }
    EXPECT_EQ(Stats().emptyListCalls, 0u);
}

// The port is taken by a second holder before scanning starts, so the very first attempt to open
// it fails. Two devices share the driver, which shows that the failure reaches the tags of both
// and not just those of the first.
TEST_F(EngineTest, UnopenablePortMarksEveryPolledTagBadAndRecoversWhenThePortFrees) {
    tx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ODriver* driver = SerialDriver("Busy", 6, pty, &plugin_);
    ODevice* dev1 = AddDevice("D1", driver, 1, 20);
    ODevice* dev2 = AddDevice("D2", driver, 2, 20);
    OTag* a = AddTag(*dev1, "A", VT_I2, 11);
    OTag* b = AddTag(*dev2, "B", VT_I2, 12);
    OTag* c = AddTag(*dev2, "C", VT_I2, 0);
    // A value other than zero, so that "kept" can be told from "cleared" after the failed polls.
    a->Value.iVal = 5;
    for (auto [dev, tag] : {std::pair{dev1, a}, {dev2, b}, {dev2, c}})
        dev->ActivateByClient(*tag);

    // Another holder of the port.
    HANDLE holder = OpenCommPort("COM6:");
    // If the holder did not get the port, the driver would open it and the rest of the test would
    // prove nothing.
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    engine_.StartScanning(*doc_);
    ASSERT_TRUE(
        WaitFor([&] { return CountUpdates(11, 0x18) >= 3 && CountUpdates(12, 0x18) >= 3; }));
    EXPECT_EQ(Stats().readCalls, 0u);  // ReadTags is not called
    EXPECT_EQ(Stats().nullPortCalls, 0u);
    {
        std::lock_guard guard(ModelLock());
        EXPECT_EQ(c->Quality, 0x18);
        EXPECT_EQ(a->Value.vt, VT_I2);
        EXPECT_EQ(a->Value.iVal, 5);  // the last value stays
    }
    EXPECT_EQ(CountUpdates(0, 0x18), 0u);

    // The port frees: good values through the plug-in again.
    CloseHandle(holder);
    ASSERT_TRUE(
        WaitFor([&] { return CountUpdates(11, 0xC0) >= 1 && CountUpdates(12, 0xC0) >= 1; }));
    EXPECT_GT(Stats().readCalls, 0u);
}

// Unlike the busy port above, the line opens and the plug-in is called here; it is the exchange
// that fails. The engine has to turn that into bad quality for the published tag.
TEST_F(EngineTest, FailedExchangeIsPublishedAsBadQualityUntilTheDeviceAnswers) {
    tx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ODriver* driver = SerialDriver("Line", 16, pty, &plugin_);
    ODevice* device = AddDevice("D", driver, 1, 20);
    OTag* published = AddTag(*device, "A", VT_I4, 141);
    OTag* hidden = AddTag(*device, "B", VT_I4, 0);
    device->ActivateByClient(*published);
    device->ActivateByClient(*hidden);
    RecordingScript script;
    script.fail = TRUE;
    script.failResult = 1;  // a serial plug-in's result is not looked at
    Script(script);
    engine_.StartScanning(*doc_);
    // The plug-in reports no bad value itself; the engine publishes it after each exchange.
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(141, 0x18) >= 3; }));
    EXPECT_EQ(CountUpdates(141, 0xC0), 0u);
    EXPECT_EQ(CountUpdates(0, 0x18), 0u);
    EXPECT_GE(Stats().failedExchanges, 3u);
    // The device answers again: good values, and no more bad ones.
    script.fail = FALSE;
    Script(script);
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(141, 0xC0) >= 2; }));
    // The bad updates are counted only after two good ones, because an exchange begun under the
    // failing script may still publish after the script was changed. From here three more good
    // updates must come without another bad one.
    size_t bad = CountUpdates(141, 0x18);
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(141, 0xC0) >= 5; }));
    EXPECT_EQ(CountUpdates(141, 0x18), bad);
}

// The plug-in's read result steers the link: with 1 the connection is kept, with 2 it is given up
// and made again. The peer's accept count makes the difference visible.
TEST_F(EngineTest, TcpPlugInResultTwoReconnectsBeforeTheNextExchange) {
    TcpPeer peer;
    ODriver* driver = AddDriver("Tcp", kProtocolTcp, &plugin_);
    {
        std::lock_guard guard(DriverListLock());
        driver->Net.SetPort(peer.port);
    }
    ODevice* device = AddDevice("Plc", driver, 3, 20);
    OTag* tag = AddTag(*device, "T", VT_I4, 21);
    device->ActivateByClient(*tag);
    RecordingScript script;
    script.mode = kRecTcp;
    script.readResult = 1;
    Script(script);
    engine_.StartScanning(*doc_);
    // Five reads pass before the connections are counted, so a link renewed for each exchange
    // would show up as several accepts instead of one.
    ASSERT_TRUE(WaitFor([&] { return Stats().readCalls >= 5 && peer.accepts.load() >= 1; }));
    EXPECT_EQ(peer.accepts.load(), 1);  // one connection for every exchange

    script.readResult = 2;
    Script(script);
    // One connection is left from the first phase, so four accepts mean three renewals.
    ASSERT_TRUE(WaitFor([&] { return peer.accepts.load() >= 4; }));
    // One connection per exchange now: the socket is closed and connected again.
    RecordingStats s = Stats();
    // readCalls started again at zero with the new script. The 2 allows for the connection of the
    // first phase and for one already made whose read is not yet counted: four accepts need at
    // least two reads.
    EXPECT_LE(peer.accepts.load(), static_cast<int>(s.readCalls) + 2);
    EXPECT_GT(CountUpdates(21, 0xC0), 0u);
}

TEST_F(EngineTest, TcpDeviceNotListeningPublishesBadQualityEachStepThenRecovers) {
    int port;
    {
        // The probe only finds a port number. It is destroyed at the end of the block, which
        // closes the listener, so connecting to that port afterwards finds nobody there.
        TcpPeer probe;
        port = probe.port;
    }
    ODriver* driver = AddDriver("Tcp", kProtocolTcp, &plugin_);
    {
        std::lock_guard guard(DriverListLock());
        driver->Net.SetPort(static_cast<DWORD>(port));
    }
    ODevice* device = AddDevice("Plc", driver, 3, 20);
    OTag* tag = AddTag(*device, "T", VT_I4, 31);
    device->ActivateByClient(*tag);
    RecordingScript script;
    script.mode = kRecTcp;
    Script(script);
    engine_.StartScanning(*doc_);
    // Bad updates keep coming with each scan step, while the plug-in is not called and the
    // connection block holds no open socket.
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(31, 0x18) >= 3; }));
    EXPECT_EQ(Stats().readCalls, 0u);
    EXPECT_EQ(driver->Net.Block.Open, nullptr);
}

TEST_F(EngineTest, UdpDriverWritesTheSocketAddressIntoTheDeviceRecord) {
    // The receiving socket is bound before the driver is told its port, so the first datagram
    // already has somewhere to go. Port 0 lets the system choose, as in TcpPeer.
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    ODriver* driver = AddDriver("Udp", kProtocolUdp, &plugin_);
    {
        std::lock_guard guard(DriverListLock());
        driver->Net.SetPort(ntohs(a.sin_port));
    }
    ODevice* device = AddDevice("Meter", driver, 4, 20);
    OTag* tag = AddTag(*device, "T", VT_I4, 41);
    device->ActivateByClient(*tag);
    RecordingScript script;
    script.mode = kRecUdp;
    Script(script);
    engine_.StartScanning(*doc_);
    pollfd p{rx, POLLIN, 0};
    // Waits at most 15 s for a datagram, so that the blocking recv below cannot hang the test when
    // nothing is sent.
    ASSERT_EQ(::poll(&p, 1, 15000), 1);
    // The buffer is zeroed and recv is given one byte less than its size, so the text is
    // terminated whatever length arrives.
    char buf[64] = {};
    ASSERT_GT(::recv(rx, buf, sizeof buf - 1, 0), 0);
    EXPECT_EQ(std::string(buf), "R 1\n");
    ::close(rx);
    EXPECT_EQ(Stats().lastUdpPort, ntohs(a.sin_port));
    std::lock_guard guard(ModelLock());
    EXPECT_EQ(device->AddressFamily, AF_INET);
    // Both sides are in network byte order, so they are compared without conversion; the port
    // above was converted to host order first.
    EXPECT_EQ(device->RemoteAddress, htonl(INADDR_LOOPBACK));
}

TEST_F(EngineTest, DevicesWithoutActiveTagsAndDriversWithoutDevicesSendNothing) {
    tx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ODriver* used = SerialDriver("Used", 7, pty, &plugin_);
    AddDriver("Unused", kProtocolTcp, &plugin_);  // no devices: never polled, never connects
    // Quiet has a tag but no active one, and it shares the line with Busy. The line is therefore
    // polled the whole time, and Quiet's empty list of read times comes from its being skipped,
    // not from an idle driver.
    ODevice* quiet = AddDevice("Quiet", used, 1, 20);
    AddTag(*quiet, "T", VT_I4, 51);
    ODevice* busy = AddDevice("Busy", used, 2, 20);
    OTag* t = AddTag(*busy, "T", VT_I4, 52);
    busy->ActivateByClient(*t);
    engine_.StartScanning(*doc_);
    ASSERT_TRUE(WaitFor([&] { return Stats().readCalls >= 5; }));
    RecordingStats s = Stats();
    EXPECT_EQ(s.emptyListCalls, 0u);
    EXPECT_EQ(ReadTimes(1).size(), 0u);
    EXPECT_GE(ReadTimes(2).size(), 5u);
    EXPECT_EQ(s.nullPortCalls, 0u);
}

// The worker is driven directly, without StartScanning, so the test alone decides how many
// requests it gets. The first request starts a cycle; those already waiting must be absorbed by it
// rather than each start one of their own.
TEST_F(EngineTest, PollRequestsDuringACycleDoNotQueueMoreCycles) {
    tx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ODriver* driver = SerialDriver("Line", 8, pty, &plugin_);
    ODevice* device = AddDevice("D", driver, 1, 300);
    OTag* t = AddTag(*device, "T", VT_I4, 61);
    device->ActivateByClient(*t);
    // No ScanThread: fifty requests at once, as a burst of pacing would post them.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(PostThreadMessage(driver->Worker.ThreadId, kPollRequest, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return Stats().readCalls >= 1; }));
    // Five times the 300 ms scan time. If the other 49 requests had stayed queued, several more
    // reads would have happened by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Stats().readCalls, 1u);
    // The next request after the cycle starts the next cycle.
    ASSERT_TRUE(WaitFor([&] { return driver->Worker.Ready == 1; }));
    PostThreadMessage(driver->Worker.ThreadId, kPollRequest, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return Stats().readCalls >= 2; }));
}

TEST_F(EngineTest, PollStepsOfAllDriversTakeTurnsUnderModelLock) {
    tx::test::PtyPair pty1, pty2;
    ASSERT_TRUE(pty1.ok() && pty2.ok());
    ODriver* d1 = SerialDriver("L1", 9, pty1, &plugin_);
    ODriver* d2 = SerialDriver("L2", 10, pty2, &plugin_);
    {
        std::lock_guard guard(DriverListLock());
        // The second driver names its port in the device form that Windows uses for ports above
        // COM9. It has to lead to the same COM10 mapping as the plain name.
        d2->Serial.PortName = "\\\\.\\COM10";
    }
    const DWORD interval = 150;
    ODevice* a = AddDevice("A", d1, 1, interval);
    ODevice* b = AddDevice("B", d2, 2, interval);
    OTag* ta = AddTag(*a, "T", VT_I4, 71);
    OTag* tb = AddTag(*b, "T", VT_I4, 72);
    a->ActivateByClient(*ta);
    b->ActivateByClient(*tb);
    engine_.StartScanning(*doc_);
    ASSERT_TRUE(WaitFor([&] { return ReadTimes(1).size() >= 4 && ReadTimes(2).size() >= 4; }));
    engine_.StopScanning(*doc_);
    // Each step holds ModelLock through its pause, so no two reads of the program are closer
    // than one scan interval, whichever driver they belong to.
    std::vector<int64_t> all = ReadTimes(1);
    std::vector<int64_t> other = ReadTimes(2);
    all.insert(all.end(), other.begin(), other.end());
    std::sort(all.begin(), all.end());
    // The interval is in milliseconds and the times are in microseconds: 150 * 1000 - 2000 asks
    // for at least 148000 between neighbours, with 2 ms left for timer jitter.
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_GE(all[i] - all[i - 1], static_cast<int64_t>(interval) * 1000 - 2000) << i;
}

// Through the model's engine interface, as the write-value dialog reaches the device.
TEST_F(EngineTest, WritesCheckRightsFirstAndReturnThePlugInsResult) {
    tx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ODriver* driver = SerialDriver("Line", 11, pty, &plugin_);
    ODevice* device = AddDevice("D", driver, 1, 50);
    OTag* readOnly = AddTag(*device, "RO", VT_I4, 81);
    OTag* writable = AddTag(*device, "RW", VT_I4, 82);
    writable->Writable = TRUE;
    readOnly->Value.lVal = 3;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 250;
    DriverEngine& writer = model_services::Engine();
    // Confirms that Install in SetUp made this engine the one the model hands out. Otherwise the
    // writes below would go elsewhere and the plug-in's counters would say nothing.
    ASSERT_EQ(&writer, &engine_);

    // The refusal comes before anything is touched: the tag keeps its 3 and the plug-in is not
    // called.
    EXPECT_EQ(writer.Write(*device, *readOnly, v), OPC_E_BADRIGHTS);
    EXPECT_EQ(readOnly->Value.lVal, 3);
    EXPECT_EQ(Stats().writeCalls, 0u);

    RecordingScript script;
    script.writeResult = static_cast<HRESULT>(0x80040155);
    Script(script);
    // The plug-in's failure code comes back unchanged. Scanning was not started, so this also
    // shows that a write does not depend on a poll having run before it.
    EXPECT_EQ(writer.Write(*device, *writable, v), static_cast<HRESULT>(0x80040155));
    EXPECT_EQ(Stats().writeCalls, 1u);
    EXPECT_DOUBLE_EQ(Stats().lastWritten, 250.0);
    EXPECT_EQ(Stats().lastWriteHandle, 82u);
    EXPECT_EQ(writable->Value.lVal, 250);  // kept although the device refused

    script.writeResult = S_OK;
    Script(script);
    EXPECT_EQ(writer.Write(*device, *writable, v), S_OK);

    // A port that cannot open: E_FAIL without a plug-in call.
    engine_.ClosePorts(*driver);
    HANDLE holder = OpenCommPort("COM11:");
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(writer.Write(*device, *writable, v), E_FAIL);
    CloseHandle(holder);
    EXPECT_EQ(Stats().writeCalls, 1u);  // counted since the last script: the S_OK write
}

TEST_F(EngineTest, MissingPlugInChangesNothingAndWritesFail) {
    tx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    DriverPlugin missing;
    // The result is ignored on purpose: the load is meant to fail, and the driver is bound to the
    // empty DriverPlugin.
    missing.Load(ExeFolder(), "NoSuchPlugIn");
    ODriver* driver = SerialDriver("Line", 12, pty, &missing);
    ODevice* device = AddDevice("D", driver, 1, 20);
    OTag* tag = AddTag(*device, "T", VT_I4, 91);
    tag->Writable = TRUE;
    device->ActivateByClient(*tag);
    engine_.StartScanning(*doc_);
    // Nothing is expected to happen, so there is no event to wait for. Half a second is room for
    // many 20 ms scan steps.
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard guard(ModelLock());
        EXPECT_EQ(tag->Quality, 0x40);                    // as it was
        // The open handle proves that the poll step did reach the driver. Without it, the
        // unchanged quality could simply mean that nothing ran.
        EXPECT_NE(driver->Serial.Block.Handle, nullptr);  // the port did open
    }
    EXPECT_TRUE(Updates().empty());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 1;
    EXPECT_EQ(engine_.Write(*device, *tag, v), E_FAIL);
    engine_.StopScanning(*doc_);
}

// The driver is a TCP driver with a working plug-in, yet the device is simulated. The last two
// checks show that the simulation stands in front of both: no plug-in call and no open connection.
TEST_F(EngineTest, SimulatedDevicesStoreWritesAndRampOnFromThem) {
    ODriver* driver = AddDriver("Sim", kProtocolTcp, &plugin_);  // never contacted
    ODevice* device = AddDevice("S", driver, 1, 20);
    device->IsSimulate = TRUE;
    OTag* ramp = AddTag(*device, "Ramp", VT_I4, 101);
    ramp->SimType = kSimRamp;
    ramp->Writable = TRUE;
    OTag* text = AddTag(*device, "Text", VT_BSTR, 102);
    text->Writable = TRUE;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 250;
    EXPECT_EQ(engine_.Write(*device, *ramp, v), S_OK);
    EXPECT_EQ(ramp->Value.lVal, 250);
    EXPECT_TRUE(Updates().empty());  // nothing published by the write

    VARIANT s;
    VariantInit(&s);
    s.vt = VT_BSTR;
    s.bstrVal = SysAllocString(u"kept");
    EXPECT_EQ(engine_.Write(*device, *text, s), S_OK);
    // The string is freed right after the write, and the tag still shows "kept" at the end, so the
    // tag must hold a copy of its own.
    VariantClear(&s);

    device->ActivateByClient(*ramp);
    device->ActivateByClient(*text);
    engine_.StartScanning(*doc_);
    // Waits on the text tag, whose second update means that two polls have passed over the written
    // string without replacing it.
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(102, 0xC0) >= 2; }));
    engine_.StopScanning(*doc_);
    std::lock_guard guard(ModelLock());
    EXPECT_EQ(std::u16string(text->Value.bstrVal), u"kept");
    // The ramp goes on from the written value: 250 mod 100 is 50, and the next step gives 51. Only
    // a few polls have run by now, so the ramp has not yet come round to its start.
    EXPECT_GE(ramp->Value.lVal, 51);  // counted on from 250 mod 100
    EXPECT_EQ(Stats().readCalls + Stats().writeCalls, 0u);
    EXPECT_FALSE(IsOpen(driver->Net));
}

TEST_F(EngineTest, ClientReadFromTheDeviceReturnsTheTagsNewState) {
    ODriver* driver = AddDriver("Sim", kProtocolSerial, &plugin_);
    {
        std::lock_guard guard(DriverListLock());
        driver->Serial.PortName = "COM13:";  // maps to /dev/ttyS12, which is no use here
    }
    // Points COM13 at a path that does not exist, so opening it fails whatever serial ports the
    // machine has.
    MapPort(13, "/nonexistent/port");
    ODevice* device = AddDevice("D", driver, 1, 20);
    OTag* tag = AddTag(*device, "T", VT_I2, 111);
    tag->Value.iVal = 42;
    VARIANT value;
    VariantInit(&value);
    WORD quality = 0;
    FILETIME ts{};
    // The read is done by the call itself, without StartScanning. The port cannot open, so the
    // caller gets bad quality together with the old 42, and exactly one update has been published
    // when the call returns.
    engine_.ReadOne(*tag, &value, &quality, &ts);
    EXPECT_EQ(quality, 0x18);
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, 42);
    EXPECT_EQ(CountUpdates(111, 0x18), 1u);

    // The same tag now belongs to a simulated device, and the ramp moves it one step from 42 to
    // 43. The time stamp is compared with zero, its value before the calls.
    device->IsSimulate = TRUE;
    tag->SimType = kSimRamp;
    engine_.ReadOne(*tag, &value, &quality, &ts);
    EXPECT_EQ(quality, 0xC0);
    EXPECT_EQ(value.iVal, 43);
    EXPECT_NE(FileTimeToUInt64(ts), 0u);
}

TEST_F(EngineTest, MonitoringStartsTrafficOnAllDevicesAndItsEndClosesThePorts) {
    tx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ODriver* driver = SerialDriver("Line", 14, pty, &plugin_);
    ODevice* device = AddDevice("D", driver, 1, 20);
    AddTag(*device, "A", VT_I4, 121);
    OTagGroup* group = nullptr;
    {
        std::lock_guard guard(ModelLock());
        // The second tag sits one group below the device, so the test also shows that monitoring
        // reaches nested groups.
        auto child = std::make_unique<OTagGroup>();
        child->SetName("G");
        group = device->AppendGroup(std::move(child));
    }
    AddTag(*group, "B", VT_I4, 122);
    std::atomic<int> refreshes{0};
    int window = 0;
    doc_->MonitorWindow = &window;
    // The address of the local window serves only as a mark: the callback counts calls that carry
    // exactly that pointer. The counter is atomic because the test reads it while scanning runs.
    engine_.SetMonitorRefresh([&](void* w) {
        if (w == &window)
            ++refreshes;
    });
    engine_.StartScanning(*doc_);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Stats().readCalls, 0u);  // nothing active yet
    EXPECT_EQ(refreshes.load(), 0);

    // No tag was activated by hand. Turning monitoring on must activate both tags, which the
    // updates of both handles and the list length of 2 confirm.
    doc_->ToggleMonitoring();
    ASSERT_TRUE(
        WaitFor([&] { return CountUpdates(121, 0xC0) >= 2 && CountUpdates(122, 0xC0) >= 2; }));
    ASSERT_TRUE(WaitFor([&] { return refreshes.load() >= 2; }));
    EXPECT_EQ(Stats().lastCount, 2u);

    doc_->ToggleMonitoring();
    {
        std::lock_guard guard(ModelLock());
        EXPECT_TRUE(device->ActiveTags().empty());
    }
    // The port is looked at without waiting, so ToggleMonitoring must have closed it before it
    // returned. The two flags are set on the serial and the network side alike, although this
    // driver uses only the serial one.
    EXPECT_EQ(driver->Serial.Block.Handle, nullptr);
    EXPECT_TRUE(driver->Serial.Block.Reconfigure);
    EXPECT_TRUE(driver->Net.Block.Reconnect);
    // Lets a step that was already under way finish before the reads are counted. The 400 ms after
    // that are twenty scan times in which the count must not move.
    std::this_thread::sleep_for(100ms);
    DWORD reads = Stats().readCalls;
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(Stats().readCalls, reads);
    EXPECT_EQ(driver->Serial.Block.Handle, nullptr);
    // The callback refers to locals of this test and MonitorWindow points at one, so both are
    // cleared before the body returns.
    engine_.SetMonitorRefresh(nullptr);
    doc_->MonitorWindow = nullptr;
}

class CountingPublisher : public TagPublisher {
public:
    DWORD NumberOfClientConnections() override { return clients.load(); }
    // Atomic because the test changes it while the scan thread asks for it.
    std::atomic<DWORD> clients{0};
};

TEST_F(EngineTest, ComStartedProgramClosesWhenItsClientsAreGone) {
    app_.byCom = true;
    CountingPublisher publisher;
    model_services::SetPublisher(&publisher);
    // One minute is longer than the 15 s limit of WaitFor, so a close seen below can only come
    // from the last client leaving and not from the grace running out.
    engine_.SetComExitGrace(60000);  // the client that started the program is awaited
    engine_.StartScanning(*doc_);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app_.closes.load(), 0);
    publisher.clients = 1;
    // Gives the scan thread time to see the client. If the count went from 0 to 1 and back between
    // two looks, the program would still be waiting for its first client.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app_.closes.load(), 0);
    EXPECT_EQ(doc_->Running, 1);
    // The last client leaves: the program closes once, the scan thread stops by itself.
    publisher.clients = 0;
    ASSERT_TRUE(WaitFor([&] { return app_.closes.load() >= 1; }));
    EXPECT_EQ(doc_->Running, 0);
    // Another 300 ms in which a second close request would show up if the scan thread had not
    // ended after the first.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app_.closes.load(), 1);
    // The scan thread has already ended by itself, but its id stays in the document until
    // StopScanning clears it.
    engine_.StopScanning(*doc_);
    EXPECT_EQ(doc_->ScanThreadId, 0u);
    model_services::SetPublisher(nullptr);
}

TEST_F(EngineTest, ComStartedProgramWithoutAnyClientClosesAfterTheGrace) {
    app_.byCom = true;
    engine_.SetComExitGrace(400);
    // The clock is read before scanning starts, so the measured time cannot be shorter than the
    // real wait. The check asks for 350 ms of the 400 ms grace, to allow for coarse timing.
    auto start = std::chrono::steady_clock::now();
    engine_.StartScanning(*doc_);
    ASSERT_TRUE(WaitFor([&] { return app_.closes.load() >= 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
    engine_.StopScanning(*doc_);
}

TEST_F(EngineTest, StoppingAWorkerEndsItsScanPauseAtOnce) {
    tx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ODriver* driver = SerialDriver("Line", 15, pty, &plugin_);
    ODevice* device = AddDevice("D", driver, 1, 600000);  // ten minutes
    OTag* t = AddTag(*device, "T", VT_I4, 131);
    device->ActivateByClient(*t);
    engine_.StartScanning(*doc_);
    // After the first read the worker is in its ten-minute pause, which is the state that stopping
    // has to interrupt.
    ASSERT_TRUE(WaitFor([&] { return Stats().readCalls >= 1; }));
    auto start = std::chrono::steady_clock::now();
    engine_.StopScanning(*doc_);
    engine_.StopWorker(*driver);
    engine_.StopWorker(*driver);  // twice is harmless
    // Far below the ten minutes of the pause, yet generous enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The message cannot be posted, because the worker thread it was meant for is gone.
    EXPECT_FALSE(PostThreadMessage(driver->Worker.ThreadId, kPollRequest, 0, 0));
}

// socat's pseudo-terminal pair at fixed paths, torn down and made again under the same names,
// as a USB adapter that is unplugged and plugged back.
class ReplugPty {
public:
    // The paths are built from dir_, which is why dir_ is declared before them. It is also
    // destroyed after them, when socat has already ended.
    ReplugPty() : a_(dir_.file("ptyA")), b_(dir_.file("ptyB")) { Plug(); }
    ~ReplugPty() { Unplug(); }
    const std::string& a() const { return a_; }
    // Starts socat and returns true once both ends exist, or false after 10 s. access follows
    // symbolic links, so a link that points to a vanished terminal counts as absent.
    bool Plug() {
        socat_ = std::make_unique<tx::test::ChildProcess>(std::vector<std::string>{
            "socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
        return WaitFor(
            [&] { return access(a_.c_str(), F_OK) == 0 && access(b_.c_str(), F_OK) == 0; }, 10s);
    }
    // Ends socat as a user would, so that it removes its links.
    void Unplug() {
        if (socat_ && socat_->started()) {
            ::kill(socat_->pid(), SIGTERM);
            // Waits up to 3 s for socat to end, so the old links are normally gone before Plug
            // makes new ones under the same names.
            socat_->wait(3s);
        }
        socat_.reset();
    }

private:
    tx::test::TempDir dir_;
    std::string a_, b_;
    std::unique_ptr<tx::test::ChildProcess> socat_;
};

// A TCP listener on a fixed loopback port that can be stopped (closing every connection it
// accepted) and started again on the same port.
class RestartableListener {
public:
    explicit RestartableListener(uint16_t port) : port_(port) {}
    ~RestartableListener() { Stop(); }
    // Returns false when the port cannot be bound or listened on, and no thread runs then. It can
    // be called again after Stop.
    bool Start() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Needed for the restart: connections closed on this side can linger in TIME_WAIT and
        // would make the second bind on the same port fail.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            return false;
        // Reset before the thread starts, or the loop would end at once on the second Start.
        stop_ = false;
        thread_ = std::thread([this] {
            // Entry 0 is the listening socket and the accepted connections follow it, so the loops
            // over connections start at 1. The vector belongs to the thread alone and needs no
            // lock.
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            char buf[256];
            while (!stop_) {
                if (::poll(fds.data(), fds.size(), 20) <= 0)
                    continue;
                if (fds[0].revents & POLLIN) {
                    fds.push_back({::accept(fd_, nullptr, nullptr), POLLIN, 0});
                    ++accepts;
                }
                // Incoming requests are read and thrown away, so the sender does not stall on a
                // full buffer.
                for (size_t i = 1; i < fds.size(); ++i)
                    if (fds[i].revents & POLLIN)
                        (void)::recv(fds[i].fd, buf, sizeof buf, 0);
            }
            for (size_t i = 1; i < fds.size(); ++i)
                ::close(fds[i].fd);
        });
        return true;
    }
    // A call without a running thread does nothing, so the destructor may follow an explicit Stop.
    // The thread closes the accepted connections on its way out, which is how the client loses its
    // link; the listening socket is closed only after the join.
    void Stop() {
        if (!thread_.joinable())
            return;
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Not reset by Start, so it counts across a restart.
    std::atomic<int> accepts{0};

private:
    uint16_t port_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The driver's settings are not touched after the start. Only the terminal behind the mapped path
// disappears and returns, so the engine has to notice the dead handle and open the port again by
// itself.
TEST_F(EngineTest, SerialPortThatHangsUpIsReopenedWhenItComesBack) {
    ReplugPty pty;
    MapPort(20, pty.a());
    ODriver* driver = AddDriver("Usb", kProtocolSerial, &plugin_);
    {
        std::lock_guard guard(DriverListLock());
        driver->Serial.PortName = "COM20:";
        driver->Serial.FlowControl = 0;
    }
    ODevice* device = AddDevice("D", driver, 1, 20);
    OTag* tag = AddTag(*device, "T", VT_I4, 201);
    device->ActivateByClient(*tag);
    engine_.StartScanning(*doc_);
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(201, 0xC0) >= 2; }));

    // Unplugged: bad quality, with the last value kept.
    pty.Unplug();
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(201, 0x18) >= 3; }));
    {
        std::lock_guard guard(ModelLock());
        EXPECT_EQ(tag->Quality, 0x18);
        EXPECT_EQ(tag->Value.vt, VT_I4);
    }
    // Plugged back under the same name: good values again, without any edit.
    ASSERT_TRUE(pty.Plug());
    // Counted after the port is back, so the two further good updates must come over the reopened
    // line.
    size_t good = CountUpdates(201, 0xC0);
    EXPECT_TRUE(WaitFor([&] { return CountUpdates(201, 0xC0) >= good + 2; }, 15s))
        << "the port did not come back";
}

TEST_F(EngineTest, TcpLinkWhosePeerGoesAwayIsConnectedAgainWhenItReturns) {
    // The port number is fixed in advance, because the driver keeps its setting and the listener
    // has to come back where the driver looks for it.
    const auto port = static_cast<uint16_t>(tx::test::FreeTcpPort());
    RestartableListener peer(port);
    ASSERT_TRUE(peer.Start());
    ODriver* driver = AddDriver("Tcp", kProtocolTcp, &plugin_);
    {
        std::lock_guard guard(DriverListLock());
        driver->Net.SetPort(port);
    }
    ODevice* device = AddDevice("Plc", driver, 3, 20);
    OTag* tag = AddTag(*device, "T", VT_I4, 211);
    device->ActivateByClient(*tag);
    RecordingScript script;
    script.mode = kRecTcp;
    script.failResult = 1;  // a plug-in that never asks for a new connection
    Script(script);
    engine_.StartScanning(*doc_);
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(211, 0xC0) >= 2; }));
    EXPECT_EQ(peer.accepts.load(), 1);

    // Closes the accepted connection as well as the listener, so the exchanges fail and new
    // connections are refused until the restart.
    peer.Stop();
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(211, 0x18) >= 2; }));
    ASSERT_TRUE(peer.Start());
    size_t good = CountUpdates(211, 0xC0);
    EXPECT_TRUE(WaitFor([&] { return CountUpdates(211, 0xC0) >= good + 2; }, 15s))
        << "the connection was not made again";
    EXPECT_EQ(peer.accepts.load(), 2);  // one more connection after the restart, kept
}

TEST_F(EngineTest, DeviceThatStopsAnsweringIsDemotedPolledOncePerPeriodAndPromotedOnItsAnswer) {
    tx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ODriver* driver = SerialDriver("Line", 21, pty, &plugin_);
    ODevice* demoting = AddDevice("D", driver, 1, 20);
    ODevice* plain = AddDevice("P", driver, 2, 20);  // demotion off, as in every older project
    // After three failures in a row the device is demoted, and from then on it is polled about
    // once every 600 ms. The second device keeps the defaults and serves as the comparison on the
    // same line.
    demoting->DemoteAfterFailures = 3;
    demoting->DemotionPeriod = 600;
    OTag* tag = AddTag(*demoting, "T", VT_I4, 221);
    OTag* other = AddTag(*plain, "T", VT_I4, 222);
    demoting->ActivateByClient(*tag);
    plain->ActivateByClient(*other);
    RecordingScript script;
    script.value = 7;
    // With counting off each good read gives the scripted 7, so the value that must survive the
    // failures is known exactly.
    script.count = FALSE;
    Script(script);
    engine_.StartScanning(*doc_);
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(221, 0xC0) >= 2; }));

    script.fail = TRUE;
    Script(script);
    ASSERT_TRUE(WaitFor([&] { return demoting->Demoted.load(); }));
    EXPECT_GE(ReadTimes(1).size(), 3u);
    // Both counts are taken at the moment of demotion, so the figures below cover only the time
    // after it.
    size_t readsAtDemotion = ReadTimes(1).size();
    size_t plainAtDemotion = ReadTimes(2).size();
    std::this_thread::sleep_for(2000ms);
    // About one poll per 600 ms instead of one per scan; the other device goes on polling.
    size_t demotedReads = ReadTimes(1).size() - readsAtDemotion;
    EXPECT_GE(demotedReads, 1u);
    EXPECT_LE(demotedReads, 5u);
    EXPECT_GE(ReadTimes(2).size() - plainAtDemotion, 15u);
    EXPECT_FALSE(plain->Demoted.load());
    {
        std::lock_guard guard(ModelLock());
        EXPECT_EQ(tag->Quality, 0x18);
        EXPECT_EQ(tag->Value.vt, VT_I4);
        EXPECT_EQ(tag->Value.lVal, 7);  // the last value stays
    }
    std::vector<int64_t> times = ReadTimes(1);
    // Begins one past the first demoted poll, because the gap before that one still reaches back
    // to normal polling. With three reads at demotion the first pair compared is entries 3 and 4.
    // The 550000 microseconds are the 600 ms period less 50 ms.
    for (size_t i = readsAtDemotion + 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 550'000) << i;

    // The device answers at its next demoted poll and is polled every scan again.
    script.fail = FALSE;
    script.value = 8;
    Script(script);
    // The device is still demoted when the script changes, so its recovery is noticed only at the
    // next demoted poll; 5 s covers several periods.
    ASSERT_TRUE(WaitFor([&] { return !demoting->Demoted.load(); }, 5s));
    ASSERT_TRUE(WaitFor([&] { return ReadTimes(1).size() >= 10; }, 5s));
    std::lock_guard guard(ModelLock());
    EXPECT_EQ(tag->Quality, 0xC0);
    EXPECT_EQ(tag->Value.lVal, 8);
}

TEST_F(EngineTest, IndependentLinesKeepTheirOwnPaceWhenTheProjectPollsThemInParallel) {
    tx::test::PtyPair pty1, pty2;
    ASSERT_TRUE(pty1.ok() && pty2.ok());
    ODriver* d1 = SerialDriver("L1", 22, pty1, &plugin_);
    ODriver* d2 = SerialDriver("L2", 23, pty2, &plugin_);
    const DWORD interval = 150;
    ODevice* a = AddDevice("A", d1, 1, interval);
    ODevice* b = AddDevice("B", d2, 2, interval);
    OTag* ta = AddTag(*a, "T", VT_I4, 231);
    OTag* tb = AddTag(*b, "T", VT_I4, 232);
    a->ActivateByClient(*ta);
    b->ActivateByClient(*tb);
    // The one difference from the turn-taking test above, set before StartScanning. Each line now
    // keeps its own 150 ms pace instead of waiting for the other.
    doc_->ParallelLines = true;
    engine_.StartScanning(*doc_);
    // Both lines must have read once before the counts are taken, so that opening the ports does
    // not eat into the measured 3 s.
    ASSERT_TRUE(WaitFor([&] { return ReadTimes(1).size() >= 1 && ReadTimes(2).size() >= 1; }));
    size_t a0 = ReadTimes(1).size(), b0 = ReadTimes(2).size();
    std::this_thread::sleep_for(3000ms);
    // About 20 polls each in 3 s; taking turns would give about 10.
    EXPECT_GE(ReadTimes(1).size() - a0, 15u);
    EXPECT_GE(ReadTimes(2).size() - b0, 15u);
    // Edits still find the tree between steps: a device goes away while its line polls.
    {
        // The lock covers only the selection and is released before DeleteSelection is called. b
        // must not be used afterwards, because the document deletes the device.
        std::lock_guard guard(ModelLock());
        doc_->Selection = b;
    }
    EXPECT_TRUE(doc_->DeleteSelection());
    size_t a1 = ReadTimes(1).size();
    // Line A has to go on polling after the device of the other line has gone.
    ASSERT_TRUE(WaitFor([&] { return ReadTimes(1).size() >= a1 + 3; }));
}

// The shipped Modbus plug-in against the independent slave, for what only a real protocol
// shows: qualities the plug-in sets and a station that never answers.
class ModbusLineTest : public EngineTest {
protected:
    // The base set-up still loads the recording plug-in, but the drivers made here are bound to
    // modbus_, so its counters say nothing in these tests and only the published updates count.
    void SetUp() override {
        EngineTest::SetUp();
        std::string bin = modbustest::PluginPath();
        ASSERT_TRUE(modbus_.LoadPath(bin)) << bin;
    }
    // A serial driver on the slave's line at 38400 bit/s with a 100 ms read time-out.
    ODriver* ModbusDriver(int port, const modbustest::SlaveLine& line) {
        MapPort(port, line.masterPath());
        ODriver* driver = AddDriver("Rtu", kProtocolSerial, &modbus_);
        std::lock_guard guard(DriverListLock());
        driver->Serial.PortName = "COM" + std::to_string(port) + ":";
        driver->Serial.FlowControl = 0;
        driver->Serial.BaudRate = 38400;
        driver->Serial.TimeOut = 100;
        return driver;
    }
    // An input register tag at address 0.
    OTag* InputTag(ODevice& device, DWORD handle) {
        // Makes the tag and activates it too, so a test only has to start scanning. The handle is
        // what the test counts updates by.
        OTag* tag = AddTag(device, "T", VT_I2, handle, 0);
        tag->RegID = 8;
        tag->DataLength = 1;
        device.ActivateByClient(*tag);
        return tag;
    }
    // Destroyed before the members of the base class, the document among them. This works because
    // TearDown runs earlier and has already deleted the document, with its drivers, while the
    // plug-in is still loaded.
    DriverPlugin modbus_;
};

TEST_F(ModbusLineTest, BusyDeviceReachesClientsAsUncertainQuality) {
    // The slave goes through the list and starts over: one good answer, then two with exception 6,
    // which Modbus defines as device busy. When the second good update arrives, two busy answers
    // lie between it and the first.
    modbustest::SlaveLine line({"--input-reg", "0=42", "--script", "ok,exception:6,exception:6"});
    ASSERT_TRUE(line.ok()) << line.slaveOutput();
    ODevice* device = AddDevice("D", ModbusDriver(24, line), 1, 20);
    InputTag(*device, 241);
    engine_.StartScanning(*doc_);
    ASSERT_TRUE(WaitFor([&] { return CountUpdates(241, 0xC0) >= 2; }));
    EXPECT_GE(CountUpdates(241, 0x44), 2u);  // last usable value: the device was busy
    EXPECT_EQ(CountUpdates(241, 0x18), 0u);
}

TEST_F(ModbusLineTest, DeadStationOnTheLineIsDemotedAndNoLongerHoldsUpItsLiveNeighbour) {
    modbustest::SlaveLine line({"--input-reg", "0=42"});
    ASSERT_TRUE(line.ok()) << line.slaveOutput();
    ODriver* driver = ModbusDriver(25, line);
    ODevice* live = AddDevice("Live", driver, 1, 20);
    // The slave answers for station 1 only, so each poll of this device runs into the read
    // time-out.
    ODevice* dead = AddDevice("Dead", driver, 2, 20);  // no such station
    InputTag(*live, 251);
    OTag* gone = InputTag(*dead, 252);
    dead->DemoteAfterFailures = 2;
    // Longer than the 1 s measured below, so at most one poll of the dead station should fall into
    // it.
    dead->DemotionPeriod = 5000;
    engine_.StartScanning(*doc_);
    ASSERT_TRUE(WaitFor([&] { return dead->Demoted.load(); }));
    size_t before = CountUpdates(251, 0xC0);
    // If the dead station were still polled each round, a live poll of about 40 ms would be
    // followed by 100 ms or more of waiting, which leaves about seven updates in this second. The
    // limit of 12 lies clearly above that and well below the 25 of an undisturbed line.
    std::this_thread::sleep_for(1000ms);
    // Alone, the live device answers about 25 times a second here; each poll of the dead one
    // would cost it a 100 ms time-out and more.
    EXPECT_GE(CountUpdates(251, 0xC0) - before, 12u);
    std::lock_guard guard(ModelLock());
    EXPECT_EQ(gone->Quality, 0x18);
}

}  // namespace
