// The command line's check of values to write, through the engine's own reading: what passes
// the check must reach the engine as exactly the value meant, and what does not is refused.
#include <gtest/gtest.h>

#include <cmath>

#include "client/cli/write_text.h"
#include "client/engine/engine.h"
#include "platform/types/codepage.h"

namespace {

using vistel::cli::CheckWriteText;

// The value the engine makes of the checked text, as a double; NaN when it was refused.
double Written(const std::u16string& text, VARTYPE vt) {
    std::u16string forEngine;
    std::string why;
    if (!CheckWriteText(text, vt, &forEngine, &why))
        return NAN;
    VARIANT empty, out;
    VariantInit(&empty);
    EXPECT_TRUE(vistel::TextToVariant(forEngine, vt, empty, &out));
    EXPECT_EQ(out.vt, vt);
    double value = NAN;
    switch (vt) {
        case VT_I1:
            value = static_cast<signed char>(out.cVal);
            break;
        case VT_UI1:
            value = out.bVal;
            break;
        case VT_I2:
            value = out.iVal;
            break;
        case VT_UI2:
            value = out.uiVal;
            break;
        case VT_I4:
            value = out.lVal;
            break;
        case VT_UI4:
            value = out.ulVal;
            break;
        case VT_BOOL:
            value = out.boolVal ? 1 : 0;
            break;
        case VT_R4:
            value = out.fltVal;
            break;
        case VT_R8:
            value = out.dblVal;
            break;
        default:
            break;
    }
    VariantClear(&out);
    return value;
}

TEST(WriteText, ScalarsReachTheEngineAsMeantOrAreRefused) {
    struct Case {
        const char16_t* text;
        VARTYPE vt;
        double expected;  // NaN: refused
    } cases[] = {
        {u"42", VT_I2, 42},
        {u" -32768 ", VT_I2, -32768},
        {u"32768", VT_I2, NAN},
        {u"-1", VT_UI2, NAN},
        {u"65535", VT_UI2, 65535},
        {u"abc", VT_I2, NAN},
        {u"", VT_I4, NAN},
        {u"12abc", VT_I4, NAN},
        {u"1 2", VT_I4, NAN},
        {u"+-5", VT_I4, NAN},
        {u"0x10", VT_I4, NAN},
        {u"2147483648", VT_I4, NAN},
        {u"99999999999999999999", VT_I4, NAN},
        // DWords above 2^31 - 1, which the engine's signed reading would cut to 2147483647.
        {u"4000000000", VT_UI4, 4000000000.0},
        {u"4294967295", VT_UI4, 4294967295.0},
        {u"4294967296", VT_UI4, NAN},
        {u"256", VT_UI1, NAN},
        {u"-128", VT_I1, -128},
        {u"256", VT_BOOL, NAN},
        {u"TRUE", VT_BOOL, 1},
        {u"-1", VT_BOOL, 1},
        {u"false", VT_BOOL, 0},
        {u"1.5", VT_R8, 1.5},
        {u"+.5e1", VT_R8, 5},
        {u"1,5", VT_R8, NAN},
        {u"nan", VT_R8, NAN},
        {u"inf", VT_R8, NAN},
        {u"1e999", VT_R8, NAN},
        {u"1e39", VT_R4, NAN},
        {u"0.1", VT_R4, 0.1f},
        {u"0x1p3", VT_R8, NAN},
        {u"1.5\u00A0", VT_R8, NAN},
    };
    for (const Case& c : cases) {
        double got = Written(c.text, c.vt);
        std::string label = WideToUtf8(c.text) + " as " + std::to_string(c.vt);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << label << " gave " << got;
        else
            EXPECT_EQ(got, c.expected) << label;
    }
}

TEST(WriteText, ArraysKeepTheirLayoutAndCheckEveryElement) {
    std::u16string out;
    std::string why;
    ASSERT_TRUE(CheckWriteText(u"[1, ,4000000000] [ 7 ]", VT_ARRAY | VT_UI4, &out, &why)) << why;
    EXPECT_EQ(out, u"[1,,-294967296][7]");
    EXPECT_FALSE(CheckWriteText(u"[1, 2x]", VT_ARRAY | VT_I2, &out, &why));
    EXPECT_EQ(why, "element 2 is not a whole number");
    // A "[" inside an element would join its halves in the engine's reading.
    EXPECT_FALSE(CheckWriteText(u"1[2", VT_ARRAY | VT_I2, &out, &why));
    // Strings and element types the engine leaves alone pass unchanged.
    ASSERT_TRUE(CheckWriteText(u"any text", VT_BSTR, &out, &why));
    EXPECT_EQ(out, u"any text");
    ASSERT_TRUE(CheckWriteText(u"[x]", VT_ARRAY | VT_BSTR, &out, &why));
    EXPECT_EQ(out, u"[x]");
}

}  // namespace
