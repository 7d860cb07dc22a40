/*
 * Brings up the main window and runs the Qt event loop until the program is to end. The
 * constructor creates the QApplication first, then the splash, then the frame; ShowAtStart
 * attaches the document before the frame is shown or monitoring starts. The frame asks for the end
 * by a posted close, which comes back from the main thread's queue through the bridge in
 * RunEventLoop to HandleMessage, and the loop ends when that returns true.
 */
#include "server/ui/server_window.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QSplashScreen>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <string>

#include "server/app/server_strings.h"
#include "server/app/string_ids.h"
#include "server/ui/queue_bridge.h"
#include "server/ui/view_icons.h"

namespace {

constexpr int kSplashMilliseconds = 3000;

void Note(const char* text) {
    std::fprintf(stderr, "tarvex: %s\n", text);
    std::fflush(stderr);
}

// The splash screen: the program's title on a plain picture; a key or a click closes it.
class Splash : public QSplashScreen {
public:
    Splash() : QSplashScreen(Picture(), Qt::WindowStaysOnTopHint) {}

protected:
    void keyPressEvent(QKeyEvent*) override { close(); }

private:
    static QPixmap Picture() {
        QPixmap picture(420, 220);
        picture.fill(QColor(0x1F, 0x4E, 0x8C));
        QPainter painter(&picture);
        painter.setPen(Qt::white);
        QFont font = QApplication::font();
        font.setPointSize(22);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(QRect(0, 40, 420, 80), Qt::AlignCenter, CMainFrame::TitleFromTemplate());
        font.setPointSize(11);
        font.setBold(false);
        painter.setFont(font);
        painter.drawText(QRect(0, 130, 420, 40), Qt::AlignCenter,
                         QString::fromStdString(ServerStringUtf8(IDS_PANE_WELCOME)));
        painter.drawPixmap(16, 16, ProgramIcon().pixmap(32));
        return picture;
    }
};

}  // namespace

ServerWindow::ServerWindow(CTarvexApp& app, ServerWindowOptions options) {
    if (!QApplication::instance()) {
        // QApplication sets the C library's locale from the environment; the engine formats
        // and reads numbers with a decimal point, so the numeric category stays as it was.
        std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
        qapp_ = std::make_unique<QApplication>(argc_, argv_);
        // A later setlocale call may overwrite the name an earlier one returned, hence the copy in
        // a string.
        std::setlocale(LC_NUMERIC, numeric.c_str());
    }
    if (options.splash) {
        auto splash = std::make_unique<Splash>();
        splash->show();
        // No event loop runs yet, so the splash gets its chance to paint here, before the frame is
        // built.
        QApplication::processEvents();
        QWidget* shown = splash.get();
        // The splash is also the timer's context object: if it is destroyed within the three
        // seconds, the call is dropped and the raw pointer is not used.
        QTimer::singleShot(kSplashMilliseconds, shown, [shown] { shown->close(); });
        splash_ = std::move(splash);
    }
    frame_ = std::make_unique<CMainFrame>([&app] { app.PostClose(); }, &app, &prompt_);
    monitorAtStart_ = options.monitor;
}

// Members are destroyed in reverse order of declaration, which would take prompt_ before frame_.
// The frame holds the prompt's address, so it is destroyed here first; qapp_, declared before
// every widget, goes last.
ServerWindow::~ServerWindow() {
    splash_.reset();
    frame_.reset();
}

void ServerWindow::RefreshMonitor(void* monitorWindow) {
    frame_->RefreshMonitor(monitorWindow);
}

void ServerWindow::ShowAtStart(bool startedByCom) {
    frame_->AttachDocument();
    if (startedByCom) {
        Note("started by COM; main window hidden");
        return;
    }
    frame_->showMaximized();
    frame_->raise();
    frame_->activateWindow();
    if (monitorAtStart_ && frame_->StartMonitoring())
        Note("monitoring on");
    // The frame has just been raised over the splash. A splash already closed stays hidden, since
    // raise does not show a widget.
    if (splash_)
        splash_->raise();
    Note("main window shown");
}

void ServerWindow::Activate() {
    frame_->showNormal();
    frame_->raise();
    frame_->activateWindow();
    Note("main window brought to the front by a second start");
}

// The save question belongs to WM_CLOSE alone; an end for another message passes straight through.
// With a close that the application accepts, SaveModified returning false turns the result to
// false and the loop runs on.
bool ServerWindow::HandleMessage(CTarvexApp& app, const MSG& msg) {
    bool end = app.HandleMainMessage(msg);
    // The document is closed only after the save question, so polling goes on when the user
    // cancels it.
    if (end && msg.message == WM_CLOSE && !frame_->SaveModified())
        return false;
    return end;
}

int ServerWindow::RunEventLoop(CTarvexApp& app) {
    QueueBridge bridge([this, &app](const MSG& msg) { return HandleMessage(app, msg); });
    if (!bridge.Watching()) {
        Note("the main thread's message queue cannot be watched; ending");
        return 1;
    }
    return QApplication::exec();
}

std::unique_ptr<AppWindow> CreateServerWindow(CTarvexApp& app, ServerWindowOptions options) {
    return std::make_unique<ServerWindow>(app, options);
}
