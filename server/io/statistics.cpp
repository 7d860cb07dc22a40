/*
 * Keeps exchange counts per device, shows them as tags, and passes a driver's frame log setting on
 * to its plug-in. BeforePoll creates or drops the device's counts, publishes the tags under the
 * device's current path and applies the log setting; AfterPoll then adds what the plug-in counted
 * or, without such a plug-in, what the tag qualities show, and sends out the values. The counts
 * hang on the device and the log record on the driver, so both last from one poll step to the
 * next. While the process-wide publisher pointer is null, no tag is created.
 */
#include "server/io/statistics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/types/codepage.h"
#include "platform/types/filetime.h"

namespace statistics {
namespace {

std::atomic<StatisticsPublisher*> g_publisher{nullptr};

struct CounterInfo {
    const char* name;
    VARTYPE type;
    bool pluginOnly;  // only a plug-in with TakeStatistics can tell
};

// The rows follow the order of the Counter enum, since name, type and quality are looked up by its
// value; a row out of place would mislabel tags and still compile.
constexpr CounterInfo kCounters[kCounterCount] = {
    {"Requests", VT_UI4, false},        {"Answers", VT_UI4, false},
    {"Failures", VT_UI4, false},        {"Timeouts", VT_UI4, true},
    {"CrcErrors", VT_UI4, true},        {"Exceptions", VT_UI4, true},
    {"LastError", VT_BSTR, false},      {"LastResponseTime", VT_R8, false},
    {"MeanResponseTime", VT_R8, false}, {"Demoted", VT_BOOL, false},
};

// The counts of one device and the handles of its published tags.
struct DeviceStatistics : EngineState {
    ~DeviceStatistics() override { Unpublish(); }

    void Unpublish() {
        StatisticsPublisher* publisher = g_publisher.load();
        for (DWORD& handle : handles) {
            if (handle != 0 && publisher)
                publisher->RemoveStatisticsTag(handle);
            handle = 0;
        }
        prefix.clear();
    }

    // The tag's current value; the caller clears it.
    VARIANT ValueOf(Counter counter, const ODevice& device) const {
        VARIANT v;
        VariantInit(&v);
        v.vt = CounterType(counter);
        switch (counter) {
            case kLastError: {
                std::u16string text = MultiByteToWide(lastError, CP_ACP);
                v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
                break;
            }
            case kLastResponseTime:
                v.dblVal = lastResponseMs;
                break;
            case kMeanResponseTime:
                // Before the first timed answer the mean reads 0 instead of dividing by zero;
                // three answers totalling 45 ms read 15.0.
                v.dblVal = timedAnswers ? totalResponseMs / static_cast<double>(timedAnswers) : 0.0;
                break;
            case kDemoted:
                v.boolVal = device.Demoted.load() ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            default:
                // Reached only by the counters that precede kLastError, for which counts has a
                // slot; a new counter behind it needs a case of its own.
                v.ulVal = counts[counter];
                break;
        }
        return v;
    }
    WORD QualityOf(Counter counter) const {
        // Time-outs, checksum errors and exceptions stay 0 when the engine does the counting; the
        // bad quality keeps clients from taking that 0 for a measured one.
        return kCounters[counter].pluginOnly && !pluginCounts ? kQualityNotCounted : 0xC0;
    }

