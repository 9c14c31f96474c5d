// Addresses of the outside services. Each has a built-in default and an environment variable
// that overrides it, so tests and the demo can point every one of them at the simulator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core {

struct OutsideHost {
    std::string_view key;       // the name code asks for
    std::string_view env;       // the variable that overrides it
    std::string_view fallback;  // the built-in address
};

// The whole table, in a fixed order (README lists the same variables).
const std::vector<OutsideHost>& outside_hosts();

// The address for key: the environment's value when set and not empty, else the built-in one,
// without a trailing slash. Throws std::out_of_range for an unknown key.
std::string host(std::string_view key);

}  // namespace core
