/*
 * Carries COM calls and activation between processes. An outgoing pointer becomes a ComServant in
 * MarshalInterface, or goes back as the remote object it already stands for; one that arrives from
 * a peer becomes a facet of a ProxyManager in UnmarshalInterface, one manager per remote object
 * while it lives. Both sides find their stub or proxy maker in the table RegisterInterface fills,
 * so an interface other than IUnknown must be there before it can cross. ActivateOutOfProcess
 * connects to a per-class socket, starting the server when nobody listens, and OnClassObject opens
 * that socket on the server side. InstallComRemoting hooks all this into COM, once.
 */
#include "platform/com/remoting/com_remoting.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/clipboard/clipboard.h"
#include "platform/com/classfactory.h"
#include "platform/com/comptr.h"
#include "platform/com/remoting/machine.h"
#include "platform/com/remoting/workers.h"
#include "platform/registry/registry.h"
#include "platform/thread/thread.h"
#include "platform/types/codepage.h"

extern char** environ;

namespace tx::remoting {

// {7B5D1C3E-9A40-4C8E-B1D2-5E3F60A1C7D9}: asks an object whether it is one of our proxies.
// Never leaves the process.
static constexpr IID IID_ProxyManager = {
    0x7B5D1C3E, 0x9A40, 0x4C8E, {0xB1, 0xD2, 0x5E, 0x3F, 0x60, 0xA1, 0xC7, 0xD9}};

namespace {

// This mutex and the function-local map both work during library load, when InstallComRemoting
// already registers interfaces, whatever the order of static initialisation. The map is never
// destroyed, so a late call during exit still finds it.
std::mutex tableMutex;
std::unordered_map<IID, InterfaceRemoting>& Table() {
    static auto* table = new std::unordered_map<IID, InterfaceRemoting>;
    return *table;
}

// A local object served to peers: its identity and the interfaces asked of it so far.
class ComServant final : public Servant {
public:
    ComServant(IUnknown* identity, Threading threading, uint64_t apartment)
        : identity_(identity), threading_(threading), apartment_(apartment) {}
    ~ComServant() override {
        // Each cached pointer holds the reference its QueryInterface gave; they go back here,
        // before the member identity_ drops the servant's own hold on the object.
        for (auto& [iid, itf] : itfs_)
            itf->Release();
    }

    HRESULT QueryInterface(const Uuid& u) override {
        IID iid = FromUuid(u);
        if (IsEqualGUID(iid, IID_IUnknown))
            return S_OK;
        if (!FindInterface(iid))
            return E_NOINTERFACE;
        IUnknown* itf = nullptr;
        return Get(iid, &itf);
    }

    HRESULT Invoke(const Uuid& u, uint16_t method, InMessage& in, OutMessage& out) override {
        IID iid = FromUuid(u);
        const InterfaceRemoting* entry = FindInterface(iid);
        if (!entry || !entry->stub)
            return E_NOINTERFACE;
        IUnknown* itf = nullptr;
        HRESULT hr = Get(iid, &itf);
        if (FAILED(hr))
            return hr;
        Reader reader(in);
        Writer writer(out);
        hr = entry->stub(itf, method, reader, writer);
        // Arguments that could not be read make the whole call fail: the partly written reply is
        // thrown away and the stub's own result is replaced, so the peer gets no half-built
        // answer.
        if (!reader.ok()) {
            out = OutMessage{};
            return RPC_X_BAD_STUB_DATA;
        }
        return hr;
    }

    const void* Identity() const override { return identity_.Get(); }
    Threading threading() const override { return threading_; }
    uint64_t apartment() const override { return apartment_; }
    IUnknown* identity() const { return identity_.Get(); }

private:
    // The object's pointer for iid (kept until the servant goes).
    HRESULT Get(REFIID iid, IUnknown** itf) {
        // The lock stays held across the object's QueryInterface, so two calls that ask for the
        // same iid at once cannot both store a pointer and lose one reference.
        std::lock_guard lock(mutex_);
        auto it = itfs_.find(iid);
        if (it != itfs_.end()) {
            *itf = it->second;
            return S_OK;
        }
        void* p = nullptr;
        HRESULT hr = identity_->QueryInterface(iid, &p);
        if (FAILED(hr) || !p)
            return FAILED(hr) ? hr : E_NOINTERFACE;
        itfs_[iid] = static_cast<IUnknown*>(p);
        *itf = static_cast<IUnknown*>(p);
        return S_OK;
    }

