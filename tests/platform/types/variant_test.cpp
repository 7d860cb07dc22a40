/*
 * Tests VARIANT conversion, copying and clearing, together with the BSTR and SAFEARRAY values a
 * VARIANT can own. Many conversion rules are written as rows of source, target type, expected
 * result code and expected value, which a shared runner passes to VariantChangeType, compares and
 * then frees. Cases about ownership, locking, in-place conversion or the locale call the functions
 * directly. Strings and arrays belong to the variant or array that holds them, and an array must
 * be unlocked before it can be destroyed. A failed conversion is expected to leave its destination
 * as it was.
 */
#include "platform/types/variant.h"

#include <malloc.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// Builders for the source and expected values of the conversion tables; RunTable frees them.
VARIANT Make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    // Just the tag is set here; the caller must store the matching union member before the value
    // is read, converted or cleared.
    v.vt = vt;
    return v;
}
VARIANT Empty() {
    return Make(VT_EMPTY);
}
VARIANT Null() {
    return Make(VT_NULL);
}
VARIANT I1(int x) {
    auto v = Make(VT_I1);
    v.cVal = static_cast<CHAR>(x);
    return v;
}
VARIANT I2(int x) {
    auto v = Make(VT_I2);
    v.iVal = static_cast<SHORT>(x);
    return v;
}
VARIANT I4(LONG x) {
    auto v = Make(VT_I4);
    v.lVal = x;
    return v;
}
VARIANT Int(INT x) {
    auto v = Make(VT_INT);
    v.intVal = x;
    return v;
}
VARIANT I8(LONGLONG x) {
    auto v = Make(VT_I8);
    v.llVal = x;
    return v;
}
VARIANT UI1(unsigned x) {
    auto v = Make(VT_UI1);
    v.bVal = static_cast<BYTE>(x);
    return v;
}
VARIANT UI2(unsigned x) {
    auto v = Make(VT_UI2);
    v.uiVal = static_cast<USHORT>(x);
    return v;
}
VARIANT UI4(ULONG x) {
    auto v = Make(VT_UI4);
    v.ulVal = x;
    return v;
}
VARIANT UInt(UINT x) {
    auto v = Make(VT_UINT);
    v.uintVal = x;
    return v;
}
VARIANT UI8(ULONGLONG x) {
    auto v = Make(VT_UI8);
    v.ullVal = x;
    return v;
}
VARIANT R4(float x) {
    auto v = Make(VT_R4);
    v.fltVal = x;
    return v;
}
VARIANT R8(double x) {
    auto v = Make(VT_R8);
    v.dblVal = x;
    return v;
}
VARIANT Date(double x) {
    auto v = Make(VT_DATE);
    v.date = x;
    return v;
}
// Takes the raw currency integer, which counts ten-thousandths: 12345 stands for 1.2345 and -10000
// for -1.
VARIANT Cy(LONGLONG scaled) {
    auto v = Make(VT_CY);
    v.cyVal.int64 = scaled;
    return v;
}
VARIANT Bool(bool x) {
    auto v = Make(VT_BOOL);
    // VARIANT_TRUE is -1 and not 1, which is why the numeric conversions of true expect -1 or a
    // value with its bits all set.
    v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}
VARIANT Error(SCODE x) {
    auto v = Make(VT_ERROR);
    v.scode = x;
    return v;
}
// The variant owns the new string, so it has to go through VariantClear. SysAllocString stops at
// the first NUL; a text with embedded NULs needs SysAllocStringLen.
VARIANT Str(const char16_t* s) {
    auto v = Make(VT_BSTR);
    v.bstrVal = SysAllocString(s);
    return v;
}

// Builds the text for failure messages: the type number, then the value read from the union member
// that belongs to it. Types without a case, such as VT_EMPTY and arrays, show just the number.
std::string Describe(const VARIANT& v) {
    std::string s = "vt=" + std::to_string(v.vt) + " ";
    switch (v.vt) {
        case VT_I1:
            return s + std::to_string(v.cVal);
        case VT_I2:
            return s + std::to_string(v.iVal);
        case VT_I4:
            return s + std::to_string(v.lVal);
        case VT_INT:
            return s + std::to_string(v.intVal);
        case VT_I8:
            return s + std::to_string(v.llVal);
        case VT_UI1:
            return s + std::to_string(v.bVal);
        case VT_UI2:
            return s + std::to_string(v.uiVal);
        case VT_UI4:
            return s + std::to_string(v.ulVal);
        case VT_UINT:
            return s + std::to_string(v.uintVal);
        case VT_UI8:
            return s + std::to_string(v.ullVal);
        case VT_R4:
            return s + std::to_string(v.fltVal);
        case VT_R8:
            return s + std::to_string(v.dblVal);
        case VT_DATE:
            return s + std::to_string(v.date);
        case VT_CY:
            return s + std::to_string(v.cyVal.int64);
        case VT_BOOL:
            return s + std::to_string(v.boolVal);
        case VT_ERROR:
            return s + std::to_string(v.scode);
        case VT_BSTR: {
            std::string t = "\"";
            // Characters outside ASCII become a question mark to keep the message plain, so two
            // different texts can look alike in it; SameValue still compares the real characters.
            for (char16_t c : BstrView(v.bstrVal))
                t.push_back(c < 0x80 ? static_cast<char>(c) : '?');
            return s + t + "\"";
        }
        default:
            return s;
    }
}

