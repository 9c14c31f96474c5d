// The simulator's demo model: a rule table that stands in for the real chat model on the demo's
// paths. It picks the tool and the person from the words said, turns each tool's result into a
// short reply in the chosen language and script (Hinglish in Roman letters, Hindi in Devanagari,
// English), asks the question a tool tells it to ask, rewrites scripts when asked to, plays the
// thinker and the judge over the evidence it is sent, and says plainly what the demo can do
// when nothing in its table fits. It lives here only: the assistant never carries rules like
// these.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"
#include "core/regex.h"
#include "core/text.h"
#include "sim/host.h"

namespace sim {
namespace {

using core::Json;

// ---- what was said ----

// A message's text: its content, or the text parts of a content list.
std::string message_text(const Json& message) {
    // A plain string wins, even an empty one. When content is null, as in the tool calls built by
    // tool_call(), or is a list, the code goes on to the parts, and a part without a text string
    // is skipped.
    if (auto text = core::get_str(message, "content")) return *text;
    std::vector<std::string> texts;
    for (const Json& part : core::get_arr(message, "content"))
        if (auto text = core::get_str(part, "text")) texts.push_back(*text);
    // The space keeps the last word of one part and the first of the next apart, because hear()
    // would otherwise read them as one word.
    return core::join(texts, " ");
}

// Keywords match whole words, so "open notepad" is no note and "costume" no cost.
struct Word {
    // A half-open byte range into Said::text, after trimming: end is one past the last byte. The
    // rules cut names and messages out of the text with it, so the user's capitals and punctuation
    // survive although matching runs on the lower-cased copy.
    size_t begin, end;  // bytes of the original text
    std::string lower;
};

// One message, cut into words. The words stand in the order they were said and their offsets point
// into this object's own text, so the text must not be changed once hear() has filled the list.
struct Said {
    std::string text;  // trimmed, as written
    std::vector<Word> words;

