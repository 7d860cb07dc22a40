// The remoting transport between two real processes: calls, capabilities both ways, identity,
// concurrency, ordering, lifetime on disconnection, hung peers and time-outs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/platform/remoting/peer_common.h"
#include "tests/support/test_support.h"

using namespace tx::remoting;
using namespace tx::remoting::test;
using namespace std::chrono_literals;

namespace {

// Short limits for this process, read by the transport on first use.
const bool kLimits = [] {
    // The last argument 0 keeps a value that is already set, so a run can choose other limits from
    // its environment. This runs during static initialisation, before any test starts.
    setenv("TX_RPC_CALL_TIMEOUT_MS", "4000", 0);
    setenv("TX_RPC_PING_INTERVAL_MS", "1000", 0);
    setenv("TX_RPC_PING_TIMEOUT_MS", "3000", 0);
    return true;
}();

// A sink in the test process that records what the peer sends it.
class Sink : public Servant {
public:
    HRESULT QueryInterface(const Uuid& iid) override {
        return iid == kTestIid ? S_OK : E_NOINTERFACE;
    }
    const void* Identity() const override { return this; }
    HRESULT Invoke(const Uuid&, uint16_t method, InMessage& in, OutMessage& out) override {
        // Calls are recorded whatever their method number. The "sink:" prefix in the reply lets a
        // test tell an answer made here from data that was merely echoed by the peer.
        std::lock_guard lock(mutex);
        received.push_back(Text(in.data));
        out.data = Data("sink:" + Text(in.data));
        return S_OK;
    }
    std::mutex mutex;
    std::vector<std::string> received;
};

// Member order matters: path is built from dir, and destruction runs backwards, so the connection
// goes first, then the process, then the directory that holds its socket.
struct Peer {
    tx::test::TempDir dir;
    std::string path = dir.file("peer.sock");
    std::unique_ptr<tx::test::ChildProcess> child;
    std::shared_ptr<Connection> conn;

    explicit Peer(bool tcp = false) {
        // The port has to be known before the start because the peer takes it from its command
        // line. For a Unix socket the path plays that part.
        int port = tcp ? tx::test::FreeTcpPort() : 0;
        child = std::make_unique<tx::test::ChildProcess>(std::vector<std::string>{
            REMOTING_PEER, tcp ? "tcp" : "unix", tcp ? std::to_string(port) : path});
        HRESULT hr = E_FAIL;
        // The new process needs a moment before it listens, so failed attempts are repeated every
        // 20 ms for up to 20 s. After that conn stays null, which callers can test.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!conn && std::chrono::steady_clock::now() < deadline) {
            conn = tcp ? ConnectTcp("127.0.0.1", static_cast<uint16_t>(port), &hr)
                       : ConnectUnix(path, &hr);
            if (!conn)
                std::this_thread::sleep_for(20ms);
        }
    }

    // Without an argument the object lives on the peer's main connection. Passing another
    // connection makes the object belong to that client, which the disconnection test relies on. A
    // failure is only recorded, so the result can be null.
    std::shared_ptr<RemoteObject> Create(std::shared_ptr<Connection> c = nullptr) {
        std::shared_ptr<RemoteObject> obj;
        std::vector<HRESULT> results;
        HRESULT hr = (c ? c : conn)->CreateInstance(kTestClsid, {kTestIid}, &obj, &results);
        EXPECT_EQ(hr, S_OK);
        return obj;
    }

    // The peer's counters: exported objects, imported handles, connections.
    std::vector<int> Stats(const std::shared_ptr<RemoteObject>& obj) {
        // The counters cover the whole peer process, so an object on one connection can report
        // what another connection holds. Numbers that cannot be parsed stay 0.
        OutMessage args;
        InMessage reply;
        EXPECT_EQ(obj->Call(kTestIid, kStats, args, &reply), S_OK);
        std::vector<int> v(3);
        sscanf(Text(reply.data).c_str(), "%d %d %d", &v[0], &v[1], &v[2]);
        return v;
    }
};

// SIGSTOP takes effect asynchronously: waits until the process state is "stopped".
bool WaitStopped(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself contain spaces or a ')', so the
        // search starts from the end. In "123 (peer) T 1" the state letter is two characters after
        // the last ')'.
        size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T')
            return true;
        // 200 rounds of 10 ms give the signal about 2 s to take effect.
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Wraps one call on the test interface. The reply text is set even when the call fails, so callers
// must check the HRESULT before they rely on it.
HRESULT Call(const std::shared_ptr<RemoteObject>& obj, uint16_t method, const std::string& data,
             std::string* reply = nullptr, std::vector<OutCap> caps = {}) {
    OutMessage args{Data(data), std::move(caps)};
    InMessage in;
    HRESULT hr = obj->Call(kTestIid, method, args, &in);
    if (reply)
        *reply = Text(in.data);
    return hr;
}

}  // namespace

