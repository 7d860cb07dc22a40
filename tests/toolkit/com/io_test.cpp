// Data access I/O of a group, in process: sync reads and writes through the host callbacks,
// 2.0 asynchronous transactions with cancellation and the pending limit, the 1.0 data object and
// the exact bytes of its streams.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "opc/streams.h"
#include "platform/clipboard/clipboard.h"
#include "platform/com/dataobject.h"
#include "tests/toolkit/com/opc_test_client.h"

using namespace txtest;

namespace {

// One callback, kept for later comparison. The vectors run in parallel by item; values and
// qualities stay empty for writes and cancellations, which carry neither. Everything is copied
// during the call, since the arrays belong to the sender and may be gone once it returns.
struct Completion {
    enum Kind { Read, Write, Cancel, Data } kind;
    DWORD transactionId;
    OPCHANDLE hGroup;
    HRESULT masterError;
    std::vector<OPCHANDLE> handles;
    std::vector<Var> values;
    std::vector<WORD> qualities;
    std::vector<HRESULT> errors;
};

// Records every completion a group sends to its IOPCDataCallback.
class IoSink final : public ComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD tid, OPCHANDLE g, HRESULT, HRESULT me, DWORD n, OPCHANDLE* h,
                         VARIANT* v, WORD* q, FILETIME*, HRESULT* e) override {
        return Record(Completion::Data, tid, g, me, n, h, v, q, e);
    }
    HRESULT OnReadComplete(DWORD tid, OPCHANDLE g, HRESULT, HRESULT me, DWORD n, OPCHANDLE* h,
                           VARIANT* v, WORD* q, FILETIME*, HRESULT* e) override {
        return Record(Completion::Read, tid, g, me, n, h, v, q, e);
    }
    HRESULT OnWriteComplete(DWORD tid, OPCHANDLE g, HRESULT me, DWORD n, OPCHANDLE* h,
                            HRESULT* e) override {
        // A write completion has no values or qualities; the null pointers tell Record to skip
        // those two columns.
        return Record(Completion::Write, tid, g, me, n, h, nullptr, nullptr, e);
    }
    HRESULT OnCancelComplete(DWORD tid, OPCHANDLE g) override {
        // With a count of 0, Record never touches the null arrays.
        return Record(Completion::Cancel, tid, g, S_OK, 0, nullptr, nullptr, nullptr, nullptr);
    }

    // Waits for n completions other than data changes of the subscription (transaction id 0).
    std::vector<Completion> WaitFor(size_t n, int ms = 10000) {
        std::unique_lock lock(mutex_);
        // A timeout is not reported: the list is returned as it stands, so callers must assert its
        // size. The result holds everything since the sink was created, so waiting for the second
        // completion means asking for 2 and looking at index 1.
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return list_.size() >= n; });
        return list_;
    }
    size_t count() {
        std::lock_guard guard(mutex_);
        return list_.size();
    }

private:
    HRESULT Record(Completion::Kind k, DWORD tid, OPCHANDLE g, HRESULT me, DWORD n, OPCHANDLE* h,
                   VARIANT* v, WORD* q, HRESULT* e) {
        if (k == Completion::Data && tid == 0) {
            return S_OK;  // subscription updates are not what these tests look at
        }
        // The entry is built before the lock is taken, so the mutex covers only the append.
        Completion c{k, tid, g, me, {}, {}, {}, {}};
        for (DWORD i = 0; i < n; ++i) {
            c.handles.push_back(h[i]);
            c.errors.push_back(e[i]);
            // Values and qualities come as a pair, so testing v covers q as well.
            if (v) {
                c.values.emplace_back(v[i]);
                c.qualities.push_back(q[i]);
            }
        }
        std::lock_guard guard(mutex_);
        list_.push_back(std::move(c));
        cv_.notify_all();
        return S_OK;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Completion> list_;
};

// What the host's device callbacks saw, and a gate that can hold a device read.
struct HostLog {
    // Guards the fields below, which the callbacks may touch on a toolkit thread while the test
    // runs on its own.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<DWORD> reads;
    std::vector<std::pair<DWORD, Var>> writes;
    // Set by the test to make HostRead block, and cleared by Release.
    bool holdReads = false;
    // Set by HostRead once it is about to block. Nothing resets it, so it serves for one hold per
    // test.
    bool readHeld = false;
    HRESULT readResult = S_OK;
    HRESULT writeResult = S_OK;
};
// The device callbacks receive no context pointer, so they find the fixture's log through this
// global. It is set only between SetUp and TearDown, and the callbacks use it without a null
// check.
HostLog* g_host = nullptr;

// Answers with ten times the tag's user data, so a result shows which tag was asked: user data 3
// reads as 30. The call is logged before any blocking, and the value is filled in even when
// readResult is a failure, which lets a test check that the toolkit discards it.
void HostRead(DWORD userData, VARIANT* value, WORD* quality, FILETIME* ts, HRESULT* result) {
    std::unique_lock lock(g_host->mutex);
    g_host->reads.push_back(userData);
    if (g_host->holdReads) {
        g_host->readHeld = true;
        g_host->cv.notify_all();
        // Waiting gives up the mutex, so Release can take it to open the gate. The predicate also
        // covers spurious wake-ups.
        g_host->cv.wait(lock, [] { return !g_host->holdReads; });
    }
    value->vt = VT_I4;
    value->lVal = static_cast<LONG>(userData) * 10;
    *quality = OPC_QUALITY_GOOD;
    // A marker in the low half, by which a test can tell that the host's own time stamp was passed
    // on.
    ts->dwLowDateTime = 1234;
    *result = g_host->readResult;
}

