/*
 * Reaches COM classes through a machine-wide service over TCP or through a local server's Unix
 * socket, starting the server process when nothing answers. On the TCP path a text handshake runs
 * first: the service sends a nonce, the client names the class and proves the shared secret with a
 * SHA-256 hash, and OK or an error code comes back. Connections that pass are cached per host and
 * class and then used for activation. For a process in the middle, a single background thread
 * copies bytes between pairs of sockets. It takes ownership of both descriptors.
 */
#include "platform/com/remoting/machine.h"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/com/remoting/com_remoting.h"
#include "platform/com/remoting/workers.h"
#include "platform/registry/registry.h"
#include "platform/types/codepage.h"

// Passed to the spawned service, which therefore inherits overrides such as TX_OPCENUM_PORT and
// TX_OPCENUM_SECRET set in this process.
extern char** environ;

namespace tx::remoting {

namespace {

// Holds the Path, Port and Secret values. All three are read from HKEY_LOCAL_MACHINE, and Secret
// is looked up in HKEY_CURRENT_USER first.
constexpr char16_t kSettingsKey[] = u"Software\\Tarvex\\opcenum";

// The published class of the OPC server list, which the service itself serves.
constexpr CLSID kServerListClsid = {
    0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

// ---- SHA-256 (FIPS 180-4), for the challenge proof ----

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1..31, because a shift by 32 is undefined; the calls here use 2 to 25.
uint32_t Rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Reads byte by byte so that nothing after the newline is consumed: those bytes belong to whatever
// reads the socket next. The newline is dropped. End of stream, an error, a receive timeout or 512
// bytes without a newline give false, so the longest accepted line has 511 characters.
bool ReadLine(int fd, std::string* line) {
    line->clear();
    char c;
    while (line->size() < 512) {
        if (::recv(fd, &c, 1, 0) != 1)
            return false;
        if (c == '\n')
            return true;
        *line += c;
    }
    return false;
}

// Makes a single send and counts a short one as failure. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Compares text and resolves nothing, so another address or alias of this machine counts as
// remote, and no service is started for it.
bool IsThisMachine(const std::string& host) {
    if (host == "127.0.0.1" || host == "localhost" || host == "::1" || host == ".")
        return true;
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname
    // truncates it.
    char name[256] = {};
    return ::gethostname(name, sizeof(name) - 1) == 0 && host == name;
}

// Order of preference: the environment variable, the registry value, then a program named opcenum
// in the folder of the running executable. For /opt/x/app the last gives /opt/x/opcenum.
std::string ServiceProgram() {
    if (const char* p = std::getenv("TX_OPCENUM_PATH"); p && *p)
        return p;
    std::u16string registered;
    if (RegGetString(HKEY_LOCAL_MACHINE, kSettingsKey, u"Path", &registered) == ERROR_SUCCESS &&
        !registered.empty())
        return WideToUtf8(registered);
    char exe[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = n > 0 ? std::string(exe, n) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/opcenum";
}

// True means the process was spawned, not that it listens yet; ConnectMachineService retries until
// it does.
bool StartService() {
    std::string program = ServiceProgram();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    // Someone has to wait for the child or it stays a zombie after it exits. The wait blocks for
    // the child's whole life, so it runs on the pool and not on the caller's thread.
    SubmitToPool([pid] { ::waitpid(pid, nullptr, 0); });
    return true;
}

std::mutex cacheMutex;
// Callers hold cacheMutex. The map is never destroyed, so threads still running at process exit
// can use it.
std::unordered_map<std::string, std::shared_ptr<Connection>>& Cache() {
    static auto* map = new std::unordered_map<std::string, std::shared_ptr<Connection>>;
    return *map;
}

}  // namespace

std::string Sha256Hex(const std::string& data) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string m = data;
    uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    // Padding: a 0x80 byte, zeros up to 56 modulo 64, then the bit length in 8 big-endian bytes.
    // "abc" becomes 3 + 1 + 52 + 8 = 64 bytes, one block. A 56-byte input has no room left for the
    // length, so it grows to 128 bytes, two blocks.
    m += static_cast<char>(0x80);
    while (m.size() % 64 != 56)
        m += '\0';
    for (int i = 7; i >= 0; --i)
        m += static_cast<char>((bits >> (i * 8)) & 0xFF);
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const uint8_t*>(m.data() + off + i * 4);
            // Words are big-endian whatever the host's byte order: bytes 61 62 63 80 give
            // 0x61626380.
            w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        }
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The eighth working variable is called k because h already names the running state.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t S1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
            uint32_t ch = (e & f) ^ (~e & g);
            uint32_t t1 = k + S1 + ch + kK[i] + w[i];
            uint32_t S0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
            uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            uint32_t t2 = S0 + maj;
            k = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += k;
    }
    uint8_t out[32];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            out[i * 4 + j] = static_cast<uint8_t>(h[i] >> (24 - j * 8));
    return Hex(out, 32);
}

