// English texts of the system message table for the codes the programs may show.
#pragma once

#include <string>

#include "platform/types/hresult.h"

// The system's text for `code` (an HRESULT, or a Win32 error code 0..0xFFFF, which is looked up
// as HRESULT_FROM_WIN32 would map it), in English, without the trailing line break, inserts
// ("%1") left as they stand. Empty when the system has no text for the code.
std::u16string GetSystemMessageText(HRESULT code);
