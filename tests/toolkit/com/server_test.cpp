// The connection object (COPCServer) through its COM interfaces: identity, traces, groups,
// status, locales, error texts, the shutdown connection point and the group enumerators.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/com/activation.h"
#include "platform/com/dataobject.h"
#include "tests/support/test_support.h"
#include "tests/toolkit/com/opc_test_client.h"

using namespace txtest;

namespace {

// Guards g_traces. The trace callback is a plain function without a context argument, so its
// record has to be global.
std::mutex g_traceLock;
std::vector<std::u16string> g_traces;
void RecordTrace(LPCWSTR text) {
    std::lock_guard guard(g_traceLock);
    g_traces.push_back(text);
}
// Finds an exact text recorded since the last clear. It says nothing about order or how often the
// text came, so a test has to clear g_traces first if older entries could match.
bool Traced(const std::u16string& text) {
    std::lock_guard guard(g_traceLock);
    return std::find(g_traces.begin(), g_traces.end(), text) != g_traces.end();
}

// One pair for each notification: the number of connections after the change, and whether a client
// came or went. The first client gives {1, TRUE} and its departure {0, FALSE}.
std::vector<std::pair<DWORD, BOOL>> g_clientEvents;
void RecordClient(DWORD count, BOOL connected) {
    g_clientEvents.emplace_back(count, connected);
}

// Accepts whichever interface of the group the caller has and asks it for IOPCGroupStateMgt.
// GetState allocates the name, so it is copied and then freed here.
std::u16string GroupName(IUnknown* group) {
    ComPtr<IOPCGroupStateMgt> state;
    EXPECT_EQ(S_OK, group->QueryInterface(IID_IOPCGroupStateMgt, state.put_void()));
    DWORD rate;
    BOOL active;
    LPWSTR name = nullptr;
    LONG bias;
    FLOAT db;
    DWORD lcid;
    OPCHANDLE hc, hs;
    EXPECT_EQ(S_OK, state->GetState(&rate, &active, &name, &bias, &db, &lcid, &hc, &hs));
    std::u16string out = name ? name : u"";
    CoTaskMemFree(name);
    return out;
}

// Fetches names one at a time until Next stops returning S_OK, freeing each string after copying
// it. S_FALSE passes the FAILED check, so an empty scope also runs the loop and has to come with a
// usable enumerator.
std::vector<std::u16string> EnumNames(IOPCServer* server, OPCENUMSCOPE scope, HRESULT* hr) {
    ComPtr<IEnumString> e;
    *hr = server->CreateGroupEnumerator(scope, IID_IEnumString,
                                        reinterpret_cast<LPUNKNOWN*>(e.put()));
    std::vector<std::u16string> out;
    if (FAILED(*hr)) {
        return out;
    }
    LPOLESTR s;
    ULONG n;
    while (e->Next(1, &s, &n) == S_OK) {
        out.push_back(s);
        CoTaskMemFree(s);
    }
    return out;
}

class ServerTest : public ToolkitTest {};

// Checks COM's identity rule: whichever interface is asked for IUnknown, the same pointer comes
// back. Comparing pointers of other interfaces would prove nothing, as one object may have
// several.
TEST_F(ServerTest, OneIdentityAndQueryInterfaceRules) {
    // A non-null start value, so that the null check below proves the failing call cleared its
    // output.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_INVALIDARG, CreateCustomOPCServer(IID_IOPCServer, nullptr));
    EXPECT_EQ(E_NOINTERFACE, CreateCustomOPCServer(IID_IOPCGroupStateMgt, &p));
    EXPECT_EQ(nullptr, p);
    // The refused creations must not leave a counted connection behind.
    EXPECT_EQ(0u, NumberOfClientConnections());

    auto server = MakeServer();
    ComPtr<IUnknown> u1, u2, u3;
    ASSERT_EQ(S_OK, server->QueryInterface(IID_IUnknown, u1.put_void()));
    auto common = server.Query<IOPCCommon>();
    auto cpc = server.Query<IConnectionPointContainer>();
    ASSERT_TRUE(common && cpc);
    ASSERT_EQ(S_OK, common->QueryInterface(IID_IUnknown, u2.put_void()));
    ASSERT_EQ(S_OK, cpc->QueryInterface(IID_IUnknown, u3.put_void()));
    EXPECT_EQ(u1.Get(), u2.Get());
    EXPECT_EQ(u1.Get(), u3.Get());
    EXPECT_TRUE(common.Query<IOPCServer>());
    EXPECT_EQ(E_NOINTERFACE, server->QueryInterface(IID_IOPCItemMgt, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(E_INVALIDARG, server->QueryInterface(IID_IOPCCommon, nullptr));
    // Several interface pointers are held by now, but they belong to one object and count as one
    // connection.
    EXPECT_EQ(1u, NumberOfClientConnections());
}

// Checks the trace texts of calls on a connection and a group, and that the client callback fires
// once on connect and once on disconnect.
TEST_F(ServerTest, TracesMethodEntriesAndClientConnections) {
    g_traces.clear();
    g_clientEvents.clear();
    EnableIfEventMsgNofity(RecordTrace);
    EnableClientConnNotify(RecordClient);
    {
        // The inner scope lets the server, group and connection point go before the Release traces
        // and the final count are checked.
        auto server = MakeServer();
        EXPECT_TRUE(Traced(u"COPCServer::QueryInterface(IID_IOPCServer)"));
        EXPECT_TRUE(Traced(u"COPCServer::AddRef"));
        ASSERT_EQ((std::vector<std::pair<DWORD, BOOL>>{{1, TRUE}}), g_clientEvents);
        void* p;
        // The same IID is traced in two ways: the connection prints it as a GUID, while the group
        // further down prints its name.
        server->QueryInterface(IID_IOPCItemMgt, &p);
        EXPECT_TRUE(Traced(u"COPCServer::QueryInterface({39C13A54-011E-11D0-9675-0020AFD8ADB3})"));
        auto g = AddGroup(server.Get(), u"");
        EXPECT_TRUE(Traced(u"IOPCServer::AddGroup"));
        EXPECT_TRUE(Traced(u"COPCGroup::QueryInterface(IID_IOPCItemMgt)"));
        // Called for its traces; the returned pointer is dropped at once.
        g.state();
        EXPECT_TRUE(Traced(u"COPCGroup::QueryInterface(IID_IOPCGroupStateMgt)"));
        EXPECT_TRUE(Traced(u"COPCGroup::AddRef"));
        server.Query<IOPCCommon>()->SetClientName(u"me");
        EXPECT_TRUE(Traced(u"IOPCCommon::SetClientName"));
        ComPtr<IConnectionPoint> cp;
        server.Query<IConnectionPointContainer>()->FindConnectionPoint(IID_IOPCShutdown, cp.put());
        EXPECT_TRUE(Traced(u"COPCServer::IConnectionPointContainer::FindConnectionPoint"));
        IID iid;
        cp->GetConnectionInterface(&iid);
        EXPECT_TRUE(Traced(u"COPCServer::IConnectionPoint::GetConnectionInterface"));
        EXPECT_TRUE(IsEqualIID(IID_IOPCShutdown, iid));
        g.items->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<LPUNKNOWN*>(&p));
        EXPECT_TRUE(Traced(u"IOPCItemMgt::CreateEnumerator"));
        // p is a raw pointer, so the enumerator reference it received has to be given back by
        // hand.
        static_cast<IUnknown*>(p)->Release();
    }
    EXPECT_TRUE(Traced(u"COPCServer::Release"));
    EXPECT_TRUE(Traced(u"COPCGroup::Release"));
    // Exactly two events: the interface queries made in between added references but announced no
    // further clients.
    EXPECT_EQ((std::vector<std::pair<DWORD, BOOL>>{{1, TRUE}, {0, FALSE}}), g_clientEvents);
    EXPECT_EQ(0u, NumberOfClientConnections());
}

// Generated names come from a counter kept by each connection. Numbers of removed groups are not
// used again, and a generated name does not collide with one the client chose.
TEST_F(ServerTest, GeneratedGroupNamesAndTheCounter) {
    auto server = MakeServer();
    auto g1 = AddGroup(server.Get(), u"");
    auto g2 = AddGroup(server.Get(), u"");
    ASSERT_EQ(S_OK, g1.hr);
    EXPECT_EQ(u"ServerGroup1", GroupName(g1.items.Get()));
    EXPECT_EQ(u"ServerGroup2", GroupName(g2.items.Get()));
    // The reference goes first; with it still held, RemoveGroup would answer OPC_S_INUSE instead
    // of S_OK.
    g1.items = nullptr;
    EXPECT_EQ(S_OK, server->RemoveGroup(g1.handle, FALSE));
    // Number 1 is free again, yet the next name is ServerGroup3.
    auto g3 = AddGroup(server.Get(), u"");
    EXPECT_EQ(u"ServerGroup3", GroupName(g3.items.Get()));
    // Takes by hand the name that would come next, so the following generated name has to be
    // ServerGroup5.
    auto named = AddGroup(server.Get(), u"ServerGroup4");
    ASSERT_EQ(S_OK, named.hr);
    auto g5 = AddGroup(server.Get(), u"");
    EXPECT_EQ(u"ServerGroup5", GroupName(g5.items.Get()));
    // A second connection counts on its own.
    auto other = MakeServer();
    auto o1 = AddGroup(other.Get(), u"");
    EXPECT_EQ(u"ServerGroup1", GroupName(o1.items.Get()));
}

// Covers the rate revision, the refusal of missing arguments, and the values a group reports back
// from its creation.
TEST_F(ServerTest, AddGroupArgumentsAndRateRevision) {
    auto server = MakeServer();
    // With the server rate at 100, a requested rate is rounded down to a multiple of 100 but not
    // below 100: 250 becomes 200, 50 becomes 100 and 0xFFFFFFFF (4294967295) becomes 4294967200. A
    // changed rate is reported with OPC_S_UNSUPPORTEDRATE, which is a success code, so the group
    // exists all the same.
    struct Case {
        DWORD requested;
        DWORD revised;
        HRESULT hr;
    } cases[] = {{0, 100, OPC_S_UNSUPPORTEDRATE},
                 {50, 100, OPC_S_UNSUPPORTEDRATE},
                 {100, 100, S_OK},
                 {250, 200, OPC_S_UNSUPPORTEDRATE},
                 {300, 300, S_OK},
                 {1000, 1000, S_OK},
                 {0xFFFFFFFF, 0xFFFFFFFF / 100 * 100, OPC_S_UNSUPPORTEDRATE}};
    for (const auto& c : cases) {
        // The empty name makes the server generate one. These groups stay in the server after g is
        // gone, so a fixed name would be refused as a duplicate on the second pass.
        auto g = AddGroup(server.Get(), u"", TRUE, c.requested);
        EXPECT_EQ(c.hr, g.hr) << c.requested;
        EXPECT_EQ(c.revised, g.revisedRate) << c.requested;
    }
    OPCHANDLE h;
    DWORD revised;
    // Starts non-null to show that a refused AddGroup clears the interface pointer.
    IUnknown* unk = reinterpret_cast<IUnknown*>(1);
    // A null name is an error, whereas an empty one asks for a generated name.
    EXPECT_EQ(E_INVALIDARG, server->AddGroup(nullptr, TRUE, 100, 0, nullptr, nullptr, 2048, &h,
                                             &revised, IID_IUnknown, &unk));
    EXPECT_EQ(nullptr, unk);
    EXPECT_EQ(E_INVALIDARG, server->AddGroup(u"x", TRUE, 100, 0, nullptr, nullptr, 2048, nullptr,
                                             &revised, IID_IUnknown, &unk));
    EXPECT_EQ(E_INVALIDARG, server->AddGroup(u"x", TRUE, 100, 0, nullptr, nullptr, 2048, &h,
                                             nullptr, IID_IUnknown, &unk));
    EXPECT_EQ(E_INVALIDARG, server->AddGroup(u"x", TRUE, 100, 0, nullptr, nullptr, 2048, &h,
                                             &revised, IID_IUnknown, nullptr));
    // The arguments are valid here, but a group does not offer IOPCServer, so the call fails on
    // the requested interface.
    EXPECT_EQ(E_NOINTERFACE, server->AddGroup(u"x", TRUE, 100, 0, nullptr, nullptr, 2048, &h,
                                              &revised, IID_IOPCServer, &unk));
    // The failed one left nothing behind: the name is free.
    auto x = AddGroup(server.Get(), u"x");
    EXPECT_EQ(S_OK, x.hr);

    // Time bias and deadband as given, LCID as given.
    LONG bias = -60;
    FLOAT db = 2.5f;
    ComPtr<IOPCGroupStateMgt> st;
    // LCID 1033 is accepted for a group and reported back unchanged, although
    // IOPCCommon::SetLocaleID refuses the same value on the connection.
    ASSERT_EQ(S_OK,
              server->AddGroup(u"y", FALSE, 500, 42, &bias, &db, 1033, &h, &revised,
                               IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN*>(st.put())));
    DWORD rate, lcid;
    BOOL active;
    LPWSTR name;
    LONG gotBias;
    FLOAT gotDb;
    OPCHANDLE hc, hs;
    ASSERT_EQ(S_OK, st->GetState(&rate, &active, &name, &gotBias, &gotDb, &lcid, &hc, &hs));
    EXPECT_EQ(500u, rate);
    EXPECT_FALSE(active);
    EXPECT_EQ(std::u16string(u"y"), name);
    CoTaskMemFree(name);
    EXPECT_EQ(-60, gotBias);
    EXPECT_FLOAT_EQ(2.5f, gotDb);
    EXPECT_EQ(1033u, lcid);
    EXPECT_EQ(42u, hc);
    // The handle AddGroup gave out is the server handle that the group itself reports.
    EXPECT_EQ(h, hs);
}

// Follows a group that is removed while a client still holds it: it can no longer be found or
// used, but it counts until the last reference goes. A forced removal takes effect at once.
TEST_F(ServerTest, DuplicateNamesAndRemovalWhileReferenced) {
    auto server = MakeServer();
    auto a = AddGroup(server.Get(), u"Alpha");
    ASSERT_EQ(S_OK, a.hr);
    EXPECT_EQ(OPC_E_DUPLICATENAME, AddGroup(server.Get(), u"Alpha").hr);
    // Names compare exactly.
    EXPECT_EQ(S_OK, AddGroup(server.Get(), u"alpha").hr);

    // A handle the server did not give out, well away from those of the groups made here.
    EXPECT_EQ(E_INVALIDARG, server->RemoveGroup(a.handle + 1000, FALSE));
    // OPC_S_INUSE is a success code: the group is removed as far as lookups and its methods go,
    // and only its end waits for a.items.
    EXPECT_EQ(OPC_S_INUSE, server->RemoveGroup(a.handle, FALSE));
    ComPtr<IUnknown> found;
    EXPECT_EQ(E_INVALIDARG, server->GetGroupByName(u"Alpha", IID_IUnknown,
                                                   reinterpret_cast<LPUNKNOWN*>(found.put())));
    DWORD rate, lcid;
    BOOL active;
    // Non-null to begin with, so the check after GetState shows that the failing call still clears
    // the name.
    LPWSTR name = reinterpret_cast<LPWSTR>(1);
    LONG bias;
    FLOAT db;
    OPCHANDLE hc, hs;
    EXPECT_EQ(E_FAIL, a.state()->GetState(&rate, &active, &name, &bias, &db, &lcid, &hc, &hs));
    EXPECT_EQ(nullptr, name);

    // Its name is free again, but it still counts until released.
    auto again = AddGroup(server.Get(), u"Alpha");
    EXPECT_EQ(S_OK, again.hr);
    OPCSERVERSTATUS* st = nullptr;
    ASSERT_EQ(S_OK, server->GetStatus(&st));
    // The three are the removed Alpha still held by a, the group alpha, whose client reference is
    // gone but which was not removed, and the new Alpha.
    EXPECT_EQ(3u, st->dwGroupCount);
    // The vendor text is a separate allocation reached through st, so it is freed first.
    CoTaskMemFree(st->szVendorInfo);
    CoTaskMemFree(st);
    HRESULT hr;
    // The enumerator agrees with the status count, so it too includes the removed group that is
    // still held.
    EXPECT_EQ(3u, EnumNames(server.Get(), OPC_ENUM_ALL, &hr).size());

    a.items = nullptr;  // the last reference: now it is gone
    ASSERT_EQ(S_OK, server->GetStatus(&st));
    EXPECT_EQ(2u, st->dwGroupCount);
    CoTaskMemFree(st->szVendorInfo);
    CoTaskMemFree(st);

    ASSERT_EQ(S_OK, server->GetGroupByName(u"Alpha", IID_IUnknown,
                                           reinterpret_cast<LPUNKNOWN*>(found.put())));
    // The lookup finds the new group of that name, not the removed one.
    EXPECT_TRUE(IsSameObject(found.Get(), again.items.Get()));
    EXPECT_EQ(E_INVALIDARG,
              server->GetGroupByName(u"", IID_IUnknown, reinterpret_cast<LPUNKNOWN*>(found.put())));
    EXPECT_EQ(E_INVALIDARG, server->GetGroupByName(u"Alpha", IID_IUnknown, nullptr));
    // Forced removal of a held group: gone at once, its methods fail, release is still safe.
    EXPECT_EQ(S_OK, server->RemoveGroup(again.handle, TRUE));
    EXPECT_EQ(E_FAIL, again.state()->SetName(u"Zeta"));
    // The forced removal has already retired the handle, so a second attempt finds no such group.
    EXPECT_EQ(E_INVALIDARG, server->RemoveGroup(again.handle, TRUE));
}

// Checks the status block, the locale calls and the error texts of one connection. GetErrorString
// exists on two interfaces, and both have to give the same text.
TEST_F(ServerTest, StatusLocalesAndErrorTexts) {
    SetVendorInfo(u"Vendor X", 3, 4, 5);
    // A null text keeps the earlier one while the numbers are replaced, so the status below shows
    // Vendor X with 6, 7, 8.
    SetVendorInfo(nullptr, 6, 7, 8);
    SetServerState(OPC_STATUS_SUSPENDED);
    auto server = MakeServer();
    EXPECT_EQ(E_INVALIDARG, server->GetStatus(nullptr));
    OPCSERVERSTATUS* st = nullptr;
    ASSERT_EQ(S_OK, server->GetStatus(&st));
    EXPECT_EQ(std::u16string(u"Vendor X"), st->szVendorInfo);
    EXPECT_EQ(6, st->wMajorVersion);
    EXPECT_EQ(7, st->wMinorVersion);
    EXPECT_EQ(8, st->wBuildNumber);
    EXPECT_EQ(OPC_STATUS_SUSPENDED, st->dwServerState);
    EXPECT_EQ(0xFFFFFFFFu, st->dwBandWidth);
    EXPECT_EQ(0u, st->dwGroupCount);
    // The start time is the toolkit's own, shared by its connections, and not the moment this one
    // was made.
    EXPECT_EQ(FileTimeToUInt64(tx::TK().startTime), FileTimeToUInt64(st->ftStartTime));
    EXPECT_LE(FileTimeToUInt64(st->ftStartTime), FileTimeToUInt64(st->ftCurrentTime));
    EXPECT_LE(FileTimeToUInt64(st->ftLastUpdateTime), FileTimeToUInt64(st->ftCurrentTime));
    CoTaskMemFree(st->szVendorInfo);
    CoTaskMemFree(st);
    // Reset does not cover the vendor info, so the test sets it again itself.
    SetVendorInfo(u"Tarvex", 0, 0, 0);

    auto common = server.Query<IOPCCommon>();
    // 2048 is the one locale the connection offers, as QueryAvailableLocaleIDs confirms below;
    // others are refused.
    EXPECT_EQ(E_INVALIDARG, common->SetLocaleID(1033));
    EXPECT_EQ(S_OK, common->SetLocaleID(2048));
    LCID lcid = 0;
    EXPECT_EQ(S_OK, common->GetLocaleID(&lcid));
    EXPECT_EQ(2048u, lcid);
    EXPECT_EQ(E_INVALIDARG, common->GetLocaleID(nullptr));
    DWORD count = 0;
    LCID* ids = reinterpret_cast<LCID*>(1);
    // One output pointer is missing, yet the other is still cleared.
    EXPECT_EQ(E_INVALIDARG, common->QueryAvailableLocaleIDs(nullptr, &ids));
    EXPECT_EQ(nullptr, ids);
    ASSERT_EQ(S_OK, common->QueryAvailableLocaleIDs(&count, &ids));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(2048u, ids[0]);
    CoTaskMemFree(ids);
    EXPECT_EQ(E_INVALIDARG, common->SetClientName(u""));
    EXPECT_EQ(E_INVALIDARG, common->SetClientName(nullptr));

    // Three sources of text: the toolkit's own for OPC codes, the system's for E_INVALIDARG, and a
    // fallback for codes nobody knows. The fallback prints the code in hex and as a signed number:
    // 0x8FFF0001 is 2415853569 unsigned, and less 4294967296 that is -1879113727.
    struct Case {
        HRESULT code;
        std::u16string text;
    } cases[] = {
        {OPC_E_SUSPERR,
         u"OPC_E_SUSPERR: The item is suspended in the server and you can't access it."},
        {OPC_E_INVALIDHANDLE, u"OPC_E_INVALIDHANDLE: An invalid handle was passed"},
        {E_INVALIDARG, GetSystemMessageText(E_INVALIDARG)},
        {static_cast<HRESULT>(0x8FFF0001), u"<unknown error: 0x8FFF0001 -1879113727>"},
    };
    for (const auto& c : cases) {
        LPWSTR s = nullptr;
        // Passes a locale the connection does not offer and still gets the same text as the call
        // without one.
        ASSERT_EQ(S_OK, server->GetErrorString(c.code, 1033, &s));
        EXPECT_EQ(c.text, s);
        CoTaskMemFree(s);
        ASSERT_EQ(S_OK, common->GetErrorString(c.code, &s));
        EXPECT_EQ(c.text, s);
        CoTaskMemFree(s);
    }
    EXPECT_EQ(E_INVALIDARG, server->GetErrorString(E_FAIL, 0, nullptr));
}

// The connection's shutdown point takes one sink at a time. The test covers finding and
// enumerating the point, the Advise and Unadvise errors, and delivery of the shutdown reason.
TEST_F(ServerTest, ShutdownConnectionPoint) {
    auto server = MakeServer();
    auto cpc = server.Query<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    // Data callbacks are advised on a group; the connection's container does not have that point.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()));
    EXPECT_EQ(nullptr, cp.Get());
    EXPECT_EQ(E_INVALIDARG, cpc->FindConnectionPoint(IID_IOPCShutdown, nullptr));
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(IID_IOPCShutdown, cp.put()));
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(S_OK, cp->GetConnectionPointContainer(back.put()));
    EXPECT_TRUE(IsSameObject(back.Get(), server.Get()));

    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(S_OK, cpc->EnumConnectionPoints(points.put()));
    IConnectionPoint* got[2] = {};
    ULONG n = 0;
    // Two are requested but one exists, so Next returns S_FALSE and fills just the first slot.
    EXPECT_EQ(S_FALSE, points->Next(2, got, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(cp.Get(), got[0]);
    // Next hands out a reference with the pointer, which the caller has to release.
    got[0]->Release();
    EXPECT_EQ(S_FALSE, points->Next(1, got, &n));
    EXPECT_EQ(0u, n);
    // The count may be left out only when a single element is requested, as the call after Reset
    // does.
    EXPECT_EQ(E_INVALIDARG, points->Next(2, got, nullptr));
    points->Reset();
    EXPECT_EQ(S_OK, points->Next(1, got, nullptr));
    got[0]->Release();

    auto sink = MakeSink();
    auto other = MakeSink();
    DWORD cookie = 0;
    EXPECT_EQ(E_INVALIDARG, cp->Advise(nullptr, &cookie));
    // With no sink connected the answer is CONNECT_E_NOCONNECTION whatever the cookie. Once one is
    // connected, a wrong cookie gives E_INVALIDARG, as below.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, cp->Unadvise(1));
    ASSERT_EQ(S_OK, cp->Advise(static_cast<IOPCShutdown*>(sink.Get()), &cookie));
    EXPECT_EQ(1u, cookie);
    // The point is occupied, so a second sink is turned away and must not receive the shutdown
    // request later.
    EXPECT_EQ(CONNECT_E_ADVISELIMIT, cp->Advise(static_cast<IOPCShutdown*>(other.Get()), &cookie));
    EXPECT_EQ(E_INVALIDARG, cp->Unadvise(2));
    IEnumConnections* conns = reinterpret_cast<IEnumConnections*>(1);
    // Listing the connections is not supported, but the output is still cleared.
    EXPECT_EQ(E_NOTIMPL, cp->EnumConnections(&conns));
    EXPECT_EQ(nullptr, conns);

    EXPECT_EQ(E_INVALIDARG, RequestDisconnect(nullptr));
    // A connection remains, so the export waits a second for clients to go.
    EXPECT_EQ(S_OK, RequestDisconnect(u"maintenance"));
    // Checked without waiting, so the sink has to have been called by the time RequestDisconnect
    // returns.
    EXPECT_EQ(std::vector<std::u16string>{u"maintenance"}, sink->Shutdowns());
    EXPECT_TRUE(other->Shutdowns().empty());

    // Also frees the point, so the last Advise below is refused for the missing interface and not
    // for the limit.
    EXPECT_EQ(S_OK, cp->Unadvise(1));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, cp->Unadvise(1));
    // A sink without IOPCShutdown cannot connect.
    auto plain = MakeServer();
    // Another connection serves as a COM object that does not implement IOPCShutdown.
    EXPECT_EQ(CONNECT_E_CANNOTCONNECT, cp->Advise(plain.Get(), &cookie));
}

// An enumerator works on the groups that existed when it was created, keeps them valid and keeps
// the connection alive.
TEST_F(ServerTest, GroupEnumeratorsSurviveChanges) {
    auto server = MakeServer();
    auto a = AddGroup(server.Get(), u"A");
    auto b = AddGroup(server.Get(), u"B");
    HRESULT hr;
    // Names come back in the order the groups were added.
    EXPECT_EQ((std::vector<std::u16string>{u"A", u"B"}),
              EnumNames(server.Get(), OPC_ENUM_ALL, &hr));
    EXPECT_EQ(S_OK, hr);
    // No public groups exist here, so these scopes give S_FALSE and an empty enumerator rather
    // than an error.
    for (OPCENUMSCOPE scope : {OPC_ENUM_PUBLIC, OPC_ENUM_PUBLIC_CONNECTIONS}) {
        EXPECT_TRUE(EnumNames(server.Get(), scope, &hr).empty());
        EXPECT_EQ(S_FALSE, hr);
    }
    EXPECT_EQ(2u, EnumNames(server.Get(), OPC_ENUM_PRIVATE_CONNECTIONS, &hr).size());
    // Non-null so that the refused interface request can be seen to clear it.
    IUnknown* unk = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(E_NOINTERFACE, server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IOPCServer, &unk));
    EXPECT_EQ(nullptr, unk);
    EXPECT_EQ(E_INVALIDARG, server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, nullptr));

