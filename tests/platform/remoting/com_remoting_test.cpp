// COM across processes: activation of a registered local server (started with -Embedding or
// already running), several interfaces in one call, activation errors, callbacks into the
// blocked caller in order, concurrency on one connection, and lifetime when a client or the
// server vanishes or hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "opc/da.h"
#include "platform/clipboard/clipboard.h"
#include "platform/com/activation.h"
#include "platform/com/connection.h"
#include "platform/com/dataobject.h"
#include "platform/com/object.h"
#include "platform/com/remoting/com_remoting.h"
#include "platform/registry/registry.h"
#include "platform/thread/thread.h"
#include "tests/platform/remoting/com_peer.h"
#include "tests/support/test_support.h"

using namespace tx::remoting::test;
using namespace std::chrono_literals;

namespace {

std::string ReadBlock(HGLOBAL h) {
    void* p = GlobalLock(h);
    std::string s(static_cast<const char*>(p), GlobalSize(h));
    GlobalUnlock(h);
    return s;
}

class RecordingSink final : public ComObject<IAdviseSink> {
public:
    void OnDataChange(FORMATETC*, STGMEDIUM* m) override {
        std::lock_guard lock(mutex);
        if (m && m->tymed == TYMED_HGLOBAL)
            received.push_back(ReadBlock(m->hGlobal));
        threads.push_back(std::this_thread::get_id());
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}
    std::mutex mutex;
    std::vector<std::string> received;
    std::vector<std::thread::id> threads;
};

// A temporary registry with the test server registered, its own socket folder, and the pids
// of every server started, which the fixture kills at the end.
class ComRemoting : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TX_COM_RUNTIME_DIR", runtime_.path().c_str(), 1);
        setenv("TX_TEST_PIDFILE", pidFile_.c_str(), 1);
        setenv("TX_COM_ACTIVATION_TIMEOUT_MS", "4000", 1);
        setenv("TX_RPC_CALL_TIMEOUT_MS", "3000", 1);
        setenv("TX_RPC_PING_INTERVAL_MS", "1000", 1);
        setenv("TX_RPC_PING_TIMEOUT_MS", "3000", 1);
        std::u16string clsid = GuidToU16String(CLSID_TestServer);
        std::string exe = COM_PEER;
        ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\LocalServer32", u"",
                               std::u16string(exe.begin(), exe.end())),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            RegSetString(HKEY_CLASSES_ROOT, std::u16string(kTestProgId) + u"\\CLSID", u"", clsid),
            ERROR_SUCCESS);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        tx::remoting::InstallComRemoting();
    }
    void TearDown() override {
        for (int pid : Pids())
            ::kill(pid, SIGKILL);
        CoUninitialize();
    }

    std::vector<int> Pids() {
        std::vector<int> pids;
        std::ifstream in(pidFile_);
        for (int pid; in >> pid;)
            pids.push_back(pid);
        return pids;
    }

    HRESULT Create(DWORD count, MULTI_QI* qi) {
        CLSID clsid;
        HRESULT hr = CLSIDFromProgID(kTestProgId, &clsid);
        if (FAILED(hr))
            return hr;
        return CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER, nullptr, count, qi);
    }

    ComPtr<IDataObject> CreateData() {
        MULTI_QI qi[1] = {{&IID_IDataObject, nullptr, 0}};
        EXPECT_EQ(Create(1, qi), S_OK);
        return ComPtr<IDataObject>::Adopt(static_cast<IDataObject*>(qi[0].pItf));
    }

    static std::string Get(IDataObject* data, WORD format, HRESULT* result = nullptr) {
        FORMATETC f{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM m{};
        HRESULT hr = data->GetData(&f, &m);
        if (result)
            *result = hr;
        if (FAILED(hr))
            return "";
        std::string s = ReadBlock(m.hGlobal);
        ReleaseStgMedium(&m);
        return s;
    }

    tx::test::TempRegistry registry_;
    tx::test::TempDir runtime_;
    tx::test::TempDir scratch_;
    std::string pidFile_ = scratch_.file("pids");
};

