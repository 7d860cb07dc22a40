// The engine against the real toolkit in another process (the test host, started by local-server
// activation): connect by ProgID and by host, groups in 2.0 and 1.0 modes, data arriving,
// reads and writes with their completions, clone, shutdown requests, group removal with and
// without force, status, browsing, properties, server lists, background operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "client/engine/engine.h"
#include "client/engine/server_data.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/types/codepage.h"
#include "tests/client/engine/host_fixture.h"
#include "tests/client/engine/recording_host.h"

using namespace vistel;
using vistel::test::RecordingHost;
using vistel::test::WaitFor;

namespace {

// Drives the engine's document, server, group and item objects against a host process and checks
// three things: the state left on the objects, the log lines, and the recorded completions or
// observer calls. The fixture gives every test fresh registry hives, a recording host and a
// document with one listed but unconnected server. A test usually connects, adds a group, adds
// items, then performs one kind of operation. Data and asynchronous answers come on other threads,
// so tests poll with WaitFor before they compare. Log counts are substring counts since the last
// Clear, which makes the exact wording of the searched text matter.
std::string U8Text(const std::u16string& s) {
    return WideToUtf8(s);
}

// The member order carries the lifetimes. env is built first, so the environment variables and
// registry keys exist before COM is initialised or a server is activated. Destruction runs in
// reverse: the document goes while the recording host is still installed, and env kills the
// processes last.
class ClientServer : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        tx::remoting::RegisterOpcInterfaces();
        auto made = std::make_unique<CVServer>();
        made->progID = vistel::test::kTestHostProgId;
        // With false the server is only listed, so each test decides when and how to connect. The
        // document owns the object; server is a plain pointer to it and dangles once the document
        // removes it.
        server = doc.AddServer(std::move(made), false);
    }
    void TearDown() override {
        host.Release();  // a worker a failed test left waiting
        // Printed before doc.Clear, so the log shows the state at the failure without the lines of
        // the cleanup.
        if (HasFailure())
            for (const auto& l : host.lines())
                std::printf("LOG %s\n", l.c_str());
        // The document is emptied before CoUninitialize, because COM pointers have to be released
        // while COM is still initialised on the thread.
        doc.Clear();
        CoUninitialize();
    }
    static std::unique_ptr<CVGroup> NewGroup(const char16_t* name,
                                             DWORD notification = kUpdateOpc20) {
        // Rate, active flag and locale keep the defaults of CVGroup.
        // GroupsEnumeratedByNameAndByObjectAndFoundByName relies on them when it expects 100,
        // active and 1033.
        auto g = std::make_unique<CVGroup>();
        g->name = name;
        g->updateNotification = notification;
        return g;
    }
    // A group on the server, created there.
    CVGroup* AddGroup(const char16_t* name, DWORD notification = kUpdateOpc20) {
        return server->AddGroup(NewGroup(name, notification));
    }
    static std::vector<std::unique_ptr<CVItem>> NewItems(
        std::initializer_list<const char16_t*> ids) {
        std::vector<std::unique_ptr<CVItem>> items;
        for (const char16_t* id : ids) {
            auto item = std::make_unique<CVItem>();
            item->itemID = id;
            item->active = true;
            items.push_back(std::move(item));
        }
        return items;
    }
    std::vector<CVItem*> AddItems(CVGroup* g, std::initializer_list<const char16_t*> ids) {
        // Works in two steps: InsertItems hands the objects to the group's list and returns plain
        // pointers in the order of ids, then AddItems adds them on the server. An ID the server
        // refuses stays in the list with valid false, so items[i] matches ids[i] either way.
        std::vector<CVItem*> items = g->InsertItems(NewItems(ids));
        g->AddItems(items);
        return items;
    }
    // The completion of this kind and transaction, once it arrived.
    RecordingHost::Completion AwaitCompletion(const std::string& kind, DWORD transaction) {
        // RecordingHost keeps completions, so one that arrived before this call is found as well.
        // After a timeout the test goes on with an empty Completion, since a fatal ASSERT cannot
        // be used in a function that returns a value.
        RecordingHost::Completion c;
        EXPECT_TRUE(WaitFor([&] { return host.FindCompletion(kind, transaction, &c); }))
            << kind << " " << transaction;
        return c;
    }

    vistel::test::HostEnvironment env;
    RecordingHost host;
    CVDocument doc;
    CVServer* server = nullptr;
};

TEST_F(ClientServer, UnknownProgIdLogs16001) {
    server->progID = u"No.Such.Server.1";
    EXPECT_FALSE(server->Connect());
    EXPECT_FALSE(server->connected);
    // The "E " prefix makes the test demand an error event, not just the text. The trailing space
    // is part of the match.
    EXPECT_EQ(host.Count("E Failed to obtain a valid CLSID for server 'No.Such.Server.1'. "), 1);
}

