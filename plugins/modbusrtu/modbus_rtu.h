// Modbus RTU master core of the TX_ModbusRTU_Ostrel plug-in: the request/response exchange with
// its line discipline, the read and write operations over an abstract port, and the
// diagnostics. The codec (frames, areas, batching, values) is the shared Modbus codec. The
// exported entry points bind the master to the serial handle; the RTU-over-TCP mode of the TCP
// plug-in binds it to a stream socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/modbus/modbus_codec.h"

namespace modbusrtu {

// The codec is shared with the other Modbus plug-ins.
using namespace modbus;

// The line's silence between frames: 3.5 characters at the line settings (start bit, data bits,
// parity bit when parity is not 0, stop bits as the system code 0 one, 1 one and a half, 2 two),
// and never less than kMinSilenceMicroseconds.
constexpr DWORD kMinSilenceMicroseconds = 5000;
DWORD SilenceMicroseconds(DWORD baud, BYTE dataBits, BYTE parity, BYTE stopBits);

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
