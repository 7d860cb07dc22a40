// Ports on pseudo-terminals and loopback sockets, value processing and simulation formulas.
#include <gtest/gtest.h>
#include <poll.h>

#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "server/io/ports.h"
#include "server/io/simulation.h"
#include "server/io/values.h"
#include "tests/support/test_support.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Serial links

TEST(SerialLinkTest, PortNamesAndReadIntervals) {
    // With FALSE the name comes from the third argument, a zero-based index, so 2 gives COM3 and
    // the 10 is ignored. With TRUE it comes from the second argument and the index is ignored: 12
    // and 2 give COM12.
    EXPECT_EQ(SerialPortName(FALSE, 10, 0), "COM1:");
    EXPECT_EQ(SerialPortName(FALSE, 10, 2), "COM3:");
    EXPECT_EQ(SerialPortName(FALSE, 10, 8), "COM9:");
    EXPECT_EQ(SerialPortName(TRUE, 12, 2), "\\\\.\\COM12");
    EXPECT_EQ(SerialPortName(TRUE, 10, 0), "\\\\.\\COM10");

    // The expected intervals agree with 35000 / baud rounded to the nearest millisecond: 9600
    // gives 3.65, so 4; 19200 gives 1.82, so 2; 115200 gives 0.30, so 0. Truncation would fail at
    // 9600, 19200 and 38400.
    struct {
        DWORD baud, interval;
    } cases[] = {{9600, 4}, {115200, 0}, {19200, 2}, {1200, 29}, {4800, 7}, {38400, 1}};
    for (auto c : cases)
        EXPECT_EQ(ReadIntervalTimeout(c.baud), c.interval) << c.baud;

    // Only TimeOut is set here, so the interval of 4 comes from the default rate of 9600 baud.
    // TimeOut ends up in the constant part of the read timeout alone; the write values do not
    // follow it.
    SerialLink link;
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
        // Parity 0 must switch parity checking off and a non-zero parity must switch it on, so one
        // value of each kind is enough for fParity.
        for (WORD parity : {0, 2}) {
            DCB dcb;
            // Starting from all ones shows that ApplyLineSettings clears the flags it does not
            // want. With a zeroed DCB, a flag it forgot to write would pass unnoticed.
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
            EXPECT_EQ(dcb.fParity, parity ? 1u : 0u);
            EXPECT_EQ(dcb.fOutxCtsFlow, flow);
            EXPECT_EQ(dcb.fRtsControl, flow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE);
            EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
            EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_DISABLE);
            EXPECT_EQ(dcb.fDsrSensitivity, 0u);
            EXPECT_EQ(dcb.fTXContinueOnXoff, 0u);
            // The OR of these one-bit fields is 0 only if each of them was cleared.
            EXPECT_EQ(dcb.fOutX | dcb.fInX | dcb.fErrorChar | dcb.fNull | dcb.fAbortOnError, 0u);
        }
    }
}

