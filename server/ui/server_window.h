// The program's window entry: the QApplication (created here when none exists, only when a
// window is to be shown), the message boxes, the main frame, the splash screen, and the bridge
// that feeds the main thread's queue (close, terminate, second start, PostToMainThread, the
// monitor refresh) into the Qt event loop.
#pragma once

#include <QApplication>
#include <memory>

#include "server/app/app.h"
#include "server/ui/main_frame.h"
#include "server/ui/qt_prompt.h"

struct ServerWindowOptions {
    // Shows the splash screen while the window is created (not with -nologo or a COM start).
    bool splash = false;
    // A normal start selects the first device and switches monitoring on (-Monitor).
    bool monitor = false;
};

class ServerWindow : public AppWindow {
public:
    ServerWindow(CTarvexApp& app, ServerWindowOptions options);
    ~ServerWindow() override;

    Prompt& MessagePrompt() override { return prompt_; }
    DocViews* Views() override { return frame_.get(); }
    void RefreshMonitor(void* monitorWindow) override;
    void ShowAtStart(bool startedByCom) override;
    void Activate() override;
    int RunEventLoop(CTarvexApp& app) override;

    // One message of the main thread's queue, as the event loop hands it over: the
    // application's handling, then, when a close goes on, the save question for a modified
    // project (Cancel keeps the program running, polling included). True ends the loop.
    bool HandleMessage(CTarvexApp& app, const MSG& msg);

    CMainFrame& Frame() { return *frame_; }

private:
    // QApplication keeps references to its arguments; Qt's own switches are not offered.
    int argc_ = 1;
    char name_[7] = "tarvex";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> qapp_;
    std::unique_ptr<CMainFrame> frame_;
    QtPrompt prompt_{[this]() -> QWidget* { return frame_.get(); }};
    std::unique_ptr<QWidget> splash_;
    bool monitorAtStart_ = false;
};

// For AppServices::createWindow; on the main thread.
std::unique_ptr<AppWindow> CreateServerWindow(CTarvexApp& app, ServerWindowOptions options = {});
