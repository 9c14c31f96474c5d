// The cloud integration: gateway switch, the gate before every turn, metering, team notices,
// the account status and the language choice, against the simulated account service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/events.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/scheduler.h"
#include "relay.h"
#include "sim_world.h"
#include "tamvo_cloud/gateway.h"
#include "tamvo_cloud/integration.h"
#include "tamvo_cloud/language.h"
#include "vault/vault.h"

namespace {

using core::Json;
using sim::Accounts;
namespace tc = tamvo_cloud;

// Except in the test of start(), the background turns (proxy_sync, poll_turn, metering_turn,
// lang_sync) are called by hand here, so the effect of one turn can be checked before the next one
// runs.
class Cloud : public tamvo_test::SimWorld {
  protected:
    // The simulated world has to stand before init_cloud connects the integration to it. A test
    // that changes TAMVO_API calls init_cloud again so that the new address is taken up.
    void SetUp() override {
        SimWorld::SetUp();
        tc::init_cloud();
    }
    // The login gets the token, and the sync after it reads the gateway status and switches the
    // gateway on. Tests that want an account without that sync call login() directly.
    void sign_in() {
        tc::client()->login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD);
        tc::proxy_sync();
    }
    // Reads from event 0 on each call, so a count includes what was pushed earlier in the same
    // test, not just what is new since the last call.
    std::vector<Json> events(std::string_view kind) {
        std::vector<Json> out;
        for (Json& e : brain::events_since(0))
            if (e["kind"] == kind) out.push_back(std::move(e));
        return out;
    }
    // The cached tokens are a part of the prompt tokens, not an addition to them: (100, 30, 20)
    // means 70 fresh and 30 cached tokens in, 20 out.
    static Json chat_usage(int prompt, int cached, int completion) {
        return {{"prompt_tokens", prompt},
                {"prompt_tokens_details", {{"cached_tokens", cached}}},
                {"completion_tokens", completion}};
    }
};

// The gate answers in place of the AI: both turns get the full sign-in text, and no chat request
// leaves the PC.
TEST_F(Cloud, SignedOutEveryTurnAsksForSignInWithThrottledNotices) {
    const std::string text =
        "Please sign in with your ZARN account first: open Account and sign in with your email. "
        "Then I can help you.";
    EXPECT_EQ(brain::ask("hello")["reply"], text);
    EXPECT_EQ(brain::ask("hello again")["reply"], text);
    EXPECT_TRUE(sim_.requests("chat").empty());
    // Two blocked turns but one event: the reply is repeated for each turn, the notice is held
    // back the second time.
    const auto notices = events("signin_needed");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["text"], "Please sign in with your ZARN account (Account) to use Tamvo.");
    EXPECT_TRUE(notices[0]["ai"].is_object());
    EXPECT_FALSE(brain::has_ai_key());
}

// The account's token serves as the AI key while the gateway is on, so has_ai_key() is true
// although the settings file holds no key.
TEST_F(Cloud, GatewayCarriesTheTokenOnlyInMemory) {
    sign_in();
    EXPECT_TRUE(tc::proxy().on);
    EXPECT_EQ(brain::ai_base(), sim_.url() + "/api/oai");
    EXPECT_TRUE(brain::has_ai_key());
    // Saved while the gateway is on, the moment at which a token kept among the settings would
    // reach the disk.
    brain::save_cfg();
    const Json on_disk = Json::parse(core::read_file(brain::CFG_PATH).value());
    EXPECT_EQ(on_disk["api_key"], "");

    // A turn now runs through the gateway with the account's token.
    EXPECT_EQ(tc::ai_block_reason(), "");
    brain::ask("what is the time");
    const auto chat = sim_.requests("chat");
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0].path, "/api/oai/v1/chat/completions");
    EXPECT_EQ(chat[0].header("Authorization"), "Bearer " + tc::client()->token());

    // Signing out switches it off at the next sync.
    tc::client()->logout();
    tc::proxy_sync();
    EXPECT_FALSE(tc::proxy().on);
    EXPECT_EQ(brain::ai_base(), brain::OPENAI_BASE);
    EXPECT_FALSE(brain::has_ai_key());
}

