// Serial links on pseudo-terminals and network links on loopback sockets.
#include "server/io/ports.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "tests/support/test_support.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Serial links

TEST(SerialLinkTest, PortNamesAndReadIntervals) {
    // Without the flag, the name comes from the zero-based third argument plus one, so 2 gives
    // COM3: and the 10 leaves no trace. With the flag set, the second argument is the port number
    // and the name takes the device-path form without a colon.
    EXPECT_EQ(SerialPortName(FALSE, 10, 0), "COM1:");
    EXPECT_EQ(SerialPortName(FALSE, 10, 2), "COM3:");
    EXPECT_EQ(SerialPortName(FALSE, 10, 8), "COM9:");
    EXPECT_EQ(SerialPortName(TRUE, 12, 2), "\\\\.\\COM12");
    EXPECT_EQ(SerialPortName(TRUE, 10, 0), "\\\\.\\COM10");

    struct {
        // The expected intervals equal 35000 / baud rounded to the nearest whole millisecond:
        // 35000 / 9600 = 3.65 gives 4, 35000 / 1200 = 29.17 gives 29, and 35000 / 115200 = 0.30
        // gives 0.
        DWORD baud, interval;
    } cases[] = {{9600, 4}, {115200, 0}, {19200, 2}, {1200, 29}, {4800, 7}, {38400, 1}};
    for (auto c : cases)
        EXPECT_EQ(ReadIntervalTimeout(c.baud), c.interval) << c.baud;

    SerialLink link;
    // The link's TimeOut becomes the constant part of the read timeout, and the interval of 4
    // follows from the default 9600 baud. A write of n bytes may take 2000 * n + 60 ms, so 8 bytes
    // get 16060 ms.
    link.TimeOut = 250;
    COMMTIMEOUTS t = LinkTimeouts(link);
    EXPECT_EQ(t.ReadIntervalTimeout, 4u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 250u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 2000u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 60u);
}

TEST(SerialLinkTest, LineSettingsSetExactlyTheFlagsOfTheFlowControl) {
    for (DWORD flow : {0u, 1u}) {
        for (WORD parity : {0, 2}) {
            DCB dcb;
            // With all bits set beforehand, a flag that ApplyLineSettings forgets to clear stays 1
            // and fails one of the zero checks below. A zeroed structure would hide that.
            std::memset(&dcb, 0xFF, sizeof dcb);  // every flag on before
            SerialLink link;
            link.BaudRate = 19200;
            link.DataBit = 7;
            link.Parity = parity;
            link.StopBit = 2;
            link.FlowControl = flow;
            ApplyLineSettings(dcb, link);
            EXPECT_EQ(dcb.BaudRate, 19200u);
            EXPECT_EQ(dcb.ByteSize, 7);
            EXPECT_EQ(dcb.Parity, parity);
            EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
            EXPECT_EQ(dcb.fBinary, 1u);
            // Parity checking is on just when a parity is chosen: parity 0 leaves the flag off,
            // parity 2 sets it.
            EXPECT_EQ(dcb.fParity, parity ? 1u : 0u);
            EXPECT_EQ(dcb.fOutxCtsFlow, flow);
            EXPECT_EQ(dcb.fRtsControl, flow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE);
            EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
            EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_DISABLE);
            EXPECT_EQ(dcb.fDsrSensitivity, 0u);
            EXPECT_EQ(dcb.fTXContinueOnXoff, 0u);
            // The flags are combined with OR, so a single one left on is enough to fail the check.
            EXPECT_EQ(dcb.fOutX | dcb.fInX | dcb.fErrorChar | dcb.fNull | dcb.fAbortOnError, 0u);
        }
    }
}

// Backs the COM names with one end of a pseudo-terminal pair, so that the real open, configure and
// close calls run without serial hardware.
class PtyLinkTest : public ::testing::Test {
protected:
    // The value name is the bare form, such as COM3, although the links open "COM3:" or the
    // device-path form; the lookup has to reduce both to this key. Copying char by char into
    // UTF-16 is right for ASCII text only.
    void Map(int port, const std::string& device) {
        std::string name = "COM" + std::to_string(port);
        ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts",
                               std::u16string(name.begin(), name.end()),
                               std::u16string(device.begin(), device.end())),
                  ERROR_SUCCESS);
    }
    tx::test::TempRegistry registry_;
    tx::test::PtyPair pty_;
};

