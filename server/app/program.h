// The server program around the application object: every service installed (protocol
// definitions, project files, device I/O, the OPC bridge, registration), the console as its
// message box until a window takes over, and SIGTERM/SIGINT turned into an orderly exit.
#pragma once

#include "server/app/app.h"

// Runs the program with argv and returns its exit code. frontEnd brings what the caller adds:
// createWindow (the main window) and activate (second starts of a program without a window);
// its other fields are filled in here.
int RunServerProgram(int argc, char** argv, AppServices frontEnd = {});
