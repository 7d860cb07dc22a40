// The main window's command availability, its views' context menus, the tag list's
// double-click and drag and the tree's drop, from plain snapshots; and the snapshot read from
// a real document.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/availability.h"
#include "server/presenter/commands.h"

namespace {

// Every rule satisfied except write value, which needs monitoring on.
MainWindowState Permissive() {
    MainWindowState s;
    s.DocumentExists = true;
    s.CurrentDriverExists = true;
    s.LastCsvPathSet = true;
    // Above zero, so monitoring can start, and far below the limit, so tags can be added.
    s.TagTotal = 10;
    s.SelectionExists = true;
    s.CurrentTagExists = true;
    s.CurrentTagWritable = true;
    s.SelectedRowCount = 1;
    return s;
}

using Change = std::function<void(MainWindowState&)>;
// Each change breaks or sets one condition of the permissive state. A test case names one of them,
// or two through Both.
const Change kAsIs = [](MainWindowState&) {};
const Change kClient = [](MainWindowState& s) { s.ClientsConnected = true; };
const Change kMonitoring = [](MainWindowState& s) { s.Monitoring = true; };
// Replaces the whole state, so driver, selection, current tag and rows go together with the
// document.
const Change kNoDocument = [](MainWindowState& s) { s = MainWindowState{}; };
const Change kNoDriver = [](MainWindowState& s) { s.CurrentDriverExists = false; };
const Change kNoCsvPath = [](MainWindowState& s) { s.LastCsvPathSet = false; };
// The limit itself: at 65535 tags, adding and cloning are refused, while one tag fewer still
// allows them.
const Change kTagsFull = [](MainWindowState& s) { s.TagTotal = 65535; };
const Change kOneBelowFull = [](MainWindowState& s) { s.TagTotal = 65534; };
const Change kNoTags = [](MainWindowState& s) { s.TagTotal = 0; };
const Change kNoSelection = [](MainWindowState& s) { s.SelectionExists = false; };
// Concerns the tree's selection; kCurrentTagActive is its counterpart for the list's current tag.
const Change kSelectionActive = [](MainWindowState& s) { s.SelectionActiveCount = 1; };
const Change kNoCurrentTag = [](MainWindowState& s) { s.CurrentTagExists = false; };
const Change kCurrentTagActive = [](MainWindowState& s) { s.CurrentTagActiveCount = 2; };
const Change kReadOnly = [](MainWindowState& s) { s.CurrentTagWritable = false; };
const Change kNoRows = [](MainWindowState& s) { s.SelectedRowCount = 0; };
// Applies a first and b second. The order matters with kNoDocument, which would wipe out a change
// made before it. Both functions are copied into the result, so temporaries may be passed.
Change Both(Change a, Change b) {
    return [a, b](MainWindowState& s) {
        a(s);
        b(s);
    };
}

constexpr ActiveView kList = ActiveView::TagList;
constexpr ActiveView kTree = ActiveView::DeviceTree;

}  // namespace

