// The mind's phone side and clock without a browser: which HUD events reach the phone and how,
// the Telegram texts, voice notes and draft buttons, and the morning brief's schedule with an
// injected clock. The simulator plays the AI service and the Telegram Bot API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agents/agents.h"
#include "brain/ai.h"
#include "brain/config.h"
#include "brain/events.h"
#include "brain/profile.h"
#include "browser/browser.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "mind/mind.h"
#include "sim_world.h"
#include "telegram/telegram.h"
#include "wait.h"

namespace {

using brain::CFG;
using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr long long OWNER = 5551;

class Phone : public tamvo_test::SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        core::set_time_scale(0.01);
        telegram::init_telegram();
        mind::init_mind();
        CFG.set("tg_token", std::string(sim::TelegramBots::TOKEN));
        CFG.set("tg_chat", OWNER);
        CFG.set("brief_time", "");  // no brief from the loop while these tests run
    }
    // The loops start() began end with the test, before the program's statics go.
    void TearDown() override {
        core::background().stop();
        SimWorld::TearDown();
    }
    sim::TelegramBots& bots() { return sim_.telegram(); }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Json& m : bots().sent()) out.push_back(m["text"].get<std::string>());
        return out;
    }
    static Json event(std::string_view kind, std::string_view text, Json extra = Json::object()) {
        extra["kind"] = kind;
        extra["text"] = text;
        return extra;
    }
};

TEST_F(Phone, OnlyEventsThatMatterReachThePhone) {
    struct Case {
        const char* name;
        Json event;
        const char* sent;  // nullptr: nothing sent
    };
    const Case cases[] = {
        {"reminder", event("reminder", "Call Rahul"), "Reminder: Call Rahul"},
        {"alert", event("alert", "WhatsApp Web is not linked."), "WhatsApp Web is not linked."},
        {"group notice", event("wa", "WhatsApp group Family: 2 new."),
         "WhatsApp group Family: 2 new."},
        {"draft with its own buttons", event("wa", "Draft 1 is ready.", {{"tg", false}}), nullptr},
        {"brief", event("brief", "Good morning"), "Good morning"},
        {"an answer", event("answer", "Namaste"), nullptr},
        {"account-side agent", event("agent", "Report ready", {{"agent", "team_report"}}),
         "Report ready"},
        {"agent failure", event("agent", "ATLAS could not finish: x", {{"agent", "atlas"}}),
         "ATLAS could not finish: x"},
    };
    // Sent in the order pushed, by one sender: the texts that went show which events did.
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        mind::_hook(c.event);
        if (c.sent) expected.push_back(c.sent);
    }
    bots().wait_sent(expected.size(), 10);
    EXPECT_EQ(texts(), expected);
    CFG.set("tg_chat", nullptr);  // not linked: nothing goes
    mind::_hook(event("reminder", "Call Rahul"));
    CFG.set("tg_chat", OWNER);
    mind::_hook(event("reminder", "Last"));
    expected.push_back("Reminder: Last");
    bots().wait_sent(expected.size(), 10);
    EXPECT_EQ(texts(), expected);
}

// Telegram holds a send for a while: whoever pushes goes on at once, the texts wait in a
// bounded queue (the oldest dropped, logged once) and go in order once Telegram answers.
TEST_F(Phone, ASlowTelegramHoldsUpOnlyThePhone) {
    core::set_time_scale(1);  // the send waits out the held answer
    sim_.queue("tg_sendMessage",
               {200, R"({"ok": true, "result": {"message_id": 7}})", "application/json", 2});
    mind::_hook(event("reminder", "0"));
    ASSERT_TRUE(
        tamvo_test::eventually([&] { return sim_.requests("tg_sendMessage").size() == 1; }));
    const size_t pushed = telegram::OUTBOX_TEXTS + 1;
    for (size_t i = 1; i <= pushed; ++i) mind::_hook(event("reminder", std::to_string(i)));
    // None of those pushes waited for the held send.
    EXPECT_EQ(sim_.requests("tg_sendMessage").size(), 1u);
    EXPECT_EQ(tamvo_test::logged("telegram_dropped").size(), 1u);

    std::vector<std::string> expected;
    for (size_t i = 2; i <= pushed; ++i) expected.push_back("Reminder: " + std::to_string(i));
    bots().wait_sent(expected.size(), 20);
    EXPECT_EQ(texts(), expected)
        << "the held one answered from the script, the oldest waiting dropped";
    EXPECT_EQ(tamvo_test::logged("telegram_dropped").size(), 1u);
}