    ComPtr<IEnumUnknown> groups;
    ASSERT_EQ(S_OK, server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown,
                                                  reinterpret_cast<LPUNKNOWN*>(groups.put())));
    ComPtr<IEnumString> names;
    ASSERT_EQ(S_OK, server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString,
                                                  reinterpret_cast<LPUNKNOWN*>(names.put())));
    // Groups removed and added meanwhile do not disturb the enumerators.
    a.items = nullptr;
    // S_OK, not OPC_S_INUSE: the client's own reference is gone, and the two open enumerators do
    // not make the group count as in use.
    EXPECT_EQ(S_OK, server->RemoveGroup(a.handle, FALSE));
    auto c = AddGroup(server.Get(), u"C");

    IUnknown* got[3] = {};
    ULONG n = 0;
    EXPECT_EQ(E_INVALIDARG, groups->Next(0, got, &n));
    EXPECT_EQ(E_INVALIDARG, groups->Next(2, got, nullptr));
    // Asks for three and gets the two groups from creation time: A is still there although
    // removed, and C, added later, is not.
    EXPECT_EQ(S_FALSE, groups->Next(3, got, &n));
    ASSERT_EQ(2u, n);
    // The removed group, still a valid object through the enumerator.
    ComPtr<IOPCGroupStateMgt> removedState;
    ASSERT_EQ(S_OK, got[0]->QueryInterface(IID_IOPCGroupStateMgt, removedState.put_void()));
    // The object is valid but removed, so its methods answer E_FAIL instead of acting.
    EXPECT_EQ(E_FAIL, removedState->SetName(u"A2"));
    EXPECT_TRUE(IsSameObject(got[1], b.items.Get()));
    got[0]->Release();
    got[1]->Release();
    EXPECT_EQ(S_OK, groups->Reset());
    // Skipping two of two groups lands exactly on the end and succeeds; one more step finds
    // nothing and gives S_FALSE.
    EXPECT_EQ(S_OK, groups->Skip(2));
    EXPECT_EQ(S_FALSE, groups->Skip(1));
    ComPtr<IEnumUnknown> clone;
    ASSERT_EQ(S_OK, groups->Clone(clone.put()));
    // groups stands at its end at this point, yet the clone delivers a group, so it did not take
    // over that position.
    EXPECT_EQ(S_OK, clone->Next(1, got, nullptr));
    got[0]->Release();

    LPOLESTR s[2];
    // Exactly as many as requested are available, hence S_OK. The removed A is still listed by
    // name.
    EXPECT_EQ(S_OK, names->Next(2, s, &n));
    EXPECT_EQ(std::u16string(u"A"), s[0]);
    EXPECT_EQ(std::u16string(u"B"), s[1]);
    CoTaskMemFree(s[0]);
    CoTaskMemFree(s[1]);

    // The enumerators keep the connection alive after the client released it.
    IEnumUnknown* raw = groups.Detach();
    server = nullptr;
    EXPECT_EQ(1u, NumberOfClientConnections());
    raw->Release();
    names = nullptr;
    clone = nullptr;
    b.items = nullptr;
    c.items = nullptr;
    // The connection ends with the last enumerator. removedState still refers to group A at this
    // point, so a held group alone does not keep a connection counted.
    EXPECT_EQ(0u, NumberOfClientConnections());
}

