// The HUD's trust boundary tried as an attacker would: hostile bodies and hosts, pages of other
// sites, another user of the PC, and PIN guessing through the phone link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brain/config.h"
#include "brain/events.h"
#ifndef _WIN32
#include <unistd.h>

#include "child.h"
#endif
#include "core/clock.h"
#include "core/json.h"
#include "hud_fixture.h"
#include "server/hud.h"
#include "server/server.h"

namespace {

using brain::CFG;
using core::Json;
using tamvo_test::Reply;

class Trust : public tamvo_test::HudTest {
  protected:
    void TearDown() override { core::reset_clock(); }

    std::string port() const { return std::to_string(hud_.port()); }
    httplib::Headers host(const std::string& value) const { return {{"Host", value}}; }

    static std::string nested(size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    }

    // The server still answers after whatever came before.
    void expect_alive() {
        const Reply r = get("/api/state");
        EXPECT_EQ(r.status, 200) << r.body;
    }
};

TEST_F(Trust, BodiesNestedTooDeeplyAreRefusedOnEveryPostRoute) {
    CFG.set("pin", "2468");
    struct Case {
        std::string path;
        std::string field;
    };
    const std::vector<Case> cases = {
        {"/api/login", "pin"},    {"/api/rt/tool", "arguments"}, {"/api/cloud/member", "name"},
        {"/api/rt/log", "usage"}, {"/api/ask", "text"},          {"/api/rt/roman", "text"},
        {"/api/mic", "action"},   {"/api/forget", "text"},
    };
    // 75,000 levels is what overflowed the stack; 65 is the first depth refused.
    for (const size_t levels : {size_t{75'000}, size_t{65}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path + " " + c.field + " " + std::to_string(levels));
            const std::string body = "{\"" + c.field + "\":" + nested(levels) + "}";
            const Reply r = send("POST", c.path, body);
            // The login, open to anyone, takes no body beyond a few kilobytes at all.
            const bool too_large = c.path == "/api/login" && body.size() > 4096;
            EXPECT_EQ(r.status, too_large ? 413 : 400) << r.body;
            EXPECT_NE(core::str_or(r.json, "error").find(too_large ? "too large" : "nested"),
                      std::string::npos)
                << r.body;
        }
    }
    // 64 levels are still a body.
    const Reply ok = send("POST", "/api/rt/roman", "{\"text\":\"ab\",\"x\":" + nested(63) + "}");
    EXPECT_EQ(ok.status, 200) << ok.body;
    expect_alive();
}

TEST_F(Trust, OnlyTheNamesTamvoIsServedUnderPass) {
    server::TUNNEL.set({"https://abc-tamvo.trycloudflare.com", "on"});
    struct Case {
        std::string host;
        int status;
        bool local;
    };
    const std::vector<Case> cases = {
        {"localhost:" + port(), 200, true},
        {"127.0.0.1:" + port(), 200, true},
        {"LocalHost:" + port(), 200, true},
        {"[::1]:" + port(), 200, true},
        {"abc-tamvo.trycloudflare.com", 200, false},
        {"ABC-tamvo.trycloudflare.com:443", 200, false},
        {"localhost", 403, false},
        {"127.0.0.1", 403, false},
        {"[::1]", 403, false},
        {"::1:" + port(), 403, false},
        {"localhost:1", 403, false},
        {"evil.example", 403, false},
        {"localhost:" + port() + "@evil.example", 403, false},
        {"localhost:evil.example", 403, false},
        {"evil.example#localhost:" + port(), 403, false},
        {"tamvo.trycloudflare.com", 403, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const Reply r = get("/api/state", host(c.host));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.json["local"], c.local);
        }
        if (c.status == 403) {
            EXPECT_TRUE(core::get_str(r.json, "error")) << r.body;
            EXPECT_FALSE(r.json.contains("name"));  // nothing of his leaks
        }
        // Refused before any route runs, whatever the route.
        if (c.status == 403) {
            EXPECT_EQ(send("POST", "/api/quit", "{}", host(c.host)).status, 403);
        }
    }
    // Without a tunnel its old name is nobody's.
    server::TUNNEL.set({});
    EXPECT_EQ(get("/api/state", host("abc-tamvo.trycloudflare.com")).status, 403);
    // A request without any Host.
    const std::string raw_answer = raw("GET /api/state HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(raw_answer.starts_with("HTTP/1.1 403")) << raw_answer;
}

TEST_F(Trust, PagesOfOtherSitesCannotReadTheApi) {
    for (const char* site : {"cross-site", "same-site"}) {
        for (const char* path : {"/api/state", "/api/world", "/api/cloud/places?q=Pune"}) {
            SCOPED_TRACE(std::string(site) + " " + path);
            const Reply r = get(path, {{"Sec-Fetch-Site", site}});
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.json, Json({{"error", "Requests from other web sites are refused."}}));
        }
    }
    // A link to the HUD from elsewhere still opens it; the HUD's own reads pass.
    EXPECT_NE(get("/", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
    EXPECT_EQ(get("/api/state", {{"Sec-Fetch-Site", "same-origin"}}).status, 200);
    EXPECT_EQ(get("/api/state", {{"Sec-Fetch-Site", "none"}}).status, 200);
}

TEST_F(Trust, ValuesOfTheWrongTypeAreTheClientsMistake) {
    struct Case {
        std::string path;
        std::string word;  // the error names what to mend
    };
    const std::vector<Case> cases = {
        {"/api/live?since=yesterday", "since"},
        {"/api/live?since=1%0a%5BTamvo%5D%20forged", "since"},
        {"/api/live?since=nan", "since"},
        {"/api/cloud/tz?lat=north&lon=1", "lat"},
        {"/api/cloud/tz?lat=1&lon=inf", "lon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply r = get(c.path);
        EXPECT_EQ(r.status, 400) << r.body;
        const std::string error = core::str_or(r.json, "error");
        EXPECT_NE(error.find(c.word), std::string::npos) << error;
        for (const char* inner : {"stod", "invalid_argument", "std::", "json", "127.0.0.1"})
            EXPECT_EQ(error.find(inner), std::string::npos) << error;
    }
}

TEST_F(Trust, HeadsTheServerCannotReadAreRefusedPlainly) {
    struct Case {
        std::string name;
        std::string request;
        std::string status_line;
    };
    const std::string h = "Host: localhost:" + port() + "\r\n";
    const std::vector<Case> cases = {
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400"},
        // The target's host is the one judged, and it is not Tamvo's.
        {"absolute target", "GET http://evil.example/api/state HTTP/1.1\r\n" + h + "\r\n",
         "HTTP/1.1 403"},
        {"folded header", "GET /api/state HTTP/1.1\r\n" + h + " folded\r\n\r\n", "HTTP/1.1 400"},
        {"head too large",
         "GET /api/state HTTP/1.1\r\n" + h + "X-Pad: " + std::string(20'000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"chunked body",
         "POST /api/ask HTTP/1.1\r\n" + h +
             "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         "HTTP/1.1 411"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = raw(c.request);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 200);
        const auto body = answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_TRUE(core::parse_object(answer.substr(body + 4))) << answer;
    }
    expect_alive();
}

TEST_F(Trust, AHundredWrongPinsTurnPhoneLoginOffUntilThePinIsSetAgain) {
    CFG.set("pin", "2468");
    auto guess = [&](const std::string& pin) {
        return post("/api/login", Json{{"pin", pin}}, phone());
    };
    for (int i = 1; i <= 100; ++i) {
        const Reply r = guess("0000");
        ASSERT_EQ(r.status, 403) << i << " " << r.body;
        ASSERT_EQ(r.json["error"], "Wrong PIN");
        // The ten-minute lock after every fifth still holds; the clock moves past it.
        if (i % 5 == 0 && i < 100) {
            EXPECT_EQ(guess("2468").status, 429);
        }
        if (i % 5 == 0) core::advance_clock(601);
    }
    const auto alerts = [] {
        int n = 0;
        for (const Json& e : brain::events_since(0))
            if (e["kind"] == "alert" && core::str_or(e, "text").starts_with("100 wrong PINs")) ++n;
        return n;
    };
    EXPECT_EQ(alerts(), 1);
    // Even the right PIN is refused now, and a restart does not forget it.
    Reply off = guess("2468");
    EXPECT_EQ(off.status, 403);
    EXPECT_NE(core::str_or(off.json, "error").find("Set the PIN again on the PC"),
              std::string::npos);
    server::init_sessions();
    brain::CFG.replace(brain::load_cfg());
    EXPECT_EQ(guess("2468").status, 403);
    EXPECT_EQ(alerts(), 1);

    // Setting the PIN on the PC turns it on again, with a fresh count.
    server::end_sessions();
    EXPECT_EQ(guess("2468").status, 200);
    EXPECT_EQ(guess("0000").status, 403);
    EXPECT_EQ(CFG.num("pin_misses", -1), 1);
}

#ifndef _WIN32
// A client run as another OS user needs POSIX's runuser.
// Another user of this PC: the HUD on 127.0.0.1 is reachable for him, but only with the PIN.
class OtherUser : public Trust {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
        Trust::SetUp();
    }

    // curl run as the user nobody; its output is "<status> <body>".
    std::string as_nobody(const std::string& method, const std::string& path,
                          const std::string& body = "") {
        return as_nobody_at("http://127.0.0.1:" + port(), method, path, body);
    }
    std::string as_nobody_at(const std::string& base, const std::string& method,
                             const std::string& path, const std::string& body = "") {
        std::vector<std::string> argv = {"runuser", "-u", "nobody", "--",       "curl",
                                         "-s",      "-o", "-",      "-w",       " %{http_code}",
                                         "-g",      "-X", method,   base + path};
        if (method == "POST") {
            argv.insert(argv.end(),
                        {"-H", "Content-Type: application/json", "--data-binary", body});
        }
        tamvo_test::Child curl(argv, {});
        EXPECT_EQ(curl.wait_exit(20), 0) << curl.output();
        return curl.output();
    }
};

TEST_F(OtherUser, GetsWhatAStrangerWithThePhoneAddressGets) {
    CFG.set("pin", "2468");
    CFG.set("name", "Arjun");
    struct Case {
        std::string method, path, body;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/rt/tool",
         R"({"name":"read_text_file","arguments":{"path":"/etc/hostname"}})", "401"},
        {"GET", "/api/cloud/family", "", "401"},
        {"GET", "/api/live", "", "401"},
        {"POST", "/api/rt/session", "{}", "401"},
        {"POST", "/api/quit", "{}", "401"},
        {"POST", "/api/cloud/logout", "{}", "403"},
        {"POST", "/api/ask", R"({"text":"mummy ka chart dikhao"})", "401"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const std::string out = as_nobody(c.method, c.path, c.body);
        EXPECT_TRUE(out.ends_with(" " + c.status)) << out;
    }
    // The state says: not local, not signed in; the PIN screen.
    const std::string state = as_nobody("GET", "/api/state");
    const Json json = core::parse_json(state.substr(0, state.rfind(' '))).value_or(Json());
    EXPECT_EQ(json["local"], false);
    EXPECT_EQ(json["authed"], false);
    EXPECT_TRUE(json["mind"].is_null());

    // The PIN lets him in like the phone.
    const std::string login = as_nobody("POST", "/api/login", R"({"pin":"2468"})");
    EXPECT_TRUE(login.ends_with(" 200")) << login;
    // And this user, on the same port, is still local.
    EXPECT_EQ(get("/api/state").json["local"], true);
}

// The HUD on [::1] (where a browser may go first for localhost) trusts the same peers as on
// 127.0.0.1: this user's client is local there, nobody's is a stranger.
TEST_F(OtherUser, OnIpv6LoopbackIsLocalOnlyForThisUser) {
    tamvo_test::Connection mine(hud_.port(), "::1");
    if (!mine.open()) GTEST_SKIP() << "no IPv6 loopback here";
    mine.write("GET /api/state HTTP/1.1\r\nHost: [::1]:" + port() + "\r\n\r\n");
    const std::string answer = mine.read_all(5);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    const Json own = core::parse_json(answer.substr(answer.find("\r\n\r\n") + 4)).value_or(Json());
    EXPECT_EQ(own["local"], true) << answer;

    CFG.set("pin", "2468");
    const std::string base = "http://[::1]:" + port();
    const std::string state = as_nobody_at(base, "GET", "/api/state");
    const Json theirs = core::parse_json(state.substr(0, state.rfind(' '))).value_or(Json());
    EXPECT_EQ(theirs["local"], false) << state;
    EXPECT_EQ(theirs["authed"], false) << state;
    for (const char* path : {"/api/quit", "/api/rt/session"}) {
        const std::string out = as_nobody_at(base, "POST", path, "{}");
        EXPECT_TRUE(out.ends_with(" 401")) << path << " " << out;
    }
}
#endif

}  // namespace
