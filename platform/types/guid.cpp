/*
 * Turns GUIDs into braced text and back, orders them and hashes them. Both parsing overloads share
 * one template, and the UTF-16 writer widens the narrow writer's output, so the format is defined
 * once in each direction. Text shows the fields as numbers, whatever the byte order in memory.
 */
#include "platform/types/guid.h"

#include <cstring>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Writes the lowest `digits` hex digits, highest first and zero-padded: 0x1F with 4 digits gives
// "001F".
void PutHex(std::string& out, uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i)
        out.push_back(kHex[(value >> (i * 4)) & 0xF]);
}

// Taking char32_t lets one function serve both widths; a negative narrow char becomes a huge value
// and falls through to -1.
int HexValue(char32_t c) {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

// Shared parser for narrow and UTF-16 text: "{8-4-4-4-12}".
template <typename Char>
bool Parse(std::basic_string_view<Char> text, GUID* guid) {
    // 38 is 32 digits, 4 dashes and 2 braces. Checking it first keeps every text[pos] below in
    // range.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    // The last group has 12 digits, or 48 bits, so 32-bit accumulators would lose its top.
    uint64_t values[5] = {};
    size_t pos = 1;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (text[pos] != '-')
                return false;
            ++pos;
        }
        for (int i = 0; i < kGroups[g]; ++i, ++pos) {
            int v = HexValue(static_cast<char32_t>(text[pos]));
            if (v < 0)
                return false;
            values[g] = (values[g] << 4) | static_cast<uint64_t>(v);
        }
    }
    // Built in a local and copied out at the end, so a failed parse leaves the caller's GUID
    // alone.
    GUID g{};
    g.Data1 = static_cast<DWORD>(values[0]);
    g.Data2 = static_cast<WORD>(values[1]);
    g.Data3 = static_cast<WORD>(values[2]);
    g.Data4[0] = static_cast<BYTE>(values[3] >> 8);
    g.Data4[1] = static_cast<BYTE>(values[3]);
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<BYTE>(values[4] >> (8 * (5 - i)));
    *guid = g;
    return true;
}

}  // namespace

bool operator<(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1)
        return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2)
        return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3)
        return a.Data3 < b.Data3;
    // memcmp compares as unsigned bytes, giving the same order on every host.
    return std::memcmp(a.Data4, b.Data4, 8) < 0;
}

std::string GuidToString(REFGUID guid) {
    std::string out;
    out.reserve(38);
    out.push_back('{');
    PutHex(out, guid.Data1, 8);
    out.push_back('-');
    PutHex(out, guid.Data2, 4);
    out.push_back('-');
    PutHex(out, guid.Data3, 4);
    out.push_back('-');
    PutHex(out, guid.Data4[0], 2);
    PutHex(out, guid.Data4[1], 2);
    out.push_back('-');
    for (int i = 2; i < 8; ++i)
        PutHex(out, guid.Data4[i], 2);
    out.push_back('}');
    return out;
}

std::u16string GuidToU16String(REFGUID guid) {
    std::string narrow = GuidToString(guid);
    // The text is pure ASCII, so widening each char yields the right UTF-16 unit.
    return std::u16string(narrow.begin(), narrow.end());
}

bool GuidFromString(std::string_view text, GUID* guid) {
    return guid && Parse(text, guid);
}
bool GuidFromString(std::u16string_view text, GUID* guid) {
    return guid && Parse(text, guid);
}

size_t std::hash<GUID>::operator()(const GUID& g) const noexcept {
    // The struct fills its 16 bytes without padding, so equal GUIDs load equal halves. The loaded
    // values follow the host's byte order, so hashes should not be stored or exchanged.
    uint64_t a = 0, b = 0;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
    // Mix both halves (splitmix64 finaliser) so GUIDs differing in any byte spread well.
    uint64_t h = a ^ (b + 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 31;
    return static_cast<size_t>(h);
}
