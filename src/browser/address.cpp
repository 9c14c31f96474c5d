/*
 * Cuts an address from left to right into lower-case scheme and host, port and path, and gives up
 * at the first malformed scheme, bracket or port; a missing host is no error.
 */
#include "browser/internal.h"

#include <cctype>
#include <charconv>

#include "core/text.h"

namespace browser {

std::optional<Url> parse_url(std::string_view address) {
    const size_t colon = address.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Url url;
    url.scheme = core::lower_ascii(address.substr(0, colon));
    for (const char c : url.scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    std::string_view rest = address.substr(colon + 3);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (end != std::string_view::npos) url.path = rest.substr(end);
    // A query may follow the host directly: "?q=1" becomes "/?q=1". With the slash in place,
    // cutting at the "#" below leaves at least "/".
    if (url.path.empty() || url.path[0] != '/') url.path.insert(0, "/");
    if (const size_t hash = url.path.find('#'); hash != std::string::npos) url.path.resize(hash);
    // User details go before the port is looked for, since their colon ("user:pw@host") would
    // otherwise be taken for the port's.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        const size_t c = authority.rfind(':');
        url.host = authority.substr(0, c);
        if (c != std::string_view::npos) port = authority.substr(c + 1);
    }
    url.host = core::lower_ascii(url.host);
    if (!port.empty()) {
        const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), url.port);
        // Parsing stops at the first non-digit, so the end check is what turns "80x" down. An
        // empty port, as in "host:", skips this and stays 0.
        if (ec != std::errc() || p != port.data() + port.size() || url.port < 1 || url.port > 65535)
            return std::nullopt;
    }
    return url;
}

}  // namespace browser
