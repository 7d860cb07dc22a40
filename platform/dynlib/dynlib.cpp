/*
 * Wraps dlopen, dlsym and dlclose behind the Win32 calls and counts the references taken on each
 * handle. LoadLibrary adds to the count, GetProcAddress requires an entry, and FreeLibrary drops
 * one before calling dlclose. The mutex guards the counts; error text is kept per thread.
 */
#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace {

thread_local std::string t_loaderError;

// Handles are dlopen handles; the counts let FreeLibrary refuse a handle that is not loaded
// instead of passing it on to dlclose.
std::mutex g_mu;
std::map<void*, int>& Loaded() {
    // Allocated once and not destroyed, so that code running during static destruction can still
    // free libraries.
    static auto* loaded = new std::map<void*, int>();
    return *loaded;
}

void SetLoaderError() {
    const char* e = dlerror();
    t_loaderError = e ? e : "";
}

}  // namespace

HMODULE LoadLibrary(const char* path) {
    if (!path || !*path) {
        t_loaderError = "no path";
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Discards an older message, so that the text fetched after a failure belongs to this call.
    dlerror();
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        SetLoaderError();
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(g_mu);
    // dlopen gives the same handle for a library already loaded, so repeated loads raise one
    // count.
    ++Loaded()[h];
    t_loaderError.clear();
    return static_cast<HMODULE>(h);
}

void* GetProcAddress(HMODULE module, const char* name) {
    {
        std::lock_guard lock(g_mu);
        if (!module || !Loaded().count(module)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    dlerror();
    void* p = dlsym(module, name);
    if (!p) {
        SetLoaderError();
        SetLastError(ERROR_PROC_NOT_FOUND);
    }
    return p;
}

BOOL FreeLibrary(HMODULE module) {
    {
        std::lock_guard lock(g_mu);
        auto it = Loaded().find(module);
        if (it == Loaded().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--it->second == 0)
            Loaded().erase(it);
    }
    if (dlclose(module) != 0) {
        SetLoaderError();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace tx::dynlib {

std::string LastLoaderError() {
    return t_loaderError;
}

}  // namespace tx::dynlib
