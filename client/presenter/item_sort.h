// Sorting of the item list: the sort column and order a header click leaves, and the comparison
// of two items by a column (texts with the locale's collation, case-sensitive; update counts
// numerically, the larger first; equal keys fall back to the Item ID).
#pragma once

#include <locale>
#include <string>
#include <vector>

#include "client/engine/engine.h"

namespace vistel {

enum ItemColumn {
    kColumnItemId,
    kColumnDataType,
    kColumnValue,
    kColumnTimestamp,
    kColumnQuality,
    kColumnUpdateCount,
    kItemColumnCount
};

struct SortState {
    int column = kColumnItemId;  // 0 to 5
    int order = 0;               // 0 ascending, 1 descending

    // A click on the sort column toggles the order; any other column becomes the sort column
    // with the order kept.
    void HeaderClicked(int clicked);
};

// What an item is compared by, copied once per sort (values change under a running sort).
struct ItemSortKey {
    std::u16string texts[kColumnUpdateCount];  // item ID, data type, value, timestamp, quality
    DWORD updateCount = 0;
};
ItemSortKey SortKeyOf(const CVItem& item);

// Comparison of texts in a locale, case-sensitive.
class Collator {
public:
    // The process locale (as the environment sets it); the classic one when that is unusable.
    Collator();
    explicit Collator(const std::locale& locale) : locale_(locale) {}
    int Compare(const std::u16string& a, const std::u16string& b) const;

private:
    std::locale locale_;
};

// Negative, zero or positive as a sorts before, with or after b.
int CompareItems(const ItemSortKey& a, const ItemSortKey& b, const SortState& sort,
                 const Collator& collator);

// Sorts the items by the state (stable).
void SortItems(std::vector<CVItem*>* items, const SortState& sort, const Collator& collator);

}  // namespace vistel
