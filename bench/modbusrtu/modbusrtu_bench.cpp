// Benchmark of the Modbus RTU plug-in:
//  1. CRC-16 throughput in MB/s;
//  2. a poll of 1,000 registers spread over the six register areas, in batches, by the plug-in
//     and by libmodbus's own master against the same libmodbus slave on a pseudo-terminal pair
//     (requests per second of both and their ratio);
//  3. reads of 59 registers per second through the line emulator at 9,600 and 115,200 baud,
//     against the line's theoretical maximum;
//  4. requests per second of a live device on its own port, alone and while another thread
//     polls a dead device (no answer, 100 ms time-out) on another port.
// With TX_BENCH_QUICK=1 every phase runs briefly. TX_BENCH_PLUGIN names another build of the
// plug-in to measure.
#include <modbus/modbus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "plugins/modbusrtu/modbus_rtu.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"

using namespace modbustest;
using Clock = std::chrono::steady_clock;

namespace {

bool g_quick = false;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string BinDir() {
    const std::string self = tx::test::SelfExe();  // bin/bench/<name>
    std::string dir = self.substr(0, self.rfind('/'));
    return dir.substr(0, dir.rfind('/'));
}

std::string HelpersDir() {
    return BinDir() + "/../tests";
}
std::string PluginPath() {
    const char* other = std::getenv("TX_BENCH_PLUGIN");
    return other != nullptr ? other : BinDir() + "/PlugIns/TX_ModbusRTU_Ostrel.so";
}

void BenchCrc() {
    std::vector<BYTE> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i * 131 + 7);
    }
    const int rounds = g_quick ? 20 : 300;
    WORD crc = 0xFFFF;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        crc = modbusrtu::Crc16(data.data(), data.size(), crc);
    }
    const double seconds = Seconds(start);
    std::printf("crc16: %.1f MB/s (%d MB, check %04X)\n", rounds / seconds, rounds, crc);
}

struct Batch {
    WORD regId;
    WORD addr;
    WORD count;
};

// 1,000 one-register tags over areas 8 to 13, consecutive within each area.
std::vector<TagRecord> SpreadTags() {
    std::vector<TagRecord> tags;
    for (WORD area = 8; area <= 13; ++area) {
        const WORD count = area <= 11 ? 167 : 166;
        for (WORD i = 0; i < count; ++i) {
            tags.push_back(MakeTagRecord(area, static_cast<WORD>(i), VT_UI2));
        }
    }
    return tags;
}

// The same registers in the batches the plug-in forms (59 registers at most).
std::vector<Batch> SpreadBatches() {
    std::vector<Batch> batches;
    for (WORD area = 8; area <= 13; ++area) {
        const WORD count = area <= 11 ? 167 : 166;
        for (WORD start = 0; start < count; start += 59) {
            batches.push_back({area, start, static_cast<WORD>(std::min<int>(59, count - start))});
        }
    }
    return batches;
}