// Follows one group through its whole life: connect, subscribe, deactivate an item, disconnect and
// connect again. The CVGroup and CVItem objects are the same throughout; their valid flags tell
// whether the server currently knows them.
TEST_F(ClientServer, ConnectAddItemsAndReceiveData20) {
    ASSERT_TRUE(server->Connect()) << ::testing::PrintToString(host.lines());
    EXPECT_TRUE(server->connected);
    EXPECT_TRUE(server->opcServer);
    EXPECT_EQ(host.Count("I Connected to server 'Vistel.TestHost.1'."), 1);
    EXPECT_TRUE(server->IsAlive());

    CVGroup* g = AddGroup(u"Fast");
    ASSERT_TRUE(g->valid) << ::testing::PrintToString(host.lines());
    EXPECT_TRUE(g->valid);
    EXPECT_EQ(g->updateNotification, kUpdateOpc20);
    EXPECT_TRUE(g->dataCallback);
    EXPECT_EQ(host.Count("Added group 'Fast' to 'Vistel.TestHost.1'."), 1);

    auto items = AddItems(g, {u"Dev1.Count", u"Dev1.Temp", u"Dev1.Missing"});
    EXPECT_TRUE(items[0]->valid);
    EXPECT_EQ(items[0]->dataType, VT_I4);
    EXPECT_EQ(items[1]->dataType, VT_R8);
    EXPECT_FALSE(items[2]->valid);
    EXPECT_EQ(U8Text(items[2]->QualityText()), "No Value");
    // The host publishes no Dev1.Missing, so the server answers C0040007, the unknown item ID
    // error. It fails alone: of three items, two are added.
    EXPECT_EQ(host.Count("Failed to add item 'Dev1.Missing' to group 'Fast' (HR -> C0040007)."), 1);
    EXPECT_EQ(host.Count("Added 2 items to group 'Fast'."), 1);

    // Subscription updates arrive on the data callback.
    ASSERT_TRUE(WaitFor([&] { return items[0]->updateCount() >= 2; }));
    EXPECT_EQ(U8Text(items[0]->QualityText()), "Good");
    EXPECT_NE(U8Text(items[0]->TimestampText()), "N/A");
    EXPECT_EQ(U8Text(items[1]->ValueText()), "21.5");

    // Inactive items stop updating; setting the same state again logs nothing.
    EXPECT_TRUE(g->SetActiveState({items[0]}, false));
    EXPECT_EQ(host.Count("Set active state '0' for 1 items on group 'Fast'."), 1);
    EXPECT_FALSE(g->SetActiveState({items[0]}, false));
    // The shorter text would match any further line for state 0, so a total of 1 shows that the
    // second call logged nothing.
    EXPECT_EQ(host.Count("Set active state '0'"), 1);

    // The group and its items stay in the client's lists, which is why g and items can still be
    // read below and why ConnectWithGroups can create them again.
    server->DisconnectWithGroups();
    EXPECT_FALSE(server->connected);
    EXPECT_FALSE(g->valid);
    EXPECT_FALSE(items[0]->valid);
    EXPECT_EQ(host.Count("Removed group 'Fast' from 'Vistel.TestHost.1'."), 1);
    EXPECT_EQ(host.Count("Disconnected from server 'Vistel.TestHost.1'."), 1);

    // Connect-with-groups creates the group and its items again.
    ASSERT_TRUE(server->ConnectWithGroups());
    EXPECT_TRUE(g->valid);
    EXPECT_TRUE(items[0]->valid);
    EXPECT_TRUE(items[1]->valid);
}

// SyncRead and SyncWrite return the number of items that succeeded, and the log line states the
// same number. Values are given as text and converted to the type of each item.
TEST_F(ClientServer, SyncReadsAndWrites) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = AddGroup(u"IO");
    ASSERT_TRUE(g->valid);
    auto items = AddItems(g, {u"Dev1.Temp", u"Dev1.Name", u"Dev1.Static", u"Dev1.Flag"});
    ASSERT_TRUE(g->syncIO);
    // The group's cache holds values once it has sampled its items.
    ASSERT_TRUE(WaitFor([&] {
        return std::all_of(items.begin(), items.end(),
                           [](CVItem* i) { return i->updateCount() > 0; });
    }));
    host.Clear();
    int ok = g->SyncRead(items, OPC_DS_CACHE);
    EXPECT_EQ(ok, 4) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(host.Count("Synchronous read from cache succeeded for 4 items on group 'IO'."), 1);
    EXPECT_EQ(U8Text(items[1]->ValueText()), "hello");
    EXPECT_EQ(U8Text(items[2]->ValueText()), "42");
    // A device read goes to the host's DeviceRead callback, which answers from the tag's stored
    // value.
    EXPECT_EQ(g->SyncRead(items, OPC_DS_DEVICE), 4);

    host.Clear();
    EXPECT_EQ(g->SyncWrite({items[0], items[1], items[3]}, {u"99.25", u"world", u"1"}), 3)
        << ::testing::PrintToString(host.lines());
    EXPECT_EQ(host.Count("Synchronous write succeeded for 3 items on group 'IO'."), 1);
    // A read-only item fails with its own error.
    EXPECT_EQ(g->SyncWrite({items[2]}, {u"7"}), 0);
    EXPECT_EQ(host.Count("Failed on item 'Dev1.Static' synchronous write for group 'IO'"), 1);
    // Reads from the device, since DeviceWrite stores a written value in the tag at once, whereas
    // the group's cache may still hold the earlier sample. All four reads succeed, and the three
    // written items show the new text.
    ASSERT_EQ(g->SyncRead(items, OPC_DS_DEVICE), 4);
    EXPECT_EQ(U8Text(items[0]->ValueText()), "99.25");
    EXPECT_EQ(U8Text(items[1]->ValueText()), "world");
    EXPECT_EQ(U8Text(items[3]->ValueText()), "1");
}

// A two-dimensional array is written as one bracket per row. The host's tag has 2 rows of 3, so
// "[1, 2, 3] [4, 5, 6]" fills all six elements, and reading it back shows that the second row
// arrived in its place.
TEST_F(ClientServer, ArrayWriteSendsBothRows) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = AddGroup(u"Arrays");
    ASSERT_TRUE(g->valid);
    auto items = AddItems(g, {u"Dev1.Arr"});
    ASSERT_TRUE(items[0]->valid);
    ASSERT_TRUE(g->syncIO);
    host.Clear();
    ASSERT_EQ(g->SyncRead(items, OPC_DS_DEVICE), 1);
    // SafeArrayCreate zero-fills the elements, so the first read gives six zeros.
    EXPECT_EQ(U8Text(items[0]->ValueText()), "[ 0, 0, 0 ] [ 0, 0, 0 ]");
    EXPECT_EQ(g->SyncWrite(items, {u"[1, 2, 3] [4, 5, 6]"}), 1);
    g->SyncRead(items, OPC_DS_DEVICE);
    EXPECT_EQ(U8Text(items[0]->ValueText()), "[ 1, 2, 3 ] [ 4, 5, 6 ]");
    // A VT_DATE target is not convertible: nothing is sent.
    auto* dated = items[0];
    VARIANT d;
    VariantInit(&d);
    d.vt = VT_DATE;
    // The host has no VT_DATE tag, so the client's own item is given such a value locally. The
    // write then finds no conversion for that type and returns 0 before it calls the server.
    dated->Update(d, 0xC0);
    EXPECT_EQ(g->SyncWrite(items, {u"1"}), 0);
    EXPECT_EQ(host.Count("Unable to map write data to variant data for item 'Dev1.Arr'."), 1);
}

