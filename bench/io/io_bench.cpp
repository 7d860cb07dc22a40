// I/O engine figures:
//  1. a simulated device with 10,000 active tags and a 20 ms scan interval, published into the
//     toolkit: tag updates per second that reach the toolkit and CPU time per update;
//  2. the recording plug-in on several drivers (one device each, over loopback TCP): polls per
//     second of each device against the pacing's expectation of 1 / (drivers x interval),
//     since poll steps of all drivers take turns under ModelLock, and with the project's
//     ParallelLines on, where each keeps its own pace;
//  3. the Modbus plug-in on a pseudo-terminal line where station 1 answers and station 2 never
//     does: answers per second of station 1 alone, beside the dead station, and beside the dead
//     station when it demotes. The responder is a small one of the bench's own: a libmodbus
//     slave takes the request after one for another station as that station's reply, which a
//     silent station never sends, and so drops it.
// TX_BENCH_QUICK=1 shortens every run.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "platform/types/codepage.h"
#include "plugins/modbusrtu/modbus_rtu.h"
#include "server/io/engine.h"
#include "server/io/simulation.h"
#include "server/opc/bridge.h"
#include "tests/server/plugin/recording_plugin/recording_plugin.h"
#include "tests/support/test_support.h"
#include "toolkit/tx_opcsvr.h"

namespace {

using Clock = std::chrono::steady_clock;

// prefix followed by n, e.g. "T42".
std::string Numbered(const char* prefix, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%d", prefix, n);
    return name;
}

std::atomic<uint64_t> g_updates{0};
// Passes the update to the toolkit first and counts it afterwards, so an update is counted only
// once the toolkit call has returned.
void CountingSink(DWORD handle, VARIANT* value, WORD quality, FILETIME* timestamp) {
    UpdateTagWithTimeStamp(handle, value, quality, timestamp);
    g_updates.fetch_add(1, std::memory_order_relaxed);
}

// Time of the whole process, so scanning, publishing and the toolkit's own threads are all
// included; the measuring thread mostly sleeps.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Gives the folder with its final slash, ready for a relative path: /b/bench/io_bench becomes
// /b/bench/. readlink adds no terminating zero, so the length comes from its result. If it fails,
// the path is empty, rfind gives npos, npos + 1 wraps to 0 and the result is empty too.
std::string ExeFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1);
}

void SimulatedThroughput(bool quick) {
    IoEngine engine;
    engine.Install();
    OpcBridge bridge(engine);
    bridge.Install();
    // Set after both Install calls, so that the counting sink is the one in place when scanning
    // starts.
    IoEngine::SetUpdateSink(&CountingSink);
    auto doc = std::make_unique<CDoc>();
    // The document owns drivers and devices; the plain pointers from AppendDriver and AppendDevice
    // are used only while it lives.
    ODriver* driver = doc->AppendDriver(std::make_unique<ODriver>());
    auto owned = std::make_unique<ODevice>();
    owned->SetName("Sim");
    owned->TimeOut = 20;
    owned->IsSimulate = TRUE;
    owned->BindDriver(driver);
    ODevice* device = doc->AppendDevice(std::move(owned));
    const VARTYPE types[] = {VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL};
    {
        std::lock_guard guard(ModelLock());
        for (int i = 0; i < 10000; ++i) {
            auto tag = std::make_unique<OTag>();
            tag->SetName(Numbered("T", i));
            // Five types and three simulation kinds share no factor, so all 15 combinations occur
            // about equally often. Tag 7, for example, gets VT_R4 and kind 1.
            tag->TypeID = types[i % 5];
            tag->Value.vt = tag->TypeID;
            tag->SimType = static_cast<DWORD>(i % 3);
            // The plain pointer is taken before the owning one is handed to InsertTag, because the
            // tag is still needed for Publish.
            OTag* raw = tag.get();
            device->InsertTag(tag);
            raw->Publish();
        }
        device->ForEachGroup([device](OTagGroup& g) { device->ActivateForMonitor(g.Tags()); });
    }
    engine.StartScanning(*doc);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // first list build, warm-up
    const auto seconds = quick ? std::chrono::seconds(1) : std::chrono::seconds(5);
    // Counter, CPU time and clock are read in the same order at both ends, so the three
    // differences cover nearly the same span and leave out building the 10,000 tags.
    uint64_t u0 = g_updates.load();
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(seconds);
    uint64_t u1 = g_updates.load();
    double c1 = CpuSeconds();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    engine.StopScanning(*doc);
    // Every poll step updates all tags, so dividing by 10,000 gives steps. A step exactly every 20
    // ms would be 50 steps and 500,000 updates per second, the figure to compare with.
    double perSecond = (u1 - u0) / wall;
    std::printf("simulated device, 10000 active tags, scan interval 20 ms:\n");
    std::printf(
        "  %.0f tag updates/s reach the toolkit (%.1f poll steps/s), %.3f us CPU per update"
        " (process CPU %.0f%% of one core)\n",
        perSecond, perSecond / 10000.0, (c1 - c0) * 1e6 / double(u1 - u0),
        100.0 * (c1 - c0) / wall);
    // Scanning has stopped by now. The document goes while the counting sink is still set, and the
    // sink is cleared last so that the next measurement starts without it.
    doc.reset();
    IoEngine::SetUpdateSink(nullptr);
}

