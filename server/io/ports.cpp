/*
 * Keeps a driver's serial handle and socket in blocks that outlive single exchanges. The request
 * functions only set a flag in the block. The next OpenSerial or OpenNetwork acts on it and clears
 * it once the link is ready. Nothing here takes a lock, so callers must serialise all use of one
 * link. The loss checks only report, and LinkRecovery only decides when another open is due;
 * closing and reopening are left to the caller.
 */
#include "server/io/ports.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/socket/socket.h"

std::string SerialPortName(BOOL moreThan10, DWORD comNum, DWORD portIndex) {
    char name[32];
    // Win32 needs the device prefix for ports above COM9. The plain form counts from zero: index 0
    // gives "COM1:", while comNum 12 gives "\\.\COM12".
    if (moreThan10)
        std::snprintf(name, sizeof name, "\\\\.\\COM%u", static_cast<unsigned>(comNum));
    else
        std::snprintf(name, sizeof name, "COM%u:", static_cast<unsigned>(portIndex + 1));
    return name;
}

DWORD ReadIntervalTimeout(DWORD baudRate) {
    if (baudRate == 0)
        return MAXDWORD;
    // Adding half the divisor rounds to the nearest millisecond: 9600 baud gives 39800 / 9600 = 4.
    // Above 70000 baud the result is 0, which COMMTIMEOUTS takes as no interval time-out.
    return static_cast<DWORD>((35ull * 1000ull + baudRate / 2) / baudRate);
}

void ApplyLineSettings(DCB& dcb, const SerialLink& link) {
    dcb.BaudRate = link.BaudRate;
    dcb.ByteSize = static_cast<BYTE>(link.DataBit);
    dcb.Parity = static_cast<BYTE>(link.Parity);
    dcb.StopBits = static_cast<BYTE>(link.StopBit);
    dcb.fBinary = 1;
    dcb.fParity = link.Parity != 0 ? 1 : 0;
    dcb.fOutxCtsFlow = link.FlowControl == 1 ? 1 : 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = link.FlowControl == 1 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = 0;
    dcb.fDummy2 = 0;
}

COMMTIMEOUTS LinkTimeouts(const SerialLink& link) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = ReadIntervalTimeout(link.BaudRate);
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = link.TimeOut;
    // The multiplier counts per byte, so writing 10 bytes may take 10 * 2000 + 60 = 20060 ms.
    // Reads have multiplier 0 and wait for the same total whatever the requested length.
    t.WriteTotalTimeoutMultiplier = 2000;
    t.WriteTotalTimeoutConstant = 60;
    return t;
}

