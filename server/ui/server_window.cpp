#include "server/ui/server_window.h"

#include <QApplication>
#include <clocale>
#include <cstdio>
#include <string>

#include "server/ui/main_frame.h"
#include "server/ui/qt_prompt.h"
#include "server/ui/queue_bridge.h"

namespace {

void Note(const char* text) {
    std::fprintf(stderr, "tarvex: %s\n", text);
    std::fflush(stderr);
}

class ServerWindow : public AppWindow {
public:
    explicit ServerWindow(CTarvexApp& app) {
        // QApplication sets the C library's locale from the environment; the engine formats
        // and reads numbers with a decimal point, so the numeric category stays as it was.
        std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
        qapp_ = std::make_unique<QApplication>(argc_, argv_);
        std::setlocale(LC_NUMERIC, numeric.c_str());
        frame_ = std::make_unique<CMainFrame>([&app] { app.PostClose(); });
    }

    Prompt& MessagePrompt() override { return prompt_; }

    void ShowAtStart(bool startedByCom) override {
        if (startedByCom) {
            Note("started by COM; main window hidden");
            return;
        }
        frame_->showMaximized();
        frame_->raise();
        frame_->activateWindow();
        Note("main window shown");
    }

    void Activate() override {
        frame_->showNormal();
        frame_->raise();
        frame_->activateWindow();
        Note("main window brought to the front by a second start");
    }

    int RunEventLoop(CTarvexApp& app) override {
        QueueBridge bridge([&app](const MSG& msg) { return app.HandleMainMessage(msg); });
        if (!bridge.Watching()) {
            Note("the main thread's message queue cannot be watched; ending");
            return 1;
        }
        return QApplication::exec();
    }

private:
    // QApplication keeps references to its arguments; Qt's own switches are not offered.
    int argc_ = 1;
    char name_[7] = "tarvex";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> qapp_;
    std::unique_ptr<CMainFrame> frame_;
    QtPrompt prompt_{[this]() -> QWidget* { return frame_.get(); }};
};

}  // namespace

std::unique_ptr<AppWindow> CreateServerWindow(CTarvexApp& app) {
    return std::make_unique<ServerWindow>(app);
}