void HostWrite(DWORD userData, VARIANT* value, HRESULT* result) {
    std::lock_guard lock(g_host->mutex);
    // Takes its own copy, because the VARIANT belongs to the caller.
    g_host->writes.emplace_back(userData, Var(*value));
    *result = g_host->writeResult;
}

// Gives each test a server and one active group with client handle 77, the number that completions
// and streams report back. Tests add items with Item, connect a sink if they need one, and may
// hold a device read with the gate in host. Teardown must open that gate first, then drop the
// interfaces, and only then stop the toolkit.
class IoTest : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        // Has to be in place before a test enables HostRead or HostWrite, as both dereference it.
        g_host = &host;
        server = MakeServer();
        g = AddGroup(server.Get(), u"io", TRUE, 100, 77);
        ASSERT_EQ(S_OK, g.hr);
        sync = g.items.Query<IOPCSyncIO>();
        async = g.items.Query<IOPCAsyncIO2>();
    }
    void TearDown() override {
        // A worker still blocked in HostRead could otherwise never finish, and the teardown below
        // might wait for it.
        Release();
        g = Group();
        sync = nullptr;
        async = nullptr;
        server = nullptr;
        ToolkitTest::TearDown();
        // Cleared last, since a callback may still run until the toolkit has been torn down.
        g_host = nullptr;
    }
    void Release() {
        {
            // The flag changes under the mutex so that a reader between testing its predicate and
            // going to sleep cannot miss the notification. Calling this with nothing held is
            // harmless.
            std::lock_guard lock(host.mutex);
            host.holdReads = false;
        }
        host.cv.notify_all();
    }
    void WaitReadHeld() {
        // Returns once HostRead has reported that it is blocked. A failed ASSERT here ends only
        // this helper, not the test that called it.
        std::unique_lock lock(host.mutex);
        ASSERT_TRUE(
            host.cv.wait_for(lock, std::chrono::seconds(10), [&] { return host.readHeld; }));
    }
    // Adds an item for a new tag name (VT_I4, value v) and returns its server handle.
    OPCHANDLE Item(const char16_t* name, LONG v, OPCHANDLE hClient, BOOL writable = TRUE,
                   DWORD userData = 0, VARTYPE requested = VT_EMPTY) {
        // Tests refer to tags by position in tags_, which follows the order of creation: the first
        // tag made is tags_[0].
        MakeTag(name, I4(v), writable, userData);
        return g.Add(name, hClient, requested);
    }
    // Connects a new sink to the fixture's group and keeps the cookie in g. Before this, the
    // group's 2.0 asynchronous calls answer CONNECT_E_NOCONNECTION.
    ComPtr<IoSink> AdviseSink() {
        ComPtr<IoSink> sink(new IoSink());
        auto cpc = g.items.Query<IConnectionPointContainer>();
        ComPtr<IConnectionPoint> cp;
        EXPECT_EQ(S_OK, cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()));
        EXPECT_EQ(S_OK, cp->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &g.cookie));
        return sink;
    }

    HostLog host;
    ComPtr<IOPCServer> server;
    Group g;
    ComPtr<IOPCSyncIO> sync;
    ComPtr<IOPCAsyncIO2> async;
};

