/*
 * Connects, sends and receives over TCP on non-blocking sockets, with poll doing the waiting. The
 * constructor resolves the host and gives each address to connect_one until one connects, so a
 * constructed object starts with an open socket. send_all and receive try the system call first,
 * wait only on EAGAIN and then try again. close resets fd_, after which both of them throw. System
 * errors travel as errno and leave as TransportError.
 */
#include "platform/tcp_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>

#include "core/errors.h"

namespace platform {

namespace {

using core::TransportError;
using Kind = TransportError::Kind;

std::string os_error(int code) {
    return std::system_category().message(code);
}

// Waits until fd is ready for the poll events; false when the time-out passed first.
bool wait_for(int fd, short events, int timeout_ms) {
    // The deadline is fixed once, so signals cannot stretch the wait: with 5000 ms and an
    // interruption after 2000, the next poll gets about 3000.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, events, 0};
        // A negative time-out would make poll wait forever, so a deadline already passed becomes
        // 0, one last check without waiting.
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // the following call reports the real error
    }
}

// One non-blocking connect to one resolved address; the socket, or -1 with errno set.
int connect_one(const addrinfo& ai, int timeout_ms, bool& timed_out) {
    const int fd =
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return -1;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd;
    int err = errno;
    if (err == EINPROGRESS) {
        if (!wait_for(fd, POLLOUT, timeout_ms)) {
            timed_out = true;
            err = ETIMEDOUT;
        } else {
            // Writable only means that the connect has ended; SO_ERROR tells how, with 0 for
            // success.
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err == 0) return fd;
        }
    }
    ::close(fd);
    // close may change errno, and the constructor reads it for its message.
    errno = err;
    return -1;
}

}  // namespace

// Tries the addresses in order, each with the full time-out: three silent ones at 5 s take about
// 15 s. The destructor does not run when a constructor throws, so connect_one closes its own
// failed sockets.
TcpClient::TcpClient(const std::string& host, int port, double timeout_s)
    : timeout_ms_(to_ms(timeout_s)), peer_(host + ":" + std::to_string(port)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0)
        throw TransportError("cannot connect to " + peer_ + ": " + ::gai_strerror(rc),
                             Kind::connect);
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    bool timed_out = false;
    int err = ECONNREFUSED;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        fd_ = connect_one(*ai, timeout_ms_, timed_out);
        if (fd_ >= 0) return;
        err = errno;
    }
    // The text describes the last address tried, while one time-out at any address is enough to
    // make the kind timeout.
    throw TransportError("cannot connect to " + peer_ + ": " + os_error(err),
                         timed_out ? Kind::timeout : Kind::connect);
}

TcpClient::~TcpClient() {
    close();
}

void TcpClient::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TcpClient::send_all(std::string_view bytes) {
    if (fd_ < 0) throw TransportError("the connection to " + peer_ + " is closed", Kind::other);
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process; this way it comes back as an error.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd_, POLLOUT, timeout_ms_))
                throw TransportError("timed out sending to " + peer_, Kind::timeout);
            continue;
        }
        throw TransportError("cannot send to " + peer_ + ": " + os_error(errno), Kind::other);
    }
}

std::string TcpClient::receive(size_t max) {
    if (fd_ < 0) throw TransportError("the connection to " + peer_ + " is closed", Kind::other);
    // At least one byte is asked for: a recv of length 0 returns 0, which callers would take for a
    // closed connection.
    std::string out(std::max<size_t>(max, 1), '\0');
    for (;;) {
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n >= 0) {
            out.resize(static_cast<size_t>(n));
            return out;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(fd_, POLLIN, timeout_ms_))
                throw TransportError("timed out reading from " + peer_, Kind::timeout);
            continue;
        }
        throw TransportError("cannot read from " + peer_ + ": " + os_error(errno), Kind::other);
    }
}

}  // namespace platform
