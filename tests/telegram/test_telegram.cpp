// The Telegram link against the simulated Bot API: the client's failures, sending, linking by
// PIN (private chats only, with its own lock), the linked chat's messages and buttons, and the
// polling loop across token changes and hung polls.
#include "telegram/telegram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "brain/config.h"
#include "brain/events.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/text.h"
#include "sim_world.h"
#include "wait.h"

namespace tamvo_test {
namespace {

using brain::CFG;
using core::Json;
using sim::TelegramBots;

// OWNER is the chat that gets linked in these tests, and STRANGER is another chat that never does.
// The numbers only have to differ.
constexpr long long OWNER = 5551;
constexpr long long STRANGER = 6662;

// Each test begins with a valid token and a PIN but no linked chat and no polling loop. A test
// therefore calls link() or goes through the PIN exchange when it needs a linked chat. It calls
// telegram::start() only when updates must travel through the simulated service, and otherwise
// hands them straight to telegram::_handle.
class TelegramTest : public SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        // Client waits shrink to a hundredth, so the 65 s limit on a poll passes in about 0.65 s.
        core::set_time_scale(0.01);
        telegram::init_telegram();
        CFG.set("tg_token", std::string(TelegramBots::TOKEN));
        CFG.set("pin", "2468");
    }
    TelegramBots& bots() { return sim_.telegram(); }
    // Texts come back in the order the bot sent them. The token picks the bot, since the simulator
    // keeps a separate list for each one.
    std::vector<std::string> texts(std::string_view token = TelegramBots::TOKEN) {
        std::vector<std::string> out;
        for (const Json& m : bots().sent(token)) out.push_back(m["text"].get<std::string>());
        return out;
    }
    // The next text the bot sends, after `before` were sent.
    std::string next_text(size_t before) {
        // With `before` at 1 this waits for a second message and returns the one at index 1. If it
        // never comes, the placeholder makes the caller's comparison fail readably instead of
        // indexing past the end.
        const auto sent = bots().wait_sent(before + 1, 5);
        return sent.size() > before ? sent[before]["text"].get<std::string>() : "(nothing sent)";
    }
    // Stores the chat id directly, so tests about a linked chat need no PIN exchange first.
    void link() { CFG.set("tg_chat", OWNER); }
    // Turns a failure into its message so that tests can compare plain strings. A call that
    // unexpectedly succeeds yields "(no failure)", which matches no expected error.
    std::string call_error(std::string_view method) {
        try {
            telegram::_call(method, 20);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }
};

TEST_F(TelegramTest, CallFailuresSayWhatWentWrong) {
    // Twice the 150 characters that the expected message keeps, so the cut really takes place.
    const std::string long_description(300, 'd');
    struct Case {
        const char* name;
        // Empty means the simulator gives its own answer, which then depends on the token alone.
        std::optional<sim::Scripted> answer;
        std::string token;
        std::string error;
    };
    // The rows fix which detail wins. A token of blanks counts as none, and a JSON description is
    // preferred to the status number, so 409 does not appear in the text. Only an answer without
    // JSON falls back to "Telegram error 502". An "ok": false is a failure even when the HTTP
    // status is 200.
    const Case cases[] = {
        {"no token", {}, "  ", "Telegram is not set up."},
        {"unknown token", {}, "111111:AAnotAbotTheServiceKnows_xyz", "Telegram: Unauthorized"},
        {"error without JSON", sim::Scripted{502, "<html>Bad Gateway</html>", "text/html"},
         std::string(TelegramBots::TOKEN), "Telegram error 502"},
        {"error with JSON",
         sim::Scripted{409, core::dump(Json{{"ok", false}, {"description", long_description}})},
         std::string(TelegramBots::TOKEN), "Telegram: " + std::string(150, 'd')},
        {"ok false on 200", sim::Scripted{200, R"({"ok":false,"description":"Flood"})"},
         std::string(TelegramBots::TOKEN), "Telegram: Flood"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFG.set("tg_token", c.token);
        // A queued answer serves one call only, so it does not leak into the next row or into the
        // successful call after the loop.
        if (c.answer) sim_.queue("tg_getMe", *c.answer);
        EXPECT_EQ(call_error("getMe"), c.error);
    }
    // Set again so that the checks below do not depend on which token the table's last row used.
    CFG.set("tg_token", std::string(TelegramBots::TOKEN));
    EXPECT_EQ(telegram::_call("getMe")["username"], TelegramBots::BOT);
    // Each call is a JSON POST to the token's own path.
    const auto req = sim_.requests("tg_getMe").back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/bot" + std::string(TelegramBots::TOKEN) + "/getMe");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST_F(TelegramTest, AServiceThatIsDownFailsWithTheTransportError) {
    // The test counts on nothing listening on this port, so the connection fails before there is
    // any HTTP answer to interpret. The fixture has already run init_telegram(), so this also
    // needs the address to be looked up at the time of the call.
    setenv("DOVREL_TG_API", "http://127.0.0.1:9", 1);
    EXPECT_THROW(telegram::_call("getMe", 20), core::TransportError);
}

TEST_F(TelegramTest, NotifyCutsTextAndButtonDataAndSendsOnlyWhenLinked) {
    // With no linked chat, notify returns an empty optional instead of failing, and no request
    // leaves the program.
    EXPECT_EQ(telegram::notify("hello"), std::nullopt);
    EXPECT_TRUE(bots().sent().empty());
    link();
    // 4,090 letters and 7 Devanagari code points make 4,097, one over the limit. In UTF-8 the same
    // text is 4,111 bytes, so a limit counted in bytes would cut it at a different place.
    const std::string long_text =
        std::string(4090, 'a') + "\u0930\u093e\u092e\u0930\u093e\u092e\u0930";
    // Each inner list is one row of buttons: Send and Skip share the first, Edit has the second.
    // The 70 characters of Send's data must arrive as 64, the most the Bot API takes in
    // callback_data.
    const auto id = telegram::notify(
        long_text, {{{"Send", std::string(70, 's')}, {"Skip", "skip:1"}}, {{"Edit", "edit:1"}}});
    ASSERT_TRUE(id);
    const Json sent = bots().sent().at(0);
    EXPECT_EQ(sent["message_id"], *id);
    EXPECT_EQ(sent["chat_id"], OWNER);
    EXPECT_EQ(sent["text"], core::cut(long_text, 4096));
    EXPECT_EQ(sent["parse_mode"], "HTML");
    EXPECT_EQ(sent["link_preview_options"], Json({{"is_disabled", true}}));
    EXPECT_FALSE(sent.contains("disable_web_page_preview")) << "retired from the Bot API";
    // Both sides are compared as parsed JSON, so the order of the keys does not matter while the
    // order of rows and buttons does.
    EXPECT_EQ(sent["reply_markup"],
              Json::parse(R"({"inline_keyboard":[[{"text":"Send","callback_data":")" +
                          std::string(64, 's') +
                          R"("},{"text":"Skip","callback_data":"skip:1"}],)"
                          R"([{"text":"Edit","callback_data":"edit:1"}]]})"));

    // The id that notify returned is what ties the edit to its message. Replacing the keyboard
    // with an empty one takes the buttons away and leaves the text alone.
    telegram::edit_buttons(*id);
    EXPECT_EQ(bots().edits().at(0), Json({{"chat_id", OWNER},
                                          {"message_id", *id},
                                          {"reply_markup", {{"inline_keyboard", Json::array()}}}}));
}

