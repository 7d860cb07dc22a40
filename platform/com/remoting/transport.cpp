// The Cap'n Proto side of remoting. Everything that touches a capnp or kj object runs on the
// event-loop thread; other threads reach it through kj::Executor::executeSync with lambdas that
// return plain data only.

#include "platform/com/remoting/transport.h"

#include <arpa/inet.h>
#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.h>
#include <fcntl.h>
#include <kj/async-io.h>
#include <kj/async.h>
#include <kj/timer.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>

// ThreadSanitizer builds: GCC defines __SANITIZE_THREAD__, clang answers __has_feature.
#if defined(__SANITIZE_THREAD__)
#define TX_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The feature test has an #if of its own, because a preprocessor without __has_feature could not
// parse it as part of the #elif condition.
#define TX_TSAN_ANNOTATE 1
#endif
#endif
#ifdef TX_TSAN_ANNOTATE
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/com/remoting/remoting.capnp.h"
#include "platform/com/remoting/workers.h"

namespace tx::remoting {

namespace {

// A Win32 error wrapped as an HRESULT: 0x8007 in the upper half marks the Win32 facility and the
// lower half is the error, here 0x6BA or 1722. The cast is needed because the literal does not fit
// a signed 32-bit value.
constexpr HRESULT kServerUnavailable =
    static_cast<HRESULT>(0x800706BA);                                 // RPC_S_SERVER_UNAVAILABLE
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7);  // ERROR_ALREADY_EXISTS

// Reads a positive number of milliseconds from the environment. The whole text must be a number:
// "250" gives 250, while "250ms", "0" and an empty or unset variable give the fallback.
uint32_t EnvMs(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    return (end && *end == 0 && value > 0) ? static_cast<uint32_t>(value) : fallback;
}

// Set by Shutdown and again by LoopMain when the loop ends. From then on ~ObjectServer keeps
// servants instead of releasing them.
std::atomic<bool> exiting{false};
// Set once, at the start of LoopMain. OnLoop uses it to run work directly, and the blocking calls
// use it to refuse.
thread_local bool onLoopThread = false;

struct LoopSide;
class ObjectServer;

// One outgoing call: filled on the loop thread, read by the waiting thread.
struct CallSlot {
    // The waiter of the calling thread, through which Finish wakes it. The slot is shared, so it
    // outlives a caller that has timed out.
    std::shared_ptr<Waiter> waiter;
    // Two flags are needed: finishing picks the one outcome that counts, while done announces that
    // hr has been written. With a single flag the waiting thread could read hr too early.
    std::atomic<bool> finishing{false};
    std::atomic<bool> done{false};
    HRESULT hr = RPC_E_DISCONNECTED;
    InMessage reply;
    // Per-interface results, filled by CreateInstance alone.
    std::vector<HRESULT> results;

    // The first outcome counts (a reply, or the end of the connection).
    void Finish(HRESULT result) {
        if (finishing.exchange(true))
            return;
        hr = result;
        // The release store pairs with the acquire loads of the waiting thread, which makes hr,
        // reply and results visible to it. It therefore has to follow those writes.
        done.store(true, std::memory_order_release);
        waiter->Notify();
    }
};

// The event loop and its thread.
struct Loop {
    std::thread thread;
    // The pointers below are set by LoopMain before running becomes true and refer to objects on
    // its stack, so they are of use only while the loop runs.
    const kj::Executor* executor = nullptr;
    kj::LowLevelAsyncIoProvider* lowLevel = nullptr;
    kj::Timer* timer = nullptr;
    // Fulfilling this ends the wait in LoopMain and with it the loop. It belongs to the loop
    // thread, so Shutdown reaches it through OnLoop.
    kj::Own<kj::PromiseFulfiller<void>> stop;
    std::atomic<bool> running{false};
    std::unordered_map<uint64_t, kj::Own<LoopSide>> sides;  // loop thread only
    uint64_t nextConnection = 1;
};

Loop& TheLoop();

// Reduces a Cap'n Proto failure to an HRESULT by its type; the text is lost. A lost connection and
// an overloaded peer are told apart, and other failures count as a fault of the server.
HRESULT MapException(const kj::Exception& e) {
    switch (e.getType()) {
        case kj::Exception::Type::DISCONNECTED:
            return RPC_E_DISCONNECTED;
        case kj::Exception::Type::OVERLOADED:
            return static_cast<HRESULT>(0x8001010A);  // RPC_E_SERVERCALL_RETRYLATER
        default:
            return RPC_E_SERVERFAULT;
    }
}

// Cap'n Proto hands events and fulfilled promises between threads with futexes inside its own
// library, which ThreadSanitizer does not see. Where data travels with such a hand-over, the
// sending thread marks it and the receiving thread takes it over, so that the sanitizer knows
// the order; other builds compile these to nothing. `token` must stay allocated until taken.
void MarkHandOver(const void* token) {
#ifdef TX_TSAN_ANNOTATE
    __tsan_release(const_cast<void*>(token));
#endif
}

void TakeOver(const void* token) {
#ifdef TX_TSAN_ANNOTATE
    __tsan_acquire(const_cast<void*>(token));
#endif
}

// A call queued for the loop thread. The queue hands calls and their results over under a
// mutex of ours; the event sent through kj's executor carries no data and only runs the queue,
// so that no part of a call travels through kj's unchecked hand-over.
struct LoopCall {
    // Moves from Queued through Running to Done, under loopCallsMutex. While a call is Queued its
    // caller may still withdraw it; later the caller has to wait for Done.
    enum class State { Queued, Running, Done };
    std::function<void()> run;  // stores the result in the caller's frame; must not throw
    State state = State::Queued;
};

// Guards the queue and the state of the calls put into it.
std::mutex loopCallsMutex;
// Shared by all waiting callers, hence notify_all: each one looks at the state of its own call.
std::condition_variable loopCallsDone;
std::deque<LoopCall*>& LoopCalls() {
    static auto* calls = new std::deque<LoopCall*>;  // lives until exit, like the loop
    return *calls;
}

// On the loop thread: runs every queued call, each once.
void RunLoopCalls() {
    std::unique_lock lock(loopCallsMutex);
    while (!LoopCalls().empty()) {
        LoopCall* call = LoopCalls().front();
        LoopCalls().pop_front();
        call->state = LoopCall::State::Running;
        // The mutex is not held while the call runs, so other threads can queue more work
        // meanwhile. The loop condition is tested again under the lock and picks that work up in
        // the same pass.
        lock.unlock();
        call->run();
        lock.lock();
        // The last access to the call. It lies on the stack of the waiting thread, which may
        // return as soon as it sees Done and gets the mutex.
        call->state = LoopCall::State::Done;
        loopCallsDone.notify_all();
    }
}

// Runs `f` on the loop thread and returns its plain result; `fallback` when the loop is gone or
// `f` throws. Every call queued before an event is sent has run when that event completes.
template <typename F, typename R>
R OnLoop(F&& f, R fallback) {
    // Waiting for the loop from the loop itself would block for good, so the work runs in place.
    // An exception from f then reaches the caller instead of becoming the fallback.
    if (onLoopThread)
        return f();
    Loop& loop = TheLoop();
    if (!loop.running.load())
        return fallback;
    std::optional<R> result;
    LoopCall call;
    // The references to f and result stay valid because OnLoop does not return before the call is
    // either done or taken out of the queue.
    call.run = [&f, &result] {
        try {
            result.emplace(f());
        } catch (...) {
        }
    };
    {
        std::lock_guard lock(loopCallsMutex);
        // Queued before the event is sent; otherwise the event could find an empty queue and
        // nothing would run the call.
        LoopCalls().push_back(&call);
    }
    try {
        loop.executor->executeSync([] { RunLoopCalls(); });
    } catch (...) {
        // The loop ended before it ran the queue; the call may still be waiting in it.
    }
    std::unique_lock lock(loopCallsMutex);
    // Reached when no event has run the queue. The entry must be removed, since it points into
    // this stack frame.
    if (call.state == LoopCall::State::Queued) {
        auto& calls = LoopCalls();
        calls.erase(std::find(calls.begin(), calls.end(), &call));
        return fallback;
    }
    // Once the loop has taken the call it can no longer be withdrawn, because it writes into this
    // frame. The event of another thread may be the one running it.
    loopCallsDone.wait(lock, [&call] { return call.state == LoopCall::State::Done; });
    // The result is empty if f threw on the loop thread; the caller cannot tell that from a loop
    // that is gone.
    return result ? std::move(*result) : fallback;
}

}  // namespace

