// The rules below the test client's window: command enabling, item sorting, the event log store
// and the regional date and time texts.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "client/engine/strings.h"
#include "client/presenter/command_rules.h"
#include "client/presenter/event_log.h"
#include "client/presenter/item_sort.h"
#include "client/presenter/regional_format.h"

using namespace vistel;

namespace {

// --- command rules ---------------------------------------------------------------------------

TEST(CommandRules, MenuTextsAndPromptsFollowTheCommandOrder) {
    // The samples run from New to About, so a text table with an entry missing or out of place
    // before one of them gives a wrong ID there.
    EXPECT_EQ(MenuTextId(Command::New), kTextMenuNew);
    EXPECT_EQ(MenuTextId(Command::Connect), kTextMenuConnect);
    EXPECT_EQ(MenuTextId(Command::Async20Write), kTextMenuAsync20Write);
    EXPECT_EQ(MenuTextId(Command::About), kTextMenuAbout);
    EXPECT_EQ(PromptTextId(Command::SyncCacheRead), kTextPromptSyncCacheRead);
    // The three panes form a ring: Groups, Items, Events and back to Groups.
    EXPECT_EQ(NextPane(Pane::Groups), Pane::Items);
    EXPECT_EQ(NextPane(Pane::Items), Pane::Events);
    EXPECT_EQ(NextPane(Pane::Events), Pane::Groups);
}

// A group with the interfaces of a test: any non-null pointer enables a rule.
struct Fixture {
    // The server is declared before the group because the group is built with its address; members
    // are destroyed in reverse, so the group goes first while the server still exists.
    CVServer server;
    CVGroup group{&server};
    // Three interfaces are set and the others are left alone. The cases below rely on that gap:
    // CloneGroup and Async10CacheRead stay disabled because their interfaces are absent.
    Fixture() {
        // The rules only test the pointers; no call is ever made through them.
        group.syncIO.Attach(reinterpret_cast<IOPCSyncIO*>(&dummy));
        group.asyncIO2.Attach(reinterpret_cast<IOPCAsyncIO2*>(&dummy));
        group.itemMgt.Attach(reinterpret_cast<IOPCItemMgt*>(&dummy));
    }
    // Detach empties the pointers before the group's own destruction, so that no Release is ever
    // called through the address of an int.
    ~Fixture() {
        (void)group.syncIO.Detach();
        (void)group.asyncIO2.Detach();
        (void)group.itemMgt.Detach();
    }
    // Lends its address to the three interface pointers; its value is never read.
    int dummy = 0;
};

TEST(CommandRules, SelectionConnectionAndBusyDecide) {
    Fixture f;
    // The contexts are plain copies, but they point at the one server and the one group of the
    // fixture. A later change to f.server or f.group is therefore seen through every context that
    // refers to it.
    CommandContext none;
    CommandContext server;
    server.server = &f.server;
    CommandContext connected = server;
    // Set on the shared server, so the contexts named server and connected both see a connected
    // server in the table below.
    f.server.connected = true;
    CommandContext group;
    group.group = &f.group;
    group.pane = Pane::Items;
    group.selectedItems = 2;
    // Differs from the group context in the busy flag alone, so SyncCacheRead being enabled for
    // group and disabled for busy is the flag's effect.
    CommandContext busy = group;
    busy.busy = true;

    struct Case {
        Command command;
        const CommandContext* context;
        bool enabled;
    } cases[] = {
        {Command::New, &none, true},
        {Command::Save, &none, false},
        {Command::SaveAs, &none, false},
        {Command::NewServer, &none, true},
        {Command::NewGroup, &none, false},
        {Command::NewGroup, &server, true},
        {Command::NewItem, &server, false},
        {Command::NewItem, &group, true},
        {Command::Disconnect, &connected, true},
        {Command::Reconnect, &connected, true},
        {Command::Connect, &connected, false},
        {Command::CloneGroup, &group, false},  // no IOPCGroupStateMgt
        {Command::ExportCsv, &group, true},
        {Command::Copy, &group, true},
        {Command::Properties, &none, false},
        {Command::ClearMessages, &none, false},
        // Items: the group's interfaces and its notification kind ("OPC 2.0").
        {Command::SyncCacheRead, &group, true},
        {Command::SyncWrite, &group, true},
        {Command::SetActive, &group, true},
        {Command::Async20Read, &group, true},
        {Command::Async10CacheRead, &group, false},
        // While busy only the commands enabled always stay.
        {Command::SyncCacheRead, &busy, false},
        {Command::New, &busy, false},
        {Command::Exit, &busy, false},
        {Command::UpdateInterval, &busy, true},
        {Command::LogErrorsOnly, &busy, true},
        {Command::About, &busy, true},
    };
    // The loop has to run before updateNotification is changed further down: Async20Read is
    // expected to be enabled only with the notification kind the group starts with, and the
    // contexts read the group at the time of the call.
    for (const Case& c : cases)
        EXPECT_EQ(IsEnabled(c.command, *c.context), c.enabled)
            << "command " << static_cast<int>(c.command);

    // Only the number of selected items changes, from 2 to 0, and that alone disables both the
    // read and Copy.
    CommandContext noRows = group;
    noRows.selectedItems = 0;
    EXPECT_FALSE(IsEnabled(Command::SyncCacheRead, noRows));
    EXPECT_FALSE(IsEnabled(Command::Copy, noRows));
    // 1.0 notification: the 1.0 commands instead of the 2.0 ones (the group has no IOPCAsyncIO).
    f.group.updateNotification = kUpdateOpc10Time;
    // The asyncIO2 pointer is still attached, and the same context had this command enabled in the
    // table, so the notification kind by itself switches it off.
    EXPECT_FALSE(IsEnabled(Command::Async20Read, group));
    EXPECT_FALSE(IsEnabled(Command::Async10CacheRead, group));
    CommandContext modified = none;
    // Save and SaveAs were disabled for the empty context. Both fields are set together here, so
    // the test does not tell which of them each command needs.
    modified.modified = true;
    modified.serverCount = 1;
    EXPECT_TRUE(IsEnabled(Command::Save, modified));
    EXPECT_TRUE(IsEnabled(Command::SaveAs, modified));
    CommandContext log = none;
    // A single entry is enough to enable ClearMessages. LogErrorsOnly shows its check mark from
    // the flag, while ClearMessages is enabled but never checked here.
    log.logEntries = 1;
    log.logErrorsOnly = true;
    EXPECT_TRUE(IsEnabled(Command::ClearMessages, log));
    EXPECT_TRUE(IsChecked(Command::LogErrorsOnly, log));
    EXPECT_FALSE(IsChecked(Command::ClearMessages, log));
}

TEST(CommandRules, PasteFollowsTheClipboardAndTheSelection) {
    Fixture f;
    struct Case {
        // Printed when a row fails, since the loop reports no index.
        const char* where;
        Pane pane;
        bool server, group;
        // The three flags stand for server, group and item records, in that order. In the tree a
        // record goes one level below the selection: a server takes groups, a group takes items,
        // and with no selection only server records fit.
        ClipboardContent clipboard;
        bool enabled;
    } cases[] = {
        {"tree, server, server record", Pane::Groups, true, false, {true, false, false}, true},
        {"tree, server, group record", Pane::Groups, true, false, {false, true, false}, true},
        {"tree, server, item records", Pane::Groups, true, false, {false, false, true}, false},
        {"tree, group, item records", Pane::Groups, false, true, {false, false, true}, true},
        {"tree, group, group record", Pane::Groups, false, true, {false, true, false}, false},
        {"tree, group, server record", Pane::Groups, false, true, {true, false, false}, false},
        {"tree, nothing, server record", Pane::Groups, false, false, {true, false, false}, true},
        {"tree, nothing, group record", Pane::Groups, false, false, {false, true, false}, false},
        {"items, group, item records", Pane::Items, false, true, {false, false, true}, true},
        {"items, group, group record", Pane::Items, false, true, {false, true, false}, false},
        {"items, nothing, item records", Pane::Items, false, false, {false, false, true}, false},
    };
    for (const Case& c : cases) {
        // A fresh context for each row keeps the pane, selection and clipboard of one row from
        // reaching the next.
        CommandContext context;
        context.pane = c.pane;
        context.server = c.server ? &f.server : nullptr;
        context.group = c.group ? &f.group : nullptr;
        context.clipboard = c.clipboard;
        EXPECT_EQ(IsEnabled(Command::Paste, context), c.enabled) << c.where;
    }
}

// --- sorting ---------------------------------------------------------------------------------

ItemSortKey Key(const char16_t* id, const char16_t* value, DWORD count) {
    // Only the two texts and the count used by the comparisons are filled. Callers pass string
    // literals, which outlive the key however it holds them.
    ItemSortKey key;
    key.texts[kColumnItemId] = id;
    key.texts[kColumnValue] = value;
    key.updateCount = count;
    return key;
}

TEST(ItemSort, HeaderClicksToggleOrKeepTheOrder) {
    SortState s;
    s.HeaderClicked(kColumnValue);
    EXPECT_EQ(s.column, kColumnValue);
    EXPECT_EQ(s.order, 0);
    s.HeaderClicked(kColumnValue);
    EXPECT_EQ(s.order, 1);
    s.HeaderClicked(kColumnValue);
    EXPECT_EQ(s.order, 0);
    // This fourth click sets the order to 1 again, so the click on another column next can show
    // that the order is carried over and not reset to 0.
    s.HeaderClicked(kColumnValue);
    s.HeaderClicked(kColumnQuality);
    EXPECT_EQ(s.column, kColumnQuality);
    EXPECT_EQ(s.order, 1);
    // A column number of 9 is expected to be ignored, leaving the earlier choice in place.
    s.HeaderClicked(9);
    EXPECT_EQ(s.column, kColumnQuality);
}

TEST(ItemSort, ComparisonsByColumn) {
    // The classic locale keeps the expected order independent of the machine's language settings.
    Collator collator(std::locale::classic());
    SortState byCount{kColumnUpdateCount, 0};
    // Ascending by update count lists the most updates first; equal counts by item ID.
    EXPECT_LT(CompareItems(Key(u"B", u"", 9), Key(u"A", u"", 2), byCount, collator), 0);
    EXPECT_LT(CompareItems(Key(u"A", u"", 5), Key(u"B", u"", 5), byCount, collator), 0);
    SortState byCountDown{kColumnUpdateCount, 1};
    // The same keys as in the first comparison: order 1 turns the result round, so 9 updates now
    // come after 2.
    EXPECT_GT(CompareItems(Key(u"B", u"", 9), Key(u"A", u"", 2), byCountDown, collator), 0);
    SortState byValue{kColumnValue, 0};
    // The IDs Z and A would give the opposite sign, so the value text must decide first; the next
    // line has equal values and falls back to the ID.
    EXPECT_LT(CompareItems(Key(u"Z", u"1.5", 0), Key(u"A", u"2", 0), byValue, collator), 0);
    EXPECT_LT(CompareItems(Key(u"A", u"7", 0), Key(u"B", u"7", 0), byValue, collator), 0);
    // Case-sensitive: the texts differ.
    SortState byId{kColumnItemId, 0};
    // Tests only for a difference, so which letter case sorts first is left open.
    EXPECT_NE(CompareItems(Key(u"a", u"", 0), Key(u"A", u"", 0), byId, collator), 0);
    EXPECT_EQ(CompareItems(Key(u"A", u"", 1), Key(u"A", u"", 1), byId, collator), 0);
}

TEST(ItemSort, SortsItemsStablyByTheirTexts) {
    // Declared before the items because each of them keeps company with its address and is
    // destroyed before it.
    CVGroup group;
    std::vector<std::unique_ptr<CVItem>> owned;
    std::vector<CVItem*> items;
    // The IDs are in neither rising nor falling order, so both sorts below have to move something.
    for (const char16_t* id : {u"Tag.C", u"Tag.A", u"Tag.B"}) {
        owned.push_back(std::make_unique<CVItem>(&group));
        owned.back()->itemID = id;
        items.push_back(owned.back().get());
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    // The indexes mean creation order, so the updates must come before the first SortItems, which
    // rearranges the pointers in items. The vector owned keeps its order and the ownership.
    for (int i = 0; i < 3; ++i)
        items[2]->Update(v, OPC_QUALITY_GOOD);  // Tag.B: 3 updates
    items[0]->Update(v, OPC_QUALITY_GOOD);      // Tag.C: 1
    Collator collator(std::locale::classic());
    SortItems(&items, SortState{kColumnItemId, 1}, collator);
    EXPECT_EQ(items[0]->itemID, u"Tag.C");
    EXPECT_EQ(items[2]->itemID, u"Tag.A");
    // Order 0 puts the most updates first: Tag.B with 3, Tag.C with 1, then Tag.A, which got none.
    SortItems(&items, SortState{kColumnUpdateCount, 0}, collator);
    EXPECT_EQ(items[0]->itemID, u"Tag.B");
    EXPECT_EQ(items[1]->itemID, u"Tag.C");
    EXPECT_EQ(items[2]->itemID, u"Tag.A");
}

// --- event log -------------------------------------------------------------------------------

TEST(EventLog, KeepsTheNewest1024AndReportsWhatMoved) {
    EventLogStore log;
    for (int i = 0; i < 1024; ++i)
        log.Log(EventKind::Information, u"old");
    // Exactly 1024 entries fill the list without pushing any out. Logged entries wait until
    // TakePending moves them into the rows and reports the change.
    EventLogStore::Moved first = log.TakePending();
    EXPECT_EQ(first.removedFront, 0u);
    EXPECT_EQ(first.appended.size(), 1024u);
    log.Log(EventKind::Error, u"new");
    EventLogStore::Moved second = log.TakePending();
    // The 1025th entry costs the oldest row, so a view can delete one row at the top and append
    // one.
    EXPECT_EQ(second.removedFront, 1u);
    ASSERT_EQ(second.appended.size(), 1u);
    EXPECT_EQ(log.size(), 1024u);
    EXPECT_EQ(log.entries().back().text, u"new");
    EXPECT_EQ(log.entries().back().kind, EventKind::Error);
    // More pending than the list holds: only the newest 1024 reach the rows.
    for (int i = 0; i < 1500; ++i)
        log.Log(EventKind::Error, std::u16string(1, char16_t(u'A' + i % 26)));
    EventLogStore::Moved flood = log.TakePending();
    // removedFront counts rows that were in the list, not pending entries that never got there:
    // all 1024 old rows go, and the first 476 of the 1500 new entries appear in neither number.
    EXPECT_EQ(flood.removedFront, 1024u);
    EXPECT_EQ(flood.appended.size(), 1024u);
    EXPECT_EQ(log.size(), 1024u);
    EXPECT_EQ(flood.appended.back().text, log.entries().back().text);
    log.Clear();
    EXPECT_EQ(log.size(), 0u);
}

TEST(EventLog, ErrorsOnlyDropsInformationForGood) {
    EventLogStore log;
    log.SetErrorsOnly(true);
    log.Log(EventKind::Information, u"info");
    log.Log(EventKind::Error, u"error");
    // Switched off before TakePending on purpose: the information entry is still missing
    // afterwards, so the filter acts when an entry is logged, not when it is taken.
    log.SetErrorsOnly(false);
    EventLogStore::Moved moved = log.TakePending();
    // Stops the test here on a wrong count, because the next line indexes the first entry.
    ASSERT_EQ(moved.appended.size(), 1u);
    EXPECT_EQ(moved.appended[0].text, u"error");
}

TEST(EventLog, EntriesFromManyThreadsAllArrive) {
    EventLogStore log;
    std::vector<std::thread> threads;
    // Four threads with 200 entries each make 800, which is below the limit of 1024, so a smaller
    // result means lost entries and not trimming.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The threads share the log by reference and take no lock of their own; Log has to
            // cope with simultaneous calls.
            for (int i = 0; i < 200; ++i)
                log.Log(EventKind::Error, u"x");
        });
    // All threads must have ended before the entries are counted, and a std::thread destroyed
    // while joinable would terminate the program.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(log.TakePending().appended.size(), 800u);
}

