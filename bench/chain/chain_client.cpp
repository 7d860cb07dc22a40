// The counting OPC client of the chain benchmark: one group at the given rate with every item,
// changes counted instead of shown, latency from each value's time stamp to its receipt.
//
//   tx_chain_client --items PREFIXFILE --rate MS --warmup S --seconds S --marks DIR
//
// PREFIXFILE holds one item ID per line. When the measured window starts and ends the client
// creates DIR/window-start and DIR/window-end, so that the benchmark can sample the server over
// the same window. It prints one line:
//   items=N added_ms=A changes=C seconds=S median_ms=M p99_ms=P cpu_s=U rss_kb=R
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "opc/remoting/opc_remoting.h"
#include "platform/types/codepage.h"
#include "tests/e2e/opc_client.h"

namespace {

// Latency buckets of 0.1 ms up to 20 s; the last one holds everything later.
constexpr size_t kBuckets = 200000;
// Shared between the callback, which adds, and main, which reads after the window. The counters
// take 1.6 MB, so they live on the heap; main sets them to zero before the callback is installed.
std::unique_ptr<std::atomic<uint64_t>[]> g_hist(new std::atomic<uint64_t>[ kBuckets ]);
std::atomic<uint64_t> g_changes{0};
// Opens and closes the window for the callback, so that changes from warm-up and shutdown reach
// neither the histogram nor the total.
std::atomic<bool> g_counting{false};

// Finds the value of a given rank by adding up buckets from the lowest. For q = 0.5 and 5 changes
// the rank is 0.5 x 4 + 1 = 3, the middle one. The result is the lower edge of its bucket, so
// bucket 123 gives 12.3 ms.
double Percentile(double q, uint64_t total) {
    if (total == 0)
        return 0;
    uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1, seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        seen += g_hist[i].load(std::memory_order_relaxed);
        if (seen >= want)
            return static_cast<double>(i) / 10.0;
    }
    // Reached only if the buckets hold fewer entries than the wanted rank; the answer is then the
    // upper end of the scale, 20 s.
    return static_cast<double>(kBuckets) / 10.0;
}

// Covers every thread of the process, so the time spent receiving calls is included, not just that
// of main.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long RssKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

void Touch(const std::string& path) {
    // The temporary stream is closed at the end of the statement, so the file exists on return.
    // Its existence is the whole signal; the content is not read.
    std::ofstream(path).put('\n');
}

}  // namespace

int main(int argc, char** argv) {
    std::string itemsFile, marks;
    DWORD rate = 100;
    double warmup = 3, seconds = 10;
    // Arguments are taken in pairs. An unknown name is skipped with its value, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--items")
            itemsFile = v;
        else if (a == "--rate")
            rate = static_cast<DWORD>(std::atol(v.c_str()));
        else if (a == "--warmup")
            warmup = std::atof(v.c_str());
        else if (a == "--seconds")
            seconds = std::atof(v.c_str());
        else if (a == "--marks")
            marks = v;
    }
    std::vector<std::u16string> ids;
    {
        std::ifstream in(itemsFile);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                ids.push_back(Utf8ToWide(line));
    }
    if (ids.empty() || marks.empty()) {
        std::fputs(
            "usage: tx_chain_client --items FILE --rate MS --warmup S --seconds S "
            "--marks DIR\n",
            stderr);
        return 2;
    }
    for (size_t i = 0; i < kBuckets; ++i)
        g_hist[i].store(0);

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    tx::remoting::RegisterOpcInterfaces();
    int rc = 0;
    {
        e2e::Client client;
        // The same ProgID as in the project the benchmark writes.
        HRESULT hr = client.Connect(u"Ostrel.DA.1");
        if (SUCCEEDED(hr))
            hr = client.AddGroup(u"Bench", rate);
        if (FAILED(hr)) {
            std::fprintf(stderr, "tx_chain_client: connect or group failed (0x%08X)\n",
                         static_cast<unsigned>(hr));
            CoUninitialize();
            return 1;
        }
        // Installed before the items are added, so it already runs for their first values and
        // drops them while the window is closed. It may run on another thread than main, hence the
        // atomics.
        client.sink()->SetHook([](OPCHANDLE, const VARIANT&, WORD, const FILETIME& stamp) {
            if (!g_counting.load(std::memory_order_relaxed))
                return;
            FILETIME now;
            CoFileTimeNow(&now);
            // Both times become signed before the subtraction, so a stamp slightly ahead of the
            // clock gives a small negative number instead of a huge unsigned one; it is then
            // counted in bucket 0.
            const int64_t delta = static_cast<int64_t>(FileTimeToUInt64(now)) -
                                  static_cast<int64_t>(FileTimeToUInt64(stamp));
            // 100-ns units to 0.1 ms buckets.
            size_t bucket = delta <= 0 ? 0 : static_cast<size_t>(delta / 1000);
            g_hist[std::min(bucket, kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
            g_changes.fetch_add(1, std::memory_order_relaxed);
        });
        auto t0 = std::chrono::steady_clock::now();
        std::vector<OPCHANDLE> handles;
        std::vector<HRESULT> errors;
        hr = client.AddItems(ids, &handles, &errors);
        const double addedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        size_t failed = 0;
        for (HRESULT e : errors)
            failed += FAILED(e) ? 1 : 0;
        // A single refused item fails the run, because the benchmark computes the ideal from the
        // full number of tags.
        if (FAILED(hr) || failed) {
            std::fprintf(stderr,
                         "tx_chain_client: AddItems 0x%08X, %zu items failed (first 0x%08X)\n",
                         static_cast<unsigned>(hr), failed,
                         static_cast<unsigned>(errors.empty() ? 0 : errors[0]));
            rc = 1;
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
            // Read before the start mark and again after the end mark, so the CPU time includes
            // writing the marks but not adding the items or warming up.
            const double cpu0 = CpuSeconds();
            Touch(marks + "/window-start");
            auto w0 = std::chrono::steady_clock::now();
            g_counting = true;
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            g_counting = false;
            // Measured around the opening and closing of the window, so an overlong sleep
            // lengthens the divisor together with the count.
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
            Touch(marks + "/window-end");
            const double cpu = CpuSeconds() - cpu0;
            const uint64_t total = g_changes.load();
            // The benchmark looks these values up by key, and a missing key reads as 0 there.
            // Renaming one needs the same change in Measure, and no value may contain a space.
            std::printf(
                "items=%zu added_ms=%.1f changes=%llu seconds=%.3f median_ms=%.1f p99_ms=%.1f "
                "cpu_s=%.3f rss_kb=%ld\n",
                ids.size(), addedMs, static_cast<unsigned long long>(total), elapsed,
                Percentile(0.5, total), Percentile(0.99, total), cpu, RssKb());
            std::fflush(stdout);
        }
        client.Disconnect();
    }
    // The inner block has destroyed the client by now, so COM is closed only after its last use.
    CoUninitialize();
    return rc;
}
