/*
 * Checks the simulator that answers in place of the chat, speech, transcription and realtime
 * services, by sending it HTTP requests and comparing what returns. SimTest starts a simulator and
 * a signed-in client for a test; post() sends a body, while chat() also unwraps the first choice
 * and keeps the full answer in last_answer_. Queued answers go before the built-in ones, but only
 * for requests that pass validation, and requests are recorded as they arrive. The FormParts tests
 * call the form parser directly, and the Program tests run the built executable as a child
 * process.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/regex.h"
#include "core/text.h"
#include "platform/process.h"
#include "sim/sim.h"
#include "world.h"

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system's time during a test cannot bend a measured
// wait.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits up to five seconds for something another thread brings about.
template <class Condition>
bool eventually(Condition condition) {
    const auto start = Clock::now();
    // The condition is tried before the time is looked at, so one that already holds returns at
    // once. It runs on the calling thread, over and over, and should therefore only look and
    // change nothing.
    while (!condition()) {
        if (seconds_since(start) > 5) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The entries differ only in their name and keep the order given, so a test controls which tool is
// offered first.
Json tools(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const auto& name : names)
        out.push_back({{"type", "function"},
                       {"function", {{"name", name}, {"parameters", {{"type", "object"}}}}}});
    return out;
}

// With offered left null the request has no "tools" key at all, which is not the same as an empty
// list. The model name comes back in the answer, where a later test looks for it.
Json chat_body(const Json& messages, const Json& offered = nullptr) {
    Json body = {{"model", "gpt-test"}, {"messages", messages}};
    if (!offered.is_null()) body["tools"] = offered;
    return body;
}

// content may be a plain string or an array of text and image parts, as both are valid in a chat
// message.
Json user_says(const Json& content) {
    return Json::array({{{"role", "system"}, {"content", "You are Tamvo."}},
                        {{"role", "user"}, {"content", content}}});
}

// The form the assistant sends for speech-to-text, byte for byte.
const std::string BOUNDARY = "0123456789abcdef0123456789abcdef";
// The audio is put in raw, without any encoding, so it must not contain the full delimiter line.
// The model part comes first and the file part second, and one test cuts the form at a fixed
// length and relies on that order.
std::string speech_form(const std::string& audio) {
    return "--" + BOUNDARY +
           "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-4o-mini-transcribe\r\n"
           "--" +
           BOUNDARY +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.webm\"\r\n"
           "Content-Type: audio/webm\r\n\r\n" +
           audio + "\r\n--" + BOUNDARY + "--\r\n";
}
// This is built from BOUNDARY and must stay below it, because globals in one file are initialised
// in the order they are written.
const std::string FORM_TYPE = "multipart/form-data; boundary=" + BOUNDARY;

// An offer as Chromium makes it for a voice call with a data channel, and a video section
// (mid 2) the voice service refuses.
const std::string BROWSER_OFFER =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS mic\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\nc=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Xk9q\r\na=ice-pwd:d3vP0a4sN8m1QfR7tYb2LcZe\r\n"
    "a=ice-options:trickle\r\na=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99\r\na=setup:actpass\r\na=mid:0\r\na=sendrecv\r\na=msid:mic track\r\na=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\na=rtpmap:13 CN/8000\r\na=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\na=ssrc:1001 cname:abc\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xk9q\r\na=ice-pwd:d3vP0a4sN8m1QfR7tYb2LcZe\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99\r\na=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:2\r\n"
    "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n";

// A new simulator is started for every test of this fixture, so queued answers and recorded
// requests cannot pass from one test to another.
class SimTest : public ::testing::Test {
  protected:
    // The key is an account token, so the gateway's paths under /api/oai take it too.
    SimTest() : client_(sim_.url()), key_(sim_.accounts().sign_in()) {
        client_.set_bearer_token_auth(key_);
        // The read timeout is 30 seconds, far above the two-second delays that the fixture's tests
        // ask for.
        client_.set_read_timeout(30, 0);
    }

    httplib::Result post(const std::string& path, const std::string& body,
                         const std::string& type = "application/json") {
        return client_.Post(path, body, type);
    }
    // The first choice's message of a chat answer.
    Json chat(const Json& body) {
        // The body is sent through the plain post(), so a chat request passes the same checks and
        // is recorded like any other.
        const auto res = post("/v1/chat/completions", core::dump(body));
        EXPECT_TRUE(res && res->status == 200);
        // The check above does not stop the function, so a request without an answer has to leave
        // here before res is dereferenced.
        if (!res) return Json();
        Json answer = core::parse_object(res->body).value_or(Json());
        // Kept before the lookup below, because indexing a non-const Json adds the keys it does
        // not find. Tests that check for an absent key need the answer as it arrived.
        last_answer_ = answer;
        return answer["choices"][0]["message"];
    }

    // The order of the members matters: client_ and key_ are initialised from sim_, so it must be
    // declared before them. They are destroyed in reverse, so the simulator outlives its client.
    sim::Simulator sim_;
    httplib::Client client_;
    std::string key_;
    Json last_answer_;
};

// Answers are queued per endpoint, and both path prefixes draw from the same chat queue. Status,
// body and type go out exactly as scripted, even when the body is broken JSON.
TEST_F(SimTest, ScriptedAnswersAreServedInOrderPerEndpoint) {
    sim_.queue("chat", {200, R"({"first":1})"});
    sim_.queue("chat", {503, R"({"detail":"overloaded"})"});
    sim_.queue("chat", {200, "{not json", "text/plain"});
    sim_.queue("speech", {402, "pay", "text/plain"});

    const std::string chat_req = core::dump(chat_body(user_says("hi")));
    const std::string speech_req = R"({"model":"m","voice":"v","input":"hello"})";
    struct Step {
        std::string path, body;
        int status;
        std::string answer, type;
    };
    // Speech is asked first though it was queued last, which shows that the queues do not wait for
    // one another. The chat rows then take their three answers in the order queued, under mixed
    // prefixes.
    const std::vector<Step> steps = {
        {"/v1/audio/speech", speech_req, 402, "pay", "text/plain"},
        {"/api/oai/v1/chat/completions", chat_req, 200, R"({"first":1})", "application/json"},
        {"/v1/chat/completions", chat_req, 503, R"({"detail":"overloaded"})", "application/json"},
        {"/v1/chat/completions", chat_req, 200, "{not json", "text/plain"},
    };
    // The steps must run in this order, since each request uses up the answer at the front of its
    // queue.
    for (const auto& step : steps) {
        const auto res = post(step.path, step.body);
        ASSERT_TRUE(res) << step.answer;
        EXPECT_EQ(res->status, step.status);
        EXPECT_EQ(res->body, step.answer);
        EXPECT_EQ(res->get_header_value("Content-Type"), step.type);
    }
    // Both queues are used up: the built-in answers take over.
    EXPECT_EQ(chat(chat_body(user_says("hi")))["role"], "assistant");
    // The built-in speech answer is told from the scripted one by its type, audio/mpeg in place of
    // text/plain.
    const auto speech = post("/v1/audio/speech", speech_req);
    ASSERT_TRUE(speech);
    EXPECT_EQ(speech->get_header_value("Content-Type"), "audio/mpeg");
}

// Records must hold the bytes as sent and the path as asked, with the prefix left on, so that
// other tests can check what a client really sent.
TEST_F(SimTest, RecordsEveryRequestAsSentUnderBothPrefixes) {
    client_.set_default_headers({{"X-Probe", "one"}});
    // The length is given because the text starts with a NUL, where a plain literal would end. The
    // bytes also hold a CR LF, two dashes and the boundary's first two digits, so a careless
    // search for the delimiter would cut them short.
    const std::string audio("\x00\x01\r\n--01\xff", 9);
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"/v1/chat/completions", R"({"model":"a","messages":[]})"},
        {"/api/oai/v1/chat/completions", R"({"model":"b","messages":[]})"},
    };
    for (const auto& [path, body] : sent) ASSERT_TRUE(post(path, body));
    ASSERT_TRUE(post("/api/oai/v1/audio/transcriptions", speech_form(audio), FORM_TYPE));
    ASSERT_TRUE(client_.Get("/health"));
    // A path that does not exist answers 404 and is recorded all the same, under the endpoint name
    // "unknown".
    const auto lost = post("/v1/nowhere", "x", "text/plain");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->status, 404);

    const auto chats = sim_.requests("chat");
    // The loop below indexes sent with the same i, so a different number of records has to stop
    // the test here.
    ASSERT_EQ(chats.size(), 2u);
    for (size_t i = 0; i < chats.size(); ++i) {
        EXPECT_EQ(chats[i].method, "POST");
        EXPECT_EQ(chats[i].path, sent[i].first);
        EXPECT_EQ(chats[i].body, sent[i].second);
        EXPECT_EQ(chats[i].header("x-probe"), "one");
        // Header lookups ignore case, and a header that was not sent reads as an empty string.
        EXPECT_EQ(chats[i].header("AUTHORIZATION"), "Bearer " + key_);
        EXPECT_EQ(chats[i].header("Content-Type"), "application/json");
        EXPECT_EQ(chats[i].header("X-Absent"), "");
        // httplib's server can add REMOTE_ADDR to the headers of a request it receives. The client
        // never sent it, so it has no place in the record.
        for (const auto& [name, value] : chats[i].headers) EXPECT_NE(name, "REMOTE_ADDR");
    }
    const auto heard = sim_.requests("transcriptions");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].body, speech_form(audio));
    EXPECT_EQ(heard[0].header("Content-Type"), FORM_TYPE);

    std::vector<std::string> paths;
    // Asked without a name, requests() gives the records of all endpoints together in the order
    // they arrived.
    for (const auto& r : sim_.requests()) paths.push_back(r.method + " " + r.path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{
                  "POST /v1/chat/completions", "POST /api/oai/v1/chat/completions",
                  "POST /api/oai/v1/audio/transcriptions", "GET /health", "POST /v1/nowhere"}));
    EXPECT_EQ(sim_.requests("unknown").size(), 1u);
    // An endpoint nobody called gives an empty list and not an error.
    EXPECT_TRUE(sim_.requests("speech").empty());
}

// Validation comes before the queue. If a refused request used up a scripted answer, a test would
// hand its script to the wrong request and the valid one would fall through to the built-in
// answer.
TEST_F(SimTest, RefusesWhatTheRealServiceRefusesBeforeAnyScriptedAnswer) {
    sim_.queue("chat", {200, "scripted"});
    sim_.queue("transcriptions", {200, "scripted"});
    struct Case {
        std::string path, body, type;
        bool signed_in;
        int status;
        std::string says;
    };
    const std::string good_chat = core::dump(chat_body(user_says("hi")));
    // The first 150 bytes hold the whole model part and end inside the headers of the file part,
    // so the closing delimiter is missing.
    const std::string half_form = speech_form("abc").substr(0, 150);
    const std::string no_file =
        "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--" +
        BOUNDARY + "--\r\n";
    // The part is named "file" but has no filename, which makes it an ordinary field. It must be
    // refused just like a form with no file part.
    const std::string file_as_field =
        "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--" +
        BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc\r\n--" + BOUNDARY +
        "--\r\n";
    // The last two offers are changed in one detail only: a setup of passive in place of actpass,
    // or a data section without its mid. Unsigned rows carry an otherwise valid body, so the 401
    // can only come from the missing key.
    const std::vector<Case> cases = {
        {"/v1/chat/completions", good_chat, "application/json", false, 401, "API key"},
        {"/v1/chat/completions", "{not json", "application/json", true, 400, "parse the JSON"},
        {"/v1/chat/completions", R"({"model":"m"})", "application/json", true, 400, "'messages'"},
        {"/v1/audio/speech", R"({"model":"m","input":"x"})", "application/json", true, 400,
         "'voice'"},
        {"/v1/audio/speech", R"({"model":"m","voice":"v","input":"x","response_format":"wav"})",
         "application/json", true, 400, "mp3"},
        {"/api/oai/v1/realtime/client_secrets", "[1]", "application/json", true, 400, "JSON"},
        {"/v1/audio/transcriptions", half_form, FORM_TYPE, true, 400, "multipart"},
        {"/v1/audio/transcriptions", speech_form("abc"), "multipart/form-data", true, 400,
         "multipart"},
        {"/v1/audio/transcriptions", R"({"model":"m"})", "application/json", true, 400,
         "multipart"},
        {"/v1/audio/transcriptions", no_file, FORM_TYPE, true, 400, "'file'"},
        {"/v1/audio/transcriptions", file_as_field, FORM_TYPE, true, 400, "'file'"},
        {"/v1/realtime/calls", BROWSER_OFFER, "application/sdp", false, 401, "API key"},
        {"/api/oai/v1/realtime/calls", "hello", "application/sdp", true, 400, "SDP offer"},
        {"/v1/realtime/calls", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n", "application/sdp", true, 400,
         "SDP offer"},
        {"/v1/realtime/calls", core::replace_all(BROWSER_OFFER, "actpass", "passive"),
         "application/sdp", true, 400, "SDP offer"},
        {"/v1/realtime/calls", core::replace_all(BROWSER_OFFER, "a=mid:1\r\n", ""),
         "application/sdp", true, 400, "SDP offer"},
    };
    for (const auto& c : cases) {
        // The key is set on a client and stays there, so a row without a sign-in needs a client
        // that never had one.
        httplib::Client client(sim_.url());
        if (c.signed_in) client.set_bearer_token_auth(key_);
        const auto res = client.Post(c.path, c.body, c.type);
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, c.status) << c.body;
        // A body that is no JSON object becomes a null Json here, so the row fails on the checks
        // below and does not throw.
        Json error = core::parse_object(res->body).value_or(Json())["error"];
        // Even the 401 answers use this type, so a client can read any of these refusals in the
        // same way.
        EXPECT_EQ(error["type"], "invalid_request_error") << c.body;
        EXPECT_NE(core::str_or(error, "message").find(c.says), std::string::npos)
            << c.body << " -> " << res->body;
    }
    // Refused requests are recorded too, one for each row.
    EXPECT_EQ(sim_.requests().size(), cases.size());

    // The refusals left the scripted answers for the requests that deserve them.
    const auto chat = post("/v1/chat/completions", good_chat);
    const auto heard = post("/v1/audio/transcriptions", speech_form("abc"), FORM_TYPE);
    // Both are checked before either is dereferenced; without an answer there is no body to read.
    ASSERT_TRUE(chat && heard);
    EXPECT_EQ(chat->body, "scripted");
    EXPECT_EQ(heard->body, "scripted");
}

// Twelve requests wait two seconds side by side while a health check is timed. The test fails if a
// delay holds back either the arrival of the others or a request to another endpoint.
TEST_F(SimTest, DelayedAnswersHoldOnlyTheirOwnRequests) {
    // More waiting requests than a fixed pool of threads would take in at once: with one, the
    // last ones would reach the simulator only after the first delays ran out.
    constexpr size_t WAITING = 12;
    constexpr double DELAY = 2.0;
    // One delayed answer is queued for each thread. With fewer, the remaining requests would get
    // the built-in answer at once and would not wait.
    for (size_t i = 0; i < WAITING; ++i) sim_.queue("chat", {200, "late", "text/plain", DELAY});
    // Sized before the threads start, so each thread writes only its own element and nothing is
    // moved meanwhile. That is why no lock is needed.
    std::vector<double> waited(WAITING);
    std::vector<std::string> answers(WAITING);
    std::vector<std::thread> slow;
    const auto start = Clock::now();
    for (size_t i = 0; i < WAITING; ++i) {
        // i is captured by value, since the loop goes on changing it while the threads run. The
        // rest is captured by reference and outlives them because they are joined in this
        // function.
        slow.emplace_back([&, i] {
            // Each thread has its own client, because requests sent through one shared client
            // would wait for one another and hide what is being tested.
            httplib::Client client(sim_.url());
            client.set_bearer_token_auth(key_);
            const auto sent = Clock::now();
            const auto res = client.Post(
                "/v1/chat/completions", core::dump(chat_body(user_says("hi"))), "application/json");
            waited[i] = seconds_since(sent);
            if (res) answers[i] = res->body;
        });
    }
    // Recorded on arrival, long before the answers.
    EXPECT_TRUE(eventually([&] { return sim_.requests("chat").size() == WAITING; }));
    // The limit is 2.0 * 0.75 = 1.5 seconds, so all twelve requests had arrived before the first
    // delay could run out.
    EXPECT_LT(seconds_since(start), DELAY * 0.75);
    const auto asked = Clock::now();
    const auto health = client_.Get("/health");
    const double quick = seconds_since(asked);
    // Joined before the ASSERT below. A failed ASSERT returns from the test, and destroying a
    // thread that can still be joined ends the whole program.
    for (auto& t : slow) t.join();

    ASSERT_TRUE(health);
    EXPECT_EQ(core::parse_json(health->body), Json({{"ok", true}}));
    // A quarter of the delay, 0.5 seconds, is far more than a health check needs and far less than
    // a wait behind a delayed answer.
    EXPECT_LT(quick, DELAY / 4);
    for (size_t i = 0; i < WAITING; ++i) {
        EXPECT_EQ(answers[i], "late");
        // The lower limit shows that the delay was really kept; without it the test would also
        // pass if delays were ignored.
        EXPECT_GE(waited[i], DELAY);
    }
}

// Destroying a simulator must not take as long as the longest delay in its queue, or a test that
// ends early would hang for that time.
TEST(Simulator, StoppingCutsAPendingDelayShort) {
    // Held by pointer so that the simulator can be destroyed in the middle of the test, while the
    // request is still waiting.
    auto sim = std::make_unique<sim::Simulator>();
    sim->queue("health", {200, "late", "text/plain", 60});
    // A plain bool is enough, since it is read only after join(), which makes the thread's write
    // visible.
    bool answered = false;
    // The address is copied into the lambda before the thread starts, because the simulator is
    // destroyed while the thread is still running.
    std::thread waiting([&, url = sim->url()] {
        httplib::Client client(url);
        // The client waits as long as the delay, so it does not give up first and make a hanging
        // simulator look as if it had stopped.
        client.set_read_timeout(60, 0);
        answered = static_cast<bool>(client.Get("/health"));
    });
    // Without this wait the simulator could be gone before the request arrived, and no pending
    // delay would be cut short.
    EXPECT_TRUE(eventually([&] { return sim->requests("health").size() == 1; }));
    const auto start = Clock::now();
    sim.reset();
    // Three seconds against a delay of sixty leaves room for a slow machine and still proves that
    // the delay was broken off.
    EXPECT_LT(seconds_since(start), 3);
    waiting.join();
    // The waiting client gets an answer and not a broken connection. Which answer it gets is left
    // open.
    EXPECT_TRUE(answered);
}

// A misspelt endpoint throws when it is queued. Otherwise the answer would never be served, and
// the mistake would show up far away from its cause.
TEST_F(SimTest, QueueKnowsOnlyRealEndpoints) {
    EXPECT_THROW(sim_.queue("chats", {}), std::invalid_argument);
    // "preflight" has a queue of its own although it shares its paths with the realtime calls.
    for (const char* endpoint :
         {"chat", "transcriptions", "speech", "client_secrets", "realtime_calls", "preflight"})
        EXPECT_NO_THROW(sim_.queue(endpoint, {}));
}

TEST_F(SimTest, ClearDropsQueuedAnswersAndRecords) {
    // If this answer survived the clear, the last line would get status 500 and the check inside
    // chat() would fail.
    sim_.queue("chat", {500, "scripted"});
    ASSERT_TRUE(client_.Get("/health"));
    sim_.clear();
    EXPECT_TRUE(sim_.requests().empty());
    EXPECT_EQ(chat(chat_body(user_says("hi")))["role"], "assistant");
}

// Covers the forms a sender may choose freely: text before the first and after the last delimiter,
// blanks after a delimiter, header names in any case, and quoted or bare parameters.
TEST(FormParts, ReadsEachPartWithItsHeadersAndRawBytes) {
    // The boundary is "abc", so the "--ab" line inside is one letter short and belongs to the
    // data. The length of 12 is given because of the NUL near the end.
    const std::string data("a\r\n--ab\r\nb\0c", 12);  // a near-delimiter inside the bytes
    const std::string body =
        "preamble to skip\r\n--abc  \r\n"
        "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
        "whisper-1\r\n--abc\r\n"
        "content-disposition: form-data; name=file; filename=\"say \\\"hi\\\".ogg\"\r\n"
        "Content-Type: audio/ogg\r\n\r\n" +
        data + "\r\n--abc--\r\nepilogue";
    // The media type is matched whatever its case, another parameter may come before the boundary,
    // and the quotes around the boundary are not part of it.
    const auto parts = sim::form_parts("Multipart/Form-Data; charset=x; boundary=\"abc\"", body);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    const auto& model = (*parts)[0];
    EXPECT_EQ(model.name, "model");
    EXPECT_EQ(model.data, "whisper-1");
    EXPECT_EQ(model.filename, "");
    // A part without a filename or type reads as empty strings. Nothing is filled in for a missing
    // type.
    EXPECT_EQ(model.content_type, "");
    EXPECT_EQ(model.headers.size(), 1u);
    const auto& file = (*parts)[1];
    EXPECT_EQ(file.name, "file");
    // The backslashes that protect the quotes in the header are removed from the name.
    EXPECT_EQ(file.filename, "say \"hi\".ogg");
    EXPECT_EQ(file.content_type, "audio/ogg");
    // The CR LF before the next delimiter belongs to the delimiter, so the data ends with its own
    // last byte.
    EXPECT_EQ(file.data, data);
    EXPECT_EQ(file.headers.size(), 2u);
}

// A form with one broken piece is refused as a whole, so a caller never gets only the parts that
// came before the fault.
TEST(FormParts, RejectsMalformedForms) {
    const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    struct Case {
        std::string type, body, why;
    };
    // A line that starts with the delimiter and goes on with other characters, such as --bb or
    // --bjunk for the boundary b, spoils the form. A shorter near miss, as in the test above, is
    // plain data.
    const std::vector<Case> cases = {
        {"multipart/form-data", "--b\r\n" + part + "--b--\r\n", "no boundary"},
        {"multipart/mixed; boundary=b", "--b\r\n" + part + "--b--\r\n", "not a form"},
        {"multipart/form-data; boundary=b", "--b\r\n" + part, "no closing delimiter"},
        {"multipart/form-data; boundary=b", "", "empty body"},
        {"multipart/form-data; boundary=b", "--b\r\n" + part + "--bb\r\n" + part + "--b--",
         "longer boundary inside"},
        {"multipart/form-data; boundary=b", "--bjunk\r\n" + part + "--b--\r\n",
         "junk after delimiter"},
        {"multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--", "not form-data"},
        {"multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--", "no name"},
        {"multipart/form-data; boundary=b", "--b\r\n\r\nx\r\n--b--", "no headers"},
        {"multipart/form-data; boundary=b", "--b\r\nno colon here\r\n\r\nx\r\n--b--",
         "broken header"},
    };
    // An empty result stands for a refusal, and the row's reason is printed when a form is
    // accepted by mistake.
    for (const auto& c : cases) EXPECT_FALSE(sim::form_parts(c.type, c.body)) << c.why;
}

TEST_F(SimTest, TranscriptionAndClientSecretDefaults) {
    // The items are name, content, filename and type. httplib builds this form and picks its
    // boundary, so the parser is also tried on a form not written by hand here. The audio's length
    // of 4 is given with its bytes.
    const httplib::MultipartFormDataItems form = {
        {"model", "gpt-4o-mini-transcribe", "", ""},
        {"file", std::string("\x1a\x45\xdf\xa3", 4), "speech.webm", "audio/webm"}};
    const auto heard = client_.Post("/api/oai/v1/audio/transcriptions", form);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->status, 200);
    EXPECT_EQ(core::parse_json(heard->body), Json({{"text", "hello from the simulator"}}));

    const auto secret = post("/v1/realtime/client_secrets",
                             R"({"session":{"type":"realtime","model":"gpt-realtime-mini"}})");
    ASSERT_TRUE(secret);
    const Json key = core::parse_object(secret->body).value_or(Json());
    // The anchors make the pattern cover the whole value: the prefix and exactly 32 lower-case
    // hexadecimal digits.
    EXPECT_TRUE(core::Regex("^ek_sim_[0-9a-f]{32}$").search(core::str_or(key, "value")));
    // The secret expires 60 seconds after it is made. The tolerance of 5 covers the time between
    // the simulator's clock reading and this one.
    EXPECT_NEAR(core::num_or(key, "expires_at", 0), core::now() + 60, 5);
}

// Plays the browser's side of a voice call: a preflight, a call without a key, then a call with
// one. The SDP answer is taken apart line by line and compared with the sections of the offer.
TEST_F(SimTest, RealtimeCallAnswersABrowserOfferFromAnotherOrigin) {
    for (const std::string path : {"/v1/realtime/calls", "/api/oai/v1/realtime/calls"}) {
        // The browser's preflight carries no key, and learns it may send one with the SDP.
        httplib::Client browser(sim_.url());
        // This client never gets a key, so a preflight that asked for one would fail here. A
        // browser that cannot finish the preflight does not send the call at all.
        const auto preflight = browser.Options(
            path, {{"Origin", "http://localhost:7790"},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "authorization,content-type"}});
        ASSERT_TRUE(preflight);
        EXPECT_EQ(preflight->status, 204);
        EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");
        EXPECT_TRUE(
            core::contains(preflight->get_header_value("Access-Control-Allow-Methods"), "POST"));
        const std::string allowed = preflight->get_header_value("Access-Control-Allow-Headers");
        EXPECT_TRUE(core::contains(allowed, "Authorization") &&
                    core::contains(allowed, "Content-Type"))
            << allowed;

        // A refusal is readable by the page too, so it can show why.
        const auto refused = browser.Post(path, BROWSER_OFFER, "application/sdp");
        // The offer is valid here, so the missing key is the only reason for the refusal that
        // follows.
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(refused->get_header_value("Access-Control-Allow-Origin"), "*");

        // The query must not keep the path from being recognised under either prefix.
        const auto res = post(path + "?model=gpt-realtime-mini", BROWSER_OFFER, "application/sdp");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/sdp");
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");

        // The answer mirrors the offer's sections in order: voice and data taken with one
        // ICE-lite transport, the video refused.
        const std::string& sdp = res->body;
        ASSERT_TRUE(sdp.starts_with("v=0\r\n")) << sdp;
        EXPECT_TRUE(sdp.ends_with("\r\n"));
        // Values are collected in the order they appear, so an entry's position in these lists
        // tells which section it came from.
        std::vector<std::string> m_lines, mids, ufrags, pwds, prints, setups;
        std::vector<std::string> session;
        // The final CR LF is cut off first; otherwise the split would end with an empty piece,
        // which the check of the line's form below would reject.
        for (const std::string& line : core::split(sdp.substr(0, sdp.size() - 2), "\r\n")) {
            ASSERT_TRUE(line.size() > 2 && line[1] == '=') << line;
            if (line.starts_with("m=")) m_lines.push_back(line);
            // The m= line has been added just before this check, so it does not count as a session
            // line. The session part is whatever stands before the first section.
            if (m_lines.empty()) session.push_back(line);
            // Keeps the rest of the line after the prefix, and ignores lines that start otherwise.
            // It refers to the current line and is used only within this turn of the loop.
            const auto after = [&](std::string_view prefix, std::vector<std::string>& into) {
                if (line.starts_with(prefix)) into.push_back(line.substr(prefix.size()));
            };
            after("a=mid:", mids);
            after("a=ice-ufrag:", ufrags);
            after("a=ice-pwd:", pwds);
            after("a=fingerprint:", prints);
            after("a=setup:", setups);
        }
        // An SDP answer has to list the sections in the order of the offer. Port 0 marks the
        // refused video, which therefore stays in the list, and the audio line keeps only the one
        // payload type chosen.
        EXPECT_EQ(m_lines,
                  (std::vector<std::string>{"m=audio 9 UDP/TLS/RTP/SAVPF 111",
                                            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                            "m=video 0 UDP/TLS/RTP/SAVPF 96"}));
        // The refused section keeps its mid too, so the browser can match all three of its
        // sections.
        EXPECT_EQ(mids, (std::vector<std::string>{"0", "1", "2"}));
        // The BUNDLE group names 0 and 1 only, as a refused section cannot share the transport.
        // Both lines must stand in the session part, before any section.
        for (const char* line : {"a=ice-lite", "a=group:BUNDLE 0 1"})
            EXPECT_EQ(std::count(session.begin(), session.end(), line), 1) << line << "\n" << sdp;
        // The offer said actpass, which leaves the choice of role to the answer. There are two
        // entries and not three because the refused video has no setup line.
        EXPECT_EQ(setups, (std::vector<std::string>{"passive", "passive"}));
        // The lines below index these lists, so a wrong number of entries has to stop the test
        // here.
        ASSERT_EQ(ufrags.size(), 2u);
        ASSERT_EQ(pwds.size(), 2u);
        ASSERT_EQ(prints.size(), 2u);
        // Voice and data run over one bundled transport, so both sections must show the same
        // credentials and the same fingerprint.
        EXPECT_EQ(ufrags[0], ufrags[1]);
        EXPECT_NE(ufrags[0], "Xk9q") << "its own credentials, not the offer's";
        // ICE asks for at least 4 characters in the user fragment and 22 in the password; a
        // browser refuses an answer with shorter ones.
        EXPECT_GE(ufrags[0].size(), 4u);
        EXPECT_GE(pwds[0].size(), 22u);
        // A SHA-256 fingerprint has 32 bytes: the pattern takes one pair of digits and then 31
        // more, each after a colon.
        EXPECT_TRUE(core::Regex("^sha-256 [0-9A-F]{2}(:[0-9A-F]{2}){31}$").search(prints[0]))
            << prints[0];
        EXPECT_EQ(prints[0], prints[1]);
        EXPECT_FALSE(core::contains(sdp, "AA:BB:CC:DD")) << "its own fingerprint";
        // The CR LF added to each of these makes the match run to the end of the line, so a longer
        // line does not pass for it.
        for (const char* line :
             {"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1", "a=sendrecv",
              "a=rtcp-mux", "a=sctp-port:5000"})
            EXPECT_TRUE(core::contains(sdp, std::string(line) + "\r\n")) << line;
        EXPECT_FALSE(core::contains(sdp, "red/48000")) << "one codec chosen";
    }
    const auto calls = sim_.requests("realtime_calls");
    // Each of the two prefixes adds a refused call and an answered one, in that order, so calls[1]
    // is the first call that had a key.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].header("Content-Type"), "application/sdp");
    EXPECT_EQ(calls[1].body, BROWSER_OFFER);
    // Preflights are counted under their own name and do not appear among the calls.
    EXPECT_EQ(sim_.requests("preflight").size(), 2u);
}

TEST_F(SimTest, SpeechIsSilentMpegAudioThatAPlayerCanWalk) {
    const auto res = post("/api/oai/v1/audio/speech",
                          R"({"model":"gpt-4o-mini-tts","voice":"marin","input":"Namaste",)"
                          R"("instructions":"warm","response_format":"mp3"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "audio/mpeg");
    const std::string& mp3 = res->body;

    // Each MPEG-1 Layer III header gives its own frame length; a player steps from frame to
    // frame that way, so the frames must end exactly at the end of the data.
    const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    const int hz[4] = {44100, 48000, 32000, 0};
    size_t pos = 0;
    int frames = 0;
    // A frame header takes four bytes. If fewer are left over the loop ends, and the comparison
    // with the size below then fails.
    while (pos + 4 <= mp3.size()) {
        // The bytes are read as unsigned, since a signed char of 0xFF would be -1 and would not
        // equal 0xFF.
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(mp3[pos + i]); };
        ASSERT_EQ(byte(0), 0xFF) << "frame " << frames;
        // The mask ignores the lowest bit, which only tells whether a checksum follows. The other
        // bits must name MPEG-1 Layer III, as the tables and the factor 144 hold for that format
        // alone.
        ASSERT_EQ(byte(1) & 0xFE, 0xFA) << "sync, MPEG-1, Layer III";
        const int bitrate = kbps[byte(2) >> 4] * 1000, rate = hz[(byte(2) >> 2) & 3];
        ASSERT_GT(bitrate, 0);
        // Also guards the division below, because the fourth entry of hz is 0.
        ASSERT_GT(rate, 0);
        // At 128 kbps and 44100 Hz, 144 * 128000 / 44100 gives 417 bytes after rounding down, and
        // 418 when the padding bit is set. A wrong length would land pos in the middle of a frame,
        // and the sync check would fail.
        pos += 144 * bitrate / rate + ((byte(2) >> 1) & 1);
        ++frames;
    }
    // pos may also run past the end when the last frame is cut short, so only equality proves that
    // the frames fill the data.
    EXPECT_EQ(pos, mp3.size());
    EXPECT_GE(frames, 2);
}

// The thinker and the judge are chosen by the system message, and both answer with JSON inside the
// message's text. The thinker may cite only ids it was given; the judge passes each claim it is
// sent.
TEST_F(SimTest, ReadingsQuoteOnlyTheEvidenceSentAndTheJudgeKeepsEveryClaim) {
    // Wraps the evidence in the thinker's request, whose user message is itself a JSON text, and
    // returns the object found in the reply.
    const auto thinker = [&](const Json& evidence) {
        const Json user = {{"person", {{"name", "Neha"}}},
                           {"question", "patni ki sehat kaisi rahegi"},
                           {"evidence", evidence}};
        const Json body = chat_body(
            Json::array({{{"role", "system"}, {"content", "You are the Thinker inside Tamvo."}},
                         {{"role", "user"}, {"content", core::dump(user)}}}));
        const std::string content = chat(body)["content"];
        EXPECT_TRUE(content.starts_with("```json")) << content;
        // The reply is a fenced block: 7 characters of opening fence and 3 of closing fence make
        // the 10 taken off the length. Anything else that is not a JSON object becomes null and
        // fails in the checks.
        return core::parse_object(content.substr(7, content.size() - 10)).value_or(Json());
    };
    const Json evidence = Json::array(
        {{{"id", "card.lagna"}, {"text", "lagna: Virgo (Kanya)"}},
         {{"id", "health_risks"},
          {"text",
           "Health: the lower back and knees need care while Saturn is in the 8th. More text."}},
         {{"id", "career"}, {"text", "Career: a promotion comes late."}}});
    const Json answer = thinker(evidence);
    // The question is in Hindi and the evidence in English, so "sehat" has to be matched with
    // health. The card and the career item are left out.
    ASSERT_EQ(answer["points"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["points"][0]["ids"], Json::array({"health_risks"}));
    // The quote is the first twelve words of the text, unchanged, so it can be found word for word
    // in the evidence.
    EXPECT_EQ(answer["points"][0]["quote"],
              "Health: the lower back and knees need care while Saturn is in");
    EXPECT_EQ(answer["summary"]["ids"], Json::array({"health_risks"}));

    // Nothing shares a word: the topic items the assistant sent, never the card.
    const Json topical = thinker(Json::array({evidence[0], evidence[2]}));
    ASSERT_EQ(topical["points"].size(), 1u);
    // The card comes first in this evidence and is still passed over for the career item.
    EXPECT_EQ(topical["points"][0]["ids"], Json::array({"career"}));
    const Json empty = thinker(Json::array());
    // With no evidence there is nothing to quote: the points are empty, and the answer says what
    // is missing instead.
    EXPECT_TRUE(empty["points"].empty());
    EXPECT_FALSE(empty["not_in_engine"].get<std::string>().empty());

    // The numbers tie a verdict to its claim, so they have to come back unchanged and in order.
    const Json claims = Json::array({{{"n", 1}, {"claim", "a"}}, {{"n", 2}, {"claim", "b"}}});
    const Json judged = chat(chat_body(Json::array(
        {{{"role", "system"}, {"content", "You check an astrology assistant (Zarnvid)."}},
         {{"role", "user"}, {"content", core::dump(claims)}}})));
    // The whole object is compared, so an extra key or a verdict too many would fail as well.
    EXPECT_EQ(core::parse_object(judged["content"].get<std::string>()).value_or(Json()),
              Json::parse(R"({"verdicts":[{"n":1,"ok":true},{"n":2,"ok":true}]})"));
}

// The word "kab" (when) makes the same question a matter of time. Four items, two dated and two
// about marriage, show which kind of item then leads.
TEST_F(SimTest, ATimingQuestionLeadsWithTheDatedEvidence) {
    const Json evidence = Json::array(
        {{{"id", "marriage_7th_house"},
          {"text", "7th house: Leo. Marriage is stable with a dutiful spouse."}},
         {{"id", "health_risks"}, {"text", "Health risks: the heart and the eyes."}},
         {{"id", "timeline.ad.SAT"},
          {"text", "Antardasha Mars-Saturn: 25 Nov 2026 to 04 Jan 2028. Saturn rules the 12th."}},
         {{"id", "timeline.ad.MER"},
          {"text", "Antardasha Mars-Mercury: 04 Jan 2028 to 31 Dec 2028. A marriage talk."}}});
    // Only the question changes between the two calls, so a different order in the answers can
    // only come from its words.
    const auto read = [&](const std::string& question) {
        const Json user = {{"question", question}, {"evidence", evidence}};
        const std::string content = chat(chat_body(
            Json::array({{{"role", "system"}, {"content", "You are the Thinker inside Tamvo."}},
                         {{"role", "user"}, {"content", core::dump(user)}}})))["content"];
        return core::parse_object(content.substr(7, content.size() - 10)).value_or(Json());
    };
    // The dated item that shares the question's words comes first, then the matter asked.
    const Json when = read("meri shaadi kab hogi");
    // Both antardasha items have dates and the Saturn one comes earlier in the evidence, but only
    // the Mercury one mentions marriage. Matching words therefore count for more than position.
    EXPECT_EQ(when["summary"]["ids"], Json::array({"timeline.ad.MER"})) << when.dump();
    EXPECT_EQ(when["points"][0]["ids"], Json::array({"timeline.ad.MER"}));
    EXPECT_EQ(when["points"][1]["ids"], Json::array({"marriage_7th_house"}));
    // The same matter without "kab" leads with the reading of it.
    EXPECT_EQ(read("meri shaadi kaisi hai")["summary"]["ids"], Json::array({"marriage_7th_house"}));
}

// No dated item mentions marriage here, so the choice falls to the period that covers today. The
// spans reach from 2002 to 2098, which keeps the result the same on whatever day the test runs.
TEST_F(SimTest, ATimingQuestionWithoutAMatchingDateLeadsWithTheSubPeriodRunningNow) {
    // The Mars mahadasha also covers today and stands first, but the shorter antardasha within it
    // must win. The Jupiter one is over and must not be taken for the current one.
    const Json evidence = Json::array(
        {{{"id", "timeline.md.MAR"}, {"text", "Mahadasha of Mars: 05 Jul 2000 to 05 Jul 2099."}},
         {{"id", "timeline.ad.JUP"},
          {"text", "Antardasha Mars-Jupiter: 19 Dec 2001 to 25 Nov 2002."}},
         {{"id", "timeline.ad.SAT"},
          {"text", "Antardasha Mars-Saturn: 25 Nov 2002 to 04 Jan 2098."}},
         {{"id", "marriage_7th_house"}, {"text", "7th house: Leo. Marriage is stable."}}});
    const Json user = {{"question", "meri shaadi kab hogi"}, {"evidence", evidence}};
    const std::string content = chat(chat_body(
        Json::array({{{"role", "system"}, {"content", "You are the Thinker inside Tamvo."}},
                     {{"role", "user"}, {"content", core::dump(user)}}})))["content"];
    const Json answer = core::parse_object(content.substr(7, content.size() - 10)).value_or(Json());
    // The undated marriage item shares the question's word and still does not lead, since the
    // question asks for a time.
    EXPECT_EQ(answer["summary"]["ids"], Json::array({"timeline.ad.SAT"})) << answer.dump();
}

TEST_F(SimTest, RuleModelCallsTheFirstOfferedToolWhoseKeywordWasSaid) {
    // said is a Json and not a string, because one row sends an array of text and image parts.
    struct Case {
        std::vector<std::string> offered;
        Json said;  // the last user message's content
        std::string tool;
        Json arguments;
    };
    // The keyword stands in capitals in the second text part, after the image. All text parts have
    // to be read, and case must not matter.
    const Json picture_question = Json::array(
        {{{"type", "text"}, {"text", "What is in the"}},
         {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}},
         {{"type", "text"}, {"text", "NEWS today?"}}});
    const std::vector<Case> cases = {
        {{"weather", "remember"},
         "Remember that I like the weather cold",
         "remember",
         {{"fact", "I like the weather cold"}}},
        {{"remember", "add_note", "reminder"},
         "yaad rakhna ki Neha ka birthday gift silver payal hai",
         "remember",
         {{"fact", "Neha ka birthday gift silver payal hai"}}},
        {{"remember", "add_note"},
         "mera car number UP78 AB 1234 hai, note kar lo",
         "remember",
         {{"fact", "mera car number UP78 AB 1234 hai"}}},
        {{"remember"},
         "याद रखो कि मुझे अदरक वाली चाय पसंद है",
         "remember",
         {{"fact", "मुझे अदरक वाली चाय पसंद है"}}},
        {{"remember", "recall"}, "what do you remember about me?", "recall", Json::object()},
        {{"remember", "recall"}, "Tumhe kya yaad hai", "recall", Json::object()},
        {{"remember", "recall"}, "mera car number kya hai", "recall", Json::object()},
        {{"weather"}, "Remember the weather", "weather", Json::object()},
        {{"add_note", "open_app"}, "  Open Notepad please", "open_app", {{"name", "Notepad"}}},
        {{"web_search"}, "search for cricket scores", "web_search", {{"query", "cricket scores"}}},
        {{"web_search"}, "do a search", "web_search", {{"query", "do a search"}}},
        {{"open_app", "reminder"},
         "remind me to open the mail",
         "reminder",
         {{"text", "remind me to open the mail"}, {"minutes", 5}}},
        {{"recall"}, "What do you know about me?", "recall", Json::object()},
        {{"family_ask", "family_card"}, "show my kundli", "family_card", {{"member", ""}}},
        {{"family_ask"},
         "How is my career, this year?",
         "family_ask",
         {{"question", "How is my career, this year?"}, {"member", ""}}},
        {{"family_ask"},
         "patni ki sehat kaisi rahegi",
         "family_ask",
         {{"question", "patni ki sehat kaisi rahegi"}, {"member", "patni"}}},
        {{"family_card"}, "Mummy ka chart dikhao", "family_card", {{"member", "mummy"}}},
        {{"news", "cost_today", "system_status"}, picture_question, "news", Json::object()},
        {{"weather", "news"}, "aaj ki khabrein sunao", "news", Json::object()},
        {{"weather", "news"}, "कल का मौसम कैसा रहेगा", "weather", Json::object()},
    };
    for (const auto& c : cases) {
        Json message = chat(chat_body(user_says(c.said), tools(c.offered)));
        const std::string label = core::dump(c.said);
        // The finish reason tells the client to run a tool and not to show a text, so it has to
        // agree with the tool call in the message.
        EXPECT_EQ(last_answer_["choices"][0]["finish_reason"], "tool_calls") << label;
        EXPECT_TRUE(message["content"].is_null()) << label;
        // One call only, even where several offered tools have a keyword in the sentence, as with
        // "open" and "remind".
        ASSERT_EQ(message["tool_calls"].size(), 1u) << label;
        Json call = message["tool_calls"][0];
        EXPECT_TRUE(core::Regex("^call_[0-9a-f]{8}$").search(call["id"].get<std::string>()));
        EXPECT_EQ(call["type"], "function");
        EXPECT_EQ(call["function"]["name"], c.tool) << label;
        // The arguments travel as a JSON text inside the JSON answer. They are compared after
        // parsing, so key order and spacing do not matter.
        EXPECT_EQ(core::parse_json(call["function"]["arguments"].get<std::string>()), c.arguments)
            << label;
    }
}

// Covers the ways to find no tool: none offered, a word that only resembles a keyword, a script
// that matches nothing, and a keyword in an older message.
TEST_F(SimTest, RuleModelSaysWhatTheDemoCanDoWhenNoOfferedToolFits) {
    const std::string can_do =
        "In this demo I can show a family member's chart and answer questions about them";
    struct Case {
        Json messages;
        Json offered;
        std::string starts;
    };
    // The LANGUAGE line in the system message decides the language of the reply. The other rows
    // have no such line and get Hindi in Roman letters.
    const Json english =
        Json::array({{{"role", "system"},
                      {"content",
                       "You are Tamvo.\nLANGUAGE (chosen by the user; never switch unless they ask "
                       "for another language with set_language): English. Always reply..."}},
                     {{"role", "user"}, {"content", "sing me a song"}}});
    // "notes" in the second row is not taken for a wish to add a note. In the fourth row "remember
    // my name" is an earlier message; only the last one from the user counts, so the reply is a
    // greeting.
    const std::vector<Case> cases = {
        {user_says("what's the weather"), nullptr, "Is demo mein main aapki family"},
        {user_says("take notes on the snowfall"), tools({"add_note", "news"}),
         "Is demo mein main aapki family"},
        {user_says(repeat("\u091C", 100)), tools({"remember"}), "Is demo mein"},
        {Json::array({{{"role", "user"}, {"content", "remember my name"}},
                      {{"role", "assistant"}, {"content", "Tell me."}},
                      {{"role", "user"}, {"content", "hello"}}}),
         tools({"remember"}), "Namaste! Main Tamvo hoon. Is demo mein"},
        {english, tools({"remember"}), can_do},
    };
    for (const auto& c : cases) {
        Json message = chat(chat_body(c.messages, c.offered));
        const std::string content = message["content"];
        // Only the start is compared, which leaves the rest of the wording free to change.
        EXPECT_TRUE(content.starts_with(c.starts)) << content;
        // The reply is shown to the person trying the demo, so it speaks of a demo and does not
        // use the word simulator.
        EXPECT_EQ(content.find("simulator"), std::string::npos) << content;
        EXPECT_EQ(last_answer_["choices"][0]["finish_reason"], "stop");
    }
}

// After a tool has run, its result has to become a reply in the user's language. Sentences in the
// result that are meant for the model must shape the reply and must not appear in it.
TEST_F(SimTest, RuleModelTurnsAToolResultIntoAReplyWithoutItsInstructions) {
    // Builds the four messages of a finished tool round: system, user, the assistant's call and
    // the tool's result under the same call id.
    const auto after_tool = [&](const std::string& system, const std::string& said,
                                const std::string& tool, const std::string& result) {
        const Json messages = Json::array(
            {{{"role", "system"}, {"content", system}},
             {{"role", "user"}, {"content", said}},
             {{"role", "assistant"},
              {"content", nullptr},
              {"tool_calls", Json::array({{{"id", "call_1"},
                                           {"type", "function"},
                                           {"function", {{"name", tool}, {"arguments", "{}"}}}}})}},
             {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", result}}});
        // The tool is offered again, so the model must notice the result and not call it a second
        // time. A second call would have null content, and get<std::string>() would throw.
        return chat(chat_body(messages, tools({tool})))["content"].get<std::string>();
    };
    // The family list gives names with their relation, and the entry marked self is the person
    // speaking. Replies take both from here: "mera" leads to that entry, and "sasur" to the other
    // one.
    const std::string family =
        "You are Tamvo.\nFAMILY CHARTS (ZARN engine chart cards):\nRohit Khandelwal (self):\n- "
        "Rohit Khandelwal: DOB 14/03/1986\nRamesh Agarwal (sasur):\n- DOB 01/01/1960 (no card "
        "yet)";
    // The same family with a LANGUAGE line added, so that a difference between replies comes from
    // the language alone.
    const std::string hindi = family +
                              "\nLANGUAGE (chosen by the user; never switch unless they ask for "
                              "another language with set_language): Hindi (हिन्दी). Always...";
    // The user wrote English, but without a LANGUAGE line the reply is Hindi in Roman letters.
    EXPECT_EQ(after_tool(family, "remember I like tea", "remember", "Saved."), "Yaad rakh liya.");
    // Asked when he will marry, with his wife in the list: that comes first; and a point of the
    // numerology grid is said in words.
    const std::string married =
        "You are Tamvo.\nFAMILY CHARTS (ZARN engine chart cards):\nRohit Khandelwal (self):\n- "
        "Rohit Khandelwal: DOB 14/03/1986\nNeha Khandelwal (wife):\n- Neha Khandelwal: DOB "
        "22/08/1989";
    // The result's heading is not repeated; only the name in it goes into the reply. The two
    // findings stay a list, with the dated line unchanged.
    EXPECT_EQ(after_tool(married, "meri shaadi kab hogi", "family_ask",
                         "For Rohit Khandelwal (checked against ZARN engine data):\n- Antardasha "
                         "Mars-Saturn: 25 Nov 2026 to 04 Jan 2028.\n- 6 Yellow Metal (Venus) 100% "
                         "present: care for home and family."),
              "Timing dasha se aati hai. **Rohit Khandelwal** ji, aapki shaadi to ho chuki hai: "
              "**Neha Khandelwal** aapki patni hain. Aage ke samay ke liye engine kehta hai:\n\n- "
              "Antardasha Mars-Saturn: 25 Nov 2026 to 04 Jan 2028.\n- Numerology mein ank 6 "
              "(Yellow Metal, Venus) janam tithi mein hai: care for home and family.");
    // The browser failing to start is told in his language, with its reason.
    EXPECT_EQ(after_tool(family, "whatsapp ke naye messages", "whatsapp_unread",
                         "Tamvo Chrome did not start: DevTools connection closed."),
              "Tamvo Chrome shuru nahi ho paya (DevTools connection closed). Thodi der baad phir "
              "koshish karte hain; Tamvo ke log mein poori wajah hai.");
    // "kal": tomorrow's line of the forecast; otherwise the whole of it.
    const std::string forecast =
        "Kanpur: 24°C, partly cloudy, humidity 48%, wind 8 km/h. Today 11\u201326°C, rain "
        "chance 3%. Tomorrow light rain, 13\u201324°C, rain chance 80%.";
    // The place comes from the start of the forecast and the rest from its "Tomorrow" sentence:
    // condition, temperatures and the 80% chance of rain. Today's 3% must not slip in.
    EXPECT_EQ(after_tool(family, "kal ka mausam kaisa rahega", "weather", forecast),
              "Kal Kanpur mein light rain rahega, 13\u201324°C, baarish ki sambhavna 80%.");
    // The same parts in Devanagari. The condition stays in English, as only the sentence around it
    // is translated.
    EXPECT_EQ(after_tool(hindi, "कल का मौसम", "weather", forecast),
              "कल Kanpur में light rain रहेगा, 13\u201324°C, बारिश की संभावना 80%।");
    // For today the forecast is handed on unchanged, without rewording.
    EXPECT_EQ(after_tool(family, "aaj ka mausam", "weather", forecast), forecast);
    // Memory read back: what he asked about, or everything when he asked what is remembered.
    const std::string memory =
        "- Neha ka birthday gift silver payal hai\n- mera car number UP78 AB 1234 hai";
    // Only the second memory shares "car" and "number" with the question, so the gift is left out.
    EXPECT_EQ(after_tool(family, "mera car number kya hai", "recall", memory),
              "Mujhe yaad hai:\n- mera car number UP78 AB 1234 hai");
    EXPECT_EQ(after_tool(family, "kya yaad hai", "recall", memory),
              "Mujhe yaad hai:\n- Neha ka birthday gift silver payal hai\n- mera car number "
              "UP78 AB 1234 hai");
    // The car's line shares "mera" and "number" with this question but not "passport". Those
    // common words are not enough, or the wrong number would be read out.
    EXPECT_EQ(after_tool(family, "mera passport number kya hai", "recall", memory),
              "Yeh mujhe yaad nahi hai. Bata dijiye, main yaad rakh lungi.");
    // An empty memory is told from a question without a match and gets a reply of its own.
    EXPECT_EQ(after_tool(hindi, "आपको क्या याद है", "recall", "Memory is empty."),
              "अभी आपके बारे में मेरी याद में कुछ सेव नहीं है।");
    // The tool's result gives only the name; the relation in the reply comes from the question and
    // the family list.
    EXPECT_EQ(after_tool(family, "sasur ka chart dikhao", "family_card",
                         "Ramesh Agarwal's data is building; the team is building it."),
              "**Ramesh Agarwal** (sasur ji) ka chart abhi ban raha hai; team us par kaam kar "
              "rahi hai. Tayyar hote hi main bata dungi.");
    // The names after "Saved:" become the choices in the question back to the user. The last
    // sentence of the result is an instruction, so it is carried out and not quoted.
    EXPECT_EQ(after_tool(hindi, "Kabir ka chart", "family_card",
                         "No saved family member matches \"Kabir\". Saved: Rohit Khandelwal, "
                         "Ramesh Agarwal. Ask him which one he means."),
              "परिवार में \"Kabir\" नाम से कोई नहीं मिला। आप किसकी बात कर रहे हैं: Rohit "
              "Khandelwal या Ramesh Agarwal?");
    // The result says the card is on the screen, and the reply says so too. The card in the Hindi
    // case further down lacks that remark, and its reply only lists the values.
    const std::string card = after_tool(
        family, "mera chart dikhao", "family_card",
        "Chart card (ZARN engine) \u2014 it is now shown on his screen:\n- Rohit Khandelwal: DOB "
        "14/03/1986, born 06:42 at Jaipur\n- moolank 5, bhagyank 5; lucky numbers 1, 5\n- "
        "lagna Aquarius (कुम्भ), chandra rashi Aries (मेष), nakshatra Ashwini; sade sati No\n- "
        "dasha: Mars / Saturn / Saturn");
    // Picks sign, moon sign, two numbers and the running dasha out of the card, and leaves out
    // birth details, lucky numbers, nakshatra and sade sati. The native names in brackets are
    // dropped for a reply in Roman letters.
    EXPECT_EQ(card,
              "**Rohit Khandelwal** ka chart screen par khol diya hai: lagna Aquarius, chandra "
              "rashi Aries, moolank 5, bhagyank 5. Abhi dasha Mars / Saturn / Saturn chal rahi "
              "hai.");
    // In Hindi every sign and planet name is Hindi: the card's own, else the demo's table.
    EXPECT_EQ(after_tool(hindi, "mera chart dikhao", "family_card",
                         "Chart card (ZARN engine):\n- Rohit Khandelwal: DOB 14/03/1986\n- "
                         "moolank 5, bhagyank 5; lucky numbers 1, 5\n- lagna Aquarius (कुम्भ), "
                         "chandra rashi Aries (मेष), nakshatra Ashwini\n- dasha: Mars (2020-11-25 "
                         "to 2027-11-25) / Saturn / Sun"),
              "**Rohit Khandelwal** का चार्ट: लग्न कुम्भ, चंद्र राशि मेष, मूलांक 5, भाग्यांक 5। अभी "
              "दशा मंगल (2020-11-25 से 2027-11-25 तक) / शनि / सूर्य चल रही है।");
    // This result gives no native names in brackets, so the Hindi words for planets and signs have
    // to come from the simulator itself.
    const std::string hindi_answer = after_tool(
        hindi, "Neha ki sehat kaisi rahegi", "family_ask",
        "For Neha Khandelwal (checked against ZARN engine data):\n- Saturn transits Pisces, 8th "
        "from her Moon in Leo (ashtam dhaiya), 30 Mar 2025 to 02 Jun 2027.");
    // Planet and sign names are replaced and the "to" between two dates becomes Hindi wording,
    // while the rest of the line stays in English.
    EXPECT_TRUE(core::contains(hindi_answer,
                               "- शनि transits मीन, 8th from her चंद्र in सिंह "
                               "(ashtam dhaiya), 30 Mar 2025 से 02 Jun 2027 तक."))
        << hindi_answer;
    // What a tool tells the model to do is done, never read out.
    const std::string waiting = after_tool(
        family, "meri shaadi kab hogi", "family_ask",
        "TEAM IS STILL WORKING (job q1) on Rohit Khandelwal's analysis. Do not answer the "
        "astrology question yourself. Tell him in one short line that it needs a few more "
        "seconds and ask him to wait; the answer will reach you as a [TEAM ANSWER] note.");
    // The tool's words about the job and the note to come are gone; the user only hears that it
    // takes a few more seconds.
    EXPECT_EQ(waiting,
              "Engine se analysis aa raha hai, bas kuch second aur lagenge. Thoda ruk jaiye.");
    const std::string other = after_tool(family, "add Kabir", "family_add",
                                         "Added Kabir: DOB 01/02/2003, place Jaipur. Read the "
                                         "place back to him in one short line so he can confirm "
                                         "it.");
    // The first sentence is news for the user and is kept. The second tells the model what to do,
    // so it is cut.
    EXPECT_EQ(other, "Added Kabir: DOB 01/02/2003, place Jaipur.");
    // This result holds no instruction and is passed on whole, including its last sentence.
    EXPECT_EQ(after_tool(family, "volume up", "volume",
                         "Changing the volume is not available on this PC (it needs Windows). "
                         "Nothing was done."),
              "Changing the volume is not available on this PC (it needs Windows). Nothing was "
              "done.");
    // The reply already uses the new language, although the system message of this request has no
    // LANGUAGE line yet.
    EXPECT_EQ(after_tool(family, "hindi mein baat karo", "set_language",
                         "Saved: Hindi. From now on speak and write ONLY in Hindi, whatever "
                         "language he speaks in."),
              "ठीक है, अब से मैं हिंदी में बात करूँगी।");

    // The rest of the answer is what the assistant's client reads and meters.
    EXPECT_EQ(last_answer_["object"], "chat.completion");
    // These checks look at the answer to the last call above. The model is the name that
    // chat_body() sent, returned unchanged.
    EXPECT_EQ(last_answer_["model"], "gpt-test");
    EXPECT_EQ(last_answer_["choices"][0]["finish_reason"], "stop");
    Json usage = last_answer_["usage"];
    // The counts are given only a lower limit, because how tokens are counted may change. The
    // prompt's figure has to reflect the long system message, and the total must still be the
    // exact sum.
    EXPECT_GE(usage["prompt_tokens"].get<int>(), 50);
    EXPECT_GT(usage["completion_tokens"].get<int>(), 5);
    EXPECT_EQ(usage["total_tokens"],
              usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());
    EXPECT_EQ(usage["prompt_tokens_details"]["cached_tokens"], 0);
}

// A system message that asks for a rewrite turns the model into a transliterator. The user's text
// is then data to convert, even when it is a greeting.
TEST_F(SimTest, RuleModelRewritesScriptsAsAsked) {
    const auto rewrite = [&](const std::string& instruction, const std::string& text) {
        return chat(chat_body(Json::array({{{"role", "system"}, {"content", instruction}},
                                           {{"role", "user"}, {"content", text}}})))["content"]
            .get<std::string>();
    };
    const std::string roman =
        "Rewrite the text in Hinglish using only Roman (English) letters. Keep English words and "
        "names as they are, keep the meaning and punctuation. Output only the rewritten text.";
    // The third text writes one dotted letter as a letter with a separate dot and the other as a
    // single character; both spellings must work, and the digits become 123. A silent vowel at the
    // end of a word is dropped, giving "kumbh", and the Hindi full stop becomes a dot. Text that
    // is already Roman comes back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"Sushila ki chandra rashi वृश्चिक है।", "Sushila ki chandra rashi vrishchik hai."},
        {"लग्न कुम्भ, नमस्ते! मैं ठीक हूँ", "lagn kumbh, namaste! main theek hoon"},
        {"\u091C\u093C\u0930\u0942\u0930, \u095E\u094B\u0928 \u0967\u0968\u0969",
         "zaroor, fon 123"},
        {"বাংলা", "baanlaa"},
        {"Done, sir.", "Done, sir."},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(rewrite(roman, text), want) << text;
    // Between Brahmic scripts the letters keep their places.
    EXPECT_EQ(rewrite("Rewrite the text in Hindi written in the Devanagari script, exactly what "
                      "was said, word for word (transliterate, do not translate).",
                      "নমস্তে"),
              "नमस्ते");
}

// A test can queue just the message, and the simulator adds the completion around it. The finish
// reason follows from the message: tool_calls when it has some, otherwise stop.
TEST_F(SimTest, QueuedChatMessageIsWrappedAsACompletion) {
    const Json call = {
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", Json::array({{{"id", "call_x"},
                                     {"type", "function"},
                                     {"function", {{"name", "news"}, {"arguments", "{}"}}}}})}};
    const Json usage = {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}};
    sim_.queue_chat_message(call, usage);
    // Queued without usage, which the last line expects to be missing from the answer and not
    // filled with zeros.
    sim_.queue_chat_message({{"role", "assistant"}, {"content", "plain"}});

    // The message has to come back exactly as queued, null content included.
    EXPECT_EQ(chat(chat_body(user_says("hi"))), call);
    EXPECT_EQ(last_answer_["choices"][0]["finish_reason"], "tool_calls");
    // The given usage is handed on as it is, so a test of metering can choose its own figures.
    EXPECT_EQ(last_answer_["usage"], usage);
    EXPECT_EQ(chat(chat_body(user_says("hi")))["content"], "plain");
    EXPECT_EQ(last_answer_["choices"][0]["finish_reason"], "stop");
    EXPECT_FALSE(last_answer_.contains("usage"));
}

// ---- the tamvo-sim program ----

std::string program() {
    // The program is taken from the build directory, so it has to be built before these tests run.
    return (tamvo_test::build_dir() / "sim" / "tamvo-sim").string();
}

// Starts the program through a shell, learns its address and process id from the output, and ends
// it with a signal. Both signals must lead to exit code 0.
TEST(Program, ServesUntilSignalledThenEndsQuietly) {
    for (const std::string signal : {"TERM", "INT"}) {
        // exec keeps the shell's pid, so the line before it names the program.
        tamvo_test::Child child({"sh", "-c", "echo pid $$; exec \"$0\" --port 0", program()}, {});
        // The address is printed once the program listens, so waiting for it replaces a fixed
        // pause. When it does not come, the output so far is shown.
        ASSERT_TRUE(child.wait_for_output("listening at", 10)) << child.output();
        const std::string out = child.output();
        // Port 0 lets the system choose a free port, so the banner is the only place to learn it.
        // The anchors at both ends also make sure that nothing else was printed.
        const auto banner =
            core::Regex("^pid (\\d+)\ntamvo-sim listening at (http://127\\.0\\.0\\.1:\\d+)\n$")
                .find(out);
        // The groups below hold the process id and the address, and neither can be read without a
        // match.
        ASSERT_TRUE(banner) << out;

        httplib::Client client(banner->group(2));
        const auto health = client.Get("/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->body, R"({"ok":true})");

        // The id is that of the program itself, so the signal goes straight to it and not to a
        // shell in between.
        EXPECT_EQ(platform::run_process({"kill", "-" + signal, banner->group(1)}, 5).exit_code, 0);
        EXPECT_EQ(child.wait_exit(10), 0) << signal;
        // The output is the same as before the signal, so nothing was printed while stopping.
        EXPECT_EQ(child.output(), out) << signal;
    }
}

// Exit code 2 stands for arguments that make no sense and 1 for a port that cannot be had, so a
// script can tell the two apart.
TEST(Program, RefusesBadArgumentsAndATakenPort) {
    // Holds its port until the test ends, which gives the last row a port that is certainly in
    // use.
    sim::Simulator taken;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    // "80x" starts with a valid number, so the whole argument has to be read and not just its
    // digits. 70000 is a number but above 65535, the highest port there is.
    const std::vector<Case> cases = {
        {{"--port", "abc"}, 2, "usage"},
        {{"--port", "80x"}, 2, "usage"},
        {{"--port"}, 2, "usage"},
        {{"--port", "70000"}, 2, "usage"},
        {{"--verbose"}, 2, "usage"},
        {{"--port", std::to_string(taken.port())}, 1, "cannot listen"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A row accepted by mistake would start a server that runs on, so the time limit keeps the
        // test from hanging.
        const auto result = platform::run_process(argv, 10);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back();
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        // Complaints go to the error output only, so the ordinary output stays empty for whoever
        // reads the address from it.
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
