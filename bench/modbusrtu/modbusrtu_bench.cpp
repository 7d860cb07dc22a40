// Benchmark of the Modbus RTU plug-in:
//  1. CRC-16 throughput in MB/s;
//  2. a poll of 1,000 registers spread over the six register areas, in batches, by the plug-in
//     and by libmodbus's own master against the same libmodbus slave on a pseudo-terminal pair
//     (requests per second of both and their ratio);
//  3. reads of 59 registers per second through the line emulator at 9,600 and 115,200 baud,
//     against the line's theoretical maximum.
// With TX_BENCH_QUICK=1 every phase runs briefly.
#include <modbus/modbus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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
    return BinDir() + "/PlugIns/TX_ModbusRTU_Ostrel.so";
}

void BenchCrc() {
    std::vector<BYTE> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i * 131 + 7);
    }
    const int rounds = g_quick ? 20 : 300;
    WORD crc = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        crc ^= modbusrtu::Crc16(data.data(), data.size());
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

// One round of `polls` polls by the plug-in; returns the seconds taken, or a negative value.
double PluginRound(const std::string& device, int polls, const std::vector<Batch>& batches,
                   int* failures) {
    PluginPort port(PluginPath(), device, 115200, 1000);
    if (!port.ok()) {
        std::fprintf(stderr, "plug-in: %s\n", port.error().c_str());
        return -1;
    }
    TagSet tags(SpreadTags());
    DeviceRecord device_record = MakeDevice(1, true);
    const auto start = Clock::now();
    for (int i = 0; i < polls; ++i) {
        *failures += port.readTags(&port.block, &device_record, tags.list(), nullptr) != 1;
    }
    const double seconds = Seconds(start);
    for (size_t i = 0; i < tags.size(); ++i) {
        *failures += tags[i].Quality != modbusrtu::kQualityGood;
    }
    return seconds;
}

// The same requests by libmodbus's master.
double LibmodbusRound(const std::string& device, int polls, const std::vector<Batch>& batches,
                      int* failures) {
    modbus_t* ctx = modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "libmodbus master cannot open the line\n");
        if (ctx != nullptr) {
            modbus_free(ctx);
        }
        return -1;
    }
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 1, 0);
    uint16_t registers[125];
    const auto start = Clock::now();
    for (int i = 0; i < polls; ++i) {
        for (const Batch& b : batches) {
            const modbusrtu::Area& area = *modbusrtu::FindArea(b.regId);
            const int address = static_cast<WORD>(area.base + b.addr);
            const int rc = b.regId == 8
                               ? modbus_read_input_registers(ctx, address, b.count, registers)
                               : modbus_read_registers(ctx, address, b.count, registers);
            *failures += rc != b.count;
        }
    }
    const double seconds = Seconds(start);
    modbus_close(ctx);
    modbus_free(ctx);
    return seconds;
}

bool BenchPollComparison() {
    // Rounds alternate between the two masters so that both see the same machine load.
    const int rounds = g_quick ? 2 : 10;
    const int polls = g_quick ? 2 : 10;
    SlaveLine line({}, 1, HelpersDir());
    if (!line.ok()) {
        std::fprintf(stderr, "slave did not start: %s\n", line.slaveOutput().c_str());
        return false;
    }
    const std::vector<Batch> batches = SpreadBatches();
    double pluginSeconds = 0, libSeconds = 0;
    int pluginFailures = 0, libFailures = 0;
    for (int r = 0; r < rounds; ++r) {
        const double p = PluginRound(line.masterPath(), polls, batches, &pluginFailures);
        const double l = LibmodbusRound(line.masterPath(), polls, batches, &libFailures);
        if (p < 0 || l < 0) {
            return false;
        }
        pluginSeconds += p;
        libSeconds += l;
    }
    const double requests = static_cast<double>(rounds) * polls * batches.size();
    const double pluginRate = requests / pluginSeconds;
    const double libRate = requests / libSeconds;
    std::printf("poll of 1000 registers over areas 8-13 in %zu requests, %d polls each:\n",
                batches.size(), rounds * polls);
    std::printf("  plug-in:   %.0f requests/s (%.0f registers/s)%s\n", pluginRate,
                pluginRate * 1000 / batches.size(), pluginFailures ? " WITH FAILURES" : "");
    std::printf("  libmodbus: %.0f requests/s (%.0f registers/s)%s\n", libRate,
                libRate * 1000 / batches.size(), libFailures ? " WITH FAILURES" : "");
    std::printf("  ratio plug-in / libmodbus: %.2f\n", pluginRate / libRate);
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
    // Request 8 bytes, response 5 + 118 bytes, and a 3.5-character gap after each frame.
    const double characters = 8 + 123 + 2 * 3.5;
    const double theoretical = static_cast<double>(baud) / bits / characters;
    std::printf(
        "line %ld baud, %d bits: %.2f reads of 59 registers/s, theoretical %.2f/s: %.1f%%%s\n",
        baud, bits, rate, theoretical, 100.0 * rate / theoretical,
        failures ? " (with failures)" : "");
    return true;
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
    return ok ? 0 : 1;
}
