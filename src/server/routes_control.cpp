// The program's own controls on the HUD: forgetting facts and closing Tamvo.
#include <cstdlib>
#include <thread>

#include "brain/memory.h"
#include "core/clock.h"
#include "server/hud.h"

namespace server {
namespace {

void forget(Hud& h) {
    h.send(200, Json{{"ok", true}, {"msg", brain::forget(core::str_or(h.body(), "text"))}});
}

// Every part saves its state when it changes it, so ending the process at once loses nothing;
// the half second lets the answer reach the HUD first.
void quit(Hud& h) {
    if (!h.local()) return h.error(403, "Tamvo can be closed only on the PC.");
    h.send(200, Json{{"ok", true}});
    std::thread([] {
        core::sleep_for(0.5);
        std::_Exit(0);
    }).detach();
}

constexpr Gate AUTHED{Level::authed};

constexpr Route ROUTES[] = {
    {"/api/forget", AUTHED, forget},
    {"/api/quit", AUTHED, quit},
};

}  // namespace

std::span<const Route> control_routes() {
    return ROUTES;
}

}  // namespace server