// Types must match before a union member is read, so I4(1) and UI4(1) count as different. After
// that, integers of one width share a case, because equal bits mean equal values once the type is
// known.
bool SameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt)
        return false;
    switch (a.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_I1:
        case VT_UI1:
            return a.bVal == b.bVal;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return a.uiVal == b.uiVal;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            return a.ulVal == b.ulVal;
        case VT_I8:
        case VT_UI8:
        case VT_CY:
            return a.ullVal == b.ullVal;
        case VT_R4:
            // Reals are compared exactly, so an expected value in a table must be the very float
            // or double that the conversion yields.
            return a.fltVal == b.fltVal;
        case VT_R8:
            return a.dblVal == b.dblVal;
        case VT_DATE:
            // Sums such as 13.0 / 24 + 2.0 / 1440 are not exact in binary, so dates may differ by
            // less than 1e-9 day, about 86 microseconds.
            return std::fabs(a.date - b.date) < 1e-9;
        case VT_BSTR:
            return BstrView(a.bstrVal) == BstrView(b.bstrVal);
        // A type without a case compares as different, so a row that uses one fails instead of
        // passing unchecked.
        default:
            return false;
    }
}

// One row of a conversion table. RunTable clears both variants at the end, so a row must not share
// a string with anything that outlives the table.
struct Cell {
    VARIANT from;
    VARTYPE to;
    HRESULT hr;
    VARIANT expected;  // checked when hr succeeds
};

// Converts each row into a fresh variant and checks the result code first. The value is compared
// when success was both expected and returned; after a failure the destination must still be
// VT_EMPTY, as VariantInit left it. The table is taken by value so that its variants can be
// cleared here.
void RunTable(std::vector<Cell> table) {
    for (size_t i = 0; i < table.size(); ++i) {
        const Cell& c = table[i];
        VARIANT out;
        VariantInit(&out);
        HRESULT hr = VariantChangeType(&out, &c.from, 0, c.to);
        // Adds the row index, counted from 0, and the source value to the messages of the checks
        // below, which would otherwise all point at the same lines.
        SCOPED_TRACE("row " + std::to_string(i) + ": " + Describe(c.from) + " -> vt " +
                     std::to_string(c.to));
        EXPECT_EQ(hr, c.hr);
        if (SUCCEEDED(c.hr) && SUCCEEDED(hr)) {
            EXPECT_TRUE(SameValue(out, c.expected))
                << "got " << Describe(out) << ", expected " << Describe(c.expected);
        } else if (FAILED(hr)) {
            EXPECT_EQ(out.vt, VT_EMPTY) << "a failed conversion must leave dest alone";
        }
        VariantClear(&out);
    }
    // The sources and expected values are freed after the loop because the checks and their
    // messages still read them.
    for (Cell& c : table) {
        VariantClear(&c.from);
        VariantClear(&c.expected);
    }
}

constexpr HRESULT OK = S_OK;
constexpr HRESULT OVER = DISP_E_OVERFLOW;
constexpr HRESULT MISMATCH = DISP_E_TYPEMISMATCH;
// Fills the expected column of rows that fail. It is VT_EMPTY and owns nothing, so clearing its
// copies frees nothing.
const VARIANT kNone = Empty();

}  // namespace

// These numbers hold for 64-bit pointers: the 8 bytes from offset 16 to 24 in SAFEARRAY are the
// pvData pointer itself. Code that reads the structures by offset depends on them.
TEST(Variant, LayoutIsSixteenBytesWithTheValueAtOffsetEight) {
    EXPECT_EQ(sizeof(VARIANT), 16u);
    EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
    EXPECT_EQ(offsetof(SAFEARRAY, pvData), 16u);
    EXPECT_EQ(offsetof(SAFEARRAY, rgsabound), 24u);
}

// Pairs the limits of the integer types with values just outside them. A value that does not fit
// is an error and does not wrap: 256 to VT_UI1 overflows instead of giving 0. Equal width does not
// help either, as UI1(200) has no VT_I1 value.
TEST(VariantChangeType, IntegerRangesOverflow) {
    RunTable({
        {I4(255), VT_UI1, OK, UI1(255)},
        {I4(256), VT_UI1, OVER, kNone},
        {I4(-1), VT_UI1, OVER, kNone},
        {I4(127), VT_I1, OK, I1(127)},
        {I4(128), VT_I1, OVER, kNone},
        {I4(-128), VT_I1, OK, I1(-128)},
        {I4(-129), VT_I1, OVER, kNone},
        {UI1(200), VT_I1, OVER, kNone},
        {I4(32767), VT_I2, OK, I2(32767)},
        {I4(32768), VT_I2, OVER, kNone},
        {I4(-32769), VT_I2, OVER, kNone},
        {I2(-1), VT_UI2, OVER, kNone},
        {I4(65535), VT_UI2, OK, UI2(65535)},
        {I4(65536), VT_UI2, OVER, kNone},
        {I4(-1), VT_UI4, OVER, kNone},
        {UI4(0xFFFFFFFFu), VT_I4, OVER, kNone},
        {UI4(0x7FFFFFFFu), VT_I4, OK, I4(0x7FFFFFFF)},
        {I8(0x80000000LL), VT_I4, OVER, kNone},
        {I8(-0x80000000LL), VT_I4, OK, I4(INT32_MIN)},
        {I8(0x100000000LL), VT_UI4, OVER, kNone},
        {UI8(0x8000000000000000ULL), VT_I8, OVER, kNone},
        {I8(-1), VT_UI8, OVER, kNone},
        {Int(-5), VT_UINT, OVER, kNone},
        {UInt(7), VT_INT, OK, Int(7)},
        {I2(-7), VT_I8, OK, I8(-7)},
        {UI2(40000), VT_I4, OK, I4(40000)},
    });
}

