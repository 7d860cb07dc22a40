// Remoting figures between two processes, over a Unix socket and over TCP loopback:
//   - round trip of a call without arguments (application thread -> worker -> back);
//   - throughput of callbacks carrying 1,000 VARIANTs (the server calls the client's sink),
//     one at a time and with several in flight;
// next to a plain socket ping-pong and a bulk transfer between the same two processes, with the
// ratios. TX_BENCH_QUICK=1 makes every measurement short.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/remoting/transport.h"
#include "platform/com/remoting/wire.h"

using namespace tx::remoting;
using Clock = std::chrono::steady_clock;

namespace {

// The servants and the handler below ignore the ids they are given, so these need not match a real
// interface; kIid serves for calls in both directions.
const Uuid kIid = {9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Uuid kClsid = {8, 8, 8, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr int kValues = 1000;

bool Quick() {
    return std::getenv("TX_BENCH_QUICK") != nullptr;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// 1,000 VARIANTs of mixed types, as a data change carries them.
OutMessage ValuesMessage() {
    // The layout is a 32-bit count, then for each value the VARIANT, a 16-bit word and a FILETIME.
    // Sink::Invoke reads in exactly this order, so both must change together. Every fourth value
    // is an integer and the others are doubles: 4 gives VT_I4 4, 5 gives VT_R8 2.5, so a message
    // holds 250 integers and 750 doubles.
    OutMessage m;
    Writer w(m);
    w.U32(kValues);
    for (int i = 0; i < kValues; ++i) {
        VARIANT v;
        VariantInit(&v);
        if (i % 4 == 0) {
            v.vt = VT_I4;
            v.lVal = i;
        } else {
            v.vt = VT_R8;
            v.dblVal = i * 0.5;
        }
        w.Variant(v);
        w.U16(0xC0);
        w.FileTime(FILETIME{static_cast<DWORD>(i), 1});
    }
    return m;
}

// The server object: method 0 does nothing; method 1 calls caps[0] n times with the values
// from `threads` threads at once, or one-way from one thread when `threads` is 0.
class BenchObject : public Servant {
public:
    HRESULT QueryInterface(const Uuid&) override { return S_OK; }
    const void* Identity() const override { return this; }
    // Returns only after the whole batch of callbacks is done, which lets the client time the
    // batch by timing this one call. Every method other than 0 is taken as the callback request.
    HRESULT Invoke(const Uuid&, uint16_t method, InMessage& in, OutMessage&) override {
        if (method == 0)
            return S_OK;
        Reader r(in);
        uint32_t count = r.U32();
        uint32_t threads = r.U32();
        // The sink must arrive as the first capability and as a remote reference; without it there
        // is nothing to call back.
        if (in.caps.empty() || !in.caps[0].remote)
            return E_INVALIDARG;
        auto sink = in.caps[0].remote;
        if (threads == 0) {
            // One-way: post them all, then one call that returns once the sink has run them
            // (calls to one object run in order).
            for (uint32_t i = 0; i < count; ++i) {
                // A new message is built for each callback here and in the threaded branch, so the
                // figures include marshalling the values.
                OutMessage m = ValuesMessage();
                HRESULT hr = sink->Post(kIid, 0, m);
                if (FAILED(hr))
                    return hr;
            }
            OutMessage flush;
            InMessage reply;
            return sink->Call(kIid, 1, flush, &reply);
        }
        // A shared ticket counter divides the calls among the threads. With count 50 and 8
        // threads, tickets 0 to 49 each make one call, and every thread stops at its first ticket
        // of 50 or more.
        std::atomic<uint32_t> next{0};
        std::atomic<HRESULT> result{S_OK};
        std::vector<std::thread> pool;
        for (uint32_t t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                while (next.fetch_add(1) < count) {
                    OutMessage m = ValuesMessage();
                    InMessage reply;
                    HRESULT hr = sink->Call(kIid, 0, m, &reply);
                    // A failed call does not stop the others. Success is never stored, so it
                    // cannot hide an earlier failure; of several failures the last one stored is
                    // returned.
                    if (FAILED(hr))
                        result = hr;
                }
            });
        // The threads use locals of this call by reference, so they must all be joined before
        // result is read and the function returns.
        for (auto& t : pool)
            t.join();
        return result;
    }
};

// Makes a new BenchObject for every activation, whatever class is asked for, and reports S_OK for
// each requested interface.
class Handler : public ActivationHandler {
public:
    HRESULT CreateInstance(const Uuid&, const std::vector<Uuid>& iids, OutCap* object,
                           std::vector<HRESULT>* results) override {
        object->local = std::make_shared<BenchObject>();
        results->assign(iids.size(), S_OK);
        return S_OK;
    }
    HRESULT GetClassObject(const Uuid&, OutCap*) override { return E_NOTIMPL; }
};

// The client's sink: unmarshals the values as a real sink would.
class Sink : public Servant {
public:
    HRESULT QueryInterface(const Uuid&) override { return S_OK; }
    const void* Identity() const override { return this; }
    HRESULT Invoke(const Uuid&, uint16_t method, InMessage& in, OutMessage&) override {
        if (method == 1)
            return S_OK;  // the flush after one-way calls
        Reader r(in);
        uint32_t n = r.U32();
        // Checking the reader on each pass ends the loop early when the message is shorter than
        // its count says; the call then returns E_FAIL.
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            VARIANT v;
            r.Variant(&v);
            r.U16();
            r.FileTime();
            // Frees whatever the unmarshalled value may own. The integers and doubles sent here
            // own nothing, but the step belongs to the cost of a real sink.
            VariantClear(&v);
        }
        received++;
        return r.ok() ? S_OK : E_FAIL;
    }
    std::atomic<int> received{0};
};

// Plain sockets: 'p' + ping-pong of one byte; 'b' + 8-byte length, then that many bytes,
// answered with one byte.
void RawServe(int fd) {
    char mode = 0;
    // The comma expression closes the socket and returns from a void function in one statement.
    if (::recv(fd, &mode, 1, MSG_WAITALL) != 1)
        return ::close(fd), void();
    if (mode == 'p') {
        char c;
        // The echo goes on until the client closes its end, when recv returns 0.
        while (::recv(fd, &c, 1, MSG_WAITALL) == 1)
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                break;
    } else {
        // The length travels in host byte order, which works because both ends are the same
        // program on the same machine.
        uint64_t total = 0;
        ::recv(fd, &total, 8, MSG_WAITALL);
        std::vector<char> buf(1 << 16);
        uint64_t got = 0;
        // recv may return any part of the stream, up to 64 KiB a time, so the bytes are added up
        // until the announced total is reached.
        while (got < total) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got += n;
        }
        // The answer follows the last byte, so the client's clock covers delivery to this process
        // and not just the copy into the socket buffers.
        char ack = 1;
        ::send(fd, &ack, 1, MSG_NOSIGNAL);
    }
    ::close(fd);
}

// Accepts on a detached thread and serves each connection on another one. Nobody joins them; they
// run until their sockets fail or the server process ends.
void RawListen(int fd) {
    std::thread([fd] {
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                return;
            // Without TCP_NODELAY small packets could be held back to be merged, which would
            // distort the ping-pong. On a Unix socket the option does not apply, and the result is
            // ignored.
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::thread(RawServe, c).detach();
        }
    }).detach();
}

int ListenRawUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is left out of the copy, so the path stays terminated;
    // a longer path would be cut. The old socket file is unlinked next because bind fails on an
    // existing path.
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ::unlink(path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 8);
    return fd;
}

int ListenRawTcp(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel chooses a free one; getsockname then reads it back for the
    // caller, converted to host order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 8);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Opens the client end for either transport; path is used only for Unix and port only for TCP. The
// caller closes the descriptor.
int ConnectRaw(bool tcp, const std::string& path, uint16_t port) {
    int fd;
    if (tcp) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    } else {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    return fd;
}

// The server process: RPC and raw listeners on both transports; prints the TCP ports.
int Serve(const std::string& dir) {
    HRESULT hr;
    auto handler = std::make_shared<Handler>();
    // Both RPC listeners are held in locals until the function returns, that is, for as long as
    // the client measures.
    auto unixRpc = ListenUnix(dir + "/rpc.sock", ServeWith(handler), &hr);
    auto tcpRpc = ListenTcp("127.0.0.1", 0, ServeWith(handler), &hr);
    RawListen(ListenRawUnix(dir + "/raw.sock"));
    uint16_t rawPort = 0;
    RawListen(ListenRawTcp(&rawPort));
    // This line is the start signal as well as the port list: it is printed after all four
    // listeners are set up, and the client waits for it. Standard output is a pipe here and
    // therefore buffered, so the flush is needed to send it.
    std::printf("%u %u\n", tcpRpc ? tcpRpc->port() : 0, rawPort);
    std::fflush(stdout);
    char c;
    // Blocks until end of file; bytes that arrive are ignored.
    while (::read(0, &c, 1) > 0) {
    }
    return 0;  // the client closed our standard input
}

// The zero defaults stand when no connection is made, and main prints a ratio of 0 instead of
// dividing by them.
struct Figures {
    double rpcRttUs = 0, rawRttUs = 0;
    double callbacksOneWay = 0, callbacksSerial = 0, callbacksParallel = 0;
    double callbackMBs = 0, rawBulkMBs = 0;
};

// Runs the four measurements one after another over one transport: RPC round trip, socket
// ping-pong, callbacks, bulk transfer. The raw and RPC figures thus come from the same pair of
// processes.
Figures Measure(bool tcp, const std::string& dir, uint16_t rpcPort, uint16_t rawPort) {
    Figures f;
    HRESULT hr;
    auto conn = tcp ? ConnectTcp("127.0.0.1", rpcPort, &hr) : ConnectUnix(dir + "/rpc.sock", &hr);
    if (!conn) {
        std::fprintf(stderr, "connect failed %08X\n", static_cast<unsigned>(hr));
        return f;
    }
    std::shared_ptr<RemoteObject> obj;
    std::vector<HRESULT> results;
    conn->CreateInstance(kClsid, {kIid}, &obj, &results);
    const int calls = Quick() ? 300 : 20000;
    // These calls are not timed; they let the connection and its threads settle before the clock
    // starts.
    for (int i = 0; i < 100; ++i) {
        OutMessage a;
        InMessage r;
        obj->Call(kIid, 0, a, &r);
    }
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
        OutMessage a;
        InMessage r;
        obj->Call(kIid, 0, a, &r);
    }
    // Seconds per call become microseconds: 20,000 calls in 1 s give 50 us.
    f.rpcRttUs = Seconds(Clock::now() - t0) / calls * 1e6;

    int raw = ConnectRaw(tcp, dir + "/raw.sock", rawPort);
    // The first byte selects the mode and is not echoed. Each later byte gets exactly one reply,
    // so sends and receives stay in step.
    char c = 'p';
    ::send(raw, &c, 1, 0);
    const int pings = Quick() ? 1000 : 50000;
    t0 = Clock::now();
    for (int i = 0; i < pings; ++i) {
        ::send(raw, &c, 1, 0);
        ::recv(raw, &c, 1, MSG_WAITALL);
    }
    f.rawRttUs = Seconds(Clock::now() - t0) / pings * 1e6;
    ::close(raw);

    auto sink = std::make_shared<Sink>();
    // Used both to turn callbacks per second into MB/s and as the chunk size of the bulk transfer,
    // so the two write pieces of equal size.
    size_t messageBytes = ValuesMessage().data.size();
    // Asks the server for count callbacks and returns their rate. The two numbers must be written
    // in the order BenchObject::Invoke reads them. The sink goes in as a local object and reaches
    // the server as a remote one.
    auto callbacks = [&](uint32_t count, uint32_t threads) {
        OutMessage a;
        Writer w(a);
        w.U32(count);
        w.U32(threads);
        a.caps.push_back(OutCap{sink, nullptr});
        InMessage r;
        auto start = Clock::now();
        obj->Call(kIid, 1, a, &r);
        return count / Seconds(Clock::now() - start);
    };
    const uint32_t n = Quick() ? 50 : 4000;
    // 0 threads selects one-way posts, 1 makes one call at a time, and 8 keeps up to eight calls
    // in flight.
    f.callbacksOneWay = callbacks(n, 0);
    f.callbacksSerial = callbacks(n, 1);
    f.callbacksParallel = callbacks(n, 8);
    // For example, 1,000 callbacks/s of 20,000 bytes would be 20 MB/s.
    f.callbackMBs = f.callbacksOneWay * messageBytes / 1e6;

    raw = ConnectRaw(tcp, dir + "/raw.sock", rawPort);
    c = 'b';
    // The total is a whole number of chunks, so the send loop announces and sends the same amount.
    uint64_t total = static_cast<uint64_t>(messageBytes) * (Quick() ? 500 : 50000);
    std::vector<char> chunk(messageBytes, 'x');
    t0 = Clock::now();
    ::send(raw, &c, 1, 0);
    ::send(raw, &total, 8, 0);
    for (uint64_t sent = 0; sent < total; sent += chunk.size())
        ::send(raw, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    ::recv(raw, &c, 1, MSG_WAITALL);
    f.rawBulkMBs = total / Seconds(Clock::now() - t0) / 1e6;
    ::close(raw);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // The program starts itself again with this option to become the server process.
    if (argc == 3 && std::string(argv[1]) == "--serve")
        return Serve(argv[2]);
    char tmpl[] = "/tmp/tx-remoting-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    // toChild becomes the server's standard input and serves only to tell it when to stop;
    // fromChild carries its line of ports back.
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
        return 1;
    pid_t pid = ::fork();
    // The child must close its copy of the write end of toChild: while it held one, its own
    // standard input would never reach end of file and it would not stop.
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::execl("/proc/self/exe", argv[0], "--serve", dir.c_str(), nullptr);
        // Reached only if exec fails. _exit leaves the parent's copied stdio buffers and exit
        // handlers alone; the parent then reads end of file and reports that the server did not
        // start.
        _exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent has closed its copy of the write end, so the read below returns 0 if the child
    // dies early. The zeroed buffer, read one byte short, stays a terminated string for sscanf.
    char line[64] = {};
    ssize_t n = ::read(fromChild[0], line, sizeof(line) - 1);
    unsigned rpcPort = 0, rawPort = 0;
    if (n <= 0 || std::sscanf(line, "%u %u", &rpcPort, &rawPort) != 2) {
        std::fprintf(stderr, "server did not start\n");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }
    const char* message = "1,000 VARIANTs";
    std::printf("%-6s %12s %12s %7s | %12s %12s %12s | %12s %12s %7s\n", "link", "call rtt us",
                "socket rtt", "ratio", "one-way/s", "2-way/s(1)", "2-way/s(8)", "one-way MB/s",
                "socket MB/s", "ratio");
    for (bool tcp : {false, true}) {
        Figures f =
            Measure(tcp, dir, static_cast<uint16_t>(rpcPort), static_cast<uint16_t>(rawPort));
        std::printf("%-6s %12.1f %12.1f %7.1f | %12.0f %12.0f %12.0f | %12.1f %12.1f %7.2f\n",
                    tcp ? "tcp" : "unix", f.rpcRttUs, f.rawRttUs,
                    f.rawRttUs > 0 ? f.rpcRttUs / f.rawRttUs : 0, f.callbacksOneWay,
                    f.callbacksSerial, f.callbacksParallel, f.callbackMBs, f.rawBulkMBs,
                    f.rawBulkMBs > 0 ? f.callbackMBs / f.rawBulkMBs : 0);
    }
    std::printf("(callbacks carry %s each; ratios: rpc / plain socket)\n", message);
    std::fflush(stdout);
    ::close(toChild[1]);  // the server ends when its standard input closes
    int status = 0;
    // Polls up to 100 times at 50 ms, so the server gets about 5 s to end by itself.
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the loop already reaped the child, waitpid returns -1 and this is skipped; 0 means that
    // it is still running and has to be killed. The sockets are removed afterwards, since rmdir
    // needs an empty directory.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::unlink((dir + "/rpc.sock").c_str());
    ::unlink((dir + "/raw.sock").c_str());
    ::rmdir(dir.c_str());
    return 0;
}