    DWORD counts[kLastError] = {};
    std::string lastError;
    double lastResponseMs = 0.0;
    double totalResponseMs = 0.0;
    uint64_t timedAnswers = 0;
    bool pluginCounts = false;  // the plug-in hands over its own counts
    DWORD handles[kCounterCount] = {};
    std::string prefix;  // item ID prefix the tags were published under; empty: not published
};

// What the engine switched on in a driver's plug-in.
struct DriverDiagnostics : EngineState {
    const DriverPlugin* plugin = nullptr;
    void* port = nullptr;
    std::string path;  // empty: the log is off
};

void* PortOf(ODriver& driver, DWORD type) {
    switch (type) {
        case kProtocolSerial:
            return &driver.Serial.Block;
        case kProtocolTcp:
        case kProtocolUdp:
            return &driver.Net.Block;
        default:
            return nullptr;
    }
}

// Reads the handle under PortLock, as other threads close ports under it. A serial handle counts
// as closed both when null and when INVALID_HANDLE_VALUE.
bool LinkOpen(ODriver& driver, DWORD type) {
    std::lock_guard guard(driver.PortLock);
    if (type == kProtocolSerial)
        return driver.Serial.Block.Handle != nullptr &&
               driver.Serial.Block.Handle != INVALID_HANDLE_VALUE;
    return IsOpen(driver.Net);
}

// Existing tags are renamed rather than recreated, so their handles outlive a new device name. The
// prefix is recorded only once a publisher is there: until then each BeforePoll tries again,
// afterwards only a changed path leads here.
void Publish(DeviceStatistics& stats, const ODevice& device, const std::string& prefix) {
    StatisticsPublisher* publisher = g_publisher.load();
    if (!publisher)
        return;
    for (int i = 0; i < kCounterCount; ++i) {
        auto counter = static_cast<Counter>(i);
        std::string itemId = prefix + CounterName(counter);
        if (stats.handles[i] != 0) {
            publisher->RenameStatisticsTag(stats.handles[i], itemId);
            continue;
        }
        VARIANT v = stats.ValueOf(counter, device);
        stats.handles[i] = publisher->CreateStatisticsTag(itemId, v, stats.QualityOf(counter));
        VariantClear(&v);
    }
    stats.prefix = prefix;
}

void PublishValues(DeviceStatistics& stats, const ODevice& device) {
    FILETIME now;
    CoFileTimeNow(&now);
    for (int i = 0; i < kCounterCount; ++i) {
        if (stats.handles[i] == 0)
            continue;
        auto counter = static_cast<Counter>(i);
        VARIANT v = stats.ValueOf(counter, device);
        IoEngine::UpdateCallback(stats.handles[i], &v, stats.QualityOf(counter), &now);
        VariantClear(&v);
    }
}

// Runs before each poll step, so it first compares plug-in, port block and path with the record of
// the last switch and calls the plug-in only when one of them differs.
void SwitchFrameLog(ODriver& driver, const DriverBinding& binding) {
    const DriverPlugin* plugin = binding.Plugin;
    void* port = PortOf(driver, binding.Type);
    if (!plugin || !plugin->HasFrameLog() || !port)
        return;
    std::string want = driver.FrameLog ? FrameLogPath(driver.DriverName) : std::string();
    auto* applied = static_cast<DriverDiagnostics*>(driver.DiagnosticsState.get());
    if (applied && applied->plugin == plugin && applied->port == port && applied->path == want)
        return;
    // A log left on another port block or plug-in of this driver goes off first.
    if (applied && !applied->path.empty() && (applied->plugin != plugin || applied->port != port))
        applied->plugin->SetFrameLog(applied->port, nullptr, 0);
    if (!want.empty()) {
        std::error_code ec;
        std::filesystem::path folder = std::filesystem::path(want).parent_path();
        std::filesystem::create_directories(folder, ec);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    }
    // A driver's first switch also turns off a log that a former driver's block left behind.
    HRESULT hr = plugin->SetFrameLog(port, want.empty() ? nullptr : want.c_str(), kFrameLogCap);
    if (FAILED(hr) && !want.empty()) {
        std::fprintf(stderr, "tarvex: the frame log of driver %s cannot be written to %s\n",
                     driver.DriverName.c_str(), want.c_str());
        std::fflush(stderr);
    }
    auto record = std::make_unique<DriverDiagnostics>();
    record->plugin = plugin;
    record->port = port;
    record->path = std::move(want);  // a failed open is not retried every poll step
    // This frees the old record that applied points to, so it must stay after the last use of it.
    driver.DiagnosticsState = std::move(record);
}

// Adds what the plug-in counted since the last take.
void AddPluginCounts(DeviceStatistics& stats, const ExchangeStatistics& taken) {
    stats.counts[kRequests] += taken.Requests;
    stats.counts[kAnswers] += taken.Answers;
    stats.counts[kTimeouts] += taken.Timeouts;
    stats.counts[kCrcErrors] += taken.CrcErrors;
    stats.counts[kExceptions] += taken.Exceptions;
    // Failures is the sum over the causes: 2 time-outs, 1 checksum error and 1 other error add 4.
    stats.counts[kFailures] +=
        taken.Timeouts + taken.CrcErrors + taken.Exceptions + taken.OtherErrors;
    // A take without a new error text leaves the earlier one standing; the length is bounded
    // because the text may fill its array without a terminator.
    if (taken.LastError[0] != '\0')
        stats.lastError.assign(taken.LastError, strnlen(taken.LastError, sizeof taken.LastError));
    // Without an answer there is no new time to show. Two answers totalling 30000 microseconds,
    // the last taking 12000, set the last time to 12.0 ms and add 30.0 ms to the total.
    if (taken.Answers != 0) {
        stats.lastResponseMs = taken.LastResponseMicros / 1000.0;
        stats.totalResponseMs += static_cast<double>(taken.ResponseMicrosTotal) / 1000.0;
        stats.timedAnswers += taken.Answers;
    }
}

// Counts the poll step as the engine sees it: an exchange that gave at least one good tag is
// an answer.
void AddEngineCounts(DeviceStatistics& stats, const TagList& tags,
                     std::chrono::steady_clock::duration elapsed) {
    ++stats.counts[kRequests];
    WORD quality = 0;
    for (const TagListNode* node = tags.Head; node; node = node->Next) {
        quality = node->Tag->Quality;
        // The top two bits of the low byte carry the OPC quality class, so 0xD8 counts as good and
        // 0x40, uncertain, does not.
        if ((quality & 0xC0) == 0xC0) {
            ++stats.counts[kAnswers];
            stats.lastResponseMs = std::chrono::duration<double, std::milli>(elapsed).count();
            stats.totalResponseMs += stats.lastResponseMs;
            ++stats.timedAnswers;
            return;
        }
    }
    ++stats.counts[kFailures];
    char text[64];
    std::snprintf(text, sizeof text, "no tag read good (quality 0x%04X)", quality);
    stats.lastError = text;
}

}  // namespace

const char* CounterName(Counter counter) {
    return kCounters[counter].name;
}

VARTYPE CounterType(Counter counter) {
    return kCounters[counter].type;
}

std::string FrameLogPath(const std::string& driverName) {
    std::string folder;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state && state[0] == '/')
        folder = state;
    else if (home && home[0] == '/')
        folder = std::string(home) + "/.local/state";
    else
        return {};
    std::string name;
    bool changed = driverName.empty();
    for (char c : driverName) {
        // Spelled-out ASCII ranges do not depend on the locale; dots and slashes become
        // underscores too, so the name stays a single path element.
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
        name += keep ? c : '_';
        changed = changed || !keep;
    }
    // A/B and A B both reduce to A_B, and the hash tells them apart. An empty name counts as
    // changed and gives -811c9dc5.log, the hash's start value.
    if (changed) {
        uint32_t hash = 2166136261u;  // FNV-1a of the full name
        for (unsigned char c : driverName)
            hash = (hash ^ c) * 16777619u;
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%08x", hash);
        name += suffix;
    }
    return folder + "/tarvex/framelogs/" + name + ".log";
}