// Opens real pseudo-terminals through the serial port code. gtest builds a new fixture object for
// each test, so port mappings and terminals are not carried from one test to the next.
class PtyLinkTest : public ::testing::Test {
protected:
    // Enters a COM name in the registry so that OpenSerial finds the given device under it. The
    // strings are widened character by character, which is correct only for ASCII text. A failed
    // ASSERT here leaves this helper but not the calling test, which then goes on with the port
    // unmapped.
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
    // The first pass names the port by index (Ports 2 gives COM3), the second by number (ComNum 12
    // gives COM12). Both are mapped to the same terminal, so each pass has to release it before
    // the next one can open it.
    for (auto [moreThan10, number] : {std::pair<BOOL, DWORD>{FALSE, 3}, {TRUE, 12}}) {
        Map(static_cast<int>(number), pty_.a());
        SerialLink link;
        link.Block.MoreThan10 = moreThan10;
        link.Block.ComNum = moreThan10 ? number : 10;
        link.Block.Ports = moreThan10 ? 0 : number - 1;
        link.PortName = SerialPortName(link.Block.MoreThan10, link.Block.ComNum, link.Block.Ports);
        link.TimeOut = 120;
        ASSERT_TRUE(OpenSerial(link)) << link.PortName;
        ASSERT_NE(link.Block.Handle, nullptr);
        // A successful open clears the request to configure, which is why a later open of the same
        // link leaves the settings alone.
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
        // The copy also took over the open handle. Without clearing it, OpenSerial would see the
        // link as already open and succeed without trying the device.
        other.Block.Handle = nullptr;
        EXPECT_FALSE(OpenSerial(other));
        EXPECT_EQ(other.Block.Handle, nullptr);

        // A changed baud rate takes effect after the close for reuse.
        CloseSerialForReuse(link);
        EXPECT_EQ(link.Block.Handle, nullptr);
        // CloseSerialForReuse sets the flag again, so the next OpenSerial writes the line settings
        // and timeouts anew. A new BaudRate on a link that stays open would have no effect, as an
        // open link is returned unchanged.
        EXPECT_TRUE(link.Block.Reconfigure);
        link.BaudRate = 19200;
        ASSERT_TRUE(OpenSerial(link));
        ASSERT_TRUE(GetCommState(link.Block.Handle, &dcb));
        EXPECT_EQ(dcb.BaudRate, 19200u);
        ASSERT_TRUE(GetCommTimeouts(link.Block.Handle, &t));
        // The interval was recomputed from the new rate: 35000 / 19200 is 1.82, rounded to 2,
        // where 9600 baud gave 4.
        EXPECT_EQ(t.ReadIntervalTimeout, 2u);
        // The port is free again once the link is destroyed.
        DestroySerial(link);
        EXPECT_EQ(link.Block.Handle, nullptr);
        EXPECT_TRUE(OpenSerial(other));
        // Frees the terminal for the next pass of the loop, which opens the same device under its
        // other name.
        DestroySerial(other);
    }
}

TEST_F(PtyLinkTest, MissingDeviceFailsWithoutHandle) {
    // The port name is mapped and just the device behind it is absent, so the failure comes from
    // opening the device and not from an unknown COM name.
    Map(5, "/nonexistent/tty-of-no-one");
    SerialLink link;
    link.PortName = "COM5:";
    EXPECT_FALSE(OpenSerial(link));
    EXPECT_EQ(link.Block.Handle, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Network links

struct Listener {
    // Binding to port 0 lets the system pick a free port, and getsockname reads back which one, so
    // tests running in parallel do not collide. Once listen has been called the kernel completes
    // connections by itself up to the backlog; a client can therefore connect in the same thread
    // before Accept is called.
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
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // The listener owns the descriptors that Accept returned. Tests must not close them, or a
    // number already reused elsewhere would be closed here a second time.
    ~Listener() {
        for (int c : accepted)
            ::close(c);
        ::close(fd);
    }
    // Accepts one connection within ms; -1 when none came.
    int Accept(int ms = 5000) {
        // Waiting in poll bounds the time; a plain accept would block forever when no client
        // comes. A poll error also ends as -1.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return -1;
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0)
            accepted.push_back(c);
        return c;
    }
    int fd;
    // Host byte order, as NetLink::SetPort is given it; the link itself stores the port in network
    // order.
    uint16_t port;
    std::vector<int> accepted;
};

// A new link starts with Reconnect set and no socket, so the first OpenNetwork connects without a
// separate request. Likewise Reconfigure starts set, so the first OpenSerial applies the line
// settings. The remote port and address are compared in network byte order.
TEST(NetLinkTest, DefaultsOfBothLinks) {
    NetLink net;
    EXPECT_EQ(net.TimeOut, 50u);
    EXPECT_EQ(net.Block.Open, nullptr);
    EXPECT_TRUE(net.Block.Reconnect);
    EXPECT_EQ(net.Block.Socket, INVALID_SOCKET);
    EXPECT_EQ(net.Block.Remote.Family, AF_INET);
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
    // Open doubles as the "is open" mark and points at the Socket member of the same link. A
    // memberwise copy of an open link would still point into the original.
    EXPECT_EQ(link.Block.Open, &link.Block.Socket);
    EXPECT_FALSE(link.Block.Reconnect);
    int first = server.Accept();
    ASSERT_GE(first, 0);

    // Open again: the same connection.
    int socketBefore = link.Block.Socket;
    EXPECT_TRUE(OpenNetwork(link, false));
    EXPECT_EQ(link.Block.Socket, socketBefore);
    // No second connection may arrive. This check waits out its full 200 ms when the code is
    // right, hence the short limit.
    EXPECT_EQ(server.Accept(200), -1);

    // A reconnection request: the old connection closes, a new one arrives.
    RequestReconnect(link);
    ASSERT_TRUE(OpenNetwork(link, false));
    // The first connection is already out of the queue, so this one can only be the new
    // connection.
    EXPECT_GE(server.Accept(), 0);
    char c;
    pollfd p{first, POLLIN, 0};
    // POLLIN is also reported when the peer closes, so the wait ends at the close and the recv
    // below cannot block on a connection that was left open.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(first, &c, 1, 0), 0);  // end of stream on the first connection

    CloseNetwork(link);
    EXPECT_EQ(link.Block.Open, nullptr);
    EXPECT_EQ(link.Block.Socket, INVALID_SOCKET);
    // Closing leaves the link as it was before the first open, so a later OpenNetwork connects
    // again without RequestReconnect.
    EXPECT_TRUE(link.Block.Reconnect);
}

TEST(NetLinkTest, RefusedConnectionLeavesTheLinkClosed) {
    int port;
    {
        // The inner block ends the listener's life before the link tries to connect, so nothing
        // listens on the port any more and the connection is refused at once.
        Listener gone;  // a port that was free a moment ago and is closed now
        port = gone.port;
    }
    NetLink link;
    link.SetPort(static_cast<DWORD>(port));
    // Repeating the attempt shows that a failure leaves no half-open state behind: each try starts
    // with no socket and must end the same way.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(OpenNetwork(link, false));
        EXPECT_EQ(link.Block.Open, nullptr);
        EXPECT_EQ(link.Block.Socket, INVALID_SOCKET);
    }
}

