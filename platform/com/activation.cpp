/*
 * Provides COM start-up per thread, the table of registered class objects, and object creation. A
 * request tries the registered objects first, then the built-in classes, then a shared library
 * named in the registry; CoCreateInstanceEx alone goes on to the installed out-of-process
 * activator. Registrations belong to an apartment and leave the table when that apartment ends.
 * gMutex guards the shared state, but observers, activators, class objects and the release of
 * references taken off the table run outside it, because they may call back into these functions.
 */
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/builtin_classes.h"
#include "platform/com/comptr.h"
#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "platform/types/taskmem.h"

namespace {

// ---- Apartments ----------------------------------------------------------------------------

// Apartment identity of a registration: 0 is the multithreaded apartment, otherwise the
// single-threaded apartment of one thread.
using ApartmentId = unsigned long long;
// gNextStaId starts at 1, so no single-threaded apartment can get this value.
constexpr ApartmentId kMta = 0;

// initCount counts the successful CoInitializeEx calls still to be balanced; sta and staId have
// meaning only while it is above 0.
struct ThreadState {
    int initCount = 0;
    bool sta = false;
    ApartmentId staId = 0;
};

thread_local ThreadState tThread;

std::mutex gMutex;  // guards gMtaThreads, gNextStaId, the class table and the hooks
// Counts threads, not calls: repeated initialisation of one thread adds 1 in total.
int gMtaThreads = 0;
ApartmentId gNextStaId = 1;

// True when the calling thread may use COM: initialised itself, or an implicit member of the
// multithreaded apartment while some thread holds it.
bool ThreadInCom() {
    // The thread's own count needs no lock, so gMutex is taken only for the implicit case. Callers
    // must not hold gMutex, which is not recursive.
    if (tThread.initCount > 0)
        return true;
    std::lock_guard lock(gMutex);
    return gMtaThreads > 0;
}

// An implicit member counts as multithreaded, so what it registers lasts until the last explicit
// multithreaded thread leaves.
ApartmentId CurrentApartment() {
    return tThread.initCount > 0 && tThread.sta ? tThread.staId : kMta;
}

// ---- Class table ---------------------------------------------------------------------------

struct Registration {
    DWORD cookie;
    CLSID clsid;
    ComPtr<IUnknown> object;
    DWORD clsctx;  // as registered, plus CLSCTX_INPROC_SERVER for multiple-use local servers
    DWORD flags;
    ApartmentId apartment;
    bool suspended;
};

// Process-lifetime state, never destroyed: class objects and hooks may belong to libraries whose
// own statics are gone by the time this library's destructors would run at exit.
std::vector<Registration>& gClasses = *new std::vector<Registration>;
// Cookie 0 is never handed out; CoRegisterClassObject uses it to report failure.
DWORD gNextCookie = 1;
OutOfProcessActivator& gActivator = *new OutOfProcessActivator;
ClassObjectObserver& gObserver = *new ClassObjectObserver;

// Copies the observer under the lock and calls it without, so it may register or revoke classes
// itself. An observer that has just been replaced may therefore still get a call already under
// way.
void Notify(const std::vector<Registration>& changed, bool registered) {
    ClassObjectObserver observer;
    {
        std::lock_guard lock(gMutex);
        observer = gObserver;
    }
    if (!observer)
        return;
    for (const auto& r : changed)
        observer(r.clsid, r.clsctx, r.flags, registered);
}

// Takes the registrations of one apartment off the table (the thread or the multithreaded
// apartment leaves COM). Called with gMutex held; returns them for release outside the lock.
std::vector<Registration> TakeApartment(ApartmentId apartment) {
    std::vector<Registration> taken;
    // The stable form keeps the remaining registrations in order, which matters because
    // LookupRegistered takes the first match.
    auto it = std::stable_partition(gClasses.begin(), gClasses.end(), [&](const Registration& r) {
        return r.apartment != apartment;
    });
    std::move(it, gClasses.end(), std::back_inserter(taken));
    gClasses.erase(it, gClasses.end());
    return taken;
}

// A usable registration of clsid for one of the contexts; single-use ones are used up.
ComPtr<IUnknown> LookupRegistered(REFCLSID clsid, DWORD clsctx) {
    std::vector<Registration> usedUp;
    ComPtr<IUnknown> found;
    {
        std::lock_guard lock(gMutex);
        // The first match in registration order wins. Any shared context bit is enough: a request
        // for CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER matches an entry that has just one of
        // them.
        for (auto it = gClasses.begin(); it != gClasses.end(); ++it) {
            if (it->suspended || !(it->clsctx & clsctx) || !IsEqualGUID(it->clsid, clsid))
                continue;
            found = it->object;
            // Single use is the absence of both flags. The entry leaves the table under the same
            // lock that found it, so two threads cannot both get it; the loop must stop here
            // because erase invalidates the iterator.
            if ((it->flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) {
                usedUp.push_back(std::move(*it));
                gClasses.erase(it);
            }
            break;
        }
    }
    if (!usedUp.empty())
        Notify(usedUp, false);
    return found;
}

// ---- Registry ------------------------------------------------------------------------------

std::u16string ClsidKey(REFCLSID clsid) {
    return u"CLSID\\" + GuidToU16String(clsid);
}

// Only tests that the key exists; its value is not read.
bool ClassHasKey(REFCLSID clsid, const char16_t* subKey) {
    tx::registry::KeyHolder key;
    std::u16string path = ClsidKey(clsid) + u"\\" + subKey;
    return RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// ---- In-process servers --------------------------------------------------------------------

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

std::mutex gLibrariesMutex;
// Loaded once, kept for the life of the process.
std::map<std::string, void*>& gLibraries = *new std::map<std::string, void*>;

HRESULT GetInprocServerClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    std::u16string path;
    if (RegGetString(HKEY_CLASSES_ROOT, ClsidKey(clsid) + u"\\InprocServer32", u"", &path) !=
            ERROR_SUCCESS ||
        path.empty())
        return REGDB_E_CLASSNOTREG;
    std::string file = WideToUtf8(path);
    void* library = nullptr;
    {
        // The lock is held across dlopen, so two threads asking for the same file do not both load
        // it. A failed load is not remembered and is tried again on the next request.
        std::lock_guard lock(gLibrariesMutex);
        auto it = gLibraries.find(file);
        if (it != gLibraries.end()) {
            library = it->second;
        } else {
            library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!library)
                return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
            gLibraries.emplace(file, library);
        }
    }
    auto entry = reinterpret_cast<DllGetClassObjectFn>(dlsym(library, "DllGetClassObject"));
    if (!entry)
        return CO_E_ERRORINDLL;
    *ppv = nullptr;
    HRESULT hr = entry(clsid, riid, ppv);
    // Success without an object is turned into an error, so callers can use the pointer after any
    // success code.
    if (SUCCEEDED(hr) && !*ppv)
        return CO_E_ERRORINDLL;
    return hr;
}

// The class object of clsid from the in-process sources allowed by clsctx, as IUnknown.
HRESULT FindClassObject(REFCLSID clsid, DWORD clsctx, ComPtr<IUnknown>* out) {
    if (ComPtr<IUnknown> registered = LookupRegistered(clsid, clsctx)) {
        *out = std::move(registered);
        return S_OK;
    }
    if (!(clsctx & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    HRESULT hr = tx::com_internal::GetBuiltinClassObject(clsid, IID_IUnknown, out->put_void());
    // Only "not registered" moves on to the registry. Any other failure of a built-in class is
    // final, so a library cannot stand in for a class that exists but failed.
    if (hr != REGDB_E_CLASSNOTREG)
        return hr;
    return GetInprocServerClassObject(clsid, IID_IUnknown, out->put_void());
}

// ---- Machine names -------------------------------------------------------------------------

// True when the server info names no machine or this machine.
bool NamesThisMachine(const COSERVERINFO* info) {
    if (!info || !info->pwszName || !info->pwszName[0])
        return true;
    std::string name = WideToUtf8(reinterpret_cast<const char16_t*>(info->pwszName));
    // Accepts the UNC style: two backslashes before PLANT1 are stripped, leaving PLANT1 for the
    // comparisons.
    while (!name.empty() && name.front() == '\\')
        name.erase(0, 1);
    if (name.empty() || name == "." || EqualNoCaseAscii(name, "localhost") || name == "127.0.0.1" ||
        name == "::1")
        return true;
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when it is
    // cut. If the host name cannot be had, the server counts as another machine.
    if (gethostname(host, sizeof(host) - 1) != 0)
        return false;
    std::string_view self(host);
    if (EqualNoCaseAscii(name, self))
        return true;
    std::string_view shortSelf = self.substr(0, self.find('.'));
    std::string_view shortName = std::string_view(name).substr(0, name.find('.'));
    // "plant1" names "plant1.example.net" and the other way round, but not "plant1.other".
    return (name.find('.') == std::string::npos || self.find('.') == std::string::npos) &&
           EqualNoCaseAscii(shortName, shortSelf);
}

// With 3 interfaces asked for, 3 obtained gives S_OK, 2 gives CO_S_NOTALLINTERFACES, which is
// still a success code, and 0 gives E_NOINTERFACE.
HRESULT SummarizeResults(DWORD count, MULTI_QI* results) {
    DWORD obtained = 0;
    for (DWORD i = 0; i < count; ++i)
        if (SUCCEEDED(results[i].hr) && results[i].pItf)
            ++obtained;
    if (obtained == count)
        return S_OK;
    return obtained > 0 ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}

// Releases what was already obtained, so no reference leaks when the whole call fails. Each pItf
// must be null or a live reference on entry; CoCreateInstanceEx clears them first for this reason.
void FailAll(DWORD count, MULTI_QI* results, HRESULT hr) {
    for (DWORD i = 0; i < count; ++i) {
        if (results[i].pItf)
            results[i].pItf->Release();
        results[i].pItf = nullptr;
        results[i].hr = hr;
    }
}

}  // namespace

// ---- Threads -------------------------------------------------------------------------------

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit) {
    if (pvReserved)
        return E_INVALIDARG;
    bool sta = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
    // A repeat call in the same mode returns S_FALSE but still counts, so it needs its own
    // CoUninitialize. A refused change of mode does not count and must not be balanced.
    if (tThread.initCount > 0) {
        if (tThread.sta != sta)
            return RPC_E_CHANGED_MODE;
        ++tThread.initCount;
        return S_FALSE;
    }
    std::lock_guard lock(gMutex);
    tThread.initCount = 1;
    tThread.sta = sta;
    if (sta) {
        // Each fresh start gets a new identity, so a thread that leaves COM and returns is a
        // different apartment from before.
        tThread.staId = gNextStaId++;
    } else {
        ++gMtaThreads;
    }
    return S_OK;
}

HRESULT CoInitialize(void* pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
    if (tThread.initCount == 0)
        return;
    if (--tThread.initCount > 0)
        return;
    std::vector<Registration> revoked;
    {
        std::lock_guard lock(gMutex);
        // A single-threaded apartment ends with its thread, while the multithreaded one ends only
        // when its last explicit member leaves. With two such threads, the first to leave revokes
        // nothing.
        if (tThread.sta) {
            revoked = TakeApartment(tThread.staId);
        } else if (--gMtaThreads == 0) {
            revoked = TakeApartment(kMta);
        }
    }
    tThread.sta = false;
    tThread.staId = 0;
    Notify(revoked, false);
    // The references go here, outside the lock: a class object may call back into COM.
    revoked.clear();
}

HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier) {
    if (!pAptType || !pAptQualifier)
        return E_INVALIDARG;
    *pAptType = APTTYPE_CURRENT;
    *pAptQualifier = APTTYPEQUALIFIER_NONE;
    if (tThread.initCount > 0) {
        *pAptType = tThread.sta ? APTTYPE_STA : APTTYPE_MTA;
        return S_OK;
    }
    if (!ThreadInCom())
        return CO_E_NOTINITIALIZED;
    *pAptType = APTTYPE_MTA;
    *pAptQualifier = APTTYPEQUALIFIER_IMPLICIT_MTA;
    return S_OK;
}

