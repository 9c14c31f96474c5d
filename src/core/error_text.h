// Which failures may be shown to the user as they are.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace core {

// What the user sees of a fault inside the program.
inline constexpr const char* INTERNAL_FAILURE =
    "Something went wrong inside Tamvo. The details are in its log.";

// Whether the failure's text was written for the user: one of the failure types of errors.h.
// Anything else (a library's exception, a broken assumption) is a fault inside the program: its
// text belongs in the log, and the user gets a plain sentence instead.
inline bool user_facing(const std::exception& e) {
    return dynamic_cast<const ClientError*>(&e) || dynamic_cast<const AIError*>(&e) ||
           dynamic_cast<const CloudError*>(&e) || dynamic_cast<const BrowserError*>(&e) ||
           dynamic_cast<const WAError*>(&e) || dynamic_cast<const TransportError*>(&e);
}

// The failure's text for him: its own when user_facing, else INTERNAL_FAILURE, with the detail
// first handed to log (a callable taking the detail as std::string_view).
template <typename Log>
std::string shown_text(const std::exception& e, Log&& log) {
    if (user_facing(e)) return e.what();
    log(std::string_view(e.what()));
    return INTERNAL_FAILURE;
}

}  // namespace core
