// The engine against the real toolkit in another process (the test host, started by local-server
// activation): connect by ProgID and by host, groups in 2.0 and 1.0 modes, data arriving,
// reads and writes, clone, shutdown requests, group removal with and without force.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/engine/engine.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/types/codepage.h"
#include "tests/client/engine/host_fixture.h"
#include "tests/client/engine/recording_host.h"

using namespace vistel;
using vistel::test::RecordingHost;
using vistel::test::WaitFor;

namespace {

std::string U8Text(const std::u16string& s) {
    return WideToUtf8(s);
}

// Skips the rest of a test when the server does not implement the call yet.
#define SKIP_IF_NOT_IMPLEMENTED(host, text)                                 \
    if ((host).Count("HR = 80004001") + (host).Count("HR -> 80004001") > 0) \
    GTEST_SKIP() << text << ": the server answers E_NOTIMPL"

class ClientServer : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        tx::remoting::RegisterOpcInterfaces();
        server = new CVServer;
        server->progID = vistel::test::kTestHostProgId;
        doc.servers.push_front(server);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& l : host.lines())
                std::printf("LOG %s\n", l.c_str());
        doc.Clear();
        CoUninitialize();
    }
    CVGroup* NewGroup(const char16_t* name, DWORD notification = kUpdateOpc20) {
        auto* g = new CVGroup(server);
        g->name = name;
        g->updateNotification = notification;
        return g;
    }
    std::vector<CVItem*> AddItems(CVGroup* g, std::initializer_list<const char16_t*> ids) {
        std::vector<CVItem*> items;
        for (const char16_t* id : ids) {
            auto* item = new CVItem(g);
            item->itemID = id;
            item->active = true;
            items.push_back(item);
        }
        // Inserted at the front one by one: keep the selection order as given.
        g->InsertItems(std::vector<CVItem*>(items.rbegin(), items.rend()));
        g->AddItems(items);
        return items;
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
    EXPECT_EQ(host.Count("E Failed to obtain a valid CLSID for server 'No.Such.Server.1'. "), 1);
}

TEST_F(ClientServer, ConnectAddItemsAndReceiveData20) {
    ASSERT_TRUE(server->Connect()) << ::testing::PrintToString(host.lines());
    EXPECT_TRUE(server->connected);
    EXPECT_TRUE(server->opcServer);
    EXPECT_EQ(host.Count("I Connected to server 'Vistel.TestHost.1'."), 1);
    EXPECT_TRUE(server->IsAlive());

    CVGroup* g = NewGroup(u"Fast");
    ASSERT_TRUE(server->AddGroup(g)) << ::testing::PrintToString(host.lines());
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
    EXPECT_EQ(host.Count("Set active state '0'"), 1);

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

TEST_F(ClientServer, SyncReadsAndWrites) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = NewGroup(u"IO");
    ASSERT_TRUE(server->AddGroup(g));
    auto items = AddItems(g, {u"Dev1.Temp", u"Dev1.Name", u"Dev1.Static", u"Dev1.Flag"});
    if (!g->syncIO)
        GTEST_SKIP() << "the server's groups have no IOPCSyncIO yet";
    // The group's cache holds values once it has sampled its items.
    ASSERT_TRUE(WaitFor([&] {
        return std::all_of(items.begin(), items.end(),
                           [](CVItem* i) { return i->updateCount() > 0; });
    }));
    host.Clear();
    int ok = g->SyncRead(items, OPC_DS_CACHE);
    SKIP_IF_NOT_IMPLEMENTED(host, "IOPCSyncIO::Read");
    EXPECT_EQ(ok, 4) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(host.Count("Synchronous read from cache succeeded for 4 items on group 'IO'."), 1);
    EXPECT_EQ(U8Text(items[1]->ValueText()), "hello");
    EXPECT_EQ(U8Text(items[2]->ValueText()), "42");
    EXPECT_EQ(g->SyncRead(items, OPC_DS_DEVICE), 4);

    host.Clear();
    EXPECT_EQ(g->SyncWrite({items[0], items[1], items[3]}, {u"99.25", u"world", u"1"}), 3)
        << ::testing::PrintToString(host.lines());
    EXPECT_EQ(host.Count("Synchronous write succeeded for 3 items on group 'IO'."), 1);
    // A read-only item fails with its own error.
    EXPECT_EQ(g->SyncWrite({items[2]}, {u"7"}), 0);
    EXPECT_EQ(host.Count("Failed on item 'Dev1.Static' synchronous write for group 'IO'"), 1);
    ASSERT_EQ(g->SyncRead(items, OPC_DS_DEVICE), 4);
    EXPECT_EQ(U8Text(items[0]->ValueText()), "99.25");
    EXPECT_EQ(U8Text(items[1]->ValueText()), "world");
    EXPECT_EQ(U8Text(items[3]->ValueText()), "1");
}

