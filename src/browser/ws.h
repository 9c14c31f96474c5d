// The WebSocket client of the DevTools link: the client side of RFC 6455 only as far as the
// DevTools endpoint needs it (text messages, unfragmented sends, ping answers). No general
// WebSocket library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/tcp_client.h"

namespace browser {

struct Url;

// The largest message accepted from the peer. The browser's own DevTools server buffers at most
// this much for one client, so nothing it can send is refused; a bigger announced length is a
// broken or hostile peer, refused before any memory is taken for it.
inline constexpr size_t MAX_MESSAGE = size_t{256} << 20;

// One WebSocket connection. Throws core::BrowserError for what the peer says or does (a refused
// upgrade, a close) and core::TransportError for the socket (refused, reset, silent past the
// time-out).
class WS {
  public:
    // Connects to a ws:// address (port 80 when it names none) and makes the upgrade. The
    // time-out applies to the connect and to every later read and write.
    WS(std::string_view address, double timeout_s);
    WS(const WS&) = delete;
    WS& operator=(const WS&) = delete;

    // One masked text frame.
    void send(std::string_view text);
    // The next whole message (continuation frames joined), as UTF-8 with invalid bytes dropped.
    // Pings are answered on the way.
    std::string recv();
    // Closes the socket without a close handshake. Never fails.
    void close() noexcept;
    // False once the peer closed the connection or sent a close frame, or after close().
    bool open() const { return open_; }

  private:
    WS(const Url& address, double timeout_s);
    std::string read_exact(size_t n);
    [[noreturn]] void peer_closed();

    platform::TcpClient socket_;
    std::string buffer_;  // received bytes from pos_ on are not consumed yet
    size_t pos_ = 0;
    bool open_ = true;
};

}  // namespace browser