// A tie goes to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. The range check applies to the
// rounded value: -0.5 becomes 0 and fits VT_UI1, while 255.5 becomes 256 and overflows.
// 1.8446744073709552e19 is 2 to the power 64, one more than VT_UI8 can hold, although the largest
// VT_UI8 value turns into that same double on the way to VT_R8.
TEST(VariantChangeType, RealsRoundHalfToEvenAndCheckRange) {
    RunTable({
        {R8(0.5), VT_I4, OK, I4(0)},
        {R8(1.5), VT_I4, OK, I4(2)},
        {R8(2.5), VT_I4, OK, I4(2)},
        {R8(3.5), VT_I4, OK, I4(4)},
        {R8(-2.5), VT_I4, OK, I4(-2)},
        {R8(-3.5), VT_I4, OK, I4(-4)},
        {R8(2.4999), VT_I2, OK, I2(2)},
        {R8(2.5001), VT_I2, OK, I2(3)},
        {R4(254.5f), VT_UI1, OK, UI1(254)},
        {R4(255.5f), VT_UI1, OVER, kNone},
        {R8(-0.5), VT_UI1, OK, UI1(0)},
        {R8(-0.6), VT_UI1, OVER, kNone},
        {R8(2147483647.4), VT_I4, OK, I4(INT32_MAX)},
        {R8(2147483647.5), VT_I4, OVER, kNone},
        {R8(-2147483648.5), VT_I4, OK, I4(INT32_MIN)},
        {R8(-2147483648.6), VT_I4, OVER, kNone},
        {R8(1e10), VT_I4, OVER, kNone},
        {R8(1e10), VT_I8, OK, I8(10000000000LL)},
        {R8(1.8446744073709552e19), VT_UI8, OVER, kNone},
        {R8(std::nan("")), VT_I4, OVER, kNone},
        {R8(std::numeric_limits<double>::infinity()), VT_I2, OVER, kNone},
        {R8(1e39), VT_R4, OVER, kNone},
        {R8(-1e39), VT_R4, OVER, kNone},
        {R8(0.25), VT_R4, OK, R4(0.25f)},
        {R4(0.1f), VT_R8, OK, R8(static_cast<double>(0.1f))},
        {I4(123456), VT_R8, OK, R8(123456.0)},
        {UI8(18446744073709551615ULL), VT_R8, OK, R8(1.8446744073709552e19)},
        {Date(45000.75), VT_I4, OK, I4(45001)},
        {Date(45000.5), VT_I4, OK, I4(45000)},
    });
}

// True becomes -1, and for unsigned targets it keeps the bit pattern, so VT_UI1 gets 255 where
// I4(-1) would overflow. Towards VT_BOOL a number is tested against zero without rounding: 0.1 is
// true even though it would round to the integer 0. Text may be a word in either case, with blanks
// around it, or a number, but an empty text is a mismatch.
TEST(VariantChangeType, BoolIsMinusOneAndTextTrueFalse) {
    RunTable({
        {Bool(true), VT_I2, OK, I2(-1)},           {Bool(true), VT_I4, OK, I4(-1)},
        {Bool(false), VT_I4, OK, I4(0)},           {Bool(true), VT_UI1, OK, UI1(255)},
        {Bool(true), VT_UI2, OK, UI2(65535)},      {Bool(true), VT_UI4, OK, UI4(0xFFFFFFFFu)},
        {Bool(true), VT_R8, OK, R8(-1.0)},         {Bool(true), VT_R4, OK, R4(-1.0f)},
        {Bool(true), VT_CY, OK, Cy(-10000)},       {Bool(true), VT_BSTR, OK, Str(u"True")},
        {Bool(false), VT_BSTR, OK, Str(u"False")}, {I4(5), VT_BOOL, OK, Bool(true)},
        {I4(0), VT_BOOL, OK, Bool(false)},         {UI1(1), VT_BOOL, OK, Bool(true)},
        {R8(0.1), VT_BOOL, OK, Bool(true)},        {R8(0.0), VT_BOOL, OK, Bool(false)},
        {Cy(1), VT_BOOL, OK, Bool(true)},          {Str(u"True"), VT_BOOL, OK, Bool(true)},
        {Str(u"true"), VT_BOOL, OK, Bool(true)},   {Str(u" FALSE "), VT_BOOL, OK, Bool(false)},
        {Str(u"False"), VT_BOOL, OK, Bool(false)}, {Str(u"0"), VT_BOOL, OK, Bool(false)},
        {Str(u"1"), VT_BOOL, OK, Bool(true)},      {Str(u"-2.5"), VT_BOOL, OK, Bool(true)},
        {Str(u"0.0"), VT_BOOL, OK, Bool(false)},   {Str(u"yes"), VT_BOOL, MISMATCH, kNone},
        {Str(u""), VT_BOOL, MISMATCH, kNone},      {Str(u"True"), VT_I4, MISMATCH, kNone},
    });
}

// Text that is not a number is a type mismatch; a well-formed number outside the target range is
// an overflow. Integer text needs an exact path that avoids double: 9007199254740993 is 2 to the
// power 53 plus 1, which a double cannot hold, and -9223372036854775809 would round to INT64_MIN
// and seem to fit. Too small an exponent is no error, so 1e-400 gives 0.
TEST(VariantChangeType, TextToNumbers) {
    RunTable({
        {Str(u"123"), VT_I4, OK, I4(123)},
        {Str(u"  42 "), VT_I2, OK, I2(42)},
        {Str(u"+7"), VT_UI1, OK, UI1(7)},
        {Str(u"-32768"), VT_I2, OK, I2(-32768)},
        {Str(u"70000"), VT_I2, OVER, kNone},
        {Str(u"-1"), VT_UI1, OVER, kNone},
        {Str(u"1.5"), VT_I2, OK, I2(2)},
        {Str(u"2.5"), VT_I2, OK, I2(2)},
        {Str(u"1e3"), VT_I4, OK, I4(1000)},
        {Str(u"3.25"), VT_R8, OK, R8(3.25)},
        {Str(u".5"), VT_R8, OK, R8(0.5)},
        {Str(u"-1.25E-2"), VT_R8, OK, R8(-0.0125)},
        {Str(u"1e400"), VT_R8, OVER, kNone},
        {Str(u"1e-400"), VT_R8, OK, R8(0.0)},
        {Str(u"3.4e39"), VT_R4, OVER, kNone},
        {Str(u"9223372036854775807"), VT_I8, OK, I8(INT64_MAX)},
        {Str(u"-9223372036854775808"), VT_I8, OK, I8(INT64_MIN)},
        {Str(u"9223372036854775808"), VT_I8, OVER, kNone},
        {Str(u"-9223372036854775809"), VT_I8, OVER, kNone},
        {Str(u"-9223372036854776000"), VT_I8, OVER, kNone},
        {Str(u"0000009007199254740993"), VT_I8, OK, I8(9007199254740993LL)},
        {Str(u"-0000000000000000000000000000012"), VT_I2, OK, I2(-12)},
        {Str(u"100000000000000000000000"), VT_R8, OK, R8(1e23)},
        {Str(u"18446744073709551615"), VT_UI8, OK, UI8(UINT64_MAX)},
        {Str(u"18446744073709551616"), VT_UI8, OVER, kNone},
        {Str(u"4294967295"), VT_UI4, OK, UI4(0xFFFFFFFFu)},
        {Str(u"4294967296"), VT_UI4, OVER, kNone},
        {Str(u"1.2345"), VT_CY, OK, Cy(12345)},
        {Str(u"abc"), VT_I4, MISMATCH, kNone},
        {Str(u""), VT_I4, MISMATCH, kNone},
        {Str(u"   "), VT_R8, MISMATCH, kNone},
        {Str(u"12abc"), VT_I4, MISMATCH, kNone},
        {Str(u"1,000"), VT_I4, MISMATCH, kNone},
        {Str(u"1.2.3"), VT_R8, MISMATCH, kNone},
        {Str(u"e5"), VT_R8, MISMATCH, kNone},
        {Str(u"5e"), VT_R8, MISMATCH, kNone},
        {Str(u"\u4E00"), VT_R8, MISMATCH, kNone},
        {Str(u"-"), VT_I4, MISMATCH, kNone},
    });
}

// VT_R8 is written with up to 15 significant digits and VT_R4 with up to 7, without trailing
// zeros, so 0.1 + 0.2 reads 0.3. A number with more integer digits than that switches to an
// exponent of at least two digits: 16777216 as VT_R4 has 8 digits and becomes 1.677722E+07.
// Negative zero loses its sign.
TEST(VariantChangeType, NumbersToTextInEnglish) {
    RunTable({
        {I4(-123), VT_BSTR, OK, Str(u"-123")},
        {I1(-5), VT_BSTR, OK, Str(u"-5")},
        {UI1(200), VT_BSTR, OK, Str(u"200")},
        {UI4(4294967295u), VT_BSTR, OK, Str(u"4294967295")},
        {I8(INT64_MIN), VT_BSTR, OK, Str(u"-9223372036854775808")},
        {UI8(UINT64_MAX), VT_BSTR, OK, Str(u"18446744073709551615")},
        {R8(3.14159), VT_BSTR, OK, Str(u"3.14159")},
        {R8(0.1), VT_BSTR, OK, Str(u"0.1")},
        {R8(100.0), VT_BSTR, OK, Str(u"100")},
        {R8(-2.5), VT_BSTR, OK, Str(u"-2.5")},
        {R8(1.0 / 3.0), VT_BSTR, OK, Str(u"0.333333333333333")},
        {R8(0.1 + 0.2), VT_BSTR, OK, Str(u"0.3")},
        {R8(1e20), VT_BSTR, OK, Str(u"1E+20")},
        {R8(1.5e-7), VT_BSTR, OK, Str(u"1.5E-07")},
        {R8(123456789012345678.0), VT_BSTR, OK, Str(u"1.23456789012346E+17")},
        {R8(123456789012345.0), VT_BSTR, OK, Str(u"123456789012345")},
        {R8(-0.0), VT_BSTR, OK, Str(u"0")},
        {R4(0.1f), VT_BSTR, OK, Str(u"0.1")},
        {R4(3.14159274f), VT_BSTR, OK, Str(u"3.141593")},
        {R4(16777216.0f), VT_BSTR, OK, Str(u"1.677722E+07")},
        {R4(1e20f), VT_BSTR, OK, Str(u"1E+20")},
        {R4(-1.5f), VT_BSTR, OK, Str(u"-1.5")},
        {Cy(12345), VT_BSTR, OK, Str(u"1.2345")},
        {Cy(15000), VT_BSTR, OK, Str(u"1.5")},
        {Cy(-10000), VT_BSTR, OK, Str(u"-1")},
        {Cy(1), VT_BSTR, OK, Str(u"0.0001")},
    });
}

TEST(VariantChangeType, TextRoundTripsThroughReals) {
    for (double d : {0.1, 1.0 / 3.0, 12345.678, -9.87654321e-5, 6.02214076e23}) {
        VARIANT v = R8(d), text, back;
        VariantInit(&text);
        VariantInit(&back);
        ASSERT_EQ(VariantChangeType(&text, &v, 0, VT_BSTR), S_OK);
        ASSERT_EQ(VariantChangeType(&back, &text, 0, VT_R8), S_OK);
        // Fifteen digits cannot restore the double bit for bit. One third comes back as
        // 0.333333333333333, a relative error of about 1e-15, which the 1e-14 tolerance admits.
        EXPECT_NEAR(back.dblVal, d, std::fabs(d) * 1e-14) << Describe(text);
        // Only text owns memory here; v and back hold plain doubles.
        VariantClear(&text);
    }
}

// Values are scaled by 10000 and ties go to even: 0.00025 is 2.5 units and becomes 2, while
// 0.00035 is 3.5 units and becomes 4. Back to an integer the same rule applies to the unscaled
// value, so 25000 units, or 2.5, give 2. 1e15 overflows because 1e19 units exceed a signed 64-bit
// integer.
TEST(VariantChangeType, CurrencyScalesAndRounds) {
    RunTable({
        {R8(1.23456), VT_CY, OK, Cy(12346)},
        {R8(0.00005), VT_CY, OK, Cy(0)},
        {R8(0.00025), VT_CY, OK, Cy(2)},
        {R8(0.00035), VT_CY, OK, Cy(4)},
        {I4(-3), VT_CY, OK, Cy(-30000)},
        {Cy(15000), VT_I4, OK, I4(2)},
        {Cy(25000), VT_I4, OK, I4(2)},
        {Cy(35000), VT_I4, OK, I4(4)},
        {Cy(-25000), VT_I4, OK, I4(-2)},
        {Cy(15000), VT_R8, OK, R8(1.5)},
        {Cy(2560000), VT_UI1, OVER, kNone},
        {R8(1e15), VT_CY, OVER, kNone},
        {I8(INT64_MAX), VT_CY, OVER, kNone},
    });
}

