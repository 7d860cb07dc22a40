/*
 * Checks settings stored in the registry by section and entry name, and the recent file list kept
 * on top of them. Values are written through Profile and in places read back with plain registry
 * calls, which pins down where and in what form they are stored. The list tests work in memory
 * first, then save and reload through a profile.
 */
#include "platform/profile/profile.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using tx::Profile;
using tx::RecentFileList;

class ProfileTest : public ::testing::Test {
protected:
    // Declared before the profile, so the temporary registry is in place first and is torn down
    // last.
    tx::test::TempRegistry reg;
    Profile profile{u"Tarvex", u"Vistel"};
};

TEST_F(ProfileTest, IntegersAndStringsBySectionUnderTheApplicationKey) {
    EXPECT_EQ(profile.GetInt(u"Main Window", u"x", 10), 10);
    EXPECT_EQ(profile.GetString(u"Paths", u"Open File", u"none"), u"none");
    ASSERT_TRUE(profile.WriteInt(u"Main Window", u"State", -1));
    ASSERT_TRUE(profile.WriteString(u"Paths", u"Open File", u"/home/u/项目"));
    // Section and entry names match regardless of letter case.
    EXPECT_EQ(profile.GetInt(u"main window", u"STATE", 0), -1);
    EXPECT_EQ(profile.GetString(u"Paths", u"Open File"), u"/home/u/项目");

    DWORD raw = 0;
    ASSERT_EQ(
        RegGetDword(HKEY_CURRENT_USER, u"Software\\Tarvex\\Vistel\\Main Window", u"State", &raw),
        ERROR_SUCCESS);
    // A negative integer is stored as its 32-bit pattern, so -1 appears as 0xFFFFFFFF.
    EXPECT_EQ(raw, 0xFFFFFFFFu);
    // An entry of the other type reads as the default.
    EXPECT_EQ(profile.GetInt(u"Paths", u"Open File", 5), 5);
    EXPECT_EQ(profile.GetString(u"Main Window", u"State", u"d"), u"d");

    ASSERT_TRUE(profile.DeleteEntry(u"Paths", u"Open File"));
    EXPECT_EQ(profile.GetString(u"Paths", u"Open File", u"gone"), u"gone");
    // Deleting something that does not exist counts as success.
    EXPECT_TRUE(profile.DeleteEntry(u"Nowhere", u"x"));
    ASSERT_TRUE(profile.DeleteSection(u"Main Window"));
    EXPECT_EQ(profile.GetInt(u"Main Window", u"State", 3), 3);
}

TEST_F(ProfileTest, RecentFilesMoveToTopAndKeepN) {
    // With room for four, the fifth file added pushes out the oldest, a.scd.
    RecentFileList list(4);
    for (auto* f : {u"/p/a.scd", u"/p/b.scd", u"/p/c.scd", u"/p/d.scd", u"/p/e.scd"})
        list.Add(f);
    EXPECT_EQ(list.entries(),
              (std::vector<std::u16string>{u"/p/e.scd", u"/p/d.scd", u"/p/c.scd", u"/p/b.scd"}));
    list.Add(u"/P/C.SCD");  // the same file in other letters moves to the top, in its new form
    EXPECT_EQ(list.entries(),
              (std::vector<std::u16string>{u"/P/C.SCD", u"/p/e.scd", u"/p/d.scd", u"/p/b.scd"}));
    list.Add(u"");
    EXPECT_EQ(list.entries().size(), 4u);
    list.Remove(1);
    EXPECT_EQ(list[1], u"/p/d.scd");
    // An index past the end reads as an empty string.
    EXPECT_EQ(list[7], u"");

    ASSERT_TRUE(list.WriteList(profile));
    EXPECT_EQ(profile.GetString(u"Recent File List", u"File1"), u"/P/C.SCD");
    EXPECT_EQ(profile.GetString(u"Recent File List", u"File3"), u"/p/b.scd");
    // Entries are numbered from 1, so three files fill File1 to File3 and File4 is not written.
    EXPECT_EQ(profile.GetString(u"Recent File List", u"File4", u"-"), u"-");

    RecentFileList again(4);
    again.ReadList(profile);
    EXPECT_EQ(again.entries(), list.entries());

    // Rewriting a shorter list leaves no stale entries behind.
    again.Clear();
    again.Add(u"/only.scd");
    ASSERT_TRUE(again.WriteList(profile));
    RecentFileList third(4);
    third.ReadList(profile);
    EXPECT_EQ(third.entries(), std::vector<std::u16string>{u"/only.scd"});
}

TEST_F(ProfileTest, MachineCopyOfTheList) {
    // With an explicit root the path is used as given, without a Software prefix being added.
    Profile machine(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Tarvex");
    RecentFileList list(4);
    list.Add(u"/x/demo.scd");
    ASSERT_TRUE(list.WriteList(machine));
    std::u16string s;
    ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Tarvex\\Recent File List",
                           u"File1", &s),
              ERROR_SUCCESS);
    EXPECT_EQ(s, u"/x/demo.scd");
}

}  // namespace