// Unlike an enumerator, a group does not keep its connection alive. The test lets the connection
// go first and then uses the group that was left behind.
TEST_F(ServerTest, GroupsHeldAfterTheirConnectionDies) {
    auto server = MakeServer();
    auto g = AddGroup(server.Get(), u"Orphan");
    DWORD h = MakeTag(u"Orph.T", I4(1));
    // The item ties the tag to the group, which is what IsTagInUse reports next.
    ASSERT_NE(0u, g.Add(u"Orph.T", 1));
    EXPECT_TRUE(IsTagInUse(h));
    // The last client reference to the connection; the count drops to zero although g still holds
    // the group.
    server = nullptr;
    EXPECT_EQ(0u, NumberOfClientConnections());
    // The group is removed: its methods fail, nothing touches the dead connection.
    EXPECT_EQ(E_FAIL, g.state()->SetName(u"Other"));
    DWORD revised;
    BOOL active = TRUE;
    EXPECT_EQ(E_FAIL,
              g.state()->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr));
    IUnknown* clone;
    // Cloning would need the connection to hold the new group, so it fails like the other methods.
    EXPECT_EQ(E_FAIL, g.state()->CloneGroup(u"", IID_IUnknown, &clone));
    // A scan has to get through while the orphaned group still exists.
    Tick();
    g.items = nullptr;
    // Once the orphan is released its item no longer holds the tag.
    EXPECT_FALSE(IsTagInUse(h));
}

}  // namespace

