/*
 * Checks lookup, language switching, replacement and removal in a string table kept for the whole
 * process. The tests share that table and its current language, so their order matters: the first
 * expects the original text of 63059, which the second replaces, and it switches back to
 * LANG_ZH_CN because the second reads through the current language. The last test loads a library
 * whose table adds a third language, then removes that language again.
 */
#include "platform/strings/string_table.h"

#include <gtest/gtest.h>

#include "platform/dynlib/dynlib.h"
#include "platform/strings/utf.h"

namespace {

using namespace tx::strings;

// What a program links in: its own table, registered at start.
const StringEntry kChinese[] = {
    {57345, u"就绪"},
    {63059, u"协议文件不存在！"},
    {63033, u"当前还有OPC客户端程序连接到Tarvex.exe服务器程序, 确定要退出吗？"},
};
// Must stay ahead of the English table: the tests expect this language to be current at start and
// first in the list.
TX_STRING_TABLE(LANG_ZH_CN, kChinese);

const StringEntry kEnglish[] = {
    {10064, u"Error importing CSV item data.\n\nUnrecognized field name: '%s'"},
};
TX_STRING_TABLE(LANG_EN_US, kEnglish);

TEST(StringTable, LookUpByNumberInTheCurrentLanguage) {
    // Until a language is chosen, the first registered one is current.
    EXPECT_EQ(CurrentLanguage(), LANG_ZH_CN);
    EXPECT_EQ(Text(63059), u"协议文件不存在！");
    EXPECT_EQ(TextA(57345, CP_GBK), "\xBE\xCD\xD0\xF7");
    EXPECT_EQ(Text(1), u"");
    std::u16string s = u"kept";
    EXPECT_FALSE(Lookup(10064, &s));  // English only: no fallback to another language
    EXPECT_EQ(s, u"kept");

    ASSERT_TRUE(Lookup(LANG_EN_US, 10064, &s));
    EXPECT_EQ(s.substr(0, 5), u"Error");
    SetCurrentLanguage(LANG_EN_US);
    EXPECT_EQ(Text(10064), s);
    EXPECT_EQ(Text(63059), u"");
    SetCurrentLanguage(LANG_ZH_CN);

    char16_t buf[4];
    // The count leaves out the terminator: of eight characters, a buffer of four takes three plus
    // the closing zero.
    EXPECT_EQ(LoadString(nullptr, 63059, buf, 4), 3);  // truncated to the buffer
    EXPECT_EQ(std::u16string(buf), u"协议文");
    EXPECT_EQ(LoadString(nullptr, 42, buf, 4), 0);
    EXPECT_EQ(buf[0], 0);
}

TEST(StringTable, LaterEntriesReplaceAndLanguagesList) {
    const StringEntry patch[] = {{63059, u"replaced"}, {70000, u"new"}};
    // Merges by number: 63059 is overwritten, 70000 is added and 57345 keeps its text.
    RegisterStringTable(LANG_ZH_CN, patch);
    EXPECT_EQ(Text(63059), u"replaced");
    EXPECT_EQ(Text(70000), u"new");
    EXPECT_EQ(Text(57345), u"就绪");
    auto langs = Languages();
    ASSERT_GE(langs.size(), 2u);
    EXPECT_EQ(langs[0], LANG_ZH_CN);
    EXPECT_EQ(langs[1], LANG_EN_US);
}

TEST(StringTable, LanguageLibraryRegistersWhenLoaded) {
    EXPECT_FALSE(HasLanguage(0x0407));
    HMODULE lib = LoadLibrary(TX_SAMPLE_LANGUAGE);
    ASSERT_NE(lib, nullptr) << tx::dynlib::LastLoaderError();
    EXPECT_TRUE(HasLanguage(0x0407));
    std::u16string s;
    ASSERT_TRUE(Lookup(0x0407, 63058, &s));
    EXPECT_EQ(tx::utf::ToUtf8(s), "Standardsprache gewählt");
    EXPECT_TRUE(FreeLibrary(lib));
    // The texts were copied; forgetting the language is the unloader's choice.
    ASSERT_TRUE(Lookup(0x0407, 57345, &s));
    EXPECT_EQ(s, u"Bereit");
    UnregisterStringTable(0x0407);
    EXPECT_FALSE(HasLanguage(0x0407));
}

}  // namespace
