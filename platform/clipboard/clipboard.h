// Registered clipboard formats: a name gets a number from 0xC000 up, the same number for the same
// name (compared without regard to ASCII letter case) for the life of the process. The numbers
// are this process's own; between processes formats travel by name.
#pragma once

#include <string>

#include "platform/thread/lasterror.h"
#include "platform/types/wintypes.h"

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_BITMAP = 2;
constexpr UINT CF_OEMTEXT = 7;
constexpr UINT CF_UNICODETEXT = 13;
constexpr UINT CF_HDROP = 15;

// 0 (with ERROR_INVALID_PARAMETER) for a null or empty name, or when all 0x4000 numbers are used.
UINT RegisterClipboardFormat(const char16_t* name);
// Copies the registered name (truncated to cchMax - 1 characters) and returns its length;
// 0 for a number that is not a registered format.
int GetClipboardFormatName(UINT format, char16_t* name, int cchMax);

namespace tx::clipboard {

// The registered name of a format, empty when it is none.
std::u16string FormatName(UINT format);

}  // namespace tx::clipboard
