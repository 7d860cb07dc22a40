/*
 * Keeps one process-wide, mutex-guarded table that gives names numbers in order of registration.
 * Entries are never removed, so a number stays valid and also serves as an index into the list of
 * names.
 */
#include "platform/clipboard/clipboard.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/types/hresult.h"

namespace {

constexpr UINT kFirst = 0xC000;
constexpr UINT kLast = 0xFFFF;

// Both containers change together under mu: each number in byFolded is kFirst plus the index of
// its name in names.
struct Formats {
    std::mutex mu;
    std::unordered_map<std::u16string, UINT> byFolded;
    std::vector<std::u16string> names;  // index = number - kFirst, as first registered
};

// The table is never destroyed, so it can still be used while other statics are torn down at exit.
Formats& F() {
    static auto* f = new Formats();
    return *f;
}

std::u16string Fold(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
    return s;
}

}  // namespace

UINT RegisterClipboardFormat(const char16_t* name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string n(name);
    std::u16string key = Fold(n);
    Formats& f = F();
    std::lock_guard lock(f.mu);
    auto it = f.byFolded.find(key);
    if (it != f.byFolded.end())
        return it->second;
    // At 0x4000 names the range is full; the name before that got 0xFFFF.
    if (f.names.size() > kLast - kFirst) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    UINT number = kFirst + static_cast<UINT>(f.names.size());
    f.names.push_back(n);
    f.byFolded.emplace(std::move(key), number);
    return number;
}

namespace tx::clipboard {

std::u16string FormatName(UINT format) {
    Formats& f = F();
    std::lock_guard lock(f.mu);
    if (format < kFirst || format - kFirst >= f.names.size())
        return {};
    return f.names[format - kFirst];
}

}  // namespace tx::clipboard

int GetClipboardFormatName(UINT format, char16_t* name, int cchMax) {
    std::u16string n = tx::clipboard::FormatName(format);
    // Registered names are never empty, so an empty result means an unknown number.
    if (n.empty() || !name || cchMax <= 0) {
        SetLastError(n.empty() ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // One place is kept for the terminator: a 10-character name with cchMax of 5 copies 4
    // characters and returns 4.
    size_t len = std::min(n.size(), static_cast<size_t>(cchMax - 1));
    std::copy_n(n.data(), len, name);
    name[len] = 0;
    return static_cast<int>(len);
}