// The log texts differ by one word. "Asynchronous 2.0 read transaction" is the line of the start,
// and "Asynchronous 2.0 transaction" is that of a finished read or refresh. A write uses
// "Asynchronous 2.0 write transaction" both when it starts and when it completes.
TEST_F(ClientServer, AsyncReadsRefreshesAndWrites20) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = AddGroup(u"Async");
    ASSERT_TRUE(g->valid);
    auto items = AddItems(g, {u"Dev1.Temp", u"Dev1.Static"});
    ASSERT_TRUE(g->asyncIO2);
    host.Clear();
    int accepted = g->AsyncRead20(items);
    EXPECT_EQ(accepted, 2) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(host.Count("Asynchronous 2.0 read transaction"), 1);
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 2.0 transaction") >= 1; }));
    EXPECT_TRUE(g->AsyncRefresh20(OPC_DS_CACHE));
    // The read's completion already counts as 1, so the refresh has arrived at 2.
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 2.0 transaction") >= 2; }));
    EXPECT_EQ(g->AsyncWrite20({items[0]}, {u"5.5"}), 1);
    // One line comes from the start and one from the completion, so 1 would show just that the
    // write was sent.
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 2.0 write transaction") >= 2; }));
}

// Runs both 1.0 stream kinds on one connection, with the first group still subscribed while the
// second is added. A 1.0 group gets its data through a data object connection, and a nonzero
// dataConnection shows that it was made.
TEST_F(ClientServer, Opc10GroupsReceiveStreams) {
    ASSERT_TRUE(server->Connect());
    for (DWORD kind : {kUpdateOpc10NoTime, kUpdateOpc10Time}) {
        CVGroup* g = AddGroup(kind ? u"Old1" : u"Old0", kind);
        ASSERT_TRUE(g->valid);
        EXPECT_EQ(g->updateNotification, kind);
        ASSERT_TRUE(g->dataObject);
        ASSERT_NE(g->dataConnection, 0u);
        auto items = AddItems(g, {u"Dev1.Count"});
        ASSERT_TRUE(WaitFor([&] { return items[0]->updateCount() >= 2; }));
        // Only the stream with time delivers a timestamp, so the flag has to follow the kind of
        // the group.
        EXPECT_EQ(items[0]->hasTimestamp(), kind == kUpdateOpc10Time);
    }
}

// The 1.0 calls need the data connection of the group for their answers, hence the check of
// dataConnection before the first call. Unlike AsyncRead20, AsyncRead10 takes the source to read
// from.
TEST_F(ClientServer, AsyncReadsRefreshesAndWrites10) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = AddGroup(u"Old", kUpdateOpc10Time);
    ASSERT_TRUE(g->valid);
    ASSERT_TRUE(g->asyncIO);
    ASSERT_NE(g->dataConnection, 0u);
    auto items = AddItems(g, {u"Dev1.Temp", u"Dev1.Static"});
    host.Clear();
    EXPECT_EQ(g->AsyncRead10(items, OPC_DS_DEVICE), 2) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(host.Count("Asynchronous 1.0 read transaction"), 1);
    EXPECT_EQ(host.Count("from device initiated for 2 items on group 'Old'."), 1);
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 1.0 transaction") >= 1; }));
    EXPECT_TRUE(g->AsyncRefresh10(OPC_DS_CACHE));
    EXPECT_EQ(host.Count("Asynchronous 1.0 refresh transaction"), 1);
    // The read's completion is the first match and the refresh's the second.
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 1.0 transaction") >= 2; }));
    // A write of a writable and a read-only item: the server refuses the read-only one at once.
    EXPECT_EQ(g->AsyncWrite10(items, {u"12.5", u"1"}), 1);
    EXPECT_EQ(host.Count("E Failed to add item 'Dev1.Static' to an asynchronous 1.0 write "
                         "transaction for group 'Old' (HR = C0040006)."),
              1);
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 1.0 write transaction") >= 2; }))
        << ::testing::PrintToString(host.lines());
    // The read and the refresh covered two items each, so this text matches the write's completion
    // alone.
    EXPECT_EQ(host.Count("completed for 1 items on group 'Old'"), 1);
    // Confirms on the host that the accepted half of the write took effect.
    ASSERT_EQ(g->SyncRead({items[0]}, OPC_DS_DEVICE), 1);
    EXPECT_EQ(U8Text(items[0]->ValueText()), "12.5");
}

// Takes the transaction ID out of the start line and out of the completion line and compares the
// two, so a log reader can pair them.
TEST_F(ClientServer, TransactionIdsMatchTheirCompletions) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = AddGroup(u"Ticks");
    ASSERT_TRUE(g->valid);
    auto items = AddItems(g, {u"Dev1.Static"});
    host.Clear();
    ASSERT_EQ(g->AsyncRead20(items), 1);
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 2.0 transaction") >= 1; }));
    auto lines = host.lines();
    std::string started, completed;
    for (const auto& l : lines) {
        // "transaction " is 12 characters long, so the ID starts 12 after the match and is cut at
        // 8 characters.
        if (l.find("read transaction") != std::string::npos)
            started = l.substr(l.find("transaction ") + 12, 8);
        // The start line has "read" between "2.0" and "transaction", so it does not match here.
        if (l.find("2.0 transaction") != std::string::npos)
            completed = l.substr(l.find("transaction ") + 12, 8);
    }
    // Without this check two empty strings would compare equal and the test would pass with no ID
    // found.
    EXPECT_EQ(started.size(), 8u);
    EXPECT_EQ(started, completed) << ::testing::PrintToString(lines);
}