TEST_F(IoTest, SyncReadFromCacheAndDevice) {
    OPCHANDLE a = Item(u"R.a", 5, 1, TRUE, 3);
    OPCHANDLE b = Item(u"R.b", 6, 2, TRUE, 4);
    Tick();  // first samples
    DWORD hTag = tags_[0];
    Var nine = I4(9);
    // No Tick follows, so the item's sample stays 5 while the tag holds 9. The cache read below
    // must give 5 and the later device read 9.
    UpdateTag(hTag, nine.get(), OPC_QUALITY_GOOD);  // the cache is the sample, not the tag

    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, g.items->SetActiveState(1, &a, FALSE, &errors));
    CoTaskMemFree(errors);
    OPCHANDLE handles[3] = {a, b, 0xDEAD};
    OPCITEMSTATE* states = nullptr;
    // One bad handle does not fail the call: S_FALSE says that the errors array has to be looked
    // at, and the good items are still answered.
    ASSERT_EQ(S_FALSE, sync->Read(OPC_DS_CACHE, 3, handles, &states, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(5, states[0].vDataValue.lVal);
    // An inactive item still returns its last value; only the quality tells the client that it is
    // no longer being updated.
    EXPECT_EQ(OPC_QUALITY_OUT_OF_SERVICE, states[0].wQuality);  // inactive item
    EXPECT_EQ(1u, states[0].hClient);
    EXPECT_EQ(OPC_QUALITY_GOOD, states[1].wQuality);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[2]);
    // Covers the failed entry too, so its VARIANT has to be initialised even though no value was
    // read for it.
    for (int i = 0; i < 3; ++i) {
        VariantClear(&states[i].vDataValue);
    }
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    // Without a read callback a device read takes the tag itself.
    ASSERT_EQ(S_OK, sync->Read(OPC_DS_DEVICE, 1, handles, &states, &errors));
    EXPECT_EQ(9, states[0].vDataValue.lVal);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    // With one the host answers, whatever the item's active state; a failure it reports is
    // the item's result.
    EnableDeviceRead(HostRead);
    ASSERT_EQ(S_OK, sync->Read(OPC_DS_DEVICE, 2, handles, &states, &errors));
    EXPECT_EQ(30, states[0].vDataValue.lVal);
    EXPECT_EQ(40, states[1].vDataValue.lVal);
    EXPECT_EQ(1234u, states[0].ftTimeStamp.dwLowDateTime);
    // One call per item, in the order of the handles. The earlier device read left no trace here
    // because no callback was set then.
    EXPECT_EQ((std::vector<DWORD>{3, 4}), host.reads);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    host.readResult = E_ABORT;
    ASSERT_EQ(S_FALSE, sync->Read(OPC_DS_DEVICE, 1, handles, &states, &errors));
    EXPECT_EQ(E_ABORT, errors[0]);
    // HostRead did fill in 30, but a failed item must not hand out a value.
    EXPECT_EQ(VT_EMPTY, states[0].vDataValue.vt);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    EXPECT_EQ(E_INVALIDARG, sync->Read(OPC_DS_CACHE, 0, handles, &states, &errors));
    // errors still held the pointer freed above, so a null here proves that the failing call
    // cleared it.
    EXPECT_EQ(nullptr, errors);
}

// Each case writes a single item. A value must pass the handle, rights and type checks before the
// host sees it, and what the host receives is already in the tag's own type.
TEST_F(IoTest, SyncWriteConvertsToTheCanonicalType) {
    OPCHANDLE a = Item(u"W.a", 0, 1, TRUE, 11);
    OPCHANDLE ro = Item(u"W.ro", 0, 2, FALSE, 12);
    EnableDeviceWrite(HostWrite);
    struct Case {
        OPCHANDLE h;
        Var value;
        HRESULT expected;
        bool reachesHost;
    } cases[] = {
        {a, Str(u"12"), S_OK, true},
        {a, Str(u"twelve"), DISP_E_TYPEMISMATCH, false},
        {a, Var(), OPC_E_BADTYPE, false},
        {ro, I4(1), OPC_E_BADRIGHTS, false},
        {0xBEEF, I4(1), OPC_E_INVALIDHANDLE, false},
    };
    for (auto& c : cases) {
        // Emptied for every case, so the count below belongs to this write alone.
        host.writes.clear();
        HRESULT* errors = nullptr;
        HRESULT hr = sync->Write(1, &c.h, c.value.get(), &errors);
        ASSERT_NE(nullptr, errors);
        EXPECT_EQ(c.expected, errors[0]);
        // Even when the only item fails, the call as a whole returns S_FALSE and still supplies an
        // errors array to free.
        EXPECT_EQ(c.expected == S_OK ? S_OK : S_FALSE, hr);
        CoTaskMemFree(errors);
        ASSERT_EQ(c.reachesHost ? 1u : 0u, host.writes.size());
        if (c.reachesHost) {
            EXPECT_EQ(11u, host.writes[0].first);
            // The client sent the string "12"; the host gets the number 12 as VT_I4, because the
            // conversion comes before the callback.
            EXPECT_EQ(VT_I4, host.writes[0].second.vt());
            EXPECT_EQ(12, host.writes[0].second.v.lVal);
        }
    }
    // The host's result is the item's result, and the cache is left to the host.
    host.writeResult = E_ACCESSDENIED;
    HRESULT* errors = nullptr;
    Var v = I4(3);
    EXPECT_EQ(S_FALSE, sync->Write(1, &a, v.get(), &errors));
    EXPECT_EQ(E_ACCESSDENIED, errors[0]);
    CoTaskMemFree(errors);
    Var cached;
    ReadTag(tags_[0], cached.get());
    // Still the initial 0, even though the write of "12" succeeded earlier: with a callback set,
    // the toolkit does not store written values in the tag itself.
    EXPECT_EQ(0, cached.v.lVal);
    // Without a write callback the tag takes the value with good quality.
    EnableDeviceWrite(nullptr);
    // The same value 3 that the host has just refused is now accepted, because a null callback
    // takes the host out of the path.
    EXPECT_EQ(S_OK, sync->Write(1, &a, v.get(), &errors));
    CoTaskMemFree(errors);
    WORD q = 0;
    FILETIME ts{};
    ReadTagWithTimeStamp(tags_[0], cached.get(), &q, &ts);
    EXPECT_EQ(3, cached.v.lVal);
    EXPECT_EQ(OPC_QUALITY_GOOD, q);
}

