// Secure random values (from the operating system's generator, through OpenSSL) and the
// comparison of secrets.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string random_bytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string token_hex(size_t n);
// n random bytes as hexadecimal digits from a per-thread generator seeded by the system once:
// for identifiers that must not repeat (event ids), never for secrets. Costs no system call.
std::string quick_hex(size_t n);
// A random (version 4) UUID in its 36-character form.
std::string uuid4();

// Compares two secrets in time that does not depend on where they differ (only their lengths
// may show).
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace core
