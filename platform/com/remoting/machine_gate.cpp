/*
 * Holds accepted connections on one thread until their hello line has been judged, then hands each
 * over or turns it away. Add counts a socket and queues it under the mutex, then wakes the thread
 * through an eventfd. Run polls that eventfd and the waiting sockets; Take sends the challenge,
 * Read gathers the line, and Judge weighs penalty, proof and local user. A socket the thread has
 * taken gives its place back through Release, on admission or on closing. The destructor joins the
 * thread before it closes what was still queued.
 */
#include "platform/com/remoting/machine_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/com/remoting/workers.h"

namespace tx::remoting {

namespace {

constexpr HRESULT kRetryLater = static_cast<HRESULT>(0x8001010A);  // RPC_E_SERVERCALL_RETRYLATER
constexpr size_t kMaxLine = 512;
constexpr size_t kMaxRemembered = 4096;        // addresses with wrong proofs on record
constexpr int64_t kForgetMs = 10 * 60 * 1000;  // a quiet address starts afresh

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a guessed proof was right.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Turns 16 random bytes into 32 hex digits, high half first: 0xA7 becomes a7. An empty result
// means the random source failed, and Take then closes the connection.
std::string NewNonce() {
    uint8_t raw[16];
    if (::getrandom(raw, sizeof(raw), 0) != sizeof(raw))
        return {};
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : raw) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The result is the key for both the waiting count and the strikes. Peers on a Unix socket all get
// the key "local", so they share one limit and one penalty.
std::string PeerAddress(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET)
        return "local";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    return text;
}

// Best effort, never blocking: the peer may already be gone.
void SendNow(int fd, const std::string& text) {
    (void)!::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The cast lets %08X print the bits of a negative HRESULT: kRetryLater gives "ERR 8001010A".
std::string Refusal(HRESULT hr) {
    char text[32];
    std::snprintf(text, sizeof(text), "ERR %08X\n", static_cast<unsigned>(hr));
    return text;
}

}  // namespace

HRESULT CheckMachineHello(const std::string& line, const std::string& nonce,
                          const std::string& secret, MachineRequest* request) {
    // "HELLO <mode> <clsid> <proof>"
    if (line.rfind("HELLO ", 0) != 0)
        return E_INVALIDARG;
    // The search starts after "HELLO" and its space. In "HELLO list {X} p", a is 10 and b is 14,
    // so the mode is the four characters from 6 and the proof is everything after b.
    size_t a = line.find(' ', 6), b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos)
        return E_INVALIDARG;
    std::string mode = line.substr(6, a - 6);
    std::string clsid = line.substr(a + 1, b - a - 1);
    std::string proof = line.substr(b + 1);
    if ((mode != "list" && mode != "activate") || !GuidFromString(clsid, &request->clsid))
        return E_INVALIDARG;
    // The request is filled in before the proof is checked, so its contents count only when S_OK
    // is returned.
    request->list = mode == "list";
    if (!secret.empty() && !ConstantTimeEqual(proof, SecretProof(secret, nonce)))
        return E_ACCESSDENIED;
    return S_OK;
}

struct MachineGate::Impl {
    struct Waiting {
        int fd;
        std::string address;
        std::string nonce;
        std::string line;
        int64_t deadline;
    };
    struct Strikes {
        int failures = 0;
        int64_t until = 0;  // no hello is looked at before then
        int64_t last = 0;
    };

    GateSettings settings;
    Admit admit;
    int wake = -1;
    std::thread thread;

    std::mutex mutex;  // guards arrivals, perAddress, stopping
    std::vector<std::pair<int, std::string>> arrivals;
    std::unordered_map<std::string, size_t> perAddress;
    std::atomic<size_t> count{0};  // arrivals and waiting
    bool stopping = false;

    std::vector<Waiting> waiting;                      // gate thread only
    std::unordered_map<std::string, Strikes> strikes;  // gate thread only

    // Undoes the counting done in Add. It locks the mutex, which is not recursive, so callers must
    // not hold it. An address that falls to zero leaves the map.
    void Release(const std::string& address) {
        std::lock_guard lock(mutex);
        auto it = perAddress.find(address);
        if (it != perAddress.end() && --it->second == 0)
            perAddress.erase(it);
        --count;
    }

    void Close(Waiting& w) {
        ::close(w.fd);
        Release(w.address);
    }

    void Take(int fd, std::string address) {
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        // The deadline is set once, here; a hello that trickles in byte by byte does not extend
        // it.
        Waiting w{fd, std::move(address), NewNonce(), {}, NowMs() + settings.helloMs};
        std::string challenge = "TXENUM1 " + w.nonce + "\n";
        if (w.nonce.empty() ||
            ::send(fd, challenge.data(), challenge.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                static_cast<ssize_t>(challenge.size())) {
            Close(w);
            return;
        }
        waiting.push_back(std::move(w));
    }

    // Reads what arrived; true when the connection is done with (answered or closed).
    bool Read(Waiting& w) {
        char buffer[kMaxLine + 1];
        ssize_t n = ::recv(w.fd, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
        if (n <= 0) {
            Close(w);
            return true;
        }
        w.line.append(buffer, static_cast<size_t>(n));
        size_t end = w.line.find('\n');
        if (end == std::string::npos) {
            if (w.line.size() < kMaxLine)
                return false;
            Refuse(w, E_INVALIDARG);
            return true;
        }
        if (end + 1 != w.line.size()) {
            // A peer that follows the protocol waits for the answer before it sends more.
            Refuse(w, E_INVALIDARG);
            return true;
        }
        w.line.resize(end);
        MachineRequest request;
        HRESULT hr = Judge(w, &request);
        if (FAILED(hr)) {
            Refuse(w, hr);
            return true;
        }
        int flags = ::fcntl(w.fd, F_GETFL);
        ::fcntl(w.fd, F_SETFL, flags & ~O_NONBLOCK);
        // Gives the place back but leaves the socket open, because admit owns it from the next
        // line on; Close would pull it from under its new owner.
        Release(w.address);
        admit(w.fd, request);
        return true;
    }

    void Refuse(Waiting& w, HRESULT hr) {
        SendNow(w.fd, Refusal(hr));
        Close(w);
    }

    // The penalty is tested first, then the line and its proof, then the caller's user. Only a
    // wrong proof counts as a strike; a malformed line or a user who is not allowed does not.
    HRESULT Judge(const Waiting& w, MachineRequest* request) {
        int64_t now = NowMs();
        auto known = strikes.find(w.address);
        if (known != strikes.end() && known->second.until > now)
            return kRetryLater;  // the proof is not even looked at meanwhile
        HRESULT hr = CheckMachineHello(w.line, w.nonce, settings.secret, request);
        if (hr == E_ACCESSDENIED) {
            Strike(w.address, now);
            return hr;
        }
        if (FAILED(hr))
            return hr;
        if (IsLocalPeer(w.fd)) {
            uid_t uid = 0;
            if (!LocalPeerUser(w.fd, &uid)) {
                std::fprintf(stderr,
                             "opcenum: the user of a local caller cannot be told; "
                             "refused\n");
                return E_ACCESSDENIED;
            }
            if (!IsUserAllowed(uid, settings.access)) {
                std::fprintf(stderr, "opcenum: a local caller of user %u was refused\n",
                             static_cast<unsigned>(uid));
                return E_ACCESSDENIED;
            }
        } else if (settings.secret.empty()) {
            return E_ACCESSDENIED;  // a peer from elsewhere always proves the secret
        }
        // Admission wipes the record, so strikes count failures in a row. The iterator is still
        // valid because the path through Strike has already returned.
        if (known != strikes.end())
            strikes.erase(known);
        return S_OK;
    }

    void Strike(const std::string& address, int64_t now) {
        // When the table is full, entries not serving a penalty are dropped, even those still
        // within their free failures; addresses still waiting keep theirs.
        if (strikes.size() >= kMaxRemembered) {
            for (auto it = strikes.begin(); it != strikes.end();)
                it = it->second.until <= now ? strikes.erase(it) : std::next(it);
        }
        Strikes& s = strikes[address];
        if (now - s.last > kForgetMs)
            s = Strikes{};
        s.last = now;
        ++s.failures;
        // With the defaults the fourth failure costs 1000 ms, the fifth 2000 and the ninth 32000;
        // the tenth would cost 64000 and is held to 60000. The shift stops at 20 so that a long
        // run of failures cannot overflow.
        int over = s.failures - settings.freeFailures;
        if (over > 0) {
            int64_t wait = std::min<int64_t>(
                int64_t{settings.firstPenaltyMs} << std::min(over - 1, 20), settings.maxPenaltyMs);
            s.until = now + wait;
        }
        std::fprintf(stderr, "opcenum: a peer at %s gave a wrong proof (%d in a row)\n",
                     address.c_str(), s.failures);
    }

    void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            // Slot 0 is the eventfd, so waiting[i] is found at fds[i + 1].
            fds.assign(1, pollfd{wake, POLLIN, 0});
            int64_t now = NowMs(), next = now + 60000;
            for (const Waiting& w : waiting) {
                fds.push_back(pollfd{w.fd, POLLIN, 0});
                next = std::min(next, w.deadline);
            }
            int n =
                ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, next - now)));
            if (n < 0 && errno != EINTR)
                break;
            // Connections that were waiting when poll began, by position in fds.
            std::vector<Waiting> still;
            still.reserve(waiting.size());
            now = NowMs();
            for (size_t i = 0; i < waiting.size(); ++i) {
                Waiting& w = waiting[i];
                // After Read returns true the socket is closed or handed on, so the entry must not
                // be kept. Reading before the deadline test lets a hello that has already arrived
                // still count.
                if (n > 0 && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) && Read(w))
                    continue;
                if (now >= w.deadline) {
                    Close(w);  // too slow: a peer that follows the protocol answers at once
                    continue;
                }
                still.push_back(std::move(w));
            }
            waiting = std::move(still);
            // The eventfd is emptied before the queue is taken, so a socket added after the swap
            // leaves it readable and the next poll returns at once.
            if (n > 0 && (fds[0].revents & POLLIN)) {
                uint64_t ignored;
                (void)!::read(wake, &ignored, sizeof(ignored));
            }
            std::vector<std::pair<int, std::string>> arrived;
            {
                // The queue is swapped out so that Take runs without the lock; Take may reach
                // Release, which locks the same mutex.
                std::lock_guard lock(mutex);
                if (stopping)
                    break;
                arrived.swap(arrivals);
            }
            for (auto& [fd, address] : arrived)
                Take(fd, std::move(address));
        }
        for (Waiting& w : waiting)
            Close(w);
        waiting.clear();
    }
};

