/*
 * Checks the engine's English string table against the header that names its ids, and against
 * rules the window code relies on. NamedIds reads the names and numbers out of the header's
 * source, since the names of constants do not exist at run time, and Registered fetches a text
 * through the lookup by language and id. The tests combine the two: each name must have a text,
 * the table must be strictly ascending, and each menu command must pair with its prompt. The last
 * test pins exact texts and the distances between ids that serve as choices.
 */
#include "client/engine/strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/types/codepage.h"

namespace {

using namespace vistel;
using tx::strings::LANG_EN_US;
using tx::strings::StringEntry;

// The "constexpr UINT k<name> = <number>;" lines of strings.h.
std::map<std::string, UINT> NamedIds() {
    // TX_SOURCE_DIR is a string literal that the build must define; the header is read from the
    // source tree, wherever the test is run.
    std::ifstream in(std::string(TX_SOURCE_DIR) + "/client/engine/strings.h");
    EXPECT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    // Only plain decimal values match. A constant written as 0x10 or as an expression stays out of
    // the map, so the tests built on it do not see it.
    const std::regex line("constexpr UINT (k\\w+) = (\\d+);");
    std::map<std::string, UINT> ids;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), line);
         it != std::sregex_iterator(); ++it)
        ids[(*it)[1].str()] = static_cast<UINT>(std::stoul((*it)[2].str()));
    return ids;
}

// The text as the windows load it: registered for English when the engine is loaded.
std::u16string Registered(UINT id) {
    std::u16string text;
    tx::strings::Lookup(LANG_EN_US, id, &text);
    return text;
}

TEST(ClientStrings, EveryNamedIdHasAnEnglishText) {
    const auto ids = NamedIds();
    ASSERT_FALSE(ids.empty());
    std::map<UINT, std::string> nameOf;
    for (const auto& [name, id] : ids) {
        EXPECT_FALSE(Registered(id).empty()) << name << " (" << id << ") has no text";
        // emplace leaves an existing entry alone when the id is taken, so previous still points to
        // the first name and the message can show both.
        auto [previous, added] = nameOf.emplace(id, name);
        EXPECT_TRUE(added) << id << " is named both " << previous->second << " and " << name;
    }
    // The names in the header are the numbers the code uses.
    EXPECT_EQ(ids.at("kTextReady"), kTextReady);
    EXPECT_EQ(ids.at("kTextPromptAbout"), kTextPromptAbout);
}

TEST(ClientStrings, TableIsSortedWithoutDuplicatesOrEmptyTexts) {
    const auto table = ClientStringTable();
    ASSERT_FALSE(table.empty());
    for (size_t i = 0; i < table.size(); ++i) {
        ASSERT_NE(table[i].text, nullptr) << table[i].id;
        EXPECT_NE(table[i].text[0], u'\0') << table[i].id;
        // The left side is a std::u16string, so this compares characters, not pointers.
        EXPECT_EQ(Registered(table[i].id), table[i].text) << table[i].id;
        if (i > 0)
            EXPECT_LT(table[i - 1].id, table[i].id) << "unsorted or duplicate at " << i;
    }
}

