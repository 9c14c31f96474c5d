/*
 * Runs the AI client and the script correction against a simulated service and checks both
 * directions: the requests that go out, and the texts, errors and usage rows that come back. A
 * test queues replies in sim_, calls a brain function, then reads the recorded requests or sums a
 * table in the profile database. Queued replies are used up in order, so they must be in place
 * before the call. Tests that queue nothing rely on the simulator's own default answer. CFG
 * settings and brain::MOCK are shared state that steers the calls after they are set.
 */
#include <gtest/gtest.h>

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "brain/script.h"
#include "core/clock.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "sim_world.h"
#include "tamvo_lang/lang.h"

namespace {

using brain::CFG;
using core::Json;

class AiClient : public tamvo_test::SimWorld {
  protected:
    Json user(const std::string& text) {
        return Json::array({{{"role", "user"}, {"content", text}}});
    }
    // Sums over all rows of the table; there is no filter on the day. SUM gives NULL on an empty
    // table, which COALESCE turns into 0, but the table itself must exist or the query cannot be
    // prepared. Table and column are pasted into the SQL because names cannot be bound as
    // parameters, so pass fixed names only.
    double day_total(const char* table, const char* column) {
        core::Database db(brain::profile() / brain::DB_FILE);
        auto st = db.prepare(std::string("SELECT COALESCE(SUM(") + column + "),0) FROM " + table);
        st.step();
        return st.real(0);
    }
    // The multipart fields of a recorded speech-to-text request, in order, as name → value.
    std::vector<std::pair<std::string, std::string>> form_fields(const sim::Recorded& r) {
        const std::string type = r.header("Content-Type");
        // The 9 skips "boundary=" itself. Everything after it is taken, so the boundary has to be
        // the last parameter of the header and unquoted.
        const std::string boundary = type.substr(type.find("boundary=") + 9);
        std::vector<std::pair<std::string, std::string>> out;
        // Splitting also yields the empty piece before the first boundary and the closing "--"
        // after the last one. Neither holds a name, so the check below skips them.
        for (const auto& part : core::split(r.body, "--" + boundary)) {
            // The same six characters also end filename=", so this finds the field name only
            // because name comes before filename in the part header.
            const size_t name_at = part.find("name=\"");
            if (name_at == std::string::npos) continue;
            const size_t name_end = part.find('"', name_at + 6);
            const size_t body_at = part.find("\r\n\r\n");
            // The value starts after the 4-character blank line and ends before the 2-character
            // line break that precedes the next boundary, hence the 6. With body_at 50 and a part
            // of 58 characters, the value is 2 characters long.
            out.emplace_back(part.substr(name_at + 6, name_end - name_at - 6),
                             part.substr(body_at + 4, part.size() - body_at - 6));
        }
        return out;
    }
};

TEST_F(AiClient, ChatSendsTheBodyInOrderAndRecordsUsage) {
    sim_.queue_chat_message({{"role", "assistant"}, {"content", "Namaste"}},
                            {{"prompt_tokens", 100}, {"completion_tokens", 20}});
    const Json tools = Json::array({{{"type", "function"}, {"function", {{"name", "recall"}}}}});
    const Json answer = brain::chat(user("hi"), tools, 1200);
    EXPECT_EQ(answer["content"], "Namaste");
    const auto req = sim_.requests("chat").at(0);
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("Authorization"), "Bearer test-token");
    const Json body = Json::parse(req.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    // This order is not alphabetical, so the check also depends on Json keeping keys in the order
    // they were written.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "max_completion_tokens", "tools",
                                              "reasoning_effort"}));
    EXPECT_EQ(body["model"], "gpt-5.6-luna");
    EXPECT_EQ(body["max_completion_tokens"], 1200);
    EXPECT_EQ(day_total("usage", "calls"), 1);
    EXPECT_EQ(day_total("usage", "tin"), 100);
}

// Two chats make three requests: the first is refused and sent again without the field, and the
// second chat leaves the field out from the start. The refusal is therefore remembered beyond the
// call that met it.
TEST_F(AiClient, RejectedReasoningFieldIsDroppedOnceForTheWholeProcess) {
    const std::string rejection =
        R"({"error": {"message": "Unsupported parameter: 'reasoning_effort'"}})";
    sim_.queue("chat", {400, rejection});
    sim_.queue_chat_message({{"role", "assistant"}, {"content", "ok"}});
    sim_.queue_chat_message({{"role", "assistant"}, {"content", "again"}});
    EXPECT_EQ(brain::chat(user("a"))["content"], "ok");
    EXPECT_EQ(brain::chat(user("b"))["content"], "again");
    const auto requests = sim_.requests("chat");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(Json::parse(requests[0].body).contains("reasoning_effort"));
    EXPECT_FALSE(Json::parse(requests[1].body).contains("reasoning_effort"));
    EXPECT_FALSE(Json::parse(requests[2].body).contains("reasoning_effort"));
}

