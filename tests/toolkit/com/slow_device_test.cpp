// A device call that takes long, in process: while the host holds a device read or write of one
// group, the scan goes on, data changes of the connection's other groups and of other
// connections arrive, and other calls on the same connection return; an item or a tag removed
// meanwhile is accounted for when the call ends. Also the OPC 1.0 read from the device.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "opc/streams.h"
#include "platform/clipboard/clipboard.h"
#include "platform/com/dataobject.h"
#include "tests/toolkit/com/opc_test_client.h"

using namespace txtest;

namespace {

constexpr DWORD kSlowTag = 1;  // the user data of the tag whose device calls are held
// Upper limit in milliseconds for each wait in these tests. It is used up only when the awaited
// event fails to come, because every wait ends as soon as its condition holds.
constexpr int kBoundMs = 10000;

// The host's device: calls for kSlowTag wait until the test opens the gate.
struct SlowDevice {
    // Guards the fields below. The test and the held callbacks share one condition variable, hence
    // notify_all throughout: waking a single waiter could pick one whose condition is still false.
    std::mutex mutex;
    std::condition_variable cv;
    // Stays set once opened, so later device calls pass straight through until a test closes the
    // gate again.
    bool open = false;
    int entered = 0;
    int finished = 0;
    std::vector<std::pair<DWORD, Var>> writes;

    // Counts the entry before it waits, which lets WaitEntered tell the test that the host has
    // been reached. Calls for other tags return without touching the mutex, so they can't be
    // delayed by a held one. The lock is released on return, and the callback may then lock again.
    void Hold(DWORD userData) {
        if (userData != kSlowTag) {
            return;
        }
        std::unique_lock lock(mutex);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    // Called as the last step of a device callback, so a count of 0 means that no call for the
    // slow tag has ended yet.
    void Finish(DWORD userData) {
        if (userData != kSlowTag) {
            return;
        }
        std::lock_guard lock(mutex);
        ++finished;
        cv.notify_all();
    }
    // Looks at the running count, not at a new arrival: after one held call it returns true at
    // once until a test sets entered back to 0.
    bool WaitEntered() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return entered > 0; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    int finishedCount() {
        std::lock_guard lock(mutex);
        return finished;
    }
};
// The device callbacks are plain functions without a context argument and reach the fixture's
// device through this pointer. It must be set before they are enabled and stay set until no
// callback can run any more.
SlowDevice* g_device = nullptr;

// The tag that a device read removes from within the callback, as a host may do.
constexpr DWORD kSelfRemovingTag = 5;
// Atomic because the test thread stores the handle while the callback loads it during a read
// started on another thread.
std::atomic<DWORD> g_selfRemovingHandle{0};

// Answers with ten times the user data, a value unlike the one each tag is created with: the slow
// tag holds 1 but reads as 10, so a check can tell the device's answer from the stored value. The
// low timestamp word 99 marks the time as the host's in the same way.
void DeviceRead(DWORD userData, VARIANT* value, WORD* quality, FILETIME* ts, HRESULT* result) {
    g_device->Hold(userData);
    if (userData == kSelfRemovingTag) {
        RemoveTag(g_selfRemovingHandle.load(), TRUE);
    }
    value->vt = VT_I4;
    value->lVal = static_cast<LONG>(userData) * 10;
    *quality = OPC_QUALITY_GOOD;
    ts->dwLowDateTime = 99;
    *result = S_OK;
    g_device->Finish(userData);
}

void DeviceWrite(DWORD userData, VARIANT* value, HRESULT* result) {
    g_device->Hold(userData);
    {
        // The inner scope ends the lock before Finish, which takes the same non-recursive mutex
        // and would otherwise deadlock. The write is recorded only after the gate has opened.
        std::lock_guard lock(g_device->mutex);
        g_device->writes.emplace_back(userData, Var(*value));
    }
    *result = S_OK;
    g_device->Finish(userData);
}

// A latch for the tag-connection callback: set when a tag loses its last item.
std::mutex g_disconnectLock;
std::condition_variable g_disconnectCv;
bool g_disconnected = false;
// Doesn't tell tags apart: any tag that loses its last item sets the latch, which stays set until
// the next SetUp.
void TagConnection(DWORD, BOOL connected) {
    if (!connected) {
        std::lock_guard lock(g_disconnectLock);
        g_disconnected = true;
        g_disconnectCv.notify_all();
    }
}

// One callback a group sent to its IOPCDataCallback.
struct Event {
    // Data covers both subscription changes, which have transaction id 0, and the completion of a
    // refresh, which has the id the client gave.
    enum Kind { Data, Read, Write, Cancel } kind;
    DWORD transactionId;
    // These four vectors run parallel, one entry per item. A write completion has empty values and
    // quality 0 in them, and a cancel leaves them empty.
    std::vector<OPCHANDLE> handles;
    std::vector<Var> values;
    std::vector<WORD> qualities;
    std::vector<HRESULT> errors;
};

// Keeps each callback as an Event in arrival order and drops none, so a test may start waiting
// after the event has already come. The callbacks and the waiting test can be on different
// threads, and mutex_ guards the list between them.
class Recorder final : public ComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD tid, OPCHANDLE, HRESULT, HRESULT, DWORD n, OPCHANDLE* h, VARIANT* v,
                         WORD* q, FILETIME*, HRESULT* e) override {
        return Record(Event::Data, tid, n, h, v, q, e);
    }
    HRESULT OnReadComplete(DWORD tid, OPCHANDLE, HRESULT, HRESULT, DWORD n, OPCHANDLE* h,
                           VARIANT* v, WORD* q, FILETIME*, HRESULT* e) override {
        return Record(Event::Read, tid, n, h, v, q, e);
    }
    HRESULT OnWriteComplete(DWORD tid, OPCHANDLE, HRESULT, DWORD n, OPCHANDLE* h,
                            HRESULT* e) override {
        return Record(Event::Write, tid, n, h, nullptr, nullptr, e);
    }
    HRESULT OnCancelComplete(DWORD tid, OPCHANDLE) override {
        // The count of 0 keeps Record from touching the null arrays.
        return Record(Event::Cancel, tid, 0, nullptr, nullptr, nullptr, nullptr);
    }

