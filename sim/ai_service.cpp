// The OpenAI-style AI service: chat completions with tool calls, speech-to-text, text-to-speech,
// realtime client keys and the realtime call's SDP exchange. The assistant reaches it directly or
// through the account gateway, so every path is served both bare and under /api/oai.
#include <atomic>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "sim/host.h"

namespace sim {
namespace {

using core::Json;

// Wraps a message in the error envelope used for all refusals here. The type stays
// invalid_request_error whatever the status, so a 401 carries it too.
Scripted openai_error(int status, const std::string& message) {
    return {status,
            core::dump({{"error", {{"message", message}, {"type", "invalid_request_error"}}}})};
}

// Every AI endpoint wants a bearer key, as the real service does.
std::optional<Scripted> refuse_unauthorised(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    // A missing header reads as an empty string and fails the prefix test. The scheme is matched
    // case-sensitively, and any key that is not blank passes: no particular value is expected.
    if (auth.rfind("Bearer ", 0) != 0 || core::trim_view(auth.substr(7)).empty())
        return openai_error(401, "You didn't provide an API key.");
    return std::nullopt;
}

// A JSON object body with every named field a string.
std::optional<Scripted> refuse_json(const httplib::Request& req,
                                    std::initializer_list<std::string_view> strings) {
    // The key is checked before the body, so a request wrong in both ways gets the 401.
    if (auto refusal = refuse_unauthorised(req)) return refusal;
    const auto body = core::parse_object(req.body);
    if (!body) return openai_error(400, "We could not parse the JSON body of your request.");
    // Fields are tried in the order listed and only the first missing one is named. With an empty
    // list, as client_secrets passes, the key and a JSON object are enough.
    for (std::string_view field : strings)
        if (!core::get_str(*body, field))
            return openai_error(400, "Missing required parameter: '" + std::string(field) + "'.");
    return std::nullopt;
}

// Four characters to a token, rounded up: length 0 gives 0, 1 to 4 give 1, and 5 gives (5 + 3) / 4
// = 2.
size_t token_estimate(std::string_view text) {
    return (core::length(text) + 3) / 4;
}

// Shared by generated and queued answers, so both have the same shape. The finish reason follows
// from the message: a non-empty tool_calls list ends with "tool_calls", anything else with "stop".
// A null usage leaves the field out altogether.
Json chat_completion(const std::string& model, const Json& message, const Json& usage) {
    const bool calls = !core::get_arr(message, "tool_calls").empty();
    Json completion = {
        {"id", "chatcmpl-sim" + core::token_hex(8)},
        {"object", "chat.completion"},
        {"created", static_cast<long long>(core::now())},
        {"model", model},
        {"choices", Json::array({Json{{"index", 0},
                                      {"message", message},
                                      {"finish_reason", calls ? "tool_calls" : "stop"}}})}};
    if (!usage.is_null()) completion["usage"] = usage;
    return completion;
}

// Atomic because pace_agents may write it while request threads read it. It belongs to the
// process, not to one host, and Host::clear does not reset it.
std::atomic<double> agent_pace{0};

// Runs only once the check has passed and Host::take has found nothing queued under "chat".
Scripted answer_chat(const httplib::Request& req) {
    const Json request = core::parse_object(req.body).value_or(Json::object());
    // The Host header gives the address the client used to reach the simulator, so the port need
    // not be known here.
    const Json message = model_reply(request, "http://" + req.get_header_value("Host"));
    const Json& calls = core::get_arr(message, "tool_calls");
    // For a tool call only the first call's arguments are counted; its name and further calls are
    // not. Arguments that are not a string make get throw, which Host::serve turns into a 500.
    const std::string said = calls.empty() ? core::str_or(message, "content")
                                           : calls[0]["function"]["arguments"].get<std::string>();
    // The prompt estimate covers the whole raw JSON body, keys and punctuation included. A body of
    // length 400 and a reply of length 10 give 100 + 3 = 103 tokens in total.
    const size_t prompt = token_estimate(req.body), completion = token_estimate(said);
    const Json usage = {{"prompt_tokens", prompt},
                        {"completion_tokens", completion},
                        {"total_tokens", prompt + completion},
                        {"prompt_tokens_details", {{"cached_tokens", 0}}}};
    return {200, core::dump(chat_completion(core::str_or(request, "model"), message, usage)),
            "application/json", agent_conversation(request) ? agent_pace.load() : 0};
}

// ---- speech ----

std::optional<Scripted> refuse_transcription(const httplib::Request& req) {
    if (auto refusal = refuse_unauthorised(req)) return refusal;
    // Depends on Host hiding the multipart type from httplib and restoring it in serve: only so do
    // the original header and the raw body arrive here together.
    const auto parts = form_parts(req.get_header_value("Content-Type"), req.body);
    if (!parts) return openai_error(400, "Could not parse multipart form.");
    bool model = false, file = false;
    // The flags accumulate, so the order of the parts does not matter and one good part outweighs
    // a faulty duplicate. The model needs content, while the file needs only a filename: an empty
    // upload passes.
    for (const FormPart& part : *parts) {
        model = model || (part.name == "model" && !part.data.empty());
        file = file || (part.name == "file" && !part.filename.empty());
    }
    if (!model) return openai_error(400, "Missing required parameter: 'model'.");
    if (!file) return openai_error(400, "Missing required parameter: 'file'.");
    return std::nullopt;
}

std::optional<Scripted> refuse_speech(const httplib::Request& req) {
    if (auto refusal = refuse_json(req, {"model", "voice", "input"})) return refusal;
    // refuse_json has already parsed this same body, so the optional holds a value. An absent
    // response_format counts as mp3, the one format silent_mp3 can supply.
    const std::string format =
        core::str_or(*core::parse_object(req.body), "response_format", "mp3");
    if (format != "mp3")
        return openai_error(400, "The simulator speaks mp3 only, not " + format + ".");
    return std::nullopt;
}

// Silence as an encoder writes it: MPEG-1 Layer III frames at 128 kbit/s, 44.1 kHz, joint
// stereo, no CRC. Zeroed side information gives every granule no data, which decodes to
// silence.
const std::string& silent_mp3() {
    // Built on first use and then shared. Initialisation of a local static is thread-safe, which
    // matters because each request runs on its own thread.
    static const std::string audio = [] {
        constexpr int BITRATE = 128000, SAMPLE_RATE = 44100, FRAMES = 12;
        // 144 * 128000 / 44100 is 417.96, cut to 417 by integer division. Twelve such frames make
        // 5004 bytes, about 0.31 s at 1152 samples a frame.
        std::string frame(144 * BITRATE / SAMPLE_RATE, '\0');  // 417 bytes without padding
        // Overwrites the first four bytes without changing the frame's length. This header tells
        // the decoder the format, so it has to change together with the constants above.
        frame.replace(0, 4, "\xFF\xFB\x90\x64");
        std::string out;
        for (int i = 0; i < FRAMES; ++i) out += frame;
        return out;
    }();
    return audio;
}

// ---- realtime calls ----

// An SDP offer cut into what the answer mirrors: the session's attributes and each media
// section's m= line and attributes (the values after "m=" and "a=").
struct MediaSection {
    // read_offer admits no fewer than four entries, which lets answer_offer index up to m[3]
    // unchecked.
    std::vector<std::string> m;  // media, port, protocol, formats...
    std::vector<std::string> attributes;

