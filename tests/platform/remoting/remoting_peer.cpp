// Helper process for the transport tests: serves the test object at a Unix socket path or a TCP
// port given on the command line and runs until the test kills it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/remoting/peer_common.h"

using namespace tx::remoting;
using namespace tx::remoting::test;

namespace {

// Calls on one object may overlap, since the transport has to answer one call while another still
// runs. The state kept between calls, held_ and child_, is therefore touched only under mutex_,
// while the methods that sleep or call back take no lock and cannot hold up the others.
class TestObject : public Servant, public std::enable_shared_from_this<TestObject> {
public:
    HRESULT QueryInterface(const Uuid& iid) override {
        return iid == kTestIid ? S_OK : E_NOINTERFACE;
    }
    // The address stands for the object, so a child that is handed out twice can be recognised as
    // the same one.
    const void* Identity() const override { return this; }
    HRESULT Invoke(const Uuid& iid, uint16_t method, InMessage& in, OutMessage& out) override {
        switch (method) {
            case kEcho:
                out.data = in.data;
                return S_OK;
            case kSleep:
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(Text(in.data))));
                return S_OK;
            case kCallSink: {
                // The callback needs a handle to an object on the caller's side, so a missing or
                // non-remote capability is refused before the count is parsed.
                if (in.caps.empty() || !in.caps[0].remote)
                    return E_INVALIDARG;
                int n = std::stoi(Text(in.data));
                for (int i = 1; i <= n; ++i) {
                    // Each callback returns before the next one starts, so for "3" the sink sees
                    // "1", "2", "3" in that order. The first failure ends the loop and becomes the
                    // result of the outer call.
                    OutMessage args{Data(std::to_string(i)), {}};
                    InMessage reply;
                    HRESULT hr = in.caps[0].remote->Call(kTestIid, kEcho, args, &reply);
                    if (FAILED(hr))
                        return hr;
                }
                return S_OK;
            }
            case kCallSinkBack: {
                if (in.caps.empty() || !in.caps[0].remote)
                    return E_INVALIDARG;
                OutMessage args{in.data, {}};
                InMessage reply;
                HRESULT hr = in.caps[0].remote->Call(kTestIid, kEcho, args, &reply);
                // The reply data is passed on whatever the outcome, and the sink's own HRESULT is
                // returned with it.
                out.data = reply.data;
                return hr;
            }
            case kHold: {
                std::lock_guard lock(mutex_);
                // Storing the shared pointers keeps the caller's objects referenced after this
                // call returns, until this object is destroyed.
                for (auto& c : in.caps)
                    held_.push_back(c.remote);
                return S_OK;
            }
            case kStats: {
                auto& s = GetStats();
                // The order and the single spaces must match the "%d %d %d" that the test uses to
                // parse this text.
                out.data = Data(std::to_string(s.exported.load()) + " " +
                                std::to_string(s.imported.load()) + " " +
                                std::to_string(s.connections.load()));
                return S_OK;
            }
            case kGetChild: {
                std::lock_guard lock(mutex_);
                // The child is made on the first request and then kept, because a new object for
                // each request would have a new identity.
                if (!child_)
                    child_ = std::make_shared<TestObject>();
                out.caps.push_back(OutCap{child_, nullptr});
                return S_OK;
            }
        }
        return E_NOTIMPL;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<RemoteObject>> held_;
    std::shared_ptr<TestObject> child_;
};

class Handler : public ActivationHandler {
public:
    HRESULT CreateInstance(const Uuid& clsid, const std::vector<Uuid>& iids, OutCap* object,
                           std::vector<HRESULT>* results) override {
        if (clsid != kTestClsid)
            return REGDB_E_CLASSNOTREG;
        object->local = std::make_shared<TestObject>();
        // One result is added for each requested interface, in request order. An unsupported
        // interface shows up only there and does not fail the creation itself.
        for (auto& iid : iids)
            results->push_back(iid == kTestIid ? S_OK : E_NOINTERFACE);
        return S_OK;
    }
    HRESULT GetClassObject(const Uuid&, OutCap*) override { return REGDB_E_CLASSNOTREG; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: remoting_peer unix <path> | tcp <port>\n");
        return 2;
    }
    // Any word other than "unix" selects TCP, and the second argument is then read as a port
    // number.
    std::string kind = argv[1];
    HRESULT hr = E_FAIL;
    auto handler = std::make_shared<Handler>();
    std::unique_ptr<Listener> listener =
        kind == "unix" ? ListenUnix(argv[2], ServeWith(handler), &hr)
                       : ListenTcp("127.0.0.1", static_cast<uint16_t>(std::stoi(argv[2])),
                                   ServeWith(handler), &hr);
    if (!listener) {
        std::fprintf(stderr, "listen failed %08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("ready %u\n", listener->port());
    // Output to a pipe is buffered and this process never exits normally, so without the flush the
    // line would not get out.
    std::fflush(stdout);
    for (;;)
        ::pause();  // until the test kills it
}
