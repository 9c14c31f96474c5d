// The memory store: remembered facts, quick notes and the daily AI usage counters, in one
// SQLite file with one connection guarded by one lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace brain {

// Opens (creating when missing) the store and its tables. Throws core::SqliteError naming the
// file when it is not a database; nothing is written to such a file. The store open before is
// closed; swapped runs under the store's lock right after the swap, so no statement runs between.
void open_store(const std::filesystem::path& path, const std::function<void()>& swapped = {});

// A consistent copy of the live store into a new database file at path, made under the
// store's lock so no statement of this process runs half way through it.
void copy_store(const std::filesystem::path& path);
// The database file at path replaces the live store's content in one step, under the store's
// lock: a failure or a crash half way leaves the store as it was. each_step runs between the
// steps of the copy (tests stop there).
void replace_store(const std::filesystem::path& path, const std::function<void()>& each_step = {});

std::string remember(std::string_view fact);
// Removes every fact that contains text (SQL LIKE: ASCII case ignored, % and _ are
// wildcards). An empty text removes nothing.
std::string forget(std::string_view text);
std::vector<std::string> memories(int limit = 40);
std::string add_note(std::string_view text);
std::string list_notes(int n = 10);

// Adds a chat completion's usage object to today's counters (null: nothing).
void add_usage(const core::Json& usage);
void add_stt_seconds(double seconds);
void add_tts_chars(long long chars);
void add_rt_usd(double usd);

// {usd, inr, calls} for all time (empty period), "today" or "month".
core::Json cost(std::string_view period = {});

}  // namespace brain
