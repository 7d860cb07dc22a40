// opcenum: the machine service. It answers IOPCServerList for this machine's registry under
// the published server-list CLSID and activates this machine's servers for remote clients,
// relaying their connections, all on one TCP port.
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "opc/common.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/com/activation.h"
#include "platform/com/categories.h"
#include "platform/com/object.h"
#include "platform/com/object_factory.h"
#include "platform/com/remoting/com_remoting.h"
#include "platform/com/remoting/machine.h"
#include "platform/com/remoting/machine_gate.h"
#include "platform/com/remoting/workers.h"
#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "platform/types/taskmem.h"
#include "tx_version.h"

using namespace tx::remoting;

namespace {

// Setting and LoadSecret read from this key, and Register stores the executable's path here as
// Path. Because the settings share the key, unregistering deletes that one value and not the key.
constexpr char16_t kSettingsKey[] = u"Software\\Tarvex\\opcenum";

const char kUsage[] =
    "Usage: opcenum [options]\n"
    "The machine service of the OPC suite: answers the OPC server list of this machine and\n"
    "activates its servers for clients on other machines, on one TCP port.\n"
    "\n"
    "  --port N          TCP port (default: setting Port, else 13486)\n"
    "  --listen ADDRESS  address to listen on (default: setting ListenAddress, else 127.0.0.1)\n"
    "  --allow-group G   local users of group G may call too (default: setting AllowedGroup)\n"
    "  -RegServer        register the service and the server-list class, then exit\n"
    "  -UnregServer      remove that registration, then exit\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "\n"
    "Any other listen address than loopback needs the Secret setting.\n"
    "\n"
    "Settings live under HKEY_LOCAL_MACHINE\\Software\\Tarvex\\opcenum: Port (DWORD),\n"
    "ListenAddress, AllowedGroup and Secret (strings). TX_OPCENUM_PORT and TX_OPCENUM_SECRET\n"
    "override them.\n"
    "\n"
    "Callers on this machine are admitted by their user, as launch and access permissions\n"
    "do: only the service's own user and the members of the allowed group, told by the\n"
    "kernel (SO_PEERCRED, or its socket table for TCP); every other local user is refused.\n"
    "With a Secret, every client must prove it knows it; the secret itself never travels.\n"
    "The hive holding the Secret must be readable by the service's user only (mode 0600);\n"
    "the service refuses to start otherwise. Wrong proofs from one address are throttled.\n";

// IOPCServerList over this machine's registry and component categories.
class ServerList final : public ComObject<IOPCServerList> {
public:
    // Passes the query unchanged to the in-process category manager, so the matching rules for
    // implemented and required categories are the manager's own. A manager is created per call,
    // and its enumerator goes straight to the caller.
    HRESULT EnumClassesOfCategories(ULONG cImplemented, CATID rgcatidImpl[], ULONG cRequired,
                                    CATID rgcatidReq[], IEnumGUID** ppenumClsid) override {
        if (!ppenumClsid)
            return E_INVALIDARG;
        *ppenumClsid = nullptr;
        ComPtr<ICatInformation> info;
        HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr,
                                      CLSCTX_INPROC_SERVER, IID_ICatInformation, info.put_void());
        if (FAILED(hr))
            return hr;
        return info->EnumClassesOfCategories(cImplemented, rgcatidImpl, cRequired, rgcatidReq,
                                             ppenumClsid);
    }

    HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID, LPOLESTR* ppszUserType) override {
        if (!ppszProgID || !ppszUserType)
            return E_INVALIDARG;
        *ppszProgID = nullptr;
        *ppszUserType = nullptr;
        HRESULT hr = ProgIDFromCLSID(clsid, ppszProgID);
        if (FAILED(hr))
            return hr;
        // The status of this read is not checked: a class without a description still succeeds and
        // reports whatever userType holds, which starts out empty. A missing ProgID, by contrast,
        // has already ended the call above.
        std::u16string userType;
        RegGetString(HKEY_CLASSES_ROOT, u"CLSID\\" + GuidToU16String(clsid), u"", &userType);
        *ppszUserType = CoTaskMemStrDup(userType.c_str());
        return S_OK;
    }

    HRESULT CLSIDFromProgID(LPCOLESTR szProgId, LPCLSID clsid) override {
        if (!szProgId || !clsid)
            return E_INVALIDARG;
        // The leading :: selects the COM library function. Without it the name would resolve to
        // this method, which would then call itself without end.
        return ::CLSIDFromProgID(szProgId, clsid);
    }
};

