// Draft sends and the browser and WhatsApp tools in a real headless Chromium against the
// simulator's pages, through the tool registry and the HUD's draft route as the user reaches
// them. One browser and one WhatsApp page serve the whole suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brain/config.h"
#include "brain/profile.h"
#include "brain/events.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "hud_fixture.h"
#include "mind/mind.h"
#include "telegram/telegram.h"
#include "wa_suite.h"
#include "whatsapp/whatsapp.h"

namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

// A HUD server over a fresh world, with the suite's browser and WhatsApp page.
class Mind : public tamvo_test::HudTest {
  protected:
    void SetUp() override {
        HudTest::SetUp();
        mind::init_mind();
        mind::bind_mind_tools();
        tamvo_test::fresh_wa();
        mind::set_button_remover([this](long long msg) { removed_.push_back(msg); });
    }
    void TearDown() override {
        wa().on_send(nullptr);
        core::set_time_scale(1);
        HudTest::TearDown();
    }
    static sim::WhatsApp& wa() { return tamvo_test::wa_suite().sim.whatsapp(); }
    static std::string tool(std::string_view name, const Json& args = Json::object()) {
        return brain::run_tool(name, args);
    }
    static std::string site(const std::string& page) {
        return "http://127.0.0.1:" + std::to_string(tamvo_test::wa_suite().sim.port()) + "/site/" +
               page;
    }
    std::vector<long long> removed_;
};

TEST_F(Mind, EverySendIsOfAnApprovedDraftAndHappensOnce) {
    wa().add_incoming("Rahul Sharma", "Kal aa rahe ho?");
    wa().add_chat("Priya Verma");
    tamvo_test::show_wa();

    // The conversation: prepared, not sent, then sent on his yes with the text he changed.
    EXPECT_EQ(tool("whatsapp_prepare", {{"name", "Rahul"}, {"text", "Main kal aaunga"}}),
              "Draft #1 for Rahul: \"Main kal aaunga\". NOT sent. Read it to him and send only "
              "after his yes.");
    EXPECT_TRUE(wa().sent().empty());
    mind::set_draft_msg("1", 501);
    EXPECT_EQ(tool("whatsapp_send", {{"draft", "#1"}, {"text", "Main kal 10 baje aaunga"}}),
              "Sent to Rahul Sharma on WhatsApp.");
    EXPECT_EQ(mind::draft("1")->status, "sent");
    EXPECT_EQ(mind::draft("1")->text, "Main kal 10 baje aaunga");
    const auto logged = tamvo_test::logged("wa_sent");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["name"], "Rahul Sharma");
    EXPECT_EQ(logged[0]["text"], "Main kal 10 baje aaunga");
    EXPECT_EQ(removed_, std::vector<long long>{501});
    EXPECT_EQ(tool("whatsapp_send", {{"draft", 1}}), "Which draft? There are no drafts waiting.");

    // The HUD's Send button: the draft's own text; a second press finds it gone.
    mind::_new_draft("Priya Verma", "Report mil gayi, thanks", "Report bhej di");
    const auto sent = post("/api/wa/act", {{"n", "2"}, {"action", "send"}});
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.json["msg"], "Sent to Priya Verma on WhatsApp.");
    const auto again = post("/api/wa/act", {{"n", 2}, {"action", "send"}});
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.json["error"], "That draft is no longer waiting.");
    mind::_new_draft("Priya Verma", "skip me");
    const auto skipped = post("/api/wa/act", {{"n", 3}, {"action", "skip"}});
    EXPECT_EQ(skipped.json["msg"], "Skipped the draft for Priya Verma.");

    EXPECT_THAT(wa().sent(), ElementsAre(Pair("Rahul Sharma", "Main kal 10 baje aaunga"),
                                         Pair("Priya Verma", "Report mil gayi, thanks")));
}

