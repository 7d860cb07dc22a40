// The server program with every module installed: protocol definitions from the Protocol
// folder (and with them the plug-ins), the project file reader and writer, the device I/O
// engine, the bridge to the toolkit, the OpcThread and the toolkit's registration. It runs the
// same application object as `tarvex`, without a window, and ends on SIGTERM or SIGINT, or
// when the last client leaves an instance that COM started.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "opc/categories.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "platform/types/guid.h"
#include "server/app/app.h"
#include "server/app/server_strings.h"
#include "server/files/project/project_file.h"
#include "server/files/protocol/protocol.h"
#include "server/io/engine.h"
#include "server/opc/bridge.h"
#include "toolkit/tx_opcsvr.h"

namespace {

class DefinitionLoader : public ProtocolLoader {
public:
    bool LoadAll(const std::string& exeFolder, const std::string& folder) override {
        return ProtocolRegistry::Instance().LoadAll(exeFolder, folder);
    }
    void DestroyAll() override { ProtocolRegistry::Instance().Clear(); }
};

class ToolkitOpcThread : public OpcThreadBody {
public:
    void Run() override {
        OpcThread body(CLSID_TarvexServer);
        body.Run();
        if (FAILED(body.InitResult()))
            std::fprintf(stderr, "tarvex: the OPC toolkit did not start (0x%08X)\n",
                         static_cast<unsigned>(body.InitResult()));
    }
};

// The toolkit's registration; while the toolkit lacks it (E_NOTIMPL), the same keys are
// written here so that local-server activation and the server list find the program.
class ToolkitRegistrar : public OpcRegistrar {
public:
    bool Available() const override { return true; }
    HRESULT Register(const CLSID& clsid, const std::u16string& progId,
                     const std::u16string& description, const std::u16string& vendor,
                     const std::u16string& exePath) override {
        HRESULT hr = RegisterOPCServer(&clsid, progId.c_str(), description.c_str(), vendor.c_str(),
                                       exePath.c_str());
        if (hr != E_NOTIMPL)
            return hr;
        const std::u16string key = u"CLSID\\" + GuidToU16String(clsid);
        LSTATUS st = RegSetString(HKEY_CLASSES_ROOT, key, u"", description);
        st |= RegSetString(HKEY_CLASSES_ROOT, key + u"\\LocalServer32", u"", exePath);
        st |= RegSetString(HKEY_CLASSES_ROOT, key + u"\\ProgID", u"", progId);
        st |= RegSetString(
            HKEY_CLASSES_ROOT,
            key + u"\\Implemented Categories\\" + GuidToU16String(CATID_OPCDAServer20), u"", u"");
        st |= RegSetString(HKEY_CLASSES_ROOT, progId, u"", description);
        st |= RegSetString(HKEY_CLASSES_ROOT, progId + u"\\CLSID", u"", GuidToU16String(clsid));
        st |= RegSetString(HKEY_CLASSES_ROOT, progId + u"\\OPC", u"", vendor);
        return st == 0 ? S_OK : E_FAIL;
    }
    HRESULT Unregister(const CLSID& clsid, const std::u16string& progId) override {
        HRESULT hr = UnregisterOPCServer(&clsid, progId.c_str());
        if (hr != E_NOTIMPL)
            return hr;
        RegDeleteTree(HKEY_CLASSES_ROOT, (u"CLSID\\" + GuidToU16String(clsid)).c_str());
        RegDeleteTree(HKEY_CLASSES_ROOT, progId.c_str());
        return S_OK;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken by one thread that turns them into an orderly exit.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SetProcessAnsiCodePage(CP_GBK);
    tx::remoting::RegisterOpcInterfaces();
    RegisterServerStrings();

    std::vector<std::string> args(argv + 1, argv + argc);
    ConsolePrompt prompt;
    DefinitionLoader protocols;
    ToolkitOpcThread opc;
    ToolkitRegistrar registrar;
    ProjectFile files(&prompt);
    model_services::SetProjectFiles(&files);
    IoEngine engine;
    engine.Install();
    engine.SetBindingResolver([](const ODriver& driver) {
        DriverBinding binding;
        if (driver.Protocol) {
            binding.Type = driver.Protocol->DriverType;
            binding.Plugin = &driver.Protocol->Plugin;
        }
        return binding;
    });
    OpcBridge bridge(engine);
    bridge.Install();

    AppServices services;
    services.prompt = &prompt;
    services.protocols = &protocols;
    services.opc = &opc;
    services.registrar = &registrar;
    int exitCode;
    {
        CTarvexApp app(services);
        std::thread signalThread([&app, &signals] {
            for (;;) {
                int sig = 0;
                if (sigwait(&signals, &sig) != 0)
                    continue;
                if (sig == SIGUSR1)
                    return;
                app.PostTerminate();
            }
        });
        exitCode = app.Run(args);
        pthread_kill(signalThread.native_handle(), SIGUSR1);
        signalThread.join();
    }
    model_services::SetProjectFiles(nullptr);
    return exitCode;
}