TEST_F(Phone, AFinishedAgentBringsItsResultAndSavedFile) {
    mind::start();
    EXPECT_THAT(agents::delegate("nova", "write a thank-you note for the Diwali guests"),
                HasSubstr("NOVA"));
    ASSERT_TRUE(agents::wait_agents(30));
    const auto state = agents::state("nova");
    ASSERT_EQ(state->status, "done");
    const auto sent = bots().wait_sent(1, 10);
    ASSERT_EQ(sent.size(), 1u);
    const std::string text = sent[0]["text"];
    EXPECT_THAT(text, StartsWith("NOVA finished: write a thank-you note"));
    // The result is the model's Markdown, shown on the phone as Telegram's own formatting.
    EXPECT_THAT(text, HasSubstr("\n\n" + telegram::html(core::cut(state->result, 2500)) +
                                "\n\nSaved: " + state->file));
    EXPECT_THAT(text, HasSubstr("\n\n<b>Draft: "));
}

TEST_F(Phone, DraftButtonsActOnWaitingDraftsOnly) {
    std::vector<long long> removed;
    mind::set_button_remover([&](long long msg) { removed.push_back(msg); });
    mind::_new_draft("Rahul Sharma", "Kal milte hain");
    mind::set_draft_msg("1", 41);
    for (const char* data : {"hello", "wa:open:1", "wa:send:", "xwa:send:1", "wa:send:1x"})
        EXPECT_EQ(mind::tg_button(data, 41), std::nullopt) << data;
    for (const char* data : {"wa:send:9", "wa:skip:0", "wa:edit:99999999999999999999999"})
        EXPECT_EQ(mind::tg_button(data, 41), "That draft is no longer waiting.") << data;
    EXPECT_EQ(removed, std::vector<long long>(3, 41));  // those buttons name no draft
    removed.clear();

    // Edit, then a cancel word in any case: the draft keeps waiting and the marker is gone.
    EXPECT_EQ(mind::tg_button("wa:edit:01", 41),
              "Send me the new text for Rahul Sharma (type it or send a voice note) within 10 "
              "minutes. I will show it back with Send and Skip; nothing goes before you press "
              "Send. Send \"cancel\" to stop.");
    EXPECT_EQ(mind::tg_text("  Rehne do "), "Cancelled. The draft is still waiting.");
    EXPECT_EQ(mind::draft("1")->status, "waiting");
    EXPECT_FALSE(mind::take_edit());

    EXPECT_EQ(mind::tg_button("wa:skip:1", 41), "Skipped the draft for Rahul Sharma.");
    EXPECT_EQ(mind::tg_button("wa:send:1", 41), "That draft is no longer waiting.");
    EXPECT_EQ(removed, std::vector<long long>(2, 41));
}

