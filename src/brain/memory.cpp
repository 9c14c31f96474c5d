/*
 * Stores facts, notes and per-day usage sums through one SQLite connection and prices the sums on
 * request. open_store has to run first, and it is also how a profile switch exchanges the
 * connection. After that, statements run under db_lock on the connection that db() hands out, and
 * db() throws for work bound to a profile that is no longer current. The counters go through
 * add_daily, which drops such work silently instead.
 */
#include "brain/memory.h"

#include <cmath>
#include <memory>
#include <mutex>

#include "brain/config.h"
#include "brain/profile.h"
#include "core/clock.h"
#include "core/sqlite.h"
#include "core/text.h"

namespace brain {
namespace {

// use_profile takes its profile_lock first and this one second. Code holding db_lock must
// therefore not call profile_name() or profile(), which would take them the other way round and
// could deadlock; stale_work() reads only an atomic. The mutex is not recursive either.
std::mutex db_lock;  // guards every statement on the one connection
std::unique_ptr<core::Database> DB;

// Under db_lock. Work begun for a profile switched away from reads and writes nothing here.
core::Database& db() {
    // The epoch moves inside the swapped callback of open_store, under db_lock, so this answer
    // holds until the caller releases the lock. A thread with no ProfileWork bound is never stale.
    if (stale_work()) throw ProfileChanged();
    if (!DB) throw core::SqliteError("the memory store is not open");
    return *DB;
}

// Adds to today's row of a daily table, creating it on the day's first use.
template <typename... Values>
void add_daily(std::string_view sql, Values... values) {
    std::lock_guard lock(db_lock);
    // Usage of work for a profile switched away from is counted nowhere.
    if (stale_work()) return;
    auto st = db().prepare(sql);
    // The day is always the first placeholder; the values follow from 2 in argument order, which
    // the comma fold keeps. Each sql passed in has to list its columns that way.
    st.bind(1, core::today());
    int i = 2;
    (st.bind(i++, values), ...);
    st.run();
}

// round_to(0.00616, 4) scales to 61.6, rounds to 62 and gives 0.0062.
double round_to(double v, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::nearbyint(v * scale) / scale;
}

// One transaction: a new store costs one journal cycle instead of six.
constexpr const char* SCHEMA =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS memory(id INTEGER PRIMARY KEY, fact TEXT, at TEXT);"
    "CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, text TEXT, at TEXT);"
    "CREATE TABLE IF NOT EXISTS usage(day TEXT PRIMARY KEY, tin INTEGER, tcached INTEGER,"
    " tout INTEGER, calls INTEGER);"
    "CREATE TABLE IF NOT EXISTS stt(day TEXT PRIMARY KEY, sec REAL);"
    "CREATE TABLE IF NOT EXISTS tts(day TEXT PRIMARY KEY, chars INTEGER);"
    "CREATE TABLE IF NOT EXISTS rt(day TEXT PRIMARY KEY, usd REAL);"
    "COMMIT;";

}  // namespace

void open_store(const std::filesystem::path& path, const std::function<void()>& swapped) {
    // Opened and given its tables before the lock is taken: a failure throws while the old store
    // is still in place.
    auto opened = std::make_unique<core::Database>(path);
    // IF NOT EXISTS leaves existing tables as they are, so a column added to SCHEMA would not
    // reach a store that already has the table.
    opened->exec(SCHEMA);
    // Declared outside the locked block, so the old connection is closed after the lock is
    // released.
    std::unique_ptr<core::Database> closing;
    {
        std::lock_guard lock(db_lock);
        closing = std::move(DB);
        DB = std::move(opened);
        // use_profile sets the name, folder and epoch here, so a statement meets either the old
        // store with the old epoch or the new store with the new one. The callback must not call
        // back into this store.
        if (swapped) swapped();
    }
}

void copy_store(const std::filesystem::path& path) {
    std::lock_guard lock(db_lock);
    db().backup_to(path);
}

void replace_store(const std::filesystem::path& path, const std::function<void()>& each_step) {
    std::lock_guard lock(db_lock);
    // each_step runs with db_lock held, so it must not use the functions of this store.
    db().replace_from(path, each_step);
    // A database from another PC may predate a table this one uses.
    db().exec(SCHEMA);
}

std::string remember(std::string_view fact) {
    const std::string text = core::trim(fact);
    if (text.empty()) return "Nothing to remember.";
    std::lock_guard lock(db_lock);
    db().prepare("INSERT INTO memory(fact, at) VALUES(?, ?)")
        .bind(1, core::cut(text, 500))
        .bind(2, core::local_time("%Y-%m-%dT%H:%M"))
        .run();
    return "Noted. I will remember that.";
}

std::string forget(std::string_view text) {
    // An empty pattern would match every fact: nobody asking to forget "" means "everything".
    if (core::trim(text).empty()) return "Tell me what to forget.";
    long long n;
    {
        std::lock_guard lock(db_lock);
        db().prepare("DELETE FROM memory WHERE fact LIKE ?")
            .bind(1, "%" + std::string(text) + "%")
            .run();
        // changes() tells about the latest statement on the connection, so it is read before the
        // lock lets another thread run one.
        n = db().changes();
    }
    if (n == 0) return "Nothing like that in memory.";
    return "Forgot " + std::to_string(n) + " item(s).";
}

std::vector<std::string> memories(int limit) {
    std::vector<std::string> out;
    std::lock_guard lock(db_lock);
    // Newest first, as ids grow with each insert. The statement is declared after the lock and so
    // is destroyed before the lock is released.
    auto st = db().prepare("SELECT fact FROM memory ORDER BY id DESC LIMIT ?");
    st.bind(1, limit);
    while (st.step()) out.push_back(st.text(0));
    return out;
}

std::string add_note(std::string_view text) {
    std::lock_guard lock(db_lock);
    db().prepare("INSERT INTO notes(text, at) VALUES(?, ?)")
        .bind(1, core::cut(text, 1000))
        .bind(2, core::local_time("%d %b %Y %H:%M"))
        .run();
    return "Note saved.";
}

std::string list_notes(int n) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(db_lock);
        auto st = db().prepare("SELECT at, text FROM notes ORDER BY id DESC LIMIT ?");
        st.bind(1, n);
        while (st.step()) lines.push_back("- [" + st.text(0) + "] " + st.text(1));
    }
    if (lines.empty()) return "No notes yet.";
    return core::join(lines, "\n");
}

