// tamvo-sim [--port N]: the simulator as a program, for the demo. Serves until SIGINT or SIGTERM.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include "core/clock.h"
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
    for (int i = 1; i < argc; i += 2) {
        const auto given = std::string_view(argv[i]) == "--port" && i + 1 < argc
                               ? parse_port(argv[i + 1])
                               : std::nullopt;
        if (!given) {
            std::fprintf(stderr, "usage: tamvo-sim [--port N]   (N: 0-65535, 0 = any free port)\n");
            return 2;
        }
        port = *given;
    }

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    try {
        sim::Simulator simulator(port);
        sim::pace_agents(1.0);
        std::printf("tamvo-sim listening at %s\n", simulator.url().c_str());
        std::fflush(stdout);
        while (!stop_requested) core::sleep_for(0.1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tamvo-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