// With true as the second argument OpenNetwork succeeds with no server present, as a datagram
// socket needs no peer to be opened.
TEST(NetLinkTest, UdpSocketIsUnboundWithAddressReuse) {
    NetLink link;
    ASSERT_TRUE(OpenNetwork(link, true));
    int type = 0, reuse = 0;
    socklen_t len = sizeof type;
    getsockopt(link.Block.Socket, SOL_SOCKET, SO_TYPE, &type, &len);
    // getsockopt and getsockname overwrite len with the size they returned, so it has to be set
    // again before each call.
    len = sizeof reuse;
    getsockopt(link.Block.Socket, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(reuse, 1);
    sockaddr_in local{};
    len = sizeof local;
    getsockname(link.Block.Socket, reinterpret_cast<sockaddr*>(&local), &len);
    // Port 0 also shows that the socket was neither connected nor used for sending, since either
    // would make the system assign a local port.
    EXPECT_EQ(local.sin_port, 0);  // not bound
    DestroyNetwork(link);
    EXPECT_EQ(link.Block.Open, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Value processing

TagRecord Scaled(double minRaw, double maxRaw, double minEng, double maxEng, WORD options,
                 VARTYPE type = VT_I2) {
    // The record starts zeroed and gets just the fields that scaling reads. The raw limits come
    // before the engineering limits. TypeID is the type ScaleToRaw must deliver, VT_I2 unless
    // stated otherwise.
    TagRecord t{};
    t.EnableProcessing = TRUE;
    t.Options = options;
    t.MinRawRange = minRaw;
    t.MaxRawRange = maxRaw;
    t.MinEngRange = minEng;
    t.MaxEngRange = maxEng;
    t.TypeID = type;
    return t;
}

TEST(ValuesTest, ScalingBothWays) {
    // With options 0 the scale is linear: 2000 of 4000 gives 50, while 4400 would give 110 and is
    // held at 100. With 0x80 the fraction goes through a square root: 1000 / 4000 is 0.25, its
    // root 0.5, the result 50. A raw value below the range ends at the lower limit in both modes.
    // 0x81 gives the same as 0x80, so bit 0 does not disturb the choice.
    struct {
        WORD options;
        double raw, eng;
    } reads[] = {
        {0, 2000, 50.0},    {0, 4400, 100.0}, {0, -100, 0.0},      {0, 0, 0.0},
        {0x80, 1000, 50.0}, {0x80, -5, 0.0},  {0x80, 4000, 100.0}, {0x81, 1000, 50.0},
    };
    for (auto r : reads) {
        TagRecord tag = Scaled(0, 4000, 0, 100, r.options);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(r.raw);
        ASSERT_TRUE(ScaleToEngineering(v, tag));
        EXPECT_EQ(v.vt, VT_R8);
        EXPECT_DOUBLE_EQ(v.dblVal, r.eng) << r.options << " " << r.raw;
    }
    // The way back inverts the read: 25 gives 1000 on the linear scale, and with 0x80 the fraction
    // is squared, so 50 gives 0.5 * 0.5 * 4000 = 1000. Limits apply here too: 150 would be 6000
    // and is held at 4000, and -3 would be -120 and becomes 0.
    struct {
        WORD options;
        double eng;
        SHORT raw;
    } writes[] = {{0, 25.0, 1000}, {0, 150.0, 4000}, {0, -3.0, 0}, {0x80, 50.0, 1000}};
    for (auto w : writes) {
        TagRecord tag = Scaled(0, 4000, 0, 100, w.options);
        VARIANT v, raw;
        VariantInit(&v);
        VariantInit(&raw);
        v.vt = VT_R8;
        v.dblVal = w.eng;
        ASSERT_EQ(ScaleToRaw(v, tag, &raw), S_OK);
        EXPECT_EQ(raw.vt, VT_I2);
        EXPECT_EQ(raw.iVal, w.raw) << w.eng;
    }
    // Without processing: the value as it is (read), converted to the type (write).
    TagRecord plain = Scaled(0, 4000, 0, 100, 0, VT_I4);
    plain.EnableProcessing = FALSE;
    VARIANT v, raw;
    VariantInit(&v);
    VariantInit(&raw);
    v.vt = VT_I2;
    // 4400 lies above MaxRawRange on purpose: with processing off, the value must pass in both
    // directions without being clamped.
    v.iVal = 4400;
    EXPECT_TRUE(ScaleToEngineering(v, plain));
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(ScaleToRaw(v, plain, &raw), S_OK);
    EXPECT_EQ(raw.vt, VT_I4);
    EXPECT_EQ(raw.lVal, 4400);
}

TEST(ValuesTest, UnscalableValuesAndDegenerateRanges) {
    // The range itself is valid, so the refusal can only come from the text. The caller still owns
    // the string after the failure and has to free it.
    TagRecord tag = Scaled(0, 4000, 0, 100, 0);
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"not a number");
    EXPECT_FALSE(ScaleToEngineering(text, tag));
    EXPECT_EQ(text.vt, VT_BSTR);  // left unscaled
    VariantClear(&text);

    // Equal raw limits: the result is not a number, which the clamp turns into MinEngRange.
    TagRecord flat = Scaled(10, 10, 5, 100, 0);
    // A raw value of 10 gives (10 - 10) / (10 - 10), which is 0 / 0. Ordered comparisons with a
    // NaN are false, so a clamp that just tests "below the minimum" and "above the maximum" would
    // let it through; rewriting the clamp in that form breaks this case.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 10;
    ASSERT_TRUE(ScaleToEngineering(v, flat));
    EXPECT_DOUBLE_EQ(v.dblVal, 5.0);
}

TEST(ValuesTest, ConversionAtBinding) {
    // ConvertForBinding changes the variant in place, so on success the source string is replaced
    // by the number.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"12");
    EXPECT_EQ(ConvertForBinding(v, VT_I2), S_OK);
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, 12);

    // A text that is no number keeps the type with no content; the string is freed.
    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"twelve");
    EXPECT_TRUE(FAILED(ConvertForBinding(v, VT_I4)));
    // The type changes even though the call reports failure. Callers have to look at the returned
    // HRESULT, because the variant alone looks like a valid 0.
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 0);

    // Overwriting the fields without VariantClear is allowed here because a VT_I4 owns no memory.
    v.vt = VT_R8;
    v.dblVal = 2.5;
    EXPECT_EQ(ConvertForBinding(v, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string(v.bstrVal), u"2.5");
    VariantClear(&v);
}

