#include "server/hud.h"

#include <charconv>
#include <cstdio>
#include <initializer_list>

#include "brain/events.h"
#include "core/errors.h"
#include "core/text.h"
#include "server/server.h"

namespace server {

Hud::Hud(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
         int port)
    : req_(req), res_(res), reader_(reader), port_(port) {}

bool Hud::local() const {
    // The tunnel's edge adds these to every request it forwards, and all of those arrive from
    // 127.0.0.1.
    if (has_header("Cf-Ray") || has_header("Cf-Connecting-Ip")) return false;
    const std::string host = core::lower_ascii(header("Host"));
    const std::string name = host.substr(0, host.find(':'));
    return name == "localhost" || name == "127.0.0.1";
}

std::optional<std::string> Hud::token() const {
    for (const std::string& pair : core::split(header("Cookie"), ";")) {
        const std::string_view cookie = core::trim_view(pair);
        if (!cookie.starts_with("dv=")) continue;
        const std::string_view value = cookie.substr(3);
        const bool hex = value.size() == 32 &&
                         value.find_first_not_of("0123456789abcdef") == std::string_view::npos;
        if (hex) return std::string(value);
    }
    return std::nullopt;
}

bool Hud::authed() const {
    if (local()) return true;
    const auto t = token();
    return t && has_session(*t);
}

void Hud::send(int code, const Json& obj, const httplib::Headers& extra) {
    res_.status = code;
    for (const auto& [name, value] : extra) res_.set_header(name, value);
    res_.set_content(core::dump(obj), "application/json; charset=utf-8");
}

void Hud::send(int code, std::string body, std::string_view content_type) {
    res_.status = code;
    res_.set_content(std::move(body), std::string(content_type));
}

void Hud::error(int code, std::string_view text) {
    send(code, Json{{"error", text}});
}

std::optional<long long> Hud::content_length() const {
    const std::string text = header("Content-Length");
    long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<std::string> Hud::read_body(long long n) {
    if (!reader_ || n < 0) return std::nullopt;
    std::string out;
    out.reserve(static_cast<size_t>(n));
    const bool whole = (*reader_)([&](const char* data, size_t len) {
        out.append(data, len);
        return true;
    });
    if (!whole || out.size() != static_cast<size_t>(n)) return std::nullopt;
    return out;
}

const Json& Hud::body() {
    if (body_) return *body_;
    body_ = Json::object();
    const long long n = content_length().value_or(0);
    if (n > MAX_JSON_BODY) {
        // Read and dropped rather than left in the socket: closing on unread bytes resets the
        // connection, and the client would lose the answer. Beyond the largest body the HUD ever
        // sends it stays unread.
        if (reader_ && n <= MAX_AUDIO_BODY) (*reader_)([](const char*, size_t) { return true; });
    } else if (n > 0) {
        if (auto text = read_body(n)) body_ = core::parse_object(*text).value_or(Json::object());
    }
    return *body_;
}

std::string Hud::query(std::string_view key, std::string_view fallback) const {
    const std::string k(key);
    return req_.has_param(k) ? req_.get_param_value(k) : std::string(fallback);
}

std::string Hud::header(std::string_view name) const {
    return req_.get_header_value(std::string(name));
}

bool Hud::has_header(std::string_view name) const {
    return req_.has_header(std::string(name));
}

namespace {

const Route* find(std::initializer_list<std::span<const Route>> tables, std::string_view path) {
    for (const auto& table : tables)
        for (const Route& r : table)
            if (r.path == path) return &r;
    return nullptr;
}

// A web page open in his browser can post to the loopback port too, and would then pass as
// local: only the HUD's own pages may post.
bool from_the_hud(const Hud& h) {
    const std::string site = core::lower_ascii(core::trim(h.header("Sec-Fetch-Site")));
    if (site == "cross-site" || site == "same-site") return false;
    if (!h.has_header("Origin")) return true;
    const std::string origin = core::lower_ascii(core::trim(h.header("Origin")));
    const std::string port = std::to_string(h.port());
    if (origin == "http://localhost:" + port || origin == "http://127.0.0.1:" + port) return true;
    std::string tunnel = core::lower_ascii(TUNNEL.get().url);
    while (tunnel.ends_with('/')) tunnel.pop_back();
    return !tunnel.empty() && origin == tunnel;
}

// False after answering the refusal.
bool passes(Hud& h, const Gate& gate) {
    switch (gate.level) {
        case Level::open:
            return true;
        case Level::authed:
            if (h.authed()) return true;
            h.error(401, "login");
            return false;
        case Level::local:
            if (h.local()) return true;
            h.error(403, gate.refusal);
            return false;
    }
    return false;
}

void route_get(Hud& h, const Route*& route) {
    route = find({read_routes()}, h.path());
    if (!passes(h, route ? route->gate : Gate{Level::authed})) return;
    if (!route) return h.error(404, "not found");
    route->run(h);
}

// Every POST passes these in order: the origin, the body (read before any other gate except for
// the raw audio of /api/stt), the route's level (paths under /api/cloud/ are local, any other
// unknown path authed), and finally the route or 404.
void route_post(Hud& h, const Route*& route) {
    if (!from_the_hud(h)) return h.error(403, "Requests from other web sites are refused.");
    route = find({session_routes(), talk_routes(), control_routes(), account_routes()}, h.path());
    if (!route || !route->raw_body) h.body();
    const Gate gate = route                                 ? route->gate
                      : h.path().starts_with("/api/cloud/") ? CLOUD_GATE
                                                            : Gate{Level::authed};
    if (!passes(h, gate)) return;
    if (!route) return h.error(404, "not found");
    route->run(h);
}

}  // namespace

void handle(Hud& h) {
    const Route* route = nullptr;
    try {
        if (h.method() == "POST")
            route_post(h, route);
        else
            route_get(h, route);
    } catch (const core::AIError& e) {
        if (route && !route->ai_error_kind.empty())
            brain::log(route->ai_error_kind, Json{{"error", e.what()}});
        h.error(502, e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[Tamvo] %s %s failed: %s\n", h.method().c_str(), h.path().c_str(),
                     e.what());
        h.error(500, e.what());
    } catch (...) {
        std::fprintf(stderr, "[Tamvo] %s %s failed\n", h.method().c_str(), h.path().c_str());
        h.error(500, "unknown error");
    }
}

}  // namespace server
