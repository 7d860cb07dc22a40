// Throughput of the toolkit in process: host updates per second with 65,535 tags (one and four
// threads), and one group of 65,535 items all changing every 100 ms tick: item changes per second
// delivered to the client's sink, CPU per tick, memory per tag and per item.
//
// TX_BENCH_QUICK=1 shortens every run to a few seconds in all.
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "opc/da.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/types/taskmem.h"
#include "toolkit/com/scan.h"
#include "toolkit/tx_opcsvr.h"

namespace {

// Runs its phases in a fixed order over one set of tag handles: create the tags, time host
// updates, add every tag to one group, drive ticks by hand, then let the toolkit tick in real
// time. The later phases share one sink, whose running totals are read as differences between two
// moments. The hand-driven ticks end before InitOPCSvr is called, which lets sampling and delivery
// be timed apart and the deliveries be counted exactly.
constexpr DWORD kTags = 65535;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The clock adds up the CPU time of all threads in the process, so work done on toolkit threads is
// included and the result can grow faster than wall time.
double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// Counts the items it receives.
class CountingSink final : public ComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount, OPCHANDLE*, VARIANT*,
                         WORD*, FILETIME*, HRESULT*) override {
        // Atomic because main reads the totals while callbacks may be running on another thread.
        items.fetch_add(dwCount);
        calls.fetch_add(1);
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
    std::atomic<uint64_t> calls{0};
};

// For i = 5000: 5000 / 4096 = 1 and 5000 / 256 % 16 = 19 % 16 = 3, giving Dev1.Grp3.T5000. The
// full index at the end keeps names unique. Tag creation and the item definitions both call this,
// so the IDs match.
std::u16string TagName(DWORD i) {
    // Dev<i/4096>.Grp<i/256%16>.T<i>: a tree of 16 devices of 16 groups of 256 tags.
    std::string s = "Dev" + std::to_string(i / 4096) + ".Grp" + std::to_string(i / 256 % 16) +
                    ".T" + std::to_string(i);
    return std::u16string(s.begin(), s.end());
}

// Returns calls per second summed over all threads. Needs a non-empty tags vector, since each
// worker indexes it before checking for the end.
double UpdateRate(const std::vector<DWORD>& tags, int threads, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            VARIANT v;
            v.vt = VT_I4;
            v.lVal = t;
            FILETIME ts{};
            uint64_t n = 0;
            // Spreads the starting points so that threads work on different tags: with 65,535 tags
            // and 4 threads they begin at 0, 16383, 32767 and 49151, and each wraps round at the
            // end.
            size_t i = static_cast<size_t>(t) * tags.size() / threads;
            while (!stop.load(std::memory_order_relaxed)) {
                // The stop flag is checked once per 1,024 calls and the count is kept locally
                // until the thread ends, so that shared atomics add little to the cost being
                // measured.
                for (int k = 0; k < 1024; ++k) {
                    ts.dwLowDateTime++;
                    v.lVal++;
                    UpdateTagWithTimeStamp(tags[i], &v, OPC_QUALITY_GOOD, &ts);
                    if (++i == tags.size()) {
                        i = 0;
                    }
                }
                n += 1024;
            }
            calls.fetch_add(n);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& w : workers) {
        w.join();
    }
    // The time is taken after the joins, so calls finished after the stop flag was set are matched
    // by the time they took.
    return calls.load() / Seconds(Clock::now() - start);
}

void UpdateAll(const std::vector<DWORD>& tags, LONG value) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = value;
    for (DWORD h : tags) {
        UpdateTag(h, &v, OPC_QUALITY_GOOD);
    }
}

}  // namespace

