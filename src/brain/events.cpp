/*
 * Writes log records as lines of one append-only file and keeps recent events in a deque. push
 * builds an event, stores it, sends a shortened copy through log and then calls the hooks on the
 * pushing thread; a reminder is a push that the scheduler makes later. The log file, the events
 * and the hook list each have their own mutex, and no function here holds two of them at once.
 * init_events has to name the file first, since log drops lines while the path is empty.
 */
#include "brain/events.h"

#include <charconv>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/files.h"
#include "core/random.h"
#include "core/scheduler.h"
#include "core/text.h"

namespace brain {
namespace {

// Checked before a write, not after: at 2,999,900 bytes a 200-byte line still goes in, and the
// line after it starts the rotation.
constexpr long long ROTATE_ABOVE = 3'000'000;
constexpr size_t LINE_CHARS = 6000;
constexpr size_t KEEP_EVENTS = 100;

// The log file stays open between lines; its size is tracked so that rotation needs no stat.
struct LogFile {
    std::mutex lock;
    std::filesystem::path path;
    std::FILE* file = nullptr;
    long long size = 0;

    // Neither close nor open takes the mutex; the caller holds it. The cleared pointer is what
    // makes log open the file again.
    void close() {
        if (file) std::fclose(file);
        file = nullptr;
    }
    bool open() {
        file = core::open_file(path, "ab");
        // Append mode continues an existing file, so the count starts from what is already there.
        size = file ? std::max(0LL, core::file_size(path)) : 0;
        return file != nullptr;
    }
};
LogFile LOG;

std::mutex events_lock;
std::deque<Json> EVENTS;

std::mutex hooks_lock;
// Copy-on-write, so a push takes the list without copying it.
std::shared_ptr<const std::vector<Hook>> HOOKS = std::make_shared<std::vector<Hook>>();

// Local time to the second; formatted once per second and thread. Plain characters, since a
// thread_local with a destructor crashes at thread exit with MinGW's threads.
std::string_view stamp() {
    constexpr size_t SIZE = 32;
    thread_local double second = -1;
    thread_local char text[SIZE] = {};
    thread_local size_t length = 0;
    const double now = std::floor(core::now());
    if (now != second) {
        second = now;
        const std::string formatted = core::local_time("%Y-%m-%dT%H:%M:%S", now);
        // copy writes no terminating zero, so the length is kept beside the text.
        length = formatted.copy(text, SIZE);
    }
    // Points into this thread's buffer, which a later call on the same thread may overwrite.
    return {text, length};
}

std::optional<double> to_minutes(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string s = core::trim(v.get<std::string>());
    double out;
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    // from_chars accepts no leading plus: without this skip "+5" would be refused.
    if (!s.empty() && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, out);
    // ptr must reach the end, so "5 min" is refused rather than read as 5; isfinite refuses "inf",
    // which from_chars parses.
    if (ec != std::errc() || ptr != end || s.empty() || !std::isfinite(out)) return std::nullopt;
    return out;
}

}  // namespace

void init_events(const std::filesystem::path& log_path) {
    {
        std::lock_guard lock(LOG.lock);
        // Only closed here; the next log call opens the new path.
        LOG.close();
        LOG.path = log_path;
    }
    {
        std::lock_guard lock(events_lock);
        EVENTS.clear();
    }
    std::lock_guard lock(hooks_lock);
    HOOKS = std::make_shared<std::vector<Hook>>();
}

void log(std::string_view kind, const Json& fields) {
    try {
        Json record = Json::object();
        record["at"] = stamp();
        record["kind"] = kind;
        // Copied last, so a field named at or kind replaces the value set above.
        if (fields.is_object())
            for (const auto& [key, value] : fields.items()) record[key] = value;
        std::string line = core::dump(record);
        if (line.size() > LINE_CHARS) line = core::cut(line, LINE_CHARS);
        line.push_back('\n');

        std::lock_guard lock(LOG.lock);
        if (LOG.path.empty()) return;
        // An open file is judged by its tracked size and closed first, since Windows does not
        // rename a file held open this way. A failed rename is ignored: the same file is then
        // opened and appended to.
        if (LOG.file && LOG.size > ROTATE_ABOVE) {
            LOG.close();
            std::error_code ec;
            std::filesystem::rename(LOG.path, std::filesystem::path(LOG.path) += ".old", ec);
        } else if (!LOG.file && core::file_size(LOG.path) > ROTATE_ABOVE) {
            std::error_code ec;
            std::filesystem::rename(LOG.path, std::filesystem::path(LOG.path) += ".old", ec);
        }
        if (!LOG.file && !LOG.open()) return;
        // One write per line, flushed at once, so readers never see half a line.
        if (std::fwrite(line.data(), 1, line.size(), LOG.file) != line.size() ||
            std::fflush(LOG.file) != 0) {
            LOG.close();  // reopened (and measured again) by the next line
            return;
        }
        LOG.size += static_cast<long long>(line.size());
    } catch (...) {
        // Logging never fails toward its caller.
    }
}

void push(std::string_view kind, std::string_view text, const Json& extra) {
    Json event = Json::object();
    event["id"] = core::quick_hex(4);
    event["t"] = core::now();
    event["kind"] = kind;
    event["text"] = text;
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) event[key] = value;
    {
        std::lock_guard lock(events_lock);
        EVENTS.push_back(event);
        while (EVENTS.size() > KEEP_EVENTS) EVENTS.pop_front();
    }
    Json fields = Json::object();
    // Not called kind, which would overwrite the "event" kind of the log record.
    fields["ev_kind"] = kind;
    fields["text"] = core::cut(text, 500);
    log("event", fields);

