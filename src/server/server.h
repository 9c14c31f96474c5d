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

// http://localhost:PORT
std::string hud_address();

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
    // still sending its head makes room.
    int max_connections = 1024;
    // The whole head (request line and fields) must arrive within this time.
    double head_seconds = 5;
};

// The HUD listener on 127.0.0.1: one thread reads every request's head without blocking, then
// hands the request to a worker of its budget; one request per connection.
class HudServer {
  public:
    explicit HudServer(Budgets budgets = {});
    // Stops serving and waits for the requests in flight.
    ~HudServer();
    HudServer(const HudServer&) = delete;
    HudServer& operator=(const HudServer&) = delete;

    // Binds 127.0.0.1 on the port (0: a free one). False when the port is taken.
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
