/*
 * Runs four AI agents in the background, each with one slot for its current or latest task.
 * delegate() fills the slot and starts a thread, in which work() passes the model's tool calls to
 * the tools and their answers back, until a reply without calls becomes the result. That is saved
 * as a Markdown file and noted in the slot, where agent_result(), team_status() and the other
 * readers find it. Slots and the count of live runs share agents_lock, and finished threads are
 * joined outside it. init_agents() binds the tools and follows changes of profile, so it comes
 * first.
 */
#include "agents/agents.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "brain/ai.h"
#include "brain/book.h"
#include "brain/config.h"
#include "brain/events.h"
#include "brain/profile.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "platform/platform.h"

namespace agents {

const Agent AGENTS[4] = {
    {"atlas", "ATLAS", "Research", "#38bdf8",
     "You research on the web: search, open the best pages, cross-check, and write a clear "
     "report with sources."},
    {"nova", "NOVA", "Writer", "#a78bfa",
     "You write: emails, posts, reel scripts, replies, letters. Professional, warm, ready to "
     "use."},
    {"orion", "ORION", "Planner", "#34d399",
     "You plan: break goals into steps with dates, make checklists and schedules, set reminders "
     "when asked."},
    {"echo", "ECHO", "Files", "#fbbf24",
     "You work with files on this PC: find files, read text files, summarise them, list what is "
     "where. You never delete or move anything."},
};

namespace {

using core::Json;
namespace fs = std::filesystem;

constexpr size_t TEAM = std::size(AGENTS);
// Limits the model calls in one run, not the tool calls: one reply may ask for several tools. A
// run that still has no final reply after the tenth ends as an error.
constexpr int MAX_CALLS = 10;
constexpr int MAX_TOKENS = 1800;
constexpr size_t TOOL_RESULT_CHARS = 8000;
// Counted in code points, as agent_result() measures and slices the text that way.
constexpr size_t PART_CHARS = 6000;
constexpr std::string_view MIDDLE_DOT = "\u00b7";

// Matched to AGENTS by position, so a change of order in one must be made in the other. A name
// here that the registry lacks is simply not offered to the model.
const std::array<std::vector<std::string_view>, TEAM> AGENT_TOOLS = {{
    {"search_book", "web_search", "fetch_page", "news", "weather"},
    {"search_book", "web_search", "fetch_page", "recall"},
    {"search_book", "reminder", "add_note", "list_notes", "recall"},
    {"find_files", "read_text_file"},
}};

// One agent's record and the thread of its latest run. A run that has set its final state may
// still be announcing it, so its thread is joined before the slot takes the next one. A switch of
// profile gives the slot a new generation: the run of the one before changes its record no more.
struct Slot {
    State state;
    std::jthread run;
    // Copied into each run at its start and compared through own() before the record is changed.
    // Raising it cuts off a run that is still going without waiting for it.
    unsigned long long generation = 0;
};

std::mutex agents_lock;  // every read and change of SLOTS and live_runs
std::condition_variable run_ended;
std::array<Slot, TEAM> SLOTS;
size_t live_runs = 0;  // run bodies that have not returned yet

// Accepts any case and surrounding spaces, as the name often comes from the model: " Atlas " finds
// atlas. The index serves AGENTS, AGENT_TOOLS and SLOTS alike.
std::optional<size_t> find_agent(std::string_view key) {
    const std::string k = core::lower(core::trim(key));
    for (size_t i = 0; i < TEAM; ++i)
        if (AGENTS[i].key == k) return i;
    return std::nullopt;
}

const std::string UNKNOWN_AGENT =
    "Unknown agent. Team: atlas (research), nova (writer), orion (planner), echo (files).";

std::string name_of(size_t i) {
    return std::string(AGENTS[i].name);
}

// The run of that generation is still the slot's own: its record may change.
bool own(size_t i, unsigned long long generation) {
    // Call it with agents_lock held, and keep the lock through the change that follows, or the
    // generation could move in between.
    return SLOTS[i].generation == generation;
}

// Takes agents_lock itself, which is not recursive, so it must not be called by code that already
// holds it.
void add_log(size_t i, unsigned long long generation, std::string line) {
    std::lock_guard lock(agents_lock);
    if (own(i, generation)) SLOTS[i].state.log.push_back(std::move(line));
}

// The agent's tools as the registry defines them, in registry order.
Json offered_tools(size_t i) {
    Json offered = Json::array();
    for (const Json& def : brain::TOOL_DEFS()) {
        const std::string name = core::str_or(core::get_obj(def, "function"), "name");
        const auto& own = AGENT_TOOLS[i];
        if (std::find(own.begin(), own.end(), name) != own.end()) offered.push_back(def);
    }
    return offered;
}

// Checked again when a call arrives, because a model can name a tool it was not offered.
bool has_tool(size_t i, std::string_view name) {
    const auto& own = AGENT_TOOLS[i];
    return std::find(own.begin(), own.end(), name) != own.end();
}

// Built anew for each run, so the date is that of the run's start. date_line() brings its own
// leading space and full stop, which is why the pieces join without any here.
std::string system_message(size_t i) {
    const Agent& a = AGENTS[i];
    std::string text = "You are " + std::string(a.name) + ", the " + std::string(a.role) +
                       " agent in Tamvo's team for " + brain::CFG.str("name") + ". " +
                       std::string(a.brief) + date_line(core::now()) +
                       " Work step by step with your tools, then give the final result in clean "
                       "Markdown. Write in the language of the task.";
    text +=
        "\nFor anything about his own business (Zarnvid, his books, products, prices) use "
        "only the knowledge below, his own book (search_book, citing the page) and pages of "
        "his web site " +
        brain::business_site() +
        " (fetch_page). Never take facts about the business from other web sites, and never "
        "invent facts, prices, numbers or quotes: write \"[to fill]\" where a fact is "
        "missing.";
    // The files agent goes without the knowledge text; the others get it when there is some.
    if (a.key != "echo") {
        const std::string knowledge = brain::knowledge(7000);
        if (!knowledge.empty()) text += "\n\n=== KNOWLEDGE ===\n" + knowledge;
    }
    return text;
}

// The model's message as it goes back into the conversation: role, content and tool calls.
Json kept_message(const Json& message) {
    // A missing content becomes null, and tool_calls is set just when there are calls, so a plain
    // answer goes back without an empty list.
    Json kept = {{"role", "assistant"}, {"content", message.value("content", Json())}};
    if (const Json& calls = core::get_arr(message, "tool_calls"); !calls.empty())
        kept["tool_calls"] = calls;
    return kept;
}

// Arguments may come as JSON text or as a ready object. Text passes unchanged, an object is
// written out, and null or nothing becomes "{}", so the log and the tool get a string in each
// case.
std::string arguments_text(const Json& function) {
    const Json args = function.value("arguments", Json());
    if (args.is_string()) return args.get<std::string>();
    return args.is_null() ? std::string("{}") : core::dump(args);
}

// Sets the final state under the lock but announces it after, so the event code does not run with
// agents_lock held. A run of an older generation returns before both, and its result is neither
// shown nor spoken.
void finish(size_t i, unsigned long long generation, const std::string& task,
            const std::string& result, const fs::path& file) {
    {
        std::lock_guard lock(agents_lock);
        if (!own(i, generation)) return;
        State& s = SLOTS[i].state;
        s.status = "done";
        s.result = result;
        s.file = core::utf8_of_path(file);
        s.done = core::now();
        s.log.push_back("Finished.");
    }
    brain::push("agent", name_of(i) + " finished: " + core::cut(task, 80),
                Json{{"agent", AGENTS[i].key}, {"speak", true}});
}

// The error text is stored as the result, so agent_result() hands it out with the status "error"
// rather than falling back to an older saved file.
void fail(size_t i, unsigned long long generation, const std::string& error) {
    {
        std::lock_guard lock(agents_lock);
        if (!own(i, generation)) return;
        State& s = SLOTS[i].state;
        s.status = "error";
        s.result = error;
        s.done = core::now();
        s.log.push_back("Error: " + error);
    }
    brain::push("agent", name_of(i) + " could not finish: " + error,
                Json{{"agent", AGENTS[i].key}});
}

// The agent's conversation with the model. Returns early, leaving the record as it is, when
// its run is asked to stop (the world or the process is ending).
void work(std::stop_token stop, size_t i, unsigned long long generation, const std::string& task) {
    const Json tools = offered_tools(i);
    Json messages = Json::array({Json{{"role", "system"}, {"content", system_message(i)}},
                                 Json{{"role", "user"}, {"content", task}}});
    for (int call = 0; call < MAX_CALLS; ++call) {
        // Stopping is cooperative: the token is looked at between steps, so a model or tool call
        // under way finishes first.
        if (stop.stop_requested()) return;
        const Json message = brain::chat(messages, tools, MAX_TOKENS);
        // The assistant's message must stand before the tool answers, which refer to its calls by
        // tool_call_id.
        messages.push_back(kept_message(message));
        const Json& calls = core::get_arr(message, "tool_calls");
        if (calls.empty()) {
            std::string result = core::trim(core::str_or(message, "content"));
            if (result.empty()) result = "Done.";
            if (stop.stop_requested()) return;
            // Saved before finish() is called, so a record that says "done" already has its file.
            // If saving throws, the run ends through fail() instead.
            const fs::path file = _save_output(AGENTS[i].key, task, result);
            finish(i, generation, task, result, file);
            return;
        }
        for (const Json& c : calls) {
            if (stop.stop_requested()) return;
            const Json& function = core::get_obj(c, "function");
            const std::string name = core::str_or(function, "name");
            const std::string args = arguments_text(function);
            add_log(i, generation, name + ": " + core::cut(args, 90));
            // An unknown or forbidden tool gets an answer in words instead of ending the run: each
            // call id needs its reply, and the model can then try something else.
            const std::string answer = has_tool(i, name) ? brain::run_tool(name, Json(args))
                                                         : "Unknown tool " + name + ".";
            messages.push_back(Json{{"role", "tool"},
                                    {"tool_call_id", core::str_or(c, "id")},
                                    {"content", core::cut(answer, TOOL_RESULT_CHARS)}});
        }
    }
    throw std::runtime_error("Too many steps without an answer.");
}

// The failure of a run could not even be recorded: said once in the event log.
void unrecorded(size_t i, const char* what) {
    try {
        brain::log("agent_error", Json{{"agent", AGENTS[i].key}, {"error", core::cut(what, 200)}});
    } catch (...) {
        // The event log itself failed: nothing is left to tell, and the run's thread must end.
    }
}

// A run's thread: no failure leaves it, and its end is counted for those waiting. It works for
// the profile it was given in (epoch), or, when that was switched away before it began, not at
// all; its files go to that profile's folder.
void run(std::stop_token stop, size_t i, unsigned long long generation, unsigned long long epoch,
         std::string task) {
    const brain::ProfileWork bound;
    try {
        // Catches a switch of profile between delegate() and the start of this thread. The
        // exception takes the path of any other failure, and fail() writes nothing if the slot has
        // moved to a new generation.
        if (brain::work_epoch() != epoch) throw brain::ProfileChanged();
        work(stop, i, generation, task);
    } catch (const std::exception& e) {
        // Recording a failure can itself throw, and an exception that leaves a thread's function
        // ends the whole process, hence the second layer of handlers.
        try {
            fail(i, generation, e.what());
        } catch (const std::exception& also) {
            unrecorded(i, also.what());
        } catch (...) {
            unrecorded(i, "unknown error");
        }
    } catch (...) {
        try {
            fail(i, generation, "unknown error");
        } catch (const std::exception& also) {
            unrecorded(i, also.what());
        } catch (...) {
            unrecorded(i, "unknown error");
        }
    }
    // Reached on every path above, early returns of work() included. Without the decrement
    // end_runs() would wait out its full limit and report runs still alive.
    std::lock_guard lock(agents_lock);
    --live_runs;
    run_ended.notify_all();
}

// Waits up to `within` real seconds for every run to return, asking them to stop first when
// `ask_stop`; joins the threads of the runs that returned.
bool end_runs(double within, bool ask_stop) {
    // Declared outside the locked block so that its destructor, which joins, runs once the lock is
    // free.
    std::array<std::jthread, TEAM> ended;
    bool all = false;
    {
        std::unique_lock lock(agents_lock);
        if (ask_stop)
            for (Slot& slot : SLOTS) slot.run.request_stop();
        // Capped because a very large number of seconds would overflow when turned into the
        // clock's ticks.
        const auto limit = std::chrono::duration<double>(std::min(within, core::LONGEST_WAIT_S));
        all = run_ended.wait_for(lock, limit, [] { return live_runs == 0; });
        // On a timeout the threads stay in their slots, so a later call can still wait for them
        // and join them.
        if (all)
            for (size_t i = 0; i < TEAM; ++i) ended[i] = std::move(SLOTS[i].run);
    }
    return all;  // the ended threads join here, outside the lock
}

// "2", 2.7 and "2.7" read as 2; anything else as 1.
long long whole_number(const Json& value) {
    // The bound of 1e9 keeps the cast in range, and NaN or infinity gives 1. Text must be a number
    // to its end: "2.7" gives 2, but "2 of 3" gives 1.
    if (value.is_number()) {
        const double d = value.get<double>();
        return std::isfinite(d) && std::abs(d) < 1e9 ? static_cast<long long>(d) : 1;
    }
    if (value.is_string()) {
        const std::string t = core::trim(value.get<std::string>());
        double d = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        if (ec == std::errc() && end == t.data() + t.size() && std::isfinite(d) &&
            std::abs(d) < 1e9)
            return static_cast<long long>(d);
    }
    return 1;
}

struct Work {
    std::string text, task, status;
};

// The newest saved file of an agent, for a result that is no longer in memory.
std::optional<Work> saved_work(size_t i) {
    const fs::path folder = agents::folder(AGENTS[i].key);
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (const std::string name = core::utf8_of_path(it->path().filename());
            name.ends_with(".md") && it->is_regular_file(ec))
            names.push_back(name);
    if (names.empty()) return std::nullopt;
    // File names begin with year, month, day, hour and minute, so the greatest name in plain text
    // order is the latest file.
    const std::string newest = *std::max_element(names.begin(), names.end());
    const std::string text = core::drop_invalid(core::read_file(folder / newest).value_or(""));
    const std::string first = text.substr(0, text.find('\n'));
    std::string task;
    // Reads back the heading written by _save_output(). The agents' names hold no middle dot, so
    // the first one is the separator even if the task has its own. Without one, the file name
    // stands in for the task.
    if (const size_t dot = first.find(MIDDLE_DOT); dot != std::string::npos)
        task = core::trim(std::string_view(first).substr(dot + MIDDLE_DOT.size()));
    if (task.empty()) task = newest;
    // Eight digits of date, an underscore and four of time make the 13 characters kept.
    return Work{text, task, "saved " + core::cut(newest, 13)};
}

// The text from code point `from`, at most `n` code points.
std::string code_point_slice(std::string_view text, size_t from, size_t n) {
    const std::u32string cps = core::code_points(text);
    if (from >= cps.size()) return {};
    return core::encode(std::u32string_view(cps).substr(from, n));
}

Json log_json(const std::vector<std::string>& log, size_t last) {
    Json lines = Json::array();
    // The test comes before the subtraction because size_t cannot go below zero: with 2 lines and
    // last = 3 the start must be 0, not a huge number.
    for (size_t k = log.size() > last ? log.size() - last : 0; k < log.size(); ++k)
        lines.push_back(log[k]);
    return lines;
}

}  // namespace

void init_agents() {
    // Older runs must be over before the records are reset, or they could still write into the
    // fresh ones.
    end_runs(core::LONGEST_WAIT_S, true);
    {
        std::lock_guard lock(agents_lock);
        for (Slot& slot : SLOTS) slot.state = State{};
    }
    // The records and runs were the profile's before: runs end after their step, and what they
    // still finish goes to that profile's folder or nowhere.
    brain::on_profile_change([](const fs::path&) {
        // Asks the runs to stop without joining them, so the switch does not wait for a model
        // call. live_runs is left alone, as each old run still counts itself down.
        std::lock_guard lock(agents_lock);
        for (Slot& slot : SLOTS) {
            slot.run.request_stop();
            slot.state = State{};
            ++slot.generation;
        }
    });
    using core::str_or;
    brain::bind_tool("delegate",
                     [](const Json& a) { return delegate(str_or(a, "agent"), str_or(a, "task")); });
    brain::bind_tool("agent_result", [](const Json& a) {
        return agent_result(str_or(a, "agent"), a.value("part", Json()));
    });
    brain::bind_tool("team_status", [](const Json&) { return team_status(); });
}

// False means some run was still going when the time was up.
bool stop_agents(double within) {
    return end_runs(within, true);
}

bool wait_agents(double within) {
    return end_runs(within, false);
}

std::string delegate(std::string_view agent, std::string_view task) {
    const auto i = find_agent(agent);
    if (!i) return UNKNOWN_AGENT;
    const std::string name = name_of(*i);
    const std::string given = core::trim(task);
    if (given.empty()) return name + " needs a task: say what " + name + " should do.";
    // Holds the slot's former thread, to be joined after the lock is released. That thread may
    // still need agents_lock to count itself out, so joining it under the lock would deadlock.
    std::jthread previous;
    {
        std::lock_guard lock(agents_lock);
        Slot& slot = SLOTS[*i];
        if (slot.state.status == "working") return name + " is busy with: " + slot.state.task;
        slot.state = State{"working", given, {"Task received."}, "", "", core::now(), 0};
        previous = std::move(slot.run);
        // Counted before the thread exists, so end_runs() cannot see zero with a run just
        // starting. If the thread cannot be created, the count and the record are put back.
        ++live_runs;
        try {
            slot.run = std::jthread(run, *i, slot.generation, brain::work_epoch(), given);
        } catch (...) {
            --live_runs;
            slot.state = State{};
            throw;
        }
    }
    return name + " is on it.";  // the previous run's thread joins here, outside the lock
}

// Answers from memory first, then from the newest saved file, so work survives a cleared record or
// a restart. While the agent is busy it gives the last three steps instead.
std::string agent_result(std::string_view agent, const Json& part) {
    const auto i = find_agent(agent);
    if (!i) return UNKNOWN_AGENT;
    const std::string name = name_of(*i);
    Work work;
    {
        std::lock_guard lock(agents_lock);
        const State& s = SLOTS[*i].state;
        if (s.status == "working") {
            std::vector<std::string> last;
            for (const Json& line : log_json(s.log, 3)) last.push_back(line.get<std::string>());
            return name + " is still working on: " + s.task +
                   ". Latest steps: " + core::join(last, " | ");
        }
        work = Work{s.result, s.task, s.status};
    }
    if (work.text.empty()) {
        auto saved = saved_work(*i);
        if (!saved) return name + " has no finished work yet.";
        work = std::move(*saved);
    }
    const size_t length = core::length(work.text);
    // Rounds up: 13000 code points give (13000 + 5999) / 6000 = 3 parts, and part 3 starts at
    // 12000 and holds 1000. An empty text still counts as one part, and a request for part 9 is
    // clamped to 3.
    const long long parts = std::max<long long>(1, (length + PART_CHARS - 1) / PART_CHARS);
    long long asked = whole_number(part);
    if (asked == 0) asked = 1;
    asked = std::clamp<long long>(asked, 1, parts);
    std::string answer = name + " (" + work.status + ") task: " + work.task + "\nPart " +
                         std::to_string(asked) + " of " + std::to_string(parts);
    if (asked < parts) answer += " (ask for part " + std::to_string(asked + 1) + " for more)";
    return answer + "\n\n" +
           code_point_slice(work.text, static_cast<size_t>(asked - 1) * PART_CHARS, PART_CHARS);
}

std::string team_status() {
    std::vector<std::string> lines;
    std::lock_guard lock(agents_lock);
    for (size_t i = 0; i < TEAM; ++i) {
        const State& s = SLOTS[i].state;
        std::string line = name_of(i) + " (" + std::string(AGENTS[i].role) + "): " + s.status;
        if (!s.task.empty()) line += " \u2014 " + s.task;
        lines.push_back(std::move(line));
    }
    return core::join(lines, "\n");
}

fs::path _save_output(std::string_view agent, std::string_view task, std::string_view result) {
    const auto i = find_agent(agent);
    // Thrown because folder() returns an empty path for an unknown agent, and the file would then
    // land in the working directory.
    if (!i) throw std::invalid_argument("no agent " + std::string(agent));
    const fs::path folder = agents::folder(AGENTS[*i].key);
    platform::make_private_folder(folder);
    const fs::path path =
        folder / (core::local_time("%Y%m%d_%H%M", core::now()) + "_" + slug(task) + ".md");
    // The heading is one line, so the task is found again in the file's first line.
    const std::string heading = core::replace_all(core::replace_all(task, "\r", " "), "\n", " ");
    platform::write_atomic(path, "# " + name_of(*i) + " " + std::string(MIDDLE_DOT) + " " +
                                     heading + "\n\n" + std::string(result) + "\n");
    return path;
}

// Lowercases ASCII letters and turns each run of other bytes into one dash: "Sale plan, 2 weeks!"
// becomes "sale-plan-2-weeks". The cut to 40 comes before the trimming, so a dash left at the cut
// goes too. A task with no ASCII letter or digit gives "task".
std::string slug(std::string_view task) {
    std::string s;
    for (const char c : task) {
        const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9'))
            s += l;
        else if (s.empty() || s.back() != '-')
            s += '-';
    }
    if (s.size() > 40) s.resize(40);
    const size_t first = s.find_first_not_of('-');
    if (first == std::string::npos) return "task";
    return s.substr(first, s.find_last_not_of('-') - first + 1);
}

std::string date_line(double epoch_seconds) {
    return " Today is " + core::local_time("%A %d %B %Y, %I:%M %p", epoch_seconds) + ".";
}

// Carries the last four log lines and a flag in place of the result, so a frequent refresh stays
// small; output() has the full text.
Json live_rows() {
    Json rows = Json::array();
    std::lock_guard lock(agents_lock);
    for (size_t i = 0; i < TEAM; ++i) {
        const State& s = SLOTS[i].state;
        rows.push_back(Json{{"name", AGENTS[i].name},
                            {"role", AGENTS[i].role},
                            {"color", AGENTS[i].color},
                            {"status", s.status},
                            {"task", s.task},
                            {"log", log_json(s.log, 4)},
                            {"has_result", !s.result.empty()},
                            {"started", s.started}});
    }
    return rows;
}

std::optional<State> state(std::string_view agent) {
    const auto i = find_agent(agent);
    if (!i) return std::nullopt;
    std::lock_guard lock(agents_lock);
    return SLOTS[*i].state;
}

Json output(std::string_view agent) {
    const auto i = find_agent(agent);
    // state() takes the lock and returns a copy, so none is held here. It is empty exactly when i
    // is, which makes *i valid below.
    const auto s = state(agent);
    if (!s) return nullptr;
    return Json{{"name", AGENTS[*i].name}, {"task", s->task}, {"status", s->status},
                {"result", s->result},     {"file", s->file}, {"log", s->log}};
}

// A working record stays, as its run still writes to it. Saved files are not touched, so
// agent_result() can still find the last work.
void clear(std::string_view agent) {
    const auto i = find_agent(agent);
    if (!i) return;
    std::lock_guard lock(agents_lock);
    State& s = SLOTS[*i].state;
    if (s.status != "working") s = State{};
}

// Uses the work profile at the time of the call, so a path must not be kept across a switch.
fs::path folder(std::string_view agent) {
    const auto i = find_agent(agent);
    return i ? brain::work_profile() / "outputs" / std::string(AGENTS[*i].key) : fs::path();
}

}  // namespace agents
