/*
 * Turns tags into plain rows and orders them by one column. TagRowOf takes a snapshot of a tag,
 * CompareTagRows ranks two rows, and SortTagRows applies that ranking in either direction.
 * TagSortState supplies the direction: a header click goes through Click first, and its result is
 * passed on as `ascending`.
 */
#include "server/presenter/tag_sort.h"

#include <algorithm>

#include "server/files/protocol/protocol.h"
#include "server/model/model.h"

namespace {

int CompareUnsigned(unsigned a, unsigned b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Fields a row does not show count as 0, so rows of different data types still sort in one
// consistent order.
int CompareAddresses(const TagRow& a, const TagRow& b) {
    if (int c = CompareUnsigned(a.Addr, b.Addr))
        return c;
    // A hidden sub-address of 7 counts as 0, so at equal Addr that row comes before one showing 2.
    if (int c = CompareUnsigned(a.SubAddrVisible ? a.SubAddr : 0, b.SubAddrVisible ? b.SubAddr : 0))
        return c;
    return CompareUnsigned(a.ShiftAddrVisible ? a.ShiftAddr : 0,
                           b.ShiftAddrVisible ? b.ShiftAddr : 0);
}

}  // namespace

TagRow TagRowOf(OTag& tag) {
    TagRow row;
    row.Name = tag.Name();
    row.RegName = tag.RegName;
    row.Addr = tag.Addr;
    row.SubAddr = tag.SubAddr;
    row.ShiftAddr = tag.ShiftAddr;
    if (const DataTypeDef* type = tag.DataTypeDefinition) {
        row.SubAddrVisible = type->SubAddr.Visible != FALSE;
        row.ShiftAddrVisible = type->ShiftAddr.Visible != FALSE;
    }
    row.Description = tag.Description;
    row.Tag = &tag;
    return row;
}

int CompareTagRows(int column, const TagRow& a, const TagRow& b) {
    switch (column) {
        case TagColumnName:
            return CompareNames(a.Name, b.Name);
        case TagColumnRegister:
            return CompareNames(a.RegName, b.RegName);
        case TagColumnAddress:
            return CompareAddresses(a, b);
        case TagColumnValue: {
            // Compared as text, so "10" comes before "9".
            int c = a.ValueText.compare(b.ValueText);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case TagColumnDescription:
            return CompareNames(a.Description, b.Description);
        default:
            return 0;
    }
}

void SortTagRows(std::vector<TagRow>& rows, int column, bool ascending) {
    std::stable_sort(rows.begin(), rows.end(),
                     [column, ascending](const TagRow& a, const TagRow& b) {
                         int c = CompareTagRows(column, a, b);
                         // Descending tests c > 0 instead of negating the ascending test: equal
                         // rows must compare false both ways, which stable_sort requires and which
                         // keeps their order.
                         return ascending ? c < 0 : c > 0;
                     });
}

bool TagSortState::Click(int column) {
    if (column == lastColumn_) {
        // Forgetting the column makes a third click ascending again, so repeated clicks on one
        // column alternate.
        lastColumn_ = kNone;
        return false;
    }
    lastColumn_ = column;
    return true;
}
