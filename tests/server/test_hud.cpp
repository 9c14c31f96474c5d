// The HUD server's core over real HTTP: the response form, who counts as local, sessions and
// the PIN lock, the gating of POSTs, and the read routes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "brain/config.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "core/clock.h"
#include "hud_fixture.h"
#include "server/hud.h"
#include "tamvo_lang/lang.h"

namespace {

using brain::CFG;
using core::Json;
using tamvo_test::Reply;

// Adds to the shared fixture a way to read back the alerts the server raised, which the PIN tests
// use to see when a lock was announced.
class Hud : public tamvo_test::HudTest {
  protected:
    // Filters the event list from time 0 and keeps its order, so a test sees the alerts without
    // the notes and other events between them.
    std::vector<Json> alerts() const {
        std::vector<Json> out;
        for (const Json& e : brain::events_since(0))
            if (e["kind"] == "alert") out.push_back(e);
        return out;
    }
};

// Sends one request for each kind of outcome (found, unknown by GET and by POST, wrong method) and
// holds them all to the same headers, so an error can't quietly take another form than a success.
TEST_F(Hud, EveryAnswerHasTheSameForm) {
    // A name outside ASCII makes bytes and characters differ: these three characters take nine
    // bytes in UTF-8. A Content-Length counted in characters would then be too small for the
    // state's answer.
    CFG.set("name", "राम");
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    for (const Case& c : std::vector<Case>{{"GET", "/api/state", 200},
                                           {"GET", "/api/nowhere", 404},
                                           {"POST", "/api/nowhere", 404},
                                           {"PUT", "/api/state", 405}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Reply r = send(c.method, c.path, "{}");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.header("Server"), "Tamvo/1.0");
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_TRUE(r.json.is_object()) << r.body;
        if (c.status == 404) {
            EXPECT_EQ(r.json, Json({{"error", "not found"}}));
        }
        // HTTP requires a 405 to name the methods that are allowed.
        if (c.status == 405) {
            EXPECT_EQ(r.header("Allow"), "GET, HEAD");
        }
    }
    // Non-ASCII text is written as it is, not escaped.
    EXPECT_NE(get("/api/state").body.find("\"name\":\"राम\""), std::string::npos);
}

// Being local takes two things at once: a loopback host name and no header that a tunnel adds. A
// local caller is let in without a PIN, so a mistake here would open the HUD to the phone link.
TEST_F(Hud, OnlyTheLoopbackHostWithoutTunnelHeadersIsLocal) {
    const std::string port = std::to_string(hud_.port());
    struct Case {
        httplib::Headers headers;
        bool local;
    };
    // The host is compared without regard to case. In the two tunnel cases the host is a good one,
    // so the added header alone must turn the answer to false.
    const std::vector<Case> cases = {
        {{{"Host", "localhost:" + port}}, true},
        {{{"Host", "127.0.0.1:" + port}}, true},
        {{{"Host", "LocalHost:" + port}}, true},
        {{{"Host", "localhost:" + port}, {"Cf-Ray", "8e1f2a3b4c5d6e7f-BOM"}}, false},
        {{{"Host", "localhost:" + port}, {"Cf-Connecting-Ip", "203.0.113.7"}}, false},
        {{{"Host", "abc-tamvo.trycloudflare.com"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.begin()->second + (c.headers.size() > 1 ? " + tunnel header" : ""));
        Json state = get("/api/state", c.headers).json;
        EXPECT_EQ(state["local"], c.local);
        EXPECT_EQ(state["authed"], c.local);
        // The state route answers everyone and only reports the level; the live route enforces it.
        EXPECT_EQ(get("/api/live", c.headers).status, c.local ? 200 : 401);
    }
}

// Sets a value of each awkward kind, then checks the record's key order, its start values and the
// forms in which settings are shown. The same record is then read as a stranger on the phone.
TEST_F(Hud, StateRecordInOrderWithStartValues) {
    // Signed out, so that setup, zarn and proxy show their false values.
    sign_out();
    // The hint must count characters: the last four are आ, ब, c and d, which take eight bytes.
    // Cutting four bytes from the end would split the ब and leave invalid UTF-8.
    CFG.set("tg_token", "7001:AAH-xyzआबcd");
    CFG.set("wa_ignore", Json::array({"Mom", "Office group"}));
    CFG.set("news_topics", Json::array({"cricket", "ISRO"}));
    CFG.set("pin", "2468");
    CFG.set("lang", "hindi");
    server::TUNNEL.set({"https://abc-tamvo.trycloudflare.com", "on"});

    Json s = get("/api/state").json;
    std::vector<std::string> keys;
    // The keys are gathered in the order in which they arrive and compared as a list, so a moved
    // key fails as surely as a missing one.
    for (const auto& [key, value] : s.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "version",  "local",   "authed",     "setup",     "voice_mode",  "phone_link",
                  "update",   "lang",    "languages",  "zarn",      "proxy",       "block",
                  "has_pin",  "name",    "city",       "model",     "voice",       "tunnel",
                  "key_hint", "tg_hint", "brief_time", "wa_ignore", "news_topics", "mind"}));
    EXPECT_EQ(s["version"], "0.5.4");
    EXPECT_EQ(s["setup"], false);
    EXPECT_EQ(s["zarn"], false);
    EXPECT_EQ(s["proxy"], false);
    EXPECT_EQ(s["voice_mode"], "live");
    EXPECT_EQ(s["update"]["status"], "idle");
    EXPECT_EQ(s["lang"], "hindi");
    EXPECT_EQ(s["languages"], tamvo_lang::public_list());
    EXPECT_EQ(s["has_pin"], true);
    EXPECT_EQ(s["voice"], "auto");
    EXPECT_EQ(s["tunnel"],
              Json({{"url", "https://abc-tamvo.trycloudflare.com"}, {"status", "on"}}));
    EXPECT_EQ(s["key_hint"], "");
    EXPECT_EQ(s["tg_hint"], "…आबcd");  // the last four characters, not bytes
    EXPECT_EQ(s["brief_time"], "09:00");
    // The two lists are shown differently: the ignored chats are joined into one line of text,
    // while the news topics stay an array.
    EXPECT_EQ(s["wa_ignore"], "Mom, Office group");
    EXPECT_EQ(s["news_topics"], Json::array({"cricket", "ISRO"}));
    EXPECT_EQ(s["mind"]["whatsapp"]["watch"], false);

    // Through the tunnel without a session the state still answers, without the mind.
    Json remote = get("/api/state", phone()).json;
    EXPECT_EQ(remote["local"], false);
    EXPECT_EQ(remote["authed"], false);
    // The mind holds private matters such as the WhatsApp watch, so a caller without a session
    // gets the key with null in it.
    EXPECT_TRUE(remote["mind"].is_null());
}

// Runs signed out, which splits the cloud routes in two: the lookups refuse and ask for a sign-in,
// while the lists answer 200 with nothing in them.
TEST_F(Hud, GetRoutesAnswerByLevel) {
    sign_out();
    CFG.set("news_topics", Json::array({"cricket"}));
    struct Case {
        std::string path;
        bool from_phone;
        int status;
        Json body;  // null: only the status is checked
    };
    Json login = {{"error", "login"}};
    Json sign_in = {{"error", "Please sign in to your ZARN account first."}};
    // Asked for by the place and time zone lookups only.
    const std::vector<Case> cases = {
        {"/api/live", true, 401, login},
        {"/api/memory", true, 401, login},
        {"/api/nowhere", true, 401, login},
        {"/api/nowhere", false, 404, {{"error", "not found"}}},
        {"/api/output?agent=zeus", false, 404, {{"error", "unknown agent"}}},
        {"/api/output?agent=atlas",
         false,
         200,
         {{"name", "ATLAS"},
          {"task", ""},
          {"status", "idle"},
          {"result", ""},
          {"file", ""},
          {"log", Json::array()}}},
        {"/api/cloud/places?q=Kanpur", false, 400, sign_in},
        {"/api/cloud/tz?lat=26.4&lon=80.3", false, 400, sign_in},
        {"/api/cloud/reports", false, 200, {{"reports", Json::array()}}},
        {"/api/cloud/family", false, 200, {{"members", Json::array()}}},
        {"/api/cloud/viewing", false, 200, Json::object()},
        {"/api/world?topic=*", false, 200, nullptr},
        {"/api/live?since=yesterday", false, 400, nullptr},
    };
    // The unknown route appears twice: the phone gets 401 and the PC gets 404, so a stranger can't
    // learn from the answers which routes exist.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.from_phone ? " from the phone" : ""));
        Reply r = get(c.path, c.from_phone ? phone() : httplib::Headers{});
        EXPECT_EQ(r.status, c.status);
        // An empty object is not null, so the viewing route's {} is compared in full; only the
        // last two cases go by status alone.
        if (!c.body.is_null()) {
            EXPECT_EQ(r.json, c.body);
        }
        // Whatever the refusal is, the HUD needs a text to show.
        if (c.status != 200) {
            EXPECT_TRUE(core::get_str(r.json, "error")) << r.body;
        }
    }
    Json status = get("/api/cloud/status").json;
    EXPECT_EQ(status["logged_in"], false);
    EXPECT_TRUE(status["wallet"].is_null());
    EXPECT_TRUE(status["desktop"].is_null());
    EXPECT_EQ(status["block"], "");
}

