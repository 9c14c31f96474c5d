// The book search over 20,000 passages: the first load (goal under 300 ms) and each query after
// it (goal under 2 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "brain/book.h"
#include "core/json.h"
#include "core/random.h"

namespace {

namespace fs = std::filesystem;

// The list holds 18 words, and the modulo in Folder's passage loop is written as that number, so
// the two must change together.
const char* const WORDS[] = {"water",  "fire",   "earth",  "metal",    "wood",   "moolank",
                             "number", "remedy", "saturn", "balance",  "grid",   "missing",
                             "excess", "money",  "health", "marriage", "family", "career"};

struct Folder {
    fs::path root = fs::temp_directory_path() / ("tamvo-bench-book-" + core::token_hex(4));
    Folder() {
        fs::create_directories(root);
        core::Json chunks = core::Json::array();
        for (int i = 0; i < 20'000; ++i) {
            std::string text;
            // Steps of 13 share no factor with 18, so the 40 words of a passage run through the
            // whole list twice and four words more: every passage holds "water" and "remedy". For
            // i = 1 the text starts with index 7, "remedy", then 20 % 18 = 2, "earth".
            for (int w = 0; w < 40; ++w) text += std::string(WORDS[(i * 7 + w * 13) % 18]) + " ";
            // Four passages share a page and 100 pages a chapter: the last, i = 19,999, lands on
            // page 4999 of chapter 49. The word pattern repeats every 18 passages, so the number
            // at the end keeps the texts distinct.
            chunks.push_back({{"page", i / 4},
                              {"chapter", i / 400},
                              {"title", "Part"},
                              {"text", text + std::to_string(i)}});
        }
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the search is pointed at its folder.
        std::ofstream(root / "big_chunks.json") << core::dump(core::Json{{"chunks", chunks}});
        brain::set_knowledge_folder(root);
    }
    ~Folder() {
        brain::set_knowledge_folder({});
        fs::remove_all(root);
    }
};

void BM_book_load(benchmark::State& state) {
    Folder folder;
    for (auto _ : state) {
        brain::set_knowledge_folder(folder.root);  // forgets the loaded book
        benchmark::DoNotOptimize(brain::search_book("water remedy"));
    }
}
BENCHMARK(BM_book_load)->Unit(benchmark::kMillisecond);

void BM_book_query(benchmark::State& state) {
    Folder folder;
    // Loads the book before the clock starts, leaving only the queries in the timed loop.
    brain::search_book("water");
    for (auto _ : state) benchmark::DoNotOptimize(brain::search_book("shani ka upay paisa", 5));
}
BENCHMARK(BM_book_query)->Unit(benchmark::kMicrosecond);

}  // namespace
