/*
 * Tells whether the other end of a connected socket is on this machine, which user owns it, and
 * whether that user is admitted. Unix sockets carry their peer's credentials; for IPv4 TCP the two
 * ends of the connection are looked up in the kernel's socket table over netlink. The gate asks
 * IsLocalPeer first, then LocalPeerUser, and passes the user id to IsUserAllowed; a lookup that
 * fails gives false.
 */
#include "platform/com/remoting/peer_identity.h"

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tx::remoting {

namespace {

bool Addresses(int fd, sockaddr_in* local, sockaddr_in* peer) {
    socklen_t len = sizeof(*local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(local), &len) != 0 ||
        local->sin_family != AF_INET)
        return false;
    len = sizeof(*peer);
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(peer), &len) == 0 &&
           peer->sin_family == AF_INET;
}

// A failed lookup gives -1, which matches no family, so callers go on to Addresses and fail there.
int Family(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family : -1;
}

// Asks the kernel for the one TCP socket whose source is the peer and whose destination is us.
bool TcpPeerUser(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid) {
    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return false;
    // The wait for the kernel's answer ends after one second; recv then returns -1, the loop is
    // skipped and the user stays unknown.
    timeval tv{1, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof(query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    // The query is written from the peer's side: its port and address are the source, ours the
    // destination. Swapped, it would describe our own socket and report the service's user. Both
    // structures use network byte order, so nothing is converted.
    query.request.id.idiag_sport = peer.sin_port;
    query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    query.request.id.idiag_dport = local.sin_port;
    query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (::sendto(nl, &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) == static_cast<ssize_t>(sizeof(query))) {
        alignas(nlmsghdr) char buffer[8192];
        ssize_t n = ::recv(nl, buffer, sizeof(buffer), 0);
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        for (int left = static_cast<int>(n); n > 0 && NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
            if (msg->id.idiag_sport == peer.sin_port && msg->id.idiag_dport == local.sin_port &&
                msg->id.idiag_src[0] == peer.sin_addr.s_addr &&
                msg->id.idiag_dst[0] == local.sin_addr.s_addr) {
                *uid = msg->idiag_uid;
                found = true;
                break;
            }
        }
    }
    ::close(nl);
    return found;
}

}  // namespace

bool IsLocalPeer(int fd) {
    int family = Family(fd);
    if (family == AF_UNIX)
        return true;
    sockaddr_in local{}, peer{};
    if (!Addresses(fd, &local, &peer))
        return false;
    // In host order a loopback address such as 0x7F000001 has 127 as its top byte.
    bool loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
    return loopback || peer.sin_addr.s_addr == local.sin_addr.s_addr;
}

bool LocalPeerUser(int fd, uid_t* uid) {
    if (Family(fd) == AF_UNIX) {
        ucred cred{};
        socklen_t len = sizeof(cred);
        // A pid of 0 names no process, so the caller counts as unknown.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid == 0)
            return false;
        *uid = cred.uid;
        return true;
    }
    sockaddr_in local{}, peer{};
    // The kernel's table lists this machine's sockets, so a remote peer is ruled out before it is
    // searched.
    return IsLocalPeer(fd) && Addresses(fd, &local, &peer) && TcpPeerUser(local, peer, uid);
}

bool IsUserAllowed(uid_t uid, const LocalAccess& access) {
    if (uid == access.owner)
        return true;
    if (!access.group)
        return false;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    if (found->pw_gid == *access.group)
        return true;
    int count = 64;
    std::vector<gid_t> groups(count);
    // A negative result means the user has more groups than the buffer holds; count then carries
    // the number needed, and the call is repeated once with that room.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[i] == *access.group)
            return true;
    return false;
}

std::optional<gid_t> GroupByName(const std::string& name) {
    if (name.empty())
        return std::nullopt;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_gid;
    char* end = nullptr;
    unsigned long id = std::strtoul(name.c_str(), &end, 10);
    // strtoul also accepts a sign or leading spaces, which the digit test turns away; the test of
    // end rejects "12x". The name lookup came first, so a group actually named "100" wins over id
    // 100.
    if (end && *end == 0 && name.find_first_not_of("0123456789") == std::string::npos)
        return static_cast<gid_t>(id);
    return std::nullopt;
}

}  // namespace tx::remoting
