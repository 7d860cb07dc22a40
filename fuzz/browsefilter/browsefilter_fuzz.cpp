// Fuzz target for the browse filter a client sends with BrowseOPCItemIDs: the toolkit's wildcard
// matcher against a plain recursive matcher written from the filter's rules. Input: one byte of
// options (bit 0: case-sensitive), then the name and the filter as UTF-16LE, separated by the
// code unit 0xFFFF. Both must agree, and the matcher must stay fast on any filter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <vector>

#include "toolkit/com/address_space.h"

namespace {

char16_t Upper(char16_t c, bool fold) {
    return fold ? static_cast<char16_t>(std::towupper(c)) : c;
}

// One filter element at f[i] against c: 1 matches, 0 does not, -1 malformed (never matches);
// *next is the index after the element.
int Element(const std::u16string& f, size_t i, char16_t c, bool fold, size_t* next) {
    *next = i + 1;
    if (f[i] == u'?')
        return 1;
    if (f[i] == u'#')
        return std::iswdigit(c) ? 1 : 0;
    if (f[i] != u'[')
        return Upper(f[i], fold) == Upper(c, fold) ? 1 : 0;
    size_t j = i + 1;
    bool negate = j < f.size() && f[j] == u'!';
    if (negate)
        ++j;
    bool in = false;
    const char16_t n = Upper(c, fold);
    while (true) {
        if (j >= f.size())
            return -1;
        if (f[j] == u']')
            break;
        char16_t lo = Upper(f[j++], fold);
        if (j < f.size() && f[j] == u'-') {
            ++j;
            if (j >= f.size() || f[j] == u']')
                return -1;
            char16_t hi = Upper(f[j++], fold);
            in = in || (lo <= n && n <= hi);
        } else {
            in = in || lo == n;
        }
    }
    *next = j + 1;
    return in != negate ? 1 : 0;
}

// Does name[ni..] match filter[fi..]? Memoised over both positions.
bool Reference(const std::u16string& name, const std::u16string& filter, size_t ni, size_t fi,
               bool fold, std::vector<int8_t>& memo) {
    int8_t& m = memo[ni * (filter.size() + 1) + fi];
    if (m >= 0)
        return m;
    bool result;
    if (fi == filter.size()) {
        result = ni == name.size();
    } else if (filter[fi] == u'*') {
        result = Reference(name, filter, ni, fi + 1, fold, memo) ||
                 (ni < name.size() && Reference(name, filter, ni + 1, fi, fold, memo));
    } else if (ni == name.size()) {
        result = false;
    } else {
        size_t next = 0;
        result = Element(filter, fi, name[ni], fold, &next) == 1 &&
                 Reference(name, filter, ni + 1, next, fold, memo);
    }
    m = result ? 1 : 0;
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4097)
        return 0;
    const bool caseSensitive = data[0] & 1;
    std::u16string name, filter;
    std::u16string* into = &name;
    for (size_t i = 1; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0xFFFF && into == &name) {
            into = &filter;
            continue;
        }
        into->push_back(c);
    }
    std::vector<int8_t> memo((name.size() + 1) * (filter.size() + 1), -1);
    bool expected = Reference(name, filter, 0, 0, !caseSensitive, memo);
    if (tx::WildcardMatch(name, filter, caseSensitive) != expected)
        std::abort();
    return 0;
}