// SetTagInfo on a tag that an item already refers to: the item reports the new canonical type
// and rights, reads give the converted value, and writes follow the new rights and type.
TEST_F(IoTest, SetTagInfoChangesWhatExistingItemsSeeAndAllow) {
    OPCHANDLE h = Item(u"Info.t", 7, 1, TRUE, 21);
    ASSERT_NE(0u, h);
    EnableDeviceWrite(HostWrite);
    VARTYPE r4 = VT_R4;
    // FALSE is the value of the writable flag, so passing it takes the write right away and leaves
    // OPC_READABLE alone.
    BOOL readOnly = FALSE;
    ASSERT_EQ(S_OK, SetTagInfo(tags_[0], &r4, &readOnly, nullptr));
    Tick();  // the item samples the converted value

    ComPtr<IEnumOPCItemAttributes> e;
    ASSERT_EQ(S_OK, g.items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                              reinterpret_cast<LPUNKNOWN*>(e.put())));
    OPCITEMATTRIBUTES* attrs = nullptr;
    ULONG n = 0;
    ASSERT_EQ(S_OK, e->Next(1, &attrs, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(VT_R4, attrs[0].vtCanonicalDataType);
    EXPECT_EQ(static_cast<DWORD>(OPC_READABLE), attrs[0].dwAccessRights);
    // The item id is an allocation of its own, so it has to be freed before the array that points
    // to it.
    CoTaskMemFree(attrs[0].szItemID);
    CoTaskMemFree(attrs);

    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, sync->Read(OPC_DS_CACHE, 1, &h, &states, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    // The item was added without a requested type (VT_EMPTY), so reads follow the tag's new type.
    EXPECT_EQ(VT_R4, states[0].vDataValue.vt);
    EXPECT_EQ(7.0f, states[0].vDataValue.fltVal);
    EXPECT_EQ(OPC_QUALITY_GOOD, states[0].wQuality);
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    // 1.5 is exact in both double and float, so the host's converted value can be compared with
    // ==.
    Var half = R8(1.5);
    EXPECT_EQ(S_FALSE, sync->Write(1, &h, half.get(), &errors));
    EXPECT_EQ(OPC_E_BADRIGHTS, errors[0]);
    CoTaskMemFree(errors);
    // Missing rights stop the write before the host is called.
    EXPECT_TRUE(host.writes.empty());

    BOOL writable = TRUE;
    // A null argument leaves that property as it is: only the write right returns, and the type
    // stays VT_R4, as the converted write below shows.
    ASSERT_EQ(S_OK, SetTagInfo(tags_[0], nullptr, &writable, nullptr));
    EXPECT_EQ(S_OK, sync->Write(1, &h, half.get(), &errors));
    EXPECT_EQ(S_OK, errors[0]);
    CoTaskMemFree(errors);
    ASSERT_EQ(1u, host.writes.size());
    EXPECT_EQ(VT_R4, host.writes[0].second.vt());
    EXPECT_EQ(1.5f, host.writes[0].second.v.fltVal);
}

TEST_F(IoTest, AsyncReadAndWriteComplete) {
    OPCHANDLE a = Item(u"A.a", 1, 21, TRUE, 2);
    OPCHANDLE ro = Item(u"A.ro", 1, 22, FALSE, 3);
    DWORD cancel = 0;
    HRESULT* errors = nullptr;
    OPCHANDLE handles[2] = {a, 0xF00D};
    // Without a sink there is nowhere to send the answer, so the call is refused before any handle
    // is looked at.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, async->Read(2, handles, 5, &cancel, &errors));
    auto sink = AdviseSink();
    EnableDeviceRead(HostRead);
    EnableDeviceWrite(HostWrite);

    // The bad handle is reported at once in errors, while the good item still starts a transaction
    // with a cancel id.
    ASSERT_EQ(S_FALSE, async->Read(2, handles, 5, &cancel, &errors));
    EXPECT_NE(0u, cancel);
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    CoTaskMemFree(errors);
    auto done = sink->WaitFor(1);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(Completion::Read, done[0].kind);
    EXPECT_EQ(5u, done[0].transactionId);
    EXPECT_EQ(77u, done[0].hGroup);
    // Only the accepted item appears in the completion; the rejected one is not reported a second
    // time.
    ASSERT_EQ(1u, done[0].handles.size());
    // Callbacks identify items by the client's handle (21), not by the server handle passed to
    // Read.
    EXPECT_EQ(21u, done[0].handles[0]);
    // The tag's user data is 2, so HostRead answered 20; the tag's own value 1 would mean that the
    // device was not asked.
    EXPECT_EQ(20, done[0].values[0].v.lVal);

    // No item joins: no transaction, no cancel id.
    EXPECT_EQ(S_FALSE, async->Read(1, &handles[1], 6, &cancel, &errors));
    EXPECT_EQ(0u, cancel);
    CoTaskMemFree(errors);

    OPCHANDLE wh[2] = {a, ro};
    Var values[2] = {Str(u"44"), I4(1)};
    // Shallow copies: the strings remain owned by values, so raw must not be cleared and values
    // must outlive the call.
    VARIANT raw[2] = {values[0].v, values[1].v};
    ASSERT_EQ(S_FALSE, async->Write(2, wh, raw, 8, &cancel, &errors));
    EXPECT_EQ(OPC_E_BADRIGHTS, errors[1]);
    CoTaskMemFree(errors);
    // The count includes the earlier read. If transaction 6 had produced a callback, it would
    // stand at index 1 and the kind check would fail.
    done = sink->WaitFor(2);
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(Completion::Write, done[1].kind);
    EXPECT_EQ(8u, done[1].transactionId);
    EXPECT_EQ((std::vector<OPCHANDLE>{21}), done[1].handles);
    EXPECT_EQ(S_OK, done[1].errors[0]);
    // The read-only item was dropped before the device was reached, so the host saw one write.
    ASSERT_EQ(1u, host.writes.size());
    EXPECT_EQ(44, host.writes[0].second.v.lVal);

    // A suspended tag refuses asynchronous reads at once.
    SuspendTagUpdate(tags_[0], TRUE);
    EXPECT_EQ(S_FALSE, async->Read(1, &a, 9, &cancel, &errors));
    EXPECT_EQ(OPC_E_SUSPERR, errors[0]);
    CoTaskMemFree(errors);
    SuspendTagUpdate(tags_[0], FALSE);
}

TEST_F(IoTest, CancelRacesAndTheTransactionLimit) {
    OPCHANDLE a = Item(u"C.a", 1, 31, TRUE, 1);
    auto sink = AdviseSink();
    // A second group of the same connection holds the connection's worker inside a device read
    // (which holds that group's locks only), so that this group's transactions stay pending.
    Group other = AddGroup(server.Get(), u"held", TRUE, 100, 78);
    OPCHANDLE b = other.Add(u"C.a", 32);
    // AdviseSink always connects to the fixture's own group, so the second group's sink is
    // connected by hand.
    ComPtr<IoSink> otherSink(new IoSink());
    {
        auto cpc = other.items.Query<IConnectionPointContainer>();
        ComPtr<IConnectionPoint> cp;
        ASSERT_EQ(S_OK, cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()));
        ASSERT_EQ(S_OK, cp->Advise(static_cast<IOPCDataCallback*>(otherSink.Get()), &other.cookie));
    }
    auto otherAsync = other.items.Query<IOPCAsyncIO2>();
    EnableDeviceRead(HostRead);
    // Set before any read is queued, so the first one cannot slip past the gate.
    host.holdReads = true;
    DWORD first = 0, second = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, otherAsync->Read(1, &b, 100, &first, &errors));
    CoTaskMemFree(errors);
    WaitReadHeld();  // the worker is inside the first read: it has started
    // Once the device read has begun the transaction can no longer be cancelled, and its normal
    // completion is checked at the end.
    EXPECT_EQ(E_FAIL, otherAsync->Cancel2(first));
    // Queued behind the blocked read, so it is certain to be still pending when it is cancelled.
    ASSERT_EQ(S_OK, async->Read(1, &a, 101, &second, &errors));
    CoTaskMemFree(errors);
    EXPECT_EQ(S_OK, async->Cancel2(second));
    EXPECT_EQ(S_OK, async->Cancel2(0));
    // Cancel ids are looked up within a group, so a sibling group of the same connection cannot
    // cancel this one.
    EXPECT_EQ(E_FAIL, otherAsync->Cancel2(second));  // not a transaction of that group

    // 10,000 calls may wait (the cancelled one among them), not one more.
    for (int i = 1; i < 10000; ++i) {
        DWORD id = 0;
        ASSERT_EQ(S_OK, async->Read(1, &a, 1000 + i, &id, &errors)) << i;
        CoTaskMemFree(errors);
    }
    // Both outputs start with values that no refusal would leave, so the zero and the null below
    // must have been written by the call.
    DWORD refused = 7;
    errors = reinterpret_cast<HRESULT*>(1);
    EXPECT_EQ(E_FAIL, async->Read(1, &a, 1, &refused, &errors));
    EXPECT_EQ(0u, refused);
    EXPECT_EQ(nullptr, errors);
    // Refreshes share the limit with reads.
    EXPECT_EQ(E_FAIL, async->Refresh2(OPC_DS_CACHE, 2, &refused));

    Release();
    // The longer limit allows for 9,999 device reads that run only after the gate has opened.
    auto done = sink->WaitFor(10000, 60000);
    ASSERT_EQ(10000u, done.size());
    // The cancelled call is answered at its turn in the queue, not at the moment of Cancel2. It
    // therefore comes first, followed by the first read of the loop with id 1000 + 1.
    EXPECT_EQ(Completion::Cancel, done[0].kind);
    EXPECT_EQ(101u, done[0].transactionId);
    EXPECT_EQ(77u, done[0].hGroup);
    EXPECT_EQ(Completion::Read, done[1].kind);
    EXPECT_EQ(1001u, done[1].transactionId);
    auto held = otherSink->WaitFor(1);
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(Completion::Read, held[0].kind);
    // Finished transactions cannot be cancelled.
    EXPECT_EQ(E_FAIL, async->Cancel2(second));
    EXPECT_EQ(E_FAIL, async->Cancel2(done[1].transactionId));
}

