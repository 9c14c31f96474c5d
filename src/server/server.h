// The HUD server: the listener on the loopback interface and the start sequence that brings
// every background part up around it.
#pragma once

#include <filesystem>
#include <string>

namespace server {

extern int PORT;  // DOVREL_PORT, or 7777 when started without the entry
extern const std::string VERSION;
extern std::filesystem::path WEB;  // the HUD page's folder beside the program

// http://localhost:PORT
std::string hud_address();

// Sets up every module's state (no threads yet). Throws when the core cannot start.
void init();

// The start sequence: listener, banner, background parts, HUD window; then serves until the
// process ends. Returns non-zero when the port cannot be bound.
int serve();

}  // namespace server