// A newcomer's talk with the simulator's demo model: what is new, a message written for him, read
// back, and sent on his yes, and nothing else sent.
TEST_F(Mind, AskingWritingAndSayingYesInConversation) {
    wa().add_incoming("Rahul Sharma", "Kal aa rahe ho?");
    tamvo_test::show_wa();
    const auto asked = post("/api/ask", Json{{"text", "WhatsApp pe kya naya hai?"}});
    ASSERT_EQ(asked.status, 200) << asked.body;
    EXPECT_THAT(asked.json["reply"].get<std::string>(), HasSubstr("Rahul Sharma: 1 unread"));

    const auto written = post("/api/ask", Json{{"text", "Rahul ko likho ki main kal aaunga"}});
    EXPECT_EQ(written.json["reply"], "Draft #1 (Rahul): \"main kal aaunga\". Bhej doon?");
    EXPECT_TRUE(wa().sent().empty());

    const auto yes = post("/api/ask", Json{{"text", "haan"}});
    EXPECT_THAT(yes.json["reply"].get<std::string>(),
                HasSubstr("Sent to Rahul Sharma on WhatsApp"));
    EXPECT_THAT(wa().sent(), ElementsAre(Pair("Rahul Sharma", "main kal aaunga")));
    tamvo_test::eval_wa("refresh().then(() => true)");
    EXPECT_THAT(tamvo_test::eval_wa("document.querySelector('#main').innerText").get<std::string>(),
                HasSubstr("main kal aaunga"));
}

TEST_F(Mind, TwoApprovalsAtTheSameMomentSendOneMessage) {
    wa().add_chat("Rahul Sharma");
    tamvo_test::show_wa();
    mind::_new_draft("Rahul Sharma", "Haan, pakka");
    std::vector<std::string> answers(2);
    {
        std::jthread hud([&] {
            const auto r = post("/api/wa/act", {{"n", "1"}, {"action", "send"}});
            answers[0] = r.status == 200 ? r.json["msg"].get<std::string>()
                                         : r.json["error"].get<std::string>();
        });
        std::jthread phone([&] { answers[1] = mind::send_draft("1"); });
    }
    EXPECT_THAT(answers, ::testing::UnorderedElementsAre("Sent to Rahul Sharma on WhatsApp.",
                                                         "That draft is no longer waiting."));
    EXPECT_EQ(wa().sent().size(), 1u);
}

TEST_F(Mind, AFailedSendLeavesTheDraftWaitingWithItsButtons) {
    wa().add_chat("Rahul Sharma");
    wa().add_chat("Stuck", false, true, /*opens=*/false);
    tamvo_test::show_wa();
    mind::_new_draft("Rahul Sharma", "Kal milte hain");
    mind::set_draft_msg("1", 9);
    wa().drop_sends(true);
    EXPECT_EQ(tool("whatsapp_send", {{"draft", "rahul"}}),
              "I typed the message but could not confirm it was sent. Please check WhatsApp.");
    const auto hud = post("/api/wa/act", {{"n", "1"}, {"action", "send"}});
    EXPECT_EQ(hud.status, 500);
    EXPECT_EQ(hud.json["error"],
              "Could not send: I typed the message but could not confirm it was sent. Please "
              "check WhatsApp.");

    mind::_new_draft("Stuck", "hello");
    EXPECT_EQ(mind::run("whatsapp_send", {{"draft", "2"}}), "The chat \"Stuck\" did not open.");
    EXPECT_EQ(mind::draft("1")->status, "waiting");
    EXPECT_EQ(mind::draft("2")->status, "waiting");
    EXPECT_TRUE(removed_.empty());
    EXPECT_TRUE(wa().sent().empty());
    EXPECT_TRUE(tamvo_test::logged("wa_sent").empty());
}

TEST_F(Mind, TheBrowserDyingInTheMiddleOfASend) {
    wa().add_chat("Rahul Sharma");
    tamvo_test::show_wa();
    mind::_new_draft("Rahul Sharma", "Kal milte hain");
    mind::set_draft_msg("1", 12);
    wa().on_send([] { tamvo_test::wa_suite().chrome.stop(); });
    const std::string text = tool("whatsapp_send", {{"draft", "1"}});
    EXPECT_TRUE(text == "DevTools connection closed." ||
                text.starts_with("The Tamvo Chrome window is not answering ("))
        << text;
    EXPECT_EQ(mind::draft("1")->status, "waiting");
    EXPECT_TRUE(removed_.empty());
    // The page's send ends after the browser is gone; it must not land in the next test's page.
    for (int i = 0; i < 1000 && wa().sent().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(wa().sent().size(), 1u);
}

TEST_F(Mind, WhatsAppToolsSayWhatThePageShows) {
    wa().add_incoming("Rahul Sharma", "Kal ka plan?");
    wa().add_chat("Family", true);
    wa().add_incoming("Family", std::string(150, 'a'), "Maa");
    wa().add_incoming("Family", "dusra", "Papa");
    wa().set_label("Family", sim::WhatsApp::Label::hindi);
    wa().add_chat("Photos");
    wa().add_incoming("Photos", "");
    tamvo_test::show_wa();
    EXPECT_EQ(tool("whatsapp_unread"),
              "Rahul Sharma: 1 unread. Last: Kal ka plan?\nFamily (group): 2 unread. Last: dusra\n"
              "Photos: 1 unread. Last: ");
    const std::string read = tool("whatsapp_read", {{"name", "family"}});
    EXPECT_THAT(read, StartsWith("Chat with Family:\n["));
    EXPECT_THAT(read, HasSubstr("] Maa: " + std::string(150, 'a') + "\n["));
    EXPECT_THAT(read, ::testing::EndsWith("] Papa: dusra"));
    EXPECT_EQ(tool("whatsapp_read", {{"name", "photos"}, {"count", 0}}), "No messages in Photos.");
    EXPECT_EQ(tool("whatsapp_read", {{"name", "Nobody"}}),
              "No chat called \"Nobody\" on WhatsApp.");
    EXPECT_EQ(tool("whatsapp_watch", {{"on", true}}),
              "WhatsApp watcher is on. New messages will get a reply draft, sent to his phone for "
              "approval.");
}

TEST_F(Mind, AnUnlinkedOrLoadingPage) {
    wa().set_state("qr");
    tamvo_test::show_wa();
    browser::activate(browser::new_tab());
    EXPECT_EQ(tool("whatsapp_unread"),
              "WhatsApp Web is not linked yet. I opened it in the Tamvo Chrome window: scan the QR "
              "code from the phone (WhatsApp, Linked devices) once.");
    EXPECT_EQ(tool("whatsapp_watch", {{"on", true}}),
              "Watcher is on, but WhatsApp Web is not linked yet: in the Tamvo Chrome window scan "
              "the QR code from the phone (WhatsApp, Linked devices).");
    EXPECT_TRUE(brain::CFG.flag("wa_watch", false));
    EXPECT_EQ(tamvo_test::eval_wa("document.visibilityState"), "visible");

    wa().set_state("loading");
    tamvo_test::show_wa();
    EXPECT_EQ(tool("whatsapp_read", {{"name", "Rahul"}}),
              "WhatsApp Web is still loading. Try again in a few seconds.");
}

TEST_F(Mind, BrowserToolsReadClickAndType) {
    const std::string form = tool("browse", {{"url", site("form")}});
    EXPECT_THAT(form, StartsWith("Page: Contact us (" + site("form") +
                                 ")\nThis page shows a "
                                 "login form: he must log in once in the Tamvo Chrome window (it "
                                 "then stays logged in).\n\n"));
    EXPECT_EQ(tool("type_on_page", {{"text", "Kanpur"}, {"field", "your city"}}),
              "Typed into \"town your city\".");
    EXPECT_THAT(tool("click_on_page", {{"text", "send"}}), StartsWith("Clicked \"Send\"."));

    // A short page, or a question about its look, is photographed and the photo read by the
    // model with the question.
    const size_t asked = sim_.requests("chat").size();
    const std::string looked = tool("read_page", {{"question", "what colour is the button?"}});
    EXPECT_THAT(looked, StartsWith("Page: Message sent ("));
    EXPECT_THAT(looked, HasSubstr("\n\nFrom a photo of the tab: "));
    ASSERT_EQ(sim_.requests("chat").size(), asked + 1);
    EXPECT_THAT(sim_.requests("chat").back().body, HasSubstr("data:image/jpeg;base64,"));
    const std::string article = tool("browse", {{"url", site("article")}});
    EXPECT_THAT(article, StartsWith("Page: Monsoon reaches Kerala early ("));
    EXPECT_THAT(article, Not(HasSubstr("login form")));
    EXPECT_THAT(tool("read_page"), Not(HasSubstr("photo")));
    EXPECT_EQ(tool("whatsapp_frobnicate"), "Unknown tool whatsapp_frobnicate.");
}

// ---- the watcher, and the phone's buttons on its drafts ----

// The watcher switched on and the phone linked, as he has it: buttons come off through the bot.
class Watcher : public Mind {
  protected:
    void SetUp() override {
        Mind::SetUp();
        brain::CFG.set("wa_watch", true);
        brain::CFG.set("tg_token", std::string(sim::TelegramBots::TOKEN));
        brain::CFG.set("tg_chat", OWNER);
        mind::set_button_remover([](long long msg) { telegram::edit_buttons(msg); });
    }
    sim::TelegramBots& bots() { return sim_.telegram(); }
    // The page shows the simulator's latest state, then one cycle runs.
    static void cycle() {
        if (!browser::tabs().empty() && browser::find_tab(whatsapp::HOST())) refresh_wa();
        mind::wa_cycle();
    }
    static void refresh_wa() { tamvo_test::eval_wa("refresh().then(() => true)"); }
    static std::vector<Json> events(std::string_view kind) {
        std::vector<Json> out;
        for (const Json& e : brain::events_since(0))
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }
    static constexpr long long OWNER = 5551;
};

TEST_F(Watcher, ANewMessageGetsOneDraftOnThePhoneAndTheHud) {
    wa().add_incoming("Rahul Sharma", "Kal aa rahe ho?");
    cycle();
    ASSERT_EQ(mind::waiting().size(), 1u);
    const mind::Draft d = mind::waiting()[0];
    EXPECT_EQ(d.name, "Rahul Sharma");
    EXPECT_EQ(d.incoming, "Kal aa rahe ho?");
    EXPECT_EQ(d.text, "Haan ji, main time confirm karke thodi der mein batata hoon.");
    EXPECT_EQ(d.note, "He decides the time.");
    EXPECT_EQ(d.source, "watch");

    const auto sent = bots().sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["text"],
              "WhatsApp from Rahul Sharma:\nKal aa rahe ho?\n\nDraft #1:\nHaan ji, main time "
              "confirm karke thodi der mein batata hoon.\n\nNote: He decides the time.");
    EXPECT_EQ(sent[0]["reply_markup"],
              Json::parse(R"({"inline_keyboard":[[{"text":"Send","callback_data":"wa:send:1"},
                {"text":"Edit","callback_data":"wa:edit:1"},{"text":"Skip","callback_data":"wa:skip:1"}]]})"));
    EXPECT_EQ(d.msg, sent[0]["message_id"].get<long long>());
    const auto announced = events("wa");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]["text"],
              "WhatsApp from Rahul Sharma: Kal aa rahe ho?. Draft 1 is ready for your yes.");
    EXPECT_EQ(announced[0]["tg"], false);
    EXPECT_EQ(announced[0]["speak"], true);
    EXPECT_EQ(announced[0]["draft"], 1);
    EXPECT_EQ(mind::watch_state().status, "ready");
    EXPECT_GT(mind::watch_state().checked, 0);
    EXPECT_EQ(mind::status()["whatsapp"],
              Json({{"watch", true}, {"status", "ready"}, {"error", ""}}));

    // Nothing new: no second draft, also after a restart (the seen map is on disk).
    cycle();
    mind::init_mind();
    cycle();
    EXPECT_EQ(mind::waiting().size(), 0u);  // the restart forgot the drafts, and made none
    EXPECT_EQ(core::parse_object(*core::read_file(brain::profile() / "wa_seen.json")),
              Json({{"Rahul Sharma", "Kal aa rahe ho?|1"}}));

    // Two more before he acts: a new draft answers both.
    wa().add_incoming("Rahul Sharma", "Bata do");
    wa().add_incoming("Rahul Sharma", "Paise kitna lagega?");
    cycle();
    ASSERT_EQ(mind::waiting().size(), 1u);
    EXPECT_EQ(mind::waiting()[0].incoming, "Kal aa rahe ho?\nBata do\nPaise kitna lagega?");
    EXPECT_EQ(mind::waiting()[0].text, "Ji, main details dekh kar aapko bata deta hoon.");
    EXPECT_TRUE(wa().sent().empty());  // nothing goes without his yes
}

