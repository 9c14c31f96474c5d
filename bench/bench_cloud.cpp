// The account gate asked before every turn (goal: under 5 µs when everything is fresh) and the
// metering queue fed after every AI answer (goal: 100,000 items in under 100 ms).
#include <benchmark/benchmark.h>

#include "bench_world.h"
#include "tamvo_cloud/gateway.h"
#include "tamvo_cloud/integration.h"

namespace {

using core::Json;

// Signed in with the gateway on and the AI status fresh.
struct World : bench::SignedIn {
    World() {
        tamvo_cloud::proxy_sync();
        tamvo_cloud::ai_block_reason();  // reads the AI status once
    }
};

void BM_ai_block_reason(benchmark::State& state) {
    World world;
    for (auto _ : state) benchmark::DoNotOptimize(tamvo_cloud::ai_block_reason());
    if (world.sim.requests("ai_status").size() != 1) state.SkipWithError("the gate went out");
}
BENCHMARK(BM_ai_block_reason)->Unit(benchmark::kMicrosecond);

void BM_meter_100k(benchmark::State& state) {
    World world;
    world.sim.accounts().set_gateway({{"proxy", false}});
    tamvo_cloud::proxy_sync();  // chat items are queued only while the gateway is off
    const Json usage = Json::parse(R"({"prompt_tokens": 5200, "completion_tokens": 40,
        "prompt_tokens_details": {"cached_tokens": 4096}})");
    for (auto _ : state) {
        for (int i = 0; i < 100'000; ++i) tamvo_cloud::meter("chat", "gpt-5.6-luna", usage);
    }
    if (tamvo_cloud::metering_queue().size() != 3000) state.SkipWithError("nothing was queued");
}
BENCHMARK(BM_meter_100k)->Unit(benchmark::kMillisecond);

}  // namespace
