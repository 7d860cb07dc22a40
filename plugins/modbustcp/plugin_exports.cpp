// Exported entry points of the Modbus TCP plug-ins, bound to the stream socket that the server
// connected. Built twice: TX_ModbusTCP_Ostrel speaks MBAP; TX_ModbusRTUoverTCP_Ostrel (with
// MODBUSTCP_RTU_FRAMING) sends RTU frames with their checksum through serial-to-Ethernet
// gateways. A protocol definition names one or the other, so the driver's protocol decides.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "plugins/modbustcp/modbus_tcp.h"

namespace {

// What the plug-in keeps of one port block between calls; its lock is held through each whole
// call on the connection.
struct PortState {
    std::mutex lock;
    modbustcp::Connection connection;
};

// The driver object: lives from library load to unload. States are never freed before unload,
// so a call never loses the state it works with.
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

NetPortBlock* OpenBlock(void* port) {
    if (port == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<NetPortBlock*>(port);
    return block->Open == nullptr || block->Socket < 0 ? nullptr : block;
}

#ifdef MODBUSTCP_RTU_FRAMING
int Read(modbustcp::Connection& c, modbustcp::StreamSocket& socket, const DeviceRecord& device,
         TagList* tags, TagUpdateCallback callback) {
    modbustcp::RtuStreamPort port(c, socket);
    const int result = modbusrtu::ReadTagList(port, device, tags, callback);
    return socket.Lost() ? 2 : result;
}

HRESULT Write(modbustcp::Connection& c, modbustcp::StreamSocket& socket, const DeviceRecord& device,
              const TagRecord& tag) {
    modbustcp::RtuStreamPort port(c, socket);
    return modbusrtu::WriteTagValue(port, device, tag);
}
#else
int Read(modbustcp::Connection& c, modbustcp::StreamSocket& socket, const DeviceRecord& device,
         TagList* tags, TagUpdateCallback callback) {
    return modbustcp::ReadTagList(c, socket, device, tags, callback);
}

HRESULT Write(modbustcp::Connection& c, modbustcp::StreamSocket& socket, const DeviceRecord& device,
              const TagRecord& tag) {
    return modbustcp::WriteTagValue(c, socket, device, tag);
}
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) int ReadTags(void* port, DeviceRecord* device,
                                                               TagList* tags,
                                                               TagUpdateCallback callback) {
    NetPortBlock* block = OpenBlock(port);
    if (block == nullptr || device == nullptr || tags == nullptr || tags->Head == nullptr) {
        return 0;
    }
    PortState& state = TheDriver().StateOf(block);
    std::lock_guard<std::mutex> lock(state.lock);
    state.connection.Attach(block->Socket);
    modbustcp::StreamSocket socket(block->Socket, modbustcp::SocketTimeoutMs(block->Socket));
    return Read(state.connection, socket, *device, tags, callback);
}

extern "C" __attribute__((visibility("default"))) HRESULT WriteTag(void* port, DeviceRecord* device,
                                                                   TagRecord* tag) {
    NetPortBlock* block = OpenBlock(port);
    if (block == nullptr || device == nullptr || tag == nullptr) {
        return E_FAIL;
    }
    PortState& state = TheDriver().StateOf(block);
    std::lock_guard<std::mutex> lock(state.lock);
    state.connection.Attach(block->Socket);
    modbustcp::StreamSocket socket(block->Socket, modbustcp::SocketTimeoutMs(block->Socket));
    return Write(state.connection, socket, *device, *tag);
}