// ---- Class objects -------------------------------------------------------------------------

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              DWORD* lpdwRegister) {
    if (lpdwRegister)
        *lpdwRegister = 0;
    if (!pUnk || !lpdwRegister)
        return E_INVALIDARG;
    constexpr DWORD kKnown =
        CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
    if (!(dwClsContext & kKnown))
        return E_INVALIDARG;
    if (!ThreadInCom())
        return CO_E_NOTINITIALIZED;
    // Unknown context bits are dropped, so the table and the observers see only the four kinds
    // above.
    DWORD clsctx = dwClsContext & kKnown;
    // A multiple-use local server is also offered to in-process clients of its own process.
    if ((flags & REGCLS_MULTIPLEUSE) && (clsctx & CLSCTX_LOCAL_SERVER))
        clsctx |= CLSCTX_INPROC_SERVER;
    Registration r{0,
                   rclsid,
                   ComPtr<IUnknown>(pUnk),
                   clsctx,
                   flags,
                   CurrentApartment(),
                   (flags & REGCLS_SUSPENDED) != 0};
    {
        std::lock_guard lock(gMutex);
        bool singleUse = (flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0;
        for (const auto& other : gClasses) {
            bool otherSingle = (other.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0;
            // Two registrations clash only if both are reusable and share a context. A
            // multiple-use local server also carries the in-process bit from above, so it clashes
            // with a later multiple-use in-process registration of the same class; single-use
            // entries may be registered repeatedly.
            if (IsEqualGUID(other.clsid, rclsid) && (other.clsctx & clsctx) && !singleUse &&
                !otherSingle)
                return CO_E_OBJISREG;
        }
        r.cookie = gNextCookie++;
        // The counter wraps from 0xFFFFFFFF to 0, which is skipped because 0 means no
        // registration.
        if (gNextCookie == 0)
            gNextCookie = 1;
        *lpdwRegister = r.cookie;
        gClasses.push_back(r);
    }
    // Suspended entries are announced later, by CoResumeClassObjects.
    if (!r.suspended)
        Notify({r}, true);
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    // Declared outside the locked block so that the reference is released after gMutex is free.
    std::vector<Registration> revoked;
    {
        std::lock_guard lock(gMutex);
        auto it = std::find_if(gClasses.begin(), gClasses.end(),
                               [&](const Registration& r) { return r.cookie == dwRegister; });
        if (it == gClasses.end())
            return CO_E_OBJNOTREG;
        revoked.push_back(std::move(*it));
        gClasses.erase(it);
    }
    // An entry still suspended was never announced, so its removal is not announced either.
    if (!revoked.front().suspended)
        Notify(revoked, false);
    return S_OK;
}

HRESULT CoResumeClassObjects() {
    std::vector<Registration> resumed;
    {
        std::lock_guard lock(gMutex);
        // Covers the suspended entries of every apartment, not only the caller's. Copies are
        // collected so that the observer can run after the lock is released.
        for (auto& r : gClasses) {
            if (!r.suspended)
                continue;
            r.suspended = false;
            resumed.push_back(r);
        }
    }
    Notify(resumed, true);
    return S_OK;
}

HRESULT CoGetRegisteredClassObject(REFCLSID rclsid, DWORD dwClsContext, IUnknown** ppUnk) {
    if (!ppUnk)
        return E_INVALIDARG;
    *ppUnk = nullptr;
    // This counts as a use: a single-use registration is gone from the table afterwards. Detach
    // passes the reference on to the caller.
    ComPtr<IUnknown> found = LookupRegistered(rclsid, dwClsContext);
    if (!found)
        return REGDB_E_CLASSNOTREG;
    *ppUnk = found.Detach();
    return S_OK;
}

// Returns the previous activator so that the caller can put it back. An activation that has
// already copied the old one may still call it after this returns.
OutOfProcessActivator CoSetOutOfProcessActivator(OutOfProcessActivator activator) {
    std::lock_guard lock(gMutex);
    std::swap(gActivator, activator);
    return activator;
}

ClassObjectObserver CoSetClassObjectObserver(ClassObjectObserver observer) {
    std::lock_guard lock(gMutex);
    std::swap(gObserver, observer);
    return observer;
}

// Serves in-process sources only and never calls the activator. Another machine, or a class known
// solely by its LocalServer32 key, therefore gives CO_E_SERVER_EXEC_FAILURE rather than "not
// registered".
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                         REFIID riid, void** ppv) {
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (!ThreadInCom())
        return CO_E_NOTINITIALIZED;
    if (!NamesThisMachine(pServerInfo))
        return CO_E_SERVER_EXEC_FAILURE;
    ComPtr<IUnknown> classObject;
    HRESULT hr = FindClassObject(rclsid, dwClsContext, &classObject);
    if (FAILED(hr)) {
        if (hr == REGDB_E_CLASSNOTREG && (dwClsContext & CLSCTX_LOCAL_SERVER) &&
            ClassHasKey(rclsid, u"LocalServer32"))
            return CO_E_SERVER_EXEC_FAILURE;
        return hr;
    }
    return classObject->QueryInterface(riid, ppv);
}

// ---- Instances -----------------------------------------------------------------------------

HRESULT CoCreateInstanceEx(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsCtx,
                           COSERVERINFO* pServerInfo, DWORD dwCount, MULTI_QI* pResults) {
    if (dwCount == 0 || !pResults)
        return E_INVALIDARG;
    for (DWORD i = 0; i < dwCount; ++i)
        if (!pResults[i].pIID)
            return E_INVALIDARG;
    // Clears the results before any later exit: FailAll releases non-null pointers, and the
    // caller's array may hold garbage.
    for (DWORD i = 0; i < dwCount; ++i) {
        pResults[i].pItf = nullptr;
        pResults[i].hr = E_NOINTERFACE;
    }
    if (!ThreadInCom()) {
        FailAll(dwCount, pResults, CO_E_NOTINITIALIZED);
        return CO_E_NOTINITIALIZED;
    }
    constexpr DWORD kOutOfProcess = CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
    const bool remoteHost = !NamesThisMachine(pServerInfo);

    HRESULT hr = REGDB_E_CLASSNOTREG;
    // In-process sources are skipped only for another machine combined with an out-of-process
    // context. With a purely in-process context the machine name has no effect.
    if (!remoteHost || !(dwClsCtx & kOutOfProcess)) {
        ComPtr<IUnknown> classObject;
        hr = FindClassObject(rclsid, dwClsCtx, &classObject);
        if (SUCCEEDED(hr)) {
            ComPtr<IClassFactory> factory;
            hr = classObject.As(&factory);
            if (SUCCEEDED(hr)) {
                // One object, asked for each interface in turn, so that one interface it lacks
                // does not cost the others.
                void* created = nullptr;
                hr = factory->CreateInstance(pUnkOuter, IID_IUnknown, &created);
                if (SUCCEEDED(hr) && !created)
                    hr = E_NOINTERFACE;
                if (FAILED(hr)) {
                    FailAll(dwCount, pResults, hr);
                    return hr;
                }
                ComPtr<IUnknown> object = ComPtr<IUnknown>::Adopt(static_cast<IUnknown*>(created));
                for (DWORD i = 0; i < dwCount; ++i) {
                    void* itf = nullptr;
                    pResults[i].hr = object->QueryInterface(*pResults[i].pIID, &itf);
                    if (SUCCEEDED(pResults[i].hr) && !itf)
                        pResults[i].hr = E_NOINTERFACE;
                    pResults[i].pItf =
                        SUCCEEDED(pResults[i].hr) ? static_cast<IUnknown*>(itf) : nullptr;
                }
                return SummarizeResults(dwCount, pResults);
            }
            // A class object that was found but offers no IClassFactory ends the search; the
            // out-of-process route is not tried.
            FailAll(dwCount, pResults, hr);
            return hr;
        }
        // Only "not registered" may continue out of process. A library that is registered but
        // fails to load, for example, is reported as it is.
        if (hr != REGDB_E_CLASSNOTREG) {
            FailAll(dwCount, pResults, hr);
            return hr;
        }
    }

    // Not found in process: an out-of-process context goes to the remoting layer.
    DWORD outOfProcess = dwClsCtx & kOutOfProcess;
    // For another machine a local server request becomes a remote one; on this machine the
    // caller's bits are passed on unchanged.
    if (remoteHost && outOfProcess)
        outOfProcess = CLSCTX_REMOTE_SERVER;
    if (!outOfProcess) {
        FailAll(dwCount, pResults, REGDB_E_CLASSNOTREG);
        return REGDB_E_CLASSNOTREG;
    }
    // An outer object cannot aggregate one that lives in another process.
    if (pUnkOuter) {
        FailAll(dwCount, pResults, CLASS_E_NOAGGREGATION);
        return CLASS_E_NOAGGREGATION;
    }
    OutOfProcessActivator activator;
    {
        // Copied under the lock and called without it, since activation may take long or re-enter
        // COM.
        std::lock_guard lock(gMutex);
        activator = gActivator;
    }
    if (!activator) {
        // The class is reported as unregistered only if it is local and has no LocalServer32 key;
        // otherwise a server was named but cannot be started.
        hr = (remoteHost || ClassHasKey(rclsid, u"LocalServer32")) ? CO_E_SERVER_EXEC_FAILURE
                                                                   : REGDB_E_CLASSNOTREG;
        FailAll(dwCount, pResults, hr);
        return hr;
    }
    hr = activator(rclsid, outOfProcess, remoteHost ? pServerInfo : nullptr, dwCount, pResults);
    // E_NOINTERFACE means that no interface was obtained, so the activator's result for each
    // interface is kept. Other failures overwrite them all and release any pointers already set.
    if (FAILED(hr) && hr != E_NOINTERFACE)
        FailAll(dwCount, pResults, hr);
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv) {
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    // Runs the general path with a single interface and no server info, so the request is always
    // for this machine.
    MULTI_QI result{&riid, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(rclsid, pUnkOuter, dwClsContext, nullptr, 1, &result);
    if (FAILED(hr))
        return hr;
    *ppv = result.pItf;
    return S_OK;
}

// ---- Text forms ----------------------------------------------------------------------------

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz)
        return E_INVALIDARG;
    std::u16string text = GuidToU16String(rclsid);
    *lplpsz = CoTaskMemStrDup(reinterpret_cast<const OLECHAR*>(text.c_str()));
    return *lplpsz ? S_OK : E_OUTOFMEMORY;
}

