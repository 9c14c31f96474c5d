// The program's own controls on the HUD: the reply language, forgetting facts, the WhatsApp
// watcher and drafts, and closing Tamvo.
#include <cstdlib>

#include "agents/agents.h"
#include "brain/memory.h"
#include "core/error_text.h"
#include "core/files.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "mind/mind.h"
#include "server/hud.h"
#include "tamvo_cloud/language.h"
#include "tamvo_lang/lang.h"
#include "tools/launcher.h"
#include "update/update.h"

namespace server {
namespace {

// A choice made on the HUD needs no event telling the HUD about it.
void lang(Hud& h) {
    const std::string code = tamvo_cloud::set_lang(core::str_or(h.body(), "lang"), false);
    if (code.empty()) return h.error(400, "Please choose a language from the list.");
    h.send(200, Json{{"lang", code}, {"name", tamvo_lang::BY(code)->name}});
}

void forget(Hud& h) {
    h.send(200, Json{{"ok", true}, {"msg", brain::forget(core::str_or(h.body(), "text"))}});
}

// A working agent keeps its panel: its run is still writing to it.
void agent_clear(Hud& h) {
    agents::clear(core::str_or(h.body(), "agent"));
    h.send(200, Json{{"ok", true}});
}

// The folder opens on the PC's own screen, so only the PC may ask; the path is the agent's
// own folder, never one from the request.
void agent_open(Hud& h) {
    if (!h.local()) return h.error(403, "Folders can be opened only on the PC.");
    const auto folder = agents::folder(core::str_or(h.body(), "agent"));
    if (folder.empty()) return h.error(404, "unknown agent");
    h.send(200, Json{{"ok", true}, {"msg", tools::open_path(core::utf8_of_path(folder))}});
}

// Every part saves its state when it changes it, so ending the process at once loses nothing;
// the half second lets the answer reach the HUD first.
void quit(Hud& h) {
    if (!h.local()) return h.error(403, "Tamvo can be closed only on the PC.");
    h.send(200, Json{{"ok", true}});
    core::background().at("quit", 0.5, [] { std::_Exit(0); });
}

void update_check(Hud& h) {
    h.send(200, update::update_check());
}

// The installer replaces the program on this PC, so only the PC may start it; a refusal of the
// updater itself (nothing newer, not the installed app) comes back as its error in a 200.
void update_install(Hud& h) {
    if (!h.local()) return h.error(403, "Updates can be installed only on the PC.");
    h.send(200, update::update_install());
}

void wa_watch(Hud& h) {
    const bool on = core::bool_or(h.body(), "on", false);
    h.send(200, Json{{"ok", true}, {"msg", mind::run("whatsapp_watch", Json{{"on", on}})}});
}

// His Send or Skip on the HUD's draft list: the send is of the draft's text, or of the text he
// changed it to there.
void wa_act(Hud& h) {
    const Json& n = h.body().value("n", Json());
    const std::string number = n.is_number_integer() ? std::to_string(n.get<long long>())
                                                     : core::trim(core::str_or(h.body(), "n"));
    if (!mind::draft(number)) return h.error(404, std::string(mind::GONE));
    std::string msg;
    if (core::str_or(h.body(), "action") != "send") {
        msg = mind::skip_draft(number);
    } else {
        try {
            msg = mind::send_draft(number, core::trim(core::str_or(h.body(), "text")));
        } catch (const std::exception& e) {
            // A fault inside Tamvo goes on to the handler's log and plain answer.
            if (!core::user_facing(e)) throw;
            return h.error(500, "Could not send: " + std::string(e.what()));
        }
    }
    // Another approval got there first, or the draft is on its way or may have gone.
    if (msg == mind::GONE) return h.error(404, msg);
    if (msg == mind::BEING_SENT || msg == mind::NOT_CONFIRMED) return h.error(409, msg);
    h.send(200, Json{{"ok", true}, {"msg", msg}});
}

constexpr Gate AUTHED{Level::authed};

constexpr Route ROUTES[] = {
    // The language choice is sent to the account.
    waiting({"/api/lang", AUTHED, lang}),
    {"/api/forget", AUTHED, forget},
    // Both work in the browser.
    waiting({"/api/wa/watch", AUTHED, wa_watch}),
    waiting({"/api/wa/act", AUTHED, wa_act}),
    {"/api/agent/clear", AUTHED, agent_clear},
    {"/api/agent/open", AUTHED, agent_open},
    {"/api/quit", AUTHED, quit},
    // Both may read the maker's version document first.
    waiting({"/api/update/check", {Level::open}, update_check}),
    waiting({"/api/update/install",
             {Level::local, "Updates can be installed only on the PC."},
             update_install}),
};

}  // namespace

std::span<const Route> control_routes() {
    return ROUTES;
}

}  // namespace server