namespace {

class ScanThreadTest : public ToolkitTest {};

// Does not call Tick: after InitOPCSvr the toolkit scans by itself, so the test waits on the sink
// instead.
TEST_F(ScanThreadTest, StartedToolkitScansOnItsOwn) {
    EXPECT_EQ(S_OK, UninitOPCSvr());  // not started: nothing to do
    // TRUE asks for a class object to be registered, which needs a class ID. With FALSE, as in the
    // next call, null is accepted.
    EXPECT_EQ(E_INVALIDARG, InitOPCSvr(nullptr, TRUE, 0));
    ASSERT_EQ(S_OK, InitOPCSvr(nullptr, FALSE, 0));
    EXPECT_EQ(S_OK, InitOPCSvr(nullptr, FALSE, 0));  // already started
    DWORD h = MakeTag(u"Scan.T", I4(1));
    auto sink = MakeSink();
    {
        // The connection and group live in this scope so that they are gone before UninitOPCSvr.
        auto server = MakeServer();
        auto g = AddGroup(server.Get(), u"G");
        g.Add(u"Scan.T", 1);
        ASSERT_EQ(S_OK, g.Advise(sink.Get()));
        // Waits for the initial value before the tag is changed. Without this, the first scan
        // might already find 2, and the second call the test waits for would not come.
        ASSERT_TRUE(sink->WaitForCalls(1));
        Var v = I4(2);
        UpdateTag(h, v.get(), OPC_QUALITY_GOOD);
        ASSERT_TRUE(sink->WaitForCalls(2));
        auto c = sink->Changes();
        // The newest callback is the last in the list, and its single item carries the updated
        // value.
        EXPECT_EQ(2, c.back().items[0].value.v.lVal);
    }
    EXPECT_EQ(S_OK, UninitOPCSvr());
    // Stopping a toolkit that is already stopped succeeds and does nothing.
    EXPECT_EQ(S_OK, UninitOPCSvr());
}

}  // namespace