// The page is missing at first and is then written while the server runs, so it has to be found at
// the time of the request and not just once at the start.
TEST_F(Hud, ThePageIsServedFromTheWebFolder) {
    EXPECT_EQ(get("/").json, Json({{"error", "the HUD page is missing"}}));
    EXPECT_EQ(get("/").status, 500);

    // An output stream doesn't create folders; without this the write below would fail silently.
    std::filesystem::create_directories(server::WEB);
    // The stream is a temporary, so it is closed and its text written out at the end of this
    // statement, before the first request.
    std::ofstream(server::WEB / "index.html") << "<title>T.A.M.V.O</title>";
    for (const char* path : {"/", "/index.html"}) {
        Reply r = get(path, phone());  // open to anyone
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.body, "<title>T.A.M.V.O</title>");
    }
}

TEST_F(Hud, LiveRecordCarriesEventsNewerThanSince) {
    brain::forget_events();  // the sign-in's own announcement aside
    brain::push("note", "first");
    // Gives the two events different times; with equal ones "newer than the first" would leave out
    // the second too.
    core::sleep_for(0.01);
    brain::push("note", "second");
    // Written by the same JSON code as the answers, so the time isn't rounded on its way into the
    // query.
    const std::string first_t = core::dump(brain::events_since(0).at(0)["t"]);
    brain::remember("He likes masala chai");

    Json live = get("/api/live?since=" + first_t).json;
    // The limit itself is left out: asking since the first event's time gives only the second.
    ASSERT_EQ(live["events"].size(), 1u);
    EXPECT_EQ(live["events"][0]["text"], "second");
    EXPECT_EQ(get("/api/live").json["events"].size(), 2u);
    EXPECT_NEAR(live["now"].get<double>(), core::now(), 5);
    EXPECT_EQ(live["stats"].size(), 7u);
    EXPECT_EQ(live["cost"], Json({{"inr", 0}}));
    EXPECT_TRUE(live["mind"].is_object());
    EXPECT_EQ(get("/api/memory").json, Json({{"facts", {"He likes masala chai"}}}));
}