// The clone is a second group on the server with its own handle and its own CVItem objects, listed
// in front of its source. All five items have to be valid in it, not just present.
TEST_F(ClientServer, CloneCarriesTheItems) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = AddGroup(u"Source");
    ASSERT_TRUE(g->valid);
    auto items =
        AddItems(g, {u"Dev1.Count", u"Dev1.Temp", u"Dev1.Flag", u"Dev1.Name", u"Dev1.Static"});
    CVGroup* clone = server->CloneGroup(g);
    ASSERT_NE(clone, nullptr) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(server->groups()[0], clone);
    EXPECT_EQ(clone->itemCount(), 5u);
    EXPECT_TRUE(clone->valid);
    EXPECT_FALSE(clone->name.empty());
    EXPECT_NE(clone->serverHandle, g->serverHandle);
    EXPECT_EQ(host.Count("Cloned group '" + U8Text(clone->name) +
                         "' from group 'Source' (5 items) on server 'Vistel.TestHost.1'."),
              1);
    for (CVItem* item : clone->items())
        EXPECT_TRUE(item->valid);
    // A clone starts inactive; once active, its items' updates reach the clone's objects.
    ASSERT_EQ(clone->ApplyProperties(clone->name, clone->updateRate, true, 0, 0.0f, 1033), S_OK);
    EXPECT_TRUE(clone->active);
    // Updates for the clone's items reach the clone's objects.
    CVItem* count = nullptr;
    // Searches by ID, so the test does not depend on the order of the items in the clone.
    for (CVItem* item : clone->items())
        if (item->itemID == u"Dev1.Count")
            count = item;
    ASSERT_NE(count, nullptr);
    ASSERT_TRUE(WaitFor([&] { return count->updateCount() >= 2; }));
}

// Covers the path from the host process to the test: the trigger file appears, the host sees it
// within about 100 ms and asks its clients to disconnect, and the engine calls PostServerShutdown.
// The request does not have to end the connection by itself; the test disconnects afterwards.
TEST_F(ClientServer, ShutdownRequestReachesTheHost) {
    ASSERT_TRUE(server->Connect());
    ASSERT_TRUE(server->shutdownSink);
    env.RequestShutdown();
    ASSERT_TRUE(WaitFor([&] { return !host.shutdowns().empty(); }));
    EXPECT_EQ(host.shutdowns().front(), server);
    // Counted without a wait, so the line has to be logged before PostServerShutdown is called.
    EXPECT_EQ(host.Count("Server 'Vistel.TestHost.1' requested shutdown, reason 'maintenance'."),
              1);
    server->DisconnectWithGroups();
    EXPECT_FALSE(server->connected);
}

// The second argument of RemoveGroup and of RemoveItems decides what happens to the client's
// objects. With false they leave the server but stay listed as not valid; with true they are
// destroyed as well.
TEST_F(ClientServer, RemoveGroupWithAndWithoutForce) {
    ASSERT_TRUE(server->Connect());
    CVGroup* a = AddGroup(u"Keep");
    auto force = NewGroup(u"Force");
    force->removalFlags = 1;
    CVGroup* b = server->AddGroup(std::move(force));
    ASSERT_TRUE(a->valid);
    ASSERT_TRUE(b->valid);
    AddItems(a, {u"Dev1.Count"});
    AddItems(b, {u"Dev1.Count"});
    server->RemoveGroup(a, false);
    EXPECT_FALSE(a->valid);
    EXPECT_EQ(server->groupCount(), 2u);
    // The group keeps its item, which lets CreateGroup and AddItems bring both back below.
    EXPECT_EQ(a->itemCount(), 1u);
    // From here b points to a destroyed group, so only the count is checked.
    server->RemoveGroup(b, true);
    EXPECT_EQ(server->groupCount(), 1u);
    EXPECT_EQ(host.Count("Removed group 'Keep' from 'Vistel.TestHost.1'."), 1);
    EXPECT_EQ(host.Count("Removed group 'Force' from 'Vistel.TestHost.1'."), 1);
    // Removing items: with the delete flag they go, without they stay not valid.
    ASSERT_TRUE(server->CreateGroup(a));
    std::vector<CVItem*> all = a->items();
    ASSERT_EQ(a->AddItems(all), 1);
    a->RemoveItems(all, false);
    EXPECT_EQ(a->itemCount(), 1u);
    EXPECT_FALSE(all[0]->valid);
    EXPECT_EQ(host.Count("Removed 1 items from group 'Keep'."), 1);
    a->AddItems(all);
    // The pointers in all dangle after this call, so nothing reads them again.
    a->RemoveItems(all, true);
    EXPECT_EQ(a->itemCount(), 0u);
}

// Checks who names a group and that new properties reach the client's object: after
// ApplyProperties the fields hold the new name, rate and active state.
TEST_F(ClientServer, GroupStateAndNames) {
    ASSERT_TRUE(server->Connect());
    auto unnamed = NewGroup(u"");
    unnamed->name = server->NameForNewGroup(u"");
    EXPECT_TRUE(unnamed->name.empty());  // a live server chooses the name
    CVGroup* g = server->AddGroup(std::move(unnamed));
    ASSERT_TRUE(g->valid);
    // The empty name was sent to the server, and the object now carries the name the server gave.
    EXPECT_FALSE(g->name.empty());
    ASSERT_EQ(g->ApplyProperties(u"Renamed", 500, false, 0, 0.0f, 1033), S_OK);
    EXPECT_EQ(U8Text(g->name), "Renamed");
    EXPECT_FALSE(g->active);
    EXPECT_EQ(g->updateRate, 500u);
    // Adding a group while disconnected keeps it, not valid, with 16008.
    server->DisconnectWithGroups();
    CVGroup* late = AddGroup(u"Late");
    EXPECT_FALSE(late->valid);
    EXPECT_EQ(host.Count("Failed to add group 'Late' to server 'Vistel.TestHost.1' (No "
                         "Connection)."),
              1);
    // New groups go to the front of the list, connected or not.
    EXPECT_EQ(server->groups()[0], late);
    // Creates every listed group, so the one added without a connection becomes valid now.
    ASSERT_TRUE(server->ConnectWithGroups());
    EXPECT_TRUE(late->valid);
}

