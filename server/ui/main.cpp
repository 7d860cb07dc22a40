// The server program: shows its window when a display is available, else (or with -Headless)
// runs without one; runs until the window is closed, the last client leaves a COM-started
// instance, or SIGTERM/SIGINT ends it.
#include <string>
#include <vector>

#include "server/app/program.h"
#include "server/ui/server_window.h"

int main(int argc, char** argv) {
    ParsedCommandLine cmd = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    ServerWindowOptions options;
    options.splash = !cmd.noLogo && !cmd.StartedByCom();
    AppServices frontEnd;
    frontEnd.createWindow = [options](CTarvexApp& app) { return CreateServerWindow(app, options); };
    return RunServerProgram(argc, argv, std::move(frontEnd));
}