TEST(ValuesTest, AddressTexts) {
    // A rule pairs a number format with a flag that says whether the part is shown; the rules a, s
    // and h apply to the address, the sub-address and the shift.
    const AddressRule hidden{kAddrDec, FALSE};
    // The sub-address follows a dot and the shift a colon, and a hidden part drops its separator
    // too. Only the address gets a prefix: 255, 10 and 11 in hex give 0xFF.A:B, and 8 and 9 in
    // octal give OCT:10.11. 65535 stays 65535 under kAddrDecSign rather than becoming -1. The
    // unknown format 9 leaves the address empty without stopping the shift, which gives ":2".
    struct {
        WORD addr, sub;
        BYTE shift;
        AddressRule a, s, h;
        const char* text;
    } cases[] = {
        {100, 3, 0, {kAddrHex, TRUE}, {kAddrDec, TRUE}, hidden, "0x64.3"},
        {8, 0, 0, {kAddrOct, TRUE}, hidden, hidden, "OCT:10"},
        {8, 9, 0, {kAddrOct, TRUE}, {kAddrOct, TRUE}, hidden, "OCT:10.11"},
        {40001, 0, 0, {kAddrDec, TRUE}, hidden, hidden, "40001"},
        {65535, 0, 0, {kAddrDecSign, TRUE}, hidden, hidden, "65535"},
        {255, 10, 11, {kAddrHex, TRUE}, {kAddrHex, TRUE}, {kAddrHex, TRUE}, "0xFF.A:B"},
        {7, 1, 9, {kAddrDec, TRUE}, {kAddrDec, TRUE}, {kAddrOct, TRUE}, "7.1:11"},
        {7, 1, 2, {9, TRUE}, hidden, {kAddrDec, TRUE}, ":2"},
    };
    for (const auto& c : cases) {
        TagRecord t{};
        t.Addr = c.addr;
        t.SubAddr = c.sub;
        t.ShiftAddr = c.shift;
        EXPECT_EQ(AddressText(t, c.a, c.s, c.h), c.text);
    }
}

