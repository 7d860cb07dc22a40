// The server's application object: command line, single instance, folders, registry keys and
// the recent-file list, and the start-up and exit sequences around the document and the
// OpcThread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/thread/thread.h"
#include "platform/types/guid.h"
#include "platform/types/hresult.h"
#include "server/app/project_reload.h"
#include "server/app/single_instance.h"
#include "server/model/doc.h"
#include "server/model/seams.h"

// Fixed identities of the server.
extern const CLSID CLSID_TarvexServer;
constexpr const char16_t* kServerProgId = u"Ostrel.DA.1";
constexpr const char16_t* kServerDescription = u"OPC DA2.0 Server";
constexpr const char16_t* kServerVendor = u"Tarvex";
constexpr const char* kMainWindowClass = "Tarvex.DA.1";
constexpr const char16_t* kRegistryKey = u"Tarvex";
constexpr const char16_t* kAppTitle = u"Tarvex";
constexpr const char16_t* kRecentSection = u"Recent File List";
constexpr const char16_t* kProfileKey = u"Software\\Tarvex\\Tarvex";
constexpr const char16_t* kMachineRecentKey = u"Software\\Tarvex\\Tarvex\\Recent File List";
constexpr const char* kProtocolFolder = "Protocol/";
constexpr UINT IDS_EXIT_WITH_CLIENTS = 63033;
constexpr UINT IDS_NO_PROTOCOL_FOLDER = 63059;
constexpr int kRecentFileCount = 4;

// Registration of the OPC server (filled in by the toolkit's registration).
class OpcRegistrar {
public:
    virtual ~OpcRegistrar() = default;
    // False while no registration is built in.
    virtual bool Available() const { return false; }
    virtual HRESULT Register(const CLSID& clsid, const std::u16string& progId,
                             const std::u16string& description, const std::u16string& vendor,
                             const std::u16string& exePath) {
        return E_NOTIMPL;
    }
    virtual HRESULT Unregister(const CLSID& clsid, const std::u16string& progId) {
        return E_NOTIMPL;
    }
};

// The protocol definitions (filled in by the protocol definition module). The default only
// checks that the folder can be listed.
class ProtocolLoader {
public:
    virtual ~ProtocolLoader() = default;
    // Loads every definition below exeFolder + folder, sub-folders included; false only when
    // the folder cannot be listed at all.
    virtual bool LoadAll(const std::string& exeFolder, const std::string& folder);
    // Destroys the definitions, unloading their plug-ins.
    virtual void DestroyAll() {}
};

// The body of the OpcThread (filled in by the OPC bridge): start the toolkit, run a message
// loop until WM_QUIT, then ask clients to disconnect and stop the toolkit. The default runs
// the loop only.
class OpcThreadBody {
public:
    virtual ~OpcThreadBody() = default;
    virtual void Run();
};

// What the command line asks for before normal start-up.
enum class CommandAction { Run, RegServer, UnregServer, Service, Help, Version };

// The tokens of the command line, split at "-", "/" and space; path arguments are not split.
std::vector<std::string> CommandTokens(const std::vector<std::string>& args);
// The first of RegServer, UnregServer, Service (compared without case) decides; a help switch
// (help, h, ?) or "version" found before any of them asks for the usage text or the version.
CommandAction ExamineCommandLine(const std::vector<std::string>& args);

// The framework's part of the command line.
struct ParsedCommandLine {
    std::string fileName;  // project to open, "" for none
    bool embedding = false;
    bool automation = false;
    bool noLogo = false;
    bool headless = false;
    bool StartedByCom() const { return embedding || automation; }
};
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// Text of `tarvex --help`: every switch on a line of its own.
std::string UsageText();
// Text of `tarvex --version`.
std::string VersionText();

// The program's own copy of the recent-file list (HKEY_LOCAL_MACHINE).
std::string ReadMachineRecentFile1();
void WriteMachineRecentFiles(const std::vector<std::string>& entries);

class CTarvexApp;