// Every case starts from the permissive state, applies its change and asks for one command, so a
// wrong answer points to one rule. For instance, "add tag at the limit" raises the total from 10
// to 65535 and nothing else, and the command must turn off.
TEST(CommandAvailability, EachRuleOnAndOff) {
    struct Case {
        const char* what;
        UINT command;
        // The same command follows different rules in the two views. While monitoring, delete
        // works in the list but not in the tree, and properties work in the tree but not in the
        // list.
        ActiveView view;
        Change change;
        bool enabled;
    };
    // Some rows guard less obvious rules. Import and export work without a remembered CSV path,
    // but their repeat commands need one. Monitoring can still be switched off when no tags are
    // left, although it could not be switched on. Cloning in the list needs selected rows but no
    // tree selection, and in the tree the reverse. The recent files are a range of ids, and the
    // first id past it is unknown and so disabled.
    const Case cases[] = {
        {"new", ID_FILE_NEW, kList, kAsIs, true},
        {"new with a client", ID_FILE_NEW, kList, kClient, false},
        {"new while monitoring", ID_FILE_NEW, kList, kMonitoring, false},
        {"open", ID_FILE_OPEN, kList, kAsIs, true},
        {"open with a client", ID_FILE_OPEN, kList, kClient, false},
        {"open while monitoring", ID_FILE_OPEN, kList, kMonitoring, false},
        {"open without a document", ID_FILE_OPEN, kList, kNoDocument, true},
        {"recent file as open", ID_FILE_MRU_FILE1 + 3, kList, kAsIs, true},
        {"recent file with a client", ID_FILE_MRU_FILE1, kList, kClient, false},
        {"recent file while monitoring", ID_FILE_MRU_FILE1 + 1, kList, kMonitoring, false},
        {"save", ID_FILE_SAVE, kList, kAsIs, true},
        {"save without a document", ID_FILE_SAVE_AS, kList, kNoDocument, false},
        {"import", ID_FILE_IMPORT_CSV, kList, kAsIs, true},
        {"import with a client", ID_FILE_IMPORT_CSV, kList, kClient, false},
        {"import while monitoring", ID_FILE_IMPORT_CSV, kList, kMonitoring, false},
        {"import without a document", ID_FILE_IMPORT_CSV, kList, kNoDocument, false},
        {"import without a CSV path", ID_FILE_IMPORT_CSV, kList, kNoCsvPath, true},
        {"re-import", ID_FILE_REIMPORT_CSV, kList, kAsIs, true},
        {"re-import without a CSV path", ID_FILE_REIMPORT_CSV, kList, kNoCsvPath, false},
        {"re-import with a client", ID_FILE_REIMPORT_CSV, kList, kClient, false},
        {"re-import while monitoring", ID_FILE_REIMPORT_CSV, kList, kMonitoring, false},
        {"export with a client", ID_FILE_EXPORT_CSV, kList, Both(kClient, kMonitoring), true},
        {"export without a driver", ID_FILE_EXPORT_CSV, kList, kNoDriver, false},
        {"export without a CSV path", ID_FILE_EXPORT_CSV, kList, kNoCsvPath, true},
        {"re-export", ID_FILE_REEXPORT_CSV, kList, kAsIs, true},
        {"re-export without a CSV path", ID_FILE_REEXPORT_CSV, kList, kNoCsvPath, false},
        {"re-export without a driver", ID_FILE_REEXPORT_CSV, kList, kNoDriver, false},
        {"add driver with a client", ID_ADD_DRIVER, kList, kClient, true},
        {"add driver while monitoring", ID_ADD_DRIVER, kList, kMonitoring, false},
        {"add driver without a document", ID_ADD_DRIVER, kList, kNoDocument, false},
        {"add device below the limit", ID_ADD_DEVICE, kList, kOneBelowFull, true},
        {"add device at the limit", ID_ADD_DEVICE, kList, kTagsFull, false},
        {"add device without a driver", ID_ADD_DEVICE, kList, kNoDriver, false},
        {"add group", ID_ADD_GROUP, kTree, kOneBelowFull, true},
        {"add group at the limit", ID_ADD_GROUP, kTree, kTagsFull, false},
        {"add group without a selection", ID_ADD_GROUP, kTree, kNoSelection, false},
        {"add tag while monitoring", ID_ADD_TAG, kList, kMonitoring, true},
        {"add tag at the limit", ID_ADD_TAG, kList, kTagsFull, false},
        {"add tag without a selection", ID_ADD_TAG, kList, kNoSelection, false},
        {"monitor with tags", ID_MONITOR, kList, kAsIs, true},
        {"monitor without tags", ID_MONITOR, kList, kNoTags, false},
        {"monitor on after the last tag went", ID_MONITOR, kList, Both(kNoTags, kMonitoring), true},
        {"monitor without a document", ID_MONITOR, kList, kNoDocument, false},

        {"list properties", ID_PROPERTIES, kList, kAsIs, true},
        {"list properties of a tag in use", ID_PROPERTIES, kList, kCurrentTagActive, false},
        {"list properties while monitoring", ID_PROPERTIES, kList, kMonitoring, false},
        {"list properties without a current tag", ID_PROPERTIES, kList, kNoCurrentTag, false},
        {"list delete while monitoring", ID_EDIT_DELETE, kList, kMonitoring, true},
        {"list delete of a tag in use", ID_EDIT_DELETE, kList, kCurrentTagActive, false},
        {"list delete without a current tag", ID_EDIT_DELETE, kList, kNoCurrentTag, false},
        {"list clone below the limit", ID_EDIT_CLONE, kList, kOneBelowFull, true},
        {"list clone at the limit", ID_EDIT_CLONE, kList, kTagsFull, false},
        {"list clone without selected rows", ID_EDIT_CLONE, kList, kNoRows, false},
        {"list clone without a tree selection", ID_EDIT_CLONE, kList, kNoSelection, true},
        {"multi-copy", ID_MULTI_COPY, kList, kOneBelowFull, true},
        {"multi-copy at the limit", ID_MULTI_COPY, kList, kTagsFull, false},
        {"multi-copy without selected rows", ID_MULTI_COPY, kList, kNoRows, false},
        {"multi-copy from the tree", ID_MULTI_COPY, kTree, kAsIs, false},
        {"write value while monitoring", ID_WRITE_VALUE, kList, kMonitoring, true},
        {"write value without monitoring", ID_WRITE_VALUE, kList, kAsIs, false},
        {"write value to a read-only tag", ID_WRITE_VALUE, kList, Both(kMonitoring, kReadOnly),
         false},
        {"write value without a current tag", ID_WRITE_VALUE, kList,
         Both(kMonitoring, kNoCurrentTag), false},
        {"write value from the tree", ID_WRITE_VALUE, kTree, kMonitoring, false},

        {"tree properties while monitoring", ID_PROPERTIES, kTree, kMonitoring, true},
        {"tree properties of a selection in use", ID_PROPERTIES, kTree, kSelectionActive, false},
        {"tree properties without a selection", ID_PROPERTIES, kTree, kNoSelection, false},
        {"tree properties without a current tag", ID_PROPERTIES, kTree, kNoCurrentTag, true},
        {"tree delete", ID_EDIT_DELETE, kTree, kAsIs, true},
        {"tree delete of a selection in use", ID_EDIT_DELETE, kTree, kSelectionActive, false},
        {"tree delete while monitoring", ID_EDIT_DELETE, kTree, kMonitoring, false},
        {"tree delete without a selection", ID_EDIT_DELETE, kTree, kNoSelection, false},
        {"tree clone without selected rows", ID_EDIT_CLONE, kTree, kNoRows, true},
        {"tree clone at the limit", ID_EDIT_CLONE, kTree, kTagsFull, false},
        {"tree clone without a selection", ID_EDIT_CLONE, kTree, kNoSelection, false},

        {"unknown command", 57637, kList, kAsIs, false},
        {"separator", ID_SEPARATOR, kList, kAsIs, false},
        {"past the recent files", ID_FILE_MRU_FILE1 + ID_FILE_MRU_COUNT, kList, kAsIs, false},
    };
    for (const Case& c : cases) {
        // A fresh state per row, so no change leaks into the next one.
        MainWindowState state = Permissive();
        c.change(state);
        EXPECT_EQ(GetCommandState(c.command, state, c.view).Enabled, c.enabled) << c.what;
    }
}

