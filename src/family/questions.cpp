// Family questions: the person is found, a question about the couple goes to the couple reading,
// and every other one runs as a background job of the thinker that callers wait for a bounded
// time. A job slower than the wait reaches the conversation later as one team_answer event.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "brain/ai.h"
#include "brain/events.h"
#include "brain/tool_context.h"
#include "cloud/client.h"
#include "core/clock.h"
#include "core/regex.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "family/family.h"
#include "family/text.h"
#include "tamvo_cloud/integration.h"
#include "thinker/verify.h"

namespace family {

struct Job {
    std::string id;
    bool done = false;  // guarded by JOBS_LOCK, like text once waiters may read it
    std::condition_variable finished;
    std::string text;
    std::string q;
    std::string member;
    double at = 0;
    bool waiting = false;
    bool started = false;            // a thread has taken it to run
    unsigned long long account = 0;  // the account epoch it was asked under
    size_t points = 0, dropped = 0;  // how its answer was checked, set with text
};

namespace {

constexpr double WAIT_LIVE_S = 25.0;
constexpr double WAIT_TYPED_S = 180.0;
constexpr double JOB_KEPT_S = 1800.0;

std::mutex JOBS_LOCK;
std::map<std::string, std::shared_ptr<Job>, std::less<>> JOBS;

const char* const DROPPED = "The ZARN account changed meanwhile; this analysis was dropped.";

const core::Regex COUPLE(
    "hum dono|dono ki|dono ka|couple|compatib|milan|jodi|hamari shaadi|hamara rishta|"
    "(meri|mera).{0,20}(wife|patni|husband|pati).{0,40}"
    "(saath|sath|rishta|shaadi|married|relationship)",
    {.caseless = true});

struct Pair {
    std::optional<Json> key;
    std::optional<Json> data;
    Members members;  // himself and his spouse, as the reading was asked for
    std::string error;
};
std::mutex pair_lock;
Pair PAIR;

// Background jobs: question jobs and after-answer checks. drain() waits for them.
std::mutex tasks_lock;
std::condition_variable tasks_done;
size_t tasks = 0;

// Counts one job from its start until its work is gone: run, or dropped by a stop of the
// scheduler, so that drain() never waits for work that will not run.
struct TaskMark {
    TaskMark() {
        std::lock_guard lock(tasks_lock);
        ++tasks;
    }
    ~TaskMark() {
        std::lock_guard lock(tasks_lock);
        if (--tasks == 0) tasks_done.notify_all();
    }
    TaskMark(const TaskMark&) = delete;
    TaskMark& operator=(const TaskMark&) = delete;
};

template <typename Fn>
void background(const char* name, Fn&& fn) {
    core::background().job(
        name, [mark = std::make_shared<TaskMark>(), fn = std::forward<Fn>(fn)] { fn(); });
}

std::string version_text(const Member& member) {
    const Json& v = member.data_version;
    return v.is_string() ? v.get<std::string>() : v.is_null() ? "None" : core::dump(v);
}

// id:version:question reduced to a-z and 0-9 words.
std::string job_key(const Member& member, std::string_view question) {
    std::string reduced;
    bool gap = false;
    for (const char c : core::lower(question)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !reduced.empty()) reduced += ' ';
            reduced += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return std::to_string(member.id) + ":" + version_text(member) + ":" + reduced.substr(0, 160);
}

// The judge's second look at a given answer, for the log only.
void judge_after(long long member_id, const std::string& question, std::vector<Json> kept,
                 std::shared_ptr<const thinker::Index> index) {
    try {
        const thinker::Verified checked =
            thinker::verify(kept, index->by_id(), [](const Json& messages) {
                return brain::reason(messages, "judge", 900, "low").content;
            });
        Json says = Json::array();
        for (size_t i = 0; i < checked.dropped.size() && i < 3; ++i)
            says.push_back(core::cut(core::str_or(checked.dropped[i], "say"), 160));
        brain::log("judge_after", Json{{"member", member_id},
                                       {"question", core::cut(question, 200)},
                                       {"kept", checked.kept.size()},
                                       {"dropped", checked.dropped.size()},
                                       {"dropped_says", std::move(says)}});
    } catch (const std::exception& e) {
        brain::log("judge_error", Json{{"error", core::cut(e.what(), 200)}});
    }
}

// Takes the job for the calling thread to run; false when another thread already has.
bool claim(Job& job) {
    std::lock_guard lock(JOBS_LOCK);
    return !std::exchange(job.started, true);
}

void run_job(const std::shared_ptr<Job>& job, const Member& member) {
    const long long id = member.id;
    std::string text;
    size_t points = 0, dropped = 0;
    try {
        const Evidence evidence = _index(member);
        thinker::Thinking result =
            thinker::think(job->q, *evidence.index, evidence.profile, today_words(), "low", false);
        text = _render(member, result);
        points = result.kept.size() + result.dropped.size();
        dropped = result.dropped.size();
        brain::log("think", Json{{"member", id},
                                 {"question", core::cut(job->q, 300)},
                                 {"kept", result.kept.size()},
                                 {"dropped", result.dropped.size()},
                                 {"seconds", result.seconds}});
        background("family judge", [id, q = job->q, kept = std::move(result.kept),
                                    index = evidence.index] { judge_after(id, q, kept, index); });
    } catch (const std::exception& e) {
        text = "The team could not finish this (" + core::cut(e.what(), 120) +
               "). Tell him honestly and offer to try again.";
        brain::log("think_error", Json{{"member", id}, {"error", core::cut(e.what(), 200)}});
    }
    bool push = false;
    {
        std::lock_guard lock(JOBS_LOCK);
        const bool current = job->account == account_epoch();
        job->text = current ? text : DROPPED;
        job->points = current ? points : 0;
        job->dropped = current ? dropped : 0;
        job->done = true;
        push = job->waiting && current;
    }
    job->finished.notify_all();
    if (push) {
        Json extra{{"job", job->id},
                   {"question", core::cut(job->q, 300)},
                   {"answer", core::cut(text, 6000)}};
        if (points) extra["checked"] = {{"points", points}, {"dropped", dropped}};
        brain::push("team_answer", "Analysis ready for " + job->member, extra);
    }
}

std::string couple_answer(const std::string& question);

// The question tool's work; couple: whether the couple route may take it.
std::string ask(std::string_view member, std::string question, bool couple) {
    if (!tamvo_cloud::client()->logged_in()) return "Not logged in to the ZARN account yet.";
    question = core::trim(question);
    const auto [person, members] = _pick(member, question);
    if (!person) {
        if (!members.empty() && !member.empty()) return no_match(member, members);
        return "No family member saved yet. Ask for name and date of birth (time and place "
               "optional) and use family_add.";
    }
    const std::string relation = core::lower(person->relation);
    if (couple && (is_self(relation) || is_spouse(relation)) && COUPLE.search(question) &&
        _couple())
        return couple_answer(question);

    const std::string& name = person->name;
    if (person->data_status != "ready") {
        tamvo_cloud::client()->report_gap(question, person->id);
        return name + "'s data is " + person->data_status.value_or("None") +
               "; the team is building it. Tell him you will answer as soon as it is done.";
    }
    _view(*person);
    const std::string heard = core::trim(brain::TL().heard);
    if (!heard.empty() && !core::contains(core::lower(question), core::lower(heard)))
        question +=
            "\n(His exact spoken words, speech-to-text, may have small hearing mistakes: \"" +
            heard + "\")";
    return _answer_or_wait(*person, question);
}

std::string couple_answer(const std::string& asked) {
    const auto client = tamvo_cloud::client();
    if (!client->logged_in()) return "Not logged in to the ZARN account yet.";
    const auto reading = _couple();
    Members pair_members;
    std::string error;
    {
        std::lock_guard lock(pair_lock);
        pair_members = PAIR.members;
        error = PAIR.error;
    }
    if (!reading || pair_members.size() != 2)
        return "The couple reading needs himself and his spouse saved in Family with birth time "
               "and place. " +
               error;
    const Member& user = pair_members[0];
    const Member& spouse = pair_members[1];

    if (const auto other = _named_in(asked, _members())) {
        if (other->id != user.id && other->id != spouse.id) return ask(other->name, asked, false);
    }

    std::vector<thinker::Item> card_items;
    for (const Member* m : {&user, &spouse}) {
        const Json part = _card(*m).value_or(Json::object());
        std::vector<thinker::Item> items = thinker::items(core::get_arr(part, "evidence"));
        if (items.size() > 40) items.resize(40);
        card_items.insert(card_items.end(), items.begin(), items.end());
    }
    const thinker::Index index(thinker::items(core::get_arr(*reading, "evidence")), card_items);
    std::string question = core::trim(asked);
    if (question.empty()) question = "How is our married life and what should we take care of?";
    const std::string &user_name = user.name, &spouse_name = spouse.name;
    const Json profile = {
        {"couple", Json::array({user_name, spouse_name})},
        {"note", "They are already married. Never say whether to marry or when."}};

    const thinker::Thinking result =
        thinker::think(question, index, profile, today_words(), "low", true);
    brain::log("think", Json{{"member", std::to_string(user.id) + "+" + std::to_string(spouse.id)},
                             {"question", core::cut(question, 300)},
                             {"kept", result.kept.size()},
                             {"dropped", result.dropped.size()},
                             {"seconds", result.seconds}});
    if (!result.kept.empty() || !result.dropped.empty())
        brain::checked() =
            brain::Checked{result.kept.size() + result.dropped.size(), result.dropped.size()};
    if (result.kept.empty()) return "The ZARN couple data does not answer this exact question.";
    std::string out =
        "For " + user_name + " and " + spouse_name + " (ZARN couple engine, checked):";
    for (const Json& point : result.kept) out += "\n- " + core::str_or(point, "say");
    return out;
}

}  // namespace

std::string _job_id(double created) {
    const std::string digits = std::to_string(static_cast<long long>(created * 1000) % 10000000);
    return "q" + std::string(7 - digits.size(), '0') + digits;
}

std::pair<std::shared_ptr<Job>, bool> _ask_job(const Member& member, std::string_view question) {
    const std::string key = job_key(member, question);
    const double now = clock_now();
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(JOBS_LOCK);
        std::erase_if(JOBS,
                      [now](const auto& entry) { return entry.second->at < now - JOB_KEPT_S; });
        if (const auto it = JOBS.find(key); it != JOBS.end()) return {it->second, false};
        job = std::make_shared<Job>();
        job->id = _job_id(now);
        job->q = std::string(question);
        job->member = member.name;
        job->at = now;
        job->account = account_epoch();
        JOBS[key] = job;
    }
    background("family question", [job, member] {
        if (claim(*job)) run_job(job, member);
    });
    return {job, true};
}

