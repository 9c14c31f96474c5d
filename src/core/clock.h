// Wall-clock time and the one wait that every pause goes through. Tests speed waits up with
// set_time_scale (0.01 makes a 6-second wait take 60 ms) instead of sleeping for real delays.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <stop_token>
#include <string>

namespace core {

// Seconds since the epoch, with fraction.
double now();

// Waits the scaled time, or until stop is asked: false when it was (the wait ended early).
bool wait_for(std::stop_token stop, double seconds);
// cv.wait_until(lock, stop, until, pred) and cv.wait(lock, stop, pred), for every wait that a
// stop must end. MinGW's C++ library (GCC 12) can lose the wake-up that a thread leaving a stop
// callback waits for while the stopping thread runs that callback (its semaphore has no futex
// and misses a notify), and both threads then hang. There the waits look at the token every
// STOP_POLL instead of registering a callback.
inline constexpr std::chrono::milliseconds STOP_POLL{50};

template <typename Lock, typename Pred>
bool stoppable_wait_until(std::condition_variable_any& cv, Lock& lock, const std::stop_token& stop,
                          std::chrono::steady_clock::time_point until, Pred pred) {
#ifdef _WIN32
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (stop.stop_requested() || now >= until) return pred();
        if (cv.wait_until(lock, std::min(until, now + STOP_POLL), pred)) return true;
    }
#else
    return cv.wait_until(lock, stop, until, pred);
#endif
}

template <typename Lock, typename Pred>
bool stoppable_wait(std::condition_variable_any& cv, Lock& lock, const std::stop_token& stop,
                    Pred pred) {
#ifdef _WIN32
    return stoppable_wait_until(cv, lock, stop, std::chrono::steady_clock::time_point::max(), pred);
#else
    return cv.wait(lock, stop, pred);
#endif
}

// wait_for on the stop token of the background thread running it (core/scheduler.h), so a
// pause inside background work ends when the scheduler stops; elsewhere a plain wait.
bool sleep_for(double seconds);
// Moves now() forward, for tests of what is measured in wall time (locks, expiries);
// reset_clock() takes it back to the system's time.
void advance_clock(double seconds);
void reset_clock();
void set_time_scale(double scale);
// A production delay or time-out under the current time scale.
double scaled(double seconds);

// The calendar fields of a moment in local time and in UTC (thread-safe on every system).
std::tm local_tm(std::time_t t);
std::tm utc_tm(std::time_t t);
// Local-time formatting with strftime patterns, e.g. "%Y-%m-%dT%H:%M:%S".
std::string local_time(const char* pattern, double epoch_seconds);
std::string local_time(const char* pattern);
// Local date as YYYY-MM-DD.
std::string today();
// That hour and minute (local time) of the day epoch_seconds falls on, as seconds since the epoch.
double local_day_at(double epoch_seconds, int hour, int minute);

}  // namespace core
