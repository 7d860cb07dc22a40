// The toolkit across processes: this test process is the client of the test host program
// (tests/toolkit/toolkit_test_host.cpp), registered in a temporary registry and started by
// activation with -Embedding, locally by ProgID and through the machine service on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "opc/remoting/opc_remoting.h"
#include "opc/streams.h"
#include "platform/clipboard/clipboard.h"
#include "platform/com/activation.h"
#include "platform/com/dataobject.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"
#include "tests/toolkit/com/opc_test_client.h"
#include "tests/toolkit/test_host_ids.h"

using namespace txtest;

namespace {

// Polls cond every 20 ms on the calling thread until it holds or bound runs out. Whatever cond
// shares with callbacks it must lock itself, since nothing here does.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    // The steady clock keeps the bound right even if the system time is set during the wait.
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return cond();
}

// Fresh hives and runtime folder, the host registered by itself, and every process the test
// caused to start (hosts, the machine service) killed by id at the end.
class HostEnvironment {
public:
    // The variables are set before the child starts, because it inherits them, as does whatever
    // this process launches later. The last argument 1 overwrites what an earlier test left, so
    // each fixture points at its own folders and port.
    HostEnvironment() {
        setenv("TX_COM_RUNTIME_DIR", runtime_.path().c_str(), 1);
        setenv("TX_TEST_PIDFILE", pidFile_.c_str(), 1);
        setenv("TX_TEST_HOST_STATUS", status_.c_str(), 1);
        setenv("TX_OPCENUM_PORT", std::to_string(port_).c_str(), 1);
        setenv("TX_OPCENUM_PATH", OPCENUM, 1);
        auto r = tx::test::RunChild({TOOLKIT_TEST_HOST, "--register"}, std::chrono::seconds(30));
        // Only recorded here: a gtest ASSERT cannot be used in a constructor, so SetUp checks the
        // flag.
        registered = r.exitCode == 0;
    }
    // The body runs before the members are destroyed, so the id files in the temporary folders can
    // still be read. A file that was never written fails to open and its loop simply does nothing.
    ~HostEnvironment() {
        std::ifstream service(runtime_.file("opcenum.pid"));
        for (int pid; service >> pid;) {
            ::kill(pid, SIGKILL);
        }
        std::ifstream in(pidFile_);
        for (int pid; in >> pid;) {
            ::kill(pid, SIGKILL);
        }
    }
    // The client counts the host reported, in order.
    std::vector<int> Counts() const {
        std::vector<int> out;
        std::ifstream in(status_);
        std::string word;
        // Each record is a word followed by a number. The loop ends at the first record that lacks
        // either, so a line whose number is not written yet is left for the next call.
        for (int n; in >> word >> n;) {
            out.push_back(n);
        }
        return out;
    }
    bool registered = false;

private:
    // Order matters in this list: members are built from top to bottom, and pidFile_ and status_
    // take their paths from scratch_, which must already exist. The constructor body then uses
    // them all.
    tx::test::TempRegistry registry_;
    tx::test::TempDir runtime_;
    tx::test::TempDir scratch_;
    std::string pidFile_ = scratch_.file("pids");
    std::string status_ = scratch_.file("status");
    int port_ = tx::test::FreeTcpPort();
};

// One callback, copied out of its arguments. Entry i of handles and errors belongs to the same
// item, and so does entry i of values, which stays empty for writes and cancellations.
struct Completion {
    int kind;  // 0 data change, 1 read, 2 write, 3 cancel
    DWORD tid;
    std::vector<OPCHANDLE> handles;
    std::vector<Var> values;
    std::vector<HRESULT> errors;
};

