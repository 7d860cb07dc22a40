// Which thread each callback that a window receives arrives on, and what a Qt adapter must
// hand over to the UI thread before it touches a widget. This header declares nothing: it is
// the one place that states the threading contract of the seams the windows sit on, for the
// server (tarvex) and the test client (vistel).
//
// The rule for both programs: widgets are touched on the UI thread only. A callback that may
// arrive on another thread is handed over with a queued call (QMetaObject::invokeMethod with
// Qt::QueuedConnection, or CTarvexApp::PostToMainThread in the server) and copies what it needs
// first, since the objects it names may be gone when the queued call runs, unless the table
// says they stay alive.
//
// Server (the UI thread is the main thread, CTarvexApp::MainThreadId; Qt runs there).
//
// | Callback                                   | Arrives on                 | Adapter             |
// |--------------------------------------------|----------------------------|---------------------|
// | AppServices::createWindow                  | main, once after the       | direct              |
// |   (server/app/app.h)                       | single-instance hand-over  |                     |
// | AppWindow::ShowAtStart, Activate,          | main                       | direct              |
// |   RunEventLoop, RefreshMonitor             |                            |                     |
// | DocViews::Update, TitleChanged             | main: every model edit,    | direct; the objects |
// |   (server/model/seams.h)                   | CSV import, New/Open/close | named are alive     |
// |                                            |                            | during the call     |
// | Prompt::Show, ShowCaption                  | main; also the CSV export  | the window's prompt |
// |   (server/model/seams.h)                   | worker (its failure        | queues the worker's |
// |                                            | messages)                  | to main (done in    |
// |                                            |                            | server/ui)          |
// | IoEngine monitor refresh hook              | the ScanThread, after each | never block: the    |
// |   (server/io/engine.h)                     | poll request while         | application posts   |
// |                                            | monitoring                 | it, folded, to main |
// |                                            |                            | (RequestMonitor-    |
// |                                            |                            | Refresh), which     |
// |                                            |                            | calls RefreshMonitor|
// | CTarvexApp::PostToMainThread(fn)           | called from any thread;    | fn runs on main in  |
// |                                            | fn runs on main            | posting order       |
// | WM_CLOSE / kMsgTerminate / kMsgActivate    | posted by the ScanThread   | drained on main by  |
// |   (server/app/app.h)                       | (COM auto-exit), the signal| the queue bridge    |
// |                                            | thread, the single-instance| through the thread  |
// |                                            | listener                   | queue's wake handle |
//
// Display values are read on the UI thread with SnapshotTagDisplay (server/model/display.h):
// it takes the device's I/O lock with a try-lock and never ModelLock, which driver workers hold
// through a poll step, so a refresh never waits for a device.
//
// Test client (vistel; client/engine/engine.h, CVHost). The UI thread is the thread that
// created the document; the engine also runs on one background worker at a time and COM's
// notification threads.
//
// | Callback                                   | Arrives on                 | Adapter             |
// |--------------------------------------------|----------------------------|---------------------|
// | LogEvent, LogEventId, SetStatusText        | any thread                 | queue (copy text)   |
// | PostServerShutdown                         | a COM thread               | queue; disconnect   |
// |                                            |                            | on the UI thread    |
// | ItemChanged                                | a COM notification thread  | queue or mark dirty |
// |                                            | or the reading thread      | for the view timer  |
// | ReadCompleted, WriteCompleted,             | the calling thread (sync), | queue a copy; the   |
// |   RefreshCompleted                         | a COM thread (async)       | pointers are valid  |
// |                                            |                            | during the call only|
// | ServerAdded ... ItemsRemoved, UpdateViews, | the thread that changed    | queue when not on   |
// |   ItemCountChanged                         | the project: the UI thread,| the UI thread; the  |
// |                                            | or the background worker   | "about to be        |
// |                                            | for its results            | removed" object is  |
// |                                            |                            | alive during the    |
// |                                            |                            | call only           |
// | background Completion (CVDocument)         | the background worker,     | queue               |
// |                                            | after busy() is cleared    |                     |
// | MessageBox                                 | the thread of the rule     | queue; a rule never |
// |                                            |                            | waits for an answer |
#pragma once
