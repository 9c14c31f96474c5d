// The WebSocket client of the DevTools link: the client side of RFC 6455 only as far as the
// DevTools endpoint needs it (text messages, unfragmented sends, ping answers). No general
// WebSocket library.
#pragma once

#include <cstddef>
#include <functional>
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

    // Received bytes not consumed yet (from pos on).
    struct Buffer {
        std::string bytes;
        size_t pos = 0;
    };

  private:
    WS(const Url& address, double timeout_s);

    platform::TcpClient socket_;
    Buffer buffer_;
    bool open_ = true;
};

// Reads the next whole message from the buffer, which `more` refills (an empty answer: the peer
// closed); pings are answered with a pong through `send`. Throws BrowserError for a close
// frame, a closed peer or a message over MAX_MESSAGE; after that the stream is out of step.
std::string read_message(WS::Buffer& in, const std::function<std::string()>& more,
                         const std::function<void(std::string_view)>& send);

}  // namespace browser
