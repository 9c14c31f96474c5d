// One text from the linked Telegram chat handled end to end against the simulator: the update
// read, the registered handler called (it does nothing), the reply sent with sendMessage and its
// answer read. Goal: under 1 ms of this thread's CPU time (the simulator's own work runs on its
// threads and is not counted).
#include <benchmark/benchmark.h>

#include "bench_world.h"
#include "telegram/telegram.h"

namespace {

using core::Json;

void BM_telegram_text_update(benchmark::State& state) {
    bench::SignedIn world;
    telegram::init_telegram();
    brain::CFG.set("tg_token", std::string(sim::TelegramBots::TOKEN));
    brain::CFG.set("tg_chat", 5551);
    telegram::set_handlers(
        {.text = [](const std::string& t) { return t; }, .voice = {}, .button = {}});
    const Json update = {{"update_id", 1},
                         {"message",
                          {{"message_id", 9},
                           {"chat", {{"id", 5551}, {"type", "private"}}},
                           {"text", "what is on today?"}}}};
    for (auto _ : state) telegram::_handle(update);
    if (world.sim.telegram().sent().size() != static_cast<size_t>(state.iterations()))
        state.SkipWithError("a reply was not sent");
}
BENCHMARK(BM_telegram_text_update)->Unit(benchmark::kMicrosecond);

}  // namespace