TEST_F(PtyLinkTest, OpensBothNameFormsAppliesSettingsAndReconfiguresAfterReuse) {
    ASSERT_TRUE(pty_.ok());
    for (auto [moreThan10, number] : {std::pair<BOOL, DWORD>{FALSE, 3}, {TRUE, 12}}) {
        Map(static_cast<int>(number), pty_.a());
        SerialLink link;
        link.Block.MoreThan10 = moreThan10;
        // Number 3 is stored as Ports = 2 beside an unused ComNum of 10, and number 12 as ComNum =
        // 12 beside an unused Ports of 0. SerialPortName turns these into the two name forms.
        link.Block.ComNum = moreThan10 ? number : 10;
        link.Block.Ports = moreThan10 ? 0 : number - 1;
        link.PortName = SerialPortName(link.Block.MoreThan10, link.Block.ComNum, link.Block.Ports);
        link.TimeOut = 120;
        ASSERT_TRUE(OpenSerial(link)) << link.PortName;
        ASSERT_NE(link.Block.Handle, nullptr);
        EXPECT_FALSE(link.Block.Reconfigure);
        COMMTIMEOUTS t{};
        ASSERT_TRUE(GetCommTimeouts(link.Block.Handle, &t));
        EXPECT_EQ(t.ReadIntervalTimeout, 4u);
        EXPECT_EQ(t.ReadTotalTimeoutConstant, 120u);
        EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 2000u);
        EXPECT_EQ(t.WriteTotalTimeoutConstant, 60u);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(link.Block.Handle, &dcb));
        EXPECT_EQ(dcb.BaudRate, 9600u);

        // Open again: the handle stays, nothing is reapplied.
        HANDLE before = link.Block.Handle;
        EXPECT_TRUE(OpenSerial(link));
        EXPECT_EQ(link.Block.Handle, before);

        // A second program holding the port: every open fails, nothing is kept.
        SerialLink other = link;
        // The copy also carries the open handle. It has to be cleared, or OpenSerial would take
        // the link as already open and never try the port.
        other.Block.Handle = nullptr;
        EXPECT_FALSE(OpenSerial(other));
        EXPECT_EQ(other.Block.Handle, nullptr);

        // A changed baud rate takes effect after the close for reuse.
        CloseSerialForReuse(link);
        EXPECT_EQ(link.Block.Handle, nullptr);
        EXPECT_TRUE(link.Block.Reconfigure);
        // The close for reuse has set Reconfigure, which is what makes the next open apply the new
        // rate and timeouts. At 19200 baud the read interval becomes 35000 / 19200 = 1.82, rounded
        // to 2.
        link.BaudRate = 19200;
        ASSERT_TRUE(OpenSerial(link));
        ASSERT_TRUE(GetCommState(link.Block.Handle, &dcb));
        EXPECT_EQ(dcb.BaudRate, 19200u);
        ASSERT_TRUE(GetCommTimeouts(link.Block.Handle, &t));
        EXPECT_EQ(t.ReadIntervalTimeout, 2u);
        // The port is free again once the link is destroyed.
        DestroySerial(link);
        EXPECT_EQ(link.Block.Handle, nullptr);
        EXPECT_TRUE(OpenSerial(other));
        DestroySerial(other);
    }
}

TEST_F(PtyLinkTest, MissingDeviceFailsWithoutHandle) {
    // The COM name is mapped, so the failure comes from opening the device and not from a missing
    // registry entry.
    Map(5, "/nonexistent/tty-of-no-one");
    SerialLink link;
    link.PortName = "COM5:";
    EXPECT_FALSE(OpenSerial(link));
    EXPECT_EQ(link.Block.Handle, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Network links

struct Listener {
    // Listens on a loopback port chosen by the system, so that tests do not collide over a fixed
    // number.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        // Port 0 asked the system to choose; getsockname reads back the number it picked.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        // The tests use the accepted descriptors without closing them, so the listener closes them
        // here.
        for (int c : accepted)
            ::close(c);
        ::close(fd);
    }
    // Accepts one connection within ms; -1 when none came.
    int Accept(int ms = 5000) {
        pollfd p{fd, POLLIN, 0};
        // poll returns 0 on timeout and -1 on error; both count as no connection.
        if (::poll(&p, 1, ms) != 1)
            return -1;
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0)
            accepted.push_back(c);
        return c;
    }
    int fd;
    uint16_t port;
    std::vector<int> accepted;
};

