// Process-wide remoting transport: one event-loop thread owning every connection, remote object
// handles usable from any thread, and local objects served to peers on worker strands or on
// their apartment's thread. Plain C++ only; the Cap'n Proto side lives in transport.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types/hresult.h"

namespace tx::remoting {

using Bytes = std::vector<uint8_t>;
using Uuid = std::array<uint8_t, 16>;  // a GUID in its 16-byte memory form

class Servant;
class RemoteObject;
struct ConnectionState;

// An interface pointer leaving this process: a local object, an object of a peer, or null.
struct OutCap {
    std::shared_ptr<Servant> local;
    std::shared_ptr<RemoteObject> remote;
};

// Arguments or results going out: marshaled bytes plus the interface pointers they refer to
// by index.
struct OutMessage {
    Bytes data;
    std::vector<OutCap> caps;
};

// Arguments or results that arrived: bytes plus interface pointers (null entries for null
// pointers). A cap that the peer passed back to its owner arrives as `local`.
struct InCap {
    std::shared_ptr<Servant> local;
    std::shared_ptr<RemoteObject> remote;
};
struct InMessage {
    Bytes data;
    std::vector<InCap> caps;
};

// How a local object wants its incoming calls run.
enum class Threading { Free, Apartment };

// A local object offered to peers. Invoke runs on a worker strand (calls to one servant keep
// their order) or on the owning apartment's thread, never on the event-loop thread.
class Servant {
public:
    virtual ~Servant() = default;
    virtual HRESULT QueryInterface(const Uuid& iid) = 0;
    virtual HRESULT Invoke(const Uuid& iid, uint16_t method, InMessage& in, OutMessage& out) = 0;
    // The identity used to export one object once per connection (its IUnknown pointer).
    virtual const void* Identity() const = 0;
    virtual Threading threading() const { return Threading::Free; }
    // The thread whose apartment owns the object (Threading::Apartment only).
    virtual uint64_t apartment() const { return 0; }
};

// Answers activation requests arriving on a connection (runs on a worker).
class ActivationHandler {
public:
    virtual ~ActivationHandler() = default;
    // Creates an object of `clsid` and asks it for each of `iids`; results[i] per interface.
    virtual HRESULT CreateInstance(const Uuid& clsid, const std::vector<Uuid>& iids, OutCap* object,
                                   std::vector<HRESULT>* results) = 0;
    virtual HRESULT GetClassObject(const Uuid& clsid, OutCap* object) = 0;
};

// Time limits, read once from the environment (milliseconds):
// TX_RPC_CALL_TIMEOUT_MS (default 30000), TX_RPC_PING_INTERVAL_MS (5000),
// TX_RPC_PING_TIMEOUT_MS (10000), TX_RPC_CONNECT_TIMEOUT_MS (10000).
struct Timeouts {
    uint32_t call;
    uint32_t pingInterval;
    uint32_t pingTimeout;
    uint32_t connect;
};
const Timeouts& GetTimeouts();

// The largest message a connection reads: more than the largest legitimate call needs (a read,
// write or browse of all 65,535 tags a project may hold, with values of several megabytes), far
// less than a peer could otherwise make this side allocate by announcing a size. A peer that
// sends more is disconnected; a call whose arguments or results would exceed kMaxPayloadBytes
// fails with kMessageTooLarge and the connection stays.
constexpr size_t kMaxMessageBytes = size_t{64} << 20;
constexpr size_t kMaxPayloadBytes = kMaxMessageBytes - (size_t{1} << 20);
constexpr HRESULT kMessageTooLarge =
    static_cast<HRESULT>(0x800710F0);  // HRESULT_FROM_WIN32(ERROR_MESSAGE_EXCEEDS_MAX_SIZE)

// One connection to a peer process; shared by the handles that use it.
class Connection {
public:
    ~Connection();
    bool alive() const;
    // Ends the connection: every remote object on it fails with RPC_E_DISCONNECTED and every
    // local object the peer held is released.
    void Drop();
    // Waits up to `ms` for the connection to end (for tests and tools); true if it ended.
    bool WaitClosed(uint32_t ms) const;

    HRESULT CreateInstance(const Uuid& clsid, const std::vector<Uuid>& iids,
                           std::shared_ptr<RemoteObject>* object, std::vector<HRESULT>* results);
    HRESULT GetClassObject(const Uuid& clsid, std::shared_ptr<RemoteObject>* object);
    HRESULT Ping();

