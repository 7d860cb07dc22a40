// Starting and stopping the toolkit: the class factory, the scan thread of free-threaded mode,
// and the start, stop and registration exports.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "platform/com/activation.h"
#include "toolkit/com/opc_server.h"
#include "toolkit/com/scan.h"
#include "toolkit/toolkit_state.h"
#include "toolkit/tx_opcsvr.h"

namespace tx {

namespace {

// Runs ScanTick every server-rate milliseconds (the rate is fixed when the scan starts).
class ScanThread {
public:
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
    void Stop() {
        {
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
            next += std::chrono::milliseconds(rate);
            if (wake_.wait_until(lock, next, [this] { return stop_; })) {
                return;
            }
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
    ~ClassFactory() override = default;
    std::atomic<ULONG> refs_{0};
    std::atomic<LONG> locks_{0};
};

// Hosting state, guarded by g_startLock.
std::mutex g_startLock;
ScanThread g_scan;
bool g_classRegistered = false;
DWORD g_classCookie = 0;
bool g_comInitialised = false;
std::thread::id g_comThread;

}  // namespace

}  // namespace tx

using tx::TK;

extern "C" {

HRESULT InitOPCSvr(const CLSID* clsid, BOOL registerClassObject, DWORD threading) {
    using namespace tx;
    if (registerClassObject && !clsid) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(g_startLock);
    if (TK().started.load()) {
        return S_OK;
    }
    // Apartment mode (timers on the host's thread) comes with the rest of COM hosting.
    if (threading == COINIT_APARTMENTTHREADED) {
        return E_NOTIMPL;
    }
    TK().threading.store(ThreadingMode::FreeThreaded);
    // An earlier start that initialised COM on this thread is undone once, so that the
    // initialisations do not pile up.
    if (g_comInitialised && g_comThread == std::this_thread::get_id()) {
        CoUninitialize();
        g_comInitialised = false;
    }
    const bool comHere = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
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
    if (!g_scan.Start(TK().serverRate.load())) {
        if (g_classRegistered) {
            CoRevokeClassObject(g_classCookie);
            g_classRegistered = false;
        }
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
    g_scan.Stop();
    if (TK().connectionCount() > 0) {
        Sleep(1000);
    }
    HRESULT hr = S_OK;
    if (g_classRegistered) {
        hr = CoRevokeClassObject(g_classCookie);
        g_classRegistered = false;
    }
    // COM stays initialised on the starting thread until the library is unloaded.
    TK().started.store(false);
    return hr;
}

HRESULT RegisterOPCServer(const CLSID*, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) {
    return E_NOTIMPL;
}

HRESULT UnregisterOPCServer(const CLSID*, LPCWSTR) {
    return E_NOTIMPL;
}

}  // extern "C"
