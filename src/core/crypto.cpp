/*
 * Wraps OpenSSL's EVP calls for AES-256-GCM, SHA-256 and scrypt. Sealing a whole string yields
 * nonce, ciphertext and tag in one piece, which aes_gcm_open cuts apart by the same fixed lengths.
 * GcmStream leaves nonce and tag to its caller: construct it, call update as often as needed, then
 * the finish that fits its direction, once. Cipher and hash contexts are owned by smart pointers,
 * so they are freed when a step throws. A tag that does not match is reported through the return
 * value, not by an exception.
 */
#include "core/crypto.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/random.h"

namespace core {
namespace {

constexpr int NONCE_BYTES = 12;
constexpr int TAG_BYTES = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw std::runtime_error("out of memory for a cipher");
    return ctx;
}

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* bytes(std::string& s, size_t at = 0) {
    return reinterpret_cast<unsigned char*>(s.data() + at);
}

// OpenSSL receives the key as a bare pointer and reads 32 bytes from it, so a shorter key would be
// read past its end.
void check_key(std::string_view key) {
    if (key.size() != AES_KEY_BYTES) throw std::invalid_argument("an AES key must be 32 bytes");
}

}  // namespace

std::string aes_gcm_seal(std::string_view key, std::string_view plain) {
    check_key(key);
    // A new random nonce is drawn for each message, because GCM loses its protection when a nonce
    // repeats under one key. It needs no secrecy and travels at the front of the result.
    std::string out = random_bytes(NONCE_BYTES);
    // The full size is set before encrypting because OpenSSL writes straight into this buffer.
    // Five bytes of plain text give 12 + 5 + 16 = 33.
    out.resize(NONCE_BYTES + plain.size() + TAG_BYTES);
    auto ctx = new_ctx();
    int len = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(out)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(out, NONCE_BYTES), &len, bytes(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(out, NONCE_BYTES + len), &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES,
                            bytes(out, NONCE_BYTES + plain.size())) != 1)
        throw std::runtime_error("encryption failed");
    return out;
}

std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view sealed) {
    check_key(key);
    // 28 bytes is the sealed form of an empty text. Anything shorter would make the length
    // subtraction below wrap around.
    if (sealed.size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
    const std::string_view body =
        sealed.substr(NONCE_BYTES, sealed.size() - NONCE_BYTES - TAG_BYTES);
    std::string tag(sealed.substr(sealed.size() - TAG_BYTES));
    std::string out(body.size(), '\0');
    auto ctx = new_ctx();
    int len = 0, tail = 0;
    // The tag has to be set before the final call, which is where it is compared. Until then the
    // decrypted bytes in out are unproven, so they are returned only when the whole chain
    // succeeds. A wrong key and altered data both end as nullopt.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(sealed)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(body),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(out, len), &tail) != 1)
        return std::nullopt;
    return out;
}

struct GcmStream::Ctx {
    CipherCtx cipher = new_ctx();
    // Kept so that each finish method can refuse a stream that was opened for the other direction.
    Direction direction;
};

GcmStream::GcmStream(Direction direction, std::string_view key, std::string_view nonce,
                     std::string_view associated)
    : ctx_(std::make_unique<Ctx>()) {
    check_key(key);
    // The nonce also goes in as a bare pointer, and 12 bytes is the length GCM uses when no other
    // is set.
    if (nonce.size() != GCM_NONCE_BYTES)
        throw std::invalid_argument("an AES-GCM nonce must be 12 bytes");
    ctx_->direction = direction;
    const int enc = direction == Direction::encrypt ? 1 : 0;
    int len = 0;
    // Associated data is passed with a null output: the tag covers it, but it yields no output.
    // Decrypting must supply the same bytes or the tag will not match.
    if (EVP_CipherInit_ex(ctx_->cipher.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce),
                          enc) != 1 ||
        (!associated.empty() &&
         EVP_CipherUpdate(ctx_->cipher.get(), nullptr, &len, bytes(associated),
                          static_cast<int>(associated.size())) != 1))
        throw std::runtime_error("cipher set-up failed");
}

GcmStream::~GcmStream() = default;

