// A change of account (signing out, or another account signing in) leaves nothing of the one
// before: the person on screen, the conversation, the family block, the question jobs, the HUD's
// events, and the member data cached on disk, which stays the first account's own.
#include <gtest/gtest.h>

#include <future>

#include "brain/ai.h"
#include "brain/conversation.h"
#include "brain/tool_context.h"
#include "core/clock.h"
#include "family_world.h"

namespace {

using core::Json;
using namespace tamvo_test;
namespace fs = std::filesystem;

const std::string OTHER = "guest@mail.test";

class AccountSwitch : public FamilyWorld {
  protected:
    static void sign_in_other() {
        const auto c = tamvo_cloud::client();
        c->send_code(OTHER);
        c->verify_code(OTHER, sim::Accounts::CODE);
    }
    static std::vector<std::string> event_kinds() {
        std::vector<std::string> kinds;
        for (const Json& e : brain::events_since(0)) kinds.push_back(e["kind"]);
        return kinds;
    }
    static unsigned mode(const fs::path& p) {
        std::error_code ec;
        return static_cast<unsigned>(fs::status(p, ec).permissions() & fs::perms::mask);
    }
};

TEST_F(AccountSwitch, SigningOutAndInAgainLeavesNothingOfTheAccountBefore) {
    const Json shown = brain::ask("mummy ka chart dikhao");
    ASSERT_EQ(shown["actions"][0]["tool"], "family_card") << shown;
    EXPECT_EQ(family::viewing().value_or(family::Viewing{}).member_id, SUSHILA);
    EXPECT_EQ(brain::history(24).size(), 2u);
    EXPECT_NE(family::family_context(false).find("Sushila Khandelwal"), std::string::npos);
    const auto c = tamvo_cloud::client();
    const fs::path card = c->cache_file(SUSHILA, "card");
    ASSERT_TRUE(fs::exists(card));

    c->logout();
    EXPECT_FALSE(family::viewing());
    EXPECT_TRUE(brain::history(24).empty());
    EXPECT_EQ(brain::recent_turns(24),
              (Json{{"turns", Json::array()}, {"pending", Json::array()}}));
    EXPECT_EQ(family::family_context(false), "");
    EXPECT_EQ(event_kinds(), std::vector<std::string>{"account"});
    EXPECT_EQ(brain::events_since(0)[0]["text"], "Signed out of the ZARN account.");
    EXPECT_EQ(brain::events_since(0)[0]["signed_in"], false);
    // Signed out, no account's cached data is read.
    EXPECT_THROW(c->member_data(SUSHILA, "card"), core::CloudError);
    EXPECT_THROW(c->cache_file(SUSHILA, "card"), core::CloudError);

    // Another account: its own empty family, its own cache folder; the first one's files stay
    // where only this user can read them.
    sign_in_other();
    EXPECT_EQ(brain::events_since(0).back()["text"], "Signed in to the ZARN account as guest.");
    EXPECT_TRUE(family::_members().empty());
    EXPECT_EQ(family::family_context(false).find("Khandelwal"), std::string::npos);
    EXPECT_NE(c->cache_file(SUSHILA, "card").parent_path().parent_path(),
              card.parent_path().parent_path());
    EXPECT_THROW(c->member_data(SUSHILA, "card"), core::CloudError);  // the service's 404
    EXPECT_EQ(family::tool_family_card({{"member", "mummy"}}), "No family member saved yet.");
    EXPECT_FALSE(family::viewing());
#ifndef _WIN32
    // Windows keeps the user-only rights in an access list, not in these bits.
    EXPECT_EQ(mode(c->folder() / "family"), 0700u);
    EXPECT_EQ(mode(card), 0600u);
#endif

    // Back to the demo account: its cache is its own again, nothing fetched twice.
    const size_t fetched = sim_.requests("member_data").size();
    c->login(sim::Accounts::DEMO_EMAIL, sim::Accounts::DEMO_PASSWORD);
    EXPECT_EQ(c->cache_file(SUSHILA, "card"), card);
    c->member_data(SUSHILA, "card", member(SUSHILA).data_version);
    EXPECT_EQ(sim_.requests("member_data").size(), fetched);
}

TEST_F(AccountSwitch, WorkBegunForTheAccountBeforeLandsNowhere) {
    // A question job still thinking when he signs out: its answer reaches no one.
    core::set_time_scale(0.05);  // the live wait: 1.25 s
    const Json slow = {{"points", Json::array({{{"say", "Aapka lagna Kumbh hai."},
                                                {"ids", {"card.lagna"}},
                                                {"quote", "lagna: Aquarius (Kumbh)"}}})},
                       {"not_in_engine", ""}};
    const Json completion = {
        {"id", "chatcmpl-test"},
        {"object", "chat.completion"},
        {"choices",
         Json::array({Json{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", core::dump(slow)}}},
                           {"finish_reason", "stop"}}})}};
    sim_.queue("chat", {200, core::dump(completion), "application/json", 2.0});
    const std::string waiting = [] {
        const brain::ToolMarks live({true, ""});
        return family::tool_family_ask({{"question", "mera lagna kya hai"}});
    }();
    ASSERT_EQ(waiting.rfind("TEAM IS STILL WORKING", 0), 0u) << waiting;
    tamvo_cloud::client()->logout();
    family::drain();
    EXPECT_EQ(event_kinds(), std::vector<std::string>{"account"});

    // Signed in again, the same question is a new job, not the old one's answer.
    core::set_time_scale(1);
    tamvo_cloud::client()->login(sim::Accounts::DEMO_EMAIL, sim::Accounts::DEMO_PASSWORD);
    // The change of account blanked the AI credential; the sign-in route syncs the gateway.
    EXPECT_FALSE(brain::has_ai_key());
    tamvo_cloud::proxy_sync();
    const size_t asked = sim_.requests("chat").size();
    const std::string again = family::tool_family_ask({{"question", "mera lagna kya hai"}});
    EXPECT_EQ(again.rfind("For Rohit Khandelwal (checked against ZARN engine data):", 0), 0u)
        << again;
    EXPECT_GT(sim_.requests("chat").size(), asked);
}

TEST_F(AccountSwitch, AReplyFinishedAfterTheSwitchIsDroppedNotKept) {
    // The model takes a second; he signs out meanwhile.
    const Json slow_reply = {
        {"id", "chatcmpl-test"},
        {"object", "chat.completion"},
        {"choices", Json::array({Json{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", "Namaste."}}},
                                      {"finish_reason", "stop"}}})}};
    sim_.queue("chat", {200, core::dump(slow_reply), "application/json", 1.0});
    auto answer = std::async(std::launch::async, [] { return brain::ask("namaste"); });
    // Signed out only once the model has the question: earlier, the turn would fail on the
    // sign-in itself rather than finish after the switch.
    for (int i = 0; i < 500 && sim_.requests("chat").empty(); ++i) core::sleep_for(0.01);
    ASSERT_FALSE(sim_.requests("chat").empty());
    EXPECT_EQ(brain::recent_turns(24)["pending"][0]["text"], "namaste");
    tamvo_cloud::client()->logout();
    EXPECT_TRUE(brain::recent_turns(24)["pending"].empty());
    const Json turn = answer.get();
    EXPECT_EQ(turn["reply"],
              "The ZARN account changed while this was being answered, so the answer was "
              "dropped. Please ask again.");
    EXPECT_TRUE(brain::history(24).empty());
}

}  // namespace
