// Modbus codec shared by the driver plug-ins: checksum, frame, area tables, batching of tag
// lists into requests, decoding and encoding of every value type and word order, scaling, and
// the checks that tell whether a response answers its request. It knows nothing of the link:
// the RTU master sends its frames over a serial line or a TCP stream, the TCP master wraps the
// same station and PDU bytes in an MBAP header.
#pragma once

#include <cstdint>

#include "platform/types/variant.h"
#include "platform/types/wintypes.h"
#include "server/plugin/plugin_api.h"

namespace modbus {

// Largest step between neighbouring tag addresses that still shares a request (the thirteen
// areas of the controller family).
constexpr WORD kMaxAddressStep = 25;
// A batch ends before a tag that would reach this many units past the first tag's address.
constexpr DWORD kMaxBatchSpan = 60;
// Storage of one exchange frame, and the most bytes a response may take.
constexpr DWORD kFrameCapacity = 1024;
constexpr DWORD kMaxResponse = 512;
// Function 16 carries at most this many registers.
constexpr DWORD kMaxWriteRegisters = 123;
// Functions 3 and 4 read at most this many registers, functions 1 and 2 this many bits.
constexpr DWORD kMaxReadRegisters = 125;
constexpr DWORD kMaxReadBits = 2000;

constexpr WORD kQualityGood = 0x00C0;
constexpr WORD kQualityCommFailure = 0x0018;
constexpr WORD kQualityConfigError = 0x0004;    // bad, configuration error
constexpr WORD kQualityDeviceFailure = 0x000C;  // bad, device failure
constexpr WORD kQualityLastUsable = 0x0044;     // uncertain, last usable value
constexpr WORD kOptionSquareRoot = 0x0080;

// Register area codes of the standard Modbus address model, named after the usual 0x, 1x, 3x
// and 4x address prefixes. They lie outside the thirteen areas of the controller family.
constexpr WORD kRegCoils = 100;
constexpr WORD kRegDiscreteInputs = 101;
constexpr WORD kRegInputRegisters = 103;
constexpr WORD kRegHoldingRegisters = 104;

// ShiftAddr of a tag in a standard register table: the byte order within each register. 1, the
// value a tag has by default, is high byte first as the protocol sends them; 2 is low byte
// first. The device's word order still comes from WordSwap.
constexpr BYTE kShiftHighByteFirst = 1;
constexpr BYTE kShiftLowByteFirst = 2;

// CRC-16 of Modbus RTU: reflected polynomial 0xA001, initial 0xFFFF, no final inversion.
WORD Crc16(const BYTE* data, size_t size, WORD crc = 0xFFFF);

// One memory area: the thirteen of the controller family, or one of the four of the standard
// address model.
struct Area {
    BYTE readFunction;   // 0: none
    BYTE writeFunction;  // 5 for bits, 6 (or 16/22) for registers, 0: read only
    WORD base;           // added to the tag address, wrapping at 16 bits
    bool bits;           // bit area (counts in bits) or register area
    // Standard model: requests within the protocol's limits, the device's gap setting decides
    // which tags share a request, 64-bit integers, byte-swapped registers, multi-bit coils.
    bool standard = false;
};
// The area of a RegID, or null when the code names none.
const Area* FindArea(WORD regId);

// What the 32-bit station field of a device carries: the station (unit id) in its low byte;
// for the standard model the gap in area units that two tags may leave between them and still
// share a request in bits 16 to 23; for Modbus TCP the number of requests a device allows in
// flight in bits 8 to 15 (0 counts as 1). A plain station number carries gap 0 and one request.
inline BYTE StationOf(const DeviceRecord& device) {
    return static_cast<BYTE>(device.Address & 0xFF);
}
inline DWORD RequestsInFlightOf(const DeviceRecord& device) {
    const DWORD n = (device.Address >> 8) & 0xFF;
    return n == 0 ? 1 : n;
}
inline DWORD GapOf(const DeviceRecord& device) {
    return (device.Address >> 16) & 0xFF;
}

enum class FrameState { Empty, Complete, Invalid, Exception };

// Request or response bytes of one exchange (station, PDU, checksum); lives on the caller's
// stack.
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
// Exception (bit 7 of the function code, checksum right) or Complete with dataStart/byteCount
// filled.
void CheckResponse(Frame& frame);

// The first bytes of a request, kept while its frame receives the response: enough to tell
// whether a response answers it.
struct RequestHead {
    BYTE bytes[8] = {};
    DWORD length = 0;

    static RequestHead Of(const Frame& request);
    BYTE station() const { return bytes[0]; }
    BYTE function() const { return bytes[1]; }
    WORD address() const { return static_cast<WORD>(bytes[2] << 8 | bytes[3]); }
};

// True when a response checked Complete answers the request: same station and function, and
// for reads the byte count and length that the quantity asked for; for writes the echo of
// address and value (functions 5, 6 and 22) or of address and quantity (functions 15, 16).
bool AnswersRequest(const RequestHead& request, const Frame& response);

// Quality of the tags of a batch that the device refused with exception `code`: bad
// configuration for codes 1 to 3 (the request names what the device does not have), device
// failure for 4, uncertain last usable value for 5 and 6 (the device is busy), communication
// failure otherwise.
WORD ExceptionQuality(BYTE code);
// The name of an exception code, for the log.
const char* ExceptionName(BYTE code);

// Length of a tag in units of its area (bits or registers).
DWORD TagUnits(const TagRecord& tag, const Area& area);

// One request's share of a tag list: the nodes [first, end) and the quantity that covers them,
// in area units from the first tag's address. `area` is null when the first tag's RegID names
// no area.
struct Batch {
    TagListNode* first = nullptr;
    TagListNode* end = nullptr;
    const Area* area = nullptr;
    DWORD quantity = 0;
};

// The batch that starts at `first` (a node with a tag). With IsPacket the following tags of the
// same area join it while they keep the address order and, for the thirteen areas, while they
// stay within kMaxAddressStep of the previous tag and kMaxBatchSpan of the first; for the
// standard areas while the request stays within the protocol's read limit and the hole before
// the tag is no larger than the device's gap. A node without a tag ends the batch.
Batch NextBatch(const DeviceRecord& device, TagListNode* first);

// Whether a batch can be put on the wire: an area with a read function and a quantity that the
// area's function can carry.
bool BatchReadable(const Batch& batch);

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

// Stores the values of a batch from a valid read response into its tags: decoded, scaled when
// the tag asks for it, stamped `now`, quality good and reported through the callback when the
// tag is published. A tag that the response does not cover gets communication failure.
void StoreBatch(const Batch& batch, const Frame& response, bool wordSwap, const FILETIME& now,
                TagUpdateCallback callback);
// Sets `quality` on every tag of a batch.
void MarkBatch(const Batch& batch, WORD quality);

}  // namespace modbus