// Serves the server list to the clients that asked for it.
class ListHandler final : public ActivationHandler {
public:
    // Appends one result per requested IID, in request order, and returns S_OK even when some of
    // them are refused. Asking for IUnknown, IOPCServerList and IOPCCommon gives S_OK, S_OK,
    // E_NOINTERFACE. Each call makes a new ServerList, which has no fields, so clients share no
    // state through it.
    HRESULT CreateInstance(const Uuid& clsid, const std::vector<Uuid>& iids, OutCap* object,
                           std::vector<HRESULT>* results) override {
        if (!IsEqualGUID(FromUuid(clsid), CLSID_OPCServerList))
            return REGDB_E_CLASSNOTREG;
        auto list = MakeComObject<ServerList>();
        for (const Uuid& u : iids) {
            IID iid = FromUuid(u);
            results->push_back(IsEqualGUID(iid, IID_IUnknown) ||
                                       IsEqualGUID(iid, IID_IOPCServerList)
                                   ? S_OK
                                   : E_NOINTERFACE);
        }
        *object = MarshalInterface(list->GetUnknown());
        return S_OK;
    }
    HRESULT GetClassObject(const Uuid&, OutCap*) override { return E_NOTIMPL; }
};

// A missing value, a failed read and an empty string all give the fallback, so a setting cannot
// force an empty value over a default.
std::string Setting(const char16_t* name, const std::string& fallback) {
    std::u16string value;
    if (RegGetString(HKEY_LOCAL_MACHINE, kSettingsKey, name, &value) == ERROR_SUCCESS &&
        !value.empty())
        return WideToUtf8(value);
    return fallback;
}

// readlink does not terminate its result, so the string is built from the returned length. If the
// link cannot be read the bare program name is used, and Register would then store that as the
// path.
std::string SelfPath() {
    char exe[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    return n > 0 ? std::string(exe, n) : std::string("opcenum");
}

// Returns the process exit code. Removal ignores registry errors, so it gives 0 even when nothing
// was registered, and it leaves Port, Secret and the other settings in place.
int Register(bool add) {
    std::u16string clsid = GuidToU16String(CLSID_OPCServerList);
    if (!add) {
        RegDeleteTree(HKEY_CLASSES_ROOT, (u"CLSID\\" + clsid).c_str());
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_ALL_ACCESS, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValue(key, u"Path");
            RegCloseKey(key);
        }
        return 0;
    }
    std::u16string path = Utf8ToWide(SelfPath());
    // Each write runs only if the one before it succeeded, so s keeps the first error. Nothing is
    // rolled back: a failure at LocalServer32 leaves the class name written.
    LSTATUS s = RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid, u"", u"OPC Server List");
    if (s == ERROR_SUCCESS)
        s = RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\LocalServer32", u"", path);
    if (s == ERROR_SUCCESS)
        s = RegSetString(HKEY_LOCAL_MACHINE, kSettingsKey, u"Path", path);
    if (s != ERROR_SUCCESS) {
        std::fprintf(stderr, "opcenum: registration failed (error %ld)\n", static_cast<long>(s));
        return 1;
    }
    std::printf("opcenum: registered %s\n", WideToUtf8(path).c_str());
    return 0;
}

bool IsLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0;
}

// The secret from the environment, else from the machine hive, whose file must then be private
// to the service's user. False (with the reason told) when the secret is kept where others read.
bool LoadSecret(std::string* secret) {
    // A non-empty variable wins and skips the hive together with its file check. A variable that
    // is set but empty counts as unset.
    if (const char* s = std::getenv("TX_OPCENUM_SECRET"); s && *s) {
        *secret = s;
        return true;
    }
    std::u16string value;
    // Having no secret is a success with an empty string; main decides afterwards whether the
    // listen address permits that.
    if (RegGetString(HKEY_LOCAL_MACHINE, kSettingsKey, u"Secret", &value) != ERROR_SUCCESS ||
        value.empty()) {
        secret->clear();
        return true;
    }
    std::string file = tx::registry::HiveFolder(HKEY_LOCAL_MACHINE) + "/registry.db";
    struct stat st {};
    // The mask 077 covers the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040
    // and is refused. A file that stat cannot examine is refused as well.
    if (::stat(file.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
        std::fprintf(stderr,
                     "opcenum: the Secret setting is kept in %s, which other users can read or "
                     "which belongs to another user (mode %04o); make it private to this user "
                     "(chown it and run 'chmod 600 %s'), or give the secret in "
                     "TX_OPCENUM_SECRET instead; refusing to start\n",
                     file.c_str(), static_cast<unsigned>(st.st_mode & 07777), file.c_str());
        return false;
    }
    *secret = WideToUtf8(value);
    return true;
}

}  // namespace