// ---------------------------------------------------------------------------------------------
// Simulation

struct Published {
    DWORD handle;
    WORD quality;
};
// Collect receives no context argument, so it has to record through a global. The entries stay
// until someone clears them, also from one test to the next.
std::vector<Published> g_published;
void Collect(DWORD handle, VARIANT*, WORD quality, FILETIME*) {
    g_published.push_back({handle, quality});
}

// TagHandle stays 0, so tags made here change their value without reaching the callback unless a
// test sets a handle.
TagRecord SimTag(VARTYPE vt, DWORD sim) {
    TagRecord t{};
    VariantInit(&t.Value);
    t.Value.vt = vt;
    t.SimType = sim;
    return t;
}

// Runs one simulation pass over a list with a single tag, which is both head and tail. The tick is
// passed in instead of read from a clock, so results at a given time are exact. Node and list live
// just for the call; the new value stays in the tag.
void Step(TagRecord& tag, DWORD tick) {
    TagListNode node{nullptr, nullptr, &tag};
    TagList list{nullptr, &node, &node, 1};
    SimulateTags(list, &Collect, tick);
}

TEST(SimulationTest, SineOverOnePeriod) {
    // t grows by 1 every 6 s; the period is 20 units (120 s).
    struct {
        // Integers get 50 + 50 * sin(2 * pi * t / 20), truncated, with t = tick / 6000 kept as a
        // fraction. At 29000 t is 4.83 and the result 99.93 becomes 99; at 126000 t is 21 and
        // 65.45 becomes 65.
        DWORD tick;
        SHORT i2;
    } points[] = {{0, 50},
                  {30000, 100},
                  {29000, 99},
                  {60000, 50},
                  {90000, 0},
                  {126000, 65},
                  // With pi taken as 3.1415926535 the sine is a hair below 0 at a whole
                  // period, and truncation gives 49.
                  {120000, 49}};
    for (auto p : points) {
        TagRecord i2 = SimTag(VT_I2, kSimSine);
        Step(i2, p.tick);
        EXPECT_EQ(i2.Value.iVal, p.i2) << p.tick;
        TagRecord i4 = SimTag(VT_I4, kSimSine);
        Step(i4, p.tick);
        EXPECT_EQ(i4.Value.lVal, p.i2);
        TagRecord ui1 = SimTag(VT_UI1, kSimSine);
        Step(ui1, p.tick);
        EXPECT_EQ(ui1.Value.bVal, p.i2);
    }
    // Floating-point tags hold the bare sine from -1 to 1, not the 0 to 100 scale of the integers.
    TagRecord r8 = SimTag(VT_R8, kSimSine);
    Step(r8, 30000);
    EXPECT_DOUBLE_EQ(r8.Value.dblVal, 1.0);
    TagRecord r4 = SimTag(VT_R4, kSimSine);
    Step(r4, 90000);
    EXPECT_FLOAT_EQ(r4.Value.fltVal, -1.0f);
    // Booleans toggle with the parity of t.
    for (auto [tick, expected] : {std::pair<DWORD, VARIANT_BOOL>{0, VARIANT_FALSE},
                                  {6000, VARIANT_TRUE},
                                  {11999, VARIANT_TRUE},
                                  {12000, VARIANT_FALSE}}) {
        // Both simulation types give a boolean the same result. It uses the whole part of t: 11999
        // still counts as 1, odd and true, and 12000 is 2, even and false.
        for (DWORD sim : {kSimSine, kSimRamp}) {
            TagRecord b = SimTag(VT_BOOL, sim);
            Step(b, tick);
            EXPECT_EQ(b.Value.boolVal, expected) << tick;
        }
    }
}

