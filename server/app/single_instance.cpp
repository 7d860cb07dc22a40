/*
 * Uses a non-blocking flock on a file in a per-user folder to decide which process holds a name,
 * and a Unix socket beside it to let a later start wake the holder. The constructor takes the lock
 * before it touches the socket file, so only the lock's owner replaces that file. The holder then
 * runs Listen on its own thread, while a later start keeps just the paths, with which HandOver
 * connects, sends the request and waits for the reply. The destructor ends the thread through a
 * pipe before it closes any descriptor, and closes the lock last.
 */
#include "server/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr char kRequest[] = "activate";
constexpr char kReply[] = "ok";

bool PrivateFolder(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (mkdir(path.c_str(), 0700) != 0)
            return false;
        if (lstat(path.c_str(), &st) != 0)
            return false;
    }
    // A symbolic link fails here, because lstat reports the link itself. Mode 0700 passes; 0750
    // does not, since 0750 & 0077 leaves 0050.
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0077) == 0;
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, so a zero byte from the memset always
    // ends the copied path.
    if (path.size() >= sizeof(addr->sun_path))
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

}  // namespace

std::string SingleInstance::RuntimeFolder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) {
        struct stat st {};
        if (stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
            return xdg;
    }
    std::string path = "/tmp/tarvex-" + std::to_string(getuid());
    return PrivateFolder(path) ? path : std::string();
}

SingleInstance::SingleInstance(const std::string& name, std::function<void()> onActivate)
    : onActivate_(std::move(onActivate)) {
    std::string folder = RuntimeFolder();
    if (folder.empty())
        return;
    lockPath_ = folder + "/" + name + ".lock";
    socketPath_ = folder + "/" + name + ".sock";
    int fd = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is read before close can change it. Only EWOULDBLOCK means another holder; after
        // other errors IsFirst() and HeldByOther() are both false.
        heldByOther_ = errno == EWOULDBLOCK;
        close(fd);
        return;
    }
    lockFd_ = fd;
    // The lock is ours, so a socket file left by a process that died is stale.
    unlink(socketPath_.c_str());
    sockaddr_un addr;
    if (!FillAddress(socketPath_, &addr))
        return;
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return;
    // bind creates the socket file with the rights the umask leaves. The mask belongs to the whole
    // process, so it is put back at once.
    mode_t old = umask(0077);
    int bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    umask(old);
    if (bound != 0 || listen(listenFd_, 4) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return;
    }
    listener_ = std::thread([this] { Listen(); });
}

SingleInstance::~SingleInstance() {
    if (listener_.joinable()) {
        // The byte makes stopPipe_[0] readable and wakes the poll in Listen. The descriptors stay
        // open until the join because the thread still uses them.
        char c = 'q';
        (void)!write(stopPipe_[1], &c, 1);
        listener_.join();
    }
    for (int fd : stopPipe_) {
        if (fd >= 0)
            close(fd);
    }
    if (listenFd_ >= 0) {
        close(listenFd_);
        // The lock is still held here, so this cannot remove the socket of a successor.
        unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0)
        close(lockFd_);
}

void SingleInstance::Listen() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int peer = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        ucred cred{};
        socklen_t len = sizeof(cred);
        bool sameUser =
            getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
        char buf[16] = {};
        pollfd in{peer, POLLIN, 0};
        ssize_t n = 0;
        // For a peer of another user, or one silent for a second, n stays 0 and the connection is
        // closed without a reply.
        if (sameUser && poll(&in, 1, 1000) > 0)
            n = read(peer, buf, sizeof(buf) - 1);
        if (n == static_cast<ssize_t>(sizeof(kRequest) - 1) &&
            std::memcmp(buf, kRequest, sizeof(kRequest) - 1) == 0) {
            // The callback runs before the reply, so "ok" tells the other process that it has
            // returned.
            if (onActivate_)
                onActivate_();
            (void)!send(peer, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
        }
        close(peer);
    }
}

bool SingleInstance::HandOver(int timeoutMs) const {
    if (socketPath_.empty())
        return false;
    sockaddr_un addr;
    if (!FillAddress(socketPath_, &addr))
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The holder may still be setting up its socket: retry until the deadline.
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            bool ok = send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(sizeof(kRequest) - 1);
            char buf[4] = {};
            pollfd in{fd, POLLIN, 0};
            ok = ok && poll(&in, 1, timeoutMs) > 0 && read(fd, buf, sizeof(buf)) == 2 &&
                 std::memcmp(buf, kReply, 2) == 0;
            close(fd);
            return ok;
        }
        close(fd);
        // The deadline is tested after an attempt, so even a timeout of 0 tries once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