TEST_F(Cloud, GatewayStatusDecidesModelVoiceAndOutages) {
    sign_in();
    // One status reply feeds three places at the next sync: the model goes into the settings, the
    // voice into voice_mode(), and today_inr comes back from spend("today") under the key "inr".
    sim_.accounts().set_gateway({{"model", "gpt-5.6-sol"}, {"voice", "push"}, {"today_inr", 12.5}});
    tc::proxy_sync();
    EXPECT_EQ(brain::CFG.str("model"), "gpt-5.6-sol");
    EXPECT_EQ(tc::voice_mode(), "push");
    EXPECT_EQ(tc::spend("today"), (Json{{"inr", 12.5}}));

    // A passing outage keeps the gateway on; a 404 (no gateway) turns it off.
    sim_.queue("oai_status", {503, "<html>down</html>", "text/html"});
    tc::proxy_sync();
    EXPECT_TRUE(tc::proxy().on);
    // Unlike the 503, a 404 is a clear answer about the gateway itself. If the two were treated
    // alike, a short outage would take the AI away from a signed-in user.
    sim_.queue("oai_status", {404, R"({"detail": "no gateway"})"});
    tc::proxy_sync();
    EXPECT_FALSE(tc::proxy().on);
    EXPECT_FALSE(brain::has_ai_key());
}

// A sign-in the service no longer knows (here: a new service after a restart) signs him out
// at the next sync, with one notice; a sign-in made since a refusal is kept.
TEST_F(Cloud, ARefusedSignInSignsOutAtTheNextSync) {
    sign_in();
    // The client still holds its token after this and counts as logged in; it learns of the
    // refusal from the next call it makes.
    sim_.accounts().revoke_tokens();
    tc::proxy_sync();
    EXPECT_FALSE(tc::client()->logged_in());
    EXPECT_FALSE(tc::proxy().on);
    EXPECT_FALSE(brain::has_ai_key());
    const auto notices = events("signed_out");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["text"], "Signed out — sign in again (Account).");

    sign_in();
    // logout_if signs out only when the token passed to it is the one in use. A late refusal of an
    // earlier token therefore cannot end a sign-in made in the meantime.
    const std::string old_token = "an older sign-in";
    EXPECT_FALSE(tc::client()->logout_if(old_token));
    EXPECT_FALSE(tc::client()->logout_if(""));
    EXPECT_TRUE(tc::client()->logged_in());
    EXPECT_TRUE(tc::proxy().on);
}

TEST(GatewayRecord, ReadsEachFieldByItsTypeAndKeepsTheObjectForTheStatus) {
    const Json sent = {{"proxy", true},      {"block", "low_balance"}, {"model", "m"},
                       {"voice", "push"},    {"today_inr", 3.5},       {"month_inr", 41},
                       {"extra", {{"a", 1}}}};
    const tc::Gateway g = tc::Gateway::from_json(sent);
    EXPECT_TRUE(g.proxy);
    EXPECT_EQ(g.block, "low_balance");
    EXPECT_EQ(g.model, "m");
    EXPECT_EQ(g.voice, "push");
    EXPECT_EQ(g.today_inr, 3.5);
    // The sum was sent as the integer 41, so whole numbers count as charges just like 3.5 does.
    EXPECT_EQ(g.month_inr, 41);
    // The unknown field "extra" is kept too, because sent holds the whole object and not only the
    // fields that were read.
    EXPECT_EQ(g.sent, sent);

    // Wrong types read as absent: no gateway, no block, our own model and voice, no charges.
    const Json odd = {{"proxy", "yes"},
                      {"block", 1},
                      {"model", Json::array()},
                      {"voice", nullptr},
                      {"today_inr", "3.5"}};
    // The charges are optional values, so "not told" stays distinct from a charge of zero.
    // today_inr as the text "3.5" is not converted and ends up like month_inr, which is missing.
    const tc::Gateway o = tc::Gateway::from_json(odd);
    EXPECT_FALSE(o.proxy);
    EXPECT_EQ(o.block, "");
    EXPECT_EQ(o.model, "");
    EXPECT_EQ(o.voice, "");
    EXPECT_FALSE(o.today_inr);
    EXPECT_FALSE(o.month_inr);
    // A reply that is no object at all leaves an empty object in sent, so its readers can still
    // look up keys.
    EXPECT_EQ(tc::Gateway::from_json(Json::array()).sent, Json::object());
}

