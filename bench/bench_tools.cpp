// Reading a large web page for the model: fetch_page on a 2 MB article page (goal: under
// 20 ms), and the cleaning alone beside it. The fetch's CPU time is this program's part; its wall
// time also holds the simulator compressing the 2 MB answer anew for every request.
// Finding a file by name words in a home of 100,000 files, warm cache (goal: under 1 s).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/random.h"
#include "sim/sim.h"
#include "tools/files.h"
#include "tools/html.h"
#include "tools/web.h"

namespace {

namespace fs = std::filesystem;

// A news site's page: stories with links, references and Hindi text between the site's
// scripts, styles and menus.
std::string big_page() {
    std::string page = "<!DOCTYPE html><html><head><title>News &amp; views</title></head><body>";
    const std::string block =
        "<nav class=\"menu\"><a href=\"/\">Home</a><a href=\"/india\">India</a></nav>\n"
        "<div class=\"story\"><h2>Monsoon &amp; markets &#8212; what&#39;s next</h2>\n"
        "<p>Rain arrived early this year,&nbsp;and <a href=\"/markets\">markets</a> rose. "
        "\u092C\u093E\u0930\u093F\u0936 \u0914\u0930 \u092C\u093E\u091C\u093C\u093E\u0930 "
        "&lt;analysis&gt; follows.</p>\n"
        "<script>window.ads = window.ads || []; ads.push({slot: '<div>'});</script>\n"
        "<style>.story h2 { font-weight: bold }</style></div>\n";
    while (page.size() < (2u << 20)) page += block;
    return page + "<footer>&copy; 2026</footer></body></html>";
}

void BM_page_text_2mb(benchmark::State& state) {
    const std::string page = big_page();
    for (auto _ : state) benchmark::DoNotOptimize(tools::page_text(page));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_page_text_2mb)->Unit(benchmark::kMillisecond);

void BM_fetch_page_2mb(benchmark::State& state) {
    sim::Simulator sim;
    const std::string page = big_page();
    const std::string url = sim.url() + "/pages/big";
    for (auto _ : state) {
        state.PauseTiming();
        sim.queue("web_page", {200, page, "text/html; charset=utf-8"});
        state.ResumeTiming();
        const std::string text = tools::fetch_page(url);
        if (text.size() < 7000) state.SkipWithError("the page was not read");
    }
}
BENCHMARK(BM_fetch_page_2mb)->Unit(benchmark::kMillisecond);

// A home of 100,000 files the search walks: five roots, each with 20 projects of 10 parts of 100
// files, named as photos, songs, notes, reports and invoices are. Beside them lie 10,000 more
// files in folders the search skips (node_modules, .git, venv, __pycache__). Made on first use,
// removed when the program ends.
struct Home {
    static constexpr size_t FILES = 100'000;
    fs::path root = fs::temp_directory_path() / ("tamvo-bench-" + core::token_hex(4));
    std::vector<fs::path> roots;

    Home() {
        static constexpr std::array<const char*, 5> NAMES = {
            "IMG_2024%05zu.jpg", "song - track %zu.mp3", "notes %zu.txt", "Report Q%zu final.docx",
            "Invoice_2024_%zu.pdf"};
        static constexpr std::array<const char*, 4> SKIPPED = {"node_modules", ".git", "venv",
                                                               "__pycache__"};
        char name[64];
        size_t n = 0;
        for (const char* r : {"Desktop", "Documents", "Downloads", "Pictures", "Music"}) {
            roots.push_back(root / r);
            for (size_t p = 0; p < 20; ++p) {
                const fs::path project = roots.back() / ("project " + std::to_string(p));
                for (size_t part = 0; part < 10; ++part) {
                    const fs::path folder = project / ("part-" + std::to_string(part));
                    fs::create_directories(folder);
                    for (size_t f = 0; f < 100; ++f, ++n) {
                        std::snprintf(name, sizeof name, NAMES[n % NAMES.size()], n);
                        std::ofstream(folder / name);
                    }
                }
                const fs::path hidden = project / SKIPPED[p % SKIPPED.size()] / "lib";
                fs::create_directories(hidden);
                for (size_t f = 0; f < 100; ++f) {
                    std::snprintf(name, sizeof name, NAMES[f % NAMES.size()], f);
                    std::ofstream(hidden / name);
                }
            }
        }
    }
    ~Home() { fs::remove_all(root); }
};

void BM_find_files_100k(benchmark::State& state) {
    static const Home home;
    const auto search = [] {
        // A budget far beyond the goal, so the whole home is walked.
        return tools::find_files_in(home.roots, "invoice 2024", 12, 60);
    };
    if (!search().starts_with("Found")) state.SkipWithError("the search found nothing");
    for (auto _ : state) benchmark::DoNotOptimize(search());
    state.counters["files"] = benchmark::Counter(static_cast<double>(Home::FILES),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_find_files_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
