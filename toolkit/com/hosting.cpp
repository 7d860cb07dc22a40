// Starting and stopping the toolkit: the scan thread of free-threaded mode, and the start,
// stop and registration exports.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

std::mutex g_startLock;
ScanThread g_scan;

}  // namespace

}  // namespace tx

using tx::TK;

extern "C" {

HRESULT InitOPCSvr(const CLSID* clsid, BOOL registerClassObject, DWORD threading) {
    if (registerClassObject && !clsid) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(tx::g_startLock);
    if (TK().started.load()) {
        return S_OK;
    }
    // Class-object registration and apartment mode come with COM hosting.
    if (registerClassObject || threading == 2) {
        return E_NOTIMPL;
    }
    TK().threading.store(tx::ThreadingMode::FreeThreaded);
    if (!tx::g_scan.Start(TK().serverRate.load())) {
        return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    }
    TK().started.store(true);
    return S_OK;
}

HRESULT UninitOPCSvr() {
    std::lock_guard guard(tx::g_startLock);
    if (!TK().started.load()) {
        return S_OK;
    }
    tx::g_scan.Stop();
    if (TK().connectionCount() > 0) {
        Sleep(1000);
    }
    TK().started.store(false);
    return S_OK;
}

HRESULT RegisterOPCServer(const CLSID*, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) {
    return E_NOTIMPL;
}

HRESULT UnregisterOPCServer(const CLSID*, LPCWSTR) {
    return E_NOTIMPL;
}

}  // extern "C"
