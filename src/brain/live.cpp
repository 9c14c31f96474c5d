/*
 * Builds the configuration of a realtime voice session, trades it for a client key, and records
 * what the call then costs and says. rt_session assembles the session once and posts it; when the
 * service refuses, drop_rejected takes out or replaces what the refusal mentions and the same
 * object is posted again. rt_usage and rt_turn are separate entries for the answers that follow:
 * one prices them into the daily counters, the other puts the lines into the history and the log.
 * No state is kept here between calls.
 */
#include "brain/live.h"

#include "brain/ai.h"
#include "brain/ai_http.h"
#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "brain/script.h"
#include "brain/tools.h"
#include "core/text.h"

namespace brain {

using namespace ai_http;

namespace {

// Counts posts, the first one included, so at most four retries follow it.
constexpr int MAX_ATTEMPTS = 5;
constexpr size_t CONTINUITY_LINES = 8;
// Serves both as the default when rt_model is not set and as the replacement for a refused model.
const char* const FALLBACK_MODEL = "gpt-realtime-mini";

const char* const LIVE_RULES =
    "\nLIVE VOICE CALL: you hear him and speak directly; answer in one to four short spoken "
    "sentences. Say numbers as words, clearly (\"chaudah mukhi\", \"sattaees October\"); one "
    "calm, steady voice and pace. For more than three items, say three and ask if he wants the "
    "rest. Always answer in his CHOSEN language (the LANGUAGE rule above). When you need a tool, "
    "say at most the one waiting line and call it in the same turn. If he says bye, say a short "
    "goodbye.";

// Built anew for each session, so a call starts from the current prompt and history; lines added
// later do not reach a session already made.
std::string live_instructions(std::string_view device) {
    std::string text = system_prompt() + LIVE_RULES;
    const auto recent = history(CONTINUITY_LINES);
    if (!recent.empty()) {
        text += "\nThe last few lines of your conversation, for continuity:";
        for (const Json& record : recent) {
            // A record with any role but "user" is written as the assistant's line. With 8 lines
            // cut to 300 each, the history adds at most about 2400 characters of content.
            text += core::str_or(record, "role") == "user" ? "\nHim: " : "\nYou: ";
            text += core::cut(core::str_or(record, "content"), 300);
        }
    }
    if (device == "phone") text += "\nHe is talking from his phone.";
    return text;
}

// The realtime service takes tools flat, without the chat format's `function` wrapper.
Json flat_tools() {
    Json tools = Json::array();
    for (const Json& def : TOOL_DEFS()) {
        const Json& fn = core::get_obj(def, "function");
        // A copy, because it is moved into the tool below. A definition without a parameters
        // object gets an empty object schema, so each tool carries one.
        Json schema = core::get_obj(fn, "parameters");
        if (!schema.is_object()) schema = {{"type", "object"}, {"properties", Json::object()}};
        tools.push_back({{"type", "function"},
                         {"name", core::str_or(fn, "name")},
                         {"description", core::str_or(fn, "description")},
                         {"parameters", std::move(schema)}});
    }
    return tools;
}

Json session_object(std::string_view device) {
    Json session = Json::object();
    session["type"] = "realtime";
    session["model"] = setting_or("rt_model", FALLBACK_MODEL);
    session["instructions"] = live_instructions(device);
    session["output_modalities"] = Json::array({"audio"});
    Json input = Json::object();
    input["transcription"] = _rt_transcription();
    input["noise_reduction"] = {{"type", "near_field"}};
    // The service decides the turns: 450 ms of silence end his turn and start an answer, 250 ms
    // from before the detected speech are kept, and speaking over an answer interrupts it.
    input["turn_detection"] = {{"type", "server_vad"},     {"threshold", 0.6},
                               {"prefix_padding_ms", 250}, {"silence_duration_ms", 450},
                               {"create_response", true},  {"interrupt_response", true}};
    // drop_rejected reaches into audio.input and audio.output by these names, so a change of this
    // layout has to be made there too.
    session["audio"] = {
        {"input", std::move(input)},
        {"output",
         {{"voice", setting_or("rt_voice", "marin")}, {"speed", CFG.num("rt_speed", 1.0)}}}};
    session["tools"] = flat_tools();
    session["tool_choice"] = "auto";
    // Left out altogether when not set, rather than sent empty.
    if (const std::string effort = CFG.str("rt_reasoning"); !effort.empty())
        session["reasoning"] = {{"effort", effort}};
    return session;
}

// Drops the one field a rejection names, first matching rule only. False: nothing to drop, so
// sending again would be pointless. A noise_reduction rejection counts as handled even when the
// field is already gone; the attempt limit ends such a loop.
bool drop_rejected(Json& session, int status, std::string_view body) {
    Json& output = session["audio"]["output"];
    Json& input = session["audio"]["input"];
    // The order matters, since one message can mention several words. A 400 saying that speed is
    // not supported by this model drops speed and keeps the chosen model; if the same text comes
    // back, speed is gone and the model rule applies.
    if (status == 400 && mentions(body, "speed") && output.contains("speed")) {
        output.erase("speed");
    } else if (status == 400 && mentions(body, "reasoning") && session.contains("reasoning")) {
        session.erase("reasoning");
    } else if ((status == 400 || status == 404) && mentions(body, "model") &&
               session["model"] != FALLBACK_MODEL) {
        // The check against the fallback makes this happen once at most. The reasoning setting
        // leaves with the model, so the next post carries neither.
        session["model"] = FALLBACK_MODEL;
        session.erase("reasoning");
    } else if (status == 400 && mentions(body, "language") &&
               input["transcription"].contains("language")) {
        // The transcription keeps its model and prompt and goes on without a language hint.
        input["transcription"].erase("language");
    } else if (status == 400 && mentions(body, "noise_reduction")) {
        input.erase("noise_reduction");
    } else {
        return false;
    }
    return true;
}

// The short-lived key: top-level `value`, or the one inside `client_secret`; empty when neither.
std::string client_key(std::string_view body) {
    // A body that is not a JSON object gives an empty key as well, which rt_session turns into an
    // error.
    const Json answer = core::parse_object(body).value_or(Json::object());
    const std::string key = core::str_or(answer, "value");
    return key.empty() ? core::str_or(core::get_obj(answer, "client_secret"), "value") : key;
}

}  // namespace

Json _rt_transcription() {
    const auto& lang = chosen_or_hinglish();
    Json t = Json::object();
    t["model"] = "gpt-4o-mini-transcribe";
    // A language without an stt code sends no language field, which also keeps the language rule
    // of drop_rejected from applying.
    if (!lang.stt.empty()) t["language"] = lang.stt;
    if (lang.script == "latin") t["prompt"] = "Hinglish in Roman letters.";
    return t;
}

Json rt_session(std::string_view device) {
    // Both checks come before the session is built, so a blocked or unconnected state costs no
    // request.
    if (const std::string reason = ai_block_reason(); !reason.empty()) throw AIError(reason);
    if (api_key().empty() || MOCK) throw AIError(NOT_CONNECTED);
    Json session = session_object(device);
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        core::HttpResponse res;
        try {
            res = post("/v1/realtime/client_secrets", core::dump(Json{{"session", session}}),
                       "application/json", 20);
        } catch (const core::TransportError& e) {
            // Not tried again: only a refusal that drop_rejected can answer leads to another post.
            throw AIError(std::string("Could not reach the live voice service (") + e.what() +
                          ").");
        }
        if (res.status >= 400) {
            // Changes add up, because each retry posts the session as the earlier refusals left
            // it.
            if (drop_rejected(session, res.status, res.body)) continue;
            throw AIError("Live voice error " + std::to_string(res.status) + ": " +
                          core::cut(res.body, 200));
        }
        // A key-less answer would only fail later in the HUD, with nothing to tell the user.
        const std::string key = client_key(res.body);
        if (key.empty())
            throw AIError("Could not reach the live voice service (the answer held no key).");
        // Read back from the session, not from the settings, since drop_rejected may have replaced
        // the model.
        const std::string model = session["model"].get<std::string>();
        log("live_start", Json{{"device", device}, {"model", model}});
        // The HUD opens the call itself, at the same service that made the key.
        return Json{{"value", key}, {"model", model}, {"url", ai_base() + "/v1/realtime/calls"}};
    }
    // Reached when the last post was also refused and drop_rejected still found something to
    // handle.
    throw AIError("Live voice could not start.");
}

