// The vault's costs. Goals: seal of a 50 MB memory database under 1 s with under 120 MB peak
// resident memory for the whole process (the database itself included); one Recovery PIN
// derivation at the format's cost, to set beside Python's hashlib.scrypt with the same
// parameters (bench/scrypt_reference.py).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>

#include "core/files.h"
#include "core/random.h"
#include "core/sqlite.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;

// A memory database of about 50 MB: remembered facts and notes in everyday words, which is
// what makes a real one compress as it does.
const std::string& database_50mb() {
    static const std::string bytes = [] {
        const fs::path path =
            fs::temp_directory_path() / ("bench-vault-" + core::token_hex(6) + ".db");
        {
            core::Database db(path);
            db.exec("CREATE TABLE memory(id INTEGER PRIMARY KEY, fact TEXT, at TEXT); BEGIN;");
            const char* words[] = {
                "Ravi",     "likes",  "masala", "chai",        "meeting", "Tuesday", "mother",
                "birthday", "March",  "doctor", "appointment", "call",    "the",     "bank",
                "about",    "loan",   "Priya",  "school",      "fees",    "due",     "Jaipur",
                "train",    "ticket", "book",   "remember",    "to",      "buy",     "medicine",
                "for",      "father", "at",     "evening",     "office"};
            std::mt19937 rng(7);
            while (core::file_size(path) < 50'000'000) {
                for (int j = 0; j < 1000; ++j) {
                    std::string fact;
                    for (int w = 0; w < 60; ++w) fact += std::string(words[rng() % 33]) + " ";
                    db.prepare("INSERT INTO memory(fact, at) VALUES(?, ?)")
                        .bind(1, fact)
                        .bind(2, "2026-03-" + std::to_string(1 + rng() % 28))
                        .run();
                }
                db.exec("COMMIT; BEGIN;");
            }
            db.exec("COMMIT;");
        }
        std::string out = *core::read_file(path);
        fs::remove(path);
        return out;
    }();
    return bytes;
}

const std::string KEY = core::random_bytes(32);

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_seal_50mb(benchmark::State& state) {
    const std::string& plain = database_50mb();
    size_t sealed = 0;
    for (auto _ : state) sealed = vault::seal(KEY, plain).size();
    state.counters["plain_mb"] = static_cast<double>(plain.size()) / 1e6;
    state.counters["sealed_mb"] = static_cast<double>(sealed) / 1e6;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_seal_50mb)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_unseal_50mb(benchmark::State& state) {
    const std::string sealed = vault::seal(KEY, database_50mb());
    for (auto _ : state) benchmark::DoNotOptimize(vault::unseal(KEY, sealed).size());
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_unseal_50mb)->Unit(benchmark::kMillisecond)->Iterations(3);

// One derivation (N 32768, r 8, p 1) and one AES-GCM of 32 bytes: the whole of a key wrap.
void BM_wrap_key_scrypt(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vault::wrap_key(KEY, "48291730"));
}
BENCHMARK(BM_wrap_key_scrypt)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
