// Reading a large web page for the model: fetch_page on a 2 MB article page (goal: under
// 20 ms), and the cleaning alone beside it. The fetch's CPU time is this program's part; its wall
// time also holds the simulator compressing the 2 MB answer anew for every request.
#include <benchmark/benchmark.h>

#include <string>

#include "sim/sim.h"
#include "tools/html.h"
#include "tools/web.h"

namespace {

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

}  // namespace
