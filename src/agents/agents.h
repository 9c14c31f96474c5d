// The team of four background agents: a researcher, a writer, a planner and a file clerk. The
// conversation hands one a task (delegate); the agent works on a thread of its own with its own
// few tools, saves its result as a Markdown file under the outputs folder and announces it as
// an `agent` HUD event. The HUD reads the team's records; every read and change of them happens
// under one lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace agents {

struct Agent {
    std::string_view key, name, role, color, brief;
};

// atlas, nova, orion, echo, in team order.
extern const Agent AGENTS[4];

// One agent's record, in memory only.
struct State {
    std::string status = "idle";  // idle, working, done, error
    std::string task;
    std::vector<std::string> log;
    std::string result;
    std::string file;
    double started = 0;
    double done = 0;
};

// Ends every run (waiting for it), forgets every record and binds delegate, agent_result and
// team_status into the tool registry. Runs after brain::init_tools, and again for a fresh world.
void init_agents();

// Asks every run to end after its current step and waits for it. A run still busy after
// `within` real seconds stays owned (the next call or init_agents waits again); false then.
bool stop_agents(double within);
// Waits up to `within` real seconds for every run to end on its own; false when one is still
// going. Tests drain the team with it.
bool wait_agents(double within);

std::string delegate(std::string_view agent, std::string_view task);
std::string agent_result(std::string_view agent, const core::Json& part);
std::string team_status();

// Writes the result file of a finished task and returns its path; throws when it cannot.
std::filesystem::path _save_output(std::string_view agent, std::string_view task,
                                   std::string_view result);

// The file name part that stands for a task: a-z, 0-9 and single dashes, at most 40
// characters, "task" when nothing is left. It never names a folder.
std::string slug(std::string_view task);
// " Today is Monday 07 December 2026, 09:05 PM." for that local time.
std::string date_line(double epoch_seconds);

// A copy of the agent's record; nullopt for a key that names no agent of the team.
std::optional<State> state(std::string_view agent);

// The HUD's views: the live route's row per agent, the output route's record of one agent
// (null for a key that names no agent), and the clear route.
core::Json live_rows();
core::Json output(std::string_view agent);
void clear(std::string_view agent);
// Where an agent's results are saved; empty for a key that names no agent.
std::filesystem::path folder(std::string_view agent);

}  // namespace agents