// With remoteMachine set, the CLSID comes from the machine service at that address and not from
// the local registry. The fixture picks a free port for that service, so parallel tests do not
// meet.
TEST_F(ClientServer, ConnectByHostThroughTheMachineService) {
    server->remoteMachine = u"127.0.0.1";
    ASSERT_TRUE(server->Connect()) << ::testing::PrintToString(host.lines());
    CVGroup* g = AddGroup(u"Remote");
    ASSERT_TRUE(g->valid);
    auto items = AddItems(g, {u"Dev1.Count"});
    ASSERT_TRUE(WaitFor([&] { return items[0]->updateCount() >= 2; }));
    // An unknown ProgID on that host: no CLSID.
    CVServer other;
    other.progID = u"No.Such.1";
    other.remoteMachine = u"127.0.0.1";
    EXPECT_FALSE(other.Connect());
    EXPECT_EQ(host.Count("Failed to obtain a valid CLSID for server 'No.Such.1'."), 1);
}

// Each document operation returns true once it has been started and runs on a worker, so the
// results are checked after WaitIdle. The callback and the wait on its future show that a caller
// can also be told of the end.
TEST_F(ClientServer, BackgroundOperationsShowTheirCaptions) {
    std::promise<void> connected;
    ASSERT_TRUE(doc.ConnectServer(server, [&] { connected.set_value(); }));
    ASSERT_EQ(connected.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    doc.WaitIdle();
    EXPECT_TRUE(server->connected);
    CVGroup* g = AddGroup(u"Many");
    ASSERT_TRUE(g->valid);
    std::vector<std::unique_ptr<CVItem>> items;
    for (int i = 0; i < 65; ++i) {
        auto item = std::make_unique<CVItem>();
        // All 65 items name the same tag, and each is still added as an item of its own.
        item->itemID = u"Dev1.Count";
        items.push_back(std::move(item));
    }
    ASSERT_TRUE(doc.AddItems(g, std::move(items)));
    EXPECT_EQ(g->itemCount(), 65u);  // inserted at once, added by the worker
    doc.WaitIdle();
    EXPECT_EQ(host.Count("Added 65 items to group 'Many'."), 1);
    ASSERT_TRUE(doc.DisconnectServer(server));
    doc.WaitIdle();
    EXPECT_FALSE(server->connected);
    auto status = host.status();
    // Three operations ran, each setting its caption and then "Ready". AddGroup was called on the
    // server directly and leaves no status text, so the whole list can be compared exactly.
    std::vector<std::string> expect = {"Connecting", "Ready",         "Adding Items",
                                       "Ready",      "Disconnecting", "Ready"};
    EXPECT_EQ(status, expect);
}

// Records what a completion callback can see of the document from the thread it runs on.
TEST_F(ClientServer, BackgroundCompletionRunsOnTheWorkerOnceIdle) {
    struct Seen {
        std::thread::id thread;
        // busy and connected start with the values that would fail the checks below, so a field
        // left unset cannot pass.
        bool busy = true;
        bool connected = false;
    };
    std::promise<Seen> done;
    auto made = std::make_unique<CVServer>();
    made->progID = vistel::test::kTestHostProgId;
    CVServer* added = nullptr;
    added = doc.AddServer(std::move(made), true, [&] {
        // Looks the server up in the document instead of using added, because the worker may run
        // this before AddServer has returned and assigned it. The new server is first in the list,
        // ahead of the one from SetUp.
        done.set_value({std::this_thread::get_id(), doc.busy(), doc.servers()[0]->connected});
    });
    ASSERT_NE(added, nullptr);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Seen seen = future.get();
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_FALSE(seen.busy);  // the busy state is cleared before the completion runs
    EXPECT_TRUE(seen.connected);
    doc.WaitIdle();
    EXPECT_EQ(doc.servers()[0], added);
}

// While a background connect runs, the document refuses whatever would change or destroy the
// objects that the worker uses. The counts in the middle show that a refused call left the lists
// as they were.
TEST_F(ClientServer, RemovingAServerThatIsConnectingIsRefused) {
    CVGroup* g = AddGroup(u"Pending");  // listed, not created: the server is not connected
    CVItem* item = g->InsertItems(NewItems({u"Dev1.Count"}))[0];
    // The worker stops at its "Connected" line until the test lets it go on, so that the
    // refusals below meet a connect that is surely still running.
    host.HoldOn("Connected to server");
    ASSERT_TRUE(doc.ConnectServer(server));
    EXPECT_TRUE(doc.busy());
    EXPECT_TRUE(doc.InUse(server));
    EXPECT_FALSE(doc.RemoveServer(server));
    EXPECT_FALSE(doc.RemoveGroup(g));
    EXPECT_FALSE(doc.RemoveItems(g, {item}));
    // Selected first, so that the null result of AddGroup comes from the busy state and not from a
    // missing selection.
    doc.selectedServer = server;
    EXPECT_EQ(doc.AddGroup(NewGroup(u"Other")), nullptr);
    EXPECT_FALSE(doc.AddItems(g, NewItems({u"Dev1.Temp"})));
    EXPECT_FALSE(doc.ConnectAll());
    EXPECT_FALSE(doc.Close());
    EXPECT_EQ(doc.serverCount(), 1u);
    EXPECT_EQ(server->groupCount(), 1u);
    EXPECT_EQ(g->itemCount(), 1u);
    host.Release();
    // The connect also creates the listed group and its item, so both are valid once the worker is
    // done.
    doc.WaitIdle();
    EXPECT_FALSE(doc.busy());
    EXPECT_TRUE(server->connected);
    EXPECT_TRUE(g->valid);
    EXPECT_TRUE(item->valid);
    // Once idle the same removal goes through.
    EXPECT_TRUE(doc.RemoveServer(server));
    EXPECT_EQ(doc.serverCount(), 0u);
    // The object was destroyed with the removal, so the pointer is cleared.
    server = nullptr;
}

// Each removal reports twice: before it, when the object can still be read, and after it, when
// only the owner or nothing is passed. The expected list fixes the order as well as the texts.
TEST_F(ClientServer, ObserversSeeObjectsAliveBeforeTheyGo) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = AddGroup(u"Watched");
    auto items = AddItems(g, {u"Dev1.Count", u"Dev1.Temp", u"Dev1.Static"});
    ASSERT_TRUE(items[0]->valid);
    // Drops the events of adding, so that the list below starts with the first removal.
    host.Clear();
    ASSERT_TRUE(doc.RemoveItems(g, {items[1]}));
    ASSERT_TRUE(doc.RemoveGroup(g));
    ASSERT_TRUE(doc.RemoveServer(server));
    server = nullptr;
    // The group's own call covers its two remaining items; the server's its groups.
    EXPECT_EQ(host.events(), (std::vector<std::string>{
                                 "ItemsAboutToBeRemoved Watched Dev1.Temp",
                                 "ItemsRemoved Watched items 2",
                                 "GroupAboutToBeRemoved Watched items 2",
                                 "GroupRemoved groups 0",
                                 "ServerAboutToBeRemoved Vistel.TestHost.1 groups 0",
                                 "ServerRemoved",
                             }));
    EXPECT_EQ(host.Count("Removed 1 items from group 'Watched'."), 1);
    EXPECT_EQ(host.Count("Removed group 'Watched' from 'Vistel.TestHost.1'."), 1);
}

