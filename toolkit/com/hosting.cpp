// Starting and stopping the toolkit: the class factory, the scan thread of free-threaded mode,
// the timers of apartment mode, the start, stop and registration exports, and the teardown at
// library unload.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "opc/categories.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/com/activation.h"
#include "platform/com/categories.h"
#include "platform/registry/registry.h"
#include "platform/thread/thread.h"
#include "platform/types/taskmem.h"
#include "toolkit/com/hosting.h"
#include "toolkit/com/opc_server.h"
#include "toolkit/com/scan.h"
#include "toolkit/toolkit_state.h"
#include "toolkit/tx_opcsvr.h"

namespace tx {

namespace {

// Runs ScanTick every server-rate milliseconds (the rate is fixed when the scan starts).
class ScanThread {
public:
    // Assigning to a std::thread that is still joinable ends the process, so each Start after the
    // first needs a Stop before it. InitOPCSvr ensures this with its started check. Failure to
    // create the thread is reported as false, not thrown.
    bool Start(DWORD rate) {
        std::lock_guard guard(mutex_);
        stop_ = false;
        try {
            thread_ = std::thread([this, rate] { Run(rate); });
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
    // Waits for a tick in progress to finish, then joins. Must be called from another thread,
    // because a thread cannot join itself. Calling it again, or without a Start, does nothing
    // harmful: thread_ is then not joinable.
    void Stop() {
        {
            // The flag changes under the mutex so that the change cannot fall between Run's check
            // of stop_ and its wait. The wake-up would then be missed and the stop would be
            // delayed until the next deadline.
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void Run(DWORD rate) {
        TK().lastScanTick.store(GetTickCount());
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        for (;;) {
            // Deadlines advance from the previous deadline, not from the end of the tick, so the
            // tick's own duration adds no drift. With rate 100 and a deadline of 1000, a tick
            // ending at 1030 is followed by one at 1100; one ending at 1250 is more than 100 late,
            // so next becomes 1250 and the following tick comes at 1350.
            next += std::chrono::milliseconds(rate);
            if (wake_.wait_until(lock, next, [this] { return stop_; })) {
                return;
            }
            // The lock is released during the tick so that Stop can set stop_ meanwhile; the wait
            // above then sees it at once and returns without another tick.
            lock.unlock();
            ScanTick();
            lock.lock();
            // After a stall, keep the rhythm instead of firing a burst of late ticks.
            auto now = std::chrono::steady_clock::now();
            if (now - next > std::chrono::milliseconds(rate)) {
                next = now;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;

public:
    // At library unload the thread must not outlive the code it runs.
    ~ScanThread() { Stop(); }
};

// The class object COM calls when a client activates the server's CLSID.
class ClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) {
            return E_INVALIDARG;
        }
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            Trace(u"IClassFactory::QueryInterface");
            AddRef();
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        TraceUnknownIid(u"IClassFactory::QueryInterface", riid);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override {
        Trace(u"IClassFactory::AddRef");
        return refs_.fetch_add(1) + 1;
    }
    ULONG Release() override {
        Trace(u"IClassFactory::Release");
        // The count is kept in a local because the object, refs_ included, may be gone by the time
        // it is returned.
        ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        Trace(u"IClassFactory::CreateInstance");
        if (!ppv) {
            return E_INVALIDARG;
        }
        *ppv = nullptr;
        if (pUnkOuter) {
            return CLASS_E_NOAGGREGATION;
        }
        return COPCServer::Create(riid, ppv);
    }
    HRESULT LockServer(BOOL fLock) override {
        Trace(u"IClassFactory::LockServer");
        // Counted only: the toolkit lives as long as its host.
        locks_.fetch_add(fLock ? 1 : -1);
        return S_OK;
    }

private:
    // Private, so that the object can only end through Release.
    ~ClassFactory() override = default;
    // Starts at zero, so whoever creates the factory must call AddRef before passing it on;
    // otherwise the first balanced AddRef and Release by a callee would delete it.
    std::atomic<ULONG> refs_{0};
    std::atomic<LONG> locks_{0};
};

// Hosting state, guarded by g_startLock.
std::mutex g_startLock;
ScanThread g_scan;
bool g_classRegistered = false;
// Meaningful only while g_classRegistered is true.
DWORD g_classCookie = 0;
// Set only once a start has fully succeeded, together with g_comThread. COM initialisation counts
// per thread, so only that thread may balance it.
bool g_comInitialised = false;
std::thread::id g_comThread;
// Apartment mode: the three timers on the thread that called InitOPCSvr.
UINT_PTR g_timers[3] = {0, 0, 0};

// SetTimer without a window delivers its callbacks through the message loop of the thread that set
// the timer. In apartment mode that thread must therefore keep dispatching messages, or scanning,
// data changes and transactions all stand still.
void OnScanTimer(HANDLE, UINT, UINT_PTR, DWORD) {
    ScanTick();
}
void OnDataChangeTimer(HANDLE, UINT, UINT_PTR, DWORD) {
    PumpDataChanges();
}
void OnTransactionTimer(HANDLE, UINT, UINT_PTR, DWORD) {
    PumpTransactions();
}

// Slots are zeroed as they are killed, so this also works on a partly filled array and can be
// repeated.
void KillTimers() {
    for (UINT_PTR& t : g_timers) {
        if (t) {
            KillTimer(nullptr, t);
            t = 0;
        }
    }
}

// Stops the scan (thread or timers); start lock held.
void StopScan() {
    // Relies on the mode being the one the scan was started with. InitOPCSvr keeps this true by
    // returning before it stores a mode when the toolkit is already started.
    if (TK().threading.load() == ThreadingMode::Apartment) {
        KillTimers();
    } else {
        g_scan.Stop();
    }
}

}  // namespace

}  // namespace tx

using tx::TK;

extern "C" {

// Brings things up in the order mode, COM, class object, scan, and on failure undoes the steps
// already taken in reverse. The started flag is set last, so a failed start can simply be tried
// again.
HRESULT InitOPCSvr(const CLSID* clsid, BOOL registerClassObject, DWORD threading) {
    using namespace tx;
    if (registerClassObject && !clsid) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(g_startLock);
    // A second start succeeds without looking at its arguments: a different class or threading
    // mode takes effect only after UninitOPCSvr.
    if (TK().started.load()) {
        return S_OK;
    }
    // Every value other than COINIT_APARTMENTTHREADED selects free-threaded mode.
    const bool apartment = threading == COINIT_APARTMENTTHREADED;
    remoting::RegisterOpcInterfaces();
    // Before the class object is offered: connections created from now on follow the mode.
    TK().threading.store(apartment ? ThreadingMode::Apartment : ThreadingMode::FreeThreaded);
    // An earlier start that initialised COM on this thread is undone once, so that the
    // initialisations do not pile up.
    if (g_comInitialised && g_comThread == std::this_thread::get_id()) {
        CoUninitialize();
        g_comInitialised = false;
    }
    // S_FALSE, meaning COM was already initialised on this thread, counts as success and must be
    // balanced too. If the thread already belongs to the other apartment type the call fails; the
    // start goes on, but there is then nothing to undo.
    const bool comHere = SUCCEEDED(apartment ? CoInitialize(nullptr)
                                             : CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    auto undoCom = [&] {
        if (comHere) {
            CoUninitialize();
        }
    };
    if (registerClassObject) {
        auto* factory = new (std::nothrow) ClassFactory();
        if (!factory) {
            undoCom();
            return E_OUTOFMEMORY;
        }
        // Holds the factory across the registration. COM takes its own reference when it succeeds,
        // so the Release below leaves COM as the owner; when it fails, that same Release deletes
        // the factory.
        factory->AddRef();
        DWORD cookie = 0;
        HRESULT hr = CoRegisterClassObject(*clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                           &cookie);
        factory->Release();
        if (FAILED(hr)) {
            undoCom();
            return hr;
        }
        g_classRegistered = true;
        g_classCookie = cookie;
    }
    auto undoClass = [&] {
        if (g_classRegistered) {
            CoRevokeClassObject(g_classCookie);
            g_classRegistered = false;
        }
    };
    // Read once for this start, for the thread as well as for the timers; a later change of
    // serverRate reaches them only at the next start.
    const DWORD rate = TK().serverRate.load();
    if (apartment) {
        TIMERPROC procs[3] = {OnScanTimer, OnDataChangeTimer, OnTransactionTimer};
        for (int i = 0; i < 3; ++i) {
            g_timers[i] = SetTimer(nullptr, 0, rate, reinterpret_cast<void*>(procs[i]));
            if (!g_timers[i]) {
                // The failed slot holds 0 and later ones are still 0, so only the timers already
                // set are killed. If the second SetTimer fails, for example, just g_timers[0] is
                // killed.
                KillTimers();
                undoClass();
                undoCom();
                return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
            }
        }
        // In free-threaded mode Run does this itself as its first step.
        TK().lastScanTick.store(GetTickCount());
    } else if (!g_scan.Start(rate)) {
        undoClass();
        undoCom();
        return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (comHere) {
        g_comInitialised = true;
        g_comThread = std::this_thread::get_id();
    }
    TK().started.store(true);
    return S_OK;
}

HRESULT UninitOPCSvr() {
    using namespace tx;
    std::lock_guard guard(g_startLock);
    if (!TK().started.load()) {
        return S_OK;
    }
    // The start lock is held while the scan thread is joined, so nothing that runs inside ScanTick
    // may wait for that lock; both threads would hang.
    StopScan();
    // A single pause of one second while clients are connected, not a wait until they are gone:
    // connections may still exist afterwards.
    if (TK().connectionCount() > 0) {
        Sleep(1000);
    }
    HRESULT hr = S_OK;
    if (g_classRegistered) {
        hr = CoRevokeClassObject(g_classCookie);
        // Cleared even if the revocation failed. The error goes to the caller, and the cookie is
        // not used again.
        g_classRegistered = false;
    }
    // COM stays initialised on the starting thread until the library is unloaded.
    TK().started.store(false);
    return hr;
}

}  // extern "C"

namespace tx {

namespace {

// Success stays S_OK; an error code moves into the Win32 facility, so ERROR_FILE_NOT_FOUND (2)
// becomes 0x80070002.
HRESULT FromWin32(LSTATUS status) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Creates (or opens) HKEY_CLASSES_ROOT\path with full access and sets its default value.
LSTATUS WriteDefault(const std::u16string& path, std::u16string_view value) {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) {
        return st;
    }
    // The view need not end in a null, but REG_SZ data should include one, hence the copy. The
    // size is in bytes with the terminator counted: a value of 6 characters is written as 14
    // bytes.
    std::u16string data(value);
    st = RegSetValueEx(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return st;
}

// Deletes HKEY_CLASSES_ROOT\path with everything below it, depth first; the first failure
// ends the walk and is returned.
LSTATUS DeleteKeyTree(const std::u16string& path) {
    const size_t cut = path.rfind(u'\\');
    const std::u16string parent = cut == std::u16string::npos ? u"" : path.substr(0, cut);
    const std::u16string leaf = cut == std::u16string::npos ? path : path.substr(cut + 1);
    // Must come before the key is opened: an empty path would open HKEY_CLASSES_ROOT itself, and
    // the loop below would then delete everything in it.
    if (leaf.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (st != ERROR_SUCCESS) {
        return st;
    }
    for (;;) {
        char16_t name[REG_MAX_KEY_NAME + 1];
        DWORD cch = REG_MAX_KEY_NAME + 1;
        // The index stays 0 because each pass deletes the subkey it found and the next one moves
        // up. Counting upwards would skip keys. A subkey that cannot be deleted has to end the
        // loop, or it would be found again forever.
        st = RegEnumKeyEx(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (st == ERROR_SUCCESS) {
            st = DeleteKeyTree(path + u"\\" + std::u16string(name, cch));
        }
        if (st != ERROR_SUCCESS) {
            RegCloseKey(key);
            return st;
        }
    }
    RegCloseKey(key);
    HKEY parentKey = nullptr;
    // A path without a backslash has no parent part; the null subkey then opens HKEY_CLASSES_ROOT
    // itself, from which the leaf is deleted.
    st = RegOpenKeyEx(HKEY_CLASSES_ROOT, parent.empty() ? nullptr : parent.c_str(), 0,
                      KEY_ALL_ACCESS, &parentKey);
    if (st != ERROR_SUCCESS) {
        return st;
    }
    st = RegDeleteKey(parentKey, leaf.c_str());
    RegCloseKey(parentKey);
    return st;
}

// Folds ASCII letters only and ignores the locale, which is enough for the extensions compared
// here.
char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool EndsWithNoCase(std::u16string_view s, std::u16string_view suffix) {
    // Also protects the index below, where the unsigned subtraction would wrap around for a string
    // shorter than the suffix.
    if (s.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (Upper(s[s.size() - suffix.size() + i]) != Upper(suffix[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

ModuleKind ClassifyModulePath(std::u16string_view path) {
    if (EndsWithNoCase(path, u".exe")) {
        return ModuleKind::LocalServer;
    }
    if (EndsWithNoCase(path, u".dll") || EndsWithNoCase(path, u".so")) {
        return ModuleKind::InprocServer;
    }
    // Only the last path component is searched for a dot, so dots in directories do not matter:
    // "/opt/v1.2/server" is a local server, while "/opt/server.bin" is unknown.
    const size_t slash = path.find_last_of(u"/\\");
    const std::u16string_view file =
        slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    // Programs here have no extension: a file name without a dot is a local server.
    return file.find(u'.') == std::u16string_view::npos ? ModuleKind::LocalServer
                                                        : ModuleKind::Unknown;
}

namespace {

struct OpcCategory {
    const CATID* catid;
    const char16_t* description;
};
const OpcCategory kCategories[2] = {
    {&CATID_OPCDAServer10, u"OPC1.0"},
    {&CATID_OPCDAServer20, u"OPC2.0"},
};

// Runs fn with the component category manager; failures are left to the caller to ignore.
template <class Fn>
void WithCategoryManager(Fn fn) {
    // A failure here, such as a thread already in the multithreaded apartment, does not stop the
    // work, since COM is usable there; it only means that no CoUninitialize is owed.
    const bool comHere = SUCCEEDED(CoInitialize(nullptr));
    ICatRegister* reg = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICatRegister, reinterpret_cast<void**>(&reg))) &&
        reg) {
        fn(reg);
        reg->Release();
    }
    if (comHere) {
        CoUninitialize();
    }
}

}  // namespace

}  // namespace tx

extern "C" {

HRESULT RegisterOPCServer(const CLSID* clsid, LPCWSTR progId, LPCWSTR description, LPCWSTR vendor,
                          LPCWSTR modulePath) {
    using namespace tx;
    if (!clsid || !progId || !description || !vendor || !modulePath || !*progId || !*modulePath) {
        return E_INVALIDARG;
    }
    const std::u16string_view module(modulePath);
    if (module.size() < 4 || module.size() > 259) {
        return E_INVALIDARG;
    }
    LPOLESTR text = nullptr;
    if (HRESULT hr = StringFromCLSID(*clsid, &text); FAILED(hr)) {
        return hr;
    }
    // Both strings must outlive keys, whose values are views into them or into the caller's
    // arguments. Only the paths are copies.
    const std::u16string c(text);
    CoTaskMemFree(text);
    const std::u16string p(progId);
    // Type libraries do not exist on this platform: there is nothing to register for them.
    const std::pair<std::u16string, std::u16string_view> keys[] = {
        {p, description},
        {p + u"\\CLSID", c},
        {p + u"\\OPC\\Vendor", vendor},
        {u"CLSID\\" + c, description},
        {u"CLSID\\" + c + u"\\ProgID", p},
    };
    for (const auto& [path, value] : keys) {
        if (LSTATUS st = WriteDefault(path, value); st != ERROR_SUCCESS) {
            return FromWin32(st);
        }
    }
    const ModuleKind kind = ClassifyModulePath(module);
    if (kind == ModuleKind::Unknown) {
        return E_INVALIDARG;
    }
    const std::u16string serverKey =
        u"CLSID\\" + c +
        (kind == ModuleKind::LocalServer ? u"\\LocalServer32" : u"\\InprocServer32");
    if (LSTATUS st = WriteDefault(serverKey, module); st != ERROR_SUCCESS) {
        return FromWin32(st);
    }
    WithCategoryManager([&](ICatRegister* reg) {
        for (const OpcCategory& cat : kCategories) {
            CATEGORYINFO info{};
            info.catid = *cat.catid;
            info.lcid = 0x400;
            std::u16string_view d(cat.description);
            // Leaves room for the terminator in szDescription, which holds 128 characters.
            d = d.substr(0, 127);
            std::copy(d.begin(), d.end(), info.szDescription);
            info.szDescription[d.size()] = 0;
            reg->RegisterCategories(1, &info);
            CATID id = *cat.catid;
            reg->RegisterClassImplCategories(*clsid, 1, &id);
        }
    });
    return S_OK;
}

HRESULT UnregisterOPCServer(const CLSID* clsid, LPCWSTR progId) {
    using namespace tx;
    if (!clsid || !progId || !*progId) {
        return E_INVALIDARG;
    }
    LPOLESTR text = nullptr;
    if (HRESULT hr = StringFromCLSID(*clsid, &text); FAILED(hr)) {
        return hr;
    }
    const std::u16string c(text);
    CoTaskMemFree(text);
    // Done while the class key still exists, because the class's category entries are stored below
    // it. Only this class's membership is withdrawn; the categories themselves stay, as other
    // servers may use them.
    WithCategoryManager([&](ICatRegister* reg) {
        for (const OpcCategory& cat : kCategories) {
            CATID id = *cat.catid;
            reg->UnRegisterClassImplCategories(*clsid, 1, &id);
        }
    });
    // An error here, including a key that does not exist, ends the call before the ProgID tree is
    // touched.
    if (LSTATUS st = DeleteKeyTree(u"CLSID\\" + c); st != ERROR_SUCCESS) {
        return FromWin32(st);
    }
    if (LSTATUS st = DeleteKeyTree(std::u16string(progId)); st != ERROR_SUCCESS) {
        return FromWin32(st);
    }
    return S_OK;
}

}  // extern "C"

namespace tx {

namespace {

// Library unload: stop as UninitOPCSvr does, tear down every connection still listed (its
// groups, items and sinks), free the tag database and leave COM if InitOPCSvr joined it.
struct Unload {
    // Statics of one source file are destroyed in reverse order of definition. g_unload has to
    // stay below g_startLock, g_scan and the other hosting state so that they are still alive
    // while this runs.
    ~Unload() {
        // Has to run before the guard below is taken, since it locks g_startLock itself and that
        // mutex is not recursive. If the host has already stopped the toolkit, it returns at once.
        UninitOPCSvr();
        for (COPCServer* s : TK().SnapshotConnections()) {
            s->Teardown();
            s->ReleaseInternal();
        }
        TK().db.Clear();
        std::lock_guard guard(g_startLock);
        if (g_comInitialised && g_comThread == std::this_thread::get_id()) {
            CoUninitialize();
            g_comInitialised = false;
        }
    }
} g_unload;

}  // namespace

}  // namespace tx
