// The server program around the application object: every service installed (protocol
// definitions, project files, device I/O, the OPC bridge, registration), the console as its
// message box, and SIGTERM/SIGINT turned into an orderly exit.
#pragma once

#include <functional>

#include "server/app/app.h"

// Runs the program with argv and returns its exit code. secondStart, when given, runs on the
// main thread whenever a second start hands over to this instance.
int RunServerProgram(int argc, char** argv,
                     const std::function<void(CTarvexApp&)>& secondStart = {});
