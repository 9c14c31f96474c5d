// The DevTools link against a running headless Chromium (started once for the program, closed at
// its end): one `js` round trip (attach a tab link, evaluate 1+1, let go), goal a median under
// 2 ms;
// `page_info` on a 1 MB article, goal under 50 ms; on the simulator's WhatsApp Web page, `unread`
// over 200 chats and reading 20 messages of a chat, goals under 100 ms each (the chat's fixed
// waits for its header to show run at a hundredth); one watcher cycle with nothing new over those
// 200 chats, goal under 150 ms, with the watcher's own processor time per cycle and what that
// makes of one core at one cycle every 20 s (goal under 1%). Each reports the median of its
// iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "brain/config.h"
#include "brain/profile.h"
#include "browser/browser.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/random.h"
#include "mind/mind.h"
#include "sim/sim.h"
#include "whatsapp/whatsapp.h"

namespace {

namespace fs = std::filesystem;

// A headless Chromium of this program's own, in a temporary profile, and the simulator that
// serves its pages.
struct Headless {
    fs::path root = fs::temp_directory_path() / ("tamvo-bench-" + core::token_hex(4));
    sim::Simulator sim;
    Headless() {
        setenv("DOVREL_CHROME", "/usr/bin/chromium", 1);
        setenv("DOVREL_HEADLESS", "1", 1);
        setenv("DOVREL_CHROME_PROFILE", (root / "chrome").c_str(), 1);
        browser::init();
        browser::ensure();
    }
    ~Headless() {
        browser::close();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Headless* world = nullptr;

// An article of about 1 MB of visible text.
std::string article() {
    std::string page =
        "<!DOCTYPE html><html><head><title>Monsoon diary</title></head><body><h1>"
        "Monsoon diary</h1>";
    const std::string paragraph =
        "<p>Rain arrived over Kerala three days early this year, and the farmers of Kanpur "
        "watched the sky for news of it moving north. The markets rose on the forecast; "
        "\u092C\u093E\u0930\u093F\u0936 \u0915\u093E \u0907\u0902\u0924\u091C\u093C\u093E\u0930 "
        "\u0939\u0948.</p>\n";
    while (page.size() < (1u << 20)) page += paragraph;
    return page + "</body></html>";
}

void report_median(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::nth_element(ms.begin(), ms.begin() + static_cast<long>(ms.size() / 2), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
}

void BM_js_round_trip(benchmark::State& state) {
    const browser::TabRecord tab = browser::tabs().at(0);
    // The first script a fresh page runs is slow once; that is not the link's cost.
    browser::Tab(tab).js("1+1");
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        browser::Tab link(tab);
        if (link.js("1+1") != 2) state.SkipWithError("1+1 was not 2");
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    report_median(state, ms);
}

void BM_page_info_1mb(benchmark::State& state) {
    world->sim.queue("web_page", {200, article(), "text/html; charset=utf-8"});
    const browser::TabRecord tab = browser::open_page(world->sim.url() + "/pages/diary").tab;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const browser::PageText page = browser::page_info(tab);
        if (page.text.size() < 900'000) state.SkipWithError("the article was not read whole");
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    report_median(state, ms);
}

// The WhatsApp page with 200 chats, each with a message not read yet, and one of 25 messages.
void show_whatsapp() {
    sim::WhatsApp& wa = world->sim.whatsapp();
    wa.clear();
    for (int i = 0; i < 25; ++i)
        wa.add_incoming("Rahul Sharma", "Message number " + std::to_string(i) + " about the plan");
    for (int i = 1; i < 200; ++i)
        wa.add_incoming("Contact " + std::to_string(i), "Namaste, kaise ho?");
    setenv("DOVREL_WA_URL",
           ("http://wa.localhost:" + std::to_string(world->sim.port()) + "/wa/").c_str(), 1);
    browser::Tab link(whatsapp::tab());
    link.call("Page.navigate", {{"url", whatsapp::URL()}});
    for (int i = 0; i < 500 && link.js("typeof S !== 'undefined' && S !== null") != true; ++i)
        core::sleep_for(0.02);
}

void BM_wa_unread_200(benchmark::State& state) {
    show_whatsapp();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (whatsapp::unread().size() != 200) state.SkipWithError("not every chat was listed");
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    report_median(state, ms);
}

void BM_wa_read_chat_20(benchmark::State& state) {
    show_whatsapp();
    core::set_time_scale(0.01);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (whatsapp::read_chat("rahul", 20).messages.size() != 20)
            state.SkipWithError("not 20 messages");
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    core::set_time_scale(1);
    report_median(state, ms);
}

double process_cpu_ms() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
           (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

// The three chats a cycle looks at were handled before: the cycle looks and finds nothing new.
void BM_wa_watch_cycle_200(benchmark::State& state) {
    show_whatsapp();
    setenv("TAMVO_DATA", (world->root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (world->root / "config").c_str(), 1);
    brain::init_core();
    std::filesystem::create_directories(brain::DATA);
    core::Json seen = core::Json::object();
    for (const whatsapp::UnreadChat& c : whatsapp::unread())
        seen[c.name] = c.preview + "|" + std::to_string(c.unread);
    std::ofstream(brain::profile() / "wa_seen.json") << core::dump(seen);
    mind::init_mind();
    brain::CFG.set("wa_watch", true);
    std::vector<double> ms, cpu;
    for (auto _ : state) {
        const double cpu_start = process_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        mind::wa_cycle();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        cpu.push_back(process_cpu_ms() - cpu_start);
    }
    if (!mind::waiting().empty() || mind::watch_state().status != "ready")
        state.SkipWithError("the cycle found something new or failed");
    report_median(state, ms);
    std::sort(cpu.begin(), cpu.end());
    if (!cpu.empty()) {
        state.counters["cpu_ms_per_cycle"] = cpu[cpu.size() / 2];
        state.counters["core_percent_at_20s"] = cpu[cpu.size() / 2] / 20000 * 100;
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Headless headless;
    world = &headless;
    benchmark::RegisterBenchmark("BM_js_round_trip", BM_js_round_trip)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_page_info_1mb", BM_page_info_1mb)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_wa_unread_200", BM_wa_unread_200)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_wa_read_chat_20", BM_wa_read_chat_20)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_wa_watch_cycle_200", BM_wa_watch_cycle_200)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
