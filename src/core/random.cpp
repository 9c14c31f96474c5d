/*
 * Produces random bytes, hexadecimal identifiers and UUIDs, and compares secrets. Tokens and UUIDs
 * draw on OpenSSL and throw when it fails, while the quick identifiers use a separate generator
 * kept by each thread.
 */
#include "core/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <random>
#include <stdexcept>

namespace core {

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("the system's random generator failed");
    return out;
}

std::string token_hex(size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    const std::string raw = random_bytes(n);
    std::string out;
    out.reserve(2 * n);
    // Unsigned, because a negative char would give an index before the table. The high half goes
    // first: 0xAF becomes "af".
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string quick_hex(size_t n) {
    // Seeded from the operating system, not the crypto library: a thread that only stamps an
    // event must not leave the library's per-thread state behind when the process ends.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device(),
                          device(), device(), device(), device()};
        return std::mt19937_64(seq);
    }();
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // One generator step per output byte, of which the low eight bits are kept.
        const auto c = static_cast<unsigned char>(generator());
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string uuid4() {
    std::string raw = random_bytes(16);
    // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B.
    raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become binary 10, the variant: 0xFF turns into 0xBF.
    raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        const auto c = static_cast<unsigned char>(raw[i]);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
    // The length test comes first, so the comparison cannot read past the shorter value.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace core
