// I/O engine figures:
//  1. a simulated device with 10,000 active tags and a 20 ms scan interval, published into the
//     toolkit: tag updates per second that reach the toolkit and CPU time per update;
//  2. the recording plug-in on several drivers (one device each, over loopback TCP): polls per
//     second of each device against the pacing's expectation of 1 / (drivers x interval),
//     since poll steps of all drivers take turns under ModelLock.
// TX_BENCH_QUICK=1 shortens every run.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket/socket.h"
#include "platform/types/codepage.h"
#include "server/io/engine.h"
#include "server/io/simulation.h"
#include "server/opc/bridge.h"
#include "tests/server/plugin/recording_plugin/recording_plugin.h"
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
void CountingSink(DWORD handle, VARIANT* value, WORD quality, FILETIME* timestamp) {
    UpdateTagWithTimeStamp(handle, value, quality, timestamp);
    g_updates.fetch_add(1, std::memory_order_relaxed);
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
    IoEngine::SetUpdateSink(&CountingSink);
    auto doc = std::make_unique<CDoc>();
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
            tag->TypeID = types[i % 5];
            tag->Value.vt = tag->TypeID;
            tag->SimType = static_cast<DWORD>(i % 3);
            OTag* raw = tag.get();
            device->InsertTag(tag);
            raw->Publish();
        }
        device->ForEachGroup([device](OTagGroup& g) { device->ActivateForMonitor(g.Tags()); });
    }
    engine.StartScanning(*doc);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // first list build, warm-up
    const auto seconds = quick ? std::chrono::seconds(1) : std::chrono::seconds(5);
    uint64_t u0 = g_updates.load();
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(seconds);
    uint64_t u1 = g_updates.load();
    double c1 = CpuSeconds();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    engine.StopScanning(*doc);
    double perSecond = (u1 - u0) / wall;
    std::printf("simulated device, 10000 active tags, scan interval 20 ms:\n");
    std::printf(
        "  %.0f tag updates/s reach the toolkit (%.1f poll steps/s), %.3f us CPU per update"
        " (process CPU %.0f%% of one core)\n",
        perSecond, perSecond / 10000.0, (c1 - c0) * 1e6 / double(u1 - u0),
        100.0 * (c1 - c0) / wall);
    doc.reset();
    IoEngine::SetUpdateSink(nullptr);
}

struct Peer {
    Peer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            std::vector<pollfd> fds{{fd, POLLIN, 0}};
            char buf[256];
            while (!stop) {
                if (::poll(fds.data(), fds.size(), 50) <= 0)
                    continue;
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
        stop = true;
        thread.join();
        ::close(fd);
    }
    int fd;
    uint16_t port;
    std::atomic<bool> stop{false};
    std::thread thread;
};

void DriverPacing(bool quick, int drivers, DWORD interval, DWORD exchangeMs = 0) {
    DriverPlugin plugin;
    if (!plugin.Load(ExeFolder() + "../../tests/", "TX_RecordingTest")) {
        std::printf("recording plug-in not found next to the tests; pacing not measured\n");
        return;
    }
    auto reset = tx::dynlib::GetProc<RecResetFn>(plugin.Module(), "RecReset");
    auto times = tx::dynlib::GetProc<RecReadTimesFn>(plugin.Module(), "RecReadTimes");
    RecordingScript script;
    script.mode = kRecTcp;
    script.exchangeMs = exchangeMs;
    reset(&script);
    Peer peer;
    IoEngine engine;
    engine.Install();
    engine.SetBindingResolver([&](const ODriver&) { return DriverBinding{kProtocolTcp, &plugin}; });
    auto doc = std::make_unique<CDoc>();
    for (int d = 0; d < drivers; ++d) {
        auto drv = std::make_unique<ODriver>();
        drv->DriverName = Numbered("D", d);
        drv->Net.SetPort(peer.port);
        ODriver* driver = doc->AppendDriver(std::move(drv));
        auto owned = std::make_unique<ODevice>();
        owned->SetName(Numbered("Dev", d));
        owned->Address = static_cast<DWORD>(d + 1);
        owned->TimeOut = interval;
        owned->BindDriver(driver);
        ODevice* device = doc->AppendDevice(std::move(owned));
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
    const double step = interval + exchangeMs;
    std::printf(
        "%d drivers, one device each, scan interval %u ms, exchange %u ms (expected "
        "%.2f polls/s each, %.2f without turn-taking):\n",
        drivers, static_cast<unsigned>(interval), static_cast<unsigned>(exchangeMs),
        1000.0 / (drivers * step), 1000.0 / step);
    for (int d = 0; d < drivers; ++d) {
        std::vector<int64_t> t(100000);
        t.resize(times(static_cast<DWORD>(d + 1), t.data(), static_cast<DWORD>(t.size())));
        double rate = t.size() > 1 ? (t.size() - 1) / ((t.back() - t.front()) / 1e6) : 0.0;
        std::printf("  device %d: %zu polls, %.2f polls/s\n", d + 1, t.size(), rate);
    }
    doc.reset();
}

}  // namespace

int main() {
    const bool quick = std::getenv("TX_BENCH_QUICK") != nullptr;
    SetProcessAnsiCodePage(CP_GBK);
    WSAStartup(MAKEWORD(2, 2), nullptr);
    SetServerRate(100);
    SimulatedThroughput(quick);
    DriverPacing(quick, 2, quick ? 100 : 500);
    if (!quick) {
        DriverPacing(false, 4, 100);
        DriverPacing(false, 1, 100);
        DriverPacing(false, 2, 500, 50);
    }
    return 0;
}
