// What the files of the browser module share; callers use browser.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace browser {

struct Url {
    std::string scheme;  // lower-case
    std::string host;    // lower-case, IPv6 without its brackets; empty when there is none
    int port = 0;        // 0 when the address names none
    std::string path;    // from the first "/" after the host (query included); "/" when empty
};

// The parts of an address: of the DevTools WebSocket to connect, of a page for tab reuse.
// nullopt when the address has no "scheme://" or its port is not a number from 1 to 65535.
std::optional<Url> parse_url(std::string_view address);

// Empties the record of the last tab (a fresh start).
void forget_last();

}  // namespace browser
