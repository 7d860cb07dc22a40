// The server's string table: its user-interface texts by number (string_ids.h), built in for
// Simplified Chinese.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/strings/string_table.h"
#include "platform/types/wintypes.h"

// Registers every built-in table with the platform string table and makes them the source of
// the model's message texts. Calling it again is harmless.
void RegisterServerStrings();

// The languages with a table built into the program, Simplified Chinese first.
std::vector<LANGID> ServerTableLanguages();
// The built-in table of a language, sorted by number; empty when the program has none for it.
// The Simplified Chinese table holds every number; another language may leave some out.
std::span<const tx::strings::StringEntry> ServerStringTable(LANGID language);

// The text of `id` in the current language, else in Chinese; "" when neither has it.
std::string ServerStringUtf8(UINT id);
std::string ServerStringGbk(UINT id);
