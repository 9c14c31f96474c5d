#include "relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tamvo_test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Starts a connection to the port; true when it is set up within 100 ms.
bool connects(int fd, int port) {
    const sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 100) == 1;
}

// Copies what is waiting on from to to; false when from has ended or either side failed.
bool copy(int from, int to) {
    char buf[16384];
    const ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
        const ssize_t w = send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

}  // namespace

Relay::Relay(int target_port) : target_port_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot open the relay's listener");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

Relay::~Relay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : passes_) t.join();
    for (const int fd : queued_) close(fd);
    close(listener_);
}

void Relay::accept_loop() {
    while (!stop_ && !dropping_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20) != 1 || dropping_) continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        passes_.emplace_back([this, client] { pass(client); });
    }
}

void Relay::pass(int client) {
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(target_port_);
    if (server >= 0 &&
        connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!stop_) {
            if (poll(p, 2, 20) <= 0) continue;
            if ((p[0].revents && !copy(client, server)) || (p[1].revents && !copy(server, client)))
                break;
        }
    }
    if (server >= 0) close(server);
    close(client);
}

void Relay::drop_new_connections() {
    if (dropping_.exchange(true)) return;
    acceptor_.join();
    // A queue of length zero holds one connection; the kernel drops every attempt past it.
    listen(listener_, 0);
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        queued_.push_back(fd);
        if (!connects(fd, port_)) return;
    }
    throw std::runtime_error("the relay's listener keeps taking connections");
}

}  // namespace tamvo_test
