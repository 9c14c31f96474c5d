// The cryptography the assistant needs: authenticated encryption of secrets at rest and digests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

inline constexpr size_t AES_KEY_BYTES = 32;

// AES-256-GCM with a fresh random 12-byte nonce: nonce, cipher text and 16-byte tag in one
// string. Throws std::invalid_argument for a key that is not 32 bytes.
std::string aes_gcm_seal(std::string_view key, std::string_view plain);
// The plain text, or nullopt when the key is wrong or the sealed bytes were changed or cut.
std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view sealed);

// The 32-byte digest.
std::string sha256(std::string_view data);

// scrypt with cost 2^log_n, block size r and parallelism p: `length` bytes derived from the
// password and salt. Slow on purpose (secrets that must resist guessing). Throws
// std::runtime_error for parameters the library refuses.
std::string scrypt(std::string_view password, std::string_view salt, int log_n, int r, int p,
                   size_t length);

}  // namespace core