// Collects what the host calls back with. Callbacks may come on other threads than the test's, so
// they only append to list_ under mutex_, while the test polls through For and picks its own calls
// by transaction id.
class Sink final : public ComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD tid, OPCHANDLE, HRESULT, HRESULT, DWORD n, OPCHANDLE* h, VARIANT* v,
                         WORD*, FILETIME*, HRESULT* e) override {
        return Add(0, tid, n, h, v, e);
    }
    HRESULT OnReadComplete(DWORD tid, OPCHANDLE, HRESULT, HRESULT, DWORD n, OPCHANDLE* h,
                           VARIANT* v, WORD*, FILETIME*, HRESULT* e) override {
        return Add(1, tid, n, h, v, e);
    }
    // A write completion carries no values; the null pointer makes Add skip them.
    HRESULT OnWriteComplete(DWORD tid, OPCHANDLE, HRESULT, DWORD n, OPCHANDLE* h,
                            HRESULT* e) override {
        return Add(2, tid, n, h, nullptr, e);
    }
    // With a count of 0, Add never touches the null arrays.
    HRESULT OnCancelComplete(DWORD tid, OPCHANDLE) override {
        return Add(3, tid, 0, nullptr, nullptr, nullptr);
    }
    // The completions with transaction id tid (0: subscription updates), waiting for n.
    std::vector<Completion> For(DWORD tid, size_t n = 1) {
        std::vector<Completion> out;
        // On a timeout the matches found so far are returned, so the caller's check on the size
        // fails instead of the test hanging.
        WaitFor([&] {
            std::lock_guard guard(mutex_);
            // Each poll goes through the whole list again. Without the clear, a single match seen
            // by two polls would count as two.
            out.clear();
            for (const auto& c : list_) {
                if (c.tid == tid) {
                    out.push_back(c);
                }
            }
            return out.size() >= n;
        });
        return out;
    }

private:
    // The arrays belong to the caller and are good only during the callback, so handles and errors
    // are copied into the completion before returning.
    HRESULT Add(int kind, DWORD tid, DWORD n, OPCHANDLE* h, VARIANT* v, HRESULT* e) {
        Completion c{kind, tid, {}, {}, {}};
        for (DWORD i = 0; i < n; ++i) {
            c.handles.push_back(h[i]);
            c.errors.push_back(e[i]);
            if (v) {
                c.values.emplace_back(v[i]);
            }
        }
        // Taken only once the completion is built, so a polling For is held up just for the
        // append.
        std::lock_guard guard(mutex_);
        list_.push_back(std::move(c));
        return S_OK;
    }
    std::mutex mutex_;
    std::vector<Completion> list_;
};

// The older callback route: instead of typed arguments the host delivers one block of global
// memory per notification. Each block is kept whole with its clipboard format, and the tests look
// into the bytes themselves.
class StreamSink final : public ComObject<IAdviseSink> {
public:
    void OnDataChange(FORMATETC* fe, STGMEDIUM* medium) override {
        // The medium stays the caller's, so the bytes are copied while the block is locked and the
        // block itself is not freed.
        const SIZE_T size = GlobalSize(medium->hGlobal);
        auto* p = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
        std::vector<BYTE> bytes(p, p + size);
        GlobalUnlock(medium->hGlobal);
        std::lock_guard guard(mutex_);
        streams_.emplace_back(fe->cfFormat, std::move(bytes));
    }
    // These notifications carry no stream, so there is nothing to keep.
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}
    // The stream of transaction tid, waiting for it.
    std::vector<BYTE> For(DWORD tid) {
        std::vector<BYTE> out;
        WaitFor([&] {
            std::lock_guard guard(mutex_);
            for (const auto& [format, bytes] : streams_) {
                // The id takes 4 bytes from offset 12, so a stream needs at least 16 bytes to be
                // looked at. A shorter one counts as id 0, which a search for a non-zero id passes
                // over.
                DWORD t = bytes.size() >= 16 ? tx::opc::GetU32(bytes.data() + 12) : 0;
                // The write-complete header has the transaction id at offset 8.
                DWORD tw = bytes.size() >= 16 ? tx::opc::GetU32(bytes.data() + 8) : 0;
                if (t == tid || tw == tid) {
                    out = bytes;
                    return true;
                }
            }
            return false;
        });
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<CLIPFORMAT, std::vector<BYTE>>> streams_;
};

