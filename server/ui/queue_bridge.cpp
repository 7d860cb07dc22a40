#include "server/ui/queue_bridge.h"

#include <QCoreApplication>

QueueBridge::QueueBridge(Handler handler) : handler_(std::move(handler)) {
    int fd = tx::MessageQueueWakeHandle();
    if (fd < 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Drain(); });
    // Messages posted before the notifier existed keep the handle readable, so the first
    // wake-up comes at once.
}

void QueueBridge::Drain() {
    // A handler may open a message box, whose event loop comes back here: each message is
    // taken once, in queue order, by whichever level is draining.
    MSG msg;
    while (!ending_ && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT || handler_(msg)) {
            ending_ = true;
            QCoreApplication::exit(0);
        }
    }
}