TEST_F(IoTest, Refresh2FromCacheAndOnAnInactiveGroup) {
    OPCHANDLE a = Item(u"F.a", 4, 41);
    OPCHANDLE b = Item(u"F.b", 5, 42);
    DWORD cancel = 0;
    // No sink is connected yet, so this also shows that the null pointer is checked before the
    // connection.
    EXPECT_EQ(E_INVALIDARG, async->Refresh2(OPC_DS_CACHE, 1, nullptr));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, async->Refresh2(OPC_DS_CACHE, 1, &cancel));
    auto sink = AdviseSink();
    // Gives both items a sample. The subscription update it may cause has transaction id 0, which
    // IoSink ignores, so the wait below sees the refresh alone.
    Tick();
    HRESULT* errors = nullptr;
    g.items->SetActiveState(1, &b, FALSE, &errors);
    CoTaskMemFree(errors);
    ASSERT_EQ(S_OK, async->Refresh2(OPC_DS_CACHE, 55, &cancel));
    EXPECT_NE(0u, cancel);
    auto done = sink->WaitFor(1);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(Completion::Data, done[0].kind);
    EXPECT_EQ(55u, done[0].transactionId);
    EXPECT_EQ((std::vector<OPCHANDLE>{41}), done[0].handles);  // active items only
    EXPECT_EQ(4, done[0].values[0].v.lVal);
    (void)a;

    BOOL inactive = FALSE;
    DWORD revised = 0;
    // Only the active flag is passed; the null arguments leave the other settings alone.
    ASSERT_EQ(S_OK, g.state()->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr,
                                        nullptr));
    EXPECT_EQ(E_FAIL, async->Refresh2(OPC_DS_CACHE, 56, &cancel));
    // The cancel id of the successful refresh must not survive a failed one.
    EXPECT_EQ(0u, cancel);
}

