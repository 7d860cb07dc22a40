// A host for engine tests that records log lines, message boxes, status texts, observer calls
// and completions.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/engine.h"
#include "platform/types/codepage.h"

namespace vistel::test {

// Installs itself as the engine's host for its lifetime and turns the callbacks into text,
// pointers or copied records that a test compares later. Engine threads write through the
// overrides while the test thread reads through the accessors, so one mutex guards the shared
// lists. Log lines get the prefix "E " or "I ", observer calls go through Event and completions
// through Keep. HoldOn and Release form a gate inside LogEvent, with which a test stops a worker
// at a chosen line. The object has to outlive the engine work that reports to it.
class RecordingHost : public CVHost {
public:
    RecordingHost() { SetHost(this); }
    ~RecordingHost() override {
        // A thread still waiting in LogEvent uses mutex_ and released_, so it is let go before the
        // members are destroyed.
        Release();
        SetHost(nullptr);
    }

    void LogEvent(EventKind kind, const std::u16string& text) override {
        std::unique_lock lock(mutex_);
        lines_.push_back((kind == EventKind::Error ? "E " : "I ") + WideToUtf8(text));
        // The line is stored before the wait, so a test can already see it while the thread stands
        // here. The wait gives up the mutex, which lets other threads log and the test read
        // meanwhile. With hold_ set to "Connected to server", the line "I Connected to server
        // 'Vistel.TestHost.1'." stops its thread.
        if (!hold_.empty() && lines_.back().find(hold_) != std::string::npos)
            released_.wait(lock, [this] { return hold_.empty(); });
    }
    // Makes the thread that logs a line containing text wait there until Release.
    void HoldOn(const std::string& text) {
        std::lock_guard lock(mutex_);
        hold_ = text;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        hold_.clear();
        released_.notify_all();
    }
    void MessageBox(const std::u16string& text) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back(WideToUtf8(text));
    }
    void SetStatusText(const std::u16string& text) override {
        std::lock_guard lock(mutex_);
        status_.push_back(WideToUtf8(text));
    }
    void PostServerShutdown(CVServer* server) override {
        std::lock_guard lock(mutex_);
        // The pointer is stored unread; a test compares it with its own server.
        shutdowns_.push_back(server);
    }
    // Observer calls as "ServerAdded", "GroupAboutToBeRemoved G1", "ItemsRemoved G1", ...: the
    // object's name is read in the call, so a call about a destroyed object shows as a fault.
    void ServerAdded(CVServer* s) override { Event("ServerAdded " + WideToUtf8(s->progID)); }
    void ServerAboutToBeRemoved(CVServer* s) override {
        Event("ServerAboutToBeRemoved " + WideToUtf8(s->progID) + " groups " +
              std::to_string(s->groupCount()));
    }
    void ServerRemoved() override { Event("ServerRemoved"); }
    void GroupAdded(CVGroup* g) override { Event("GroupAdded " + WideToUtf8(g->name)); }
    void GroupAboutToBeRemoved(CVGroup* g) override {
        Event("GroupAboutToBeRemoved " + WideToUtf8(g->name) + " items " +
              std::to_string(g->itemCount()));
    }
    void GroupRemoved(CVServer* owner) override {
        // The call names no group, so the count left on the owner is recorded instead: 0 once its
        // last group went.
        Event("GroupRemoved groups " + std::to_string(owner->groupCount()));
    }
    void ItemsAdded(CVGroup* g, const std::vector<CVItem*>& items) override {
        Event("ItemsAdded " + WideToUtf8(g->name) + Ids(items));
    }
    void ItemsAboutToBeRemoved(CVGroup* g, const std::vector<CVItem*>& items) override {
        Event("ItemsAboutToBeRemoved " + WideToUtf8(g->name) + Ids(items));
    }
    void ItemsRemoved(CVGroup* g) override {
        Event("ItemsRemoved " + WideToUtf8(g->name) + " items " + std::to_string(g->itemCount()));
    }
    void ReadCompleted(const IoCompletion& c) override { Keep("read", c); }
    void WriteCompleted(const IoCompletion& c) override { Keep("write", c); }
    void RefreshCompleted(const IoCompletion& c) override { Keep("refresh", c); }

    // A completion as the test sees it: the item IDs are read in the call.
    struct Completion {
        std::string kind;
        IoCompletion data;
        std::vector<std::string> itemIDs;  // "?" where the handle named no item
    };
    std::vector<std::string> events() const {
        // Returns a copy made under the lock, as the other list accessors do, so a test can walk
        // it while engine threads append.
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Completion> completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    // The first completion of this kind and transaction, if it came.
    bool FindCompletion(const std::string& kind, DWORD transaction, Completion* out) const {
        // Writes out on a match only, so a caller can poll with the same variable until the
        // completion comes.
        std::lock_guard lock(mutex_);
        for (const Completion& c : completions_)
            if (c.kind == kind && c.data.transactionID == transaction) {
                *out = c;
                return true;
            }
        return false;
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> boxes() const {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<std::string> status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::vector<CVServer*> shutdowns() const {
        std::lock_guard lock(mutex_);
        return shutdowns_;
    }
    // Lines containing text.
    int Count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        // Counts lines, not occurrences: a line that holds the text twice adds 1.
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    void Clear() {
        // The status texts, the shutdown list and a set hold_ survive this call.
        std::lock_guard lock(mutex_);
        lines_.clear();
        boxes_.clear();
        events_.clear();
        completions_.clear();
    }

private:
    static std::string Ids(const std::vector<CVItem*>& items) {
        std::string out;
        for (const CVItem* item : items)
            out += " " + WideToUtf8(item->itemID);
        return out;
    }
    void Event(std::string text) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(text));
    }
    void Keep(const char* kind, const IoCompletion& c) {
        // Item IDs are copied as text because an item may be destroyed before the test looks; the
        // pointers inside data do not keep it alive. The lock is taken after this, for the append
        // alone.
        Completion kept{kind, c, {}};
        for (const ItemIoResult& r : c.items)
            kept.itemIDs.push_back(r.item ? WideToUtf8(r.item->itemID) : "?");
        std::lock_guard lock(mutex_);
        completions_.push_back(std::move(kept));
    }

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::string hold_;
    std::vector<std::string> lines_, boxes_, status_, events_;
    std::vector<CVServer*> shutdowns_;
    std::vector<Completion> completions_;
};

}  // namespace vistel::test
