// Helper program of the COM remoting tests.
//   remoting_com_peer -Embedding        the test server (as COM starts it): registers its class
//                                       object unless TX_TEST_NO_REGISTER is set
//   remoting_com_peer client <progid>   a client that activates the server, advises a sink that
//                                       the server calls every 100 ms, prints "held" and waits
// Either ends by itself after two minutes at most, so that no test leaves it behind.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clipboard/clipboard.h"
#include "platform/com/activation.h"
#include "platform/com/connection_point.h"
#include "platform/com/dataobject.h"
#include "platform/com/object.h"
#include "platform/com/object_factory.h"
#include "platform/com/remoting/com_remoting.h"
#include "tests/platform/remoting/com_peer.h"

using namespace tx::remoting::test;

namespace {

// Plays either end of a cross-process COM conversation, as the command line selects. The server
// publishes a factory for TestObject, whose GetData answers probes with short texts and whose
// DAdvise calls back into the advised sink. The client makes one such object, hands it a sink that
// ignores what it gets, and then sleeps while holding both. This counter goes up for an object and
// again for its advised sink, so a client that reached "held" adds 2, and a reader of
// kFormatLiveObjects can watch that drop away again.
std::atomic<int> live{0};

// The block holds the bare characters without a terminating zero, so a reader must take the length
// from GlobalSize. The caller owns the returned handle.
HGLOBAL TextBlock(const std::string& text) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, text.size());
    void* p = GlobalLock(h);
    std::memcpy(p, text.data(), text.size());
    GlobalUnlock(h);
    return h;
}

class TestObject final : public ComObject<IDataObject, IConnectionPointContainer> {
public:
    TestObject() : cp_(GetUnknown(), this, IID_IAdviseSink) { live++; }
    ~TestObject() override {
        // The thread uses this object's members, so it must have ended before they are destroyed.
        // The join can take the rest of a 100 ms sleep plus a sink call still under way.
        stop_ = true;
        if (ticker_.joinable())
            ticker_.join();
        if (sink_)
            live--;
        live--;
    }