// gtest builds a new fixture for each test, so every test has its own registry, port and host. env
// outlives TearDown, which means the processes are killed only after COM has been shut down here.
class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // WaitFor sleeps without running a message loop, so callbacks must be able to arrive on
        // other threads; the multithreaded apartment allows that.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        tx::remoting::RegisterOpcInterfaces();
        // A failure here makes gtest skip the test body, while TearDown still runs and balances
        // the CoInitializeEx above.
        ASSERT_TRUE(env.registered);
    }
    void TearDown() override { CoUninitialize(); }

    // Activates the host by ProgID, on this machine or through the machine service.
    ComPtr<IOPCServer> Connect(const char16_t* machine = nullptr) {
        CLSID clsid{};
        EXPECT_EQ(S_OK, CLSIDFromProgID(kTestHostProgId, &clsid));
        // COSERVERINFO takes a pointer to non-const text, hence the local copy, which has to live
        // until the activation call returns. Without a machine name, info is built but not passed.
        std::u16string name = machine ? machine : u"";
        COSERVERINFO info{0, name.data(), nullptr, 0};
        MULTI_QI qi{&IID_IOPCServer, nullptr, S_OK};
        HRESULT hr =
            CoCreateInstanceEx(clsid, nullptr, machine ? CLSCTX_REMOTE_SERVER : CLSCTX_LOCAL_SERVER,
                               machine ? &info : nullptr, 1, &qi);
        EXPECT_EQ(S_OK, hr);
        // The reference returned in qi passes to the ComPtr, which releases it. After a failure
        // the pointer is empty, and the tests stop at their ASSERT_TRUE on it.
        return SUCCEEDED(hr) ? ComPtr<IOPCServer>::Adopt(static_cast<IOPCServer*>(qi.pItf))
                             : ComPtr<IOPCServer>();
    }

    HostEnvironment env;
};

// Returns the server's handle for the item, or 0 if the call or the item was refused. hClient is
// the caller's own number for the item, which callbacks hand back.
OPCHANDLE AddItem(IOPCItemMgt* items, const char16_t* id, OPCHANDLE hClient) {
    std::u16string s(id);
    OPCITEMDEF def{};
    def.szItemID = s.data();
    def.bActive = TRUE;
    def.hClient = hClient;
    OPCITEMRESULT* r = nullptr;
    HRESULT* e = nullptr;
    if (FAILED(items->AddItems(1, &def, &r, &e))) {
        return 0;
    }
    // AddItems can succeed as a call and still refuse the item, so the item's own error decides.
    // Both arrays were allocated for the caller, who frees them in either case.
    OPCHANDLE h = e[0] == S_OK ? r[0].hServer : 0;
    CoTaskMemFree(r);
    CoTaskMemFree(e);
    return h;
}

