/*
 * Sends chat, reasoning, speech and transcription requests to the AI service and turns each answer
 * into a message, a text or MP3 bytes. Every request is built by one helper that copies the
 * credential from behind its lock. chat, transcribe and tts loop: when the service refuses a
 * certain field or setting, they change it and send again, while reason sends once. Transport
 * failures and error statuses leave as AIError, and token usage goes to the local record and then
 * to the registered meter.
 */
#include "brain/ai.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "brain/ai_http.h"
#include "brain/config.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "brain/script.h"
#include "core/clock.h"
#include "core/http.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tamvo_lang/lang.h"

namespace brain {

const std::string TTS_STYLE =
    "Voice: a warm, confident, intelligent young Indian woman in her late twenties; bright, "
    "clear and friendly, with a natural Indian accent for both English and Hinglish. Volume: "
    "full and present, never whispery or soft. Pace: brisk and lively, a little quicker than "
    "normal conversation, never slow, sleepy or robotic. Tone: smart and caring, with a light "
    "smile in the voice.";

namespace {

// Held just long enough to copy or assign the key, not while a request runs, so a slow answer
// cannot hold up a sign-in or sign-out.
std::mutex key_lock;
std::string AI_KEY;

}  // namespace

namespace ai_http {

const char* const NOT_CONNECTED =
    "Tamvo is not connected yet. Please sign in with your ZARN account (Account).";

// Returns a copy, because a reference would be read after the lock is released.
std::string api_key() {
    std::lock_guard lock(key_lock);
    return AI_KEY;
}

namespace {

// A POST under the AI base with the bearer credential, its body still to be filled.
core::HttpRequest ai_post(std::string_view path, double timeout) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = ai_base() + std::string(path);
    // The key is read when the request is built, so a retry picks up a key that was changed in
    // between.
    req.headers = {{"Authorization", "Bearer " + api_key()}};
    req.timeout = core::scaled(timeout);
    // Connecting gets at most 15 s of the total and never more than the total itself: a 90 s chat
    // request gives up after 15 s without a connection.
    req.connect_timeout = std::min(req.timeout, core::scaled(15));
    return req;
}

}  // namespace

core::HttpResponse post(std::string_view path, std::string body, std::string content_type,
                        double timeout) {
    core::HttpRequest req = ai_post(path, timeout);
    req.headers.emplace_back("Content-Type", std::move(content_type));
    req.body = std::move(body);
    // A status of 400 or more comes back as an ordinary response, which the callers must check; a
    // failed transport is thrown.
    return core::fetch(req);
}

core::HttpResponse post_form(std::string_view path, std::vector<core::FormPart> form,
                             double timeout) {
    core::HttpRequest req = ai_post(path, timeout);
    // Unlike post, this sets no Content-Type, since a multipart type has to name the boundary that
    // separates the parts.
    req.form = std::move(form);
    return core::fetch(req);
}

// Just the body is lowered, so the word must be passed in lower case; "Voice" would never match.
bool mentions(std::string_view body, std::string_view word) {
    return core::contains(core::lower_ascii(body), word);
}

std::string setting_or(std::string_view key, std::string_view fallback) {
    const std::string v = CFG.str(key);
    return v.empty() ? std::string(fallback) : v;
}

// The fallback lookup is dereferenced without a check, so the language table must keep its
// "hinglish" entry.
const tamvo_lang::Language& chosen_or_hinglish() {
    const auto* lang = tamvo_lang::BY(CFG.str("lang"));
    return lang ? *lang : *tamvo_lang::BY("hinglish");
}

}  // namespace ai_http

using namespace ai_http;

namespace {

const char* const UNREACHABLE = "Could not reach the Tamvo server. Please check the internet.";

// True until the service once rejects reasoning_effort; then the field is never sent again.
std::atomic<bool> _effort_ok{true};

// Compares the whole type, so parameters such as ";codecs=opus" must be cut off first. An unlisted
// type is named webm, in line with transcribe's default type.
std::string audio_extension(std::string_view type) {
    if (type == "audio/ogg") return "ogg";
    if (type == "audio/mpeg") return "mp3";
    if (type == "audio/wav") return "wav";
    if (type == "audio/mp4" || type == "audio/x-m4a") return "m4a";
    return "webm";
}

}  // namespace

