/*
 * Drives serial devices through Win32-style calls built on termios, poll and plain reads and
 * writes. Opening resolves a port name to a device path, locks the device, puts it in raw mode and
 * registers a port object whose address is the handle. Later calls look that address up in a
 * shared set, guarded by one mutex, before they touch the object. State and time-out setters store
 * their values in the port; reads and writes copy the time-outs when they start and turn them into
 * deadlines. A hang-up found by a read or write stays recorded in the port until it is closed.
 */
#include "platform/serial/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/registry/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

// The object behind a handle: created by OpenCommPort, deleted by CloseHandle, and a valid handle
// exactly while it is in Ports().
struct CommPort {
    int fd = -1;
    DCB dcb{};  // the fields termios does not hold (DTR/RTS line states, characters)
    COMMTIMEOUTS timeouts{};
    DWORD inQueue = 0, outQueue = 0;
    // Set once a read or write found the device gone; its owner may ask from another thread.
    std::atomic<bool> hungUp{false};
};

// Errors by which a terminal says that its device is gone (hang-up, unplugged adapter).
bool DeviceGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

// Held just for work on the set and short checks, not during I/O, so a read that waits on one port
// does not hold up calls on another.
std::mutex g_mu;
// Callers hold g_mu. The set is allocated once and never freed, so it still exists while static
// objects are destroyed at exit.
std::set<CommPort*>& Ports() {
    static auto* ports = new std::set<CommPort*>();
    return *ports;
}

