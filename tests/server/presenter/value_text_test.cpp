// The value column's text: every variant type the server uses, the unit of scaled reals, the
// three quality cases, strings in the code page, local time of day, and reals under a C locale
// whose decimal point is a comma.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/types/bstr.h"
#include "platform/types/codepage.h"
#include "platform/types/filetime.h"
#include "server/presenter/value_text.h"
#include "tests/support/test_support.h"

namespace {

// OPC keeps the quality in the two bits covered by 0xC0; the six bits below carry the substatus
// and the limits. These three values have those lower bits clear.
constexpr WORD kGood = 0xC0;
constexpr WORD kUncertain = 0x40;
constexpr WORD kBad = 0x00;

// Lets expected texts be written as readable UTF-8 in the source. The conversion goes through
// UTF-16, the form both code page functions share.
std::string Gbk(const char* utf8) {
    return WideToMultiByte(Utf8ToWide(utf8), CP_GBK);
}

// A variant that frees what it holds.
struct Value {
    Value() { VariantInit(&v); }
    ~Value() { VariantClear(&v); }
    // A copy would hold the same BSTR, and both destructors would then free it.
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    VARIANT v;
};

template <typename Fill>
std::string TextOf(Fill fill, WORD quality = kGood, BOOL scaled = FALSE,
                   const std::string& unit = "") {
    // The holder starts out as an empty variant, so a fill function only sets the type and the
    // value. A string allocated by the fill is freed when the holder goes out of scope, after the
    // text has been built as a separate std::string.
    Value value;
    fill(value.v);
    return TagValueText(value.v, quality, scaled, unit);
}

DATE UtcDate(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    // The third field is the day of the week, which the conversion does not need, and the last is
    // the milliseconds; both stay 0.
    SYSTEMTIME st{year, month, 0, day, hour, minute, second, 0};
    DATE date = 0;
    // EXPECT is needed here: ASSERT leaves the function with a plain return, which does not
    // compile in one that returns a value.
    EXPECT_TRUE(SystemTimeToVariantTime(&st, &date));
    return date;
}

// Sets the process time zone for one test and restores it afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may no longer be valid afterwards.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", tz, 1);
        // The C library picks up a changed TZ through tzset, so each change of the variable is
        // followed by this call.
        tzset();
    }
    ~TimeZone() {
        // The saved text stays empty when TZ was not set, and the variable is then removed instead
        // of being set to an empty text.
        if (old_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_.c_str(), 1);
        tzset();
    }

private:
    std::string old_;
};

}  // namespace

