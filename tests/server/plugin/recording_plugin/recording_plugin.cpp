// The recording test plug-in (see recording_plugin.h).
#include "tests/server/plugin/recording_plugin/recording_plugin.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/serial/serial.h"

namespace {
// Plays a driver plug-in from a script and records the calls it gets. RecReset installs a script
// and clears the records, so it belongs before the calls to be measured. ReadTags and WriteTag
// copy the script under the lock and talk through the port with the lock released, so a slow
// exchange does not hold up calls on other ports. RecStats and RecReadTimes copy the records out.
std::mutex g_lock;
RecordingScript g_script;
RecordingStats g_stats{};
// Start times of the reads in call order, keyed by device address.
std::map<DWORD, std::vector<int64_t>> g_times;

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sends one line through the port; false when the peer is gone.
bool Exchange(void* port, DeviceRecord* device, const char* line, int mode) {
    if (mode == kRecSerial) {
        // The port arrives untyped, so the script's mode must match the kind of block the caller
        // passes.
        auto* block = static_cast<SerialPortBlock*>(port);
        DWORD written = 0;
        // Only the first letter of the line goes out in serial mode.
        return WriteFile(block->Handle, line, 1, &written, nullptr) && written == 1;
    }
    auto* block = static_cast<NetPortBlock*>(port);
    size_t len = std::strlen(line);
    // Without MSG_NOSIGNAL, a peer that has closed the stream could end the test process by
    // SIGPIPE.
    if (mode == kRecTcp)
        return ::send(block->Socket, line, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
    sockaddr_in to{};
    // The record holds the address from AddressFamily onward in the layout of a sockaddr_in, so it
    // is copied as one block.
    std::memcpy(&to, &device->AddressFamily, sizeof to);
    return ::sendto(block->Socket, line, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(len);
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void RecReset(const RecordingScript* script) {
    std::lock_guard guard(g_lock);
    g_script = script ? *script : RecordingScript{};
    g_stats = RecordingStats{};
    g_times.clear();
}

__attribute__((visibility("default"))) void RecStats(RecordingStats* stats) {
    std::lock_guard guard(g_lock);
    *stats = g_stats;
}

__attribute__((visibility("default"))) DWORD RecReadTimes(DWORD address, int64_t* times,
                                                          DWORD max) {
    std::lock_guard guard(g_lock);
    // An address not seen before gets an empty list, so the answer is 0.
    const auto& list = g_times[address];
    DWORD n = 0;
    for (; n < max && n < list.size(); ++n)
        times[n] = list[n];
    return n;
}

__attribute__((visibility("default"))) int ReadTags(void* port, DeviceRecord* device, TagList* tags,
                                                    TagUpdateCallback callback) {
    RecordingScript script;
    DWORD call;
    {
        std::lock_guard guard(g_lock);
        script = g_script;
        // The handle or socket is the first word of the block, so one test covers each kind of
        // port.
        if (!port || !*static_cast<void**>(port)) {
            ++g_stats.nullPortCalls;
            return 0;
        }
        if (!tags || tags->Count == 0 || !tags->Head) {
            ++g_stats.emptyListCalls;
            return 0;
        }
        call = ++g_stats.readCalls;
        g_stats.lastCount = tags->Count;
        g_stats.lastDeviceAddress = device->Address;
        if (script.mode == kRecUdp)
            g_stats.lastUdpPort = ntohs(device->RemotePort);
        // Stored before the sleep and the exchange, so it marks the start of the call.
        g_times[device->Address].push_back(NowUs());
    }
    if (script.exchangeMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(script.exchangeMs));
    char line[64];
    std::snprintf(line, sizeof line, "R %u\n", static_cast<unsigned>(tags->Count));
    // A scripted failure skips the exchange, and nothing is sent.
    bool ok = !script.fail && Exchange(port, device, line, script.mode);
    FILETIME now;
    CoFileTimeNow(&now);
    DWORD callbacks = 0;
    for (TagListNode* node = tags->Head; node; node = node->Next) {
        TagRecord* tag = node->Tag;
        if (!ok) {
            // Value and timestamp keep their last contents on failure.
            tag->Quality = 0x18;
            continue;
        }
        VARIANT number;
        VariantInit(&number);
        number.vt = VT_R8;
        // With a value of 10 and counting on, the third read gives 13 to every tag in the list.
        number.dblVal = script.value + (script.count ? call : 0);
        // The old value may own a string, which must be released before it is overwritten.
        VariantClear(&tag->Value);
        // A number that does not fit the tag's type, such as 40000 for VT_I2, is stored as a
        // double instead.
        if (FAILED(VariantChangeType(&tag->Value, &number, 0, tag->TypeID)))
            tag->Value = number;
        tag->Quality = 0xC0;
        tag->Timestamp = now;
        if (tag->TagHandle != 0 && callback) {
            callback(tag->TagHandle, &tag->Value, tag->Quality, &tag->Timestamp);
            ++callbacks;
        }
    }
    std::lock_guard guard(g_lock);
    g_stats.callbacks += callbacks;
    if (!ok) {
        ++g_stats.failedExchanges;
        return script.failResult;
    }
    return script.readResult;
}

__attribute__((visibility("default"))) HRESULT WriteTag(void* port, DeviceRecord* device,
                                                        TagRecord* tag) {
    RecordingScript script;
    {
        std::lock_guard guard(g_lock);
        script = g_script;
        ++g_stats.writeCalls;
        if (!port || !*static_cast<void**>(port))
            return E_FAIL;
        VARIANT number;
        VariantInit(&number);
        if (SUCCEEDED(VariantChangeType(&number, &tag->Value, 0, VT_R8)))
            g_stats.lastWritten = number.dblVal;
        g_stats.lastWriteHandle = tag->TagHandle;
    }
    char line[64];
    std::snprintf(line, sizeof line, "W %g\n", g_stats.lastWritten);
    if (!Exchange(port, device, line, script.mode))
        return E_FAIL;
    return script.writeResult;
}

}  // extern "C"
