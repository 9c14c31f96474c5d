/*
 * Exercises live voice calls from three sides: starting a session, pricing the tokens used, and
 * storing what was said. Session tests queue answers for the key request, call rt_session and
 * compare the bodies it sent, including the retries in which a refused field is left out. rt_usage
 * adds its cost to a table in the profile's database, while rt_turn writes to the conversation
 * history and the log. Settings, gate, key, mock flag and time scale are shared state, so what a
 * test sets must be in place before the call.
 */
#include <gtest/gtest.h>

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/live.h"
#include "brain/profile.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "sim_world.h"

namespace {

using brain::CFG;
using core::Json;

const std::string NOT_CONNECTED =
    "Tamvo is not connected yet. Please sign in with your ZARN account (Account).";
// Starts with a newline although the prompt before it already ends with one, so an empty line
// separates the two.
const std::string LIVE_RULES =
    "\nLIVE VOICE CALL: you hear him and speak directly; answer in one to four short spoken "
    "sentences. Say numbers as words, clearly (\"chaudah mukhi\", \"sattaees October\"); one "
    "calm, steady voice and pace. For more than three items, say three and ask if he wants the "
    "rest. Always answer in his CHOSEN language (the LANGUAGE rule above). When you need a tool, "
    "say at most the one waiting line and call it in the same turn. If he says bye, say a short "
    "goodbye.";

// Returns the names in the order the object holds them, so comparing the result checks order as
// well as presence.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// Adds readers for the places where a live call leaves its traces: the requests received by the
// simulator, the log file and the cost table.
class LiveVoice : public tamvo_test::SimWorld {
  protected:
    // The session object of the n-th key request.
    Json sent(size_t n) {
        // Counts from zero since the last clear. A request that was not sent gives null, so the
        // comparison in the test fails instead of the index running past the end.
        const auto requests = sim_.requests("client_secrets");
        if (n >= requests.size()) return Json();
        // A body that does not parse gives null as well: indexing a null value by name turns it
        // into an object with a null field.
        return core::parse_json(requests[n].body).value_or(Json())["session"];
    }
    // The text of a session request that must fail.
    std::string failure(std::string_view device = "pc") {
        // Catches AIError alone. Another kind of exception passes through and fails the test, and
        // a session that starts is recorded as a failure with an empty text returned.
        try {
            brain::rt_session(device);
        } catch (const core::AIError& e) {
            return e.what();
        }
        ADD_FAILURE() << "the session started";
        return {};
    }
    // Every log record in order, without its time.
    std::vector<Json> log_records() {
        std::vector<Json> out;
        // A missing log counts as empty. Pieces that do not parse, such as an empty one after the
        // last newline, are skipped.
        for (const auto& line : core::split(core::read_file(brain::LOG_PATH).value_or(""), "\n")) {
            auto record = core::parse_json(line);
            if (!record) continue;
            // The time differs on each run; without it, records can be compared whole.
            record->erase("at");
            out.push_back(std::move(*record));
        }
        return out;
    }
    // {rows, total USD} of the live cost table.
    std::pair<long long, double> rt_table() {
        // Opens its own connection, so it sees what rt_usage has committed to the file. SUM over
        // no rows is NULL, which COALESCE turns into 0, so an empty table reads as {0, 0}.
        core::Database db(brain::profile() / brain::DB_FILE);
        auto st = db.prepare("SELECT COUNT(*), COALESCE(SUM(usd), 0) FROM rt");
        st.step();
        return {st.integer(0), st.real(1)};
    }
};

TEST_F(LiveVoice, SessionCarriesTheWholeConfigurationInOrder) {
    // The key is at the top level here. The expiry time is not passed on: the caller gets the key,
    // the model and the address for the call.
    sim_.queue("client_secrets", {200, R"({"value": "ek_1", "expires_at": 1})"});
    EXPECT_EQ(brain::rt_session("pc"), (Json{{"value", "ek_1"},
                                             {"model", "gpt-realtime-2.1-mini"},
                                             {"url", sim_.url() + "/v1/realtime/calls"}}));

    const auto req = sim_.requests("client_secrets").at(0);
    EXPECT_EQ(req.path, "/v1/realtime/client_secrets");
    EXPECT_EQ(req.header("Authorization"), "Bearer test-token");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(keys(Json::parse(req.body)), std::vector<std::string>{"session"});

    const Json s = sent(0);
    EXPECT_EQ(keys(s),
              (std::vector<std::string>{"type", "model", "instructions", "output_modalities",
                                        "audio", "tools", "tool_choice", "reasoning"}));
    EXPECT_EQ(s["type"], "realtime");
    EXPECT_EQ(s["model"], "gpt-realtime-2.1-mini");
    EXPECT_EQ(s["output_modalities"], Json::array({"audio"}));
    // Compared as ordered records: field order is part of the request.
    EXPECT_EQ(s["audio"], Json::parse(R"({
        "input": {
            "transcription": {"model": "gpt-4o-mini-transcribe", "language": "en",
                              "prompt": "Hinglish in Roman letters."},
            "noise_reduction": {"type": "near_field"},
            "turn_detection": {"type": "server_vad", "threshold": 0.6, "prefix_padding_ms": 250,
                               "silence_duration_ms": 450, "create_response": true,
                               "interrupt_response": true}},
        "output": {"voice": "marin", "speed": 1.0}})"));
    EXPECT_EQ(s["tool_choice"], "auto");
    EXPECT_EQ(s["reasoning"], Json::parse(R"({"effort": "low"})"));

    const Json& defs = brain::TOOL_DEFS();
    ASSERT_EQ(s["tools"].size(), 46u);
    // The chat form nests name, description and parameters under "function", while the session
    // form puts them beside "type". The order of the tools must stay the same in both.
    for (size_t i = 0; i < defs.size(); ++i) {
        const Json& fn = defs[i]["function"];
        EXPECT_EQ(s["tools"][i], (Json{{"type", "function"},
                                       {"name", fn["name"]},
                                       {"description", fn["description"]},
                                       {"parameters", fn["parameters"]}}))
            << i;
    }
    // The whole log is compared, so a second record or an additional field, such as the key, would
    // fail here.
    EXPECT_EQ(log_records(), std::vector<Json>{Json::parse(
                                 R"({"kind": "live_start", "device": "pc",
                                     "model": "gpt-realtime-2.1-mini"})")});
}

TEST_F(LiveVoice, SettingsShapeTheSession) {
    struct Case {
        const char* name;
        Json settings;
        std::string model;
        Json output;
        Json reasoning;  // null: no reasoning field
    };
    // A blank model falls back to gpt-realtime-mini, not to the default setting seen in the test
    // above. A null voice and a speed given as text take the standard values, while blank
    // reasoning has no fallback and leaves the field out. The second case sets all four settings
    // again, so nothing remains from the first.
    const std::vector<Case> cases = {
        {"blank or wrong-typed settings fall back",
         {{"rt_model", ""}, {"rt_voice", nullptr}, {"rt_speed", "fast"}, {"rt_reasoning", ""}},
         "gpt-realtime-mini",
         {{"voice", "marin"}, {"speed", 1.0}},
         nullptr},
        {"his own choices",
         {{"rt_model", "gpt-realtime"},
          {"rt_voice", "cedar"},
          {"rt_speed", 1.25},
          {"rt_reasoning", "medium"}},
         "gpt-realtime",
         {{"voice", "cedar"}, {"speed", 1.25}},
         {{"effort", "medium"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.clear();
        for (const auto& [key, value] : c.settings.items()) CFG.set(key, value);
        EXPECT_EQ(brain::rt_session("pc")["model"], c.model);
        const Json s = sent(0);
        EXPECT_EQ(s["model"], c.model);
        EXPECT_EQ(s["audio"]["output"], c.output);
        // An absent field is read as null, so one comparison covers both kinds of case and an
        // unexpected reasoning field fails the first one.
        EXPECT_EQ(s.contains("reasoning") ? s["reasoning"] : Json(), c.reasoning);
    }
}

TEST_F(LiveVoice, TranscriptionFollowsTheChosenLanguage) {
    // No choice, an unknown code and English share one result, with a prompt asking for Roman
    // letters. Hindi names its language without that prompt, and "or" sends the model alone, with
    // no language field.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"", Json::parse(R"({"model": "gpt-4o-mini-transcribe", "language": "en",
                             "prompt": "Hinglish in Roman letters."})")},
        {"zz", Json::parse(R"({"model": "gpt-4o-mini-transcribe", "language": "en",
                               "prompt": "Hinglish in Roman letters."})")},
        {"en", Json::parse(R"({"model": "gpt-4o-mini-transcribe", "language": "en",
                               "prompt": "Hinglish in Roman letters."})")},
        {"hi", Json::parse(R"({"model": "gpt-4o-mini-transcribe", "language": "hi"})")},
        {"or", Json::parse(R"({"model": "gpt-4o-mini-transcribe"})")},
    };
    // The live call keeps its own transcription model, whatever the typed voice input uses.
    CFG.set("stt_model", "whisper-1");
    for (const auto& [lang, expected] : cases) {
        CFG.set("lang", lang);
        EXPECT_EQ(brain::_rt_transcription(), expected) << lang;
    }
}

TEST_F(LiveVoice, InstructionsCarryRulesThenContinuityThenDevice) {
    // There is no history yet, so the text ends with the live rules, without a continuity heading
    // and without a device line for the pc.
    brain::rt_session("pc");
    const std::string alone = sent(0)["instructions"];
    EXPECT_TRUE(alone.starts_with("You are Tamvo, the personal assistant of"));
    EXPECT_TRUE(alone.ends_with("save it with remember.\n" + LIVE_RULES)) << alone;

    // Five exchanges make ten lines, and the long one below makes eleven. The last eight are used,
    // so the excerpt opens in the middle of an exchange, at a1.
    for (int i = 0; i < 5; ++i) brain::add_turn("q" + std::to_string(i), "a" + std::to_string(i));
    std::string long_line;
    // A letter of two bytes: the 300 limit on a quoted line has to count characters, or the
    // excerpt would be half as long.
    for (int i = 0; i < 400; ++i) long_line += "\u00e9";
    // The empty answer adds no line of its own, which is why the excerpt ends with his words.
    brain::add_turn(long_line, "");

    sim_.clear();
    brain::rt_session("phone");
    const std::string call = sent(0)["instructions"];
    // Compared up to the very end: rules, then the excerpt, then the device line. The phone
    // wording here is shorter than the one used for typed requests.
    EXPECT_TRUE(call.ends_with(LIVE_RULES +
                               "\nThe last few lines of your conversation, for continuity:"
                               "\nYou: a1\nHim: q2\nYou: a2\nHim: q3\nYou: a3\nHim: q4\nYou: a4"
                               "\nHim: " +
                               core::cut(long_line, 300) + "\nHe is talking from his phone."))
        << call;
    EXPECT_EQ(log_records().back()["device"], "phone");
}

TEST_F(LiveVoice, RejectedFieldsAreDroppedOneAtATime) {
    // Names both speed and model: speed is tested first. Case does not matter.
    sim_.queue("client_secrets", {400, R"({"error": "this model has no SPEED setting"})"});
    // A 404 that names the model switches to the fallback model.
    sim_.queue("client_secrets", {404, R"({"error": "Model not found"})"});
    // The key is nested this time, and the session still starts on the third request.
    sim_.queue("client_secrets", {200, R"({"client_secret": {"value": "ek_2"}})"});
    EXPECT_EQ(brain::rt_session("pc")["model"], "gpt-realtime-mini");

    ASSERT_EQ(sim_.requests("client_secrets").size(), 3u);
    // Built up step by step from the first request, because removals add up: the third request
    // still has no speed. Moving to the fallback model also takes out reasoning, although the
    // refusal did not mention it.
    Json expected = sent(0);
    expected["audio"]["output"].erase("speed");
    EXPECT_EQ(sent(1), expected);
    expected["model"] = "gpt-realtime-mini";
    expected.erase("reasoning");
    EXPECT_EQ(sent(2), expected);
    EXPECT_EQ(log_records().back()["model"], "gpt-realtime-mini");
}

TEST_F(LiveVoice, FiveRemovalsEndTheAttempts) {
    // Each refusal names a different field, so each one leads to a removal. The first four show in
    // the later requests.
    for (const char* word : {"speed", "reasoning", "model", "language", "noise_reduction"})
        sim_.queue("client_secrets", {400, std::string("unsupported ") + word});
    // Stays in the queue: a sixth request would start the session and make failure() report it.
    sim_.queue("client_secrets", {200, R"({"value": "never asked for"})"});
    EXPECT_EQ(failure(), "Live voice could not start.");
    ASSERT_EQ(sim_.requests("client_secrets").size(), 5u);
    // The fifth request carries four removals. Its own refusal, about noise_reduction, comes when
    // no attempt is left, so that field is still present in it.
    const Json last = sent(4);
    EXPECT_FALSE(last.contains("reasoning"));
    EXPECT_EQ(last["model"], "gpt-realtime-mini");
    EXPECT_EQ(keys(last["audio"]["output"]), std::vector<std::string>{"voice"});
    // Dropping the language leaves the prompt in place.
    EXPECT_EQ(keys(last["audio"]["input"]["transcription"]),
              (std::vector<std::string>{"model", "prompt"}));
    EXPECT_TRUE(last["audio"]["input"].contains("noise_reduction"));
    // The live_start record is written for a session that started, not for an attempt.
    EXPECT_TRUE(log_records().empty());
}

TEST_F(LiveVoice, RejectionsWithNothingLeftToDropAreErrors) {
    struct Case {
        const char* name;
        std::vector<sim::Scripted> answers;
        std::string error;
    };
    // 250 letters of two bytes each. Cut at 200 characters the message keeps 200 letters; a cut at
    // 200 bytes would keep 100.
    std::string accents;
    for (int i = 0; i < 250; ++i) accents += "\u00e9";
    // The last answer in each case is the one reported. A field can be dropped once, so the same
    // complaint again is final: "bad speed" twice means two requests and then the error. A 404 is
    // searched for the model alone, and a 500 or 401 is reported at once whatever words it
    // contains.
    const std::vector<Case> cases = {
        {"speed already dropped",
         {{400, "bad speed"}, {400, "bad speed"}},
         "Live voice error 400: bad speed"},
        {"fallback model refused too",
         {{404, "no model"}, {404, "no model either"}},
         "Live voice error 404: no model either"},
        {"language already dropped",
         {{400, "language"}, {400, "language"}},
         "Live voice error 400: language"},
        {"a 404 drops only the model",
         {{404, "speed not found"}},
         "Live voice error 404: speed not found"},
        {"other statuses drop nothing",
         {{500, "model speed language"}},
         "Live voice error 500: model speed language"},
        {"the body is cut by characters",
         {{401, accents}},
         "Live voice error 401: " + core::cut(accents, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.clear();
        for (const auto& a : c.answers) sim_.queue("client_secrets", a);
        EXPECT_EQ(failure(), c.error);
        // As many requests as answers: each answer was used, and nothing was tried after the final
        // one.
        EXPECT_EQ(sim_.requests("client_secrets").size(), c.answers.size());
    }
}

TEST_F(LiveVoice, RepeatedNoiseRejectionsStopAtFiveRequests) {
    // Unlike a second complaint about speed or language, a repeated one about noise reduction is
    // not reported as an error of its own. The limit of five requests ends it, and the sixth
    // answer is left unused.
    for (int i = 0; i < 6; ++i) sim_.queue("client_secrets", {400, "noise_reduction"});
    EXPECT_EQ(failure(), "Live voice could not start.");
    EXPECT_EQ(sim_.requests("client_secrets").size(), 5u);
}

TEST_F(LiveVoice, KeyComesFromEitherPlace) {
    const std::string no_key = "Could not reach the live voice service (the answer held no key).";
    // The top-level value wins if it is a non-empty string. The number 7 and the empty text are
    // passed over in favour of the nested one, while a client_secret that is a bare string is not
    // taken as a key. A page that is not JSON ends in the same error as an answer without a key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"value": "ek_top", "client_secret": {"value": "ek_inner"}})", "ek_top"},
        {R"({"client_secret": {"value": "ek_inner"}})", "ek_inner"},
        {R"({"value": 7, "client_secret": {"value": "ek_typed"}})", "ek_typed"},
        {R"({"value": "", "client_secret": {"value": "ek_blank"}})", "ek_blank"},
        {R"({"client_secret": "ek_flat"})", no_key},
        {"<html>gateway</html>", no_key},
    };
    for (const auto& [body, expected] : cases) {
        sim_.queue("client_secrets", {200, body});
        // rt_session throws when no key is found, so those cases go through failure(), which
        // returns the text of the error.
        const std::string got =
            expected == no_key ? failure() : brain::rt_session("pc")["value"].get<std::string>();
        EXPECT_EQ(got, expected) << body;
    }
}

TEST_F(LiveVoice, ASilentServiceCannotBeReached) {
    core::set_time_scale(0.01);  // the 20-second limit becomes 0.2 s
    // The last value delays the answer well past the shortened limit.
    sim_.queue("client_secrets", {200, R"({"value": "late"})", "application/json", 3.0});
    const std::string error = failure();
    EXPECT_TRUE(error.starts_with("Could not reach the live voice service (")) << error;
    // Both errors begin alike, so this rules out that an answer arrived and merely lacked a key.
    EXPECT_NE(error, "Could not reach the live voice service (the answer held no key).");
    // A timeout is not tried again; the retries are for refusals that name a field.
    EXPECT_EQ(sim_.requests("client_secrets").size(), 1u);
}

TEST_F(LiveVoice, GateThenSignInAreCheckedBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::string gate;
        std::string key;
        bool mock;
        std::string error;
    };
    // The second case has both a gate message and a blank key, and the gate's text must win. A key
    // made of spaces counts as none, and mock mode refuses a live call even with a usable key.
    const std::vector<Case> cases = {
        {"the gate's reason", "Your wallet is low.", "test-token", false, "Your wallet is low."},
        {"the gate before the key", "Please sign in.", "", false, "Please sign in."},
        {"a blank key", "", "  ", false, NOT_CONNECTED},
        {"mock mode", "", "test-token", true, NOT_CONNECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text installs no gate at all. Otherwise the text is copied into the callback,
        // which then does not depend on the table of cases.
        brain::set_ai_gate(c.gate.empty() ? std::function<std::string()>()
                                          : [gate = c.gate] { return gate; });
        brain::set_ai_key(c.key);
        brain::MOCK = c.mock;
        EXPECT_EQ(failure(), c.error);
    }
    // MOCK is a global, so it is put back for the tests that follow.
    brain::MOCK = false;
    // Asked without a name, so this covers requests of all kinds and not just those for a key.
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(LiveVoice, UsageIsPricedPerTokenClass) {
    // At the default prices per million tokens this is 1000 x 10 + 500 x 20 = 20,000, divided by
    // 1e6: 0.02 USD.
    const Json plain = Json::parse(R"({"input_token_details": {"audio_tokens": 1000},
                                       "output_token_details": {"audio_tokens": 500}})");
    struct Case {
        const char* name;
        Json usage;
        Json price;  // null: no table in the settings
        double usd;
    };
    // Cached tokens are part of the input counts and are taken out before the full price applies:
    // of 1000 audio tokens 400 are cached, leaving 600 at 10.0. A stored table is not completed
    // from the defaults, so without audio_out the output is free and 0.01 remains. A missing table
    // or one of the wrong type gives way to the defaults. A count given as text is taken as zero,
    // which leaves the output's 0.01.
    const std::vector<Case> cases = {
        {"default prices", plain, brain::DEFAULT_CFG()["rt_price"], 0.02},
        {"cached tokens at their own price",
         Json::parse(R"({"input_token_details": {"audio_tokens": 1000, "text_tokens": 200,
                          "cached_tokens_details": {"audio_tokens": 400, "text_tokens": 100}},
                         "output_token_details": {"text_tokens": 50}})"),
         brain::DEFAULT_CFG()["rt_price"],
         (600 * 10.0 + 400 * 0.3 + 100 * 0.6 + 100 * 0.06 + 50 * 2.4) / 1e6},
        {"a stored table without audio_out", plain, {{"audio_in", 10.0}}, 0.01},
        {"no table at all", plain, nullptr, 0.02},
        {"a table of the wrong type", plain, "cheap", 0.02},
        {"counts of the wrong type",
         Json::parse(R"({"input_token_details": {"audio_tokens": "1000"},
                         "output_token_details": {"audio_tokens": 500}})"),
         nullptr, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFG.set("rt_price", c.price);
        // The cases add to the same row, so each is measured as the growth of the total.
        const double before = rt_table().second;
        brain::rt_usage(c.usage);
        EXPECT_NEAR(rt_table().second - before, c.usd, 1e-12);
    }
    EXPECT_EQ(rt_table().first, 1);  // all of today's answers in one row
}

TEST_F(LiveVoice, NoUsageRecordsNothing) {
    // Null, an empty object and values of the wrong type must not even create a row with zero
    // cost.
    for (const Json& usage : {Json(), Json::object(), Json("usage"), Json::array({1})})
        brain::rt_usage(usage);
    EXPECT_EQ(rt_table().first, 0);
}

TEST_F(LiveVoice, TurnStoresAndLogsOnlyTheLinesThatWereSpoken) {
    // 900 characters is beyond both log limits, 500 for his line and 800 for the reply, so both
    // cuts can be seen.
    const std::string long_you(900, 'y');
    const std::string long_tamvo(900, 't');
    struct Case {
        const char* name;
        std::string you, tamvo;
        Json stored;  // the answer
        std::vector<Json> history;
        std::vector<Json> logs;
    };
    // Lines are trimmed first. One that ends up empty is still returned as an empty field but goes
    // neither into the history nor into the log, so a turn may store one side alone or nothing.
    // The history keeps long lines whole.
    const std::vector<Case> cases = {
        {"both lines, trimmed",
         "  kya haal hai \n",
         "\tSab badhiya, sir. ",
         {{"you", "kya haal hai"}, {"tamvo", "Sab badhiya, sir."}},
         {{{"role", "user"}, {"content", "kya haal hai"}},
          {{"role", "assistant"}, {"content", "Sab badhiya, sir."}}},
         {{{"kind", "ask"}, {"device", "live"}, {"text", "kya haal hai"}},
          {{"kind", "reply"}, {"text", "Sab badhiya, sir."}}}},
        {"an empty assistant line",
         "suno",
         "   ",
         {{"you", "suno"}, {"tamvo", ""}},
         {{{"role", "user"}, {"content", "suno"}}},
         {{{"kind", "ask"}, {"device", "live"}, {"text", "suno"}}}},
        {"an empty user line",
         "",
         "Ji sir?",
         {{"you", ""}, {"tamvo", "Ji sir?"}},
         {{{"role", "assistant"}, {"content", "Ji sir?"}}},
         {{{"kind", "reply"}, {"text", "Ji sir?"}}}},
        {"nothing said", " ", "", {{"you", ""}, {"tamvo", ""}}, {}, {}},
        {"long lines are kept whole and logged cut",
         long_you,
         long_tamvo,
         {{"you", long_you}, {"tamvo", long_tamvo}},
         {{{"role", "user"}, {"content", long_you}},
          {{"role", "assistant"}, {"content", long_tamvo}}},
         {{{"kind", "ask"}, {"device", "live"}, {"text", long_you.substr(0, 500)}},
          {{"kind", "reply"}, {"text", long_tamvo.substr(0, 800)}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the history, so history(24) below shows this case alone.
        brain::init_conversation();
        // The log is not cleared between cases, so its length is noted here and the records before
        // it are skipped when comparing.
        const size_t logged_before = log_records().size();
        EXPECT_EQ(brain::rt_turn(c.you, c.tamvo), c.stored);
        EXPECT_EQ(brain::history(24), c.history);
        const auto logs = log_records();
        EXPECT_EQ(std::vector<Json>(logs.begin() + static_cast<long>(logged_before), logs.end()),
                  c.logs);
    }
    EXPECT_TRUE(sim_.requests("chat").empty());  // plain Roman lines need no correction
}

TEST_F(LiveVoice, TurnCorrectsEachLineAsItsOwnSpeaker) {
    // The same Bengali-script text is given to both speakers, so a difference in the result comes
    // from the speaker alone.
    const std::string beng = "\u09a8\u09ae\u09b8\u09cd\u0995\u09be\u09b0";
    const std::string deva = "\u0928\u092e\u0938\u094d\u0915\u093e\u0930";
    CFG.set("lang", "hi");
    // The answer to the one correction expected, the one for the assistant's line.
    sim_.queue_chat_message({{"role", "assistant"}, {"content", deva}});
    // Only Perso-Arabic letters count against his own words; Tamvo's must be in Devanagari.
    EXPECT_EQ(brain::rt_turn(beng, beng), (Json{{"you", beng}, {"tamvo", deva}}));
    // A second request would mean that his own words had been sent for rewriting too.
    EXPECT_EQ(sim_.requests("chat").size(), 1u);
    const auto kept = brain::history(24);
    ASSERT_EQ(kept.size(), 2u);
    // The history gets the corrected line, the same text that was returned.
    EXPECT_EQ(kept[1]["content"], deva);
}

}  // namespace