// Empty converts as the zero value or empty text of the target. Null is not treated as zero and
// converts just to itself in these rows, and an error code does not pass for a number even when it
// is as small as 5. VT_EMPTY as a target accepts a value and drops it.
TEST(VariantChangeType, EmptyNullAndError) {
    RunTable({
        {Empty(), VT_I4, OK, I4(0)},
        {Empty(), VT_R8, OK, R8(0.0)},
        {Empty(), VT_BOOL, OK, Bool(false)},
        {Empty(), VT_BSTR, OK, Str(u"")},
        {Empty(), VT_DATE, OK, Date(0.0)},
        {Empty(), VT_NULL, OK, Null()},
        {Null(), VT_NULL, OK, Null()},
        {Null(), VT_I4, MISMATCH, kNone},
        {Null(), VT_BSTR, MISMATCH, kNone},
        {Null(), VT_BOOL, MISMATCH, kNone},
        {I4(1), VT_NULL, MISMATCH, kNone},
        {Error(DISP_E_PARAMNOTFOUND), VT_ERROR, OK, Error(DISP_E_PARAMNOTFOUND)},
        {Error(5), VT_I4, MISMATCH, kNone},
        {I4(5), VT_ERROR, MISMATCH, kNone},
        {I4(5), VT_EMPTY, OK, Empty()},
        {Str(u"x"), VT_EMPTY, OK, Empty()},
    });
}

// As text, a date at midnight omits the time, and a time on day 0 omits the date, so 0.25 reads
// 6:00:00 AM and 2.0 reads 1/1/1900. Slashed dates are month first, which makes 13/1/2023 a
// mismatch, and the year 23 means 2023. Plain numeric text is taken as a day number. Numbers must
// lie within the DATE range, so 3e6 and -700000 overflow.
TEST(VariantChangeType, DatesToAndFromNumbersAndText) {
    RunTable({
        {I4(45000), VT_DATE, OK, Date(45000.0)},
        {R8(45000.25), VT_DATE, OK, Date(45000.25)},
        {Date(45000.25), VT_R8, OK, R8(45000.25)},
        {R8(3e6), VT_DATE, OVER, kNone},
        {R8(-700000), VT_DATE, OVER, kNone},
        {Date(45000.5), VT_BSTR, OK, Str(u"3/15/2023 12:00:00 PM")},
        {Date(45000.75), VT_BSTR, OK, Str(u"3/15/2023 6:00:00 PM")},
        {Date(45000.0), VT_BSTR, OK, Str(u"3/15/2023")},
        {Date(45000.0 + 13.0 / 24 + 2.0 / 1440 + 14.0 / 86400), VT_BSTR, OK,
         Str(u"3/15/2023 1:02:14 PM")},
        {Date(0.0), VT_BSTR, OK, Str(u"12:00:00 AM")},
        {Date(0.25), VT_BSTR, OK, Str(u"6:00:00 AM")},
        {Date(2.0), VT_BSTR, OK, Str(u"1/1/1900")},
        {Date(-1.25), VT_BSTR, OK, Str(u"12/29/1899 6:00:00 AM")},
        {Str(u"2023-03-15 12:00:00"), VT_DATE, OK, Date(45000.5)},
        {Str(u"2023-03-15T18:00"), VT_DATE, OK, Date(45000.75)},
        {Str(u"3/15/2023 6:00:00 PM"), VT_DATE, OK, Date(45000.75)},
        {Str(u"3/15/2023 12:00:00 AM"), VT_DATE, OK, Date(45000.0)},
        {Str(u"3/15/2023 18:00"), VT_DATE, OK, Date(45000.75)},
        {Str(u"3/15/23"), VT_DATE, OK, Date(45000.0)},
        {Str(u"12/30/1899"), VT_DATE, OK, Date(0.0)},
        {Str(u"18:00"), VT_DATE, OK, Date(0.75)},
        {Str(u"6:00:00 am"), VT_DATE, OK, Date(0.25)},
        {Str(u"45000.25"), VT_DATE, OK, Date(45000.25)},
        {Str(u"2/30/2023"), VT_DATE, MISMATCH, kNone},
        {Str(u"13/1/2023"), VT_DATE, MISMATCH, kNone},
        {Str(u"25:00"), VT_DATE, MISMATCH, kNone},
        {Str(u"13:00 PM"), VT_DATE, MISMATCH, kNone},
        {Str(u"hello"), VT_DATE, MISMATCH, kNone},
        {Date(45000.5), VT_BOOL, OK, Bool(true)},
    });
}

// Programs with a user interface take the C locale from the environment, where the decimal
// point may be ",": conversions of text still read "." as the decimal point.
TEST(VariantChangeType, TextIsReadTheSameUnderACommaLocale) {
    // The result is returned without clearing out, since VT_DATE and VT_R8 own no memory.
    const auto convert = [](const char16_t* text, VARTYPE vt) {
        VARIANT src = Make(VT_BSTR);
        src.bstrVal = SysAllocString(text);
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &src, 0, vt), S_OK) << static_cast<int>(vt);
        VariantClear(&src);
        return out.dblVal;  // DATE and R8 share the storage
    };
    // Both reference values are taken before the locale changes; later they would be read under
    // the same locale as the values they are compared with.
    const double time = convert(u"18:00:00.5", VT_DATE);
    const double real = convert(u"2.5", VT_R8);
    // 18:00 is 0.75 of a day and the half second adds 0.5 / 86400. A reader that took the comma as
    // decimal point would stop at the dot.
    EXPECT_EQ(time, 0.75 + 0.5 / 86400);

    // The locale object has to stay in scope until the last conversion below.
    tx::test::CommaLocale comma;
    if (comma.name() == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma is installed or can be built";
    EXPECT_EQ(convert(u"18:00:00.5", VT_DATE), time) << comma.name();
    EXPECT_EQ(convert(u"2.5", VT_R8), real) << comma.name();
}

