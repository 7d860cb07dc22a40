// Modbus RTU master core of the TX_ModbusRTU_Ostrel plug-in: checksum, exchange frame, area
// table, batching of tag lists, decoding and encoding of values, and the read and write
// operations over an abstract port. The exported entry points bind it to the serial handle.
#pragma once

#include "platform/types/variant.h"
#include "platform/types/wintypes.h"
#include "server/plugin/plugin_api.h"

namespace modbusrtu {

// Largest step between neighbouring tag addresses that still shares a request.
constexpr WORD kMaxAddressStep = 25;
// A batch ends before a tag that would reach this many units past the first tag's address.
constexpr DWORD kMaxBatchSpan = 60;
// Storage of one exchange frame, and the most bytes a response may take.
constexpr DWORD kFrameCapacity = 1024;
constexpr DWORD kMaxResponse = 512;
// Function 16 carries at most this many registers.
constexpr DWORD kMaxWriteRegisters = 123;

constexpr WORD kQualityGood = 0x00C0;
constexpr WORD kQualityCommFailure = 0x0018;
constexpr WORD kOptionSquareRoot = 0x0080;

// CRC-16 of Modbus RTU: reflected polynomial 0xA001, initial 0xFFFF, no final inversion.
WORD Crc16(const BYTE* data, size_t size, WORD crc = 0xFFFF);

// One of the thirteen memory areas of the controller.
struct Area {
    BYTE readFunction;   // 0: none
    BYTE writeFunction;  // 5 for bits, 6 (or 16/22) for registers, 0: read only
    WORD base;           // added to the tag address, wrapping at 16 bits
    bool bits;           // bit area (counts in bits) or register area
};
// The area of a RegID, or null when the code is outside 1 to 13.
const Area* FindArea(WORD regId);

enum class FrameState { Empty, Complete, Invalid, Exception };

// Request or response bytes of one exchange; lives on the caller's stack.
struct Frame {
    BYTE data[kFrameCapacity];
    DWORD length = 0;
    FrameState state = FrameState::Empty;
    WORD crc = 0xFFFF;
    DWORD dataStart = 0;  // valid response: offset of the first data byte
    BYTE byteCount = 0;   // valid response: third byte

    void Reset();
    void Append(BYTE b);
    void Append(const BYTE* bytes, DWORD count);
    void AppendWord(WORD w) {
        Append(static_cast<BYTE>(w >> 8));
        Append(static_cast<BYTE>(w & 0xFF));
    }
    // Appends the running checksum, low byte first, and marks the request complete.
    void FinishRequest();
};

// How many more bytes a response needs before it is complete: 0 when it is complete now,
// otherwise the number of bytes to ask for next (exact once the length is known). Function
// codes whose responses are never complete ask for what the frame may still take.
DWORD BytesStillNeeded(const BYTE* data, DWORD length);

// Checks a complete response: sets state to Invalid (shorter than 4 bytes or wrong checksum),
// Exception (bit 7 of the function code) or Complete with dataStart/byteCount filled.
void CheckResponse(Frame& frame);

// Length of a tag in units of its area (bits or registers).
DWORD TagUnits(const TagRecord& tag, const Area& area);

// Decodes one tag from the data bytes of a read response (`size` bytes after the byte count).
// `offset` is in area units from the first address of the request. Returns false, leaving
// `out` untouched, when the tag's bytes lie beyond the data or its type cannot hold a value.
bool DecodeValue(const BYTE* data, DWORD size, DWORD offset, const TagRecord& tag, const Area& area,
                 bool wordSwap, VARIANT* out);

// Raw to engineering conversion, in place; the value becomes VT_R8. A value that does not
// convert to a double is left as it is.
void ScaleToEngineering(const TagRecord& tag, VARIANT* value);

// Engineering to raw conversion for a write: converts `value` in place to the raw value in the
// tag's TypeID. Fails when the value does not convert.
HRESULT ScaleToRaw(const TagRecord& tag, VARIANT* value);

// Builds the write request for `value` (already raw) into `frame`. Fails, leaving nothing to
// send, for read-only or unknown areas and values the area cannot take.
bool BuildWriteRequest(BYTE station, const TagRecord& tag, const VARIANT& value, bool wordSwap,
                       Frame& frame);

// Builds the read request of a batch.
void BuildReadRequest(BYTE station, const Area& area, WORD firstAddr, WORD quantity, Frame& frame);

// The link a master talks through. Each call is one system call on the port.
class PortIo {
public:
    virtual ~PortIo() = default;
    // Writes up to `size` bytes; false when the call failed.
    virtual bool Write(const BYTE* data, DWORD size, DWORD* written) = 0;
    // Reads up to `size` bytes, bounded by the port's time-outs; false when the call failed.
    virtual bool Read(BYTE* data, DWORD size, DWORD* read) = 0;
    // Discards input that is waiting on the port.
    virtual void PurgeInput() = 0;

    // Set until the first exchange and after a failed one: a late or partial answer may still
    // be arriving, and it is discarded before the next request.
    bool inputMayBeStale = true;
};

// Sends the request in `frame` and receives the response into it. Returns true for a valid
// response (state Complete, checksum right) from the station and function of the request.
bool Exchange(PortIo& port, Frame& frame);

// The operations behind the exports.
int ReadTagList(PortIo& port, const DeviceRecord& device, TagList* tags,
                TagUpdateCallback callback);
HRESULT WriteTagValue(PortIo& port, const DeviceRecord& device, const TagRecord& tag);

}  // namespace modbusrtu
