// The engine's host for the window: log lines go to the event log's store, status texts and the
// item count are kept under a lock for the status bar's timer, and everything that names objects
// or changes views reaches the main window on its own thread: directly when the call comes from
// there, else queued (see server/app/window_threads.h).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "client/engine/engine.h"
#include "client/presenter/event_log.h"

namespace vistel {

class CVMainWnd;

class CVQtHost : public CVHost {
public:
    CVQtHost(CVMainWnd* window, EventLogStore* log) : window_(window), log_(log) {}

    void LogEvent(EventKind kind, const std::u16string& text) override;
    void SetStatusText(const std::u16string& text) override;
    void PostServerShutdown(CVServer* server) override;
    void ItemCountChanged(int delta) override { itemCount_ += delta; }
    void UpdateViews(UINT hint, void* object) override;
    void MessageBox(const std::u16string& text) override;
    void ServerAdded(CVServer* server) override;
    void ServerAboutToBeRemoved(CVServer* server) override;
    void GroupAboutToBeRemoved(CVGroup* group) override;
    void ItemsAboutToBeRemoved(CVGroup* group, const std::vector<CVItem*>& items) override;

    std::u16string statusText() const;
    int itemCount() const { return itemCount_; }

private:
    bool OnWindowThread() const;

    CVMainWnd* window_;
    EventLogStore* log_;
    mutable std::mutex lock_;
    std::u16string status_;
    std::atomic<int> itemCount_{0};
};

}  // namespace vistel
