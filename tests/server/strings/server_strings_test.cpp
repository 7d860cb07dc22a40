/*
 * Checks the server's text tables against the headers that name their ids. The names and numbers
 * are read from the header sources with a regular expression while the test runs, then looked up
 * in the Chinese table, so a constant newly added to a scanned header is covered without touching
 * this code. The source tree under TX_SOURCE_DIR must therefore be present. Further checks cover
 * the order of the tables, the GBK form and the parts separated by newlines or tabs. The last test
 * changes the registered tables and the current language, which are shared, and puts them back.
 */
#include "server/app/server_strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/types/codepage.h"
#include "server/app/string_ids.h"
#include "server/files/project/project_file.h"

namespace {

using tx::strings::LANG_EN_US;
using tx::strings::LANG_ZH_CN;
using tx::strings::StringEntry;

struct NamedId {
    std::string name;
    UINT id;
};

// The "constexpr UINT <name> = <number>;" lines of a source header whose name starts with prefix.
std::vector<NamedId> NamedIds(const std::string& header, const std::string& prefix) {
    // A header that cannot be opened fails the check below and gives an empty list, since EXPECT
    // does not stop the function.
    std::ifstream in(std::string(TX_SOURCE_DIR) + "/" + header);
    EXPECT_TRUE(in) << header;
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    // The pattern is strict: single spaces and a decimal number directly before the semicolon. A
    // constant written in hexadecimal or spaced differently is passed over silently. The prefix
    // "ID_" does not pick up "IDS_" names, because the underscore must follow the D.
    const std::regex line("constexpr UINT (" + prefix + "\\w*) = (\\d+);");
    std::vector<NamedId> ids;
    // The iterator keeps referring to the text and the pattern, so both are named locals; a
    // temporary string would leave it dangling.
    for (auto it = std::sregex_iterator(source.begin(), source.end(), line);
         it != std::sregex_iterator(); ++it)
        ids.push_back({(*it)[1].str(), static_cast<UINT>(std::stoul((*it)[2].str()))});
    return ids;
}

// In a map a repeated id keeps only its last text, so duplicates cannot be seen here. The test of
// the sorted tables looks at the raw entries for that reason.
std::map<UINT, std::u16string> ChineseTable() {
    std::map<UINT, std::u16string> texts;
    for (const StringEntry& entry : ServerStringTable(LANG_ZH_CN))
        texts[entry.id] = entry.text;
    return texts;
}

// An unknown id gives an empty text, which looks the same as an entry with no text; tests that
// must tell the two apart search the map themselves.
std::u16string Chinese(UINT id) {
    auto texts = ChineseTable();
    auto it = texts.find(id);
    return it == texts.end() ? u"" : it->second;
}

std::vector<std::u16string> Split(const std::u16string& text, char16_t separator) {
    // Starting with one field keeps back() valid from the first character. Empty fields are kept,
    // so n separators give n + 1 fields: "a\n\nb" splits into "a", "" and "b", and an empty text
    // into one empty field.
    std::vector<std::u16string> fields(1);
    for (char16_t c : text) {
        if (c == separator)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

TEST(ServerStrings, EveryNamedIdHasAChineseText) {
    struct Header {
        const char* path;
        const char* prefix;
    };
    // string_ids.h, and the message ids named beside the code that shows them.
    const Header headers[] = {
        {"server/app/string_ids.h", "IDS_"},
        {"server/model/doc.h", "IDS_"},
        {"server/app/app.h", "IDS_"},
        {"server/files/csv/csv_file.h", "IDS_"},
    };
    const auto texts = ChineseTable();
    // Collected across all the headers, so a number used twice is found even when its two names
    // are in different files.
    std::map<UINT, std::string> nameOf;
    for (const Header& header : headers) {
        const auto ids = NamedIds(header.path, header.prefix);
        // An empty list would let the loop below pass without checking anything, for instance
        // after the layout of a header has changed.
        EXPECT_FALSE(ids.empty()) << header.path;
        for (const NamedId& named : ids) {
            auto it = texts.find(named.id);
            EXPECT_TRUE(it != texts.end() && !it->second.empty())
                << named.name << " (" << named.id << ") in " << header.path << " has no text";
            // When the number is already known, emplace keeps the old entry and returns it, so the
            // message can give both names.
            auto [previous, added] = nameOf.emplace(named.id, named.name);
            EXPECT_TRUE(added) << named.id << " is named both " << previous->second << " and "
                               << named.name;
        }
    }
    // Command ids have their names in the presenter; a string id must not take one of them.
    for (const NamedId& command : NamedIds("server/presenter/commands.h", "ID_")) {
        auto it = nameOf.find(command.id);
        EXPECT_TRUE(it == nameOf.end())
            << command.name << " (" << command.id << ") is also named " << it->second;
    }
}

TEST(ServerStrings, EveryMenuCommandHasAStatusBarPrompt) {
    const auto texts = ChineseTable();
    std::vector<NamedId> commands;
    // Two of the scanned constants are not commands in their own right: one is the number of
    // recent files, the other the id of the first. They are set aside and expanded below into a
    // run of consecutive ids, so a count of 4 would add the first id and the three after it.
    UINT recentFiles = 0;
    UINT firstRecentFile = 0;
    for (const NamedId& command : NamedIds("server/presenter/commands.h", "ID_")) {
        // The tray menu has no status bar to show a prompt in.
        if (command.name == "ID_SEPARATOR" || command.name.starts_with("ID_TRAY_"))
            continue;
        if (command.name == "ID_FILE_MRU_COUNT")
            recentFiles = command.id;
        else if (command.name == "ID_FILE_MRU_FILE1")
            firstRecentFile = command.id;
        else
            commands.push_back(command);
    }
    // These guards make a renamed constant fail at once; with a count of 0 the recent files would
    // simply go untested.
    ASSERT_FALSE(commands.empty());
    ASSERT_NE(firstRecentFile, 0u);
    ASSERT_GT(recentFiles, 0u);
    for (UINT i = 0; i < recentFiles; ++i)
        commands.push_back({"recent file " + std::to_string(i + 1), firstRecentFile + i});

    for (const NamedId& command : commands) {
        auto it = texts.find(command.id);
        ASSERT_TRUE(it != texts.end()) << command.name << " (" << command.id << ") has no prompt";
        // "prompt" or "prompt\ntooltip", neither part empty.
        const auto parts = Split(it->second, u'\n');
        EXPECT_LE(parts.size(), 2u) << command.name;
        for (const auto& part : parts)
            EXPECT_FALSE(part.empty()) << command.name;
    }
}

TEST(ServerStrings, TablesAreSortedAndOnlyUseTheChineseNumbers) {
    const auto languages = ServerTableLanguages();
    ASSERT_FALSE(languages.empty());
    // Chinese has to be present and come first, as it is the table the other languages are
    // measured against and fall back to.
    EXPECT_EQ(languages.front(), LANG_ZH_CN);
    const auto chinese = ChineseTable();
    for (LANGID language : languages) {
        const auto table = ServerStringTable(language);
        ASSERT_FALSE(table.empty()) << language;
        for (size_t i = 0; i < table.size(); ++i) {
            // Asserted and not merely expected, because the next check reads the first character
            // through this pointer.
            ASSERT_NE(table[i].text, nullptr) << table[i].id;
            EXPECT_NE(table[i].text[0], u'\0') << table[i].id;
            if (i > 0)
                EXPECT_LT(table[i - 1].id, table[i].id) << "unsorted or duplicate at " << i;
            // Another language may leave texts out but may not add numbers of its own, since the
            // Chinese table is the complete set.
            EXPECT_TRUE(chinese.count(table[i].id)) << language << ": " << table[i].id;
        }
    }
    // A language without a table gives an empty one. The fallback to Chinese works per text when a
    // string is looked up, not at this level.
    EXPECT_TRUE(ServerStringTable(0x0407).empty());
}

TEST(ServerStrings, EveryChineseTextHasAGbkForm) {
    // The model shows its messages in GBK; a character GBK lacks would turn into "?".
    for (const StringEntry& entry : ServerStringTable(LANG_ZH_CN)) {
        const std::u16string text = entry.text;
        EXPECT_EQ(MultiByteToWide(WideToMultiByte(text, CP_GBK), CP_GBK), text) << entry.id;
    }
}

TEST(ServerStrings, DocumentTemplateHasItsSevenFields) {
    const auto fields = Split(Chinese(IDS_DOC_TEMPLATE), u'\n');
    const std::vector<std::u16string> expected = {
        u"Tarvex OPC服务器", u"",          u"", u"Tarvex Files (*.scd)", u".scd",
        u"Tarvex.Document",  u"Tarvex文件"};
    // A mismatch here does not end the test, so the size is asserted separately before fields 3
    // and 4 are indexed.
    EXPECT_EQ(fields, expected);
    // Save As takes its filter and extension from the template.
    ASSERT_EQ(fields.size(), 7u);
    EXPECT_EQ(WideToUtf8(fields[3]), kProjectSaveFilter);
    EXPECT_EQ(WideToUtf8(fields[4]), kProjectDefaultExt);
}

TEST(ServerStrings, MenuItemsMarkShortcutsWithATab) {
    const auto texts = ChineseTable();
    const std::regex shortcut("Ctrl\\+[A-Z]|Del");
    for (const NamedId& menu : NamedIds("server/app/string_ids.h", "IDS_MENU_")) {
        // An id without a text makes at() throw, which fails the test with an exception instead of
        // a message naming the menu item.
        const std::string text = WideToUtf8(texts.at(menu.id));
        const auto tab = text.find('\t');
        if (tab == std::string::npos) {
            EXPECT_EQ(text.find("Ctrl+"), std::string::npos) << menu.name;
        } else {
            // The whole remainder after the tab must match, so a trailing space or a second
            // shortcut fails as well.
            EXPECT_TRUE(std::regex_match(text.substr(tab + 1), shortcut)) << menu.name;
            EXPECT_NE(text[tab - 1], ' ') << menu.name;
        }
        const auto amp = text.find('&');
        if (amp != std::string::npos) {
            ASSERT_LT(amp + 1, text.size()) << menu.name;
            // The cast is required: bytes of UTF-8 text above 127 are negative where char is
            // signed, and isalpha is undefined for such values.
            EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(text[amp + 1]))) << menu.name;
        }
    }
    // The loop above checks only the form of a shortcut. This list pins which key belongs to which
    // command, so swapping two of them fails here.
    const struct {
        UINT id;
        const char* shortcut;
    } shortcuts[] = {
        {IDS_MENU_FILE_NEW, "Ctrl+N"},       {IDS_MENU_FILE_OPEN, "Ctrl+O"},
        {IDS_MENU_FILE_SAVE, "Ctrl+S"},      {IDS_MENU_ADD_DEVICE, "Ctrl+D"},
        {IDS_MENU_ADD_GROUP, "Ctrl+G"},      {IDS_MENU_ADD_TAG, "Ctrl+T"},
        {IDS_MENU_ADD_MULTI_COPY, "Ctrl+M"}, {IDS_MENU_EDIT_CLONE, "Ctrl+C"},
        {IDS_MENU_EDIT_DELETE, "Del"},       {IDS_MENU_EDIT_PROPERTIES, "Ctrl+P"},
    };
    for (const auto& item : shortcuts) {
        const std::string text = WideToUtf8(texts.at(item.id));
        EXPECT_TRUE(text.ends_with(std::string("\t") + item.shortcut)) << text;
    }
}

TEST(ServerStrings, TextsOfTheWindows) {
    // The texts are compared exactly, including runs of spaces, trailing spaces and full-width
    // punctuation, so spacing tidied up in the table fails here.
    const struct {
        UINT id;
        const char16_t* text;
    } cases[] = {
        {57600, u"建立新文档\n新建"},
        {32771, u"监控设备的状态，方便调试。\n监控"},
        {IDS_MENU_FILE_NEW, u"新建(&N)\tCtrl+N"},
        {IDS_MENU_FILE_REIMPORT_CSV, u"重新导入CSV文件(&m)"},
        {IDS_PANE_WELCOME, u"Ostrel欢迎您使用Tarvex服务器"},
        {IDS_PANE_LIMIT_WIDTH, u"最大点数：    63335"},
        {IDS_IDLE_MESSAGE, u"就绪"},
        {IDS_DEVICE_DLG_PACKET, u"启用组包通讯功能 "},
        {IDS_MULTI_COPY_DLG_START_OFFSET, u"起始偏移地址(&o):"},
        {IDS_TAG_NAME_DOT, u"Tag名称不能包含\".\"!"},
        {IDS_WRITE_VALUE_CAPTION, u"写值到%s"},
        {IDS_ABOUT_BUILD, u"Build: %s(MBCS)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Chinese(c.id), c.text) << c.id;
}

TEST(ServerStrings, AnotherLanguageFallsBackToChinesePerText) {
    RegisterServerStrings();
    EXPECT_EQ(ServerStringUtf8(IDS_MENU_TOOLS), "工具");
    EXPECT_EQ(ServerStringGbk(IDS_IDLE_MESSAGE), "\xBE\xCD\xD0\xF7");

    // A second table with the same numbers, as an English one would be added.
    const StringEntry english[] = {{IDS_MENU_TOOLS, u"&Tools"}};
    tx::strings::RegisterStringTable(LANG_EN_US, english);
    tx::strings::SetCurrentLanguage(LANG_EN_US);
    EXPECT_EQ(ServerStringUtf8(IDS_MENU_TOOLS), "&Tools");
    EXPECT_EQ(ServerStringUtf8(IDS_IDLE_MESSAGE), "就绪");  // not translated: Chinese
    // An id found in neither table gives an empty text, not an error.
    EXPECT_EQ(ServerStringUtf8(39999), "");
    // The language goes back to Chinese before the English table is removed, so the current
    // language never points at a table that is gone. The last check confirms that later tests find
    // the original state.
    tx::strings::SetCurrentLanguage(LANG_ZH_CN);
    tx::strings::UnregisterStringTable(LANG_EN_US);
    EXPECT_EQ(ServerStringUtf8(IDS_MENU_TOOLS), "工具");
}

}  // namespace
