// The server program: shows its window when a display is available, else (or with -Headless)
// runs without one; runs until the window is closed, the last client leaves a COM-started
// instance, or SIGTERM/SIGINT ends it.
#include "server/app/program.h"
#include "server/ui/server_window.h"

int main(int argc, char** argv) {
    AppServices frontEnd;
    frontEnd.createWindow = CreateServerWindow;
    return RunServerProgram(argc, argv, std::move(frontEnd));
}