TEST_F(Watcher, WhoseTurnItIsGroupsIgnoredChatsAndThreeAtATime) {
    wa().add_incoming("Mom", "Khana kha liya?");
    wa().add_outgoing("Mom", "Haan, kha liya");  // he answered from his phone
    wa().add_chat("Family", true);
    wa().add_incoming("Family", "Sunday lunch?", "Maa");
    wa().add_incoming("Cousins", "Kab aa rahe ho?", "Ravi");
    wa().add_incoming("Cousins", "Main bhi aaungi", "Neha");
    wa().add_incoming("Rahul Office", "Report?");
    wa().add_incoming("Priya", "Namaste");
    brain::CFG.set("wa_ignore", Json::array({"  OFFICE ", ""}));
    cycle();  // Mom, Family, Cousins
    EXPECT_TRUE(mind::waiting().empty());
    const auto notices = events("wa");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_THAT(notices[0]["text"].get<std::string>(),
                StartsWith("WhatsApp group Family: 1 new. Last: "));
    EXPECT_EQ(notices[1]["text"], "WhatsApp group Cousins: Kab aa rahe ho? | Main bhi aaungi");

    cycle();  // Rahul Office (ignored: not opened), Priya
    ASSERT_EQ(mind::waiting().size(), 1u);
    EXPECT_EQ(mind::waiting()[0].name, "Priya");
    EXPECT_EQ(mind::waiting()[0].text, "Namaste! Main theek hoon, aap kaise hain?");
    const Json seen = *core::parse_object(*core::read_file(brain::profile() / "wa_seen.json"));
    EXPECT_TRUE(seen.contains("Rahul Office"));
    EXPECT_TRUE(seen.contains("Family"));
    std::lock_guard page(mind::wa_page_lock());
    bool still_unread = false;
    for (const auto& c : whatsapp::unread())
        still_unread = still_unread || c.name == "Rahul Office";
    EXPECT_TRUE(still_unread);
}