    // Returns the value of the first match. Requiring the colon right after the name keeps a
    // longer name with the same start from matching: "mid" finds "0" in "mid:0" but nothing in
    // "middle:0".
    std::optional<std::string> attribute(std::string_view name) const {
        for (const std::string& a : attributes)
            if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == ':')
                return a.substr(name.size() + 1);
        return std::nullopt;
    }
    bool has(std::string_view flag) const {
        for (const std::string& a : attributes)
            if (a == flag) return true;
        return false;
    }
};

struct Offer {
    std::vector<std::string> session;
    std::vector<MediaSection> media;
};

// nullopt unless the text is an offer a browser would send: "v=0" first, well-formed lines,
// at least one media section, each with its mid, and the offerer's a=setup:actpass.
std::optional<Offer> read_offer(std::string_view sdp) {
    Offer offer;
    // One a=setup:actpass anywhere is enough, at session level or in any media section.
    bool actpass = false, first = true;
    for (std::string line : core::split(sdp, "\n")) {
        // Lines may end in CRLF or a bare LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            if (line != "v=0") return std::nullopt;
            first = false;
            continue;
        }
        if (line.empty()) continue;
        // Lines of other types, such as o= or c=, are checked for this shape and then dropped.
        if (line.size() < 2 || line[1] != '=') return std::nullopt;
        const std::string value = line.substr(2);
        if (line[0] == 'm') {
            // "audio 9 UDP/TLS/RTP/SAVPF 111" splits into exactly the four entries required; a
            // line without a format is refused.
            MediaSection section{core::split(value), {}};
            if (section.m.size() < 4) return std::nullopt;
            offer.media.push_back(std::move(section));
        } else if (line[0] == 'a') {
            actpass = actpass || value == "setup:actpass";
            (offer.media.empty() ? offer.session : offer.media.back().attributes).push_back(value);
        }
    }
    if (first || offer.media.empty() || !actpass) return std::nullopt;
    // answer_offer dereferences the mid of each section, so an offer lacking one must stop here.
    for (const MediaSection& section : offer.media)
        if (!section.attribute("mid")) return std::nullopt;
    return offer;
}

