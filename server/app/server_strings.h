// The server's string table: the Simplified Chinese texts by number.
#pragma once

#include <string>

#include "platform/types/wintypes.h"

// Registers the table (Simplified Chinese) with the platform string table and makes it the
// source of the model's message texts. Calling it again is harmless.
void RegisterServerStrings();

// The text of `id` in the current language, else in Chinese; "" when neither has it.
std::string ServerStringUtf8(UINT id);
std::string ServerStringGbk(UINT id);
