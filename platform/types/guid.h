// GUIDs (class, interface and category identifiers) with the registry text form.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/types/wintypes.h"

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

using CLSID = GUID;
using IID = GUID;
using CATID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const GUID&;
using REFIID = const GUID&;
using LPGUID = GUID*;
using LPCLSID = CLSID*;

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Field-by-field equality.
constexpr bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
constexpr bool IsEqualIID(REFIID a, REFIID b) {
    return IsEqualGUID(a, b);
}
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
    return IsEqualGUID(a, b);
}
constexpr bool operator==(REFGUID a, REFGUID b) {
    return IsEqualGUID(a, b);
}

// Total order (Data1, Data2, Data3, Data4 bytes), so GUIDs can key ordered maps.
bool operator<(REFGUID a, REFGUID b);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters, upper-case hex digits.
std::string GuidToString(REFGUID guid);
std::u16string GuidToU16String(REFGUID guid);

// Parses the braced form above (either case; surrounding braces required, nothing else
// around them). Returns false and leaves *guid untouched when the text is not a GUID.
bool GuidFromString(std::string_view text, GUID* guid);
bool GuidFromString(std::u16string_view text, GUID* guid);

// Hash over all 16 bytes, for unordered containers.
template <>
struct std::hash<GUID> {
    size_t operator()(const GUID& g) const noexcept;
};