TEST(NetLinkTest, DefaultsOfBothLinks) {
    NetLink net;
    EXPECT_EQ(net.TimeOut, 50u);
    EXPECT_EQ(net.Block.Open, nullptr);
    EXPECT_TRUE(net.Block.Reconnect);
    EXPECT_EQ(net.Block.Socket, INVALID_SOCKET);
    EXPECT_EQ(net.Block.Remote.Family, AF_INET);
    // Port and address are kept in network byte order, ready for a socket address.
    EXPECT_EQ(net.Block.Remote.Port, htons(502));
    EXPECT_EQ(net.Block.Remote.Address, htonl(INADDR_LOOPBACK));
    SerialLink serial;
    EXPECT_EQ(serial.PortName, "COM1:");
    EXPECT_EQ(serial.TimeOut, 100u);
    EXPECT_EQ(serial.BaudRate, 9600u);
    EXPECT_EQ(serial.DataBit, 8);
    EXPECT_EQ(serial.Parity, 0);
    EXPECT_EQ(serial.FlowControl, 1u);
    EXPECT_EQ(serial.StopBit, 0);
    EXPECT_EQ(serial.Block.Handle, nullptr);
    EXPECT_TRUE(serial.Block.Reconfigure);
    EXPECT_FALSE(serial.Block.MoreThan10);
    EXPECT_EQ(serial.Block.ComNum, 10u);
    EXPECT_EQ(serial.Block.Ports, 0u);
}

TEST(NetLinkTest, TcpConnectsOnceAndReconnectsOnlyWhenAsked) {
    Listener server;
    NetLink link;
    link.SetPort(server.port);
    ASSERT_TRUE(OpenNetwork(link, false));
    // Open serves as the mark of an open link: it points to the link's own Socket field while
    // connected and is null otherwise.
    EXPECT_EQ(link.Block.Open, &link.Block.Socket);
    EXPECT_FALSE(link.Block.Reconnect);
    int first = server.Accept();
    ASSERT_GE(first, 0);

    // Open again: the same connection.
    int socketBefore = link.Block.Socket;
    EXPECT_TRUE(OpenNetwork(link, false));
    EXPECT_EQ(link.Block.Socket, socketBefore);
    // A second connection would already wait in the listen queue, so 200 ms of silence shows that
    // none was made.
    EXPECT_EQ(server.Accept(200), -1);

    // A reconnection request: the old connection closes, a new one arrives.
    RequestReconnect(link);
    ASSERT_TRUE(OpenNetwork(link, false));
    EXPECT_GE(server.Accept(), 0);
    char c;
    pollfd p{first, POLLIN, 0};
    // Waiting with a limit keeps the test from hanging in recv if the old connection was left
    // open.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(first, &c, 1, 0), 0);  // end of stream on the first connection

    CloseNetwork(link);
    EXPECT_EQ(link.Block.Open, nullptr);
    EXPECT_EQ(link.Block.Socket, INVALID_SOCKET);
    EXPECT_TRUE(link.Block.Reconnect);
}

TEST(NetLinkTest, RefusedConnectionLeavesTheLinkClosed) {
    int port;
    {
        Listener gone;  // a port that was free a moment ago and is closed now
        port = gone.port;
    }
    NetLink link;
    link.SetPort(static_cast<DWORD>(port));
    // Repeated attempts show that a failure leaves no half-open state behind that would make a
    // later call report success.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(OpenNetwork(link, false));
        EXPECT_EQ(link.Block.Open, nullptr);
        EXPECT_EQ(link.Block.Socket, INVALID_SOCKET);
    }
}

TEST(NetLinkTest, UdpSocketIsUnboundWithAddressReuse) {
    NetLink link;
    ASSERT_TRUE(OpenNetwork(link, true));
    int type = 0, reuse = 0;
    socklen_t len = sizeof type;
    getsockopt(link.Block.Socket, SOL_SOCKET, SO_TYPE, &type, &len);
    // getsockopt overwrites the length with the size it returned, so it is set again before each
    // query.
    len = sizeof reuse;
    getsockopt(link.Block.Socket, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(reuse, 1);
    sockaddr_in local{};
    len = sizeof local;
    getsockname(link.Block.Socket, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(local.sin_port, 0);  // not bound
    DestroyNetwork(link);
    EXPECT_EQ(link.Block.Open, nullptr);
}

}  // namespace
