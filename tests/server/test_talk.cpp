// The conversation and voice routes, and the program's own controls, over real HTTP with the
// simulator as the AI service.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/memory.h"
#include "brain/tool_context.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/text.h"
#include "hud_fixture.h"
#include "server/mic.h"

namespace {

using brain::CFG;
using core::Json;
using tamvo_test::logged;
using tamvo_test::Reply;

// Drives the conversation, voice, microphone, memory and quit routes through real sockets and
// follows a request to up to three places: the HTTP reply, the request the simulator received and
// the line written to the log. A test that needs a particular answer from the AI service queues it
// in the simulator before calling the route. JSON calls go through the fixture's client.
// Recordings go through audio_post as hand-written HTTP, so that their headers can be wrong or
// absent, and status_of and body_of then take the raw answer apart.
class Talk : public tamvo_test::HudTest {
  protected:
    // A raw audio POST; no Content-Type header when type is empty.
    std::string audio_post(const std::string& audio, const std::string& type,
                           const std::string& declared_length) {
        // The declared length is sent as given and not compared with the audio, so a caller who
        // wants the recording accepted must pass its real size. Host carries the port because a
        // bare "localhost" is refused with 403 before any route runs.
        std::string request =
            "POST /api/stt HTTP/1.1\r\nHost: localhost:" + std::to_string(hud_.port()) + "\r\n";
        if (!type.empty()) request += "Content-Type: " + type + "\r\n";
        if (!declared_length.empty()) request += "Content-Length: " + declared_length + "\r\n";
        // Each header brings its own line end, so this one more CRLF closes the head, whichever
        // optional headers were left out.
        return raw(request + "\r\n" + audio);
    }
    // In "HTTP/1.1 200 OK" the first nine characters are the version and a space, so the code is
    // at positions 9 to 11. An empty or cut-off answer gives 0, which fails the caller's
    // comparison without throwing from substr.
    static int status_of(const std::string& response) {
        return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
    }
    // The body starts four characters after the start of the first blank line. An answer without
    // one, or with a body that is not JSON, gives a null value, which equals none of the objects
    // the tests expect.
    static Json body_of(const std::string& response) {
        const size_t start = response.find("\r\n\r\n");
        if (start == std::string::npos) return Json();
        return core::parse_json(response.substr(start + 4)).value_or(Json());
    }
};

TEST_F(Talk, AskPassesTheFirst2000CharactersAndTheDevice) {
    struct Case {
        bool from_phone;
        const char* device;
    };
    for (const Case& c : {Case{false, "pc"}, Case{true, "phone"}}) {
        SCOPED_TRACE(c.device);
        // chat_request(0) below reads the first recorded request, so the one from the round before
        // must be gone.
        sim_.clear();
        sim_.queue_chat_message({{"role", "assistant"}, {"content", "Ji sir."}});
        std::string text;
        for (int i = 0; i < 5000; ++i) text += "é";
        Reply r = post("/api/ask", Json{{"text", text}},
                       c.from_phone ? phone_with_session() : httplib::Headers{});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json["reply"], "Ji sir.");
        Json messages = chat_request(0)["messages"];
        // The expected text is made by core::cut itself, so this ties the route to that function
        // with a limit of 2000 and not to a byte count: "é" takes two bytes in UTF-8.
        EXPECT_EQ(messages.back()["content"], core::cut(text, 2000));
        EXPECT_EQ(logged("ask").back()["device"], c.device);
    }
}