TEST(RemotingTransport, CallsOverUnixAndTcpCarryDataAndResults) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        Peer peer(tcp);
        ASSERT_TRUE(peer.conn);
        auto obj = peer.Create();
        ASSERT_TRUE(obj);
        std::string reply;
        // 1 << 20 is 1,048,576 bytes, enough to exercise a payload far larger than the short
        // strings.
        std::string big(1 << 20, 'x');
        EXPECT_EQ(Call(obj, kEcho, "hello", &reply), S_OK);
        EXPECT_EQ(reply, "hello");
        EXPECT_EQ(Call(obj, kEcho, big, &reply), S_OK);
        EXPECT_EQ(reply.size(), big.size());
        // The peer has no method 99 and answers E_NOTIMPL from the end of its Invoke, which shows
        // that an error code of the object itself travels back unchanged.
        EXPECT_EQ(Call(obj, 99, ""), E_NOTIMPL);
        EXPECT_EQ(obj->QueryInterface(kTestIid), S_OK);
        EXPECT_EQ(obj->QueryInterface(kTestClsid), E_NOINTERFACE);
        EXPECT_EQ(peer.conn->Ping(), S_OK);
        std::shared_ptr<RemoteObject> none;
        std::vector<HRESULT> results;
        // The interface id is passed here as the class id. The peer's handler knows only
        // kTestClsid, so it refuses and leaves the object pointer null.
        EXPECT_EQ(peer.conn->CreateInstance(kTestIid, {kTestIid}, &none, &results),
                  REGDB_E_CLASSNOTREG);
        EXPECT_FALSE(none);
    }
}

TEST(RemotingTransport, RemoteIdentityIsOneHandleAndOwnObjectsComeBackAsThemselves) {
    Peer peer;
    auto obj = peer.Create();
    ASSERT_TRUE(obj);
    auto child = [&] {
        OutMessage args;
        InMessage reply;
        EXPECT_EQ(obj->Call(kTestIid, kGetChild, args, &reply), S_OK);
        return reply.caps.empty() ? nullptr : reply.caps[0].remote;
    };
    auto a = child();
    auto b = child();
    ASSERT_TRUE(a);
    // Both replies carry the same servant, so they must resolve to the same local handle.
    // Comparing raw pointers checks just that, while a and b keep the handle alive.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(Call(a, kEcho, "child"), S_OK);
}

TEST(RemotingTransport, PeerCallsBackIntoTheBlockedCallerInOrder) {
    Peer peer;
    auto obj = peer.Create();
    auto sink = std::make_shared<Sink>();
    // The test thread is blocked in kCallSink while the peer calls the sink 200 times.
    ASSERT_EQ(Call(obj, kCallSink, "200", nullptr, {OutCap{sink, nullptr}}), S_OK);
    ASSERT_EQ(sink->received.size(), 200u);
    // The outer call has returned, so no callback is still running and the list can be read
    // without the lock. Entry 0 must be "1" and entry 199 must be "200".
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(sink->received[i], std::to_string(i + 1));
    std::string reply;
    // The data makes a full round: "x" goes to the peer, from there to the sink, which answers
    // "sink:x", and the peer returns that text as its own reply.
    EXPECT_EQ(Call(obj, kCallSinkBack, "x", &reply, {OutCap{sink, nullptr}}), S_OK);
    EXPECT_EQ(reply, "sink:x");
}

TEST(RemotingTransport, ABlockingCallDoesNotHoldUpOthersOnTheConnection) {
    Peer peer;
    auto slow = peer.Create();
    auto fast = peer.Create();
    std::atomic<bool> slowDone{false};
    std::thread t([&] {
        EXPECT_EQ(Call(slow, kSleep, "1000"), S_OK);
        slowDone = true;
    });
    // Gives the slow call time to reach the peer, so that the quick calls really arrive while it
    // sleeps.
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Call(fast, kEcho, "quick"), S_OK);
    EXPECT_FALSE(slowDone.load());  // answered while the slow call still runs
    t.join();
}

