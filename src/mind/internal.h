// What the mind's own files share and nobody else sees.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace mind {

// Takes the buttons off a phone message (nothing without one); a failure is logged, never thrown.
void done_with_buttons(std::optional<long long> msg);

// Where he scans WhatsApp's link code: "the Tamvo Chrome window", or, for a browser without a
// window, "the HUD's WhatsApp drafts panel" (which shows a picture of the page).
std::string_view link_place();

// Forget the watcher's state and read the seen map again; forget the brief day and the start.
void reset_watcher();
void reset_phone();
// The next look at the brief's schedule reads the day of the last brief from the file again.
void forget_brief_day();

// A small state file of the data folder as a JSON object: empty when missing; unreadable or
// not an object, empty with one `state_error` log line. Writing is whole and atomic; a failed
// write is logged the same way and otherwise ignored.
core::Json read_state(const std::filesystem::path& file);
void write_state(const std::filesystem::path& file, const core::Json& value);

}  // namespace mind
