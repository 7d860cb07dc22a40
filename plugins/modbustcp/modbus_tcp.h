// Modbus TCP master of the TX_ModbusTCP_Ostrel plug-in: MBAP framing with a transaction id
// checked on every answer, several requests in flight on one connection, and bounded I/O on
// the stream socket that the server connected. The same socket layer carries RTU frames for
// serial-to-Ethernet gateways (TX_ModbusRTUoverTCP_Ostrel), through the RTU master.
#pragma once

#include <chrono>
#include <cstdint>

#include "plugins/modbus/modbus_codec.h"
#include "plugins/modbusrtu/modbus_rtu.h"

namespace modbustcp {

using Clock = std::chrono::steady_clock;

// Answer time-out when the server set no receive time-out on the socket.
constexpr DWORD kDefaultTimeoutMs = 1000;
// MBAP header: transaction id, protocol id 0, length of what follows, unit id.
constexpr DWORD kMbapHeader = 7;
// Longest ADU: the header and a PDU of at most 253 bytes.
constexpr DWORD kMaxAdu = kMbapHeader + 253;
// Requests in flight on one connection at most, whatever the device asks for.
constexpr DWORD kMaxInFlight = 16;

// The answer time-out of a socket: its receive time-out when one is set, else the default.
DWORD SocketTimeoutMs(int socket);

// Bounded I/O on one connected stream socket during one call. Every wait ends at a deadline;
// a peer that closed the connection or a socket error marks the link lost.
class StreamSocket {
public:
    StreamSocket(int socket, DWORD timeoutMs) : socket_(socket), timeoutMs_(timeoutMs) {}

    // Sends all bytes within the time-out; false (and lost when the socket failed) otherwise.
    bool Send(const BYTE* data, DWORD size);
    // Waits until `deadline` for bytes and reads what is there, up to `size`. Returns the
    // number read; 0 when the deadline passed or the link was lost.
    DWORD Receive(BYTE* data, DWORD size, Clock::time_point deadline);
    // Bytes that have arrived and wait to be read.
    DWORD Waiting() const;
    // Reads and drops whatever has arrived, without waiting.
    void Discard();

    // With several requests in flight, every received segment is acknowledged at once.
    void SetQuickAck(bool on) { quickAck_ = on; }

    bool Lost() const { return lost_; }
    Clock::time_point Deadline() const {
        return Clock::now() + std::chrono::milliseconds(timeoutMs_);
    }

private:
    int socket_;
    DWORD timeoutMs_;
    bool lost_ = false;
    bool quickAck_ = false;
};

// What the plug-in keeps of one connection between calls.
struct Connection {
    // The socket as the system knows it (its inode), so that a new connection is told apart
    // from the old one even when it gets the same descriptor number.
    uint64_t socketId = 0;
    WORD nextTransaction = 1;
    // Received bytes that do not yet form a whole ADU; they belong to the next answer.
    BYTE pending[2 * kMaxAdu];
    DWORD pendingLength = 0;
    // The stream lost its framing: the server must connect again before the next exchange.
    bool broken = false;
    // RTU framing: a late or partial answer may still be arriving.
    bool lineSuspect = true;

    // Starts afresh when the server connected a new socket.
    void Attach(int socket);
};

// Encodes the MBAP ADU of a request built as an RTU frame (station, PDU, checksum): the
// checksum is dropped and the station becomes the unit id. Returns the ADU's length.
DWORD EncodeAdu(WORD transaction, const modbus::Frame& request, BYTE* out);

enum class AduParse {
    NeedMore,  // the bytes are the start of an ADU
    Whole,     // an ADU of `*aduLength` bytes starts the bytes
    Corrupt,   // no ADU can start here: protocol id not 0 or a length out of range
};
// Looks at the start of received bytes.
AduParse ParseAdu(const BYTE* data, DWORD length, WORD* transaction, DWORD* aduLength);

// Turns a whole ADU into a checked response frame (unit id, PDU and the checksum the codec's
// checks expect), so that a TCP answer is checked exactly like an RTU one.
void FrameFromAdu(const BYTE* adu, DWORD length, modbus::Frame& frame);

// Reads the tag list over MBAP, with up to the device's requests in flight. Returns 0 when
// nothing could be done or the last request failed, 1 when it was answered, and 2 when the
// connection was lost or lost its framing (the server then connects again).
int ReadTagList(Connection& connection, StreamSocket& socket, const DeviceRecord& device,
                TagList* tags, TagUpdateCallback callback);
// Writes one tag over MBAP; S_OK only when the device's answer confirmed it.
HRESULT WriteTagValue(Connection& connection, StreamSocket& socket, const DeviceRecord& device,
                      const TagRecord& tag);

// The RTU master's port over a stream socket, for RTU frames through a gateway.
class RtuStreamPort final : public modbusrtu::PortIo {
public:
    RtuStreamPort(Connection& connection, StreamSocket& socket);
    ~RtuStreamPort() override { connection_.lineSuspect = lineSuspect; }

    bool Write(const BYTE* data, DWORD size, DWORD* written) override;
    bool Read(BYTE* data, DWORD size, DWORD* read) override;
    void PurgeInput() override { socket_.Discard(); }
    DWORD InputWaiting() override { return socket_.Waiting(); }

private:
    Connection& connection_;
    StreamSocket& socket_;
};

}  // namespace modbustcp
