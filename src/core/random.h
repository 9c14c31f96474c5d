// Secure random values (from the operating system's generator, through OpenSSL).
#pragma once

#include <string>

namespace core {

std::string random_bytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string token_hex(size_t n);
// A random (version 4) UUID in its 36-character form.
std::string uuid4();

}  // namespace core
