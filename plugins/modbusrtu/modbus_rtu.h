// Modbus RTU master core of the TX_ModbusRTU_Ostrel plug-in: checksum, exchange frame, area
// table, batching of tag lists, decoding and encoding of values, and the read and write
// operations over an abstract port. The exported entry points bind it to the serial handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
constexpr WORD kQualityConfigError = 0x0004;    // bad, configuration error
constexpr WORD kQualityDeviceFailure = 0x000C;  // bad, device failure
constexpr WORD kQualityLastUsable = 0x0044;     // uncertain, last usable value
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
// address and value (functions 5, 6 and 22) or of address and quantity (function 16).
bool AnswersRequest(const RequestHead& request, const Frame& response);

// Quality of the tags of a batch that the device refused with exception `code`: bad
// configuration for codes 1 to 3 (the request names what the device does not have), device
// failure for 4, uncertain last usable value for 5 and 6 (the device is busy), communication
// failure otherwise.
WORD ExceptionQuality(BYTE code);
// The name of an exception code, for the log.
const char* ExceptionName(BYTE code);

// The line's silence between frames: 3.5 characters at the line settings (start bit, data bits,
// parity bit when parity is not 0, stop bits as the system code 0 one, 1 one and a half, 2 two),
// and never less than kMinSilenceMicroseconds.
constexpr DWORD kMinSilenceMicroseconds = 5000;
DWORD SilenceMicroseconds(DWORD baud, BYTE dataBits, BYTE parity, BYTE stopBits);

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

// How one exchange ended, for the diagnostics.
enum class ExchangeResult {
    Answer,     // the response answered the request
    Timeout,    // nothing, or not all of a response, arrived within the time-out
    Checksum,   // a response with a wrong checksum
    Exception,  // an exception reply of the station
    Other,      // the send failed, or the response was foreign, late, malformed or too long
};

struct ExchangeReport {
    BYTE station = 0;
    ExchangeResult result = ExchangeResult::Answer;
    DWORD responseMicros = 0;  // send to the last byte of the response, for an answer
    std::string error;         // what went wrong, for a failure
};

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
    // Number of received bytes waiting to be read.
    virtual DWORD InputWaiting() = 0;
    // Writes one line to the plug-in's log; without a log the line is dropped.
    virtual void Log(const std::string& line) { (void)line; }
    // Counts one exchange; without diagnostics the report is dropped.
    virtual void Count(const ExchangeReport& report) { (void)report; }
    // Records the bytes of one frame that went out (`sent`) or came in; an empty incoming
    // frame means that nothing arrived. Without a frame log they are dropped.
    virtual void LogFrame(bool sent, const BYTE* data, DWORD size) {
        (void)sent;
        (void)data;
        (void)size;
    }

    // The line's silence between frames (SilenceMicroseconds of the port's settings).
    DWORD silenceMicroseconds = kMinSilenceMicroseconds;
    // Set until the first exchange and after a failed one: a late or partial answer may still
    // be arriving. The next exchange then waits until the line has been silent for one silence
    // interval, discarding what arrives, and takes its answer only when no byte follows it.
    bool lineSuspect = true;
};

enum class Outcome {
    Answer,     // the response answers the request
    Exception,  // a well-formed exception reply from the station; the code is data[2]
    Failed,     // nothing, or nothing that answers this request, came back
};

// Sends the request in `frame` and receives the response into it. A late, foreign, corrupt or
// incomplete response fails the exchange and marks the line suspect; an exception reply is
// logged and leaves the line clean.
Outcome Exchange(PortIo& port, Frame& frame);

// Keeps a log from repeating itself: a line is admitted when it was not admitted within the
// last `quietMs` milliseconds. Remembers the last few distinct lines.
class RepeatFilter {
public:
    explicit RepeatFilter(uint64_t quietMs = 60000) : quietMs_(quietMs) {}
    bool Admit(const std::string& line, uint64_t nowMs);

private:
    struct Entry {
        std::string line;
        uint64_t at;
    };
    static constexpr size_t kRemembered = 16;
    uint64_t quietMs_;
    std::vector<Entry> recent_;
};

// Exchange counts per station of one port since they were last taken. Not thread-safe: the
// owner orders calls.
class StationCounters {
public:
    void Count(const ExchangeReport& report);
    // Moves the counts of `station` into `out` (which the caller zeroed, Size set) and clears
    // them; false when nothing was counted for the station.
    bool Take(BYTE station, ExchangeStatistics& out);

private:
    struct Counts {
        DWORD requests = 0, answers = 0, timeouts = 0, crcErrors = 0, exceptions = 0, other = 0;
        DWORD lastResponseMicros = 0;
        uint64_t responseMicrosTotal = 0;
        std::string lastError;
    };
    Counts stations_[256];
    bool counted_[256] = {};
};

// Raw frame log of one port: one line per frame, "<UTC time> TX|RX <hex bytes>", appended to
// a file that is rotated to "<path>.1" before it would pass its size cap. Not thread-safe: the
// owner orders calls.
class FrameLog {
public:
    static constexpr DWORD kDefaultCap = 1024 * 1024;
    static constexpr DWORD kMinCap = 4096;

    FrameLog() = default;
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;
    ~FrameLog() { Close(); }

    // Opens `path` for appending (created with mode 0600; a symbolic link is refused). A cap
    // of 0 takes kDefaultCap, a smaller one than kMinCap is raised to it. False when the file
    // cannot be opened; the log is then closed.
    bool Open(const std::string& path, DWORD capBytes);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }

    // Appends one line for the frame; `utcMicros` is the time since the Unix epoch.
    void Write(bool sent, const BYTE* data, DWORD size, uint64_t utcMicros);
    // The line Write appends, without rotation (for tests and the fuzz seeds).
    static std::string FormatLine(bool sent, const BYTE* data, DWORD size, uint64_t utcMicros);

private:
    bool Rotate();

    int fd_ = -1;
    std::string path_;
    uint64_t size_ = 0;
    DWORD cap_ = kDefaultCap;
};

// The operations behind the exports.
int ReadTagList(PortIo& port, const DeviceRecord& device, TagList* tags,
                TagUpdateCallback callback);
HRESULT WriteTagValue(PortIo& port, const DeviceRecord& device, const TagRecord& tag);

}  // namespace modbusrtu