MachineGate::MachineGate(GateSettings settings, Admit admit) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->admit = std::move(admit);
    impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Run reads settings, admit and wake without a lock, so all three must be set before the
    // thread starts.
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl] { impl->Run(); });
}

MachineGate::~MachineGate() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof(one));
    // Once the thread has ended, the queue can be read without the lock and the eventfd closed.
    if (impl_->thread.joinable())
        impl_->thread.join();
    for (auto& [fd, address] : impl_->arrivals)
        ::close(fd);
    ::close(impl_->wake);
}

void MachineGate::Add(int fd) {
    std::string address = PeerAddress(fd);
    {
        std::lock_guard lock(impl_->mutex);
        // Indexing creates a zero entry for a new address; a refusal removes it again, so
        // turned-away peers leave nothing in the map.
        size_t& mine = impl_->perAddress[address];
        if (impl_->stopping || impl_->count >= impl_->settings.maxWaiting ||
            mine >= impl_->settings.maxWaitingPerAddress) {
            if (mine == 0)
                impl_->perAddress.erase(address);
            // Told, not kept: the peer may try again when the crowd has gone.
            SendNow(fd, Refusal(kRetryLater));
            ::close(fd);
            return;
        }
        ++mine;
        ++impl_->count;
        impl_->arrivals.emplace_back(fd, std::move(address));
    }
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof(one));
}

size_t MachineGate::waiting() const {
    return impl_->count.load();
}

}  // namespace tx::remoting