// A synchronous call delivers one completion before it returns, so the test reads it without
// waiting. It has an entry for each item in the order of the request, including those that failed.
TEST_F(ClientServer, SyncCompletionsCarryEachItemsResult) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = AddGroup(u"Typed");
    auto items = AddItems(g, {u"Dev1.Static", u"Dev1.Temp", u"Dev1.Missing"});
    ASSERT_FALSE(items[2]->valid);
    host.Clear();
    // The item the server does not know goes with server handle 0 and fails on its own.
    EXPECT_EQ(g->SyncRead(items, OPC_DS_DEVICE), 2);
    auto reads = host.completions();
    ASSERT_EQ(reads.size(), 1u);
    // Refers into the local copy, so the Clear below does not touch it.
    const RecordingHost::Completion& read = reads[0];
    EXPECT_EQ(read.kind, "read");
    EXPECT_EQ(read.data.path, IoPath::Sync);
    EXPECT_EQ(read.data.group, g);
    // Synchronous completions carry transaction 0; the ID tells asynchronous ones apart.
    EXPECT_EQ(read.data.transactionID, 0u);
    EXPECT_EQ(read.itemIDs, (std::vector<std::string>{"Dev1.Static", "Dev1.Temp", "Dev1.Missing"}));
    ASSERT_EQ(read.data.items.size(), 3u);
    EXPECT_EQ(read.data.items[0].error, S_OK);
    EXPECT_TRUE(read.data.items[0].hasState);
    EXPECT_EQ(read.data.items[0].value.get().vt, VT_I2);
    EXPECT_EQ(read.data.items[0].value.get().iVal, 42);
    EXPECT_EQ(read.data.items[0].quality, 0xC0);
    EXPECT_EQ(read.data.items[1].value.get().dblVal, 21.5);
    EXPECT_TRUE(FAILED(read.data.items[2].error));
    // The client handle identifies the item even where the server had none for it.
    EXPECT_EQ(read.data.items[2].clientHandle, items[2]->handle());

    host.Clear();
    // The read-only item is put first, so its error has to stay in slot 0 while the second item
    // succeeds.
    EXPECT_EQ(g->SyncWrite({items[0], items[1]}, {u"7", u"23.5"}), 1);
    auto writes = host.completions();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].kind, "write");
    ASSERT_EQ(writes[0].data.items.size(), 2u);
    EXPECT_EQ(writes[0].data.items[0].error, OPC_E_BADRIGHTS);  // read-only
    EXPECT_EQ(writes[0].data.items[1].error, S_OK);
    // A write result has an error code but no value, quality or time.
    EXPECT_FALSE(writes[0].data.items[1].hasState);
}

