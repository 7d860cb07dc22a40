// The bridge between the project model and the OPC toolkit: tags become toolkit tags under
// their dotted item IDs, values are pushed with their quality and time stamp, and the
// toolkit's device read, device write and tag connection callbacks are served by the I/O
// engine. The engine's statistics tags are published through it as read-only toolkit tags that
// belong to no model tag. The OpcThread starts the toolkit, runs a message loop, and stops it
// at the quit message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/types/guid.h"
#include "server/io/engine.h"
#include "server/io/statistics.h"
#include "server/model/model.h"
#include "server/model/seams.h"

class OpcBridge : public TagPublisher, public StatisticsPublisher {
public:
    // `engine` serves the callbacks; it outlives the bridge.
    explicit OpcBridge(IoEngine& engine);
    ~OpcBridge() override;

    // Installs the bridge as the model's publisher and as the engine's update sink, and
    // registers nothing with the toolkit yet (the OpcThread does that after InitOPCSvr).
    void Install();
    static OpcBridge* Current();

    // TagPublisher. Republish passes the tag's current item ID, type and writable flag.
    void Publish(OTag& tag) override;
    void Unpublish(OTag& tag) override;
    void Republish(OTag& tag) override;
    DWORD NumberOfClientConnections() override;

    // StatisticsPublisher. A device read of a statistics tag answers its cached value.
    DWORD CreateStatisticsTag(const std::string& itemId, const VARIANT& value,
                              WORD quality) override;
    void RenameStatisticsTag(DWORD handle, const std::string& itemId) override;
    void RemoveStatisticsTag(DWORD handle) override;

    // Reopening the project: while held, a tag that clients' items refer to is not removed
    // from the toolkit when it is unpublished but kept under its item ID, and a tag published
    // under a kept item ID takes over that toolkit tag with its items (its type and access
    // rights become the new tag's). ReleaseHeldTags removes the kept tags that no tag took
    // over, and puts each taken-over tag that clients still use into its device's active list.
    // Both on the thread that edits the model.
    void HoldTagsInUse();
    void ReleaseHeldTags();

    // The item ID of a tag as the toolkit knows it (UTF-16 from the ANSI code page).
    static std::u16string ItemIdOf(const OTag& tag);

    // The three callbacks, as registered with the toolkit.
    static void DeviceWrite(DWORD userData, VARIANT* value, HRESULT* result);
    static void DeviceRead(DWORD userData, VARIANT* value, WORD* quality, FILETIME* timestamp,
                           HRESULT* result);
    static void TagConnection(DWORD userData, BOOL connected);
    // The engine's update sink: UpdateTagWithTimeStamp with the same arguments.
    static void ForwardUpdate(DWORD tagHandle, VARIANT* value, WORD quality, FILETIME* timestamp);
    // Registers the three callbacks with the toolkit (write, read, connection).
    static void EnableCallbacks();

private:
    // The toolkit's user data is 32 bits wide, so tags are named by a number that is never
    // reused; a callback holds its tag for its duration and Unpublish waits for it. Statistics
    // tags draw their numbers from the same sequence.
    struct Entry {
        OTag* tag = nullptr;
        int inUse = 0;
        std::u16string itemId;  // as published (a tag being destroyed has no path any more)
    };
    struct HeldTag {
        DWORD handle = 0;
        DWORD id = 0;
    };
    class Hold {
    public:
        Hold(OpcBridge* bridge, DWORD id);
        ~Hold();
        OTag* tag() const { return tag_; }

    private:
        OpcBridge* bridge_;
        DWORD id_;
        OTag* tag_ = nullptr;
    };

    IoEngine& engine_;
    std::mutex lock_;
    std::condition_variable released_;
    std::unordered_map<DWORD, Entry> byId_;
    std::unordered_map<const OTag*, DWORD> idOf_;
    std::unordered_map<DWORD, DWORD> statisticsHandleOf_;  // user data -> toolkit handle
    bool holding_ = false;
    std::unordered_map<std::u16string, HeldTag> held_;  // by item ID, while holding_
    std::vector<DWORD> takenOver_;                      // ids of held tags taken over
    DWORD nextId_ = 1;
    bool installed_ = false;
};

// The body of the OpcThread: SetServerRate(100), InitOPCSvr(clsid, TRUE, free-threaded); on
// success the vendor information and the three callbacks, then a message loop until WM_QUIT,
// then RequestDisconnect("") and UninitOPCSvr. A failed start ends the thread at once.
class OpcThread {
public:
    explicit OpcThread(const CLSID& clsid) : clsid_(clsid) {}
    // Told the result of InitOPCSvr on the OpcThread, once the callbacks are registered (set
    // before the thread starts).
    void SetStarted(std::function<void(HRESULT)> started) { started_ = std::move(started); }
    void Run();
    // The result of InitOPCSvr of the last run (S_FALSE before any).
    HRESULT InitResult() const { return initResult_.load(); }

private:
    CLSID clsid_;
    std::atomic<HRESULT> initResult_{S_FALSE};
    std::function<void(HRESULT)> started_;
};
