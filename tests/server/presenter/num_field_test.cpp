// The numeric field's typing, paste, notation and focus-out clamping, and its spin's positions
// and wrapping.
#include <gtest/gtest.h>

#include "server/presenter/num_field.h"

namespace {

TEST(NumField, TypingAndPasteFollowTheFormat) {
    // Each string is a set of single characters that are offered one at a time, so one row covers
    // both sides of a format.
    struct Case {
        int format;
        const char32_t* accepted;
        const char32_t* refused;
    };
    const Case cases[] = {
        {NumOctal, U"01234567", U"89-aA"},
        {NumDecimal, U"0123456789", U"-aF."},
        {NumHex, U"0123456789abcdefABCDEF", U"gG-x"},
        {NumSigned, U"0123456789-", U"aF+"},
    };
    for (const Case& c : cases) {
        NumField field;
        field.Format = c.format;
        for (const char32_t* ch = c.accepted; *ch; ++ch)
            EXPECT_TRUE(field.Accepts(*ch)) << c.format << " " << static_cast<char>(*ch);
        for (const char32_t* ch = c.refused; *ch; ++ch)
            EXPECT_FALSE(field.Accepts(*ch)) << c.format << " " << static_cast<char>(*ch);
    }
    NumField hex;
    hex.Format = NumHex;
    // A paste is taken or refused as a whole: one character outside the format, such as the 8 in
    // an octal text, refuses all of it.
    EXPECT_TRUE(hex.AcceptsPaste(U"1F"));
    EXPECT_FALSE(hex.AcceptsPaste(U"1G"));
    NumField octal;
    octal.Format = NumOctal;
    EXPECT_FALSE(octal.AcceptsPaste(U"178"));
}

// Reading stops at the first character that does not belong, so "12x" gives 12, and an empty text
// gives 0. Writing uses capital hex digits, so "1f" comes back as "1F".
TEST(NumField, ReadsAndWritesInItsNotation) {
    struct Case {
        int format;
        const char* text;
        int64_t value;
        const char* written;
    };
    const Case cases[] = {
        {NumOctal, "777", 511, "777"},   {NumHex, "1f", 31, "1F"},
        {NumHex, "FFFF", 65535, "FFFF"}, {NumDecimal, "", 0, "0"},
        {NumDecimal, "12x", 12, "12"},   {NumSigned, "-25", -25, "-25"},
        {NumOctal, "", 0, "0"},
    };
    for (const Case& c : cases) {
        NumField field;
        field.Format = c.format;
        EXPECT_EQ(field.Read(c.text), c.value) << c.text;
        EXPECT_EQ(field.Write(c.value), c.written) << c.text;
    }
}

TEST(NumField, FocusOutClampsAndKeepsEvenSteps) {
    NumField field;
    field.Minimum = 20;
    field.Maximum = 100000;
    EXPECT_EQ(field.FocusOut(5), 20);
    EXPECT_EQ(field.FocusOut(200000), 100000);
    EXPECT_EQ(field.FocusOut(500), 500);
    field.EvenOnly = true;
    // An odd value is rounded down to the even one below it.
    EXPECT_EQ(field.FocusOut(501), 500);
    // A value beyond 32 bits compares by its low 32 bits, as a signed number.
    field.Minimum = 0;
    field.Maximum = 253;
    // The low 32 bits of this value read as -1, which is below the minimum, so the result is 0 and
    // not 253.
    EXPECT_EQ(field.FocusOut(0xFFFFFFFFll), 0);
}

TEST(NumSpin, WrapsAtBothEndsAndCapsItsPositions) {
    NumSpin spin;
    spin.SetRange(0, 253, 1);
    EXPECT_TRUE(spin.Enabled());
    EXPECT_EQ(spin.Positions(), 253);
    // A step past either end continues at the other one, while PositionOf pins values outside the
    // range to the nearest end.
    EXPECT_EQ(spin.Click(253, +1), 0);
    EXPECT_EQ(spin.Click(0, -1), 253);
    EXPECT_EQ(spin.Click(7, +1), 8);
    EXPECT_EQ(spin.PositionOf(300), 253);
    EXPECT_EQ(spin.PositionOf(-1), 0);

    spin.SetRange(20, 100000, 1);
    // The range has 99980 steps, but positions stop at 32767, so the maximum maps to that last
    // position. Click works on the value itself and still wraps from 100000 to 20.
    EXPECT_EQ(spin.Positions(), 32767);
    EXPECT_EQ(spin.PositionOf(100000), 32767);
    EXPECT_EQ(spin.Click(100000, +1), 20);

    // A range with a single value leaves nothing to step through.
    spin.SetRange(5, 5, 1);
    EXPECT_FALSE(spin.Enabled());
}

}  // namespace
