// A Modbus RTU slave on libmodbus whose values change on their own, the field device of the
// demo and of the end-to-end tests. Between requests it moves a few registers:
//
//   holding 0x0100  counter, +1 every period
//   holding 0x0101  sawtooth 0..1000, +50 every period
//   input   0x0000  sine around 2000 (raw, amplitude 1000, one turn per 60 periods)
//   coil    0x0600  toggles every period
//
// Every other address keeps what it was given (--hold, --input-reg, --coil) or what a master
// wrote. Each write request is logged as "write FUNC ADDR VALUE..." (decimal) to --log, and with
// --log-reads 1 each read request as "read FUNC ADDR COUNT".
//
//   tx_demo_slave --device PATH [--station N] [--period MS] [--log FILE] [--log-reads 1]
//                 [--ready FILE]
//                 [--hold ADDR=V,V,...] [--input-reg ADDR=V,...] [--coil ADDR=0101...]
#include <fcntl.h>
#include <modbus/modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

unsigned long Number(const std::string& text) {
    return std::strtoul(text.c_str(), nullptr, 0);
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

int Usage() {
    std::fputs(
        "usage: tx_demo_slave --device PATH [--station N] [--period MS] [--log FILE]\n"
        "                     [--log-reads 1] [--ready FILE] [--hold A=V,..] [--input-reg A=V,..] "
        "[--coil "
        "A=0101]\n",
        stderr);
    return 2;
}

uint16_t Word(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Logs a request (address, function, data..., no checksum): writes always, reads when asked.
void LogRequest(FILE* log, bool reads, const uint8_t* req, int length) {
    if (!log || length < 6)
        return;
    const int function = req[1];
    const uint16_t addr = Word(req + 2);
    if (function >= 1 && function <= 4) {
        if (!reads)
            return;
        std::fprintf(log, "read %d %u %u\n", function, addr, Word(req + 4));
    } else if (function == 5 || function == 6) {
        std::fprintf(log, "write %d %u %u\n", function, addr, Word(req + 4));
    } else if (function == 16 && length >= 7) {
        const int count = Word(req + 4);
        std::fprintf(log, "write 16 %u", addr);
        for (int i = 0; i < count && 7 + 2 * i + 1 < length; ++i)
            std::fprintf(log, " %u", Word(req + 7 + 2 * i));
        std::fputc('\n', log);
    } else {
        return;
    }
    std::fflush(log);
}

}  // namespace

int main(int argc, char** argv) {
    std::string device, logPath, readyPath;
    int station = 1;
    long periodMs = 500;
    bool logReads = false;
    std::vector<std::pair<std::string, std::string>> presets;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--device")
            device = value;
        else if (option == "--station")
            station = static_cast<int>(Number(value));
        else if (option == "--period")
            periodMs = static_cast<long>(Number(value));
        else if (option == "--log")
            logPath = value;
        else if (option == "--log-reads")
            logReads = value == "1";
        else if (option == "--ready")
            readyPath = value;
        else if (option == "--hold" || option == "--input-reg" || option == "--coil")
            presets.emplace_back(option, value);
        else
            return Usage();
    }
    if (device.empty() || periodMs <= 0)
        return Usage();

    modbus_mapping_t* map = modbus_mapping_new(0x8000, 0x8000, 0x8000, 0x8000);
    if (!map)
        return 1;
    for (const auto& [option, value] : presets) {
        const size_t eq = value.find('=');
        if (eq == std::string::npos)
            return Usage();
        const unsigned long addr = Number(value.substr(0, eq));
        const std::string rest = value.substr(eq + 1);
        if (option == "--coil") {
            for (size_t k = 0; k < rest.size() && addr + k < 0x8000; ++k)
                map->tab_bits[addr + k] = rest[k] == '1';
            continue;
        }
        uint16_t* table = option == "--hold" ? map->tab_registers : map->tab_input_registers;
        size_t k = 0;
        for (const std::string& v : Split(rest, ','))
            if (addr + k < 0x8000)
                table[addr + k++] = static_cast<uint16_t>(Number(v));
    }

    FILE* log = logPath.empty() ? nullptr : std::fopen(logPath.c_str(), "a");
    modbus_t* ctx = modbus_new_rtu(device.c_str(), 9600, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, station) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "tx_demo_slave: cannot open %s: %s\n", device.c_str(),
                     modbus_strerror(errno));
        return 1;
    }
    if (!readyPath.empty())
        if (FILE* ready = std::fopen(readyPath.c_str(), "w"))
            std::fclose(ready);

    const int fd = modbus_get_socket(ctx);
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    long step = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        while (now >= next) {
            ++step;
            map->tab_registers[0x0100] = static_cast<uint16_t>(step);
            map->tab_registers[0x0101] = static_cast<uint16_t>((step * 50) % 1001);
            map->tab_input_registers[0] =
                static_cast<uint16_t>(2000 + std::lround(1000 * std::sin(step * M_PI / 30)));
            map->tab_bits[0x0600] = static_cast<uint8_t>(step & 1);
            next += std::chrono::milliseconds(periodMs);
        }
        const long waitUs =
            std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval tv{waitUs / 1000000, waitUs % 1000000};
        const int ready = select(fd + 1, &readable, nullptr, nullptr, &tv);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const int length = modbus_receive(ctx, request);
        if (length > 0) {
            LogRequest(log, logReads, request, length);
            modbus_reply(ctx, request, length, map);
        } else if (length < 0 && errno != ETIMEDOUT && errno != EMBBADCRC && errno != EMBBADDATA) {
            // The line went away (the other end of the pseudo-terminal closed).
            if (errno == EIO || errno == EBADF)
                break;
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
    modbus_mapping_free(map);
    if (log)
        std::fclose(log);
    return 0;
}