// The program's main window as the application object drives it (built by the user interface).
// It is created on the main thread after the single-instance hand-over, and destroyed after the
// document. Every call below arrives on the main thread.
class AppWindow {
public:
    virtual ~AppWindow() = default;
    // The window's message boxes: the application and the document ask through them.
    virtual Prompt& MessagePrompt() = 0;
    // The document's views; null for none.
    virtual DocViews* Views() { return nullptr; }
    // Rewrites the live values of the monitor window (CDoc::MonitorWindow). The ScanThread's
    // requests come through the main thread's queue, at most one waiting at a time.
    virtual void RefreshMonitor(void* monitorWindow) {}
    // Start-up step 16: a normal start shows the window maximised, a start by COM leaves it
    // hidden.
    virtual void ShowAtStart(bool startedByCom) = 0;
    // A second start: shows the window normally and brings it to the front.
    virtual void Activate() = 0;
    // Runs the main thread's event loop: every message of the main thread's queue goes to
    // app.HandleMainMessage, until that returns true. Returns the loop's exit code.
    virtual int RunEventLoop(CTarvexApp& app) = 0;
};

struct AppServices {
    OpcRegistrar* registrar = nullptr;
    ProtocolLoader* protocols = nullptr;
    OpcThreadBody* opc = nullptr;
    // What a reload of the project keeps for the clients; null: nothing.
    ReloadHold* reloadHold = nullptr;
    // Message boxes while the program has no window.
    Prompt* prompt = nullptr;
    // Creates the main window (start-up, after step 6) unless the command line asks for
    // -Headless or no display is available; null, or a null result: no window.
    std::function<std::unique_ptr<AppWindow>(CTarvexApp&)> createWindow;
    // A second start handed over to a program without a window (on the main thread).
    std::function<void(CTarvexApp&)> activate;
};

// Whether a window can be shown: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set and not
// empty.
bool DisplayAvailable();

class CTarvexApp : public ApplicationHooks {
public:
    // exePath: the program file ("" = this process's).
    explicit CTarvexApp(AppServices services = {}, std::string exePath = {});
    ~CTarvexApp() override;
    CTarvexApp(const CTarvexApp&) = delete;
    CTarvexApp& operator=(const CTarvexApp&) = delete;

    // Start-up, message loop and exit; the process's exit code.
    int Run(const std::vector<std::string>& args);

    // Start-up steps 2 to 16; false when the program is to end (exitCode tells how).
    bool InitInstance(const std::vector<std::string>& args, int* exitCode);
    // Runs the main thread's message loop until the program is to end: the window's event
    // loop, or without a window a GetMessage loop.
    int MessageLoop();
    // Closes the document, stops the OpcThread (exit steps 1 and 2) and destroys the window.
    int ExitInstance();

    // Handles one message of the main thread's queue (on the main thread); true when the main
    // loop is to end. WM_CLOSE asks ConfirmClose (a further WM_CLOSE while it asks is
    // ignored), kMsgTerminate ends without asking, kMsgActivate shows the window (a second
    // start), kMsgInvoke runs the next function of PostToMainThread.
    bool HandleMainMessage(const MSG& msg);
    // The close message: asks 63033 while clients are connected; true when closing goes on.
    bool ConfirmClose();
    // Ends the message loop without asking (service stop, signals); during start-up, start-up
    // stops at its next step. The program ends with exitCode.
    void PostTerminate(int exitCode = 0);
    // Reopens the open project from its file (on the main thread), keeping through the reload
    // hold the toolkit's tags that clients use and that the file still has. Nothing changes
    // when no file is open, the document has unsaved changes, or the file would not be read
    // (told in the log). False when the project was not reloaded.
    bool ReloadProject();
    // Runs fn later on the main thread, in posting order; callable from any thread. False when
    // the main thread's queue refuses the message (fn is then dropped). Functions still waiting
    // when the main loop ends are dropped with the application object.
    bool PostToMainThread(std::function<void()> fn);
    // The ScanThread's monitor refresh: never blocks; forwards to the window's RefreshMonitor
    // on the main thread, coalescing requests while one waits. Nothing without a window.
    void RequestMonitorRefresh(void* monitorWindow);