// A loopback TCP partner for the recording plug-in: it accepts connections, reads and discards
// what arrives and sends nothing back. One thread serves all connections.
struct Peer {
    Peer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which lets the system choose a free one; getsockname then tells which,
        // for the drivers to connect to.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Started last, when the listening socket is ready and stop has its initial value.
        thread = std::thread([this] {
            std::vector<pollfd> fds{{fd, POLLIN, 0}};
            char buf[256];
            while (!stop) {
                // The 50 ms limit is what lets the thread notice stop on an idle line, and so
                // bounds how long the destructor waits.
                if (::poll(fds.data(), fds.size(), 50) <= 0)
                    continue;
                // The new entry has revents 0, so the loop below passes over it until the next
                // poll has looked at it.
                if (fds[0].revents & POLLIN)
                    fds.push_back({::accept(fd, nullptr, nullptr), POLLIN, 0});
                for (size_t i = 1; i < fds.size(); ++i)
                    if (fds[i].revents & POLLIN)
                        (void)::recv(fds[i].fd, buf, sizeof buf, 0);
            }
            for (size_t i = 1; i < fds.size(); ++i)
                ::close(fds[i].fd);
        });
    }
    ~Peer() {
        // The thread must have ended before the listening socket is closed, since it still polls
        // it.
        stop = true;
        thread.join();
        ::close(fd);
    }
    int fd;
    uint16_t port;
    std::atomic<bool> stop{false};
    std::thread thread;
};

void DriverPacing(bool quick, int drivers, DWORD interval, DWORD exchangeMs = 0,
                  bool parallel = false) {
    DriverPlugin plugin;
    // If the plug-in is not found this part is skipped with a message, and the rest of the
    // benchmark goes on.
    if (!plugin.Load(ExeFolder() + "../../tests/", "TX_RecordingTest")) {
        std::printf("recording plug-in not found next to the tests; pacing not measured\n");
        return;
    }
    auto reset = tx::dynlib::GetProc<RecResetFn>(plugin.Module(), "RecReset");
    auto times = tx::dynlib::GetProc<RecReadTimesFn>(plugin.Module(), "RecReadTimes");
    RecordingScript script;
    script.mode = kRecTcp;
    script.exchangeMs = exchangeMs;
    // The script is handed over before scanning starts, so the mode and the exchange time hold
    // from the first poll.
    reset(&script);
    Peer peer;
    IoEngine engine;
    engine.Install();
    // All drivers share one loaded plug-in. It is declared before the engine and therefore
    // destroyed after it, so the pointer in the binding stays valid as long as the engine can use
    // it.
    engine.SetBindingResolver([&](const ODriver&) { return DriverBinding{kProtocolTcp, &plugin}; });
    auto doc = std::make_unique<CDoc>();
    doc->ParallelLines = parallel;
    for (int d = 0; d < drivers; ++d) {
        auto drv = std::make_unique<ODriver>();
        drv->DriverName = Numbered("D", d);
        drv->Net.SetPort(peer.port);
        ODriver* driver = doc->AppendDriver(std::move(drv));
        auto owned = std::make_unique<ODevice>();
        owned->SetName(Numbered("Dev", d));
        // Addresses count from 1 and are the key under which the poll times are fetched
        // afterwards; both places must use d + 1.
        owned->Address = static_cast<DWORD>(d + 1);
        owned->TimeOut = interval;
        owned->BindDriver(driver);
        ODevice* device = doc->AppendDevice(std::move(owned));
        // Held only to the end of this turn of the loop. Poll steps need the same lock, so it must
        // be free again when scanning starts.
        std::lock_guard guard(ModelLock());
        auto tag = std::make_unique<OTag>();
        tag->SetName("T");
        tag->TypeID = VT_I4;
        tag->Value.vt = VT_I4;
        OTag* raw = tag.get();
        device->InsertTag(tag);
        device->ActivateForMonitor(*raw);
    }
    engine.StartScanning(*doc);
    const double seconds = quick ? 2.0 : 10.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    engine.StopScanning(*doc);
    // One cycle is the interval plus the exchange. Two drivers with 500 ms and 50 ms have a step
    // of 550 ms: 0.91 polls per second each when they take turns, 1.82 when each keeps its own
    // pace.
    const double step = interval + exchangeMs;
    std::printf(
        "%d drivers%s, one device each, scan interval %u ms, exchange %u ms (expected "
        "%.2f polls/s each, %.2f without turn-taking):\n",
        drivers, parallel ? " polled in parallel" : "", static_cast<unsigned>(interval),
        static_cast<unsigned>(exchangeMs), 1000.0 / (drivers * step), 1000.0 / step);
    for (int d = 0; d < drivers; ++d) {
        std::vector<int64_t> t(100000);
        // The buffer is offered at full size and then cut to the number of times the plug-in
        // reports.
        t.resize(times(static_cast<DWORD>(d + 1), t.data(), static_cast<DWORD>(t.size())));
        // n polls span n - 1 intervals, and the times are in microseconds: 21 polls over 10 s give
        // 2.00 per second. Fewer than two polls have no span and give 0.
        double rate = t.size() > 1 ? (t.size() - 1) / ((t.back() - t.front()) / 1e6) : 0.0;
        std::printf("  device %d: %zu polls, %.2f polls/s\n", d + 1, t.size(), rate);
    }
    doc.reset();
}

