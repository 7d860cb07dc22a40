// Exported entry points of the TX_ModbusRTU_Ostrel plug-in, bound to the serial handle that the
// server opened and configured.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/serial/serial.h"
#include "plugins/modbusrtu/modbus_rtu.h"

namespace {

// What the plug-in keeps of one port between calls. Its lock is held through each whole call
// on the port, so a device that waits out its time-out on one port never holds up another.
// The counters have a lock of their own, so that taking them never waits for the line.
struct PortState {
    std::mutex lock;
    HANDLE handle = nullptr;  // the handle of the last call; a new one starts on a suspect line
    bool lineSuspect = true;
    modbusrtu::RepeatFilter logFilter;
    modbusrtu::FrameLog frameLog;  // under lock
    std::mutex countersLock;
    modbusrtu::StationCounters counters;
};

// The driver object: lives from library load to unload. It holds one state per port block;
// states are never freed before unload, so a call never loses the state it works with.
class Driver {
public:
    PortState& StateOf(const void* block) {
        std::lock_guard<std::mutex> lock(mapLock_);
        std::unique_ptr<PortState>& state = ports_[block];
        if (!state) {
            state = std::make_unique<PortState>();
        }
        return *state;
    }

private:
    std::mutex mapLock_;
    std::unordered_map<const void*, std::unique_ptr<PortState>> ports_;
};

Driver& TheDriver() {
    static Driver driver;
    return driver;
}

uint64_t UtcMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The port's name as the project shows it, for log lines.
std::string PortName(const SerialPortBlock& block) {
    return "COM" + std::to_string(block.MoreThan10 ? block.ComNum : block.Ports + 1);
}

// One call's view of a port; the caller holds the port state's lock throughout.
class SerialPortIo final : public modbusrtu::PortIo {
public:
    SerialPortIo(const SerialPortBlock& block, PortState& state)
        : handle_(block.Handle), state_(state), name_(PortName(block)) {
        if (state_.handle != handle_) {
            state_.handle = handle_;  // reopened: what was known of the old handle is void
            state_.lineSuspect = true;
        }
        lineSuspect = state_.lineSuspect;
        DCB dcb;
        if (GetCommState(handle_, &dcb)) {
            silenceMicroseconds = modbusrtu::SilenceMicroseconds(dcb.BaudRate, dcb.ByteSize,
                                                                 dcb.Parity, dcb.StopBits);
        }
    }
    ~SerialPortIo() override { state_.lineSuspect = lineSuspect; }

    bool Write(const BYTE* data, DWORD size, DWORD* written) override {
        return WriteFile(handle_, data, size, written, nullptr) != FALSE;
    }
    bool Read(BYTE* data, DWORD size, DWORD* read) override {
        return ReadFile(handle_, data, size, read, nullptr) != FALSE;
    }
    void PurgeInput() override { PurgeComm(handle_, PURGE_RXCLEAR); }
    DWORD InputWaiting() override {
        DWORD errors = 0;
        COMSTAT stat{};
        return ClearCommError(handle_, &errors, &stat) ? stat.cbInQue : 0;
    }
    // The server has no log for plug-ins; lines go to its standard error, each repeated at most
    // once a minute.
    void Log(const std::string& line) override {
        if (state_.logFilter.Admit(line, NowMs())) {
            std::fprintf(stderr, "TX_ModbusRTU_Ostrel %s: %s\n", name_.c_str(), line.c_str());
            std::fflush(stderr);
        }
    }
    void Count(const modbusrtu::ExchangeReport& report) override {
        std::lock_guard<std::mutex> lock(state_.countersLock);
        state_.counters.Count(report);
    }
    void LogFrame(bool sent, const BYTE* data, DWORD size) override {
        state_.frameLog.Write(sent, data, size, UtcMicros());
    }

private:
    HANDLE handle_;
    PortState& state_;
    std::string name_;
};

SerialPortBlock* OpenBlock(void* port) {
    if (port == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<SerialPortBlock*>(port);
    return block->Handle == nullptr || block->Handle == INVALID_HANDLE_VALUE ? nullptr : block;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ReadTags(void* port, DeviceRecord* device,
                                                               TagList* tags,
                                                               TagUpdateCallback callback) {
    SerialPortBlock* block = OpenBlock(port);
    if (block == nullptr || device == nullptr) {
        return 0;
    }
    PortState& state = TheDriver().StateOf(block);
    std::lock_guard<std::mutex> lock(state.lock);
    SerialPortIo io(*block, state);
    return modbusrtu::ReadTagList(io, *device, tags, callback);
}

extern "C" __attribute__((visibility("default"))) HRESULT WriteTag(void* port, DeviceRecord* device,
                                                                   TagRecord* tag) {
    SerialPortBlock* block = OpenBlock(port);
    if (block == nullptr || device == nullptr || tag == nullptr) {
        return E_FAIL;
    }
    PortState& state = TheDriver().StateOf(block);
    std::lock_guard<std::mutex> lock(state.lock);
    SerialPortIo io(*block, state);
    return modbusrtu::WriteTagValue(io, *device, *tag);
}

extern "C" __attribute__((visibility("default"))) HRESULT TakeStatistics(
    void* port, const DeviceRecord* device, ExchangeStatistics* stats) {
    if (port == nullptr || device == nullptr || stats == nullptr ||
        stats->Size < offsetof(ExchangeStatistics, LastError) + sizeof stats->LastError) {
        return E_INVALIDARG;
    }
    const DWORD size = stats->Size;
    std::memset(stats, 0, sizeof *stats);
    stats->Size = size;
    PortState& state = TheDriver().StateOf(port);
    std::lock_guard<std::mutex> lock(state.countersLock);
    return state.counters.Take(static_cast<BYTE>(device->Address & 0xFF), *stats) ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT SetFrameLog(void* port, const char* path,
                                                                      DWORD maxBytes) {
    if (port == nullptr) {
        return E_INVALIDARG;
    }
    PortState& state = TheDriver().StateOf(port);
    std::lock_guard<std::mutex> lock(state.lock);
    if (path == nullptr || *path == '\0') {
        state.frameLog.Close();
        return S_OK;
    }
    return state.frameLog.Open(path, maxBytes) ? S_OK : E_FAIL;
}
