/*
 * Converts text between UTF-16 and byte strings of a chosen code page, and compares byte strings
 * without regard to ASCII case. The conversions resolve CP_ACP and CP_OEMCP to a process-wide
 * setting, then use the built-in UTF-8 code for CP_UTF8 and otherwise a per-thread cached iconv
 * descriptor, with Latin-1 as the fallback when iconv offers none. Input that cannot be converted
 * does not stop a call: it turns into U+FFFD or "?" and the conversion goes on. The setting is
 * read afresh by each call, so a change affects later calls in all threads.
 */
#include "platform/types/codepage.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include <iconv.h>

// The iconv paths pass char16_t buffers as raw UTF-16LE bytes, which is right only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "UTF-16LE is the native char16_t order");

namespace {

// Never holds CP_ACP or CP_OEMCP, as SetProcessAnsiCodePage ignores both; so one step of Resolve
// yields a real code page.
std::atomic<UINT> g_acp{CP_UTF8};

UINT Resolve(UINT codePage) {
    return (codePage == CP_ACP || codePage == CP_OEMCP) ? g_acp.load() : codePage;
}

// The iconv name of a Windows code page number.
std::string IconvName(UINT codePage) {
    switch (codePage) {
        case CP_GBK:
            return "GBK";
        case 20127:
            return "ASCII";
        case 28591:
            return "ISO-8859-1";
        case 54936:
            return "GB18030";
        default:
            // 1252 becomes "CP1252". A name iconv does not know makes iconv_open fail, which leads
            // to the Latin-1 fallback.
            return "CP" + std::to_string(codePage);
    }
}

// iconv descriptors are not thread-safe and costly to open: each thread keeps its own, one per
// code page and direction.
struct IconvCache {
    // Failed opens are kept too, as -1, so an unsupported code page costs one iconv_open per
    // thread and direction.
    std::map<std::pair<UINT, bool>, iconv_t> handles;
    ~IconvCache() {
        for (auto& [key, cd] : handles)
            if (cd != reinterpret_cast<iconv_t>(-1))
                iconv_close(cd);
    }
    iconv_t Get(UINT codePage, bool toWide) {
        auto key = std::make_pair(codePage, toWide);
        auto it = handles.find(key);
        if (it == handles.end()) {
            std::string name = IconvName(codePage);
            iconv_t cd = toWide ? iconv_open("UTF-16LE", name.c_str())
                                : iconv_open(name.c_str(), "UTF-16LE");
            it = handles.emplace(key, cd).first;
        }
        if (it->second != reinterpret_cast<iconv_t>(-1))
            iconv(it->second, nullptr, nullptr, nullptr, nullptr);  // reset shift state
        return it->second;
    }
};

thread_local IconvCache t_iconv;
const iconv_t kBadIconv = reinterpret_cast<iconv_t>(-1);

// Expects c to be at most 0x10FFFF. U+20AC takes the three-byte branch: E0 | 2, 80 | 02 and 80 |
// 2C give E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Latin-1 needs no table; used when iconv lacks a code page.
std::u16string Latin1ToWide(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (unsigned char c : text)
        out.push_back(static_cast<char16_t>(c));
    return out;
}

std::u16string IconvToWide(iconv_t cd, std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char16_t buffer[256];
    while (inLeft > 0) {
        char* outPtr = reinterpret_cast<char*>(buffer);
        size_t outLeft = sizeof buffer;
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        // Appended before the error check, because iconv may have converted part of the text
        // before it stopped. It also advances in and inLeft, so after E2BIG the loop carries on
        // where it left off with an empty buffer.
        out.append(buffer, (sizeof buffer - outLeft) / sizeof(char16_t));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG)
                continue;
            // Invalid or truncated sequence: one replacement character, then resynchronise on
            // the next byte (a bad trail byte may itself be a valid character).
            out.push_back(u'\uFFFD');
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

std::string IconvFromWide(iconv_t cd, std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    size_t inLeft = text.size() * sizeof(char16_t);
    char buffer[512];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, sizeof buffer - outLeft);
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG)
                continue;
            // A character the code page lacks (or an unpaired surrogate): one "?" for the whole
            // character, a surrogate pair included.
            auto* unit = reinterpret_cast<const char16_t*>(in);
            size_t units = 1;
            // At least four bytes must remain before unit[1] may be read. With GBK, D83D DE00 thus
            // gives one "?" and both units are skipped.
            if (inLeft >= 4 && unit[0] >= 0xD800 && unit[0] <= 0xDBFF && unit[1] >= 0xDC00 &&
                unit[1] <= 0xDFFF)
                units = 2;
            out.push_back('?');
            in += units * sizeof(char16_t);
            inLeft = inLeft >= units * sizeof(char16_t) ? inLeft - units * sizeof(char16_t) : 0;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace

void SetProcessAnsiCodePage(UINT codePage) {
    if (codePage != CP_ACP && codePage != CP_OEMCP)
        g_acp.store(codePage);
}

UINT GetACP() {
    return g_acp.load();
}

std::u16string Utf8ToWide(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        int extra = 0;
        // min is the smallest code point that needs this many bytes; a smaller result is an
        // overlong form. C0 and C1 could start nothing else, so they are refused as lead bytes at
        // once.
        char32_t cp = 0, min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= n || (p[j] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (p[j] & 0x3F);
        }
        // E0 80 AF decodes to 0x2F, below min 0x800, so E0 becomes U+FFFD; 80 and AF are then
        // tried as lead bytes and replaced too, three U+FFFD in all. Surrogates are refused as
        // well, so the result never holds an unpaired one.
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            ++i;  // resynchronise on the next byte
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return out;
}

std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // An unpaired surrogate has no valid UTF-8 form and comes out as EF BF BD, so such
            // text does not survive a round trip unchanged.
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string MultiByteToWide(std::string_view text, UINT codePage) {
    codePage = Resolve(codePage);
    if (codePage == CP_UTF8)
        return Utf8ToWide(text);
    iconv_t cd = t_iconv.Get(codePage, true);
    if (cd == kBadIconv)
        return Latin1ToWide(text);
    return IconvToWide(cd, text);
}

std::string WideToMultiByte(std::u16string_view text, UINT codePage) {
    codePage = Resolve(codePage);
    if (codePage == CP_UTF8)
        return WideToUtf8(text);
    iconv_t cd = t_iconv.Get(codePage, false);
    if (cd == kBadIconv) {
        // Without iconv, units up to 0xFF are written as Latin-1 and each other unit gives a "?",
        // so a surrogate pair gives two.
        std::string out;
        for (char16_t c : text)
            out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
        return out;
    }
    return IconvFromWide(cd, text);
}

// Tells whether the byte can begin a two-byte character. The same values can also occur as trail
// bytes, so the answer means something only at a character boundary, found by scanning from the
// start of the text. Code pages not listed, UTF-8 among them, give false.
bool IsDBCSLeadByteEx(UINT codePage, BYTE byte) {
    switch (Resolve(codePage)) {
        case 936:  // GBK
        case 949:  // Korean
        case 950:  // Traditional Chinese
            return byte >= 0x81 && byte <= 0xFE;
        case 932:  // Japanese
            return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
        default:
            return false;
    }
}

bool IsDBCSLeadByte(BYTE byte) {
    return IsDBCSLeadByteEx(CP_ACP, byte);
}

// Compares character by character and returns -1, 0 or 1 by code value, not by the sorting rules
// of a language; a text that is a prefix of the other sorts first.
int CompareNoCaseMbEx(UINT codePage, std::string_view a, std::string_view b) {
    codePage = Resolve(codePage);
    // Reads one character: a double-byte character as lead * 256 + trail, an ASCII letter
    // folded to lower case, any other byte as it is.
    auto next = [codePage](std::string_view s, size_t& i) -> unsigned {
        auto c = static_cast<unsigned char>(s[i++]);
        // The trail byte is taken along unfolded, since it may fall in the range of ASCII letters:
        // in GBK 81 41 and 81 61 are two different characters, 0x8141 and 0x8161. A lead byte at
        // the very end is compared as a single byte.
        if (IsDBCSLeadByteEx(codePage, c) && i < s.size())
            return (static_cast<unsigned>(c) << 8) | static_cast<unsigned char>(s[i++]);
        if (c >= 'A' && c <= 'Z')
            return c + ('a' - 'A');
        return c;
    };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        unsigned ca = next(a, i), cb = next(b, j);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

int CompareNoCaseMb(std::string_view a, std::string_view b) {
    return CompareNoCaseMbEx(CP_ACP, a, b);
}

// Folds only A to Z and looks at single bytes without regard to a code page; other bytes must
// match exactly.
bool EqualNoCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}
