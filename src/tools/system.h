// The PC's load, its volume and media keys, the workstation lock, typing into the window in
// front, and screen captures. The load is read on every host; the actions need Windows.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/pc.h"

namespace tools {

// {cpu, ram, ram_total, battery, charging, disk_free, disk_total}.
core::Json stats();
std::string system_status();
std::string volume(std::string_view action, long long steps = 5);
std::string media(std::string_view action);
std::string lock_pc();
std::string type_on_pc(std::string_view text);
// The path of a fresh screen.jpg at most max_w pixels wide; empty when none was made.
std::string capture(int max_w = 1600);
std::string screenshot();

// The answer of an action this PC cannot do ("Locking the PC"): it says so and claims nothing.
std::string not_available(std::string_view doing);

// The CPU use between two samples, in whole percent (halves to even); 0 when no time passed.
int cpu_percent(const platform::SystemTimes& before, const platform::SystemTimes& after);
// The status record as one sentence.
std::string status_sentence(const core::Json& stats);

}  // namespace tools