// The any-thread part of a connection.
struct ConnectionState {
    // Key of the connection in Loop::sides.
    uint64_t id = 0;
    // Kept for the shutdown in Drop; the stream of the LoopSide owns the descriptor. Teardown sets
    // it to -1, so a later Drop does not hit a number that is in use again.
    int fd = -1;
    // Turns false when the connection is dropped or torn down and does not turn true again. This
    // is earlier than closed, which waits for the teardown.
    std::atomic<bool> alive{true};
    mutable std::mutex closeMutex;
    mutable std::condition_variable closeCv;
    bool closed = false;
    LoopSide* side = nullptr;  // loop thread only; null after teardown

    // One-way calls in flight, bounded so that a slow peer holds back its senders.
    static constexpr int kMaxOneWay = 256;
    std::mutex oneWayMutex;
    std::condition_variable oneWayCv;
    // Guarded by oneWayMutex. Post raises it before sending; OneWayDone lowers it when the call is
    // answered, fails or was not sent.
    int oneWay = 0;
    void OneWayDone() {
        {
            std::lock_guard lock(oneWayMutex);
            --oneWay;
        }
        // Wakes the senders waiting in Post, which then test the limit again under the mutex.
        oneWayCv.notify_all();
    }
};

namespace {

// The loop-thread part of a connection: stream, network, RPC system, the capability table of
// the objects the peer exported to us, and the table of what we exported to it.
struct LoopSide final : public kj::Refcounted, public kj::TaskSet::ErrorHandler {
    std::shared_ptr<ConnectionState> state;
    std::shared_ptr<ActivationHandler> handler;
    kj::Own<kj::AsyncIoStream> stream;
    kj::Own<capnp::TwoPartyVatNetwork> network;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc;
    // The peer's endpoint object, through which classes are activated and pings are sent.
    wire::Endpoint::Client peer = nullptr;
    kj::TaskSet tasks{*this};

    // Holding the capability is what keeps the object referenced on the peer's side; erasing the
    // entry gives that reference up.
    struct Import {
        wire::Unknown::Client cap;
        uint64_t oid;
    };
    std::unordered_map<uint64_t, Import> imports;  // handle -> capability
    // Weak, so that the table does not keep the RemoteObject alive. The handle tells which import
    // the entry describes, in case the same oid has been imported again.
    struct ByOid {
        std::weak_ptr<RemoteObject> object;
        uint64_t handle;
    };
    std::unordered_map<uint64_t, ByOid> importsByOid;
    // Handles are not reused within a connection, so a late clean-up for an old handle cannot
    // remove a newer import.
    uint64_t nextHandle = 1;

    // Plain pointers without ownership: Cap'n Proto owns the servers, and the destructor of
    // ObjectServer takes them out of both tables.
    std::unordered_map<const void*, ObjectServer*> exportsByIdentity;
    std::unordered_map<uint64_t, ObjectServer*> exportsByOid;
    // Starts at 1 because ReadCap takes the oid 0 for a null pointer.
    uint64_t nextOid = 1;
    bool tornDown = false;
    // Calls in flight, failed at teardown so that no caller waits for its time-out.
    std::unordered_map<CallSlot*, std::weak_ptr<CallSlot>> pending;

    // A failed task, such as the ping loop after an unanswered ping, ends the whole connection.
    void taskFailed(kj::Exception&& e) override { Drop(); }

    void Drop() {
        // Shutting the socket down makes both directions fail, so the RPC system disconnects
        // (even when a write to a hung peer is pending) and onDisconnect() runs the teardown.
        if (state->fd >= 0)
            ::shutdown(state->fd, SHUT_RDWR);
        // Set here and not just in Teardown, so that new calls are refused while the disconnect is
        // still on its way.
        state->alive = false;
    }

    void Teardown();
};

// Serves one local object to one connection. Destroyed when the peer releases its last
// reference or the connection ends; the servant is then released on its strand.
class ObjectServer final : public wire::Unknown::Server {
public:
    // Registers the server in both export tables, so that a later WriteCap for the same identity
    // finds it. Threading, apartment and identity are copied from the servant because the
    // destructor still needs them after it has moved the servant away.
    ObjectServer(LoopSide& side, std::shared_ptr<Servant> servant, uint64_t oid)
        : side_(kj::addRef(side)),
          servant_(std::move(servant)),
          oid_(oid),
          strand_(std::make_shared<Strand>()),
          threading_(servant_->threading()),
          apartment_(servant_->apartment()),
          identity_(servant_->Identity()) {
        side.exportsByIdentity[servant_->Identity()] = this;
        side.exportsByOid[oid_] = this;
        GetStats().exported++;
    }

    ~ObjectServer() noexcept(false) {
        auto it = side_->exportsByIdentity.find(identity_);
        // The constructor overwrites the entry for an identity, so it may by now belong to a newer
        // server and must then stay.
        if (it != side_->exportsByIdentity.end() && it->second == this)
            side_->exportsByIdentity.erase(it);
        side_->exportsByOid.erase(oid_);
        GetStats().exported--;
        if (exiting) {
            // At exit the object is left alone: its release could call anything. It stays
            // reachable, so that a leak check at exit does not count it (loop thread only).
            static auto* keptAtExit = new std::vector<std::shared_ptr<Servant>>;
            keptAtExit->push_back(std::move(servant_));
            return;
        }
        // Release after the calls already queued for the object, never on the loop thread.
        auto held = std::make_shared<std::shared_ptr<Servant>>(std::move(servant_));
        // For an object in an apartment, Post fails once that apartment has ended, and the pool
        // releases the servant instead. Both attempts share one holder, so the refused task does
        // not take the servant with it.
        if (!Post([held] { held->reset(); }, 0))
            SubmitToPool([held] { held->reset(); });
    }