TEST(VariantChangeType, LongTextFailsCleanly) {
    // A client may write any string; a huge one must fail with an error, not exhaust the stack.
    struct Case {
        // The texts hold over 200000 characters, so recursion or backtracking per character would
        // show up here. Digits alone form a number that is too large, hence the overflow even for
        // VT_DATE; a broken date or a leading letter is a mismatch.
        std::u16string text;
        VARTYPE to;
        HRESULT hr;
    } cases[] = {
        {u"1/1/2000 " + std::u16string(200000, u'1'), VT_DATE, DISP_E_TYPEMISMATCH},
        {u"1/1/2000 " + std::u16string(200000, u' ') + u"x", VT_DATE, DISP_E_TYPEMISMATCH},
        {std::u16string(200000, u'1'), VT_DATE, DISP_E_OVERFLOW},
        {std::u16string(200000, u'1'), VT_I4, DISP_E_OVERFLOW},
        {u"x" + std::u16string(200000, u'1'), VT_R8, DISP_E_TYPEMISMATCH},
    };
    for (const Case& c : cases) {
        VARIANT src = Make(VT_BSTR);
        src.bstrVal = SysAllocStringFrom(c.text);
        VARIANT out;
        VariantInit(&out);
        // These conversions fail, so out stays empty and just src needs clearing.
        EXPECT_EQ(VariantChangeType(&out, &src, 0, c.to), c.hr);
        VariantClear(&src);
    }
}

TEST(VariantChangeType, ConvertsInPlaceAndLeavesDestAloneOnFailure) {
    VARIANT v = Str(u"250");
    // Source and destination are the same variant, so the text has to be read before the old
    // string is freed and the new type is stored.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_UI1), S_OK);
    EXPECT_EQ(v.vt, VT_UI1);
    EXPECT_EQ(v.bVal, 250);

    VARIANT dest = Str(u"keep");
    // 1000 is above the VT_UI1 limit of 255 but exact as VT_R4, so one source serves both the
    // failing and the succeeding conversion into dest.
    VARIANT src = I4(1000);
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_UI1), DISP_E_OVERFLOW);
    ASSERT_EQ(dest.vt, VT_BSTR);
    EXPECT_EQ(BstrView(dest.bstrVal), u"keep");
    // A successful conversion frees dest's old string.
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_R4), S_OK);
    EXPECT_EQ(dest.vt, VT_R4);
    EXPECT_EQ(dest.fltVal, 1000.0f);
}

TEST(VariantChangeType, ReadsThroughReferences) {
    LONG value = 77;
    // With VT_BYREF the variant holds a pointer to a LONG that belongs to someone else. The
    // conversion reads through it, and the result is an ordinary string owned by out.
    VARIANT ref = Make(VT_BYREF | VT_I4);
    ref.plVal = &value;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(out.bstrVal), u"77");
    VariantClear(&out);
    EXPECT_EQ(VariantClear(&ref), S_OK);  // does not touch the referenced value
    EXPECT_EQ(value, 77);
}

TEST(VariantChangeType, RejectsUnknownTypes) {
    VARIANT v = I4(1), out;
    VariantInit(&out);
    // An unsupported target type has its own error code, distinct from the mismatch given for a
    // supported type that the value cannot become. VT_DECIMAL falls in the same group as the
    // unknown number 99.
    EXPECT_EQ(VariantChangeType(&out, &v, 0, 99), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_DECIMAL), DISP_E_BADVARTYPE);
    // Overwriting the tag loses nothing because the integer owns no memory. With a string,
    // VariantClear would refuse the unknown tag and the string could no longer be freed through
    // the variant.
    v.vt = 99;
    EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
}

TEST(VariantCopy, BstrIsDuplicatedWithEmbeddedNuls) {
    const char16_t text[] = {u'a', 0, u'b'};
    VARIANT src = Make(VT_BSTR);
    // The length is passed explicitly, as the NUL in the middle would otherwise end the string
    // after one character.
    src.bstrVal = SysAllocStringLen(text, 3);
    VARIANT dest = I4(3);
    ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
    ASSERT_EQ(dest.vt, VT_BSTR);
    EXPECT_NE(dest.bstrVal, src.bstrVal);
    EXPECT_EQ(BstrView(dest.bstrVal), std::u16string_view(text, 3));
    // The source is freed first, so the length read next must come from the copy's own string.
    VariantClear(&src);
    EXPECT_EQ(SysStringLen(dest.bstrVal), 3u);
    VariantClear(&dest);
    EXPECT_EQ(dest.vt, VT_EMPTY);
}

// --- SAFEARRAY -------------------------------------------------------------------------------

namespace {

// Builds a one-dimensional array variant; the caller releases it with VariantClear. Indices start
// at lowerBound, so values {1, 300, -2} with bound 5 are stored at 5, 6 and 7.
VARIANT ArrayOfI4(std::initializer_list<LONG> values, LONG lowerBound = 0) {
    VARIANT v = Make(VT_ARRAY | VT_I4);
    v.parray = SafeArrayCreateVector(VT_I4, lowerBound, static_cast<ULONG>(values.size()));
    LONG i = lowerBound;
    for (LONG x : values) {
        EXPECT_EQ(SafeArrayPutElement(v.parray, &i, &x), S_OK);
        ++i;
    }
    return v;
}

}  // namespace

