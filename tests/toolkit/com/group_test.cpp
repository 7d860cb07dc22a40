// Groups and items through their COM interfaces: item resolution, tag references, the scan with
// its due test and sampling, the deadband, data changes and refreshes to the client's sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "tests/toolkit/com/opc_test_client.h"
#include "toolkit/com/opc_group.h"

using namespace txtest;

namespace {

// Guards g_tagEvents. RecordTagConn appends under it and the tests read through TagEvents, so
// neither side touches the vector without the lock.
std::mutex g_connLock;
// Each entry is the user data given to the tag and the new connection state, in the order of the
// calls. The tests compare the whole sequence, so a surplus or misplaced callback fails them as
// well as a missing one.
std::vector<std::pair<DWORD, BOOL>> g_tagEvents;
void RecordTagConn(DWORD userData, BOOL connected) {
    std::lock_guard guard(g_connLock);
    g_tagEvents.emplace_back(userData, connected);
}
// Returns a copy made under the lock, so a comparison runs on a fixed list even if another
// callback arrives meanwhile.
std::vector<std::pair<DWORD, BOOL>> TagEvents() {
    std::lock_guard guard(g_connLock);
    return g_tagEvents;
}

// A connection with one advised group, for the data-change tests.
class GroupTest : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        {
            // The event list lives at namespace scope and outlasts a single test. Without this
            // clear, exact comparisons would also see the events of earlier tests in the same
            // process.
            std::lock_guard guard(g_connLock);
            g_tagEvents.clear();
        }
        server = MakeServer();
        sink = MakeSink();
    }
    void TearDown() override {
        // The group's interfaces are let go first, then the server, and the base class cleans up
        // only after both, so no client reference held by these two members is left by then.
        group = Group();
        server = nullptr;
        ToolkitTest::TearDown();
    }
    // Adds one group and connects the sink to it. The client handle is fixed at 7, which tests
    // expect back as hGroup in data changes, from GetState and from a clone. With the default rate
    // of 100 the group is due on every tick.
    void MakeGroup(DWORD rate = 100, BOOL active = TRUE, FLOAT deadband = 0.0f) {
        group = AddGroup(server.Get(), u"G", active, rate, 7, &deadband);
        ASSERT_TRUE(SUCCEEDED(group.hr));
        ASSERT_EQ(S_OK, group.Advise(sink.Get()));
    }
    // Values of every data change received since the last call, in order.
    std::vector<DataChange> Take() {
        auto c = sink->Changes();
        // Clearing after the read means that a later empty result shows no callback came in
        // between. Tests also call this just to discard the first data change.
        sink->Clear();
        return c;
    }
    BOOL SetActive(BOOL active) {
        DWORD revised;
        // Only the active flag is handed over; the null pointers stand for the settings this call
        // leaves alone.
        return group.state()->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr,
                                       nullptr);
    }

    ComPtr<IOPCServer> server;
    ComPtr<TestSink> sink;
    Group group;
};

TEST_F(GroupTest, AddItemsResolvesItemIds) {
    MakeGroup();
    MakeTag(u"Res.Num", I4(5), TRUE);
    MakeTag(u"Res.Text", Str(u"abc"), FALSE);
    DWORD susp = MakeTag(u"Res.Susp", I4(1));
    SuspendTagUpdate(susp, TRUE);

    // The expected result depends on the tag's present value, not just on its type: text "abc"
    // cannot become VT_I4, while ItemManagementMethods converts the text "12" to the same type.
    // "Res" is only the leading part of other IDs and has no tag, so it is unknown, whereas an
    // empty ID or an empty segment is invalid before any lookup matters.
    struct Case {
        const char16_t* id;
        VARTYPE vt;
        HRESULT expected;
    } cases[] = {
        {u"Res.Num", VT_EMPTY, S_OK},
        {u"Res.Num", VT_R8, S_OK},
        {u"Res.Num", VT_BSTR, S_OK},
        {u"Res.Text", VT_BSTR, S_OK},
        {u"Res.Text", VT_I4, OPC_E_BADTYPE},
        {u"Res.Susp", VT_EMPTY, OPC_E_SUSPERR},
        {u"Res.None", VT_EMPTY, OPC_E_UNKNOWNITEMID},
        {u"Res", VT_EMPTY, OPC_E_UNKNOWNITEMID},
        {u"", VT_EMPTY, OPC_E_INVALIDITEMID},
        {u"Res..Num", VT_EMPTY, OPC_E_INVALIDITEMID},
        {u".Res.Num", VT_EMPTY, OPC_E_INVALIDITEMID},
    };
    const DWORD n = sizeof cases / sizeof cases[0];
    std::vector<std::u16string> ids;
    std::vector<OPCITEMDEF> defs(n);
    for (DWORD i = 0; i < n; ++i) {
        ids.emplace_back(cases[i].id);
    }
    // The pointers are taken in a second loop, after ids has stopped growing. A reallocation would
    // move the strings, and a short string keeps its characters inside the object, so a pointer
    // taken earlier would dangle.
    for (DWORD i = 0; i < n; ++i) {
        defs[i].szItemID = ids[i].data();
        defs[i].bActive = TRUE;
        defs[i].hClient = 100 + i;
        defs[i].vtRequestedDataType = cases[i].vt;
    }
    // One more definition at index n, valid in all but its null ID. It must be refused like an
    // empty ID without disturbing its neighbours.
    defs.push_back(defs[0]);
    defs.back().szItemID = nullptr;
    // The same definitions go through both calls, which must agree item by item. Validation runs
    // first, while the group is still empty.
    for (bool validate : {true, false}) {
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        HRESULT hr = validate
                         ? group.items->ValidateItems(n + 1, defs.data(), FALSE, &results, &errors)
                         : group.items->AddItems(n + 1, defs.data(), &results, &errors);
        // A mix of good and bad items gives S_FALSE for the whole call; the outcome of each item
        // is in errors.
        ASSERT_EQ(S_FALSE, hr);
        for (DWORD i = 0; i < n; ++i) {
            EXPECT_EQ(cases[i].expected, errors[i]) << i << " validate " << validate;
        }
        EXPECT_EQ(OPC_E_INVALIDITEMID, errors[n]);
        EXPECT_EQ(VT_I4, results[0].vtCanonicalDataType);
        // The access rights are a bit mask, 1 for readable and 2 for writeable. Res.Num was made
        // with TRUE and has both, 1 + 2 = 3; Res.Text was made with FALSE and can only be read.
        EXPECT_EQ(3u, results[0].dwAccessRights);
        EXPECT_EQ(VT_BSTR, results[3].vtCanonicalDataType);
        EXPECT_EQ(1u, results[3].dwAccessRights);
        EXPECT_EQ(0u, results[4].hServer);  // failed items are zeroed
        if (!validate) {
            EXPECT_NE(0u, results[0].hServer);
            EXPECT_NE(results[0].hServer, results[1].hServer);  // each addition its own item
        }
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
    }
    // Deliberately invalid non-null pointers: if they come back null, the failing call itself must
    // have reset them, and a client that frees its outputs after an error does no harm.
    OPCITEMRESULT* results = reinterpret_cast<OPCITEMRESULT*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    EXPECT_EQ(E_INVALIDARG, group.items->AddItems(0, defs.data(), &results, &errors));
    EXPECT_EQ(nullptr, results);
    EXPECT_EQ(nullptr, errors);
    EXPECT_EQ(E_INVALIDARG, group.items->AddItems(1, nullptr, &results, &errors));
    EXPECT_EQ(E_INVALIDARG, group.items->AddItems(1, defs.data(), nullptr, &errors));
}

