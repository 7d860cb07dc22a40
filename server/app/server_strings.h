// The server's string table: the Simplified Chinese texts by number.
#pragma once

#include <string>

#include "platform/types/wintypes.h"

// Makes the table the source of the model's message texts (GBK). Call once at start-up, after
// the process code page is set; calling it again is harmless.
void RegisterServerStrings();

// The text of `id` as UTF-8 ("" when the table has no such number).
std::string ServerStringUtf8(UINT id);
// The text of `id` in GBK.
std::string ServerStringGbk(UINT id);