// Asks for each command at both extremes: an empty state without a document, and a full one with
// clients and monitoring on. The view differs as well, so neither may influence the answer.
TEST(CommandAvailability, ToolsAndExitAreAlwaysAvailable) {
    for (UINT command :
         {ID_APP_EXIT, ID_VIEW_STATUS_BAR, ID_LANGUAGE, ID_REGISTER_SERVER, ID_UNREGISTER_SERVER,
          ID_DCOM_CONFIG, ID_TEST_CLIENT, ID_PING, ID_HELP_DOCUMENT, ID_APP_ABOUT,
          ID_COMPLIANCE_REPORT, ID_TRAY_ABOUT, ID_TRAY_EXIT}) {
        MainWindowState busy = Permissive();
        busy.ClientsConnected = busy.Monitoring = true;
        EXPECT_EQ(GetCommandState(command, MainWindowState{}, kTree), (CommandState{true, false}))
            << command;
        EXPECT_EQ(GetCommandState(command, busy, kList), (CommandState{true, false})) << command;
    }
}

// The check mark follows the monitoring flag alone. The other two commands are asked while
// monitoring is on, which is when a mark set by mistake would show.
TEST(CommandAvailability, OnlyMonitorIsCheckedAndOnlyWhileMonitoring) {
    MainWindowState state = Permissive();
    EXPECT_EQ(GetCommandState(ID_MONITOR, state, kList), (CommandState{true, false}));
    state.Monitoring = true;
    EXPECT_EQ(GetCommandState(ID_MONITOR, state, kList), (CommandState{true, true}));
    EXPECT_FALSE(GetCommandState(ID_WRITE_VALUE, state, kList).Checked);
    EXPECT_FALSE(GetCommandState(ID_VIEW_STATUS_BAR, state, kList).Checked);
}

