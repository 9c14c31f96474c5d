#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace core {
namespace {
std::atomic<double> time_scale{1.0};
std::atomic<double> clock_offset{0.0};
}  // namespace

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() + clock_offset.load();
}

void sleep_for(double seconds) {
    const double wait = scaled(seconds);
    if (!(wait > 0)) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

void advance_clock(double seconds) {
    clock_offset.store(clock_offset.load() + seconds);
}

void reset_clock() {
    clock_offset.store(0);
}

void set_time_scale(double scale) {
    time_scale.store(scale);
}

double scaled(double seconds) {
    return seconds * time_scale.load();
}

std::string local_time(const char* pattern, double epoch_seconds) {
    const auto t = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string local_time(const char* pattern) {
    return local_time(pattern, now());
}

std::string today() {
    return local_time("%Y-%m-%d");
}

}  // namespace core
