// The PC's own set-up: the settings panel and making the phone link ready.
#include "brain/config.h"
#include "core/regex.h"
#include "core/text.h"
#include "platform/platform.h"
#include "server/hud.h"
#include "server/server.h"
#include "telegram/telegram.h"
#include "tunnel/tunnel.h"

namespace server {
namespace {

using brain::CFG;

// A value of the body as text; any other type reads as absent, except that a PIN may come as a
// whole number.
std::optional<std::string> text_of(const Json& body, std::string_view key,
                                   bool number_too = false) {
    // A missing key and a wrong type both give nullopt, so callers leave the stored value alone.
    // With number_too a PIN sent as 4821 becomes "4821" and then meets the same pattern as a typed
    // one.
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (number_too && it->is_number_integer()) return core::dump(*it);
    return std::nullopt;
}

// Comma-separated items, trimmed (and cut when cut_to > 0), empty ones dropped, at most `keep`.
Json items(std::string_view text, size_t keep, size_t cut_to = 0) {
    // " chess, , rain " gives ["chess","rain"]. Duplicates are kept.
    Json out = Json::array();
    for (const std::string& part : core::split(text, ",")) {
        std::string item = core::trim(part);
        if (cut_to > 0) item = core::cut(item, cut_to);
        if (item.empty()) continue;
        // Tested after the empty check, so blanks do not use up places.
        if (out.size() == keep) break;
        out.push_back(std::move(item));
    }
    return out;
}

// Any other status counts as a tunnel in use or on its way, and the callers then start no second
// one.
bool tunnel_idle() {
    const std::string status = TUNNEL.get().status;
    return status == "off" || status == "missing";
}

void settings(Hud& h) {
    // Static, so each pattern is built once, on the first call. BRIEF takes 9:00 and 23:59 but not
    // 24:00.
    static const core::Regex TOKEN("^[0-9]{5,}:[A-Za-z0-9_-]{20,}$");
    static const core::Regex BRIEF("^([01]?[0-9]|2[0-3]):[0-5][0-9]$");
    static const core::Regex PIN("^[0-9]{4,8}$");
    const Json& body = h.body();

    // A blank value is skipped here, so these four can be changed but not emptied.
    for (const char* key : {"name", "city", "model", "voice"})
        if (const auto v = text_of(body, key); v && !core::trim(*v).empty())
            CFG.set(key, core::trim(*v));

    if (const auto v = text_of(body, "tg_token"); v && !core::trim(*v).empty()) {
        const std::string token = core::trim(*v);
        if (!TOKEN.search(token))
            return h.error(
                400, "That does not look like a Telegram bot token (it looks like 123456:ABC...).");
        // Sending the same token again keeps the linked chat. A different one drops it, as that
        // link was made with the former bot.
        if (token != CFG.str("tg_token")) {
            CFG.set("tg_token", token);
            CFG.set("tg_chat", nullptr);
            telegram::forget_bot();
        }
    }

    if (core::bool_or(body, "tg_unlink", false)) CFG.set("tg_chat", nullptr);

    // Unlike the fields above, an empty string is stored: it is how the briefing is turned off.
    if (const auto v = text_of(body, "brief_time")) {
        const std::string time = core::trim(*v);
        if (!time.empty() && !BRIEF.search(time))
            return h.error(
                400, "Briefing time must look like 09:00 (or leave it empty for no briefing).");
        CFG.set("brief_time", time);
    }

    // An empty string passes here too and stores an empty list, which clears the setting.
    if (const auto v = text_of(body, "news_topics")) CFG.set("news_topics", items(*v, 8, 60));
    if (const auto v = text_of(body, "wa_ignore")) CFG.set("wa_ignore", items(*v, 50));

    if (const auto v = text_of(body, "pin", true); v && !core::trim(*v).empty()) {
        const std::string pin = core::trim(*v);
        if (!PIN.search(pin)) return h.error(400, "PIN must be 4 to 8 digits.");
        // The PIN is set before the tunnel may start, because the phone is to reach the HUD only
        // behind one.
        brain::set_pin(pin);
        end_sessions();
        if (platform::env("DOVREL_NO_TUNNEL").value_or("") != "1" && tunnel_idle())
            tunnel::start_tunnel(h.port());
    }

    // Reached only when every field given has passed its check; one save covers them all.
    brain::save_cfg();
    telegram::start();
    h.send(200, Json{{"ok", true}});
}

// Without cloudflared the whole set-up runs; with it, only an idle tunnel is started. Asking again
// while one is up just reports its status.
void phone_setup(Hud& h) {
    if (!tunnel::find_cloudflared())
        tunnel::setup_tunnel(h.port());
    else if (tunnel_idle())
        tunnel::start_tunnel(h.port());
    h.send(200, Json{{"status", TUNNEL.get().status}});
}

constexpr Route ROUTES[] = {
    {"/api/settings", {Level::local, "Settings can be changed only on the PC."}, settings},
    {"/api/phone/setup", {Level::local, "Only on the PC."}, phone_setup},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const Route> settings_routes() {
    return ROUTES;
}

}  // namespace server
