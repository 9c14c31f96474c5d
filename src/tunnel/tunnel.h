// The phone tunnel: a quick tunnel of the tunnel tool forwards a random public HTTPS address to
// the HUD's port. This module finds (on Windows fetches) the tool, keeps it running, and
// publishes the address it announces in TUNNEL. Everything returns at once; progress shows only
// in TUNNEL.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tunnel {

// The tunnel's status: off, missing, installing, starting, on, restarting. Readers get a copy.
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

// The tool: cloudflared on the search path, then (on Windows) its install folders, then
// cloudflared.exe beside the program and in the data folder. nullopt when none can be run.
std::optional<std::filesystem::path> find_cloudflared();
// Fetches the tool in the background when it is missing (only where fetching is allowed: on
// Windows), then starts the tunnel to the HUD's port.
void setup_tunnel(int port);
// Starts the loop that keeps the tool running (once per world), or falls back to
// setup_tunnel when the tool is missing.
void start_tunnel(int port);

// The quick-tunnel address in one line of the tool's output: https://, one label of lower-case
// letters, digits and hyphens, and the configured quick-tunnel domain, ending there. Empty when
// the line holds none; nothing else the tool prints is ever taken as the address.
std::string tunnel_address(std::string_view line);

// Whether a missing tool is fetched on this host (Windows only); tests play the Windows path.
void allow_fetch(bool allowed);

// Off again, no loop, no download: a fresh world. Background work of an earlier world was
// already stopped with the scheduler.
void init_tunnel();

}  // namespace tunnel