// Looks for the service's own words in "detail", which may be an object with a message, a plain
// string, or a string that holds such an object as JSON. When none of these gives a text, the
// status decides.
std::string ai_error_text(int code, std::string_view body) {
    if (const auto parsed = core::parse_object(body)) {
        Json detail = parsed->contains("detail") ? (*parsed)["detail"] : Json();
        // Unwraps a detail that is JSON inside a string: "{\"message\":\"Low balance\"}" ends as
        // "Low balance". If it does not parse, it stays a string and is returned as it stands.
        if (detail.is_string() && detail.get<std::string>().starts_with("{"))
            detail = core::parse_json(detail.get<std::string>()).value_or(detail);
        if (detail.is_object()) {
            const std::string message = core::str_or(detail, "message");
            if (!message.empty()) return message;
        } else if (detail.is_string() && !detail.get<std::string>().empty()) {
            return detail.get<std::string>();
        }
    }
    switch (code) {
        case 401:
            return "Your ZARN sign-in has expired. Please sign in again (Account).";
        case 402:
            return "Your ZARN wallet balance is low. Please recharge your wallet.";
        case 429:
            return "Tamvo is busy right now. Please try again in a moment.";
        default:
            return "Tamvo could not answer right now (error " + std::to_string(code) +
                   "). Please try again.";
    }
}

void set_ai_key(std::string_view key) {
    std::lock_guard lock(key_lock);
    // Trimming matters because the key goes into a header line, where a stray line break would
    // spoil the request. A key of spaces becomes empty and counts as signed out.
    AI_KEY = core::trim(key);
}

bool has_ai_key() {
    return !ai_http::api_key().empty();
}

Json chat(const Json& messages, const Json& tools, int max_tokens) {
    // Comes before the key check, so mock mode answers without a sign-in.
    if (MOCK) return _mock(messages, tools);
    if (api_key().empty()) throw AIError(NOT_CONNECTED);
    Json body = Json::object();
    body["model"] = setting_or("model", "gpt-5.6-luna");
    body["messages"] = messages;
    body["max_completion_tokens"] = max_tokens;
    // The field is left out for null and for an empty array, so a chat without tools sends no
    // "tools" at all.
    if (tools.is_array() && !tools.empty()) body["tools"] = tools;
    // A local copy records what this request really sent. If another thread clears the shared flag
    // meanwhile, this request still sees that it carried the field and may retry.
    bool with_effort = _effort_ok.load();
    if (with_effort) body["reasoning_effort"] = "none";

    core::HttpResponse res;
    while (true) {
        try {
            res = post("/v1/chat/completions", core::dump(body), "application/json", 90);
        } catch (const core::TransportError&) {
            throw AIError(UNREACHABLE);
        }
        if (res.status < 400) break;
        // One more attempt without the field an older model does not know.
        if (res.status == 400 && with_effort && core::contains(res.body, "reasoning_effort")) {
            // The shared flag spares later chats the refused attempt; the local one limits this
            // call to a single retry, because a second 400 then falls through to the throw.
            _effort_ok = false;
            with_effort = false;
            body.erase("reasoning_effort");
            continue;
        }
        throw AIError(ai_error_text(res.status, res.body));
    }
    const auto answer = core::parse_object(res.body);
    if (!answer) throw AIError(UNREACHABLE);
    const Json& choices = core::get_arr(*answer, "choices");
    // An answer without a first message is reported like a lost connection, before any usage is
    // recorded.
    if (choices.empty() || !core::get_obj(choices[0], "message").is_object())
        throw AIError(UNREACHABLE);
    const Json& usage = core::get_obj(*answer, "usage");
    add_usage(usage);
    meter_usage("chat", CFG.str("model"), usage);
    // The whole message is returned, not just its content, so that tool_calls reach the caller.
    return choices[0]["message"];
}