// The comparison covers the order of the ids and the place of each separator as well as the set of
// commands. With false, the list's menu shrinks to adding a tag and monitoring, and the tree's to
// adding a driver.
TEST(ContextMenus, TagListAndDeviceTree) {
    const UINT S = ID_SEPARATOR;
    EXPECT_EQ(TagListContextMenu(true),
              (std::vector<UINT>{ID_ADD_TAG, S, ID_MULTI_COPY, S, ID_EDIT_CLONE, ID_EDIT_DELETE, S,
                                 ID_PROPERTIES, S, ID_WRITE_VALUE, S, ID_MONITOR}));
    EXPECT_EQ(TagListContextMenu(false), (std::vector<UINT>{ID_ADD_TAG, S, ID_MONITOR}));
    EXPECT_EQ(DeviceTreeContextMenu(true),
              (std::vector<UINT>{ID_ADD_GROUP, S, ID_ADD_TAG, S, ID_EDIT_CLONE, ID_EDIT_DELETE, S,
                                 ID_PROPERTIES, S, ID_MONITOR}));
    EXPECT_EQ(DeviceTreeContextMenu(false), (std::vector<UINT>{ID_ADD_DRIVER}));
}

// The two decisions look at different things: the double-click at the current tag, the drag at the
// selected rows. So a state without a current tag can still allow a drag, and one without selected
// rows still opens the properties.
TEST(TagListMouse, DoubleClickAndDrag) {
    struct Case {
        const char* what;
        Change change;
        TagDoubleClick doubleClick;
        bool canDrag;
    };
    // While monitoring is off, a read-only tag opens its properties like any other. Only with
    // monitoring on does writability choose between the write dialog and the message.
    const Case cases[] = {
        {"monitoring off", kAsIs, TagDoubleClick::Properties, true},
        {"monitoring off, read-only", kReadOnly, TagDoubleClick::Properties, true},
        {"monitoring on, writable", kMonitoring, TagDoubleClick::WriteValue, true},
        {"monitoring on, read-only", Both(kMonitoring, kReadOnly), TagDoubleClick::ReadOnlyMessage,
         true},
        {"no current tag", Both(kMonitoring, kNoCurrentTag), TagDoubleClick::Nothing, true},
        {"no selected rows", kNoRows, TagDoubleClick::Properties, false},
        {"a selected tag in use", [](MainWindowState& s) { s.AnySelectedTagActive = true; },
         TagDoubleClick::Properties, false},
    };
    for (const Case& c : cases) {
        MainWindowState state = Permissive();
        c.change(state);
        EXPECT_EQ(DecideTagDoubleClick(state), c.doubleClick) << c.what;
        EXPECT_EQ(CanDragTags(state), c.canDrag) << c.what;
    }
}