// --- OPC 1.0 ---------------------------------------------------------------------------------

struct Stream {
    CLIPFORMAT format;
    std::vector<BYTE> bytes;
};

// Keeps a copy of each stream it is sent. The medium stays the property of the caller, so the
// handler only locks, copies and unlocks the memory and never frees it. Unlike IoSink it also
// keeps subscription updates, so tests look for their own answer by transaction id.
class StreamSink final : public ComObject<IAdviseSink> {
public:
    void OnDataChange(FORMATETC* fe, STGMEDIUM* medium) override {
        EXPECT_EQ(TYMED_HGLOBAL, medium->tymed);
        EXPECT_EQ(DVASPECT_CONTENT, fe->dwAspect);
        EXPECT_EQ(-1, fe->lindex);
        EXPECT_EQ(nullptr, medium->pUnkForRelease);
        // Tests compare this length with exact stream sizes, so the block must be no larger than
        // the stream inside it.
        const SIZE_T size = GlobalSize(medium->hGlobal);
        auto* p = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
        Stream s{fe->cfFormat, std::vector<BYTE>(p, p + size)};
        GlobalUnlock(medium->hGlobal);
        std::lock_guard guard(mutex_);
        streams_.push_back(std::move(s));
        cv_.notify_all();
    }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}

    std::vector<Stream> WaitFor(size_t n) {
        std::unique_lock lock(mutex_);
        // As in IoSink, a timeout simply returns what is there, and the caller checks the size.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return streams_.size() >= n; });
        return streams_;
    }
    // An update already on its way can still arrive afterwards, so clearing does not replace the
    // search by transaction id.
    void Clear() {
        std::lock_guard guard(mutex_);
        streams_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Stream> streams_;
};

CLIPFORMAT Format(const char16_t* name) {
    // The same name always yields the same number, so comparing formats is enough. Registered
    // formats lie between 0xC000 and 0xFFFF, so the cast to 16 bits loses nothing.
    return static_cast<CLIPFORMAT>(RegisterClipboardFormat(name));
}