    // The first event that satisfies pred, waiting for it up to the bound.
    template <class Pred>
    std::optional<Event> WaitFor(Pred pred) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        // Each wake-up searches the whole list from its start, so an event recorded before the
        // wait is found at once. pred runs with mutex_ held and must not call back into this
        // recorder. The match is copied out because the list may grow and move once the lock is
        // gone.
        cv_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] {
            for (const Event& e : events_) {
                if (pred(e)) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Waits for a data change of the subscription carrying value for client handle h.
    bool WaitForValue(OPCHANDLE h, LONG value) {
        return WaitFor([&](const Event& e) {
                   for (size_t i = 0; i < e.handles.size(); ++i) {
                       // Transaction id 0 leaves out refresh completions, which arrive through
                       // OnDataChange too. The type is tested before lVal is read, since an empty
                       // value has no number in it.
                       if (e.kind == Event::Data && e.transactionId == 0 && e.handles[i] == h &&
                           e.values[i].vt() == VT_I4 && e.values[i].v.lVal == value) {
                           return true;
                       }
                   }
                   return false;
               })
            .has_value();
    }
    std::optional<Event> WaitForTransaction(Event::Kind kind, DWORD tid) {
        return WaitFor([&](const Event& e) { return e.kind == kind && e.transactionId == tid; });
    }

private:
    HRESULT Record(Event::Kind k, DWORD tid, DWORD n, OPCHANDLE* h, VARIANT* v, WORD* q,
                   HRESULT* e) {
        // The event is built before the lock is taken, so the mutex is held only to append it and
        // wake the waiters.
        Event ev{k, tid, {}, {}, {}, {}};
        for (DWORD i = 0; i < n; ++i) {
            ev.handles.push_back(h[i]);
            ev.errors.push_back(e[i]);
            // v and q are null for a write completion; placeholders keep the vectors at equal
            // length.
            ev.values.emplace_back(v ? Var(v[i]) : Var());
            ev.qualities.push_back(q ? q[i] : 0);
        }
        std::lock_guard guard(mutex_);
        events_.push_back(std::move(ev));
        cv_.notify_all();
        return S_OK;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Records the OPC 1.0 streams a group sends to one IAdviseSink.
class StreamSink final : public ComObject<IAdviseSink> {
public:
    // Write-complete streams carry the transaction id at offset 8, data streams at 12.
    explicit StreamSink(bool writeComplete) : idOffset_(writeComplete ? 8 : 12) {}
    // The medium belongs to the caller and is valid only during this call, so the bytes are copied
    // out before it returns.
    void OnDataChange(FORMATETC*, STGMEDIUM* medium) override {
        const SIZE_T size = GlobalSize(medium->hGlobal);
        auto* p = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
        std::vector<BYTE> bytes(p, p + size);
        GlobalUnlock(medium->hGlobal);
        std::lock_guard guard(mutex_);
        streams_.push_back(std::move(bytes));
        cv_.notify_all();
    }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}

    // The stream of transaction tid (its group header's transaction id), or empty.
    std::vector<BYTE> WaitForTransaction(DWORD tid) {
        std::unique_lock lock(mutex_);
        std::vector<BYTE> found;
        cv_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] {
            for (const auto& s : streams_) {
                // The size test comes first, so a stream too short to hold the four bytes of the
                // id is passed over instead of being read past its end. For a data stream that
                // means at least 12 + 4 = 16 bytes.
                if (s.size() >= idOffset_ + 4 && tx::opc::GetU32(s.data() + idOffset_) == tid) {
                    found = s;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    const size_t idOffset_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<BYTE>> streams_;
};

// Sets up the OPC 1.0 route, where the format name selects data or write-complete streams. The
// connection number returned is what IOPCAsyncIO::Read and Write take as their first argument.
DWORD Advise10(IDataObject* data, const char16_t* format, IAdviseSink* sink) {
    FORMATETC fe{static_cast<CLIPFORMAT>(RegisterClipboardFormat(format)), nullptr,
                 DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD conn = 0;
    EXPECT_EQ(S_OK, data->DAdvise(&fe, 0, sink, &conn));
    return conn;
}

// A call run on a thread of its own, so that a test can see whether it returns while a device
// call is held without hanging itself.
class Background {
public:
    // fn runs without the lock, so WaitDone can time out while fn is still blocked. Setting done_
    // under the mutex also makes everything fn wrote visible to the thread that sees WaitDone
    // return true.
    explicit Background(std::function<void()> fn)
        : thread_([this, fn = std::move(fn)] {
              fn();
              std::lock_guard lock(mutex_);
              done_ = true;
              cv_.notify_all();
          }) {}
    // Blocks until fn returns. Whatever fn waits for, such as the device gate, must be released
    // before the object is destroyed.
    ~Background() { thread_.join(); }
    bool WaitDone() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last, so that the mutex, the condition variable and the flag exist before the
    // thread starts to use them.
    std::thread thread_;
};

// Connects through the OPC 2.0 connection point, which delivers data changes and the completions
// of IOPCAsyncIO2 calls. The cookie of the connection is kept in the group.
ComPtr<Recorder> AdviseRecorder(Group& g) {
    ComPtr<Recorder> r(new Recorder());
    auto cpc = g.items.Query<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(S_OK, cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()));
    EXPECT_EQ(S_OK, cp->Advise(static_cast<IOPCDataCallback*>(r.Get()), &g.cookie));
    return r;
}

// Connection A with the group "slow" (the held tag) and the group "fast" (a live tag);
// connection B with a group on the live tag. A thread runs the scan as the toolkit's scan
// thread would.
class SlowDeviceTest : public ToolkitTest {
protected:
    // The device pointer and the latch are set before the callbacks that use them are enabled. The
    // recorders are connected before the scan thread starts, so the first values can't go by
    // unseen.
    void SetUp() override {
        ToolkitTest::SetUp();
        g_device = &device;
        g_disconnected = false;
        EnableDeviceRead(DeviceRead);
        EnableDeviceWrite(DeviceWrite);
        EnableTagConnNotify(TagConnection);
        MakeTag(u"Slow.x", I4(1), TRUE, kSlowTag);
        MakeTag(u"Fast.y", I4(2), TRUE, 2);

        serverA = MakeServer();
        slow = AddGroup(serverA.Get(), u"slow", TRUE, 100, 10);
        fast = AddGroup(serverA.Get(), u"fast", TRUE, 100, 20);
        serverB = MakeServer();
        other = AddGroup(serverB.Get(), u"other", TRUE, 100, 30);
        // Keeps the server handle, which the calls take. The client handle 11 is what comes back
        // in callbacks; 21 and 31 play the same part for the live tag in the other two groups.
        slowItem = slow.Add(u"Slow.x", 11);
        ASSERT_NE(0u, fast.Add(u"Fast.y", 21));
        ASSERT_NE(0u, other.Add(u"Fast.y", 31));
        slowSink = AdviseRecorder(slow);
        fastSink = AdviseRecorder(fast);
        otherSink = AdviseRecorder(other);
        scanning = true;
        scanner = std::thread([this] {
            while (scanning) {
                tx::ScanTick();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        // Proves that both live subscriptions deliver before any device call is held, so a value
        // that stays away later points to the held call and not to a slow start.
        ASSERT_TRUE(fastSink->WaitForValue(21, 2));
        ASSERT_TRUE(otherSink->WaitForValue(31, 2));
    }
    // The order matters. Opening the gate lets a held call end, and only then can clearing calls
    // join the threads. The scan stops before the groups and servers are released, and g_device is
    // cleared last because a device callback would dereference it.
    void TearDown() override {
        device.Open();
        calls.clear();
        scanning = false;
        // The scanner has not been started if an assertion ended SetUp early.
        if (scanner.joinable()) {
            scanner.join();
        }
        slow = fast = other = Group();
        serverA = serverB = nullptr;
        EnableTagConnNotify(nullptr);
        ToolkitTest::TearDown();
        g_device = nullptr;
    }

    // The fixture owns the thread until TearDown, so a failed assertion that leaves the test
    // doesn't join it while the gate is still closed. The returned reference survives later calls,
    // since the vector holds pointers and growing it doesn't move the objects.
    Background& Run(std::function<void()> fn) {
        calls.push_back(std::make_unique<Background>(std::move(fn)));
        return *calls.back();
    }

    // While a device call is held: the live tag's new value reaches both connections, and
    // calls on connection A, on the slow group itself among them, return.
    void ExpectOthersGoOn(LONG newValue) {
        // newValue must not have been sent before in the same test, 2 from SetUp included:
        // WaitForValue searches all recorded events and would accept the old one.
        Var v = I4(newValue);
        ASSERT_EQ(S_OK, UpdateTag(tags_[1], v.get(), OPC_QUALITY_GOOD));
        EXPECT_TRUE(otherSink->WaitForValue(31, newValue)) << "another connection's data change";
        EXPECT_TRUE(fastSink->WaitForValue(21, newValue)) << "another group's data change";

        struct Results {
            HRESULT cacheRead = E_PENDING, state = E_PENDING, status = E_PENDING;
        };
        // Shared with the thread, because a failed wait below leaves this function while the calls
        // may still be running. E_PENDING marks a call that has not returned.
        auto r = std::make_shared<Results>();
        Background& sameConnection = Run([r, sync = slow.items.Query<IOPCSyncIO>(),
                                          state = slow.state(), server = serverA,
                                          h = slowItem]() mutable {
            OPCITEMSTATE* states = nullptr;
            HRESULT* errors = nullptr;
            // Reads the very item whose device call is held, but from the cache, so it has no
            // reason to wait for the host.
            r->cacheRead = sync->Read(OPC_DS_CACHE, 1, &h, &states, &errors);
            if (SUCCEEDED(r->cacheRead)) {
                VariantClear(&states[0].vDataValue);
                CoTaskMemFree(states);
                CoTaskMemFree(errors);
            }
            DWORD rate;
            BOOL active;
            LPWSTR name = nullptr;
            LONG bias;
            FLOAT deadband;
            LCID lcid;
            OPCHANDLE hc, hs;
            r->state = state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &hc, &hs);
            CoTaskMemFree(name);
            OPCSERVERSTATUS* st = nullptr;
            r->status = server->GetStatus(&st);
            // The vendor string is an allocation of its own and is freed before the structure that
            // points to it.
            if (st) {
                CoTaskMemFree(st->szVendorInfo);
                CoTaskMemFree(st);
            }
        });
        ASSERT_TRUE(sameConnection.WaitDone()) << "calls on the connection of the held call";
        // Accepts S_FALSE as well, which a read returns when a single item fails; only the return
        // of the call matters here, not the item's result.
        EXPECT_TRUE(SUCCEEDED(r->cacheRead));
        EXPECT_EQ(S_OK, r->state);
        EXPECT_EQ(S_OK, r->status);
        EXPECT_EQ(0, device.finishedCount());  // all of it happened while the call was held
    }

    SlowDevice device;
    ComPtr<IOPCServer> serverA, serverB;
    Group slow, fast, other;
    OPCHANDLE slowItem = 0;
    ComPtr<Recorder> slowSink, fastSink, otherSink;
    std::atomic<bool> scanning{false};
    std::thread scanner;
    // Destroyed before the device and the interfaces above, being declared after them; TearDown
    // has normally emptied it by then.
    std::vector<std::unique_ptr<Background>> calls;
};

// The client calls that lead to a device read or write. The names ending in 10 go through the OPC
// 1.0 interface IOPCAsyncIO, those with a 2 through IOPCAsyncIO2, and the rest through IOPCSyncIO.
enum class Call { AsyncRead2, AsyncWrite2, Refresh2Device, SyncRead, SyncWrite, Read10, Write10 };

struct SlowCase {
    const char* name;
    Call call;
};
// Lets GoogleTest print a failing parameter by its name instead of as raw bytes.
void PrintTo(const SlowCase& c, std::ostream* os) {
    *os << c.name;
}

class SlowDeviceCallTest : public SlowDeviceTest, public ::testing::WithParamInterface<SlowCase> {};

// Each kind of call goes through the same steps: start it on its own thread, wait until the host
// is entered, check that everything else goes on, open the gate, then check the result where that
// kind of call delivers it. The separate thread is needed because a synchronous call returns only
// after the gate has opened.
TEST_P(SlowDeviceCallTest, OthersGoOnWhileTheDeviceIsHeld) {
    const Call call = GetParam().call;
    const bool write =
        call == Call::AsyncWrite2 || call == Call::SyncWrite || call == Call::Write10;
    auto data = slow.items.Query<IDataObject>();
    ComPtr<StreamSink> streams(new StreamSink(write));
    const DWORD conn10 = Advise10(
        data.Get(), write ? kOPCSTMFORMATWRITECOMPLETE : kOPCSTMFORMATDATATIME, streams.Get());

    // What the held call returned; shared with its thread, which may outlive a failed check.
    struct Results {
        // For the OPC 2.0 calls this receives the cancel id, which is not used further. For the
        // 1.0 calls it receives the transaction id that the server chose, by which the stream is
        // found later.
        DWORD id = 0;
        HRESULT call = E_PENDING, item = E_PENDING;
        LONG value = 0;
    };
    auto r = std::make_shared<Results>();
    Background& slowCall = Run([r, call, conn10, items = slow.items, h = slowItem]() mutable {
        auto async2 = items.Query<IOPCAsyncIO2>();
        auto sync = items.Query<IOPCSyncIO>();
        auto async1 = items.Query<IOPCAsyncIO>();
        Var value = I4(77);
        HRESULT* errors = nullptr;
        OPCITEMSTATE* states = nullptr;
        switch (call) {
            case Call::AsyncRead2:
                r->call = async2->Read(1, &h, 501, &r->id, &errors);
                break;
            case Call::AsyncWrite2:
                r->call = async2->Write(1, &h, value.get(), 502, &r->id, &errors);
                break;
            case Call::Refresh2Device:
                // Takes no item list and gives no error array, so errors stays null and item keeps
                // E_PENDING.
                r->call = async2->Refresh2(OPC_DS_DEVICE, 503, &r->id);
                break;
            case Call::SyncRead:
                r->call = sync->Read(OPC_DS_DEVICE, 1, &h, &states, &errors);
                if (states) {
                    r->value = states[0].vDataValue.lVal;
                    CoTaskMemFree(states);
                }
                break;
            case Call::SyncWrite:
                r->call = sync->Write(1, &h, value.get(), &errors);
                break;
            case Call::Read10:
                r->call = async1->Read(conn10, OPC_DS_DEVICE, 1, &h, &r->id, &errors);
                break;
            case Call::Write10:
                r->call = async1->Write(conn10, 1, &h, value.get(), &r->id, &errors);
                break;
        }
        if (errors) {
            r->item = errors[0];
            CoTaskMemFree(errors);
        }
    });
    // Must come before the checks below: without a call inside the host they would pass and prove
    // nothing.
    ASSERT_TRUE(device.WaitEntered()) << "the device call did not reach the host";
    ExpectOthersGoOn(5);
    device.Open();
    // The results in r may be read only after this wait, which orders the thread's writes before
    // the reads here.
    ASSERT_TRUE(slowCall.WaitDone());
    ASSERT_EQ(S_OK, r->call);

    // The held call completes with the device's answer.
    switch (call) {
        case Call::AsyncRead2:
        case Call::Refresh2Device: {
            const bool read = call == Call::AsyncRead2;
            // A refresh completes through OnDataChange and a read through OnReadComplete, so the
            // kind of event has to match as well as the id.
            auto done =
                slowSink->WaitForTransaction(read ? Event::Read : Event::Data, read ? 501 : 503);
            ASSERT_TRUE(done);
            ASSERT_EQ(1u, done->handles.size());
            EXPECT_EQ(11u, done->handles[0]);
            EXPECT_EQ(S_OK, done->errors[0]);
            // The device's answer, 1 * 10; the value the tag was created with is 1.
            EXPECT_EQ(10, done->values[0].v.lVal);
            EXPECT_EQ(OPC_QUALITY_GOOD, done->qualities[0]);
            break;
        }
        case Call::AsyncWrite2: {
            auto done = slowSink->WaitForTransaction(Event::Write, 502);
            ASSERT_TRUE(done);
            EXPECT_EQ((std::vector<OPCHANDLE>{11}), done->handles);
            EXPECT_EQ(S_OK, done->errors[0]);
            break;
        }
        case Call::SyncRead:
            EXPECT_EQ(S_OK, r->item);
            EXPECT_EQ(10, r->value);
            break;
        case Call::SyncWrite:
            EXPECT_EQ(S_OK, r->item);
            break;
        case Call::Read10:
        case Call::Write10: {
            auto bytes = streams->WaitForTransaction(r->id);
            ASSERT_FALSE(bytes.empty());
            if (call == Call::Write10) {
                OPCITEMHEADERWRITE rec{};
                // The item records of a write-complete stream follow a group header of 16 bytes,
                // and each takes 8.
                ASSERT_TRUE(tx::opc::Decode(bytes.data() + 16, 8, &rec));
                EXPECT_EQ(11u, rec.hClient);
                EXPECT_EQ(S_OK, rec.dwError);
            } else {
                OPCITEMHEADER1 ih{};
                // In a data stream the group header takes 20 bytes and the item header another 20,
                // so the value begins at offset 40. Its number lies 8 bytes into the VARIANT, at
                // offset 48.
                ASSERT_TRUE(tx::opc::Decode(bytes.data() + 20, 20, &ih));
                EXPECT_EQ(OPC_QUALITY_GOOD, ih.wQuality);
                EXPECT_EQ(10, static_cast<LONG>(tx::opc::GetU32(bytes.data() + 40 + 8)));
            }
            break;
        }
    }
    if (write) {
        std::lock_guard lock(device.mutex);
        // Exactly one entry shows that the held write was neither lost nor sent to the host twice.
        ASSERT_EQ(1u, device.writes.size());
        EXPECT_EQ(77, device.writes[0].second.v.lVal);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, SlowDeviceCallTest,
                         ::testing::Values(SlowCase{"AsyncRead2", Call::AsyncRead2},
                                           SlowCase{"AsyncWrite2", Call::AsyncWrite2},
                                           SlowCase{"Refresh2Device", Call::Refresh2Device},
                                           SlowCase{"SyncRead", Call::SyncRead},
                                           SlowCase{"SyncWrite", Call::SyncWrite},
                                           SlowCase{"Read10", Call::Read10},
                                           SlowCase{"Write10", Call::Write10}),
                         [](const auto& info) { return std::string(info.param.name); });

// RemoveItems while the item's device read is held returns at once. The read then names no
// item: an asynchronous completion carries client handle 0 with E_FAIL, a synchronous read
// reports the handle no longer valid.
TEST_F(SlowDeviceTest, AnItemRemovedDuringItsDeviceRead) {
    struct Case {
        bool async;
        HRESULT expected;
    } cases[] = {{true, E_FAIL}, {false, OPC_E_INVALIDHANDLE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.async ? "async" : "sync");
        {
            // Closes the gate again for each round. The round before left it open with entered at
            // 1, so the next read would not be held and WaitEntered would return at once.
            std::lock_guard lock(device.mutex);
            device.open = false;
            device.entered = 0;
        }
        // A second item on the slow tag. The fixture's own item stays in the group, so removing
        // this one doesn't take the tag's last item away.
        OPCHANDLE h = slow.Add(u"Slow.x", 12);
        ASSERT_NE(0u, h);
        const DWORD tid = c.async ? 601 : 602;
        struct Results {
            HRESULT item = E_PENDING, removed = E_PENDING;
            // Starts at a value other than 0, so the 0 checked below must have come from the read.
            OPCHANDLE hClient = 99;
        };
        auto r = std::make_shared<Results>();
        Background& read = Run([r, async = c.async, tid, items = slow.items, h]() mutable {
            HRESULT* errors = nullptr;
            OPCITEMSTATE* states = nullptr;
            DWORD cancel = 0;
            if (async) {
                // A read in which only single items fail still succeeds as a call and hands out
                // both arrays, so the client handle can be taken even for the removed item.
                items.Query<IOPCAsyncIO2>()->Read(1, &h, tid, &cancel, &errors);
            } else if (SUCCEEDED(items.Query<IOPCSyncIO>()->Read(OPC_DS_DEVICE, 1, &h, &states,
                                                                 &errors))) {
                r->hClient = states[0].hClient;
                VariantClear(&states[0].vDataValue);
                CoTaskMemFree(states);
            }
            if (errors) {
                r->item = errors[0];
                CoTaskMemFree(errors);
            }
        });
        ASSERT_TRUE(device.WaitEntered());
        // Runs on its own thread and is awaited before the gate opens: a RemoveItems that waited
        // for the device would fail the check instead of hanging the test.
        Background& remove = Run([r, items = slow.items, h]() mutable {
            HRESULT* errors = nullptr;
            r->removed = items->RemoveItems(1, &h, &errors);
            CoTaskMemFree(errors);
        });
        EXPECT_TRUE(remove.WaitDone()) << "RemoveItems waited for the device";
        EXPECT_EQ(S_OK, r->removed);
        device.Open();
        ASSERT_TRUE(read.WaitDone());
        if (c.async) {
            auto done = slowSink->WaitForTransaction(Event::Read, tid);
            ASSERT_TRUE(done);
            ASSERT_EQ(1u, done->handles.size());
            EXPECT_EQ(0u, done->handles[0]);
            EXPECT_EQ(c.expected, done->errors[0]);
        } else {
            EXPECT_EQ(c.expected, r->item);
            EXPECT_EQ(0u, r->hClient);
        }
    }
}

// A tag removed (forced) while its device read is held: RemoveTag returns only once the host's
// callback has ended, since the host may free what its user data points to; meanwhile the
// rest goes on, and the read then reports the tag unknown.
TEST_F(SlowDeviceTest, ATagRemovedDuringItsDeviceRead) {
    auto async2 = slow.items.Query<IOPCAsyncIO2>();
    OPCHANDLE h = slowItem;
    DWORD cancel = 0;
    HRESULT* errors = nullptr;
    // Made on the test thread, so it relies on the asynchronous read returning while its device
    // call is still held.
    ASSERT_EQ(S_OK, async2->Read(1, &h, 701, &cancel, &errors));
    CoTaskMemFree(errors);
    ASSERT_TRUE(device.WaitEntered());

    // Receives the count of ended device calls as seen right after RemoveTag returns. 1 means the
    // callback had finished first, 0 would mean that RemoveTag came back too early, and -1 that it
    // has not returned.
    auto finishedWhenRemoved = std::make_shared<std::atomic<int>>(-1);
    Background& remove = Run([finishedWhenRemoved, hTag = tags_[0], device = &device] {
        EXPECT_EQ(S_OK, RemoveTag(hTag, TRUE));
        finishedWhenRemoved->store(device->finishedCount());
    });
    tags_.erase(tags_.begin());
    {
        // Waits until the removal has detached the tag from its item, so the checks that follow
        // run with the removal under way and not before it has begun.
        std::unique_lock lock(g_disconnectLock);
        ASSERT_TRUE(g_disconnectCv.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                                            [] { return g_disconnected; }));
    }
    ExpectOthersGoOn(6);
    device.Open();
    ASSERT_TRUE(remove.WaitDone());
    EXPECT_EQ(1, finishedWhenRemoved->load());

    auto done = slowSink->WaitForTransaction(Event::Read, 701);
    ASSERT_TRUE(done);
    ASSERT_EQ(1u, done->handles.size());
    // The item itself is still in the group, so its client handle 11 comes back, unlike the 0 of a
    // removed item. The answer the host did give, 10, is dropped and the value stays empty.
    EXPECT_EQ(11u, done->handles[0]);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, done->errors[0]);
    EXPECT_EQ(VT_EMPTY, done->values[0].vt());
}

// A host callback may call the exports: removing the tag it is reading does not wait for
// itself, and the read reports the tag gone.
TEST_F(SlowDeviceTest, TheHostRemovesTheTagFromWithinItsRead) {
    device.Open();
    DWORD hTag = 0;
    Var v = I4(0);
    ASSERT_EQ(S_OK, CreateTag(u"Self.t", v.get(), OPC_QUALITY_GOOD, TRUE, kSelfRemovingTag, &hTag));
    // Must be stored before the read starts, because the callback picks up the handle from here.
    g_selfRemovingHandle = hTag;
    OPCHANDLE h = fast.Add(u"Self.t", 22);
    ASSERT_NE(0u, h);
    auto r = std::make_shared<HRESULT>(E_PENDING);
    // Run in the background so that a RemoveTag waiting for its own callback shows up as a timeout
    // of WaitDone.
    Background& read = Run([r, items = fast.items, h]() mutable {
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        if (SUCCEEDED(items.Query<IOPCSyncIO>()->Read(OPC_DS_DEVICE, 1, &h, &states, &errors))) {
            *r = errors[0];
            VariantClear(&states[0].vDataValue);
            CoTaskMemFree(states);
            CoTaskMemFree(errors);
        }
    });
    ASSERT_TRUE(read.WaitDone()) << "RemoveTag waited for the call it was made from";
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, *r);
    EXPECT_FALSE(IsTagInUse(hTag));
    Var gone;
    // The removal is complete by the time the read returns: the handle no longer names a tag.
    EXPECT_EQ(E_INVALIDARG, ReadTag(hTag, gone.get()));
}

// An OPC 1.0 read from the device answers with the host's value right after the item was
// added, and one from the cache with the item's sample (none yet: uncertain, empty).
TEST_F(SlowDeviceTest, OneZeroReadFromTheDeviceAsksTheHost) {
    device.Open();
    // Created with the value 3, while the device answers 4 * 10 = 40, so the two sources can't be
    // confused.
    MakeTag(u"Dev.z", I4(3), TRUE, 4);
    Group g = AddGroup(serverA.Get(), u"ten", FALSE, 100, 40);
    OPCHANDLE h = g.Add(u"Dev.z", 41);
    auto data = g.items.Query<IDataObject>();
    auto io = g.items.Query<IOPCAsyncIO>();
    ComPtr<StreamSink> streams(new StreamSink(false));
    const DWORD conn = Advise10(data.Get(), kOPCSTMFORMATDATATIME, streams.Get());
    struct Case {
        OPCDATASOURCE source;
        WORD quality;
        VARTYPE vt;
        LONG value;
    } cases[] = {{OPC_DS_DEVICE, OPC_QUALITY_GOOD, VT_I4, 40}, {OPC_DS_CACHE, 0x40, VT_EMPTY, 0}};
    // The device read comes first, and the cache read after it still expects no sample. The order
    // thus also checks that a device read doesn't fill the item's cache.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        DWORD tid = 0;
        HRESULT* errors = nullptr;
        ASSERT_EQ(S_OK, io->Read(conn, c.source, 1, &h, &tid, &errors));
        CoTaskMemFree(errors);
        auto bytes = streams->WaitForTransaction(tid);
        // Group header, item header and a 16-byte VARIANT, 56 bytes in all. Neither a VT_I4 nor an
        // empty value adds data behind it.
        ASSERT_EQ(20u + 20u + 16u, bytes.size());
        OPCITEMHEADER1 ih{};
        ASSERT_TRUE(tx::opc::Decode(bytes.data() + 20, 20, &ih));
        EXPECT_EQ(41u, ih.hClient);
        EXPECT_EQ(c.quality, ih.wQuality);
        EXPECT_EQ(c.vt, tx::opc::GetU16(bytes.data() + 40));
        if (c.vt == VT_I4) {
            EXPECT_EQ(c.value, static_cast<LONG>(tx::opc::GetU32(bytes.data() + 40 + 8)));
            // 99 is the mark DeviceRead puts into the timestamp, so the host's time has reached
            // the client along with its value.
            EXPECT_EQ(99u, ih.ftTimeStampItem.dwLowDateTime);
        }
    }
}

}  // namespace
