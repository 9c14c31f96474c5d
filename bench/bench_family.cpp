// The family block built into every system prompt, served from its cache (goal: under 20 µs),
// and picking one of 50 members by a spoken name (goal: under 50 µs).
#include <benchmark/benchmark.h>

#include "bench_world.h"
#include "family/family.h"

namespace {

struct World : bench::SignedIn {
    World() { family::init_family(); }
};

void BM_family_context_cached(benchmark::State& state) {
    World world;
    const std::string first = family::family_context();  // builds, and gives today's briefing
    const size_t asked = world.sim.requests("family").size();
    for (auto _ : state) benchmark::DoNotOptimize(family::family_context());
    if (world.sim.requests("family").size() != asked) state.SkipWithError("the cache was missed");
    if (first.find("FAMILY CHARTS") == std::string::npos) state.SkipWithError("no family block");
}
BENCHMARK(BM_family_context_cached)->Unit(benchmark::kMicrosecond);

// Fifty relatives with common Indian names; the spoken name is misheard and carries a surname.
family::Members fifty_members() {
    const char* first[] = {"Aarav", "Vivaan",  "Aditya", "Vihaan", "Arjun", "Sai",    "Reyansh",
                           "Ayaan", "Krishna", "Ishaan", "Ananya", "Diya",  "Aadhya", "Saanvi",
                           "Myra",  "Pari",    "Anika",  "Navya",  "Riya",  "Kiara",  "Meera"};
    const char* last[] = {"Sharma", "Verma", "Gupta", "Khandelwal", "Agarwal", "Mehta", "Joshi"};
    const char* relation[] = {"son", "daughter", "brother", "sister", "cousin", "other"};
    family::Members members;
    for (int i = 0; i < 50; ++i) {
        family::Member m;
        m.id = 1000 + i;
        m.name = std::string(first[i % 21]) + " " + last[(i + i / 21) % 7];
        m.relation = relation[i % 6];
        members.push_back(std::move(m));
    }
    return members;
}

void BM_best_of_50(benchmark::State& state) {
    const family::Members members = fifty_members();
    for (auto _ : state) benchmark::DoNotOptimize(family::_best("Aaditya Guptaa", members));
    if (!family::_best("Aaditya Guptaa", members)) state.SkipWithError("nobody was picked");
}
BENCHMARK(BM_best_of_50)->Unit(benchmark::kMicrosecond);

void BM_named_in_50(benchmark::State& state) {
    const family::Members members = fifty_members();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            family::_named_in("kya Saanvi Sharma ki padhai achhi rahegi", members));
}
BENCHMARK(BM_named_in_50)->Unit(benchmark::kMicrosecond);

}  // namespace
