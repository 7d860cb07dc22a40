// The window's engine host.
#include "client/ui/qt_host.h"

#include <QMetaObject>
#include <QThread>

#include "client/engine/strings.h"
#include "client/ui/main_wnd.h"
#include "client/ui/ui_text.h"

namespace vistel {

bool CVQtHost::OnWindowThread() const {
    return QThread::currentThread() == window_->thread();
}

void CVQtHost::LogEvent(EventKind kind, const std::u16string& text) {
    log_->Log(kind, text);
}

void CVQtHost::SetStatusText(const std::u16string& text) {
    std::lock_guard lock(lock_);
    status_ = text;
}

std::u16string CVQtHost::statusText() const {
    std::lock_guard lock(lock_);
    return status_;
}

void CVQtHost::PostServerShutdown(CVServer* server) {
    CVMainWnd* window = window_;
    QMetaObject::invokeMethod(
        window, [window, server] { window->OnServerShutdown(server); }, Qt::QueuedConnection);
}

void CVQtHost::UpdateViews(UINT hint, void* object) {
    if (OnWindowThread()) {
        window_->OnUpdate(hint, object);
        return;
    }
    // The object may be gone when the queued call runs: the window checks that it still
    // belongs to the project first.
    CVMainWnd* window = window_;
    QMetaObject::invokeMethod(
        window, [window, hint, object] { window->OnQueuedUpdate(hint, object); },
        Qt::QueuedConnection);
}

void CVQtHost::MessageBox(const std::u16string& text) {
    CVMainWnd* window = window_;
    QString copy = ToQString(text);
    QMetaObject::invokeMethod(
        window, [window, copy] { window->ShowMessage(copy); }, Qt::QueuedConnection);
}

void CVQtHost::ServerAdded(CVServer* server) {
    // The node shows at once, also while the server connects in the background; the hint that
    // follows is queued when it comes from the worker.
    if (OnWindowThread())
        window_->ServerAdded(server);
}

void CVQtHost::ServerAboutToBeRemoved(CVServer* server) {
    window_->ServerAboutToBeRemoved(server);
}

void CVQtHost::GroupAboutToBeRemoved(CVGroup* group) {
    window_->GroupAboutToBeRemoved(group);
}

void CVQtHost::ItemsAboutToBeRemoved(CVGroup* group, const std::vector<CVItem*>& items) {
    window_->ItemsAboutToBeRemoved(group, items);
}

}  // namespace vistel