// Follows a session from the refusal without a PIN, through the login and the cookie it hands out,
// to its end.
TEST_F(Hud, APinLoginLetsThePhoneInUntilThePinChanges) {
    EXPECT_EQ(post("/api/login", Json{{"pin", "2468"}}, phone()).json,
              Json({{"error", "Set a PIN on the PC first (Settings)."}}));

    CFG.set("pin", "2468");
    Reply r = post("/api/login", Json{{"pin", "2468"}}, phone());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, Json({{"ok", true}}));
    const std::string cookie = r.header("Set-Cookie");
    const std::string attributes = "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax; Secure";
    // "dv=" is 3 characters and the token 32. The exact length must hold before the token is cut
    // out by position below. Max-Age is 30 days: 30 × 86,400 = 2,592,000 seconds.
    ASSERT_EQ(cookie.size(), 3 + 32 + attributes.size()) << cookie;
    EXPECT_TRUE(cookie.starts_with("dv=")) << cookie;
    EXPECT_TRUE(cookie.ends_with(attributes)) << cookie;
    const std::string token = cookie.substr(3, 32);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

    struct Case {
        std::string cookie;
        int status;
    };
    // The cookie is found among others, but its name must match as a whole, so "xdv" doesn't
    // count, and a made-up or shortened token opens nothing.
    for (const Case& c : std::vector<Case>{{"dv=" + token, 200},
                                           {"theme=dark; dv=" + token, 200},
                                           {"xdv=" + token, 401},
                                           {"dv=" + std::string(32, '0'), 401},
                                           {"dv=" + token.substr(0, 31), 401}}) {
        SCOPED_TRACE(c.cookie);
        httplib::Headers headers = phone();
        headers.emplace("Cookie", c.cookie);
        EXPECT_EQ(get("/api/live", headers).status, c.status);
        // The state route doesn't refuse a bad cookie; it reports authed as false.
        EXPECT_EQ(get("/api/state", headers).json["authed"], c.status == 200);
    }

    httplib::Headers session = phone();
    session.emplace("Cookie", "dv=" + token);
    server::end_sessions();  // what a PIN change does
    // This very cookie was good for a 200 above, so only the ended sessions can explain the 401.
    EXPECT_EQ(get("/api/live", session).status, 401);
}

