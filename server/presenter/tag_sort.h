// Sorting of the tag list by a column header click: the rows the list shows, the comparison of
// each column and the sort state that makes successive clicks alternate.
#pragma once

#include <string>
#include <vector>

#include "platform/types/wintypes.h"

class OTag;

// Columns of the tag list.
enum TagColumn : int {
    TagColumnName = 0,
    TagColumnRegister = 1,
    TagColumnAddress = 2,
    TagColumnScaling = 3,
    TagColumnValue = 4,
    TagColumnDescription = 5,
};

// What a row of the tag list holds, as far as sorting needs it. Texts are GBK.
struct TagRow {
    std::string Name;
    std::string RegName;
    WORD Addr = 0;
    WORD SubAddr = 0;
    BYTE ShiftAddr = 0;
    // Whether the tag's data type shows a sub-address and a shift address.
    bool SubAddrVisible = false;
    bool ShiftAddrVisible = false;
    std::string ValueText;
    std::string Description;
    // The row's tag, for the caller to find the row again; never read here.
    OTag* Tag = nullptr;
};

// A row for `tag` with an empty value text (the value refresh fills it). The sub-address and
// shift address count as shown when the tag's data type definition makes them visible; an
// unbound tag shows neither.
TagRow TagRowOf(OTag& tag);

// <0, 0 or >0 as row a sorts before, with or after row b in `column`, ascending:
// name, register and description case-insensitively as multibyte text; the address by Addr,
// then SubAddr, then ShiftAddr, unsigned, where a field a row does not show counts as 0;
// the value text byte by byte; the scaling column and unknown columns compare equal.
int CompareTagRows(int column, const TagRow& a, const TagRow& b);

// Sorts the rows by `column`, keeping the order of rows that compare equal (so sorting by the
// scaling column changes nothing).
void SortTagRows(std::vector<TagRow>& rows, int column, bool ascending);

// The column sorted last. A click on that column sorts descending and forgets it; a click on
// any other column sorts ascending and remembers it. A rebuilt list forgets it.
class TagSortState {
public:
    static constexpr int kNone = 555;

    // The direction of the sort a click on `column` asks for (true: ascending).
    bool Click(int column);
    void Reset() { lastColumn_ = kNone; }
    int LastColumn() const { return lastColumn_; }

private:
    int lastColumn_ = kNone;
};
