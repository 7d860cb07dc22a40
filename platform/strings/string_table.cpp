/*
 * Keeps user-interface texts in process-wide tables, keyed by language and then by number, behind
 * one reader-writer lock. Registration copies texts in under the exclusive lock; lookups share the
 * lock and copy the text out, so callers hold no reference into a table. Lookups that name no
 * language first resolve the current one, then take the explicit-language path.
 */
#include "platform/strings/string_table.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tx::strings {

namespace {

struct Tables {
    std::shared_mutex mu;
    std::map<LANGID, std::unordered_map<UINT, std::u16string>> texts;
    // Registration order, which the map, sorted by language number, cannot give; the first element
    // is the default language. Each language in texts has one entry here.
    std::vector<LANGID> order;
    LANGID current = 0;
};

// Never destroyed: tables registered by static objects may be used until the very end.
Tables& T() {
    // Built on the first call, so static registrars in other source files can run at any point of
    // start-up.
    static auto* t = new Tables();
    return *t;
}

// The caller must hold t.mu; taking it here would lock it twice in one thread.
LANGID CurrentLocked(const Tables& t) {
    if (t.current)
        return t.current;
    return t.order.empty() ? 0 : t.order.front();
}

}  // namespace

void RegisterStringTable(LANGID language, const StringEntry* entries, size_t count) {
    Tables& t = T();
    std::unique_lock lock(t.mu);
    if (std::find(t.order.begin(), t.order.end(), language) == t.order.end())
        t.order.push_back(language);
    auto& table = t.texts[language];
    // A null text is stored as an empty string, so its number is still found.
    for (size_t i = 0; i < count; ++i)
        table[entries[i].id] = entries[i].text ? entries[i].text : u"";
}

void UnregisterStringTable(LANGID language) {
    Tables& t = T();
    std::unique_lock lock(t.mu);
    t.texts.erase(language);
    t.order.erase(std::remove(t.order.begin(), t.order.end(), language), t.order.end());
}

std::vector<LANGID> Languages() {
    Tables& t = T();
    std::shared_lock lock(t.mu);
    return t.order;
}

bool HasLanguage(LANGID language) {
    Tables& t = T();
    std::shared_lock lock(t.mu);
    return t.texts.count(language) != 0;
}

void SetCurrentLanguage(LANGID language) {
    Tables& t = T();
    std::unique_lock lock(t.mu);
    t.current = language;
}

LANGID CurrentLanguage() {
    Tables& t = T();
    std::shared_lock lock(t.mu);
    return CurrentLocked(t);
}

bool Lookup(LANGID language, UINT id, std::u16string* text) {
    Tables& t = T();
    std::shared_lock lock(t.mu);
    auto l = t.texts.find(language);
    if (l == t.texts.end())
        return false;
    auto e = l->second.find(id);
    if (e == l->second.end())
        return false;
    *text = e->second;
    return true;
}

bool Lookup(UINT id, std::u16string* text) {
    return Lookup(CurrentLanguage(), id, text);
}

std::u16string Text(UINT id) {
    std::u16string s;
    Lookup(id, &s);
    return s;
}

std::string TextA(UINT id, UINT codePage) {
    return WideToMultiByte(Text(id), codePage);
}

}  // namespace tx::strings

int LoadString(void*, UINT id, char16_t* buffer, int cchBuffer) {
    std::u16string s;
    if (!tx::strings::Lookup(id, &s) || !buffer || cchBuffer <= 0) {
        if (buffer && cchBuffer > 0)
            buffer[0] = 0;
        return 0;
    }
    // One place is kept for the terminator: a 5-character text with cchBuffer 4 copies 3
    // characters and returns 3.
    size_t n = std::min(s.size(), static_cast<size_t>(cchBuffer - 1));
    std::copy_n(s.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}
