// Loading protocol definition files of 1,000 to 60,000 registers, their names in shuffled order
// (each register with one data type and its three address rules). Prints one line per size.
// TX_BENCH_QUICK=1 stops at 2,000 registers.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/types/codepage.h"
#include "server/files/protocol/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the whole XML text in memory, so that generating it stays out of the timed load.
// Shuffling the indices 0 to registers - 1 with a fixed seed gives each name once, in the same
// order on every run.
std::string Definition(int registers) {
    std::vector<int> order(registers);
    for (int i = 0; i < registers; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<PLC ID=\"9\" Name=\"Bench\" DriverType=\"NetWork-TCP\">\n"
        "<DefaultComm IP=\"127.0.0.1\" Port=\"502\" TimeOuts=\"1000\"/>\n<Regs>\n";
    // This tail is shared by the three address rules; it starts with a space and closes the
    // element, so only the tag name goes before it.
    const char* rule =
        " Visible=\"TRUE\" DataFormat=\"DEC\" MinValue=\"0\" MaxValue=\"65535\" "
        "IncDelta=\"1\"/>\n";
    for (int i : order) {
        text += "<Reg RegName=\"Register" + std::to_string(i) + "\" RegID=\"" +
                std::to_string(i % 65536) + "\" Writable=\"TRUE\" IsDigital=\"FALSE\">\n" +
                "<DataTypes>\n<DataType VT_Type=\"VT_I2\" TypeID=\"2\" DataLength=\"1\">\n" +
                "<Addr" + rule + "<SubAddr" + rule + "<ShiftAddr" + rule +
                "</DataType>\n</DataTypes>\n</Reg>\n";
    }
    return text + "</Regs>\n</PLC>\n";
}

}  // namespace

int main() {
    SetProcessAnsiCodePage(CP_GBK);
    const bool quick = std::getenv("TX_BENCH_QUICK") != nullptr;
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps two simultaneous runs from writing the same file.
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/protocolfile-bench-" +
                             std::to_string(::getpid()) + ".xml";
    for (int registers : {1000, 2000, 10000, 30000, 60000}) {
        // The sizes ascend, so the first one above the limit can end the loop.
        if (quick && registers > 2000)
            break;
        const std::string text = Definition(registers);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is loaded.
        std::ofstream(path, std::ios::binary) << text;
        auto& registry = ProtocolRegistry::Instance();
        registry.Clear();
        const auto start = Clock::now();
        const bool loaded = registry.LoadFile(path, "/nonexistent/");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The count is copied before the registry is cleared; a failed load counts as 0 and so
        // fails the check below.
        const size_t read = loaded ? registry.Definitions().back()->Registers.size() : 0;
        std::printf("protocol definition of %6d registers (%5.1f MB): %7.3f s, %zu registers\n",
                    registers, text.size() / 1e6, seconds, read);
        registry.Clear();
        if (read != static_cast<size_t>(registers)) {
            std::remove(path.c_str());
            return 1;
        }
    }
    std::remove(path.c_str());
    return 0;
}
