// The string table: user-interface texts looked up by number, one table per language.
//
// A program (or a language library loaded at run time) brings its texts as a table in a source
// file of its own and registers it with a static registrar, for example:
//
//     #include "platform/strings/string_table.h"
//     namespace {
//     const tx::strings::StringEntry kTexts[] = {
//         {63059, u"协议文件不存在！"},
//         {63031, u"注册OPC服务器成功！"},
//     };
//     TX_STRING_TABLE(tx::strings::LANG_ZH_CN, kTexts);
//     }  // namespace
//
// Several tables may be registered for one language; an entry registered later replaces one
// with the same number. Texts are copied, so a library may be unloaded after registering.
// A lookup uses only the requested language: a number missing there is not found (the caller
// decides whether to fall back), as with resources loaded from a language library.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types/codepage.h"
#include "platform/types/wintypes.h"

using LANGID = WORD;

namespace tx::strings {

constexpr LANGID LANG_ZH_CN = 0x0804;  // 2052, Simplified Chinese
constexpr LANGID LANG_EN_US = 0x0409;  // 1033, English (United States)

struct StringEntry {
    UINT id;
    const char16_t* text;
};

void RegisterStringTable(LANGID language, const StringEntry* entries, size_t count);
template <size_t N>
void RegisterStringTable(LANGID language, const StringEntry (&entries)[N]) {
    RegisterStringTable(language, entries, N);
}
// Forgets every text of a language (when its library is unloaded).
void UnregisterStringTable(LANGID language);

// The languages that have texts, in the order they were first registered.
std::vector<LANGID> Languages();
bool HasLanguage(LANGID language);

// The language lookups use when none is given; until set, the first language registered.
void SetCurrentLanguage(LANGID language);
LANGID CurrentLanguage();

// False (and *text unchanged) when the language has no text with that number.
bool Lookup(UINT id, std::u16string* text);
bool Lookup(LANGID language, UINT id, std::u16string* text);
// The text, or an empty string when there is none.
std::u16string Text(UINT id);
// The text in a multibyte code page (the process's ANSI code page by default).
std::string TextA(UINT id, UINT codePage = CP_ACP);

struct Registrar {
    Registrar(LANGID language, const StringEntry* entries, size_t count) {
        RegisterStringTable(language, entries, count);
    }
};

}  // namespace tx::strings

#define TX_STRING_TABLE_CAT2(a, b) a##b
#define TX_STRING_TABLE_CAT(a, b) TX_STRING_TABLE_CAT2(a, b)
// Registers a table when the program or library is loaded.
#define TX_STRING_TABLE(language, entries)                                        \
    const ::tx::strings::Registrar TX_STRING_TABLE_CAT(txStringTable_, __LINE__)( \
        (language), (entries), sizeof(entries) / sizeof((entries)[0]))

// The Win32 form: copies the text of the current language into buffer (cchBuffer characters
// including the terminator, truncating) and returns its length; 0 when there is none.
// module is ignored.
int LoadString(void* module, UINT id, char16_t* buffer, int cchBuffer);