// The retry happens at most once per call, so two refusals end in an error after exactly two
// requests. The service's own error.message does not reach the user, who gets the general status
// text.
TEST_F(AiClient, ASecondRejectionIsAnErrorNotALoop) {
    const std::string rejection = R"({"error": {"message": "bad reasoning_effort"}})";
    sim_.queue("chat", {400, rejection});
    sim_.queue("chat", {400, rejection});
    try {
        brain::chat(user("a"));
        FAIL();
    } catch (const core::AIError& e) {
        EXPECT_STREQ(e.what(), "Tamvo could not answer right now (error 400). Please try again.");
    }
    EXPECT_EQ(sim_.requests("chat").size(), 2u);
}

TEST_F(AiClient, BrokenAnswersAndSilenceSayTheServerCouldNotBeReached) {
    const std::string unreachable = "Could not reach the Tamvo server. Please check the internet.";
    core::set_time_scale(0.01);  // the 90-second limit becomes 0.9 s
    // All four replies have status 200, so the status alone cannot decide success. The first three
    // fail on their shape: no JSON, no choice, and a message that is a string instead of an
    // object. The last is well formed and fails only because its 3-second delay exceeds the 0.9 s
    // limit.
    const std::vector<sim::Scripted> answers = {
        {200, "this is not json"},
        {200, R"({"choices": []})"},
        {200, R"({"choices": [{"message": "text"}]})"},
        {200, R"({"choices": [{"message": {"content": "late"}}]})", "application/json", 3.0},
    };
    for (const auto& a : answers) {
        sim_.queue("chat", a);
        try {
            brain::chat(user("x"));
            // ADD_FAILURE lets the loop go on to the remaining replies, where FAIL would leave the
            // test.
            ADD_FAILURE() << a.body;
        } catch (const core::AIError& e) {
            EXPECT_EQ(e.what(), unreachable) << a.body;
        }
    }
    EXPECT_EQ(day_total("usage", "calls"), 0);  // usage only for answers that arrived whole
}

TEST_F(AiClient, NoCredentialMeansNotConnected) {
    // A key made only of spaces counts as no key.
    brain::set_ai_key("  ");
    // The inner catch checks the wording and rethrows, so EXPECT_THROW can still check the type
    // and also fails when nothing is thrown at all.
    EXPECT_THROW(
        {
            try {
                brain::chat(user("x"));
            } catch (const core::AIError& e) {
                EXPECT_STREQ(e.what(),
                             "Tamvo is not connected yet. Please sign in with your "
                             "ZARN account (Account).");
                throw;
            }
        },
        core::AIError);
    EXPECT_THROW(brain::transcribe("abc"), core::AIError);
    // Both calls must give up before anything is sent.
    EXPECT_TRUE(sim_.requests().empty());
}