    ComPtr<IUnknown> identity_;
    Threading threading_;
    uint64_t apartment_;
    std::mutex mutex_;
    std::unordered_map<IID, IUnknown*> itfs_;
};

}  // namespace

void RegisterInterface(const InterfaceRemoting& entry) {
    std::lock_guard lock(tableMutex);
    Table()[entry.iid] = entry;
}

const InterfaceRemoting* FindInterface(REFIID iid) {
    std::lock_guard lock(tableMutex);
    auto it = Table().find(iid);
    // The entry is used after the lock is gone. That works because unordered_map keeps its
    // elements in place when it grows and this table never erases one.
    return it == Table().end() ? nullptr : &it->second;
}

// ---- Proxies ----

HRESULT ProxyFacet::Call(uint16_t method, OutMessage& args, InMessage* reply) {
    return manager_->remote()->Call(ToUuid(iid_), method, args, reply);
}

HRESULT ProxyFacet::Post(uint16_t method, OutMessage& args) {
    return manager_->remote()->Post(ToUuid(iid_), method, args);
}

ProxyManager::ProxyManager(std::shared_ptr<RemoteObject> remote) : remote_(std::move(remote)) {}

ProxyManager::~ProxyManager() = default;

bool ProxyManager::TryAddRef() {
    // A count of zero means Release is about to delete the manager, so it must not rise again. A
    // failed exchange reloads n: if it falls from 2 to 1 meanwhile, the next round tries 1 to 2.
    ULONG n = refs_.load();
    while (n != 0)
        if (refs_.compare_exchange_weak(n, n + 1))
            return true;
    return false;
}

ULONG ProxyManager::Release() {
    ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) {
        {
            // UnmarshalInterface reads the slot under this same lock, so it either meets a zero
            // count before the delete or no longer finds this manager. The slot may already hold a
            // newer manager, which must stay.
            std::lock_guard lock(remote_->proxyLock);
            if (remote_->proxy == this)
                remote_->proxy = nullptr;
        }
        delete this;
    }
    return left;
}

HRESULT ProxyManager::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (IsEqualGUID(riid, IID_ProxyManager)) {
        AddRef();
        *ppv = this;
        return S_OK;
    }
    return Facet(riid, true, ppv);
}

HRESULT ProxyManager::Known(REFIID riid, void** ppv) {
    return Facet(riid, false, ppv);
}

// Tries IUnknown, an existing facet, a remembered refusal and then a remote QueryInterface, in
// that order. With ask false the last two are skipped. References are counted on the manager,
// which owns the facets.
HRESULT ProxyManager::Facet(REFIID riid, bool ask, void** ppv) {
    *ppv = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown)) {
        AddRef();
        *ppv = static_cast<IUnknown*>(this);
        return S_OK;
    }
    const InterfaceRemoting* entry = FindInterface(riid);
    if (!entry || !entry->makeProxy)
        return E_NOINTERFACE;
    {
        std::lock_guard lock(mutex_);
        auto it = facets_.find(riid);
        if (it != facets_.end()) {
            AddRef();
            *ppv = it->second->Itf();
            return S_OK;
        }
        auto no = refused_.find(riid);
        if (ask && no != refused_.end())
            return no->second;
    }
    if (ask) {
        // No lock is held over this round trip: a waiting thread may run incoming calls, and one
        // that needs this manager would block on mutex_.
        HRESULT hr = remote_->QueryInterface(ToUuid(riid));
        if (FAILED(hr)) {
            // Remember a refusal, not a failure to reach the object.
            if (hr == E_NOINTERFACE) {
                std::lock_guard lock(mutex_);
                refused_[riid] = hr;
            }
            return hr;
        }
    }
    std::lock_guard lock(mutex_);
    // Another thread may have made the facet during the round trip, so a new one is made only when
    // the slot is still empty; pointers already handed out stay valid.
    auto& facet = facets_[riid];
    if (!facet)
        facet.reset(entry->makeProxy(this));
    AddRef();
    *ppv = facet->Itf();
    return S_OK;
}

