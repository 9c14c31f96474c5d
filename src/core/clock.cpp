/*
 * Two process-wide values, a clock offset and a time scale, sit between the program and the
 * system's time. The offset goes into now(), and through it into today() and the one-argument
 * local_time. The scale applies to waits, which run on the steady clock, so advancing the clock
 * does not shorten them. sleep_for looks up the running thread's stop token and hands it to
 * wait_for.
 */
#include "core/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/scheduler.h"

namespace core {
namespace {
std::atomic<double> time_scale{1.0};
std::atomic<double> clock_offset{0.0};
}  // namespace

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() + clock_offset.load();
}

bool wait_for(std::stop_token stop, double seconds) {
    const double wait = scaled(seconds);
    if (wait > 0) {
        // A condition variable of its own: a stop request notifies it through the token.
        std::mutex lock;
        std::condition_variable_any woken;
        std::unique_lock held(lock);
        // The cap keeps a huge wait from overflowing the clock's integer type, and rounding up
        // keeps a tiny one from becoming zero.
        const auto span = std::chrono::ceil<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(wait, LONGEST_WAIT_S)));
        stoppable_wait_until(woken, held, stop, std::chrono::steady_clock::now() + span,
                             [] { return false; });
    }
    return !stop.stop_requested();
}

bool sleep_for(double seconds) {
    return wait_for(this_thread_stop(), seconds);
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

std::tm local_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

std::tm utc_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

std::string local_time(const char* pattern, double epoch_seconds) {
    // Rounding down matters before 1970: -0.5 belongs to second -1, while a plain cast would give
    // 0.
    const std::tm tm = local_tm(static_cast<std::time_t>(std::floor(epoch_seconds)));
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

double local_day_at(double epoch_seconds, int hour, int minute) {
    std::tm local = local_tm(static_cast<std::time_t>(epoch_seconds));
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 0;
    // A negative value makes mktime work out daylight saving for the new hour, which can differ
    // from that of the original moment.
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local));
}

}  // namespace core