// A button names the one draft whose phone message carries it: one left from before a restart,
// or pressed on another message, acts on nothing and loses its buttons.
TEST_F(Phone, OldButtonsNeverReachANewDraft) {
    std::vector<long long> removed;
    std::vector<std::string> sent;
    mind::set_button_remover([&](long long msg) { removed.push_back(msg); });
    mind::_new_draft("Rahul Sharma", "Kal milte hain");
    mind::set_draft_msg("1", 41);
    mind::init_mind();  // a restart: the phone still shows message 41's buttons
    mind::set_button_remover([&](long long msg) { removed.push_back(msg); });
    mind::set_sender([&](std::string_view name, std::string_view text) {
        sent.push_back(std::string(name) + ": " + std::string(text));
        return std::string(name);
    });
    const mind::Draft next = mind::_new_draft("Neha", "Haan, aa jaungi");
    EXPECT_EQ(next.n, "2");
    mind::set_draft_msg("2", 57);
    struct Case {
        const char* data;
        long long message;
    };
    for (const Case& c : {Case{"wa:send:1", 41}, Case{"wa:skip:1", 41}, Case{"wa:edit:1", 41},
                          Case{"wa:send:2", 41}, Case{"wa:send:2", 0}, Case{"wa:skip:2", 58}}) {
        SCOPED_TRACE(std::string(c.data) + " on " + std::to_string(c.message));
        removed.clear();
        EXPECT_EQ(mind::tg_button(c.data, c.message), "That draft is no longer waiting.");
        EXPECT_EQ(removed, std::vector<long long>{c.message});
    }
    EXPECT_FALSE(mind::take_edit());
    EXPECT_EQ(mind::draft("2")->status, "waiting");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(mind::tg_button("wa:send:2", 57), "Sent to Neha on WhatsApp.");
    EXPECT_EQ(sent, std::vector<std::string>{"Neha: Haan, aa jaungi"});
}

// After Edit his text is read back with Send and Skip and nothing goes; after ten minutes the
// Edit has lapsed and a text is an ordinary message, which the answer says.
TEST_F(Phone, AnEditedTextIsReadBackBeforeItGoesAndTheEditLapses) {
    std::vector<std::string> sent;
    mind::set_sender([&](std::string_view name, std::string_view text) {
        sent.push_back(std::string(name) + ": " + std::string(text));
        return std::string(name);
    });
    std::vector<long long> removed;
    mind::set_button_remover([&](long long msg) { removed.push_back(msg); });
    mind::_new_draft("Rahul Sharma", "Haan");
    mind::set_draft_msg("1", 41);
    ASSERT_TRUE(mind::tg_button("wa:edit:1", 41));
    EXPECT_EQ(mind::tg_text("Kal 5 baje pakka"), "");
    EXPECT_TRUE(sent.empty());
    const auto shown = bots().sent();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["text"], "New text for Rahul Sharma:\nKal 5 baje pakka\n\nSend it?");
    EXPECT_EQ(shown[0]["reply_markup"],
              Json::parse(R"({"inline_keyboard":[[{"text":"Send","callback_data":"wa:send:1"},
                {"text":"Skip","callback_data":"wa:skip:1"}]]})"));
    const long long readback = shown[0]["message_id"];
    EXPECT_EQ(removed, std::vector<long long>{41});
    EXPECT_EQ(mind::draft("1")->text, "Kal 5 baje pakka");
    EXPECT_EQ(mind::tg_button("wa:send:1", 41), "That draft is no longer waiting.");
    EXPECT_EQ(mind::tg_button("wa:send:1", readback), "Sent to Rahul Sharma on WhatsApp.");
    EXPECT_EQ(sent, std::vector<std::string>{"Rahul Sharma: Kal 5 baje pakka"});

    // Edit, then a text eleven minutes later: the conversation answers it, and says the Edit
    // lapsed.
    mind::_new_draft("Priya", "Ji");
    mind::set_draft_msg("2", 60);
    ASSERT_TRUE(mind::tg_button("wa:edit:2", 60));
    core::advance_clock(11 * 60);
    const std::string reply = mind::tg_text("kal ka mausam?");
    EXPECT_THAT(reply, StartsWith("(Your Edit of the draft for Priya lapsed after 10 minutes, so "
                                  "this was not taken as its new text; the draft is still "
                                  "waiting.)\n\n"));
    EXPECT_EQ(mind::draft("2")->text, "Ji");
    EXPECT_EQ(sent.size(), 1u);
    core::reset_clock();
}

TEST_F(Phone, AfterEditATextForADraftThatWentIsAnOrdinaryQuestion) {
    mind::_new_draft("Priya", "Report mil gayi");
    mind::set_draft_msg("1", 7);
    ASSERT_TRUE(mind::tg_button("wa:edit:1", 7));
    mind::skip_draft("1");  // from the HUD, meanwhile
    const std::string reply = mind::tg_text("kal ka mausam kaisa rahega?");
    EXPECT_FALSE(reply.empty());
    const Json asked = chat_request(sim_.requests("chat").size() - 1);
    EXPECT_THAT(asked["messages"][0]["content"].get<std::string>(),
                HasSubstr("He is writing from Telegram on his phone"));
    EXPECT_EQ(mind::draft("1")->status, "skipped");
}

TEST_F(Phone, AVoiceNoteIsShownBackAndAnsweredLikeAText) {
    sim_.queue("transcriptions", {200, R"({"text": "  "})"});
    EXPECT_EQ(mind::tg_voice("OggS silence", "audio/ogg"),
              "I could not hear anything in that voice note.");

    mind::_new_draft("Rahul Sharma", "Kal milte hain");
    mind::set_draft_msg("1", 9);
    mind::tg_button("wa:edit:1", 9);
    sim_.queue("transcriptions", {200, R"({"text": "Rehne do"})"});
    EXPECT_EQ(mind::tg_voice("OggS speech", "audio/ogg"),
              "You said: \"Rehne do\"\n\nCancelled. The draft is still waiting.");
    EXPECT_EQ(sim_.requests("transcriptions").size(), 2u);
}

TEST_F(Phone, StartWiresTheBotToTheConversationAndTheButtons) {
    mind::start();
    mind::start();  // once per process
    mind::_new_draft("Rahul Sharma", "Kal milte hain");
    mind::set_draft_msg("1", 100);
    bots().send_text(OWNER, "namaste");
    bots().press(OWNER, 100, "wa:skip:1");
    const auto sent = bots().wait_sent(1, 10);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(tamvo_test::eventually([&] { return mind::draft("1")->status == "skipped"; }));
    EXPECT_TRUE(tamvo_test::eventually([&] { return !bots().answered().empty(); }));
    EXPECT_EQ(mind::status()["telegram"]["linked"], true);
    EXPECT_EQ(mind::status()["whatsapp"], Json({{"watch", false},
                                                {"status", "off"},
                                                {"error", ""},
                                                {"unlinked", false},
                                                {"headless", browser::headless()}}));
}