// Walks one group through subscription, synchronous and asynchronous calls. Each asynchronous call
// has its own transaction id (11, 12, 13, then 20 to 29), so its completion can be told from the
// others and from updates, which carry 0.
TEST_F(RemoteTest, SubscriptionSyncAndAsyncIoByProgId) {
    auto server = Connect();
    ASSERT_TRUE(server);
    Group g = AddGroup(server.Get(), u"remote", TRUE, 100, 5);
    ASSERT_EQ(S_OK, g.hr);
    OPCHANDLE i4 = AddItem(g.items.Get(), u"Dev.I4", 1);
    OPCHANDLE ro = AddItem(g.items.Get(), u"Dev.RO", 3);
    OPCHANDLE counter = AddItem(g.items.Get(), u"Dev.Sub.R8", 4);
    ASSERT_TRUE(i4 && ro && counter);
    ComPtr<Sink> sink(new Sink());
    {
        // The container and connection point are let go at the end of this block; updates must
        // keep coming without them, as the wait that follows shows.
        auto cpc = g.items.Query<IConnectionPointContainer>();
        ComPtr<IConnectionPoint> cp;
        ASSERT_EQ(S_OK, cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()));
        ASSERT_EQ(S_OK, cp->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &g.cookie));
    }
    // Subscription updates arrive as the host counts.
    EXPECT_GE(sink->For(0, 3).size(), 3u);

    auto sync = g.items.Query<IOPCSyncIO>();
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    // The cache holds 7 while a device read yields 4242, so a read that went to the wrong source
    // would be noticed.
    ASSERT_EQ(S_OK, sync->Read(OPC_DS_CACHE, 1, &i4, &states, &errors));
    EXPECT_EQ(7, states[0].vDataValue.lVal);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    ASSERT_EQ(S_OK, sync->Read(OPC_DS_DEVICE, 1, &i4, &states, &errors));
    EXPECT_EQ(4242, states[0].vDataValue.lVal);  // the host's device read
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    // A string of digits written to an I4 tag arrives as the number.
    Var twelve = Str(u"12");
    ASSERT_EQ(S_OK, sync->Write(1, &i4, twelve.get(), &errors));
    CoTaskMemFree(errors);
    EXPECT_TRUE(WaitFor([&] {
        OPCITEMSTATE* s = nullptr;
        HRESULT* e = nullptr;
        // The order of the conditions matters: s may be used only after success, and lVal is a
        // number only if the type is VT_I4. After a failed call the pointers are still null, which
        // CoTaskMemFree accepts.
        bool ok = SUCCEEDED(sync->Read(OPC_DS_CACHE, 1, &i4, &s, &e)) &&
                  s[0].vDataValue.vt == VT_I4 && s[0].vDataValue.lVal == 12;
        CoTaskMemFree(s);
        CoTaskMemFree(e);
        return ok;
    }));
    Var one = I4(1);
    // S_FALSE says that the call went through but not for every item; the reason is in the item's
    // own error.
    EXPECT_EQ(S_FALSE, sync->Write(1, &ro, one.get(), &errors));
    EXPECT_EQ(OPC_E_BADRIGHTS, errors[0]);
    CoTaskMemFree(errors);

    auto async = g.items.Query<IOPCAsyncIO2>();
    // One good handle and one the group does not know. The bad one is reported at once in errors,
    // and the completion then holds just the good item.
    OPCHANDLE mixed[2] = {i4, 0xBAD};
    DWORD cancel = 0;
    ASSERT_EQ(S_FALSE, async->Read(2, mixed, 11, &cancel, &errors));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    CoTaskMemFree(errors);
    auto read = sink->For(11);
    ASSERT_EQ(1u, read.size());
    EXPECT_EQ(1, read[0].kind);
    ASSERT_EQ(1u, read[0].values.size());
    // An asynchronous read goes to the device, so it brings 4242 and not the 12 written to the
    // cache earlier.
    EXPECT_EQ(4242, read[0].values[0].v.lVal);

    Var w = I4(99);
    ASSERT_EQ(S_OK, async->Write(1, &i4, w.get(), 12, &cancel, &errors));
    CoTaskMemFree(errors);
    auto wrote = sink->For(12);
    ASSERT_EQ(1u, wrote.size());
    EXPECT_EQ(2, wrote[0].kind);
    EXPECT_EQ(S_OK, wrote[0].errors[0]);

    // A refresh comes back through OnDataChange like an update, but under its own id. It covers
    // the group's active items, here i4, ro and counter, hence three handles.
    ASSERT_EQ(S_OK, async->Refresh2(OPC_DS_CACHE, 13, &cancel));
    auto refreshed = sink->For(13);
    ASSERT_EQ(1u, refreshed.size());
    EXPECT_EQ(3u, refreshed[0].handles.size());

    // Cancel right after the call: exactly one of cancellation and completion wins.
    for (DWORD tid = 20; tid < 30; ++tid) {
        ASSERT_EQ(S_OK, async->Read(1, &i4, tid, &cancel, &errors));
        CoTaskMemFree(errors);
        HRESULT hr = async->Cancel2(cancel);
        auto got = sink->For(tid);
        ASSERT_EQ(1u, got.size());
        // S_OK from Cancel2 must go with a cancel callback (3), anything else with a finished read
        // (1).
        EXPECT_EQ(hr == S_OK ? 3 : 1, got[0].kind) << tid;
        // Whichever side won, the cancel id is spent by now.
        EXPECT_EQ(E_FAIL, async->Cancel2(cancel));
    }
}