// ---- Apartments ----
// Calls for an object of a single-threaded apartment are queued for its thread. A thread waiting
// for a reply runs them itself; an idle thread is woken through its message queue with a
// WM_TIMER whose procedure runs them, so any GetMessage/DispatchMessage loop serves them.

namespace {

std::mutex apartmentThreadsMutex;
std::unordered_map<uint64_t, DWORD>& ApartmentThreads() {
    static auto* map = new std::unordered_map<uint64_t, DWORD>;
    return *map;
}

constexpr UINT_PTR kApartmentTimerId = 0x7E4D0C01;

void ApartmentTimerProc(HANDLE, UINT, UINT_PTR, DWORD) {
    RunApartmentCalls();
}

// The key must be a CurrentThreadKey value that JoinApartment stored; one that never joined is
// ignored. The thread id is copied out so that posting happens without the lock.
void WakeApartment(uint64_t key) {
    DWORD thread = 0;
    {
        std::lock_guard lock(apartmentThreadsMutex);
        auto it = ApartmentThreads().find(key);
        if (it == ApartmentThreads().end())
            return;
        thread = it->second;
    }
    PostThreadMessage(thread, WM_TIMER, kApartmentTimerId,
                      reinterpret_cast<LPARAM>(&ApartmentTimerProc));
}

// The thread needs its message queue and its entry in the map before a servant naming it goes out,
// or a wake-up would find no thread to post to.
void JoinApartment() {
    if (InApartment())
        return;
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // gives the thread its queue, as on Windows
    EnterApartment();
    std::lock_guard lock(apartmentThreadsMutex);
    ApartmentThreads()[CurrentThreadKey()] = GetCurrentThreadId();
}

}  // namespace

// ---- Interface pointers in transit ----

OutCap MarshalInterface(IUnknown* p) {
    OutCap cap;
    if (!p)
        return cap;
    void* manager = nullptr;
    // A proxy wrapped in a servant would route calls through this process. An object that answers
    // this private IID is a ProxyManager, so the remote object behind it is sent instead.
    if (SUCCEEDED(p->QueryInterface(IID_ProxyManager, &manager)) && manager) {
        auto* m = static_cast<ProxyManager*>(manager);
        cap.remote = m->remote();
        m->Release();
        return cap;
    }
    ComPtr<IUnknown> identity;
    if (FAILED(p->QueryInterface(IID_IUnknown, identity.put_void())) || !identity)
        return cap;
    // An object marshaled from a single-threaded apartment is called on that thread.
    APTTYPE type = APTTYPE_MTA;
    APTTYPEQUALIFIER qualifier;
    Threading threading = Threading::Free;
    uint64_t apartment = 0;
    // The thread that marshals decides: in a single-threaded apartment the servant carries this
    // thread's key, otherwise, also when the apartment type is unknown, it is free-threaded with
    // key 0.
    if (SUCCEEDED(CoGetApartmentType(&type, &qualifier)) &&
        (type == APTTYPE_STA || type == APTTYPE_MAINSTA)) {
        JoinApartment();
        threading = Threading::Apartment;
        apartment = CurrentThreadKey();
    }
    cap.local = std::make_shared<ComServant>(identity.Get(), threading, apartment);
    return cap;
}

IUnknown* UnmarshalInterface(const InCap& cap, REFIID iid) {
    void* p = nullptr;
    // The pointer came back to the process that owns the object, so the object itself is returned
    // with no proxy between.
    if (cap.local) {
        auto* servant = dynamic_cast<ComServant*>(cap.local.get());
        if (servant)
            servant->identity()->QueryInterface(iid, &p);
        return static_cast<IUnknown*>(p);
    }
    if (!cap.remote)
        return nullptr;
    ProxyManager* manager = nullptr;
    {
        // The lock makes finding the manager and counting it one step. When TryAddRef fails, the
        // last reference has just gone and a new manager takes over the slot.
        std::lock_guard lock(cap.remote->proxyLock);
        auto* existing = static_cast<ProxyManager*>(cap.remote->proxy);
        if (existing && existing->TryAddRef()) {
            manager = existing;
        } else {
            manager = new ProxyManager(cap.remote);
            cap.remote->proxy = manager;
        }
    }
    // Known adds the caller's reference; the Release after it drops the one taken above. The peer
    // is not asked, so null means no proxy maker is registered for iid.
    manager->Known(iid, &p);
    manager->Release();
    return static_cast<IUnknown*>(p);
}