namespace {

class TraceTest : public ToolkitTest {};

// Every method of the connection's and the group's interfaces reports its name on entry, also
// when its arguments are refused.
TEST_F(TraceTest, EveryMethodTracesItsName) {
    // The interfaces are fetched before recording starts, so the setup calls leave no traces in
    // the cases.
    auto server = MakeServer();
    auto g = AddGroup(server.Get(), u"T");
    auto common = server.Query<IOPCCommon>();
    auto scpc = server.Query<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> scp;
    scpc->FindConnectionPoint(IID_IOPCShutdown, scp.put());
    auto state = g.state();
    auto async = g.items.Query<IOPCAsyncIO2>();
    auto gcpc = g.items.Query<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> gcp;
    gcpc->FindConnectionPoint(IID_IOPCDataCallback, gcp.put());
    ASSERT_TRUE(common && scp && state && async && gcp);

    {
        std::lock_guard guard(g_traceLock);
        g_traces.clear();
    }
    EnableIfEventMsgNofity(RecordTrace);
    struct Case {
        const char16_t* text;
        // Makes the call under test. It captures the test's locals by reference, so the table must
        // not outlive them.
        std::function<void()> call;
    };
    void* p = nullptr;
    // Each text must be the first trace of its call; later ones, such as that of a Release, are
    // ignored. The AddRef cases take a reference that the Release case right after them gives
    // back, so those pairs must stay together and in this order.
    const std::vector<Case> cases = {
        {u"COPCServer::QueryInterface(IID_IUnknown)",
         [&] { server->QueryInterface(IID_IUnknown, &p), static_cast<IUnknown*>(p)->Release(); }},
        {u"COPCServer::QueryInterface(IID_IOPCCommon)",
         [&] { server->QueryInterface(IID_IOPCCommon, &p), static_cast<IUnknown*>(p)->Release(); }},
        {u"COPCServer::QueryInterface(IID_IOPCServer)",
         [&] { server->QueryInterface(IID_IOPCServer, &p), static_cast<IUnknown*>(p)->Release(); }},
        {u"COPCServer::QueryInterface(IID_IConnectionPointContainer)",
         [&] {
             server->QueryInterface(IID_IConnectionPointContainer, &p);
             static_cast<IUnknown*>(p)->Release();
         }},
        {u"COPCServer::QueryInterface(IID_IOPCItemProperties)",
         [&] {
             // Support for this interface is left open: the query has to be traced either way, and
             // there is a reference to give back only if it succeeded.
             if (SUCCEEDED(server->QueryInterface(IID_IOPCItemProperties, &p)))
                 static_cast<IUnknown*>(p)->Release();
         }},
        {u"COPCServer::QueryInterface(IID_IOPCBrowseServerAddressSpace)",
         [&] {
             if (SUCCEEDED(server->QueryInterface(IID_IOPCBrowseServerAddressSpace, &p)))
                 static_cast<IUnknown*>(p)->Release();
         }},
        {u"COPCServer::AddRef", [&] { server->AddRef(); }},
        {u"COPCServer::Release", [&] { server->Release(); }},
        {u"COPCGroup::QueryInterface(IID_IUnknown)",
         [&] { g.items->QueryInterface(IID_IUnknown, &p), static_cast<IUnknown*>(p)->Release(); }},
        {u"COPCGroup::QueryInterface(IID_IOPCGroupStateMgt)",
         [&] { state->QueryInterface(IID_IOPCGroupStateMgt, &p), state->Release(); }},
        {u"COPCGroup::QueryInterface(IID_IOPCItemMgt)",
         [&] { state->QueryInterface(IID_IOPCItemMgt, &p), state->Release(); }},
        {u"COPCGroup::QueryInterface(IID_IConnectionPointContainer)",
         [&] { state->QueryInterface(IID_IConnectionPointContainer, &p), state->Release(); }},
        {u"COPCGroup::QueryInterface(IID_IOPCSyncIO)",
         [&] {
             // Releases through state instead of p, relying on the group's interfaces sharing one
             // reference count.
             if (SUCCEEDED(state->QueryInterface(IID_IOPCSyncIO, &p)))
                 state->Release();
         }},
        {u"COPCGroup::QueryInterface(IID_IOPCAsyncIO2)",
         [&] { state->QueryInterface(IID_IOPCAsyncIO2, &p), state->Release(); }},
        {u"COPCGroup::QueryInterface(IID_IDataObject)",
         [&] {
             if (SUCCEEDED(state->QueryInterface(IID_IDataObject, &p)))
                 state->Release();
         }},
        {u"COPCGroup::QueryInterface(IID_IOPCAsyncIO)",
         [&] {
             if (SUCCEEDED(state->QueryInterface(IID_IOPCAsyncIO, &p)))
                 state->Release();
         }},
        {u"COPCGroup::QueryInterface({00000000-0000-0000-0000-000000000001})",
         [&] {
             // An IID the group does not know is traced as its GUID. No interface is expected, so
             // nothing is released.
             state->QueryInterface(GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}, &p);
         }},
        {u"COPCGroup::AddRef", [&] { state->AddRef(); }},
        {u"COPCGroup::Release", [&] { state->Release(); }},
        {u"IOPCCommon::SetLocaleID", [&] { common->SetLocaleID(0); }},
        {u"IOPCCommon::GetLocaleID", [&] { common->GetLocaleID(nullptr); }},
        {u"IOPCCommon::QueryAvailableLocaleIDs",
         [&] { common->QueryAvailableLocaleIDs(nullptr, nullptr); }},
        {u"IOPCCommon::GetErrorString", [&] { common->GetErrorString(0, nullptr); }},
        {u"IOPCCommon::SetClientName", [&] { common->SetClientName(nullptr); }},
        {u"COPCServer::IConnectionPointContainer::EnumConnectionPoints",
         [&] { scpc->EnumConnectionPoints(nullptr); }},
        {u"COPCServer::IConnectionPointContainer::FindConnectionPoint",
         [&] { scpc->FindConnectionPoint(IID_IOPCShutdown, nullptr); }},
        {u"COPCServer::IConnectionPoint::GetConnectionInterface",
         [&] { scp->GetConnectionInterface(nullptr); }},
        {u"COPCServer::IConnectionPoint::Advise", [&] { scp->Advise(nullptr, nullptr); }},
        {u"COPCServer::IConnectionPoint::Unadvise", [&] { scp->Unadvise(7); }},
        {u"COPCServer::IConnectionPoint::EnumConnections", [&] { scp->EnumConnections(nullptr); }},
        {u"IOPCServer::AddGroup",
         [&] {
             // The arguments are refused, which shows that the trace comes before the argument
             // checks.
             server->AddGroup(nullptr, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, IID_IUnknown,
                              nullptr);
         }},
        {u"IOPCServer::GetStatus", [&] { server->GetStatus(nullptr); }},
        {u"IOPCServer::GetErrorString", [&] { server->GetErrorString(0, 0, nullptr); }},
        {u"IOPCServer::GetGroupByName",
         [&] { server->GetGroupByName(nullptr, IID_IUnknown, nullptr); }},
        {u"IOPCServer::RemoveGroup", [&] { server->RemoveGroup(0, FALSE); }},
        {u"IOPCServer::CreateGroupEnumerator",
         [&] { server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IUnknown, nullptr); }},
        {u"IOPCItemMgt::AddItems", [&] { g.items->AddItems(0, nullptr, nullptr, nullptr); }},
        {u"IOPCItemMgt::ValidateItems",
         [&] { g.items->ValidateItems(0, nullptr, FALSE, nullptr, nullptr); }},
        {u"IOPCItemMgt::RemoveItems", [&] { g.items->RemoveItems(0, nullptr, nullptr); }},
        {u"IOPCItemMgt::SetActiveState",
         [&] { g.items->SetActiveState(0, nullptr, FALSE, nullptr); }},
        {u"IOPCItemMgt::SetClientHandles",
         [&] { g.items->SetClientHandles(0, nullptr, nullptr, nullptr); }},
        {u"IOPCItemMgt::SetDatatypes",
         [&] { g.items->SetDatatypes(0, nullptr, nullptr, nullptr); }},
        {u"IOPCItemMgt::CreateEnumerator",
         [&] { g.items->CreateEnumerator(IID_IUnknown, nullptr); }},
        {u"IOPCGroupStateMgt::GetState",
         [&] {
             state->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
         }},
        {u"IOPCGroupStateMgt::SetState",
         [&] { state->SetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {u"IOPCGroupStateMgt::SetName", [&] { state->SetName(nullptr); }},
        {u"IOPCGroupStateMgt::CloneGroup",
         [&] { state->CloneGroup(nullptr, IID_IUnknown, nullptr); }},
        {u"IOPCAsyncIO2::GetEnable", [&] { async->GetEnable(nullptr); }},
        {u"IOPCAsyncIO2::SetEnable", [&] { async->SetEnable(TRUE); }},
        {u"COPCGroup::IConnectionPointContainer::EnumConnectionPoints",
         [&] { gcpc->EnumConnectionPoints(nullptr); }},
        {u"COPCGroup::IConnectionPointContainer::FindConnectionPoint",
         [&] { gcpc->FindConnectionPoint(IID_IOPCDataCallback, nullptr); }},
        {u"COPCGroup::IConnectionPoint::GetConnectionInterface",
         [&] { gcp->GetConnectionInterface(nullptr); }},
        {u"COPCGroup::IConnectionPoint::GetConnectionPointContainer",
         [&] { gcp->GetConnectionPointContainer(nullptr); }},
        {u"COPCGroup::IConnectionPoint::Advise", [&] { gcp->Advise(nullptr, nullptr); }},
        {u"COPCGroup::IConnectionPoint::Unadvise", [&] { gcp->Unadvise(7); }},
        {u"COPCGroup::IConnectionPoint::EnumConnections", [&] { gcp->EnumConnections(nullptr); }},
    };
    for (const auto& c : cases) {
        {
            // The lock has to be released before the call: RecordTrace takes the same
            // non-recursive mutex and would otherwise block on this thread.
            std::lock_guard guard(g_traceLock);
            g_traces.clear();
        }
        c.call();
        std::lock_guard guard(g_traceLock);
        ASSERT_FALSE(g_traces.empty()) << std::string(c.text, c.text + 20);
        // Compares the first entry instead of searching, so a method that called another traced
        // method before reporting itself would fail here.
        EXPECT_EQ(std::u16string(c.text), g_traces.front());
    }
    EnableIfEventMsgNofity(nullptr);
}

}  // namespace