    const std::shared_ptr<Servant>& servant() const { return servant_; }
    wire::Unknown::Client Self() { return thisCap(); }
    uint64_t oid() const { return oid_; }

    // Runs `work` where the object's calls run; the promise resolves when it is done.
    kj::Promise<void> Dispatch(std::function<void()> work, uint64_t causality) {
        // The work ends on another thread, while the promise belongs to the loop, so a
        // cross-thread fulfiller is required.
        auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
        auto fulfiller =
            std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<void>>>(kj::mv(paf.fulfiller));
        bool posted = Post(
            [work = std::move(work), fulfiller, causality]() {
                {
                    // RemoteObject::Call reads the current causality, so the scope is open while
                    // work runs and calls made by the object carry on the id of the incoming one.
                    // It closes before the promise is fulfilled.
                    CausalityScope scope(causality);
                    work();
                }
                MarkHandOver(fulfiller.get());
                (*fulfiller)->fulfill();
            },
            causality);
        // The peer sees this like a lost connection: MapException turns the DISCONNECTED type into
        // RPC_E_DISCONNECTED.
        if (!posted)
            return KJ_EXCEPTION(DISCONNECTED, "apartment of the object has ended");
        // Capturing the fulfiller keeps the hand-over token allocated until TakeOver has used it.
        return paf.promise.then([fulfiller] { TakeOver(fulfiller.get()); });
    }

protected:
    kj::Promise<void> queryInterface(QueryInterfaceContext context) override;
    kj::Promise<void> call(CallContext context) override;

private:
    // Returns false when the task will not run. An apartment object is served by the thread of its
    // apartment, which may be gone; the others go to the object's own strand, which takes the task
    // in each case.
    bool Post(Task task, uint64_t causality) {
        if (threading_ == Threading::Apartment) {
            auto w = ApartmentWaiter(apartment_);
            if (!w || !w->Post(std::move(task)))
                return false;
            return true;
        }
        strand_->Post(std::move(task), causality);
        return true;
    }

    // Members are initialised in the order declared here. servant_ has to stay before threading_,
    // apartment_ and identity_, which the constructor reads from it.
    kj::Own<LoopSide> side_;
    std::shared_ptr<Servant> servant_;
    uint64_t oid_;
    std::shared_ptr<Strand> strand_;
    Threading threading_;
    uint64_t apartment_;
    const void* identity_;
};

// Data of a length other than 16 bytes gives an all-zero id instead of a partly filled one.
Uuid ToUuid(capnp::Data::Reader data) {
    Uuid u{};
    if (data.size() == 16)
        std::memcpy(u.data(), data.begin(), 16);
    return u;
}

// A view without a copy: the id must outlive the call that sets it into a message.
kj::ArrayPtr<const kj::byte> FromUuid(const Uuid& u) {
    return kj::arrayPtr(reinterpret_cast<const kj::byte*>(u.data()), 16);
}

// Incoming interface pointers: our own objects come back as their servants, the peer's are
// entered in the capability table once per identity.
InCap ReadCap(LoopSide& side, wire::ObjRef::Reader ref) {
    InCap cap;
    // The peer sends back one of our own objects by its oid. If that export has been removed
    // meanwhile, both members of the result stay empty and the pointer arrives as null.
    if (ref.getYours()) {
        auto it = side.exportsByOid.find(ref.getOid());
        if (it != side.exportsByOid.end())
            cap.local = it->second->servant();
        return cap;
    }
    if (!ref.hasCap() || ref.getOid() == 0)
        return cap;
    uint64_t oid = ref.getOid();
    auto found = side.importsByOid.find(oid);
    if (found != side.importsByOid.end()) {
        // While a RemoteObject for this oid is alive it is reused, so one remote identity has one
        // proxy object per connection. The capability that came with this reference is then not
        // needed.
        if (auto existing = found->second.object.lock()) {
            cap.remote = std::move(existing);
            return cap;
        }
    }
    // Also reached when the table still has the oid but its RemoteObject has expired. The entry is
    // then replaced, and the new handle keeps the old object's destructor from removing it.
    uint64_t handle = side.nextHandle++;
    side.imports.emplace(handle, LoopSide::Import{ref.getCap(), oid});
    cap.remote = std::make_shared<RemoteObject>(side.state, handle, oid);
    side.importsByOid[oid] = LoopSide::ByOid{cap.remote, handle};
    GetStats().imported++;
    return cap;
}

// A null reference still adds an empty entry, so positions in the list match those the sender
// used.
void ReadCaps(LoopSide& side, capnp::List<wire::ObjRef>::Reader refs, std::vector<InCap>* out) {
    out->clear();
    out->reserve(refs.size());
    for (auto ref : refs)
        out->push_back(ReadCap(side, ref));
}

// Outgoing interface pointers: local objects are exported once per connection and identity;
// objects of this peer go back by their id; objects of a third party are relayed.
void WriteCap(LoopSide& side, const OutCap& cap, wire::ObjRef::Builder ref) {
    if (cap.local) {
        // An object exported earlier is sent with the same oid and capability, which lets the peer
        // recognise it in ReadCap.
        auto it = side.exportsByIdentity.find(cap.local->Identity());
        if (it != side.exportsByIdentity.end()) {
            ref.setOid(it->second->oid());
            ref.setCap(it->second->Self());
            return;
        }
        uint64_t oid = side.nextOid++;
        // The constructor enters the server into the export tables, so nothing else has to be
        // recorded here.
        auto server = kj::heap<ObjectServer>(side, cap.local, oid);
        ref.setOid(oid);
        ref.setCap(wire::Unknown::Client(kj::mv(server)));
        return;
    }
    if (cap.remote) {
        const auto& owner = cap.remote->state();
        // The object came from this very peer. Its own oid is enough for it to find the original,
        // and calls do not make a detour through this process.
        if (owner.get() == side.state.get()) {
            ref.setYours(true);
            ref.setOid(cap.remote->oid());
            return;
        }
        LoopSide* other = owner->side;
        if (!other)
            return;  // its connection ended: it travels as null
        auto it = other->imports.find(cap.remote->handle());
        if (it == other->imports.end())
            return;
        // A new number from this connection's counter is needed: the oid of the relayed object
        // counts on another connection, where for instance 5 may name something else than it does
        // here.
        ref.setOid(side.nextOid++);
        ref.setCap(it->second.cap);
    }
}

// The list must have been initialised with caps.size() entries, as the callers do with initCaps.
// References left unset, for objects whose connection has ended, read as null.
void WriteCaps(LoopSide& side, const std::vector<OutCap>& caps,
               capnp::List<wire::ObjRef>::Builder refs) {
    for (size_t i = 0; i < caps.size(); ++i)
        WriteCap(side, caps[i], refs[i]);
}

kj::Promise<void> ObjectServer::queryInterface(QueryInterfaceContext context) {
    // If the peer gives up the call, the promise is dropped, but a posted task still runs. Servant
    // and result are therefore held by shared pointers and not by the context.
    context.allowCancellation();
    Uuid iid = ToUuid(context.getParams().getIid());
    auto result = std::make_shared<HRESULT>(E_NOINTERFACE);
    auto servant = servant_;
    return Dispatch([servant, iid, result] { *result = servant->QueryInterface(iid); }, 0)
        .then([context, result]() mutable { context.getResults().setHr(*result); });
}

kj::Promise<void> ObjectServer::call(CallContext context) {
    context.allowCancellation();
    auto params = context.getParams();
    struct Job {
        Uuid iid;
        uint16_t method;
        InMessage in;
        OutMessage out;
        HRESULT hr = RPC_E_SERVERFAULT;
    };
    auto job = std::make_shared<Job>();
    job->iid = ToUuid(params.getIid());
    job->method = params.getMethod();
    auto args = params.getArgs();
    // The message belongs to the loop thread, so the argument bytes are copied before the job goes
    // to another thread.
    job->in.data.assign(args.begin(), args.end());
    // Has to happen here, before Dispatch: it changes the import table, which belongs to the loop
    // thread.
    ReadCaps(*side_, params.getCaps(), &job->in.caps);
    auto servant = servant_;
    return Dispatch(
               [servant, job] {
                   // An exception must not escape from the task: the promise would not be
                   // fulfilled that way, so it becomes an ordinary failure for the caller.
                   try {
                       job->hr = servant->Invoke(job->iid, job->method, job->in, job->out);
                   } catch (...) {
                       job->hr = RPC_E_SERVERFAULT;
                   }
                   job->in = InMessage{};  // release argument objects here, not on the loop
               },
               params.getCausality())
        .then([this, context, job]() mutable {
            // The size is known only after the object has run, so its effects stay. Replacing the
            // message also drops the interface pointers among the results.
            if (job->out.data.size() > kMaxPayloadBytes) {
                // Results no peer would take: the caller learns why instead of losing the link.
                job->out = OutMessage{};
                job->hr = kMessageTooLarge;
            }
            auto results = context.getResults();
            results.setHr(job->hr);
            results.setRet(kj::arrayPtr(job->out.data.data(), job->out.data.size()));
            // Back on the loop thread, where exporting the returned objects may change the tables.
            WriteCaps(*side_, job->out.caps, results.initCaps(job->out.caps.size()));
        });
}

// The bootstrap object of a connection.
class EndpointServer final : public wire::Endpoint::Server {
public:
    explicit EndpointServer(LoopSide& side) : side_(side) {}

protected:
    // Answered on the loop thread without touching an object, so a peer whose objects are all busy
    // still counts as alive.
    kj::Promise<void> ping(PingContext) override { return kj::READY_NOW; }