// The same host through the older interfaces: IDataObject connections and IOPCAsyncIO with byte
// streams, followed by browsing and item properties on the server object.
TEST_F(RemoteTest, Da10StreamsBrowsingAndProperties) {
    auto server = Connect();
    ASSERT_TRUE(server);
    Group g = AddGroup(server.Get(), u"streams", TRUE, 100, 6);
    ASSERT_EQ(S_OK, g.hr);
    OPCHANDLE str = AddItem(g.items.Get(), u"Dev.Str", 21);
    OPCHANDLE i4 = AddItem(g.items.Get(), u"Dev.I4", 22);
    OPCHANDLE r8 = AddItem(g.items.Get(), u"Dev.Sub.R8", 23);
    auto data = g.items.Query<IDataObject>();
    ASSERT_TRUE(data);
    ComPtr<StreamSink> timed(new StreamSink()), writes(new StreamSink());
    // Connects a sink for one stream format, in global memory because StreamSink reads hGlobal.
    // The returned connection number is what Read and Write take to choose the sink that gets
    // their completion.
    auto advise = [&](const char16_t* format, IAdviseSink* s) {
        FORMATETC fe{static_cast<CLIPFORMAT>(RegisterClipboardFormat(format)), nullptr,
                     DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        DWORD conn = 0;
        EXPECT_EQ(S_OK, data->DAdvise(&fe, 0, s, &conn));
        return conn;
    };
    DWORD cTimed = advise(kOPCSTMFORMATDATATIME, timed.Get());
    DWORD cWrite = advise(kOPCSTMFORMATWRITECOMPLETE, writes.Get());
    auto io = g.items.Query<IOPCAsyncIO>();
    DWORD tid = 0;
    HRESULT* errors = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // first samples
    // Here the server picks the transaction id and returns it in tid, unlike IOPCAsyncIO2, where
    // the client supplies it.
    ASSERT_EQ(S_OK, io->Read(cTimed, OPC_DS_CACHE, 1, &str, &tid, &errors));
    CoTaskMemFree(errors);
    auto bytes = timed->For(tid);
    ASSERT_EQ(68u, bytes.size());
    // The text ends the stream: three characters and the terminator, 2 bytes each, make 8 bytes
    // from offset 60 to 68.
    EXPECT_EQ(0, std::memcmp(bytes.data() + 60, u"abc", 8));

    OPCHANDLE three[3] = {str, i4, r8};
    Var vals[3] = {Str(u"xyz"), I4(5), R8(2.5)};
    // Plain structure copies that share the string with vals. vals stays the owner and must
    // outlive the call; raw is never cleared.
    VARIANT raw[3] = {vals[0].v, vals[1].v, vals[2].v};
    ASSERT_EQ(S_OK, io->Write(cWrite, 3, three, raw, &tid, &errors));
    CoTaskMemFree(errors);
    auto wbytes = writes->For(tid);
    // A 16-byte header and 8 bytes for each of the three items: 16 + 3 * 8 = 40. The header starts
    // with the item count.
    ASSERT_EQ(40u, wbytes.size());
    EXPECT_EQ(3u, tx::opc::GetU32(wbytes.data()));

    auto browse = server.Query<IOPCBrowseServerAddressSpace>();
    ASSERT_TRUE(browse);
    ComPtr<IEnumString> e;
    ASSERT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Dev"));
    // A flat browse from Dev also lists what lies in its sub-branches, by full name. VT_EMPTY and
    // 0 filter by neither type nor access rights.
    ASSERT_EQ(S_OK, browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, e.put()));
    std::vector<std::u16string> names;
    LPOLESTR s[8];
    ULONG n = 0;
    // Eight are asked for and fewer exist, so n, not the array size, tells how many entries of s
    // were filled. Each string is the caller's to free.
    e->Next(8, s, &n);
    for (ULONG i = 0; i < n; ++i) {
        names.emplace_back(s[i]);
        CoTaskMemFree(s[i]);
    }
    EXPECT_EQ((std::vector<std::u16string>{u"Dev.I4", u"Dev.Str", u"Dev.RO", u"Dev.Sub.R8"}),
              names);
    LPWSTR id = nullptr;
    std::u16string leaf = u"R8";
    // The browse position is kept by the server between calls: it is at Dev already, so this step
    // leads to Dev.Sub and the leaf R8 resolves to Dev.Sub.R8.
    ASSERT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Sub"));
    ASSERT_EQ(S_OK, browse->GetItemID(leaf.data(), &id));
    EXPECT_EQ(std::u16string(u"Dev.Sub.R8"), id);
    CoTaskMemFree(id);

    auto props = server.Query<IOPCItemProperties>();
    ASSERT_TRUE(props);
    // The first two ids yield the item's value and its access rights. The third is unknown to the
    // server, which turns the whole result into S_FALSE.
    DWORD want[3] = {2, 5, 7};
    VARIANT* values = nullptr;
    ASSERT_EQ(S_FALSE,
              props->GetItemProperties(const_cast<LPWSTR>(u"Dev.RO"), 3, want, &values, &errors));
    EXPECT_EQ(42, values[0].iVal);
    EXPECT_EQ(OPC_READABLE, values[1].lVal);
    EXPECT_EQ(OPC_E_INVALID_PID, errors[2]);
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
}

