// Who is at the other end of a connected socket on this machine, and whether that user may use
// a service: its own user and the members of a configured group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tx::remoting {

// Whether the peer of a connected socket runs on this machine: a Unix-domain socket, or TCP from
// a loopback address or from this socket's own local address.
bool IsLocalPeer(int fd);

// The user of the process that owns the other end of a local connection: SO_PEERCRED for a
// Unix-domain socket; for TCP, which carries no credentials, the owner of the peer's socket as
// the kernel's socket table (sock_diag) records it. False when it cannot be told.
bool LocalPeerUser(int fd, uid_t* uid);

// The users a service admits: its own user and, when set, the members of one group (primary or
// supplementary).
struct LocalAccess {
    uid_t owner = 0;
    std::optional<gid_t> group;
};
bool IsUserAllowed(uid_t uid, const LocalAccess& access);

// The id of a group named `name`, or a decimal id; nullopt when there is no such group.
std::optional<gid_t> GroupByName(const std::string& name);

}  // namespace tx::remoting