    // ApplicationHooks.
    std::string ExeFolder() const override { return exeFolder_; }
    bool StartedByCom() const override { return startedByCom_; }
    void PostClose() override;

    const std::string& ExePath() const { return exePath_; }
    CDoc* Document() const { return doc_.get(); }
    // The framework's recently-used file list (HKEY_CURRENT_USER\Software\Tarvex\Tarvex).
    tx::RecentFileList& RecentFiles() { return recent_; }
    DWORD MainThreadId() const { return mainThreadId_; }
    DWORD OpcThreadId() const { return opcThreadId_; }
    // The program runs without a window (-Headless, no display, or no window built in).
    bool Headless() const { return !window_; }
    AppWindow* Window() const { return window_.get(); }
    // The message boxes in use: the window's, else those of the services.
    Prompt& CurrentPrompt();

    // Opens a project (adding it to the recent files) or creates an empty one.
    bool OpenDocumentFile(const std::string& path);
    bool NewDocument();

private:
    // The message boxes of a program without a window. Start-up counts the errors and
    // warnings it shows there: no one can answer them, so a start-up that met one ends with
    // exit code 1 once every one has been told, for a service manager to see.
    class HeadlessPrompt : public Prompt {
    public:
        explicit HeadlessPrompt(CTarvexApp& app) : app_(app) {}
        int Show(UINT id, const std::string& text, UINT flags) override;
        int ShowCaption(const std::string& caption, const std::string& text, UINT flags) override;
        void StartCounting() { problems_ = 0, counting_ = true; }
        void StopCounting() { counting_ = false; }
        int Problems() const { return problems_; }

    private:
        void Note(UINT flags);
        CTarvexApp& app_;
        bool counting_ = false;
        int problems_ = 0;
    };

    int Register(CommandAction action);
    void Show(UINT id, UINT flags);
    // Whether start-up is to stop here (a termination was asked for, or, without a window,
    // a problem was told); sets *exitCode accordingly.
    bool StartupEnds(int* exitCode);

    AppServices services_;
    OpcRegistrar nullRegistrar_;
    ProtocolLoader defaultProtocols_;
    OpcThreadBody defaultOpc_;
    ReloadHold noReloadHold_;
    SilentPrompt silentPrompt_;
    HeadlessPrompt headlessPrompt_{*this};
    std::atomic<bool> terminating_{false};  // set by PostTerminate from any thread
    std::atomic<int> terminateExitCode_{0};

    std::string exePath_;
    std::string exeFolder_;
    std::atomic<bool> startedByCom_{false};  // set in step 16, read by the ScanThread
    ParsedCommandLine cmd_;
    tx::Profile profile_{kRegistryKey, kAppTitle};
    tx::RecentFileList recent_{kRecentFileCount};
    std::unique_ptr<CDoc> doc_;
    std::unique_ptr<tx::Thread> opcThread_;
    DWORD opcThreadId_ = 0;
    std::atomic<DWORD> mainThreadId_{0};  // read by the signal and scan threads
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<AppWindow> window_;
    bool confirmingClose_ = false;
    std::mutex invokeLock_;
    std::deque<std::function<void()>> invokes_;  // PostToMainThread, under invokeLock_
    std::atomic<bool> refreshWaiting_{false};
    std::atomic<void*> refreshTarget_{nullptr};
    bool protocolsLoaded_ = false;
    bool initialized_ = false;
    bool exited_ = false;
};

// Messages on the console (standard error, as log lines with the level of their icon), for a
// program without a window: questions are answered with Yes, since no one can be asked.
class ConsolePrompt : public Prompt {
public:
    int Show(UINT id, const std::string& text, UINT flags) override;
    int ShowCaption(const std::string& caption, const std::string& text, UINT flags) override;
};

// Messages of the main thread.
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT kMsgTerminate = 0x8000 + 1;  // WM_APP + 1: end without asking
constexpr UINT kMsgActivate = 0x8000 + 2;   // WM_APP + 2: a second start asks to be shown
constexpr UINT kMsgInvoke = 0x8000 + 3;     // WM_APP + 3: run a function of PostToMainThread
