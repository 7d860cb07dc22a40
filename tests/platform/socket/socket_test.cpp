/*
 * Checks the Winsock-style socket layer over loopback, from address conversion to stream and
 * datagram traffic and the error codes that callers see. The fixture starts the layer for each
 * test and closes the sockets in its list afterwards. Servers bind to port 0 and read back the
 * port chosen by the system, so no fixed port has to be free. Both ends live in one thread, so
 * receives are preceded by a bounded wait or limited by a time-out.
 */
#include "platform/socket/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace {

using tx::socket::MakeAddress;

// Sockets are closed in TearDown even when an assertion ends a test early. A test that closes one
// itself must also take it out of open_, since the system may give the same number to a later
// socket.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0); }
    void TearDown() override {
        for (SOCKET s : open_)
            closesocket(s);
    }
    SOCKET Make(int type, int proto) {
        SOCKET s = ::socket(AF_INET, type, proto);
        if (s != INVALID_SOCKET)
            open_.push_back(s);
        return s;
    }
    // A listening loopback socket on a port chosen by the system.
    SOCKET Listener(sockaddr_in* addr) {
        SOCKET l = Make(SOCK_STREAM, IPPROTO_TCP);
        EXPECT_TRUE(MakeAddress("127.0.0.1", 0, addr));
        EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(addr), sizeof *addr), 0);
        // The structure still holds port 0 after the bind. This call replaces it with the real
        // port, so the caller can connect to the address it gets back.
        socklen_t len = sizeof *addr;
        EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(addr), &len), 0);
        EXPECT_EQ(listen(l, 4), 0);
        return l;
    }
    WSADATA wsa{};
    std::vector<SOCKET> open_;
};

TEST(Dotted, StandardConversion) {
    struct Case {
        const char* text;
        const char* back;  // nullptr: not an address
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"192.168.0.102", "192.168.0.102"},
                 {"0.0.0.0", "0.0.0.0"},     {"10.1", "10.0.0.1"},
                 {"256.1.1.1", nullptr},     {"1.2.3.4.5", nullptr},
                 {"plc.local", nullptr},     {"", nullptr}};
    // Short forms follow the classic rule that the last part fills the remaining bytes, so "10.1"
    // becomes 10.0.0.1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t a = tx::socket::DottedToAddress(c.text);
        if (c.back) {
            ASSERT_NE(a, INADDR_NONE);
            EXPECT_EQ(tx::socket::AddressToDotted(a), c.back);
        } else {
            EXPECT_EQ(a, INADDR_NONE);
        }
    }
    sockaddr_in sa;
    ASSERT_TRUE(MakeAddress("127.0.0.1", 502, &sa));
    EXPECT_EQ(sizeof sa, 16u);
    EXPECT_EQ(sa.sin_family, AF_INET);
    // The port is stored in network byte order: 502 is 0x01F6, so the bytes in memory are 01 F6.
    EXPECT_EQ(sa.sin_port, htons(502));
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x7F000001u);
    // This address has the same 32-bit value as INADDR_NONE, so the conversion result alone cannot
    // tell it from a failure. MakeAddress must accept it all the same.
    EXPECT_TRUE(MakeAddress("255.255.255.255", 1, &sa));
    EXPECT_FALSE(MakeAddress("nonsense", 1, &sa));
}

TEST_F(SocketTest, StreamConnectSendReceive) {
    EXPECT_EQ(wsa.wVersion, MAKEWORD(2, 2));
    sockaddr_in addr;
    SOCKET l = Listener(&addr);
    SOCKET c = Make(SOCK_STREAM, IPPROTO_TCP);
    // The connection completes in the listener's queue, so connecting before accept works within
    // one thread.
    ASSERT_EQ(tx::socket::ConnectWithTimeout(c, addr, 5000), 0) << WSAGetLastError();
    SOCKET a = accept(l, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    // Accepted sockets do not come from Make and have to be added to the list by hand.
    open_.push_back(a);
    ASSERT_EQ(tx::socket::SetFlagOption(c, IPPROTO_TCP, TCP_NODELAY, true), 0);

    const char req[] = "\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x02";
    // The data starts with a zero byte, so its length of 12 is given explicitly.
    ASSERT_EQ(send(c, req, 12, 0), 12);
    char buf[64];
    ASSERT_EQ(tx::socket::WaitReadable(a, 5000), 1);
    ASSERT_EQ(recv(a, buf, sizeof buf, 0), 12);
    EXPECT_EQ(std::memcmp(buf, req, 12), 0);

    // A receive time-out given in milliseconds ends a read that gets nothing.
    ASSERT_EQ(tx::socket::SetTimeoutOption(c, SO_RCVTIMEO, 200), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    // The lower bound leaves 50 ms of slack below the 200 ms that were set.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    // Sending after the peer has gone is an error, not the end of the process.
    closesocket(a);
    // The accepted socket was the last one added, so this removes exactly that entry.
    open_.pop_back();
    int r = 0;
    // The first send may still succeed, because the reset from the closed side arrives only
    // afterwards. Sending is repeated until the error shows, at most 50 times.
    for (int i = 0; i < 50 && r != SOCKET_ERROR; ++i)
        r = send(c, req, 12, 0);
    EXPECT_EQ(r, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(SocketTest, ConnectToClosedPortIsRefused) {
    sockaddr_in addr;
    SOCKET l = Listener(&addr);
    // The port was in use a moment ago and now has no listener, which makes a refusal the expected
    // answer.
    closesocket(l);
    open_.erase(std::find(open_.begin(), open_.end(), l));
    SOCKET c = Make(SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    // A new socket is used because the state of one whose connect failed is not dependable.
    SOCKET c2 = Make(SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(tx::socket::ConnectWithTimeout(c2, addr, 5000), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    EXPECT_EQ(closesocket(-5), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEBADF);
}

TEST_F(SocketTest, DatagramSendToAndReceiveFrom) {
    SOCKET server = Make(SOCK_DGRAM, IPPROTO_UDP);
    SOCKET client = Make(SOCK_DGRAM, IPPROTO_UDP);
    // The option must be set before the bind, as it affects the address check made there.
    ASSERT_EQ(tx::socket::SetFlagOption(server, SOL_SOCKET, SO_REUSEADDR, true), 0);
    ASSERT_EQ(tx::socket::SetFlagOption(client, SOL_SOCKET, SO_REUSEADDR, true), 0);
    sockaddr_in addr;
    ASSERT_TRUE(MakeAddress("127.0.0.1", 0, &addr));
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    // The client is neither bound nor connected: it sends to the device's address.
    ASSERT_EQ(sendto(client, "ping", 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 4);
    ASSERT_EQ(tx::socket::WaitReadable(server, 5000), 1);
    char buf[16];
    sockaddr_in from;
    // The length is both input and output, so it has to be the full size again before each such
    // call.
    len = sizeof from;
    ASSERT_EQ(recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(tx::socket::AddressToDotted(from.sin_addr.s_addr), "127.0.0.1");
    // The first send gave the client a port of its own, and from now holds it, so the reply finds
    // its way back.
    ASSERT_EQ(sendto(server, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len), 4);
    ASSERT_EQ(tx::socket::WaitReadable(client, 5000), 1);
    ASSERT_EQ(recv(client, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    // The only datagram has been read, so the wait runs out after 50 ms and returns 0, not an
    // error.
    EXPECT_EQ(tx::socket::WaitReadable(client, 50), 0);
}

}  // namespace
