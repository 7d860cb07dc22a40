// The communication ports of a driver: its serial link and its network link, opened lazily at
// the first exchange that needs them and kept open between exchanges. Open failures are only
// results; the engine turns them into bad quality. A link found lost after an exchange (a
// serial hang-up, a closed or failed socket) is closed and opened again with a back-off.
#pragma once

#include <string>

#include "platform/serial/serial.h"
#include "server/model/model.h"

// Protocol types of a driver.
constexpr DWORD kProtocolSerial = 0;
constexpr DWORD kProtocolTcp = 1;
constexpr DWORD kProtocolUdp = 2;

// "COM<index + 1>:" for ports 1 to 9, "\\.\COM<ComNum>" when MoreThan10 is set.
std::string SerialPortName(BOOL moreThan10, DWORD comNum, DWORD portIndex);

// The read interval time-out for a baud rate: 35 * 1000 / baud, rounded (3.5 characters).
DWORD ReadIntervalTimeout(DWORD baudRate);

// Changes `dcb` to the link's line settings: baud, data bits, parity, stop bits and exactly
// these flags: binary on, parity checking when parity is not 0, RTS/CTS handshake when flow
// control is 1 (else RTS disabled), every other flag off.
void ApplyLineSettings(DCB& dcb, const SerialLink& link);
// The time-outs of an open link: interval as above, read multiplier 0, read constant = the
// link's time-out, write multiplier 2000, write constant 60.
COMMTIMEOUTS LinkTimeouts(const SerialLink& link);

// Opens the port when no handle is held; applies settings when reconfiguration is due, else
// purges both directions. A configuration failure keeps the handle and the request.
bool OpenSerial(SerialLink& link);
// Closes the handle (changed settings take effect at the next open) and requests
// reconfiguration.
void CloseSerialForReuse(SerialLink& link);
// Purges pending input and closes the handle.
void DestroySerial(SerialLink& link);
void RequestReconfigure(SerialLink& link);

// Opens the socket when the link is closed (TCP: connect to the remote address; UDP: a datagram
// socket with address reuse, neither bound nor connected), closing it first when a reconnection
// was requested.
bool OpenNetwork(NetLink& link, bool udp);
// Closes the socket when open and requests reconnection.
void CloseNetwork(NetLink& link);
void DestroyNetwork(NetLink& link);
void RequestReconnect(NetLink& link);
inline bool IsOpen(const NetLink& link) {
    return link.Block.Open != nullptr;
}

// Whether an open serial link's device is gone (hang-up, unplugged adapter).
bool SerialLinkLost(const SerialLink& link);
// Whether an open network link's socket is dead: a pending socket error, or for TCP a peer that
// closed or reset the connection. Data waiting to be read is no loss.
bool NetworkLinkLost(const NetLink& link, bool udp);

// Reopening of a lost link: the first attempt comes at the next exchange, each failed attempt
// doubles the wait before the next one, up to a ceiling. A link that was never lost, or that
// opened again, is tried at every exchange, as before.
class LinkRecovery {
public:
    static constexpr DWORD kFirstDelayMs = 200;
    static constexpr DWORD kMaxDelayMs = 5000;

    void Lost();
    // Whether an open may be tried at tick `now`.
    bool AttemptDue(DWORD now) const;
    void OpenFailed(DWORD now);
    void Opened() { *this = LinkRecovery{}; }
    bool Recovering() const { return recovering_; }
    // The wait after the last failed attempt (0 before any).
    DWORD DelayMs() const { return delayMs_; }

private:
    bool recovering_ = false;
    DWORD delayMs_ = 0;
    DWORD lastAttempt_ = 0;
};
