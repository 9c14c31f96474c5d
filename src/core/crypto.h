// The cryptography the assistant needs: authenticated encryption of secrets at rest and digests.
#pragma once

#include <cstdint>
#include <memory>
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
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// SHA-256 fed piece by piece, for content too large to hold at once (a downloaded installer).
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view piece);
    // The digest of everything fed, as 64 lower-case hexadecimal digits; feeds nothing more.
    std::string finish_hex();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

inline constexpr size_t GCM_NONCE_BYTES = 12;
inline constexpr size_t GCM_TAG_BYTES = 16;

// AES-256-GCM fed piece by piece, so that large content never has to be held twice over. The
// nonce and the associated data are given at the start; update appends the output of one piece.
// Throws std::invalid_argument for a key that is not 32 bytes or a nonce that is not 12.
class GcmStream {
  public:
    enum class Direction { encrypt, decrypt };
    GcmStream(Direction direction, std::string_view key, std::string_view nonce,
              std::string_view associated);
    ~GcmStream();
    GcmStream(const GcmStream&) = delete;
    GcmStream& operator=(const GcmStream&) = delete;

    void update(std::string_view in, std::string& out);
    // Encryption: the 16-byte tag.
    std::string finish_encrypt();
    // Decryption: whether the tag proves the whole input genuine. Until it says so, nothing
    // decrypted may be trusted.
    bool finish_decrypt(std::string_view tag);

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// scrypt key derivation; throws std::runtime_error when the parameters are refused (for one
// because they need more memory than max_memory bytes).
std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t n,
                   std::uint64_t r, std::uint64_t p, std::uint64_t max_memory, size_t length);

// scrypt with cost 2^log_n, block size r and parallelism p: `length` bytes derived from the
// password and salt. Slow on purpose (secrets that must resist guessing). Throws
// std::runtime_error for parameters the library refuses.
std::string scrypt(std::string_view password, std::string_view salt, int log_n, int r, int p,
                   size_t length);

}  // namespace core
