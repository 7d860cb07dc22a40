/*
 * Starts, runs and stops the server process. Run drives one fixed order: InitInstance examines the
 * switches, claims the single instance, makes the optional window, loads the protocol definitions
 * and opens a project; MessageLoop then works the main thread's queue until a message ends it;
 * ExitInstance takes the parts down again. Other threads reach the main thread through posted
 * messages, with queued functions guarded by a lock. Services that the caller leaves out are
 * replaced by defaults, and without a window the messages go to a headless prompt whose problem
 * count can end start-up.
 */
#include "server/app/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "platform/types/hresult_text.h"
#include "server/app/service_log.h"
#include "tx_version.h"

// The server's class identifier: the same in class-object registration, the registry entries
// and every start.
const CLSID CLSID_TarvexServer = {
    0x6C1B0E1A, 0x3D2F, 0x4A7B, {0x9E, 0x51, 0x0F, 0x3C, 0x2A, 0x8D, 0x7B, 0x41}};

namespace {

// An argument is a switch when it starts with "-", or with "/" and holds no further "/"
// (a file path on this system starts with "/" too).
bool IsSwitch(std::string_view arg) {
    if (arg.empty())
        return false;
    if (arg[0] == '-')
        return true;
    // "/RegServer" is a switch, while "/srv/plant.scd" has a second "/" and is taken as a path.
    return arg[0] == '/' && arg.find('/', 1) == std::string_view::npos;
}

std::string SwitchName(std::string_view arg) {
    size_t i = 0;
    // Strips a run of leading marks, so "--Headless" and "/Headless" give the same name.
    while (i < arg.size() && (arg[i] == '-' || arg[i] == '/'))
        ++i;
    return std::string(arg.substr(i));
}

std::u16string Wide(const std::string& utf8) {
    return Utf8ToWide(utf8);
}

// Index 1 gives "File1", the value that ReadMachineRecentFile1 looks for, so the numbering must
// start at 1.
std::u16string RecentValueName(int index) {
    return u"File" + Wide(std::to_string(index));
}

std::string SelfExePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Empty when the link cannot be read; the constructor then takes "./" as the program's folder.
    return ec ? std::string() : path.string();
}

// GBK text for the console.
std::string ConsoleText(const std::string& gbk) {
    return WideToUtf8(MultiByteToWide(gbk, CP_GBK));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command line

std::vector<std::string> CommandTokens(const std::vector<std::string>& args) {
    std::vector<std::string> tokens;
    for (const std::string& arg : args) {
        if (!IsSwitch(arg))
            continue;
        std::string token;
        // One argument can hold several tokens, since a mark or a space inside it also separates:
        // "-nologo/RegServer" gives "nologo" and "RegServer". Empty tokens are not kept.
        for (char c : arg) {
            if (c == '-' || c == '/' || c == ' ') {
                if (!token.empty())
                    tokens.push_back(token);
                token.clear();
            } else {
                token += c;
            }
        }
        if (!token.empty())
            tokens.push_back(token);
    }
    return tokens;
}

CommandAction ExamineCommandLine(const std::vector<std::string>& args) {
    // The first token that names an action decides and unknown ones are passed over: "-nologo
    // -help -RegServer" shows the help and registers nothing.
    for (const std::string& token : CommandTokens(args)) {
        if (EqualNoCaseAscii(token, "UnregServer"))
            return CommandAction::UnregServer;
        if (EqualNoCaseAscii(token, "RegServer"))
            return CommandAction::RegServer;
        if (EqualNoCaseAscii(token, "Service"))
            return CommandAction::Service;
        if (EqualNoCaseAscii(token, "help") || token == "h" || token == "?")
            return CommandAction::Help;
        if (EqualNoCaseAscii(token, "version"))
            return CommandAction::Version;
    }
    return CommandAction::Run;
}

// Unlike CommandTokens, this compares each argument's whole name, so a switch joined to another in
// one argument is not recognised here. Of the arguments that are no switches, the first is the
// project.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine cmd;
    for (const std::string& arg : args) {
        if (IsSwitch(arg)) {
            std::string name = SwitchName(arg);
            if (EqualNoCaseAscii(name, "Embedding"))
                cmd.embedding = true;
            if (EqualNoCaseAscii(name, "Automation"))
                cmd.automation = true;
            if (EqualNoCaseAscii(name, "nologo"))
                cmd.noLogo = true;
            if (EqualNoCaseAscii(name, "Headless"))
                cmd.headless = true;
        } else if (cmd.fileName.empty()) {
            cmd.fileName = arg;
        }
    }
    return cmd;
}

std::string UsageText() {
    return "Usage: tarvex [switches] [project.scd]\n"
           "\n"
           "Runs the OPC DA server on a project: the one named, else the project opened last\n"
           "(when it still exists), else an empty one, and shows its window. A second start\n"
           "while the server runs brings the running one's window to the front and ends; a\n"
           "start by COM always runs.\n"
           "\n"
           "Switches start with \"-\" or \"/\"; case does not matter.\n"
           "  -RegServer    register the OPC server \"Ostrel.DA.1\" and end\n"
           "  -UnregServer  unregister the OPC server and end\n"
           "  -Service      end at once\n"
           "  -Embedding    started by COM: hidden window, ends with the last client\n"
           "  -Automation   the same as -Embedding\n"
           "  -Headless     run without a window, as a service does (also without a display)\n"
           "  -nologo       no splash screen\n"
           "  -Monitor      the window starts with the first device shown and monitoring on\n"
           "  -help         show this text and end\n"
           "  -version      show the version and end\n"
           "\n"
           "Without a display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset) the server\n"
           "runs without a window by itself. The protocol definitions are read from the folder\n"
           "\"Protocol\" beside the program. Registry hives: TX_REGISTRY_USER_DIR and\n"
           "TX_REGISTRY_MACHINE_DIR. SIGTERM or SIGINT stops the server without asking; SIGHUP\n"
           "reloads the project from its file, keeping clients' items on the tags it still has.\n"
           "Under a service manager the server reports readiness and keeps its watchdog.\n";
}

std::string VersionText() {
    return std::string("tarvex ") + TX_VERSION + "\n";
}

bool DisplayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Registry

std::string ReadMachineRecentFile1() {
    constexpr REGSAM kReadWrite = 0x2001F;
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineRecentKey, 0, kReadWrite, &key);
    // A machine hive that this user may not write can still be read.
    if (rc == ERROR_ACCESS_DENIED) {
        rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineRecentKey, 0, KEY_READ, &key);
    }
    if (rc != ERROR_SUCCESS)
        return std::string();
    std::u16string value;
    // The key is closed before the result is looked at, so a missing value does not leave it open.
    // An empty result stands for both no key and no value.
    rc = RegGetString(key, u"", u"File1", &value);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? WideToUtf8(value) : std::string();
}

void WriteMachineRecentFiles(const std::vector<std::string>& entries) {
    // Without clearing the key first, a list shorter than the stored one would leave old entries
    // behind it.
    RegDeleteTree(HKEY_LOCAL_MACHINE, kMachineRecentKey);
    int index = 1;
    for (const std::string& entry : entries) {
        if (entry.empty())
            continue;
        // The index advances only for entries that are written, so the numbers have no gaps: "a",
        // "", "b" become File1 and File2.
        RegSetString(HKEY_LOCAL_MACHINE, kMachineRecentKey, RecentValueName(index++), Wide(entry));
    }
}

// ---------------------------------------------------------------------------------------------
// Console prompt

int ConsolePrompt::Show(UINT id, const std::string& text, UINT flags) {
    return ShowCaption("Tarvex", text, flags);
}

int ConsolePrompt::ShowCaption(const std::string& caption, const std::string& text, UINT flags) {
    LogLine(LevelOfMessageBox(flags), caption + ": " + ConsoleText(text));
    // No one can be asked here, so a yes/no question is answered with yes and the caller goes on;
    // ConfirmClose, for one, then lets the close through. The low four bits of the flags hold the
    // set of buttons.
    return (flags & 0x0F) == MB_YESNO ? IDYES : IDOK;
}

// ---------------------------------------------------------------------------------------------
// Default services

bool ProtocolLoader::LoadAll(const std::string& exeFolder, const std::string& folder) {
    // The default loads no definitions: it only tells whether the folder can be opened. The error
    // code keeps a missing folder from throwing.
    std::error_code ec;
    std::filesystem::directory_iterator it(exeFolder + folder, ec);
    return !ec;
}