// Lets the client show that it knows the secret without sending it. Secret "k" with nonce "42"
// hashes the text "k:42"; both ends must build exactly this string.
std::string SecretProof(const std::string& secret, const std::string& nonce) {
    return Sha256Hex(secret + ":" + nonce);
}

// A value outside 1..65535 is ignored and the next source is tried: TX_OPCENUM_PORT=70000 or a
// non-numeric text falls through to the registry, then to the default.
uint16_t MachineServicePort() {
    if (const char* p = std::getenv("TX_OPCENUM_PORT"); p && *p) {
        long v = std::atol(p);
        if (v > 0 && v < 65536)
            return static_cast<uint16_t>(v);
    }
    DWORD port = 0;
    if (RegGetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"Port", &port) == ERROR_SUCCESS &&
        port > 0 && port < 65536)
        return static_cast<uint16_t>(port);
    return kDefaultMachineServicePort;
}

// An empty user value falls through to the machine-wide one. An empty result means no secret is
// configured, and the handshake then sends "-" in place of a proof.
std::string MachineServiceSecret() {
    if (const char* s = std::getenv("TX_OPCENUM_SECRET"); s && *s)
        return s;
    std::u16string value;
    if (RegGetString(HKEY_CURRENT_USER, kSettingsKey, u"Secret", &value) == ERROR_SUCCESS &&
        !value.empty())
        return WideToUtf8(value);
    if (RegGetString(HKEY_LOCAL_MACHINE, kSettingsKey, u"Secret", &value) == ERROR_SUCCESS)
        return WideToUtf8(value);
    return {};
}