// Random bytes in the form of a certificate fingerprint: upper-case hex pairs joined by colons,
// "ab12" becoming "AB:12". The loop reads two digits at a time and so needs an even count.
std::string fingerprint() {
    const std::string bytes = core::token_hex(32);
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        if (i) out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[i])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[i + 1])));
    }
    return out;
}

// Directions are seen from each side, so what the offerer only sends, the answerer only receives.
// With none stated in the section the answer is sendrecv, the SDP default.
std::string mirrored_direction(const MediaSection& offered) {
    if (offered.has("sendonly")) return "recvonly";
    if (offered.has("recvonly")) return "sendonly";
    if (offered.has("inactive")) return "inactive";
    return "sendrecv";
}

// The answer of an ICE-lite peer that takes the voice and the data channel and refuses any other
// media. It satisfies the browser although no packet ever flows: the simulator runs no ICE, DTLS
// or SCTP, so the call stays connecting until it is hung up or the browser gives up.
std::string answer_offer(const Offer& offer) {
    // One set of credentials serves all accepted sections, as bundled media share a single
    // transport.
    const std::string ufrag = core::token_hex(4), pwd = core::token_hex(12), print = fingerprint();
    std::vector<std::string> mids, sections;
    for (const MediaSection& offered : offer.media) {
        const std::string mid = *offered.attribute("mid");
        const std::string& media = offered.m[0];
        const std::string& proto = offered.m[2];
        // Stays empty for media other than audio and application, which is what marks such a
        // section as refused below.
        std::vector<std::string> lines;
        std::string format = offered.m[3];
        if (media == "audio") {
            // Prefers Opus: "rtpmap:111 opus/48000/2" yields format "111". If several match, the
            // last one wins; if none does, the first format offered stands.
            for (const std::string& a : offered.attributes)
                if (a.starts_with("rtpmap:") && core::contains(core::lower_ascii(a), " opus/"))
                    format = core::split(a.substr(7))[0];
            // The space after the number keeps format 11 from also picking up the lines of 111.
            for (const std::string& a : offered.attributes)
                if (a.starts_with("rtpmap:" + format + " ") ||
                    a.starts_with("fmtp:" + format + " "))
                    lines.push_back(a);
            // Put in front of the codec lines. They also make the list non-empty, so audio is
            // accepted even when the offer has no rtpmap for the format.
            lines.insert(lines.begin(),
                         {mirrored_direction(offered), "rtcp-mux", "msid:tamvo-sim voice-" + mid});
        } else if (media == "application") {
            format = core::join({offered.m.begin() + 3, offered.m.end()}, " ");
            lines.push_back("sctp-port:" + offered.attribute("sctp-port").value_or("5000"));
            lines.push_back("max-message-size:262144");
        }
        // A refused section is still written, with port 0 and its mid, because an answer must have
        // one m= line for each in the offer, in the same order. Accepted ones use 9, the usual
        // placeholder port with ICE.
        const bool taken = !lines.empty() && offered.m[1] != "0";  // audio or data, not refused
        std::string section = "m=" + media + (taken ? " 9 " : " 0 ") + proto + " " + format +
                              "\r\nc=IN IP4 0.0.0.0\r\n";
        if (taken) {
            mids.push_back(mid);
            // The explicit std::string gives all elements of the braced list one type. Setup
            // passive answers actpass by leaving the browser to open the DTLS handshake.
            for (const std::string& a :
                 {"ice-ufrag:" + ufrag, "ice-pwd:" + pwd, "fingerprint:sha-256 " + print,
                  std::string("setup:passive")})
                section += "a=" + a + "\r\n";
        }
        section += "a=mid:" + mid + "\r\n";
        if (taken)
            for (const std::string& a : lines) section += "a=" + a + "\r\n";
        sections.push_back(std::move(section));
    }
    std::string sdp = "v=0\r\no=tamvo-sim " + core::token_hex(4) +
                      " 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-lite\r\n";
    bool bundled = false;
    for (const std::string& a : offer.session) bundled = bundled || a.starts_with("group:BUNDLE");
    // Only accepted sections join the group: audio 0, video 1 and data 2 in a bundled offer give
    // "BUNDLE 0 2".
    if (bundled && !mids.empty()) sdp += "a=group:BUNDLE " + core::join(mids, " ") + "\r\n";
    return sdp + core::join(sections, "");
}