TEST(TagValueText, EachTypeWithGoodQuality) {
    struct Case {
        const char* what;
        // The table stores plain function pointers, so its lambdas must not capture anything.
        void (*fill)(VARIANT&);
        BOOL scaled;
        const char* unit;
        const char* expected;
    };
    // The integer rows use the ends of each range, where a wrong width or sign would show: 65535
    // read as a signed 16-bit value would print as -1. Reals keep six significant digits, so
    // 123456789 becomes 1.23457e+08. The unit appears only when the value is VT_R8 and scaled; a
    // row for each missing condition shows that one alone is not enough.
    const Case cases[] = {
        {"I1 negative",
         [](VARIANT& v) {
             v.vt = VT_I1;
             v.cVal = -5;
         },
         FALSE, "", "-5"},
        {"I2 minimum",
         [](VARIANT& v) {
             v.vt = VT_I2;
             v.iVal = -32768;
         },
         FALSE, "", "-32768"},
        {"I4 minimum",
         [](VARIANT& v) {
             v.vt = VT_I4;
             v.lVal = INT32_MIN;
         },
         FALSE, "", "-2147483648"},
        {"UI1 maximum",
         [](VARIANT& v) {
             v.vt = VT_UI1;
             v.bVal = 255;
         },
         FALSE, "", "255"},
        {"UI2 maximum",
         [](VARIANT& v) {
             v.vt = VT_UI2;
             v.uiVal = 65535;
         },
         FALSE, "", "65535"},
        {"UI4 maximum",
         [](VARIANT& v) {
             v.vt = VT_UI4;
             v.ulVal = 4294967295u;
         },
         FALSE, "", "4294967295"},
        {"R4",
         [](VARIANT& v) {
             v.vt = VT_R4;
             v.fltVal = 1.5f;
         },
         FALSE, "", "1.5"},
        {"R4 scaled gets no unit",
         [](VARIANT& v) {
             v.vt = VT_R4;
             v.fltVal = 1.5f;
         },
         TRUE, "mA", "1.5"},
        {"R8 scaled gets its unit",
         [](VARIANT& v) {
             v.vt = VT_R8;
             v.dblVal = 12.5;
         },
         TRUE, "mA", "12.5mA"},
        {"R8 unscaled gets no unit",
         [](VARIANT& v) {
             v.vt = VT_R8;
             v.dblVal = 12.5;
         },
         FALSE, "mA", "12.5"},
        {"R8 six significant digits",
         [](VARIANT& v) {
             v.vt = VT_R8;
             v.dblVal = 123456789.0;
         },
         FALSE, "", "1.23457e+08"},
        {"R8 small",
         [](VARIANT& v) {
             v.vt = VT_R8;
             v.dblVal = 0.000012345678;
         },
         FALSE, "", "1.23457e-05"},
        {"R8 integral",
         [](VARIANT& v) {
             v.vt = VT_R8;
             v.dblVal = -3.0;
         },
         FALSE, "", "-3"},
        {"BOOL true",
         [](VARIANT& v) {
             v.vt = VT_BOOL;
             v.boolVal = VARIANT_TRUE;
         },
         FALSE, "", "On"},
        {"BOOL any non-zero",
         [](VARIANT& v) {
             v.vt = VT_BOOL;
             // VARIANT_TRUE is -1, so a test for equality with it would show this 1 as "Off".
             v.boolVal = 1;
         },
         FALSE, "", "On"},
        {"BOOL false",
         [](VARIANT& v) {
             v.vt = VT_BOOL;
             v.boolVal = VARIANT_FALSE;
         },
         FALSE, "", "Off"},
        {"BSTR null",
         [](VARIANT& v) {
             v.vt = VT_BSTR;
             // A null BSTR is a valid empty string, so the result is an empty text and not the "?"
             // of an unknown type.
             v.bstrVal = nullptr;
         },
         FALSE, "", ""},
        {"BSTR ASCII",
         [](VARIANT& v) {
             v.vt = VT_BSTR;
             v.bstrVal = SysAllocString(u"Run");
         },
         FALSE, "", "Run"},
        {"EMPTY", [](VARIANT& v) { v.vt = VT_EMPTY; }, FALSE, "", "?"},
        {"I8 is not a tag type",
         [](VARIANT& v) {
             // The payload is a proper number, but the type alone decides: one that is not handled
             // gives "?" whatever it holds.
             v.vt = VT_I8;
             v.llVal = 7;
         },
         FALSE, "", "?"},
        {"ERROR",
         [](VARIANT& v) {
             v.vt = VT_ERROR;
             v.scode = 0;
         },
         FALSE, "", "?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextOf(c.fill, kGood, c.scaled, c.unit), c.expected) << c.what;
}

TEST(TagValueText, QualityDecidesTheSuffix) {
    auto milliamps = [](VARIANT& v) {
        v.vt = VT_R8;
        v.dblVal = 12.5;
    };
    struct Case {
        WORD quality;
        const char* expected;
    };
    // Only the bits under 0xC0 count. 0xDB leaves 0xC0 and is good, 0x54 leaves 0x40 and is
    // uncertain, 0x18 and 0x1C leave 0 and are bad. A bad quality replaces value and unit
    // altogether, while an uncertain one adds its suffix after the unit.
    const Case cases[] = {
        {kGood, "12.5mA"},
        {0xDB, "12.5mA"},  // good with limit bits
        {kUncertain, "12.5mA (Uncertain)"},
        {0x54, "12.5mA (Uncertain)"},
        {kBad, "Bad"},
        {0x18, "Bad"},  // communication failure
        {0x1C, "Bad"},  // out of service
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextOf(milliamps, c.quality, TRUE, "mA"), c.expected) << std::hex << c.quality;

    EXPECT_EQ(TextOf(
                  [](VARIANT& v) {
                      v.vt = VT_BOOL;
                      v.boolVal = 0;
                  },
                  kUncertain),
              "Off (Uncertain)");
    EXPECT_EQ(TextOf([](VARIANT& v) { v.vt = VT_EMPTY; }, kUncertain), "? (Uncertain)");
    // Bad quality is decided ahead of the type: the same empty variant gives "? (Uncertain)" one
    // check earlier but a plain "Bad" here.
    EXPECT_EQ(TextOf([](VARIANT& v) { v.vt = VT_EMPTY; }, kBad), "Bad");
}

TEST(TagValueText, TextsAreInTheProcessCodePage) {
    SetProcessAnsiCodePage(CP_GBK);
    EXPECT_EQ(TextOf([](VARIANT& v) {
                  v.vt = VT_BSTR;
                  v.bstrVal = SysAllocString(u"温度高");
              }),
              Gbk("温度高"));
    // A unit is GBK already and is appended as it is.
    EXPECT_EQ(TextOf(
                  [](VARIANT& v) {
                      v.vt = VT_R8;
                      v.dblVal = 2;
                  },
                  kGood, TRUE, Gbk("毫安")),
              Gbk("2毫安"));
    // The checks above are EXPECTs, which do not leave the test, so the shared code page is put
    // back even when one of them fails.
    SetProcessAnsiCodePage(CP_UTF8);
}

TEST(TagValueText, DateIsTheLocalTimeOfDay) {
    // In a POSIX TZ text the sign is reversed: "CST-8" is eight hours ahead of UTC, so 10:20:30
    // UTC becomes 18:20:30. The object must live until the last check, as its destructor restores
    // the zone.
    TimeZone beijing("CST-8");
    auto dateText = [](DATE date) {
        // This lambda captures the date. TextOf takes its fill as a template parameter and accepts
        // that, where the function pointer of the type table would not.
        return TextOf([date](VARIANT& v) {
            v.vt = VT_DATE;
            v.date = date;
        });
    };
    EXPECT_EQ(dateText(UtcDate(2024, 3, 5, 10, 20, 30)), "18:20:30");
    // The local day has already turned.
    EXPECT_EQ(dateText(UtcDate(2024, 3, 5, 20, 0, 9)), "04:00:09");
    // Before 1601 a date has no file time, beyond 9999 no calendar fields.
    EXPECT_EQ(dateText(UtcDate(1500, 1, 1, 12, 0, 0)), "???");
    // Three million days after the end of 1899 lie in the 102nd century, past the last year a
    // variant date can express.
    EXPECT_EQ(dateText(3.0e6), "???");
    // A date that cannot be shown is still treated as a value, so the uncertain suffix follows its
    // placeholder.
    EXPECT_EQ(TextOf(
                  [](VARIANT& v) {
                      v.vt = VT_DATE;
                      v.date = 3.0e6;
                  },
                  kUncertain),
              "??? (Uncertain)");
}

// A window takes the C locale from the environment, where the decimal point may be ",".
TEST(TagValueText, RealsUseThePointUnderACommaLocale) {
    tx::test::CommaLocale comma;
    if (comma.name() == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma is installed or can be built";
    char probe[16];
    // Proves that the C library really prints a comma at this moment. If the locale had not taken
    // effect, the checks below would pass without testing anything.
    std::snprintf(probe, sizeof probe, "%g", 0.5);
    ASSERT_STREQ(probe, "0,5") << "the locale " << comma.name() << " does not use a comma";

    EXPECT_EQ(TextOf(
                  [](VARIANT& v) {
                      v.vt = VT_R8;
                      v.dblVal = 12.5;
                  },
                  kGood, TRUE, "mA"),
              "12.5mA");
    // VT_R4 is checked as well as VT_R8, and 0.25 is exact in a float, so no rounding can disturb
    // the digits.
    EXPECT_EQ(TextOf(
                  [](VARIANT& v) {
                      v.vt = VT_R4;
                      v.fltVal = 0.25f;
                  },
                  kUncertain),
              "0.25 (Uncertain)");
}
