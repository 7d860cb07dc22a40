// BSTR: length-prefixed, NUL-terminated UTF-16 strings as OLE Automation allocates them.
//
// Memory layout: a 4-byte byte count (excluding the terminator) directly before the first
// character, then the characters, then a 2-byte NUL. A BSTR points at the first character, so it
// can be read as a plain const char16_t* string. A null BSTR is an empty string for every
// function here. Whoever receives a BSTR from an allocating function owns it and frees it with
// SysFreeString; BSTRs are never freed with CoTaskMemFree or delete.
#pragma once

#include <string>
#include <string_view>

#include "platform/types/wintypes.h"

using BSTR = OLECHAR*;

// A copy of the NUL-terminated text (null text gives null). Null when memory runs out.
BSTR SysAllocString(const OLECHAR* text);

// A string of `length` characters copied from `text` (or left zeroed when text is null),
// plus a terminator. Embedded NULs are kept. Null when memory runs out.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);

// A string holding `bytes` bytes copied from `data` (zeroed when data is null); the length
// prefix is `bytes`, which may be odd. Two NUL bytes follow. Null when memory runs out.
BSTR SysAllocStringByteLen(const char* data, UINT bytes);

// Frees a string made by the functions above; null is ignored.
void SysFreeString(BSTR bstr);

// Replaces *bstr with a copy of `text` (the old string is freed after copying, so text may point
// into it). Returns FALSE, leaving *bstr as it was, when memory runs out or bstr is null.
BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text);
BOOL SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length);

// Characters (length prefix / 2); 0 for null.
UINT SysStringLen(BSTR bstr);
// Bytes without the terminator (the length prefix); 0 for null.
UINT SysStringByteLen(BSTR bstr);

// Convenience for C++ callers.
BSTR SysAllocStringFrom(std::u16string_view text);  // null when memory runs out
inline std::u16string_view BstrView(BSTR bstr) {
    return bstr ? std::u16string_view(bstr, SysStringLen(bstr)) : std::u16string_view();
}