// The model writes Markdown; the phone must show it formatted, and one stray "<" or "&" must not
// make Telegram refuse the whole message.
TEST(TelegramHtml, ModelTextsBecomeTheTagsTelegramAccepts) {
    struct Case {
        const char* model;
        const char* sent;
    };
    // Markers count only where they enclose words: the underscores in file_name_here, the spaced
    // stars in 2 * 3 * 4 and markers that are never closed stay as written. A javascript: link
    // stays plain text as well. Inside code, `<` and `&` are escaped but no other markup is
    // applied. The word after an opening fence is dropped, and bullets keep their indentation.
    const Case cases[] = {
        {"**Sushila Khandelwal** (mummy) ka chart", "<b>Sushila Khandelwal</b> (mummy) ka chart"},
        {"__bold__ and *italic* and _also italic_",
         "<b>bold</b> and <i>italic</i> and <i>also italic</i>"},
        {"**bold with *italic* inside**", "<b>bold with <i>italic</i> inside</b>"},
        {"~~old~~ new", "<s>old</s> new"},
        {"run `a < b && c` now", "run <code>a &lt; b &amp;&amp; c</code> now"},
        {"```python\nif a < b:\n    print(\"x\")\n```\ndone",
         "<pre>if a &lt; b:\n    print(\"x\")</pre>\ndone"},
        {"See [the forecast](https://example.com/a?x=1&y=\"2\") today",
         "See <a href=\"https://example.com/a?x=1&amp;y=&quot;2&quot;\">the forecast</a> today"},
        {"[click](javascript:alert(1))", "[click](javascript:alert(1))"},
        {"# Today\n- rain at 5\n* take an umbrella\n  + inner\n1. first",
         "<b>Today</b>\n\u2022 rain at 5\n\u2022 take an umbrella\n  \u2022 inner\n1. first"},
        {"Tom & Jerry <script>alert(1)</script> 5 > 3",
         "Tom &amp; Jerry &lt;script&gt;alert(1)&lt;/script&gt; 5 &gt; 3"},
        {"file_name_here and 2 * 3 * 4", "file_name_here and 2 * 3 * 4"},
        {"**never closed and *half", "**never closed and *half"},
        {"****", "****"},
        {"\\*not italic\\*", "*not italic*"},
        {"\u0938\u0930 **\u0936\u0941\u092d** \U0001F64F",
         "\u0938\u0930 <b>\u0936\u0941\u092d</b> \U0001F64F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(telegram::html(c.model), c.sent);
    }
}

// The plain format is for words that are not Markdown: stars and underscores survive as typed,
// while `<` and `&` must still be escaped because the message goes out as HTML.
TEST(TelegramHtml, PlainWordsAreOnlyEscaped) {
    EXPECT_EQ(telegram::html("*Kal* milte hain <3 & _bye_", telegram::Format::plain),
              "*Kal* milte hain &lt;3 &amp; _bye_");
}

// The limit counts what he sees: tags and entities are free, and a cut closes what it left open.
TEST(TelegramHtml, TheLimitCountsVisibleCharactersAndNeverCutsATagOrEntity) {
    struct Case {
        const char* model;
        size_t limit;
        const char* sent;
    };
    // In the first row `a`, `&` and `b` use up the limit of 3, although the result is 7 characters
    // long. In the second, "ab bol" is 6 and the closing tag comes free. "ab **cd**" at 2 leaves
    // neither an empty tag pair nor a trailing space. An emoji costs two UTF-16 units, so a limit
    // of 3 has room for one, while each Devanagari code point costs one.
    const Case cases[] = {
        {"a&b<c", 3, "a&amp;b"},
        {"ab **bold text** tail", 6, "ab <b>bol</b>"},
        {"ab **bold** [x](http://e.com/) tail", 9,
         "ab <b>bold</b> <a href=\"http://e.com/\">x</a>"},
        {"ab **cd**", 2, "ab"},
        {"\U0001F64F\U0001F64F", 3, "\U0001F64F"},
        {"\u0936\u0941\u092d", 2, "\u0936\u0941"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(telegram::html(c.model, telegram::Format::markdown, c.limit), c.sent);
    }
    const std::string many(5000, '&');
    const std::string sent = telegram::html(many);
    // Without a limit argument 4,096 visible characters are kept. Each is an ampersand written as
    // the five bytes of `&amp;`, so the string is 20,480 bytes long and still ends on a whole
    // entity.
    EXPECT_EQ(sent.size(), 4096 * 5);
    EXPECT_TRUE(sent.ends_with("&amp;"));
}

// The service refuses a whole message over one stray tag or entity, or one character too many:
// hostile and long texts must still arrive.
TEST_F(TelegramTest, TheServiceAcceptsWhateverTheModelWrote) {
    link();
    // The first three texts have wrongly nested, unclosed or half-finished markup, and the others
    // run past the length limit with characters that must be escaped or that take two units each.
    const std::string texts[] = {
        "<b>unclosed & <i>wrong</b> nesting</i>",
        "**a *b** c* `d` [e](https://x.y/\"><script>) &amp; &#60; &nbsp;",
        "```\nnever closed <pre>",
        std::string(5000, '&'),
        std::string(3000, '<') + "**" + std::string(3000, '>') + "**",
        [] {
            std::string emoji;
            // 2,100 emoji are 4,200 UTF-16 units, just over the limit, although they are only
            // 2,100 code points. A limit counted in code points would let them all through.
            for (int i = 0; i < 2100; ++i) emoji += "\U0001F64F";
            return emoji;
        }(),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_TRUE(telegram::notify(text)) << telegram::state().error;
        // The same text goes out a second time unformatted, because the escaping and the cut have
        // to hold in both formats. The last message sent is therefore the plain emoji text, which
        // the check after the loop reads.
        EXPECT_TRUE(telegram::notify(text, {}, telegram::Format::plain)) << telegram::state().error;
    }
    // 2,048 prayer hands are the 4,096 UTF-16 units the service allows.
    EXPECT_EQ(core::length(bots().sent().back()["text"].get<std::string>()), 2048u);
}

TEST_F(TelegramTest, AFailingSendSetsTheErrorAndNeverFailsTheCaller) {
    link();
    // The body is not JSON, so the error kept in the state is built from the status number alone.
    sim_.queue("tg_sendMessage", {500, "oops", "text/plain"});
    EXPECT_EQ(telegram::notify("alert"), std::nullopt);
    EXPECT_EQ(telegram::state().error, "Telegram error 500");
    sim_.queue("tg_editMessageReplyMarkup", {500, "oops", "text/plain"});
    EXPECT_NO_THROW(telegram::edit_buttons(7));
    // An empty id is what notify returns when nothing was sent, so a caller can pass that result
    // on without checking it.
    EXPECT_NO_THROW(telegram::edit_buttons(std::nullopt));
}

TEST_F(TelegramTest, ThePinLinksOnlyAPrivateChat) {
    brain::set_pin("2468");
    // Index of the next expected reply. Each next_text(sent++) consumes one, so a new message that
    // draws an answer needs its own step here or the later checks shift.
    size_t sent = 0;
    // Calling _handle directly needs no loop, and its effect can be checked as soon as it returns.
    // The chat id and the PIN are both right here, so the chat type is the only reason to refuse.
    telegram::_handle(
        Json{{"message", {{"chat", {{"id", OWNER}, {"type", "group"}}}, {"text", "/start 2468"}}}});
    EXPECT_TRUE(CFG.get("tg_chat").is_null()) << "a group never links";

    bots().send_text(STRANGER, "hello");
    telegram::start();
    EXPECT_EQ(next_text(sent++), "Send: /start <your Tamvo PIN>");
    bots().send_text(OWNER, "/start 2468", "supergroup");
    // The doubled and trailing spaces are deliberate: the PIN must be found despite them.
    bots().send_text(OWNER, "/start  2468 ");
    EXPECT_EQ(next_text(sent++),
              "Tamvo is linked to this chat. I will send alerts here, and you can talk to me by "
              "text or voice note.");
    EXPECT_EQ(CFG.get("tg_chat"), Json(OWNER));
    // load_cfg gives the saved settings, while CFG holds the ones in memory. The link has to be in
    // both to outlast a restart.
    EXPECT_EQ(brain::load_cfg()["tg_chat"], Json(OWNER)) << "the link is saved";

    // Linked: the owner's /start is answered, anyone else is ignored.
    bots().send_text(STRANGER, "/start 2468");
    bots().send_text(OWNER, "/start");
    EXPECT_EQ(next_text(sent++), "Already linked. Talk to me any time.");
    EXPECT_EQ(bots().sent().back()["chat_id"], OWNER);
    // The loop sets the status from its own thread, so it is awaited rather than read once. "on"
    // is the state with a linked chat; without one the loop reports "waiting".
    EXPECT_TRUE(eventually([&] { return telegram::state().status == "on"; }));
    EXPECT_EQ(telegram::state().bot, TelegramBots::BOT);
    // The three are the prompt to the stranger, the confirmation and the reply to the second
    // /start. The group, the supergroup and the stranger's later attempt got no answer.
    EXPECT_EQ(texts().size(), 3u);
}

TEST_F(TelegramTest, TheDemoPhonePageLinksAndShowsTheChatInOrder) {
    brain::set_pin("2468");
    telegram::start();
    const auto post = [&](std::string body) {
        core::HttpRequest req;
        req.method = "POST";
        req.url = sim_.url() + "/telegram/say";
        req.body = std::move(body);
        return core::fetch(req).status;
    };
    EXPECT_EQ(post(R"({"text": "  "})"), 400);
    EXPECT_EQ(post(R"({"text": "/start 2468"})"), 200);
    // Updates are handled in parallel, so the second /start must wait until the link exists. Sent
    // at once, it could be handled first and draw the prompt instead of "Already linked".
    bots().wait_sent(1, 5);
    EXPECT_EQ(post(R"({"text": "/start"})"), 200);
    bots().wait_sent(2, 5);
    core::HttpRequest page;
    page.url = sim_.url() + "/telegram/";
    EXPECT_TRUE(core::contains(core::fetch(page).body, "Telegram (simulated)"));
    core::HttpRequest chat;
    chat.url = sim_.url() + "/telegram/chat";
    // An answer that does not parse becomes an empty value, so the list below stays empty and the
    // comparison fails instead of the parsing.
    const Json messages = core::parse_json(core::fetch(chat).body).value_or(Json())["messages"];
    std::vector<std::string> said;
    for (const Json& m : messages)
        said.push_back(m["from"].get<std::string>() + ": " + m["text"].get<std::string>());
    EXPECT_EQ(said, (std::vector<std::string>{
                        "me: /start 2468",
                        "bot: Tamvo is linked to this chat. I will send alerts here, and you can "
                        "talk to me by text or voice note.",
                        "me: /start", "bot: Already linked. Talk to me any time."}));
}

TEST_F(TelegramTest, WrongPinsLockLinkingApartFromTheHud) {
    // Skips the polling loop and hands over a private message directly, so guesses are handled
    // strictly one after another and their count is exact.
    const auto offer = [&](long long chat, std::string_view text) {
        telegram::_handle(
            Json{{"message", {{"chat", {{"id", chat}, {"type", "private"}}}, {"text", text}}}});
    };
    offer(STRANGER, "hi there");  // not a PIN: only the prompt
    // Four wrong guesses, with or without /start, are still under the limit. The fifth, sent after
    // the check for no alerts, sets off the lock and the single alert.
    for (const char* guess : {"1111", "2222", "/start 3333", "4444"}) offer(STRANGER, guess);
    EXPECT_TRUE(brain::events_since(0).empty());
    offer(STRANGER, "5555");
    const auto alerts = brain::events_since(0);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["kind"], "alert");
    EXPECT_NE(alerts[0]["text"].get<std::string>().find("Telegram"), std::string::npos);

    // Locked: even the right PIN does not link, and no second alert comes.
    offer(OWNER, "2468");
    offer(STRANGER, "6666");
    EXPECT_TRUE(CFG.get("tg_chat").is_null());
    EXPECT_EQ(texts().back(), "Too many wrong PINs. Try again in 10 minutes.");
    EXPECT_EQ(brain::events_since(0).size(), 1u);
    EXPECT_TRUE(brain::pin_matches("2468")) << "the HUD's PIN is untouched";

    // The lock lasts 10 minutes, or 600 s, and one second more puts the clock safely past it
    // without any real waiting.
    core::advance_clock(601);
    offer(OWNER, "2468");
    EXPECT_EQ(CFG.get("tg_chat"), Json(OWNER));
    // The clock is shared by the whole test program, so it goes back before another test reads it.
    core::reset_clock();
}

// Linking takes the HUD's own PIN: its guesses count toward the same saved total as the phone
// login's, and a restart neither lifts the lock nor hands out new guesses.
TEST_F(TelegramTest, LinkingGuessesShareTheSavedCapAndTheLockSurvivesARestart) {
    brain::set_pin("2468");
    const auto offer = [&](long long chat, std::string_view text) {
        telegram::_handle(
            Json{{"message", {{"chat", {{"id", chat}, {"type", "private"}}}, {"text", text}}}});
    };
    // A guess counts the same with or without /start. The total is checked in memory and in the
    // saved settings, because only the saved one can survive a restart.
    for (const char* guess : {"1111", "2222", "/start 3333"}) offer(STRANGER, guess);
    EXPECT_EQ(brain::pin_misses(), 3);
    EXPECT_EQ(brain::load_cfg()["pin_misses"], 3) << "saved, not only in memory";
    offer(STRANGER, "hello");
    EXPECT_EQ(brain::pin_misses(), 3) << "a greeting is no guess";
    offer(STRANGER, "4444");
    offer(STRANGER, "5555");
    ASSERT_EQ(brain::events_since(0).size(), 1u) << "locked now";

    // A restart: the settings read again from the file, the link's memory empty.
    CFG.replace(brain::load_cfg());
    // Empties the link's own memory, so a lock that still holds can only come from the saved
    // settings.
    telegram::init_telegram();
    offer(OWNER, "2468");
    EXPECT_TRUE(CFG.get("tg_chat").is_null()) << "the lock outlived the restart";
    EXPECT_EQ(texts().back(), "Too many wrong PINs. Try again in 10 minutes.");
    // Three guesses and then two more make five. Neither the greeting nor the right PIN offered
    // during the lock changed the total.
    EXPECT_EQ(brain::pin_misses(), 5);

    // Near the total: the last guess turns linking off, the right PIN included.
    core::advance_clock(601);
    // One below the cap, so a single wrong guess reaches it without sending all the guesses before
    // it. The timed lock has already run out, which keeps the two limits apart.
    CFG.set("pin_misses", brain::MAX_PIN_MISSES - 1);
    offer(STRANGER, "7777");
    EXPECT_EQ(brain::pin_misses(), brain::MAX_PIN_MISSES);
    // The reply differs from the one for the timed lock: waiting does not help here, only setting
    // the PIN again on the PC.
    offer(OWNER, "2468");
    EXPECT_TRUE(CFG.get("tg_chat").is_null());
    EXPECT_EQ(texts().back(),
              "Linking is off after too many wrong PINs. Set the PIN again on the PC.");
    const auto alerts = brain::events_since(0);
    ASSERT_FALSE(alerts.empty());
    EXPECT_NE(alerts.back()["text"].get<std::string>().find("100 wrong PINs"), std::string::npos);

    // Set again on the PC, the PIN links and the count starts over.
    brain::clear_pin_misses();
    // The clock has not moved since the cap was reached, so it is clearing the count that makes
    // linking possible again. A successful link leaves the total at 0.
    offer(OWNER, "2468");
    EXPECT_EQ(CFG.get("tg_chat"), Json(OWNER));
    EXPECT_EQ(brain::pin_misses(), 0);
    core::reset_clock();
}

TEST_F(TelegramTest, TheLinkedChatReachesTheHandlers) {
    link();
    // The handlers run on the link's threads while the test thread reads `seen`, so both sides
    // take this lock.
    std::mutex m;
    std::vector<std::string> seen;
    telegram::set_handlers({
        .text =
            [&](const std::string& t) {
                // A failure told in words for him, and a fault inside Tamvo.
                if (t == "fail") throw core::AIError("the model is away");
                // Both failures are thrown before anything is recorded, so they never show up in
                // `seen`. The AIError's words reach the chat, while any such internal exception is
                // replaced by a general sentence.
                if (t == "crash") throw std::out_of_range("map::at secret-detail");
                std::lock_guard lock(m);
                seen.push_back("text " + t);
                return "echo " + t;
            },
        .voice =
            [&](const std::string& audio, const std::string& mime) {
                std::lock_guard lock(m);
                seen.push_back("voice " + audio + " " + mime);
                return std::string("heard you");
            },
        .button = [&](const std::string& data, long long id) -> std::optional<std::string> {
            std::lock_guard lock(m);
            seen.push_back("button " + data + " " + std::to_string(id));
            // An empty optional means that the press was handled but no message goes back.
            return data == "quiet" ? std::nullopt : std::optional<std::string>("pressed");
        },
    });
    const struct {
        std::function<void()> act;
        std::string reply;
    } cases[] = {
        {[&] { bots().send_text(OWNER, "  namaste  "); }, "echo namaste"},
        {[&] { bots().send_voice(OWNER, "OggS-bytes", ""); }, "heard you"},
        {[&] { bots().send_voice(OWNER, "mp3-bytes", "audio/mpeg"); }, "heard you"},
        {[&] { bots().send_text(OWNER, "fail"); }, "Sorry sir, that failed: the model is away"},
        {[&] { bots().send_text(OWNER, "crash"); },
         "Sorry sir, that failed: Something went wrong inside Tamvo. The details are in its log."},
        {[&] { bots().press(OWNER, 321, "send:9"); }, "pressed"},
        {[&] {
             telegram::_handle(Json{{"message", {{"chat", {{"id", OWNER}}}, {"sticker", {}}}}});
         },
         "I can read text and voice notes."},
    };
    telegram::start();
    size_t sent = 0;
    // Waiting for each reply before the next act fixes the order of `seen`, which parallel
    // handling would otherwise leave open.
    for (const auto& c : cases) {
        c.act();
        EXPECT_EQ(next_text(sent++), c.reply);
    }
    bots().press(STRANGER, 321, "send:9");  // another chat's press: nothing at all
    bots().press(OWNER, 322, "quiet");      // no reply text: nothing sent
    // The quiet press has no reply to wait for, so its arrival in `seen` is awaited instead. Of
    // the seven cases four are recorded, since the two failures and the sticker are not, and the
    // quiet press makes five.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return seen.size() == 5;
    }));
    std::lock_guard lock(m);
    // The first voice note was sent without a type and reaches the handler as audio/ogg, while a
    // type that is given is passed on unchanged.
    EXPECT_EQ(seen, (std::vector<std::string>{"text namaste", "voice OggS-bytes audio/ogg",
                                              "voice mp3-bytes audio/mpeg", "button send:9 321",
                                              "button quiet 322"}));
    EXPECT_EQ(bots().answered().at(0), Json({{"callback_query_id", "cb-321"}}));
    // One reply for each case shows that neither the stranger's press nor the quiet one sent
    // anything.
    EXPECT_EQ(texts().size(), std::size(cases));
    // The fault's own text is kept in the log only.
    const auto faults = logged("telegram_error");
    // Only the internal fault is logged here. The AIError was already told in full in the chat and
    // adds no entry.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["error"], "map::at secret-detail");
}

