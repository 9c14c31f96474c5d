// The GET routes: the HUD page, the state and live records the HUD polls, and the read-only
// views of memory, news, agents and the account.
#include <charconv>
#include <cmath>
#include <set>

#include "agents/agents.h"
#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "core/clock.h"
#include "core/error_text.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "family/family.h"
#include "mind/mind.h"
#include "server/hud.h"
#include "server/server.h"
#include "tamvo_cloud/gateway.h"
#include "tamvo_cloud/integration.h"
#include "tamvo_cloud/phone.h"
#include "tamvo_lang/lang.h"
#include "tools/system.h"
#include "tools/web.h"
#include "update/update.h"

namespace server {
namespace {

using brain::CFG;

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

// The recent turns and the requests still being answered, so a reloaded page goes on.
void conversation(Hud& h) {
    h.send(200, brain::recent_turns(24));
}

void state(Hud& h) {
    const bool authed = h.authed();
    const bool zarn = tamvo_cloud::client()->logged_in();
    const bool proxy = tamvo_cloud::proxy().on;
    const Json voice = CFG.get("voice");
    Json s = Json::object();
    s["version"] = VERSION;
    s["local"] = h.local();
    s["authed"] = authed;
    s["setup"] = zarn && proxy;
    s["voice_mode"] = tamvo_cloud::voice_mode();
    s["phone_link"] = tamvo_cloud::phone_json();
    s["update"] = update::record_json();
    s["lang"] = CFG.str("lang");
    s["languages"] = tamvo_lang::public_list();
    s["zarn"] = zarn;
    s["proxy"] = proxy;
    s["block"] = zarn ? tamvo_cloud::ai_record().desktop_block.value_or("") : "";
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
    s["mind"] = authed ? mind::status() : Json();
    h.send(200, s);
}

// A query value as a number; nullopt for anything else.
std::optional<double> number(std::string_view text) {
    const std::string t = core::trim(text);
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

double since(const Hud& h) {
    const std::string text = h.query("since", "0");
    const auto t = number(text);
    if (!t)
        throw core::ClientError(
            "since must be a time in seconds since 1970, as /api/live gives it.");
    return *t;
}

void live(Hud& h) {
    Json events = Json::array();
    for (Json& e : brain::events_since(since(h))) events.push_back(std::move(e));
    Json r = Json::object();
    r["now"] = core::now();
    r["stats"] = tools::stats();
    r["events"] = std::move(events);
    r["agents"] = agents::live_rows();
    r["cost"] = tamvo_cloud::spend("today");
    r["month"] = tamvo_cloud::spend("month");
    r["tunnel"] = TUNNEL.json();
    r["phone_link"] = tamvo_cloud::phone_json();
    r["update"] = update::record_json();
    r["mind"] = mind::status();
    h.send(200, r);
}

// Headlines of the last week on each saved topic, taken by turns so that every topic shows
// near the top, each story once.
Json topic_headlines(const Json& topics) {
    std::vector<Json> lists;
    for (const Json& t : topics)
        if (t.is_string()) lists.push_back(tools::news(t.get<std::string>() + " when:7d", 6));
    if (lists.empty()) lists.push_back(tools::news());
    Json taken = Json::array();
    std::set<std::string> titles;
    for (size_t i = 0; i < 6; ++i)
        for (const Json& list : lists)
            if (i < list.size() && titles.insert(core::str_or(list[i], "title")).second)
                taken.push_back(list[i]);
    return taken;
}

void world(Hud& h) {
    const std::string topic = core::cut(core::trim(h.query("topic")), 80);
    const Json topics = list_or_empty("news_topics");
    Json headlines;
    if (topic == "*") {
        headlines = topic_headlines(topics);
    } else if (!topic.empty()) {
        headlines = tools::news(topic + " when:7d", 10);
    } else {
        headlines = tools::news();
    }
    if (headlines.size() > 12) headlines.erase(headlines.begin() + 12, headlines.end());
    h.send(200, Json{{"weather", tools::weather(CFG.str("city"))},
                     {"news", std::move(headlines)},
                     {"topics", topics}});
}

void output(Hud& h) {
    Json record = agents::output(h.query("agent"));
    if (record.is_null()) return h.error(404, "unknown agent");
    h.send(200, record);
}

void memory(Hud& h) {
    h.send(200, Json{{"facts", brain::memories(100)}});
}

// WhatsApp's link code while the page asks for it, for a browser without a window.
void wa_code(Hud& h) {
    std::optional<std::string> jpeg;
    try {
        jpeg = mind::wa_link_code();
    } catch (const std::exception& e) {
        if (!core::user_facing(e)) throw;
        return h.error(502, "Could not look at WhatsApp Web: " + std::string(e.what()));
    }
    if (!jpeg)
        return h.error(409, "WhatsApp Web is linked or still loading: there is no code to scan.");
    h.send(200, Json{{"jpeg", std::move(*jpeg)}});
}

void cloud_status(Hud& h) {
    h.send(200, tamvo_cloud::status());
}

void cloud_viewing(Hud& h) {
    h.send(200, family::viewing_json());
}

// Place search and time zones help fill in the family form: a refusal by the service is his to
// read (400), anything else a fault of the service (502).
template <typename Fn>
void cloud_lookup(Hud& h, Fn&& call) {
    const auto c = tamvo_cloud::client();
    if (!c->logged_in()) return h.error(400, "Please sign in to your ZARN account first.");
    try {
        h.send(200, call(*c));
    } catch (const core::CloudError& e) {
        const bool theirs = e.status == 400 || e.status == 401 || e.status == 404;
        h.error(theirs ? 400 : 502, e.what());
    } catch (const std::exception& e) {
        // A fault inside Tamvo goes on to the handler's log and plain answer.
        if (!core::user_facing(e)) throw;
        h.error(502, e.what());
    }
}

void cloud_places(Hud& h) {
    const std::string q = core::cut(h.query("q"), 80);
    cloud_lookup(h, [&](cloud::Client& c) { return Json{{"results", c.places(q)}}; });
}

void cloud_tz(Hud& h) {
    const auto lat = number(h.query("lat", "0"));
    const auto lon = number(h.query("lon", "0"));
    if (!lat || !lon) return h.error(400, "lat and lon must be numbers.");
    cloud_lookup(h, [&](cloud::Client& c) { return c.place_tz(*lat, *lon); });
}

// Lists for the HUD: empty while signed out, a failure of the service is 502.
template <typename Fn>
void cloud_list(Hud& h, std::string_view key, Fn&& call) {
    const auto c = tamvo_cloud::client();
    if (!c->logged_in()) return h.send(200, Json{{key, Json::array()}});
    try {
        h.send(200, Json{{key, call(*c)}});
    } catch (const std::exception& e) {
        if (!core::user_facing(e)) throw;
        h.error(502, e.what());
    }
}

void cloud_reports(Hud& h) {
    cloud_list(h, "reports", [](cloud::Client& c) { return c.reports(); });
}

void cloud_family(Hud& h) {
    cloud_list(h, "members", [](cloud::Client& c) { return c.family(); });
}

constexpr Gate OPEN{Level::open};
constexpr Gate AUTHED{Level::authed};

constexpr Route ROUTES[] = {
    {"/", OPEN, page},
    {"/index.html", OPEN, page},
    {"/api/conversation", AUTHED, conversation},
    {"/api/state", OPEN, state},
    {"/api/cloud/status", AUTHED, cloud_status},
    {"/api/cloud/viewing", AUTHED, cloud_viewing},
    waiting({"/api/cloud/places", AUTHED, cloud_places}),
    waiting({"/api/cloud/tz", AUTHED, cloud_tz}),
    waiting({"/api/cloud/reports", AUTHED, cloud_reports}),
    waiting({"/api/cloud/family", AUTHED, cloud_family}),
    {"/api/live", AUTHED, live},
    waiting({"/api/world", AUTHED, world}),
    {"/api/output", AUTHED, output},
    {"/api/memory", AUTHED, memory},
    // It looks at the page in the browser.
    waiting({"/api/wa/code", AUTHED, wa_code}),
};

}  // namespace

std::span<const Route> read_routes() {
    return ROUTES;
}

}  // namespace server
