// Wall-clock time and the one sleep that every wait goes through. Tests speed waits up with
// set_time_scale (0.01 makes a 6-second wait take 60 ms) instead of sleeping for real delays.
#pragma once

#include <ctime>
#include <string>

namespace core {

// Seconds since the epoch, with fraction.
double now();

void sleep_for(double seconds);
// Moves now() forward, for tests of what is measured in wall time (locks, expiries);
// reset_clock() takes it back to the system's time.
void advance_clock(double seconds);
void reset_clock();
void set_time_scale(double scale);
// A production delay or time-out under the current time scale.
double scaled(double seconds);

// Local-time formatting with strftime patterns, e.g. "%Y-%m-%dT%H:%M:%S".
std::string local_time(const char* pattern, double epoch_seconds);
std::string local_time(const char* pattern);
// Local date as YYYY-MM-DD.
std::string today();

}  // namespace core
