// Waiting in tests for work that other threads finish.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tamvo_test {

// True as soon as done() is; false when it is still not after `seconds` of real time.
inline bool eventually(const std::function<bool()>& done, double seconds = 5) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tamvo_test