// ---- Clipboard formats ----

std::u16string ClipboardFormatName(UINT format) {
    return tx::clipboard::FormatName(format);
}

UINT RegisterClipboardFormatName(const char16_t* name) {
    return RegisterClipboardFormat(name);
}

// ---- Activation ----

uint32_t ActivationTimeoutMs() {
    static uint32_t ms = [] {
        const char* text = std::getenv("TX_COM_ACTIVATION_TIMEOUT_MS");
        long v = text ? std::atol(text) : 0;
        return v > 0 ? static_cast<uint32_t>(v) : 30000u;
    }();
    return ms;
}

std::string RuntimeFolder() {
    std::string dir;
    if (const char* o = std::getenv("TX_COM_RUNTIME_DIR"); o && *o)
        dir = o;
    else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x)
        dir = std::string(x) + "/tx-com";
    else
        dir = "/tmp/tx-com-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    // Only a folder of this user that nobody else may enter is trusted: in a shared /tmp
    // another user could otherwise plant sockets that pose as servers.
    struct stat st;
    // lstat does not follow a link, so a symbolic link under this name fails the directory test.
    // The result of mkdir is not needed: the folder may exist already, and this test judges
    // whatever is there.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return {};
    if (st.st_mode & 077)
        ::chmod(dir.c_str(), 0700);
    return dir;
}

std::string LocalServerSocket(REFCLSID clsid) {
    std::string dir = RuntimeFolder();
    return dir.empty() ? std::string() : dir + "/" + GuidToString(clsid) + ".sock";
}

namespace {

class ClassTable final : public ActivationHandler {
public:
    HRESULT CreateInstance(const Uuid& clsid, const std::vector<Uuid>& iids, OutCap* object,
                           std::vector<HRESULT>* results) override {
        ComPtr<IUnknown> unk;
        HRESULT hr = CoGetRegisteredClassObject(FromUuid(clsid), CLSCTX_LOCAL_SERVER, unk.put());
        if (FAILED(hr))
            return hr;
        ComPtr<IClassFactory> factory;
        hr = unk->QueryInterface(IID_IClassFactory, factory.put_void());
        if (FAILED(hr))
            return hr;
        ComPtr<IUnknown> instance;
        hr = factory->CreateInstance(nullptr, IID_IUnknown, instance.put_void());
        if (FAILED(hr))
            return hr;
        if (!instance)
            return E_UNEXPECTED;
        // Each requested interface gets its own result, in the order asked, while the call as a
        // whole succeeds. The pointers are released at once, because the client builds its proxies
        // from the one instance that is marshaled below.
        for (const Uuid& u : iids) {
            IID iid = FromUuid(u);
            void* p = nullptr;
            HRESULT one = IsEqualGUID(iid, IID_IUnknown) || FindInterface(iid)
                              ? instance->QueryInterface(iid, &p)
                              : E_NOINTERFACE;
            if (p)
                static_cast<IUnknown*>(p)->Release();
            results->push_back(one);
        }
        *object = MarshalInterface(instance.Get());
        return S_OK;
    }

