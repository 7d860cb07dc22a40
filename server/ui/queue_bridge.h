// Feeds the main thread's message queue into the Qt event loop: a socket notifier watches the
// queue's wake-up handle, and each wake-up drains the queue with PeekMessage, handing every
// message to a handler. When the handler asks for the end, every running Qt event loop of the
// main thread is left (a message box open at that moment included).
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "platform/thread/thread.h"

class QueueBridge {
public:
    // Called on the main thread for every message; true ends the event loops.
    using Handler = std::function<bool(const MSG&)>;

    // On the main thread, with the QApplication created.
    explicit QueueBridge(Handler handler);
    QueueBridge(const QueueBridge&) = delete;
    QueueBridge& operator=(const QueueBridge&) = delete;

    // False when the queue has no wake-up handle; no message is then delivered.
    bool Watching() const { return notifier_ != nullptr; }
    // The handler has asked for the end; later messages stay in the queue.
    bool Ending() const { return ending_; }

private:
    void Drain();

    Handler handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool ending_ = false;
};