// Runs the same read, refresh and write through the 2.0 and the 1.0 interfaces. Each call returns
// its transaction ID through the last argument, and the completion is then looked up by kind and
// ID, so it may arrive before or after the call returns.
TEST_F(ClientServer, AsyncCompletionsMatchTheirTransactions) {
    ASSERT_TRUE(server->Connect());
    for (DWORD kind : {kUpdateOpc20, kUpdateOpc10Time}) {
        const bool v2 = kind == kUpdateOpc20;
        SCOPED_TRACE(v2 ? "2.0" : "1.0");
        CVGroup* g = AddGroup(v2 ? u"Async20" : u"Async10", kind);
        auto items = AddItems(g, {u"Dev1.Static", u"Dev1.Temp"});
        ASSERT_TRUE(items[1]->valid);
        const IoPath path = v2 ? IoPath::Async20 : IoPath::Async10;
        // Once the group has sampled its items, every answer below carries good values.
        ASSERT_TRUE(
            WaitFor([&] { return items[0]->updateCount() > 0 && items[1]->updateCount() > 0; }));

        DWORD read = 0;
        ASSERT_EQ(v2 ? g->AsyncRead20(items, &read) : g->AsyncRead10(items, OPC_DS_DEVICE, &read),
                  2);
        auto r = AwaitCompletion("read", read);
        EXPECT_EQ(r.data.path, path);
        EXPECT_EQ(r.data.group, g);
        EXPECT_EQ(r.itemIDs.size(), 2u);
        for (const ItemIoResult& result : r.data.items) {
            EXPECT_EQ(result.error, S_OK);
            EXPECT_TRUE(result.hasState);
            EXPECT_EQ(result.quality, 0xC0);
            // Matches by item pointer, not by position. Dev1.Temp's value is not compared: it is
            // 21.5 on the first pass but 30.5 on the second, after the write below.
            if (result.item == items[0])
                EXPECT_EQ(result.value.get().iVal, 42);
        }

        DWORD refresh = 0;
        ASSERT_TRUE(v2 ? g->AsyncRefresh20(OPC_DS_CACHE, &refresh)
                       : g->AsyncRefresh10(OPC_DS_CACHE, &refresh));
        auto f = AwaitCompletion("refresh", refresh);
        EXPECT_EQ(f.data.path, path);
        EXPECT_EQ(f.data.items.size(), 2u);

        DWORD write = 0;
        ASSERT_EQ(v2 ? g->AsyncWrite20({items[1]}, {u"30.5"}, &write)
                     : g->AsyncWrite10({items[1]}, {u"30.5"}, &write),
                  1);
        auto w = AwaitCompletion("write", write);
        EXPECT_EQ(w.data.path, path);
        ASSERT_EQ(w.data.items.size(), 1u);
        EXPECT_EQ(w.data.items[0].item, items[1]);
        EXPECT_EQ(w.data.items[0].error, S_OK);
        EXPECT_FALSE(w.data.items[0].hasState);
    }
}

// The vendor text and the numbers 1, 2, 3 are the ones the host passes to SetVendorInfo. Before
// the connection GetStatus has no server interface to ask and answers E_NOINTERFACE.
TEST_F(ClientServer, StatusAndErrorStrings) {
    ServerStatus status;
    EXPECT_EQ(server->GetStatus(&status), E_NOINTERFACE);  // not connected
    ASSERT_TRUE(server->Connect());
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(U8Text(status.vendorInfo), "Vistel test host");
    EXPECT_EQ(status.majorVersion, 1);
    EXPECT_EQ(status.minorVersion, 2);
    EXPECT_EQ(status.buildNumber, 3);
    EXPECT_EQ(status.state, OPC_STATUS_RUNNING);
    // The upper half of a FILETIME is nonzero for any present-day time, so this shows that the
    // field was filled.
    EXPECT_NE(status.startTime.dwHighDateTime, 0u);
    AddGroup(u"One");
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(status.groupCount, 1u);
    std::u16string text;
    ASSERT_EQ(server->GetErrorString(OPC_E_UNKNOWNITEMID, &text), S_OK);
    EXPECT_FALSE(text.empty());
}