    HRESULT GetClassObject(const Uuid& clsid, OutCap* object) override {
        ComPtr<IUnknown> unk;
        HRESULT hr = CoGetRegisteredClassObject(FromUuid(clsid), CLSCTX_LOCAL_SERVER, unk.put());
        if (FAILED(hr))
            return hr;
        *object = MarshalInterface(unk.Get());
        return S_OK;
    }
};

std::mutex listenersMutex;
std::unordered_map<CLSID, std::unique_ptr<Listener>>& Listeners() {
    static auto* map = new std::unordered_map<CLSID, std::unique_ptr<Listener>>;
    return *map;
}

void OnClassObject(REFCLSID clsid, DWORD clsctx, DWORD flags, bool registered) {
    if (!(clsctx & CLSCTX_LOCAL_SERVER))
        return;
    // Declared before the lock, so it is destroyed after the lock is released: closing a listener
    // then cannot hold up or deadlock with other class registrations.
    std::unique_ptr<Listener> old;
    std::lock_guard lock(listenersMutex);
    if (registered) {
        if (Listeners().count(clsid))
            return;
        HRESULT hr;
        auto listener = ListenUnix(LocalServerSocket(clsid), ServeWith(ClassTableHandler()), &hr);
        if (listener)
            Listeners()[clsid] = std::move(listener);
    } else {
        auto it = Listeners().find(clsid);
        if (it == Listeners().end())
            return;
        old = std::move(it->second);
        Listeners().erase(it);
    }
}

std::mutex connectionsMutex;
std::unordered_map<std::string, std::shared_ptr<Connection>>& Connections() {
    static auto* map = new std::unordered_map<std::string, std::shared_ptr<Connection>>;
    return *map;
}

// One connection per server endpoint, shared by every activation that reaches it.
std::shared_ptr<Connection> ConnectCached(const std::string& path, HRESULT* hr) {
    {
        std::lock_guard lock(connectionsMutex);
        auto it = Connections().find(path);
        // A dead connection is passed over and replaced below. Connecting runs without the lock,
        // so two threads may both connect; the later one stays in the map, the other lives while
        // its users hold it.
        if (it != Connections().end() && it->second->alive())
            return it->second;
    }
    auto conn = ConnectUnix(path, hr, nullptr, ClassTableHandler());
    if (conn) {
        std::lock_guard lock(connectionsMutex);
        Connections()[path] = conn;
    }
    return conn;
}

// Splits a LocalServer32 command line into its program and arguments; a quoted program path
// may contain spaces.
std::vector<std::string> SplitCommand(const std::string& line) {
    std::vector<std::string> args;
    std::string cur;
    // Records that quotes were seen, so that "" yields an empty argument while a run of spaces
    // yields none. The line "/opt/my app/srv" -x gives /opt/my app/srv and -x.
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any || !cur.empty())
                args.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
        }
    }
    if (any || !cur.empty())
        args.push_back(cur);
    return args;
}

RemoteActivator& TheRemoteActivator() {
    static auto* a = new RemoteActivator;
    return *a;
}
std::mutex remoteMutex;

HRESULT ActivateOutOfProcess(REFCLSID clsid, DWORD clsctx, const COSERVERINFO* info, DWORD count,
                             MULTI_QI* results) {
    auto failAll = [&](HRESULT hr) {
        for (DWORD i = 0; i < count; ++i)
            results[i].hr = hr;
        return hr;
    };
    // A named host, or the remote-server context alone on this machine, goes through the
    // machine service (the client asked for the remote path, e.g. the server list).
    bool named = info && info->pwszName && info->pwszName[0];
    if (named || !(clsctx & CLSCTX_LOCAL_SERVER)) {
        if (!named && !(clsctx & CLSCTX_REMOTE_SERVER))
            return failAll(REGDB_E_CLASSNOTREG);
        RemoteActivator activator;
        {
            std::lock_guard lock(remoteMutex);
            activator = TheRemoteActivator();
        }
        if (!activator)
            return failAll(CO_E_SERVER_EXEC_FAILURE);
        return activator(named ? std::u16string(info->pwszName) : std::u16string(u"127.0.0.1"),
                         clsid, count, results);
    }
    std::string path = LocalServerSocket(clsid);
    HRESULT hr = S_OK;
    auto conn = ConnectCached(path, &hr);
    if (!conn) {
        hr = StartLocalServer(clsid);
        if (FAILED(hr))
            return failAll(hr);
        // The new process needs time to open its socket, so connecting is tried again after each
        // 25 ms pause; the default of 30000 ms allows at most 1200 tries.
        int64_t deadline = NowMs() + ActivationTimeoutMs();
        while (!conn && NowMs() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            conn = ConnectCached(path, &hr);
        }
        if (!conn)
            return failAll(CO_E_SERVER_EXEC_FAILURE);
    }
    hr = CreateOnConnection(*conn, clsid, count, results);
    // A server that is starting may have opened its socket before the class object is
    // registered everywhere: retry briefly when it answers "not registered".
    int64_t deadline = NowMs() + 2000;
    while (hr == REGDB_E_CLASSNOTREG && NowMs() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        hr = CreateOnConnection(*conn, clsid, count, results);
    }
    return hr;
}

}  // namespace