TEST_F(TelegramTest, WithoutATokenNoLoopRunsUntilOneIsSaved) {
    CFG.set("tg_token", "");
    telegram::start();
    EXPECT_FALSE(telegram::state().thread);
    EXPECT_EQ(telegram::state().status, "off");
    CFG.set("tg_token", std::string(TelegramBots::TOKEN));
    telegram::start();
    // A second start while the loop is running must do no harm, so callers need not check first.
    telegram::start();
    EXPECT_TRUE(telegram::state().thread);
    EXPECT_TRUE(eventually([&] { return telegram::state().status == "waiting"; }));
    // Taken out again, the loop idles.
    CFG.set("tg_token", "");
    EXPECT_TRUE(eventually([&] { return telegram::state().status == "off"; }));
}

TEST_F(TelegramTest, ANewTokenIsUsedFromTheNextPollAndItsBotNameFetched) {
    telegram::start();
    ASSERT_TRUE(eventually([&] { return telegram::state().bot == TelegramBots::BOT; }));
    const size_t polls = bots().poll_offsets().size();
    // Waiting for one more poll than were counted makes sure that the change of token happens
    // while the loop is in its normal cycle, with the bot's name already known.
    ASSERT_TRUE(eventually([&] { return bots().poll_offsets().size() > polls; }));
    // A poll on the first bot is open now; the token changes as the settings route does it.
    CFG.set("tg_token", std::string(TelegramBots::OTHER_TOKEN));
    telegram::forget_bot();
    bots().send_text(STRANGER, "hello", "private", TelegramBots::OTHER_TOKEN);
    EXPECT_EQ(bots().wait_sent(1, 5, TelegramBots::OTHER_TOKEN).size(), 1u);
    EXPECT_TRUE(eventually([&] { return telegram::state().bot == TelegramBots::OTHER_BOT; }));
}

// Update ids are each bot's own: the old bot's offset sent to the new one would confirm, and so
// drop, the new bot's first updates, its PIN message among them.
TEST_F(TelegramTest, ANewBotsUpdatesAreNotTakenAsConfirmedByTheOldOffset) {
    telegram::start();
    for (const char* text : {"one", "two", "three"}) bots().send_text(STRANGER, text);
    // All three replies must be out before the offset is checked. The first bot's updates have ids
    // 1 to 3, and a poll with offset 4 confirms them.
    ASSERT_EQ(bots().wait_sent(3, 5).size(), 3u);
    ASSERT_TRUE(eventually([&] {
        const auto offsets = bots().poll_offsets();
        return !offsets.empty() && offsets.back() == Json(4);
    }));
    CFG.set("tg_token", std::string(TelegramBots::OTHER_TOKEN));
    telegram::forget_bot();
    const long long first =
        bots().send_text(STRANGER, "/start 1111", "private", TelegramBots::OTHER_TOKEN);
    // The new bot counts from 1 again, so an offset of 4 carried over from the old bot would
    // confirm this message before it was ever delivered.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(bots().wait_sent(1, 5, TelegramBots::OTHER_TOKEN).size(), 1u);
    const auto offsets = bots().poll_offsets(TelegramBots::OTHER_TOKEN);
    ASSERT_FALSE(offsets.empty());
    EXPECT_TRUE(offsets.front().is_null()) << offsets.front();
}

