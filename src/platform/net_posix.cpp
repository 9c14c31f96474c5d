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

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/net.h"

namespace platform {
namespace {

int fd(Socket s) {
    return static_cast<int>(s);
}

constexpr int TCP_LISTEN_STATE = 10;  // the kernel's TCP_LISTEN

struct Endpoint {
    in_addr_t address = 0;  // network order
    uint16_t port = 0;      // host order
};

std::optional<Endpoint> endpoint(int socket, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.sin_family != AF_INET) return std::nullopt;
    return Endpoint{addr.sin_addr.s_addr, ntohs(addr.sin_port)};
}

// One socket_diag request over a fresh netlink socket; calls on_reply for each socket record
// the kernel answers. False when netlink is not available here.
template <typename OnReply>
bool ask_sock_diag(const inet_diag_req_v2& request, bool dump, OnReply&& on_reply) {
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool answered = ::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                             sizeof kernel) >= 0;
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
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE) {
                more = false;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                // An exact lookup that finds nothing answers ENOENT: a real answer, not a
                // missing facility.
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                answered = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == -ENOENT;
                more = false;
                break;
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                on_reply(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        }
        if (!dump) more = false;
    }
    ::close(nl);
    return answered;
}

// The fallback where netlink is closed: the kernel's table of IPv4 TCP sockets.
// Calls on_row(local, remote, state, uid) for each row.
template <typename OnRow>
bool read_proc_tcp(OnRow&& on_row) {
    std::ifstream table("/proc/net/tcp");
    if (!table) return false;
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        unsigned local_addr = 0, local_port = 0, remote_addr = 0, remote_port = 0, state = 0;
        unsigned long uid = 0;
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*s %*s %*s %lu", &local_addr,
                        &local_port, &remote_addr, &remote_port, &state, &uid) != 6)
            continue;
        // The addresses are written as the kernel holds them, in network order.
        on_row(Endpoint{local_addr, static_cast<uint16_t>(local_port)},
               Endpoint{remote_addr, static_cast<uint16_t>(remote_port)}, state,
               static_cast<uid_t>(uid));
    }
    return true;
}

std::optional<uid_t> owner_of(const Endpoint& local, const Endpoint& remote) {
    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(local.port);
    request.id.idiag_dport = htons(remote.port);
    request.id.idiag_src[0] = local.address;
    request.id.idiag_dst[0] = remote.address;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<uid_t> owner;
    auto take = [&](const inet_diag_msg& m) {
        if (m.id.idiag_src[0] == local.address && ntohs(m.id.idiag_sport) == local.port &&
            m.id.idiag_dst[0] == remote.address && ntohs(m.id.idiag_dport) == remote.port)
            owner = m.idiag_uid;
    };
    if (ask_sock_diag(request, false, take)) return owner;
    read_proc_tcp([&](Endpoint l, Endpoint r, unsigned, uid_t uid) {
        if (l.address == local.address && l.port == local.port && r.address == remote.address &&
            r.port == remote.port)
            owner = uid;
    });
    return owner;
}

}  // namespace

std::optional<Listening> listen_loopback(int port, int backlog) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return std::nullopt;
    const int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, backlog) != 0) {
        ::close(s);
        return std::nullopt;
    }
    const auto bound = endpoint(s, false);
    if (!bound) {
        ::close(s);
        return std::nullopt;
    }
    return Listening{s, bound->port};
}

Socket accept_connection(Socket listener) {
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
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
    }
}

long transmit(Socket s, const char* data, size_t size) {
    for (;;) {
        const ssize_t n = ::send(fd(s), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
    }
}

int wait_sockets(std::span<Watch> watches, int timeout_ms) {
    thread_local std::vector<pollfd> polls;
    polls.resize(watches.size());
    for (size_t i = 0; i < watches.size(); ++i) {
        const Watch& w = watches[i];
        polls[i] = pollfd{fd(w.socket),
                          static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0};
    }
    int n;
    do {
        n = ::poll(polls.data(), polls.size(), timeout_ms);
    } while (n < 0 && errno == EINTR);
    for (size_t i = 0; i < watches.size(); ++i) watches[i].ready = n > 0 && polls[i].revents != 0;
    return n < 0 ? 0 : n;
}

Wakeup::Wakeup() {
    int ends[2];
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

bool listener_is_this_user(int port) {
    inet_diag_req_v2 request{};
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = 1u << TCP_LISTEN_STATE;
    request.id.idiag_sport = htons(static_cast<uint16_t>(port));
    std::optional<uid_t> owner;
    bool other = false;
    auto take = [&](const inet_diag_msg& m) {
        if (ntohs(m.id.idiag_sport) != port) return;
        if (m.idiag_uid == ::geteuid())
            owner = m.idiag_uid;
        else
            other = true;
    };
    // A listener on the IPv6 wildcard answers 127.0.0.1 too.
    bool asked = true;
    for (const uint8_t family : {AF_INET, AF_INET6}) {
        request.sdiag_family = family;
        asked = ask_sock_diag(request, true, take) && asked;
    }
    if (!asked)
        read_proc_tcp([&](Endpoint l, Endpoint, unsigned state, uid_t uid) {
            if (state != TCP_LISTEN_STATE || l.port != port) return;
            if (uid == ::geteuid())
                owner = uid;
            else
                other = true;
        });
    return owner && !other;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform
