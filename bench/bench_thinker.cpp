// The evidence index is built once per member and data version; retrieval and verification run
// for every family question. Goals on this machine: building over 5,000 items under 15 ms, one
// retrieval under 1 ms, verifying 10 points against items of 1,500 characters under 100 µs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "thinker/index.h"
#include "thinker/verify.h"

namespace {

using thinker::Item;

const std::vector<std::string> WORDS = {
    "saturn",     "jupiter",  "career",  "income", "marriage", "health",    "property", "dasha",
    "antardasha", "transit",  "remedy",  "mantra", "gemstone", "rudraksha", "element",  "axis",
    "family",     "business", "partner", "travel", "children", "education", "mobile",   "lagna",
    "house",      "strength", "period",  "window", "delay",    "growth",    "caution",  "effort"};

// A readable engine-like sentence run of about n characters, different per seed.
std::string prose(size_t seed, size_t n) {
    std::string out;
    size_t x = seed * 2654435761u + 12345;
    while (out.size() < n) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        out += WORDS[(x >> 33) % WORDS.size()];
        out += (x >> 20) % 9 == 0 ? ". " : " ";
    }
    return out.substr(0, n);
}

// 5,000 items: a card of 46, calendar windows, and readings of every kind.
std::vector<Item> evidence(size_t n, size_t text_chars) {
    const char* const kinds[] = {"career.path_analysis",
                                 "financial_status",
                                 "health_risks",
                                 "dasha_narrative.by_planet",
                                 "timeline.ad",
                                 "timeline.md",
                                 "month_guide",
                                 "remedy_card.mantra",
                                 "vedic.kundli_predictions"};
    std::vector<Item> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Item item;
        item.id = std::string(kinds[i % 9]) + "." + std::to_string(i);
        item.section = kinds[i % 9];
        item.text = prose(i, text_chars);
        item.ctx = "planet=Saturn; period=2026-11-25 to 2028-01-04";
        const int year = 2020 + static_cast<int>(i % 15);
        item.from = std::to_string(year) + "-01-01";
        item.to = std::to_string(year + 1) + "-06-30";
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<Item> card() {
    std::vector<Item> out;
    for (size_t i = 0; i < 46; ++i) {
        Item item;
        item.id = "card.fact" + std::to_string(i);
        item.section = "Chart card";
        item.text = "fact " + std::to_string(i) + ": " + prose(i + 9000, 60);
        out.push_back(std::move(item));
    }
    return out;
}

void BM_IndexBuild5000(benchmark::State& state) {
    const std::vector<Item> ev = evidence(5000, 300);
    const std::vector<Item> c = card();
    for (auto _ : state) {
        // The account's items come as a fresh list that the index takes over.
        state.PauseTiming();
        std::vector<Item> fresh = ev;
        state.ResumeTiming();
        thinker::Index index(std::move(fresh), c);
        benchmark::DoNotOptimize(index.ev().data());
        state.PauseTiming();
        index = thinker::Index({});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IndexBuild5000)->Unit(benchmark::kMillisecond);

void BM_Retrieve5000(benchmark::State& state) {
    const thinker::Index index(evidence(5000, 300), card());
    const char* const questions[] = {
        "Shani ki antardasha kab khatam hogi aur career mein growth kab aayegi?",
        "Mera mobile number aur gaadi ka number kaisa hona chahiye?",
        "Paisa aur property ke liye 2027 kaisa rahega, koi upay batao",
    };
    size_t q = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.retrieve(questions[q++ % 3], 36, "2026-12-15"));
    }
}
BENCHMARK(BM_Retrieve5000)->Unit(benchmark::kMicrosecond);

void BM_Verify10Points(benchmark::State& state) {
    const thinker::Index index(evidence(20, 1500), {});
    std::vector<core::Json> points;
    for (size_t i = 0; i < 10; ++i) {
        const Item& a = index.ev()[i];
        const Item& b = index.ev()[i + 10];
        // A true quote from the middle of the first cited item.
        const std::string quote = a.text.substr(700, 120);
        points.push_back({{"say", "Saturn antardasha mein mehnat ka phal milega."},
                          {"ids", {a.id, b.id}},
                          {"quote", quote}});
    }
    for (auto _ : state) benchmark::DoNotOptimize(thinker::verify(points, index.by_id()));
}
BENCHMARK(BM_Verify10Points)->Unit(benchmark::kMicrosecond);

}  // namespace
