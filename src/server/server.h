// The HUD server: the listener on the loopback interface and the start sequence that brings
// every background part up around it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
#include "tunnel/tunnel.h"

namespace server {

// DOVREL_PORT, or 7777 when started without the entry; atomic because request threads read it.
extern std::atomic<int> PORT;
extern const std::string VERSION;
extern std::filesystem::path WEB;  // the HUD page's folder beside the program

// The phone tunnel's status lives with the tunnel; the server shows it and gates by it.
using tunnel::TUNNEL;
using tunnel::TunnelStatus;

// http://127.0.0.1:PORT: an address no other account can answer first.
std::string hud_address();
// The refusal to open a port another user of this PC listens on, as one line.
std::string port_of_other_user(int port);

// How much the HUD listener takes on at once. Requests from this PC's user and requests from
// anyone else (the phone through the tunnel, other users of the PC) are served by separate
// workers, and so are the quick routes the HUD polls and the routes that may wait on a model or
// a service: neither the phone nor a long answer can hold up the PC's HUD.
struct Budgets {
    int pc_quick = 8;  // at least; raised to the number of cores
    int pc_waiting = 32;
    int phone_quick = 4;
    int phone_waiting = 8;
    // Requests that wait for a worker; beyond this they are answered 503 at once.
    size_t queue = 256;
    // Connections open at once, heads on their way included. When full, the oldest connection
    // of another user (or the phone's) still sending its head makes room; this PC user's own
    // never do, and are never turned away.
    int max_connections = 1024;
    // The whole head (request line and fields) must arrive within this time, and so must the
    // small body of a route open to anyone, which is read before a worker is taken.
    double head_seconds = 5;
    // A body read by a worker must keep coming: never silent for longer than body_silence, and
    // on the whole at least 16 KiB a second after the first body_grace seconds.
    double body_silence = 10;
    double body_grace = 5;
};

// The HUD listener on 127.0.0.1 and [::1]: one thread reads every request's head without blocking,
// then hands the request to a worker of its budget; one request per connection.
class HudServer {
  public:
    explicit HudServer(Budgets budgets = {});
    // Stops serving and waits for the requests in flight.
    ~HudServer();
    HudServer(const HudServer&) = delete;
    HudServer& operator=(const HudServer&) = delete;

    // Binds 127.0.0.1 and [::1] on the port (0: one free on both). False when either is taken.
    bool bind(int port);
    int port() const;
    // Serves on this thread until shutdown() or stop().
    void run();
    // Serves on a thread of its own.
    void start();
    // Ends serving: run() returns, no connection is taken any more. Any thread may call it.
    void shutdown();
    // Requests with a worker now.
    int serving() const;
    // True once no request is being served, waiting at most seconds.
    bool wait_idle(double seconds);
    // Ends serving, waits for every request in flight and joins every thread.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sets up every module's state (no threads yet). Throws when the core cannot start.
void init();

// The start sequence: listener, banner, background parts, HUD window; then serves until the
// process ends. Returns non-zero when the port cannot be bound.
int serve();

}  // namespace server
