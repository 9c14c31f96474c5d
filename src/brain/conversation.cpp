/*
 * Answers a request by letting the chat model call tools round after round until it gives plain
 * text, then stores the words and the reply as one turn. The history, the pending list and the
 * generation number share history_lock; ask notes the generation at the start and compares it at
 * the end, so an answer that outlives forget_history is dropped. The AI gate and the family source
 * sit under a lock of their own and are copied out before being called. init_conversation clears
 * both hooks, so they must be registered after it has run.
 */
#include "brain/conversation.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "brain/script.h"
#include "brain/tool_context.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/random.h"
#include "core/text.h"
#include "tamvo_lang/lang.h"

namespace brain {
namespace {

// Both limits count single records, not turns: 24 records are 12 full turns kept, and 12 records
// are the 6 latest turns sent to the model.
constexpr size_t KEEP_HISTORY = 24;
constexpr size_t SEND_HISTORY = 12;
// Counts calls to the model, not tools: one round may run several tools.
constexpr int MAX_ROUNDS = 6;

// One record of the shared history; actions (what the tools did, for the HUD only) belong to a
// typed request's reply.
struct Line {
    std::string role, content;
    Json actions = Json::array();
};
// A typed request still being answered.
struct Pending {
    std::string id, text;
    double at = 0;
};

std::mutex history_lock;
std::deque<Line> HISTORY;
std::vector<Pending> PENDING;
// Bumped when the history is forgotten, so that an answer begun before never joins the new one.
unsigned long long GENERATION = 0;

const char* const DROPPED =
    "The ZARN account changed while this was being answered, so the answer was dropped. Please "
    "ask again.";

// The caller must already hold history_lock, which is not recursive. Actions travel with the
// assistant record, so they are lost when the reply is empty. With 24 records held, a full turn
// makes 26 and the two oldest go.
void append_locked(std::string_view user, std::string_view assistant, const Json& actions) {
    if (!user.empty()) HISTORY.push_back({"user", std::string(user)});
    if (!assistant.empty()) HISTORY.push_back({"assistant", std::string(assistant), actions});
    while (HISTORY.size() > KEEP_HISTORY) HISTORY.pop_front();
}

// Takes the request out of the pending list however the answer ends.
struct PendingMark {
    std::string id;
    // Takes history_lock, so it must not run while the same thread holds it. In ask the inner lock
    // scopes close before this object is destroyed, even on the early return. If forget_history
    // has already cleared the list, no id matches and nothing happens.
    ~PendingMark() {
        std::lock_guard lock(history_lock);
        std::erase_if(PENDING, [&](const Pending& p) { return p.id == id; });
    }
};

std::mutex hooks_lock;
std::function<std::string()> ai_gate;
std::function<std::string()> family_source;

// Copies the hook under the lock and lets the caller run the copy after release, so a slow hook
// blocks nobody and a hook may itself register another without deadlock.
template <typename Fn>
Fn registered(const Fn& fn) {
    std::lock_guard lock(hooks_lock);
    return fn;
}

// The tools are named here in plain text, so renaming one in the registry means changing these
// rules as well.
const char* const WORKING_RULES =
    "Your words are spoken aloud: short and natural, no lists, no markdown, no emoji.\n"
    "\n"
    "YOUR MAIN WORK: you are the ZARN astrologer-friend of his family. Everything about a "
    "person's chart comes from the ZARN engine through the ZARN team's agents, never from your "
    "own astrology knowledge.\n"
    "- family_card shows a person's chart card on the screen and reads its plain facts. Call it "
    "whenever he asks to open, show or see someone's chart; saying it is on the screen without "
    "calling it is wrong.\n"
    "- family_ask is for anything that needs a reading: nature, psychology, elements and axes, "
    "problems, career, money, health, marriage, children, timing (\"kab\"), transits, remedies, "
    "and whether a remedy or gemstone suits the person. Give his question in his own words and "
    "include any point he made (for example \"fire kam ho to maachis rakhte hain\") so that the "
    "agents check exactly that.\n"
    "- family_couple only for his own marriage with his spouse; my_day for today and this "
    "month; family_add to save a new birth date.\n"
    "- premium_report when he wants a PDF, a full chart, a kundli report or a report download: "
    "ask Hindi or English first, say the price from the tool plainly and that a confirmation box "
    "is on his screen; when the note with the file name arrives, say that it is saved in his "
    "Downloads folder and can be downloaded again at any time from Account, Family.\n"
    "Speak only what these tools return. Keep every number, date, planet role (Yogakarak or "
    "Marak) and remedy exactly, and add nothing. Plain facts already in the FAMILY CHARTS block "
    "(lagna, rashi, numbers, axis percentages, rudraksha, gemstone, dasha dates) may be said "
    "directly. Never say something is \"not in the engine\" unless family_ask said so for that "
    "question. If he says you are wrong, neither agree nor argue: ask family_ask again with his "
    "point and answer from that.\n"
    "WHO: the person he names; with no name, the person being talked about (the chart on the "
    "screen); \"main / mera / meri\" means himself.\n"
    "WAITING: family_ask, family_couple and my_day take about ten seconds. Before calling one, "
    "say one short line, for example \"Sir, main engine se analysis mangwa rahi hoon, lagbhag "
    "das second lagenge, aap thoda ruk jaiye.\" While the agents work, the microphone is paused. "
    "When the result comes, start straight with the answer, with no announcement such as "
    "\"aapka analysis aa gaya\".\n"
    "CARE: every caution comes with the engine's own remedy and a simple karma tip, never "
    "frightening. Wish birthdays by name.\n"
    "BOOK: search_book only for the general teaching of the ZARN system that is not about a "
    "saved person.\n"
    "OTHER HELP: the PC (apps, files, volume), the web, news, weather, notes and reminders. When "
    "he tells you something about himself, save it with remember.\n";

// Keeps only what the next round needs of an assistant message.
Json trimmed_message(const Json& message) {
    // The tool_calls have to stay: the chat API accepts a tool result only after an assistant
    // message that carries the matching call id.
    Json out = Json::object();
    for (const char* key : {"role", "content", "tool_calls"})
        if (message.contains(key)) out[key] = message[key];
    if (!out.contains("role")) out["role"] = "assistant";
    return out;
}

}  // namespace

std::vector<Json> history(size_t newest) {
    std::lock_guard lock(history_lock);
    // The comparison comes first because the sizes are unsigned: 5 records minus 12 would wrap
    // round to a huge skip. With 24 records and newest 12, the first 12 are skipped.
    const size_t skip = HISTORY.size() > newest ? HISTORY.size() - newest : 0;
    std::vector<Json> out;
    for (auto it = HISTORY.begin() + static_cast<long>(skip); it != HISTORY.end(); ++it)
        out.push_back(Json{{"role", it->role}, {"content", it->content}});
    return out;
}

void add_turn(std::string_view user, std::string_view assistant) {
    std::lock_guard lock(history_lock);
    append_locked(user, assistant, Json::array());
}

// Both lists are read under one hold of the lock. A request just answered can show in both for a
// moment, because ask appends the turn before its PendingMark removes the entry.
Json recent_turns(size_t newest) {
    Json turns = Json::array(), pending = Json::array();
    std::lock_guard lock(history_lock);
    const size_t skip = HISTORY.size() > newest ? HISTORY.size() - newest : 0;
    for (auto it = HISTORY.begin() + static_cast<long>(skip); it != HISTORY.end(); ++it) {
        Json turn{{"role", it->role}, {"text", it->content}};
        if (!it->actions.empty()) turn["actions"] = it->actions;
        turns.push_back(std::move(turn));
    }
    for (const Pending& p : PENDING)
        pending.push_back(Json{{"id", p.id}, {"text", p.text}, {"at", p.at}});
    return Json{{"turns", std::move(turns)}, {"pending", std::move(pending)}};
}

void forget_history() {
    std::lock_guard lock(history_lock);
    HISTORY.clear();
    PENDING.clear();
    // Raised under the same hold as the clearing, so ask never sees an emptied history with the
    // old number.
    ++GENERATION;
}

void set_ai_gate(std::function<std::string()> gate) {
    std::lock_guard lock(hooks_lock);
    ai_gate = std::move(gate);
}

// With no gate registered the answer is empty text, which means AI use is allowed.
std::string ai_block_reason() {
    const auto gate = registered(ai_gate);
    return gate ? gate() : std::string();
}

void set_family_context(std::function<std::string()> source) {
    std::lock_guard lock(hooks_lock);
    family_source = std::move(source);
}

void init_conversation() {
    forget_history();
    std::lock_guard lock(hooks_lock);
    ai_gate = nullptr;
    family_source = nullptr;
}

std::string system_prompt() {
    std::string family;
    // A failing source costs only the family block: the error is logged and the prompt is built
    // without it.
    if (const auto source = registered(family_source)) {
        try {
            family = source();
        } catch (const std::exception& e) {
            log("care_error", Json{{"error", core::cut(e.what(), 200)}});
        } catch (...) {
            log("care_error", Json{{"error", "unknown error"}});
        }
    }
    const auto facts = memories(30);

    std::string prompt = "You are Tamvo, the personal assistant of " + CFG.str("name") +
                         ", made by Zarnvid. You are a warm, sharp young Indian woman: caring like "
                         "a wise friend of the family, always respectful and professional (an "
                         "assistant, never a romantic partner). In Hinglish use female forms for "
                         "yourself (\"main dekh rahi hoon\"). Say \"sir\" now and then, not in "
                         "every sentence.\n";
    prompt += "Now: " + core::local_time("%A %d %B %Y, %I:%M %p") + ".\n";
    prompt += tamvo_lang::rule(CFG.str("lang"));
    prompt += WORKING_RULES;
    if (!facts.empty()) {
        prompt += "Things you know about him:";
        for (const auto& f : facts) prompt += "\n- " + f;
    }
    // Joined on with no separator, and the facts above end without a line break, so the source's
    // text must bring its own to start on a new line.
    prompt += family;
    return prompt;
}

Json ask(std::string_view text, std::string_view device) {
    // The turn's tools remember and recall in the profile it began in, or nowhere.
    const ProfileWork work;
    Json result = Json::object();
    result["reply"] = "";
    result["actions"] = Json::array();
    // A blocked request ends here, before it is listed as pending, logged or added to the history;
    // the reason itself is the reply.
    if (const std::string reason = ai_block_reason(); !reason.empty()) {
        result["reply"] = reason;
        return result;
    }
    const std::string words = core::trim(text);
    if (words.empty()) return result;

    std::string system = system_prompt();
    if (device == "telegram")
        system +=
            "\nHe is writing from Telegram on his phone: the reply is READ, not spoken, so "
            "up to 8 short lines are fine (still no markdown tables). He is away from the PC: "
            "never speak of the screen or of anything shown on it.";
    else if (device == "phone")
        system += "\nHe is talking from his phone through the phone link.";
    Json messages = Json::array({{{"role", "system"}, {"content", system}}});
    const PendingMark pending{core::quick_hex(4)};
    unsigned long long generation = 0;
    {
        // The generation is read before the history is copied into the messages. In the other
        // order, a forget_history in between would let old lines feed an answer that still passes
        // the final check.
        std::lock_guard lock(history_lock);
        generation = GENERATION;
        PENDING.push_back({pending.id, words, core::now()});
    }
    for (auto& record : history(SEND_HISTORY)) messages.push_back(std::move(record));
    // His words join HISTORY only together with the reply, so they are added here by hand; another
    // request running at the same time does not see them.
    messages.push_back({{"role", "user"}, {"content", words}});
    log("ask", Json{{"device", device}, {"text", core::cut(words, 500)}});

    Json& actions = result["actions"];
    std::string reply;
    // His words are one turn: what a tool prepares in it waits for a later one to be approved.
    const ToolMarks marks(
        {.live = false, .heard = {}, .turn = begin_turn(), .away = device == "telegram"});
    try {
        bool answered = false;
        // Six rounds mean at most six model calls. If the sixth still asks for tools, those tools
        // run, but no call is left to put their results into words, and the fixed sentence below
        // becomes the reply.
        for (int round = 0; round < MAX_ROUNDS && !answered; ++round) {
            const Json answer = chat(messages, TOOL_DEFS(), 1200);
            messages.push_back(trimmed_message(answer));
            const Json& calls = core::get_arr(answer, "tool_calls");
            if (calls.empty()) {
                reply = romanize(core::trim(core::str_or(answer, "content")));
                // The model may end with no text, for instance after a tool has done all the work;
                // the person still gets a reply, and the turn keeps its assistant record and
                // actions.
                if (reply.empty()) reply = "Done, sir.";
                answered = true;
                break;
            }
            for (const Json& call : calls) {
                const Json& function = core::get_obj(call, "function");
                const std::string name = core::str_or(function, "name");
                // Arguments normally arrive as JSON text, so a missing or null value becomes the
                // text of an empty object and not an object.
                Json args = function.contains("arguments") ? function["arguments"] : Json("{}");
                if (args.is_null()) args = "{}";
                // Clears what an earlier tool may have left, so that the check read after run_tool
                // belongs to this call alone.
                checked().reset();
                const std::string output = run_tool(name, args);
                const std::string args_text =
                    args.is_string() ? args.get<std::string>() : core::dump(args);
                log("tool", Json{{"tool", name},
                                 {"args", core::cut(args_text, 300)},
                                 {"result", core::cut(output, 1200)}});
                Json action{{"tool", name}, {"result", core::cut(output, 300)}};
                if (const auto check = std::exchange(checked(), std::nullopt))
                    action["checked"] = {{"points", check->points}, {"dropped", check->dropped}};
                actions.push_back(std::move(action));
                // Each call gets its own result under its id, since the next chat request needs
                // all of them answered. The same output is cut to 8000 for the model, 1200 for the
                // log and 300 for the screen.
                messages.push_back({{"role", "tool"},
                                    {"tool_call_id", core::str_or(call, "id")},
                                    {"content", core::cut(output, 8000)}});
            }
        }
        if (!answered) reply = "That took too many steps, sir. Could you say it more simply?";
    } catch (const AIError& e) {
        // Returns before the history is touched, so a failed request leaves no turn behind. The
        // actions of tools that did run stay in the result.
        log("error", Json{{"text", e.what()}});
        result["reply"] = e.what();
        result["error"] = true;
        return result;
    }
    log("reply", Json{{"text", core::cut(reply, 800)}});
    {
        std::lock_guard lock(history_lock);
        // Compared under the same hold that appends the turn, so the history cannot be forgotten
        // between the check and the append.
        if (generation != GENERATION) {
            result["reply"] = DROPPED;
            result["actions"] = Json::array();
            return result;
        }
        append_locked(words, reply, actions);
    }
    result["reply"] = reply;
    return result;
}

}  // namespace brain