void OpcThreadBody::Run() {
    MSG msg;
    // Messages are taken and dropped. The loop ends when GetMessage returns 0 for the WM_QUIT that
    // ExitInstance posts, or a negative value on an error.
    while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    }
}

// ---------------------------------------------------------------------------------------------
// Application object

CTarvexApp::CTarvexApp(AppServices services, std::string exePath) : services_(services) {
    mainThreadId_ = GetCurrentThreadId();
    // Start-up step 1 (sockets need no start-up here) and step 2: the program's path and
    // folder.
    exePath_ = exePath.empty() ? SelfExePath() : std::move(exePath);
    auto slash = exePath_.rfind('/');
    // The folder keeps its final slash, since ProtocolLoader::LoadAll appends the protocol
    // folder's name directly: "/opt/tx/tarvex" gives "/opt/tx/".
    exeFolder_ = slash == std::string::npos ? std::string("./") : exePath_.substr(0, slash + 1);
    // From here on these five services are used without a null check. createWindow and activate
    // stay optional and are tested where they are used.
    if (!services_.registrar)
        services_.registrar = &nullRegistrar_;
    if (!services_.protocols)
        services_.protocols = &defaultProtocols_;
    if (!services_.opc)
        services_.opc = &defaultOpc_;
    if (!services_.prompt)
        services_.prompt = &silentPrompt_;
    if (!services_.reloadHold)
        services_.reloadHold = &noReloadHold_;
    model_services::SetApplication(this);
}

CTarvexApp::~CTarvexApp() {
    // Covers an application that started but is destroyed without ExitInstance having run, so the
    // document is gone before the protocol definitions are destroyed below.
    if (initialized_ && !exited_)
        ExitInstance();
    // Exit step 3: rewrite the program's own recent-file copy, destroy the protocol
    // definitions.
    if (initialized_) {
        std::vector<std::string> entries;
        for (const auto& entry : recent_.entries())
            entries.push_back(WideToUtf8(entry));
        WriteMachineRecentFiles(entries);
    }
    window_.reset();
    // The flag is set as soon as LoadAll was tried, so definitions from an incomplete load are
    // covered too.
    if (protocolsLoaded_)
        services_.protocols->DestroyAll();
    instance_.reset();
    model_services::SetApplication(nullptr);
}

// Chosen anew at each call, because the window appears during start-up and goes away at exit.
Prompt& CTarvexApp::CurrentPrompt() {
    return window_ ? window_->MessagePrompt() : headlessPrompt_;
}

int CTarvexApp::HeadlessPrompt::Show(UINT id, const std::string& text, UINT flags) {
    Note(flags);
    return app_.services_.prompt->Show(id, text, flags);
}

int CTarvexApp::HeadlessPrompt::ShowCaption(const std::string& caption, const std::string& text,
                                            UINT flags) {
    Note(flags);
    return app_.services_.prompt->ShowCaption(caption, text, flags);
}

void CTarvexApp::HeadlessPrompt::Note(UINT flags) {
    // Only OK boxes with a stop or warning icon count; questions and plain information are no
    // problem.
    const UINT icon = flags & 0xF0;
    if (counting_ && (flags & 0x0F) == MB_OK && (icon == MB_ICONSTOP || icon == MB_ICONEXCLAMATION))
        ++problems_;
}

bool CTarvexApp::StartupEnds(int* exitCode) {
    // A stop request is looked at first, so its exit code wins over the 1 for problems.
    if (terminating_) {
        *exitCode = terminateExitCode_;
        return true;
    }
    if (!window_ && headlessPrompt_.Problems() > 0) {
        LogLine(LogLevel::Error, "tarvex: start-up ends, since it met the problems told above");
        *exitCode = 1;
        return true;
    }
    return false;
}

void CTarvexApp::Show(UINT id, UINT flags) {
    CurrentPrompt().Show(id, ServerText(id), flags);
}

