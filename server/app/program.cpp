#include "server/app/program.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/types/codepage.h"
#include "server/app/file_services.h"
#include "server/app/io_services.h"
#include "server/app/opc_registration.h"
#include "server/app/server_strings.h"
#include "server/app/service_log.h"
#include "server/app/service_notify.h"

namespace {

// The message boxes of the services created before the application object: the application's
// (its window's once it has one), else the console.
class ProgramPrompt : public Prompt {
public:
    explicit ProgramPrompt(Prompt& console) : console_(console) {}
    void SetApplication(CTarvexApp* app) { app_ = app; }
    int Show(UINT id, const std::string& text, UINT flags) override {
        return Target().Show(id, text, flags);
    }
    int ShowCaption(const std::string& caption, const std::string& text, UINT flags) override {
        return Target().ShowCaption(caption, text, flags);
    }

private:
    Prompt& Target() { return app_ ? app_->CurrentPrompt() : console_; }
    Prompt& console_;
    CTarvexApp* app_ = nullptr;
};

// What the server serves, for its status and log: the project's file.
std::string Serving(const CTarvexApp& app) {
    CDoc* doc = app.Document();
    return "serving " +
           (doc && !doc->PathName().empty() ? doc->PathName() : std::string("an empty project"));
}

}  // namespace

int RunServerProgram(int argc, char** argv, AppServices frontEnd) {
    // Signals are taken by one thread that turns them into an orderly exit; they are blocked
    // before any other thread starts, so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SetProcessAnsiCodePage(CP_GBK);
    RegisterServerStrings();

    std::vector<std::string> args(argv + 1, argv + argc);
    ConsolePrompt console;
    ProgramPrompt prompt(console);
    FileServices files(&prompt);
    IoServices io;
    ToolkitRegistrar registrar;
    AppServices services = std::move(frontEnd);
    services.registrar = &registrar;
    services.prompt = &console;
    services.protocols = files.Protocols();
    services.opc = io.OpcBody();
    services.reloadHold = io.Hold();
    CTarvexApp app(std::move(services));
    prompt.SetApplication(&app);
    ServiceNotifier notifier;
    // Set before any ScanThread runs; the application posts each request to the main thread.
    io.Engine().SetMonitorRefresh([&app](void* window) { app.RequestMonitorRefresh(window); });
    // A ScanThread that stalls stops the keep-alives, and the service manager restarts us.
    if (notifier.WatchdogEnabled())
        io.Engine().SetScanPass([&notifier] { notifier.WatchdogPing(); });
    // The OpcThread starts after the project is loaded and published: a started toolkit with
    // its class object registered is the moment clients can be served.
    io.SetToolkitStarted([&app, &notifier](HRESULT hr) {
        if (FAILED(hr)) {
            char code[16];
            std::snprintf(code, sizeof(code), "%08X", static_cast<unsigned>(hr));
            LogLine(LogLevel::Error,
                    std::string("tarvex: the OPC server could not start (") + code + ")");
            // Without a window no one would see a server that serves no client.
            if (app.Headless())
                app.PostTerminate(1);
            return;
        }
        app.PostToMainThread([&app, &notifier] {
            LogLine(LogLevel::Info, "tarvex: " + Serving(app));
            notifier.Ready(Serving(app));
        });
    });
    std::thread signalThread([&app, &signals, &notifier] {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0)
                continue;
            if (sig == SIGUSR1)
                return;
            if (sig == SIGHUP) {
                app.PostToMainThread([&app, &notifier] {
                    notifier.Reloading();
                    bool reloaded = app.ReloadProject();
                    notifier.Ready(Serving(app) + (reloaded ? "" : " (the reload failed)"));
                });
                continue;
            }
            notifier.Stopping();
            app.PostTerminate();
        }
    });
    int exitCode = app.Run(args);
    pthread_kill(signalThread.native_handle(), SIGUSR1);
    signalThread.join();
    io.Engine().SetScanPass({});
    io.Engine().SetMonitorRefresh({});
    prompt.SetApplication(nullptr);
    return exitCode;
}
