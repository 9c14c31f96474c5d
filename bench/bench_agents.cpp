// The agents' part of the HUD's live route: four agents at work, each with about 200 log lines,
// read under the agents lock and written as JSON, as every poll of an open HUD does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "agents/agents.h"
#include "brain/ai.h"
#include "brain/config.h"
#include "brain/tools.h"
#include "core/hosts.h"
#include "core/random.h"
#include "sim/sim.h"

namespace {

namespace fs = std::filesystem;
using core::Json;

// Each agent's first answer asks for 199 tools it does not have, then for the team's tools that
// are held here until the benchmark ends: every agent stays at work with its long log.
struct BusyTeam {
    fs::path root = fs::temp_directory_path() / ("tamvo-bench-" + core::token_hex(4));
    sim::Simulator sim;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    BusyTeam() {
        for (const auto& h : core::outside_hosts())
            if (h.key != "tunnel_domain") setenv(std::string(h.env).c_str(), sim.url().c_str(), 1);
        setenv("TAMVO_DATA", (root / "data").c_str(), 1);
        brain::init_core();
        brain::init_tools();
        brain::set_ai_key("bench-token");
        agents::init_agents();
        for (const char* held : {"web_search", "reminder", "find_files"})
            brain::bind_tool(held, [f = released](const Json&) {
                f.wait();
                return std::string("ok");
            });
        Json calls = Json::array();
        for (int i = 0; i < 199; ++i)
            calls.push_back(
                {{"id", "c" + std::to_string(i)},
                 {"type", "function"},
                 {"function", {{"name", "open_app"}, {"arguments", R"({"name": "notepad"})"}}}});
        for (const char* held : {"web_search", "reminder", "find_files"})
            calls.push_back({{"id", held},
                             {"type", "function"},
                             {"function", {{"name", held}, {"arguments", R"({"query": "x"})"}}}});
        for (int i = 0; i < 4; ++i)
            sim.queue_chat_message(
                {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}});
        for (const char* key : {"atlas", "nova", "orion", "echo"})
            agents::delegate(key, "Benchmark task for " + std::string(key));
        for (int tries = 0; tries < 3000 && !all_long(); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~BusyTeam() {
        release.set_value();
        agents::stop_agents(60);
        fs::remove_all(root);
    }
    static bool all_long() {
        for (const char* key : {"atlas", "nova", "orion", "echo"})
            if (agents::output(key)["log"].size() < 200) return false;
        return true;
    }
};

void BM_live_agents_four_working(benchmark::State& state) {
    BusyTeam team;
    if (!BusyTeam::all_long()) return state.SkipWithError("the agents did not reach 200 log lines");
    for (auto _ : state) {
        const std::string wire = core::dump(Json{{"agents", agents::live_rows()}});
        benchmark::DoNotOptimize(wire.data());
    }
}
BENCHMARK(BM_live_agents_four_working)->Unit(benchmark::kMicrosecond);

}  // namespace