// Connects a sink for one stream format and returns the connection number. The 1.0 calls take that
// number as their first argument to say where the answer goes.
DWORD Advise(IDataObject* data, const char16_t* format, IAdviseSink* sink) {
    FORMATETC fe{Format(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD conn = 0;
    EXPECT_EQ(S_OK, data->DAdvise(&fe, 0, sink, &conn));
    EXPECT_NE(0u, conn);
    return conn;
}

TEST_F(IoTest, DataObjectAdviseRules) {
    auto data = g.items.Query<IDataObject>();
    ComPtr<StreamSink> sink(new StreamSink());
    FORMATETC fe{Format(kOPCSTMFORMATDATA), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD conn = 0;
    EXPECT_EQ(E_INVALIDARG, data->DAdvise(nullptr, 0, sink.Get(), &conn));
    EXPECT_EQ(E_INVALIDARG, data->DAdvise(&fe, 0, sink.Get(), nullptr));
    FORMATETC other = fe;
    other.cfFormat = Format(u"SomethingElse");
    EXPECT_EQ(DV_E_FORMATETC, data->DAdvise(&other, 0, sink.Get(), &conn));
    // An object that is no advise sink.
    ComPtr<TestSink> notASink = MakeSink();
    // The cast is deliberately false. The callee may use the pointer only for QueryInterface,
    // whose slot is the same in every COM interface, and has to refuse the object when IAdviseSink
    // is not offered.
    EXPECT_EQ(
        CONNECT_E_CANNOTCONNECT,
        data->DAdvise(
            &fe, 0, reinterpret_cast<IAdviseSink*>(static_cast<IOPCDataCallback*>(notASink.Get())),
            &conn));
    ASSERT_EQ(S_OK, data->DAdvise(&fe, 0, sink.Get(), &conn));
    DWORD again = 0;
    // The limit is one connection per format: a second one for the same format is refused, while a
    // group can hold connections for different formats side by side.
    EXPECT_EQ(CONNECT_E_ADVISELIMIT, data->DAdvise(&fe, 0, sink.Get(), &again));
    EXPECT_EQ(E_INVALIDARG, data->DUnadvise(conn + 1000));
    EXPECT_EQ(S_OK, data->DUnadvise(conn));
    // The number is dead after the first DUnadvise, so repeating the call is an error.
    EXPECT_EQ(E_INVALIDARG, data->DUnadvise(conn));
    STGMEDIUM medium{};
    // The object serves only for advising; asking it for data directly is not supported.
    EXPECT_EQ(E_NOTIMPL, data->GetData(&fe, &medium));
    EXPECT_EQ(E_NOTIMPL, data->QueryGetData(&fe));
    IEnumSTATDATA* e = nullptr;
    EXPECT_EQ(E_NOTIMPL, data->EnumDAdvise(&e));
}

TEST_F(IoTest, SubscriptionUpdatesReachTheDataSinks) {
    Item(u"U.a", 3, 61);
    auto data = g.items.Query<IDataObject>();
    ComPtr<StreamSink> plain(new StreamSink());
    Advise(data.Get(), kOPCSTMFORMATDATA, plain.Get());
    Tick();
    auto got = plain->WaitFor(1);
    ASSERT_GE(got.size(), 1u);
    OPCGROUPHEADER h{};
    ASSERT_TRUE(tx::opc::Decode(got[0].bytes.data(), got[0].bytes.size(), &h));
    EXPECT_EQ(0u, h.dwTransactionID);
    EXPECT_EQ(1u, h.dwItemCount);
    // 20 bytes of group header, 12 of item header without a time stamp and 16 of VARIANT: 48 in
    // all. An integer needs nothing beyond its VARIANT.
    EXPECT_EQ(20u + 12u + 16u, h.dwSize);
    OPCITEMHEADER2 ih{};
    tx::opc::Decode(got[0].bytes.data() + 20, 12, &ih);
    EXPECT_EQ(61u, ih.hClient);
    // The VARIANT starts at 20 + 12 = 32, and its value follows 8 bytes of type and reserved
    // words.
    EXPECT_EQ(3, static_cast<LONG>(tx::opc::GetU32(got[0].bytes.data() + 32 + 8)));
}

TEST_F(IoTest, StreamLayoutsOfReadWriteAndRefresh) {
    // Made first, so the text tag is tags_[0] and S.n1 is tags_[1].
    MakeTag(u"S.text", Str(u"abc"), TRUE);
    OPCHANDLE text = g.Add(u"S.text", 51);
    OPCHANDLE n1 = Item(u"S.n1", 7, 52);
    OPCHANDLE n2 = Item(u"S.n2", 8, 53);
    Tick();
    auto data = g.items.Query<IDataObject>();
    auto io = g.items.Query<IOPCAsyncIO>();
    ComPtr<StreamSink> timed(new StreamSink()), plain(new StreamSink()), writes(new StreamSink());
    DWORD tid = 0;
    HRESULT* errors = nullptr;
    EXPECT_EQ(CONNECT_E_NOCONNECTION, io->Read(1, OPC_DS_CACHE, 1, &text, &tid, &errors));
    DWORD cTimed = Advise(data.Get(), kOPCSTMFORMATDATATIME, timed.Get());
    DWORD cPlain = Advise(data.Get(), kOPCSTMFORMATDATA, plain.Get());
    // Both connection numbers are non-zero, so their sum plus one can match neither.
    EXPECT_EQ(E_INVALIDARG, io->Read(cTimed + cPlain + 1, OPC_DS_CACHE, 1, &text, &tid, &errors));
    timed->Clear();  // drop whatever subscription updates arrived
    plain->Clear();

    ASSERT_EQ(S_OK, io->Read(cTimed, OPC_DS_CACHE, 1, &text, &tid, &errors));
    CoTaskMemFree(errors);
    EXPECT_NE(0u, tid);
    auto got = timed->WaitFor(1);
    ASSERT_GE(got.size(), 1u);
    const Stream* s = nullptr;
    // A subscription update may have arrived before the answer, so the stream is picked by its
    // transaction id and not by position.
    for (const auto& x : got) {
        OPCGROUPHEADER h{};
        if (tx::opc::Decode(x.bytes.data(), x.bytes.size(), &h) && h.dwTransactionID == tid) {
            s = &x;
        }
    }
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(Format(kOPCSTMFORMATDATATIME), s->format);
    // 20 header + 20 item header + 16 VARIANT + 4 length + "abc" with its NUL (8).
    ASSERT_EQ(68u, s->bytes.size());
    OPCGROUPHEADER gh{};
    tx::opc::Decode(s->bytes.data(), s->bytes.size(), &gh);
    EXPECT_EQ(68u, gh.dwSize);
    EXPECT_EQ(1u, gh.dwItemCount);
    EXPECT_EQ(77u, gh.hClientGroup);
    EXPECT_EQ(S_OK, gh.hrStatus);
    OPCITEMHEADER1 ih{};
    tx::opc::Decode(s->bytes.data() + 20, 20, &ih);
    EXPECT_EQ(51u, ih.hClient);
    // The offset counts from the start of the block: 20 of group header plus 20 of item header.
    EXPECT_EQ(40u, ih.dwValueOffset);
    EXPECT_EQ(OPC_QUALITY_GOOD, ih.wQuality);
    EXPECT_EQ(VT_BSTR, tx::opc::GetU16(s->bytes.data() + 40));
    // The length sits behind the VARIANT at 40 + 16 = 56 and counts bytes without the terminator:
    // 3 characters of 2 bytes. The comparison at 60 takes 8 bytes, so it covers the terminator as
    // well.
    EXPECT_EQ(6u, tx::opc::GetU32(s->bytes.data() + 56));
    EXPECT_EQ(0, std::memcmp(s->bytes.data() + 60, u"abc", 8));
    auto plainGot = plain->WaitFor(1);
    bool plainSeen = false;
    for (const auto& x : plainGot) {
        OPCGROUPHEADER h{};
        if (tx::opc::Decode(x.bytes.data(), x.bytes.size(), &h) && h.dwTransactionID == tid) {
            // The read named only cTimed, yet the same transaction also reaches the sink of the
            // other data format.
            plainSeen = true;
            EXPECT_EQ(60u, x.bytes.size());  // 12-byte item header without the time
        }
    }
    EXPECT_TRUE(plainSeen);

    // A 1.0 write of three items answers with a 40-byte block.
    OPCHANDLE wh[3] = {n1, n2, text};
    Var vals[3] = {I4(70), I4(80), Str(u"xyz")};
    VARIANT raw[3] = {vals[0].v, vals[1].v, vals[2].v};
    // The missing values are reported even though no write sink is connected, so arguments are
    // checked first.
    EXPECT_EQ(E_INVALIDARG, io->Write(1, 1, &n1, nullptr, &tid, &errors));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, io->Write(1, 1, &n1, raw, &tid, &errors));
    DWORD cWrite = Advise(data.Get(), kOPCSTMFORMATWRITECOMPLETE, writes.Get());
    // A connection made for a data format cannot take write completions, even though the number
    // itself is valid.
    EXPECT_EQ(E_INVALIDARG, io->Write(cTimed, 3, wh, raw, &tid, &errors));
    ASSERT_EQ(S_OK, io->Write(cWrite, 3, wh, raw, &tid, &errors));
    CoTaskMemFree(errors);
    auto w = writes->WaitFor(1);
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(Format(kOPCSTMFORMATWRITECOMPLETE), w[0].format);
    // 16 bytes of header and three records of 8: 16 + 24 = 40. Values are not sent back, so the
    // length of the string does not matter.
    ASSERT_EQ(40u, w[0].bytes.size());
    OPCGROUPHEADERWRITE wh0{};
    tx::opc::Decode(w[0].bytes.data(), 40, &wh0);
    EXPECT_EQ(3u, wh0.dwItemCount);
    EXPECT_EQ(77u, wh0.hClientGroup);
    EXPECT_EQ(tid, wh0.dwTransactionID);
    OPCITEMHEADERWRITE rec{};
    // Skips the header and the first record, so this is the second item, n2, with client handle
    // 53.
    tx::opc::Decode(w[0].bytes.data() + 16 + 8, 8, &rec);
    EXPECT_EQ(53u, rec.hClient);
    EXPECT_EQ(S_OK, rec.dwError);
    Var now;
    // tags_[1] is S.n1. No write callback is set in this test, so the tag itself has taken the 70.
    ReadTag(tags_[1], now.get());
    EXPECT_EQ(70, now.v.lVal);

    // A 1.0 refresh covers every item, active or not.
    g.items->SetActiveState(1, &n2, FALSE, &errors);
    CoTaskMemFree(errors);
    timed->Clear();
    ASSERT_EQ(S_OK, io->Refresh(cTimed, OPC_DS_DEVICE, &tid));
    got = timed->WaitFor(1);
    bool refreshSeen = false;
    for (const auto& x : got) {
        OPCGROUPHEADER h{};
        if (tx::opc::Decode(x.bytes.data(), x.bytes.size(), &h) && h.dwTransactionID == tid) {
            refreshSeen = true;
            // Still three although n2 has just been made inactive; Refresh2 would leave it out.
            EXPECT_EQ(3u, h.dwItemCount);
        }
    }
    EXPECT_TRUE(refreshSeen);
    EXPECT_EQ(E_FAIL, io->Cancel(tid));  // done already

    // Unadvised sinks: a queued 1.0 transaction is dropped without a stream.
    EXPECT_EQ(S_OK, data->DUnadvise(cWrite));
    // No write connection is left, so the answer is the same as before the first write sink was
    // connected, although the two data sinks are still there.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, io->Write(cWrite, 1, wh, raw, &tid, &errors));
}

}  // namespace
