// Bounded I/O on the connected stream socket of a network driver, and the RTU master's port
// over it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>

#include "plugins/modbustcp/modbus_tcp.h"

namespace modbustcp {
namespace {

// Milliseconds to the deadline, rounded up, so that a wait never ends before it.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` until the deadline; false on time-out. A socket error or hang-up counts
// as ready, so that the following call reports it.
bool WaitFor(int socket, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{socket, events, 0};
        const int n = ::poll(&p, 1, RemainingMs(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

DWORD SocketTimeoutMs(int socket) {
    timeval tv{};
    socklen_t size = sizeof tv;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &size) != 0 ||
        (tv.tv_sec == 0 && tv.tv_usec == 0)) {
        return kDefaultTimeoutMs;
    }
    const uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    return static_cast<DWORD>(ms > 600000 ? 600000 : ms);
}

bool StreamSocket::Send(const BYTE* data, DWORD size) {
    const Clock::time_point deadline = Deadline();
    DWORD sent = 0;
    while (sent < size) {
        // Never a signal for a peer that went away: the send fails and the link is lost.
        const ssize_t n = ::send(socket_, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(socket_, POLLOUT, deadline)) {
                return false;
            }
            continue;
        }
        lost_ = true;
        return false;
    }
    return true;
}

DWORD StreamSocket::Receive(BYTE* data, DWORD size, Clock::time_point deadline) {
    if (lost_ || size == 0) {
        return 0;
    }
    for (;;) {
        // An answer to a request just sent is rarely there yet: wait first, then read.
        if (quickAck_) {
            // Acknowledge at once, so that a server that holds back small segments until its
            // previous one is acknowledged sends the next answer without delay.
            const int one = 1;
            ::setsockopt(socket_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        if (!WaitFor(socket_, POLLIN, deadline)) {
            return 0;
        }
        const ssize_t n = ::recv(socket_, data, size, MSG_DONTWAIT);
        if (n > 0) {
            return static_cast<DWORD>(n);
        }
        if (n == 0) {
            lost_ = true;  // the peer closed the connection
            return 0;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            lost_ = true;
            return 0;
        }
    }
}

DWORD StreamSocket::Waiting() const {
    int count = 0;
    return ::ioctl(socket_, FIONREAD, &count) == 0 && count > 0 ? static_cast<DWORD>(count) : 0;
}

void StreamSocket::Discard() {
    BYTE scratch[512];
    while (!lost_ && Waiting() > 0 && Receive(scratch, sizeof scratch, Clock::now()) > 0) {
    }
}

void Connection::Attach(int socket) {
    struct stat st {};
    const uint64_t id = ::fstat(socket, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
    if (id == socketId && id != 0) {
        return;
    }
    socketId = id;
    pendingLength = 0;
    broken = false;
    lineSuspect = true;
}

RtuStreamPort::RtuStreamPort(Connection& connection, StreamSocket& socket)
    : connection_(connection), socket_(socket) {
    lineSuspect = connection.lineSuspect;
}

bool RtuStreamPort::Write(const BYTE* data, DWORD size, DWORD* written) {
    *written = 0;
    if (!socket_.Send(data, size)) {
        return false;
    }
    *written = size;
    return true;
}

bool RtuStreamPort::Read(BYTE* data, DWORD size, DWORD* read) {
    *read = socket_.Receive(data, size, socket_.Deadline());
    return !socket_.Lost();
}

}  // namespace modbustcp