TEST_F(Watcher, TheNotLinkedAlertComesOncePerLossOfTheLink) {
    wa().set_state("qr");
    cycle();
    cycle();
    EXPECT_EQ(events("alert").size(), 1u);
    EXPECT_EQ(mind::watch_state().status, "qr");
    EXPECT_TRUE(mind::watch_state().qr_alerted);
    wa().set_state("ready");
    cycle();
    EXPECT_FALSE(mind::watch_state().qr_alerted);
    wa().set_state("qr");
    cycle();
    const auto alerts = events("alert");
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1]["text"],
              "WhatsApp Web is not linked. Open the Tamvo Chrome window and scan the QR code "
              "from your phone (WhatsApp, Linked devices).");
    EXPECT_EQ(alerts[1]["speak"], true);

    brain::CFG.set("wa_watch", false);  // switched off: no look at all
    mind::wa_cycle();
    EXPECT_EQ(mind::watch_state().status, "off");
}

TEST_F(Watcher, FailuresLoseNoMessageAndMakeNoDuplicate) {
    // The model fails: the message is reported without a draft and counts as handled.
    wa().add_incoming("Rahul Sharma", "Kal?");
    sim_.queue("chat", {500, R"({"error": {"message": "model overloaded"}})"});
    cycle();
    EXPECT_TRUE(mind::waiting().empty());
    ASSERT_EQ(events("wa").size(), 1u);
    EXPECT_THAT(events("wa")[0]["text"].get<std::string>(),
                StartsWith("WhatsApp from Rahul Sharma: Kal? (I could not write a draft: "));

    // Telegram down: the draft waits on the HUD without a phone message.
    wa().add_incoming("Priya", "Report bhej do");
    sim_.queue("tg_sendMessage", {502, R"({"ok": false, "description": "Bad Gateway"})"});
    cycle();
    ASSERT_EQ(mind::waiting().size(), 1u);
    EXPECT_FALSE(mind::waiting()[0].msg);
    EXPECT_EQ(events("wa").back()["draft"], 1);

    // A chat that does not open ends the cycle: the chat read before it still gets its draft,
    // the failure is recorded and logged, and the next cycle makes no duplicate.
    wa().add_incoming("Anil", "Meeting kab hai?");
    wa().add_chat("Broken", false, true, false);
    wa().add_incoming("Broken", "hello?");
    refresh_wa();
    core::set_time_scale(0.01);
    mind::watch_turn();
    ASSERT_EQ(mind::waiting().size(), 2u);
    EXPECT_EQ(mind::waiting()[1].name, "Anil");
    EXPECT_EQ(mind::watch_state().status, "error");
    EXPECT_FALSE(mind::watch_state().error.empty());
    EXPECT_EQ(tamvo_test::logged("wa_error").size(), 1u);
    cycle();
    EXPECT_EQ(mind::waiting().size(), 2u);
    EXPECT_EQ(mind::watch_state().status, "ready");
    EXPECT_EQ(mind::watch_state().error, "");
}

