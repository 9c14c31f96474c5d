// Encodings and the sealing of secrets at rest.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/random.h"

namespace {

// Decoding is strict: wrong padding, a line break or a foreign character gives no value at all,
// never a partly decoded text.
TEST(Encoding, Base64RoundTripsAndRefusesMalformedText) {
    // The last row needs its length of 3 spelled out, because a plain literal would end at the
    // leading zero byte.
    const std::pair<std::string, std::string> table[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [plain, encoded] : table) {
        EXPECT_EQ(core::base64_encode(plain), encoded);
        EXPECT_EQ(core::base64_decode(encoded), plain);
    }
    for (const char* bad : {"Zg=", "Z===", "Zm9v\n", "Zm=v", "Zm9*"})
        EXPECT_EQ(core::base64_decode(bad), std::nullopt) << bad;
}

// Encoding works on UTF-8 bytes, so "é" becomes two escapes. The second argument names further
// characters to leave as they are, here the slashes of a path.
TEST(Encoding, PercentEncodingLeavesOnlyUnreservedBytes) {
    EXPECT_EQ(core::percent_encode("2026-12-15T10:00:00.5Z"), "2026-12-15T10%3A00%3A00.5Z");
    EXPECT_EQ(core::percent_encode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
    EXPECT_EQ(core::percent_encode("rain in /pune?", "/"), "rain%20in%20/pune%3F");
}

TEST(Crypto, SealedSecretsOpenOnlyWithTheirKeyAndUnchanged) {
    const std::string key = core::random_bytes(core::AES_KEY_BYTES);
    const std::string sealed = core::aes_gcm_seal(key, "token zt_123");
    EXPECT_EQ(sealed.find("zt_123"), std::string::npos);
    EXPECT_EQ(core::aes_gcm_open(key, sealed), "token zt_123");
    EXPECT_NE(core::aes_gcm_seal(key, "token zt_123"), sealed);  // a fresh nonce each time

    std::string changed = sealed;
    // One flipped bit is enough: GCM checks the whole text before releasing it, so the result is
    // empty and not garbled.
    changed[14] ^= 1;
    EXPECT_EQ(core::aes_gcm_open(key, changed), std::nullopt);
    EXPECT_EQ(core::aes_gcm_open(key, sealed.substr(0, sealed.size() - 1)), std::nullopt);
    EXPECT_EQ(core::aes_gcm_open(core::random_bytes(32), sealed), std::nullopt);
    // A key of the wrong length is a caller's mistake and throws, unlike data that fails to open.
    EXPECT_THROW(core::aes_gcm_seal("short", "x"), std::invalid_argument);
}

TEST(Crypto, Sha256MatchesKnownDigest) {
    EXPECT_EQ(core::base64_encode(core::sha256("abc")),
              "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

}  // namespace
