// The conversation and voice routes: typed requests, recordings to text, spoken replies, and
// the live call's key, tool calls, script conversion and transcript.
#include "brain/ai.h"
#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/events.h"
#include "brain/live.h"
#include "brain/script.h"
#include "brain/tool_context.h"
#include "brain/tools.h"
#include "core/text.h"
#include "server/hud.h"
#include "server/mic.h"

namespace server {
namespace {

// The label passed on to the brain, taken from the connection and not from anything the request's
// body says.
std::string device(const Hud& h) {
    return h.local() ? "pc" : "phone";
}

void ask(Hud& h) {
    const std::string text = core::cut(core::str_or(h.body(), "text"), 2000);
    h.send(200, brain::ask(text, device(h)));
}

void stt(Hud& h) {
    const char* const refusal = "No audio, or the recording is too long.";
    // Decided from the declared length alone: an oversized recording is never read.
    const long long length = h.content_length().value_or(0);
    // A missing length reads as 0 and is refused here as well, so a chunked recording without
    // Content-Length gets the same 400.
    if (length <= 0 || length > MAX_AUDIO_BODY) return h.error(400, refusal);
    const std::string audio = h.read_body(length);
    std::string type = h.header("Content-Type");
    if (type.empty()) type = "audio/webm";
    const std::string text = brain::transcribe(audio, type);
    // The log keeps at most 300 characters of the text; the answer carries all of it.
    brain::log("stt", Json{{"bytes", length}, {"text", core::cut(text, 300)}});
    h.send(200, Json{{"text", text}});
}

void tts(Hud& h) {
    // Speech counts as on until the setting says otherwise; the 409 comes before any speech is
    // made.
    if (!brain::CFG.flag("tts_on", true)) return h.error(409, "off");
    h.send(200, brain::tts(core::str_or(h.body(), "text")), "audio/mpeg");
}

void rt_session(Hud& h) {
    h.send(200, brain::rt_session(device(h)));
}

void rt_tool(Hud& h) {
    const Json& body = h.body();
    const std::string name = core::str_or(body, "name");
    const auto given = body.find("arguments");
    // Arguments may come as JSON text or as a JSON value. Absent or null becomes the text "{}", so
    // the tool gets an empty set of arguments and not a null.
    const Json arguments = given == body.end() || given->is_null() ? Json("{}") : *given;
    // Declared outside the block so that it outlives the marks, which end before the logging
    // below.
    std::string result;
    {
        // Marks this thread as serving the live call while the tool runs.
        const std::string heard = core::cut(core::str_or(body, "heard"), 400);
        const brain::ToolMarks marks({true, heard, brain::live_turn(heard)});
        result = brain::run_tool(name, arguments);
    }
    // Text is logged as it came: dumping it again would add quotes and escapes.
    const std::string args =
        arguments.is_string() ? arguments.get<std::string>() : core::dump(arguments);
    brain::log("tool", Json{{"tool", name},
                            {"args", core::cut(args, 300)},
                            {"result", core::cut(result, 1200)},
                            {"device", "live"}});
    // The caller gets more than the log: of a 10000-character result, 8000 go back and 1200 are
    // logged.
    h.send(200, Json{{"output", core::cut(result, 8000)}});
}

void rt_roman(Hud& h) {
    const Json& body = h.body();
    // Anything but "you", a missing value included, counts as Tamvo's side, so romanize() gets one
    // of two values.
    const std::string who = core::str_or(body, "who") == "you" ? "you" : "tamvo";
    h.send(200, Json{{"text", brain::romanize(core::cut(core::str_or(body, "text"), 2000), who)}});
}

void rt_log(Hud& h) {
    const Json& body = h.body();
    // Usage is handed over before the turn, so a failure in rt_turn() does not lose it.
    brain::rt_usage(core::get_obj(body, "usage"));
    h.send(200, brain::rt_turn(core::str_or(body, "you"), core::str_or(body, "tamvo")));
}

void mic(Hud& h) {
    // Without an action the request is a "peek". The arbiter is also told whether the PC or
    // another device asks.
    h.send(200, mic_arbiter(core::str_or(h.body(), "action", "peek"), h.local()));
}

constexpr Gate AUTHED{Level::authed};

// The server keeps separate workers for routes that wait, so slow speech or tool calls here do not
// hold up quick ones such as /api/mic.
constexpr Route ROUTES[] = {
    waiting({"/api/ask", AUTHED, ask}),
    waiting({"/api/stt", AUTHED, stt, "stt_error", true}),
    waiting({"/api/tts", AUTHED, tts, "tts_error"}),
    waiting({"/api/rt/session", AUTHED, rt_session, "live_error"}),
    waiting({"/api/rt/tool", AUTHED, rt_tool, "live_error"}),
    waiting({"/api/rt/roman", AUTHED, rt_roman, "live_error"}),
    waiting({"/api/rt/log", AUTHED, rt_log, "live_error"}),
    {"/api/mic", AUTHED, mic},
};

}  // namespace

std::span<const Route> talk_routes() {
    return ROUTES;
}

}  // namespace server