TEST(SimulationTest, RampsCountPerCallAndFromWrittenValues) {
    // An integer ramp stores (value + 1) mod 100 at each pass. The tick stays 0 throughout, so the
    // steps come from the calls and not from the time. The hundredth call computes 100 mod 100 and
    // starts over at 0.
    TagRecord i4 = SimTag(VT_I4, kSimRamp);
    for (int i = 1; i <= 100; ++i) {
        Step(i4, 0);
        EXPECT_EQ(i4.Value.lVal, i % 100);
    }
    // The ramp keeps no counter of its own and goes on from whatever the tag holds: (250 + 1) mod
    // 100 is 51.
    i4.Value.lVal = 250;  // a client's write
    Step(i4, 0);
    EXPECT_EQ(i4.Value.lVal, 51);

    TagRecord i2 = SimTag(VT_I2, kSimRamp);
    // In C++ the remainder takes the sign of the dividend, so -4 % 100 is -4. A negative start
    // therefore climbs through 0 instead of jumping into the range 0 to 99.
    i2.Value.iVal = -5;
    std::vector<SHORT> seen;
    for (int i = 0; i < 7; ++i) {
        Step(i2, 0);
        seen.push_back(i2.Value.iVal);
    }
    EXPECT_EQ(seen, (std::vector<SHORT>{-4, -3, -2, -1, 0, 1, 2}));

    TagRecord ui1 = SimTag(VT_UI1, kSimRamp);
    // The sum must be formed in a wider type than the byte: in 8 bits 255 + 1 would wrap to 0 and
    // the result would be 0 instead of 56.
    ui1.Value.bVal = 255;
    Step(ui1, 0);
    EXPECT_EQ(ui1.Value.bVal, 56);  // (255 + 1) mod 100

    // Floating-point ramps follow the clock: one step every 6 s.
    struct {
        // The value is the whole part of tick / 6000, mod 100: 606000 gives 101 and so 1. A fresh
        // tag per row shows that it does not depend on the previous value.
        DWORD tick;
        double value;
    } clock[] = {{0, 0}, {5999, 0}, {6000, 1}, {11999, 1}, {12000, 2}, {606000, 1}};
    for (auto c : clock) {
        TagRecord r8 = SimTag(VT_R8, kSimRamp);
        Step(r8, c.tick);
        EXPECT_DOUBLE_EQ(r8.Value.dblVal, c.value) << c.tick;
        Step(r8, c.tick);  // a second call at the same time does not step
        EXPECT_DOUBLE_EQ(r8.Value.dblVal, c.value);
        TagRecord r4 = SimTag(VT_R4, kSimRamp);
        Step(r4, c.tick);
        EXPECT_FLOAT_EQ(r4.Value.fltVal, static_cast<float>(c.value));
    }
}

TEST(SimulationTest, QualityTimestampsCallbacksAndUntouchedTypes) {
    // The size checks below count from zero, so entries left by other tests have to go first.
    g_published.clear();
    TagRecord text = SimTag(VT_BSTR, kSimSine);
    text.Value.bstrVal = SysAllocString(u"hello");
    text.TagHandle = 9;
    text.Quality = 0x18;
    // An empty variant becomes a VT_R8 of 0 even though 7 is no known simulation type, whereas the
    // VT_I2 tag with the same type 7 keeps its 33.
    TagRecord empty = SimTag(VT_EMPTY, 7);
    TagRecord unknown = SimTag(VT_I2, 7);
    unknown.Value.iVal = 33;
    TagRecord hidden = SimTag(VT_I4, kSimRamp);  // handle 0: no callback
    // Each node holds the next node, the previous node and the tag. The links must agree in both
    // directions, and the list must carry the matching head, tail and count.
    TagListNode nodes[4] = {{&nodes[1], nullptr, &text},
                            {&nodes[2], &nodes[0], &empty},
                            {&nodes[3], &nodes[1], &unknown},
                            {nullptr, &nodes[2], &hidden}};
    TagList list{nullptr, &nodes[0], &nodes[3], 4};
    SimulateTags(list, &Collect, 12345);
    EXPECT_EQ(std::u16string(text.Value.bstrVal), u"hello");
    EXPECT_EQ(empty.Value.vt, VT_R8);
    EXPECT_EQ(empty.Value.dblVal, 0.0);
    EXPECT_EQ(unknown.Value.iVal, 33);
    EXPECT_EQ(hidden.Value.lVal, 1);
    for (TagRecord* t : {&text, &empty, &unknown, &hidden}) {
        // Quality and time stamp are set for each of the tags, including those whose value was
        // left alone; the 0x18 set above is overwritten.
        EXPECT_EQ(t->Quality, 0xC0);
        EXPECT_NE(FileTimeToUInt64(t->Timestamp), 0u);
    }
    // Just the text tag has a non-zero handle. It is published although its value did not change,
    // so a callback does not mean a new value.
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(g_published[0].handle, 9u);
    EXPECT_EQ(g_published[0].quality, 0xC0);
    // A new time stamp at every call, even when the value stays.
    FILETIME before = text.Timestamp;
    // The stamp comes from the real clock and not from the tick, which is 12345 in both calls. The
    // pause makes sure that clock has moved on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    SimulateTags(list, &Collect, 12345);
    EXPECT_GT(FileTimeToUInt64(text.Timestamp), FileTimeToUInt64(before));
    EXPECT_EQ(g_published.size(), 2u);
    VariantClear(&text.Value);
}

TEST(SimulationTest, RandomSequenceStartsFromTheDefaultSeedOnEveryThread) {
    // Creates its own tags on each run, so two runs can differ only through the state of the
    // generator. The order of the Step calls matters: each takes the next number of the sequence,
    // the VT_I2 tag first, then VT_R8, then VT_BOOL.
    auto sequence = [] {
        std::vector<int> values;
        TagRecord i2 = SimTag(VT_I2, kSimRandom);
        TagRecord r8 = SimTag(VT_R8, kSimRandom);
        TagRecord b = SimTag(VT_BOOL, kSimRandom);
        for (int i = 0; i < 20; ++i) {
            Step(i2, 0);
            Step(r8, 0);
            Step(b, 0);
            values.push_back(i2.Value.iVal);
            // The double is a whole number from 0 to 299 divided by 3. Multiplying by 3 and adding
            // 0.5 before truncation recovers that number despite rounding: 167 / 3 is 55.67 and
            // comes back as 167.
            values.push_back(static_cast<int>(r8.Value.dblVal * 3 + 0.5));
            values.push_back(b.Value.boolVal);
        }
        return values;
    };
    std::vector<int> a, b;
    // Each thread is joined before the next one starts, so the vectors need no lock. A generator
    // shared between threads would carry on in the second run and make b differ from a.
    std::thread([&] { a = sequence(); }).join();
    std::thread([&] { b = sequence(); }).join();
    EXPECT_EQ(a, b);
    // The runtime's generator from seed 1: 41, 18467, 6334, ...
    std::vector<int> first;
    // A new thread is needed here as well: on a thread that had already drawn numbers, the
    // sequence would not begin at 41.
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            first.push_back(SimRand());
    }).join();
    EXPECT_EQ(first, (std::vector<int>{41, 18467, 6334}));
    ASSERT_GE(a.size(), 3u);
    EXPECT_EQ(a[0], 41);           // 41 mod 100
    EXPECT_EQ(a[1], 18467 % 300);  // (18467 mod 300) / 3, times 3
    EXPECT_EQ(a[2], 0);            // 6334 is even: false
}

}  // namespace