// CVBrowser keeps a position in the server's tree. Branches, Leaves and ItemID answer for that
// position, so the order of Down and ToRoot matters here.
TEST_F(ClientServer, BrowsingWithFilters) {
    ASSERT_TRUE(server->Connect());
    CVBrowser browser(*server);
    ASSERT_TRUE(browser.available());
    OPCNAMESPACETYPE type = OPC_NS_FLAT;
    ASSERT_EQ(browser.Organization(&type), S_OK);
    EXPECT_EQ(type, OPC_NS_HIERARCHIAL);
    using Names = std::vector<std::u16string>;
    Names names;
    ASSERT_TRUE(SUCCEEDED(browser.Branches(u"", &names)));
    ASSERT_EQ(names, (Names{u"Dev1"}));
    ASSERT_EQ(browser.Down(u"Dev1"), S_OK);
    auto leaves = [&](const BrowseFilter& filter) {
        Names out;
        EXPECT_TRUE(SUCCEEDED(browser.Leaves(filter, &out)));
        // Sorted, so the comparison does not depend on the order in which the server lists its
        // leaves.
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(leaves({}), (Names{u"Arr", u"Count", u"Flag", u"Name", u"Static", u"Temp"}));
    // The fields are name pattern, data type and access rights; VT_EMPTY sets no type. For VT_R8
    // the string and the array drop out. For writable items the counter and Dev1.Static drop out,
    // so "S*" together with writable leaves nothing.
    struct Case {
        BrowseFilter filter;
        Names expect;
    } cases[] = {
        {{u"T*"}, {u"Temp"}},
        {{u"", VT_R8}, {u"Count", u"Flag", u"Static", u"Temp"}},  // those that convert
        {{u"", VT_EMPTY, OPC_WRITEABLE}, {u"Arr", u"Flag", u"Name", u"Temp"}},
        {{u"S*", VT_EMPTY, OPC_WRITEABLE}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(leaves(c.filter), c.expect) << U8Text(c.filter.name) << " " << c.filter.dataType;
    std::u16string id;
    // Joins the leaf name with the current branch: "Temp" below "Dev1" gives "Dev1.Temp".
    ASSERT_EQ(browser.ItemID(u"Temp", &id), S_OK);
    EXPECT_EQ(U8Text(id), "Dev1.Temp");
    // The flat list from the root holds every item ID.
    ASSERT_EQ(browser.ToRoot(), S_OK);
    ASSERT_TRUE(SUCCEEDED(browser.Flat({}, &names)));
    // names still held "Dev1" from the first call, so a size of 6 also shows that the list is
    // replaced, not extended.
    EXPECT_EQ(names.size(), 6u);
    EXPECT_NE(std::find(names.begin(), names.end(), u"Dev1.Count"), names.end());
    EXPECT_TRUE(FAILED(browser.Down(u"NoSuchBranch")));
    // A server object without browsing answers E_NOINTERFACE.
    CVServer none;
    EXPECT_EQ(CVBrowser(none).Branches(u"", &names), E_NOINTERFACE);
}

// Values and item IDs are asked for separately and report separate results, so one can fail while
// the property list is still filled.
TEST_F(ClientServer, ItemProperties) {
    ASSERT_TRUE(server->Connect());
    ItemProperties props;
    ASSERT_EQ(GetItemProperties(*server, u"Dev1.Temp", true, &props), S_OK);
    EXPECT_EQ(props.valuesResult, S_OK);
    // The result points into props.list and is valid until the next GetItemProperties call on
    // props.
    auto find = [&](DWORD id) -> const ItemProperty* {
        for (const ItemProperty& p : props.list)
            if (p.id == id)
                return &p;
        return nullptr;
    };
    const ItemProperty* type = find(1);  // canonical data type
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(type->valueError, S_OK);
    // The value of this property is itself a type code, so a VT_R8 tag gives the number VT_R8 in
    // an integer field.
    EXPECT_EQ(type->value.get().iVal, VT_R8);
    EXPECT_FALSE(type->description.empty());
    const ItemProperty* value = find(2);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->value.get().dblVal, 21.5);
    EXPECT_TRUE(SUCCEEDED(props.itemIDsResult)) << std::hex << props.itemIDsResult;
    // An unknown item: the first call's error, and no properties.
    EXPECT_TRUE(FAILED(GetItemProperties(*server, u"Dev1.Missing", true, &props)));
    EXPECT_TRUE(props.list.empty());
}

// The lists are compared exactly, which works because the fixture starts with fresh hives that
// hold only its own host. That host is registered under the 2.0 category, so the 1.0 list stays
// empty.
TEST_F(ClientServer, RegisteredServerLists) {
    // A key with an "OPC" subkey is listed under "OPC General".
    RegSetString(HKEY_CLASSES_ROOT, u"Some.Other.Server\\OPC", u"", u"");
    LocalServers local = ListLocalServers();
    EXPECT_EQ(local.da20, (std::vector<std::u16string>{vistel::test::kTestHostProgId}));
    EXPECT_TRUE(local.da10.empty());
    EXPECT_EQ(local.general, (std::vector<std::u16string>{u"Some.Other.Server"}));

    std::vector<RegisteredServer> listed;
    ASSERT_EQ(ListServers(u"127.0.0.1", &listed), S_OK);
    // The machine service returns one server, so the key written above is not among its answers.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(U8Text(listed[0].progID), "Vistel.TestHost.1");
    EXPECT_TRUE(IsEqualGUID(listed[0].clsid, vistel::test::CLSID_TestHost));
    // The user type is the default value of the CLSID key, as the fixture wrote it.
    EXPECT_EQ(U8Text(listed[0].userType), "Vistel test host");
}

// Without a connection the text has the ProgID and a single sentence; with one it lists the fields
// of the status.
TEST_F(ClientServer, StatusTextWithAndWithoutAnAnswer) {
    server->remoteMachine.clear();
    EXPECT_EQ(U8Text(ServerStatusText(*server)),
              "ProgID:\t\t\tVistel.TestHost.1\r\nUnable to determine status");
    ASSERT_TRUE(server->Connect());
    AddGroup(u"One");
    std::string text = U8Text(ServerStatusText(*server));
    // rfind with position 0 tests whether the text starts with this prefix. The prefix stops at
    // the start time, whose value differs from run to run, and the loop below checks the remaining
    // labels.
    EXPECT_EQ(text.rfind("ProgID:\t\t\tVistel.TestHost.1\r\nVendor:\t\t\tVistel test host\r\n"
                         "Start Time:\t\t",
                         0),
              0u)
        << text;
    for (const char* line :
         {"Current Time:\t\t", "Last Update Time:\t",
          "Server State:\t\tRunning\r\nGroup Count:\t\t1\r\n"
          "Major Version:\t\t1\r\nMinor Version:\t\t2\r\nBuild Number:\t\t3\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(ClientServer, ErrorCodeTextLooksUpTheServersText) {
    ASSERT_TRUE(server->Connect());
    DWORD code = 0;
    // The code is parsed as an unsigned DWORD, since 0xC0040007 has the top bit set, and is cast
    // to the signed HRESULT for the lookup.
    ASSERT_TRUE(ParseErrorCode(u"0xC0040007", &code));
    std::u16string text;
    ASSERT_EQ(server->GetErrorString(static_cast<HRESULT>(code), &text), S_OK);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(U8Text(ErrorCodeText(code)), "0xC0040007");
}

// The server can list its groups as names or as group objects, and both ways have to give the same
// names for each scope.
TEST_F(ClientServer, GroupsEnumeratedByNameAndByObjectAndFoundByName) {
    ASSERT_TRUE(server->Connect());
    AddGroup(u"One");
    AddGroup(u"Two");
    using Names = std::vector<std::u16string>;
    for (bool byObject : {false, true}) {
        Names names;
        EXPECT_EQ(EnumerateGroups(*server, OPC_ENUM_ALL, byObject, &names), S_OK);
        // Sorted because the server's order is not part of the check.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (Names{u"One", u"Two"})) << byObject;
        EXPECT_EQ(EnumerateGroups(*server, OPC_ENUM_PRIVATE, byObject, &names), S_OK);
        EXPECT_EQ(names.size(), 2u);
        // No public groups: an empty list.
        EXPECT_TRUE(SUCCEEDED(EnumerateGroups(*server, OPC_ENUM_PUBLIC, byObject, &names)));
        EXPECT_TRUE(names.empty());
    }
    GroupState state;
    ASSERT_EQ(GetGroupState(*server, u"One", &state), S_OK);
    EXPECT_EQ(U8Text(state.name), "One");
    EXPECT_EQ(state.updateRate, 100u);
    EXPECT_EQ(state.lcid, 1033u);
    EXPECT_TRUE(state.active);
    EXPECT_TRUE(FAILED(GetGroupState(*server, u"Missing", &state)));
    // state held "One" from the call before, so an empty name shows that a failed lookup resets
    // it.
    EXPECT_TRUE(state.name.empty());
}

}  // namespace