std::string _answer_or_wait(const Member& member, std::string_view question) {
    const auto asked = _ask_job(member, question);
    const std::shared_ptr<Job>& job = asked.first;
    const bool created = asked.second;
    // Asked from background work (a phone message's job): a job still queued is run here, since
    // waiting for it would hold a thread of the very pool it waits in, and with every thread so
    // held nothing would run until each wait ran out.
    if (core::this_thread_stop().stop_possible() && claim(*job)) run_job(job, member);
    const double wait = core::scaled(brain::TL().live ? WAIT_LIVE_S : WAIT_TYPED_S);
    {
        std::unique_lock lock(JOBS_LOCK);
        if (job->finished.wait_for(lock, std::chrono::duration<double>(wait),
                                   [&] { return job->done; })) {
            if (job->points) brain::checked() = brain::Checked{job->points, job->dropped};
            return job->text;
        }
        // Decided under the lock the job completes under: it reaches this caller or the event.
        job->waiting = true;
    }
    if (!created)
        return "The team is STILL preparing this same analysis. Do not call family_ask again for "
               "it and do not answer it yourself. Keep the friendly conversation going in one or "
               "two short lines; the answer will reach you as a [TEAM ANSWER] note.";
    brain::log("team_wait", Json{{"member", member.id}, {"job", job->id}});
    return "TEAM IS STILL WORKING (job " + job->id + ") on " + member.name +
           "'s analysis. Do not answer the astrology question yourself. Tell him in one short "
           "line that it needs a few more seconds and ask him to wait; the answer will reach you "
           "as a [TEAM ANSWER] note.";
}

