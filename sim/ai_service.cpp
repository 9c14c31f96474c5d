// The OpenAI-style AI service: chat completions with tool calls, speech-to-text, text-to-speech,
// realtime client keys and the realtime call's SDP exchange. The assistant reaches it directly or
// through the account gateway, so every path is served both bare and under /api/oai.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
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

Scripted openai_error(int status, const std::string& message) {
    return {status,
            core::dump({{"error", {{"message", message}, {"type", "invalid_request_error"}}}})};
}

// Every AI endpoint wants a bearer key, as the real service does.
std::optional<Scripted> refuse_unauthorised(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || core::trim_view(auth.substr(7)).empty())
        return openai_error(401, "You didn't provide an API key.");
    return std::nullopt;
}

// A JSON object body with every named field a string.
std::optional<Scripted> refuse_json(const httplib::Request& req,
                                    std::initializer_list<std::string_view> strings) {
    if (auto refusal = refuse_unauthorised(req)) return refusal;
    const auto body = core::parse_object(req.body);
    if (!body) return openai_error(400, "We could not parse the JSON body of your request.");
    for (std::string_view field : strings)
        if (!core::get_str(*body, field))
            return openai_error(400, "Missing required parameter: '" + std::string(field) + "'.");
    return std::nullopt;
}

size_t token_estimate(std::string_view text) {
    return (core::length(text) + 3) / 4;
}

// ---- the rule-based model ----

// A message's text: its content, or the text parts of a content list.
std::string message_text(const Json& message) {
    if (auto text = core::get_str(message, "content")) return *text;
    std::vector<std::string> texts;
    for (const Json& part : core::get_arr(message, "content"))
        if (auto text = core::get_str(part, "text")) texts.push_back(*text);
    return core::join(texts, " ");
}

// Keywords match whole words, so "open notepad" is no note and "costume" no cost.
struct Word {
    size_t begin, end;  // bytes of the original text
    std::string lower;
};

struct Said {
    std::string text;  // trimmed, as written
    std::vector<Word> words;
};

