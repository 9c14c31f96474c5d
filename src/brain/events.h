// The event log (log.jsonl, one JSON object per line) and HUD events (the newest 100 kept in
// memory for the HUD's poll and handed to hooks), plus reminders (timed entries of the process's
// scheduler).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace brain {

using core::Json;

// Points the log at a file and clears the events and hooks.
void init_events(const std::filesystem::path& log_path);

// Appends {at, kind, fields...}, cut to 6000 characters. Never throws; a record that cannot be
// written is lost.
void log(std::string_view kind, const Json& fields = Json::object());

// Creates a HUD event {id, t, kind, text, extra...}, keeps it, logs it and runs the hooks.
void push(std::string_view kind, std::string_view text, const Json& extra = Json::object());

// Kept events whose t is greater than since, oldest first.
std::vector<Json> events_since(double since);
// Drops every kept event (the account changed: its notices and answers are not the next one's).
void forget_events();

using Hook = std::function<void(const Json& event)>;
void add_hook(Hook hook);

// Schedules a spoken reminder (a HUD event) after that many minutes; minutes may be a number or
// numeric text. Answers the text for the model.
std::string reminder(std::string_view text, const Json& minutes);

}  // namespace brain
