// tamvo-sim [--port N] [--offer VERSION INSTALLER] [--chart-build-seconds S]: the simulator as a
// program, for the demo. --offer makes the maker's site offer that version with that installer
// file (the update test's real installer) in place of the demo's. A chart still building is
// built S seconds (40 unless given) after the account's first request that found it building.
// Serves until SIGINT or SIGTERM.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/files.h"
#include "sim/sim.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

std::optional<int> parse_port(std::string_view text) {
    int port = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
        return std::nullopt;
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 7801;
    std::string offered_version, offered_installer;
    double build_seconds = 40;
    for (int i = 1; i < argc;) {
        const std::string_view option = argv[i];
        if (option == "--port" && i + 1 < argc) {
            if (const auto given = parse_port(argv[i + 1])) {
                port = *given;
                i += 2;
                continue;
            }
        } else if (option == "--chart-build-seconds" && i + 1 < argc) {
            const std::string_view text = argv[i + 1];
            double seconds = -1;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (error == std::errc() && end == text.data() + text.size() && seconds >= 0) {
                build_seconds = seconds;
                i += 2;
                continue;
            }
        } else if (option == "--offer" && i + 2 < argc) {
            offered_version = argv[i + 1];
            offered_installer = argv[i + 2];
            i += 3;
            continue;
        }
        std::fprintf(stderr,
                     "usage: tamvo-sim [--port N] [--offer VERSION INSTALLER] "
                     "[--chart-build-seconds S]   (N: 0-65535, 0 = any free port)\n");
        return 2;
    }

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    try {
        sim::Simulator simulator(port);
        sim::pace_agents(1.0);
        simulator.accounts().set_chart_build_seconds(build_seconds);
        if (!offered_installer.empty()) {
            auto bytes = core::read_file(offered_installer);
            if (!bytes) throw std::runtime_error("cannot read " + offered_installer);
            simulator.updates().set_installer(std::move(*bytes));
            simulator.updates().set_document({{"version", offered_version}});
        }
        std::printf("tamvo-sim listening at %s\n", simulator.url().c_str());
        std::fflush(stdout);
        while (!stop_requested) core::sleep_for(0.1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tamvo-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