bool OpenSerial(SerialLink& link) {
    SerialPortBlock& block = link.Block;
    if (!block.Handle) {
        HANDLE h = OpenCommPort(link.PortName.c_str());
        if (h == INVALID_HANDLE_VALUE || !h) {
            block.Handle = nullptr;
            return false;
        }
        block.Handle = h;
        // A new handle carries unknown line settings, so it must take the configuration path
        // below.
        block.Reconfigure = TRUE;
    }
    if (!block.Reconfigure) {
        // Bytes left from an earlier exchange could otherwise be taken for the start of the next
        // reply.
        PurgeComm(block.Handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        return true;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Reading the current state first preserves the DCB fields that ApplyLineSettings does not
    // set.
    if (!GetCommState(block.Handle, &dcb))
        return false;
    ApplyLineSettings(dcb, link);
    if (!SetCommState(block.Handle, &dcb))
        return false;
    COMMTIMEOUTS timeouts{};
    if (!GetCommTimeouts(block.Handle, &timeouts))
        return false;
    timeouts = LinkTimeouts(link);
    if (!SetCommTimeouts(block.Handle, &timeouts))
        return false;
    DWORD errors = 0;
    ClearCommError(block.Handle, &errors, nullptr);
    SetupComm(block.Handle, 1024, 1024);
    PurgeComm(block.Handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    // Cleared only after the settings and time-outs were accepted, so an earlier return makes the
    // next call configure again.
    block.Reconfigure = FALSE;
    return true;
}

void CloseSerialForReuse(SerialLink& link) {
    if (link.Block.Handle)
        CloseHandle(link.Block.Handle);
    link.Block.Handle = nullptr;
    link.Block.Reconfigure = TRUE;
}

void DestroySerial(SerialLink& link) {
    if (link.Block.Handle) {
        PurgeComm(link.Block.Handle, PURGE_RXABORT | PURGE_RXCLEAR);
        CloseHandle(link.Block.Handle);
    }
    link.Block.Handle = nullptr;
}

void RequestReconfigure(SerialLink& link) {
    link.Block.Reconfigure = TRUE;
}

namespace {

void CloseSocket(NetLink& link) {
    if (link.Block.Socket != INVALID_SOCKET)
        closesocket(link.Block.Socket);
    // Open points at Socket in the same block and is what IsOpen tests, so both are reset
    // together.
    link.Block.Socket = INVALID_SOCKET;
    link.Block.Open = nullptr;
}

sockaddr_in RemoteAddress(const NetLink& link) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address are copied unconverted, so the link must hold them in network byte order.
    addr.sin_port = link.Block.Remote.Port;
    addr.sin_addr.s_addr = link.Block.Remote.Address;
    return addr;
}

}  // namespace

bool OpenNetwork(NetLink& link, bool udp) {
    NetPortBlock& block = link.Block;
    if (block.Open && block.Reconnect)
        CloseSocket(link);
    if (!block.Open) {
        SOCKET s = udp ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)
                       : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            block.Socket = INVALID_SOCKET;
            block.Open = nullptr;
            return false;
        }
        block.Socket = s;
        if (udp) {
            if (tx::socket::SetFlagOption(s, SOL_SOCKET, SO_REUSEADDR, true) == SOCKET_ERROR) {
                CloseSocket(link);
                return false;
            }
        } else {
            sockaddr_in addr = RemoteAddress(link);
            // The socket is blocking, so an unresponsive peer holds the caller here until the
            // system gives up.
            if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                ::shutdown(s, SD_BOTH);
                CloseSocket(link);
                return false;
            }
        }
        // Set last, so a socket that failed to connect never counts as open.
        block.Open = &block.Socket;
        block.Reconnect = FALSE;
    }
    return true;
}

void CloseNetwork(NetLink& link) {
    if (link.Block.Open)
        CloseSocket(link);
    link.Block.Reconnect = TRUE;
}

void DestroyNetwork(NetLink& link) {
    if (link.Block.Open)
        CloseSocket(link);
}

void RequestReconnect(NetLink& link) {
    link.Block.Reconnect = TRUE;
}

bool SerialLinkLost(const SerialLink& link) {
    return link.Block.Handle && tx::serial::HungUp(link.Block.Handle);
}

bool NetworkLinkLost(const NetLink& link, bool udp) {
    if (!IsOpen(link))
        return false;
    SOCKET s = link.Block.Socket;
    int error = 0;
    socklen_t size = sizeof error;
    // Reading SO_ERROR also clears it, so a loss reported here may not show on a second call.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return true;
    if (error != 0 && error != EAGAIN && error != EINTR)
        return true;
    if (udp)
        return false;
    // The zero time-out makes this a check without waiting. POLLHUP, POLLERR and POLLNVAL are
    // reported without being requested.
    pollfd p{s, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void LinkRecovery::Lost() {
    recovering_ = true;
    delayMs_ = 0;
}

bool LinkRecovery::AttemptDue(DWORD now) const {
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFF9C to 100 is 200 ms.
    return !recovering_ || delayMs_ == 0 || now - lastAttempt_ >= delayMs_;
}

void LinkRecovery::OpenFailed(DWORD now) {
    if (!recovering_)
        return;
    // Successive failures give 200, 400, 800, 1600, 3200 and then 5000 ms.
    delayMs_ = delayMs_ == 0 ? kFirstDelayMs : std::min(delayMs_ * 2, kMaxDelayMs);
    lastAttempt_ = now;
}
