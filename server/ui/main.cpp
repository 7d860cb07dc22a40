// The server program: shows its window when a display is available, else (or with -Headless)
// runs without one; runs until the window is closed, the last client leaves a COM-started
// instance, or SIGTERM/SIGINT ends it.
#include <strings.h>

#include <string>
#include <vector>

#include "server/app/program.h"
#include "server/ui/server_window.h"

namespace {

// A switch of the window alone, which the application ignores: "-Monitor" or "/Monitor".
bool HasWindowSwitch(const std::vector<std::string>& args, const char* name) {
    for (const std::string& arg : args) {
        if (arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') &&
            strcasecmp(arg.c_str() + 1, name) == 0)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ParsedCommandLine cmd = ParseCommandLine(args);
    ServerWindowOptions options;
    options.splash = !cmd.noLogo && !cmd.StartedByCom();
    options.monitor = HasWindowSwitch(args, "Monitor");
    AppServices frontEnd;
    frontEnd.createWindow = [options](CTarvexApp& app) { return CreateServerWindow(app, options); };
    return RunServerProgram(argc, argv, std::move(frontEnd));
}