// Names are paired by suffix: kTextMenuX belongs to kTextPromptX, and if the menu text had id
// 20000 its prompt would need 20100. Both directions are checked, so neither half can be added
// alone, except for the titles listed at the end.
TEST(ClientStrings, EveryCommandHasItsPromptAHundredAbove) {
    const auto ids = NamedIds();
    const std::string menu = "kTextMenu", prompt = "kTextPrompt";
    std::vector<std::string> titles;
    for (const auto& [name, id] : ids) {
        if (name.starts_with(prompt)) {
            EXPECT_TRUE(ids.count(menu + name.substr(prompt.size()))) << name << " has no menu";
            // "prompt" or "prompt\ntooltip", neither part empty.
            const std::string text = WideToUtf8(Registered(id));
            const auto newline = text.find('\n');
            if (newline != std::string::npos) {
                // For the prompt of New Server the newline is at 30 and the size is 41, so 30 > 0
                // and 31 < 41: both parts hold text.
                EXPECT_GT(newline, 0u) << name;
                EXPECT_LT(newline + 1, text.size()) << name;
                EXPECT_EQ(text.find('\n', newline + 1), std::string::npos) << name;
            }
        }
        if (!name.starts_with(menu))
            continue;
        auto command = ids.find(prompt + name.substr(menu.size()));
        if (command == ids.end()) {
            titles.push_back(name);
            continue;
        }
        EXPECT_EQ(command->second, id + 100) << name;
        // Menu texts mark their accelerator with "&" before a letter, and a shortcut with a tab.
        const std::string text = WideToUtf8(Registered(id));
        const auto amp = text.find('&');
        if (amp != std::string::npos)
            EXPECT_TRUE(amp + 1 < text.size() && std::isalpha((unsigned char)text[amp + 1]))
                << name;
        const auto ctrl = text.find("Ctrl+");
        if (ctrl != std::string::npos)
            EXPECT_TRUE(ctrl > 0 && text[ctrl - 1] == '\t') << name;
    }
    // Only the menu titles have no prompt.
    const std::vector<std::string> expectedTitles = {
        "kTextMenuEdit",       "kTextMenuFile",      "kTextMenuHelp",        "kTextMenuTools",
        "kTextMenuToolsGroup", "kTextMenuToolsItem", "kTextMenuToolsServer", "kTextMenuView"};
    // ids is ordered by name, so titles comes out alphabetically and the expected list has to keep
    // that order.
    EXPECT_EQ(titles, expectedTitles);
}

TEST(ClientStrings, TextsOfTheWindows) {
    const struct {
        UINT id;
        const char16_t* text;
    } cases[] = {
        // Texts the engine had before the windows.
        {15000, u"Connected to server '%s'."},
        {10071, u"Failed to set the data type to '%s'.  The data type will remain unchanged."},
        {kTextReady, u"Ready"},
        {kTextQualityCommFailure, u"Bad (Communications Failed)"},
        // Texts of the windows.
        {kTextPromptNewServer, u"Create a new server connection\nNew Server"},
        {kTextPromptSyncCacheRead, u"Perform a synchronous read from cache on the selected items"},
        {kTextPromptReconnect, u"Reestablish a connection to a server"},
        {kTextMenuAsync10Write, u"Asynchronous 1.0 Write..."},
        {kTextItemCount, u"Item Count: %d"},
        {kTextStatusProgId, u"ProgID:\t\t\t%1\r\n"},
        {kTextStatusLastUpdateTime, u"Last Update Time:\t%1\r\n"},
        {kTextPingCaption, u"Ping Computers of Network "},
        {kTextPingBadAddress, u"IP地址不正确！"},
        {kTextNetworkEnumFailed, u"Network enumeration failed.  \n\nError code: %lu."},
        {kTextValidationFailedAddAnyway,
         u"Item validation for '%1' failed (%2).  Do you want to add this item anyway?"},
        {kTextErrorCodeInvalid, u"Invalid hexadecmial number."},
        {kTextGroupSheetItemCount, u" [Item Count: %d]"},
        {kTextAddItemsActive, u"Acti&ve"},
        {kTextItemPropertiesActive, u"&Active"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Registered(c.id), c.text) << c.id;

    // Choices whose order is their value.
    EXPECT_EQ(kTextNotifyOpc10Time, kTextNotifyOpc10NoTime + 1);
    EXPECT_EQ(kTextNotifyOpc20, kTextNotifyOpc10NoTime + 2);
    EXPECT_EQ(Registered(kTextNotifyOpc20), u"OPC 2.0");
    // OPC's access rights use 1 for readable and 2 for writeable, so both together are 3.
    EXPECT_EQ(kTextAccessReadWrite, kTextAccessAny + 3);
    EXPECT_EQ(Registered(kTextAccessReadWrite), u"Read/Write");
    // OPC numbers the running state 1 and the test state 5, hence the distance of 4.
    EXPECT_EQ(kTextStateTest, kTextStateRunning + 4);
    EXPECT_EQ(Registered(kTextStateTest), u"Test");
}

}  // namespace
