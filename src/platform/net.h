// The sockets of the HUD listener: a non-blocking listener on the loopback interface, its
// connections, waiting on many at once, and who is at the other end of a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

// A native socket handle; NO_SOCKET when there is none.
using Socket = std::intptr_t;
inline constexpr Socket NO_SOCKET = -1;

struct Listening {
    std::vector<Socket> sockets;  // 127.0.0.1, then [::1] where the system has IPv6
    int port = 0;
};

// Non-blocking listeners on 127.0.0.1:port and, where the system has IPv6, [::1]:port (0: a
// port free on both), each owning its address alone: address reuse after a restart, never a
// second listener beside it. A name that resolves to either loopback address then reaches this
// program and nobody else. nullopt when either address is taken.
std::optional<Listening> listen_loopback(int port, int backlog);

// One waiting connection, non-blocking; NO_SOCKET when none waits or it failed.
Socket accept_connection(Socket listener);

void close_socket(Socket s);
// No more bytes are sent; the peer reads the end of the stream.
void shutdown_sending(Socket s);

// What a non-blocking read or write did: bytes moved (> 0), the peer's end of stream (0 on
// reads), nothing possible yet (WOULD_BLOCK) or a failure (FAILED).
inline constexpr long WOULD_BLOCK = -1;
inline constexpr long FAILED = -2;
long receive(Socket s, char* buffer, size_t size);
long transmit(Socket s, const char* data, size_t size);

struct Watch {
    Socket socket = NO_SOCKET;
    bool read = false;   // wait until readable (or closed)
    bool write = false;  // wait until writable
    bool ready = false;  // out: the wait is over for this socket
};
// Waits until at least one socket is ready or timeout_ms passes (-1: no limit). Returns how
// many are ready; 0 on time-out.
int wait_sockets(std::span<Watch> watches, int timeout_ms);

// Wakes a thread that waits on sockets: its socket becomes readable after signal(). signal() is
// safe from any thread and from a signal handler.
class Wakeup {
  public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    Socket socket() const { return read_; }
    void signal();
    // Takes every pending signal.
    void drain();

  private:
    Socket read_ = NO_SOCKET;
    Socket write_ = NO_SOCKET;
};

// True when the other end of this loopback connection belongs to the OS user running this
// program; false for another user's program and when the kernel cannot tell.
bool peer_is_this_user(Socket connection);

enum class PortHolder { nobody, this_user, other_user };
// Who listens on the port on a loopback or wildcard address of either family: other_user as
// soon as one of the listeners is not this OS user's (or the system cannot tell whose it is).
PortHolder port_holder(int port);

// Lets the process keep as many sockets open as the system allows it.
void raise_open_file_limit();

}  // namespace platform