// The result is the process's exit code: 0 when done, 1 when the call failed, 2 when no registrar
// is available.
int CTarvexApp::Register(CommandAction action) {
    OpcRegistrar& registrar = *services_.registrar;
    if (!registrar.Available()) {
        LogLine(LogLevel::Error,
                std::string("tarvex: OPC server registration is not available in this build; "
                            "nothing was ") +
                    (action == CommandAction::RegServer ? "registered." : "unregistered."));
        return 2;
    }
    HRESULT hr;
    if (action == CommandAction::UnregServer) {
        hr = registrar.Unregister(CLSID_TarvexServer, kServerProgId);
    } else {
        std::u16string path = Wide(exePath_);
        if (path.size() > 260)
            path.resize(260);
        hr = registrar.Register(CLSID_TarvexServer, kServerProgId, kServerDescription,
                                kServerVendor, path);
    }
    if (FAILED(hr)) {
        std::u16string text = GetSystemMessageText(hr);
        if (text.size() > 260)
            text.resize(260);
        if (text.empty()) {
            char code[32];
            std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
            text = Wide(code);
        }
        CurrentPrompt().ShowCaption("COM Error", WideToMultiByte(text, CP_GBK),
                                    MB_OK | MB_ICONSTOP);
        return 1;
    }
    return 0;
}

// Returns true only when the server is ready to enter its message loop. False ends the process,
// and `exitCode` tells whether that is a failure: help or a successful hand-over leaves 0.
bool CTarvexApp::InitInstance(const std::vector<std::string>& args, int* exitCode) {
    *exitCode = 0;
    mainThreadId_ = GetCurrentThreadId();
    MSG msg;
    // Looking at the queue creates it, so messages that other threads post before the loop starts
    // are not lost.
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the main thread's queue

    // Step 3: the command-line tokens.
    CommandAction action = ExamineCommandLine(args);
    // These actions end before the locks, the instance and the window are made, so they also work
    // while a server runs.
    switch (action) {
        case CommandAction::Run:
            break;
        case CommandAction::Help:
            std::fputs(UsageText().c_str(), stdout);
            return false;
        case CommandAction::Version:
            std::fputs(VersionText().c_str(), stdout);
            return false;
        case CommandAction::Service:
            return false;
        case CommandAction::RegServer:
        case CommandAction::UnregServer:
            *exitCode = Register(action);
            return false;
    }

    // Step 4.
    CreateModelLocks();
    // Step 5.
    cmd_ = ParseCommandLine(args);

    // Step 6: one instance; a start by COM always runs its own.
    DWORD mainThread = mainThreadId_;
    // The callback captures the thread id by value instead of `this`, so it does not touch the
    // application object, whatever thread runs it.
    instance_ = std::make_unique<SingleInstance>(
        kMainWindowClass, [mainThread] { PostThreadMessage(mainThread, kMsgActivate, 0, 0); });
    if (instance_->HeldByOther() && !cmd_.StartedByCom()) {
        bool handedOver = instance_->HandOver();
        instance_.reset();
        if (!handedOver) {
            LogLine(LogLevel::Error,
                    "tarvex: a running server holds this user's instance but did not answer");
            *exitCode = 1;
        }
        return false;
    }

    // The main window, hidden until step 16; the message boxes are the window's from now on.
    if (services_.createWindow && !cmd_.headless) {
        if (DisplayAvailable()) {
            window_ = services_.createWindow(*this);
        } else if (!cmd_.StartedByCom()) {
            LogLine(LogLevel::Notice,
                    "tarvex: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are "
                    "unset); running without a window");
        }
    }

    // Step 8: the protocol definitions. Without a window, the problems of the protocol files
    // and of the project are all told before start-up ends for them.
    if (StartupEnds(exitCode))
        return false;
    // Counting covers the protocol files and the project together; StartupEnds reads the total
    // once both are done.
    headlessPrompt_.StartCounting();
    bool listed = services_.protocols->LoadAll(exeFolder_, kProtocolFolder);
    protocolsLoaded_ = true;
    if (!listed) {
        headlessPrompt_.StopCounting();
        Show(IDS_NO_PROTOCOL_FOLDER, MB_OK | MB_ICONINFORMATION);
        *exitCode = 1;
        return false;
    }
    // Only a stop request is checked here. StartupEnds would also end for protocol problems and
    // keep those of the project from being told.
    if (terminating_) {
        *exitCode = terminateExitCode_;
        return false;
    }

    // Step 9: the framework's recent-file list.
    recent_.ReadList(profile_);

    // Step 11: reopen the last project when the command line names none.
    std::string file = cmd_.fileName;
    bool fromRecent = false;
    if (file.empty()) {
        std::string last = ReadMachineRecentFile1();
        std::error_code ec;
        // The error code overload reports a path that cannot be examined as missing instead of
        // throwing, and the start goes on with an empty project.
        if (!last.empty() && std::filesystem::exists(last, ec)) {
            file = last;
            fromRecent = true;
        }
    }

    // Step 12: the document.
    doc_ = std::make_unique<CDoc>();
    doc_->SetPrompt(&CurrentPrompt());
    doc_->SetViews(window_ ? window_->Views() : nullptr);
    doc_->SetTitle("Tarvex");
    bool ok = file.empty() ? NewDocument() : OpenDocumentFile(file);
    // A last project that cannot be read any more must not keep the server from starting.
    if (!ok && fromRecent)
        ok = NewDocument();
    headlessPrompt_.StopCounting();
    if (!ok) {
        doc_.reset();
        *exitCode = 1;
        return false;
    }
    if (StartupEnds(exitCode)) {
        doc_.reset();
        return false;
    }
    // From here on the destructor runs the exit steps; a start that ended earlier leaves the
    // recent files in the registry untouched.
    initialized_ = true;

    // Step 14: the OpcThread.
    opcThread_ = std::make_unique<tx::Thread>();
    OpcThreadBody* body = services_.opc;
    opcThread_->Start([body] { body->Run(); });
    opcThreadId_ = opcThread_->id();

    // Step 16.
    if (cmd_.StartedByCom())
        startedByCom_ = true;
    if (window_)
        window_->ShowAtStart(startedByCom_);
    return true;
}

bool CTarvexApp::OpenDocumentFile(const std::string& path) {
    std::error_code ec;
    // The document and the recent list get a path that does not depend on the working directory:
    // "../b.scd" given in "/srv/a" becomes "/srv/b.scd".
    std::string full = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec)
        full = path;
    if (!doc_->OnOpenDocument(full))
        return false;
    recent_.Add(Wide(full));
    return true;
}

bool CTarvexApp::NewDocument() {
    return doc_->OnNewDocument();
}

bool CTarvexApp::ConfirmClose() {
    DWORD clients = model_services::Publisher().NumberOfClientConnections();
    if (clients == 0)
        return true;
    return CurrentPrompt().Show(IDS_EXIT_WITH_CLIENTS, ServerText(IDS_EXIT_WITH_CLIENTS),
                                MB_YESNO | MB_ICONWARNING) == IDYES;
}

void CTarvexApp::PostClose() {
    PostThreadMessage(mainThreadId_, WM_CLOSE, 0, 0);
}

void CTarvexApp::PostTerminate(int exitCode) {
    // The code is stored before the flag, so that a start-up step that sees the flag also finds
    // its code. The flag serves start-up, which checks it between steps, and the message serves
    // the loop.
    terminateExitCode_ = exitCode;
    terminating_ = true;
    PostThreadMessage(mainThreadId_, kMsgTerminate, 0, 0);
}

bool CTarvexApp::PostToMainThread(std::function<void()> fn) {
    // The function and its message enter in the same order under the lock, so kMsgInvoke
    // always runs the oldest function.
    std::lock_guard guard(invokeLock_);
    invokes_.push_back(std::move(fn));
    if (!PostThreadMessage(mainThreadId_, kMsgInvoke, 0, 0)) {
        // The lock is still held, so the last entry is the one just added; leaving it would make a
        // later message run the wrong function.
        invokes_.pop_back();
        return false;
    }
    return true;
}

void CTarvexApp::RequestMonitorRefresh(void* monitorWindow) {
    if (!window_)
        return;
    // The target is stored before the flag is tested, so the latest request wins: calls for A and
    // then B before the main thread gets to it cause one refresh, of B.
    refreshTarget_ = monitorWindow;
    if (refreshWaiting_.exchange(true))
        return;
    bool posted = PostToMainThread([this] {
        // Cleared before the refresh, so a request that comes during it posts a new one instead of
        // being swallowed.
        refreshWaiting_ = false;
        if (window_)
            window_->RefreshMonitor(refreshTarget_.load());
    });
    if (!posted)
        refreshWaiting_ = false;
}

