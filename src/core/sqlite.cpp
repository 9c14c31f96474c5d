/*
 * Wraps SQLite's C handles in objects that free them and turns error codes into exceptions. A
 * Database owns one connection and lends its handle to the Statements it prepares, so these must
 * be destroyed first: sqlite3_close refuses to close a connection that still has unfinalized
 * statements. A Statement is bound, then stepped, then read column by column. Both backup
 * directions open the other file as a short-lived second connection and share one page-copying
 * loop.
 */
#include "core/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "core/clock.h"
#include "core/files.h"

namespace core {
namespace {

// Call it right after the failing call, since sqlite3_errmsg describes the connection's latest
// one. db is null when SQLite could not even allocate the connection.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw SqliteError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

constexpr double BUSY_WAIT_S = 30;
// The source is unlocked between steps, so a small step lets other connections write during a
// copy. With 4096-byte pages one step moves 256 KiB.
constexpr int PAGES_PER_STEP = 64;

// Copies every page of src into dest; a busy database is waited for. each_step runs after each
// step that left pages to copy.
void copy_pages(sqlite3* dest, sqlite3* src, const std::function<void()>& each_step) {
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", src, "main");
    // SQLite records a failure to start on the destination connection, hence dest here.
    if (!backup) fail(dest, "cannot start the copy");
    // Set once for the whole copy: progress between two busy spells does not extend it.
    const double deadline = now() + scaled(BUSY_WAIT_S);
    int rc;
    while (true) {
        rc = sqlite3_backup_step(backup, PAGES_PER_STEP);
        if (rc == SQLITE_OK) {
            if (each_step) each_step();
            continue;
        }
        // A stop asked of the background thread ends the wait (and the copy) at once.
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && now() < deadline && sleep_for(0.02))
            continue;
        // Reached when the copy is done, on a real error, at the deadline or on a stop; rc tells
        // success from the rest.
        break;
    }
    // Must precede the throw: it frees the backup and rolls back a destination left half written.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throw SqliteError(std::string("copy failed: ") + sqlite3_errstr(rc));
}

// Closes the connection on every way out, exceptions included.
struct Opened {
    sqlite3* db = nullptr;
    ~Opened() { sqlite3_close(db); }
};

// Fills the caller's object because a failed open can still leave a handle to close; its message
// is read before unwinding closes it.
void open_plain(Opened& o, const std::filesystem::path& path, int flags) {
    if (sqlite3_open_v2(utf8_of_path(path).c_str(), &o.db, flags, nullptr) != SQLITE_OK)
        fail(o.db, "cannot open " + utf8_of_path(path));
}

}  // namespace

// Compiles only the first statement in sql. On failure SQLite leaves stmt_ null, so the throw
// leaks nothing although the destructor will not run.
Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK)
        fail(db, "cannot prepare statement");
}

// The source keeps a null statement, which sqlite3_finalize ignores.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before step(). There is no
// reset here, so bind everything before the first step.
Statement& Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        fail(db_, "cannot bind text");
    return *this;
}

Statement& Statement::bind(int index, long long value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "cannot bind integer");
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db_, "cannot bind number");
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "statement failed");
}

void Statement::run() {
    while (step()) {
    }
}

std::string Statement::text(int column) const {
    // Order matters: sqlite3_column_text may convert the value, and only then does
    // sqlite3_column_bytes give the length of that text. A NULL column reads as "".
    const auto* p = sqlite3_column_text(stmt_, column);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

long long Statement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}
double Statement::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

Database::Database(const std::filesystem::path& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(utf8_of_path(path).c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // Copied before the close, which frees SQLite's own message. The destructor does not run
        // when a constructor throws, so the handle is closed by hand.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw SqliteError("cannot open " + utf8_of_path(path) + ": " + msg);
    }
    // SQLite reads the header lazily; touch the schema now so that a file that is not a
    // database is refused here, before anything could write to it.
    char* err = nullptr;
    if (sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &err) !=
        SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        sqlite3_close(db_);
        throw SqliteError(utf8_of_path(path) + " is not a usable database: " + msg);
    }
}

Database::~Database() {
    sqlite3_close(db_);
}

// May hold several statements separated by semicolons; outside a transaction, those before a
// failing one stay in effect.
void Database::exec(std::string_view sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw SqliteError("statement failed: " + msg);
    }
}

long long Database::changes() const {
    return sqlite3_changes64(db_);
}

void Database::backup_to(const std::filesystem::path& path) {
    Opened copy;
    open_plain(copy, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    copy_pages(copy.db, db_, {});
}

void Database::replace_from(const std::filesystem::path& path,
                            const std::function<void()>& each_step) {
    Opened source;
    // Without the create flag a missing file is an error, not a new empty database that would then
    // replace this one.
    open_plain(source, path, SQLITE_OPEN_READONLY);
    // A file that is not a database is refused before a page of this one changes.
    if (sqlite3_exec(source.db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        fail(source.db, utf8_of_path(path) + " is not a usable database");
    copy_pages(db_, source.db, each_step);
}

}  // namespace core