// --- regional formats ------------------------------------------------------------------------

TEST(RegionalFormat, PatternsOfTheLocale) {
    // The patterns use strftime letters, but %k and %l are expected without a padding space: hour
    // 7 gives "7.05.04" and hour 13 gives "1:05:04 pm".
    struct Case {
        const char* date;
        const char* time;
        // Empty marker texts fall back to "am" and "pm". Hour 0 is shown as 12 with the first
        // marker, and noon as 12 with the second.
        const char* am;
        const char* pm;
        // Year, month, day, hour, minute, second and millisecond.
        LocalTime at;
        const char16_t* dateText;
        const char16_t* timeText;
    } cases[] = {
        {"%m/%d/%y", "%H:%M:%S", "", "", {2026, 3, 7, 9, 5, 4, 0}, u"03/07/26", u"09:05:04"},
        {"%d.%m.%Y", "%T", "", "", {2026, 3, 7, 9, 5, 4, 0}, u"07.03.2026", u"09:05:04"},
        {"%F", "%k.%M.%S", "", "", {2026, 12, 31, 7, 5, 4, 0}, u"2026-12-31", u"7.05.04"},
        {"%-d/%-m/%Y", "%r", "AM", "PM", {2026, 3, 7, 0, 5, 4, 0}, u"7/3/2026", u"12:05:04 AM"},
        {"%D", "%l:%M:%S %p", "", "", {2026, 3, 7, 13, 5, 4, 0}, u"03/07/26", u"1:05:04 pm"},
        {"%e/%m/%y",
         "%I:%M:%S %p",
         "vorm.",
         "nachm.",
         {2026, 3, 17, 12, 0, 0, 0},
         u"17/03/26",
         u"12:00:00 nachm."},
    };
    for (const Case& c : cases) {
        RegionalFormat f = RegionalFormatFromPatterns(c.date, c.time, c.am, c.pm);
        EXPECT_EQ(FormatDate(f, c.at), c.dateText) << c.date;
        EXPECT_EQ(FormatTime(f, c.at), c.timeText) << c.time;
    }
}