std::optional<Scripted> refuse_call(const httplib::Request& req) {
    if (auto refusal = refuse_unauthorised(req)) return refusal;
    // The parsed offer is discarded; the endpoint's answer reads the same body again and relies on
    // this check having passed.
    if (!read_offer(req.body)) return openai_error(400, "The request body is not an SDP offer.");
    return std::nullopt;
}

}  // namespace

// Affects agent answers generated from now on, in every host of the process; 0 turns the pacing
// off. Queued answers do not consult it.
void pace_agents(double seconds) {
    agent_pace = seconds;
}

void add_ai_service(Host& host) {
    const Endpoint chat{
        "chat",
        [](const httplib::Request& req) {
            auto refusal = refuse_json(req, {"model"});
            // The body is dereferenced only after refuse_json has accepted it, so the order of the
            // two conditions matters.
            if (!refusal && !core::get_arr(*core::parse_object(req.body), "messages").is_array())
                refusal = openai_error(400, "Missing required parameter: 'messages'.");
            return refusal;
        },
        answer_chat};
    const Endpoint transcriptions{
        "transcriptions", refuse_transcription, [](const httplib::Request&) {
            return Scripted{200, core::dump({{"text", "hello from the simulator"}})};
        }};
    const Endpoint speech{"speech", refuse_speech, [](const httplib::Request&) {
                              return Scripted{200, silent_mp3(), "audio/mpeg"};
                          }};
    const Endpoint client_secrets{
        "client_secrets", [](const httplib::Request& req) { return refuse_json(req, {}); },
        [](const httplib::Request&) {
            return Scripted{200,
                            core::dump({{"value", "ek_sim_" + core::token_hex(16)},
                                        {"expires_at", static_cast<long long>(core::now()) + 60}})};
        }};
    // The HUD opens the call from its own origin: the answer, refusals included, must be
    // readable there, and the browser asks first whether it may send the key and the SDP type.
    const Endpoint realtime_calls{
        "realtime_calls",
        refuse_call,
        [](const httplib::Request& req) {
            return Scripted{201, answer_offer(*read_offer(req.body)), "application/sdp"};
        },
        {{"Access-Control-Allow-Origin", "*"}}};
    // Has no check, since a preflight carries no key; Host::serve skips the gateway check for
    // OPTIONS for the same reason.
    const Endpoint preflight{"preflight",
                             {},
                             [](const httplib::Request&) {
                                 return Scripted{204, "", "text/plain"};
                             },
                             {{"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                              {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                              {"Access-Control-Max-Age", "600"}}};
    // Each route gets its own copy of the endpoint but the same key, so an answer queued under
    // "chat" goes to whichever of the two paths is called first. The std::string type is what lets
    // the prefix be joined to a literal.
    for (const std::string prefix : {"", "/api/oai"}) {
        host.route("POST", prefix + "/v1/chat/completions", chat);
        host.route("POST", prefix + "/v1/audio/transcriptions", transcriptions);
        host.route("POST", prefix + "/v1/audio/speech", speech);
        host.route("POST", prefix + "/v1/realtime/client_secrets", client_secrets);
        host.route("POST", prefix + "/v1/realtime/calls", realtime_calls);
        host.route("OPTIONS", prefix + "/v1/realtime/calls", preflight);
    }
}

// The completion is serialised now, so its id and creation time date from queueing, not from
// sending. The model is given as "simulator" whatever the request names, and the answer still
// waits behind any queued earlier.
void Simulator::queue_chat_message(core::Json message, core::Json usage) {
    queue("chat", {200, core::dump(chat_completion("simulator", message, usage))});
}

}  // namespace sim
