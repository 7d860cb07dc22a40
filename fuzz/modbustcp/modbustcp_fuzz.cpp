// Fuzz target for answer parsing of the Modbus TCP master: the input's first byte chooses the
// requests in flight, the rest is the byte stream a server sends, read through a real stream
// socket. It drives a pipelined read of a tag list of every table and a write through the MBAP
// framing, the transaction id matching, the checks and the decoding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "plugins/modbustcp/modbus_tcp.h"

namespace {

TagRecord Tag(WORD regId, WORD addr, VARTYPE type, WORD length, WORD sub = 0, BYTE shift = 0) {
    TagRecord tag;
    std::memset(&tag, 0, sizeof tag);
    tag.RegID = regId;
    tag.Addr = addr;
    tag.TypeID = type;
    tag.DataLength = length;
    tag.SubAddr = sub;
    tag.ShiftAddr = shift;
    tag.TagHandle = 1;
    return tag;
}

void Callback(DWORD, VARIANT*, WORD, FILETIME*) {}

// Runs `fn` with a socket whose peer has sent `data` and closed its side.
template <typename Fn>
void WithStream(const uint8_t* data, size_t size, Fn fn) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return;
    }
    int buffer = 1 << 20;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (size > 0) {
        (void)!::write(pair[0], data, size);
    }
    ::shutdown(pair[0], SHUT_WR);
    modbustcp::Connection connection;
    connection.Attach(pair[1]);
    modbustcp::StreamSocket socket(pair[1], 5);
    fn(connection, socket);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) {
        return 0;
    }
    DeviceRecord device;
    std::memset(&device, 0, sizeof device);
    device.IsPacket = TRUE;
    device.WordSwap = data[0] & 0x80;
    device.Address = 1 | ((data[0] % 17u) << 8) | (3u << 16);
    std::vector<TagRecord> tags = {
        Tag(modbus::kRegCoils, 0, VT_BOOL, 1),
        Tag(modbus::kRegCoils, 2, VT_UI2, 16),
        Tag(modbus::kRegDiscreteInputs, 5, VT_BOOL, 1),
        Tag(modbus::kRegHoldingRegisters, 0, VT_I2, 1),
        Tag(modbus::kRegHoldingRegisters, 1, VT_I8, 4, 0, modbus::kShiftLowByteFirst),
        Tag(modbus::kRegHoldingRegisters, 5, VT_BSTR, 12),
        Tag(modbus::kRegHoldingRegisters, 200, VT_R8, 4),
        Tag(modbus::kRegInputRegisters, 10, VT_BOOL, 1, 7),
        Tag(9, 3, VT_R4, 2),
    };
    std::vector<TagListNode> nodes(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        nodes[i] = {i + 1 < nodes.size() ? &nodes[i + 1] : nullptr, i > 0 ? &nodes[i - 1] : nullptr,
                    &tags[i]};
    }
    TagList list{nullptr, &nodes.front(), &nodes.back(), static_cast<DWORD>(nodes.size())};
    WithStream(data + 1, size - 1, [&](modbustcp::Connection& c, modbustcp::StreamSocket& s) {
        modbustcp::ReadTagList(c, s, device, &list, Callback);
    });
    TagRecord write = Tag(modbus::kRegHoldingRegisters, 0, VT_I4, 2);
    write.Value.vt = VT_I4;
    write.Value.lVal = 0x12345678;
    WithStream(data + 1, size - 1, [&](modbustcp::Connection& c, modbustcp::StreamSocket& s) {
        modbustcp::WriteTagValue(c, s, device, write);
    });
    for (TagRecord& tag : tags) {
        VariantClear(&tag.Value);
    }
    return 0;
}