TEST(SafeArray, TwoDimensionsWithBoundsAndColumnMajorStorage) {
    // A bound gives the element count first and the lowest index second, so {3, -1} covers -1, 0
    // and 1.
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};  // rows 1..2, columns -1..1
    SAFEARRAY* psa = SafeArrayCreate(VT_I2, 2, bounds);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 2u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), 2u);
    LONG lb = 0, ub = 0;
    // Dimensions are numbered from 1, so for two dimensions both 0 and 3 are out of range.
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 2, &ub), S_OK);
    EXPECT_EQ(lb, -1);
    EXPECT_EQ(ub, 1);
    EXPECT_EQ(SafeArrayGetLBound(psa, 3, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, 0, &ub), DISP_E_BADINDEX);
    for (LONG r = 1; r <= 2; ++r)
        for (LONG c = -1; c <= 1; ++c) {
            LONG idx[2] = {r, c};
            // The value encodes its own position, so the storage checks below can tell which cell
            // they see: (2,-1) holds 19.
            SHORT value = static_cast<SHORT>(r * 10 + c);
            ASSERT_EQ(SafeArrayPutElement(psa, idx, &value), S_OK);
        }
    // Row 3 is one past the last row; the index must be refused for writing and reading alike.
    LONG bad[2] = {3, 0};
    SHORT x = 0;
    EXPECT_EQ(SafeArrayPutElement(psa, bad, &x), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(psa, bad, &x), DISP_E_BADINDEX);
    void* data = nullptr;
    // Access takes a lock as well as returning the pointer, so SafeArrayDestroy fails until the
    // matching unaccess call.
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    auto* cells = static_cast<SHORT*>(data);
    EXPECT_EQ(cells[0], 9);   // (1,-1)
    EXPECT_EQ(cells[1], 19);  // (2,-1): the first index varies fastest
    EXPECT_EQ(cells[2], 10);  // (1,0)
    // With 2 rows, the position is (row - 1) + 2 * (column + 1), so (2,1) lands at 1 + 4 = 5.
    EXPECT_EQ(cells[5], 21);  // (2,1)
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    // The lock count is already zero, and a second release is an error instead of going negative.
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_I2);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, RejectsBadTypesAndDimensions) {
    SAFEARRAYBOUND b{3, 0};
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &b), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, &b), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &b), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
    // Zero elements make a valid array that must still be destroyed, unlike zero dimensions, for
    // which creation returns null.
    SAFEARRAY* empty = SafeArrayCreateVector(VT_R8, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SafeArrayElementCount(empty), 0u);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

TEST(SafeArray, BstrElementsAreCopiedInAndOut) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(psa, nullptr);
    BSTR s = SysAllocString(u"温度");
    LONG i = 1;
    // For VT_BSTR the string itself is passed in, not its address, whereas SafeArrayGetElement
    // takes the address of the variable that receives the copy.
    ASSERT_EQ(SafeArrayPutElement(psa, &i, s), S_OK);
    SysFreeString(s);  // the array holds its own copy
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
    EXPECT_EQ(BstrView(out), u"温度");
    SysFreeString(out);
    i = 0;
    // out still holds the freed pointer, so the null checked below must have been written by this
    // call.
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
    EXPECT_EQ(out, nullptr);  // untouched elements are null strings
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, VariantCopyIsDeep) {
    VARIANT src = Make(VT_ARRAY | VT_BSTR);
    src.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG i = 0;
    BSTR s = SysAllocString(u"one");
    SafeArrayPutElement(src.parray, &i, s);
    SysFreeString(s);

    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &src), S_OK);
    ASSERT_EQ(copy.vt, VT_ARRAY | VT_BSTR);
    EXPECT_NE(copy.parray, src.parray);
    BSTR* a = nullptr;
    BSTR* b = nullptr;
    SafeArrayAccessData(src.parray, reinterpret_cast<void**>(&a));
    SafeArrayAccessData(copy.parray, reinterpret_cast<void**>(&b));
    // Different array pointers would not be enough; the elements must be separate strings too, or
    // clearing both variants would free one string twice.
    EXPECT_NE(a[0], b[0]);
    EXPECT_EQ(BstrView(b[0]), u"one");
    // Both locks must go before the VariantClear calls at the end, which would otherwise report a
    // locked array.
    SafeArrayUnaccessData(src.parray);
    SafeArrayUnaccessData(copy.parray);

    // Changing the original leaves the copy as it was.
    s = SysAllocString(u"two");
    SafeArrayPutElement(src.parray, &i, s);
    SysFreeString(s);
    BSTR got = nullptr;
    SafeArrayGetElement(copy.parray, &i, &got);
    EXPECT_EQ(BstrView(got), u"one");
    SysFreeString(got);
    EXPECT_EQ(VariantClear(&src), S_OK);
    EXPECT_EQ(VariantClear(&copy), S_OK);
}

