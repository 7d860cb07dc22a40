// Sorting the tag list by a header click: the alternating direction, the address column with
// and without sub-address and shift address, the stable scaling column, case-insensitive
// multibyte texts and byte-wise value texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/types/codepage.h"
#include "server/files/protocol/protocol.h"
#include "server/model/model.h"
#include "server/presenter/tag_sort.h"

namespace {

// Both visibility flags default to false, so a sub-address or shift address given without its flag
// is stored but has no weight in the address order: Row("x", 5, 9) sorts as plain address 5.
TagRow Row(const char* name, WORD addr, WORD sub = 0, BYTE shift = 0, bool subVisible = false,
           bool shiftVisible = false) {
    TagRow row;
    row.Name = name;
    row.Addr = addr;
    row.SubAddr = sub;
    row.ShiftAddr = shift;
    row.SubAddrVisible = subVisible;
    row.ShiftAddrVisible = shiftVisible;
    return row;
}

std::vector<std::string> Names(const std::vector<TagRow>& rows) {
    std::vector<std::string> names;
    for (const TagRow& row : rows)
        names.push_back(row.Name);
    return names;
}

// What the list does on a header click.
void ClickHeader(TagSortState& state, std::vector<TagRow>& rows, int column) {
    // Click both reports the direction and updates the state, so it may be called only once per
    // header click; a second call would already flip the order.
    bool ascending = state.Click(column);
    SortTagRows(rows, column, ascending);
}

class TagSortTest : public ::testing::Test {
protected:
    // Case folding of multibyte text depends on the process code page, which is shared by all
    // tests in the program. It is therefore set for each test here and put back to UTF-8
    // afterwards.
    void SetUp() override { SetProcessAnsiCodePage(CP_GBK); }
    void TearDown() override { SetProcessAnsiCodePage(CP_UTF8); }
};

using Names_ = std::vector<std::string>;

}  // namespace

TEST_F(TagSortTest, ClicksOnTheAddressColumnAlternate) {
    // In signed 16-bit arithmetic 40000 and 65535 would be -25536 and -1 and would come before 7,
    // so these values reveal a wrong comparison type.
    std::vector<TagRow> rows = {Row("b", 300), Row("a", 7), Row("c", 65535), Row("d", 40000)};
    TagSortState state;
    EXPECT_EQ(state.LastColumn(), TagSortState::kNone);

    ClickHeader(state, rows, TagColumnAddress);
    EXPECT_EQ(Names(rows), (Names_{"a", "b", "d", "c"}));  // unsigned: 40000 and 65535 last
    EXPECT_EQ(state.LastColumn(), TagColumnAddress);

    ClickHeader(state, rows, TagColumnAddress);
    EXPECT_EQ(Names(rows), (Names_{"c", "d", "b", "a"}));
    // The alternation rests on forgetting the column: a click that finds its own column remembered
    // sorts descending and clears the memory. The third click then looks like a first one and
    // sorts ascending again.
    EXPECT_EQ(state.LastColumn(), TagSortState::kNone);

    ClickHeader(state, rows, TagColumnAddress);
    EXPECT_EQ(Names(rows), (Names_{"a", "b", "d", "c"}));
}

TEST_F(TagSortTest, AnotherColumnOrARebuildStartsAscendingAgain) {
    TagSortState state;
    EXPECT_TRUE(state.Click(TagColumnName));
    EXPECT_TRUE(state.Click(TagColumnAddress));  // a different column: ascending
    EXPECT_FALSE(state.Click(TagColumnAddress));
    EXPECT_TRUE(state.Click(TagColumnAddress));
    // The address column is remembered at this point, so without the reset the next click on it
    // would return false.
    state.Reset();
    EXPECT_EQ(state.LastColumn(), TagSortState::kNone);
    EXPECT_TRUE(state.Click(TagColumnAddress));
}

TEST_F(TagSortTest, SubAndShiftAddressCountOnlyWhenShown) {
    struct Case {
        const char* what;
        std::vector<TagRow> rows;
        Names_ ascending;
    };
    // The keys are compared in the order address, sub-address, shift address. In the third case w
    // comes first on sub-address 0 despite its shift of 250, and only x and y, both with
    // sub-address 1, are decided by 3 against 200. In the last case the hidden 60000 of y counts
    // as 0 and ties with z, so these two keep their input order ahead of x with 3.
    const Case cases[] = {
        {"visible sub-address orders equal addresses",
         {Row("x", 5, 9, 0, true), Row("y", 5, 2, 0, true), Row("z", 4, 15, 0, true)},
         {"z", "y", "x"}},
        {"hidden sub-address is ignored: input order stays",
         {Row("x", 5, 9), Row("y", 5, 2), Row("z", 4, 15)},
         {"z", "x", "y"}},
        {"visible shift address after the sub-address",
         {Row("x", 5, 1, 200, true, true), Row("y", 5, 1, 3, true, true),
          Row("w", 5, 0, 250, true, true)},
         {"w", "y", "x"}},
        {"hidden shift address is ignored",
         {Row("x", 5, 1, 200, true), Row("y", 5, 1, 3, true)},
         {"x", "y"}},
        {"a hidden sub-address counts as 0 against a shown one",
         {Row("x", 5, 3, 0, true), Row("y", 5, 60000), Row("z", 5, 0, 0, true)},
         {"y", "z", "x"}},
    };
    for (const Case& c : cases) {
        std::vector<TagRow> rows = c.rows;
        SortTagRows(rows, TagColumnAddress, true);
        EXPECT_EQ(Names(rows), c.ascending) << c.what;
    }
}