    kj::Promise<void> createInstance(CreateInstanceContext context) override {
        context.allowCancellation();
        struct Job {
            Uuid clsid;
            std::vector<Uuid> iids;
            OutCap object;
            std::vector<HRESULT> results;
            // This value stands when the connection has no activation handler or when the handler
            // throws.
            HRESULT hr = REGDB_E_CLASSNOTREG;
        };
        auto job = std::make_shared<Job>();
        auto params = context.getParams();
        job->clsid = ToUuid(params.getClsid());
        for (auto iid : params.getIids())
            job->iids.push_back(ToUuid(iid));
        auto handler = side_.handler;
        // Creating an object may take long or make calls of its own, which the loop thread must
        // not wait for, so the handler runs on a pool thread. The answer is written back on the
        // loop.
        return RunOnWorker([job, handler] {
                   if (handler)
                       job->hr = handler->CreateInstance(job->clsid, job->iids, &job->object,
                                                         &job->results);
               })
            .then([this, context, job]() mutable {
                auto results = context.getResults();
                results.setHr(job->hr);
                // A new object is exported through the same path as an interface argument; without
                // one the reference stays null.
                WriteCap(side_, job->object, results.initObj());
                auto list = results.initResults(job->results.size());
                for (size_t i = 0; i < job->results.size(); ++i)
                    list.set(i, job->results[i]);
            });
    }

    kj::Promise<void> getClassObject(GetClassObjectContext context) override {
        context.allowCancellation();
        struct Job {
            Uuid clsid;
            OutCap object;
            HRESULT hr = REGDB_E_CLASSNOTREG;
        };
        // Same scheme as in createInstance: the job is shared between the worker and the
        // continuation, and the reply is built on the loop thread.
        auto job = std::make_shared<Job>();
        job->clsid = ToUuid(context.getParams().getClsid());
        auto handler = side_.handler;
        return RunOnWorker([job, handler] {
                   if (handler)
                       job->hr = handler->GetClassObject(job->clsid, &job->object);
               })
            .then([this, context, job]() mutable {
                auto results = context.getResults();
                results.setHr(job->hr);
                WriteCap(side_, job->object, results.initObj());
            });
    }

private:
    static kj::Promise<void> RunOnWorker(std::function<void()> work) {
        auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
        auto fulfiller =
            std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<void>>>(kj::mv(paf.fulfiller));
        SubmitToPool([work = std::move(work), fulfiller] {
            // The promise is fulfilled even after an exception; otherwise the peer would wait
            // until its time-out. The job then still has its default result.
            try {
                work();
            } catch (...) {
            }
            MarkHandOver(fulfiller.get());
            (*fulfiller)->fulfill();
        });
        return paf.promise.then([fulfiller] { TakeOver(fulfiller.get()); });
    }

