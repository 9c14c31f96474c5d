// The GET routes: the HUD page, the state and live records the HUD polls, and the read-only
// views of memory, news, agents and the account.
#include <charconv>
#include <stdexcept>

#include "brain/config.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "server/hud.h"
#include "server/server.h"
#include "tamvo_lang/lang.h"

namespace server {
namespace {

using brain::CFG;

// The records below are what the PC shows before the account, the phone link, the updater, the
// mind and the PC's own sensors have reported anything: signed out, nothing linked, nothing
// found, nothing running.

Json phone_link() {
    return Json{{"link", ""}, {"url", ""}, {"at", 0}};
}

Json update_record() {
    return Json{{"available", false}, {"version", ""}, {"notes", ""},
                {"status", "idle"},   {"progress", 0}, {"error", ""},
                {"url", ""},          {"sha256", ""},  {"size", 0}};
}

Json mind_status() {
    const bool linked = !CFG.str("tg_token").empty() && !CFG.get("tg_chat").is_null();
    return Json{
        {"telegram", {{"status", "off"}, {"bot", ""}, {"error", ""}, {"linked", linked}}},
        {"whatsapp", {{"watch", CFG.flag("wa_watch", false)}, {"status", "off"}, {"error", ""}}},
        {"drafts", Json::array()}};
}

// The figures of a PC whose sensors cannot be read.
Json pc_stats() {
    return Json{{"cpu", 12},        {"ram", 48},          {"ram_total", 15.7},  {"battery", 76},
                {"charging", true}, {"disk_free", 120.0}, {"disk_total", 475.0}};
}

Json signed_out_status() {
    return Json{{"logged_in", false},    {"user", Json::object()},
                {"device_id", ""},       {"has_pin", false},
                {"vault_version", 0},    {"mode", "local"},
                {"online", false},       {"error", ""},
                {"last_sync", ""},       {"last_logs", ""},
                {"wallet_at", 0},        {"wallet", nullptr},
                {"team", Json::array()}, {"proxy", false},
                {"desktop", nullptr},    {"block", ""}};
}

Json list_or_empty(std::string_view key) {
    const Json v = CFG.get(key);
    return v.is_array() ? v : Json::array();
}

// "…" and the token's last four characters, so he can tell which bot is set.
std::string tg_hint() {
    std::u32string token = core::code_points(CFG.str("tg_token"));
    if (token.empty()) return {};
    if (token.size() > 4) token.erase(0, token.size() - 4);
    return "\u2026" + core::encode(token);
}

std::string ignored_chats() {
    std::vector<std::string> names;
    for (const Json& name : list_or_empty("wa_ignore"))
        if (name.is_string()) names.push_back(name.get<std::string>());
    return core::join(names, ", ");
}

void page(Hud& h) {
    auto html = core::read_file(WEB / "index.html");
    if (!html) return h.error(500, "the HUD page is missing");
    h.send(200, std::move(*html), "text/html; charset=utf-8");
}

void state(Hud& h) {
    const bool authed = h.authed();
    const Json voice = CFG.get("voice");
    Json s = Json::object();
    s["version"] = VERSION;
    s["local"] = h.local();
    s["authed"] = authed;
    s["setup"] = false;
    s["voice_mode"] = "live";
    s["phone_link"] = phone_link();
    s["update"] = update_record();
    s["lang"] = CFG.str("lang");
    s["languages"] = tamvo_lang::public_list();
    s["zarn"] = false;
    s["proxy"] = false;
    s["block"] = "";
    s["has_pin"] = !CFG.str("pin").empty();
    s["name"] = CFG.get("name");
    s["city"] = CFG.get("city");
    s["model"] = CFG.get("model");
    s["voice"] = voice.is_null() ? Json("auto") : voice;
    s["tunnel"] = TUNNEL.json();
    s["key_hint"] = "";
    s["tg_hint"] = tg_hint();
    s["brief_time"] = CFG.str("brief_time");
    s["wa_ignore"] = ignored_chats();
    s["news_topics"] = list_or_empty("news_topics");
    s["mind"] = authed ? mind_status() : Json();
    h.send(200, s);
}

double since(const Hud& h) {
    const std::string text = core::trim(h.query("since", "0"));
    double t = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), t);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("since is not a number: " + text);
    return t;
}

void live(Hud& h) {
    Json events = Json::array();
    for (Json& e : brain::events_since(since(h))) events.push_back(std::move(e));
    Json r = Json::object();
    r["now"] = core::now();
    r["stats"] = pc_stats();
    r["events"] = std::move(events);
    r["agents"] = Json::array();
    r["cost"] = Json{{"inr", 0}};
    r["month"] = Json{{"inr", 0}};
    r["tunnel"] = TUNNEL.json();
    r["phone_link"] = phone_link();
    r["mind"] = mind_status();
    h.send(200, r);
}

void world(Hud& h) {
    h.send(200, Json{{"weather", nullptr},
                     {"news", Json::array()},
                     {"topics", list_or_empty("news_topics")}});
}

void output(Hud& h) {
    h.error(404, "unknown agent");
}

void memory(Hud& h) {
    h.send(200, Json{{"facts", brain::memories(100)}});
}

void cloud_status(Hud& h) {
    h.send(200, signed_out_status());
}

void cloud_viewing(Hud& h) {
    h.send(200, Json::object());
}

void cloud_signed_out(Hud& h) {
    h.error(400, "Please sign in to your ZARN account first.");
}

void cloud_reports(Hud& h) {
    h.send(200, Json{{"reports", Json::array()}});
}

void cloud_family(Hud& h) {
    h.send(200, Json{{"members", Json::array()}});
}

constexpr Gate OPEN{Level::open};
constexpr Gate AUTHED{Level::authed};

constexpr Route ROUTES[] = {
    {"/", OPEN, page},
    {"/index.html", OPEN, page},
    {"/api/state", OPEN, state},
    {"/api/cloud/status", AUTHED, cloud_status},
    {"/api/cloud/viewing", AUTHED, cloud_viewing},
    {"/api/cloud/places", AUTHED, cloud_signed_out},
    {"/api/cloud/tz", AUTHED, cloud_signed_out},
    {"/api/cloud/reports", AUTHED, cloud_reports},
    {"/api/cloud/family", AUTHED, cloud_family},
    {"/api/live", AUTHED, live},
    {"/api/world", AUTHED, world},
    {"/api/output", AUTHED, output},
    {"/api/memory", AUTHED, memory},
};

}  // namespace

std::span<const Route> read_routes() {
    return ROUTES;
}

}  // namespace server
