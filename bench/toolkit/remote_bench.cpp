// Data changes across processes: one client subscribed to 10,000 items at the 100 ms server
// rate, every tag updated every tick by the test host (tests/toolkit/toolkit_test_host), over
// the local socket of COM remoting. Reports item changes per second received, latency from the
// host's update (the timestamp it passes to UpdateTagWithTimeStamp) to the client's
// OnDataChange (median and 99th percentile), and CPU per 1,000 changes in the client and in the
// host; then the same with the group in process, and the ratio of the two. In both runs the
// updates fall midway between the scan ticks, so the latency includes about half a period of
// waiting for the next sample besides the delivery itself.
//
// TX_BENCH_QUICK=1 shortens each run to a few seconds.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opc/da.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/com/activation.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/types/taskmem.h"
#include "tests/support/test_support.h"
#include "tests/toolkit/test_host_ids.h"
#include "toolkit/tx_opcsvr.h"

namespace {

constexpr DWORD kItems = 10000;
constexpr DWORD kRate = 100;

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU seconds (user + system) of another process, from /proc.
double ProcessCpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::vector<std::string> f;
    size_t pos = close + 2;
    while (pos < line.size()) {
        size_t sp = line.find(' ', pos);
        f.push_back(line.substr(pos, sp - pos));
        if (sp == std::string::npos) {
            break;
        }
        pos = sp + 1;
    }
    // Fields after the name: state is the first; utime and stime are the 12th and 13th.
    if (f.size() < 13) {
        return 0;
    }
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint64_t NowFileTime() {
    FILETIME ft;
    CoFileTimeNow(&ft);
    return FileTimeToUInt64(ft);
}

// Counts item changes and samples the latency of every item (update timestamp to arrival).
class LatencySink final : public ComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD tid, OPCHANDLE, HRESULT, HRESULT, DWORD n, OPCHANDLE*, VARIANT*,
                         WORD*, FILETIME* times, HRESULT*) override {
        if (tid != 0) {
            return S_OK;
        }
        const uint64_t now = NowFileTime();
        items.fetch_add(n);
        if (recording.load()) {
            std::lock_guard guard(mutex);
            for (DWORD i = 0; i < n; ++i) {
                const uint64_t t = FileTimeToUInt64(times[i]);
                latenciesMs.push_back(now > t ? (now - t) / 10000.0 : 0.0);
            }
        }
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                           FILETIME*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    std::atomic<uint64_t> items{0};
    std::atomic<bool> recording{false};
    std::mutex mutex;
    std::vector<double> latenciesMs;
};

struct Figures {
    double changesPerSecond = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double clientCpuMsPer1000 = 0;
    double hostCpuMsPer1000 = 0;
};