    LoopSide& side_;  // the endpoint lives in side_.rpc
};

// Ends a connection for good. It can be reached from the disconnect handler and from the end of
// LoopMain, so a second run returns at once.
void LoopSide::Teardown() {
    if (tornDown)
        return;
    tornDown = true;
    state->alive = false;
    // From here on work that arrives through OnLoop finds no side and gives up, instead of using
    // capabilities that are about to go.
    state->side = nullptr;
    imports.clear();
    importsByOid.clear();
    peer = nullptr;
    // Moved out first: finished calls erase themselves from pending, which must not happen to the
    // map being walked.
    auto calls = std::move(pending);
    for (auto& [raw, weak] : calls)
        if (auto slot = weak.lock())
            slot->Finish(RPC_E_DISCONNECTED);
    // Cap'n Proto objects go in the reverse order of their creation.
    rpc = nullptr;
    network = nullptr;
    stream = nullptr;  // closes the socket
    state->fd = -1;
    GetStats().connections--;
    {
        // closed is set under the mutex, so that WaitClosed cannot test it just before and then
        // miss the notification.
        std::lock_guard lock(state->closeMutex);
        state->closed = true;
    }
    state->closeCv.notify_all();
    { std::lock_guard lock(state->oneWayMutex); }
    // The empty locked block above waits for a sender that has tested alive but is not asleep yet.
    // Without it that sender could miss this wake-up and stay until its time-out.
    state->oneWayCv.notify_all();
}

// One round waits for the interval, sends a ping, limits the wait for the answer and then starts
// the next round. With the defaults of 5,000 and 10,000 ms a silent peer fails the task about 15
// seconds after its last answer, and taskFailed drops the connection.
kj::Promise<void> PingLoop(LoopSide& side) {
    Loop& loop = TheLoop();
    const Timeouts& t = GetTimeouts();
    return loop.timer->afterDelay(t.pingInterval * kj::MILLISECONDS)
        .then([&side, &loop, &t]() {
            auto ping = side.peer.pingRequest().send().ignoreResult();
            return loop.timer->timeoutAfter(t.pingTimeout * kj::MILLISECONDS, kj::mv(ping));
        })
        .then([&side]() { return PingLoop(side); });
}

// On the loop thread: wraps a connected, non-blocking socket into an RPC connection.
std::shared_ptr<ConnectionState> StartConnection(int fd, bool accepted,
                                                 std::shared_ptr<ActivationHandler> handler) {
    // Stream, network and RPC system are built in this order because each refers to the one
    // before. The stream takes over the descriptor, which the caller must have made non-blocking
    // and close-on-exec, as the flags claim.
    Loop& loop = TheLoop();
    auto state = std::make_shared<ConnectionState>();
    state->id = loop.nextConnection++;
    state->fd = fd;
    auto side = kj::refcounted<LoopSide>();
    side->state = state;
    side->handler = std::move(handler);
    side->stream =
        loop.lowLevel->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                                            kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                                            kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
    // The limit counts words of 8 bytes, hence the division: 8,000 bytes would be 1,000 words.
    capnp::ReaderOptions options;
    // A message larger than any legitimate call is refused before it is read in (the peer's
    // announced size alone would otherwise make this side allocate it).
    options.traversalLimitInWords = kMaxMessageBytes / sizeof(capnp::word);
    options.nestingLimit = 64;
    // The two ends of a connection must take opposite sides; the vat id built below names the
    // peer, so it has the other one.
    auto mySide =
        accepted ? capnp::rpc::twoparty::Side::SERVER : capnp::rpc::twoparty::Side::CLIENT;
    side->network = kj::heap<capnp::TwoPartyVatNetwork>(*side->stream, mySide, options);
    side->rpc = kj::heap<capnp::RpcSystem<capnp::rpc::twoparty::VatId>>(capnp::makeRpcServer(
        *side->network, wire::Endpoint::Client(kj::heap<EndpointServer>(*side))));
    capnp::word scratch[4];
    // Cap'n Proto requires the first segment given to a message builder to be zeroed.
    memset(scratch, 0, sizeof(scratch));
    capnp::MallocMessageBuilder message(scratch);
    auto vatId = message.getRoot<capnp::rpc::twoparty::VatId>();
    vatId.setSide(accepted ? capnp::rpc::twoparty::Side::CLIENT
                           : capnp::rpc::twoparty::Side::SERVER);
    // Does not wait for the peer: the capability can be used at once, and requests on it are sent
    // ahead of the answer.
    side->peer = side->rpc->bootstrap(vatId).castAs<wire::Endpoint>();
    state->side = side.get();
    LoopSide* raw = side.get();
    side->tasks.add(PingLoop(*raw));
    // The teardown holds a reference of its own: the side must outlive its task set's tasks.
    loop.sides.emplace(state->id, kj::addRef(*raw));
    // The handler keeps the id and not a pointer, because the connection may already have been
    // removed by the end of the loop.
    auto id = state->id;
    kj::Promise<void> onEnd =
        raw->network->onDisconnect().then([] {}, [](kj::Exception&&) {}).then([id]() {
            Loop& l = TheLoop();
            auto it = l.sides.find(id);
            if (it == l.sides.end())
                return;
            // Takes the reference out of the map first, so the side lives until Teardown has
            // returned even if this was the last one.
            kj::Own<LoopSide> keep = kj::mv(it->second);
            l.sides.erase(it);
            keep->Teardown();
        });
    // Not in the side's own task set, which Teardown destroys.
    onEnd.detach([](kj::Exception&&) {});
    GetStats().connections++;
    return state;
}

void LoopMain(Loop* loop, std::promise<void>* started) {
    signal(SIGPIPE, SIG_IGN);  // a write to a vanished peer must fail, not end the process
    onLoopThread = true;
    auto io = kj::setupAsyncIo();
    loop->executor = &kj::getCurrentThreadExecutor();
    loop->lowLevel = io.lowLevelProvider.get();
    loop->timer = &io.provider->getTimer();
    auto paf = kj::newPromiseAndFulfiller<void>();
    loop->stop = kj::mv(paf.fulfiller);
    // Set after the pointers above, since OnLoop uses the executor as soon as it sees true.
    loop->running = true;
    // started lies on the stack of the thread in TheLoop and must not be touched after this.
    started->set_value();
    // This wait is the event loop itself: it handles all connections until Shutdown fulfils the
    // promise.
    paf.promise.wait(io.waitScope);
    loop->running = false;
    exiting = true;
    // With the map emptied first, a disconnect handler that still runs finds no entry and does not
    // tear the same side down again. exiting is already set, so the servants are kept.
    auto sides = kj::mv(loop->sides);
    for (auto& [id, side] : sides)
        side->Teardown();
    sides.clear();
    io.waitScope.poll();
}

// Starts the loop on first use. The static initialiser lets one thread do it while others wait,
// and it returns only once the loop can take work.
Loop& TheLoop() {
    static Loop* loop = [] {
        auto* l = new Loop;  // never destroyed: worker threads may still look at it at exit
        std::promise<void> started;
        l->thread = std::thread(LoopMain, l, &started);
        // Required before leaving the initialiser: LoopMain still uses the local promise until it
        // has reported.
        started.get_future().wait();
        std::atexit(Shutdown);
        return l;
    }();
    return *loop;
}

// Starts a call on the loop (build returns its promise, which fills the slot) and waits for it
// within the call time-out, serving this thread's apartment meanwhile.
template <typename Build>
HRESULT RunCall(const std::shared_ptr<ConnectionState>& conn, Build&& build) {
    // A quick refusal from any thread. The connection may still end after this test, so the side
    // is looked up again on the loop.
    if (!conn || !conn->alive.load())
        return RPC_E_DISCONNECTED;
    if (onLoopThread)
        return RPC_E_WRONG_THREAD;  // the loop never blocks
    // Shared between this thread and the continuations, so an answer that comes after the time-out
    // still finds its slot.
    auto slot = std::make_shared<CallSlot>();
    slot->waiter = CurrentWaiter();
    bool started = OnLoop(
        [&]() -> bool {
            LoopSide* side = conn->side;
            if (!side)
                return false;
            kj::Promise<HRESULT> reply = build(*side, slot);
            // From now on Teardown can finish the call. The table has a weak pointer, so it does
            // not prolong the life of the slot.
            side->pending.emplace(slot.get(), slot);
            // The continuation that removes the call from pending needs the side, which this
            // reference keeps alive until then.
            kj::Own<LoopSide> ref = kj::addRef(*side);
            side->tasks.add(
                reply
                    .then([slot](HRESULT hr) { slot->Finish(hr); },
                          [slot](kj::Exception&& e) { slot->Finish(MapException(e)); })
                    .then([slot, ref = kj::mv(ref)]() mutable { ref->pending.erase(slot.get()); }));
            return true;
        },
        false);
    if (!started)
        return RPC_E_DISCONNECTED;
    // Counted from after the request was handed to the loop: with the default of 30,000 ms a call
    // sent at 1,000 ends its wait at 31,000.
    int64_t deadline = NowMs() + GetTimeouts().call;
    bool done =
        slot->waiter->Wait([&] { return slot->done.load(std::memory_order_acquire); }, deadline);
    if (!done) {
        // The peer is taken to hang: drop the connection so that nothing else waits on it.
        OnLoop(
            [&]() -> bool {
                if (conn->side)
                    conn->side->Drop();
                return true;
            },
            false);
        // hr of the slot is not read here, as the loop may be writing it at this moment.
        return RPC_E_TIMEOUT;
    }
    return slot->hr;
}

// Completes a connect on a non-blocking socket and returns 0 or an errno value. Writable means no
// more than that the attempt has ended; SO_ERROR then tells how, for example with ECONNREFUSED.
int WaitConnected(int fd, uint32_t timeoutMs) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeoutMs));
    if (n <= 0)
        return n == 0 ? ETIMEDOUT : errno;
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

void SetBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Lets the kernel notice a dead host in about the time the pings do. With the defaults the first
// probe goes out after 5 idle seconds, three follow at 5-second spacing, and unacknowledged data
// fails after 15,000 ms.
void TuneTcp(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    const Timeouts& t = GetTimeouts();
    // The kernel counts in whole seconds. An interval of 300 ms would come out as 0, so it is
    // raised to 1.
    int idle = std::max(1u, t.pingInterval / 1000);
    int interval = std::max(1u, t.pingInterval / 1000);
    int count = 3;
    unsigned userTimeout = t.pingTimeout + t.pingInterval;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
}

std::shared_ptr<Connection> ConnectAddress(const sockaddr* addr, socklen_t len, bool tcp,
                                           HRESULT* hr, const Preamble& preamble,
                                           std::shared_ptr<ActivationHandler> handler) {
    HRESULT dummy;
    if (!hr)
        hr = &dummy;
    // Non-blocking from the start, so that the connect can be given a time limit.
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    int err = 0;
    if (::connect(fd, addr, len) != 0) {
        err = errno;
        if (err == EINPROGRESS || err == EAGAIN)
            err = WaitConnected(fd, GetTimeouts().connect);
    }
    if (err != 0) {
        ::close(fd);
        *hr = err == ETIMEDOUT ? RPC_E_TIMEOUT : kServerUnavailable;
        return nullptr;
    }
    if (tcp)
        TuneTcp(fd);
    // The preamble talks over the bare socket before Cap'n Proto takes it over, so it must read
    // exactly its own bytes. It gets a blocking socket with time limits, so a peer that says
    // nothing does not hold it forever.
    if (preamble) {
        SetBlocking(fd, true);
        // Splits milliseconds into seconds and microseconds: 2,500 becomes 2 s and 500,000 us.
        timeval tv{static_cast<time_t>(GetTimeouts().connect / 1000),
                   static_cast<suseconds_t>((GetTimeouts().connect % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        HRESULT result = preamble(fd);
        // The result of the preamble goes to the caller unchanged, so a refusal can be told from a
        // failed connect.
        if (FAILED(result)) {
            ::close(fd);
            *hr = result;
            return nullptr;
        }
        // Zero means no time limit. The limits were for the preamble; the pings watch over the
        // connection from now on.
        timeval zero{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &zero, sizeof(zero));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof(zero));
        // StartConnection tells kj that the socket is already non-blocking, so the mode has to be
        // restored first.
        SetBlocking(fd, false);
    }
    auto state = OnLoop([&]() { return StartConnection(fd, false, handler); },
                        std::shared_ptr<ConnectionState>());
    if (!state) {
        ::close(fd);
        *hr = RPC_E_DISCONNECTED;
        return nullptr;
    }
    *hr = S_OK;
    return std::make_shared<Connection>(state);
}

}  // namespace

// The environment is read at the first call and the values stay fixed, so changing a variable
// later has no effect.
const Timeouts& GetTimeouts() {
    static const Timeouts t{
        EnvMs("TX_RPC_CALL_TIMEOUT_MS", 30000), EnvMs("TX_RPC_PING_INTERVAL_MS", 5000),
        EnvMs("TX_RPC_PING_TIMEOUT_MS", 10000), EnvMs("TX_RPC_CONNECT_TIMEOUT_MS", 10000)};
    return t;
}

// Not destroyed at exit, because destructors of objects and connections may still count there.
Stats& GetStats() {
    static Stats* stats = new Stats;
    return *stats;
}

// Stops the loop and waits for its thread, once per process; TheLoop also registers it for normal
// exit. Afterwards OnLoop returns its fallback, so remote calls end in RPC_E_DISCONNECTED.
void Shutdown() {
    static std::once_flag once;
    std::call_once(once, [] {
        Loop& loop = TheLoop();
        if (!loop.running)
            return;
        exiting = true;
        OnLoop(
            [&loop] {
                loop.stop->fulfill();
                return true;
            },
            false);
        // When the join returns, LoopMain has torn down the remaining connections and failed their
        // pending calls.
        if (loop.thread.joinable())
            loop.thread.join();
    });
}

// ---- Connection ----

Connection::~Connection() = default;

bool Connection::alive() const {
    return state_->alive.load();
}

// Returns after the socket has been shut down, not after the teardown; WaitClosed waits for that.
void Connection::Drop() {
    auto state = state_;
    OnLoop(
        [state]() -> bool {
            if (state->side)
                state->side->Drop();
            return true;
        },
        false);
}

// True once the teardown is complete, false if ms pass first. A connection that closed before the
// call returns true at once, as the condition is tested before sleeping.
bool Connection::WaitClosed(uint32_t ms) const {
    std::unique_lock lock(state_->closeMutex);
    return state_->closeCv.wait_for(lock, std::chrono::milliseconds(ms),
                                    [this] { return state_->closed; });
}

// A full round trip to the peer's loop under the call time-out. Unlike the ping loop, it makes the
// caller wait and tells it the outcome.
HRESULT Connection::Ping() {
    return RunCall(state_, [](LoopSide& side, std::shared_ptr<CallSlot>) {
        return side.peer.pingRequest().send().then([](auto&&) { return S_OK; });
    });
}

HRESULT Connection::CreateInstance(const Uuid& clsid, const std::vector<Uuid>& iids,
                                   std::shared_ptr<RemoteObject>* object,
                                   std::vector<HRESULT>* results) {
    // A second reference to the slot, so that the reply can be read after RunCall. It stays null
    // when the call was not started.
    std::shared_ptr<CallSlot> keep;
    HRESULT hr = RunCall(state_, [&](LoopSide& side, std::shared_ptr<CallSlot> slot) {
        keep = slot;
        auto req = side.peer.createInstanceRequest();
        req.setClsid(FromUuid(clsid));
        auto list = req.initIids(iids.size());
        for (size_t i = 0; i < iids.size(); ++i)
            list.set(i, FromUuid(iids[i]));
        kj::Own<LoopSide> ref = kj::addRef(side);
        // Runs on the loop thread before Finish: the reply is complete by the time the slot is
        // marked done. The response is gone afterwards, so everything needed is copied out here.
        return req.send().then([slot, ref = kj::mv(ref)](auto&& response) mutable {
            slot->reply.caps.push_back(ReadCap(*ref, response.getObj()));
            for (auto r : response.getResults())
                slot->results.push_back(r);
            return static_cast<HRESULT>(response.getHr());
        });
    });
    if (object)
        *object = nullptr;
    if (results)
        results->clear();
    // After a time-out the loop may still be filling the reply, so it is read only when done is
    // set. Otherwise the outs stay null and empty.
    if (keep && keep->done.load(std::memory_order_acquire)) {
        if (object && !keep->reply.caps.empty())
            *object = keep->reply.caps[0].remote;
        if (results)
            *results = keep->results;
    }
    return hr;
}

// Works like CreateInstance, but the reply has one object and no list of results.
HRESULT Connection::GetClassObject(const Uuid& clsid, std::shared_ptr<RemoteObject>* object) {
    std::shared_ptr<CallSlot> keep;
    HRESULT hr = RunCall(state_, [&](LoopSide& side, std::shared_ptr<CallSlot> slot) {
        keep = slot;
        auto req = side.peer.getClassObjectRequest();
        req.setClsid(FromUuid(clsid));
        kj::Own<LoopSide> ref = kj::addRef(side);
        return req.send().then([slot, ref = kj::mv(ref)](auto&& response) mutable {
            slot->reply.caps.push_back(ReadCap(*ref, response.getObj()));
            return static_cast<HRESULT>(response.getHr());
        });
    });
    if (object)
        *object = nullptr;
    if (keep && keep->done.load(std::memory_order_acquire) && object && !keep->reply.caps.empty())
        *object = keep->reply.caps[0].remote;
    return hr;
}

std::shared_ptr<Connection> ConnectUnix(const std::string& path, HRESULT* hr,
                                        const Preamble& preamble,
                                        std::shared_ptr<ActivationHandler> handler) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit as well: on Linux sun_path has 108 bytes, so a path may have
    // up to 107 characters.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        if (hr)
            *hr = E_INVALIDARG;
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return ConnectAddress(reinterpret_cast<sockaddr*>(&addr), sizeof(addr), false, hr, preamble,
                          std::move(handler));
}

