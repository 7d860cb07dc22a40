// The event log's store.
#include "client/presenter/event_log.h"

namespace vistel {

// Collects log entries from any thread in pending_ and hands them over in batches to entries_, the
// list being shown. TakePending does the move and returns the difference, so a view can follow by
// removing rows at the front and appending the new ones. One mutex guards both containers and the
// filter flag, but entries() returns a reference without holding it.
void EventLogStore::Log(EventKind kind, const std::u16string& text) {
    Log(EventEntry{kind, text, LocalTimeNow()});
}

void EventLogStore::Log(EventEntry entry) {
    std::lock_guard lock(lock_);
    // The filter applies on arrival only; information entries already pending when it is switched
    // on still reach the list.
    if (errorsOnly_ && entry.kind == EventKind::Information)
        return;
    if (pending_.size() == pending_.capacity())
        pending_.reserve(pending_.capacity() + kPendingStep);
    pending_.push_back(std::move(entry));
}

void EventLogStore::SetErrorsOnly(bool on) {
    std::lock_guard lock(lock_);
    errorsOnly_ = on;
}

bool EventLogStore::errorsOnly() const {
    std::lock_guard lock(lock_);
    return errorsOnly_;
}

EventLogStore::Moved EventLogStore::TakePending() {
    Moved moved;
    std::lock_guard lock(lock_);
    const size_t rowsBefore = entries_.size();
    for (EventEntry& entry : pending_) {
        if (entries_.size() == kMaxEntries) {
            // With a full list and 1030 pending entries, the first 1024 push out the old rows and
            // the last 6 push out the earliest of this batch, giving removedFront 1024 and 1024
            // appended.
            entries_.pop_front();
            // Once the old rows are gone, entries of this move leave before reaching a row.
            if (moved.removedFront < rowsBefore)
                ++moved.removedFront;
            else
                moved.appended.erase(moved.appended.begin());
        }
        entries_.push_back(entry);
        moved.appended.push_back(std::move(entry));
    }
    pending_.clear();
    return moved;
}

void EventLogStore::Clear() {
    std::lock_guard lock(lock_);
    // Pending entries are left alone and show up with the next TakePending.
    entries_.clear();
}

size_t EventLogStore::size() const {
    std::lock_guard lock(lock_);
    return entries_.size();
}

}  // namespace vistel