    std::shared_ptr<ConnectionState> state() const { return state_; }
    explicit Connection(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<ConnectionState> state_;
};

// Connects to a Unix-domain socket or to host:port over TCP (blocking, bounded by the connect
// time-out). `preamble`, when given, runs on the connected socket before Cap'n Proto takes it
// over (e.g. to authenticate); returning a failure HRESULT closes the socket. Null with *hr set
// on failure. Connections are served with `handler` (may be null).
using Preamble = std::function<HRESULT(int fd)>;
std::shared_ptr<Connection> ConnectUnix(const std::string& path, HRESULT* hr,
                                        const Preamble& preamble = nullptr,
                                        std::shared_ptr<ActivationHandler> handler = nullptr);
std::shared_ptr<Connection> ConnectTcp(const std::string& host, uint16_t port, HRESULT* hr,
                                       const Preamble& preamble = nullptr,
                                       std::shared_ptr<ActivationHandler> handler = nullptr);
// Takes over a connected socket (owned afterwards) and serves `handler` on it.
std::shared_ptr<Connection> AdoptSocket(int fd, std::shared_ptr<ActivationHandler> handler);

// Called on the listener's accept thread for every accepted socket, which it owns. It must
// not block: a handler that has work to wait for hands the socket on (no thread per socket).
using AcceptHandler = std::function<void(int fd)>;
// An AcceptHandler that serves the socket over RPC with `handler`.
AcceptHandler ServeWith(std::shared_ptr<ActivationHandler> handler);

// A listening socket with its accept thread.
class Listener {
public:
    Listener(int fd, std::string path, uint16_t port, AcceptHandler onAccept);
    ~Listener();  // stops listening (and removes a Unix socket file); accepted connections stay
    uint16_t port() const { return port_; }
    const std::string& path() const { return path_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
    uint16_t port_;
};

// Listens on a Unix-domain socket, mode 0600. A stale socket file is replaced; one that a live
// process serves is left alone and gives HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS).
std::unique_ptr<Listener> ListenUnix(const std::string& path, AcceptHandler onAccept, HRESULT* hr);
// Listens on TCP at `address` ("127.0.0.1", "0.0.0.0"); port 0 picks a free port.
std::unique_ptr<Listener> ListenTcp(const std::string& address, uint16_t port,
                                    AcceptHandler onAccept, HRESULT* hr);

// An object exported by a peer. Unique per connection and remote identity while it lives, so
// that proxies can keep COM identity. Usable from any thread except the event-loop thread.
class RemoteObject {
public:
    ~RemoteObject();  // drops the capability
    HRESULT QueryInterface(const Uuid& iid);
    // Calls method `method` of interface `iid` and waits for the reply (bounded by the call
    // time-out; a time-out drops the connection, since the peer is taken to hang).
    HRESULT Call(const Uuid& iid, uint16_t method, OutMessage& args, InMessage* results);
    // Sends a call without waiting for its reply (notifications whose outcome the sender does
    // not look at). Calls to one object still run in order. At most 256 are in flight on a
    // connection; a sender waits for room within the call time-out.
    HRESULT Post(const Uuid& iid, uint16_t method, OutMessage& args);
    std::shared_ptr<Connection> connection() const;
    uint64_t oid() const { return oid_; }

    // Slot for the COM layer's proxy manager of this object, guarded by `proxyLock`.
    std::mutex proxyLock;
    void* proxy = nullptr;

    RemoteObject(std::shared_ptr<ConnectionState> conn, uint64_t handle, uint64_t oid)
        : conn_(std::move(conn)), handle_(handle), oid_(oid) {}
    uint64_t handle() const { return handle_; }
    const std::shared_ptr<ConnectionState>& state() const { return conn_; }

private:
    std::shared_ptr<ConnectionState> conn_;
    uint64_t handle_;
    uint64_t oid_;
};

// The calling thread's apartment. A thread that enters an apartment receives the calls for
// its objects through RunApartmentCalls (from its message loop) and while it waits for a reply.
uint64_t CurrentThreadKey();
void EnterApartment();
void LeaveApartment();
bool InApartment();
// Runs the calls queued for this thread's apartment; returns how many ran.
int RunApartmentCalls();
// Called (from any thread) when a call is queued for `apartment`, so that a message loop can be
// woken, e.g. by posting a thread message.
void SetApartmentWakeHook(std::function<void(uint64_t apartment)> hook);

// Counters for tests and diagnostics.
struct Stats {
    std::atomic<int64_t> connections{0};  // live connections
    std::atomic<int64_t> exported{0};     // live exported objects (servants held for peers)
    std::atomic<int64_t> imported{0};     // live remote object handles
};
Stats& GetStats();

// Stops the event loop, dropping every connection (at process exit; optional).
void Shutdown();

}  // namespace tx::remoting
