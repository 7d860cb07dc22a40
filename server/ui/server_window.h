// The program's window entry: the QApplication (created here, only when a window is to be
// shown), the message boxes, the main frame, and the bridge that feeds the main thread's queue
// (close, terminate, second start, PostToMainThread) into the Qt event loop.
#pragma once

#include <memory>

#include "server/app/app.h"

// For AppServices::createWindow; on the main thread.
std::unique_ptr<AppWindow> CreateServerWindow(CTarvexApp& app);
