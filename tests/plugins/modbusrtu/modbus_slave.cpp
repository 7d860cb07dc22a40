// A scriptable Modbus RTU slave built on libmodbus, the independent peer of the plug-in tests
// and benchmark. It serves one device, logs every request it receives as a line of hex bytes,
// and can answer requests with exceptions, a corrupted checksum, half a reply, silence or a
// reply from another station.
//
//   tx_modbus_slave --device PATH [--station N] [--log FILE] [--ready FILE]
//                   [--script ACTION,ACTION,...]
//                   [--hold ADDR=V,V,...] [--input-reg ADDR=V,...]
//                   [--coil ADDR=0101...] [--discrete ADDR=0101...]
//
// Actions apply to the requests in arrival order; after the script ends every request is
// answered normally. ACTION is one of: ok, exception:CODE, crc, half, silent, station (the
// reply names another station), short (a read reply one register short, checksum right).
// Values and addresses are decimal or 0x-prefixed hexadecimal.
#include <fcntl.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

unsigned long ParseNumber(const std::string& text) {
    return std::strtoul(text.c_str(), nullptr, 0);
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

uint16_t Crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        }
    }
    return crc;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Lets libmodbus build its reply into a pipe instead of the line, so that it can be altered.
std::vector<uint8_t> CaptureReply(modbus_t* ctx, int lineFd, const uint8_t* request, int length,
                                  modbus_mapping_t* mapping) {
    int fds[2];
    std::vector<uint8_t> reply;
    if (pipe(fds) != 0) {
        return reply;
    }
    modbus_set_socket(ctx, fds[1]);
    modbus_reply(ctx, request, length, mapping);
    modbus_set_socket(ctx, lineFd);
    close(fds[1]);
    uint8_t buffer[600];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        reply.insert(reply.end(), buffer, buffer + n);
    }
    close(fds[0]);
    return reply;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: tx_modbus_slave --device PATH [--station N] [--log FILE] [--ready FILE]\n"
                 "       [--script ACTIONS] [--hold A=V,..] [--input-reg A=V,..] [--coil A=0101]"
                 " [--discrete A=0101]\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string device, logPath, readyPath;
    int station = 1;
    std::vector<std::string> script;
    modbus_mapping_t* mapping = modbus_mapping_new(0x10000, 0x10000, 0x10000, 0x10000);
    if (mapping == nullptr) {
        std::fprintf(stderr, "cannot allocate the register map\n");
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--device") {
            device = value;
        } else if (option == "--station") {
            station = static_cast<int>(ParseNumber(value));
        } else if (option == "--log") {
            logPath = value;
        } else if (option == "--ready") {
            readyPath = value;
        } else if (option == "--script") {
            script = Split(value, ',');
        } else if (option == "--hold" || option == "--input-reg" || option == "--coil" ||
                   option == "--discrete") {
            const size_t eq = value.find('=');
            if (eq == std::string::npos) {
                Usage();
                return 2;
            }
            size_t address = ParseNumber(value.substr(0, eq));
            const std::string items = value.substr(eq + 1);
            if (option == "--hold" || option == "--input-reg") {
                uint16_t* table =
                    option == "--hold" ? mapping->tab_registers : mapping->tab_input_registers;
                for (const std::string& item : Split(items, ',')) {
                    table[address++ & 0xFFFF] = static_cast<uint16_t>(ParseNumber(item));
                }
            } else {
                uint8_t* table = option == "--coil" ? mapping->tab_bits : mapping->tab_input_bits;
                for (char c : items) {
                    table[address++ & 0xFFFF] = c == '1' ? 1 : 0;
                }
            }
        } else {
            Usage();
            return 2;
        }
    }
    if (device.empty()) {
        Usage();
        return 2;
    }

    modbus_t* ctx = modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, station) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", device.c_str(), modbus_strerror(errno));
        return 1;
    }
    const int lineFd = modbus_get_socket(ctx);
    FILE* log = logPath.empty() ? stdout : std::fopen(logPath.c_str(), "w");
    if (log == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", logPath.c_str());
        return 1;
    }
    if (!readyPath.empty()) {
        FILE* ready = std::fopen(readyPath.c_str(), "w");
        if (ready != nullptr) {
            std::fclose(ready);
        }
    }

    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    size_t served = 0;
    for (;;) {
        const int length = modbus_receive(ctx, request);
        if (length == 0) {
            continue;  // addressed to another station
        }
        if (length < 0) {
            if (errno == EBADF || errno == EIO) {
                break;
            }
            continue;  // a damaged request: libmodbus flushed it
        }
        for (int i = 0; i < length; ++i) {
            std::fprintf(log, i ? " %02X" : "%02X", request[i]);
        }
        std::fputc('\n', log);
        std::fflush(log);

        const std::string action = served < script.size() ? script[served] : "ok";
        ++served;
        if (action == "ok") {
            modbus_reply(ctx, request, length, mapping);
        } else if (action.rfind("exception:", 0) == 0) {
            modbus_reply_exception(ctx, request,
                                   static_cast<unsigned>(ParseNumber(action.substr(10))));
        } else if (action == "silent") {
            // no answer at all
        } else {
            std::vector<uint8_t> reply = CaptureReply(ctx, lineFd, request, length, mapping);
            if (reply.size() < 4) {
                continue;
            }
            if (action == "crc") {
                reply.back() ^= 0x5A;
            } else if (action == "half") {
                reply.resize(reply.size() / 2);
            } else if (action == "station" || action == "short") {
                if (action == "station") {
                    reply[0] = static_cast<uint8_t>(reply[0] + 1);
                } else if (reply.size() >= 7) {
                    // One register less than asked for, with a matching byte count.
                    reply[2] = static_cast<uint8_t>(reply[2] - 2);
                    reply.erase(reply.end() - 4, reply.end() - 2);
                }
                const uint16_t crc = Crc16(reply.data(), reply.size() - 2);
                reply[reply.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
                reply[reply.size() - 1] = static_cast<uint8_t>(crc >> 8);
            }
            WriteAll(lineFd, reply.data(), reply.size());
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
    modbus_mapping_free(mapping);
    return 0;
}