TEST_F(ComRemoting, ActivationStartsTheServerOnceAndAnswersEveryInterfaceInOneCall) {
    MULTI_QI qi[4] = {{&IID_IDataObject, nullptr, 0},
                      {&IID_IConnectionPointContainer, nullptr, 0},
                      {&IID_IOPCServer, nullptr, 0},
                      {&IID_IUnknown, nullptr, 0}};
    ASSERT_EQ(Create(4, qi), CO_S_NOTALLINTERFACES);
    EXPECT_EQ(qi[0].hr, S_OK);
    EXPECT_EQ(qi[1].hr, S_OK);
    EXPECT_EQ(qi[2].hr, E_NOINTERFACE);
    EXPECT_EQ(qi[2].pItf, nullptr);
    EXPECT_EQ(qi[3].hr, S_OK);
    auto data = ComPtr<IDataObject>::Adopt(static_cast<IDataObject*>(qi[0].pItf));
    auto cpc = ComPtr<IConnectionPointContainer>::Adopt(
        static_cast<IConnectionPointContainer*>(qi[1].pItf));
    auto unk = ComPtr<IUnknown>::Adopt(qi[3].pItf);
    ASSERT_EQ(Pids().size(), 1u);
    EXPECT_EQ(Get(data.Get(), kFormatPid), std::to_string(Pids()[0]));

    // Identity: every interface of the object answers IUnknown with the same pointer.
    ComPtr<IUnknown> a, b;
    ASSERT_EQ(data->QueryInterface(IID_IUnknown, a.put_void()), S_OK);
    ASSERT_EQ(cpc->QueryInterface(IID_IUnknown, b.put_void()), S_OK);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(a.Get(), unk.Get());
    ComPtr<IOPCServer> none;
    EXPECT_EQ(data->QueryInterface(IID_IOPCServer, none.put_void()), E_NOINTERFACE);

    // A connection point found through the container, and an error passed through.
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IAdviseSink, cp.put()), S_OK);
    IID iid{};
    EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_IAdviseSink);
    auto sink = MakeComObject<RecordingSink>();
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(sink.Get(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    ComPtr<IConnectionPoint> other;
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IOPCServer, other.put()), CONNECT_E_NOCONNECTION);

    // The running server is reached again without a second start.
    auto second = CreateData();
    ASSERT_TRUE(second);
    EXPECT_EQ(Pids().size(), 1u);
}

TEST_F(ComRemoting, ALocalServerRegisteredWithAnExeSuffixIsStarted) {
    std::string exe = std::string(COM_PEER) + ".EXE";
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT,
                           u"CLSID\\" + GuidToU16String(CLSID_TestServer) + u"\\LocalServer32", u"",
                           std::u16string(exe.begin(), exe.end())),
              ERROR_SUCCESS);
    auto data = CreateData();
    ASSERT_TRUE(data);
    EXPECT_EQ(Get(data.Get(), kFormatEcho), "echo");
}

TEST_F(ComRemoting, ActivationErrors) {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"No.Such.Server", &clsid), CO_E_CLASSSTRING);
    MULTI_QI qi[1] = {{&IID_IDataObject, nullptr, 0}};
    CLSID unknown = CLSID_TestServer;
    unknown.Data1 ^= 1;
    EXPECT_EQ(CoCreateInstanceEx(unknown, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, qi),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(qi[0].pItf, nullptr);
}

TEST_F(ComRemoting, AServerThatNeverRegistersFailsAfterTheBoundedWait) {
    setenv("TX_TEST_NO_REGISTER", "1", 1);
    MULTI_QI qi[1] = {{&IID_IDataObject, nullptr, 0}};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Create(1, qi), CO_E_SERVER_EXEC_FAILURE);
    auto took = std::chrono::steady_clock::now() - start;
    unsetenv("TX_TEST_NO_REGISTER");
    EXPECT_GE(took, 3500ms);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(Pids().size(), 1u);
}

TEST_F(ComRemoting, CallbacksReachTheBlockedCallerInOrderAndSlowCallsDoNotBlockOthers) {
    auto data = CreateData();
    ASSERT_TRUE(data);
    auto sink = MakeComObject<RecordingSink>();
    // The server notifies the sink 300 times before DAdvise returns.
    FORMATETC f{kFormatEcho, nullptr, DVASPECT_CONTENT, 300, TYMED_HGLOBAL};
    DWORD conn = 0;
    ASSERT_EQ(data->DAdvise(&f, 0, sink.Get(), &conn), S_OK);
    // The notifications are one-way: they may still be arriving when DAdvise has returned.
    for (int i = 0; i < 500 && sink->Count() < 300; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sink->Count(), 300u);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(sink->received[i], std::to_string(i + 1));
    EXPECT_EQ(data->DUnadvise(conn), S_OK);
    EXPECT_EQ(data->DUnadvise(conn), OLE_E_NOCONNECTION);

    // A one-second call on one object does not hold up another object on the same connection.
    auto other = CreateData();
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        EXPECT_EQ(Get(data.Get(), kFormatSleep), "slept");
        slowDone = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Get(other.Get(), kFormatEcho), "echo");
    EXPECT_FALSE(slowDone.load());  // answered while the slow call still runs
    slow.join();
    HRESULT hr;
    Get(data.Get(), 77, &hr);
    EXPECT_EQ(hr, DV_E_FORMATETC);
    // A registered format travels by name: the server knows it under another number.
    UINT named = RegisterClipboardFormat(kNamedFormat);
    ASSERT_GE(named, 0xC000u);
    EXPECT_EQ(Get(data.Get(), static_cast<WORD>(named)), "named");
}