// enabled, reason and at are written even at their defaults; desktop_block and month_inr appear
// only once set. The text is compared whole, so key order and number form count as well: at is
// written as 5.0, not 5.
TEST(AiStatusRecord, WritesOnlyWhatWasTold) {
    EXPECT_EQ(core::dump(tc::AiStatus{}.json()), R"({"enabled":true,"reason":"","at":0.0})");
    tc::AiStatus told;
    told.enabled = false;
    told.reason = "paused";
    told.desktop_block = "paused";
    told.month_inr = 41.25;
    told.at = 5;
    EXPECT_EQ(core::dump(told.json()),
              R"({"enabled":false,"reason":"paused","at":5.0,"desktop_block":"paused",)"
              R"("month_inr":41.25})");
}

TEST(TeamJobRecord, WritesTheFieldsTheAccountSent) {
    const Json job = {{"id", 7},
                      {"agent", "orion"},
                      {"status", "done"},
                      {"updated_at", "2026-12-15T10:00:00"},
                      {"note", "ready"}};
    EXPECT_EQ(tc::TeamJob::from_json(job).json(), job);
    // Without id and note the record writes the same three fields back, so a missing value does
    // not turn into a null or an empty one.
    const Json bare = {{"agent", "echo"}, {"status", "error"}, {"updated_at", "t"}};
    const tc::TeamJob b = tc::TeamJob::from_json(bare);
    EXPECT_FALSE(b.note);
    EXPECT_EQ(b.json(), bare);
    // Wrong types differ by field: agent falls back to an empty text because it is always written,
    // while note is dropped as if it had never been sent.
    EXPECT_EQ(tc::TeamJob::from_json({{"agent", 5}, {"note", 1}}).json(),
              (Json{{"agent", ""}, {"status", ""}, {"updated_at", ""}}));
}

// The gate checks the block first and the gateway second: a known code becomes a full sentence,
// other text is passed on, and without a block a gateway that is off gives its own reply.
TEST_F(Cloud, BlocksBecomeTheReply) {
    sign_in();
    sim_.accounts().set_gateway({{"block", "low_balance"}});
    tc::proxy_sync();
    const std::string reason = tc::ai_block_reason();
    EXPECT_TRUE(reason.starts_with("Sir, aapka ZARN wallet balance kam hai. Aap 127.0.0.1 par,"))
        << reason;
    // Asked a second time for the same block, which must not push a second wallet_low event.
    tc::ai_block_reason();
    EXPECT_EQ(events("wallet_low").size(), 1u);

    // A block that is not a known code is taken as a finished sentence and reaches the user word
    // for word.
    sim_.accounts().set_gateway({{"block", "Your account is paused."}});
    tc::proxy_sync();
    EXPECT_EQ(tc::ai_block_reason(), "Your account is paused.");

    sim_.accounts().set_gateway({{"block", ""}, {"proxy", false}});
    tc::proxy_sync();
    EXPECT_EQ(tc::ai_block_reason(),
              "Tamvo AI is being switched on on our server. Please try again in a little while.");
}

TEST_F(Cloud, MeteringBuildsItemsInBothShapes) {
    tc::meter("chat", "m1", chat_usage(100, 30, 20));
    // Live usage counts text and audio apart, and the cached part is taken out of each: 100 text
    // tokens with 40 cached become 60 and 40, 50 audio tokens with 10 cached become 40 and 10.
    tc::meter("realtime", "rt",
              {{"input_token_details",
                {{"text_tokens", 100},
                 {"audio_tokens", 50},
                 {"cached_tokens_details", {{"text_tokens", 40}, {"audio_tokens", 10}}}}},
               {"output_token_details", {{"text_tokens", 7}, {"audio_tokens", 9}}}});
    tc::meter("chat", "m1", Json::object());  // empty: ignored
    // Fresh and cached tokens add up to the reported total, so no token is counted twice. Counts
    // that the usage does not name, such as audio in a chat, are left out of the item.
    EXPECT_EQ(tc::metering_queue(), Json::parse(R"([
        {"text_in": 70, "text_cached": 30, "text_out": 20, "kind": "chat", "model": "m1"},
        {"text_in": 60, "text_cached": 40, "audio_in": 40, "audio_cached": 10, "text_out": 7,
         "audio_out": 9, "kind": "realtime", "model": "rt"}])"));

    // While the gateway is on it charges chat itself: only live voice is queued.
    sign_in();
    tc::meter("chat", "m1", chat_usage(1, 0, 1));
    // The queue held two items before the sign-in, so a size of 3 shows that the chat item above
    // was dropped and this one was kept.
    tc::meter("realtime", "rt", {{"input_token_details", {{"text_tokens", 1}}}});
    EXPECT_EQ(tc::metering_queue().size(), 3u);
}

