// Serial ports with the Win32 communications interface, on termios.
//
// Port names keep their Windows forms: "COM3:", "COM3" and "\\.\COM12" (any letter case). The
// port number is turned into a device through the machine registry:
//   HKEY_LOCAL_MACHINE\Software\Tarvex\SerialPorts, value "COM<n>" (REG_SZ) = device path,
// and, without such a value, /dev/ttyS<n-1>. An absolute device path is also accepted as is.
//
// A port is opened exclusively: a second open of the same device, by this or another process,
// fails with ERROR_ACCESS_DENIED (TIOCEXCL plus an flock on the device, which also holds for
// root). Reads and writes follow the COMMTIMEOUTS rules of Win32:
//   - read: the total time-out is ReadTotalTimeoutMultiplier * bytes requested +
//     ReadTotalTimeoutConstant (none when both are 0); the interval time-out, counted from each
//     byte received, ends a read that has received at least one byte; a read ends early when the
//     requested count is reached. A time-out is not an error: ReadFile returns TRUE with the bytes
//     received so far, possibly 0.
//     ReadIntervalTimeout = MAXDWORD with both totals 0 returns at once with what is buffered.
//     ReadIntervalTimeout = MAXDWORD with multiplier MAXDWORD and a constant between 0 and
//     MAXDWORD returns at once when bytes are buffered, else at the first byte or after the
//     constant.
//   - write: the total time-out is WriteTotalTimeoutMultiplier * bytes + WriteTotalTimeoutConstant
//     (none when both are 0); WriteFile returns when the bytes have left the output queue, or at
//     the time-out with the count written.
// Failures return FALSE (or INVALID_HANDLE_VALUE) with the reason in GetLastError().
#pragma once

#include <string>

#include "platform/thread/lasterror.h"
#include "platform/types/hresult.h"
#include "platform/types/wintypes.h"

#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
using LPDCB = DCB*;

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};

constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_TOGGLE = 3;
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;

constexpr DWORD CBR_110 = 110, CBR_300 = 300, CBR_600 = 600, CBR_1200 = 1200, CBR_2400 = 2400,
                CBR_4800 = 4800, CBR_9600 = 9600, CBR_14400 = 14400, CBR_19200 = 19200,
                CBR_38400 = 38400, CBR_57600 = 57600, CBR_115200 = 115200;

constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;

// Opens a port for reading and writing, exclusively. INVALID_HANDLE_VALUE on failure:
// ERROR_FILE_NOT_FOUND (no such port or not a terminal device), ERROR_ACCESS_DENIED (in use or
// not permitted), ERROR_INVALID_NAME (not a port name).
HANDLE OpenCommPort(const char* portName);
BOOL CloseHandle(HANDLE port);

// The current line settings, read back from the device.
BOOL GetCommState(HANDLE port, DCB* dcb);
// Applies baud rate (standard rates only), ByteSize 5..8, Parity NOPARITY..SPACEPARITY, StopBits,
// fParity (input parity checking), fOutxCtsFlow / fRtsControl == RTS_CONTROL_HANDSHAKE (RTS/CTS
// hardware flow control), fOutX/fInX (XON/XOFF), fDtrControl and fRtsControl line states.
// ERROR_INVALID_PARAMETER for settings the port cannot take; nothing changes then.
BOOL SetCommState(HANDLE port, const DCB* dcb);
BOOL GetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts);
BOOL SetCommTimeouts(HANDLE port, const COMMTIMEOUTS* timeouts);
// The kernel sizes its own queues; the sizes are only recorded.
BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue);
BOOL PurgeComm(HANDLE port, DWORD flags);
// *errors is set to 0 (line errors are not reported by the kernel); stat gets the queue counts.
BOOL ClearCommError(HANDLE port, DWORD* errors, COMSTAT* stat);
BOOL ReadFile(HANDLE port, void* buffer, DWORD toRead, DWORD* read, void* overlapped);
BOOL WriteFile(HANDLE port, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped);

namespace tx::serial {

// Whether a read or write on the port found its device gone (a hang-up, an unplugged adapter,
// a vanished pseudo-terminal). Such a handle never works again: close it and open the port anew.
// False for a handle that is not open.
bool HungUp(HANDLE port);

// The port number of a Windows port name ("COM3:" -> 3), or 0 when it is none.
unsigned PortNumber(const char* portName);
// The device a port name opens, by the mapping above; empty when the name is not a port name.
std::string DevicePath(const char* portName);

}  // namespace tx::serial