// The handle is compared with the set before anything dereferences it, so null or
// INVALID_HANDLE_VALUE ends in an error instead of a bad memory access.
CommPort* Lookup(HANDLE h) {
    std::lock_guard lock(g_mu);
    auto* p = static_cast<CommPort*>(h);
    if (!Ports().count(p)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return p;
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

struct BaudEntry {
    DWORD rate;
    speed_t code;
};
// Rates outside this table are refused by SetCommState, since termios takes speed codes rather
// than arbitrary numbers.
constexpr BaudEntry kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// *code is left unwritten when the result is false.
bool BaudCode(DWORD rate, speed_t* code) {
    for (auto& b : kBauds)
        if (b.rate == rate) {
            *code = b.code;
            return true;
        }
    return false;
}

// Gives 0 for a speed outside the table. A DCB filled at open can therefore hold BaudRate 0, which
// SetCommState rejects until the caller picks a listed rate.
DWORD BaudRate(speed_t code) {
    for (auto& b : kBauds)
        if (b.code == code)
            return b.rate;
    return 0;
}

void SetModemLine(int fd, int bit, bool on) {
    // Pseudo-terminals have no modem lines; the request fails there and that is fine.
    ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit);
}

// Rounds up to whole milliseconds so that poll does not wake just short of the deadline: 2500 us
// left gives 3. Callers take 0 as "time is up". The cap of 1 << 30 ms (about 12 days) keeps the
// value within int; the loops simply poll again if the deadline is still ahead.
int MsUntil(Clock::time_point t) {
    auto now = Clock::now();
    if (t <= now)
        return 0;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
    return static_cast<int>(std::min<long long>((us + 999) / 1000, 1 << 30));
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The line settings a device has, as a control block (the state at open).
void DcbFromTermios(const termios& tio, DCB* dcb) {
    // Starts from the caller's block, so fields that are not derived below, such as fDtrControl
    // and XonChar, keep their values.
    DCB d = *dcb;
    d.DCBlength = sizeof(DCB);
    d.fBinary = 1;
    d.BaudRate = BaudRate(cfgetospeed(&tio));
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            d.ByteSize = 5;
            break;
        case CS6:
            d.ByteSize = 6;
            break;
        case CS7:
            d.ByteSize = 7;
            break;
        default:
            d.ByteSize = 8;
            break;
    }
    // CMSPAR turns the parity bit into a constant, and PARODD then selects mark (set) or space
    // (clear) instead of odd or even.
    if (!(tio.c_cflag & PARENB))
        d.Parity = NOPARITY;
    else if (tio.c_cflag & CMSPAR)
        d.Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        d.Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    d.StopBits = (tio.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    d.fParity = (tio.c_iflag & INPCK) ? 1 : 0;
    bool hw = (tio.c_cflag & CRTSCTS) != 0;
    d.fOutxCtsFlow = hw ? 1 : 0;
    // Handshake must agree with CRTSCTS. Without hardware flow control a leftover handshake value
    // becomes "enable", while the other RTS modes stay as they were.
    if (hw)
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    else if (d.fRtsControl == RTS_CONTROL_HANDSHAKE)
        d.fRtsControl = RTS_CONTROL_ENABLE;
    d.fOutX = (tio.c_iflag & IXON) ? 1 : 0;
    d.fInX = (tio.c_iflag & IXOFF) ? 1 : 0;
    *dcb = d;
}

}  // namespace

namespace tx::serial {

// The lock is kept through the load, so CloseHandle cannot delete the port in between. An unknown
// handle gives false and leaves the last error alone.
bool HungUp(HANDLE h) {
    std::lock_guard lock(g_mu);
    auto* p = static_cast<CommPort*>(h);
    return Ports().count(p) && p->hungUp.load();
}

// Returns 0 for anything that is not a COM name. "COM3", "com3:" and "\\.\COM3" all give 3.
unsigned PortNumber(const char* portName) {
    if (!portName)
        return 0;
    std::string s = Upper(portName);
    if (s.rfind("\\\\.\\", 0) == 0)
        s = s.substr(4);
    if (s.rfind("COM", 0) != 0)
        return 0;
    s = s.substr(3);
    if (!s.empty() && s.back() == ':')
        s.pop_back();
    // At most six digits keeps n at 999999 or less, so the sum below cannot overflow. Refusing a
    // leading zero rules out COM0 and COM01.
    if (s.empty() || s.size() > 6 || s[0] == '0')
        return 0;
    unsigned n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// A name starting with '/' is used unchanged. A COM name is looked up in the registry first and
// otherwise follows the default numbering, where COM3 is /dev/ttyS2. An empty result means the
// name cannot be used.
std::string DevicePath(const char* portName) {
    if (portName && portName[0] == '/')
        return portName;
    unsigned n = PortNumber(portName);
    if (n == 0)
        return {};
    // Rebuilt from the number, so every accepted spelling of a port finds the same registry value.
    std::string value = "COM" + std::to_string(n);
    std::u16string mapped;
    // A failed lookup or an empty string falls through to the default path, but a mapping with
    // non-ASCII characters makes the whole name invalid.
    if (RegGetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts",
                     std::u16string(value.begin(), value.end()), &mapped) == ERROR_SUCCESS &&
        !mapped.empty()) {
        std::string path;
        for (char16_t c : mapped) {
            if (c > 0x7F)
                return {};  // device paths are plain ASCII
            path += static_cast<char>(c);
        }
        return path;
    }
    return "/dev/ttyS" + std::to_string(n - 1);
}

}  // namespace tx::serial

HANDLE OpenCommPort(const char* portName) {
    std::string dev = tx::serial::DevicePath(portName);
    if (dev.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // O_NONBLOCK keeps open from waiting for a carrier and makes later reads and writes return
    // EAGAIN, on which the time-out loops depend. O_NOCTTY stops the device from becoming the
    // controlling terminal.
    int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT || errno == ENXIO || errno == ENODEV ? ERROR_FILE_NOT_FOUND
                                                                          : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Regular files and devices such as /dev/null open without trouble but have no line settings,
    // so they count as no port.
    if (!isatty(fd)) {
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Fails at once when another open holds the lock, even one in this process, because each open
    // has its own file description. This gives the exclusive use that Win32 callers expect of a
    // port.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    ioctl(fd, TIOCEXCL);
    termios tio;
    bool haveTio = tcgetattr(fd, &tio) == 0;
    if (haveTio) {
        // Raw mode turns off echo, line editing and byte translation, and sets 8 data bits without
        // parity; the speed stays. CLOCAL then ignores the carrier line and CREAD enables the
        // receiver.
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN when empty, 0 only at hang-up
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
    }
    auto* port = new CommPort;
    port->fd = fd;
    port->dcb.DCBlength = sizeof(DCB);
    port->dcb.fBinary = 1;
    port->dcb.fDtrControl = DTR_CONTROL_ENABLE;
    port->dcb.fRtsControl = RTS_CONTROL_ENABLE;
    port->dcb.XonChar = 0x11;
    port->dcb.XoffChar = 0x13;
    // Runs after the defaults above because it keeps some of them. It sees the raw settings, so
    // the block starts with ByteSize 8 and NOPARITY.
    if (haveTio)
        DcbFromTermios(tio, &port->dcb);
    // Registered last, so other threads can only find a fully initialised port.
    std::lock_guard lock(g_mu);
    Ports().insert(port);
    return port;
}

BOOL CloseHandle(HANDLE h) {
    CommPort* port;
    {
        // Erasing under the lock decides who owns the port: of two threads closing the same
        // handle, one gets the port and the other ERROR_INVALID_HANDLE. The close itself happens
        // outside the lock since it may wait for pending output.
        std::lock_guard lock(g_mu);
        port = static_cast<CommPort*>(h);
        if (!Ports().erase(port))
            return Fail(ERROR_INVALID_HANDLE);
    }
    close(port->fd);
    delete port;
    return TRUE;
}

// Returns the stored block rather than asking the device again.
BOOL GetCommState(HANDLE h, DCB* dcb) {
    CommPort* p = Lookup(h);
    if (!p)
        return FALSE;
    if (!dcb)
        return Fail(ERROR_INVALID_PARAMETER);
    *dcb = p->dcb;
    return TRUE;
}
BOOL SetCommState(HANDLE h, const DCB* dcb) {
    CommPort* p = Lookup(h);
    if (!p)
        return FALSE;
    if (!dcb)
        return Fail(ERROR_INVALID_PARAMETER);
    speed_t speed;
    // 1.5 stop bits exist only with 5 data bits, and 2 stop bits only with 6 to 8. All checks come
    // before the device is touched.
    if (!BaudCode(dcb->BaudRate, &speed) || dcb->ByteSize < 5 || dcb->ByteSize > 8 ||
        dcb->Parity > SPACEPARITY || dcb->StopBits > TWOSTOPBITS ||
        (dcb->StopBits == ONE5STOPBITS && dcb->ByteSize != 5) ||
        (dcb->StopBits == TWOSTOPBITS && dcb->ByteSize == 5))
        return Fail(ERROR_INVALID_PARAMETER);
    termios tio;
    if (tcgetattr(p->fd, &tio) != 0)
        return Fail(ERROR_INVALID_HANDLE);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // These bits are cleared first because the code below only adds. For 7 data bits and even
    // parity, index 7 - 5 = 2 picks CS7, and PARENB is set without PARODD.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= kSizes[dcb->ByteSize - 5];
    switch (dcb->Parity) {
        case ODDPARITY:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case EVENPARITY:
            tio.c_cflag |= PARENB;
            break;
        case MARKPARITY:
            tio.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case SPACEPARITY:
            tio.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    // Covers 1.5 stop bits too: with 5 data bits, CSTOPB customarily means one and a half.
    if (dcb->StopBits != ONESTOPBIT)
        tio.c_cflag |= CSTOPB;
    // CRTSCTS switches both directions together, so asking for either side turns on both.
    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE)
        tio.c_cflag |= CRTSCTS;
    tio.c_iflag &= ~(INPCK | IXON | IXOFF);
    if (dcb->fParity && dcb->Parity != NOPARITY)
        tio.c_iflag |= INPCK;
    if (dcb->fOutX)
        tio.c_iflag |= IXON;
    if (dcb->fInX)
        tio.c_iflag |= IXOFF;
    if (tcsetattr(p->fd, TCSANOW, &tio) != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    // DTR is left as it is in handshake mode; likewise RTS below is driven only for plain enable
    // or disable.
    if (dcb->fDtrControl != DTR_CONTROL_HANDSHAKE)
        SetModemLine(p->fd, TIOCM_DTR, dcb->fDtrControl == DTR_CONTROL_ENABLE);
    if (dcb->fRtsControl == RTS_CONTROL_DISABLE || dcb->fRtsControl == RTS_CONTROL_ENABLE)
        SetModemLine(p->fd, TIOCM_RTS, dcb->fRtsControl == RTS_CONTROL_ENABLE);
    // Stored only after the device took the settings, so a refused call leaves GetCommState's
    // answer unchanged.
    p->dcb = *dcb;
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    CommPort* p = Lookup(h);
    if (!p)
        return FALSE;
    if (!t)
        return Fail(ERROR_INVALID_PARAMETER);
    *t = p->timeouts;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) {
    CommPort* p = Lookup(h);
    if (!p)
        return FALSE;
    if (!t)
        return Fail(ERROR_INVALID_PARAMETER);
    p->timeouts = *t;
    return TRUE;
}

BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue) {
    CommPort* p = Lookup(h);
    if (!p)
        return FALSE;
    p->inQueue = inQueue;
    p->outQueue = outQueue;
    return TRUE;
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
    CommPort* p = Lookup(h);
    if (!p)
        return FALSE;
    if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return Fail(ERROR_INVALID_PARAMETER);
    // With neither clear flag nothing is flushed and the call still succeeds.
    bool rx = flags & PURGE_RXCLEAR, tx = flags & PURGE_TXCLEAR;
    if (rx || tx)
        tcflush(p->fd, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH);
    return TRUE;
}

BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) {
    CommPort* p = Lookup(h);
    if (!p)
        return FALSE;
    if (errors)
        *errors = 0;
    if (stat) {
        std::memset(stat, 0, sizeof *stat);
        int in = 0, out = 0;
        // A failed query leaves the count at the zero set above.
        if (ioctl(p->fd, FIONREAD, &in) == 0 && in > 0)
            stat->cbInQue = static_cast<DWORD>(in);
        if (ioctl(p->fd, TIOCOUTQ, &out) == 0 && out > 0)
            stat->cbOutQue = static_cast<DWORD>(out);
    }
    return TRUE;
}

// Running out of time is a success with fewer bytes in *read, possibly none. Errors also report
// the bytes received before them.
BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, void* overlapped) {
    if (read)
        *read = 0;
    CommPort* p = Lookup(h);
    if (!p)
        return FALSE;
    if (overlapped || (!buffer && toRead))
        return Fail(ERROR_INVALID_PARAMETER);
    const COMMTIMEOUTS t = p->timeouts;
    auto start = Clock::now();
    // This combination means "take what is queued and do not wait".
    bool immediate = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                     t.ReadTotalTimeoutConstant == 0;
    // This combination waits up to the constant for data, then returns with whatever the first
    // successful read delivered.
    bool firstByte = t.ReadIntervalTimeout == MAXDWORD &&
                     t.ReadTotalTimeoutMultiplier == MAXDWORD && t.ReadTotalTimeoutConstant > 0 &&
                     t.ReadTotalTimeoutConstant < MAXDWORD;
    bool useInterval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
    std::optional<Clock::time_point> total;
    if (firstByte) {
        total = start + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
    } else if (!immediate && (t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant)) {
        // Computed in 64 bits, as the product can exceed a DWORD. Multiplier 10 and constant 100
        // for 20 bytes give 300 ms. The cap of 2^40 ms keeps the sum with the clock in range.
        uint64_t ms = uint64_t{t.ReadTotalTimeoutMultiplier} * toRead + t.ReadTotalTimeoutConstant;
        total = start + std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{1} << 40));
    }
    auto* out = static_cast<unsigned char*>(buffer);
    DWORD got = 0;
    Clock::time_point lastByte{};
    while (got < toRead) {
        ssize_t n = ::read(p->fd, out + got, toRead - got);
        if (n > 0) {
            got += static_cast<DWORD>(n);
            lastByte = Clock::now();
            if (firstByte)
                break;
            continue;
        }
        if (n == 0) {
            p->hungUp = true;  // nothing more will come
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            if (DeviceGone(errno))
                p->hungUp = true;
            if (read)
                *read = got;
            return Fail(ERROR_READ_FAULT);
        }
        if (immediate)
            break;
        std::optional<Clock::time_point> until = total;
        // The gap between bytes counts only after the first one, and the earlier limit wins. With
        // an interval of 50 ms and a total of 300 ms, a byte at 280 ms leaves the deadline at 300,
        // not 330.
        if (useInterval && got > 0) {
            auto interval = lastByte + std::chrono::milliseconds(t.ReadIntervalTimeout);
            until = until ? std::min(*until, interval) : interval;
        }
        // Without any deadline, -1 lets poll wait until data or a hang-up arrives.
        int waitMs = -1;
        if (until) {
            waitMs = MsUntil(*until);
            if (waitMs == 0)
                break;
        }
        pollfd pfd{p->fd, POLLIN, 0};
        int r = poll(&pfd, 1, waitMs);
        if (r < 0 && errno != EINTR) {
            if (read)
                *read = got;
            return Fail(ERROR_READ_FAULT);
        }
        // While POLLIN is also set, the loop goes back to read the remaining data before it treats
        // the line as gone.
        if (r > 0 && (pfd.revents & (POLLHUP | POLLERR)) && !(pfd.revents & POLLIN)) {
            // The other end is gone; wait out the time-out as an idle line would, without spinning.
            p->hungUp = true;
            if (until)
                std::this_thread::sleep_until(*until);
            break;
        }
    }
    if (read)
        *read = got;
    return TRUE;
}

BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped) {
    if (written)
        *written = 0;
    CommPort* p = Lookup(h);
    if (!p)
        return FALSE;
    if (overlapped || (!buffer && toWrite))
        return Fail(ERROR_INVALID_PARAMETER);
    const COMMTIMEOUTS t = p->timeouts;
    std::optional<Clock::time_point> deadline;
    // With both values zero there is no deadline and the call may wait indefinitely.
    if (t.WriteTotalTimeoutMultiplier || t.WriteTotalTimeoutConstant) {
        uint64_t ms =
            uint64_t{t.WriteTotalTimeoutMultiplier} * toWrite + t.WriteTotalTimeoutConstant;
        // One deadline covers both handing over the bytes and draining the queue afterwards.
        deadline =
            Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{1} << 40));
    }
    auto* in = static_cast<const unsigned char*>(buffer);
    DWORD done = 0;
    while (done < toWrite) {
        ssize_t n = ::write(p->fd, in + done, toWrite - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            if (DeviceGone(errno))
                p->hungUp = true;
            if (written)
                *written = done;
            return Fail(ERROR_WRITE_FAULT);
        }
        // An expired deadline leaves the loop with a partial count, which is still reported as
        // success.
        int waitMs = deadline ? MsUntil(*deadline) : -1;
        if (deadline && waitMs == 0)
            break;
        pollfd pfd{p->fd, POLLOUT, 0};
        int r = poll(&pfd, 1, waitMs);
        if (r < 0 && errno != EINTR) {
            if (written)
                *written = done;
            return Fail(ERROR_WRITE_FAULT);
        }
        // Unlike in ReadFile, a hang-up here is a failure, with *written telling how much was
        // handed over.
        if (r > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
            p->hungUp = true;
            if (written)
                *written = done;
            return Fail(ERROR_WRITE_FAULT);
        }
    }
    // Like the Win32 driver, return once the bytes are on their way out of the output queue.
    for (;;) {
        int queued = 0;
        // A device that cannot report its output queue is treated as drained, so the wait cannot
        // hang on it.
        if (ioctl(p->fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            break;
        // *written counts bytes accepted by the driver, so after a time-out here some of them may
        // still be queued.
        if (deadline && Clock::now() >= *deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (written)
        *written = done;
    return TRUE;
}