Said hear(std::string_view message) {
    Said said{core::trim(message), {}};
    const std::string& t = said.text;
    // Any byte outside ASCII belongs to a word: Indian scripts have no ASCII letters.
    const auto in_word = [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c));
    };
    for (size_t i = 0; i < t.size();) {
        if (!in_word(t[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < t.size() && in_word(t[end])) ++end;
        said.words.push_back({i, end, core::lower(t.substr(i, end - i))});
        i = end;
    }
    return said;
}

struct Rule {
    std::vector<std::vector<std::string_view>> keywords;  // each a run of words
    std::string_view tool;
    // `next`: the index of the first word after the keyword.
    Json (*arguments)(const Said& said, size_t next);
};

Json no_arguments(const Said&, size_t) {
    return Json::object();
}

// The relation word a family request names ("mummy ka chart", "patni ki sehat"), as a real
// model passes it on; empty for himself.
std::string relative(const Said& said) {
    static const std::vector<std::string_view> RELATIONS = {
        "mummy", "maa",  "mother", "papa", "father", "patni",    "wife",   "biwi",
        "pati",  "beta", "son",    "beti", "bitiya", "daughter", "husband"};
    for (const Word& word : said.words)
        if (std::find(RELATIONS.begin(), RELATIONS.end(), word.lower) != RELATIONS.end())
            return word.lower;
    return "";
}

// In order of precedence: "remind me to open the mail" sets a reminder.
const std::vector<Rule> RULES = {
    {{{"remember"}},
     "remember",
     [](const Said& s, size_t) {
         return Json{{"fact", s.text}};
     }},
    {{{"remind"}},
     "reminder",
     [](const Said& s, size_t) {
         return Json{{"text", s.text}, {"minutes", 5}};
     }},
    {{{"note"}},
     "add_note",
     [](const Said& s, size_t) {
         return Json{{"text", s.text}};
     }},
    {{{"weather"}}, "weather", no_arguments},
    {{{"news"}}, "news", no_arguments},
    {{{"open"}},
     "open_app",
     [](const Said& s, size_t next) {
         const Word* name = next < s.words.size() ? &s.words[next] : nullptr;
         return Json{{"name", name ? s.text.substr(name->begin, name->end - name->begin) : ""}};
     }},
    {{{"search"}},
     "web_search",
     [](const Said& s, size_t next) {
         if (next < s.words.size() && s.words[next].lower == "for") ++next;
         if (next >= s.words.size()) return Json{{"query", s.text}};
         return Json{{"query", core::trim(std::string_view(s.text).substr(s.words[next].begin))}};
     }},
    {{{"cost"}}, "cost_today", no_arguments},
    {{{"system"}}, "system_status", no_arguments},
    {{{"recall"}, {"what", "do", "you", "know"}}, "recall", no_arguments},
    {{{"chart"}, {"kundli"}},
     "family_card",
     [](const Said& s, size_t) {
         return Json{{"member", relative(s)}};
     }},
    {{{"family"},
      {"dasha"},
      {"career"},
      {"marriage"},
      {"shaadi"},
      {"sehat"},
      {"health"},
      {"rishta"},
      {"naukri"}},
     "family_ask",
     [](const Said& s, size_t) {
         return Json{{"question", s.text}, {"member", relative(s)}};
     }},
};

// The index of the first word after the first run of `keyword` in what was said.
std::optional<size_t> find_keyword(const Said& said, const std::vector<std::string_view>& keyword) {
    for (size_t i = 0; i + keyword.size() <= said.words.size(); ++i) {
        size_t k = 0;
        while (k < keyword.size() && said.words[i + k].lower == keyword[k]) ++k;
        if (k == keyword.size()) return i + k;
    }
    return std::nullopt;
}

bool offered(const Json& request, std::string_view tool) {
    for (const Json& entry : core::get_arr(request, "tools"))
        if (core::get_str(core::get_obj(entry, "function"), "name") == tool) return true;
    return false;
}

Json tool_call(std::string_view tool, const Json& arguments) {
    return Json{{"role", "assistant"},
                {"content", nullptr},
                {"tool_calls",
                 Json::array({Json{
                     {"id", "call_" + core::token_hex(4)},
                     {"type", "function"},
                     {"function", {{"name", tool}, {"arguments", core::dump(arguments)}}}}})}};
}

// ---- family readings: the thinker's and the judge's requests ----

const std::map<std::string, std::vector<std::string>, std::less<>> READING_WORDS = {
    {"shaadi", {"marriage", "spouse"}},
    {"vivah", {"marriage"}},
    {"rishta", {"relationship", "marriage"}},
    {"sehat", {"health"}},
    {"naukri", {"career", "job"}},
    {"paisa", {"money", "wealth"}},
    {"padhai", {"education", "study"}}};

std::string system_text(const Json& messages) {
    return messages.empty() ? std::string() : message_text(messages.front());
}

// The words of a text, lower-cased.
std::set<std::string, std::less<>> word_set(std::string_view text) {
    std::set<std::string, std::less<>> words;
    for (const Word& word : hear(text).words) words.insert(word.lower);
    return words;
}

// The question's words of four letters or more, with the engine words they stand for.
std::set<std::string, std::less<>> question_words(std::string_view question) {
    std::set<std::string, std::less<>> words;
    for (const std::string& word : word_set(question)) {
        if (core::length(word) >= 4) words.insert(word);
        if (auto more = READING_WORDS.find(word); more != READING_WORDS.end())
            words.insert(more->second.begin(), more->second.end());
    }
    return words;
}

// The first sentence of an evidence text, and its first twelve words as the exact quote.
Json evidence_point(const Json& item, std::string_view lead) {
    const std::string text = core::str_or(item, "text");
    std::string sentence = text.substr(0, text.find(". "));
    std::vector<std::string> words = core::split(text);
    if (words.size() > 12) words.resize(12);
    std::string quote;
    for (const std::string& word : words) quote += (quote.empty() ? "" : " ") + word;
    return {{"say", std::string(lead) + core::cut(sentence, 220)},
            {"ids", Json::array({core::str_or(item, "id")})},
            {"quote", quote}};
}

// A reasoning model that reads only the evidence it is given: the items sharing the most words
// with the question (the topic items the assistant sent first when none does), each quoted word
// for word.
std::string reading(const Json& asked) {
    const Json& evidence = core::get_arr(asked, "evidence");
    const auto wanted = question_words(core::str_or(asked, "question"));
    std::vector<std::pair<size_t, const Json*>> scored;
    std::vector<const Json*> topical;
    for (const Json& item : evidence) {
        const std::string id = core::str_or(item, "id");
        const bool card = id.starts_with("card.") || id.starts_with("fp.");
        size_t score = 0;
        for (const std::string& word : word_set(core::str_or(item, "text")))
            score += 2 * wanted.count(word);
        // A reading of the matter asked beats a card fact that shares as many words.
        if (score > 0) scored.emplace_back(score + (card ? 0 : 1), &item);
        if (!card) topical.push_back(&item);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const Json*> chosen;
    for (const auto& [score, item] : scored) chosen.push_back(item);
    if (chosen.empty()) chosen = topical;
    const size_t most = scored.empty() ? 2 : 3;
    if (chosen.size() > most) chosen.resize(most);

    Json answer = Json::object();
    if (chosen.empty()) {
        answer["points"] = Json::array();
        answer["not_in_engine"] = "The engine evidence says nothing about this question.";
    } else {
        answer["summary"] = evidence_point(*chosen.front(), "Seedhi baat: ");
        Json points = Json::array();
        for (const Json* item : chosen)
            points.push_back(evidence_point(*item, "Engine ke hisaab se: "));
        answer["points"] = std::move(points);
        answer["not_in_engine"] = "";
    }
    return "```json\n" + core::dump(answer) + "\n```";
}

// A judge that finds every claim supported.
std::string judgement(const Json& claims) {
    Json verdicts = Json::array();
    for (const Json& claim : claims.is_array() ? claims : Json::array())
        verdicts.push_back({{"n", core::get_int(claim, "n").value_or(0)}, {"ok", true}});
    return core::dump({{"verdicts", std::move(verdicts)}});
}

// The rule-based model's message for a chat request.
Json reply_to(const Json& request) {
    const Json& messages = core::get_arr(request, "messages");
    const std::string system = system_text(messages);
    if (messages.size() == 2 && (system.starts_with("You are the Thinker") ||
                                 system.starts_with("You check an astrology assistant"))) {
        const auto asked = core::parse_json(message_text(messages[1])).value_or(Json());
        const std::string content = system.starts_with("You are the Thinker")
                                        ? reading(asked.is_object() ? asked : Json::object())
                                        : judgement(asked);
        return Json{{"role", "assistant"}, {"content", content}};
    }
    // A tool's result is spoken whole up to a long family answer, as a real model would relay it.
    if (!messages.empty() && core::str_or(messages.back(), "role") == "tool")
        return Json{{"role", "assistant"},
                    {"content", "Done, sir. " + core::cut(message_text(messages.back()), 1200)}};

    Said said;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (core::str_or(*it, "role") == "user") {
            said = hear(message_text(*it));
            break;
        }
    }
    // A family answer that arrived late is spoken, not asked again.
    if (said.text.starts_with("[TEAM ANSWER]")) {
        const size_t answer = said.text.find("Answer:");
        return Json{{"role", "assistant"},
                    {"content", core::trim(std::string_view(said.text).substr(
                                    answer == std::string::npos ? 13 : answer + 7))}};
    }
    for (const Rule& rule : RULES) {
        if (!offered(request, rule.tool)) continue;
        for (const auto& keyword : rule.keywords)
            if (auto next = find_keyword(said, keyword))
                return tool_call(rule.tool, rule.arguments(said, *next));
    }
    return Json{
        {"role", "assistant"},
        {"content", "Namaste! I'm the simulator's model. You said: " + core::cut(said.text, 80)}};
}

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

Scripted answer_chat(const httplib::Request& req) {
    const Json request = core::parse_object(req.body).value_or(Json::object());
    const Json message = reply_to(request);
    const Json& calls = core::get_arr(message, "tool_calls");
    const std::string said = calls.empty() ? core::str_or(message, "content")
                                           : calls[0]["function"]["arguments"].get<std::string>();
    const size_t prompt = token_estimate(req.body), completion = token_estimate(said);
    const Json usage = {{"prompt_tokens", prompt},
                        {"completion_tokens", completion},
                        {"total_tokens", prompt + completion},
                        {"prompt_tokens_details", {{"cached_tokens", 0}}}};
    return {200, core::dump(chat_completion(core::str_or(request, "model"), message, usage))};
}

// ---- speech ----

std::optional<Scripted> refuse_transcription(const httplib::Request& req) {
    if (auto refusal = refuse_unauthorised(req)) return refusal;
    const auto parts = form_parts(req.get_header_value("Content-Type"), req.body);
    if (!parts) return openai_error(400, "Could not parse multipart form.");
    bool model = false, file = false;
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
    static const std::string audio = [] {
        constexpr int BITRATE = 128000, SAMPLE_RATE = 44100, FRAMES = 12;
        std::string frame(144 * BITRATE / SAMPLE_RATE, '\0');  // 417 bytes without padding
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
    std::vector<std::string> m;  // media, port, protocol, formats...
    std::vector<std::string> attributes;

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
    bool actpass = false, first = true;
    for (std::string line : core::split(sdp, "\n")) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            if (line != "v=0") return std::nullopt;
            first = false;
            continue;
        }
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') return std::nullopt;
        const std::string value = line.substr(2);
        if (line[0] == 'm') {
            MediaSection section{core::split(value), {}};
            if (section.m.size() < 4) return std::nullopt;
            offer.media.push_back(std::move(section));
        } else if (line[0] == 'a') {
            actpass = actpass || value == "setup:actpass";
            (offer.media.empty() ? offer.session : offer.media.back().attributes).push_back(value);
        }
    }
    if (first || offer.media.empty() || !actpass) return std::nullopt;
    for (const MediaSection& section : offer.media)
        if (!section.attribute("mid")) return std::nullopt;
    return offer;
}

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
    const std::string ufrag = core::token_hex(4), pwd = core::token_hex(12), print = fingerprint();
    std::vector<std::string> mids, sections;
    for (const MediaSection& offered : offer.media) {
        const std::string mid = *offered.attribute("mid");
        const std::string& media = offered.m[0];
        const std::string& proto = offered.m[2];
        std::vector<std::string> lines;
        std::string format = offered.m[3];
        if (media == "audio") {
            for (const std::string& a : offered.attributes)
                if (a.starts_with("rtpmap:") && core::contains(core::lower_ascii(a), " opus/"))
                    format = core::split(a.substr(7))[0];
            for (const std::string& a : offered.attributes)
                if (a.starts_with("rtpmap:" + format + " ") ||
                    a.starts_with("fmtp:" + format + " "))
                    lines.push_back(a);
            lines.insert(lines.begin(),
                         {mirrored_direction(offered), "rtcp-mux", "msid:tamvo-sim voice-" + mid});
        } else if (media == "application") {
            format = core::join({offered.m.begin() + 3, offered.m.end()}, " ");
            lines.push_back("sctp-port:" + offered.attribute("sctp-port").value_or("5000"));
            lines.push_back("max-message-size:262144");
        }
        const bool taken = !lines.empty() && offered.m[1] != "0";  // audio or data, not refused
        std::string section = "m=" + media + (taken ? " 9 " : " 0 ") + proto + " " + format +
                              "\r\nc=IN IP4 0.0.0.0\r\n";
        if (taken) {
            mids.push_back(mid);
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
    if (bundled && !mids.empty()) sdp += "a=group:BUNDLE " + core::join(mids, " ") + "\r\n";
    return sdp + core::join(sections, "");
}

std::optional<Scripted> refuse_call(const httplib::Request& req) {
    if (auto refusal = refuse_unauthorised(req)) return refusal;
    if (!read_offer(req.body)) return openai_error(400, "The request body is not an SDP offer.");
    return std::nullopt;
}

}  // namespace

void add_ai_service(Host& host) {
    const Endpoint chat{
        "chat",
        [](const httplib::Request& req) {
            auto refusal = refuse_json(req, {"model"});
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
    const Endpoint preflight{"preflight",
                             {},
                             [](const httplib::Request&) {
                                 return Scripted{204, "", "text/plain"};
                             },
                             {{"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                              {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                              {"Access-Control-Max-Age", "600"}}};
    for (const std::string prefix : {"", "/api/oai"}) {
        host.route("POST", prefix + "/v1/chat/completions", chat);
        host.route("POST", prefix + "/v1/audio/transcriptions", transcriptions);
        host.route("POST", prefix + "/v1/audio/speech", speech);
        host.route("POST", prefix + "/v1/realtime/client_secrets", client_secrets);
        host.route("POST", prefix + "/v1/realtime/calls", realtime_calls);
        host.route("OPTIONS", prefix + "/v1/realtime/calls", preflight);
    }
}

void Simulator::queue_chat_message(core::Json message, core::Json usage) {
    queue("chat", {200, core::dump(chat_completion("simulator", message, usage))});
}

}  // namespace sim
