/*
 * Plays the server end of a WebSocket on a loopback port, so that a test can dictate the bytes its
 * client receives. A Peer accepts connections on a thread of its own and runs the given script on
 * them one after another. The script works through a Conn, where upgrade takes the HTTP handshake
 * and read_command, reply and send then carry the frames. What a script throws as a std::exception
 * is kept and becomes a test failure when the Peer is destroyed.
 */
#include "peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "core/clock.h"

namespace browser_test {

namespace {

// Limits each wait for more bytes, not a whole read: read_exact starts it afresh after each chunk.
constexpr int READ_WAIT_MS = 5000;

// A hang-up or an error also makes poll return more than 0, and the recv that follows then reports
// it.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

Conn::~Conn() {
    close();
}

void Conn::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close do nothing, so the destructor cannot close a descriptor number that has
    // been given out again since.
    fd_ = -1;
}

std::string Conn::read_exact(size_t n) {
    while (buffer_.size() < n) {
        if (!readable(fd_, READ_WAIT_MS)) throw std::runtime_error("peer: nothing came in time");
        char chunk[65536];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) throw std::runtime_error("peer: the client closed the connection");
        buffer_.append(chunk, static_cast<size_t>(got));
    }
    std::string out = buffer_.substr(0, n);
    // Bytes beyond n stay in the buffer for the next read.
    buffer_.erase(0, n);
    return out;
}

// Takes one byte at a time from the buffer, so nothing after the blank line is lost to the frame
// reads that follow.
std::string Conn::read_request() {
    std::string request;
    while (!request.ends_with("\r\n\r\n")) request += read_exact(1);
    return request;
}

// extra goes out together with the handshake answer, so a test can let frames arrive right behind
// the headers. The accept value is a fixed letter, not worked out from the client's key.
void Conn::upgrade(std::string_view extra) {
    read_request();
    send(
        "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n" +
        std::string(extra));
}

void Conn::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL a client that has gone would end the test program with SIGPIPE
        // instead of giving an error.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("peer: cannot send");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

Frame Conn::read_frame() {
    Frame f;
    f.head = read_exact(2);
    const auto b0 = static_cast<unsigned char>(f.head[0]);
    const auto b1 = static_cast<unsigned char>(f.head[1]);
    f.final = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0F;
    // Up to 125 this is the length itself; 126 announces two length bytes and 127 eight, high byte
    // first. 01 2C gives 1 * 256 + 44 = 300.
    uint64_t n = b1 & 0x7F;
    if (n >= 126) {
        const std::string ext = read_exact(n == 126 ? 2 : 8);
        f.head += ext;
        n = 0;
        for (const char c : ext) n = (n << 8) | static_cast<unsigned char>(c);
    }
    if (b1 & 0x80) f.mask_key = read_exact(4);
    f.payload = read_exact(static_cast<size_t>(n));
    // An empty key means an unmasked frame. XOR with the key, repeated every four bytes, undoes
    // the mask.
    for (size_t i = 0; i < f.payload.size() && !f.mask_key.empty(); ++i)
        f.payload[i] ^= f.mask_key[i % 4];
    return f;
}

core::Json Conn::read_command() {
    const Frame f = read_frame();
    if (f.opcode != 1) throw std::runtime_error("peer: expected a text frame");
    auto j = core::parse_json(f.payload);
    if (!j) throw std::runtime_error("peer: the command is no JSON: " + f.payload);
    return *j;
}

void Conn::reply(const core::Json& message) {
    send(text_frame(core::dump(message)));
}

// Throws away what still arrives, since unread data would come before the end of the connection. A
// reset counts as closed too.
bool Conn::client_closed(double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < end) {
        if (!readable(fd_, 20)) continue;
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return true;
    }
    return false;
}

// A text payload of 300 bytes starts with 81 7E 01 2C. A mask key that is not empty needs four
// bytes, as the loop below indexes it by i % 4.
std::string server_frame(int opcode, std::string_view payload, bool final,
                         std::string_view mask_key) {
    std::string out;
    out += static_cast<char>((final ? 0x80 : 0) | opcode);
    const char masked = mask_key.empty() ? 0 : static_cast<char>(0x80);
    const uint64_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(masked | static_cast<char>(n));
    } else if (n < 65536) {
        out += static_cast<char>(masked | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(masked | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    }
    out += mask_key;
    std::string body(payload);
    for (size_t i = 0; i < body.size() && !mask_key.empty(); ++i) body[i] ^= mask_key[i % 4];
    return out + body;
}

std::string text_frame(std::string_view payload) {
    return server_frame(1, payload);
}

Peer::Peer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("peer: cannot listen");
    // The address was bound with port 0, so the kernel chose the port and getsockname filled it
    // in. The socket listens before the thread starts, so clients can connect as soon as the
    // constructor returns.
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // The short wait lets an idle thread notice a stop request. A running script is not
            // interrupted.
            if (!readable(listener_, 20)) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Conn conn(fd);
            try {
                script_(conn);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex_);
                failures_.push_back(e.what());
            }
            std::lock_guard lock(mutex_);
            // Counts failed scripts too. The connection is closed just after this, when conn goes
            // out of scope.
            ++done_;
        }
    });
}

Peer::~Peer() {
    thread_.request_stop();
    // The thread uses the listener and failures_, so it has to end before the one is closed and
    // the other read without the lock.
    thread_.join();
    ::close(listener_);
    for (const std::string& f : failures_) ADD_FAILURE() << f;
}

std::string Peer::address(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool Peer::wait_done(int n, double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(mutex_);
            if (done_ >= n) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace browser_test
