// Text encodings: UTF-16 (char16_t), UTF-8 and the process's ANSI code page.
//
// The ANSI code page is a process setting (936, GBK, for the server; UTF-8 by default).
// Conversions never fail: characters the target lacks become "?" (one per character) when
// encoding, and byte sequences that are invalid in the source become U+FFFD when decoding.
#pragma once

#include <string>
#include <string_view>

#include "platform/types/wintypes.h"

constexpr UINT CP_ACP = 0;       // the process's ANSI code page
constexpr UINT CP_OEMCP = 1;     // treated as the ANSI code page
constexpr UINT CP_GBK = 936;     // Simplified Chinese, GBK
constexpr UINT CP_1252 = 1252;   // Western European
constexpr UINT CP_UTF8 = 65001;  // UTF-8

// Sets the ANSI code page of the process (CP_ACP and CP_OEMCP are not allowed and are
// ignored). Call once at start-up, before other threads convert text.
void SetProcessAnsiCodePage(UINT codePage);
// The ANSI code page of the process (CP_UTF8 until set).
UINT GetACP();

// Multibyte text in `codePage` (CP_ACP: the process's) to UTF-16.
std::u16string MultiByteToWide(std::string_view text, UINT codePage = CP_ACP);
// UTF-16 to multibyte text in `codePage`; "?" for each character the code page lacks and for
// unpaired surrogates.
std::string WideToMultiByte(std::u16string_view text, UINT codePage = CP_ACP);

std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);  // unpaired surrogates become U+FFFD

// Whether `byte` starts a double-byte character in `codePage` (always false for single-byte
// code pages and UTF-8). For GBK: 0x81..0xFE.
bool IsDBCSLeadByteEx(UINT codePage, BYTE byte);
bool IsDBCSLeadByte(BYTE byte);  // in the process's ANSI code page

// Case-insensitive comparison of multibyte text in the process's ANSI code page: ASCII letters
// compare as lower case, double-byte characters (lead byte + trail byte) compare as they are,
// so a trail byte is never folded. Characters compare by value (a double-byte character as
// lead * 256 + trail); a string that is a prefix of the other is smaller. Returns <0, 0 or >0.
int CompareNoCaseMb(std::string_view a, std::string_view b);
int CompareNoCaseMbEx(UINT codePage, std::string_view a, std::string_view b);

// Whether a and b are equal when ASCII letters are folded; every other byte compares as it is.
// For switches, keywords and host names.
bool EqualNoCaseAscii(std::string_view a, std::string_view b);