std::atomic<uint64_t> g_goodLive{0};
// Counts only good values (OPC quality 0xC0) of handle 1, the tag of station 1, so failures and
// the dead station add nothing. Unlike CountingSink it passes nothing on to the toolkit.
void LiveSink(DWORD handle, VARIANT*, WORD quality, FILETIME*) {
    if (handle == 1 && quality == 0xC0)
        g_goodLive.fetch_add(1, std::memory_order_relaxed);
}

// Answers read requests (function 4) for station 1 on one end of a pseudo-terminal pair, with
// value 42 in every register; requests for other stations go unanswered.
class StationOne {
public:
    // If the terminal cannot be opened, no thread starts and ok() stays false, which the caller
    // tests. The destructor copes with both cases. O_NOCTTY keeps the line from becoming the
    // controlling terminal of the process.
    explicit StationOne(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            return;
        termios tio;
        tcgetattr(fd_, &tio);
        // Without raw mode the terminal layer could echo bytes, translate line ends or hold input
        // back until a newline, any of which would ruin binary frames.
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StationOne() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    void Serve() {
        std::vector<BYTE> frame;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit serves two purposes: silence that long drops an incomplete frame,
            // and the loop gets to see stop.
            if (::poll(&p, 1, 20) <= 0) {
                frame.clear();  // a gap ends a frame
                continue;
            }
            BYTE buf[64];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0)
                frame.insert(frame.end(), buf, buf + n);
            // A read request has 8 bytes: station, function, two for the start register, two for
            // the count and two for the CRC. A shorter piece is kept, since the rest may come with
            // the next read.
            if (frame.size() < 8)
                continue;
            // The CRC taken over a frame including its own CRC bytes is 0 when the frame is
            // intact. A request for station 2 fails the first test and is dropped without an
            // answer, which makes that station dead.
            if (frame[0] == 1 && frame[1] == 4 && modbusrtu::Crc16(frame.data(), 8) == 0) {
                // The count comes high byte first. The limit of 125 registers keeps the byte count
                // at 250 or less, so it fits its single byte.
                const int quantity = std::min((frame[4] << 8) | frame[5], 125);
                // For one register the reply is 1, 4, 2, 0, 42 and two CRC bytes, 7 bytes in all.
                std::vector<BYTE> reply{1, 4, static_cast<BYTE>(2 * quantity)};
                for (int i = 0; i < quantity; ++i) {
                    reply.push_back(0);
                    reply.push_back(42);
                }
                const WORD crc = modbusrtu::Crc16(reply.data(), reply.size());
                // The CRC goes out low byte first, the opposite of the register values.
                reply.push_back(static_cast<BYTE>(crc & 0xFF));
                reply.push_back(static_cast<BYTE>(crc >> 8));
                (void)::write(fd_, reply.data(), reply.size());
            }
            frame.clear();
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers per second of station 1 on a Modbus line at 38400 bit/s (100 ms read time-out, scan
// interval 0), with or without a dead station 2 beside it, that demotes after 3 failures.
void DeadNeighbour(bool quick, bool withDead, bool demotion) {
    const std::string bin = ExeFolder() + "../";
    DriverPlugin plugin;
    if (!plugin.LoadPath(bin + "PlugIns/TX_ModbusRTU_Ostrel.so")) {
        std::printf("Modbus plug-in not found; dead neighbour not measured\n");
        return;
    }
    tx::test::TempRegistry registry;
    tx::test::PtyPair pty;
    // The responder holds one end of the pair; the plug-in opens the other as COM30, through the
    // registry entry below.
    StationOne responder(pty.b());
    if (!pty.ok() || !responder.ok()) {
        std::printf("no pseudo-terminal line; dead neighbour not measured\n");
        return;
    }
    const std::string path = pty.a();
    // Maps the port name to the terminal's path and must be in place before scanning opens the
    // port. The driver's PortName refers to this same COM30.
    RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM30",
                 std::u16string(path.begin(), path.end()));
    IoEngine engine;
    engine.Install();
    engine.SetBindingResolver([&](const ODriver&) {
        return DriverBinding{kProtocolSerial, &plugin};
    });
    IoEngine::SetUpdateSink(&LiveSink);
    auto doc = std::make_unique<CDoc>();
    auto drv = std::make_unique<ODriver>();
    drv->DriverName = "Rtu";
    drv->Serial.PortName = "COM30:";
    drv->Serial.BaudRate = 38400;
    drv->Serial.FlowControl = 0;
    // The price of each unanswered request: without demotion, a live station that alternates with
    // a dead one stays below about 10 answers per second, since every round loses 100 ms.
    drv->Serial.TimeOut = 100;
    ODriver* driver = doc->AppendDriver(std::move(drv));
    for (DWORD station = 1; station <= (withDead ? 2u : 1u); ++station) {
        auto owned = std::make_unique<ODevice>();
        owned->SetName(Numbered("S", static_cast<int>(station)));
        owned->Address = station;
        // With no pause between scans, only the exchanges and the time-outs limit the rate, which
        // is what this part measures.
        owned->TimeOut = 0;
        if (demotion) {
            // Three time-outs of 100 ms are over well within the one-second warm-up, so the
            // station is already demoted when counting starts.
            owned->DemoteAfterFailures = 3;
            owned->DemotionPeriod = 10000;
        }
        owned->BindDriver(driver);
        ODevice* device = doc->AppendDevice(std::move(owned));
        std::lock_guard guard(ModelLock());
        auto tag = std::make_unique<OTag>();
        tag->SetName("T");
        tag->RegID = 8;  // input registers
        tag->DataLength = 1;
        tag->TypeID = VT_I2;
        tag->Value.vt = VT_I2;
        // LiveSink recognises station 1 by this handle, so it must equal the station number.
        tag->TagHandle = station;
        OTag* raw = tag.get();
        device->InsertTag(tag);
        device->ActivateForMonitor(*raw);
    }
    engine.StartScanning(*doc);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // demotion, warm-up
    const double seconds = quick ? 2.0 : 10.0;
    // The counter is not reset between the three runs, so only the difference over the window
    // counts.
    const uint64_t before = g_goodLive.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t answers = g_goodLive.load() - before;
    engine.StopScanning(*doc);
    std::printf("  live station %s: %.1f answers/s\n",
                !withDead  ? "alone"
                : demotion ? "beside a dead station that demotes after 3 failures (10 s period)"
                           : "beside a dead station (demotion off)",
                answers / seconds);
    doc.reset();
    IoEngine::SetUpdateSink(nullptr);
}

}  // namespace

// The platform parts are set up before the first measurement: code page, sockets and server rate.
// The measurements then run one after another, each with its own engine and document, so they do
// not compete for the processor.
int main() {
    const bool quick = std::getenv("TX_BENCH_QUICK") != nullptr;
    SetProcessAnsiCodePage(CP_GBK);
    WSAStartup(MAKEWORD(2, 2), nullptr);
    SetServerRate(100);
    SimulatedThroughput(quick);
    // Quick and full runs both expect about 10 polls per device: 2 s with two drivers at 100 ms,
    // or 10 s with two at 500 ms.
    DriverPacing(quick, 2, quick ? 100 : 500);
    if (!quick) {
        DriverPacing(false, 4, 100);
        DriverPacing(false, 1, 100);
        // Adds an exchange of 50 ms to the first case, to show how time spent on the line slows
        // drivers that take turns.
        DriverPacing(false, 2, 500, 50);
    }
    // The same load as the first pacing run but with ParallelLines on, so the two can be compared
    // directly.
    DriverPacing(quick, 2, quick ? 100 : 500, 0, true);
    if (!quick)
        DriverPacing(false, 4, 100, 0, true);
    std::printf("Modbus line at 38400 bit/s, read time-out 100 ms, scan interval 0:\n");
    // The lone station gives the base rate. The second run shows what a dead neighbour costs, and
    // the third how much of that demotion wins back.
    DeadNeighbour(quick, false, false);
    DeadNeighbour(quick, true, false);
    DeadNeighbour(quick, true, true);
    return 0;
}
