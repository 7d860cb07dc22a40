// Exported entry points of the TX_ModbusRTU_Ostrel plug-in, bound to the serial handle that the
// server opened and configured.
#include <mutex>

#include "platform/serial/serial.h"
#include "plugins/modbusrtu/modbus_rtu.h"

namespace {

// The driver object: lives from library load to unload. Its lock is held around each single
// system call on a port, never around a whole exchange.
struct Driver {
    std::mutex portLock;
};

Driver& TheDriver() {
    static Driver driver;
    return driver;
}

class SerialPortIo final : public modbusrtu::PortIo {
public:
    explicit SerialPortIo(HANDLE handle) : handle_(handle) {}

    bool Write(const BYTE* data, DWORD size, DWORD* written) override {
        std::lock_guard<std::mutex> lock(TheDriver().portLock);
        return WriteFile(handle_, data, size, written, nullptr) != FALSE;
    }
    bool Read(BYTE* data, DWORD size, DWORD* read) override {
        std::lock_guard<std::mutex> lock(TheDriver().portLock);
        return ReadFile(handle_, data, size, read, nullptr) != FALSE;
    }
    void PurgeInput() override {
        std::lock_guard<std::mutex> lock(TheDriver().portLock);
        PurgeComm(handle_, PURGE_RXCLEAR);
    }

private:
    HANDLE handle_;
};

HANDLE PortHandle(void* port) {
    if (port == nullptr) {
        return nullptr;
    }
    HANDLE handle = static_cast<SerialPortBlock*>(port)->Handle;
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ReadTags(void* port, DeviceRecord* device,
                                                               TagList* tags,
                                                               TagUpdateCallback callback) {
    HANDLE handle = PortHandle(port);
    if (handle == nullptr || device == nullptr) {
        return 0;
    }
    SerialPortIo io(handle);
    return modbusrtu::ReadTagList(io, *device, tags, callback);
}

extern "C" __attribute__((visibility("default"))) HRESULT WriteTag(void* port, DeviceRecord* device,
                                                                   TagRecord* tag) {
    HANDLE handle = PortHandle(port);
    if (handle == nullptr || device == nullptr || tag == nullptr) {
        return E_FAIL;
    }
    SerialPortIo io(handle);
    return modbusrtu::WriteTagValue(io, *device, *tag);
}
