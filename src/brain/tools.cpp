/*
 * Holds the catalogue of tools offered to the model and runs the one it asks for. init_tools
 * builds the definitions, registers each name with an empty function and binds the tools served
 * here; other code supplies its functions through bind_tool, which accepts only registered names,
 * so init_tools has to come first. A call enters run_tool, which copies the bound function out
 * under the lock, turns the arguments into an object, fills in defaults and runs the copy. Unknown
 * names, unbound tools and exceptions thrown by a tool come back as text for the model to read.
 */
#include "brain/tools.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

#include "brain/book.h"
#include "brain/config.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "core/hosts.h"
#include "core/http.h"
#include "core/text.h"
#include "tamvo_lang/lang.h"

namespace brain {
namespace {

using core::Json;

// Decides the wording in failure and the answer of is_account_tool. The size is fixed: dropping a
// name without lowering the 8 would leave an empty entry, and an empty tool name would then count
// as an account tool.
constexpr std::array<std::string_view, 8> ACCOUNT_TOOLS = {
    "family_list",   "family_add",  "family_ask",     "my_day",
    "family_couple", "family_card", "premium_report", "set_language"};

// Definitions are written once at start-up and only read afterwards; the bindings may be read
// by many tool calls at once, so they sit behind a reader-writer lock and a call copies its
// function out before running it (a tool may itself run tools, as agents do).
std::shared_mutex registry_lock;
// An empty array until init_tools runs, so a request built earlier would offer no tools.
Json DEFS = Json::array();
std::map<std::string, ToolFn, std::less<>> BOUND;  // every registered name; empty until bound

// Wraps one tool in the function-calling JSON that chat models accept. With only a name and a
// description, the tool is shown as taking no arguments. The required list is advice to the model:
// run_tool does not check it, so a bound function must cope with any argument being absent.
Json tool(std::string_view name, std::string_view desc, Json props = Json::object(),
          std::vector<std::string_view> req = {}) {
    return Json{
        {"type", "function"},
        {"function",
         {{"name", name},
          {"description", desc},
          {"parameters",
           {{"type", "object"}, {"properties", std::move(props)}, {"required", Json(req)}}}}}};
}

Json string_param(std::string_view desc) {
    return {{"type", "string"}, {"description", desc}};
}

// Ranges such as "1-50" stand only in the description text; the schema sets no minimum or maximum
// and also admits fractions.
Json number_param(std::string_view desc) {
    return {{"type", "number"}, {"description", desc}};
}

// The enum tells the model which values exist, but nothing on the way through run_tool rejects
// another one, so the bound function still has to handle it.
Json choice(std::vector<std::string_view> values) {
    return {{"type", "string"}, {"enum", Json(values)}};
}

Json flag(std::string_view desc) {
    return {{"type", "boolean"}, {"description", desc}};
}

// The names here are the keys for everything else. A bind_tool call with a name not listed throws,
// while a stale name in ACCOUNT_TOOLS or DEFAULTS just stops having an effect, so rename in all
// those places together. The descriptions are instructions the model follows, such as sending a
// draft only after a clear yes; changing their words changes behaviour.
Json build_defs() {
    // Built into the descriptions of browse and premium_report as plain text, so a later change of
    // the setting reaches the model only when init_tools runs again.
    const std::string site = business_site();
    // Shared by delegate and agent_result, so work can be asked back under the same names it was
    // given to.
    const Json agent = choice({"atlas", "nova", "orion", "echo"});
    // The model is told that empty means the user himself, and no tool using this lists member as
    // required, so the bound functions must accept it both empty and absent.
    const Json member = string_param("name or relation; empty = himself");
    // For parameters whose name, or the tool's own description, already tells the model what to
    // put in.
    const Json bare_string = {{"type", "string"}};
    return Json::array({
        tool("open_app",
             "Open an app on this Windows PC (chrome, notepad, calculator, whatsapp, spotify, vs "
             "code, word, excel, settings ...) or a saved site (youtube, gmail, zarn, zarn admin, "
             "ads manager).",
             {{"name", string_param("app or site name")}}, {"name"}),
        tool("open_website", "Open a URL, or search Google for the words given.",
             {{"url_or_search", string_param("URL or search words")}}, {"url_or_search"}),
        tool("play_youtube", "Play a song or video on YouTube.",
             {{"query", string_param("what to play")}}, {"query"}),
        tool("system_status", "CPU, RAM, battery and disk of this PC."),
        tool("volume", "Change the PC volume.",
             {{"action", choice({"up", "down", "mute"})},
              {"steps", number_param("1-50, default 5")}},
             {"action"}),
        tool("media", "Control media playing on the PC.",
             {{"action", choice({"playpause", "next", "previous", "stop"})}}, {"action"}),
        tool("screenshot", "Take a screenshot of the PC screen and save it."),
        tool("lock_pc", "Lock the PC. Only when the user clearly asks."),
        tool("find_files",
             "Find files by name in Desktop, Documents, Downloads, Pictures, Videos, Music, "
             "C:\\Claude Cowork and C:\\ZarnApp.",
             {{"query", string_param("words in the file name")}}, {"query"}),
        tool("open_path", "Open a file or folder by its full path.",
             {{"path", string_param("full path")}}, {"path"}),
        tool("read_text_file", "Read a text file (txt, md, csv, py, json ...) by full path.",
             {{"path", string_param("full path")}}, {"path"}),
        tool("web_search", "Search the web; returns titles, links and snippets.",
             {{"query", string_param("search words")}}, {"query"}),
        tool("fetch_page", "Read the text of a web page.", {{"url", string_param("page URL")}},
             {"url"}),
        tool("search_book",
             "Search his own book \"Zarnvid\" (five elements, numbers 1-9, Moolank, Bhagyank, "
             "birth grid, remedies, rudraksha, case studies). Returns the best passages with page "
             "and chapter. Search with ENGLISH key words even when he asks in Hindi.",
             {{"query", string_param("English key words")},
              {"k", number_param("passages, default 5")}},
             {"query"}),
        tool("news", "Latest news headlines (India), optionally on a topic.",
             {{"topic", string_param("optional topic")}}),
        tool("weather", "Current weather and today's forecast for a city.",
             {{"city", string_param("city, default the user's city")}}),
        tool("remember", "Save a fact about the user for the future.",
             {{"fact", string_param("the fact")}}, {"fact"}),
        tool("forget", "Remove saved facts containing these words.",
             {{"text", string_param("words")}}, {"text"}),
        tool("recall", "Read everything saved in memory."),
        tool("add_note", "Save a quick note.", {{"text", string_param("the note")}}, {"text"}),
        tool("list_notes", "Read recent notes."),
        tool("reminder", "Set a reminder after some minutes.",
             {{"text", string_param("what to remind")},
              {"minutes", number_param("minutes from now")}},
             {"text", "minutes"}),
        tool("delegate",
             "Give a bigger task to an agent of the team, who works in the background: atlas = "
             "research, nova = writing, orion = planning, echo = files.",
             {{"agent", agent},
              {"task", string_param("the full task, with every detail the agent needs")}},
             {"agent", "task"}),
        tool("team_status", "What each agent of the team is doing."),
        tool("agent_result",
             "Read the finished work (research, writing, plan, file list) of an agent, to explain "
             "it to him. Use whenever he asks what an agent found or wrote.",
             {{"agent", agent}, {"part", number_param("part number for long results, default 1")}},
             {"agent"}),
        tool("cost_today", "How much the AI has cost today and this month."),
        tool("look_at_screen",
             "Look at the PC screen right now and answer a question about it (status of a page, "
             "an error, numbers shown). To check a website: first open_website, then call this "
             "with wait 6.",
             {{"question", string_param("what to find out from the screen")},
              {"wait", number_param("seconds to wait before looking, 0-15")}},
             {"question"}),
        tool("browse",
             "Open a website in Tamvo's own Chrome and READ its text (titles, numbers, tables, "
             "status). Use this to check any page or its status, e.g. " +
                 site + "/admin. Returns the page text.",
             {{"url", string_param("address, or words to search on Google")}}, {"url"}),
        tool("read_page",
             "Read the page that is open in Tamvo's Chrome again (after it changed). With a "
             "question, also looks at a photo of the tab for charts or images.",
             {{"question", string_param("optional: what to find out")}}),
        tool("click_on_page",
             "Click a button, link, tab or menu item by its visible text in Tamvo's Chrome.",
             {{"text", string_param("the visible text")}}, {"text"}),
        tool("type_on_page", "Type into a box on the page in Tamvo's Chrome.",
             {{"text", string_param("what to type")},
              {"field", string_param("label or placeholder of the box (optional)")},
              {"press_enter", flag("press Enter afterwards")}},
             {"text"}),
        tool("type_on_pc",
             "Type text into whatever window is active on the PC (Notepad, Word, a chat box ...).",
             {{"text", string_param("the text")}}, {"text"}),
        tool("whatsapp_unread",
             "Which WhatsApp chats have unread messages (his WhatsApp, through WhatsApp Web in "
             "Tamvo's Chrome)."),
        tool("whatsapp_read", "Read the recent messages of a WhatsApp chat.",
             {{"name", string_param("contact or group name")},
              {"count", number_param("messages, default 15")}},
             {"name"}),
        tool("whatsapp_prepare",
             "Prepare a WhatsApp message for a contact. It is NOT sent: read it to him and send "
             "only after he says yes.",
             {{"name", string_param("contact name")},
              {"text", string_param("the exact message, written as him")}},
             {"name", "text"}),
        tool("whatsapp_drafts", "List the WhatsApp reply drafts waiting for his approval."),
        tool("whatsapp_send",
             "Send a prepared draft. ONLY after he clearly said yes / bhej do for that exact "
             "draft.",
             {{"draft", string_param("draft number or contact name")},
              {"text", string_param("optional: changed text he dictated")}},
             {"draft"}),
        tool("whatsapp_watch",
             "Turn the WhatsApp watcher on or off (when on, every new message gets a reply draft "
             "sent to his phone for approval).",
             {{"on", flag("true to watch")}}, {"on"}),
        tool("family_list",
             "List his saved family members (ZARN account) and whether their kundli data is "
             "ready."),
        tool("family_add",
             "Save a family member; the ZARN team immediately builds kundli, ZARN report and "
             "today summary on the server. Date of birth is required (DD/MM/YYYY); birth time "
             "(like \"6:20 AM\") and place (town, state) are optional. Before calling, read the "
             "date (day, month name, year) and the time with AM or PM back to him once and get "
             "his yes, so nothing is saved wrong.",
             {{"name", bare_string},
              {"relation",
               string_param("self, wife, husband, son, daughter, mother, father, other")},
              {"dob", string_param("DD/MM/YYYY")},
              {"birth_time", bare_string},
              {"birth_place", bare_string}},
             {"name", "dob"}),
        tool("family_ask",
             "Answer ANY astrology / ZARN / kundli / dasha / remedy / career / marriage / health "
             "question about him or a family member from the ZARN engine data, checked line by "
             "line. ALWAYS use this for such questions; never answer them from your own "
             "knowledge. If the data cannot answer, the question goes to the team automatically.",
             {{"question", bare_string}, {"member", member}}, {"question"}),
        tool("my_day",
             "Today for him or a family member: current dasha, this month guidance and alerts "
             "from the ZARN engine.",
             {{"member", bare_string}}),
        tool("family_couple",
             "ONLY when he asks about BOTH of them together, him and his spouse: their "
             "compatibility, harmony, friction between them, what each should take care of (ZARN "
             "Milan engine). \"How is MY married life / marriage in MY chart\" is about his own "
             "chart: use family_ask. For anyone else's marriage use family_ask with that member.",
             {{"question", bare_string}}, {"question"}),
        tool("family_card",
             "Show and read the chart card of him or a family member (lagna, rashi, moolank, "
             "bhagyank, lucky / enemy numbers, sade sati, dhaiya, rudraksha, gemstone, dasha). "
             "Use when he asks about someone's chart in general or switches to another person.",
             {{"member", member}}),
        tool("premium_report",
             "Make the ZARN Premium Report (full kundli + ZARN report as a PDF, the same report "
             "as on " +
                 site +
                 ") for him or a family member, when he asks for a PDF, full chart, kundli "
                 "report, report download or similar. First ask Hindi or English; then call with "
                 "language. It shows a price confirmation on his screen; the PDF goes to his "
                 "Downloads folder after he confirms there.",
             {{"member", member}, {"language", choice({"hindi", "english"})}}),
        tool("set_language", tamvo_lang::tool_desc(),
             {{"language", string_param("language name, e.g. Tamil")}}, {"language"}),
    });
}

// One "- " line for each fact. With nothing saved it gives a sentence instead of empty text, so
// the model can tell an empty memory from a missing answer.
std::string recall_text() {
    std::vector<std::string> lines;
    for (const auto& fact : memories(40)) lines.push_back("- " + fact);
    return lines.empty() ? "Memory is empty." : core::join(lines, "\n");
}

// Amounts or call counts missing from the cost records read as 0, so a day without any use still
// gives a full sentence. Only today's part carries the number of calls.
std::string cost_today_text() {
    const Json today = cost("today");
    const Json month = cost("month");
    return "Today ₹" + core::decimal_text(core::num_or(today, "inr", 0)) + " (" +
           std::to_string(core::get_int(today, "calls").value_or(0)) + " calls), this month ₹" +
           core::decimal_text(core::num_or(month, "inr", 0)) + ".";
}

// Binds the tools whose work needs nothing beyond the functions called here. The other registered
// names stay empty, and calling one fails with "not available yet" until its owner binds it. The
// functions may read keys straight from their argument because run_tool hands them an object.
void bind_own_tools() {
    bind_tool("remember", [](const Json& a) { return remember(core::str_or(a, "fact")); });
    bind_tool("forget", [](const Json& a) { return forget(core::str_or(a, "text")); });
    bind_tool("recall", [](const Json&) { return recall_text(); });
    bind_tool("add_note", [](const Json& a) { return add_note(core::str_or(a, "text")); });
    bind_tool("list_notes", [](const Json&) { return list_notes(10); });
    bind_tool("cost_today", [](const Json&) { return cost_today_text(); });
    bind_tool("search_book", [](const Json& a) {
        // The fallback of 5 is not a double of the DEFAULTS row: that row covers an absent k, this
        // one a k that is present but cannot be read as a whole number.
        return search_book(core::str_or(a, "query"), core::get_int(a, "k").value_or(5));
    });
    bind_tool("reminder", [](const Json& a) {
        // Minutes is handed on as raw JSON, null when absent, so reminder itself judges a missing
        // or odd value instead of getting a number made up here.
        return reminder(core::str_or(a, "text"), a.value("minutes", Json()));
    });
}

// JSON text when the model sent text, else the object itself; anything else is an empty
// object, so the tool answers with its own missing-argument text.
Json parse_arguments(const Json& arguments) {
    if (arguments.is_object()) return arguments;
    if (arguments.is_string()) {
        if (auto parsed = core::parse_object(arguments.get_ref<const std::string&>()))
            return std::move(*parsed);
    }
    // Falling back to an object, not null, lets fill_defaults test and set keys without looking at
    // the type first.
    return Json::object();
}

// One row for each tool and key. The loop in fill_defaults goes through the whole table, so a tool
// may have several rows.
struct Default {
    std::string_view tool;
    std::string_view key;
    int value;
};
// Filled only when the key is absent: a present value of any type is the owner's to read (a
// look_at_screen wait that is not a number skips the wait, which a default would hide).
constexpr std::array<Default, 3> DEFAULTS = {
    {{"search_book", "k", 5}, {"agent_result", "part", 1}, {"look_at_screen", "wait", 3}}};

// The dispatcher's defaults live here so that every owner gets them, whoever calls the tool.
void fill_defaults(std::string_view name, Json& args) {
    // Volume stays out of the table because 0 has to be replaced too, not just an absent key.
    // Absent, unreadable and 0 all become 5, while 12 stays 12. The range named in the description
    // is not applied here.
    if (name == "volume") {
        const long long steps = core::get_int(args, "steps").value_or(0);
        // Written back even when nothing was replaced, so the bound function finds a whole number
        // under steps whatever the model sent.
        args["steps"] = steps == 0 ? 5 : steps;
    } else if (name == "weather") {
        // An empty city counts as none given, which the absence test of the table below would
        // miss.
        if (core::str_or(args, "city").empty()) args["city"] = CFG.str("city");
    }
    // For agent_result, {"agent": "nova"} gains "part": 1, while {"agent": "nova", "part": "two"}
    // is passed on as it is.
    for (const Default& d : DEFAULTS)
        if (d.tool == name && !args.contains(d.key)) args[std::string(d.key)] = d.value;
}

// Account tools get one common wording that leaves out the tool's name; the rest name themselves.
// An error "timeout" from play_youtube reads "play_youtube failed: timeout".
std::string failure(std::string_view name, std::string_view error) {
    if (is_account_tool(name)) return "ZARN cloud error: " + std::string(error);
    return std::string(name) + " failed: " + std::string(error);
}

}  // namespace

// The host taken from the setting, or the brand host when the setting yields none. It is worked
// out afresh at each call, so callers see a changed setting at once.
std::string business_site() {
    std::string site = core::url_host(CFG.str("business_site"), true);
    return site.empty() ? core::url_host(core::host("brand"), true) : site;
}

// Hands out the registry's own array, not a copy, and takes no lock. A caller must not hold on to
// the reference or read through it while init_tools replaces the contents.
const Json& TOOL_DEFS() {
    return DEFS;
}

void init_tools() {
    // Built before the lock is taken: tool calls are not held up meanwhile, and if building
    // throws, the old definitions and bindings are still whole.
    Json defs = build_defs();
    {
        std::unique_lock lock(registry_lock);
        // Drops the bindings made by other code as well, so after a repeated init_tools every
        // owner has to bind its tools again.
        BOUND.clear();
        // Taking the names from the definitions themselves keeps the two in step: whatever the
        // model is offered can be looked up, even before it is bound.
        for (const Json& d : defs) BOUND.emplace(d["function"]["name"].get<std::string>(), nullptr);
        // Moved only after the loop, which still reads the names from defs.
        DEFS = std::move(defs);
    }
    // Has to stay outside the block above: bind_tool takes registry_lock itself, and a
    // shared_mutex must not be locked again by the thread that holds it.
    bind_own_tools();
}

// A second binding for a name replaces the first. Calls already running keep the copy they took,
// so whatever an old function refers to must outlive those calls.
void bind_tool(std::string_view name, ToolFn fn) {
    std::unique_lock lock(registry_lock);
    const auto it = BOUND.find(name);
    // A logic_error because a wrong name is a mistake in the program, not in the user's input; it
    // shows as soon as the binding code runs instead of leaving a function nobody can reach.
    if (it == BOUND.end()) throw std::logic_error("no tool " + std::string(name) + " to bind");
    it->second = std::move(fn);
}

bool is_account_tool(std::string_view name) {
    return std::find(ACCOUNT_TOOLS.begin(), ACCOUNT_TOOLS.end(), name) != ACCOUNT_TOOLS.end();
}

// The whole path sits inside the try, so a failing tool gives the model a sentence it can pass on
// and the conversation continues. Callers get plain text in either case and cannot tell success
// from failure except by its words.
std::string run_tool(std::string_view name, const Json& arguments) {
    try {
        ToolFn fn;
        {
            std::shared_lock lock(registry_lock);
            const auto it = BOUND.find(name);
            // Answered directly, without the wording of failure, so the model can see that it made
            // up a name and not that a real tool broke.
            if (it == BOUND.end()) return "Unknown tool " + std::string(name) + ".";
            fn = it->second;
        }
        // Thrown to reach the handler below and share its wording: an unbound weather answers
        // "weather failed: not available yet".
        if (!fn) throw std::runtime_error("not available yet");
        // A separate copy, so the defaults added next do not show up in the caller's own record of
        // the arguments.
        Json args = parse_arguments(arguments);
        fill_defaults(name, args);
        return fn(args);
    } catch (const std::exception& e) {
        return failure(name, e.what());
    } catch (...) {
        // Catches thrown values that do not derive from std::exception, which carry no text to
        // quote.
        return failure(name, "unknown error");
    }
}

}  // namespace brain
