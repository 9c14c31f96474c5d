/*
 * Makes a WebSocket connection over a plain TCP socket: the constructor sends the HTTP upgrade and
 * waits for status 101, after which messages travel as frames. Outgoing text is wrapped and masked
 * by one helper, which also builds the pongs. Incoming bytes collect in buffer_, and
 * read_message() cuts frames out of it and joins them into whole messages. It reaches the socket
 * only through the two functions handed to it, so it can run on any source of bytes. The buffer is
 * filled first by the handshake and then by recv(), and both must leave pos at the first unread
 * byte.
 */
#include "browser/ws.h"

#include <cstdint>

#include "browser/internal.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/random.h"
#include "core/text.h"

namespace browser {

namespace {

using core::BrowserError;

constexpr unsigned char OP_TEXT = 0x1;
constexpr unsigned char OP_CLOSE = 0x8;
constexpr unsigned char OP_PING = 0x9;
constexpr unsigned char OP_PONG = 0xA;
constexpr size_t READ_CHUNK = 65536;

Url ws_address(std::string_view address) {
    std::optional<Url> url = parse_url(address);
    if (!url || url->host.empty())
        throw BrowserError("DevTools gave an address that cannot be used: " + std::string(address));
    if (url->port == 0) url->port = 80;
    return *url;
}

// One final frame as this client sends it: masked with the 4-byte key.
std::string frame(unsigned char opcode, std::string_view payload, std::string_view mask_key) {
    std::string out;
    // The longest header takes 14 bytes: 2 fixed, 8 of extended length and 4 of key.
    out.reserve(payload.size() + 14);
    out += static_cast<char>(0x80 | opcode);
    const uint64_t n = payload.size();
    // A length up to 125 fits in the second byte; 126 there announces two more length bytes and
    // 127 eight, high byte first. The top bit says the frame is masked, so 300 bytes are announced
    // as FE 01 2C.
    if (n < 126) {
        out += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        out += static_cast<char>(0xFE);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(0xFF);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    }
    out += mask_key;
    const size_t start = out.size();
    out += payload;
    for (size_t i = 0; i < payload.size(); ++i) out[start + i] ^= mask_key[i % 4];
    return out;
}

// The status line of the upgrade reply decoded as Latin-1 (every byte one code point).
std::string latin1(std::string_view bytes) {
    std::string out;
    // The cast keeps a byte above 0x7F from turning into a negative value where char is signed.
    for (const char c : bytes) out += core::encode(static_cast<unsigned char>(c));
    return out;
}

}  // namespace

WS::WS(std::string_view address, double timeout_s) : WS(ws_address(address), timeout_s) {}

WS::WS(const Url& url, double timeout_s) : socket_(url.host, url.port, timeout_s) {
    // An IPv6 host needs brackets here, or its colons would run into the port.
    const std::string host =
        url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    const std::string key = core::base64_encode(core::random_bytes(16));
    socket_.send_all("GET " + url.path + " HTTP/1.1\r\nHost: " + host + ":" +
                     std::to_string(url.port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                     "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    size_t end;
    // The whole buffer is searched each time, so a blank line split between two chunks is still
    // found.
    while ((end = buffer_.bytes.find("\r\n\r\n")) == std::string::npos) {
        // An upgrade reply is a few hundred bytes; a peer that keeps talking is not DevTools.
        if (buffer_.bytes.size() > READ_CHUNK)
            throw BrowserError("DevTools refused the connection: " +
                               latin1(buffer_.bytes.substr(0, buffer_.bytes.find("\r\n"))));
        const std::string chunk = socket_.receive(4096);
        if (chunk.empty()) throw BrowserError("DevTools refused the connection.");
        buffer_.bytes += chunk;
    }
    const std::string status = buffer_.bytes.substr(0, buffer_.bytes.find("\r\n"));
    if (status.find(" 101 ") == std::string::npos)
        throw BrowserError("DevTools refused the connection: " + latin1(status));
    // The last chunk may already hold the start of the first frame; those bytes stay for recv().
    buffer_.pos = end + 4;
}

namespace {

// Consumed bytes are dropped only when more are needed, so several small frames from one chunk are
// read without moving the buffer. With n = 0 it returns at once and never calls more.
std::string read_exact(WS::Buffer& in, size_t n, const std::function<std::string()>& more) {
    while (in.bytes.size() - in.pos < n) {
        in.bytes.erase(0, in.pos);
        in.pos = 0;
        const std::string chunk = more();
        if (chunk.empty()) throw BrowserError("DevTools connection closed.");
        in.bytes += chunk;
    }
    std::string out = in.bytes.substr(in.pos, n);
    in.pos += n;
    return out;
}

}  // namespace

std::string read_message(WS::Buffer& in, const std::function<std::string()>& more,
                         const std::function<void(std::string_view)>& send) {
    std::string message;
    for (;;) {
        const std::string head = read_exact(in, 2, more);
        const auto b0 = static_cast<unsigned char>(head[0]);
        const auto b1 = static_cast<unsigned char>(head[1]);
        const unsigned char opcode = b0 & 0x0F;
        const bool final = (b0 & 0x80) != 0;
        uint64_t n = b1 & 0x7F;
        if (n >= 126) {
            const std::string ext = read_exact(in, n == 126 ? 2 : 8, more);
            n = 0;
            for (const char c : ext) n = (n << 8) | static_cast<unsigned char>(c);
        }
        // Written as a subtraction because adding a huge 64-bit length could wrap round. This
        // check keeps message within the limit, so the right side cannot go below zero: with 200
        // MB joined, a frame of up to 56 MB passes.
        if (n > MAX_MESSAGE - message.size())
            throw BrowserError("DevTools sent a message larger than " +
                               std::to_string(MAX_MESSAGE >> 20) + " MB.");
        const std::string mask = (b1 & 0x80) ? read_exact(in, 4, more) : std::string();
        std::string payload = read_exact(in, static_cast<size_t>(n), more);
        if (!mask.empty())
            for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];

        // A ping may come between the fragments of a message, so what has been joined so far is
        // kept.
        if (opcode == OP_PING) {
            send(frame(OP_PONG, payload, std::string(4, '\0')));
            continue;
        }
        if (opcode == OP_CLOSE) throw BrowserError("DevTools connection closed.");
        // Text, continuation and any other data frame join the message under assembly.
        message += payload;
        // Invalid bytes are dropped only from the joined text, as a character may be split between
        // two frames.
        if (final) return core::drop_invalid(message);
    }
}

void WS::send(std::string_view text) {
    socket_.send_all(frame(OP_TEXT, text, core::random_bytes(4)));
}

std::string WS::recv() {
    try {
        // The pong arrives here already framed; send() would wrap it again as text.
        return read_message(
            buffer_, [this] { return socket_.receive(READ_CHUNK); },
            [this](std::string_view pong) { socket_.send_all(pong); });
    } catch (const BrowserError&) {
        open_ = false;  // closed, or no longer in step with the stream
        throw;
    }
}

void WS::close() noexcept {
    open_ = false;
    socket_.close();
}

}  // namespace browser
