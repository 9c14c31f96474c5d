// An outgoing TCP connection with one time-out that applies to the connect and to every later
// read and write. Failures are core::TransportError: connect (refused, unreachable, unknown
// host), timeout (nothing happened in time), other (reset, broken pipe).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace platform {

class TcpClient {
  public:
    TcpClient(const std::string& host, int port, double timeout_s);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Sends every byte.
    void send_all(std::string_view bytes);
    // Up to max bytes as soon as any arrive; empty when the peer has closed the connection.
    std::string receive(size_t max);
    // Idempotent; never fails.
    void close() noexcept;
    // No more bytes are sent; the peer reads the end of the stream, and this end still reads.
    void finish_sending() noexcept {
        if (fd_ != NO_SOCKET) shutdown_sending(fd_);
    }
    // The time-out of every later read and write.
    void set_timeout(double timeout_s) { timeout_ms_ = to_ms(timeout_s); }

  private:
    static int to_ms(double timeout_s) {
        return static_cast<int>(std::clamp(std::ceil(timeout_s * 1000), 1.0, 2.0e9));
    }

    Socket fd_ = NO_SOCKET;
    int timeout_ms_;
    std::string peer_;  // host:port, for messages
};

}  // namespace platform
