/*
 * Gives BSD sockets a Windows Sockets face: failures stay in errno, and WSAGetLastError translates
 * them on demand through one table, which WSASetLastError reads in reverse. Because no separate
 * error value is kept, a call that alters errno between a failure and the query changes the
 * answer. The helpers return SOCKET_ERROR with errno set, and the timed connect is built on the
 * same poll loop as the readable and writable waits.
 */
#include "platform/socket/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

struct ErrnoMap {
    int err;
    int wsa;
};
// Row order matters for the reverse lookup, where the first row with a code wins: WSAEACCES
// becomes EACCES rather than EPERM, and WSAECONNRESET becomes ECONNRESET rather than EPIPE.
constexpr ErrnoMap kErrors[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},  // a non-blocking connect reports WSAEWOULDBLOCK on Windows
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {EHOSTDOWN, WSAEHOSTUNREACH},
};

int WaitFor(SOCKET s, short events, DWORD ms) {
    pollfd p{s, events, 0};
    // poll takes a signed int in which a negative value means no limit, so 0xFFFFFFFF maps to -1
    // and other values are capped at 2^30 ms (about 12 days); 0x80000000 uncapped would turn
    // negative and wait forever.
    int timeout = ms == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<DWORD>(ms, 1u << 30));
    for (;;) {
        int r = poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return SOCKET_ERROR;
        // poll reports a descriptor that is not open as a success with POLLNVAL, so it is turned
        // into EBADF here. POLLERR and POLLHUP count as ready, leaving the next socket call to
        // report the reason.
        if (r > 0 && (p.revents & POLLNVAL)) {
            errno = EBADF;
            return SOCKET_ERROR;
        }
        return r > 0 ? 1 : 0;
    }
}

}  // namespace

int WSAStartup(WORD, WSADATA* data) {
    std::signal(SIGPIPE, SIG_IGN);
    if (data) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = MAKEWORD(2, 2);
        data->wHighVersion = MAKEWORD(2, 2);
        std::strcpy(data->szDescription, "IPv4 sockets");
        std::strcpy(data->szSystemStatus, "Running");
    }
    return 0;
}

int WSACleanup() {
    return 0;
}

int closesocket(SOCKET s) {
    return ::close(s) == 0 ? 0 : SOCKET_ERROR;
}

int WSAGetLastError() {
    int e = errno;
    if (e == 0)
        return 0;
    for (const auto& m : kErrors)
        if (m.err == e)
            return m.wsa;
    // Codes that WSASetLastError stored untranslated, such as 10036, have no row and pass through;
    // other unlisted errno values become WSAEINVAL.
    return e >= 10000 ? e : WSAEINVAL;
}

void WSASetLastError(int code) {
    for (const auto& m : kErrors) {
        if (m.wsa == code) {
            errno = m.err;
            return;
        }
    }
    errno = code;
}

namespace tx::socket {

uint32_t DottedToAddress(const char* text) {
    return text ? inet_addr(text) : INADDR_NONE;
}

std::string AddressToDotted(uint32_t networkOrder) {
    in_addr a{};
    a.s_addr = networkOrder;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

bool MakeAddress(const char* dotted, uint16_t port, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr.s_addr = DottedToAddress(dotted);
    // "255.255.255.255" converts to the same value as a failure; it is a valid broadcast address.
    return out->sin_addr.s_addr != INADDR_NONE ||
           (dotted && std::strcmp(dotted, "255.255.255.255") == 0);
}

int SetTimeoutOption(SOCKET s, int option, DWORD ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // The microsecond part must stay below one second: 1500 ms gives 1 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : SOCKET_ERROR;
}

int SetFlagOption(SOCKET s, int level, int option, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(s, level, option, &v, sizeof v) == 0 ? 0 : SOCKET_ERROR;
}

int WaitReadable(SOCKET s, DWORD ms) {
    return WaitFor(s, POLLIN, ms);
}
int WaitWritable(SOCKET s, DWORD ms) {
    return WaitFor(s, POLLOUT, ms);
}

int ConnectWithTimeout(SOCKET s, const sockaddr_in& address, DWORD ms) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0)
        return SOCKET_ERROR;
    // Non-blocking mode lets connect return at once with EINPROGRESS, so that the wait can be
    // bounded by ms.
    if (fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0)
        return SOCKET_ERROR;
    int result = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            result = SOCKET_ERROR;
        } else {
            int r = WaitWritable(s, ms);
            if (r == 0) {
                errno = ETIMEDOUT;
                result = SOCKET_ERROR;
            } else if (r < 0) {
                result = SOCKET_ERROR;
            } else {
                int err = 0;
                socklen_t len = sizeof err;
                // A socket turns writable when the connect fails as well as when it succeeds;
                // SO_ERROR tells which.
                getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    errno = err;
                    result = SOCKET_ERROR;
                }
            }
        }
    }
    // Restoring the caller's flags may overwrite errno, which still has to reach WSAGetLastError.
    int saved = errno;
    fcntl(s, F_SETFL, flags);
    errno = saved;
    return result;
}

}  // namespace tx::socket