TEST_F(ClientServer, ArrayWriteSendsBothRows) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = NewGroup(u"Arrays");
    ASSERT_TRUE(server->AddGroup(g));
    auto items = AddItems(g, {u"Dev1.Arr"});
    ASSERT_TRUE(items[0]->valid);
    if (!g->syncIO)
        GTEST_SKIP() << "the server's groups have no IOPCSyncIO yet";
    host.Clear();
    g->SyncRead(items, OPC_DS_DEVICE);
    SKIP_IF_NOT_IMPLEMENTED(host, "IOPCSyncIO::Read");
    EXPECT_EQ(U8Text(items[0]->ValueText()), "[ 0, 0, 0 ] [ 0, 0, 0 ]");
    EXPECT_EQ(g->SyncWrite(items, {u"[1, 2, 3] [4, 5, 6]"}), 1);
    g->SyncRead(items, OPC_DS_DEVICE);
    EXPECT_EQ(U8Text(items[0]->ValueText()), "[ 1, 2, 3 ] [ 4, 5, 6 ]");
    // A VT_DATE target is not convertible: nothing is sent.
    auto* dated = items[0];
    VARIANT d;
    VariantInit(&d);
    d.vt = VT_DATE;
    dated->Update(d, 0xC0);
    EXPECT_EQ(g->SyncWrite(items, {u"1"}), 0);
    EXPECT_EQ(host.Count("Unable to map write data to variant data for item 'Dev1.Arr'."), 1);
}

TEST_F(ClientServer, AsyncReadsRefreshesAndWrites20) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = NewGroup(u"Async");
    ASSERT_TRUE(server->AddGroup(g));
    auto items = AddItems(g, {u"Dev1.Temp", u"Dev1.Static"});
    ASSERT_TRUE(g->asyncIO2);
    host.Clear();
    int accepted = g->AsyncRead20(items);
    SKIP_IF_NOT_IMPLEMENTED(host, "IOPCAsyncIO2::Read");
    EXPECT_EQ(accepted, 2) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(host.Count("Asynchronous 2.0 read transaction"), 1);
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 2.0 transaction") >= 1; }));
    EXPECT_TRUE(g->AsyncRefresh20(OPC_DS_CACHE));
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 2.0 transaction") >= 2; }));
    EXPECT_EQ(g->AsyncWrite20({items[0]}, {u"5.5"}), 1);
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 2.0 write transaction") >= 2; }));
}

TEST_F(ClientServer, Opc10GroupsReceiveStreams) {
    ASSERT_TRUE(server->Connect());
    for (DWORD kind : {kUpdateOpc10NoTime, kUpdateOpc10Time}) {
        CVGroup* g = NewGroup(kind ? u"Old1" : u"Old0", kind);
        ASSERT_TRUE(server->AddGroup(g));
        EXPECT_EQ(g->updateNotification, kind);
        if (!g->dataObject || !g->dataConnection)
            GTEST_SKIP() << "the server does not accept IDataObject::DAdvise yet";
        auto items = AddItems(g, {u"Dev1.Count"});
        ASSERT_TRUE(WaitFor([&] { return items[0]->updateCount() >= 2; }));
        EXPECT_EQ(items[0]->hasTimestamp(), kind == kUpdateOpc10Time);
    }
}

