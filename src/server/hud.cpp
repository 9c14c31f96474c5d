#include "server/hud.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "brain/events.h"
#include "core/error_text.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/text.h"
#include "server/server.h"

namespace server {

namespace {

// The tunnel's edge adds these to every request it forwards, and all of those arrive from
// 127.0.0.1.
bool tunnel_marks(const Hud& h) {
    return h.has_header("Cf-Ray") || h.has_header("Cf-Connecting-Ip");
}

// The host name of the tunnel's public address; empty when there is none.
std::string tunnel_host() {
    const std::string url = TUNNEL.get().url;
    return url.empty() ? std::string() : core::url_host(url, true);
}

bool loopback_host(const Hud& h) {
    const std::string host = core::lower_ascii(h.header("Host"));
    const std::string port = ":" + std::to_string(h.port());
    return host == "localhost" + port || host == "127.0.0.1" + port || host == "[::1]" + port;
}

// A page of another site that makes his browser resolve its own name to 127.0.0.1 (DNS
// rebinding) still sends its own name as Host: only the names Tamvo is served under pass.
bool allowed_host(const Hud& h) {
    if (loopback_host(h)) return true;
    const std::string tunnel = tunnel_host();
    if (tunnel.empty()) return false;
    const std::string host = core::lower_ascii(h.header("Host"));
    return host == tunnel || host == tunnel + ":443";
}

}  // namespace

bool Hud::local() const {
    return !tunnel_marks(*this) && loopback_host(*this) && req_.peer_is_user;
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

void Hud::send(int code, const Json& obj, const Fields& extra) {
    res_.status = code;
    res_.headers = extra;
    res_.content_type = "application/json; charset=utf-8";
    res_.body = core::dump(obj);
}

void Hud::send(int code, std::string body, std::string_view content_type) {
    res_.status = code;
    res_.headers.clear();
    res_.content_type = content_type;
    res_.body = std::move(body);
}

void Hud::error(int code, std::string_view text) {
    send(code, Json{{"error", text}});
}

std::optional<long long> Hud::content_length() const {
    return req_.head.content_length();
}

std::string Hud::read_body(long long n) {
    std::string out(static_cast<size_t>(std::max(n, 0LL)), '\0');
    for (size_t got = 0; got < out.size();) {
        const size_t more = req_.body ? req_.body->read(out.data() + got, out.size() - got) : 0;
        if (more > 0) {
            got += more;
        } else if (req_.body && req_.body->stopped_status() == 408) {
            throw BodyCut(408, "The request body did not arrive in time.");
        } else {
            throw BodyCut(400, "The request body ended before its Content-Length.");
        }
    }
    return out;
}

const Json& Hud::body() {
    if (body_) return *body_;
    body_ = Json::object();
    // A body over the limit stays unread; the server drains it after answering.
    const long long n = content_length().value_or(0);
    if (n <= 0 || n > MAX_JSON_BODY) return *body_;
    const std::string text = read_body(n);
    if (core::too_deep(text))
        throw core::ClientError("The request body is nested more than " +
                                std::to_string(core::MAX_JSON_DEPTH) + " levels deep.");
    body_ = core::parse_object(text).value_or(Json::object());
    return *body_;
}

std::string Hud::query(std::string_view key, std::string_view fallback) const {
    const std::string* value = req_.head.query_value(key);
    return value ? *value : std::string(fallback);
}

std::string Hud::header(std::string_view name) const {
    return std::string(req_.head.header(name));
}

bool Hud::has_header(std::string_view name) const {
    return req_.head.has_header(name);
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
    if (origin == "http://localhost:" + port || origin == "http://127.0.0.1:" + port ||
        origin == "http://[::1]:" + port)
        return true;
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

constexpr std::string_view OTHER_SITE = "Requests from other web sites are refused.";

// GET (and HEAD, answered the same without its body).
void route_get(Hud& h, const Route*& route) {
    // A page of another site may load Tamvo's data into itself; only the HUD may read it.
    const std::string site = core::lower_ascii(core::trim(h.header("Sec-Fetch-Site")));
    if (h.path().starts_with("/api/") && (site == "cross-site" || site == "same-site"))
        return h.error(403, OTHER_SITE);
    route = find({read_routes()}, h.path());
    if (!passes(h, route ? route->gate : Gate{Level::authed})) return;
    if (!route) return h.error(404, "not found");
    route->run(h);
}

// Every POST passes these in order: the origin, the route's level (paths under /api/cloud/ are
// local, any other unknown path authed), the body (unless the route reads it itself, as
// /api/stt does with its audio), and finally the route or 404. Nobody who may not use a route
// gets to hold the server while sending a body.
void route_post(Hud& h, const Route*& route) {
    if (!from_the_hud(h)) return h.error(403, OTHER_SITE);
    if (h.has_header("Transfer-Encoding"))
        return h.error(411, "A request body needs a Content-Length.");
    route = find(
        {session_routes(), talk_routes(), control_routes(), settings_routes(), account_routes()},
        h.path());
    const Gate gate = route                                 ? route->gate
                      : h.path().starts_with("/api/cloud/") ? CLOUD_GATE
                                                            : Gate{Level::authed};
    if (!passes(h, gate)) return;
    if (!route) return h.error(404, "not found");
    if (!route->raw_body) h.body();
    route->run(h);
}

void fail(Hud& h, std::string_view what) {
    std::fprintf(stderr, "[Tamvo] %s %s failed: %s\n", core::printable(h.method()).c_str(),
                 core::printable(h.path()).c_str(), core::printable(what).c_str());
    h.error(500, core::INTERNAL_FAILURE);
}

}  // namespace

const Route* find_route(std::string_view method, std::string_view path) {
    if (method == "POST")
        return find({session_routes(), talk_routes(), control_routes(), settings_routes(),
                     account_routes()},
                    path);
    if (method == "GET" || method == "HEAD") return find({read_routes()}, path);
    return nullptr;
}

void handle(Hud& h) {
    const Route* route = nullptr;
    try {
        if (!allowed_host(h)) return h.error(403, "Tamvo answers only under its own address.");
        if (!find_route(h.method(), h.path())) {
            // A path that exists, asked with a method it does not take.
            const char* allow = find_route("GET", h.path())    ? "GET, HEAD"
                                : find_route("POST", h.path()) ? "POST"
                                                               : nullptr;
            if (allow)
                return h.send(405, Json{{"error", "This address does not take that method."}},
                              {{"Allow", allow}});
        }
        if (h.method() == "POST")
            route_post(h, route);
        else if (h.method() == "GET" || h.method() == "HEAD")
            route_get(h, route);
        else
            h.error(404, "not found");
    } catch (const BodyCut& e) {
        h.error(e.status, e.what());
    } catch (const core::ClientError& e) {
        h.error(400, e.what());
    } catch (const core::AIError& e) {
        if (route && !route->ai_error_kind.empty())
            brain::log(route->ai_error_kind, Json{{"error", e.what()}});
        h.error(502, e.what());
    } catch (const std::exception& e) {
        fail(h, e.what());
    } catch (...) {
        fail(h, "unknown error");
    }
}

}  // namespace server