TEST_F(Watcher, SendEditAndSkipFromThePhoneSendExactlyWhatHeApproved) {
    wa().add_incoming("Rahul Sharma", "Kal aa rahe ho?");
    cycle();
    const long long msg = *mind::draft("1")->msg;
    // The HUD sent it first: the phone's Send finds it gone.
    EXPECT_EQ(post("/api/wa/act", {{"n", "1"}, {"action", "send"}}).status, 200);
    EXPECT_EQ(mind::tg_button("wa:send:1", msg), "That draft is no longer waiting.");
    EXPECT_EQ(bots().edits().size(), 1u);  // the buttons came off once

    // Edit, then a typed text: exactly that text goes, at once.
    mind::_new_draft("Rahul Sharma", "Haan");
    EXPECT_THAT(*mind::tg_button("wa:edit:2", 0), StartsWith("Send me the new text for Rahul"));
    EXPECT_EQ(mind::tg_text("Kal 5 baje pakka"), "Sent to Rahul Sharma on WhatsApp.");

    // Edit by voice note.
    mind::_new_draft("Rahul Sharma", "Haan");
    mind::tg_button("wa:edit:3", 0);
    sim_.queue("transcriptions", {200, R"({"text": "Main kal aaunga"})"});
    EXPECT_EQ(mind::tg_voice("OggS", "audio/ogg"),
              "You said: \"Main kal aaunga\"\n\nSent to Rahul Sharma on WhatsApp.");

    // The phone's Send: the draft's own text, once.
    mind::_new_draft("Rahul Sharma", "Theek hai");
    EXPECT_EQ(mind::tg_button("wa:send:4", 0), "Sent to Rahul Sharma on WhatsApp.");
    EXPECT_EQ(mind::tg_button("wa:send:4", 0), "That draft is no longer waiting.");
    EXPECT_THAT(wa().sent(), ElementsAre(Pair("Rahul Sharma",
                                              "Haan ji, main time confirm karke thodi der mein "
                                              "batata hoon."),
                                         Pair("Rahul Sharma", "Kal 5 baje pakka"),
                                         Pair("Rahul Sharma", "Main kal aaunga"),
                                         Pair("Rahul Sharma", "Theek hai")));
}

TEST_F(Watcher, TheBriefListsUnreadChatsOnlyWhileTheWatcherSeesThePage) {
    wa().add_chat("Priya");
    cycle();
    wa().add_incoming("Priya", "Namaste");
    wa().add_incoming("Anil", "Hi");
    refresh_wa();
    mind::brief_now();
    EXPECT_THAT(
        chat_request(sim_.requests("chat").size() - 1)["messages"][1]["content"].get<std::string>(),
        ::testing::EndsWith("\nUnread WhatsApp: Priya (1), Anil (1)"));
    wa().set_state("qr");
    cycle();
    mind::brief_now();
    EXPECT_THAT(
        chat_request(sim_.requests("chat").size() - 1)["messages"][1]["content"].get<std::string>(),
        Not(HasSubstr("Unread WhatsApp")));
}

}  // namespace
