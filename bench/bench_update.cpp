// Downloading a 50 MB update from the simulator with its digest and progress: the program's own
// throughput on loopback and the resident memory the download adds. The simulator runs in a
// forked process, so its copy of the installer is not counted as the program's memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "brain/config.h"
#include "core/clock.h"
#include "core/random.h"
#include "sim/sim.h"
#include "update/update.h"

namespace {

constexpr size_t INSTALLER_BYTES = size_t{50} << 20;

int sim_port = 0;

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1);
    return -1;
}

// Processor seconds this process used so far, every thread counted (the forked simulator not).
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_UpdateDownload50MB(benchmark::State& state) {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("tamvo-bench-" + core::token_hex(4));
    const std::string url = "http://127.0.0.1:" + std::to_string(sim_port);
    setenv("TAMVO_DATA", (root / "data").c_str(), 1);
    setenv("TAMVO_UPDATE_JSON", (url + "/download/version.json").c_str(), 1);
    setenv("TAMVO_TEST_PACKAGED", "1", 1);
    brain::init_core();
    double extra_kb = 0, cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        update::init_update("0.5.4");
        update::set_handover({[](const std::string&) {}, [] {}});
        update::update_check();
        reset_peak();
        const long long before = status_kb("VmRSS");
        const double cpu_before = cpu_seconds();
        state.ResumeTiming();
        update::update_install();
        while (update::record().status == "downloading")
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.PauseTiming();
        cpu += cpu_seconds() - cpu_before;
        const update::Record r = update::record();
        if (r.status != "installing") state.SkipWithError(r.error.c_str());
        extra_kb = std::max(extra_kb, static_cast<double>(status_kb("VmHWM") - before));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * INSTALLER_BYTES));
    state.counters["extra_rss_MB"] = extra_kb / 1024;
    // The program's own work per byte, whatever else the shared machine is running: MB per
    // processor second of this process (the waiting loop of this thread included).
    state.counters["own_MB_per_cpu_s"] =
        static_cast<double>(state.iterations()) * (INSTALLER_BYTES >> 20) / cpu;
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_UpdateDownload50MB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        sim::Simulator sim;
        sim.updates().set_installer(std::string(INSTALLER_BYTES, 'u'));
        const int port = sim.port();
        if (::write(ready[1], &port, sizeof port) != sizeof port) std::_Exit(1);
        ::pause();  // until the bench ends it
        std::_Exit(0);
    }
    ::close(ready[1]);
    if (child < 0 || ::read(ready[0], &sim_port, sizeof sim_port) != sizeof sim_port) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return 0;
}