// Settings are read first so that arguments can replace them, and the secret and group are checked
// before anything listens. Exit code 2 means a bad argument, 1 a failed start.
int main(int argc, char** argv) {
    std::string listen = Setting(u"ListenAddress", "127.0.0.1");
    std::string allowGroup = Setting(u"AllowedGroup", "");
    long port = MachineServicePort();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "/?") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("opcenum %s\n", TX_VERSION);
            return 0;
        }
        // Registration ends the program at once, so options after it are not looked at and options
        // before it have no effect on what is registered.
        if (a == "-RegServer" || a == "/RegServer" || a == "-regserver")
            return Register(true);
        if (a == "-UnregServer" || a == "/UnregServer" || a == "-unregserver")
            return Register(false);
        if (a == "-Embedding" || a == "/Embedding")
            continue;  // started by activation
        // An option standing last without its value fails the i + 1 < argc test and ends up in the
        // unknown-option error below.
        if ((a == "--port" || a == "--listen" || a == "--allow-group") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--listen") {
                listen = v;
                continue;
            }
            if (a == "--allow-group") {
                allowGroup = v;
                continue;
            }
            char* end = nullptr;
            port = std::strtol(v.c_str(), &end, 10);
            // Trailing text such as 80x leaves *end non-zero and is refused, and empty text parses
            // as 0 and is refused too. The upper bound makes the later cast to uint16_t lossless.
            if (!end || *end || port <= 0 || port > 65535) {
                std::fprintf(stderr, "opcenum: invalid port '%s'\n", v.c_str());
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "opcenum: unknown option '%s'\n%s", a.c_str(), kUsage);
        return 2;
    }

    std::string secret;
    if (!LoadSecret(&secret))
        return 1;
    GateSettings gate;
    gate.secret = secret;
    gate.access.owner = ::geteuid();
    if (!allowGroup.empty()) {
        gate.access.group = GroupByName(allowGroup);
        // A misspelt group stops the start, so the service does not run with fewer callers
        // admitted than the setting asked for.
        if (!gate.access.group) {
            std::fprintf(stderr, "opcenum: there is no group '%s'; refusing to start\n",
                         allowGroup.c_str());
            return 1;
        }
    }
    gate.helloMs = GetTimeouts().connect;
    if (!IsLoopback(listen) && secret.empty()) {
        std::fprintf(stderr,
                     "opcenum: listening on %s needs the Secret setting; refusing to start\n",
                     listen.c_str());
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterOpcInterfaces();
    auto lists = std::make_shared<ListHandler>();
    // Admitted peers: the list is served here, an activation (which may start a server and
    // wait for it) on a worker, and its connection then relayed.
    auto admit = [lists](int fd, const MachineRequest& request) {
        if (request.list) {
            AnswerMachineHello(fd, S_OK);
            AdoptSocket(fd, lists);
            return;
        }
        CLSID clsid = request.clsid;
        // The worker runs later, when the request reference may no longer be valid, so fd and the
        // class ID are captured by value.
        SubmitToPool([fd, clsid] {
            HRESULT hr = E_FAIL;
            SetSocketTimeouts(fd, GetTimeouts().connect);
            int local = ConnectLocalServer(clsid, &hr);
            // The client gets its answer before any relayed bytes, or before the close on failure,
            // where hr carries the reason.
            AnswerMachineHello(fd, local >= 0 ? S_OK : hr);
            if (local < 0) {
                ::close(fd);
                return;
            }
            Relay(fd, local);
        });
    };
    std::unique_ptr<MachineGate> door;
    try {
        door = std::make_unique<MachineGate>(gate, admit);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "opcenum: cannot start (%s)\n", e.what());
        return 1;
    }
    // The accept callback borrows the gate through this raw pointer, so the gate must outlive the
    // listener. Locals are destroyed in reverse order, and door is declared before listener.
    MachineGate* doorway = door.get();
    AcceptHandler onAccept = [doorway](int fd) { doorway->Add(fd); };
    HRESULT hr = E_FAIL;
    auto listener = ListenTcp(listen, static_cast<uint16_t>(port), onAccept, &hr);
    if (!listener) {
        std::fprintf(stderr, "opcenum: cannot listen on %s:%ld (%08X)\n", listen.c_str(), port,
                     static_cast<unsigned>(hr));
        return 1;
    }
    // Local clients (and a start by activation with -Embedding) reach the server list through
    // the class object as well.
    auto factory = MakeComObject<ObjectFactory<ServerList>>();
    DWORD cookie = 0;
    hr = CoRegisterClassObject(CLSID_OPCServerList, factory.Get(), CLSCTX_LOCAL_SERVER,
                               REGCLS_MULTIPLEUSE, &cookie);
    // Not fatal: remote clients are served through ListHandler, which does not use this class
    // object.
    if (FAILED(hr))
        std::fprintf(stderr, "opcenum: the server-list class is not offered locally (%08X)\n",
                     static_cast<unsigned>(hr));
    {
        // The enclosing block closes the stream, so the process ID is flushed before readiness is
        // announced.
        std::ofstream pid(MachineServicePidFile(), std::ios::trunc);
        pid << ::getpid() << "\n";
    }
    std::fprintf(stderr, "opcenum: listening on %s:%u\n", listen.c_str(), listener->port());
    // A service manager waiting for readiness learns it here; without one this does nothing.
    sd_notifyf(0, "READY=1\nSTATUS=listening on %s:%u", listen.c_str(), listener->port());
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    sd_notify(0, "STOPPING=1");
    ::unlink(MachineServicePidFile().c_str());
    return 0;
}
