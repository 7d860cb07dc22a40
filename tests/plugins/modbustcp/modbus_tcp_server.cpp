// A Modbus TCP server built on libmodbus, the independent peer of the TCP plug-in's tests and
// benchmark. It listens on 127.0.0.1, serves one connection after the other from one register
// map, and can delay or misaddress its first answer.
//
//   tx_modbus_tcp_server --port N [--ready FILE] [--size N] [--hold ADDR=V,V,...]
//                        [--delay-first MS] [--wrong-id-first] [--animate]
//                        [--lifetime SECONDS]
//
// --size: the number of coils, discrete inputs, holding and input registers (default 65536);
// a request beyond them gets exception 2. --delay-first: the answer to the first request of
// each run comes after MS milliseconds. --wrong-id-first: that answer carries another
// transaction id. --animate (the demo's device): before each answer, holding and input
// register 0 count half seconds, register 1 is a sine between 0 and 1000 over 10 s, registers
// 2 and 3 a temperature as a 32-bit real (low word first), and coil and input 0 toggle every
// second. The server ends after --lifetime seconds (default 120; 0: never).
#include <modbus/modbus.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

unsigned long ParseNumber(const std::string& text) {
    return std::strtoul(text.c_str(), nullptr, 0);
}

void Preset(modbus_mapping_t* map, const std::string& preset) {
    const size_t eq = preset.find('=');
    if (eq == std::string::npos) {
        return;
    }
    unsigned long addr = ParseNumber(preset.substr(0, eq));
    size_t start = eq + 1;
    while (start <= preset.size() && addr < static_cast<unsigned long>(map->nb_registers)) {
        const size_t comma = preset.find(',', start);
        const std::string value =
            preset.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        map->tab_registers[addr] = static_cast<uint16_t>(ParseNumber(value));
        map->tab_input_registers[addr] = static_cast<uint16_t>(ParseNumber(value));
        ++addr;
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

void Animate(modbus_mapping_t* map, std::chrono::steady_clock::time_point start) {
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double pi = 3.14159265358979323846;
    const float temperature = static_cast<float>(20.0 + 5.0 * std::sin(2 * pi * t / 30.0));
    uint32_t bits;
    std::memcpy(&bits, &temperature, sizeof bits);
    const uint16_t values[4] = {static_cast<uint16_t>(t * 2),
                                static_cast<uint16_t>(500 + 500 * std::sin(2 * pi * t / 10.0)),
                                static_cast<uint16_t>(bits & 0xFFFF),
                                static_cast<uint16_t>(bits >> 16)};
    for (int i = 0; i < 4 && i < map->nb_registers; ++i) {
        map->tab_registers[i] = values[i];
        map->tab_input_registers[i] = values[i];
    }
    if (map->nb_bits > 0 && map->nb_input_bits > 0) {
        map->tab_bits[0] = static_cast<uint8_t>(static_cast<long>(t) % 2);
        map->tab_input_bits[0] = map->tab_bits[0];
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int size = 65536;
    int delayFirstMs = 0;
    bool wrongIdFirst = false;
    bool animate = false;
    unsigned lifetime = 120;
    std::string ready, hold;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--wrong-id-first" || arg == "--animate") {
            (arg == "--animate" ? animate : wrongIdFirst) = true;
            continue;
        }
        if (i + 1 >= argc) {
            break;
        }
        const std::string value = argv[++i];
        if (arg == "--port") {
            port = static_cast<int>(ParseNumber(value));
        } else if (arg == "--ready") {
            ready = value;
        } else if (arg == "--size") {
            size = static_cast<int>(ParseNumber(value));
        } else if (arg == "--hold") {
            hold = value;
        } else if (arg == "--delay-first") {
            delayFirstMs = static_cast<int>(ParseNumber(value));
        } else if (arg == "--lifetime") {
            lifetime = static_cast<unsigned>(ParseNumber(value));
        }
    }
    if (port <= 0) {
        std::fprintf(stderr, "usage: tx_modbus_tcp_server --port N ...\n");
        return 2;
    }
    alarm(lifetime);  // never outlives a test that forgot it
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* map = modbus_mapping_new(size, size, size, size);
    if (ctx == nullptr || map == nullptr) {
        return 1;
    }
    if (!hold.empty()) {
        Preset(map, hold);
    }
    const int listener = modbus_tcp_listen(ctx, 1);
    if (listener < 0) {
        std::fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    if (!ready.empty()) {
        if (FILE* f = std::fopen(ready.c_str(), "w")) {
            std::fclose(f);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    bool first = true;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        int listenerCopy = listener;
        if (modbus_tcp_accept(ctx, &listenerCopy) < 0) {
            return 1;
        }
        for (;;) {
            const int length = modbus_receive(ctx, query);
            if (length < 0) {
                break;  // the client went away: wait for the next one
            }
            if (length == 0) {
                continue;
            }
            if (first) {
                first = false;
                if (delayFirstMs > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delayFirstMs));
                }
                if (wrongIdFirst) {
                    query[0] ^= 0x5A;  // the reply copies the request's transaction id
                }
            }
            if (animate) {
                Animate(map, start);
            }
            if (modbus_reply(ctx, query, length, map) < 0) {
                break;
            }
        }
        modbus_close(ctx);
    }
}