HRESULT StartLocalServer(REFCLSID clsid) {
    std::u16string command;
    std::u16string key = u"CLSID\\" + GuidToU16String(clsid) + u"\\LocalServer32";
    if (RegGetString(HKEY_CLASSES_ROOT, key, u"", &command) != ERROR_SUCCESS || command.empty())
        return REGDB_E_CLASSNOTREG;
    std::string line = WideToUtf8(command);
    std::vector<std::string> args;
    // The unsplit line is tried first: /opt/my app/srv without quotes would otherwise be cut at
    // the space.
    if (::access(line.c_str(), X_OK) == 0)
        args.push_back(line);  // a path with spaces, unquoted
    else
        args = SplitCommand(line);
    if (args.empty())
        return CO_E_APPNOTFOUND;
    // Registrations written the Windows way name "<program>.exe"; the program here has no
    // extension.
    std::string& program = args[0];
    // Reached only when the name as registered is not executable, so a real .exe file keeps its
    // name. /opt/srv.EXE becomes /opt/srv; the length test keeps a bare .exe from becoming empty.
    if (::access(program.c_str(), X_OK) != 0 && program.size() > 4) {
        std::string ext = program.substr(program.size() - 4);
        for (char& c : ext)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".exe")
            program.resize(program.size() - 4);
    }
    // Growing args may move its strings, so program is not used after this line, and the pointers
    // in argv are collected only once args is complete.
    args.push_back("-Embedding");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return CO_E_APPNOTFOUND;
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();  // reaps it when it ends
    return S_OK;
}

HRESULT CreateOnConnection(Connection& connection, REFCLSID clsid, DWORD count, MULTI_QI* results) {
    std::vector<Uuid> iids;
    for (DWORD i = 0; i < count; ++i)
        iids.push_back(ToUuid(*results[i].pIID));
    std::shared_ptr<RemoteObject> object;
    std::vector<HRESULT> each;
    HRESULT hr = connection.CreateInstance(ToUuid(clsid), iids, &object, &each);
    // The loop below indexes each by the request number, so a reply with a different number of
    // results is rejected as malformed.
    if (SUCCEEDED(hr) && (!object || each.size() != count))
        hr = RPC_X_BAD_STUB_DATA;
    if (FAILED(hr)) {
        for (DWORD i = 0; i < count; ++i)
            results[i].hr = hr;
        return hr;
    }
    DWORD got = 0;
    InCap cap{nullptr, object};
    for (DWORD i = 0; i < count; ++i) {
        results[i].pItf = nullptr;
        results[i].hr = each[i];
        if (SUCCEEDED(each[i])) {
            results[i].pItf = UnmarshalInterface(cap, *results[i].pIID);
            if (!results[i].pItf)
                results[i].hr = E_NOINTERFACE;
        }
        if (results[i].pItf)
            ++got;
    }
    // With three interfaces asked, three pointers give S_OK, one or two give CO_S_NOTALLINTERFACES
    // and none gives E_NOINTERFACE. A count of 0 gives S_OK, as that comparison comes first.
    return got == count ? S_OK : got == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
}

std::shared_ptr<ActivationHandler> ClassTableHandler() {
    static auto handler = std::make_shared<ClassTable>();
    return handler;
}

void SetRemoteActivator(RemoteActivator activator) {
    std::lock_guard lock(remoteMutex);
    TheRemoteActivator() = std::move(activator);
}

void RegisterStandardInterfaces();  // std_remoting.cpp

void InstallComRemoting() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The interfaces are registered before the hooks go in, so a call that arrives through a
        // hook finds the table filled.
        RegisterStandardInterfaces();
        {
            std::lock_guard lock(remoteMutex);
            if (!TheRemoteActivator())
                TheRemoteActivator() = MachineActivate;
        }
        SetApartmentWakeHook(WakeApartment);
        CoSetOutOfProcessActivator(ActivateOutOfProcess);
        CoSetClassObjectObserver(OnClassObject);
    });
}

namespace {
// Installed when the library is loaded, so that class objects registered from then on are
// reachable; programs may call InstallComRemoting again (it is idempotent).
const bool kInstalledAtLoad = (InstallComRemoting(), true);
}  // namespace

}  // namespace tx::remoting