TEST_F(GroupTest, TagReferencesCallTheConnectionCallback) {
    EnableTagConnNotify(RecordTagConn);
    MakeGroup();
    DWORD h = MakeTag(u"Ref.T", I4(1), TRUE, 55);
    EXPECT_FALSE(IsTagInUse(h));
    OPCHANDLE i1 = group.Add(u"Ref.T", 1);
    OPCHANDLE i2 = group.Add(u"Ref.T", 2);
    EXPECT_TRUE(IsTagInUse(h));
    // Two items refer to the tag but there is one event: the callback marks the step from no
    // reference to the first, not each added item.
    EXPECT_EQ((std::vector<std::pair<DWORD, BOOL>>{{55, TRUE}}), TagEvents());
    // Without force, removal is refused as long as an item refers to the tag, and the refusal
    // changes nothing.
    EXPECT_EQ(E_FAIL, RemoveTag(h, FALSE));
    EXPECT_TRUE(IsTagInUse(h));

    // One good and one unknown handle in the same call. The good one is still removed, and the bad
    // one shows up only in its own error and in the S_FALSE.
    OPCHANDLE handles[] = {i1, 12345678};
    HRESULT* errors = nullptr;
    EXPECT_EQ(S_FALSE, group.items->RemoveItems(2, handles, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    CoTaskMemFree(errors);
    // The second item still holds the tag, so no disconnect is reported yet. It comes when i2
    // goes, and only then does the plain RemoveTag succeed.
    EXPECT_EQ(1u, TagEvents().size());
    EXPECT_EQ(S_OK, group.items->RemoveItems(1, &i2, &errors));
    CoTaskMemFree(errors);
    EXPECT_EQ((std::vector<std::pair<DWORD, BOOL>>{{55, TRUE}, {55, FALSE}}), TagEvents());
    EXPECT_FALSE(IsTagInUse(h));
    EXPECT_EQ(S_OK, RemoveTag(h, FALSE));
    // The tag has already been removed here, so its handle must not stay in the fixture's list.
    tags_.clear();
}

TEST_F(GroupTest, ForcedRemoveOfATagInUse) {
    EnableTagConnNotify(RecordTagConn);
    MakeGroup();
    DWORD gone = MakeTag(u"Force.Gone", I4(1), TRUE, 8);
    DWORD stays = MakeTag(u"Force.Stays", I4(2), TRUE, 9);
    OPCHANDLE hGone = group.Add(u"Force.Gone", 1);
    group.Add(u"Force.Stays", 2);
    Tick();
    // Takes the first data change, which carries both items, so that the later check sees only
    // what happened after the removal.
    ASSERT_EQ(1u, Take().size());

    EXPECT_EQ(S_OK, RemoveTag(gone, TRUE));
    // Only the surviving tag stays in the fixture's list, since the other handle is no longer
    // valid.
    tags_ = {stays};
    // The disconnect of tag 8 is reported at the forced removal itself, although its item has not
    // been removed from the group.
    EXPECT_EQ((std::vector<std::pair<DWORD, BOOL>>{{8, TRUE}, {9, TRUE}, {8, FALSE}}), TagEvents());
    Var v = I4(3);
    UpdateTag(stays, v.get(), OPC_QUALITY_GOOD);
    Tick();
    auto changes = Take();
    // The group goes on scanning with a dead item in it: the live tag is reported and the dead one
    // adds no entry, not even an error.
    ASSERT_EQ(1u, changes.size());
    ASSERT_EQ(1u, changes[0].items.size());
    EXPECT_EQ(2u, changes[0].items[0].hClient);

    // The item of the removed tag is still in the group: empty ID, no access rights.
    ComPtr<IEnumOPCItemAttributes> e;
    ASSERT_EQ(S_OK, group.items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                                  reinterpret_cast<LPUNKNOWN*>(e.put())));
    OPCITEMATTRIBUTES* attrs = nullptr;
    ULONG n = 0;
    EXPECT_EQ(S_OK, e->Next(2, &attrs, &n));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(hGone, attrs[0].hServer);
    EXPECT_EQ(std::u16string(), attrs[0].szItemID);
    EXPECT_EQ(0u, attrs[0].dwAccessRights);
    EXPECT_EQ(std::u16string(u"Force.Stays"), attrs[1].szItemID);
    EXPECT_EQ(3u, attrs[1].dwAccessRights);
    EXPECT_EQ(VT_I4, attrs[1].vtCanonicalDataType);
    // The caller owns each string and the array that holds them, so the strings must be freed
    // before the array.
    for (ULONG i = 0; i < n; ++i) {
        CoTaskMemFree(attrs[i].szItemID);
    }
    CoTaskMemFree(attrs);
    // Both items have been handed out, so the enumerator returns S_FALSE and resets the array
    // pointer. The count pointer may be null when one element is asked for.
    EXPECT_EQ(S_FALSE, e->Next(1, &attrs, nullptr));
    EXPECT_EQ(nullptr, attrs);
    // Removing the dead item does not call back again.
    HRESULT* errors;
    EXPECT_EQ(S_OK, group.items->RemoveItems(1, &hGone, &errors));
    CoTaskMemFree(errors);
    EXPECT_EQ(3u, TagEvents().size());
}

TEST_F(GroupTest, FirstDataChangeCarriesEveryItemThenOnlyChanges) {
    MakeGroup();
    DWORD a = MakeTag(u"Dc.A", I4(1));
    MakeTag(u"Dc.B", R8(2.5));
    group.Add(u"Dc.A", 11);
    // Asks for text from a floating-point tag, so the value 2.5 must arrive as the string "2.5".
    // This shows that conversion applies to data changes as well.
    group.Add(u"Dc.B", 12, VT_BSTR);
    Tick();
    auto c = Take();
    ASSERT_EQ(1u, c.size());
    // Transaction 0 marks a change sent by the subscription rather than one a client asked for,
    // and the 7 below is the client's own group handle.
    EXPECT_EQ(0u, c[0].transactionId);
    EXPECT_EQ(7u, c[0].hGroup);
    EXPECT_EQ(S_OK, c[0].masterQuality);
    EXPECT_EQ(S_OK, c[0].masterError);
    ASSERT_EQ(2u, c[0].items.size());
    EXPECT_EQ(11u, c[0].items[0].hClient);
    EXPECT_EQ(1, c[0].items[0].value.v.lVal);
    ASSERT_EQ(VT_BSTR, c[0].items[1].value.vt());
    EXPECT_EQ(std::u16string(u"2.5"), c[0].items[1].value.v.bstrVal);

    Tick();
    EXPECT_TRUE(Take().empty());  // nothing changed

    // A time far from the present, so it can reach the sink only if the host's timestamp is passed
    // through and not replaced by the time of the scan.
    FILETIME ts{1234, 5678};
    Var v = I4(2);
    UpdateTagWithTimeStamp(a, v.get(), 0x40, &ts);
    Tick();
    c = Take();
    ASSERT_EQ(1u, c.size());
    ASSERT_EQ(1u, c[0].items.size());
    EXPECT_EQ(2, c[0].items[0].value.v.lVal);
    EXPECT_EQ(0x40, c[0].items[0].quality);
    EXPECT_EQ(1234u, c[0].items[0].timestamp.dwLowDateTime);
    // One item whose quality is not good turns the master quality to S_FALSE. The master error is
    // separate and stays S_OK because the value itself was delivered without error.
    EXPECT_EQ(S_FALSE, c[0].masterQuality);
    EXPECT_EQ(S_OK, c[0].masterError);
}

TEST_F(GroupTest, SamplesEveryTenthTickAtOneSecond) {
    MakeGroup(1000);
    EXPECT_EQ(1000u, group.revisedRate);
    DWORD h = MakeTag(u"Slow.T", I4(0));
    group.Add(u"Slow.T", 1);
    int value = 0;
    // The value changes twice per 100 ms tick (every 50 ms).
    auto step = [&] {
        for (int k = 0; k < 2; ++k) {
            Var v = I4(++value);
            UpdateTag(h, v.get(), OPC_QUALITY_GOOD);
        }
        Tick();
    };
    // Nine ticks make 900 ms of the 1000 ms period, so even the first data change has to wait. The
    // group is not sampled at once on creation.
    for (int i = 0; i < 9; ++i) {
        step();
    }
    EXPECT_TRUE(Take().empty());
    step();
    auto c = Take();
    ASSERT_EQ(1u, c.size());
    // Ten ticks with two updates each end at 10 * 2 = 20. The 19 values before it are overwritten
    // in the cache and not queued.
    EXPECT_EQ(20, c[0].items[0].value.v.lVal);  // the last value sampled
    // The second period counts from the sample on tick 10, so the next callback is on tick 20 with
    // the value 40.
    for (int i = 0; i < 9; ++i) {
        step();
    }
    EXPECT_TRUE(Take().empty());
    step();
    c = Take();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(40, c[0].items[0].value.v.lVal);
}

TEST(Deadband, TenPercentAndTypes) {
    // The limit is 10 % of the magnitude of the previous value, and a change must exceed it. From
    // 100 the limit is 10: 109 and exactly 90 stay quiet, 111 and 89 are reported. From -50 it is
    // 5, so -54 is quiet and -56 is not. From 0 it is 0, so any difference counts. Text is
    // compared for equality, "105" is converted and differs by only 5, "zz" cannot be converted
    // and counts as changed, and a date counts as changed even when equal.
    struct Case {
        Var p, c;
        bool changed;
    } cases[] = {
        {I4(100), I4(109), false},    {I4(100), I4(111), true},      {I4(100), I4(90), false},
        {I4(100), I4(89), true},      {I4(0), I4(1), true},          {I4(0), I4(0), false},
        {R8(-50), R8(-54), false},    {R8(-50), R8(-56), true},      {Str(u"a"), Str(u"a"), false},
        {Str(u"a"), Str(u"b"), true}, {Str(u"a"), I4(1), true},      {Date(1.0), Date(1.0), true},
        {I4(100), Str(u"zz"), true},  {I4(100), Str(u"105"), false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.changed, tx::DeadbandChanged(c.p.v, c.c.v, 10.0f))
            << c.p.vt() << " -> " << c.c.vt();
    }
    Var t, f;
    t.v.vt = f.v.vt = VT_BOOL;
    t.v.boolVal = VARIANT_TRUE;
    f.v.boolVal = VARIANT_FALSE;
    EXPECT_TRUE(tx::DeadbandChanged(t.v, f.v, 10.0f));
    EXPECT_FALSE(tx::DeadbandChanged(t.v, t.v, 10.0f));
    // Without a deadband every difference is a change.
    EXPECT_TRUE(tx::DeadbandChanged(I4(100).v, I4(101).v, 0.0f));
    EXPECT_FALSE(tx::DeadbandChanged(I4(100).v, I4(100).v, 0.0f));
    // Values the relative test cannot measure (NaN, infinity): any difference is a change, so a
    // sensor that goes to NaN, or comes back from it, is reported.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A plain test of difference against limit would miss these. Any comparison with NaN is false,
    // so 5 to NaN would look unchanged, and from infinity the limit is itself infinite, so no
    // difference could exceed it. Two NaNs, though unequal in floating point, must count as the
    // same, or a sensor stuck at NaN would be reported on every sample.
    struct Special {
        double p, c;
        bool changed;
    } specials[] = {
        {5.0, nan, true},  {nan, 5.0, true},  {nan, nan, false}, {inf, 5.0, true},
        {inf, inf, false}, {inf, -inf, true}, {5.0, inf, true},  {0.0, nan, true},
    };
    for (auto& s : specials) {
        EXPECT_EQ(s.changed, tx::DeadbandChanged(R8(s.p).v, R8(s.c).v, 10.0f))
            << s.p << " -> " << s.c;
    }
}

TEST_F(GroupTest, DeadbandThroughTheScan) {
    MakeGroup(100, TRUE, 10.0f);
    DWORD num = MakeTag(u"Db.Num", I4(100));
    DWORD txt = MakeTag(u"Db.Txt", Str(u"x"));
    DWORD date = MakeTag(u"Db.Date", Date(40000.0));
    group.Add(u"Db.Num", 1);
    group.Add(u"Db.Txt", 2);
    group.Add(u"Db.Date", 3);
    Tick();
    ASSERT_EQ(3u, Take()[0].items.size());

    // Flattens the client handles over all callbacks in order, so one comparison catches a missing
    // item, an extra one and a wrong order.
    auto handlesOf = [](const std::vector<DataChange>& c) {
        std::vector<OPCHANDLE> out;
        for (const auto& dc : c) {
            for (const auto& it : dc.items) {
                out.push_back(it.hClient);
            }
        }
        return out;
    };
    // The difference of 9 is within 10 % of 100, so the number is held back. It still becomes the
    // value the next sample is compared with.
    Var v109 = I4(109);
    UpdateTag(num, v109.get(), OPC_QUALITY_GOOD);
    Tick();
    EXPECT_EQ(std::vector<OPCHANDLE>{3}, handlesOf(Take()));  // the date on every sample

    // 109 -> 111 is under 10 % of 109, though 11 % of the first value: compared per sample.
    Var v111 = I4(111);
    UpdateTag(num, v111.get(), OPC_QUALITY_GOOD);
    Var y = Str(u"y");
    UpdateTag(txt, y.get(), OPC_QUALITY_GOOD);
    Tick();
    EXPECT_EQ((std::vector<OPCHANDLE>{2, 3}), handlesOf(Take()));

    // From 111 the limit is 11.1 and the step to 125 is 14, so the number is reported. The text
    // has not changed since "y" and stays out.
    Var v125 = I4(125);
    UpdateTag(num, v125.get(), OPC_QUALITY_GOOD);
    Tick();
    EXPECT_EQ((std::vector<OPCHANDLE>{1, 3}), handlesOf(Take()));

    // A quality change alone is reported.
    UpdateTag(num, v125.get(), 0x18);
    Var d = Date(40000.0);
    UpdateTag(date, d.get(), OPC_QUALITY_GOOD);
    Tick();
    auto c = Take();
    ASSERT_EQ(1u, c.size());
    ASSERT_EQ(2u, c[0].items.size());
    EXPECT_EQ(1u, c[0].items[0].hClient);
    EXPECT_EQ(0x18, c[0].items[0].quality);
    EXPECT_EQ(S_FALSE, c[0].masterQuality);
}

TEST_F(GroupTest, InactiveGroupSendsNothingUntilActivated) {
    MakeGroup(100, FALSE);
    DWORD a = MakeTag(u"Ina.A", I4(1));
    MakeTag(u"Ina.B", I4(2));
    MakeTag(u"Ina.C", I4(3));
    group.Add(u"Ina.A", 1);
    group.Add(u"Ina.B", 2);
    group.Add(u"Ina.C", 3, VT_EMPTY, nullptr, FALSE);  // inactive item
    Tick(3);
    EXPECT_TRUE(Take().empty());

    // No Tick stands between the activation and the check, so this callback comes from the
    // SetState call itself.
    EXPECT_EQ(S_OK, SetActive(TRUE));
    tx::FlushConnections();
    auto c = Take();
    ASSERT_EQ(1u, c.size());  // the refresh: every active item at once
    ASSERT_EQ(2u, c[0].items.size());
    EXPECT_EQ(1u, c[0].items[0].hClient);
    EXPECT_EQ(2u, c[0].items[1].hClient);

    // The group's first data change still carries every active item; later ones only changes.
    Var v = I4(10);
    UpdateTag(a, v.get(), OPC_QUALITY_GOOD);
    // Only tag A was updated, yet item B comes along, since the refresh did not count as the
    // group's first data change. Over the three ticks there is still just one callback.
    Tick(3);
    c = Take();
    ASSERT_EQ(1u, c.size());
    ASSERT_EQ(2u, c[0].items.size());
    EXPECT_EQ(10, c[0].items[0].value.v.lVal);
    Var v11 = I4(11);
    UpdateTag(a, v11.get(), OPC_QUALITY_GOOD);
    Tick();
    c = Take();
    ASSERT_EQ(1u, c.size());
    ASSERT_EQ(1u, c[0].items.size());

    // Deactivated again: nothing.
    EXPECT_EQ(S_OK, SetActive(FALSE));
    // Both the value, 10 after 11, and the quality differ from what was last sent. An active group
    // would have to report this, so the silence is due to the inactive state.
    UpdateTag(a, v.get(), 0x40);
    Tick(2);
    EXPECT_TRUE(Take().empty());
}

TEST_F(GroupTest, RefreshAllClientsSendsActiveItems) {
    MakeGroup();
    MakeTag(u"Rall.A", I4(1));
    group.Add(u"Rall.A", 1);
    Tick();
    // Discards the first data change. The tag is not updated afterwards, so the next callback can
    // only come from RefreshAllClients, which sends items whether or not they changed.
    Take();
    EXPECT_EQ(S_OK, RefreshAllClients());
    auto c = Take();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(1u, c[0].items.size());
    // The refresh put the group off the next tick (it just sent everything).
    Tick();
    EXPECT_TRUE(Take().empty());
}

TEST_F(GroupTest, SetEnableFalseStopsDataChanges) {
    MakeGroup();
    DWORD h = MakeTag(u"En.T", I4(1));
    group.Add(u"En.T", 1);
    auto async = group.items.Query<IOPCAsyncIO2>();
    ASSERT_TRUE(async);
    // Starts as FALSE so that the TRUE checked below must have been written by GetEnable.
    BOOL enabled = FALSE;
    EXPECT_EQ(S_OK, async->GetEnable(&enabled));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(E_INVALIDARG, async->GetEnable(nullptr));
    EXPECT_EQ(S_OK, async->SetEnable(FALSE));
    // The group's first data change would be due here, so an empty result shows that the flag
    // holds back even that one.
    Tick(2);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(S_OK, async->SetEnable(TRUE));
    Var v = I4(2);
    UpdateTag(h, v.get(), OPC_QUALITY_GOOD);
    Tick();
    EXPECT_EQ(1u, Take().size());

    // Without a data callback the flag cannot be used.
    auto cpc = group.items.Query<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()));
    // Cookie 1 belongs to the sink that MakeGroup connected. With it gone the group has no data
    // callback, and both flag methods fail with CONNECT_E_NOCONNECTION.
    EXPECT_EQ(S_OK, cp->Unadvise(1));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, async->SetEnable(TRUE));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, async->GetEnable(&enabled));
}

