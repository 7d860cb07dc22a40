// The machine service's protocol: how a client reaches the service of a host (TCP, one port),
// proves that it knows the configured secret, and asks either for a relay to a local server of
// a class or for the service's own objects (the OPC server list), before Cap'n Proto takes the
// connection over.
//
// Handshake, one line each way before RPC starts:
//   service: "TXENUM1 <nonce: 32 hex digits>\n"
//   client:  "HELLO <list|activate> <{CLSID}> <proof>\n", proof = hex SHA-256 of
//            secret + ":" + nonce, or "-" without a secret (the secret itself never travels)
//   service: "OK\n" or "ERR <HRESULT as 8 hex digits>\n"
// A crowded service may answer "ERR <HRESULT>\n" in place of the challenge and close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/remoting/transport.h"

namespace tx::remoting {

constexpr uint16_t kDefaultMachineServicePort = 13486;

// The service's TCP port: TX_OPCENUM_PORT, else HKEY_LOCAL_MACHINE\Software\Tarvex\opcenum
// "Port", else the default.
uint16_t MachineServicePort();
// The client's shared secret: TX_OPCENUM_SECRET, else the "Secret" value of
// Software\Tarvex\opcenum in the user's hive, then in the machine hive. Empty when none. (The
// service reads its own and checks where it is kept: opcenum.)
std::string MachineServiceSecret();
// The folder and pid file of a running service on this machine.
std::string MachineServicePidFile();

std::string Sha256Hex(const std::string& data);
std::string SecretProof(const std::string& secret, const std::string& nonce);

// Client side: connects to the service on host and asks for clsid (relayed to its local
// server) or, for CLSID_OPCServerList, for the service's server list. When host names this
// machine and nothing answers, the service is started first (TX_OPCENUM_PATH, the registered
// path, or "opcenum" beside the running program).
std::shared_ptr<Connection> ConnectMachineService(const std::string& host, REFCLSID clsid,
                                                  HRESULT* hr);
// The remote activator installed into COM.
HRESULT MachineActivate(const std::u16string& host, REFCLSID clsid, DWORD count, MULTI_QI* results);

// Service side.
struct MachineRequest {
    bool list = false;
    CLSID clsid{};
};
// The service's side of the handshake (challenge, hello, throttling) lives in machine_gate.h.
// Answers an admitted hello: "OK" for a success, else the failure.
void AnswerMachineHello(int fd, HRESULT hr);
// A connected Unix socket to the local server of clsid, starting it when none answers.
int ConnectLocalServer(REFCLSID clsid, HRESULT* hr);
// Copies bytes both ways until either side ends, then closes both; one thread serves every
// relayed pair. Takes both sockets at once.
void Relay(int a, int b);
// Sets (or clears, with 0) receive and send time-outs on a socket.
void SetSocketTimeouts(int fd, uint32_t ms);

}  // namespace tx::remoting
