// Fuzzes the HUD's request handler: each input becomes one request (method, path, query,
// the headers the gating reads, body) answered by server::handle in a fresh data folder, with
// the AI client in mock mode and every outside service pointed at a closed local port.
#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>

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

// Serves the body in chunks of the given size, once, as the socket would.
httplib::ContentReader body_reader(const std::string& body, size_t chunk, bool& read) {
    return httplib::ContentReader(
        [&body, chunk, &read](const httplib::ContentReceiver& receive) {
            if (read) return true;
            read = true;
            for (size_t at = 0; at < body.size(); at += chunk)
                if (!receive(body.data() + at, std::min(chunk, body.size() - at))) return false;
            return true;
        },
        [](const httplib::MultipartContentHeader&, const httplib::ContentReceiver&) {
            return false;
        });
}

// One request's answer from handle, checked for what must hold on every path.
void answer(const httplib::Request& req, const httplib::ContentReader* reader) {
    httplib::Response res;
    server::Hud h(req, res, reader, PORT);
    try {
        server::handle(h);
    } catch (const std::exception& e) {
        fail(std::string("handle threw: ") + e.what(), req.method, req.path);
    } catch (...) {
        fail("handle threw", req.method, req.path);
    }
    if (res.status < 100 || res.status > 599)
        fail("no status: " + std::to_string(res.status), req.method, req.path);
    // The spoken reply is the one answer under /api/ that is not JSON.
    const bool audio = req.path == "/api/tts" && res.status == 200;
    if (!req.path.starts_with("/api/") || audio) return;
    if (!res.get_header_value("Content-Type").starts_with("application/json"))
        fail("not JSON: " + res.get_header_value("Content-Type"), req.method, req.path);
    if (!core::parse_object(res.body))
        fail("body is not a JSON object: " + res.body, req.method, req.path);
}

// No session or PIN lock left from earlier inputs; answers the cookie of a fresh login.
std::string fresh_session() {
    server::init_sessions();
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/login";
    const std::string body = R"({"pin":")" + std::string(PIN) + R"("})";
    req.headers = {{"Host", "localhost"}, {"Content-Length", std::to_string(body.size())}};
    bool read = false;
    const httplib::ContentReader reader = body_reader(body, body.size(), read);
    httplib::Response res;
    server::Hud h(req, res, &reader, PORT);
    server::handle(h);
    const std::string cookie = res.get_header_value("Set-Cookie");
    if (res.status != 200 || !cookie.starts_with("dv="))
        fail("the correct PIN did not log in: " + res.body, req.method, req.path);
    return cookie.substr(0, cookie.find(';'));
}

std::string pick(FuzzedDataProvider& in, std::initializer_list<std::string> choices) {
    std::vector<std::string> all(choices);
    all.push_back(in.ConsumeRandomLengthString(64));
    return all[in.ConsumeIntegralInRange<size_t>(0, all.size() - 1)];
}

// A header that is absent, one of the given values, or a fuzzed one.
void header(FuzzedDataProvider& in, httplib::Request& req, const char* name,
            std::initializer_list<std::string> choices) {
    if (in.ConsumeBool()) req.headers.emplace(name, pick(in, choices));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    init_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string session = fresh_session();
    FuzzedDataProvider in(data, size);

    httplib::Request req;
    req.method = in.ConsumeBool() ? "POST" : "GET";
    // A path of the input's own, or one from the tables (the seeds use the former, so they keep
    // their meaning when a table changes).
    req.path = in.ConsumeBool() ? in.ConsumeRandomLengthString(64)
                                : paths[in.ConsumeIntegralInRange<size_t>(0, paths.size() - 1)];
    if (req.path == QUIT) return 0;

    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        std::string key = pick(in, {"since", "action", "text"});
        req.params.emplace(std::move(key), in.ConsumeRandomLengthString(64));
    }

    const std::string port = std::to_string(PORT);
    header(in, req, "Host", {"localhost:" + port, "127.0.0.1", "LOCALHOST", "fuzz.example"});
    header(in, req, "Cf-Ray", {"8e1f2a3b4c5d6e7f-BOM"});
    header(in, req, "Origin",
           {"http://localhost:" + port, "http://127.0.0.1:" + port, std::string(TUNNEL_URL),
            "https://elsewhere.example"});
    header(in, req, "Sec-Fetch-Site", {"same-origin", "cross-site", "same-site", "none"});
    header(in, req, "Cookie", {session, "a=b; " + session, "dv=0123456789abcdef0123456789abcdef"});
    header(in, req, "Content-Type", {"application/json", "audio/webm"});

    // The declared length: the body's own, absent, or any text (short, long, not a number).
    const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, 4096);
    const int length_kind = in.ConsumeIntegralInRange(0, 2);
    std::string length_text = length_kind == 2 ? in.ConsumeRandomLengthString(24) : "";
    const std::string body = in.ConsumeRemainingBytesAsString();
    if (length_kind == 0) length_text = std::to_string(body.size());
    if (length_kind != 1) req.headers.emplace("Content-Length", length_text);

    bool read = false;
    const httplib::ContentReader reader = body_reader(body, chunk, read);
    answer(req, req.method == "POST" ? &reader : nullptr);
    return 0;
}