TEST(RemotingTransport, ObjectsHeldByAVanishedClientAreReleased) {
    Peer peer;
    // The observer stays on the first connection and is itself part of the baseline, so the checks
    // below compare differences and not absolute counts.
    auto observer = peer.Create();
    auto before = peer.Stats(observer);
    {
        // A second process-like client: its own connection holds objects and a sink in the peer.
        HRESULT hr;
        auto conn2 = ConnectUnix(peer.path, &hr);
        ASSERT_TRUE(conn2);
        auto held1 = peer.Create(conn2);
        auto held2 = peer.Create(conn2);
        auto sink = std::make_shared<Sink>();
        EXPECT_EQ(Call(held1, kHold, "", nullptr, {OutCap{sink, nullptr}}), S_OK);
        auto during = peer.Stats(observer);
        // The two objects created over conn2 add 2 to the exported count, and the one sink kept by
        // kHold adds 1 to the imported count.
        EXPECT_EQ(during[0], before[0] + 2);
        EXPECT_EQ(during[1], before[1] + 1);
        conn2->Drop();  // as if that client had died: its socket closes
        EXPECT_TRUE(conn2->WaitClosed(5000));
        // The handle outlives its connection, but a call through it must report the loss.
        EXPECT_EQ(Call(held1, kEcho, "after"), RPC_E_DISCONNECTED);
    }
    std::vector<int> after;
    // The peer notices the closed socket and cleans up in its own time, so the counters are polled
    // for about 5 s (200 times 25 ms) until both are back at the baseline.
    for (int i = 0; i < 200; ++i) {
        after = peer.Stats(observer);
        if (after[0] == before[0] && after[1] == before[1])
            break;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
}

TEST(RemotingTransport, APeerThatDiesFailsTheNextCallAtOnce) {
    Peer peer;
    auto obj = peer.Create();
    ASSERT_EQ(Call(obj, kEcho, "x"), S_OK);
    peer.child->kill();
    // Waiting for the close first makes sure that the calls below meet a connection already known
    // to be dead, so their duration shows that they fail without waiting for a reply.
    EXPECT_TRUE(peer.conn->WaitClosed(5000));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(obj, kEcho, "x"), RPC_E_DISCONNECTED);
    EXPECT_EQ(peer.conn->Ping(), RPC_E_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);  // well below the time-out
}

TEST(RemotingTransport, AHungPeerCostsOneTimeOutAndItsConnectionIsDropped) {
    Peer peer;
    auto obj = peer.Create();
    ASSERT_EQ(Call(obj, kEcho, "x"), S_OK);
    ::kill(peer.child->pid(), SIGSTOP);
    // Without this wait the peer could still answer the next call before the stop takes effect.
    ASSERT_TRUE(WaitStopped(peer.child->pid()));
    auto start = std::chrono::steady_clock::now();
    HRESULT hr = Call(obj, kEcho, "x");
    auto took = std::chrono::steady_clock::now() - start;
    // Two limits compete here. With the values set at the top, the call gives up after 4000 ms,
    // while a ping interval of 1000 ms plus a ping time-out of 3000 ms add up to the same. Either
    // may end the wait first, so both codes are accepted.
    EXPECT_TRUE(hr == RPC_E_TIMEOUT || hr == RPC_E_DISCONNECTED) << std::hex << hr;
    EXPECT_LT(took, std::chrono::milliseconds(GetTimeouts().call + 5000));
    EXPECT_TRUE(peer.conn->WaitClosed(5000));
    // The dropped connection must fail this call as disconnected, so the time-out is not paid
    // again.
    EXPECT_EQ(Call(obj, kEcho, "x"), RPC_E_DISCONNECTED);
    ::kill(peer.child->pid(), SIGCONT);
}

namespace {

TEST(RemotingTransport, AMessageAnnouncedBeyondTheLimitEndsItsConnectionAtOnce) {
    // A peer that announces one 128 MiB segment is dropped on the header, instead of being
    // waited for while the receiver holds room for it; the other connections go on.
    Peer peer;
    // This object uses a separate connection, which has to survive what happens on the raw socket
    // below.
    auto obj = peer.Create();
    ASSERT_TRUE(obj);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and at most size - 1 characters are copied, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, peer.path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // 16 << 20 is 16,777,216 words, which at 8 bytes each make 128 MiB. Only these 8 header bytes
    // are sent and no content follows.
    const uint32_t header[2] = {0, 16u << 20};  // one segment of 16 Mi words
    ASSERT_EQ(::send(fd, header, sizeof(header), MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof(header)));
    // What the peer sent of its own (its bootstrap, pings) is read past, up to the end, which
    // must come well before the peer's ping time-out would end the connection anyway.
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        char buffer[256];
        // A positive count is the peer's own traffic and the loop goes on. Zero is an orderly
        // close and a negative result a reset, and both count as the end. A poll that times out
        // after 100 ms only leads to another look at the deadline.
        ended = ::poll(&p, 1, 100) == 1 && ::recv(fd, buffer, sizeof(buffer), 0) <= 0;
    }
    EXPECT_TRUE(ended) << "the peer still waits for the announced message";
    ::close(fd);
    std::string reply;
    EXPECT_EQ(Call(obj, kEcho, "still here", &reply), S_OK);
    EXPECT_EQ(reply, "still here");
}

TEST(RemotingTransport, ACallTooLargeToSendFailsAloneAndTheConnectionStays) {
    Peer peer;
    auto obj = peer.Create();
    ASSERT_TRUE(obj);
    // One byte over the limit is enough for a refusal. The next call uses the same connection and
    // must still work, so nothing of the refused message may disturb the stream.
    EXPECT_EQ(Call(obj, kEcho, std::string(kMaxPayloadBytes + 1, 'x')), kMessageTooLarge);
    std::string reply;
    EXPECT_EQ(Call(obj, kEcho, std::string(1 << 20, 'y'), &reply), S_OK);
    EXPECT_EQ(reply.size(), size_t{1} << 20);
    EXPECT_TRUE(peer.conn->alive());
}

}  // namespace