// The count is of wrong PINs in a row, and the lock holds for every login that follows, the right
// PIN included.
TEST_F(Hud, FiveWrongPinsInARowLockEveryLogin) {
    CFG.set("pin", "2468");
    auto login = [&](const char* pin) { return post("/api/login", Json{{"pin", pin}}, phone()); };
    Json wrong = {{"error", "Wrong PIN"}};

    for (int i = 0; i < 4; ++i) EXPECT_EQ(login("1111").json, wrong);
    EXPECT_EQ(login("2468").status, 200);  // a right PIN starts the count again
    // Eight wrong PINs so far, but never more than four in a row, so there must be no alert yet.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(login("1111").json, wrong);
    EXPECT_TRUE(alerts().empty());

    // The fifth is still judged and told "Wrong PIN"; the alert goes out with it, and the 429
    // begins with the next attempt.
    Reply fifth = login("1111");
    EXPECT_EQ(fifth.status, 403);
    EXPECT_EQ(fifth.json, wrong);
    const auto pushed = alerts();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["text"],
              "Five wrong PIN attempts from the phone link. Locked for 10 minutes.");
    EXPECT_EQ(pushed[0]["speak"], true);

    // The right PIN comes first: if it got through, it would show that the lock could be passed by
    // guessing on.
    for (const char* pin : {"2468", "1111"}) {
        Reply r = login(pin);
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.json, Json({{"error", "Too many wrong PINs. Try again in 10 minutes."}}));
    }
}

// Fifty guesses at once must gain nothing over fifty in turn. How many are judged depends on
// timing, so the test checks limits and sums instead of one exact number.
TEST_F(Hud, ParallelGuessesAreJudgedOneAtATime) {
    CFG.set("pin", "2468");
    std::atomic<int> wrong{0}, locked{0}, other{0};
    std::vector<std::thread> guessers;
    // Taken before the first thread starts, so the time measured covers every judged guess. With
    // five judged, at least five times scaled(0.6) must have passed; side by side they could be
    // done in about one.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        // The number is captured by value, because the loop goes on changing it while the threads
        // run.
        guessers.emplace_back([&, i] {
            // The guesses run from 1000 to 1049, so none of them is the PIN 2468.
            Reply r = post("/api/login", Json{{"pin", std::to_string(1000 + i)}}, phone());
            if (r.status == 403 && r.json == Json({{"error", "Wrong PIN"}}))
                ++wrong;
            else if (r.status == 429)
                ++locked;
            else
                ++other;
        });
    }
    for (auto& t : guessers) t.join();
    // The judged guesses waited one after another, not side by side; never more than five are
    // judged, and the rest are refused (locked, or too many waiting at once).
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              wrong * core::scaled(0.6));
    EXPECT_GE(wrong, 1);
    EXPECT_LE(wrong, 5);
    // Each guess got one of the two expected answers and none was lost.
    EXPECT_EQ(wrong + locked, 50);
    EXPECT_EQ(other, 0);
    // The alert belongs to the fifth wrong PIN, so with fewer judged there must be none.
    EXPECT_EQ(alerts().size(), wrong == 5 ? 1u : 0u);
}