void rt_usage(const Json& usage) {
    if (!usage.is_object() || usage.empty()) return;
    const Json& in = core::get_obj(usage, "input_token_details");
    const Json& cached = core::get_obj(in, "cached_tokens_details");
    const Json& out = core::get_obj(usage, "output_token_details");
    // The settings overlay is shallow, so a stored table is the whole price list: a class it
    // lacks costs nothing here rather than a default mixed in for this one record alone.
    Json price = CFG.get("rt_price");
    if (!price.is_object()) price = DEFAULT_CFG()["rt_price"];
    // Rates are dollars per million tokens; the division comes at the end of the sum.
    auto rate = [&](const char* cls) { return core::num_or(price, cls, 0); };

    const double ca = core::num_or(cached, "audio_tokens", 0);
    const double ct = core::num_or(cached, "text_tokens", 0);
    // The audio and text counts include their cached part, which is taken out and charged at its
    // own rate. With 1000 audio tokens, 400 of them cached, and rates of 10 and 0.5, that is 600 *
    // 10 + 400 * 0.5 = 6200, or 0.0062 dollars.
    const double usd =
        ((core::num_or(in, "audio_tokens", 0) - ca) * rate("audio_in") + ca * rate("audio_cached") +
         (core::num_or(in, "text_tokens", 0) - ct) * rate("text_in") + ct * rate("text_cached") +
         core::num_or(out, "audio_tokens", 0) * rate("audio_out") +
         core::num_or(out, "text_tokens", 0) * rate("text_out")) /
        1'000'000;
    add_rt_usd(usd);
    meter_usage("realtime", setting_or("rt_model", FALLBACK_MODEL), usage);
}

Json rt_turn(std::string_view you, std::string_view tamvo) {
    // Romanized before anything else, so the history, the log and the returned object hold the
    // same wording.
    const std::string heard = romanize(core::trim(you), "you");
    const std::string said = romanize(core::trim(tamvo), "tamvo");
    add_turn(heard, said);
    // The cut shortens the log line alone. An empty side is not logged, though add_turn above
    // receives both.
    if (!heard.empty()) log("ask", Json{{"device", "live"}, {"text", core::cut(heard, 500)}});
    if (!said.empty()) log("reply", Json{{"text", core::cut(said, 800)}});
    return Json{{"you", heard}, {"tamvo", said}};
}

}  // namespace brain