std::string MachineServicePidFile() {
    return RuntimeFolder() + "/opcenum.pid";
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero switches
// the timeouts off, which the relay thread relies on.
void SetSocketTimeouts(int fd, uint32_t ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Returns null on failure with the reason in hr. On a cache hit hr is left untouched, so callers
// must test the pointer and not hr.
std::shared_ptr<Connection> ConnectMachineService(const std::string& host, REFCLSID clsid,
                                                  HRESULT* hr) {
    bool list = IsEqualGUID(clsid, kServerListClsid);
    std::string key = host + " " + GuidToString(clsid);
    {
        // The lock is dropped before connecting, which can take as long as the activation timeout.
        // Two threads may therefore connect for the same key; the later one replaces the cache
        // entry, and the earlier caller keeps its own shared pointer.
        std::lock_guard lock(cacheMutex);
        auto it = Cache().find(key);
        if (it != Cache().end() && it->second->alive())
            return it->second;
    }
    std::string secret = MachineServiceSecret();
    // Captures locals by reference, so it must not outlive this call. It returns
    // RPC_S_SERVER_UNAVAILABLE when the exchange breaks off and another code when the service
    // refused, a difference the retry logic below depends on.
    Preamble hello = [&](int fd) -> HRESULT {
        std::string line;
        if (!ReadLine(fd, &line))
            return RPC_S_SERVER_UNAVAILABLE;
        if (line.rfind("ERR ", 0) == 0) {
            // Refused before the challenge (the service is crowded): a real answer.
            unsigned long code = std::strtoul(line.c_str() + 4, nullptr, 16);
            // "ERR 80070005" yields E_ACCESSDENIED; a code that is zero or unreadable becomes
            // E_FAIL, so a refusal does not turn into S_OK.
            return code ? static_cast<HRESULT>(code) : E_FAIL;
        }
        if (line.rfind("TXENUM1 ", 0) != 0)
            return RPC_S_SERVER_UNAVAILABLE;
        // The prefix "TXENUM1 " is 8 characters long; the rest of the line is the nonce.
        std::string nonce = line.substr(8);
        std::string proof = secret.empty() ? "-" : SecretProof(secret, nonce);
        if (!WriteAll(fd, std::string("HELLO ") + (list ? "list " : "activate ") +
                              GuidToString(clsid) + " " + proof + "\n"))
            return RPC_S_SERVER_UNAVAILABLE;
        if (!ReadLine(fd, &line))
            return RPC_S_SERVER_UNAVAILABLE;
        if (line == "OK")
            return S_OK;
        unsigned long code = 0;
        if (line.rfind("ERR ", 0) == 0)
            code = std::strtoul(line.c_str() + 4, nullptr, 16);
        return code ? static_cast<HRESULT>(code) : E_FAIL;
    };
    uint16_t port = MachineServicePort();
    auto conn = ConnectTcp(host, port, hr, hello, ClassTableHandler());
    // A refusal is final. Starting the service is tried just for this machine, and just when no
    // proper answer came.
    if (!conn && *hr == RPC_S_SERVER_UNAVAILABLE && IsThisMachine(host) && StartService()) {
        int64_t deadline = NowMs() + ActivationTimeoutMs();
        while (!conn && NowMs() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            conn = ConnectTcp(host, port, hr, hello, ClassTableHandler());
            if (!conn && *hr != RPC_S_SERVER_UNAVAILABLE)
                break;  // it answered: a real refusal
        }
    }
    if (conn) {
        std::lock_guard lock(cacheMutex);
        Cache()[key] = conn;
    }
    return conn;
}

HRESULT MachineActivate(const std::u16string& host, REFCLSID clsid, DWORD count,
                        MULTI_QI* results) {
    HRESULT hr = E_FAIL;
    auto conn = ConnectMachineService(WideToUtf8(host), clsid, &hr);
    if (!conn) {
        // COM callers may look at the entries and not at the return value, so the failure goes
        // into each of them.
        for (DWORD i = 0; i < count; ++i)
            results[i].hr = hr;
        return hr;
    }
    return CreateOnConnection(*conn, clsid, count, results);
}

// Writes the line that the client's handshake parses: OK for any success code, otherwise eight hex
// digits, as in "ERR 80070005".
void AnswerMachineHello(int fd, HRESULT hr) {
    char text[32];
    if (SUCCEEDED(hr))
        std::snprintf(text, sizeof(text), "OK\n");
    else
        std::snprintf(text, sizeof(text), "ERR %08X\n", static_cast<unsigned>(hr));
    WriteAll(fd, text);
}

// Returns a connected descriptor that the caller must close, or -1 with the reason in hr.
int ConnectLocalServer(REFCLSID clsid, HRESULT* hr) {
    std::string path = LocalServerSocket(clsid);
    auto attempt = [&]() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
            return fd;
        ::close(fd);
        return -1;
    };
    // A server that is already running is found here, so no second one is started.
    int fd = attempt();
    if (fd >= 0) {
        *hr = S_OK;
        return fd;
    }
    *hr = StartLocalServer(clsid);
    if (FAILED(*hr))
        return -1;
    int64_t deadline = NowMs() + ActivationTimeoutMs();
    // The started server needs time before its socket accepts connections, so connecting is
    // retried every 25 ms. Running out of time gives CO_E_SERVER_EXEC_FAILURE.
    while (fd < 0 && NowMs() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        fd = attempt();
    }
    *hr = fd >= 0 ? S_OK : CO_E_SERVER_EXEC_FAILURE;
    return fd;
}

namespace {

// Every relayed pair of sockets, served by one thread: each direction holds at most one buffer
// of bytes, and its source is not read again until the destination took them.
class Relays {
public:
    static Relays& Get() {
        static auto* relays = new Relays;  // lives until exit, like its thread
        return *relays;
    }

    // Thread-safe. True hands both descriptors to the relay thread; false means the thread could
    // not be started and they remain the caller's. started_ then stays false, so the next call
    // tries again.
    bool Add(int a, int b) {
        {
            std::lock_guard lock(mutex_);
            if (!started_) {
                try {
                    std::thread([this] { Run(); }).detach();
                } catch (const std::system_error&) {
                    return false;
                }
                started_ = true;
            }
            arrivals_.push_back({a, b});
        }
        // Wakes the poll, which otherwise waits without limit. The pair is queued before this
        // write, so the woken thread finds it. Several writes add up to one wake that takes all
        // queued pairs.
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof(one));
        return true;
    }

private:
    // buffer[sent, size) is still to be delivered; size 0 means empty and ready for reading. With
    // 10000 bytes read and 4000 accepted, sent is 4000 and the next send offers the remaining
    // 6000.
    struct Direction {
        int from, to;
        std::vector<char> buffer = std::vector<char>(64 * 1024);
        size_t size = 0, sent = 0;
    };
    // Both directions share the same two descriptors with the ends swapped, so Close goes through
    // one direction and closes each descriptor once.
    struct Pair {
        Direction there, back;
    };

    Relays() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    static void Close(Pair& p) {
        ::shutdown(p.there.from, SHUT_RDWR);
        ::shutdown(p.there.to, SHUT_RDWR);
        ::close(p.there.from);
        ::close(p.there.to);
    }

    // Moves what it can; false when either side has ended.
    static bool Step(Direction& d, short fromEvents, short toEvents) {
        if (d.size == 0 && (fromEvents & (POLLIN | POLLHUP | POLLERR))) {
            // Passes no flag against blocking: it relies on Run having made the socket
            // non-blocking. A blocking read here would stall every other pair.
            ssize_t n = ::recv(d.from, d.buffer.data(), d.buffer.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            d.size = n > 0 ? static_cast<size_t>(n) : 0;
            d.sent = 0;
        }
        // Bytes just read are offered at once, without waiting for a POLLOUT; if the destination
        // is full, they stay buffered and the next poll asks for it.
        if (d.size > 0 && (toEvents & (POLLOUT | POLLHUP | POLLERR) || fromEvents)) {
            ssize_t m = ::send(d.to, d.buffer.data() + d.sent, d.size - d.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (m < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (m > 0 && (d.sent += static_cast<size_t>(m)) == d.size)
                d.size = d.sent = 0;
        }
        return true;
    }

    void Run() {
        std::vector<std::unique_ptr<Pair>> pairs;
        std::vector<pollfd> fds;
        for (;;) {
            // Entry 0 is the wake descriptor and pair i occupies entries 1 + 2i and 2 + 2i, so
            // pair 2 is at 5 and 6. New pairs join after the events are handled, which keeps these
            // indexes matched to pairs.
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            for (auto& p : pairs) {
                // Per pair: a, b; each polled for reading while its outgoing buffer is empty
                // and for writing while the buffer towards it holds bytes.
                short a = (p->there.size == 0 ? POLLIN : 0) | (p->back.size ? POLLOUT : 0);
                short b = (p->back.size == 0 ? POLLIN : 0) | (p->there.size ? POLLOUT : 0);
                fds.push_back(pollfd{p->there.from, a, 0});
                fds.push_back(pollfd{p->there.to, b, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            std::vector<std::unique_ptr<Pair>> open;
            for (size_t i = 0; i < pairs.size(); ++i) {
                short a = fds[1 + 2 * i].revents, b = fds[2 + 2 * i].revents;
                Pair& p = *pairs[i];
                if (!Step(p.there, a, b) || !Step(p.back, b, a)) {
                    Close(p);
                    continue;
                }
                open.push_back(std::move(pairs[i]));
            }
            pairs = std::move(open);
            // The counter is cleared before the queue is taken. In the reverse order, a pair
            // queued in between would lose its wake and wait until some other socket had activity.
            if (fds[0].revents & POLLIN) {
                uint64_t ignored;
                (void)!::read(wake_, &ignored, sizeof(ignored));
            }
            std::vector<std::pair<int, int>> arrived;
            {
                std::lock_guard lock(mutex_);
                arrived.swap(arrivals_);
            }
            for (auto [a, b] : arrived) {
                for (int fd : {a, b}) {
                    // Clears timeouts left from the handshake; an idle relayed connection is
                    // normal.
                    SetSocketTimeouts(fd, 0);
                    int on = 1;
                    ::ioctl(fd, FIONBIO, &on);  // (fcntl.h would clash with the COM names)
                }
                auto p = std::make_unique<Pair>();
                p->there.from = p->back.to = a;
                p->there.to = p->back.from = b;
                pairs.push_back(std::move(p));
            }
        }
    }

    int wake_;
    // Guards started_ and arrivals_. The active pairs are local to Run and need no lock.
    std::mutex mutex_;
    bool started_ = false;
    std::vector<std::pair<int, int>> arrivals_;
};

}  // namespace

// Takes ownership of both descriptors in either case and returns without waiting for the transfer;
// the caller must not use or close them afterwards.
void Relay(int a, int b) {
    if (Relays::Get().Add(a, b))
        return;
    ::close(a);
    ::close(b);
}

}  // namespace tx::remoting