TEST_F(GroupTest, SuspendedTagsAreLeftOut) {
    MakeGroup();
    DWORD s = MakeTag(u"Sus.S", I4(1));
    MakeTag(u"Sus.T", I4(2));
    group.Add(u"Sus.S", 1);
    group.Add(u"Sus.T", 2);
    // The tag is suspended after its item was added. The existing item stays in the group and is
    // skipped by the scan, whereas adding a new item for the tag is refused, with 0 as the handle.
    SuspendTagUpdate(s, TRUE);
    Tick();
    auto c = Take();
    ASSERT_EQ(1u, c.size());
    ASSERT_EQ(1u, c[0].items.size());
    EXPECT_EQ(2u, c[0].items[0].hClient);
    HRESULT err;
    EXPECT_EQ(0u, group.Add(u"Sus.S", 3, VT_EMPTY, &err));
    EXPECT_EQ(OPC_E_SUSPERR, err);

    // Updates reach the cache meanwhile; resumed, the item reports the new value.
    Var v = I4(5);
    UpdateTag(s, v.get(), OPC_QUALITY_GOOD);
    SuspendTagUpdate(s, FALSE);
    Tick();
    c = Take();
    ASSERT_EQ(1u, c.size());
    // Only the resumed item is sent. The other was delivered in the first data change and has not
    // changed since.
    ASSERT_EQ(1u, c[0].items.size());
    EXPECT_EQ(5, c[0].items[0].value.v.lVal);
}