// The queue is a bounded list, first in, first out: new items push out the oldest at the limit,
// and a turn removes a batch from the front only once the service has taken it.
TEST_F(Cloud, MeteringSendsFourHundredPerTurnAndKeepsTheNewest3000) {
    for (int i = 0; i < 3100; ++i) tc::meter("chat", "m" + std::to_string(i), chat_usage(i, 0, 1));
    // Of the 3100 items m0 to m3099 the first 100 have been pushed out, so the queue now begins at
    // m100.
    const Json queued = tc::metering_queue();
    ASSERT_EQ(queued.size(), 3000u);
    EXPECT_EQ(queued[0]["model"], "m100");

    // Signed out nothing is sent and nothing lost.
    tc::metering_turn();
    EXPECT_EQ(tc::metering_queue().size(), 3000u);

    tc::client()->login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD);
    sim_.accounts().set_gateway({{"proxy", false}});  // chat items are the PC's to report
    // The queued failure is used up by one call. The batch it refuses has to stay in the queue,
    // and the error is logged once.
    sim_.queue("usage", {500, "{}"});
    tc::metering_turn();
    EXPECT_EQ(tc::metering_queue().size(), 3000u);
    EXPECT_EQ(tamvo_test::logged("meter_error").size(), 1u);

    // Two turns of 400 items each bring the queue from 3000 down to 2200. The service then holds
    // m100 to m899 in order, so the batch refused before was neither lost nor sent twice.
    tc::metering_turn();
    tc::metering_turn();
    EXPECT_EQ(tc::metering_queue().size(), 2200u);
    const Json sent = sim_.accounts().metered();
    ASSERT_EQ(sent.size(), 800u);
    EXPECT_EQ(sent[0]["model"], "m100");
    EXPECT_EQ(sent[799]["model"], "m899");
    // Each batch also says which PC it comes from and whether the gateway was on.
    const Json body = Json::parse(sim_.requests("usage").back().body);
    EXPECT_EQ(body["device_id"], tc::client()->device_id());
    EXPECT_EQ(body["mode"], "local");
    EXPECT_EQ(body["proxy"], false);
}

TEST_F(Cloud, ChatAndLiveUsageReachTheMeter) {
    // Through the AI client's own registration, not by calling meter directly.
    sim_.accounts().set_gateway({{"proxy", false}});
    // A key of the user's own lets chat() run while signed out, when the gateway is off and the PC
    // has to count chat usage itself.
    brain::set_ai_key("test-token");
    sim_.queue_chat_message({{"role", "assistant"}, {"content", "hi"}}, chat_usage(10, 0, 2));
    // chat() passes the usage found in the reply on to the meter, under the model named in the
    // settings.
    brain::chat(Json::array({{{"role", "user"}, {"content", "hi"}}}));
    const Json queued = tc::metering_queue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["kind"], "chat");
    EXPECT_EQ(queued[0]["model"], brain::CFG.str("model"));
}

