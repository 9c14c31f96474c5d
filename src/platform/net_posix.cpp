/*
 * Gives the HUD listener its sockets on Linux: file descriptors carried in Socket values, poll for
 * waiting and a pipe for waking the waiting thread. Accepted connections and listeners are
 * non-blocking from creation, so reads and writes report WOULD_BLOCK and the caller goes back to
 * wait_sockets. Questions of ownership go to the kernel over netlink first, and to the tables
 * under /proc/net when netlink gives no usable answer. Both sources are reduced to Endpoint values
 * or uids, which are compared with the effective user of this process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/net.h"

namespace platform {
namespace {

// Narrows the handle back to the int that the system calls take; NO_SOCKET stays -1, which they
// refuse as a bad descriptor and poll skips.
int fd(Socket s) {
    return static_cast<int>(s);
}

constexpr int TCP_LISTEN_STATE = 10;  // the kernel's TCP_LISTEN

// One end of a TCP connection in a form that getsockname, netlink and /proc can all be turned
// into, so that ends from different sources compare directly.
struct Endpoint {
    int family = AF_INET;
    // Network order as the kernel holds it: an IPv4 address in the first word, IPv6 in all four.
    std::array<uint32_t, 4> address{};
    uint16_t port = 0;  // host order

    bool same(const Endpoint& other) const {
        // Only the first word counts for IPv4, whatever the other three hold. The family is
        // compared before the addresses, so an IPv4 end never equals an IPv6 one.
        const size_t words = family == AF_INET6 ? 4 : 1;
        return family == other.family && port == other.port &&
               std::equal(address.begin(), address.begin() + words, other.address.begin());
    }
};

// Reads the far end (peer true) or the own end of a socket. Empty when the call fails, for example
// on a connection already gone, or when the family is neither IPv4 nor IPv6.
std::optional<Endpoint> endpoint(int socket, bool peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    const int rc = peer ? ::getpeername(socket, any, &len) : ::getsockname(socket, any, &len);
    if (rc != 0) return std::nullopt;
    Endpoint e;
    e.family = addr.ss_family;
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        e.address[0] = v4->sin_addr.s_addr;
        e.port = ntohs(v4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        std::memcpy(e.address.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
        e.port = ntohs(v6->sin6_port);
    } else {
        return std::nullopt;
    }
    return e;
}

// One socket_diag request over a fresh netlink socket; calls on_reply for each socket record
// the kernel answers. False when netlink is not available here.
template <typename OnReply>
bool ask_sock_diag(const inet_diag_req_v2& request, bool dump, OnReply&& on_reply) {
    // A fresh socket for each request means no replies to an earlier question can be waiting in
    // it.
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // With NLM_F_DUMP the kernel lists the matching sockets over possibly several datagrams, ended
    // by NLMSG_DONE; without it, it looks up the one socket named in the request.
    message.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    message.body = request;
    // The port id stays zero, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool answered = ::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                             sizeof kernel) >= 0;
    // Aligned because message headers are read in place through a cast pointer.
    alignas(nlmsghdr) char buffer[16384];
    for (bool more = answered; more;) {
        const ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
        if (n <= 0) {
            answered = false;
            break;
        }
        const size_t got = static_cast<size_t>(n);
        // NLMSG_OK compares signed with unsigned; the same walk, written out.
        for (size_t at = 0; at + sizeof(nlmsghdr) <= got;) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
            // The length must cover the header and stay within the bytes received. Checking it
            // before moving on keeps the walk inside the buffer and rules out a zero length that
            // would loop forever.
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
            // Messages start on 4-byte boundaries: a length of 18 moves on by 20. That may step
            // past the end after the last message, where the loop condition stops the walk.
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE) {
                more = false;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                // An exact lookup that finds nothing answers ENOENT: a real answer, not a
                // missing facility.
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // Other errors leave answered false, which sends the callers to /proc. The length
                // is checked first so that the error field is read only when it arrived.
                answered = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == -ENOENT;
                more = false;
                break;
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                on_reply(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        }
        // A single lookup is answered by one datagram with no NLMSG_DONE after it; another recv
        // would block.
        if (!dump) more = false;
    }
    ::close(nl);
    return answered;
}

// The fallback where netlink is closed: the kernel's tables of TCP sockets, IPv4 and IPv6.
// Calls on_row(local, remote, state, uid) for each row.
template <typename OnRow>
bool read_proc_tcp(OnRow&& on_row) {
    bool read = false;
    for (const int family : {AF_INET, AF_INET6}) {
        std::ifstream table(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
        // A table that cannot be opened is skipped, such as tcp6 on a kernel without IPv6; the
        // result is true if at least one was opened.
        if (!table) continue;
        read = true;
        std::string line;
        std::getline(table, line);  // column titles
        while (std::getline(table, line)) {
            // The addresses are written word by word as the kernel holds them, in network order.
            Endpoint local, remote;
            local.family = remote.family = family;
            unsigned local_port = 0, remote_port = 0, state = 0;
            unsigned long uid = 0;
            auto& l = local.address;
            auto& r = remote.address;
            const bool ok =
                family == AF_INET
                    ? std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*s %*s %*s %lu", &l[0],
                                  &local_port, &r[0], &remote_port, &state, &uid) == 6
                    : std::sscanf(line.c_str(),
                                  " %*d: %8X%8X%8X%8X:%4X %8X%8X%8X%8X:%4X %2X %*s %*s %*s %lu",
                                  &l[0], &l[1], &l[2], &l[3], &local_port, &r[0], &r[1], &r[2],
                                  &r[3], &remote_port, &state, &uid) == 12;
            if (!ok) continue;
            local.port = static_cast<uint16_t>(local_port);
            remote.port = static_cast<uint16_t>(remote_port);
            on_row(local, remote, state, static_cast<uid_t>(uid));
        }
    }
    return read;
}

// Finds the uid of the socket whose own end is local and whose far end is remote. Empty when no
// such socket is found.
std::optional<uid_t> owner_of(const Endpoint& local, const Endpoint& remote) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<uint8_t>(local.family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(local.port);
    request.id.idiag_dport = htons(remote.port);
    std::copy(local.address.begin(), local.address.end(), request.id.idiag_src);
    std::copy(remote.address.begin(), remote.address.end(), request.id.idiag_dst);
    // INET_DIAG_NOCOOKIE asks for the socket by its addresses and ports alone, whatever its kernel
    // cookie.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<uid_t> owner;
    // Both ends of the reply are compared again, so a record of some other socket leaves the owner
    // empty.
    auto take = [&](const inet_diag_msg& m) {
        Endpoint l, r;
        l.family = r.family = local.family;
        std::copy(std::begin(m.id.idiag_src), std::end(m.id.idiag_src), l.address.begin());
        std::copy(std::begin(m.id.idiag_dst), std::end(m.id.idiag_dst), r.address.begin());
        l.port = ntohs(m.id.idiag_sport);
        r.port = ntohs(m.id.idiag_dport);
        if (l.same(local) && r.same(remote)) owner = m.idiag_uid;
    };
    // An answer that names no such socket is final too; /proc is read only when netlink itself
    // failed.
    if (ask_sock_diag(request, false, take)) return owner;
    read_proc_tcp([&](const Endpoint& l, const Endpoint& r, unsigned, uid_t uid) {
        if (l.same(local) && r.same(remote)) owner = uid;
    });
    return owner;
}

// A listener on one loopback address: the socket, or minus the error number.
int listen_one(int family, uint16_t port, int backlog) {
    // Errors come back negated, since a descriptor is never negative: a taken port gives
    // -EADDRINUSE, which listen_loopback tells apart from missing IPv6.
    const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -errno;
    const int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        // [::1] only: 127.0.0.1 has a listener of its own.
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
        len = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *v4;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, backlog) != 0) {
        // Kept before close, which may overwrite errno.
        const int err = errno;
        ::close(s);
        return -err;
    }
    return s;
}

}  // namespace

std::optional<Listening> listen_loopback(int port, int backlog) {
    // A free port must be free on both addresses: another try when [::1] has it taken.
    for (int attempt = 0; attempt < (port == 0 ? 20 : 1); ++attempt) {
        const int v4 = listen_one(AF_INET, static_cast<uint16_t>(port), backlog);
        if (v4 < 0) return std::nullopt;
        // Asks the socket for its real port, which is not known yet when port is 0.
        const auto bound = endpoint(v4, false);
        if (!bound) {
            ::close(v4);
            return std::nullopt;
        }
        const int v6 = listen_one(AF_INET6, bound->port, backlog);
        // No IPv6 here (not in the kernel, or turned off for the loopback): 127.0.0.1 alone.
        if (v6 == -EAFNOSUPPORT || v6 == -EADDRNOTAVAIL) return Listening{{v4}, bound->port};
        if (v6 >= 0) return Listening{{v4, v6}, bound->port};
        ::close(v4);
        // Only a taken port is worth another pick; other errors end the search.
        if (v6 != -EADDRINUSE) return std::nullopt;
    }
    return std::nullopt;
}

Socket accept_connection(Socket listener) {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are asked for here.
    const int c = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return NO_SOCKET;
    // Answers are written whole in one go; waiting to fill a packet only adds delay.
    const int yes = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return c;
}

void close_socket(Socket s) {
    if (s != NO_SOCKET) ::close(fd(s));
}

void shutdown_sending(Socket s) {
    ::shutdown(fd(s), SHUT_WR);
}

long receive(Socket s, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd(s), buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        // Interrupted by a signal before any byte moved, so the call is simply repeated.
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
    }
}

long transmit(Socket s, const char* data, size_t size) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default end the process. Fewer bytes than size may be taken, and the caller has to
        // send the rest.
        const ssize_t n = ::send(fd(s), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
    }
}

int wait_sockets(std::span<Watch> watches, int timeout_ms) {
    // Kept per thread so that repeated waits reuse the allocation.
    thread_local std::vector<pollfd> polls;
    polls.resize(watches.size());
    for (size_t i = 0; i < watches.size(); ++i) {
        const Watch& w = watches[i];
        // A watch with NO_SOCKET becomes descriptor -1, which poll ignores, so it is never ready.
        polls[i] = pollfd{fd(w.socket),
                          static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0};
    }
    int n;
    do {
        n = ::poll(polls.data(), polls.size(), timeout_ms);
    } while (n < 0 && errno == EINTR);
    // Any event counts, not just those asked for: poll also reports errors and hang-ups, and the
    // caller learns of them from its next read or write. After a time-out or a failed poll all
    // flags are false.
    for (size_t i = 0; i < watches.size(); ++i) watches[i].ready = n > 0 && polls[i].revents != 0;
    return n < 0 ? 0 : n;
}

Wakeup::Wakeup() {
    int ends[2];
    // Both ends must be non-blocking: signal() must not stall on a full pipe, nor drain() on an
    // empty one. If no pipe can be made, both stay NO_SOCKET.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_ = ends[0];
        write_ = ends[1];
    }
}

Wakeup::~Wakeup() {
    close_socket(read_);
    close_socket(write_);
}

void Wakeup::signal() {
    const char one = 1;
    // A full pipe already wakes the reader; nothing is lost by a failed write.
    [[maybe_unused]] const ssize_t n = ::write(fd(write_), &one, 1);
}

void Wakeup::drain() {
    char buffer[256];
    // Reads until the pipe is empty, so many signals end in one wake-up: 300 pending bytes take
    // reads of 256 and 44, and the next one fails and ends the loop.
    while (::read(fd(read_), buffer, sizeof buffer) > 0) {
    }
}

bool peer_is_this_user(Socket connection) {
    const auto peer = endpoint(fd(connection), true);
    const auto local = endpoint(fd(connection), false);
    if (!peer || !local) return false;
    // The peer's socket is the one whose own end is the peer address.
    const auto owner = owner_of(*peer, *local);
    return owner && *owner == ::geteuid();
}

PortHolder port_holder(int port) {
    inet_diag_req_v2 request{};
    request.sdiag_protocol = IPPROTO_TCP;
    // The state filter is a bit mask, one bit per TCP state: bit 10 selects listening sockets
    // alone.
    request.idiag_states = 1u << TCP_LISTEN_STATE;
    request.id.idiag_sport = htons(static_cast<uint16_t>(port));
    bool mine = false;
    bool other = false;
    const auto take_uid = [&](uid_t uid) { (uid == ::geteuid() ? mine : other) = true; };
    auto take = [&](const inet_diag_msg& m) {
        // The port is checked again here, so the result does not rest on the kernel's filtering.
        if (ntohs(m.id.idiag_sport) == port) take_uid(m.idiag_uid);
    };
    bool asked = true;
    for (const uint8_t family : {AF_INET, AF_INET6}) {
        request.sdiag_family = family;
        // The call stands before asked, so the second family is queried even when the first one
        // failed.
        asked = ask_sock_diag(request, true, take) && asked;
    }
    if (!asked) {
        // A dump may have reported some sockets before it failed; the flags start over because
        // /proc covers both families again.
        mine = other = false;
        read_proc_tcp([&](const Endpoint& l, const Endpoint&, unsigned state, uid_t uid) {
            if (state == TCP_LISTEN_STATE && l.port == port) take_uid(uid);
        });
    }
    return other ? PortHolder::other_user : mine ? PortHolder::this_user : PortHolder::nobody;
}

// Raises the soft limit to the hard one, which needs no privilege. If that fails, the old limit
// stays in force.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform
