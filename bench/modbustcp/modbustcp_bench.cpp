// Benchmark of the Modbus TCP plug-in against libmodbus's own TCP master, both polling the same
// libmodbus TCP server on loopback for the same tags: 20 blocks of 10 holding registers, one
// request per block. Reports requests per second of libmodbus (one request at a time), of the
// plug-in with one request in flight and with several in flight, and the ratios.
// With TX_BENCH_QUICK=1 every phase runs briefly.
#include <modbus/modbus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "plugins/modbus/modbus_codec.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"
#include "tests/plugins/modbustcp/modbus_tcp_peer.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBlocks = 20;
constexpr int kBlockRegisters = 10;
constexpr int kBlockStride = 100;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Requests per second of `poll` (which makes kBlocks requests) over about `seconds`.
template <typename Poll>
double Rate(double seconds, Poll poll) {
    for (int i = 0; i < 20; ++i) {
        if (!poll()) {
            return 0;
        }
    }
    long requests = 0;
    const Clock::time_point start = Clock::now();
    while (Seconds(start) < seconds) {
        if (!poll()) {
            return 0;
        }
        requests += kBlocks;
    }
    return requests / Seconds(start);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const bool quick = std::getenv("TX_BENCH_QUICK") != nullptr;
    const double seconds = quick ? 0.3 : 3.0;
    const int port = tx::test::FreeTcpPort();
    auto peer = modbustcptest::LibmodbusPeer(port, {"--size", "4096"});
    if (!peer->ready()) {
        std::fprintf(stderr, "server did not start: %s\n", peer->output().c_str());
        return 1;
    }

    modbustcptest::Plugin plugin("TX_ModbusTCP_Ostrel");
    if (!plugin.ok()) {
        std::fprintf(stderr, "plug-in does not load\n");
        return 1;
    }
    std::vector<TagRecord> records;
    for (int b = 0; b < kBlocks; ++b) {
        for (int r = 0; r < kBlockRegisters; ++r) {
            records.push_back(modbustest::MakeTagRecord(
                modbus::kRegHoldingRegisters, static_cast<WORD>(b * kBlockStride + r), VT_I2));
        }
    }
    modbustest::TagSet tags(records);

    // The server serves one connection at a time: each measurement connects on its own. The
    // rounds alternate the masters, so that a busy machine weighs on all of them alike.
    const int rounds = quick ? 3 : 7;
    auto libmodbusRate = [&] {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        if (ctx == nullptr || modbus_connect(ctx) != 0) {
            return 0.0;
        }
        uint16_t registers[kBlockRegisters];
        const double rate = Rate(seconds / rounds, [&] {
            for (int b = 0; b < kBlocks; ++b) {
                if (modbus_read_registers(ctx, b * kBlockStride, kBlockRegisters, registers) !=
                    kBlockRegisters) {
                    return false;
                }
            }
            return true;
        });
        modbus_close(ctx);
        modbus_free(ctx);
        return rate;
    };
    auto pluginRate = [&](DWORD inFlight) {
        modbustcptest::Connection link(port, 1000);
        DeviceRecord device = modbustest::MakeDevice(1, true);
        device.Address = 1 | (inFlight << 8);
        return Rate(seconds / rounds, [&] {
            return plugin.readTags(&link.block, &device, tags.list(), nullptr) == 1 &&
                   tags[0].Quality == modbus::kQualityGood;
        });
    };
    std::vector<double> lib, p1, p4, p8;
    for (int r = 0; r < rounds; ++r) {
        lib.push_back(libmodbusRate());
        p1.push_back(pluginRate(1));
        p4.push_back(pluginRate(4));
        p8.push_back(pluginRate(8));
    }
    const double libRate = Median(lib), one = Median(p1), four = Median(p4), eight = Median(p8);

    std::printf(
        "poll of %d blocks of %d holding registers, one request per block, loopback "
        "(median of %d rounds):\n",
        kBlocks, kBlockRegisters, rounds);
    std::printf("  libmodbus master:         %8.0f requests/s\n", libRate);
    std::printf("  plug-in, 1 in flight:     %8.0f requests/s  (%.2f x libmodbus)\n", one,
                libRate > 0 ? one / libRate : 0);
    std::printf("  plug-in, 4 in flight:     %8.0f requests/s  (%.2f x libmodbus)\n", four,
                libRate > 0 ? four / libRate : 0);
    std::printf("  plug-in, 8 in flight:     %8.0f requests/s  (%.2f x libmodbus)\n", eight,
                libRate > 0 ? eight / libRate : 0);
    return libRate > 0 && one > 0 && eight > 0 ? 0 : 1;
}
