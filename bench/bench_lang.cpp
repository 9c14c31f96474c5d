// norm runs on every user utterance that might name a language, so a typical spoken sentence
// must stay cheap. Both sentences are 200 characters of Roman Hindi.
#include <benchmark/benchmark.h>

#include <string>

#include "tamvo_lang/lang.h"

namespace {

// No language name anywhere: every alias is tried and fails.
const std::string NO_LANGUAGE =
    "Kal subah mujhe yaad dilana ki doctor ke paas jaana hai, phir bazaar se doodh, sabzi aur "
    "dawai lani hai; shaam ko bachchon ke school ki meeting bhi hai, uske baad mummy ko phone "
    "karna aur bill bharna.";

// The language name comes near the end.
const std::string LANGUAGE_NEAR_END =
    "Kal subah mujhe yaad dilana ki doctor ke paas jaana hai, phir bazaar se doodh aur sabzi lani "
    "hai; shaam ko school ki meeting ke baad mummy ko phone karna, aur ab se mujhse sirf Tamil "
    "mein baat karo ji";

void BM_NormNoLanguage(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tamvo_lang::norm(NO_LANGUAGE));
}
BENCHMARK(BM_NormNoLanguage);

void BM_NormLanguageNearEnd(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tamvo_lang::norm(LANGUAGE_NEAR_END));
}
BENCHMARK(BM_NormLanguageNearEnd);

}  // namespace