TEST_F(GroupTest, UpdateWithAnotherTypeReachesItemsAsGiven) {
    MakeGroup();
    DWORD h = MakeTag(u"Typ.T", I4(1));
    group.Add(u"Typ.T", 1, VT_I4);  // the canonical type, so no conversion
    group.Add(u"Typ.T", 2, VT_R8);
    Tick();
    Take();
    // The host now writes text into a tag created as an integer. The first item asked for the
    // original type, so it gets the text untouched; the second asked for VT_R8, so "7" is
    // converted to 7.0.
    Var s = Str(u"7");
    UpdateTag(h, s.get(), OPC_QUALITY_GOOD);
    Tick();
    auto c = Take();
    ASSERT_EQ(1u, c.size());
    ASSERT_EQ(2u, c[0].items.size());
    EXPECT_EQ(VT_BSTR, c[0].items[0].value.vt());
    EXPECT_EQ(VT_R8, c[0].items[1].value.vt());
    EXPECT_EQ(7.0, c[0].items[1].value.v.dblVal);
}

TEST_F(GroupTest, ItemManagementMethods) {
    MakeGroup();
    MakeTag(u"Im.T", Str(u"12"));
    OPCHANDLE h = group.Add(u"Im.T", 1);
    // The second handle is unknown throughout, to show that each bulk method handles the good one
    // and reports the bad one by itself.
    OPCHANDLE handles[] = {h, 999999};
    HRESULT* errors = nullptr;

    OPCHANDLE clients[] = {77, 78};
    EXPECT_EQ(S_FALSE, group.items->SetClientHandles(2, handles, clients, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    CoTaskMemFree(errors);

    VARTYPE types[] = {VT_I4, VT_I4};
    // The text "12" in the tag can be read as a number, so VT_I4 is accepted. The next data change
    // must show both the new client handle 77 and the converted value 12.
    EXPECT_EQ(S_FALSE, group.items->SetDatatypes(2, handles, types, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    CoTaskMemFree(errors);
    Tick();
    auto c = Take();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(77u, c[0].items[0].hClient);
    EXPECT_EQ(VT_I4, c[0].items[0].value.vt());
    EXPECT_EQ(12, c[0].items[0].value.v.lVal);

    // With "abc" in the cache the same kind of change is refused. The item keeps VT_I4, which is
    // why 99 can be read from lVal further down.
    Var abc = Str(u"abc");
    UpdateTagByName(u"Im.T", abc.get(), OPC_QUALITY_GOOD);
    VARTYPE r8 = VT_R8;
    EXPECT_EQ(S_FALSE, group.items->SetDatatypes(1, handles, &r8, &errors));
    EXPECT_EQ(OPC_E_BADTYPE, errors[0]);
    CoTaskMemFree(errors);

    EXPECT_EQ(S_OK, group.items->SetActiveState(1, handles, FALSE, &errors));
    CoTaskMemFree(errors);
    Var v = Str(u"99");
    // Written while the item is inactive, so nothing is sent. The cache takes the value all the
    // same, and the first tick after reactivation delivers it.
    UpdateTagByName(u"Im.T", v.get(), OPC_QUALITY_GOOD);
    Tick();
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(S_OK, group.items->SetActiveState(1, handles, TRUE, &errors));
    CoTaskMemFree(errors);
    Tick();
    c = Take();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(99, c[0].items[0].value.v.lVal);

    // An invalid starting value again, to prove that a call refused for a count of zero still
    // resets the error array.
    errors = reinterpret_cast<HRESULT*>(1);
    EXPECT_EQ(E_INVALIDARG, group.items->SetActiveState(0, handles, TRUE, &errors));
    EXPECT_EQ(nullptr, errors);
    EXPECT_EQ(E_INVALIDARG, group.items->RemoveItems(1, nullptr, &errors));
    EXPECT_EQ(E_INVALIDARG, group.items->SetClientHandles(1, handles, nullptr, &errors));
    IUnknown* unk;
    EXPECT_EQ(E_NOINTERFACE, group.items->CreateEnumerator(IID_IOPCItemMgt, &unk));
    EXPECT_EQ(E_INVALIDARG, group.items->CreateEnumerator(IID_IUnknown, nullptr));
}

TEST_F(GroupTest, StateManagement) {
    MakeGroup(300);
    auto st = group.state();
    DWORD revised = 0;
    // 250 is not a multiple of 100, so the group gets 200 and a success code that says the rate
    // was altered. 500 below fits and returns plain S_OK.
    DWORD req = 250;
    EXPECT_EQ(OPC_S_UNSUPPORTEDRATE,
              st->SetState(&req, &revised, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(200u, revised);
    req = 500;
    LONG bias = 30;
    FLOAT db = 5.0f;
    OPCHANDLE hc = 99;
    // The call accepts this LCID without complaint but does not store it.
    DWORD lcid = 1033;
    EXPECT_EQ(S_OK, st->SetState(&req, &revised, nullptr, &bias, &db, &lcid, &hc));
    EXPECT_EQ(500u, revised);
    EXPECT_EQ(E_INVALIDARG,
              st->SetState(&req, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

    DWORD rate;
    BOOL active;
    LPWSTR name;
    LONG gotBias;
    FLOAT gotDb;
    DWORD gotLcid;
    OPCHANDLE gotHc, hs;
    ASSERT_EQ(S_OK, st->GetState(&rate, &active, &name, &gotBias, &gotDb, &gotLcid, &gotHc, &hs));
    EXPECT_EQ(500u, rate);
    EXPECT_TRUE(active);
    EXPECT_EQ(30, gotBias);
    EXPECT_FLOAT_EQ(5.0f, gotDb);
    EXPECT_EQ(2048u, gotLcid);  // the LCID keeps the AddGroup value
    EXPECT_EQ(99u, gotHc);
    EXPECT_EQ(group.handle, hs);
    CoTaskMemFree(name);
    EXPECT_EQ(E_INVALIDARG,
              st->GetState(&rate, &active, &name, nullptr, &gotDb, &gotLcid, &gotHc, &hs));

    auto other = AddGroup(server.Get(), u"Other");
    // A group may be given the name it already has; the duplicate check applies to other groups.
    // The name is compared before any rename, so Other must still exist for the next check.
    EXPECT_EQ(S_OK, st->SetName(u"G"));
    EXPECT_EQ(OPC_E_DUPLICATENAME, st->SetName(u"Other"));
    EXPECT_EQ(E_INVALIDARG, st->SetName(u""));
    EXPECT_EQ(S_OK, st->SetName(u"Renamed"));
    ComPtr<IUnknown> found;
    EXPECT_EQ(S_OK, server->GetGroupByName(u"Renamed", IID_IUnknown,
                                           reinterpret_cast<LPUNKNOWN*>(found.put())));
    // Renaming has released the old name, so a new group can take "G" at once.
    EXPECT_EQ(S_OK, AddGroup(server.Get(), u"G").hr);

    // The data-callback connection point of a group.
    auto cpc = group.items.Query<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    // A group offers a connection point for data callbacks only; the shutdown interface is
    // refused.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, cpc->FindConnectionPoint(IID_IOPCShutdown, cp.put()));
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()));
    DWORD cookie;
    // MakeGroup has already connected the sink and a group takes a single one, so a second Advise
    // fails even for the same object.
    EXPECT_EQ(CONNECT_E_ADVISELIMIT,
              cp->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie));
    EXPECT_EQ(E_INVALIDARG, cp->Unadvise(0));
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(S_OK, cp->GetConnectionPointContainer(back.put()));
    // The container reached through the connection point must be the same COM object as the group,
    // not another one that happens to offer the same interface.
    EXPECT_TRUE(IsSameObject(back.Get(), group.items.Get()));
}

TEST_F(GroupTest, CloneGroupCopiesItemsInactive) {
    EnableTagConnNotify(RecordTagConn);
    MakeGroup();
    DWORD h = MakeTag(u"Cl.T", I4(1), TRUE, 4);
    OPCHANDLE src = group.Add(u"Cl.T", 1);
    Tick();
    Take();

    auto st = group.state();
    ComPtr<IOPCItemMgt> clone;
    EXPECT_EQ(OPC_E_DUPLICATENAME,
              st->CloneGroup(u"G", IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(clone.put())));
    // An empty name asks the server to generate one, which is checked below as ServerGroup1.
    ASSERT_EQ(S_OK,
              st->CloneGroup(u"", IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(clone.put())));
    EXPECT_EQ(1u, TagEvents().size());  // the tag was already connected

    auto cst = clone.Query<IOPCGroupStateMgt>();
    DWORD rate;
    BOOL active;
    LPWSTR name;
    LONG bias;
    FLOAT db;
    DWORD lcid;
    OPCHANDLE hc, hs;
    ASSERT_EQ(S_OK, cst->GetState(&rate, &active, &name, &bias, &db, &lcid, &hc, &hs));
    // The clone starts inactive although its source is active. It takes over the rate and the
    // client handle but gets its own server handle, and the same split holds for its items.
    EXPECT_FALSE(active);
    EXPECT_EQ(std::u16string(u"ServerGroup1"), name);
    EXPECT_EQ(100u, rate);
    EXPECT_EQ(7u, hc);
    EXPECT_NE(group.handle, hs);
    CoTaskMemFree(name);

    ComPtr<IEnumOPCItemAttributes> e;
    ASSERT_EQ(S_OK, clone->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                            reinterpret_cast<LPUNKNOWN*>(e.put())));
    OPCITEMATTRIBUTES* attrs;
    ULONG n;
    ASSERT_EQ(S_OK, e->Next(1, &attrs, &n));
    EXPECT_EQ(std::u16string(u"Cl.T"), attrs[0].szItemID);
    EXPECT_EQ(1u, attrs[0].hClient);
    EXPECT_NE(src, attrs[0].hServer);
    OPCHANDLE cloneItem = attrs[0].hServer;
    CoTaskMemFree(attrs[0].szItemID);
    CoTaskMemFree(attrs);

    // The source keeps running; the clone's items keep the tag in use.
    Var v = I4(2);
    UpdateTag(h, v.get(), OPC_QUALITY_GOOD);
    Tick();
    // Just one callback: the source alone reports the change, as the clone is inactive.
    EXPECT_EQ(1u, Take().size());
    HRESULT* errors;
    group.items->RemoveItems(1, &src, &errors);
    CoTaskMemFree(errors);
    // The source's item is gone but the clone's item holds a reference of its own. The disconnect
    // is reported only after that one is removed too.
    EXPECT_TRUE(IsTagInUse(h));
    clone->RemoveItems(1, &cloneItem, &errors);
    CoTaskMemFree(errors);
    EXPECT_FALSE(IsTagInUse(h));
    EXPECT_EQ((std::vector<std::pair<DWORD, BOOL>>{{4, TRUE}, {4, FALSE}}), TagEvents());
}

TEST_F(GroupTest, RemovedGroupRefusesItsMethods) {
    MakeGroup();
    MakeTag(u"Rm.T", I4(1));
    OPCHANDLE h = group.Add(u"Rm.T", 1);
    // The test still holds interfaces to the group, so removal without force returns OPC_S_INUSE.
    // That is a success code: the group is already out of service, as the calls below show, while
    // the object lives on for its references.
    EXPECT_EQ(OPC_S_INUSE, server->RemoveGroup(group.handle, FALSE));
    HRESULT err;
    EXPECT_EQ(0u, group.Add(u"Rm.T", 2, VT_EMPTY, &err));
    EXPECT_EQ(E_FAIL, err);
    HRESULT* errors = nullptr;
    EXPECT_EQ(E_FAIL, group.items->RemoveItems(1, &h, &errors));
    EXPECT_EQ(E_FAIL, group.items->SetActiveState(1, &h, FALSE, &errors));
    IUnknown* unk;
    EXPECT_EQ(E_FAIL, group.items->CreateEnumerator(IID_IUnknown, &unk));
    OPCHANDLE client = 5;
    // The exception among these calls: SetClientHandles still works on the removed group, and its
    // error array has to be freed as usual.
    EXPECT_EQ(S_OK, group.items->SetClientHandles(1, &h, &client, &errors));
    CoTaskMemFree(errors);
    auto cpc = group.items.Query<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(E_FAIL, cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()));
    Tick();
    EXPECT_TRUE(Take().empty());
}

}  // namespace

namespace {

// Releases the client's last reference to its connection from inside OnDataChange, as a client
// that disconnects on its first update does.
class ReleasingSink final : public ComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
        // Taking the pointer and leaving null in one atomic step ensures that the reference is
        // released once, however often the callback runs.
        if (IUnknown* s = server.exchange(nullptr)) {
            s->Release();
        }
        calls.fetch_add(1);
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                           FILETIME*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
    // Holds a reference counted for the sink, although it is a raw pointer. It is atomic because
    // the test stores it and the callback may take it on another thread.
    std::atomic<IUnknown*> server{nullptr};
    std::atomic<int> calls{0};
};

class CallbackReleaseTest : public ToolkitTest {};

TEST_F(CallbackReleaseTest, ClientReleasesItsConnectionInsideTheCallback) {
    EnableTagConnNotify(RecordTagConn);
    DWORD h = MakeTag(u"Rel.T", I4(1), TRUE, 3);
    auto sink = ComPtr<ReleasingSink>(new ReleasingSink());
    {
        auto server = MakeServer();
        auto g = AddGroup(server.Get(), u"G");
        ASSERT_NE(0u, g.Add(u"Rel.T", 1));
        auto cpc = g.items.Query<IConnectionPointContainer>();
        ComPtr<IConnectionPoint> cp;
        ASSERT_EQ(S_OK, cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()));
        DWORD cookie;
        ASSERT_EQ(S_OK, cp->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie));
        // Detach hands over the reference without releasing it. At the end of this block the group
        // and connection point interfaces are released, so the connection survives only through
        // the sink.
        sink->server = server.Detach();  // the sink now holds the only reference
    }
    // The test no longer holds any interface of the server, yet the connection and its item are
    // still there. This rules out that the block's end, and not the callback, ended them.
    EXPECT_EQ(1u, NumberOfClientConnections());
    EXPECT_TRUE(IsTagInUse(h));
    tx::ScanTick();
    // The connection may be torn down after the callback has returned, so the test polls for up to
    // 500 * 10 ms = 5 seconds and stops as soon as the count reaches 0.
    for (int i = 0; i < 500 && NumberOfClientConnections() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(1, sink->calls.load());
    EXPECT_EQ(0u, NumberOfClientConnections());
    // The connection took its group with it, and the group its item.
    for (int i = 0; i < 500 && IsTagInUse(h); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(IsTagInUse(h));
    // A further tick after the connection has gone must not reach the sink again.
    Tick();
    EXPECT_EQ(1, sink->calls.load());
}

}  // namespace

namespace {

class ConcurrencyTest : public ToolkitTest {};

// The scan thread runs while host threads update, rename and force-remove tags and the client
// adds and removes items and groups: nothing may deadlock, crash or leave a tag in use.
TEST_F(ConcurrencyTest, ScanHostAndClientAtOnce) {
    // A short scan period, set before the server starts, gives many scans within the run and so
    // more chances for the threads to collide.
    SetServerRate(10);
    ASSERT_EQ(S_OK, InitOPCSvr(nullptr, FALSE, 0));
    auto server = MakeServer();
    auto sink = MakeSink();
    // Switches off the recording of values, which this test does not need; it looks only at the
    // number of calls.
    sink->recordValues = false;
    std::vector<DWORD> stable;
    for (int i = 0; i < 50; ++i) {
        std::string n = "Stress.S" + std::to_string(i);
        stable.push_back(MakeTag(std::u16string(n.begin(), n.end()).c_str(), I4(i)));
    }
    std::atomic<bool> stop{false};
    std::thread updater([&] {
        LONG n = 0;
        while (!stop) {
            Var v = I4(++n);
            for (DWORD h : stable) {
                // On every seventh pass the quality changes along with the value, so the scan also
                // meets changes of quality.
                UpdateTag(h, v.get(), n % 7 ? OPC_QUALITY_GOOD : 0x18);
            }
        }
    });
    std::thread churn([&] {
        for (int round = 0; !stop; ++round) {
            Var v = R8(round);
            DWORD h = 0;
            if (CreateTag(u"Stress.Churn.T", v.get(), OPC_QUALITY_GOOD, TRUE, 0, &h) == S_OK) {
                // Even rounds rename to Churn.U and odd rounds to Churn2.T, so a tag changes its
                // name while the client may be looking it up. The first name is free again for the
                // next round.
                RenameTag(h, round % 2 ? u"Stress.Churn2.T" : u"Stress.Churn.U");
                // Leaves the renamed tag in place briefly so that the client has a chance to add
                // an item for it. The removal is forced because such an item may then hold it.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                RemoveTag(h, TRUE);
            }
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
        // The empty name lets the server choose one, so a new group cannot clash with earlier
        // groups or clones that still exist.
        auto g = AddGroup(server.Get(), u"", TRUE, 10);
        ASSERT_TRUE(SUCCEEDED(g.hr));
        ASSERT_EQ(S_OK, g.Advise(sink.Get()));
        std::vector<OPCHANDLE> hs;
        // Takes every fifth stable tag, ten in all, and asks for VT_R8 so that each integer has to
        // be converted during the scan.
        for (int i = 0; i < 50; i += 5) {
            std::string n = "Stress.S" + std::to_string(i);
            hs.push_back(g.Add(std::u16string(n.begin(), n.end()).c_str(), i, VT_R8));
        }
        // The tag may or may not exist at this moment, since the two loops count their rounds
        // independently. Both outcomes are acceptable, and a failed Add returns 0.
        hs.push_back(g.Add(round % 2 ? u"Stress.Churn2.T" : u"Stress.Churn.U", 99));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        if (round % 3 == 0) {
            ComPtr<IUnknown> clone;
            g.state()->CloneGroup(u"", IID_IUnknown, reinterpret_cast<LPUNKNOWN*>(clone.put()));
        }
        if (round % 2 == 0) {
            // Switching the group off and on makes it refresh from this thread while the scan
            // thread may be sampling it.
            BOOL active = FALSE;
            DWORD revised;
            g.state()->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr);
            active = TRUE;
            g.state()->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr);
        }
        HRESULT* errors = nullptr;
        // Drops the zero handles of failed additions. What remains never holds fewer than size / 2
        // + 1 entries unless it is empty: 11 handles give 6 and a single one gives 1. The other
        // items are left for the group's removal to clean up.
        hs.erase(std::remove(hs.begin(), hs.end(), 0u), hs.end());
        if (!hs.empty() && SUCCEEDED(g.items->RemoveItems(static_cast<DWORD>(hs.size()) / 2 + 1,
                                                          hs.data(), &errors))) {
            CoTaskMemFree(errors);
        }
        // Every fourth removal is forced. In the other rounds the group is removed while the test
        // still holds its interfaces, which are released at the end of the round.
        server->RemoveGroup(g.handle, round % 4 == 0);
        if (round % 5 == 0) {
            RefreshAllClients();
        }
    }
    // Both host threads must have ended before the server is shut down, since they call into it
    // until they see the flag.
    stop = true;
    updater.join();
    churn.join();
    EXPECT_EQ(S_OK, UninitOPCSvr());
    EXPECT_GT(sink->calls(), 0u);
    tx::FlushConnections();
    // The last client reference goes only after the flush. Groups and clones still attached to the
    // connection go with it, so the loop below can demand that no stable tag is in use.
    server = nullptr;
    for (DWORD h : stable) {
        EXPECT_FALSE(IsTagInUse(h));
    }
}

}  // namespace