// CPU time of the calling thread, user and system: what a master costs itself, apart from the
// waits for the line and the other processes.
double ThreadCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// libmodbus's master reading the same batches.
class LibmodbusMaster {
public:
    explicit LibmodbusMaster(const std::string& device) {
        ctx_ = modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
        if (ctx_ != nullptr && modbus_connect(ctx_) == 0) {
            modbus_set_slave(ctx_, 1);
            modbus_set_response_timeout(ctx_, 1, 0);
            ok_ = true;
        }
    }
    ~LibmodbusMaster() {
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    bool ok() const { return ok_; }
    int Poll(const std::vector<Batch>& batches) {
        uint16_t registers[125];
        int failures = 0;
        for (const Batch& b : batches) {
            const modbusrtu::Area& area = *modbusrtu::FindArea(b.regId);
            const int address = static_cast<WORD>(area.base + b.addr);
            const int rc = b.regId == 8
                               ? modbus_read_input_registers(ctx_, address, b.count, registers)
                               : modbus_read_registers(ctx_, address, b.count, registers);
            failures += rc != b.count;
        }
        return failures;
    }

private:
    modbus_t* ctx_ = nullptr;
    bool ok_ = false;
};

bool BenchPollComparison() {
    // Each master has a line and a slave of its own, and their polls alternate one by one, so
    // that both see the same machine load; the median poll time gives the rate.
    const int polls = g_quick ? 5 : 300;
    SlaveLine pluginLine({}, 1, HelpersDir());
    SlaveLine libLine({}, 1, HelpersDir());
    if (!pluginLine.ok() || !libLine.ok()) {
        std::fprintf(stderr, "slave did not start: %s\n", pluginLine.slaveOutput().c_str());
        return false;
    }
    PluginPort port(PluginPath(), pluginLine.masterPath(), 115200, 1000);
    if (!port.ok()) {
        std::fprintf(stderr, "plug-in: %s\n", port.error().c_str());
        return false;
    }
    LibmodbusMaster master(libLine.masterPath());
    if (!master.ok()) {
        std::fprintf(stderr, "libmodbus master cannot open the line\n");
        return false;
    }
    const std::vector<Batch> batches = SpreadBatches();
    TagSet tags(SpreadTags());
    DeviceRecord device = MakeDevice(1, true);
    std::vector<double> pluginTimes, libTimes;
    double pluginCpu = 0, libCpu = 0;
    int pluginFailures = 0, libFailures = 0;
    for (int i = 0; i < polls; ++i) {
        auto start = Clock::now();
        double cpu = ThreadCpuSeconds();
        pluginFailures += port.readTags(&port.block, &device, tags.list(), nullptr) != 1;
        pluginCpu += ThreadCpuSeconds() - cpu;
        pluginTimes.push_back(Seconds(start));
        start = Clock::now();
        cpu = ThreadCpuSeconds();
        libFailures += master.Poll(batches);
        libCpu += ThreadCpuSeconds() - cpu;
        libTimes.push_back(Seconds(start));
    }
    for (size_t i = 0; i < tags.size(); ++i) {
        pluginFailures += tags[i].Quality != modbusrtu::kQualityGood;
    }
    const double n = static_cast<double>(batches.size());
    const double pluginRate = n / Median(pluginTimes);
    const double libRate = n / Median(libTimes);
    double pluginTotal = 0, libTotal = 0;
    for (int i = 0; i < polls; ++i) {
        pluginTotal += pluginTimes[i];
        libTotal += libTimes[i];
    }
    std::printf("poll of 1000 registers over areas 8-13 in %zu requests, %d polls each:\n",
                batches.size(), polls);
    std::printf("  plug-in:   %.0f requests/s (median poll), %.0f overall%s\n", pluginRate,
                polls * n / pluginTotal, pluginFailures ? " WITH FAILURES" : "");
    std::printf("  libmodbus: %.0f requests/s (median poll), %.0f overall%s\n", libRate,
                polls * n / libTotal, libFailures ? " WITH FAILURES" : "");
    std::printf("  ratio plug-in / libmodbus: %.2f (median), %.2f (overall)\n",
                pluginRate / libRate, libTotal / pluginTotal);
    std::printf("  CPU per request: plug-in %.1f us (decoding included), libmodbus %.1f us\n",
                pluginCpu / (polls * n) * 1e6, libCpu / (polls * n) * 1e6);
    return pluginFailures == 0 && libFailures == 0;
}

bool BenchLineRate(long baud, int bits) {
    tx::test::TempDir dir;
    const std::string a = dir.file("master"), b = dir.file("slave");
    tx::test::ChildProcess emulator({HelpersDir() + "/tx_line_emulator", "--baud",
                                     std::to_string(baud), "--bits", std::to_string(bits),
                                     "--link-a", a, "--link-b", b});
    if (!WaitForFile(a, std::chrono::seconds(10)) || !WaitForFile(b, std::chrono::seconds(10))) {
        std::fprintf(stderr, "line emulator did not start\n");
        return false;
    }
    SlaveLine line({}, 1, HelpersDir(), b, a);
    if (!line.ok()) {
        std::fprintf(stderr, "slave did not start\n");
        return false;
    }
    PluginPort port(PluginPath(), a, static_cast<DWORD>(baud), 2000);
    if (!port.ok()) {
        std::fprintf(stderr, "plug-in: %s\n", port.error().c_str());
        return false;
    }
    std::vector<TagRecord> records;
    for (WORD i = 0; i < 59; ++i) {
        records.push_back(MakeTagRecord(10, i, VT_UI2));
    }
    TagSet tags(std::move(records));
    DeviceRecord device = MakeDevice(1, true);
    port.readTags(&port.block, &device, tags.list(), nullptr);  // warm up
    const double seconds = g_quick ? 0.5 : 5.0;
    int reads = 0, failures = 0;
    const auto start = Clock::now();
    while (Seconds(start) < seconds) {
        failures += port.readTags(&port.block, &device, tags.list(), nullptr) != 1;
        ++reads;
    }
    const double rate = reads / Seconds(start);
    // Request 8 bytes, response 5 + 118 bytes, and a 3.5-character gap after each frame. The
    // emulated line carries the characters only; neither end is made to keep the gaps, so the
    // characters alone give a second, tighter bound.
    const double characters = 8 + 123;
    const double theoretical = static_cast<double>(baud) / bits / (characters + 2 * 3.5);
    const double bytesOnly = static_cast<double>(baud) / bits / characters;
    std::printf(
        "line %ld baud, %d bits: %.2f reads of 59 registers/s; theoretical %.2f/s with gaps: "
        "%.1f%%; %.2f/s characters only: %.1f%%%s\n",
        baud, bits, rate, theoretical, 100.0 * rate / theoretical, bytesOnly,
        100.0 * rate / bytesOnly, failures ? " (with failures)" : "");
    return true;
}

// Requests per second that `port` completes in `seconds`, one register a request.
double LiveRate(PluginPort& port, double seconds, int* failures) {
    TagSet tags({MakeTagRecord(9, 0, VT_UI2)});
    DeviceRecord device = MakeDevice(1, true);
    int reads = 0;
    const auto start = Clock::now();
    while (Seconds(start) < seconds) {
        *failures += port.readTags(&port.block, &device, tags.list(), nullptr) != 1;
        ++reads;
    }
    return reads / Seconds(start);
}

bool BenchDeadNeighbour() {
    SlaveLine liveLine({}, 1, HelpersDir());
    tx::test::PtyPair deadLine;  // nothing answers on the other end
    if (!liveLine.ok() || !deadLine.ok()) {
        std::fprintf(stderr, "lines did not start\n");
        return false;
    }
    PluginPort live(PluginPath(), liveLine.masterPath(), 115200, 1000);
    PluginPort dead(PluginPath(), deadLine.a(), 115200, 100);
    if (!live.ok() || !dead.ok()) {
        std::fprintf(stderr, "plug-in: %s%s\n", live.error().c_str(), dead.error().c_str());
        return false;
    }
    const double seconds = g_quick ? 1.0 : 5.0;
    int failures = 0;
    const double alone = LiveRate(live, seconds, &failures);
    std::atomic<bool> stop{false};
    int deadPolls = 0;
    std::thread deadPoller([&] {
        TagSet tags({MakeTagRecord(9, 0, VT_UI2)});
        DeviceRecord device = MakeDevice(1, true);
        while (!stop) {
            dead.readTags(&dead.block, &device, tags.list(), nullptr);
            ++deadPolls;
        }
    });
    const double beside = LiveRate(live, seconds, &failures);
    stop = true;
    deadPoller.join();
    std::printf(
        "live device on its own port: %.0f requests/s alone, %.0f requests/s beside a dead "
        "device on another port (%d polls of it, 100 ms time-out): %.1f%%%s\n",
        alone, beside, deadPolls, 100.0 * beside / alone, failures ? " (with failures)" : "");
    return failures == 0;
}

}  // namespace

int main() {
    const char* quick = std::getenv("TX_BENCH_QUICK");
    g_quick = quick != nullptr && quick[0] == '1';
    BenchCrc();
    bool ok = BenchPollComparison();
    ok = BenchLineRate(9600, 10) && ok;
    ok = BenchLineRate(115200, 10) && ok;
    if (!g_quick) {
        ok = BenchLineRate(9600, 11) && ok;
    }
    ok = BenchDeadNeighbour() && ok;
    return ok ? 0 : 1;
}