TEST_F(Cloud, TeamNoticesAndWallet) {
    sign_in();
    tc::poll_turn();  // the first poll: old news, but the wallet is read
    EXPECT_TRUE(tc::state().online);
    // The wallet is optional, so this must stop the test before the lines below dereference it.
    ASSERT_TRUE(tc::state().wallet);
    EXPECT_EQ(tc::state().wallet->real, 412.5);
    EXPECT_EQ(tc::state().wallet->bonus, 50);

    sim_.accounts().finish_job("orion", "done", "Priya's chart is ready");
    sim_.accounts().finish_job("atlas", "done", "Research saved");
    sim_.accounts().finish_job("echo", "error");
    tc::poll_turn();
    const auto agent = events("agent");
    // Exactly the three jobs finished since the first poll are announced, in the order in which
    // they finished.
    ASSERT_EQ(agent.size(), 3u);
    EXPECT_EQ(agent[0]["text"], "ORION: Priya's chart is ready");
    EXPECT_EQ(agent[0]["agent"], "team_orion");
    EXPECT_EQ(agent[0]["speak"], true);
    // This job is done and has a note just like the first one, yet it is shown without being
    // spoken.
    EXPECT_EQ(agent[1]["speak"], false);
    // With no note to quote, the job's status takes its place in the text.
    EXPECT_EQ(agent[2]["text"], "ECHO: error");

    // With these, 23 jobs have finished, but the state keeps only 20 of them and the status shows
    // the last 8. The newest comes last, so entry 7 is the note "19".
    for (int i = 0; i < 20; ++i) sim_.accounts().finish_job("nova", "done", std::to_string(i));
    tc::poll_turn();
    EXPECT_EQ(tc::state().team.size(), 20u);
    const Json status = tc::status();
    ASSERT_EQ(status["team"].size(), 8u);
    EXPECT_EQ(status["team"][7]["note"], "19");
}

TEST_F(Cloud, PollFailuresShowInTheStatus) {
    sign_in();
    // A refusal is still an answer from the server: online stays true, and the detail of the reply
    // becomes the error text.
    sim_.queue("jobs", {401, R"({"detail": "Token revoked"})"});
    tc::poll_turn();
    EXPECT_TRUE(tc::state().online);
    EXPECT_EQ(tc::state().error, "Token revoked");

    // The network goes away: new connections to the service are dropped unanswered.
    tamvo_test::Relay network(sim_.port());
    const std::string host = "127.0.0.1:" + std::to_string(network.port());
    setenv("TAMVO_API", ("http://" + host).c_str(), 1);
    // The new address takes effect only through a new init_cloud, and the login has to be made
    // again after it.
    tc::init_cloud();
    tc::client()->login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD);
    // One good poll through the relay first: it clears the earlier error and shows that the
    // failure below comes from the dropped connections.
    tc::poll_turn();
    EXPECT_TRUE(tc::state().online);
    EXPECT_EQ(tc::state().error, "");
    network.drop_new_connections();
    core::set_time_scale(0.03);  // the connect time-out of 10 s becomes 0.3 s
    tc::poll_turn();
    EXPECT_FALSE(tc::state().online);
    EXPECT_EQ(tc::state().error,
              "No internet or server not reachable (no connection to " + host + " in time).");

    // Refused at once.
    setenv("TAMVO_API", "http://127.0.0.1:9", 1);
    // This address refuses the connection instead of leaving it unanswered, so the error says
    // "cannot connect" and not "in time". Both cases count as offline.
    tc::init_cloud();
    tc::client()->login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD);  // the brand site is up
    tc::poll_turn();
    EXPECT_FALSE(tc::state().online);
    EXPECT_EQ(tc::state().error,
              "No internet or server not reachable (cannot connect to 127.0.0.1:9).");
}

TEST_F(Cloud, ASlowServiceIsReportedAndTheLoopGoesOn) {
    sign_in();
    core::set_time_scale(0.01);  // the 60 s call time-out becomes 0.6 s
    // The last value delays the answer beyond the shortened time-out, so the poll gives up on a
    // server that is up but slow.
    sim_.queue("jobs", {200, R"({"jobs": [], "now": "x"})", "application/json", 5});
    tc::poll_turn();
    EXPECT_FALSE(tc::state().error.empty());
    core::set_time_scale(1);
    // The slow answer was meant for one call only. This poll gets a normal reply at normal speed
    // and has to clear the error left by the last one.
    tc::poll_turn();
    EXPECT_EQ(tc::state().error, "");
    EXPECT_TRUE(tc::state().online);
}