// Tag data, an item under the pointer, a document, no clients and no monitoring are all needed.
// Only when they hold does Ctrl choose between copy and move.
TEST(DeviceTreeDrop, AcceptsTagDataOverAnItemOfAnIdleProject) {
    struct Case {
        const char* what;
        Change change;
        bool hasTagData, overItem, ctrl;
        DropEffect effect;
    };
    // Two of the refused cases hold Ctrl down, which shows that the key cannot turn a refusal into
    // a copy.
    const Case cases[] = {
        {"move", kAsIs, true, true, false, DropEffect::Move},
        {"copy with Ctrl", kAsIs, true, true, true, DropEffect::Copy},
        {"other data", kAsIs, false, true, false, DropEffect::None},
        {"beside the items", kAsIs, true, false, true, DropEffect::None},
        {"a client is connected", kClient, true, true, false, DropEffect::None},
        {"monitoring", kMonitoring, true, true, true, DropEffect::None},
        {"no document", kNoDocument, true, true, false, DropEffect::None},
    };
    for (const Case& c : cases) {
        MainWindowState state = Permissive();
        c.change(state);
        EXPECT_EQ(DecideTreeDrop(state, c.hasTagData, c.overItem, c.ctrl), c.effect) << c.what;
    }
}

namespace {

// Stands in for the OPC side and reports as many clients as the test has set, so no real
// connection is needed.
class CountingPublisher : public TagPublisher {
public:
    DWORD NumberOfClientConnections() override { return clients; }
    DWORD clients = 0;
};

// Gives each test its own document and a controllable client count. The publisher is registered
// globally by address, so it must be unregistered before the fixture goes away.
class ReadStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tag total is shared by the whole process, so a count left by an earlier test would
        // spoil the comparisons here.
        TagTotal.Reset();
        model_services::SetPublisher(&publisher);
    }
    void TearDown() override {
        // The document goes while the publisher is still registered, in case its destruction calls
        // on it. The total is reset last, so it ends at zero whatever the document's removal did
        // to it.
        doc.reset();
        model_services::SetPublisher(nullptr);
        TagTotal.Reset();
    }

    // Returns a borrowed pointer; the document owns the tag after a successful add.
    OTag* AddTag(OTagGroup& group, const char* name, BOOL writable) {
        auto tag = std::make_unique<OTag>();
        tag->SetName(name);
        tag->Writable = writable;
        // Taken before the add, since the unique_ptr is passed by reference and may be emptied.
        OTag* raw = tag.get();
        // EXPECT is used because an ASSERT returns without a value, which does not compile in a
        // function that returns a pointer.
        EXPECT_TRUE(doc->AddTag(tag, group));
        return raw;
    }

    CountingPublisher publisher;
    std::unique_ptr<CDoc> doc = std::make_unique<CDoc>();
};

}  // namespace

TEST_F(ReadStateTest, WithoutADocumentOnlyTheTagTotalIsRead) {
    // The last argument says that a CSV path is remembered, yet the state must report none,
    // because there is no document to use it with.
    MainWindowState state = ReadMainWindowState(nullptr, nullptr, {}, true);
    EXPECT_FALSE(state.DocumentExists);
    EXPECT_FALSE(state.LastCsvPathSet);
    EXPECT_FALSE(state.SelectionExists);
    // Opening needs no document, whereas importing works on an existing one.
    EXPECT_TRUE(GetCommandState(ID_FILE_OPEN, state, kTree).Enabled);
    EXPECT_FALSE(GetCommandState(ID_FILE_IMPORT_CSV, state, kTree).Enabled);
}

