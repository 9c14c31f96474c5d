// The HUD's request handler: what one request is (local or through the tunnel, authorised, its
// body), how it is answered, and the route tables that the gating runs over.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace server {

using core::Json;

// A JSON body above this is treated as empty.
inline constexpr long long MAX_JSON_BODY = 200'000;
// The longest recording /api/stt takes; no body above it is ever read.
inline constexpr long long MAX_AUDIO_BODY = 15'000'000;

// One request and its answer (the handler `H`).
class Hud {
  public:
    // reader: the body reader of a POST, null for other methods. port: where the HUD is served.
    Hud(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
        int port);

    // Host is localhost or 127.0.0.1 and the tunnel's edge headers are absent.
    bool local() const;
    // The session token of the `dv` cookie.
    std::optional<std::string> token() const;
    bool authed() const;

    void send(int code, const Json& obj, const httplib::Headers& extra = {});
    void send(int code, std::string body, std::string_view content_type);
    void error(int code, std::string_view text);

    // The body as a JSON object, read once. Missing, over MAX_JSON_BODY or not a JSON object:
    // an empty object.
    const Json& body();
    // The declared Content-Length; nullopt when absent or not a whole number.
    std::optional<long long> content_length() const;
    // Exactly n bytes of the body; nullopt when the client sends fewer.
    std::optional<std::string> read_body(long long n);

    const std::string& method() const { return req_.method; }
    const std::string& path() const { return req_.path; }
    // The first value of a query key; fallback when absent.
    std::string query(std::string_view key, std::string_view fallback = {}) const;
    // Empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    int port() const { return port_; }

  private:
    const httplib::Request& req_;
    httplib::Response& res_;
    const httplib::ContentReader* reader_;
    int port_;
    std::optional<Json> body_;
};

enum class Level {
    open,
    authed,  // local, or a session through the tunnel; 401 "login" otherwise
    local,   // local only; 403 with the gate's refusal otherwise
};

struct Gate {
    Level level;
    std::string_view refusal = {};
};

// Every path under /api/cloud/ belongs to the account routes, which only the PC may use.
inline constexpr Gate CLOUD_GATE{Level::local, "Account settings can be changed only on the PC."};

struct Route {
    std::string_view path;
    Gate gate;
    void (*run)(Hud&);
    // The log kind of an AI failure that escapes the route; empty: not logged.
    std::string_view ai_error_kind = {};
    // The route reads its body itself, so the gating leaves it unread.
    bool raw_body = false;
};

// GET routes (routes_read.cpp).
std::span<const Route> read_routes();
// POST routes: /api/login (sessions.cpp), conversation and voice (routes_talk.cpp), the
// program's own controls and the language (routes_control.cpp).
std::span<const Route> session_routes();
std::span<const Route> talk_routes();
std::span<const Route> control_routes();
// Account routes under /api/cloud/ (routes_account.cpp).
std::span<const Route> account_routes();

// The one answer to a failed account call: a 401 signs him out (400 with signed_out), no
// connection is 502, the service's 400/404/409/413/429 pass, anything else is 502.
void answer_account_failure(Hud& h, int status, std::string_view text);

// Gates, routes and answers one request; no exception leaves it.
void handle(Hud& h);

// True for a token handed out by a login since the PIN last changed.
bool has_session(std::string_view token);
// Ends every session (the PIN changed).
void end_sessions();
// No sessions and no lock: the state of a fresh start.
void init_sessions();

}  // namespace server
