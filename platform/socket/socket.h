// IPv4 sockets with the Windows Sockets names. A SOCKET is the file descriptor, so the BSD calls
// (socket, connect, send, recv, sendto, recvfrom, setsockopt, shutdown, inet_addr) are used as
// they are, with struct sockaddr_in (16 bytes) as on Windows. What differs is wrapped here:
// closesocket, the WSA error codes of the last failure, time-out options given in milliseconds,
// and SIGPIPE: WSAStartup ignores it, so that sending on a connection the peer closed is an
// error result (WSAECONNRESET) instead of the end of the process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/types/wintypes.h"

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

constexpr int SD_RECEIVE = SHUT_RD;
constexpr int SD_SEND = SHUT_WR;
constexpr int SD_BOTH = SHUT_RDWR;

constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSANOTINITIALISED = 10093;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

#ifndef MAKEWORD
#define MAKEWORD(lo, hi) \
    (static_cast<WORD>(static_cast<BYTE>(lo) | (static_cast<WORD>(static_cast<BYTE>(hi)) << 8)))
#endif

// Fills data (may be null) with version 2.2 and ignores SIGPIPE for the process. Returns 0.
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
int closesocket(SOCKET s);
// The WSA code of the calling thread's last socket failure (from errno).
int WSAGetLastError();
void WSASetLastError(int code);

namespace tx::socket {

// The standard dotted-decimal conversion (inet_addr): INADDR_NONE for text that is no address.
// Returns the address in network order.
uint32_t DottedToAddress(const char* text);
// "a.b.c.d" of an address in network order.
std::string AddressToDotted(uint32_t networkOrder);
// An IPv4 socket address from dotted text and a port in host order; false for a bad address.
bool MakeAddress(const char* dotted, uint16_t port, sockaddr_in* out);
// SO_RCVTIMEO / SO_SNDTIMEO in milliseconds, as Windows takes them (0: no time-out).
int SetTimeoutOption(SOCKET s, int option, DWORD ms);
// SO_REUSEADDR, SO_BROADCAST, SO_KEEPALIVE or TCP_NODELAY on or off.
int SetFlagOption(SOCKET s, int level, int option, bool on);
// Waits until s is readable (or writable) for at most ms; 1 ready, 0 time-out, SOCKET_ERROR.
int WaitReadable(SOCKET s, DWORD ms);
int WaitWritable(SOCKET s, DWORD ms);
// A TCP connect bounded in time; 0 or SOCKET_ERROR (WSAETIMEDOUT when the time ran out).
int ConnectWithTimeout(SOCKET s, const sockaddr_in& address, DWORD ms);

}  // namespace tx::socket
