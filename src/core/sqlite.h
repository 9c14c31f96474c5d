// A thin SQLite wrapper: one connection, prepared statements with bound parameters only.
// Every error becomes a SqliteError carrying SQLite's own message.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace core {

struct SqliteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;

    // Parameters are numbered from 1.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, long long value);
    Statement& bind(int index, double value);
    Statement& bind(int index, int value) { return bind(index, static_cast<long long>(value)); }

    // Runs to the next row: true while a row is there, false when done.
    bool step();
    // Runs a statement that yields no rows.
    void run();

    std::string text(int column) const;
    long long integer(int column) const;
    double real(int column) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
  public:
    // Opens (or creates) the file and checks that it really is an SQLite database.
    explicit Database(const std::filesystem::path& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(std::string_view sql);
    Statement prepare(std::string_view sql) { return Statement(db_, sql); }
    // Rows changed by the last INSERT, UPDATE or DELETE.
    long long changes() const;

    // Online backup: a consistent copy of this database into a new file at path, made while
    // the database stays in use. Waits (up to 30 scaled seconds) for another connection's write
    // to finish rather than fail at once.
    void backup_to(const std::filesystem::path& path);
    // Online backup the other way: the database file at path replaces this one's content in one
    // transaction, so a crash half way leaves this database as it was. each_step runs between
    // the steps of the copy (tests stop the process there).
    void replace_from(const std::filesystem::path& path,
                      const std::function<void()>& each_step = {});

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace core