// Rows all compare equal in this column, so a stable sort leaves them alone. The second click
// guards the descending direction: sorting ascending and then reversing the list would turn c, a,
// b into b, a, c.
TEST_F(TagSortTest, ScalingColumnKeepsTheOrderBothWays) {
    std::vector<TagRow> rows = {Row("c", 3), Row("a", 1), Row("b", 2)};
    TagSortState state;
    ClickHeader(state, rows, TagColumnScaling);
    EXPECT_EQ(Names(rows), (Names_{"c", "a", "b"}));
    ClickHeader(state, rows, TagColumnScaling);
    EXPECT_EQ(Names(rows), (Names_{"c", "a", "b"}));
}

TEST_F(TagSortTest, TextColumnsIgnoreCaseAsMultibyteText) {
    // 0x81 0x41 and 0x81 0x61 are two different GBK characters whose trail bytes look like
    // "A" and "a": folding the trail byte would make them equal and keep the input order.
    const std::string upperTrail = "\x81\x41";
    const std::string lowerTrail = "\x81\x61";
    for (int column : {TagColumnName, TagColumnRegister, TagColumnDescription}) {
        std::vector<TagRow> rows;
        // The input has lowerTrail ahead of upperTrail, so a wrongly folded tie would come out in
        // the wrong order. The pump texts mix their case for the same purpose: compared by bytes,
        // "PUMP3" would come before "Pump1".
        for (const std::string& text : {std::string("pump2"), std::string("PUMP3"), lowerTrail,
                                        std::string("Pump1"), upperTrail}) {
            TagRow row;
            // The same text goes into all three columns, so Names shows the resulting order
            // whichever column was sorted.
            row.Name = row.RegName = row.Description = text;
            rows.push_back(row);
        }
        SortTagRows(rows, column, true);
        EXPECT_EQ(Names(rows), (Names_{"Pump1", "pump2", "PUMP3", upperTrail, lowerTrail}))
            << column;
        SortTagRows(rows, column, false);
        EXPECT_EQ(Names(rows), (Names_{lowerTrail, upperTrail, "PUMP3", "pump2", "Pump1"}))
            << column;
    }
}

TEST_F(TagSortTest, ValueTextsCompareByteByByte) {
    const std::string gbkText = "\xC6\xF4";  // a GBK character: high bytes sort last
    std::vector<TagRow> rows;
    // The texts are not read as numbers, so "12.5mA" comes before "9" because "1" is less than
    // "9". Capitals precede small letters, which puts "On" before "bad". The bytes must be
    // compared as unsigned: 0xC6 as a signed char is negative and would move the GBK text to the
    // front.
    for (const std::string& text :
         {std::string("On"), std::string("bad"), gbkText, std::string("Off"), std::string("9"),
          std::string("12.5mA"), std::string("Bad")}) {
        TagRow row;
        row.Name = row.ValueText = text;
        rows.push_back(row);
    }
    SortTagRows(rows, TagColumnValue, true);
    EXPECT_EQ(Names(rows), (Names_{"12.5mA", "9", "Bad", "Off", "On", "bad", gbkText}));
}

TEST(TagRowOf, TakesTheShownAddressFieldsFromTheDataType) {
    DataTypeDef bitInWord;
    bitInWord.SubAddr.Visible = TRUE;
    bitInWord.ShiftAddr.Visible = FALSE;

    OTag tag;
    tag.SetName("Level");
    tag.RegName = "Holding";
    tag.Description = "tank";
    tag.Addr = 40001;
    tag.SubAddr = 3;
    tag.ShiftAddr = 9;

    // Without a data type nothing says which address parts are shown, so both count as hidden
    // although the tag has values for them.
    TagRow unbound = TagRowOf(tag);
    EXPECT_FALSE(unbound.SubAddrVisible);
    EXPECT_FALSE(unbound.ShiftAddrVisible);

    tag.DataTypeDefinition = &bitInWord;
    TagRow row = TagRowOf(tag);
    EXPECT_EQ(row.Name, "Level");
    EXPECT_EQ(row.RegName, "Holding");
    EXPECT_EQ(row.Description, "tank");
    EXPECT_EQ(row.Addr, 40001);
    EXPECT_EQ(row.SubAddr, 3);
    EXPECT_EQ(row.ShiftAddr, 9);
    EXPECT_TRUE(row.SubAddrVisible);
    EXPECT_FALSE(row.ShiftAddrVisible);
    // TagRowOf does not fill in the value text, so sorting by the value column needs it set
    // separately.
    EXPECT_TRUE(row.ValueText.empty());
    // The row points back at the tag itself and must not be used for it after the tag is gone.
    EXPECT_EQ(row.Tag, &tag);
    // The definition is a local of this test, so nothing may free it or go on pointing at it; the
    // link is cut before either object is destroyed.
    tag.DataTypeDefinition = nullptr;
}
