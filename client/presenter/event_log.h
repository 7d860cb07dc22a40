// The event log's store: entries logged on any thread wait in a pending queue (dropped at once
// when they are information and "Log Errors Only" is on); the window's timer moves them into
// the list, which holds at most 1024 entries, the oldest leaving first.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/engine.h"
#include "client/presenter/regional_format.h"

namespace vistel {

struct EventEntry {
    EventKind kind = EventKind::Information;
    std::u16string text;
    LocalTime time;
};

class EventLogStore {
public:
    static constexpr size_t kMaxEntries = 1024;
    static constexpr size_t kPendingStep = 1024;  // the pending queue grows in these steps

    // Any thread. The entry is stamped with the local time.
    void Log(EventKind kind, const std::u16string& text);
    void Log(EventEntry entry);
    void SetErrorsOnly(bool on);
    bool errorsOnly() const;

    // What one move changed: the count of oldest entries removed from the front, then the
    // entries appended at the end.
    struct Moved {
        size_t removedFront = 0;
        std::vector<EventEntry> appended;
    };
    // The user interface thread: moves every pending entry into the list.
    Moved TakePending();
    void Clear();
    size_t size() const;
    // The listed entries (user interface thread, between moves).
    const std::deque<EventEntry>& entries() const { return entries_; }

private:
    mutable std::mutex lock_;
    bool errorsOnly_ = false;
    std::vector<EventEntry> pending_;
    std::deque<EventEntry> entries_;
};

}  // namespace vistel