// True tells the loop to end; only a confirmed close and a terminate message give it.
bool CTarvexApp::HandleMainMessage(const MSG& msg) {
    switch (msg.message) {
        case WM_CLOSE: {
            // The window's message box runs an event loop that may deliver another close.
            if (confirmingClose_)
                return false;
            confirmingClose_ = true;
            bool close = ConfirmClose();
            confirmingClose_ = false;
            return close;
        }
        case kMsgTerminate:
            return true;
        case kMsgActivate:
            if (window_) {
                window_->Activate();
            } else if (services_.activate) {
                services_.activate(*this);
            } else {
                std::fputs("tarvex: a second start asked for the running server\n", stdout);
                std::fflush(stdout);
            }
            return false;
        case kMsgInvoke: {
            std::function<void()> fn;
            {
                std::lock_guard guard(invokeLock_);
                // A message left in the queue by an earlier application object has no function.
                if (invokes_.empty())
                    return false;
                fn = std::move(invokes_.front());
                invokes_.pop_front();
            }
            // Runs after the lock is released, so the function may itself call PostToMainThread
            // without a deadlock.
            fn();
            return false;
        }
        default:
            DispatchMessage(&msg);
            return false;
    }
}

int CTarvexApp::MessageLoop() {
    int code = 0;
    if (window_) {
        code = window_->RunEventLoop(*this);
    } else {
        MSG msg;
        while (GetMessage(&msg, nullptr, 0, 0) > 0) {
            if (HandleMainMessage(msg))
                break;
        }
    }
    return code != 0 ? code : terminateExitCode_.load();
}

bool CTarvexApp::ReloadProject() {
    if (!doc_)
        return false;
    // The refusals below come before OnOpenDocument, since opening replaces the running project:
    // once it fails, there is nothing to go back to.
    const std::string path = doc_->PathName();
    if (path.empty()) {
        LogLine(LogLevel::Notice, "tarvex: no project file is open; nothing to reload");
        return false;
    }
    if (doc_->IsModified()) {
        LogLine(LogLevel::Warning, "tarvex: the project " + path +
                                       " has changes that are not saved; it was not reloaded");
        return false;
    }
    std::string reason;
    if (!ProjectFileReadable(path, &reason)) {
        LogLine(LogLevel::Error, "tarvex: the project " + path + " was not reloaded, since " +
                                     reason + "; the running project stays as it was");
        return false;
    }
    LogLine(LogLevel::Info, "tarvex: reloading the project " + path);
    ReloadHold& hold = *services_.reloadHold;
    hold.Begin();
    bool ok = doc_->OnOpenDocument(path);
    // Reached on failure as well, so the hold does not stay open after a reload that did not work.
    hold.End();
    if (!ok) {
        LogLine(LogLevel::Error, "tarvex: the project " + path +
                                     " could not be reloaded; the server runs an empty project");
        return false;
    }
    LogLine(LogLevel::Info, "tarvex: reloaded the project " + path);
    return true;
}

int CTarvexApp::ExitInstance() {
    // Set first, so the destructor does not run these steps a second time.
    exited_ = true;
    // Exit step 1: the document (threads, devices and their tags, then drivers).
    doc_.reset();
    // Step 2: the OpcThread, then the locks.
    if (opcThread_) {
        PostThreadMessage(opcThreadId_, WM_QUIT, 0, 0);
        // The wait is bounded: a thread body that does not answer WM_QUIT is detached and does not
        // hold up the exit.
        if (!opcThread_->Wait(500))
            opcThread_->Detach();
        opcThread_.reset();
    }
    DeleteModelLocks();
    recent_.WriteList(profile_);
    // The views and the prompt outlive the document that uses them.
    window_.reset();
    return 0;
}

int CTarvexApp::Run(const std::vector<std::string>& args) {
    int exitCode = 0;
    // ExitInstance is skipped, as a failed start has already dropped its document; the destructor
    // releases the window and the instance.
    if (!InitInstance(args, &exitCode))
        return exitCode;
    int loopCode = MessageLoop();
    int exitInstanceCode = ExitInstance();
    return loopCode != 0 ? loopCode : exitInstanceCode;
}