std::shared_ptr<Connection> ConnectTcp(const std::string& host, uint16_t port, HRESULT* hr,
                                       const Preamble& preamble,
                                       std::shared_ptr<ActivationHandler> handler) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    std::string h = host == "localhost" ? "127.0.0.1" : host;
    // Numeric addresses are tried first, which spares them the resolver and its possible delay.
    if (::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) {
        // Host names resolve through the system's resolver (IPv4 only).
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(h.c_str(), nullptr, &hints, &found) != 0 || !found) {
            if (hr)
                *hr = kServerUnavailable;
            return nullptr;
        }
        // The first address found is the one tried; there is no fallback to the others.
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    return ConnectAddress(reinterpret_cast<sockaddr*>(&addr), sizeof(addr), true, hr, preamble,
                          std::move(handler));
}

// Takes over an accepted descriptor: it goes to the new connection, or is closed when the loop
// cannot take it and null is returned.
std::shared_ptr<Connection> AdoptSocket(int fd, std::shared_ptr<ActivationHandler> handler) {
    // The listener accepts blocking sockets, while StartConnection expects non-blocking ones.
    SetBlocking(fd, false);
    int flags = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // The options are TCP options, so Unix sockets are left alone.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET)
        TuneTcp(fd);
    auto state = OnLoop([&]() { return StartConnection(fd, true, handler); },
                        std::shared_ptr<ConnectionState>());
    if (!state) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<Connection>(state);
}

AcceptHandler ServeWith(std::shared_ptr<ActivationHandler> handler) {
    // The returned Connection is dropped at once. That does not end the link: the destructor does
    // nothing special, and Loop::sides keeps the connection until the peer disconnects.
    return [handler](int fd) { AdoptSocket(fd, handler); };
}

// ---- Listener ----

struct Listener::Impl {
    int fd = -1;
    std::thread thread;
    // Lets the accept thread tell an intended end from an error of the socket.
    std::atomic<bool> stopping{false};
};

Listener::Listener(int fd, std::string path, uint16_t port, AcceptHandler onAccept)
    : impl_(std::make_unique<Impl>()), path_(std::move(path)), port_(port) {
    impl_->fd = fd;
    // The thread works with a plain pointer, which stays valid because the destructor joins it
    // before impl_ goes.
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl, onAccept = std::move(onAccept)] {
        for (;;) {
            int client = ::accept4(impl->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (impl->stopping)
                    return;
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors or memory: the waiting connection stays in the queue and
                // accept would fail again at once, so a pause of 50 ms keeps the thread from
                // spinning.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                return;
            }
            if (impl->stopping) {
                ::close(client);
                return;
            }
            // Runs on the accept thread, so a slow handler delays the next connection. The handler
            // takes over the descriptor.
            onAccept(client);
        }
    });
}

Listener::~Listener() {
    // Must be set before the shutdown below, or the woken thread would treat the failure as an
    // ordinary error.
    impl_->stopping = true;
    ::shutdown(impl_->fd, SHUT_RDWR);  // wakes the blocking accept
    // Joined before the descriptor is closed, so the number cannot be given to something else
    // while accept still uses it.
    if (impl_->thread.joinable())
        impl_->thread.join();
    ::close(impl_->fd);
    // TCP listeners have an empty path and leave no file behind.
    if (!path_.empty())
        ::unlink(path_.c_str());
}

std::unique_ptr<Listener> ListenUnix(const std::string& path, AcceptHandler onAccept, HRESULT* hr) {
    HRESULT dummy;
    if (!hr)
        hr = &dummy;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        *hr = E_INVALIDARG;
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EADDRINUSE) {
            *hr = E_ACCESSDENIED;
            ::close(fd);
            return nullptr;
        }
        // Someone's socket file: replace it only when nobody answers on it.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A file left by a process that has ended refuses the connection, while a running server
        // accepts it. Binding fails in both cases, so this probe is what tells them apart.
        bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(probe);
        if (live) {
            *hr = kAlreadyExists;
            ::close(fd);
            return nullptr;
        }
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            *hr = E_ACCESSDENIED;
            ::close(fd);
            return nullptr;
        }
    }
    ::chmod(path.c_str(), 0600);
    // Comes after the mode has been set: before listen a connect is refused, so nobody gets in
    // while the file still has its initial permissions.
    if (::listen(fd, 64) != 0) {
        *hr = E_FAIL;
        ::close(fd);
        return nullptr;
    }
    TheLoop();  // the loop must exist before connections arrive
    *hr = S_OK;
    return std::make_unique<Listener>(fd, path, 0, std::move(onAccept));
}

