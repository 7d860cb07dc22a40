// Item list sorting.
#include "client/presenter/item_sort.h"

#include <algorithm>
#include <numeric>

namespace vistel {

// Orders the item list by one column and a direction. SortItems copies each item's texts and count
// into an ItemSortKey, sorts indices with CompareItems, and then rearranges the pointers.
// HeaderClicked changes only the SortState and ignores clicks outside the columns; the caller has
// to sort afterwards.
void SortState::HeaderClicked(int clicked) {
    if (clicked < 0 || clicked >= kItemColumnCount)
        return;
    if (clicked == column)
        order = order ? 0 : 1;
    else
        column = clicked;
}

ItemSortKey SortKeyOf(const CVItem& item) {
    ItemSortKey key;
    key.texts[kColumnItemId] = item.itemID;
    key.texts[kColumnDataType] = item.DataTypeText();
    key.texts[kColumnValue] = item.ValueText();
    key.texts[kColumnTimestamp] = item.TimestampText();
    key.texts[kColumnQuality] = item.QualityText();
    key.updateCount = item.updateCount();
    return key;
}

namespace {

std::locale ProcessLocale() {
    try {
        // The constructor throws when the environment names a locale the system lacks, hence the
        // fallback.
        return std::locale("");
    } catch (const std::exception&) {
        return std::locale::classic();
    }
}

// UTF-16 to the 32-bit wide characters of the C++ locale; an unpaired surrogate stays as it is.
std::wstring Wide(const std::u16string& s) {
    std::wstring out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Joins a surrogate pair into one character and skips its second half: D83D DE00 becomes
        // 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

}  // namespace

Collator::Collator() : locale_(ProcessLocale()) {}

int Collator::Compare(const std::u16string& a, const std::u16string& b) const {
    const auto& collate = std::use_facet<std::collate<wchar_t>>(locale_);
    std::wstring wa = Wide(a), wb = Wide(b);
    return collate.compare(wa.data(), wa.data() + wa.size(), wb.data(), wb.data() + wb.size());
}

int CompareItems(const ItemSortKey& a, const ItemSortKey& b, const SortState& sort,
                 const Collator& collator) {
    int result = 0;
    if (sort.column == kColumnUpdateCount) {
        // Compared rather than subtracted, because the counts are unsigned and a difference could
        // wrap.
        if (a.updateCount != b.updateCount)
            result = a.updateCount > b.updateCount ? -1 : 1;
    } else if (sort.column > kColumnItemId && sort.column < kColumnUpdateCount) {
        result = collator.Compare(a.texts[sort.column], b.texts[sort.column]);
    }
    // Decides ties, and is also the whole comparison when the sort column is the Item ID or out of
    // range.
    if (result == 0)
        result = collator.Compare(a.texts[kColumnItemId], b.texts[kColumnItemId]);
    // Negating the final result reverses the tie-break too: in descending order, equal values list
    // their Item IDs backwards and update counts run from small to large.
    return sort.order == 1 ? -result : result;
}

void SortItems(std::vector<CVItem*>* items, const SortState& sort, const Collator& collator) {
    std::vector<ItemSortKey> keys;
    keys.reserve(items->size());
    for (const CVItem* item : *items)
        keys.push_back(SortKeyOf(*item));
    // Indices are sorted instead of the pointers, so that keys[i] keeps belonging to (*items)[i]
    // throughout the sort.
    std::vector<size_t> order(items->size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return CompareItems(keys[x], keys[y], sort, collator) < 0;
    });
    std::vector<CVItem*> sorted;
    sorted.reserve(order.size());
    for (size_t i : order)
        sorted.push_back((*items)[i]);
    *items = std::move(sorted);
}

}  // namespace vistel