// Appends to out and leaves what is already there. When decrypting, these bytes are not yet
// authenticated, so the caller must not act on them until finish_decrypt has returned true.
void GcmStream::update(std::string_view in, std::string& out) {
    // EVP takes int lengths: very large pieces go in slices.
    constexpr size_t SLICE = size_t{1} << 30;
    while (!in.empty()) {
        const std::string_view piece = in.substr(0, SLICE);
        const size_t at = out.size();
        out.resize(at + piece.size());
        int len = 0;
        if (EVP_CipherUpdate(ctx_->cipher.get(), bytes(out, at), &len, bytes(piece),
                             static_cast<int>(piece.size())) != 1)
            throw std::runtime_error("cipher failed");
        out.resize(at + static_cast<size_t>(len));
        in.remove_prefix(piece.size());
    }
}

std::string GcmStream::finish_encrypt() {
    // GCM holds back no partial block, so the final call writes nothing here. The buffer is there
    // because the function needs somewhere to point.
    unsigned char rest[16];
    int len = 0;
    std::string tag(GCM_TAG_BYTES, '\0');
    if (ctx_->direction != Direction::encrypt ||
        EVP_EncryptFinal_ex(ctx_->cipher.get(), rest, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_->cipher.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_BYTES, bytes(tag)) !=
            1)
        throw std::runtime_error("encryption failed");
    return tag;
}

bool GcmStream::finish_decrypt(std::string_view tag) {
    // A wrong direction or tag length gives the same false as a tag that does not match, so
    // callers have one failure to handle.
    if (ctx_->direction != Direction::decrypt || tag.size() != GCM_TAG_BYTES) return false;
    // The control call takes a pointer that is not const, hence a copy of the caller's tag.
    std::string copy(tag);
    unsigned char rest[16];
    int len = 0;
    return EVP_CIPHER_CTX_ctrl(ctx_->cipher.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_BYTES,
                               bytes(copy)) == 1 &&
           EVP_DecryptFinal_ex(ctx_->cipher.get(), rest, &len) == 1;
}

std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t n,
                   std::uint64_t r, std::uint64_t p, std::uint64_t max_memory, size_t length) {
    std::string out(length, '\0');
    // Here n is the cost itself, which OpenSSL requires to be a power of two above 1. It also
    // refuses when the work would need more than max_memory bytes.
    if (EVP_PBE_scrypt(password.data(), password.size(), bytes(salt), salt.size(), n, r, p,
                       max_memory, bytes(out), length) != 1)
        throw std::runtime_error("scrypt refused its parameters");
    return out;
}

namespace {

std::string hex(std::string_view digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    // The unsigned type keeps the shift from giving a negative index for bytes of 128 and up. Byte
    // 0xaf becomes index 10 and then 15, so "af".
    for (const unsigned char c : digest) {
        out.push_back(DIGITS[c >> 4]);
        out.push_back(DIGITS[c & 15]);
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    return hex(sha256(data));
}

struct Sha256Stream::Ctx {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
    // The context may have failed to allocate, so it is tested here once and the other methods can
    // rely on it.
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("hashing failed");
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view piece) {
    if (EVP_DigestUpdate(ctx_->md.get(), piece.data(), piece.size()) != 1)
        throw std::runtime_error("hashing failed");
}

// Ends the hash: the context takes no more data afterwards, so this is the last call on the
// object.
std::string Sha256Stream::finish_hex() {
    std::string out(32, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), bytes(out), &len) != 1)
        throw std::runtime_error("hashing failed");
    return hex(out);
}

std::string sha256(std::string_view data) {
    std::string out(32, '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), bytes(out), &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("hashing failed");
    return out;
}

std::string scrypt(std::string_view password, std::string_view salt, int log_n, int r, int p,
                   size_t length) {
    // The upper bound holds n to 16777216 and keeps the shift below well inside 64 bits.
    if (log_n < 1 || log_n > 24 || r < 1 || p < 1 || length == 0)
        throw std::runtime_error("bad scrypt parameters");
    const uint64_t n = uint64_t{1} << log_n;
    // 128 * N * r bytes of work memory, with room to spare for the library's own accounting.
    const uint64_t max_mem = 128 * n * static_cast<uint64_t>(r) * static_cast<uint64_t>(p) * 2;
    std::string out(length, '\0');
    if (EVP_PBE_scrypt(password.data(), password.size(), bytes(salt), salt.size(), n,
                       static_cast<uint64_t>(r), static_cast<uint64_t>(p), max_mem, bytes(out),
                       length) != 1)
        throw std::runtime_error("scrypt failed");
    return out;
}

}  // namespace core
