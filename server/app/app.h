// The server's application object: command line, single instance, folders, registry keys and
// the recent-file list, and the start-up and exit sequences around the document and the
// OpcThread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/thread/thread.h"
#include "platform/types/guid.h"
#include "platform/types/hresult.h"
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
enum class CommandAction { Run, RegServer, UnregServer, Service, Help };

// The tokens of the command line, split at "-", "/" and space; path arguments are not split.
std::vector<std::string> CommandTokens(const std::vector<std::string>& args);
// The first of RegServer, UnregServer, Service (compared without case) decides; a help switch
// (help, h, ?) found before any of them asks for the usage text.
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

// Text of `tarvex --help`.
std::string UsageText();

// The program's own copy of the recent-file list (HKEY_LOCAL_MACHINE).
std::string ReadMachineRecentFile1();
void WriteMachineRecentFiles(const std::vector<std::string>& entries);

struct AppServices {
    OpcRegistrar* registrar = nullptr;
    ProtocolLoader* protocols = nullptr;
    OpcThreadBody* opc = nullptr;
    Prompt* prompt = nullptr;
    // Shows the main window normally and brings it to the front (a second start).
    std::function<void()> activate;
};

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
    // Runs the main thread's message loop until the program is to end.
    int MessageLoop();
    // Closes the document and stops the OpcThread (exit steps 1 and 2).
    int ExitInstance();

    // The close message: asks 63033 while clients are connected; true when closing goes on.
    bool ConfirmClose();
    // Ends the message loop without asking (service stop, signals).
    void PostTerminate();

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
    bool Headless() const { return cmd_.headless; }

    // Opens a project (adding it to the recent files) or creates an empty one.
    bool OpenDocumentFile(const std::string& path);
    bool NewDocument();

private:
    int Register(CommandAction action);
    void Show(UINT id, UINT flags);

    AppServices services_;
    OpcRegistrar nullRegistrar_;
    ProtocolLoader defaultProtocols_;
    OpcThreadBody defaultOpc_;
    SilentPrompt silentPrompt_;

    std::string exePath_;
    std::string exeFolder_;
    bool startedByCom_ = false;
    ParsedCommandLine cmd_;
    tx::Profile profile_{kRegistryKey, kAppTitle};
    tx::RecentFileList recent_{kRecentFileCount};
    std::unique_ptr<CDoc> doc_;
    std::unique_ptr<tx::Thread> opcThread_;
    DWORD opcThreadId_ = 0;
    std::atomic<DWORD> mainThreadId_{0};  // read by the signal and scan threads
    std::unique_ptr<SingleInstance> instance_;
    bool protocolsLoaded_ = false;
    bool initialized_ = false;
    bool exited_ = false;
};

// Messages on the console (standard error), for a program without a window: questions are
// answered with Yes, since no one can be asked.
class ConsolePrompt : public Prompt {
public:
    int Show(UINT id, const std::string& text, UINT flags) override;
    int ShowCaption(const std::string& caption, const std::string& text, UINT flags) override;
};

// Messages of the main thread.
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT kMsgTerminate = 0x8000 + 1;  // WM_APP + 1: end without asking
constexpr UINT kMsgActivate = 0x8000 + 2;   // WM_APP + 2: a second start asks to be shown