TEST_F(ComRemoting, ASinkOfASingleThreadedApartmentIsCalledOnItsThread) {
    std::thread sta([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        {
            auto data = CreateData();
            ASSERT_TRUE(data);
            auto sink = MakeComObject<RecordingSink>();
            // Notifications that arrive while this thread waits in DAdvise are served by it;
            // later ones (and the server's ticks) through its message loop.
            FORMATETC f{kFormatEcho, nullptr, DVASPECT_CONTENT, 20, TYMED_HGLOBAL};
            DWORD conn = 0;
            ASSERT_EQ(data->DAdvise(&f, ADVF_PRIMEFIRST, sink.Get(), &conn), S_OK);
            // Idle, it gets the server's ticks through its message loop.
            MSG msg;
            auto until = std::chrono::steady_clock::now() + 10s;
            while (sink->Count() < 23 && std::chrono::steady_clock::now() < until) {
                if (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
                    DispatchMessage(&msg);
                else
                    WaitMessageTimeout(50);
            }
            EXPECT_GE(sink->Count(), 23u);
            std::lock_guard lock(sink->mutex);
            for (auto id : sink->threads)
                EXPECT_EQ(id, std::this_thread::get_id());
            EXPECT_EQ(data->DUnadvise(conn), S_OK);
        }
        CoUninitialize();
    });
    sta.join();
}

TEST_F(ComRemoting, ObjectsOfAKilledOrHungClientAreReleased) {
    auto observer = CreateData();
    ASSERT_TRUE(observer);
    std::string baseline = Get(observer.Get(), kFormatLiveObjects);
    {
        // Releasing the last reference of a proxy releases the object in the server.
        auto extra = CreateData();
        EXPECT_EQ(std::stoi(Get(observer.Get(), kFormatLiveObjects)), std::stoi(baseline) + 1);
    }
    std::string progId = "Tx.RemotingTest.1";
    auto waitHeld = [](tx::test::ChildProcess& c) {
        for (int i = 0; i < 200 && c.output().find("held") == std::string::npos; ++i)
            c.wait(50ms);
        return c.output().find("held") != std::string::npos;
    };
    auto waitBaseline = [&] {
        for (int i = 0; i < 300; ++i) {
            if (Get(observer.Get(), kFormatLiveObjects) == baseline)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    EXPECT_TRUE(waitBaseline());
    {
        tx::test::ChildProcess client({COM_PEER, "client", progId});
        ASSERT_TRUE(waitHeld(client)) << client.output();
        EXPECT_EQ(std::stoi(Get(observer.Get(), kFormatLiveObjects)), std::stoi(baseline) + 2);
        client.kill();
        EXPECT_TRUE(waitBaseline());
    }
    {
        // A client that stops answering while the server calls its sink: the server's call
        // times out once, the connection is dropped and the client's objects are released.
        tx::test::ChildProcess client({COM_PEER, "client", progId});
        ASSERT_TRUE(waitHeld(client)) << client.output();
        ::kill(client.pid(), SIGSTOP);
        EXPECT_TRUE(waitBaseline());
        ::kill(client.pid(), SIGCONT);
        client.kill();
    }
}

TEST_F(ComRemoting, AServerThatDiesFailsTheNextCallAtOnce) {
    auto data = CreateData();
    ASSERT_TRUE(data);
    ASSERT_EQ(Pids().size(), 1u);
    ::kill(Pids()[0], SIGKILL);
    std::this_thread::sleep_for(300ms);
    auto start = std::chrono::steady_clock::now();
    HRESULT hr = S_OK;
    Get(data.Get(), kFormatEcho, &hr);
    EXPECT_EQ(hr, RPC_E_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);  // well below any time-out
    // A new activation starts a new server.
    auto again = CreateData();
    ASSERT_TRUE(again);
    EXPECT_EQ(Get(again.Get(), kFormatEcho), "echo");
    EXPECT_EQ(Pids().size(), 2u);
}

}  // namespace
