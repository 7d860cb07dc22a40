// The text that the tag list shows in its value column: the value by its variant type, then
// the quality applied to it.
#pragma once

#include <string>

#include "platform/types/variant.h"
#include "platform/types/wintypes.h"

// Integers in decimal, reals as "%g" with a point whatever the C locale (a VT_R8 value with
// enableProcessing set gets `unit` appended), VT_BOOL "On"/"Off", VT_BSTR in the process's code
// page, VT_DATE as the local time of day "hh:mm:ss" ("???" when it cannot be converted), any
// other type "?". Then by quality & 0xC0: good leaves the text, uncertain appends
// " (Uncertain)", bad replaces it with "Bad". The result is in the process's code page (GBK in
// the server); `unit` is taken as it is.
std::string TagValueText(const VARIANT& value, WORD quality, BOOL enableProcessing,
                         const std::string& unit);
