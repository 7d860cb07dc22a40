#include "platform/types/codepage.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Each test sets the code page it needs and puts the process default back afterwards.
class CodePage : public ::testing::Test {
protected:
    void SetUp() override { saved_ = GetACP(); }
    void TearDown() override { SetProcessAnsiCodePage(saved_); }
    UINT saved_ = CP_UTF8;
};

const std::string kBoilerGbk =
    "\xB9\xF8\xC2\xAF"
    "1"
    "\xBA\xC5";                                                             // "锅炉1号"
const std::string kSensorGbk = "\xCE\xC2\xB6\xC8\xB4\xAB\xB8\xD0\xC6\xF7";  // "温度传感器"

}  // namespace

TEST_F(CodePage, DefaultsToUtf8AndIsAProcessSetting) {
    EXPECT_EQ(GetACP(), CP_UTF8);
    SetProcessAnsiCodePage(CP_GBK);
    EXPECT_EQ(GetACP(), CP_GBK);
    SetProcessAnsiCodePage(CP_ACP);  // not a code page of its own: ignored
    EXPECT_EQ(GetACP(), CP_GBK);
}

TEST_F(CodePage, GbkRoundTripsChineseText) {
    SetProcessAnsiCodePage(CP_GBK);
    struct Case {
        std::u16string wide;
        std::string gbk;
    } cases[] = {
        {u"锅炉1号", kBoilerGbk},
        {u"温度传感器", kSensorGbk},
        {u"Boiler1.Inputs.Temp", "Boiler1.Inputs.Temp"},
        {u"", ""},
        {u"设备.组_A.标签", "\xC9\xE8\xB1\xB8.\xD7\xE9_A.\xB1\xEA\xC7\xA9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WideToMultiByte(c.wide), c.gbk);
        EXPECT_EQ(MultiByteToWide(c.gbk), c.wide);
        EXPECT_EQ(WideToMultiByte(c.wide, CP_GBK), c.gbk);
        EXPECT_EQ(MultiByteToWide(c.gbk, CP_GBK), c.wide);
    }
    // A long text crosses the converters' internal buffers.
    std::u16string longWide;
    std::string longGbk;
    for (int i = 0; i < 500; ++i)
        longWide += u"温度传感器", longGbk += kSensorGbk;
    EXPECT_EQ(WideToMultiByte(longWide), longGbk);
    EXPECT_EQ(MultiByteToWide(longGbk), longWide);
}

TEST_F(CodePage, CharactersGbkLacksBecomeQuestionMarks) {
    struct Case {
        std::u16string wide;
        std::string gbk;
    } cases[] = {
        {u"a\u0E01b", "a?b"},      // Thai
        {u"\uD55C\uAD6D", "??"},   // Hangul syllables
        {u"x\U0001F600y", "x?y"},  // one "?" for a whole surrogate pair
        {u"\u6E29\U0001F600\u5EA6", "\xCE\xC2?\xB6\xC8"},
        {std::u16string(u"a") + char16_t(0xD800) + u"b", "a?b"},  // unpaired surrogate
        {std::u16string(1, char16_t(0xDC00)), "?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WideToMultiByte(c.wide, CP_GBK), c.gbk);
}

TEST_F(CodePage, InvalidGbkBytesDecodeToReplacementCharacters) {
    EXPECT_EQ(MultiByteToWide("ab\x81", CP_GBK), u"ab\uFFFD");  // truncated at end
    EXPECT_EQ(MultiByteToWide("\x81\x7F"
                              "A",
                              CP_GBK),
              u"\uFFFD\x7F"
              u"A");  // bad trail byte
}

TEST_F(CodePage, Utf8BothWays) {
    SetProcessAnsiCodePage(CP_UTF8);
    std::u16string wide = u"温度 \u00E9 \U0001F600";
    std::string utf8 = "\xE6\xB8\xA9\xE5\xBA\xA6 \xC3\xA9 \xF0\x9F\x98\x80";
    EXPECT_EQ(WideToUtf8(wide), utf8);
    EXPECT_EQ(Utf8ToWide(utf8), wide);
    EXPECT_EQ(WideToMultiByte(wide), utf8);
    EXPECT_EQ(MultiByteToWide(utf8), wide);
    // Invalid input never throws or stops: overlong, stray continuation, truncation, surrogates.
    EXPECT_EQ(Utf8ToWide("a\xC0\xAF"
                         "b"),
              u"a\uFFFD\uFFFD"
              u"b");
    EXPECT_EQ(Utf8ToWide("\x80x"), u"\uFFFDx");
    EXPECT_EQ(Utf8ToWide("x\xE6\xB8"), u"x\uFFFD\uFFFD");
    EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD801))), "\xEF\xBF\xBD");
}

TEST_F(CodePage, Windows1252MapsThroughItsTable) {
    EXPECT_EQ(WideToMultiByte(u"caf\u00E9 \u20AC", CP_1252), "caf\xE9 \x80");
    EXPECT_EQ(MultiByteToWide("caf\xE9 \x80", CP_1252), u"caf\u00E9 \u20AC");
    EXPECT_EQ(WideToMultiByte(u"\u6E29", CP_1252), "?");
}

TEST_F(CodePage, LeadBytes) {
    struct Case {
        UINT cp;
        BYTE byte;
        bool lead;
    } cases[] = {
        {CP_GBK, 0x81, true},  {CP_GBK, 0xFE, true}, {CP_GBK, 0xB9, true},   {CP_GBK, 0x80, false},
        {CP_GBK, 0xFF, false}, {CP_GBK, 'A', false}, {CP_UTF8, 0xE6, false}, {CP_1252, 0xB9, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsDBCSLeadByteEx(c.cp, c.byte), c.lead) << c.cp << " " << int(c.byte);
    SetProcessAnsiCodePage(CP_GBK);
    EXPECT_TRUE(IsDBCSLeadByte(0xB9));
    SetProcessAnsiCodePage(CP_UTF8);
    EXPECT_FALSE(IsDBCSLeadByte(0xB9));
}

TEST_F(CodePage, CaseInsensitiveMultibyteComparison) {
    SetProcessAnsiCodePage(CP_GBK);
    // "\x81\x41" and "\x81\x61" are two different double-byte characters whose trail bytes
    // happen to be 'A' and 'a': they must not fold together.
    struct Case {
        std::string a, b;
        int sign;
    } cases[] = {
        {"Tag1", "TAG1", 0},
        {"boiler1.inputs", "BOILER1.Inputs", 0},
        {kBoilerGbk, kBoilerGbk, 0},
        {kBoilerGbk + "Ab", kBoilerGbk + "aB", 0},
        {"\x81\x41", "\x81\x61", -1},
        {"\x81\x61", "\x81\x41", 1},
        {"x\x81\x41y", "X\x81\x61Y", -1},
        {"a", "B", -1},
        {"_", "a", -1},  // letters compare as lower case, so '_' (0x5F) sorts before 'a'
        {"abc", "abcd", -1},
        {"abcd", "ABC", 1},
        {"", "", 0},
        {"", "a", -1},
        {"\xB9\xF8", "\xB9", 1},  // a lead byte at the very end is a byte of its own
    };
    auto sign = [](int x) { return (x > 0) - (x < 0); };
    for (const Case& c : cases)
        EXPECT_EQ(sign(CompareNoCaseMb(c.a, c.b)), c.sign) << c.a << " | " << c.b;
    // The same bytes in a code page without double-byte characters fold the trail byte.
    EXPECT_EQ(CompareNoCaseMbEx(CP_1252, "\x81\x41", "\x81\x61"), 0);
}
