// Entry: fixes where data lives, sets the environment defaults the rest of the program reads,
// makes sure only one copy serves the HUD, and runs the server.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "core/files.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/server.h"

int main() {
    // Before anything is written: what the program keeps is his alone.
    platform::private_by_default();
    namespace fs = std::filesystem;
    platform::hold_stop_signals();
    const fs::path root = platform::data_root();
    std::error_code ec;
    fs::create_directories(root, ec);
    // Folders kept by an earlier version may still be open to the other users of this PC.
    platform::make_private(root);
    platform::make_private(platform::shared_root());

    platform::set_env_default("TAMVO_DATA", core::utf8_of_path(root / "data"));
    platform::set_env_default("DOVREL_PORT", "7790");

    // Started without a console (from a desktop shortcut or a service): keep what would have
    // been printed in a file the user can read.
    if (!platform::has_console()) platform::redirect_console(root / "tamvo.log");

    try {
        server::PORT = std::stoi(platform::env("DOVREL_PORT").value_or("7790"));
    } catch (const std::exception&) {
        std::fprintf(stderr, "[Tamvo] DOVREL_PORT must be a port number.\n");
        return 2;
    }

    if (platform::tcp_probe(server::PORT, 0.8)) {
        // Whoever holds the port sees everything typed into the page we would open: only a
        // copy of this user's own is trusted with it.
        if (platform::port_holder(server::PORT) != platform::PortHolder::this_user) {
            std::fputs(server::port_of_other_user(server::PORT).c_str(), stderr);
            return 1;
        }
        // Another copy serves the HUD: show it and leave.
        std::string error;
        if (!platform::open_app_window(server::hud_address(), &error)) {
            std::fprintf(stderr,
                         "[Tamvo] Tamvo is already running at %s, but the HUD could not "
                         "be opened: %s\n",
                         server::hud_address().c_str(), error.c_str());
            return 1;
        }
        return 0;
    }

    try {
        server::init();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[Tamvo] Cannot start: %s\n", e.what());
        return 1;
    }
    return server::serve();
}
