// Diagnostics of devices and drivers. While a driver's Statistics switch is on, each of its
// devices counts its exchanges and publishes them as read-only tags DEVICE._Statistics.NAME;
// the counts come from the plug-in's optional TakeStatistics export, or, without it, from what
// the engine sees of each poll step. While a driver's FrameLog switch is on, its plug-in logs
// every frame of the driver's port to a file named after the driver in the user's state folder.
//
// The engine calls BeforePoll and AfterPoll on the driver's worker around each poll step, with
// ModelLock held; the statistics tags are not model tags (not saved, exported or counted).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "server/io/engine.h"

// Where the statistics tags are published; the OPC bridge installs itself. Item IDs are server
// text (ANSI code page).
class StatisticsPublisher {
public:
    virtual ~StatisticsPublisher() = default;
    // A new read-only tag with its first value; its handle, 0 when it could not be created.
    virtual DWORD CreateStatisticsTag(const std::string& itemId, const VARIANT& value,
                                      WORD quality) = 0;
    virtual void RenameStatisticsTag(DWORD handle, const std::string& itemId) = 0;
    virtual void RemoveStatisticsTag(DWORD handle) = 0;
};

namespace statistics {

// The branch below each device, and the tags in it.
constexpr const char* kBranch = "_Statistics";
enum Counter {
    kRequests,          // VT_UI4: requests sent (plug-in), or poll exchanges (engine)
    kAnswers,           // VT_UI4: answers, or exchanges with at least one good tag
    kFailures,          // VT_UI4: failed exchanges, whatever the cause, and polls of a closed port
    kTimeouts,          // VT_UI4: no complete answer within the time-out (plug-in only)
    kCrcErrors,         // VT_UI4: answers with a wrong checksum (plug-in only)
    kExceptions,        // VT_UI4: exception replies (plug-in only)
    kLastError,         // VT_BSTR: the last failure's text
    kLastResponseTime,  // VT_R8: ms from request to answer of the last answer
    kMeanResponseTime,  // VT_R8: mean of all answers, ms
    kDemoted,           // VT_BOOL: the device is demoted
    kCounterCount
};
const char* CounterName(Counter counter);
VARTYPE CounterType(Counter counter);

// Quality of a count that only the plug-in knows, when it does not tell: bad, out of service.
constexpr WORD kQualityNotCounted = 0x1C;

// The frame log file of a driver: $XDG_STATE_HOME (else ~/.local/state) + "/tarvex/framelogs/"
// + the driver's name reduced to letters, digits, "-" and "_" (other bytes become "_", and then
// a hash of the full name keeps two such names apart) + ".log". Empty when no folder is known.
std::string FrameLogPath(const std::string& driverName);
// Size cap of a frame log file before it is rotated.
constexpr DWORD kFrameLogCap = 1024 * 1024;

void SetPublisher(StatisticsPublisher* publisher);

// Publishes, renames or removes the device's statistics tags as the driver's switch and the
// device's name require, and switches the driver's frame log in its plug-in.
void BeforePoll(ODevice& device, const DriverBinding& binding);
// Counts the poll step's read of `tags`, which took `elapsed`, and publishes the new values.
void AfterPoll(ODevice& device, const DriverBinding& binding, const TagList& tags,
               std::chrono::steady_clock::duration elapsed);

}  // namespace statistics