std::unique_ptr<Listener> ListenTcp(const std::string& address, uint16_t port,
                                    AcceptHandler onAccept, HRESULT* hr) {
    HRESULT dummy;
    if (!hr)
        hr = &dummy;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Accepts a numeric IPv4 address; names are not resolved here, unlike in ConnectTcp.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        *hr = E_INVALIDARG;
        return nullptr;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With SO_REUSEADDR a restarted server can bind again while old connections on the port are
    // still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 64) != 0) {
        *hr = errno == EADDRINUSE ? kAlreadyExists : E_ACCESSDENIED;
        ::close(fd);
        return nullptr;
    }
    // With port 0 the system picks a free one, so the real number is read back and given to the
    // Listener.
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    TheLoop();
    *hr = S_OK;
    return std::make_unique<Listener>(fd, std::string(), ntohs(addr.sin_port), std::move(onAccept));
}

// ---- RemoteObject ----

RemoteObject::~RemoteObject() {
    // Gives up the import on the loop thread and waits for that. Removing the capability lets the
    // peer destroy its ObjectServer once no other reference is left.
    GetStats().imported--;
    auto conn = conn_;
    uint64_t handle = handle_, oid = oid_;
    OnLoop(
        [conn, handle, oid]() -> bool {
            LoopSide* side = conn->side;
            if (!side)
                return true;
            side->imports.erase(handle);
            auto it = side->importsByOid.find(oid);
            // The oid may have been imported again since. If this object has handle 4 and the
            // entry says 9, only import 4 is removed and the entry stays.
            if (it != side->importsByOid.end() && it->second.handle == handle)
                side->importsByOid.erase(it);
            return true;
        },
        false);
}

std::shared_ptr<Connection> RemoteObject::connection() const {
    return std::make_shared<Connection>(conn_);
}

HRESULT RemoteObject::QueryInterface(const Uuid& iid) {
    uint64_t handle = handle_;
    return RunCall(conn_, [&](LoopSide& side, std::shared_ptr<CallSlot>) -> kj::Promise<HRESULT> {
        auto it = side.imports.find(handle);
        // The plain HRESULT becomes a promise that is already resolved, so RunCall finishes
        // normally without sending anything.
        if (it == side.imports.end())
            return RPC_E_DISCONNECTED;
        auto req = it->second.cap.queryInterfaceRequest();
        req.setIid(FromUuid(iid));
        return req.send().then([](auto&& r) { return static_cast<HRESULT>(r.getHr()); });
    });
}

HRESULT RemoteObject::Call(const Uuid& iid, uint16_t method, OutMessage& args, InMessage* results) {
    // Tested before anything is sent, so an oversized call fails alone and the connection stays up
    // for the others.
    if (args.data.size() > kMaxPayloadBytes) {
        if (results)
            *results = InMessage{};
        return kMessageTooLarge;
    }
    uint64_t handle = handle_;
    // Read here, on the calling thread, because the lambda below runs on the loop thread, which is
    // not the one making the call.
    uint64_t causality = CurrentCausality();
    std::shared_ptr<CallSlot> keep;
    HRESULT hr =
        RunCall(conn_, [&](LoopSide& side, std::shared_ptr<CallSlot> slot) -> kj::Promise<HRESULT> {
            keep = slot;
            auto it = side.imports.find(handle);
            if (it == side.imports.end())
                return RPC_E_DISCONNECTED;
            auto req = it->second.cap.callRequest();
            req.setIid(FromUuid(iid));
            req.setMethod(method);
            req.setCausality(causality);
            req.setArgs(kj::arrayPtr(args.data.data(), args.data.size()));
            // Exports local objects among the arguments, so it must run on the loop thread.
            WriteCaps(side, args.caps, req.initCaps(args.caps.size()));
            kj::Own<LoopSide> ref = kj::addRef(side);
            return req.send().then([slot, ref = kj::mv(ref)](auto&& response) mutable {
                auto ret = response.getRet();
                slot->reply.data.assign(ret.begin(), ret.end());
                ReadCaps(*ref, response.getCaps(), &slot->reply.caps);
                return static_cast<HRESULT>(response.getHr());
            });
        });
    if (results) {
        // Moved out only after a finished call. After a time-out the caller gets an empty reply,
        // while the slot stays with the loop.
        if (keep && keep->done.load(std::memory_order_acquire))
            *results = std::move(keep->reply);
        else
            *results = InMessage{};
    }
    return hr;
}

HRESULT RemoteObject::Post(const Uuid& iid, uint16_t method, OutMessage& args) {
    std::shared_ptr<ConnectionState> conn = conn_;
    if (!conn->alive.load())
        return RPC_E_DISCONNECTED;
    if (onLoopThread)
        return RPC_E_WRONG_THREAD;
    if (args.data.size() > kMaxPayloadBytes)
        return kMessageTooLarge;
    {
        // With 256 one-way calls in flight the next sender waits here until one is answered, the
        // connection ends or the call time-out passes.
        std::unique_lock lock(conn->oneWayMutex);
        bool room = conn->oneWayCv.wait_for(
            lock, std::chrono::milliseconds(GetTimeouts().call),
            [&] { return conn->oneWay < ConnectionState::kMaxOneWay || !conn->alive.load(); });
        if (!conn->alive.load())
            return RPC_E_DISCONNECTED;
        if (!room) {
            // Must be released first: OnLoop waits for the loop thread, and that thread takes the
            // same mutex in OneWayDone and Teardown.
            lock.unlock();
            OnLoop(
                [&]() -> bool {
                    if (conn->side)
                        conn->side->Drop();
                    return true;
                },
                false);
            return RPC_E_TIMEOUT;
        }
        // Raised under the same lock as the test, so two senders cannot both take the last place.
        ++conn->oneWay;
    }
    uint64_t handle = handle_;
    // No causality: nothing waits for a one-way call, so it never runs beside its object's
    // strand (which keeps notifications in order).
    uint64_t causality = 0;
    bool sent = OnLoop(
        [&]() -> bool {
            LoopSide* side = conn->side;
            if (!side)
                return false;
            auto it = side->imports.find(handle);
            if (it == side->imports.end())
                return false;
            auto req = it->second.cap.callRequest();
            req.setIid(FromUuid(iid));
            req.setMethod(method);
            req.setCausality(causality);
            req.setArgs(kj::arrayPtr(args.data.data(), args.data.size()));
            WriteCaps(*side, args.caps, req.initCaps(args.caps.size()));
            // Either outcome gives the place back. An error is not reported to the sender, which
            // has usually returned by then.
            side->tasks.add(req.send().then([conn](auto&&) { conn->OneWayDone(); },
                                            [conn](kj::Exception&&) { conn->OneWayDone(); }));
            return true;
        },
        false);
    // No request went out, so no answer will lower the count; it has to be done here.
    if (!sent) {
        conn->OneWayDone();
        return RPC_E_DISCONNECTED;
    }
    // Means that the call was handed to the connection, not that the peer received or ran it.
    return S_OK;
}

// ---- Apartments ----

void EnterApartment() {
    SetApartment(true);
}
void LeaveApartment() {
    SetApartment(false);
}
bool InApartment() {
    return CurrentWaiter()->apartment;
}
// Lets a thread serve calls queued for its apartment while it is not waiting in a remote call of
// its own.
int RunApartmentCalls() {
    return CurrentWaiter()->RunQueued();
}

}  // namespace tx::remoting