TEST(SafeArray, LockedArrayIsNotCleared) {
    VARIANT v = ArrayOfI4({1, 2});
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
    // The failed clear keeps the tag, so the variant still owns its array and can be cleared once
    // the lock is gone.
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
    SafeArrayUnaccessData(v.parray);
    EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(SafeArray, AnArrayWhoseTypeCarriesUnknownFlagsIsStillFreed) {
    // Whatever else its type word says, the array a variant holds is freed: it describes its
    // own elements. Measured by the allocator, 16 arrays of 1 MB each.
    auto allocated = [] {
        // Large blocks may be mapped separately from the heap, so the bytes in use on the heap and
        // the mapped bytes are added together.
        struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    for (VARTYPE flags : {VARTYPE{0x1000}, VARTYPE{0x8000}, VARTYPE{0x9000}}) {
        size_t before = allocated();
        for (int i = 0; i < 16; ++i) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_ARRAY | VT_I4 | flags;
            v.parray = SafeArrayCreateVector(VT_I4, 0, 256 * 1024);
            ASSERT_NE(v.parray, nullptr);
            EXPECT_EQ(VariantClear(&v), S_OK) << std::hex << v.vt;
            EXPECT_EQ(v.vt, VT_EMPTY);
        }
        // An array holds 256 * 1024 elements of 4 bytes, which is 1 MB. One leaked array is
        // therefore enough to reach the limit, and 16 would exceed it by far.
        EXPECT_LT(allocated(), before + (1u << 20)) << "flags " << std::hex << flags;
    }
}

TEST(SafeArray, VariantElementsHoldOwnedValues) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    ASSERT_NE(psa, nullptr);
    VARIANT s = Str(u"text");
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &s), S_OK);
    // The array must hold its own copy of the text, because the source string is freed before the
    // element is read.
    VariantClear(&s);
    // Not initialised, so SafeArrayGetElement has to fill it without first releasing what it seems
    // to hold.
    VARIANT got;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &got), S_OK);
    EXPECT_EQ(got.vt, VT_BSTR);
    EXPECT_EQ(BstrView(got.bstrVal), u"text");
    VariantClear(&got);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(VariantChangeType, ArraysConvertElementByElement) {
    // The lower bound 5 is unusual on purpose of the checks below: the result must keep it, and
    // the elements sit at indices 5 to 7.
    VARIANT src = ArrayOfI4({1, 300, -2}, 5);
    VARIANT out;
    VariantInit(&out);

    ASSERT_EQ(VariantChangeType(&out, &src, 0, VT_ARRAY | VT_R8), S_OK);
    ASSERT_EQ(out.vt, VT_ARRAY | VT_R8);
    LONG lb = 0;
    SafeArrayGetLBound(out.parray, 1, &lb);
    EXPECT_EQ(lb, 5);
    double* d = nullptr;
    SafeArrayAccessData(out.parray, reinterpret_cast<void**>(&d));
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[1], 300.0);
    EXPECT_EQ(d[2], -2.0);
    SafeArrayUnaccessData(out.parray);

    // One element out of range fails the whole conversion and leaves dest as it was.
    EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_ARRAY | VT_UI1), DISP_E_OVERFLOW);
    EXPECT_EQ(out.vt, VT_ARRAY | VT_R8);

    // out still owns the VT_R8 array at this point, and success replaces it with the text array.
    ASSERT_EQ(VariantChangeType(&out, &src, 0, VT_ARRAY | VT_BSTR), S_OK);
    // Index 6 is the second element, 300, and is used for the text, the VT_I2 and the bad element
    // checks.
    LONG i = 6;
    BSTR text = nullptr;
    SafeArrayGetElement(out.parray, &i, &text);
    EXPECT_EQ(BstrView(text), u"300");
    SysFreeString(text);

    // Text elements back to numbers; a bad element is a type mismatch.
    VARIANT shorts;
    VariantInit(&shorts);
    ASSERT_EQ(VariantChangeType(&shorts, &out, 0, VT_ARRAY | VT_I2), S_OK);
    SHORT value = 0;
    SafeArrayGetElement(shorts.parray, &i, &value);
    EXPECT_EQ(value, 300);
    BSTR bad = SysAllocString(u"x");
    // Replaces the text 300 by one that is not a number, so the next conversion fails on the
    // middle element.
    SafeArrayPutElement(out.parray, &i, bad);
    SysFreeString(bad);
    EXPECT_EQ(VariantChangeType(&shorts, &out, 0, VT_ARRAY | VT_I2), DISP_E_TYPEMISMATCH);

    // Arrays and scalars do not convert into each other.
    VARIANT scalar;
    VariantInit(&scalar);
    EXPECT_EQ(VariantChangeType(&scalar, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);
    VARIANT one = I4(1);
    EXPECT_EQ(VariantChangeType(&scalar, &one, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);

    // To and from VARIANT arrays.
    VARIANT variants;
    VariantInit(&variants);
    ASSERT_EQ(VariantChangeType(&variants, &src, 0, VT_ARRAY | VT_VARIANT), S_OK);
    VARIANT element;
    i = 7;
    SafeArrayGetElement(variants.parray, &i, &element);
    // An element keeps the type it had in the source array, so VT_VARIANT as the element type
    // wraps values without converting them.
    EXPECT_EQ(element.vt, VT_I4);
    EXPECT_EQ(element.lVal, -2);
    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(VariantChangeType(&back, &variants, 0, VT_ARRAY | VT_BOOL), S_OK);
    VARIANT_BOOL flag = 0;
    SafeArrayGetElement(back.parray, &i, &flag);
    // The element at index 7 is -2, and a number other than zero becomes true.
    EXPECT_EQ(flag, VARIANT_TRUE);

    // These five variants own arrays; scalar, one and element hold no memory. shorts still has its
    // earlier array, because the second conversion into it failed.
    for (VARIANT* v : {&src, &out, &shorts, &variants, &back})
        EXPECT_EQ(VariantClear(v), S_OK);
}

TEST(VariantChangeType, TwoDimensionalArraysKeepTheirShape) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 10}};
    VARIANT src = Make(VT_ARRAY | VT_R4);
    src.parray = SafeArrayCreate(VT_R4, 2, bounds);
    // The last element of both dimensions, rows 0 to 1 and columns 10 to 11, so a result with lost
    // bounds would reject this index.
    LONG idx[2] = {1, 11};
    float f = 2.5f;
    SafeArrayPutElement(src.parray, idx, &f);
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &src, 0, VT_ARRAY | VT_I4), S_OK);
    EXPECT_EQ(SafeArrayGetDim(out.parray), 2u);
    LONG lb = 0;
    SafeArrayGetLBound(out.parray, 2, &lb);
    EXPECT_EQ(lb, 10);
    // Starts at a value the conversion cannot give, so an output left unwritten is noticed.
    LONG value = -1;
    SafeArrayGetElement(out.parray, idx, &value);
    EXPECT_EQ(value, 2);  // 2.5 rounds to even
    VariantClear(&src);
    VariantClear(&out);
}