void SetPublisher(StatisticsPublisher* publisher) {
    g_publisher.store(publisher);
}

void BeforePoll(ODevice& device, const DriverBinding& binding) {
    ODriver* driver = device.Driver;
    if (!driver || !driver->Statistics) {
        // Destroys the counts together with the tags, so switching on again starts from zero.
        device.StatisticsState.reset();
    } else {
        if (!device.StatisticsState) {
            auto fresh = std::make_unique<DeviceStatistics>();
            fresh->pluginCounts = binding.Plugin && binding.Plugin->HasStatistics();
            device.StatisticsState = std::move(fresh);
        }
        auto& stats = static_cast<DeviceStatistics&>(*device.StatisticsState);
        std::string prefix = device.GetPath() + kBranch + ".";
        if (stats.prefix != prefix)
            Publish(stats, device, prefix);
    }
    if (driver)
        SwitchFrameLog(*driver, binding);
}

void AfterPoll(ODevice& device, const DriverBinding& binding, const TagList& tags,
               std::chrono::steady_clock::duration elapsed) {
    auto* stats = static_cast<DeviceStatistics*>(device.StatisticsState.get());
    ODriver* driver = device.Driver;
    if (!stats || !driver || device.IsSimulate)
        return;
    // Read once after the poll step, so that both decisions below agree. With engine counting, a
    // closed port adds one failure and no request; calling AddEngineCounts as well would count the
    // same step twice.
    const bool linkOpen = LinkOpen(*driver, binding.Type);
    if (binding.Plugin && binding.Plugin->HasStatistics()) {
        ExchangeStatistics taken{};
        taken.Size = sizeof taken;
        if (binding.Plugin->TakeStatistics(PortOf(*driver, binding.Type), &device, &taken) == S_OK)
            AddPluginCounts(*stats, taken);
    } else if (linkOpen) {
        AddEngineCounts(*stats, tags, elapsed);
    }
    if (!linkOpen) {
        ++stats->counts[kFailures];
        stats->lastError = "port not open";
    }
    PublishValues(*stats, device);
}

}  // namespace statistics
