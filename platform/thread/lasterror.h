// The calling thread's last error code, set by the platform services that report failures the
// Win32 way (a FALSE or invalid result, the reason in GetLastError).
#pragma once

#include "platform/types/hresult.h"
#include "platform/types/wintypes.h"

DWORD GetLastError();
void SetLastError(DWORD code);

constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