// Takes three snapshots of one document: with nothing selected, with a selection and client use,
// and with the tag in use as the current one.
TEST_F(ReadStateTest, ReadsTheDocumentTheSelectionAndTheTags) {
    auto device = std::make_unique<ODevice>();
    device->SetName("Boiler");
    ODevice* boiler = doc->AppendDevice(std::move(device));
    ASSERT_NE(boiler, nullptr);
    OTag* level = AddTag(*boiler, "Level", TRUE);
    OTag* alarm = AddTag(*boiler, "Alarm", FALSE);

    MainWindowState empty = ReadMainWindowState(doc.get(), nullptr, {}, false);
    EXPECT_TRUE(empty.DocumentExists);
    EXPECT_FALSE(empty.ClientsConnected);
    EXPECT_FALSE(empty.Monitoring);
    // The device was added without a driver, so a document with devices can still lack a current
    // driver.
    EXPECT_FALSE(empty.CurrentDriverExists);
    // Both tags count although neither the tree nor the list has a selection.
    EXPECT_EQ(empty.TagTotal, 2);
    EXPECT_FALSE(empty.CurrentTagExists);
    EXPECT_EQ(empty.SelectedRowCount, 0);

    // Selects the device and not a tag, so the active count read below has to come from the tags
    // under it.
    doc->Selection = boiler;
    doc->Monitoring = TRUE;
    publisher.clients = 2;
    alarm->AddActiveRef();  // a client item on Alarm
    // Level is the current tag, and both tags are selected rows. This separates the checks on the
    // current tag from those on the whole selection.
    MainWindowState state = ReadMainWindowState(doc.get(), level, {level, alarm}, true);
    EXPECT_TRUE(state.ClientsConnected);
    EXPECT_TRUE(state.Monitoring);
    EXPECT_TRUE(state.LastCsvPathSet);
    EXPECT_TRUE(state.SelectionExists);
    // The one reference on Alarm shows up at the device that contains it.
    EXPECT_EQ(state.SelectionActiveCount, 1);
    EXPECT_TRUE(state.CurrentTagExists);
    // Level itself has no client item, although the selection around it is in use.
    EXPECT_EQ(state.CurrentTagActiveCount, 0);
    EXPECT_TRUE(state.CurrentTagWritable);
    EXPECT_EQ(state.SelectedRowCount, 2);
    EXPECT_TRUE(state.AnySelectedTagActive);
    // Alarm is among the selected rows and in use, which is enough to block the drag.
    EXPECT_FALSE(CanDragTags(state));
    // The double-click considers only Level, which is writable, and monitoring is on.
    EXPECT_EQ(DecideTagDoubleClick(state), TagDoubleClick::WriteValue);
    // Both monitoring and the reference on Alarm forbid deleting from the tree here.
    EXPECT_FALSE(GetCommandState(ID_EDIT_DELETE, state, kTree).Enabled);

    // Now the tag in use is the current one, so the count of 1 belongs to the tag itself and its
    // missing write permission decides the double-click.
    MainWindowState onAlarm = ReadMainWindowState(doc.get(), alarm, {alarm}, true);
    EXPECT_EQ(onAlarm.CurrentTagActiveCount, 1);
    EXPECT_FALSE(onAlarm.CurrentTagWritable);
    EXPECT_EQ(DecideTagDoubleClick(onAlarm), TagDoubleClick::ReadOnlyMessage);

    // Undoes the changes before TearDown, so the document is destroyed with no reference held,
    // monitoring off and no selection pointing into it.
    alarm->ReleaseActiveRef();
    doc->Monitoring = FALSE;
    doc->Selection = nullptr;
}

// A driver worker holds ModelLock through a whole poll step; menu updates must not wait for it.
TEST_F(ReadStateTest, DoesNotWaitForAWorkerHoldingTheModelLock) {
    auto device = std::make_unique<ODevice>();
    device->SetName("Pump");
    // The document is complete before the worker starts, so nothing here changes it while another
    // thread reads.
    doc->Selection = doc->AppendDevice(std::move(device));

    // The first promise reports that the worker has the lock, and the second tells it to let go.
    // The worker refers to both by reference, so it must be joined before they go out of scope.
    std::promise<void> locked, release;
    std::thread worker([&] {
        std::lock_guard guard(ModelLock());
        locked.set_value();
        release.get_future().wait();
    });
    // Without this wait the read could finish before the lock is taken, and the test would prove
    // nothing.
    locked.get_future().wait();
    // Runs on its own thread, so a read that blocks shows up as a timeout instead of hanging the
    // test. The async policy is needed, because a deferred call would not start until get().
    auto read = std::async(std::launch::async,
                           [&] { return ReadMainWindowState(doc.get(), nullptr, {}, false); });
    // Only the outcome is kept at this point; it is checked after the worker has been released and
    // joined.
    bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Comes before any check. Leaving the test earlier would destroy a running thread, which ends
    // the process, and the future would wait for a read that is still blocked.
    release.set_value();
    worker.join();
    EXPECT_TRUE(answered);
    // By now the lock is free, so get() returns even if the read had been waiting for it.
    EXPECT_TRUE(read.get().SelectionExists);
    doc->Selection = nullptr;
}
