#include "server/app/program.h"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/types/codepage.h"
#include "server/app/file_services.h"
#include "server/app/io_services.h"
#include "server/app/opc_registration.h"
#include "server/app/server_strings.h"

int RunServerProgram(int argc, char** argv, const std::function<void(CTarvexApp&)>& secondStart) {
    // Signals are taken by one thread that turns them into an orderly exit; they are blocked
    // before any other thread starts, so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SetProcessAnsiCodePage(CP_GBK);
    RegisterServerStrings();

    std::vector<std::string> args(argv + 1, argv + argc);
    ConsolePrompt prompt;
    FileServices files(&prompt);
    IoServices io;
    ToolkitRegistrar registrar;
    AppServices services;
    services.registrar = &registrar;
    services.prompt = &prompt;
    services.protocols = files.Protocols();
    services.opc = io.OpcBody();
    CTarvexApp* running = nullptr;
    if (secondStart) {
        services.activate = [&running, &secondStart] {
            if (running)
                secondStart(*running);
        };
    }
    CTarvexApp app(services);
    running = &app;
    std::thread signalThread([&app, &signals] {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0)
                continue;
            if (sig == SIGUSR1)
                return;
            app.PostTerminate();
        }
    });
    int exitCode = app.Run(args);
    pthread_kill(signalThread.native_handle(), SIGUSR1);
    signalThread.join();
    return exitCode;
}