Completion reason(const Json& messages, std::string_view kind, int max_tokens,
                  std::string_view effort) {
    // Read once, so the request and the meter name the same model even if the setting changes
    // while the answer is awaited.
    const std::string model = setting_or("model", "gpt-5.6-luna");
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = messages;
    body["max_completion_tokens"] = max_tokens;
    // An empty effort leaves the field out and the service's default applies.
    if (!effort.empty()) body["reasoning_effort"] = effort;

    core::HttpResponse res;
    try {
        res = post("/v1/chat/completions", core::dump(body), "application/json", 120);
    } catch (const core::TransportError& e) {
        throw AIError(std::string("Could not reach the AI service (") + e.what() + ").");
    }
    if (res.status >= 400) throw AIError(ai_error_text(res.status, res.body));
    const auto answer = core::parse_object(res.body);
    if (!answer) throw AIError("The AI service's answer was not JSON.");
    Completion done;
    const Json& choices = core::get_arr(*answer, "choices");
    if (!choices.empty())
        done.content = core::str_or(core::get_obj(choices[0], "message"), "content");
    const Json& given = core::get_obj(*answer, "usage");
    // Missing usage becomes an empty object, so the cost record, the meter and the caller can all
    // count on an object.
    done.usage = given.is_object() ? given : Json::object();
    try {
        add_usage(done.usage);
    } catch (const std::exception& e) {
        // The local cost record never stops an answer.
        log("usage_error", Json{{"error", core::cut(e.what(), 200)}});
    }
    meter_usage(kind, model, done.usage);
    return done;
}

std::string transcribe(std::string_view audio, std::string_view mime) {
    if (MOCK) return platform::env("DOVREL_MOCK_STT").value_or("mock transcript");
    if (api_key().empty()) throw AIError(NOT_CONNECTED);
    // "audio/webm;codecs=opus" becomes "audio/webm". Without a semicolon find returns npos and
    // substr keeps the whole type.
    const std::string type = core::trim(mime.substr(0, mime.find(';')));
    const auto& lang = chosen_or_hinglish();

    core::HttpResponse res;
    while (true) {
        // Model and form are made anew on each pass: the fallback below changes the setting, and
        // the previous form was moved into the request.
        const std::string model = setting_or("stt_model", "gpt-4o-mini-transcribe");
        std::vector<core::FormPart> form = {{.name = "model", .data = model}};
        if (!lang.stt.empty()) form.push_back({.name = "language", .data = std::string(lang.stt)});
        if (lang.script == "latin")
            form.push_back({.name = "prompt",
                            .data = "Write in Roman (English) letters only, never Devanagari or "
                                    "Urdu script. Hinglish example: Hello Tamvo, kaise ho? Aaj "
                                    "ka plan batao. Names: Tamvo, Zarnvid, Moolank, Bhagyank, "
                                    "Nova, Atlas, Orion, Echo, WhatsApp."});
        form.push_back({.name = "file",
                        .data = std::string(audio),
                        .filename = "speech." + audio_extension(type),
                        .content_type = type});
        try {
            res = post_form("/v1/audio/transcriptions", std::move(form), 60);
        } catch (const core::TransportError& e) {
            throw AIError(std::string("Could not reach the speech service (") + e.what() + ").");
        }
        if (res.status < 400) break;
        // The test against "whisper-1" ends the loop: once the fallback itself is refused, the
        // error is thrown.
        if ((res.status == 400 || res.status == 404) && mentions(res.body, "model") &&
            model != "whisper-1") {
            // Written to the setting, so this loop's next pass and later calls start with the
            // fallback model.
            CFG.set("stt_model", "whisper-1");
            continue;
        }
        throw AIError("Speech service error " + std::to_string(res.status) + ": " +
                      core::cut(res.body, 200));
    }
    const auto answer = core::parse_object(res.body);
    // The text has to be present as a string, but it may be empty; silence then gives an empty
    // transcript and no error.
    if (!answer || !core::get_str(*answer, "text"))
        throw AIError("Could not reach the speech service (the answer was not a transcript).");
    // The length is estimated from the size at 4000 bytes a second, with one second as the least:
    // 40000 bytes count as 10 s, 1200 bytes as 1 s and not 0.3.
    add_stt_seconds(std::max(1.0, static_cast<double>(audio.size()) / 4000));
    return romanize(core::trim(core::str_or(*answer, "text")), "you");
}