HRESULT StringFromIID(REFIID riid, LPOLESTR* lplpsz) {
    return StringFromCLSID(riid, lplpsz);
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    std::u16string text = GuidToU16String(rguid);
    // Counts the terminator: a text of 38 characters needs 39, and a smaller buffer gets 0 and is
    // left untouched.
    int needed = static_cast<int>(text.size()) + 1;
    if (!lpsz || cchMax < needed)
        return 0;
    std::memcpy(lpsz, text.c_str(), needed * sizeof(OLECHAR));
    return needed;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) {
    if (!lpiid)
        return E_INVALIDARG;
    // A null text is not an error here; it yields GUID_NULL.
    if (!lpsz) {
        *lpiid = GUID_NULL;
        return S_OK;
    }
    return GuidFromString(std::u16string_view(lpsz), lpiid) ? S_OK : CO_E_IIDSTRING;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid)
        return E_INVALIDARG;
    if (!lpsz) {
        *pclsid = GUID_NULL;
        return S_OK;
    }
    std::u16string_view text(lpsz);
    // The opening brace decides: such a text must parse as a GUID, and everything else is looked
    // up as a ProgID. An empty text takes the second way and ends as CO_E_CLASSSTRING.
    if (!text.empty() && text.front() == u'{')
        return GuidFromString(text, pclsid) ? S_OK : CO_E_CLASSSTRING;
    return CLSIDFromProgID(lpsz, pclsid);
}

