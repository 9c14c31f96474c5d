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

// Every byte outside A-Z a-z 0-9 - . _ ~ (and the bytes in keep) as %XX: safe as one query
// value or path segment. A blank becomes %20.
std::string percent_encode(std::string_view text, std::string_view keep = {});
// Every %XX with two hexadecimal digits as its byte; anything else, "+" too, stays as it is.
// The result may be any bytes.
std::string percent_decode(std::string_view text);

}  // namespace core