std::string tts(std::string_view text) {
    if (MOCK || api_key().empty()) throw AIError("Voice service is not set up.");
    // Cut before the loop, so a retry speaks the same text and the usage below counts what was
    // sent.
    const std::string input = core::cut(core::trim(text), 1500);
    core::HttpResponse res;
    while (true) {
        Json body = Json::object();
        body["model"] = setting_or("tts_model", "gpt-4o-mini-tts");
        body["voice"] = setting_or("tts_voice", "marin");
        body["input"] = input;
        body["instructions"] = TTS_STYLE;
        body["response_format"] = "mp3";
        try {
            res = post("/v1/audio/speech", core::dump(body), "application/json", 30);
        } catch (const core::TransportError& e) {
            throw AIError(std::string("Could not reach the voice service (") + e.what() + ").");
        }
        if (res.status < 400) break;
        // An unset voice is an empty string here, so a refusal of the default voice also leads to
        // "coral". A refusal of "coral" itself throws.
        if (res.status == 400 && mentions(res.body, "voice") && CFG.str("tts_voice") != "coral") {
            CFG.set("tts_voice", "coral");
            continue;
        }
        throw AIError("Voice service error " + std::to_string(res.status) + ": " +
                      core::cut(res.body, 200));
    }
    add_tts_chars(static_cast<long long>(core::length(input)));
    // The body is a member, not a local variable, so without the move the audio would be copied.
    return std::move(res.body);
}

// Looks at the last message alone. A tool result gets a closing text, which ends the tool round;
// any other message is matched against the rules and becomes a tool call or a canned reply.
Json _mock(const Json& messages, const Json& tools) {
    const Json last = messages.is_array() && !messages.empty() ? messages.back() : Json::object();
    const std::string content = core::str_or(last, "content");
    Json reply = Json::object();
    reply["role"] = "assistant";
    if (core::str_or(last, "role") == "tool") {
        reply["content"] = "Done, sir. " + core::cut(content, 120);
        return reply;
    }
    struct Rule {
        const char* phrase;
        const char* tool;
        Json args;
    };
    // Order matters, as the first matching rule with an offered tool wins. "Research tea" also
    // contains "search", but reaches delegate because that rule stands earlier; if delegate is not
    // offered, web_search takes it.
    const std::vector<Rule> rules = {
        {"open notepad", "open_app", {{"name", "notepad"}}},
        {"weather", "weather", Json::object()},
        {"system", "system_status", Json::object()},
        {"research", "delegate", {{"agent", "atlas"}, {"task", content}}},
        {"remember", "remember", {{"fact", content}}},
        {"volume up", "volume", {{"action", "up"}, {"steps", 5}}},
        {"search", "web_search", {{"query", "Zarnvid"}}},
    };
    const std::string lowered = core::lower(content);
    auto offered = [&](const char* name) {
        if (!tools.is_array()) return false;
        return std::any_of(tools.begin(), tools.end(), [&](const Json& t) {
            return core::str_or(core::get_obj(t, "function"), "name") == name;
        });
    };
    for (const auto& rule : rules) {
        if (!core::contains(lowered, rule.phrase) || !offered(rule.tool)) continue;
        Json call = Json::object();
        call["id"] = "c" + core::token_hex(3);
        call["type"] = "function";
        // The arguments are a string of JSON, as in the service's real tool calls, so callers
        // parse both the same way.
        call["function"] = {{"name", rule.tool}, {"arguments", core::dump(rule.args)}};
        reply["content"] = nullptr;
        reply["tool_calls"] = Json::array({call});
        return reply;
    }
    if (core::contains(lowered, "hindi") || core::contains(lowered, "kaise"))
        reply["content"] = "Ji sir, main theek hoon. Bataiye kya karna hai?";
    else
        reply["content"] = "At your service, sir. You said: " + core::cut(content, 80);
    return reply;
}

namespace {

std::mutex meter_lock;
UsageMeter usage_meter;

}  // namespace

void set_usage_meter(UsageMeter meter) {
    std::lock_guard lock(meter_lock);
    usage_meter = std::move(meter);
}

void meter_usage(std::string_view kind, std::string_view model, const Json& usage) {
    UsageMeter meter;
    {
        std::lock_guard lock(meter_lock);
        // Copied under the lock and called after it is released, so a slow meter blocks nobody and
        // a meter may itself call set_usage_meter without a deadlock. A replaced meter can still
        // finish a call already begun.
        meter = usage_meter;
    }
    if (!meter) return;
    try {
        meter(kind, model, usage);
    } catch (const std::exception& e) {
        // Metering never stops an answer.
        log("meter_error", Json{{"error", core::cut(e.what(), 200)}});
    }
}

// The key stays, and so do the model and voice settings that the speech fallbacks have changed.
void reset_ai() {
    _effort_ok = true;
    set_usage_meter(nullptr);
}

}  // namespace brain