TEST_F(Talk, TheConversationComesBackForAReloadedPage) {
    EXPECT_EQ(get("/api/conversation").json,
              (Json{{"turns", Json::array()}, {"pending", Json::array()}}));
    sim_.queue_chat_message({{"role", "assistant"}, {"content", "Ji sir, **haan**."}});
    EXPECT_EQ(post("/api/ask", Json{{"text", "kya aap ho"}}).status, 200);
    // The asterisks stay in the stored reply, and the user's turn stands before its answer. The PC
    // and the signed-in phone are both compared with this one value, because they share a
    // conversation.
    const Json expected = {
        {"turns", Json::array({{{"role", "user"}, {"text", "kya aap ho"}},
                               {{"role", "assistant"}, {"text", "Ji sir, **haan**."}}})},
        {"pending", Json::array()}};
    EXPECT_EQ(get("/api/conversation").json, expected);
    EXPECT_EQ(get("/api/conversation", phone_with_session()).json, expected);
    EXPECT_EQ(get("/api/conversation", phone()).status, 401);  // the phone needs the PIN first
}

// The page cannot learn of this failure from the HTTP status. It has to look at the error field,
// while the reply is a sentence it can show as it is, with the service's 503 inside.
TEST_F(Talk, AskAnswers200EvenWhenTheServiceFails) {
    sim_.queue("chat", {503, "down"});
    Reply r = post("/api/ask", Json{{"text", "hello"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json,
              Json({{"reply", "Tamvo could not answer right now (error 503). Please try again."},
                    {"actions", Json::array()},
                    {"error", true}}));
}

TEST_F(Talk, SttRefusesMissingOrOversizedRecordingsWithoutReadingThem) {
    struct Case {
        const char* name;
        std::string declared_length;  // empty: no Content-Length header
        // Rows that leave this out get the common message. Only the negative length has its own,
        // since it is refused as an invalid header and not as a missing or too long recording.
        std::string error = "No audio, or the recording is too long.";
    };
    for (const Case& c :
         std::vector<Case>{{"no length", ""},
                           {"zero", "0"},
                           {"negative", "-5", "The request's Content-Length is not valid."},
                           {"one byte over the cap", "15000001"}}) {
        SCOPED_TRACE(c.name);
        // Nothing follows the headers: a server that waited for the body would only answer
        // after its read time-out.
        const auto started = std::chrono::steady_clock::now();
        const std::string response = audio_post("", "audio/webm", c.declared_length);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        EXPECT_EQ(status_of(response), 400) << response;
        EXPECT_EQ(body_of(response), Json({{"error", c.error}}));
    }
    // A refused recording must not cost a call to the speech service either.
    EXPECT_TRUE(sim_.requests("transcriptions").empty());
}

TEST_F(Talk, SttTranscribesTheRecordingWithItsType) {
    const std::string audio = "OggS\x00\x02 recorded speech";
    struct Case {
        std::string type;
        std::string sent_type;
    };
    // The first row shows that the codecs parameter is dropped before the type is passed on, the
    // second that a recording without a type is sent as audio/webm.
    for (const Case& c :
         std::vector<Case>{{"audio/ogg; codecs=opus", "audio/ogg"}, {"", "audio/webm"}}) {
        SCOPED_TRACE(c.sent_type);
        sim_.clear();
        const std::string response = audio_post(audio, c.type, std::to_string(audio.size()));
        EXPECT_EQ(status_of(response), 200) << response;
        EXPECT_EQ(body_of(response), Json({{"text", "hello from the simulator"}}));
        const auto requests = sim_.requests("transcriptions");
        ASSERT_EQ(requests.size(), 1u);
        const auto parts = sim::form_parts(requests[0].header("Content-Type"), requests[0].body);
        ASSERT_TRUE(parts);
        // Without this flag a form that had no "file" part would skip both checks in the loop and
        // the test would still pass.
        bool found = false;
        for (const auto& part : *parts) {
            if (part.name != "file") continue;
            found = true;
            EXPECT_EQ(part.data, audio);
            EXPECT_EQ(part.content_type, c.sent_type);
        }
        EXPECT_TRUE(found);
        Json line = logged("stt").back();
        EXPECT_EQ(line["bytes"], audio.size());
        EXPECT_EQ(line["text"], "hello from the simulator");
    }
}

TEST_F(Talk, AiFailuresAnswer502WithTheirTextAndAreLogged) {
    // The service answers at once; unscaled time-outs keep a slow machine from timing out first.
    core::set_time_scale(1);
    struct Case {
        const char* path;
        const char* endpoint;
        std::string body;
        const char* text;
        const char* kind;
    };
    // Each row pairs the HUD's path with the simulator's name for the service call behind it. The
    // expected text joins a prefix for that service, the status 503 and the body "down".
    const std::vector<Case> cases = {
        {"/api/tts", "speech", R"({"text": "Namaste"})", "Voice service error 503: down",
         "tts_error"},
        {"/api/rt/session", "client_secrets", "{}", "Live voice error 503: down", "live_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        sim_.queue(c.endpoint, {503, "down", "text/plain"});
        Reply r = send("POST", c.path, c.body);
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.json, Json({{"error", c.text}}));
        // ASSERT ends the test when nothing was logged, before the next line reads entry 0.
        ASSERT_EQ(logged(c.kind).size(), 1u);
        EXPECT_EQ(logged(c.kind)[0]["error"], c.text);
    }

    // Speech recognition stands outside the table because it takes audio, not JSON. "RIFF" is four
    // bytes, which matches the declared length of 4.
    sim_.queue("transcriptions", {503, "down", "text/plain"});
    const std::string response = audio_post("RIFF", "audio/wav", "4");
    EXPECT_EQ(status_of(response), 502);
    EXPECT_EQ(body_of(response), Json({{"error", "Speech service error 503: down"}}));
    EXPECT_EQ(logged("stt_error").at(0)["error"], "Speech service error 503: down");
    // A failure leaves an stt_error line alone, with no stt line that would pass for a transcript.
    EXPECT_TRUE(logged("stt").empty());
}

TEST_F(Talk, TtsSpeaksUnlessSpeechIsOff) {
    Reply r = post("/api/tts", Json{{"text", "Namaste sir"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(r.body.substr(0, 2), "\xFF\xFB");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");

    CFG.set("tts_on", false);
    Reply off = post("/api/tts", Json{{"text", "Namaste sir"}});
    EXPECT_EQ(off.status, 409);
    EXPECT_EQ(off.json, Json({{"error", "off"}}));
    // The one request is from the first call: with speech off the route answers 409 without asking
    // the service.
    EXPECT_EQ(sim_.requests("speech").size(), 1u);
}

TEST_F(Talk, LiveSessionGivesTheKeyForTheDevice) {
    Reply r = post("/api/rt/session", Json::object(), phone_with_session());
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(core::str_or(r.json, "value").starts_with("ek_sim_")) << r.body;
    EXPECT_EQ(logged("live_start").at(0)["device"], "phone");
    EXPECT_EQ(logged("live_start").at(0)["model"], r.json["model"]);
}

TEST_F(Talk, LiveToolCallsRunMarkedAsLive) {
    // The tool runs while the server handles the request and the test reads the result on its own
    // thread, so both take this lock around seen.
    std::mutex seen_mutex;
    Json seen;
    brain::bind_tool("remember", [&](const Json& args) {
        std::lock_guard lock(seen_mutex);
        seen = {{"live", brain::TL().live}, {"heard", brain::TL().heard}, {"args", args}};
        // Longer than both limits checked below: the caller gets the first 8000 characters, the
        // log keeps 1200.
        return std::string(9000, 'r');
    });
    const std::string heard(500, 'h');
    // The arguments come as JSON text. The tool receives them parsed, while the log keeps the text
    // as it was sent.
    const std::string args = R"({"fact": "He likes masala chai"})";
    Reply r =
        post("/api/rt/tool", Json{{"name", "remember"}, {"arguments", args}, {"heard", heard}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["output"], std::string(8000, 'r'));
    {
        // The block releases the lock before the next post. If it were still held, the tool would
        // wait for the lock while the test waited for the tool's answer.
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen["live"], true);
        EXPECT_EQ(seen["heard"], std::string(400, 'h'));
        EXPECT_EQ(seen["args"], Json({{"fact", "He likes masala chai"}}));
    }
    // The time cannot be known beforehand, so it is copied from the entry itself. Comparing the
    // whole object still catches a missing, extra or changed field.
    EXPECT_EQ(logged("tool").at(0), Json({{"at", logged("tool").at(0)["at"]},
                                          {"kind", "tool"},
                                          {"tool", "remember"},
                                          {"args", args},
                                          {"result", std::string(1200, 'r')},
                                          {"device", "live"}}));

    struct Case {
        Json request;
        Json output;
    };
    // An unknown tool is reported as ordinary output. The second row gives the arguments as an
    // object instead of text and leaves out "heard", which the tool then sees as an empty string.
    const std::vector<Case> cases = {
        {{{"name", "fly_to_moon"}}, "Unknown tool fly_to_moon."},
        {{{"name", "remember"}, {"arguments", {{"fact", "as an object"}}}}, std::string(8000, 'r')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        EXPECT_EQ(post("/api/rt/tool", c.request).json, Json({{"output", c.output}}));
    }
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen["args"], Json({{"fact", "as an object"}}));
    EXPECT_EQ(seen["heard"], "");
}

TEST_F(Talk, LiveLogStoresTheLinesAndPricesOnlyAGivenUsage) {
    Json usage = {{"input_token_details", {{"audio_tokens", 1000}}},
                  {"output_token_details", {{"audio_tokens", 500}}}};
    struct Case {
        const char* name;
        Json request;
        bool priced;
    };
    const std::vector<Case> cases = {
        {"without usage", {{"you", " kal ka mausam? "}, {"tamvo", "Kal dhoop rahegi."}}, false},
        {"with usage", {{"usage", usage}, {"you", "aur parso?"}, {"tamvo", "Baarish."}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The day's cost is a running total, so each round compares it before and after its own
        // call. Only a rise is checked, not the amount.
        const double before = core::num_or(brain::cost("today"), "usd", 0);
        Reply r = post("/api/rt/log", c.request);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json["you"], core::trim(core::str_or(c.request, "you")));
        EXPECT_EQ(r.json["tamvo"], c.request["tamvo"]);
        const double after = core::num_or(brain::cost("today"), "usd", 0);
        EXPECT_EQ(after > before, c.priced);
        // The two newest messages are this turn's question and answer, so index 1 is the answer.
        const auto history = brain::history(2);
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[1]["content"], c.request["tamvo"]);
    }
}

TEST_F(Talk, MicAnswersWhatTheArbiterSays) {
    server::PORT = hud_.port();
    Reply r = post("/api/mic", Json::object());
    EXPECT_EQ(r.status, 200);
    // An empty body must give the same answer as peeking at the arbiter directly.
    EXPECT_EQ(r.json, server::mic_arbiter("peek", true));
}

TEST_F(Talk, ForgetRemovesMatchingFacts) {
    brain::remember("He likes masala chai");
    brain::remember("His sister lives in Pune");
    // "chai" occurs in one of the two facts, so the count is 1 and the other fact stays.
    Reply r = post("/api/forget", Json{{"text", "chai"}});
    EXPECT_EQ(r.json, Json({{"ok", true}, {"msg", "Forgot 1 item(s)."}}));
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"His sister lives in Pune"});
}

TEST_F(Talk, QuitAnswersThenEndsTheProcess) {
    // A forked child would share this process's listener, so the child starts its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    core::set_time_scale(1);  // the real half second between the answer and the end
    // The exit code tells what happened: 0 is the quit itself, 3 a wrong answer, and 4 a process
    // still running ten seconds after the answer.
    EXPECT_EXIT(
        {
            Reply r = post("/api/quit", Json::object());
            if (r.json != Json({{"ok", true}})) std::_Exit(3);
            core::sleep_for(10);
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