void add_usage(const core::Json& usage) {
    if (!usage.is_object()) return;
    const long long cached =
        core::get_int(core::get_obj(usage, "prompt_tokens_details"), "cached_tokens").value_or(0);
    const long long prompt = core::get_int(usage, "prompt_tokens").value_or(0);
    const long long out = core::get_int(usage, "completion_tokens").value_or(0);
    // The prompt count includes the cached tokens, so they are split: 1200 prompt tokens with 200
    // cached add 1000 to tin and 200 to tcached. The call is counted even when the object holds no
    // numbers.
    add_daily(
        "INSERT INTO usage(day, tin, tcached, tout, calls) VALUES(?, ?, ?, ?, 1) "
        "ON CONFLICT(day) DO UPDATE SET tin = tin + excluded.tin, "
        "tcached = tcached + excluded.tcached, tout = tout + excluded.tout, calls = calls + 1",
        prompt - cached, cached, out);
}

void add_stt_seconds(double seconds) {
    add_daily(
        "INSERT INTO stt(day, sec) VALUES(?, ?) "
        "ON CONFLICT(day) DO UPDATE SET sec = sec + excluded.sec",
        seconds);
}

void add_tts_chars(long long chars) {
    add_daily(
        "INSERT INTO tts(day, chars) VALUES(?, ?) "
        "ON CONFLICT(day) DO UPDATE SET chars = chars + excluded.chars",
        chars);
}

void add_rt_usd(double usd) {
    // Stored as money already priced by the caller, unlike the other counters, which cost() prices
    // when asked. A later price change therefore does not alter these rows.
    add_daily(
        "INSERT INTO rt(day, usd) VALUES(?, ?) "
        "ON CONFLICT(day) DO UPDATE SET usd = usd + excluded.usd",
        usd);
}

core::Json cost(std::string_view period) {
    // All rows, today's row, or this month's rows; the pattern is bound, never spliced.
    std::string where;
    std::string pattern;
    // Any other period text, not just the empty one, selects all rows.
    if (period == "today") {
        where = " WHERE day = ?";
        pattern = core::today();
    } else if (period == "month") {
        where = " WHERE day LIKE ?";
        // 2025-03-09 gives the pattern 2025-03%.
        pattern = core::today().substr(0, 7) + "%";
    }
    // Calls db(), so it may be used only with db_lock held. One filter fits all four tables
    // because each has a day column.
    auto query = [&](const std::string& sql) {
        auto st = db().prepare(sql + where);
        if (!pattern.empty()) st.bind(1, pattern);
        return st;
    };
    double tin = 0, tcached = 0, tout = 0, sec = 0, chars = 0, rt = 0;
    long long calls = 0;
    {
        std::lock_guard lock(db_lock);
        // SUM over no rows is NULL; COALESCE makes it 0.
        auto u = query(
            "SELECT COALESCE(SUM(tin),0), COALESCE(SUM(tcached),0), "
            "COALESCE(SUM(tout),0), COALESCE(SUM(calls),0) FROM usage");
        if (u.step()) tin = u.real(0), tcached = u.real(1), tout = u.real(2), calls = u.integer(3);
        auto s = query("SELECT COALESCE(SUM(sec),0) FROM stt");
        if (s.step()) sec = s.real(0);
        auto t = query("SELECT COALESCE(SUM(chars),0) FROM tts");
        if (t.step()) chars = t.real(0);
    }
    {
        std::lock_guard lock(db_lock);
        auto r = query("SELECT COALESCE(SUM(usd),0) FROM rt");
        if (r.step()) rt = r.real(0);
    }
    // Tokens are priced per million, the rest per minute, with 900 characters taken as one minute
    // of speech. At the default prices 90 seconds heard cost 1.5 * 0.003 = 0.0045 and 1800
    // characters spoken 2 * 0.015 = 0.03.
    const double usd = (tin * CFG.num("price_in", 0) + tcached * CFG.num("price_cached", 0) +
                        tout * CFG.num("price_out", 0)) /
                           1'000'000 +
                       sec / 60 * CFG.num("price_stt_min", 0.003) +
                       chars / 900 * CFG.num("price_tts_min", 0.015) + rt;
    core::Json out = core::Json::object();
    out["usd"] = round_to(usd, 4);
    // Converted from the unrounded dollars, so the first rounding does not carry over.
    out["inr"] = round_to(usd * CFG.num("usd_inr", 0), 2);
    out["calls"] = calls;
    return out;
}

}  // namespace brain
