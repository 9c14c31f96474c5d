// The account routes and the account's read routes, over real HTTP against the simulated
// account service.
#include <gtest/gtest.h>

#include <thread>

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/events.h"
#include "hud_fixture.h"
#include "tamvo_cloud/gateway.h"
#include "tamvo_cloud/integration.h"

namespace {

using core::Json;
using sim::Accounts;
using tamvo_test::HudTest;
using tamvo_test::Reply;

// Gives the account tests the shared HUD fixture under a suite name of their own. A test begins
// signed in to the simulated service, so one that needs the signed-out state calls sign_out()
// first.
class Account : public HudTest {};

// Nothing here logs in: the sign-in flags, the lookups and the user's record all rest on the state
// the fixture leaves. The refusals come last, each scripted just before the one request that is to
// receive it.
TEST_F(Account, SignedInStateAndReadRoutes) {
    const Json s = get("/api/state").json;
    EXPECT_EQ(s["setup"], true);
    EXPECT_EQ(s["zarn"], true);
    EXPECT_EQ(s["proxy"], true);
    EXPECT_EQ(s["block"], "");

    EXPECT_EQ(get("/api/cloud/places?q=jaip").json["results"][0]["name"],
              "Jaipur, Rajasthan, India");
    EXPECT_EQ(get("/api/cloud/tz?lat=26.9&lon=75.8").json["tz"], "Asia/Kolkata");
    // Looks at what the service received, not at what the HUD answered: the HUD's /api/cloud/tz
    // must have gone out as the service's own /api/place-tz.
    EXPECT_EQ(sim_.requests("place_tz").at(0).path, "/api/place-tz");
    // The latitude is no number and the longitude is missing. That is the caller's mistake, so it
    // gets a 400 and not the 502 kept for a failing service.
    EXPECT_EQ(get("/api/cloud/tz?lat=north").status, 400);
    // A lower bound, so the simulated family may grow without breaking this test.
    EXPECT_GE(get("/api/cloud/family").json["members"].size(), 4u);

    const Json status = get("/api/cloud/status").json;
    EXPECT_EQ(status["logged_in"], true);
    EXPECT_EQ(status["user"]["email"], Accounts::DEMO_EMAIL);
    EXPECT_EQ(status["proxy"], true);
    EXPECT_TRUE(status["desktop"].is_object());

    // The service's refusals: its own words at 400, anything else 502.
    sim_.queue("places", {404, R"({"detail": "Unknown place"})"});
    // Only the words are compared here: the text under the service's "detail" key must come out
    // under the HUD's "error" key.
    EXPECT_EQ(get("/api/cloud/places?q=x").json, (Json{{"error", "Unknown place"}}));
    sim_.queue("places", {503, "<html>busy</html>", "text/html"});
    EXPECT_EQ(get("/api/cloud/places?q=x").status, 502);
    // An answer that is no JSON is the service's failure, told as such.
    sim_.queue("places", {200, "<html>busy</html>", "text/html"});
    const auto garbled = get("/api/cloud/places?q=x");
    EXPECT_EQ(garbled.status, 502);
    EXPECT_EQ(garbled.json, (Json{{"error", "The ZARN server sent an answer that is not JSON."}}));
    // This body is valid JSON, unlike the two HTML pages above, so the 502 must follow from the
    // service's status alone.
    sim_.queue("family", {500, "{}"});
    EXPECT_EQ(get("/api/cloud/family").status, 502);
}

TEST_F(Account, LiveRecordCarriesTheServicesCharges) {
    sim_.accounts().set_gateway({{"today_inr", 3.5}, {"month_inr", 41.25}});
    // The charges reach the live record through a sync. Running it by hand between setting the
    // figures and reading them keeps the test from depending on when a sync would otherwise
    // happen.
    tamvo_cloud::proxy_sync();
    const Json live = get("/api/live").json;
    // The service's today_inr becomes cost.inr and its month_inr becomes month.inr, with the
    // amounts unchanged.
    EXPECT_EQ(live["cost"], (Json{{"inr", 3.5}}));
    EXPECT_EQ(live["month"], (Json{{"inr", 41.25}}));
}

// Goes through both ways of signing in, with a sign-out between them, so that the second sign-in
// can't pass on what the first one left behind.
TEST_F(Account, SignInAndOutFromTheHud) {
    sign_out();
    EXPECT_EQ(get("/api/state").json["zarn"], false);

    const Reply wrong =
        post("/api/cloud/login", {{"email", " demo@zarn.test "}, {"password", "x"}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_TRUE(core::str_or(wrong.json, "error").starts_with("Email or password is incorrect."));

    // The address has the same spaces around it as in the refused attempt, so the password alone
    // decides between the two answers.
    const Reply in = post("/api/cloud/login", {{"email", " demo@zarn.test "},
                                               {"password", std::string(Accounts::DEMO_PASSWORD)}});
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(in.json["user"]["email"], Accounts::DEMO_EMAIL);
    // The gateway is on by the time the answer arrives, without waiting for a metering turn.
    EXPECT_TRUE(tamvo_cloud::proxy().on);

    EXPECT_EQ(post("/api/cloud/logout", Json::object()).json, (Json{{"ok", true}}));
    EXPECT_FALSE(tamvo_cloud::proxy().on);
    EXPECT_FALSE(brain::has_ai_key());  // at once, not at the next sync

    // By e-mail code: the address is trimmed and lower-cased.
    const Reply sent = post("/api/cloud/code/send", {{"email", " Demo@ZARN.test"}});
    EXPECT_EQ(sent.json, (Json{{"sent", true}, {"new_user", false}, {"expires_in", 600}}));
    EXPECT_EQ(Json::parse(sim_.requests("auth_send_code").at(0).body)["email"],
              Accounts::DEMO_EMAIL);
    // The code too is given with a space on each side and must still be accepted.
    const Reply verified =
        post("/api/cloud/code/verify", {{"email", "demo@zarn.test"}, {"code", " 246810 "}});
    EXPECT_EQ(verified.json["new_user"], false);
    EXPECT_TRUE(tamvo_cloud::client()->logged_in());
}

// Takes the failures in an order that matters: the revoked token first, while he is still signed
// in, then scripted refusals of a route that works signed out, and the unreachable service last,
// because it changes the client's address.
TEST_F(Account, FailuresMapToOneAnswer) {
    // A token the service revoked signs him out here too.
    sim_.accounts().revoke_tokens();
    // The revocation shows only when a call uses the token, and deleting a member does so.
    const Reply revoked = post("/api/cloud/member/delete", {{"id", 101}});
    EXPECT_EQ(revoked.status, 400);
    // The whole object is compared, so the signed_out flag is as much required as the text.
    EXPECT_EQ(revoked.json, (Json{{"error", "Your ZARN sign-in has expired. Please sign in again."},
                                  {"signed_out", true}}));
    EXPECT_FALSE(tamvo_cloud::client()->logged_in());
    EXPECT_FALSE(brain::has_ai_key());

    struct Case {
        sim::Scripted answer;
        int status;
    };
    // A 429 keeps its status, so the HUD can tell "too many" from a plain refusal; a 422 is folded
    // into 400.
    const Case cases[] = {
        {{429, R"({"success": false, "error": "Too many codes"})"}, 429},
        {{422, R"({"success": false, "error": "Bad address"})"}, 400},  // the brand site's 4xx
    };
    for (const Case& c : cases) {
        sim_.queue("auth_send_code", c.answer);
        const Reply r = post("/api/cloud/code/send", {{"email", "a@b.c"}});
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    // The service is down: 502 with the client's text.
    setenv("TAMVO_ZARN", "http://127.0.0.1:9", 1);
    // The client is set up again after the variable is changed, so that it takes the new address;
    // the order of these two steps matters.
    tamvo_cloud::init_cloud();
    const Reply down = post("/api/cloud/login", {{"email", "a@b.c"}, {"password", "p"}});
    EXPECT_EQ(down.status, 502);
    EXPECT_TRUE(
        core::str_or(down.json, "error").starts_with("No internet or server not reachable"));
}

// Both sign-ins run against the same client and the same stored file. Either may finish last, so
// the test checks that memory and disk agree, not which one won.
TEST_F(Account, TwoSignInsAtOnceLeaveOneWorkingAccount) {
    sign_out();
    const Json body{{"email", "demo@zarn.test"},
                    {"password", std::string(Accounts::DEMO_PASSWORD)}};
    Reply a, b;
    std::thread first([&] { a = post("/api/cloud/login", body); });
    std::thread second([&] { b = post("/api/cloud/login", body); });
    // Each thread writes its own reply, and both must be joined before the replies are read.
    first.join();
    second.join();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(b.status, 200);
    // Whichever save came last, the stored token is a real one and the sealed file agrees.
    EXPECT_EQ(get("/api/cloud/family").status, 200);
    // A second client opened on the same folder knows only what was saved there. A different token
    // would mean that one sign-in won in memory and the other on disk.
    EXPECT_EQ(cloud::Client(data() / "cloud").token(), tamvo_cloud::client()->token());
}

TEST_F(Account, OnlyThePcMayChangeTheAccount) {
    // The session is a valid one, so the refusals below are 403 and not the 401 of a stranger.
    const auto session = phone_with_session();
    // The unknown route is in the list on purpose: from the phone it gets the same 403, while the
    // PC gets 404 below. The place is therefore checked before the route is looked up.
    for (const char* path : {"/api/cloud/login", "/api/cloud/logout", "/api/cloud/nowhere"}) {
        const Reply r = post(path, Json::object(), session);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.json, (Json{{"error", "Account settings can be changed only on the PC."}}));
    }
    EXPECT_EQ(post("/api/cloud/nowhere", Json::object()).json, (Json{{"error", "not found"}}));
    // The phone's logout was refused before it could do anything.
    EXPECT_TRUE(tamvo_cloud::client()->logged_in());
}

TEST_F(Account, FamilyMembersAreAddedAndRemoved) {
    const Reply added = post("/api/cloud/member", {{"name", "Kabir"},
                                                   {"dob", "02/01/2020"},
                                                   {"birth_time", ""},
                                                   {"birth_lat", 26.9},
                                                   {"tz", "Asia/Kolkata"}});
    ASSERT_EQ(added.status, 200) << added.body;
    const Json sent = Json::parse(sim_.requests("family_add").at(0).body);
    // Shows how gaps are filled: a missing relation becomes "self", the empty birth_time becomes
    // null, and the birth_place and birth_lon that weren't given are sent as null, not left out.
    EXPECT_EQ(sent, Json::parse(R"({"name": "Kabir", "dob": "02/01/2020", "relation": "self",
        "birth_time": null, "birth_place": null, "birth_lat": 26.9, "birth_lon": null,
        "tz": "Asia/Kolkata"})"));

    EXPECT_EQ(post("/api/cloud/member", {{"name", "No date"}}).status, 400);
    EXPECT_EQ(post("/api/cloud/member/delete", {{"id", "seven"}}).status, 400);
    // A well-formed id that belongs to no member is a 404, unlike the malformed "seven" above.
    EXPECT_EQ(post("/api/cloud/member/delete", {{"id", 99999}}).status, 404);
    EXPECT_EQ(post("/api/cloud/member/delete", {{"id", added.json["id"]}}).status, 200);
}

TEST_F(Account, LanguageRouteSavesWithoutAnEvent) {
    brain::forget_events();  // the sign-in's own announcement aside
    const Reply r = post("/api/lang", {{"lang", "Tamil"}});
    // The route takes the language's name and answers with its code. The same "ta" must then be in
    // the local settings and in the account's preferences.
    EXPECT_EQ(r.json, (Json{{"lang", "ta"}, {"name", "Tamil"}}));
    EXPECT_EQ(brain::CFG.str("lang"), "ta");
    EXPECT_EQ(sim_.accounts().prefs()["lang"], "ta");
    EXPECT_TRUE(get("/api/live").json["events"].empty());

    const Reply bad = post("/api/lang", {{"lang", "Klingon"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json, (Json{{"error", "Please choose a language from the list."}}));
    // phone() carries no session, so this is refused with 401.
    EXPECT_EQ(post("/api/lang", {{"lang", "hindi"}}, phone()).status, 401);
}

}  // namespace