TEST_F(Phone, BrokenStateFilesReadAsEmptyWithOneLogLine) {
    for (const char* file : {"wa_seen.json", "mind.json"}) {
        std::ofstream(brain::profile() / file) << "{\"broken";
    }
    mind::init_mind();
    CFG.set("brief_time", "09:00");
    mind::_brief_tick(core::local_day_at(core::now(), 10, 0));
    const auto errors = tamvo_test::logged("state_error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["file"], "wa_seen.json");
    EXPECT_EQ(errors[1]["file"], "mind.json");
    EXPECT_EQ(brain::events_since(0).back()["kind"], "brief");  // the broken day counts as none
}

// ---- the morning brief ----

class Brief : public Phone {
  protected:
    void SetUp() override {
        Phone::SetUp();
        CFG.set("brief_time", "09:00");
    }
    // Today at that local hour and minute.
    static double at(int hour, int minute) { return core::local_day_at(core::now(), hour, minute); }
    static size_t briefs() {
        size_t n = 0;
        for (const Json& e : brain::events_since(0)) n += e["kind"] == "brief";
        return n;
    }
};

TEST_F(Brief, MadeOnceADayFromItsFactsInOrder) {
    mind::_new_draft("Rahul Sharma", "Kal milte hain");
    mind::_new_draft("Priya", "Ji");
    mind::_brief_tick(at(10, 30));
    ASSERT_EQ(briefs(), 1u);
    EXPECT_EQ(core::parse_object(*core::read_file(brain::profile() / "mind.json")),
              Json({{"brief_day", core::local_time("%Y-%m-%d", at(10, 30))}}));

    const Json asked = chat_request(0);
    EXPECT_EQ(asked["max_completion_tokens"], 500);
    EXPECT_FALSE(asked.contains("tools"));
    EXPECT_EQ(asked["messages"][0]["content"],
              "Write a crisp morning briefing for Sir in simple Hinglish (Latin letters), at most "
              "8 short lines, ONLY from these facts, ending with the one thing that most needs "
              "his attention today.");
    const std::string facts = asked["messages"][1]["content"];
    EXPECT_THAT(facts, StartsWith("Weather: "));
    size_t last = 0;
    for (const char* head : {"\nNotes: ", "\nTeam: ", "\nAI cost yesterday and month: usd ",
                             "\nWhatsApp drafts waiting: #1 Rahul Sharma; #2 Priya"}) {
        const size_t found = facts.find(head);
        ASSERT_NE(found, std::string::npos) << head;
        EXPECT_GT(found, last) << head;
        last = found;
    }
    EXPECT_THAT(facts, Not(HasSubstr("Unread WhatsApp")));  // the watcher is off
    // The demo model's brief ends with what needs him most.
    EXPECT_THAT(brain::events_since(0).back()["text"].get<std::string>(),
                HasSubstr("Aaj sabse zaroori: WhatsApp drafts"));

    mind::_brief_tick(at(10, 45));
    mind::init_mind();  // a restart inside the window
    mind::_brief_tick(at(10, 50));
    EXPECT_EQ(briefs(), 1u);
    EXPECT_EQ(sim_.requests("chat").size(), 1u);
}

TEST_F(Brief, OnlyInsideTheTwoHoursWithATimeAndAKey) {
    struct Case {
        const char* name;
        const char* brief_time;
        const char* key;
        int hour, minute;
        size_t briefs;
    };
    const Case cases[] = {
        {"at the start", "09:00", "k", 9, 0, 1},    {"10:30", "09:00", "k", 10, 30, 1},
        {"11:00", "09:00", "k", 11, 0, 0},          {"before", "09:00", "k", 8, 59, 0},
        {"one digit hour", "9:00", "k", 10, 59, 1}, {"no time", "", "k", 10, 0, 0},
        {"no key", "09:00", "", 10, 0, 0},          {"not the form", "9:5", "k", 9, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(brain::profile() / "mind.json");
        mind::init_mind();
        brain::forget_events();
        CFG.set("brief_time", c.brief_time);
        brain::set_ai_key(c.key);
        mind::_brief_tick(at(c.hour, c.minute));
        EXPECT_EQ(briefs(), c.briefs);
    }
}

TEST_F(Brief, AFailedBriefIsNotRetriedThatDayAndNoTimeOfDayFails) {
    sim_.queue("chat", {500, R"({"error": {"message": "model overloaded"}})"});
    EXPECT_THROW(mind::_brief_tick(at(9, 30)), core::AIError);
    mind::_brief_tick(at(9, 31));
    EXPECT_EQ(sim_.requests("chat").size(), 1u);
    EXPECT_EQ(briefs(), 0u);
}

// The loop looks every minute: a time that is no time of day must not write 1,440 lines a day,
// and without a key the brief's setting is not even looked at.
TEST_F(Brief, NoTimeOfDayIsLoggedOncePerSettingAndNothingWithoutAKey) {
    const auto told = [&] { return tamvo_test::logged("brief_error").size(); };
    brain::set_ai_key("");
    CFG.set("brief_time", "25:00");
    for (int minute = 0; minute < 3; ++minute) mind::_brief_tick(at(10, minute));
    EXPECT_EQ(told(), 0u);

    brain::set_ai_key("k");
    for (int minute = 0; minute < 3; ++minute) mind::_brief_tick(at(10, minute));
    ASSERT_EQ(told(), 1u);
    EXPECT_EQ(tamvo_test::logged("brief_error")[0]["error"],
              "Briefing time 25:00 is not a time of day.");
    CFG.set("brief_time", "24:00");
    for (int minute = 0; minute < 3; ++minute) mind::_brief_tick(at(10, minute));
    EXPECT_EQ(told(), 2u);
    CFG.set("brief_time", "09:00");
    mind::_brief_tick(at(12, 0));
    CFG.set("brief_time", "24:00");
    mind::_brief_tick(at(12, 1));
    EXPECT_EQ(told(), 3u) << "set again after a good time, it is told again";
    EXPECT_EQ(briefs(), 0u);
    EXPECT_TRUE(sim_.requests("chat").empty());
}

}  // namespace