std::string _render(const Member& member, const thinker::Thinking& result) {
    const std::string& name = member.name;
    if (result.kept.empty()) {
        tamvo_cloud::client()->report_gap(result.question, member.id);
        return "The engine data for " + name +
               " does not answer this. It has been sent to the team. Not in engine: " +
               (result.not_in_engine.empty() ? "-" : result.not_in_engine);
    }
    std::string out = "For " + name + " (checked against ZARN engine data):";
    for (const Json& point : result.kept) out += "\n- " + core::str_or(point, "say");
    if (!result.not_in_engine.empty()) out += "\nNot in engine data: " + result.not_in_engine;
    return out;
}

std::optional<Json> _couple() {
    Members members;
    try {
        members = _members();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const Member* user = nullptr;
    const Member* spouse = nullptr;
    for (const Member& m : members) {
        const std::string relation = core::lower(m.relation);
        if (!user && is_self(relation)) user = &m;
        if (!spouse && is_spouse(relation)) spouse = &m;
    }
    if (!user || !spouse) return std::nullopt;
    const long long a = user->id, b = spouse->id;
    const Json key = Json::array({a, b, user->data_version, spouse->data_version});
    {
        std::lock_guard lock(pair_lock);
        if (PAIR.key == key) return PAIR.data;
    }
    Pair fresh{key, std::nullopt, {*user, *spouse}, ""};
    try {
        fresh.data = tamvo_cloud::client()->pair(a, b);
    } catch (const std::exception& e) {
        fresh.error = core::cut(e.what(), 200);
    }
    std::lock_guard lock(pair_lock);
    PAIR = fresh;
    return PAIR.data;
}

std::string tool_family_ask(const Json& args) {
    return ask(core::str_or(args, "member"), core::str_or(args, "question"), true);
}

std::string tool_family_couple(const Json& args) {
    return couple_answer(core::str_or(args, "question"));
}

std::string tool_my_day(const Json& args) {
    const auto client = tamvo_cloud::client();
    if (!client->logged_in()) return "Not logged in to the ZARN account yet.";
    const std::string asked = core::str_or(args, "member");
    const auto [person, members] = _pick(asked);
    if (!person && !members.empty() && !asked.empty()) return no_match(asked, members);
    if (!person || person->data_status != "ready") return "Data not ready yet.";
    _view(*person);
    const Json brief = client->member_data(person->id, "brief", person->data_version);
    const Json& profile = core::get_obj(brief, "profile");
    const Json p = profile.is_object() ? profile : Json::object();
    std::string out = person->name + ": lagna " + text_of(p, "lagna") + ", moolank " +
                      text_of(p, "moolank") + ", bhagyank " + text_of(p, "bhagyank");
    out += "\nMahadasha " + text_of(p, "mahadasha") + " \u00b7 Antardasha " +
           text_of(p, "antardasha") + " \u00b7 Pratyantar " + text_of(p, "pratyantar");
    if (brief.is_object() && brief.contains("month"))
        out += "\nThis month (engine): " + core::cut(core::dump(brief["month"]), 1500);
    for (const Json& alert : core::get_arr(brief, "alerts"))
        out += "\nAlert: " + text_of(alert, "title") + ": " + text_of(alert, "text");
    return out;
}

void forget_jobs() {
    {
        std::lock_guard lock(JOBS_LOCK);
        JOBS.clear();
    }
    std::lock_guard lock(pair_lock);
    PAIR = Pair{};
}

void reset_questions() {
    drain();
    forget_jobs();
}

void drain() {
    std::unique_lock lock(tasks_lock);
    tasks_done.wait(lock, [] { return tasks == 0; });
}

}  // namespace family