    std::shared_ptr<const std::vector<Hook>> hooks;
    {
        std::lock_guard lock(hooks_lock);
        // Hooks run after the lock is released, so a hook may itself call push or add_hook without
        // deadlock. One added meanwhile first runs at the next push.
        hooks = HOOKS;
    }
    for (const auto& hook : *hooks) {
        try {
            hook(event);
        } catch (const std::exception& e) {
            // Logged, not pushed: a push would run the failing hook again. The remaining hooks
            // still get the event.
            log("hook_error", Json{{"error", e.what()}});
        } catch (...) {
            log("hook_error", Json{{"error", "unknown error"}});
        }
    }
}

std::vector<Json> events_since(double since) {
    std::vector<Json> out;
    std::lock_guard lock(events_lock);
    // push reads t before taking the lock, so two threads can store events slightly out of time
    // order; the scan therefore does not stop early.
    for (const auto& e : EVENTS)
        if (e["t"].get<double>() > since) out.push_back(e);
    return out;
}

void forget_events() {
    std::lock_guard lock(events_lock);
    EVENTS.clear();
}

void add_hook(Hook hook) {
    std::lock_guard lock(hooks_lock);
    // The published list is never modified, as a push may still be walking it. Copying under the
    // lock keeps two callers from losing each other's hook.
    auto next = std::make_shared<std::vector<Hook>>(*HOOKS);
    next->push_back(std::move(hook));
    HOOKS = std::move(next);
}

std::string reminder(std::string_view text, const Json& minutes) {
    const auto m = to_minutes(minutes);
    if (!m) return "Tell me in how many minutes.";
    // Zero, negative and tiny values become 0.1 minutes, which is 6 seconds; 2.5 gives 150
    // seconds.
    const double seconds = std::max(*m, 0.1) * 60;
    // The entry owns its text, because the caller's view may be gone when the timer fires.
    const std::string what(text);
    // A timed entry, not a sleeping thread: any number of reminders share the one timer.
    core::background().at("reminder", seconds, [what] {
        push("reminder", what, Json{{"speak", true}});
    });
    return "Reminder set for " + core::local_time("%I:%M %p", core::now() + seconds) + ": " + what;
}

}  // namespace brain