    HRESULT GetData(FORMATETC* f, STGMEDIUM* m) override {
        if (!f || !m)
            return E_INVALIDARG;
        std::string text;
        switch (f->cfFormat) {
            case kFormatLiveObjects:
                text = std::to_string(live.load());
                break;
            case kFormatSleep:
                // Blocks just the calling thread and holds no lock, so other calls can be answered
                // meanwhile.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                text = "slept";
                break;
            case kFormatEcho:
                text = "echo";
                break;
            case kFormatPid:
                text = std::to_string(::getpid());
                break;
            default:
                // Registered format numbers are looked up by name at run time because they are not
                // constants and can differ between processes.
                if (f->cfFormat != RegisterClipboardFormat(kNamedFormat))
                    return DV_E_FORMATETC;
                text = "named";
                break;
        }
        m->tymed = TYMED_HGLOBAL;
        m->hGlobal = TextBlock(text);
        // With no release object, ownership of the block passes to the caller, who frees it with
        // ReleaseStgMedium.
        m->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC* f) override {
        return f && f->cfFormat >= 1 && f->cfFormat <= 4 ? S_OK : DV_E_FORMATETC;
    }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC* f, DWORD advf, IAdviseSink* sink, DWORD* conn) override {
        if (!f || !sink || !conn)
            return E_INVALIDARG;
        // These calls run on the calling thread before the sink is stored: lindex 300 sends "1" to
        // "300" in order, while 0 or -1 sends nothing.
        for (LONG i = 1; i <= f->lindex; ++i)
            Notify(sink, std::to_string(i));
        {
            std::lock_guard lock(mutex_);
            sink_ = sink;
            live++;
        }
        *conn = 1;
        // The joinable test keeps it to one thread per object; assigning over a running
        // std::thread would terminate the process.
        if ((advf & ADVF_PRIMEFIRST) && !ticker_.joinable()) {
            ticker_ = std::thread([this] {
                while (!stop_) {
                    ComPtr<IAdviseSink> s;
                    {
                        // The lock covers just the copy. The sink is called outside it, so a slow
                        // or hung client cannot block DUnadvise, and the copied reference keeps
                        // the sink alive during the call. One tick may therefore still arrive
                        // after DUnadvise has returned.
                        std::lock_guard lock(mutex_);
                        s = sink_;
                    }
                    if (s)
                        Notify(s.Get(), "tick");
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        }
        return S_OK;
    }
    // The cookie is ignored, as the object holds a single sink. A second call finds none and
    // returns OLE_E_NOCONNECTION, leaving the count alone.
    HRESULT DUnadvise(DWORD) override {
        std::lock_guard lock(mutex_);
        if (!sink_)
            return OLE_E_NOCONNECTION;
        sink_ = nullptr;
        live--;
        return S_OK;
    }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        if (!IsEqualGUID(riid, IID_IAdviseSink))
            return CONNECT_E_NOCONNECTION;
        // The returned pointer carries a reference that the caller must release.
        cp_.AddRef();
        *pp = &cp_;
        return S_OK;
    }

private:
    static void Notify(IAdviseSink* sink, const std::string& text) {
        FORMATETC f{kFormatEcho, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM m{};
        m.tymed = TYMED_HGLOBAL;
        m.hGlobal = TextBlock(text);
        sink->OnDataChange(&f, &m);
        // The sender keeps ownership of the medium, so a sink must copy what it needs before
        // OnDataChange returns.
        ReleaseStgMedium(&m);
    }

    ConnectionPoint cp_;
    std::mutex mutex_;
    ComPtr<IAdviseSink> sink_;
    std::thread ticker_;
    std::atomic<bool> stop_{false};
};

class Sink final : public ComObject<IAdviseSink> {
public:
    void OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}
};

int Server() {
    RegisterClipboardFormat(u"TxRemotingTestOther");  // shifts the numbers of later formats
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    tx::remoting::InstallComRemoting();
    if (const char* pidFile = std::getenv("TX_TEST_PIDFILE")) {
        // Appending lets several servers started in one test each leave a line. It is written
        // before registration, so a server told not to register is listed too.
        FILE* f = std::fopen(pidFile, "a");
        if (f) {
            std::fprintf(f, "%d\n", ::getpid());
            std::fclose(f);
        }
    }
    if (!std::getenv("TX_TEST_NO_REGISTER")) {
        auto factory = MakeComObject<ObjectFactory<TestObject>>();
        DWORD cookie = 0;
        HRESULT hr = CoRegisterClassObject(CLSID_TestServer, factory.Get(), CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE, &cookie);
        if (FAILED(hr)) {
            std::fprintf(stderr, "CoRegisterClassObject failed %08X\n", static_cast<unsigned>(hr));
            return 1;
        }
    }
    // In the multithreaded apartment incoming calls need no message loop on this thread, so it can
    // just sleep.
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
}

int Client(const char* progId) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    tx::remoting::InstallComRemoting();
    std::u16string id(progId, progId + std::strlen(progId));
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(id.c_str(), &clsid)))
        return 1;
    MULTI_QI qi[1] = {{&IID_IDataObject, nullptr, 0}};
    if (FAILED(CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, qi)))
        return 2;
    // Neither released nor unadvised on purpose of the hold: the object and sink stay referenced
    // until the process ends.
    auto* data = static_cast<IDataObject*>(qi[0].pItf);
    auto sink = MakeComObject<Sink>();
    // With lindex 0 there are no initial notifications, just the periodic ticks.
    FORMATETC f{kFormatEcho, nullptr, DVASPECT_CONTENT, 0, TYMED_HGLOBAL};
    DWORD conn = 0;
    if (FAILED(data->DAdvise(&f, ADVF_PRIMEFIRST, sink.Get(), &conn)))
        return 3;
    std::printf("held\n");
    // Output to a pipe is buffered, so without the flush a waiting parent would not see "held"
    // during the sleep.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Anything but "client" with a ProgID, including -Embedding or no argument, runs the server.
    if (argc >= 3 && std::string(argv[1]) == "client")
        return Client(argv[2]);
    return Server();
}