TEST(RegionalFormat, HalfSecondsRoundUpWithCarries) {
    RegionalFormat f;
    struct Case {
        // 499 milliseconds leave the second alone and 500 raise it. The carry runs through minutes
        // and hours, and 23:59:59.500 wraps to 00:00:00; the time text has no place for the new
        // day.
        LocalTime at;
        const char16_t* text;
    } cases[] = {
        {{2026, 1, 1, 10, 20, 30, 499}, u"10:20:30"}, {{2026, 1, 1, 10, 20, 30, 500}, u"10:20:31"},
        {{2026, 1, 1, 10, 20, 59, 700}, u"10:21:00"}, {{2026, 1, 1, 10, 59, 59, 500}, u"11:00:00"},
        {{2026, 1, 1, 23, 59, 59, 500}, u"00:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatTime(f, c.at), c.text);
    RegionalFormat twelve = RegionalFormatFromPatterns("%m/%d/%Y", "%I:%M:%S %p");
    // The marker has to be chosen after rounding: 11:59:59.600 becomes noon and so "pm", while
    // 23:59:59.600 becomes midnight and so "am".
    EXPECT_EQ(FormatTime(twelve, {2026, 1, 1, 11, 59, 59, 600}), u"12:00:00 pm");
    EXPECT_EQ(FormatTime(twelve, {2026, 1, 1, 23, 59, 59, 600}), u"12:00:00 am");
}

TEST(RegionalFormat, TextThatDoesNotFitShowsHashes) {
    RegionalFormat f;
    // Two separators of four characters and three two-digit numbers make 14 characters, too many
    // for the limit of 12. The result is 11 hashes, one fewer than the limit; without the third
    // argument the same date fits.
    f.dateSeparator = u" -- ";
    EXPECT_EQ(FormatDate(f, {2026, 1, 2}, 12), std::u16string(11, u'#'));
    EXPECT_EQ(FormatDate(f, {2026, 1, 2}), u"01 -- 02 -- 26");
    // The process locale gives a usable format (defaults where it says nothing).
    RegionalFormat process = ProcessRegionalFormat();
    // The text depends on the environment's locale, so only its presence can be checked.
    EXPECT_FALSE(FormatTime(process, {2026, 1, 1, 8, 0, 0, 0}).empty());
}

}  // namespace