    // Plain equality with the lower-cased word, so a keyword passed in must itself be lower case
    // and a single word; a capital letter or a space in it can't match anything. Phrases go
    // through find_run() instead.
    bool has(std::string_view word) const {
        return std::any_of(words.begin(), words.end(),
                           [&](const Word& w) { return w.lower == word; });
    }
    template <typename Words>
    bool has_any(const Words& list) const {
        // One hit is enough, and the cost is list size times word count, which is small for the
        // short constant arrays used here.
        return std::any_of(std::begin(list), std::end(list),
                           [&](std::string_view w) { return has(w); });
    }
};

// Cuts the trimmed text into runs of word bytes. "Open Notepad!" gives "open" at bytes 0 to 4 and
// "notepad" at 5 to 12. An ASCII apostrophe is a separator like other ASCII punctuation, so
// "don't" becomes "don" and "t".
Said hear(std::string_view message) {
    Said said{core::trim(message), {}};
    const std::string& t = said.text;
    // Any byte outside ASCII belongs to a word: Indian scripts have no ASCII letters.
    const auto in_word = [](char c) {
        // The cast matters: std::isalnum has undefined behaviour for a negative char. In UTF-8
        // every byte of a character outside ASCII is 0x80 or more, so such a character can't be
        // split in the middle.
        return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c));
    };
    for (size_t i = 0; i < t.size();) {
        if (!in_word(t[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < t.size() && in_word(t[end])) ++end;
        // Offsets are stored beside the lowered copy because lowering is for comparing; whatever
        // is shown or sent on is cut from the original text.
        said.words.push_back({i, end, core::lower(t.substr(i, end - i))});
        i = end;
    }
    return said;
}

// The words of a text, lower-cased.
std::set<std::string, std::less<>> word_set(std::string_view text) {
    // A set, so a repeated word counts once when reading() scores an item. std::less<> allows a
    // lookup by string_view without building a string.
    std::set<std::string, std::less<>> words;
    for (const Word& word : hear(text).words) words.insert(word.lower);
    return words;
}

// ---- the reply's language ----

enum class Lang { hinglish, en, hi };

// One reply in each of the three languages the demo speaks.
struct Say {
    // Braced lists fill these by position: Hinglish, English, Hindi. Swapping two entries compiles
    // and simply answers in the wrong language. All three texts are built before one is picked, so
    // the expressions inside must be valid whatever the language is.
    std::string hinglish, en, hi;
    const std::string& in(Lang lang) const {
        // The reference points into this object. The callers use it on a temporary Say and copy
        // the string within the same expression; keeping the reference longer would leave it
        // dangling.
        return lang == Lang::en ? en : lang == Lang::hi ? hi : hinglish;
    }
};

// From the name the set_language tool saved, or the system prompt's language rule. Languages
// beyond the three are answered in English.
Lang language_named(std::string_view name) {
    // A prefix test, since prompt_language() passes the whole rest of the prompt and not just the
    // name. "Hinglish" and "Hindi" part at the fourth letter, so neither test can catch the
    // other's name.
    if (name.starts_with("Hinglish")) return Lang::hinglish;
    if (name.starts_with("Hindi")) return Lang::hi;
    return Lang::en;
}

// Reads the language that follows the rule's closing bracket. In "LANGUAGE (chosen by the user):
// Hindi" the search for "): " stops at the bracket, and three bytes further on stands "Hindi". The
// constant leaves the bracket open, so more words may stand inside it.
Lang prompt_language(std::string_view system) {
    constexpr std::string_view RULE = "LANGUAGE (chosen by the user";
    const size_t at = system.find(RULE);
    // Without the rule, or without a closing "): " after it, the demo speaks Hinglish. That
    // differs from a rule naming some other language, which language_named() turns into English.
    if (at == std::string_view::npos) return Lang::hinglish;  // not chosen yet
    const size_t colon = system.find("): ", at);
    return colon == std::string_view::npos ? Lang::hinglish
                                           : language_named(system.substr(colon + 3));
}

// ---- the family, as the system prompt's family block lists it ----

struct Member {
    std::string name, relation;
    std::string first() const { return name.substr(0, name.find(' ')); }
};

// Reads the names and relations out of the prompt. A line starting "Name Surname (Wife):" gives
// the name "Name Surname" and the relation "wife"; the relation is lowered because the tables and
// comparisons further on use lower case.
std::vector<Member> family_of(std::string_view system) {
    std::vector<Member> members;
    const size_t block = system.find("FAMILY CHARTS");
    // The search starts at the block's title, so lines of the same shape earlier in the prompt are
    // not taken for people. Without the block the list is empty, and who() then shows names
    // without a relation.
    if (block == std::string_view::npos) return members;
    // Multiline makes ^ match at each line start. The name must begin with a capital ASCII letter
    // and can't hold a bracket, colon or line break, which keeps a match inside one line. Being
    // static, the pattern is compiled once.
    static const core::Regex ENTRY(R"(^([A-Z][^\n():]*?) \(([^()\n]+)\):)", {.multiline = true});
    for (const core::Match& m : ENTRY.find_all(system.substr(block)))
        members.push_back({m.group(1), core::lower(m.group(2))});
    return members;
}

// How each saved relation is said in the three languages.
std::string relation_words(std::string_view relation, Lang lang) {
    // Keys are lower case, as family_of() and building_reply() deliver them. Several keys share
    // one wording, such as "sasur" and "father-in-law", because a relation may be saved under
    // either.
    static const std::map<std::string, Say, std::less<>> WORDS = {
        {"wife", {"patni", "wife", "पत्नी"}},
        {"husband", {"pati", "husband", "पति"}},
        {"son", {"beta", "son", "बेटा"}},
        {"daughter", {"beti", "daughter", "बेटी"}},
        {"mother", {"mummy", "mother", "माँ"}},
        {"father", {"papa", "father", "पिता"}},
        {"sasur", {"sasur ji", "father-in-law", "ससुर जी"}},
        {"father-in-law", {"sasur ji", "father-in-law", "ससुर जी"}},
        {"saas", {"saas ji", "mother-in-law", "सास जी"}},
        {"mother-in-law", {"saas ji", "mother-in-law", "सास जी"}}};
    const auto it = WORDS.find(relation);
    // A relation missing from the table is shown as it was saved, in all three languages, so a new
    // relation still reads sensibly before it gets its own entry.
    return it == WORDS.end() ? std::string(relation) : it->second.in(lang);
}

// "Ramesh Agarwal (sasur ji)", or the name alone for himself and unknown people.
std::string who(std::string_view name, const std::vector<Member>& family, Lang lang) {
    // The name must match exactly, capitals included. building_reply() compares this function's
    // result with the bare bold name to find out whether a relation was added, so the two
    // asterisks on each side must stay the same in both places.
    for (const Member& m : family)
        if (m.name == name && m.relation != "self" && !m.relation.empty())
            return "**" + std::string(name) + "** (" + relation_words(m.relation, lang) + ")";
    return "**" + std::string(name) + "**";
}

// ---- choosing the tool ----

// Relation words as a real model passes them on ("mummy ka chart" → "mummy").
constexpr std::string_view RELATIONS[] = {
    "mummy",    "maa",  "mother", "mom",     "papa",   "father", "dad",  "patni",
    "wife",     "biwi", "pati",   "husband", "beta",   "son",    "beti", "bitiya",
    "daughter", "saas", "sasur",  "sasurji", "saasji", "bhai",   "behen"};
// One of these words is enough for the family_ask rule, even with no person named. Each entry must
// be a single word, since hear() splits at spaces and a phrase would not match.
constexpr std::string_view TOPICS[] = {
    "shaadi",    "shadi",    "vivah",    "marriage", "married",  "rishta",    "relationship",
    "sehat",     "health",   "bimari",   "naukri",   "job",      "career",    "business",
    "paisa",     "money",    "dhan",     "wealth",   "padhai",   "study",     "studies",
    "education", "exam",     "lagna",    "rashi",    "dasha",    "mahadasha", "antardasha",
    "upay",      "remedy",   "remedies", "gemstone", "ratna",    "rudraksha", "future",
    "bhavishya", "kismat",   "manglik",  "dosh",     "sadesati", "sade",      "dhaiya",
    "moolank",   "bhagyank", "nature",   "swabhav",  "family"};
// Too common to choose a tool alone: family_ask counts them only together with a relation word or
// a saved first name.
constexpr std::string_view QUESTIONS[] = {"kab",  "kaisa", "kaisi", "kaise", "kya",
                                          "kyun", "how",   "when",  "what",  "will"};
// Chooses the lead sentence in family_answer() and lets dated items go first in reading(). Both
// must agree on what a timing question is, so they share this list.
constexpr std::string_view TIMING[] = {"kab", "when", "kabhi", "timing", "samay", "saal"};
// Used by the weather rule and again by the ATLAS agent, which then takes the weather tool instead
// of a web search. A word added here changes both.
constexpr std::string_view WEATHER[] = {"weather", "mausam", "मौसम"};
constexpr std::string_view NEWS[] = {"news",    "khabar",    "khabrein", "khabren",
                                     "khabron", "headlines", "samachar", "खबर",
                                     "खबरें",     "ख़बरें",       "समाचार"};
// "kal" can mean yesterday as well as tomorrow in Hindi; here it is read as tomorrow, and it is
// used only when a forecast is being worded.
constexpr std::string_view TOMORROW[] = {"kal", "tomorrow", "कल"};

// The member argument: a relation word, else the first name of a saved member said, else
// nothing (himself, or the person on screen, as the assistant decides).
std::string member_of(const Said& said, const std::vector<Member>& family) {
    // All words are tried as relations before the first is tried as a name, so in a sentence
    // holding a saved first name followed by "ki mummy" the answer is "mummy". The relation comes
    // back in lower case, a saved name in its saved spelling.
    for (const Word& word : said.words)
        if (std::find(std::begin(RELATIONS), std::end(RELATIONS), word.lower) !=
            std::end(RELATIONS))
            return word.lower;
    // First names shorter than three bytes are passed over, because so short a word is easily an
    // ordinary one. Where two members share a first name, the one listed first in the prompt is
    // found, though the returned text is the same for both.
    for (const Word& word : said.words)
        for (const Member& m : family)
            if (word.lower.size() >= 3 && word.lower == core::lower(m.first())) return m.first();
    return "";
}

// Relies on member_of() returning an empty string when it finds no relation and no saved name.
bool names_someone(const Said& said, const std::vector<Member>& family) {
    return !member_of(said, family).empty();
}

// Looks in the request's own tool list, where each entry carries its name under "function". A call
// is made only after this check or in reply to a rule that passed it, so the demo does not ask for
// a tool the assistant did not send.
bool offered(const Json& request, std::string_view tool) {
    for (const Json& entry : core::get_arr(request, "tools"))
        if (core::get_str(core::get_obj(entry, "function"), "name") == tool) return true;
    return false;
}

// Builds an assistant message in the chat-completions shape. The arguments travel as JSON text
// inside the JSON, which is why they are dumped here and parsed again in call_of(). The random id
// is what later ties the tool's answer to this call.
Json tool_call(std::string_view tool, const Json& arguments) {
    return Json{{"role", "assistant"},
                {"content", nullptr},
                {"tool_calls",
                 Json::array({Json{
                     {"id", "call_" + core::token_hex(4)},
                     {"type", "function"},
                     {"function", {{"name", tool}, {"arguments", core::dump(arguments)}}}}})}};
}

Json talk(std::string text) {
    return Json{{"role", "assistant"}, {"content", std::move(text)}};
}

// The index of the first word after the first run of `keyword` in what was said.
std::optional<size_t> find_run(const Said& said, const std::vector<std::string_view>& keyword) {
    // Adding on the left avoids subtracting from an unsigned size: with one word said and a
    // keyword of two, size minus two would wrap round to a huge number. Here the loop simply does
    // not start.
    for (size_t i = 0; i + keyword.size() <= said.words.size(); ++i) {
        size_t k = 0;
        while (k < keyword.size() && said.words[i + k].lower == keyword[k]) ++k;
        // The index can equal the number of words when the run closes the sentence. For "yaad
        // rakhna" said alone the result is 2 with two words, so a caller must check it before
        // using it as an index.
        if (k == keyword.size()) return i + k;
    }
    return std::nullopt;
}

// Holds references only, to spare copies while the rules are tried. The message and the family
// list must outlive it; model_reply() keeps both as locals around the loop.
struct Heard {
    const Said& said;
    const std::vector<Member>& family;
};

// A plain function pointer, so the lambdas in the table can't capture anything and must take what
// they need from Heard. No value means the rule does not fit; an empty object means it fits and
// the tool needs no arguments.
struct Rule {
    std::string_view tool;
    // The call's arguments when the rule fits what was said.
    std::optional<Json> (*fits)(const Heard& h);
};

// Keywords are tried in the order listed, not in the order they stand in the sentence. The index
// handed to the callback may lie one past the last word, so each callback must handle a keyword
// with nothing after it.
std::optional<Json> after_keyword(const Heard& h,
                                  std::initializer_list<std::vector<std::string_view>> keywords,
                                  Json (*arguments)(const Said&, size_t)) {
    for (const auto& keyword : keywords)
        if (const auto next = find_run(h.said, keyword)) return arguments(h.said, *next);
    return std::nullopt;
}

// Passes the sentence on as it was written, keyword included, for tools that take free text.
Json whole_text(std::string_view key, const Said& s) {
    return Json{{std::string(key), s.text}};
}

// Asked rather than told: a question word or a closing question mark.
bool asking(const Said& s) {
    // The question mark is found even when spaces followed it, because hear() has trimmed the
    // text. The same test keeps a question away from fact_kept() and lets it into asks_memory().
    constexpr std::string_view ASKED[] = {"kya", "what", "which", "kaun", "kaunsa", "konsa", "क्या"};
    return s.has_any(ASKED) || s.text.ends_with("?");
}

// The ways he asks to keep something in memory, in English, Hinglish and Hindi.
const std::vector<std::vector<std::string_view>> KEEP = {
    {"remember"},           {"yaad", "rakhna"},       {"yaad", "rakho"},
    {"yaad", "rakh", "lo"}, {"yaad", "rakh", "lena"}, {"note", "kar", "lo"},
    {"note", "karo"},       {"याद", "रखना"},          {"याद", "रखो"},
    {"याद", "रख", "लो"}};

// The fact in "yaad rakhna ki X", "remember that X" or "X yaad rakhna": what follows the verb
// and its "ki" or "that", else what comes before it.
std::optional<Json> fact_kept(const Said& s) {
    // "yaad hai?" must not be stored as a fact, so a question is turned away here and left for
    // later rules, down to recall.
    if (asking(s)) return std::nullopt;
    // The first verb of the list that occurs decides, and the loop returns from there. Where the
    // verb is absent, the next one is tried.
    for (const auto& verb : KEEP) {
        const auto next = find_run(s, verb);
        if (!next) continue;
        size_t from = *next;
        if (from < s.words.size() && (s.words[from].lower == "ki" ||
                                      s.words[from].lower == "that" || s.words[from].lower == "कि"))
            ++from;
        // With nothing after the verb the fact is what stood before it. In "dudh lena yaad rakhna"
        // the verb ends at index 4 of 4 words, 4 - 2 = 2 is "yaad", and the text before it is
        // "dudh lena". The count starts from *next, because from may already have stepped over a
        // closing "ki".
        std::string fact = from < s.words.size()
                               ? s.text.substr(s.words[from].begin)
                               : s.text.substr(0, s.words[*next - verb.size()].begin);
        // Trimmed first so that a comma or colon before the verb is really the last character;
        // after it is dropped, a space may be last again, hence the second trim below.
        fact = core::trim(fact);
        while (!fact.empty() && (fact.back() == ',' || fact.back() == ':')) fact.pop_back();
        // When the sentence is nothing but the verb, the whole text is kept, so the tool is not
        // sent an empty fact.
        return Json{{"fact", fact.empty() ? s.text : core::trim(fact)}};
    }
    return std::nullopt;
}

// "kya yaad hai", "what do you remember", "mera car number kya hai": a question memory answers.
bool asks_memory(const Said& s) {
    // These phrases are enough without a question mark. The possessive words below are far too
    // common for that, so they count only in a question.
    if (s.has("recall") || find_run(s, {"what", "do", "you", "know"}) ||
        find_run(s, {"what", "do", "you", "remember"}) || find_run(s, {"kya", "yaad"}) ||
        find_run(s, {"क्या", "याद"}))
        return true;
    constexpr std::string_view MINE[] = {"mera", "meri", "mere", "my", "मेरा", "मेरी", "मेरे"};
    // This fits nearly any question about the user's own affairs, so the rule that uses it stands
    // last in RULES. "meri shaadi kab hogi?" fits it too, but family_ask has already taken that
    // sentence by then.
    return asking(s) && s.has_any(MINE);
}

// Needs a language and a word that shows a wish, so "hindi mein bolo" changes the language while
// "hindi" alone does not. That single word is left free to answer the report question in
// model_reply().
std::optional<std::string> language_asked(const Said& s) {
    static const std::vector<std::pair<std::string_view, std::string_view>> NAMES = {
        {"hinglish", "Hinglish"}, {"hindi", "Hindi"},     {"english", "English"},
        {"tamil", "Tamil"},       {"telugu", "Telugu"},   {"bangla", "Bengali"},
        {"bengali", "Bengali"},   {"marathi", "Marathi"}, {"gujarati", "Gujarati"}};
    constexpr std::string_view ASKING[] = {"mein", "me",   "main",   "in",       "speak",
                                           "baat", "bolo", "bhasha", "language", "please"};
    if (!s.has_any(ASKING)) return std::nullopt;
    // The table's order decides when two languages are said, not the order of speaking. The name
    // returned is the English one to be saved, so "bangla" and "bengali" both give "Bengali".
    for (const auto& [word, name] : NAMES)
        if (s.has(word)) return std::string(name);
    return std::nullopt;
}

// "Rahul ko likho ki main kal aaunga", "message Rahul that I will come tomorrow": the name
// before "ko" (or after "message"/"tell"), the words after "ki"/"that".
std::optional<Json> message_for(const Said& s) {
    // Index of the first word equal to the one asked for. An index is returned, not a byte offset,
    // so callers can step to the neighbouring word.
    const auto at = [&](std::string_view word) -> std::optional<size_t> {
        for (size_t i = 0; i < s.words.size(); ++i)
            if (s.words[i].lower == word) return i;
        return std::nullopt;
    };
    // Cuts from the given word to the end of the original text, which keeps the message's capitals
    // and punctuation. An index past the last word gives an empty text.
    const auto rest = [&](size_t i) {
        return i < s.words.size() ? core::trim(std::string_view(s.text).substr(s.words[i].begin))
                                  : "";
    };
    // The name is every word before "ko" ("Rahul Sharma ko likho"), or the one after "message".
    std::optional<size_t> name, name_end, text;
    // In "Name Surname ko likho ki main aaunga" the word "ko" is number 2, so the name runs from
    // word 0 to word 1; "ki" is number 4, so the message starts at word 5, "main aaunga". A "ko"
    // at the very start leaves no name, hence the test for more than zero.
    if (s.has("likho") || s.has("bolo") || s.has("bhejo")) {
        if (const auto ko = at("ko"); ko && *ko > 0) {
            name = 0;
            name_end = *ko - 1;
        }
        if (const auto ki = at("ki")) text = *ki + 1;
    } else if (const auto verb = at("message") ? at("message") : at("tell")) {
        name = name_end = *verb + 1;
        if (const auto that = at("that")) text = *that + 1;
    }
    // Both parts are required and both indexes must be inside the list: a sentence that ends with
    // "message" or "that" points one past the last word. Giving up here lets later rules try the
    // sentence.
    if (!name || !text || *name_end >= s.words.size() || *text >= s.words.size())
        return std::nullopt;
    // Cut from the start of the first name word to the end of the last, so a full name keeps its
    // capitals and inner spacing.
    const std::string full =
        s.text.substr(s.words[*name].begin, s.words[*name_end].end - s.words[*name].begin);
    return Json{{"name", full}, {"text", rest(*text)}};
}

// "hindi" or "english" when the words choose a report's language.
std::optional<std::string> report_language(const Said& s) {
    constexpr std::string_view HINDI[] = {"hindi", "हिंदी"};
    constexpr std::string_view ENGLISH[] = {"english", "angrezi", "inglish"};
    // Hindi is looked for first and wins if both are said. The results are lower-case words for
    // the report tool, a different form from the capitalised names of language_asked().
    if (s.has_any(HINDI)) return "hindi";
    if (s.has_any(ENGLISH)) return "english";
    return std::nullopt;
}

// Lower case because these are compared with heard words. The agents' own prompts write the names
// in capitals, and agent_reply() compares against that form.
constexpr std::string_view TEAM[] = {"atlas", "nova", "orion", "echo"};

// If two agents are named, the one earlier in the list is taken. An empty string means none was
// named, and both agent rules test for it.
std::string agent_said(const Said& s) {
    for (std::string_view agent : TEAM)
        if (s.has(agent)) return std::string(agent);
    return "";
}

// In order of precedence: "remind me to open the mail" sets a reminder.
const std::vector<Rule> RULES = {
    {"agent_result",
     [](const Heard& h) -> std::optional<Json> {
         // This rule must stay ahead of delegate, which accepts any sentence with an agent's name.
         // In the other order "atlas ka result sunao" would hand ATLAS a new task instead of
         // reading out the finished one.
         constexpr std::string_view READ[] = {"result", "sunao", "mila", "found", "batao"};
         const std::string agent = agent_said(h.said);
         if (agent.empty() || !h.said.has_any(READ)) return std::nullopt;
         // The first part is always the one asked for; the words are not searched for a part
         // number.
         return Json{{"agent", agent}, {"part", 1}};
     }},
    {"delegate",
     [](const Heard& h) -> std::optional<Json> {
         const std::string agent = agent_said(h.said);
         // Naming an agent is enough, and the whole sentence becomes the task, name included.
         // subject_words() drops the agents' names again when the agent works out its topic.
         if (agent.empty()) return std::nullopt;
         return Json{{"agent", agent}, {"task", h.said.text}};
     }},
    {"team_status",
     [](const Heard& h) -> std::optional<Json> {
         // Comes after delegate, so a sentence with both "team" and an agent's name is a task for
         // that agent as long as the delegate tool is offered.
         if (!h.said.has("team")) return std::nullopt;
         return Json::object();
     }},
    {"set_language",
     [](const Heard& h) -> std::optional<Json> {
         if (const auto name = language_asked(h.said)) return Json{{"language", *name}};
         return std::nullopt;
     }},
    {"premium_report",
     [](const Heard& h) -> std::optional<Json> {
         constexpr std::string_view ASKING[] = {"pdf", "kundli"};
         // "premium" alone is enough, while "report" needs "pdf" or "kundli" beside it. The rule
         // stands before family_card, which also answers to "kundli" and would otherwise open a
         // chart when a report was wanted.
         if (!h.said.has("premium") && !(h.said.has("report") && h.said.has_any(ASKING)))
             return std::nullopt;
         Json args{{"member", member_of(h.said, h.family)}};
         // Left out when no language was said. The tool's request to ask for one is turned into a
         // question by tool_reply(), and model_reply() picks up the short answer to it.
         if (const auto lang = report_language(h.said)) args["language"] = *lang;
         return args;
     }},
    {"whatsapp_prepare", [](const Heard& h) { return message_for(h.said); }},
    {"whatsapp_unread",
     [](const Heard& h) -> std::optional<Json> {
         constexpr std::string_view NEW[] = {"naya", "nayi", "new", "unread", "messages"};
         // Both words are needed: "messages" or "new" without "whatsapp" says too little about
         // what is meant.
         if (!h.said.has("whatsapp") || !h.said.has_any(NEW)) return std::nullopt;
         return Json::object();
     }},
    {"remember", [](const Heard& h) { return fact_kept(h.said); }},
    {"reminder",
     [](const Heard& h) -> std::optional<Json> {
         // "yaad dila" asks to be reminded, whereas "yaad rakhna" asks to keep a fact; the pairs
         // differ in their second word, so this rule and the one before it don't compete for them.
         if (!h.said.has("remind") && !find_run(h.said, {"yaad", "dila"})) return std::nullopt;
         // The delay is a fixed five minutes and the whole sentence is the reminder's text; no
         // time is read out of the words.
         return Json{{"text", h.said.text}, {"minutes", 5}};
     }},
    {"add_note",
     [](const Heard& h) -> std::optional<Json> {
         // Statements with "note karo" or "note kar lo" are taken by the remember rule above when
         // that tool is offered. What arrives here is the word "note" in other sentences.
         if (!h.said.has("note")) return std::nullopt;
         return whole_text("text", h.said);
     }},
    {"weather",
     [](const Heard& h) -> std::optional<Json> {
         if (!h.said.has_any(WEATHER)) return std::nullopt;
         return Json::object();
     }},
    {"news",
     [](const Heard& h) -> std::optional<Json> {
         if (!h.said.has_any(NEWS)) return std::nullopt;
         return Json::object();
     }},
    {"family_card",
     [](const Heard& h) -> std::optional<Json> {
         constexpr std::string_view CHART[] = {"chart", "kundli", "kundali", "card"};
         // No person need be named: the member is then empty, and the assistant decides whose
         // chart is meant.
         if (!h.said.has_any(CHART)) return std::nullopt;
         return Json{{"member", member_of(h.said, h.family)}};
     }},
    {"my_day",
     [](const Heard& h) -> std::optional<Json> {
         if (!find_run(h.said, {"aaj", "ka", "din"}) && !find_run(h.said, {"my", "day"}))
             return std::nullopt;
         return Json{{"member", member_of(h.said, h.family)}};
     }},
    {"family_ask",
     [](const Heard& h) -> std::optional<Json> {
         // Two ways in: a topic word alone, as in "shaadi kab hogi", or a known person together
         // with a question word, as in "mummy kaisi hai". A person without a question word is not
         // enough.
         const bool about_someone = names_someone(h.said, h.family) && h.said.has_any(QUESTIONS);
         if (!h.said.has_any(TOPICS) && !about_someone) return std::nullopt;
         return Json{{"question", h.said.text}, {"member", member_of(h.said, h.family)}};
     }},
    {"open_app",
     [](const Heard& h) {
         return after_keyword(h, {{"open"}}, [](const Said& s, size_t next) {
             // Takes the one word after "open" in its original spelling: "open Notepad please"
             // gives "Notepad". With nothing after the keyword the pointer is null and the name is
             // empty, which avoids reading past the list.
             const Word* name = next < s.words.size() ? &s.words[next] : nullptr;
             return Json{{"name", name ? s.text.substr(name->begin, name->end - name->begin) : ""}};
         });
     }},
    {"web_search",
     [](const Heard& h) {
         return after_keyword(h, {{"search"}}, [](const Said& s, size_t next) {
             // In "search for trains" the index moves from 1 to 2 and the query is "trains". If
             // nothing is left after the keyword or after "for", the whole sentence is searched,
             // so the query has text in it.
             if (next < s.words.size() && s.words[next].lower == "for") ++next;
             if (next >= s.words.size()) return Json{{"query", s.text}};
             return Json{
                 {"query", core::trim(std::string_view(s.text).substr(s.words[next].begin))}};
         });
     }},
    {"cost_today",
     [](const Heard& h) -> std::optional<Json> {
         if (!h.said.has("cost") && !h.said.has("kharcha")) return std::nullopt;
         return Json::object();
     }},
    {"system_status",
     [](const Heard& h) -> std::optional<Json> {
         constexpr std::string_view PC[] = {"system", "cpu", "battery", "ram"};
         if (!h.said.has_any(PC)) return std::nullopt;
         return Json::object();
     }},
    {"recall",
     [](const Heard& h) -> std::optional<Json> {
         // Kept last because asks_memory() accepts nearly any question with "my" or "mera". Moved
         // up, it would take questions meant for the charts, the cost or the computer.
         if (!asks_memory(h.said)) return std::nullopt;
         return Json::object();
     }},
};

// ---- speaking ----

// What the demo can do, for anything outside its table.
std::string can_do(Lang lang) {
    // Also the last resort of family_reply() and tool_reply() when for_user() leaves nothing of a
    // tool's text, so those two don't answer with an empty message.
    return Say{
        "Is demo mein main aapki family ke chart aur sawaal sambhalti hoon, jaise "
        "\"mummy ka chart dikhao\", \"meri shaadi kab hogi\", \"patni ki sehat kaisi "
        "rahegi\" ya \"hum dono ka rishta kaisa rahega\". Mausam, news, notes aur "
        "reminders bhi.",
        "In this demo I can show a family member's chart and answer questions about "
        "them, for example \"mummy ka chart dikhao\", \"when will I get married\", \"how "
        "will my wife's health be\" or \"how is our relationship\". I can also give the "
        "weather and the news, and keep notes and reminders.",
        "इस डेमो में मैं परिवार के चार्ट दिखा सकती हूँ और उनके बारे में सवालों के जवाब दे "
        "सकती हूँ, जैसे \"mummy ka chart dikhao\", \"meri shaadi kab hogi\" या \"hum "
        "dono ka rishta kaisa rahega\"। मौसम, खबरें, नोट्स और रिमाइंडर भी।"}
        .in(lang);
}

// Reached when no offered tool's rule fits, so a greeting with a request in it has already gone to
// the tool.
Json small_talk(const Said& said, Lang lang) {
    constexpr std::string_view HELLO[] = {"hello", "hi", "hey", "namaste", "namaskar", "नमस्ते"};
    // Tested before "how are you", so "hi, how are you" gets the greeting and the list of things
    // the demo can do.
    if (said.has_any(HELLO))
        return talk(
            Say{"Namaste! Main Tamvo hoon. ", "Hello! I'm Tamvo. ", "नमस्ते! मैं Tamvo हूँ। "}.in(lang) +
            can_do(lang));
    if (find_run(said, {"kaise", "ho"}) || find_run(said, {"how", "are", "you"}))
        return talk(Say{"Main bilkul theek hoon, shukriya! Bataiye, kya dekhna hai?",
                        "I'm very well, thank you! What would you like to look at?",
                        "मैं बिल्कुल ठीक हूँ, धन्यवाद! बताइए, क्या देखना है?"}
                        .in(lang));
    return talk(can_do(lang));
}

// The sentences of a tool text meant for the user: none that instructs the model.
std::string for_user(std::string_view text) {
    // Tool texts speak about the user as "he", so a sentence with "him", "his" or "he" is
    // addressed to the model, as is one that opens with an order such as "Tell" or "Ask". The
    // match is by whole word: "the" and "this" don't count.
    static const core::Regex INSTRUCTION(
        R"(\b(?:him|his|he)\b|^(?:Do not|Don't|Keep|Tell|Ask|Read|Speak|Say|Confirm|From now on|Call|Use)\b)");
    std::string out;
    for (std::string line : core::split(text, "\n")) {
        std::string kept;
        // The separator is lost in the split and is put back between kept sentences below. "Saved.
        // Tell him so." splits into "Saved" and "Tell him so."; the second is dropped and the
        // first leaves as "Saved."
        for (std::string sentence : core::split(line, ". ")) {
            sentence = core::trim(sentence);
            if (sentence.empty() || INSTRUCTION.search(sentence)) continue;
            if (!kept.empty()) kept += ". ";
            kept += sentence;
        }
        if (kept.empty()) continue;
        // A line's last sentence usually still has its own mark, since only a full stop followed
        // by a space splits. The stop is added where dropping a later sentence took it away, but
        // not to list items or to a line that introduces a list.
        if (!kept.ends_with('.') && !kept.ends_with('?') && !kept.ends_with('!') &&
            !kept.ends_with(':') && !kept.starts_with("- "))
            kept += '.';
        // A line whose sentences were all dropped adds nothing, not even a blank line, so the
        // reply has no gaps. Blank lines of the tool's text disappear in the same way.
        out += (out.empty() ? "" : "\n") + kept;
    }
    return out;
}

// Takes off the leads that reading() puts before a summary and before a point. Without them the
// same sentence under both leads becomes one equal text, which the duplicate check in
// family_answer() needs.
std::string strip_lead(std::string text) {
    for (std::string_view lead : {"Seedhi baat: ", "Engine ke hisaab se: "})
        if (text.starts_with(lead)) text.erase(0, lead.size());
    return text;
}

// The engine's English names of signs and planets in Hindi, spelt as the chart data spells them.
constexpr std::pair<std::string_view, std::string_view> HINDI_NAMES[] = {
    {"Aries", "मेष"},       {"Taurus", "वृषभ"},    {"Gemini", "मिथुन"},  {"Cancer", "कर्क"},
    {"Leo", "सिंह"},        {"Virgo", "कन्या"},    {"Libra", "तुला"},    {"Scorpio", "वृश्चिक"},
    {"Sagittarius", "धनु"}, {"Capricorn", "मकर"}, {"Aquarius", "कुम्भ"}, {"Pisces", "मीन"},
    {"Sun", "सूर्य"},        {"Moon", "चंद्र"},      {"Mars", "मंगल"},     {"Mercury", "बुध"},
    {"Jupiter", "गुरु"},     {"Venus", "शुक्र"},     {"Saturn", "शनि"},   {"Rahu", "राहु"},
    {"Ketu", "केतु"}};

// An engine text as a Hindi answer shows it: sign and planet names in Hindi, and date ranges
// "A to B" as "A से B तक".
std::string hindi_names(std::string_view text) {
    // Accepts dates as "2026-11-25" or "25 Nov 2026" on both sides. Tying the change to dates
    // keeps an ordinary "to" elsewhere in the text as it is.
    static const core::Regex RANGE(
        R"((\d{4}-\d{2}-\d{2}|\d{1,2} [A-Z][a-z]{2} \d{4}) to (\d{4}-\d{2}-\d{2}|\d{1,2} [A-Z][a-z]{2} \d{4}))");
    // Built once from the table by a lambda called on the spot, so a new name needs only a table
    // entry. The word boundaries stop "Sun" from matching in "Sunday".
    static const core::Regex NAME([] {
        std::vector<std::string> names;
        for (const auto& [en, hi] : HINDI_NAMES) names.emplace_back(en);
        return "\\b(" + core::join(names, "|") + ")\\b";
    }());
    std::string out = RANGE.replace(text, "$1 से $2 तक");
    std::string named;
    size_t at = 0;
    // The match positions belong to out, so out is left unchanged and the result grows in a second
    // string. For "Sun in Leo" it takes the Hindi name, then " in ", then the second Hindi name.
    for (const core::Match& m : NAME.find_all(out)) {
        named += out.substr(at, m.start() - at);
        for (const auto& [en, hi] : HINDI_NAMES)
            if (m.group(1) == en) named += hi;
        at = m.end();
    }
    // Adds what follows the last name; with no match at all this is the whole text, since the
    // position is still 0.
    return named + out.substr(at);
}

// "For NAME (...):\n- point\n- point\nNot in engine data: ..." as a short answer: the points
// once each, led in his language; a timing question says where its timing comes from.
// A point of the numerology grid ("6 Yellow Metal (Venus) 100% present: ...") in a few words a
// person reads: the number, what it stands for, and whether his birth date holds it.
std::string grid_words(const std::string& point, Lang lang) {
    // Groups: number, element, planet, percentage, state, and the rest of the line. In "6 Yellow
    // Metal (Venus) 100% present: ..." they are 6, "Yellow Metal", "Venus", 100 and "present". The
    // percentage must be there for a match but is not shown.
    static const core::Regex GRID(
        R"(^(\d) ([A-Z][a-z]+(?:[- ][A-Z][a-z]+)?) \((\w+)\) (?:at )?(\d+)% \(?(present|missing|excess)\)?:? ?(.*)$)");
    const auto m = GRID.find(point);
    // Most kinds of point are not about the grid; they come back unchanged, so the caller can pass
    // each point through here without a test.
    if (!m) return point;
    const std::string n = m->group(1), element = m->group(2) + ", " + m->group(3);
    const std::string& state = m->group(5);
    // The colon is added only when the line goes on after the state, so a bare grid point doesn't
    // end in a loose colon.
    const std::string rest = m->group(6).empty() ? "" : ": " + m->group(6);
    // The pattern admits three states, so whatever is neither missing nor excess is present.
    const Say in_date =
        state == "missing"  ? Say{"aapki janam tithi mein nahi hai",
                                 "is missing from the birth date", "जन्म तिथि में नहीं है"}
        : state == "excess" ? Say{"janam tithi mein zyada hai",
                                  "comes more than once in the birth date", "जन्म तिथि में अधिक है"}
                            : Say{"janam tithi mein hai", "is in the birth date", "जन्म तिथि में है"};
    return Say{"Numerology mein ank " + n + " (" + element + ") " + in_date.hinglish + rest,
               "In numerology the number " + n + " (" + element + ") " + in_date.en + rest,
               "अंक ज्योतिष में अंक " + n + " (" + element + ") " + in_date.hi + rest}
        .in(lang);
}

// Asked when he will marry while the family list already has his wife or husband: the answer
// says so first.
std::optional<std::string> married_lead(const std::string& name, const Said& said,
                                        const std::vector<Member>& family, Lang lang) {
    constexpr std::string_view MARRY[] = {"shaadi", "shadi", "vivah", "marriage",
                                          "marry",  "शादी",  "विवाह"};
    if (!said.has_any(MARRY)) return std::nullopt;
    // The answer must be about the user himself, whom the list marks with "self". If the chart
    // belongs to someone else, the husband or wife in the list is not that person's, and no such
    // lead is given.
    const auto self = std::find_if(family.begin(), family.end(), [&](const Member& m) {
        return m.name == name && (m.relation == "self" || m.relation.empty());
    });
    if (self == family.end()) return std::nullopt;
    for (const Member& m : family) {
        const std::string relation = core::lower(m.relation);
        const bool wife = relation == "wife" || relation == "patni" || relation == "biwi";
        const bool husband = relation == "husband" || relation == "pati";
        // The first husband or wife in the list is used. The relation is compared in both its
        // English and its Hinglish forms, since either may have been saved.
        if (!wife && !husband) continue;
        const std::string him = "**" + name + "**", spouse = "**" + m.name + "**";
        return Say{him + " ji, aapki shaadi to ho chuki hai: " + spouse + " aapki " +
                       (wife ? "patni" : "pati") + " hain. Aage ke samay ke liye engine kehta hai:",
                   him + ", you are already married: " + spouse + " is your " +
                       (wife ? "wife" : "husband") + ". For the time ahead, the engine says:",
                   him + " जी, आपकी शादी तो हो चुकी है: " + spouse + " आपकी " +
                       (wife ? "पत्नी" : "पति") + " हैं। आगे के समय के लिए इंजन कहता है:"}
            .in(lang);
    }
    return std::nullopt;
}

// Turns the engine's list into a reply in three steps: collect the points, choose the lead from
// whom and what was asked, then join. The lead depends on the user's question, the points only on
// the tool's text and the language.
std::string family_answer(const std::string& tool_text, const std::vector<Member>& family,
                          const Said& said, Lang lang) {
    const bool timing = said.has_any(TIMING);
    // The words in brackets tell a single person's answer from a couple's. When this line has
    // another form there is no name, and the lead is built without one.
    static const core::Regex HEAD(
        R"(^For (.+?) \((checked against ZARN engine data|ZARN couple engine, checked)\):)");
    const auto head = HEAD.find(tool_text);
    const bool couple = head && head->group(2).starts_with("ZARN couple");
    std::vector<std::string> points;
    std::string missing;
    for (const std::string& line : core::split(tool_text, "\n")) {
        if (line.starts_with("- ")) {
            std::string point = grid_words(strip_lead(line.substr(2)), lang);
            // Must follow grid_words(), whose pattern expects the engine's English wording; with
            // the names already in Hindi it would no longer recognise the point.
            if (lang == Lang::hi) point = hindi_names(point);
            // Compared after rewording, so two lines that end up as the same sentence are shown
            // once. The first keeps its place, and the engine's order is preserved.
            if (std::find(points.begin(), points.end(), point) == points.end())
                points.push_back(point);
        } else if (line.starts_with("Not in engine data: ")) {
            // 20 is the length of the label "Not in engine data: "; the two must change together.
            // Lines with neither this label nor a dash, such as the heading, are left out of the
            // answer.
            missing = line.substr(20);
        }
    }
    std::string lead;
    const std::string name = head ? head->group(1) : std::string();
    if (couple) {
        // A couple's heading gives both names in one group. It is cut at the first " and ", and 5
        // is the length of that separator, so "A and B" gives "A" and "B".
        const size_t and_at = name.find(" and ");
        const std::string a = name.substr(0, and_at),
                          b = and_at == std::string::npos ? "" : name.substr(and_at + 5);
        lead = Say{"Aap dono (**" + a + "** aur **" + b + "**) ke liye couple engine kehta hai:",
                   "For the two of you (**" + a + "** and **" + b + "**), the couple engine says:",
                   "आप दोनों (**" + a + "** और **" + b + "**) के लिए कपल इंजन कहता है:"}
                   .in(lang);
    } else if (const auto married =
                   timing ? married_lead(name, said, family, lang) : std::nullopt) {
        // Used for a timing question that married_lead() recognises; otherwise the general lead
        // below is used. married_lead() is not even called for questions without a timing word.
        lead = Say{"Timing dasha se aati hai. ", "The timing comes from the dasha. ",
                   "समय दशा से आता है। "}
                   .in(lang) +
               *married;
    } else {
        const std::string person = who(name, family, lang);
        lead = timing ? Say{"Timing dasha se aati hai. " + person + " ke liye engine kehta hai:",
                            "The timing comes from the dasha. For " + person + ", the engine says:",
                            "समय दशा से आता है। " + person + " के लिए इंजन कहता है:"}
                            .in(lang)
                      : Say{person + " ke liye engine kehta hai:",
                            "Here is what the engine says for " + person + ":",
                            person + " के लिए इंजन कहता है:"}
                            .in(lang);
    }
    // This line break and the one before the first dash make a blank line, which sets the Markdown
    // list apart from the lead.
    std::string out = lead + "\n";
    for (const std::string& point : points) out += "\n- " + point;
    if (!missing.empty())
        out += "\n\n" +
               Say{"Engine mein nahi: ", "Not in the engine data: ", "इंजन में नहीं: "}.in(lang) +
               missing;
    return out;
}

// Returns the first bracketed group of the first match, so a pattern given here must have one. The
// pattern is compiled at each call, which is why patterns used for whole families of replies are
// kept as static objects instead.
std::optional<std::string> group_of(std::string_view pattern, std::string_view text) {
    const core::Regex re(pattern);
    if (const auto m = re.find(text)) return m->group(1);
    return std::nullopt;
}

// The chart card the tool read, as one or two sentences of its plain facts.
std::string card_reply(const std::string& tool_text, const std::vector<Member>& family, Lang lang) {
    // The person's line starts with a dash and is followed by "DOB"; the pattern begins with a
    // line break, so the card's title line can't be mistaken for it.
    const std::string name = group_of(R"(\n- ([^:\n]+): DOB)", tool_text).value_or("");
    const std::string person = who(name, family, lang);
    std::vector<std::string> facts;
    const auto add = [&](std::string_view pattern, const Say& label) {
        // A fact the card lacks is left out without a remark, so the reply shrinks to what is
        // there instead of showing empty labels.
        if (const auto v = group_of(pattern, tool_text)) facts.push_back(label.in(lang) + *v);
    };
    // In Hindi the sign's own name, which the card gives beside the English one.
    const auto sign = [&](std::string_view what, const Say& label) {
        // "what" is put into the pattern as it stands, so it may hold regex signs. It expects the
        // sign's English name and then its own name in brackets; group 2 is used for Hindi, group
        // 1 for the other two languages.
        const auto m =
            core::Regex(std::string(what) + R"( ([^(,;\n]+?) \(([^)\n]+)\))").find(tool_text);
        if (m) facts.push_back(label.in(lang) + (lang == Lang::hi ? m->group(2) : m->group(1)));
    };
    sign(R"(\blagna)", {"lagna ", "lagna ", "लग्न "});
    sign("chandra rashi", {"chandra rashi ", "Moon sign ", "चंद्र राशि "});
    // The two numbers are told apart by what closes them, as in "moolank 6, bhagyank 3;": the
    // first ends at a comma, the second at a semicolon. If the card's punctuation changes, the
    // fact drops out of the reply.
    add(R"(moolank ([^,;\n]+),)", {"moolank ", "moolank ", "मूलांक "});
    add(R"(bhagyank ([^,;\n]+);)", {"bhagyank ", "bhagyank ", "भाग्यांक "});
    // Like a model, it speaks of the screen when the tool says the card is shown there.
    std::string out =
        core::contains(tool_text, "shown on his screen")
            ? Say{person + " ka chart screen par khol diya hai",
                  "I've opened the chart of " + person + " on the screen",
                  person + " का चार्ट स्क्रीन पर खोल दिया है"}
                  .in(lang)
            : Say{person + " ka chart", person + "'s chart", person + " का चार्ट"}.in(lang);
    if (!facts.empty()) out += ": " + core::join(facts, ", ");
    out += lang == Lang::hi ? "।" : ".";
    // Added after the sentence has been closed, and absent when the card has no dasha line. For
    // Hindi the value goes through hindi_names(), which also rewrites its date range.
    if (const auto dasha = group_of(R"(\n- dasha: ([^\n]+))", tool_text))
        out += Say{" Abhi dasha " + *dasha + " chal rahi hai.",
                   " The running dasha is " + *dasha + ".",
                   " अभी दशा " + hindi_names(*dasha) + " चल रही है।"}
                   .in(lang);
    return out;
}

// The family block lists only members whose charts are ready: for the others the relation the
// call named tells who they are to him.
std::string building_reply(const std::string& name, const std::vector<Member>& family,
                           std::string_view asked, Lang lang) {
    // Leads from the word the user said to a relation that relation_words() knows. A new entry
    // needs a value that is a key there, or the relation will be shown untranslated.
    static const std::map<std::string, std::string, std::less<>> SAVED_AS = {
        {"mummy", "mother"},  {"maa", "mother"},    {"mom", "mother"},      {"papa", "father"},
        {"dad", "father"},    {"patni", "wife"},    {"biwi", "wife"},       {"pati", "husband"},
        {"beta", "son"},      {"beti", "daughter"}, {"bitiya", "daughter"}, {"sasur", "sasur"},
        {"sasurji", "sasur"}, {"saas", "saas"},     {"saasji", "saas"}};
    std::string person = who(name, family, lang);
    const auto said_as = SAVED_AS.find(core::lower(asked));
    // who() returns the bare bold name when the list has no relation for this person. Only then is
    // the spoken relation added, so it can't appear twice.
    if (person == "**" + name + "**" && said_as != SAVED_AS.end())
        person += " (" + relation_words(said_as->second, lang) + ")";
    return Say{person +
                   " ka chart abhi ban raha hai; team us par kaam kar rahi hai. Tayyar "
                   "hote hi main bata dungi.",
               "The chart of " + person +
                   " is still being built by the team. I'll tell you as soon as it's ready.",
               person +
                   " का चार्ट अभी बन रहा है; टीम उस पर काम कर रही है। तैयार होते ही मैं बता "
                   "दूँगी।"}
        .in(lang);
}

// "No saved family member matches "X". Saved: A, B, C. Ask him which one he means."
std::string which_one(const std::string& tool_text, Lang lang) {
    // The longer delimiter is needed because the pattern contains a bracket followed by a
    // quotation mark, which would end an ordinary raw string.
    const std::string asked = group_of(R"re(matches "([^"]*)")re", tool_text).value_or("");
    // The lazy match stops at the first ". Ask", so the tool's closing instruction to the model is
    // not read as part of the last name.
    std::vector<std::string> names =
        core::split(group_of(R"(Saved: ([^\n]*?)\. Ask)", tool_text).value_or(""), ", ");
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        // The last name is joined with "or", the others with a comma: A, B and C become "A, B ya
        // C" in Hinglish. A single name gets no separator at all.
        if (i) list += i + 1 == names.size() ? Say{" ya ", " or ", " या "}.in(lang) : ", ";
        list += names[i];
    }
    return Say{"Family mein \"" + asked +
                   "\" naam se koi nahi mila. Aap kiski baat kar rahe "
                   "hain: " +
                   list + "?",
               "I couldn't find \"" + asked + "\" in the family. Whom do you mean: " + list + "?",
               "परिवार में \"" + asked + "\" नाम से कोई नहीं मिला। आप किसकी बात कर रहे हैं: " + list + "?"}
        .in(lang);
}

// Picks a few values out of the day's text. The name must open the text, each period is the single
// word after its label, and a dash stands in for a period that is not found.
std::string day_reply(const std::string& tool_text, const std::vector<Member>& family, Lang lang) {
    const std::string name = group_of(R"(^([^:\n]+): lagna)", tool_text).value_or("");
    const std::string maha = group_of(R"(Mahadasha (\S+))", tool_text).value_or("-");
    const std::string antar = group_of(R"(Antardasha (\S+))", tool_text).value_or("-");
    std::string out = Say{who(name, family, lang) + " ke liye: mahadasha " + maha +
                              " aur antardasha " + antar + " chal rahi hai.",
                          "For " + who(name, family, lang) + ": the mahadasha of " + maha +
                              " with the antardasha of " + antar + " is running.",
                          who(name, family, lang) + " के लिए: महादशा " + maha + " और अंतर्दशा " +
                              antar + " चल रही है।"}
                          .in(lang);
    // The alert is shown in the tool's own wording; only its label is put in the user's language.
    if (const auto alert = group_of(R"(\nAlert: ([^\n]+))", tool_text))
        out += "\n\n" + Say{"Dhyan rakhiye: ", "Watch out: ", "ध्यान रखिए: "}.in(lang) + *alert;
    return out;
}

// A family tool's result as his answer.
std::string family_reply(std::string_view tool, const Json& arguments, const std::string& text,
                         const Said& said, const std::vector<Member>& family, Lang lang) {
    // The reply is chosen by how the tool's text begins, not by the tool, because the family tools
    // can share the same states: not signed in, still being built, no such member. The tool's name
    // matters only for the day reply near the end.
    static const core::Regex BUILDING(R"(^(.+?)'s data is (.+?); the team is building it\.)");
    if (text.starts_with("Not logged in"))
        return Say{
            "Pehle Account mein apne ZARN account se sign in kar lijiye, phir main dekh "
            "leti hoon.",
            "Please sign in to your ZARN account first (Account), then I'll look.",
            "पहले Account में अपने ZARN खाते से साइन इन कर लीजिए, फिर मैं देख लेती हूँ।"}
            .in(lang);
    if (text.starts_with("Chart card (ZARN engine)")) return card_reply(text, family, lang);
    if (text.starts_with("For ")) return family_answer(text, family, said, lang);
    // The member argument is what the call passed on, such as "mummy". It helps to name the
    // relation of someone whose chart is not in the prompt's list yet.
    if (const auto m = BUILDING.find(text))
        return building_reply(m->group(1), family, core::str_or(arguments, "member"), lang);
    if (text.starts_with("No saved family member matches")) return which_one(text, lang);
    if (text.starts_with("No family member saved yet"))
        return Say{
            "Aapke account mein abhi koi family member nahi hai. Naam aur janam tithi "
            "batayiye, main jod dungi.",
            "There's no family member in your account yet. Tell me a name and date of "
            "birth and I'll add them.",
            "आपके खाते में अभी परिवार का कोई सदस्य नहीं है। नाम और जन्म तिथि बताइए, मैं "
            "जो\u0921\u093C दूँगी।"}
            .in(lang);
    if (text.starts_with("TEAM IS STILL WORKING") || text.starts_with("The team is STILL"))
        return Say{
            "Engine se analysis aa raha hai, bas kuch second aur lagenge. Thoda ruk "
            "jaiye.",
            "The analysis is still coming from the engine; it needs a few more seconds. "
            "Please wait a moment.",
            "इंजन से विश्लेषण आ रहा है, बस कुछ सेकंड और लगेंगे। थो\u0921\u093Cा रुकिए।"}
            .in(lang);
    if (const auto name = group_of(R"(^The engine data for (.+?) does not answer this)", text))
        return Say{"Is sawaal ka jawab " + *name +
                       " ke engine data mein nahi hai. Maine ise team "
                       "ko bhej diya hai.",
                   *name +
                       "'s engine data does not answer this question. I've passed it to the "
                       "team.",
                   "इस सवाल का जवाब " + *name +
                       " के इंजन डेटा में नहीं है। मैंने इसे टीम को भेज "
                       "दिया है।"}
            .in(lang);
    if (text.starts_with("The team could not finish"))
        return Say{"Team yeh analysis abhi poora nahi kar payi. Kya main dobara koshish karun?",
                   "The team couldn't finish this analysis just now. Shall I try again?",
                   "टीम यह विश्लेषण अभी पूरा नहीं कर पाई। क्या मैं फिर से कोशिश करूँ?"}
            .in(lang);
    // The line break means the word must open a line after the first, as in the day's own layout;
    // a mention in the middle of a sentence does not count.
    if (tool == "my_day" && core::contains(text, "\nMahadasha"))
        return day_reply(text, family, lang);
    // Texts without a wording of their own are shown in the tool's language, with the sentences
    // meant for the model taken out.
    const std::string plain = for_user(text);
    return plain.empty() ? can_do(lang) : plain;
}

// What memory holds, as his answer: the facts holding every word of what he asked about, or all
// of them when he asked what is remembered.
std::string recalled(const std::string& text, const Said& said, Lang lang) {
    // Only lines with a dash are facts. The tool's heading or closing line would otherwise be read
    // out as something remembered.
    std::vector<std::string> facts;
    for (const std::string& line : core::split(text, "\n"))
        if (line.starts_with("- ")) facts.push_back(core::trim(line.substr(2)));
    if (facts.empty())
        return Say{"Abhi aapke baare mein meri yaad mein kuch save nahi hai.",
                   "I have nothing saved about you yet.", "अभी आपके बारे में मेरी याद में कुछ सेव नहीं है।"}
            .in(lang);
    static const std::set<std::string, std::less<>> ASKING_WORDS = {
        "mera",  "meri",  "mere", "my",  "kya",  "hai",      "what", "is",     "the",
        "about", "me",    "you",  "do",  "know", "remember", "yaad", "recall", "aapko",
        "tumhe", "batao", "tell", "क्या", "है",    "मेरा",      "मेरी",  "मेरे",     "याद"};
    std::vector<std::string> subject;
    // Length is counted in characters, because a Devanagari letter takes three bytes and a byte
    // count would let one-letter words through. In "mera car number kya hai" this leaves "car" and
    // "number".
    for (const Word& w : said.words)
        if (core::code_points(w.lower).size() >= 3 && !ASKING_WORDS.contains(w.lower))
            subject.push_back(w.lower);
    std::vector<std::string> found;
    for (const std::string& fact : facts) {
        const Said in_fact = hear(fact);
        // With no subject left, as in "kya yaad hai", all_of() is true for an empty list and every
        // fact is found. Facts are cut into words by the same hear(), so both sides split alike.
        if (std::all_of(subject.begin(), subject.end(),
                        [&](const std::string& w) { return in_fact.has(w); }))
            found.push_back(fact);
    }
    if (found.empty())
        return Say{"Yeh mujhe yaad nahi hai. Bata dijiye, main yaad rakh lungi.",
                   "I don't have that saved. Tell me and I'll remember it.",
                   "यह मुझे याद नहीं है। बता दीजिए, मैं याद रख लूँगी।"}
            .in(lang);
    return Say{"Mujhe yaad hai:", "Here is what I remember:", "मुझे याद है:"}.in(lang) + "\n- " +
           core::join(found, "\n- ");
}

// Any other tool's result, in a few words of his language where the tool is one of the demo's.
std::string tool_reply(std::string_view tool, const std::string& text, const Said& said,
                       Lang lang) {
    if (tool == "set_language") {
        if (const auto name = group_of(R"(^Saved: ([^.]+)\.)", text)) {
            // The confirmation is given in the language just chosen, not in the one the
            // conversation had before. The same "Saved:" line is read again in model_reply() for
            // the rest of the turn.
            const Lang now = language_named(*name);
            // language_named() returns English for any language the demo can't speak, so the saved
            // name is compared too. For "Tamil" the reply names that language and says which ones
            // the demo model speaks.
            if (now == Lang::en && *name != "English")
                return "Done: from now on I'll answer in " + *name +
                       ". (The demo model itself speaks English, Hindi and Hinglish.)";
            return Say{"Theek hai, ab se main Hinglish mein baat karungi.",
                       "Sure, I'll speak English from now on.", "ठीक है, अब से मैं हिंदी में बात करूँगी।"}
                .in(now);
        }
    }
    if (tool == "remember")
        return Say{"Yaad rakh liya.", "I'll remember that.", "याद रख लिया।"}.in(lang);
    if (tool == "recall") return recalled(text, said, lang);
    // Any tool that needed his browser: its failure, with the reason, in his language.
    if (const auto why = group_of(R"(^Tamvo Chrome did not start: (.+)\.$)", text))
        return Say{
            "Tamvo Chrome shuru nahi ho paya (" + *why +
                "). Thodi der baad phir koshish karte hain; Tamvo ke log mein poori wajah hai.",
            "Tamvo Chrome could not start (" + *why +
                "). Let's try again in a moment; Tamvo's log has the whole reason.",
            "Tamvo Chrome शुरू नहीं हो पाया (" + *why +
                ")। थोड़ी देर बाद फिर कोशिश करते हैं; Tamvo के लॉग में पूरी वजह है।"}
            .in(lang);
    if (tool == "weather") {
        // "kal ka mausam": tomorrow's line of the forecast, when it has one.
        static const core::Regex NEXT(
            R"(^([^:\n]+):.*? Tomorrow ([^,]+), (\S+)°C, rain chance ([\d.]+)%\.)");
        // If the forecast has no sentence for tomorrow, nothing is returned here and the text
        // falls through to the general handling at the end.
        if (said.has_any(TOMORROW))
            if (const auto m = NEXT.find(text)) {
                const std::string city = m->group(1), sky = m->group(2), range = m->group(3) + "°C",
                                  rain = m->group(4) + "%";
                return Say{"Kal " + city + " mein " + sky + " rahega, " + range +
                               ", baarish ki sambhavna " + rain + ".",
                           "Tomorrow in " + city + ": " + sky + ", " + range + ", rain chance " +
                               rain + ".",
                           "कल " + city + " में " + sky + " रहेगा, " + range + ", बारिश की संभावना " +
                               rain + "।"}
                    .in(lang);
            }
    }
    if (tool == "whatsapp_prepare") {
        // Dotall lets the message run over several lines. The match up to the closing quotation
        // mark is greedy, so quotation marks inside the message stay part of it.
        static const core::Regex DRAFT(R"re(^Draft #(\d+) for (.+?): "(.*)"\. NOT sent)re",
                                       {.dotall = true});
        if (const auto m = DRAFT.find(text)) {
            // The number stays in the reply as "#" and digits, so the user and last_draft() can
            // tell which draft a following "yes" is about.
            const std::string draft =
                "#" + m->group(1) + " (" + m->group(2) + "): \"" + m->group(3) + "\"";
            return Say{"Draft " + draft + ". Bhej doon?", "Draft " + draft + ". Shall I send it?",
                       "ड्राफ़्ट " + draft + "। भेज दूँ?"}
                .in(lang);
        }
    }
    if (tool == "delegate") {
        if (const auto name = group_of(R"(^([A-Z]+) is on it\.$)", text))
            return Say{*name + " kaam par lag gaya hai. Kaam ho jaane par main bata dungi.",
                       *name + " is on it. I'll tell you when the work is done.",
                       *name + " काम पर लग गया है। काम हो जाने पर मैं बता दूँगी।"}
                .in(lang);
    }
    if (tool == "premium_report") {
        // The wording of this question is also a key: model_reply() looks for a piece of each of
        // the three sentences in the earlier assistant message. Change one here and the same piece
        // must be changed there.
        if (const auto name = group_of(R"(^Before making (.+)'s Premium Report, ask him)", text))
            return Say{*name + " ki Premium Report Hindi mein chahiye ya English mein?",
                       "Would you like " + *name + "'s Premium Report in Hindi or in English?",
                       *name + " की प्रीमियम रिपोर्ट हिंदी में चाहिए या अंग्रेज़ी में?"}
                .in(lang);
        static const core::Regex BOX(
            R"(^A confirmation box is now on his screen: ZARN Premium Report for (.+) in (\w+), Rs ([\d.]+) )");
        // The price is taken from the tool's text, so the reply names the same amount as the box.
        // The language in group 2 is matched but not repeated.
        if (const auto m = BOX.find(text)) {
            const std::string who = m->group(1), price = "Rs " + m->group(3);
            return Say{
                "Screen par confirmation box aa gaya hai: " + who + " ki Premium Report " + price +
                    " extra lagegi. Confirm dabaiye, main PDF aapke Downloads mein "
                    "save kar dungi.",
                "The confirmation box is on your screen: " + who + "'s Premium Report costs " +
                    price + " extra. Press Confirm and I'll save the PDF in your Downloads.",
                "स्क्रीन पर पुष्टि का बॉक्स आ गया है: " + who + " की प्रीमियम रिपोर्ट " + price +
                    " अतिरिक्त लगेगी। Confirm दबाइए, मैं PDF आपके Downloads में सेव कर दूँगी।"}
                .in(lang);
        }
        static const core::Regex LOW(
            R"(^(.+)'s Premium Report costs (Rs [\d.]+), but his ZARN wallet has (Rs [\d.]+)\.)");
        if (const auto m = LOW.find(text))
            return Say{m->group(1) + " ki Premium Report " + m->group(2) +
                           " ki hai, par wallet mein " + m->group(3) +
                           " hi hain. ZARN wallet mein paise add kar lijiye (Account mein "
                           "Add money), phir main report bana dungi.",
                       m->group(1) + "'s Premium Report costs " + m->group(2) +
                           ", but your wallet has " + m->group(3) +
                           ". Add money to the ZARN wallet (Add money on the Account "
                           "panel) and I'll make it.",
                       m->group(1) + " की प्रीमियम रिपोर्ट " + m->group(2) + " की है, पर वॉलेट में " +
                           m->group(3) + " ही हैं। ZARN वॉलेट में पैसे जोड़ लीजिए, फिर मैं रिपोर्ट बना दूँगी।"}
                .in(lang);
    }
    // Returned whole: for_user() would drop sentences with "his" in them and the blank lines that
    // Markdown needs, which would damage an agent's report.
    if (tool == "agent_result" || tool == "team_status") return text;
    const std::string plain = for_user(text);
    return plain.empty() ? can_do(lang) : plain;
}

// Decides between family_reply() and tool_reply(). A new tool whose name starts with "family_"
// goes to the first without further change.
bool family_tool(std::string_view tool) {
    return tool.starts_with("family_") || tool == "my_day";
}

// The call that a tool message answers: its name and arguments.
std::pair<std::string, Json> call_of(const Json& messages, const std::string& id) {
    // Looks through the assistant's calls for the id that the tool message carries. If none fits,
    // the name is empty, so no tool's own branch applies and the text gets the general handling.
    for (const Json& m : messages)
        for (const Json& call : core::get_arr(m, "tool_calls"))
            if (core::str_or(call, "id") == id) {
                const Json& function = core::get_obj(call, "function");
                return {core::str_or(function, "name"),
                        core::parse_object(core::str_or(function, "arguments")).value_or(Json())};
            }
    return {"", Json()};
}

// ---- the thinker and the judge over the evidence sent ----

const std::map<std::string, std::vector<std::string>, std::less<>> READING_WORDS = {
    {"shaadi", {"marriage", "spouse"}},
    {"vivah", {"marriage"}},
    {"rishta", {"relationship", "marriage"}},
    {"sehat", {"health"}},
    {"naukri", {"career", "job"}},
    {"paisa", {"money", "wealth"}},
    {"padhai", {"education", "study"}}};

// The question's words of four letters or more, with the engine words they stand for.
std::set<std::string, std::less<>> question_words(std::string_view question) {
    // "shaadi kab hogi" gives "shaadi" and "hogi", and the table adds "marriage" and "spouse";
    // "kab" is too short. The added words matter because the evidence is scored by shared words
    // and may be written in English.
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
    // A text without ". " is taken whole, since find() then returns npos and substr() runs to the
    // end.
    std::string sentence = text.substr(0, text.find(". "));
    // The quote is cut from the full text, not from the sentence, so it can run into the second
    // sentence. Nothing is reworded, and the words are joined again by single spaces.
    std::vector<std::string> words = core::split(text);
    if (words.size() > 12) words.resize(12);
    std::string quote;
    for (const std::string& word : words) quote += (quote.empty() ? "" : " ") + word;
    return {{"say", std::string(lead) + core::cut(sentence, 220)},
            {"ids", Json::array({core::str_or(item, "id")})},
            {"quote", quote}};
}

// Whether an item's first date range ("25 Nov 2026 to 04 Jan 2028") holds today.
bool running_now(std::string_view text) {
    static const core::Regex RANGE(
        R"((\d{2}) ([A-Z][a-z]{2}) (\d{4}) to (\d{2}) ([A-Z][a-z]{2}) (\d{4}))");
    static const std::string MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto m = RANGE.find(text);
    if (!m) return false;
    // Turns the day, month and year groups into yyyymmdd. For "25 Nov 2026" the month is found at
    // 30, 30 / 3 + 1 = 11, and the result is "20261125". September, at 24, still needs the leading
    // zero; October, at 27, does not.
    const auto day = [&](size_t at) {
        const size_t month = MONTHS.find(m->group(at + 1));
        return m->group(at + 2) + (month < 9 * 3 ? "0" : "") + std::to_string(month / 3 + 1) +
               m->group(at);
    };
    const std::string today = core::local_time("%Y%m%d");
    // With a fixed width and the year first, comparing the strings compares the dates. Both the
    // first and the last day count as running.
    return day(1) <= today && today <= day(4);
}

bool timing_item(std::string_view id) {
    return id.starts_with("timeline.") || id.starts_with("year_scenarios.") ||
           id.starts_with("dasha_narrative.") || id.starts_with("month_guide.");
}

// A reasoning model that reads only the evidence it is given: the items sharing the most words
// with the question (the topic items the assistant sent first when none does), each quoted word
// for word. A timing question ("kab", "when") leads with the dated item that fits it best.
std::string reading(const Json& asked) {
    const Json& evidence = core::get_arr(asked, "evidence");
    const std::string question = core::str_or(asked, "question");
    auto wanted = question_words(question);
    // His name is in every item about him: it says nothing about the matter asked.
    for (const std::string& word : word_set(core::str_or(core::get_obj(asked, "person"), "name")))
        wanted.erase(word);
    const Said said = hear(question);
    const bool timing = said.has_any(TIMING);
    // These hold pointers into the evidence list, which belongs to the caller's request and is not
    // changed while they are in use.
    std::vector<std::pair<size_t, const Json*>> scored, dated;
    std::vector<const Json*> topical;
    for (const Json& item : evidence) {
        const std::string id = core::str_or(item, "id");
        const bool card = id.starts_with("card.") || id.starts_with("fp.");
        size_t score = 0;
        // Each shared word is worth two points, which leaves room for the single point below. A
        // reading with two shared words scores 5 and a card fact with two scores 4, but a card
        // fact with three scores 6 and wins.
        for (const std::string& word : word_set(core::str_or(item, "text")))
            score += 2 * wanted.count(word);
        // A reading of the matter asked beats a card fact that shares as many words.
        if (score > 0) scored.emplace_back(score + (card ? 0 : 1), &item);
        // Of dated items that fit as well, the sub-period running now gives the narrowest window.
        if (timing && timing_item(id))
            dated.emplace_back(4 * score + (running_now(core::str_or(item, "text"))
                                                ? (id.starts_with("timeline.ad.") ? 2 : 1)
                                                : 0),
                               &item);
        // Kept in the order sent and without the card facts; used when neither a word nor a date
        // picks anything out.
        if (!card) topical.push_back(&item);
    }
    // Compares the scores only. Comparing whole pairs would order ties by address, whereas the
    // stable sort leaves equal items in the order the assistant sent them.
    const auto by_score = [](const auto& a, const auto& b) { return a.first > b.first; };
    std::stable_sort(scored.begin(), scored.end(), by_score);
    std::stable_sort(dated.begin(), dated.end(), by_score);
    std::vector<const Json*> chosen;
    // One dated item goes first. It needs no shared word: for a timing question each dated item is
    // a candidate. Since scores here rise in steps of eight, the bonus of 1 or 2 for a running
    // period decides only between equal fits.
    if (!dated.empty()) chosen.push_back(dated.front().second);
    for (const auto& [score, item] : scored)
        if (std::find(chosen.begin(), chosen.end(), item) == chosen.end()) chosen.push_back(item);
    if (chosen.empty()) chosen = topical;
    // Up to three points when something matched, two when the choice is merely the first items
    // sent.
    const size_t most = scored.empty() && dated.empty() ? 2 : 3;
    if (chosen.size() > most) chosen.resize(most);

    Json answer = Json::object();
    // Happens when no item matched and the evidence has nothing besides card facts, or is empty.
    // The answer then has no summary and says in "not_in_engine" that there is nothing.
    if (chosen.empty()) {
        answer["points"] = Json::array();
        answer["not_in_engine"] = "The engine evidence says nothing about this question.";
    } else {
        // The best item is used twice, as the summary and again as the first point, each with its
        // own lead.
        answer["summary"] = evidence_point(*chosen.front(), "Seedhi baat: ");
        Json points = Json::array();
        for (const Json* item : chosen)
            points.push_back(evidence_point(*item, "Engine ke hisaab se: "));
        answer["points"] = std::move(points);
        answer["not_in_engine"] = "";
    }
    // Wrapped in a fenced code block, a form in which chat models often return JSON, so the reader
    // of this reply must take the fence off.
    return "```json\n" + core::dump(answer) + "\n```";
}

// A judge that finds every claim supported.
std::string judgement(const Json& claims) {
    // Each claim's number is returned with its verdict so the two can be matched. Input that is
    // not a list gives an empty list of verdicts, not an error.
    Json verdicts = Json::array();
    for (const Json& claim : claims.is_array() ? claims : Json::array())
        verdicts.push_back({{"n", core::get_int(claim, "n").value_or(0)}, {"ok", true}});
    return core::dump({{"verdicts", std::move(verdicts)}});
}

// The number of the draft last read to him, from the turn's messages.
std::optional<std::string> last_draft(const Json& messages) {
    static const core::Regex DRAFT(R"([Dd]raft #(\d+))");
    // Runs from the newest message to the oldest; testing before the decrement keeps the unsigned
    // index from going below zero. The newest message with a draft number therefore wins.
    for (size_t i = messages.size(); i-- > 0;)
        if (const auto m = DRAFT.find(message_text(messages[i]))) return m->group(1);
    return std::nullopt;
}

// A reply in his voice to the chat's last incoming message: a greeting or thanks answered in
// kind; a question of time or money held for his decision, with the note saying so.
std::string draft_reply(const Json& messages) {
    // The second message holds the chat as lines, which are read below as "[...] NAME: text". With
    // no second message the text is empty and the general reply is given.
    const std::string chat = messages.size() > 1 ? message_text(messages[1]) : "";
    // These two bytes open the UTF-8 form of U+0900 to U+093F, where the Devanagari consonants
    // lie. One such letter anywhere in the chat makes the reply Hindi.
    const bool hindi = chat.find("\xE0\xA4") != std::string::npos;  // Devanagari bytes
    std::string last;
    for (const std::string& line : core::split(chat, "\n"))
        if (const size_t at = line.find("] "); at != std::string::npos) {
            const std::string said = line.substr(at + 2);
            // Overwritten at each incoming line, so the last one remains. The user's own lines,
            // marked "ME: ", are passed over, because the reply must answer the other person.
            if (!said.starts_with("ME: ")) last = core::lower(said.substr(said.find(": ") + 2));
        }
    // Searches for pieces of text, not whole words, unlike Said::has(). That is why "hi " is
    // listed with its space and a message of just "hi" is compared separately.
    const auto says = [&last](std::initializer_list<std::string_view> words) {
        for (std::string_view w : words)
            if (core::contains(last, w)) return true;
        return false;
    };
    std::string reply = "Ji, main thodi der mein batata hoon.";
    // The cautious reply and note are set first and stay when no keyword fits. Only thanks and
    // greetings clear the note, since they promise nothing.
    std::string note = "He decides what to promise.";
    if (hindi) {
        // The keywords are in Roman letters, so a Hindi chat is not tested against them and gets
        // the general reply. Among the tests that follow, time comes before price and greetings
        // come last: "hello, kab milna hai" is treated as a question of time.
        reply = "जी, मैं थोड़ी देर में बताता हूँ।";
    } else if (says({"thank", "shukriya", "dhanyavad"})) {
        reply = "Aapka bhi bahut shukriya!";
        note = "";
    } else if (says({"kab", "kitne baje", "time", "when", "aa rahe", "milte", "milna"})) {
        reply = "Haan ji, main time confirm karke thodi der mein batata hoon.";
        note = "He decides the time.";
    } else if (says({"price", "kitna", "fees", "charge", "cost", "paise"})) {
        reply = "Ji, main details dekh kar aapko bata deta hoon.";
        note = "He decides the price.";
    } else if (says({"hello", "hi ", "namaste", "good morning", "kaise ho"}) || last == "hi") {
        reply = "Namaste! Main theek hoon, aap kaise hain?";
        note = "";
    }
    return core::dump(Json{{"reply", reply}, {"note", note}});
}

// The morning brief from its fact lines, in the few short Hinglish lines the prompt asks for:
// the weather, what waits for him, the newest note, and the one thing for today.
std::string briefing(std::string_view system, std::string_view facts) {
    constexpr std::string_view FOR = "Write a crisp morning briefing for ";
    std::string name = "Sir";
    if (system.starts_with(FOR)) {
        const std::string_view rest = system.substr(FOR.size());
        // The name is what stands between the fixed opening and " in simple Hinglish". A prompt
        // with another opening keeps "Sir".
        name = std::string(rest.substr(0, rest.find(" in simple Hinglish")));
    }
    std::string weather, drafts, unread, note, working;
    for (const std::string& line : core::split(facts, "\n")) {
        // Gives the rest of the line after its label, or nothing if the line has another label, so
        // the chain below can test and cut in one step.
        const auto after = [&line](std::string_view lead) {
            return line.starts_with(lead) ? std::optional(line.substr(lead.size())) : std::nullopt;
        };
        if (auto v = after("Weather: "))
            weather = *v;
        else if (auto d = after("WhatsApp drafts waiting: "))
            drafts = *d;
        else if (auto u = after("Unread WhatsApp: "))
            unread = *u;
        else if (line.starts_with("- [") && note.empty())
            note = line.substr(line.find("] ") + 2);
        else if (core::contains(line, "): working"))
            working = line.substr(0, line.find(" ("));
    }
    // Each line is added only if its fact was found, so the brief shrinks with the facts. The
    // greeting and the closing advice are there in any case.
    std::vector<std::string> out = {"Good morning " + name + "!"};
    if (!weather.empty()) out.push_back("Mausam: " + weather);
    if (!note.empty()) out.push_back("Aapka latest note: " + note);
    if (!working.empty()) out.push_back(working + " abhi kaam par laga hai.");
    if (!unread.empty() && unread != "none") out.push_back("WhatsApp par unread: " + unread + ".");
    if (!drafts.empty())
        out.push_back("Reply drafts aapke haan ka wait kar rahe hain: " + drafts + ".");
    // The order of importance: drafts waiting for a yes, then unread messages, then a general
    // line. "none" is the fact line's own word for no unread messages, so it counts as empty.
    out.push_back(!drafts.empty() ? "Aaj sabse zaroori: WhatsApp drafts dekh kar bhej dijiye."
                  : !unread.empty() && unread != "none"
                      ? "Aaj sabse zaroori: WhatsApp ke unread messages ka jawab."
                      : "Aaj sabse zaroori: din ka sabse bada kaam subah hi nipta dijiye.");
    return core::join(out, "\n");
}

// ---- the agents of the team ----

// "ATLAS" from "You are ATLAS, the Research agent in Tamvo's team ..."; empty for any other
// conversation.
std::string agent_named(std::string_view system) {
    constexpr std::string_view LEAD = "You are ";
    // Both conditions are needed, since other prompts can also start with "You are ". The name
    // then runs up to the first comma, in the capitals the prompt uses.
    if (!system.starts_with(LEAD) || !core::contains(system, " agent in Tamvo's team")) return "";
    const size_t comma = system.find(',', LEAD.size());
    return comma == std::string_view::npos
               ? ""
               : std::string(system.substr(LEAD.size(), comma - LEAD.size()));
}

// The words of a task that name its subject: four letters or more, without the asking words.
std::vector<std::string> subject_words(std::string_view task) {
    static const std::set<std::string, std::less<>> ASKING = {
        "find",  "file",   "files", "read",   "summarise", "summarize", "make",   "write", "with",
        "from",  "report", "banao", "banwao", "karo",      "likho",     "dhundo", "padho", "please",
        "about", "plan",   "draft", "that",   "this",      "mein",      "kal",    "aur",   "par",
        "ke",    "ki",     "the",   "and",    "for",       "atlas",     "nova",   "orion", "echo"};
    // Kept in the order said, since ECHO searches for the first of them and the topic line joins
    // them all. Repeated words are not removed.
    std::vector<std::string> words;
    for (const Word& w : hear(task).words)
        if (core::length(w.lower) >= 4 && !ASKING.contains(w.lower)) words.push_back(w.lower);
    return words;
}

// The tool results this agent has had so far, by tool name, oldest first.
std::vector<std::pair<std::string, std::string>> results_so_far(const Json& messages) {
    // A tool message carries only the id of its call, so the name is looked up through call_of().
    // These pairs are the agent's whole memory of what it has done.
    std::vector<std::pair<std::string, std::string>> results;
    for (const Json& m : messages)
        if (core::str_or(m, "role") == "tool")
            results.emplace_back(call_of(messages, core::str_or(m, "tool_call_id")).first,
                                 message_text(m));
    return results;
}

std::string result_of(const std::vector<std::pair<std::string, std::string>>& results,
                      std::string_view tool) {
    // Returns the oldest result of that tool. An empty string also means that it has not run, and
    // agent_reply() chooses its next step by that.
    for (const auto& [name, text] : results)
        if (name == tool) return text;
    return "";
}

// The first few lines of a tool's text as a Markdown list.
std::string bullets(std::string_view text, size_t most) {
    std::string out;
    size_t n = 0;
    for (std::string line : core::split(text, "\n")) {
        line = core::trim(line);
        // Blank lines are not counted, so the limit applies to lines that are shown.
        if (line.empty() || n == most) continue;
        // The text may already be a list; without this its items would carry two dashes.
        if (line.starts_with("- ")) line.erase(0, 2);
        out += "- " + core::cut(line, 200) + "\n";
        ++n;
    }
    return out.empty() ? "- (nothing found)\n" : out;
}

// The next step of an agent: the tools its kind of work needs, one at a time, then its result
// in Markdown made from what the tools gave.
Json agent_reply(const Json& request, std::string_view agent, std::string_view web) {
    // Keeps no state between requests. Each time, progress is worked out from the tool results in
    // the messages, so one call to this function gives either one tool call or the finished
    // report.
    const Json& messages = core::get_arr(request, "messages");
    std::string task;
    for (const Json& m : messages)
        if (core::str_or(m, "role") == "user") task = message_text(m);
    const auto results = results_so_far(messages);
    const auto words = subject_words(task);
    // The topic heads the report and serves as the search text. A task without any subject word
    // falls back on its own first 60 characters.
    const std::string topic = words.empty() ? core::cut(task, 60) : core::join(words, " ");
    // The first tool of the list that is offered and has not run yet.
    const auto next =
        [&](std::initializer_list<std::pair<std::string_view, Json>> steps) -> std::optional<Json> {
        // The order of the list is the order of work, and a tool that is not offered is skipped.
        // With all three offered, ATLAS searches the web, then fetches the page, then reads the
        // news, and writes its report on the fourth request.
        for (const auto& [tool, arguments] : steps)
            if (offered(request, tool) && result_of(results, tool).empty())
                return tool_call(tool, arguments);
        return std::nullopt;
    };
    if (agent == "ATLAS") {
        // The weather and the day's news come from their own tools, not from a web search of
        // the words "mausam khabron".
        const Said asked = hear(task);
        // If the tool is not offered, its flag is false; when that holds for both, the task goes
        // on to the web search below.
        const bool weather = asked.has_any(WEATHER) && offered(request, "weather");
        const bool news = asked.has_any(NEWS) && offered(request, "news");
        if (weather || news) {
            std::initializer_list<std::pair<std::string_view, Json>> steps = {
                {"weather", Json::object()}, {"news", Json::object()}};
            // The flag chosen here belongs to the tool at hand, so a question about news alone
            // does not fetch the weather. When both are wanted, the weather comes first and the
            // news at the next request.
            for (const auto& [tool, arguments] : steps)
                if ((tool == "weather" ? weather : news) && result_of(results, tool).empty())
                    return tool_call(tool, arguments);
            std::string forecast = result_of(results, "weather");
            static const core::Regex PLACE(R"(^([^:\n]+): (.*)$)", {.dotall = true});
            static const core::Regex NEXT(R"( Tomorrow ([^.]+%)\.)");
            const auto place = PLACE.find(forecast);
            // Brings tomorrow's sentence to the front. "City: Clear, 24°C. Tomorrow cloudy,
            // 21-29°C, rain chance 40%." becomes tomorrow's line "cloudy, 21-29°C, rain chance
            // 40%." and then "Clear, 24°C." under "Now". If a pattern fails, the forecast stays as
            // it was.
            if (const auto m = NEXT.find(forecast); place && m && asked.has_any(TOMORROW))
                forecast =
                    "**Tomorrow in " + place->group(1) + ":** " + m->group(1) + ".\n\n**Now:** " +
                    core::trim(forecast.substr(place->start(2), m->start() - place->start(2)));
            std::string out =
                std::string("## Report: ") + (weather && news ? "the weather and the top news"
                                              : weather       ? "the weather"
                                                              : "the top news");
            if (weather) out += "\n\n### Weather\n" + forecast;
            if (news) out += "\n\n### Top news\n" + result_of(results, "news");
            return talk(out + "\n\n### Sources\n" +
                        (weather ? "- Weather forecast service\n" : "") +
                        (news ? "- News feed, front page" : ""));
        }
        // The address is made from the topic, so the same task leads to the same page at each
        // request: "solar panel" becomes "/pages/solar-panel". Percent-encoding keeps other
        // characters from breaking the path.
        const std::string page =
            std::string(web) + "/pages/" + core::percent_encode(core::replace_all(topic, " ", "-"));
        if (auto step = next({{"web_search", {{"query", topic}}},
                              {"fetch_page", {{"url", page}}},
                              {"news", {{"topic", topic}}}}))
            return *step;
        // Line breaks in the page text are turned into spaces because a Markdown quote mark covers
        // one line; the rest would fall out of the quote.
        return talk("## Report: " + topic + "\n\n### What the web says\n" +
                    bullets(result_of(results, "web_search"), 3) + "\n### Headlines\n" +
                    bullets(result_of(results, "news"), 3) + "\n### Page read\n> " +
                    core::cut(core::replace_all(result_of(results, "fetch_page"), "\n", " "), 300) +
                    "\n\n### Sources\n- " + page);
    }
    if (agent == "ORION") {
        // The reminder and the note are set before the plan is written, since the plan's last line
        // repeats the reminder tool's result.
        if (auto step =
                next({{"reminder", {{"text", "Plan: " + core::cut(task, 60)}, {"minutes", 60}}},
                      {"add_note", {{"text", "Plan started: " + core::cut(task, 80)}}}}))
            return *step;
        return talk("## Plan: " + topic +
                    "\n\n1. **Today:** write down the goal and what done looks like.\n"
                    "2. **Tomorrow:** list the steps and give each a date.\n"
                    "3. **This week:** do the first three steps.\n\n### Checklist\n"
                    "- [ ] Goal written\n- [ ] Steps dated\n- [ ] First steps done\n\n"
                    "Reminder: " +
                    core::cut(result_of(results, "reminder"), 120));
    }
    if (agent == "ECHO") {
        const std::string found = result_of(results, "find_files");
        // The search result is a numbered list; only the entry numbered 1 is opened.
        static const core::Regex FIRST(R"(^1\. (.+)$)", {.multiline = true});
        const auto path = FIRST.find(found);
        // One word is searched for, the first of the subject, because a whole sentence would
        // hardly match a file name. Without a subject word the task itself is used.
        if (found.empty() && offered(request, "find_files"))
            return tool_call("find_files", {{"query", words.empty() ? task : words.front()}});
        if (path && result_of(results, "read_text_file").empty() &&
            offered(request, "read_text_file"))
            return tool_call("read_text_file", {{"path", path->group(1)}});
        // No numbered entry means that no file was found, so the tool's own text is passed on as
        // the answer.
        if (!path) return talk("## Files: " + topic + "\n\n" + found);
        return talk("## " + path->group(1) + "\n\n### What it says\n" +
                    bullets(result_of(results, "read_text_file"), 5));
    }
    // For agents not handled above: memory is asked first, then a letter around the topic is
    // written. The letter does not quote what memory returned.
    if (auto step = next({{"recall", Json::object()}})) return *step;
    return talk("## Draft: " + topic +
                "\n\nNamaste,\n\nThank you for your time. Here is what I wanted to share about " +
                topic + ". I would be glad to talk more whenever it suits you.\n\nWarm regards");
}

}  // namespace

// Tells the caller, from the first message alone, whether a request belongs to a team agent. It
// uses the same test as model_reply(), so the two can't disagree.
bool agent_conversation(const Json& request) {
    const Json& messages = core::get_arr(request, "messages");
    return !messages.empty() && !agent_named(message_text(messages.front())).empty();
}

// The kind of conversation is read from how the system prompt begins, and the special ones return
// early. Only the main chat goes on to language, family, tool results and the rule table, in that
// order.
Json model_reply(const Json& request, std::string_view web) {
    const Json& messages = core::get_arr(request, "messages");
    const std::string system = messages.empty() ? std::string() : message_text(messages.front());
    // These side tasks consist of a system prompt and one input. The exact count keeps a longer
    // conversation from being taken for one of them.
    if (messages.size() == 2 && (system.starts_with("You are the Thinker") ||
                                 system.starts_with("You check an astrology assistant"))) {
        // Input that is not valid JSON becomes null. reading() is then given an empty object and
        // answers that the evidence is silent; judgement() copes with a non-list by itself.
        const auto asked = core::parse_json(message_text(messages[1])).value_or(Json());
        return talk(system.starts_with("You are the Thinker")
                        ? reading(asked.is_object() ? asked : Json::object())
                        : judgement(asked));
    }
    if (messages.size() == 2 && system.starts_with("Rewrite the text in"))
        return talk(rewrite_script(system, message_text(messages[1])));
    // Tested before the language and the family are read, because an agent's steps depend on
    // neither.
    if (const std::string agent = agent_named(system); !agent.empty())
        return agent_reply(request, agent, web);

    if (system.starts_with("You draft WhatsApp replies")) return talk(draft_reply(messages));
    if (messages.size() == 2 && system.starts_with("Write a crisp morning briefing"))
        return talk(briefing(system, message_text(messages[1])));

    Lang lang = prompt_language(system);
    const std::vector<Member> family = family_of(system);
    // The size serves as the mark for "no user message": the later loop from last_user + 1 then
    // does not run, and the words heard are empty.
    size_t last_user = messages.size();
    for (size_t i = messages.size(); i-- > 0;)
        if (core::str_or(messages[i], "role") == "user") {
            last_user = i;
            break;
        }
    const Said said =
        last_user < messages.size() ? hear(message_text(messages[last_user])) : Said{};
    // A language chosen during this turn counts from now on.
    for (size_t i = last_user + 1; i < messages.size(); ++i)
        if (const auto name = group_of(R"(^Saved: ([^.]+)\.)", message_text(messages[i])))
            lang = language_named(*name);

    // A tool has answered: its result becomes the reply.
    if (!messages.empty() && core::str_or(messages.back(), "role") == "tool") {
        // The last message is a tool's, so the turn is in its second half. The rules are not tried
        // again, or the same words would call the same tool for ever.
        const std::string text = message_text(messages.back());
        const auto [tool, arguments] =
            call_of(messages, core::str_or(messages.back(), "tool_call_id"));
        // A chart from an older build can't be read out, so the original question goes to
        // family_ask instead, with the same member. It is done only if that tool is offered;
        // otherwise the text is worded as it is.
        if (tool == "family_card" && text.starts_with("This chart was built before") &&
            offered(request, "family_ask"))
            return tool_call("family_ask", {{"question", said.text},
                                            {"member", core::str_or(arguments, "member")}});
        return talk(family_tool(tool) ? family_reply(tool, arguments, text, said, family, lang)
                                      : tool_reply(tool, text, said, lang));
    }

    // A family answer that arrived late is spoken, not asked again.
    if (said.text.starts_with("[TEAM ANSWER]")) {
        const size_t at = said.text.find("\nAnswer:");
        const std::string question =
            said.text.substr(0, at).substr(std::min<size_t>(said.text.size(), 24));
        // 8 is the length of the label with its line break. Without the label the answer is empty.
        const std::string answer =
            core::trim(at == std::string::npos ? "" : said.text.substr(at + 8));
        // Handled as if family_ask had just returned. The original question is heard again, since
        // this message's own words would not tell family_answer() whether it was about timing.
        return talk(
            family_reply("family_ask", Json::object(), answer, hear(question), family, lang));
    }
    // His yes to the draft just read to him.
    constexpr std::string_view YES[] = {"haan", "han", "yes", "bhej", "bhejo", "send", "ha", "हाँ"};
    // At most four words, so a longer sentence that happens to hold "send" or "yes" is not taken
    // as consent. Without a draft number in the messages nothing is sent and the rules are tried.
    if (offered(request, "whatsapp_send") && said.has_any(YES) && said.words.size() <= 4)
        if (const auto n = last_draft(messages)) return tool_call("whatsapp_send", {{"draft", *n}});
    // "Hindi" after the question which language the report should be in.
    if (offered(request, "premium_report") && said.words.size() <= 4)
        if (const auto chosen = report_language(said))
            for (size_t i = last_user; i-- > 0;) {
                // Walks back from the short answer. After "mummy ki premium report", the language
                // question and "Hindi", it passes the question, reaches the first sentence and
                // takes "mummy" from it, so the person need not be named again.
                const std::string earlier = message_text(messages[i]);
                if (core::str_or(messages[i], "role") == "assistant") {
                    // The walk stops at an assistant message that does not ask for the language,
                    // so a stray "Hindi" later in the talk starts no report. The three pieces must
                    // match the question worded in tool_reply().
                    if (!core::contains(earlier, "Hindi mein chahiye ya English") &&
                        !core::contains(earlier, "in Hindi or in English?") &&
                        !core::contains(earlier, "हिंदी में चाहिए या अंग्रेज़ी"))
                        break;
                    continue;
                }
                if (core::str_or(messages[i], "role") == "user")
                    return tool_call(
                        "premium_report",
                        {{"member", member_of(hear(earlier), family)}, {"language", *chosen}});
            }
    const Heard heard{said, family};
    for (const Rule& rule : RULES) {
        // A rule whose tool is not offered is passed over, and a later one may take the sentence.
        // The order of precedence thus holds among the offered tools.
        if (!offered(request, rule.tool)) continue;
        // The first rule that fits ends the turn with one call. Its result comes back as a tool
        // message in the next request and is worded near the top of this function.
        if (auto arguments = rule.fits(heard)) return tool_call(rule.tool, *arguments);
    }
    return small_talk(said, lang);
}

}  // namespace sim