TEST_F(ClientServer, AsyncReadsRefreshesAndWrites10) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = NewGroup(u"Old", kUpdateOpc10Time);
    ASSERT_TRUE(server->AddGroup(g));
    if (!g->asyncIO || !g->dataConnection)
        GTEST_SKIP() << "the server has no OPC 1.0 asynchronous I/O yet";
    auto items = AddItems(g, {u"Dev1.Temp", u"Dev1.Static"});
    host.Clear();
    EXPECT_EQ(g->AsyncRead10(items, OPC_DS_DEVICE), 2) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(host.Count("Asynchronous 1.0 read transaction"), 1);
    EXPECT_EQ(host.Count("from device initiated for 2 items on group 'Old'."), 1);
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 1.0 transaction") >= 1; }));
    EXPECT_TRUE(g->AsyncRefresh10(OPC_DS_CACHE));
    EXPECT_EQ(host.Count("Asynchronous 1.0 refresh transaction"), 1);
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 1.0 transaction") >= 2; }));
    // A write of a writable and a read-only item: the server refuses the read-only one at once.
    EXPECT_EQ(g->AsyncWrite10(items, {u"12.5", u"1"}), 1);
    EXPECT_EQ(host.Count("E Failed to add item 'Dev1.Static' to an asynchronous 1.0 write "
                         "transaction for group 'Old' (HR = C0040006)."),
              1);
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 1.0 write transaction") >= 2; }))
        << ::testing::PrintToString(host.lines());
    EXPECT_EQ(host.Count("completed for 1 items on group 'Old'"), 1);
    ASSERT_EQ(g->SyncRead({items[0]}, OPC_DS_DEVICE), 1);
    EXPECT_EQ(U8Text(items[0]->ValueText()), "12.5");
}

TEST_F(ClientServer, TransactionIdsMatchTheirCompletions) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = NewGroup(u"Ticks");
    ASSERT_TRUE(server->AddGroup(g));
    auto items = AddItems(g, {u"Dev1.Static"});
    host.Clear();
    ASSERT_EQ(g->AsyncRead20(items), 1);
    ASSERT_TRUE(WaitFor([&] { return host.Count("Asynchronous 2.0 transaction") >= 1; }));
    auto lines = host.lines();
    std::string started, completed;
    for (const auto& l : lines) {
        if (l.find("read transaction") != std::string::npos)
            started = l.substr(l.find("transaction ") + 12, 8);
        if (l.find("2.0 transaction") != std::string::npos)
            completed = l.substr(l.find("transaction ") + 12, 8);
    }
    EXPECT_EQ(started.size(), 8u);
    EXPECT_EQ(started, completed) << ::testing::PrintToString(lines);
}

TEST_F(ClientServer, CloneCarriesTheItems) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = NewGroup(u"Source");
    ASSERT_TRUE(server->AddGroup(g));
    auto items =
        AddItems(g, {u"Dev1.Count", u"Dev1.Temp", u"Dev1.Flag", u"Dev1.Name", u"Dev1.Static"});
    CVGroup* clone = server->CloneGroup(g);
    ASSERT_NE(clone, nullptr) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(server->groups.front(), clone);
    EXPECT_EQ(clone->itemCount(), 5u);
    EXPECT_TRUE(clone->valid);
    EXPECT_FALSE(clone->name.empty());
    EXPECT_NE(clone->serverHandle, g->serverHandle);
    EXPECT_EQ(host.Count("Cloned group '" + U8Text(clone->name) +
                         "' from group 'Source' (5 items) on server 'Vistel.TestHost.1'."),
              1);
    for (CVItem* item : clone->items)
        EXPECT_TRUE(item->valid);
    // A clone starts inactive; once active, its items' updates reach the clone's objects.
    ASSERT_EQ(clone->ApplyProperties(clone->name, clone->updateRate, true, 0, 0.0f, 1033), S_OK);
    EXPECT_TRUE(clone->active);
    // Updates for the clone's items reach the clone's objects.
    CVItem* count = nullptr;
    for (CVItem* item : clone->items)
        if (item->itemID == u"Dev1.Count")
            count = item;
    ASSERT_NE(count, nullptr);
    ASSERT_TRUE(WaitFor([&] { return count->updateCount() >= 2; }));
}

TEST_F(ClientServer, ShutdownRequestReachesTheHost) {
    ASSERT_TRUE(server->Connect());
    ASSERT_TRUE(server->shutdownSink);
    env.RequestShutdown();
    ASSERT_TRUE(WaitFor([&] { return !host.shutdowns().empty(); }));
    EXPECT_EQ(host.shutdowns().front(), server);
    EXPECT_EQ(host.Count("Server 'Vistel.TestHost.1' requested shutdown, reason 'maintenance'."),
              1);
    server->DisconnectWithGroups();
    EXPECT_FALSE(server->connected);
}