TEST_F(TelegramTest, OffsetsConfirmEachUpdateOnce) {
    telegram::start();
    const long long first = bots().send_text(STRANGER, "one");
    // The first reply proves that its update has already been fetched. The second message
    // therefore has to come with a later poll, and each of them moves the offset on by itself.
    ASSERT_EQ(bots().wait_sent(1, 5).size(), 1u);
    const long long second = bots().send_text(STRANGER, "two");
    ASSERT_EQ(bots().wait_sent(2, 5).size(), 2u);
    ASSERT_TRUE(eventually([&] {
        const auto offsets = bots().poll_offsets();
        return !offsets.empty() && offsets.back() == Json(second + 1);
    }));
    const auto offsets = bots().poll_offsets();
    EXPECT_TRUE(offsets.front().is_null()) << "the first poll carries no offset";
    // The offset just after the first update must appear as well as the last one, which shows that
    // the loop confirmed the updates one step at a time.
    EXPECT_NE(std::find(offsets.begin(), offsets.end(), Json(first + 1)), offsets.end());
    EXPECT_EQ(bots().sent().size(), 2u) << "no update handled twice";
}

TEST_F(TelegramTest, AHungOrFailingPollShowsTheErrorAndTheLoopGoesOn) {
    // The service holds the poll far past the client's (scaled) 65 s.
    sim_.queue("tg_getUpdates", {200, R"({"ok":true,"result":[]})", "application/json", 30});
    // Answers are served in the order they were queued, so this one meets the first poll after the
    // hung one has been given up.
    sim_.queue("tg_getUpdates", {500, "down", "text/plain"});
    telegram::start();
    ASSERT_TRUE(eventually([&] { return telegram::state().status == "error"; }));
    // Only the presence of a message is checked, because the wording of a timeout comes from the
    // transport and not from the service.
    EXPECT_FALSE(telegram::state().error.empty());
    ASSERT_TRUE(eventually([&] { return telegram::state().error == "Telegram error 500"; }));
    // The queue is empty now, so the next poll succeeds. That has to clear the error text as well
    // as the status.
    ASSERT_TRUE(eventually([&] { return telegram::state().status == "waiting"; }));
    EXPECT_EQ(telegram::state().error, "");
}

