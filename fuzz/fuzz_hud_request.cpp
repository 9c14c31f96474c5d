// Fuzzes the HUD's request handler: each input becomes one request answered by server::handle
// in a fresh data folder, with the AI client in mock mode and every outside service pointed at
// a closed local port. An input that starts with "R" is the request's own bytes as they come
// off the wire (head and body); any other input is taken apart into method, path, query, the
// headers the gating reads and the body.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "brain/config.h"
#include "core/clock.h"
#include "core/hosts.h"
#include "core/json.h"
#include "core/random.h"
#include "server/hud.h"
#include "server/server.h"
#include "server/wire.h"

namespace {

namespace fs = std::filesystem;

constexpr int PORT = 7777;
constexpr std::string_view PIN = "4321";
constexpr std::string_view TUNNEL_URL = "https://fuzz-tamvo.trycloudflare.com";
// Ends the process half a second after answering (at once under the time scale below).
constexpr std::string_view QUIT = "/api/quit";
// Closed on every machine: a request that slips past mock mode fails at once.
constexpr const char* NOWHERE = "http://127.0.0.1:9";

// Removed when the fuzzer ends normally; a crash leaves it for the post-mortem.
struct DataRoot {
    fs::path path = fs::temp_directory_path() / ("tamvo-fuzz-" + core::token_hex(6));
    ~DataRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::vector<std::string> paths;

[[noreturn]] void fail(const std::string& what, std::string_view method, std::string_view path) {
    std::fprintf(stderr, "fuzz_hud_request: %s %s: %s\n", std::string(method).c_str(),
                 std::string(path).c_str(), what.c_str());
    std::abort();
}

void init_world() {
    static DataRoot root;
    setenv("TAMVO_DATA", (root.path / "data").c_str(), 1);
    setenv("LOCALAPPDATA", (root.path / "local").c_str(), 1);
    setenv("HOME", root.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root.path / "config").c_str(), 1);
    setenv("DOVREL_MOCK", "1", 1);
    setenv("DOVREL_NO_TUNNEL", "1", 1);
    setenv("DOVREL_NO_BROWSER", "1", 1);
    setenv("TAMVO_UPDATE_JSON", NOWHERE, 1);
    for (const core::OutsideHost& h : core::outside_hosts())
        setenv(std::string(h.env).c_str(), NOWHERE, 1);
    unsetenv("DOVREL_PORT");

    server::init();
    // The login's guess delay and reminders would otherwise dominate every run; the account
    // calls' time-outs shrink with it, so they fail at once too.
    core::set_time_scale(1e-6);
    brain::CFG.set("pin", std::string(PIN));
    server::TUNNEL.set({std::string(TUNNEL_URL), "on"});

    // Every route but the one that ends the process.
    for (const auto& table :
         {server::read_routes(), server::session_routes(), server::talk_routes(),
          server::control_routes(), server::account_routes()})
        for (const server::Route& r : table)
            if (r.path != QUIT) paths.emplace_back(r.path);
    for (const char* unknown : {"/api/nope", "/api/cloud/nope", "/api/", "/favicon.ico"})
        paths.emplace_back(unknown);
}

// Serves the body in chunks of the given size, as the socket would.
class StringBody : public server::BodySource {
  public:
    StringBody(std::string_view body, size_t chunk) : rest_(body), chunk_(chunk) {}
    size_t read(char* buffer, size_t size) override {
        const size_t n = std::min({size, chunk_, rest_.size()});
        std::copy_n(rest_.data(), n, buffer);
        rest_.remove_prefix(n);
        return n;
    }

