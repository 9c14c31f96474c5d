// Byte encodings for the wire: Base64 and percent-encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// nullopt for text that is not padded standard Base64 (white space is not allowed).
std::optional<std::string> base64_decode(std::string_view text);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX: safe as one query value or path segment.
std::string percent_encode(std::string_view text);

}  // namespace core