// Subscribes a group of server to Bench.T0.. and measures for seconds. hostPid 0: in process.
bool Measure(IOPCServer* server, int hostPid, double seconds, Figures* out) {
    IOPCItemMgt* items = nullptr;
    OPCHANDLE hGroup = 0;
    DWORD revised = 0;
    if (FAILED(server->AddGroup(u"bench", TRUE, kRate, 1, nullptr, nullptr, 0, &hGroup, &revised,
                                IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(&items)))) {
        std::fprintf(stderr, "AddGroup failed\n");
        return false;
    }
    std::vector<std::u16string> names(kItems);
    std::vector<OPCITEMDEF> defs(kItems);
    for (DWORD i = 0; i < kItems; ++i) {
        std::string n = "Bench.T" + std::to_string(i);
        names[i].assign(n.begin(), n.end());
        defs[i] = OPCITEMDEF{};
        defs[i].szItemID = names[i].data();
        defs[i].bActive = TRUE;
        defs[i].hClient = i;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = items->AddItems(kItems, defs.data(), &results, &errors);
    if (hr != S_OK) {
        std::fprintf(stderr, "AddItems: 0x%08X\n", static_cast<unsigned>(hr));
        return false;
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    auto* sink = new LatencySink();
    sink->AddRef();
    IConnectionPointContainer* cpc = nullptr;
    IConnectionPoint* cp = nullptr;
    DWORD cookie = 0;
    items->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
    cpc->FindConnectionPoint(IID_IOPCDataCallback, &cp);
    cp->Advise(static_cast<IOPCDataCallback*>(sink), &cookie);

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // warm-up
    const uint64_t items0 = sink->items.load();
    const double cpu0 = CpuSeconds();
    const double host0 = hostPid ? ProcessCpuSeconds(hostPid) : 0;
    const auto t0 = Clock::now();
    sink->recording.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    sink->recording.store(false);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const double host = hostPid ? ProcessCpuSeconds(hostPid) - host0 : 0;
    const double changes = static_cast<double>(sink->items.load() - items0);

    cp->Unadvise(cookie);
    cp->Release();
    cpc->Release();
    items->Release();
    server->RemoveGroup(hGroup, TRUE);

    std::vector<double> lat;
    {
        std::lock_guard guard(sink->mutex);
        lat.swap(sink->latenciesMs);
    }
    sink->Release();
    if (lat.empty() || changes == 0) {
        std::fprintf(stderr, "no data changes arrived\n");
        return false;
    }
    std::sort(lat.begin(), lat.end());
    out->changesPerSecond = changes / elapsed;
    out->medianMs = lat[lat.size() / 2];
    out->p99Ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    out->clientCpuMsPer1000 = cpu * 1000.0 / changes * 1000.0;
    out->hostCpuMsPer1000 = host * 1000.0 / changes * 1000.0;
    return true;
}

void Print(const char* what, const Figures& f) {
    std::printf(
        "%s: %.0f item changes/s (target %u/s); latency update->OnDataChange median %.1f ms, "
        "p99 %.1f ms; CPU per 1,000 changes: client %.3f ms, host %.3f ms\n",
        what, f.changesPerSecond, kItems * (1000 / kRate), f.medianMs, f.p99Ms,
        f.clientCpuMsPer1000, f.hostCpuMsPer1000);
}

std::string HostPath() {
    if (const char* bin = std::getenv("TX_BUILD_BIN")) {
        std::string p = std::string(bin) + "/../tests/toolkit_test_host";
        if (::access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return TOOLKIT_TEST_HOST;
}

}  // namespace

int main() {
    const bool quick = std::getenv("TX_BENCH_QUICK") != nullptr;
    const double seconds = quick ? 2.0 : 10.0;
    Figures remote, local;
    {
        tx::test::TempRegistry registry;
        tx::test::TempDir runtime, scratch;
        const std::string pidFile = scratch.file("pids");
        setenv("TX_COM_RUNTIME_DIR", runtime.path().c_str(), 1);
        setenv("TX_TEST_PIDFILE", pidFile.c_str(), 1);
        setenv("TX_TEST_HOST_TAGS", std::to_string(kItems).c_str(), 1);
        setenv("TX_TEST_HOST_RATE", std::to_string(kRate).c_str(), 1);
        const std::string host = HostPath();
        auto reg = tx::test::RunChild({host, "--register"}, std::chrono::seconds(30));
        if (reg.exitCode != 0) {
            std::fprintf(stderr, "cannot register the test host: %s\n", reg.output.c_str());
            return 1;
        }
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        tx::remoting::RegisterOpcInterfaces();
        IOPCServer* server = nullptr;
        HRESULT hr = CoCreateInstance(txtest::CLSID_ToolkitTestHost, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IOPCServer, reinterpret_cast<void**>(&server));
        int pid = 0;
        {
            std::ifstream in(pidFile);
            in >> pid;
        }
        bool ok = SUCCEEDED(hr) && Measure(server, pid, seconds, &remote);
        if (server) {
            server->Release();
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
        }
        if (!ok) {
            std::fprintf(stderr, "cross-process run failed (0x%08X)\n", static_cast<unsigned>(hr));
            return 1;
        }
        Print("across processes", remote);
    }
    {
        // The same subscription with the toolkit in this process and the host's updates on a
        // thread of it: the CPU figure then covers both sides.
        SetServerRate(kRate);
        std::vector<DWORD> tags(kItems);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 0;
        for (DWORD i = 0; i < kItems; ++i) {
            std::string n = "Bench.T" + std::to_string(i);
            std::u16string name(n.begin(), n.end());
            CreateTag(name.c_str(), &v, 0xC0, TRUE, i, &tags[i]);
        }
        if (FAILED(InitOPCSvr(nullptr, FALSE, 0))) {
            std::fprintf(stderr, "InitOPCSvr failed\n");
            return 1;
        }
        std::atomic<bool> stop{false};
        std::thread updater([&] {
            // Midway between scan ticks, as the test host does.
            auto next = Clock::now() + std::chrono::milliseconds(kRate / 2);
            for (LONG tick = 1; !stop.load(); ++tick) {
                next += std::chrono::milliseconds(kRate);
                std::this_thread::sleep_until(next);
                FILETIME now;
                CoFileTimeNow(&now);
                VARIANT x;
                VariantInit(&x);
                x.vt = VT_I4;
                x.lVal = tick;
                for (DWORD h : tags) {
                    UpdateTagWithTimeStamp(h, &x, 0xC0, &now);
                }
            }
        });
        IOPCServer* server = nullptr;
        bool ok =
            SUCCEEDED(CreateCustomOPCServer(IID_IOPCServer, reinterpret_cast<void**>(&server))) &&
            Measure(server, 0, seconds, &local);
        stop.store(true);
        updater.join();
        if (server) {
            server->Release();
        }
        UninitOPCSvr();
        if (!ok) {
            return 1;
        }
        Print("in process (CPU is host and client together)", local);
    }
    std::printf(
        "ratio across processes / in process: changes/s %.2f, median latency %.2f, p99 latency "
        "%.2f, CPU per 1,000 changes (client + host) %.2f\n",
        remote.changesPerSecond / local.changesPerSecond, remote.medianMs / local.medianMs,
        remote.p99Ms / local.p99Ms,
        (remote.clientCpuMsPer1000 + remote.hostCpuMsPer1000) / local.clientCpuMsPer1000);
    return 0;
}
