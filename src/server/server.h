// The HUD server: the listener on the loopback interface and the start sequence that brings
// every background part up around it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"

namespace server {

// DOVREL_PORT, or 7777 when started without the entry; atomic because request threads read it.
extern std::atomic<int> PORT;
extern const std::string VERSION;
extern std::filesystem::path WEB;  // the HUD page's folder beside the program

// The phone tunnel's status: filled by the tunnel runner, shown by the HUD and the phone link.
// Readers get a copy.
class TunnelStatus {
  public:
    struct Record {
        std::string url;  // the public address, empty when none
        std::string status = "off";
    };
    Record get() const;
    void set(Record record);
    core::Json json() const;  // {url, status}

  private:
    mutable std::mutex mutex_;
    Record record_;
};

extern TunnelStatus TUNNEL;

// http://localhost:PORT
std::string hud_address();

// The HUD listener on 127.0.0.1: one thread per request, one request per connection.
class HudServer {
  public:
    HudServer();
    // Stops serving and waits for the requests in flight.
    ~HudServer();
    HudServer(const HudServer&) = delete;
    HudServer& operator=(const HudServer&) = delete;

    // Binds 127.0.0.1 on the port (0: a free one). False when the port is taken.
    bool bind(int port);
    int port() const;
    // Serves on this thread until stop().
    void run();
    // Serves on a thread of its own; returns once it accepts connections.
    void start();
    // Ends serving, waits for every request in flight and joins the serving thread.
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