// A loopback address still takes the remote route, because Connect asks for CLSCTX_REMOTE_SERVER
// when given a machine. One device read shows that calls on the activated server get through and
// back.
TEST_F(RemoteTest, ThroughTheMachineService) {
    auto server = Connect(u"127.0.0.1");
    ASSERT_TRUE(server);
    Group g = AddGroup(server.Get(), u"far", TRUE, 100, 8);
    ASSERT_EQ(S_OK, g.hr);
    OPCHANDLE ro = AddItem(g.items.Get(), u"Dev.RO", 1);
    auto sync = g.items.Query<IOPCSyncIO>();
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, sync->Read(OPC_DS_DEVICE, 1, &ro, &states, &errors));
    EXPECT_EQ(42, states[0].vDataValue.iVal);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
}

// A second process acts as the client here, because it has to die without releasing anything; the
// host's reported client counts show the effect.
TEST_F(RemoteTest, AKilledClientLeavesNoConnection) {
    tx::test::ChildProcess client({TOOLKIT_TEST_HOST, "--client"});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(WaitFor([&] {
        client.wait(std::chrono::milliseconds(50));
        return client.output().find("ready") != std::string::npos;
    })) << client.output();
    // The count of 1 must be seen before the kill. Otherwise a 0 found later could mean that the
    // client had never been counted.
    ASSERT_TRUE(WaitFor([&] {
        auto c = env.Counts();
        return !c.empty() && c.back() == 1;
    }));
    client.kill();
    // The host notices the client is gone and destroys its connection.
    EXPECT_TRUE(WaitFor(
        [&] {
            // Looks at the latest count only. The bound is 60 seconds instead of the usual 30,
            // since the host has to find out by itself that the client is gone.
            auto c = env.Counts();
            return !c.empty() && c.back() == 0;
        },
        std::chrono::seconds(60)));
}

}  // namespace