// ---- ProgIDs -------------------------------------------------------------------------------

namespace {

// A ProgID names one key directly under HKEY_CLASSES_ROOT: no path separators, not empty.
bool IsProgIdText(std::u16string_view progId) {
    return !progId.empty() && progId.size() <= REG_MAX_KEY_NAME &&
           progId.find(u'\\') == std::u16string_view::npos && progId.front() != u'{';
}

// Reads the ProgID's own CLSID key, else the version that CurVer names. If Plant.Server has no
// CLSID but its CurVer says Plant.Server.2, the class of the latter is returned.
HRESULT ClsidOfProgId(std::u16string_view progId, LPCLSID clsid, bool followCurVer) {
    if (!IsProgIdText(progId))
        return CO_E_CLASSSTRING;
    std::u16string text;
    std::u16string key(progId);
    if (RegGetString(HKEY_CLASSES_ROOT, key + u"\\CLSID", u"", &text) == ERROR_SUCCESS) {
        GUID parsed;
        // A CLSID value that does not parse ends the search without trying CurVer; clsid is
        // written only after a successful parse.
        if (!GuidFromString(std::u16string_view(text), &parsed))
            return CO_E_CLASSSTRING;
        *clsid = parsed;
        return S_OK;
    }
    std::u16string current;
    // The recursive call passes false, so just one hop is made and keys that point at each other
    // cannot loop.
    if (followCurVer &&
        RegGetString(HKEY_CLASSES_ROOT, key + u"\\CurVer", u"", &current) == ERROR_SUCCESS &&
        current != key)
        return ClsidOfProgId(current, clsid, false);
    return CO_E_CLASSSTRING;
}

}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid)
        return E_INVALIDARG;
    return ClsidOfProgId(std::u16string_view(lpszProgID), lpclsid, true);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
    if (!lplpszProgID)
        return E_INVALIDARG;
    *lplpszProgID = nullptr;
    std::u16string progId;
    // A missing value and an empty one are both reported as an unregistered class, with the output
    // left null.
    if (RegGetString(HKEY_CLASSES_ROOT, ClsidKey(clsid) + u"\\ProgID", u"", &progId) !=
            ERROR_SUCCESS ||
        progId.empty())
        return REGDB_E_CLASSNOTREG;
    *lplpszProgID = CoTaskMemStrDup(reinterpret_cast<const OLECHAR*>(progId.c_str()));
    return *lplpszProgID ? S_OK : E_OUTOFMEMORY;
}
