// Dynamic libraries by path and their entry points by name (dlopen/dlsym). Failures are results:
// a null handle or entry point with the reason in GetLastError() (ERROR_MOD_NOT_FOUND,
// ERROR_PROC_NOT_FOUND, ERROR_INVALID_HANDLE) and the loader's own text in LastLoaderError().
#pragma once

#include <string>

#include "platform/thread/lasterror.h"
#include "platform/types/hresult.h"
#include "platform/types/wintypes.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HMODULE;
using FARPROC = void*;

// Loads the library at path (symbols resolved at once, kept local to it). Loading the same path
// again returns the same handle and counts a reference.
HMODULE LoadLibrary(const char* path);
// Null when the library has no such entry point.
void* GetProcAddress(HMODULE module, const char* name);
// Drops one reference; FALSE for a handle that is not loaded.
BOOL FreeLibrary(HMODULE module);

namespace tx::dynlib {

// The loader's message for the calling thread's last failure (empty when none).
std::string LastLoaderError();

// An entry point as a typed function pointer: auto f = GetProc<int (*)(int)>(module, "Twice").
template <typename F>
F GetProc(HMODULE module, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
}

}  // namespace tx::dynlib