TEST_F(Cloud, StartRunsTheBackgroundWorkUntilTheSchedulerStops) {
    sign_in();
    // It has to be a live item, because a chat item would not be queued while the gateway is on.
    tc::meter("realtime", "rt", {{"input_token_details", {{"text_tokens", 1}}}});
    brain::CFG.set("lang", "");  // no choice made: the language sync asks the account
    // sign_in() has already synced once, so the background work is measured from this count.
    const size_t syncs = sim_.requests("oai_status").size();
    // The job poll every 40 ms, the language sync after 80 ms, metering after 450 ms; the
    // calls' time-outs shrink alike, so not further.
    core::set_time_scale(0.01);
    tc::start();
    // The job poll repeats and needs at least three calls; the other conditions ask for exact
    // counts, so a second language sync or a metering item sent twice would fail the test.
    const auto all_ran = [&] {
        return sim_.requests("jobs").size() >= 3 && sim_.requests("prefs").size() == 1 &&
               sim_.requests("oai_status").size() == syncs + 1 &&
               sim_.accounts().metered().size() == 1;
    };
    // Waits up to 1000 x 5 ms = 5 s but goes on as soon as everything has run, so a slow machine
    // gets time without slowing a fast one.
    for (int i = 0; i < 1000 && !all_ran(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(all_ran());
    EXPECT_TRUE(core::background().stop());
    core::set_time_scale(1);

    // Nothing runs after the stop.
    const size_t polls = sim_.requests("jobs").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim_.requests("jobs").size(), polls);
}

TEST_F(Cloud, StatusOfASignedOutPc) {
    // A stored vault key is what has_pin reports, and it does not depend on being signed in.
    vault::set_field("vault_key", "a2V5");
    const Json s = tc::status();
    EXPECT_EQ(s["logged_in"], false);
    // Values that need an account are null while signed out, not left out, so the set of keys
    // stays the same.
    EXPECT_EQ(s["wallet"], nullptr);
    EXPECT_EQ(s["desktop"], nullptr);
    EXPECT_EQ(s["block"], "");
    EXPECT_EQ(s["has_pin"], true);
    EXPECT_EQ(s["mode"], "local");
    EXPECT_TRUE(core::str_or(s, "device_id").starts_with("pc-"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    // The names are compared in order, so adding, removing or moving a key in status() fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"logged_in", "user", "device_id", "has_pin",
                                              "vault_version", "mode", "online", "error",
                                              "last_sync", "last_logs", "wallet_at", "wallet",
                                              "team", "proxy", "desktop", "block"}));
}

TEST_F(Cloud, LanguageChoiceIsSavedAndMirrored) {
    sign_in();
    // The tool takes the language by name and stores its code: "Odia" becomes "or" in the settings
    // and on the account. Its answer is an instruction to the AI, while the event carries the
    // notice.
    const std::string saved = brain::run_tool("set_language", Json{{"language", "Odia"}});
    EXPECT_TRUE(saved.starts_with("Saved: Odia. From now on speak and write ONLY in Odia,"))
        << saved;
    EXPECT_EQ(brain::CFG.str("lang"), "or");
    EXPECT_EQ(sim_.accounts().prefs()["lang"], "or");
    const auto lang = events("lang");
    ASSERT_EQ(lang.size(), 1u);
    EXPECT_EQ(lang[0]["text"], "Tamvo will now reply in Odia");
    EXPECT_EQ(lang[0]["stt"], "");

    // An unknown name gets the list of languages as its answer and leaves the earlier choice in
    // place.
    const std::string refused = brain::run_tool("set_language", Json{{"language", "Klingon"}});
    EXPECT_TRUE(refused.starts_with("That language is not in the list yet. Available: Hinglish, "))
        << refused;
    EXPECT_EQ(brain::CFG.str("lang"), "or");

    // A choice made on the HUD pushes nothing.
    EXPECT_EQ(tc::set_lang("tamil", false), "ta");
    // Still only the event from the choice of Odia: the false above keeps the notice back, while
    // the language is set all the same.
    EXPECT_EQ(events("lang").size(), 1u);
}

TEST_F(Cloud, LanguageSyncTakesTheAccountsChoiceOnlyWhenNoneIsMade) {
    sign_in();
    sim_.accounts().set_gateway({});
    // Written straight to the account, so the setting on this PC does not change along with it.
    tc::client()->api("PUT", "/api/prefs", Json{{"lang", "hindi"}});
    brain::CFG.set("lang", "en");
    tc::lang_sync();
    // With "en" chosen on this PC the sync returns without asking the account, so "hindi" cannot
    // overwrite it.
    EXPECT_TRUE(sim_.requests("prefs").empty());
    brain::CFG.set("lang", "");
    // With no choice made here, the account's is taken over, and its name "hindi" ends up as the
    // code "hi".
    tc::lang_sync();
    EXPECT_EQ(brain::CFG.str("lang"), "hi");
}

}  // namespace