// A browser tells where a POST comes from, and a foreign page must not be able to act through the
// user's own browser. Whether the route ran is read from the memory it would have changed.
TEST_F(Hud, PostsFromOtherSitesAreRefusedBeforeTheRoute) {
    // The tunnel's address has to be known to the server before its origin can count as the HUD's
    // own.
    server::TUNNEL.set({"https://abc-tamvo.trycloudflare.com", "on"});
    const std::string port = std::to_string(hud_.port());
    struct Case {
        httplib::Headers headers;
        bool passes;
    };
    // A request with neither header passes. An origin must match to the port, so the next port up
    // is foreign, and so is "null". The last case has a good origin and still fails, as the other
    // header speaks against it.
    const std::vector<Case> cases = {
        {{}, true},
        {{{"Origin", "http://localhost:" + port}}, true},
        {{{"Origin", "http://127.0.0.1:" + port}}, true},
        {{{"Origin", "https://abc-tamvo.trycloudflare.com"}}, true},
        {{{"Sec-Fetch-Site", "same-origin"}}, true},
        {{{"Origin", "https://evil.example"}}, false},
        {{{"Origin", "http://localhost:" + std::to_string(hud_.port() + 1)}}, false},
        {{{"Origin", "null"}}, false},
        {{{"Sec-Fetch-Site", "cross-site"}}, false},
        {{{"Sec-Fetch-Site", "same-site"}}, false},
        {{{"Origin", "http://localhost:" + port}, {"Sec-Fetch-Site", "cross-site"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? "no origin" : c.headers.begin()->second);
        // Put back in each round, since a request that passes deletes it.
        brain::remember("He likes masala chai");
        Reply r = post("/api/forget", Json{{"text", "chai"}}, c.headers);
        EXPECT_EQ(r.status, c.passes ? 200 : 403);
        // The fact must still be there after a refusal: a 403 sent once the route had done its
        // work would fail here.
        EXPECT_EQ(brain::memories().empty(), c.passes);
        if (!c.passes) {
            EXPECT_TRUE(core::get_str(r.json, "error")) << r.body;
        }
    }
}

// Shows the order of the checks on a POST: a stranger is stopped first, then what belongs to the
// PC is kept from the phone, and only then does an unknown path become 404.
TEST_F(Hud, PostGatingByPath) {
    const httplib::Headers session = phone_with_session();
    CFG.set("pin", "");  // sessions outlive the PIN until it is changed through the settings
    struct Case {
        const char* path;
        // Points at session or stranger, which are declared before the table and outlive it.
        const httplib::Headers* headers;  // null: local
        int status;
        Json body;
    };
    const httplib::Headers stranger = phone();
    Json login = {{"error", "login"}};
    Json not_found = {{"error", "not found"}};
    // The login route is the exception for a stranger: it must be reachable without a session, so
    // it answers with its own 403 about the missing PIN and not with "login".
    const std::vector<Case> cases = {
        {"/api/forget", &stranger, 401, login},
        {"/api/stt", &stranger, 401, login},
        {"/api/tts", &stranger, 401, login},
        {"/api/rt/session", &stranger, 401, login},
        {"/api/rt/other", &stranger, 401, login},
        {"/api/rt/other", nullptr, 404, not_found},
        {"/api/nowhere", &stranger, 401, login},
        {"/api/nowhere", &session, 404, not_found},
        {"/api/cloud/login",
         &session,
         403,
         {{"error", "Account settings can be changed only on the PC."}}},
        {"/api/cloud/nowhere", nullptr, 404, not_found},
        {"/api/quit", &session, 403, {{"error", "Tamvo can be closed only on the PC."}}},
        {"/api/login", &stranger, 403, {{"error", "Set a PIN on the PC first (Settings)."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.headers ? " from the phone" : ""));
        Reply r = post(c.path, Json::object(), c.headers ? *c.headers : httplib::Headers{});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json, c.body);
    }
}

// A body that can't be used is no error: the route runs with an empty object and answers 200 with
// empty text.
TEST_F(Hud, BodiesOverTheLimitOrNotAnObjectReadAsEmpty) {
    // Builds a valid JSON body of exactly the size asked for. The frame without text is 12 bytes,
    // so a total of 200,000 gives 199,988 letters.
    auto padded = [](size_t total) {
        const std::string frame = R"({"text": ""})";
        std::string body = R"({"text": ")" + std::string(total - frame.size(), 'a') + "\"}";
        return body;
    };
    struct Case {
        std::string name;
        std::string body;
        size_t text_length;
    };
    // The limit itself still counts as allowed: 200,000 bytes are read and one more is not. Of the
    // 199,988 letters in the first body the answer carries 2000, so the text has a shorter limit
    // of its own.
    const std::vector<Case> cases = {
        {"200,000 bytes", padded(200'000), 2000}, {"200,001 bytes", padded(200'001), 0},
        {"300,000 bytes", padded(300'000), 0},    {"5,000,000 bytes", padded(5'000'000), 0},
        {"not JSON", "{\"text\": \"aaa\"", 0},    {"an array", "[\"aaa\"]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Under wine a connection in the middle of a large send is no one's (see under_wine).
        if (c.body.size() > 1'000'000 && tamvo_test::under_wine()) continue;
        Reply r = send("POST", "/api/rt/roman", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json["text"], std::string(c.text_length, 'a'));
    }
}

}  // namespace
