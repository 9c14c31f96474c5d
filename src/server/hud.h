// The HUD's request handler: what one request is (local or through the tunnel, authorised, its
// body), how it is answered, and the route tables that the gating runs over.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"
#include "server/wire.h"

namespace server {

using core::Json;

// A JSON body above this is treated as empty.
inline constexpr long long MAX_JSON_BODY = 200'000;
// The longest recording /api/stt takes; no body above it is ever read.
inline constexpr long long MAX_AUDIO_BODY = 15'000'000;

// Where a request's body comes from: the connection in service, a string in tests.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // Up to size bytes of the body; 0 when it has ended, stalled or comes too slowly.
    virtual size_t read(char* buffer, size_t size) = 0;
    // Once read gave 0: 408 when the client went silent or too slow, 400 when it ended.
    virtual int stopped_status() const { return 400; }
};

// A body that stopped before its Content-Length: the request is answered with status and no
// route runs on a part of it.
struct BodyCut : std::runtime_error {
    BodyCut(int status, const std::string& text) : std::runtime_error(text), status(status) {}
    int status;
};

struct Request {
    Head head;
    int port = 0;               // where the HUD is served
    bool peer_is_user = false;  // the connecting socket belongs to the OS user running Tamvo
    BodySource* body = nullptr;
};

// One request and its answer (the handler `H`).
class Hud {
  public:
    Hud(const Request& req, Answer& res) : req_(req), res_(res) {}

    // From this PC's user: the loopback host of this port, no tunnel marks, and a connecting
    // socket of the user running Tamvo.
    bool local() const;
    // The session token of the `dv` cookie.
    std::optional<std::string> token() const;
    bool authed() const;

    void send(int code, const Json& obj, const Fields& extra = {});
    void send(int code, std::string body, std::string_view content_type);
    void error(int code, std::string_view text);

    // The body as a JSON object, read once. Missing, over MAX_JSON_BODY or not a JSON object:
    // an empty object. Nested deeper than core::MAX_JSON_DEPTH: a ClientError. Shorter than
    // declared: a BodyCut.
    const Json& body();
    // The declared Content-Length; nullopt when absent or not a whole number.
    std::optional<long long> content_length() const;
    // Exactly n bytes of the body; a BodyCut when the client sends fewer.
    std::string read_body(long long n);

    const std::string& method() const { return req_.head.method; }
    const std::string& path() const { return req_.head.path; }
    // The first value of a query key; fallback when absent.
    std::string query(std::string_view key, std::string_view fallback = {}) const;
    // Empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    int port() const { return req_.port; }
    const Request& request() const { return req_; }

  private:
    const Request& req_;
    Answer& res_;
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
    // The route may wait on a model, a service or a lock for seconds or minutes, so it is
    // served apart from the quick routes that the HUD polls.
    bool waits = false;
};

constexpr Route waiting(Route route) {
    route.waits = true;
    return route;
}

// The route of a method and path; nullptr when there is none.
const Route* find_route(std::string_view method, std::string_view path);

// GET routes (routes_read.cpp).
std::span<const Route> read_routes();
// POST routes: /api/login (sessions.cpp), conversation and voice (routes_talk.cpp), the
// program's own controls and the language (routes_control.cpp).
std::span<const Route> session_routes();
std::span<const Route> talk_routes();
std::span<const Route> control_routes();
// The settings and the phone set-up, PC only (routes_settings.cpp).
std::span<const Route> settings_routes();
// Account routes under /api/cloud/ (routes_account.cpp).
std::span<const Route> account_routes();

// The one answer to a failed account call: a 401 signs him out (400 with signed_out), no
// connection is 502, the service's 400/404/409/413/429 pass, anything else is 502.
void answer_account_failure(Hud& h, int status, std::string_view text);

// Gates, routes and answers one request; no exception leaves it.
void handle(Hud& h);

// True for a token handed out by a login since the PIN last changed.
bool has_session(std::string_view token);
// Ends every session and turns phone login on again after too many wrong PINs: the PIN changed.
void end_sessions();
// No sessions and no lock: the state of a fresh start (the count of wrong PINs stays).
void init_sessions();

}  // namespace server