TEST(AiErrorText, ServiceMessagesWinOverStatusTexts) {
    struct Case {
        int code;
        std::string body;
        std::string text;
    };
    // The detail field may be an object with a message, a string that itself holds such JSON, or
    // plain text. A string that looks like JSON but does not parse is shown as it stands, as in
    // the 503 case. An empty detail or message, a body that is not JSON, or a 401 with only
    // error.message falls back to the text for the status code.
    const std::vector<Case> cases = {
        {402, R"({"detail": {"message": "Wallet empty"}})", "Wallet empty"},
        {400, R"({"detail": "{\"message\": \"Nested message\"}"})", "Nested message"},
        {403, R"({"detail": "Blocked by the team"})", "Blocked by the team"},
        {401, R"({"error": {"message": "Incorrect API key"}})",
         "Your ZARN sign-in has expired. Please sign in again (Account)."},
        {402, "<html>", "Your ZARN wallet balance is low. Please recharge your wallet."},
        {429, R"({"detail": ""})", "Tamvo is busy right now. Please try again in a moment."},
        {500, R"({"detail": {"message": ""}})",
         "Tamvo could not answer right now (error 500). Please try again."},
        {503, R"({"detail": "{broken"})", "{broken"},
    };
    for (const auto& c : cases) EXPECT_EQ(brain::ai_error_text(c.code, c.body), c.text) << c.body;
}

TEST_F(AiClient, SpeechFormCarriesItsFieldsInOrder) {
    struct Case {
        std::string lang;
        std::string mime;
        std::vector<std::string> names;
        // Empty means the form must have no language field, as for "or".
        std::string language;
        // A raw piece of the request body, closing quote included. The first case runs on into the
        // part's Content-Type line to prove that the codecs parameter was dropped.
        std::string filename;
    };
    // An empty lang is sent as "en", and only the two "en" cases carry a prompt. An unknown type
    // falls back to the webm file name.
    const std::vector<Case> cases = {
        {"",
         "audio/webm;codecs=opus",
         {"model", "language", "prompt", "file"},
         "en",
         "speech.webm\"\r\nContent-Type: audio/webm\r\n"},
        {"hi", "audio/ogg", {"model", "language", "file"}, "hi", "speech.ogg\""},
        {"or", "audio/x-m4a", {"model", "file"}, "", "speech.m4a\""},
        {"en", "video/unknown", {"model", "language", "prompt", "file"}, "en", "speech.webm\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang + " " + c.mime);
        // Clearing the record makes request 0 belong to the current case.
        sim_.clear();
        CFG.set("lang", c.lang);
        brain::transcribe(std::string(12000, 'a'), c.mime);
        const auto req = sim_.requests("transcriptions").at(0);
        EXPECT_TRUE(req.header("Content-Type").starts_with("multipart/form-data; boundary="));
        const auto fields = form_fields(req);
        std::vector<std::string> names;
        for (const auto& [n, v] : fields) names.push_back(n);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(fields[0].second, "gpt-4o-mini-transcribe");
        // When present, language comes right after model; without it, index 1 would be the file.
        if (!c.language.empty()) {
            EXPECT_EQ(fields[1].second, c.language);
        }
        EXPECT_NE(req.body.find("filename=\"" + c.filename), std::string::npos) << req.body;
        EXPECT_EQ(fields.back().second, std::string(12000, 'a'));
    }
    const std::string boundary =
        core::split(sim_.requests("transcriptions")[0].header("Content-Type"), "boundary=")[1];
    // The HTTP library writes a boundary long enough never to occur in the audio by chance.
    EXPECT_GE(boundary.size(), 32u);
}

// 12000 bytes count as 3 seconds, which is 4000 bytes per second. At that rate 1000 bytes would be
// 0.25 s, yet they add a full second, so the total becomes 4.
TEST_F(AiClient, SpeechSecondsAreEstimatedFromTheRecording) {
    brain::transcribe(std::string(12000, 'x'));
    EXPECT_DOUBLE_EQ(day_total("stt", "sec"), 3.0);
    brain::transcribe(std::string(1000, 'x'));
    EXPECT_DOUBLE_EQ(day_total("stt", "sec"), 4.0);
}

// The upper-case MODEL shows that the match on the error text ignores case. The fallback is stored
// in CFG, so the next call starts with whisper-1, and its failure is final: two requests for the
// first call plus one for the second.
TEST_F(AiClient, RejectedSpeechModelFallsBackOnce) {
    sim_.queue("transcriptions", {400, R"({"error": {"message": "Unknown MODEL"}})"});
    sim_.queue("transcriptions", {200, R"({"text": "  namaste  "})"});
    EXPECT_EQ(brain::transcribe("abc"), "namaste");
    EXPECT_EQ(CFG.str("stt_model"), "whisper-1");
    sim_.queue("transcriptions", {404, R"({"error": {"message": "model whisper-1 missing"}})"});
    try {
        brain::transcribe("abc");
        FAIL();
    } catch (const core::AIError& e) {
        EXPECT_EQ(std::string(e.what()),
                  R"(Speech service error 404: {"error": {"message": "model whisper-1 missing"}})");
    }
    EXPECT_EQ(sim_.requests("transcriptions").size(), 3u);
}

// The letter takes three bytes in UTF-8, so a cut at 1500 bytes would leave only 500 letters. The
// recorded usage is the length after the cut, not the 2000 letters passed in.
TEST_F(AiClient, SpeechOutputIsCutAndCountedByCharacters) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "\u0930";
    const std::string mp3 = brain::tts("  " + text + "  ");
    EXPECT_FALSE(mp3.empty());
    const Json body = Json::parse(sim_.requests("speech").at(0).body);
    EXPECT_EQ(core::length(body["input"].get<std::string>()), 1500u);
    EXPECT_EQ(body["instructions"], brain::TTS_STYLE);
    EXPECT_EQ(body["response_format"], "mp3");
    EXPECT_DOUBLE_EQ(day_total("tts", "chars"), 1500);
}

TEST_F(AiClient, RejectedVoiceFallsBackToCoralOnce) {
    sim_.queue("speech", {400, R"({"error": {"message": "Invalid voice"}})"});
    brain::tts("hello");
    const auto requests = sim_.requests("speech");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Json::parse(requests[1].body)["voice"], "coral");
    sim_.queue("speech", {400, R"({"error": {"message": "Invalid voice"}})"});
    EXPECT_THROW(brain::tts("hello"), core::AIError);
    // Two requests from the first call and one from the second, which fails without another retry.
    EXPECT_EQ(sim_.requests("speech").size(), 3u);
}