namespace {

// {7D3A1C55-2B9E-4F61-8A07-5E4C3B2A1908}
constexpr CLSID kTestClsid = {
    0x7D3A1C55, 0x2B9E, 0x4F61, {0x8A, 0x07, 0x5E, 0x4C, 0x3B, 0x2A, 0x19, 0x08}};

class ClassObjectTest : public ToolkitTest {};

// Goes through COM activation instead of CreateCustomOPCServer: start, create, use the class
// factory directly, stop, and start again.
TEST_F(ClassObjectTest, ActivationThroughTheRegisteredClassObject) {
    // Activation of an unregistered class looks at the registry: a hive of this test's own.
    tx::test::TempRegistry hives;
    {
        std::lock_guard guard(g_traceLock);
        g_traces.clear();
    }
    EnableIfEventMsgNofity(RecordTrace);
    // Passing a class ID with TRUE registers the class object that CoCreateInstance finds below.
    ASSERT_EQ(S_OK, InitOPCSvr(&kTestClsid, TRUE, 0));
    // A second start registers nothing more.
    EXPECT_EQ(S_OK, InitOPCSvr(&kTestClsid, TRUE, 0));

    ComPtr<IOPCServer> server;
    ASSERT_EQ(S_OK,
              CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IOPCServer, server.put_void()));
    // Shows that the activation went through the toolkit's class factory, and the count after it
    // that the result is an ordinary client connection.
    EXPECT_TRUE(Traced(u"IClassFactory::CreateInstance"));
    EXPECT_EQ(1u, NumberOfClientConnections());

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, CoGetClassObject(kTestClsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                     factory.put_void()));
    void* p = reinterpret_cast<void*>(1);
    // An outer object asks for aggregation, which the factory refuses; the output is cleared as
    // well.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(server.Get(), IID_IUnknown, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(E_INVALIDARG, factory->CreateInstance(nullptr, IID_IUnknown, nullptr));
    // The factory is not the server object itself, so it does not offer IOPCServer, and it traces
    // that IID as a GUID.
    EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(IID_IOPCServer, &p));
    EXPECT_TRUE(Traced(u"IClassFactory::QueryInterface({39C13A4D-011E-11D0-9675-0020AFD8ADB3})"));
    // The lock and the unlock are paired, so no server lock is left when the toolkit stops.
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_TRUE(Traced(u"IClassFactory::LockServer"));
    // The factory and the connection are released before the toolkit is stopped.
    factory = nullptr;
    server = nullptr;
    EnableIfEventMsgNofity(nullptr);

    EXPECT_EQ(S_OK, UninitOPCSvr());
    // Stopped: activations fail, existing ones were unaffected.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kTestClsid, nullptr, CLSCTX_INPROC_SERVER,
                                                    IID_IOPCServer, server.put_void()));
    // And it can be started again.
    ASSERT_EQ(S_OK, InitOPCSvr(&kTestClsid, TRUE, 0));
    // Activation works again after the restart, so stopping left nothing behind that blocks a new
    // registration.
    EXPECT_EQ(S_OK,
              CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IOPCServer, server.put_void()));
    server = nullptr;
    EXPECT_EQ(S_OK, UninitOPCSvr());
}

}  // namespace