TEST_F(ClientServer, RemoveGroupWithAndWithoutForce) {
    ASSERT_TRUE(server->Connect());
    CVGroup* a = NewGroup(u"Keep");
    CVGroup* b = NewGroup(u"Force");
    b->removalFlags = 1;
    ASSERT_TRUE(server->AddGroup(a));
    ASSERT_TRUE(server->AddGroup(b));
    AddItems(a, {u"Dev1.Count"});
    AddItems(b, {u"Dev1.Count"});
    server->RemoveGroup(a, false);
    EXPECT_FALSE(a->valid);
    EXPECT_EQ(server->groupCount(), 2u);
    EXPECT_EQ(a->itemCount(), 1u);
    server->RemoveGroup(b, true);
    EXPECT_EQ(server->groupCount(), 1u);
    EXPECT_EQ(host.Count("Removed group 'Keep' from 'Vistel.TestHost.1'."), 1);
    EXPECT_EQ(host.Count("Removed group 'Force' from 'Vistel.TestHost.1'."), 1);
    // Removing items: with the delete flag they go, without they stay not valid.
    ASSERT_TRUE(server->AddGroup(a));
    std::vector<CVItem*> all(a->items.begin(), a->items.end());
    ASSERT_EQ(a->AddItems(all), 1);
    a->RemoveItems(all, false);
    EXPECT_EQ(a->itemCount(), 1u);
    EXPECT_FALSE(all[0]->valid);
    EXPECT_EQ(host.Count("Removed 1 items from group 'Keep'."), 1);
    a->AddItems(all);
    a->RemoveItems(all, true);
    EXPECT_EQ(a->itemCount(), 0u);
}

TEST_F(ClientServer, GroupStateAndNames) {
    ASSERT_TRUE(server->Connect());
    CVGroup* g = NewGroup(u"");
    g->name = server->NameForNewGroup(u"");
    EXPECT_TRUE(g->name.empty());  // a live server chooses the name
    ASSERT_TRUE(server->AddGroup(g));
    EXPECT_FALSE(g->name.empty());
    ASSERT_EQ(g->ApplyProperties(u"Renamed", 500, false, 0, 0.0f, 1033), S_OK);
    EXPECT_EQ(U8Text(g->name), "Renamed");
    EXPECT_FALSE(g->active);
    EXPECT_EQ(g->updateRate, 500u);
    // Adding a group while disconnected keeps it, not valid, with 16008.
    server->DisconnectWithGroups();
    CVGroup* late = NewGroup(u"Late");
    EXPECT_FALSE(server->AddGroup(late));
    EXPECT_EQ(host.Count("Failed to add group 'Late' to server 'Vistel.TestHost.1' (No "
                         "Connection)."),
              1);
    EXPECT_EQ(server->groups.front(), late);
    ASSERT_TRUE(server->ConnectWithGroups());
    EXPECT_TRUE(late->valid);
}

TEST_F(ClientServer, ConnectByHostThroughTheMachineService) {
    server->remoteMachine = u"127.0.0.1";
    ASSERT_TRUE(server->Connect()) << ::testing::PrintToString(host.lines());
    CVGroup* g = NewGroup(u"Remote");
    ASSERT_TRUE(server->AddGroup(g));
    auto items = AddItems(g, {u"Dev1.Count"});
    ASSERT_TRUE(WaitFor([&] { return items[0]->updateCount() >= 2; }));
    // An unknown ProgID on that host: no CLSID.
    CVServer other;
    other.progID = u"No.Such.1";
    other.remoteMachine = u"127.0.0.1";
    EXPECT_FALSE(other.Connect());
    EXPECT_EQ(host.Count("Failed to obtain a valid CLSID for server 'No.Such.1'."), 1);
}

TEST_F(ClientServer, BackgroundOperationsShowTheirCaptions) {
    doc.ConnectServer(server);
    EXPECT_TRUE(server->connected);
    CVGroup* g = NewGroup(u"Many");
    ASSERT_TRUE(server->AddGroup(g));
    std::vector<CVItem*> items;
    for (int i = 0; i < 65; ++i) {
        auto* item = new CVItem(g);
        item->itemID = u"Dev1.Count";
        items.push_back(item);
    }
    doc.AddItems(g, items, true);
    EXPECT_EQ(g->itemCount(), 65u);
    EXPECT_EQ(host.Count("Added 65 items to group 'Many'."), 1);
    doc.DisconnectServer(server);
    EXPECT_FALSE(server->connected);
    auto status = host.status();
    std::vector<std::string> expect = {"Connecting", "Ready",         "Adding Items",
                                       "Ready",      "Disconnecting", "Ready"};
    EXPECT_EQ(status, expect);
}

}  // namespace