TEST_F(AiClient, MockModeAnswersWithoutAnyService) {
    brain::MOCK = true;
    const Json tools =
        Json::array({{{"type", "function"}, {"function", {{"name", "web_search"}}}}});
    // The tool call needs both the word, in either case, and web_search among the offered tools.
    // Without tools the same word only gives the echo answer below.
    const Json call = brain::chat(user("please SEARCH the web"), tools);
    EXPECT_EQ(call["tool_calls"][0]["function"]["name"], "web_search");
    EXPECT_EQ(call["tool_calls"][0]["function"]["arguments"], R"({"query":"Zarnvid"})");
    EXPECT_EQ(call["tool_calls"][0]["id"].get<std::string>().size(), 7u);
    EXPECT_EQ(brain::chat(user("search, but no tools offered"))["content"],
              "At your service, sir. You said: search, but no tools offered");
    EXPECT_EQ(brain::chat(user("aap kaise ho"))["content"],
              "Ji sir, main theek hoon. Bataiye kya karna hai?");
    // A tool result as the last message is answered with its first 120 characters, so 80 of the
    // 200 are lost.
    const Json tool_result = Json::array({{{"role", "tool"}, {"content", std::string(200, 'r')}}});
    EXPECT_EQ(brain::chat(tool_result)["content"], "Done, sir. " + std::string(120, 'r'));
    EXPECT_EQ(brain::transcribe("abc"), "mock transcript");
    EXPECT_THROW(brain::tts("hi"), core::AIError);
    EXPECT_TRUE(sim_.requests().empty());
}

// --- script correction ---

class Script : public tamvo_test::SimWorld {};

const std::string DEVA = "\u0928\u092e\u0938\u094d\u0924\u0947";  // namaste in Devanagari
const std::string URDU = "\u0622\u067e";
const std::string BENG = "\u09a8\u09ae\u09b8\u09cd\u0995\u09be\u09b0";

TEST_F(Script, RewritesOnlyWhenAWrongScriptIsReallyThere) {
    struct Case {
        std::string lang, who, text, rewrite;
        // Whether romanize is expected to send a chat request at all.
        bool asks;
        std::string out;
    };
    // The speaker changes the rule: Bengali text with one Devanagari letter is rewritten for
    // "tamvo" but left alone for "you". A rewrite is accepted only if it is not empty and is
    // itself free of the wrong script; otherwise the original text comes back.
    const std::vector<Case> cases = {
        {"", "tamvo", "Aap " + DEVA, "Aap namaste", true, "Aap namaste"},
        {"", "tamvo", "plain roman", "", false, "plain roman"},
        {"bn", "tamvo", BENG + " \u0915", BENG, true, BENG},
        {"bn", "you", BENG + " \u0915", "", false, BENG + " \u0915"},
        {"hi", "you", URDU, DEVA, true, DEVA},
        {"ur", "you", URDU, "", false, URDU},
        {"", "tamvo", DEVA, "", true, DEVA},                  // empty rewrite: unchanged
        {"hinglish", "tamvo", DEVA, DEVA + "!", true, DEVA},  // still wrong: unchanged
        {"bn", "tamvo", "\u0915", "\u0916", true, "\u0915"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang + "/" + c.who + ": " + c.text);
        sim_.clear();
        CFG.set("lang", c.lang);
        // A reply is queued only where a request is expected, and the count below catches a
        // needless one.
        if (c.asks) sim_.queue_chat_message({{"role", "assistant"}, {"content", c.rewrite}});
        EXPECT_EQ(brain::romanize(c.text, c.who), c.out);
        EXPECT_EQ(sim_.requests("chat").size(), c.asks ? 1u : 0u);
    }
}

TEST_F(Script, RewriteRequestCarriesTheInstructionAndLimit) {
    CFG.set("lang", "ta");
    sim_.queue_chat_message({{"role", "assistant"}, {"content", "\u0ba8"}});
    // A Devanagari letter is wrong under "ta", so this single letter is enough to trigger the
    // request.
    brain::romanize("\u0928");
    const Json body = chat_request(0);
    EXPECT_EQ(body["messages"][0]["content"], tamvo_lang::script_instruction("ta"));
    EXPECT_EQ(body["messages"][1]["content"], "\u0928");
    EXPECT_EQ(body["max_completion_tokens"], 500);
    EXPECT_FALSE(body.contains("tools"));
}

// Correction is optional, so a service error must not reach the caller. The final count of 1 shows
// that the 500 was not retried and that mock mode sent nothing.
TEST_F(Script, FailuresAndMockModeLeaveTheTextAlone) {
    sim_.queue("chat", {500, "boom"});
    EXPECT_EQ(brain::romanize(DEVA), DEVA);
    brain::MOCK = true;
    EXPECT_EQ(brain::romanize(DEVA), DEVA);
    EXPECT_EQ(sim_.requests("chat").size(), 1u);
}

}  // namespace