TEST_F(TelegramTest, UpdatesAreHandledInParallel) {
    link();
    std::mutex m;
    std::condition_variable both;
    int inside = 0;
    telegram::Handlers handlers;
    handlers.text = [&](const std::string& t) {
        std::unique_lock lock(m);
        // Each handler counts itself in under the lock before it waits, so whichever comes second
        // always finds 2 and wakes the first.
        ++inside;
        both.notify_all();
        // Each waits for the other: only parallel handling lets both finish at once.
        const bool met = both.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; });
        return (met ? "together " : "alone ") + t;
    };
    telegram::set_handlers(handlers);
    // Both messages are waiting before the loop starts, so they are ready for its first poll.
    bots().send_text(OWNER, "a");
    bots().send_text(OWNER, "b");
    telegram::start();
    // This wait is longer than the handlers' own 5 s. If they ran one after another, the first
    // would give up and still reply, and the test would fail on "alone" instead of on a missing
    // message.
    const auto sent = bots().wait_sent(2, 10);
    ASSERT_EQ(sent.size(), 2u);
    for (const Json& m : sent) EXPECT_TRUE(m["text"].get<std::string>().starts_with("together"));
    // Both handlers signalled under the lock; taking it orders their last use before the end.
    std::lock_guard lock(m);
}

}  // namespace
}  // namespace tamvo_test
