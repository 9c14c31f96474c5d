// Throughput of the paths every request and background loop goes through.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "brain/config.h"
#include "brain/events.h"
#include "core/random.h"

namespace {

namespace fs = std::filesystem;

// A fresh data folder for the run, removed afterwards.
struct World {
    // The random suffix gives each World its own folder, so a run does not start on the files of
    // another.
    fs::path root = fs::temp_directory_path() / ("tamvo-bench-" + core::token_hex(4));
    World() {
        setenv("TAMVO_DATA", (root / "data").c_str(), 1);
        brain::init_core();
    }
    ~World() { fs::remove_all(root); }
};

void BM_log(benchmark::State& state) {
    World world;
    // Built once before the loop, so the time measured is that of the log call and not of making
    // this object.
    const core::Json fields{{"tool", "remember"},
                            {"args", "{\"fact\":\"he likes tea\"}"},
                            {"result", "Noted. I will remember that."}};
    for (auto _ : state) brain::log("tool", fields);
    // One log call per iteration, so the items per second reported are log entries per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log);

void BM_push_one_hook(benchmark::State& state) {
    World world;
    long long seen = 0;
    // The hook only raises a counter, which keeps its own cost small beside that of push.
    brain::add_hook([&seen](const core::Json&) { ++seen; });
    for (auto _ : state) brain::push("wa", "New message from Asha: are you coming?");
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_push_one_hook);

}  // namespace
