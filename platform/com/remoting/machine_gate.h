// The machine service's door: every accepted connection waits here, on one thread for all of
// them, until it has sent its hello line (machine.h). A bounded number may wait at once, fewer
// from one address; a peer that does not finish in time is closed. A hello is admitted when its
// proof matches the configured secret and, for a caller on this machine, when the caller's user
// is allowed. Wrong proofs are throttled per address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/com/remoting/machine.h"
#include "platform/com/remoting/peer_identity.h"

namespace tx::remoting {

struct GateSettings {
    std::string secret;  // empty: no proof is asked for
    LocalAccess access;  // who may call from this machine
    size_t maxWaiting = 256;
    size_t maxWaitingPerAddress = 16;
    uint32_t helloMs = 10000;
    // Wrong proofs an address may give before it has to wait; each further one doubles the wait,
    // from firstPenaltyMs up to maxPenaltyMs.
    int freeFailures = 3;
    uint32_t firstPenaltyMs = 1000;
    uint32_t maxPenaltyMs = 60000;
};

// Parses a hello line against the nonce that was sent: E_INVALIDARG for a malformed one,
// E_ACCESSDENIED when a secret is set and the proof does not match it.
HRESULT CheckMachineHello(const std::string& line, const std::string& nonce,
                          const std::string& secret, MachineRequest* request);

class MachineGate {
public:
    // Receives each admitted socket (blocking mode, not yet answered; owned from then on) on the
    // gate's thread; it must not block.
    using Admit = std::function<void(int fd, const MachineRequest& request)>;
    MachineGate(GateSettings settings, Admit admit);
    ~MachineGate();  // closes every waiting connection
    MachineGate(const MachineGate&) = delete;
    MachineGate& operator=(const MachineGate&) = delete;

    // Takes an accepted socket (from the accept thread); closes it at once when too many wait.
    void Add(int fd);
    size_t waiting() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tx::remoting
