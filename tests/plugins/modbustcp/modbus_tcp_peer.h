// Helpers of the Modbus TCP plug-in tests and benchmark: the built plug-ins loaded by path, a
// server process on a free loopback port, and a connected socket in the port block the way the
// server's network link fills it.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/plugin/plugin_api.h"
#include "tests/support/test_support.h"

namespace modbustcptest {

inline std::string BinDir() {
    const char* bin = std::getenv("TX_BUILD_BIN");
    if (bin != nullptr) {
        return bin;
    }
    const std::string self = tx::test::SelfExe();
    return self.substr(0, self.rfind('/')) + "/../bin";
}

// Folder of the test programs (tx_modbus_tcp_server) and the source folder of the Python peer.
inline std::string HelperDir() {
    const std::string self = tx::test::SelfExe();
    return self.substr(0, self.rfind('/'));
}

// A plug-in of bin/PlugIns, loaded as the server loads it.
class Plugin {
public:
    explicit Plugin(const std::string& name) {
        module_ = dlopen((BinDir() + "/PlugIns/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module_ != nullptr) {
            readTags = reinterpret_cast<ReadTagsFn>(dlsym(module_, "ReadTags"));
            writeTag = reinterpret_cast<WriteTagFn>(dlsym(module_, "WriteTag"));
        }
    }
    ~Plugin() {
        if (module_ != nullptr) {
            dlclose(module_);
        }
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    bool ok() const { return readTags != nullptr && writeTag != nullptr; }

    ReadTagsFn readTags = nullptr;
    WriteTagFn writeTag = nullptr;

private:
    void* module_ = nullptr;
};

// A server process listening on 127.0.0.1:port; ready() once it accepts connections.
class Peer {
public:
    // `argv` gets the port where it holds "{port}" and the ready file where it holds "{ready}".
    Peer(std::vector<std::string> argv, int port) : port_(port) {
        const std::string readyFile = dir_.file("ready");
        for (std::string& arg : argv) {
            if (arg == "{port}") {
                arg = std::to_string(port);
            } else if (arg == "{ready}") {
                arg = readyFile;
            }
        }
        child_ = std::make_unique<tx::test::ChildProcess>(argv);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            if (access(readyFile.c_str(), F_OK) == 0) {
                ready_ = true;
                break;
            }
            if (child_->wait(std::chrono::milliseconds(10)).has_value()) {
                break;
            }
        }
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string output() { return child_->output(); }
    void Stop() { child_->kill(); }

private:
    tx::test::TempDir dir_;
    int port_;
    std::unique_ptr<tx::test::ChildProcess> child_;
    bool ready_ = false;
};

// The libmodbus server program: beside the tests, or in the build's tests folder for the
// benchmark.
inline std::string ServerProgram() {
    const std::string beside = HelperDir() + "/tx_modbus_tcp_server";
    return access(beside.c_str(), X_OK) == 0 ? beside : BinDir() + "/../tests/tx_modbus_tcp_server";
}

inline std::unique_ptr<Peer> LibmodbusPeer(int port, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{ServerProgram(), "--port",     "{port}", "--ready",
                                  "{ready}",       "--lifetime", "120"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<Peer>(argv, port);
}

// The Python server; `framing` is "tcp" or "rtu"; `hold` presets registers ("ADDR=V,V").
inline std::unique_ptr<Peer> PythonPeer(int port, const std::string& framing,
                                        const std::string& hold = "0=0") {
    return std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/python3",
                                 TX_MODBUSTCP_TEST_SOURCE_DIR "/pymodbus_server.py", "{port}",
                                 "{ready}", framing, hold},
        port);
}

// The port block of a TCP driver, connected as the server's network link connects it, with a
// receive time-out on the socket.
class Connection {
public:
    Connection(int port, int timeoutMs) : port_(port), timeoutMs_(timeoutMs) { Connect(); }
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closes and connects again, as the server does after a plug-in returned 2.
    bool Connect() {
        Close();
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(s);
            return false;
        }
        timeval tv{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        block.Socket = s;
        block.Open = &block.Socket;
        block.Reconnect = FALSE;
        return true;
    }
    void Close() {
        if (block.Open != nullptr) {
            ::close(block.Socket);
        }
        block.Open = nullptr;
        block.Socket = -1;
    }

    NetPortBlock block{nullptr, FALSE, -1, {}};

private:
    int port_;
    int timeoutMs_;
};

}  // namespace modbustcptest