int main() {
    const bool quick = std::getenv("TX_BENCH_QUICK") != nullptr;
    const double runSeconds = quick ? 0.5 : 3.0;
    SetServerRate(100);

    // Tags.
    size_t heap0 = HeapInUse();
    std::vector<DWORD> tags(kTags);
    auto t0 = Clock::now();
    for (DWORD i = 0; i < kTags; ++i) {
        VARIANT v;
        v.vt = VT_I4;
        v.lVal = 0;
        std::u16string name = TagName(i);
        if (CreateTag(name.c_str(), &v, OPC_QUALITY_GOOD, TRUE, i, &tags[i]) != S_OK) {
            std::fprintf(stderr, "CreateTag failed at %u\n", i);
            return 1;
        }
    }
    double createSeconds = Seconds(Clock::now() - t0);
    size_t heap1 = HeapInUse();
    std::printf("tags: %u created in %.3f s, %.0f bytes per tag (heap)\n", kTags, createSeconds,
                double(heap1 - heap0) / kTags);

    // Host updates.
    std::printf("UpdateTagWithTimeStamp, 1 thread:  %.0f calls/s\n",
                UpdateRate(tags, 1, runSeconds));
    std::printf("UpdateTagWithTimeStamp, 4 threads: %.0f calls/s\n",
                UpdateRate(tags, 4, runSeconds));

    // One connection, one group of every tag at 100 ms.
    ComPtr<IOPCServer> server;
    if (FAILED(CreateCustomOPCServer(IID_IOPCServer, server.put_void()))) {
        return 1;
    }
    ComPtr<IOPCItemMgt> items;
    OPCHANDLE hGroup;
    DWORD revised;
    server->AddGroup(u"Bench", TRUE, 100, 1, nullptr, nullptr, 2048, &hGroup, &revised,
                     IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(items.put()));
    // The definitions hold pointers into these strings, so ids must stay alive and unchanged until
    // AddItems returns.
    std::vector<std::u16string> ids(kTags);
    std::vector<OPCITEMDEF> defs(kTags);
    for (DWORD i = 0; i < kTags; ++i) {
        ids[i] = TagName(i);
        defs[i] = OPCITEMDEF{nullptr, ids[i].data(), TRUE, i, 0, nullptr, VT_EMPTY, 0};
    }
    // Read after the names and definitions are built, and heap3 after the result arrays are freed,
    // so neither is charged to the items.
    size_t heap2 = HeapInUse();
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    t0 = Clock::now();
    HRESULT hr = items->AddItems(kTags, defs.data(), &results, &errors);
    double addSeconds = Seconds(Clock::now() - t0);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    size_t heap3 = HeapInUse();
    // Compared with S_OK rather than tested with FAILED, because AddItems reports S_FALSE when
    // only some items were rejected.
    if (hr != S_OK) {
        std::fprintf(stderr, "AddItems: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("items: %u added in %.3f s, %.0f bytes per item (heap)\n", kTags, addSeconds,
                double(heap3 - heap2) / kTags);

    auto* sink = new CountingSink();
    ComPtr<CountingSink> sinkRef(sink);
    auto cpc = items.Query<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put());
    DWORD cookie;
    cp->Advise(static_cast<IOPCDataCallback*>(sink), &cookie);

    // Ticks driven one after the other: CPU of sampling (scan) and of the data change (worker).
    const int ticks = quick ? 10 : 50;
    // Gets the first delivery after subscribing out of the way before the baseline is read;
    // otherwise it would add to the exact count checked below.
    tx::ScanTick();
    tx::FlushConnections();
    double scanCpu = 0, deliverCpu = 0, wall = 0;
    uint64_t before = sink->items.load();
    for (int i = 0; i < ticks; ++i) {
        // Done before the clocks are read, so the host's updates are not part of the tick figures.
        // The value differs from the previous tick's, so every item has a change to report.
        UpdateAll(tags, i + 1);
        double c0 = CpuSeconds();
        auto w0 = Clock::now();
        tx::ScanTick();
        double c1 = CpuSeconds();
        // The CPU split and the final count both rely on deliveries being finished when this
        // returns.
        tx::FlushConnections();
        double c2 = CpuSeconds();
        wall += Seconds(Clock::now() - w0);
        scanCpu += c1 - c0;
        deliverCpu += c2 - c1;
    }
    uint64_t delivered = sink->items.load() - before;
    std::printf(
        "tick of %u changing items: %.2f ms CPU (sampling %.2f ms, data change %.2f ms), "
        "%.2f ms wall; %.0f item changes/s if ticks ran back to back\n",
        kTags, (scanCpu + deliverCpu) * 1000 / ticks, scanCpu * 1000 / ticks,
        deliverCpu * 1000 / ticks, wall * 1000 / ticks, delivered / wall);
    // Each item must arrive exactly once per tick: 65,535 * 50 = 3,276,750, or 655,350 in a quick
    // run. Lost and repeated changes both fail.
    if (delivered != uint64_t(kTags) * ticks) {
        std::fprintf(stderr, "expected %llu item changes, got %llu\n",
                     static_cast<unsigned long long>(uint64_t(kTags) * ticks),
                     static_cast<unsigned long long>(delivered));
        return 1;
    }

    // Real time: the scan thread at 100 ms while a host thread keeps changing every tag.
    if (InitOPCSvr(nullptr, FALSE, 0) != S_OK) {
        std::fprintf(stderr, "InitOPCSvr failed\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread host([&] {
        // Starts above the last value of the manual ticks (at most 50), so the first pass already
        // changes every tag.
        LONG n = 1000;
        while (!stop) {
            UpdateAll(tags, ++n);
            // Shorter than the 100 ms tick, so tags can change several times between samples. The
            // target still counts one change per item per tick, ten a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Lets about three ticks pass before the baselines are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t i0 = sink->items.load();
    uint64_t k0 = sink->calls.load();
    double cpu0 = CpuSeconds();
    t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(quick ? 1.0 : 5.0));
    double elapsed = Seconds(Clock::now() - t0);
    double cpu = CpuSeconds() - cpu0;
    uint64_t got = sink->items.load() - i0;
    uint64_t calls = sink->calls.load() - k0;
    // The updating thread is joined before the toolkit is shut down, because it calls into it.
    stop = true;
    host.join();
    UninitOPCSvr();
    std::printf(
        "real time at 100 ms: %.0f item changes/s delivered in %.1f callbacks/s "
        "(target %u/s); process CPU %.0f %% of one core including the host's updates\n",
        got / elapsed, calls / elapsed, kTags * 10, cpu / elapsed * 100);

    // The subscription ends first, then the interfaces are released, and the tags go last, once
    // the client side has let go.
    cp->Unadvise(cookie);
    cp = nullptr;
    cpc = nullptr;
    items = nullptr;
    server = nullptr;
    for (DWORD h : tags) {
        RemoveTag(h, TRUE);
    }
    return 0;
}
