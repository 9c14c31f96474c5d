// A scripted WebSocket peer on 127.0.0.1 that plays the DevTools end of a link: it accepts
// connections one after another and runs the test's script on each, on a thread of its own.
// Every read waits at most a few seconds, so a broken client fails the test instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace browser_test {

struct Frame {
    bool final = true;
    int opcode = 0;
    std::string head;      // the header bytes as sent (without the mask key)
    std::string mask_key;  // empty when not masked
    std::string payload;   // unmasked
};

// One accepted connection.
class Conn {
  public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // The upgrade request, up to and with its empty line.
    std::string read_request();
    // Reads the request and answers 101, with extra bytes right behind the reply.
    void upgrade(std::string_view extra = {});
    void send(std::string_view bytes);
    Frame read_frame();
    std::string read_exact(size_t n);
    // A command of the client (a text frame holding JSON).
    core::Json read_command();
    void reply(const core::Json& message);
    // Closes this end.
    void close();
    // True when the client closed its end within the time (its socket was released).
    bool client_closed(double timeout_s = 5);

  private:
    int fd_;
    std::string buffer_;
};

// A frame as a server sends it: unmasked unless a mask key is given.
std::string server_frame(int opcode, std::string_view payload, bool final = true,
                         std::string_view mask_key = {});
std::string text_frame(std::string_view payload);

class Peer {
  public:
    using Script = std::function<void(Conn&)>;
    explicit Peer(Script script);
    // Stops accepting and joins; a script that failed (threw) fails the test.
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return port_; }
    std::string address(std::string_view path = "/devtools/page/T1") const;
    // Waits until the script has run to its end on n connections.
    bool wait_done(int n = 1, double timeout_s = 10);

  private:
    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    int done_ = 0;
    std::vector<std::string> failures_;
    std::jthread thread_;
};

// The message of the BrowserError that f throws; a failure when it throws nothing or another type.
template <typename F>
std::string browser_error(F&& f) {
    try {
        f();
    } catch (const core::BrowserError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no BrowserError";
    return {};
}

}  // namespace browser_test