  private:
    std::string_view rest_;
    size_t chunk_;
};

// One request's answer from handle, checked for what must hold on every path.
server::Answer answer(const server::Request& req) {
    server::Answer res;
    server::Hud h(req, res);
    const std::string& method = req.head.method;
    const std::string& path = req.head.path;
    try {
        server::handle(h);
    } catch (const std::exception& e) {
        fail(std::string("handle threw: ") + e.what(), method, path);
    } catch (...) {
        fail("handle threw", method, path);
    }
    if (res.status < 100 || res.status > 599)
        fail("no status: " + std::to_string(res.status), method, path);
    // A client's mistake is never the server's fault.
    if (res.status == 500 && res.body.find("the HUD page") == std::string::npos)
        fail("500 for a request: " + res.body, method, path);
    // The spoken reply is the one answer under /api/ that is not JSON.
    const bool audio = path == "/api/tts" && res.status == 200;
    if (path.starts_with("/api/") && !audio) {
        if (!res.content_type.starts_with("application/json"))
            fail("not JSON: " + res.content_type, method, path);
        if (!core::parse_object(res.body))
            fail("body is not a JSON object: " + res.body, method, path);
    }
    const std::string bytes = server::render(res);
    if (bytes.find("\r\n\r\n") == std::string::npos) fail("no head in the answer", method, path);
    return res;
}

// No session or PIN lock left from earlier inputs; answers the cookie of a fresh login.
std::string fresh_session() {
    server::init_sessions();
    server::Request req;
    req.head.method = "POST";
    req.head.path = "/api/login";
    req.port = PORT;
    const std::string body = R"({"pin":")" + std::string(PIN) + R"("})";
    req.head.headers = {{"Host", "localhost:" + std::to_string(PORT)},
                        {"Content-Length", std::to_string(body.size())}};
    StringBody reader(body, body.size());
    req.body = &reader;
    const server::Answer res = answer(req);
    std::string cookie;
    for (const auto& [name, value] : res.headers)
        if (name == "Set-Cookie") cookie = value;
    if (res.status != 200 || !cookie.starts_with("dv="))
        fail("the correct PIN did not log in: " + res.body, "POST", "/api/login");
    return cookie.substr(0, cookie.find(';'));
}

// A request as it comes off the wire: the head is parsed, the rest is its body.
void raw_request(std::string_view bytes, bool peer_is_user) {
    server::ParsedHead parsed = server::parse_head(bytes);
    if (parsed.result != server::ParsedHead::Result::complete) return;
    if (parsed.head.path == QUIT) return;
    server::Request req;
    req.head = std::move(parsed.head);
    req.port = PORT;
    req.peer_is_user = peer_is_user;
    const std::string_view body = bytes.substr(parsed.size);
    StringBody reader(body, 4096);
    if (req.head.method == "POST") req.body = &reader;
    const long long declared = req.head.content_length().value_or(0);
    const server::Answer res = answer(req);
    // No route runs on a part of its body (only a POST's body is read; a GET's is ignored).
    if (req.body && declared > 0 && declared <= server::MAX_JSON_BODY &&
        body.size() < static_cast<size_t>(declared) && res.status < 300)
        fail("answered " + std::to_string(res.status) + " to a body cut short", req.head.method,
             req.head.path);
}

std::string pick(FuzzedDataProvider& in, std::initializer_list<std::string> choices) {
    std::vector<std::string> all(choices);
    all.push_back(in.ConsumeRandomLengthString(64));
    return all[in.ConsumeIntegralInRange<size_t>(0, all.size() - 1)];
}

// A header that is absent, one of the given values, or a fuzzed one.
void header(FuzzedDataProvider& in, server::Head& head, const char* name,
            std::initializer_list<std::string> choices) {
    if (in.ConsumeBool()) head.headers.emplace_back(name, pick(in, choices));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    init_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string session = fresh_session();
    if (size > 0 && data[0] == 'R') {
        const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
        // The wire form is tried as this PC's user and as anyone else.
        raw_request(bytes, true);
        raw_request(bytes, false);
        return 0;
    }
    FuzzedDataProvider in(data, size);

    server::Request req;
    server::Head& head = req.head;
    req.port = PORT;
    req.peer_is_user = in.ConsumeBool();
    head.method = in.ConsumeBool() ? "POST" : "GET";
    // A path of the input's own, or one from the tables (the seeds use the former, so they keep
    // their meaning when a table changes).
    head.path = in.ConsumeBool() ? in.ConsumeRandomLengthString(64)
                                 : paths[in.ConsumeIntegralInRange<size_t>(0, paths.size() - 1)];
    if (head.path == QUIT) return 0;

    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        std::string key = pick(in, {"since", "action", "text"});
        head.query.emplace_back(std::move(key), in.ConsumeRandomLengthString(64));
    }

    const std::string port = std::to_string(PORT);
    header(in, head, "Host",
           {"localhost:" + port, "127.0.0.1:" + port, "LOCALHOST:" + port, "fuzz.example",
            "fuzz-tamvo.trycloudflare.com"});
    header(in, head, "Cf-Ray", {"8e1f2a3b4c5d6e7f-BOM"});
    header(in, head, "Origin",
           {"http://localhost:" + port, "http://127.0.0.1:" + port, std::string(TUNNEL_URL),
            "https://elsewhere.example"});
    header(in, head, "Sec-Fetch-Site", {"same-origin", "cross-site", "same-site", "none"});
    header(in, head, "Cookie", {session, "a=b; " + session, "dv=0123456789abcdef0123456789abcdef"});
    header(in, head, "Content-Type", {"application/json", "audio/webm"});

    // The declared length: the body's own, absent, or any text (short, long, not a number).
    const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, 4096);
    const int length_kind = in.ConsumeIntegralInRange(0, 2);
    std::string length_text = length_kind == 2 ? in.ConsumeRandomLengthString(24) : "";
    const std::string body = in.ConsumeRemainingBytesAsString();
    if (length_kind == 0) length_text = std::to_string(body.size());
    if (length_kind != 1) head.headers.emplace_back("Content-Length", length_text);

    StringBody reader(body, chunk);
    if (head.method == "POST") req.body = &reader;
    answer(req);
    return 0;
}
