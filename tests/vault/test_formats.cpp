// The vault's byte formats: sealed files and the PIN-sealed key, as tables of cases, and both
// opened and made by an independent implementation (Python's cryptography and hashlib), so the
// format itself is proven, not just our own round trip.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "brain/config.h"
#include "brain/profile.h"
#include "child.h"
#include "cloud/client.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "vault/vault.h"
#include "world.h"

namespace {

using core::CloudError;

// Bytes are read as unsigned char so the shift gives 0 to 15 even for values above 127: 0xAF
// becomes D[10] and D[15], "af". Lower case matters, because the result is compared with what
// Python's .hex() prints.
std::string hex(std::string_view bytes) {
    static constexpr char D[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) out += {D[c >> 4], D[c & 15]};
    return out;
}

// Appends whole pieces until the size is reached, then cuts the excess: repeated("fact ", 7) grows
// to 10 bytes and ends as "fact fa". The piece must not be empty unless size is 0, or the loop
// never ends.
std::string repeated(std::string_view piece, size_t size) {
    std::string out;
    while (out.size() < size) out += piece;
    out.resize(size);
    return out;
}

// 32 bytes make an AES-256 key. It is drawn anew for each test process, so no expectation may
// depend on the exact bytes of a sealed file.
const std::string KEY = core::random_bytes(32);

// The name becomes the suffix of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct Content {
    const char* name;
    std::string plain;
};

class SealRoundTrip : public ::testing::TestWithParam<Content> {};

TEST_P(SealRoundTrip, OpensToTheSameBytesWithAFreshNonceEachTime) {
    const std::string& plain = GetParam().plain;
    const std::string a = vault::seal(KEY, plain), b = vault::seal(KEY, plain);
    EXPECT_EQ(a.substr(0, 3), "TV1");
    // Bytes 0 to 2 are the tag and 3 to 14 the nonce; the ciphertext starts at 15. Reusing a nonce
    // under the same key would break AES-GCM, so two seals of equal content must differ here.
    EXPECT_NE(a.substr(3, 12), b.substr(3, 12)) << "the nonce must be new for every seal";
    EXPECT_NE(a, b);
    EXPECT_EQ(vault::unseal(KEY, a), plain);
    EXPECT_EQ(vault::unseal(KEY, b), plain);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, SealRoundTrip,
    ::testing::Values(Content{"empty", ""}, Content{"one_byte", "x"},
                      Content{"text", "Ravi likes masala chai; मेरी माँ का जन्मदिन 3 मार्च"},
                      // Across the 1 MiB pieces the stream is fed in, both compressible and not.
                      Content{"repetitive_3mb", repeated("memory row ", 3 * 1024 * 1024 + 17)},
                      Content{"random_2mb", core::random_bytes(2 * 1024 * 1024 + 5)}),
    [](const auto& info) { return std::string(info.param.name); });

struct Damage {
    const char* name;
    std::function<std::string(std::string)> change;
};

class SealDamage : public ::testing::TestWithParam<Damage> {};

// Every change after the tag fails authentication, never a partial or wrong content.
TEST_P(SealDamage, FailsToOpenAndReturnsNothing) {
    // The text compresses well, so the sealed file is far smaller than 200,000 bytes. The cases
    // below therefore take their later offsets from the sealed size, not from the plain one.
    const std::string sealed = vault::seal(KEY, repeated("fact ", 200'000));
    const std::string changed = GetParam().change(sealed);
    try {
        vault::unseal(KEY, changed);
        // FAIL returns from the test and does not throw, so the handlers below see only what
        // unseal threw.
        FAIL() << "a damaged file opened";
    } catch (const CloudError& e) {
        // This handler stands before the std::runtime_error one so that a format refusal is told
        // apart even if CloudError is itself a runtime_error.
        FAIL() << "damage must fail authentication, not the format check: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "The vault file could not be opened: wrong vault key or damaged bytes.");
    }
}

// XOR with 1 guarantees a different byte whatever was there, which writing a fixed value would
// not. The index must lie inside the string.
std::string flip(std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
}

// No case touches the first three bytes, so the format check passes and authentication has to
// catch the change. Cutting 20 bytes removes the 16-byte GCM tag and 4 bytes of ciphertext.
// Keeping only 20 leaves 5 bytes after the nonce, too few for a GCM tag, and that must still read
// as an authentication failure.
INSTANTIATE_TEST_SUITE_P(
    Changes, SealDamage,
    ::testing::Values(
        Damage{"nonce_byte", [](std::string s) { return flip(std::move(s), 5); }},
        Damage{"first_ciphertext_byte", [](std::string s) { return flip(std::move(s), 15); }},
        Damage{"middle_ciphertext_byte",
               [](std::string s) { return flip(std::move(s), s.size() / 2); }},
        Damage{"tag_byte", [](std::string s) { return flip(std::move(s), s.size() - 1); }},
        Damage{"cut_short", [](std::string s) { return s.substr(0, s.size() - 20); }},
        Damage{"only_the_head", [](std::string s) { return s.substr(0, 20); }},
        Damage{"bytes_added", [](std::string s) { return s + "x"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SealKey, AnotherKeyFailsAuthentication) {
    const std::string sealed = vault::seal(KEY, "secret memory");
    EXPECT_THROW(vault::unseal(core::random_bytes(32), sealed), std::runtime_error);
}

struct Tagged {
    const char* name;
    std::string blob;
    bool key_blob;  // given to unwrap_key instead of unseal
    const char* error;
};

class FormatTag : public ::testing::TestWithParam<Tagged> {};

// The message proves the order of the checks: had decryption been tried first, these filler bytes
// would have failed with the wrong-key or wrong-PIN text instead.
TEST_P(FormatTag, AnotherTagIsRefusedBeforeAnyDecryption) {
    const Tagged& t = GetParam();
    try {
        if (t.key_blob)
            vault::unwrap_key(t.blob, "123456");
        else
            vault::unseal(KEY, t.blob);
        FAIL() << "accepted";
    } catch (const CloudError& e) {
        EXPECT_STREQ(e.what(), t.error);
        // Status 0 marks an error found on this PC, unlike the 503 that the sync tests get from
        // the service.
        EXPECT_EQ(e.status, 0);
    }
}

// Where a tag is followed by filler, the length is plausible, so only the tag can be the reason: 3
// + 76 is the 79 bytes of a real key blob, and 3 + 60 leaves room for a nonce and a GCM tag. The
// empty and two-byte blobs are shorter than the tag itself and must get the same refusal.
INSTANTIATE_TEST_SUITE_P(
    Tags, FormatTag,
    ::testing::Values(
        Tagged{"file_empty", "", false, "Unknown vault format."},
        Tagged{"file_v2", "TV2" + std::string(60, 'a'), false, "Unknown vault format."},
        Tagged{"file_lower", "tv1" + std::string(60, 'a'), false, "Unknown vault format."},
        Tagged{"file_given_a_key_blob", "TK1" + std::string(76, 'a'), false,
               "Unknown vault format."},
        Tagged{"key_empty", "", true, "Unknown key format."},
        Tagged{"key_given_a_file", "TV1" + std::string(76, 'a'), true, "Unknown key format."},
        Tagged{"key_short_tag", "TK", true, "Unknown key format."}),
    [](const auto& info) { return std::string(info.param.name); });

// One derivation is costly: the blobs are made once for the whole table.
class KeyBlob : public ::testing::Test {
  protected:
    // GoogleTest runs this once before the suite's first test, but builds a new fixture object for
    // each test, hence the static members. Tests must work on copies of them, or a later test
    // would see the change.
    static void SetUpTestSuite() {
        key_ = core::random_bytes(32);
        blob_ = vault::wrap_key(key_, "482913");
    }
    static inline std::string key_, blob_;
};

// The 79 bytes are 3 of tag, 16 of salt, 12 of nonce, 32 of encrypted key and 16 of GCM tag.
TEST_F(KeyBlob, IsSeventyNineBytesAndOpensOnlyWithItsPin) {
    ASSERT_EQ(blob_.size(), 79u);
    EXPECT_EQ(blob_.substr(0, 3), "TK1");
    EXPECT_EQ(vault::unwrap_key(blob_, "482913"), key_);
    // Last digit off, first digit off, one digit short, one too many, none, and a trailing space:
    // the PIN is taken as exact text, neither trimmed nor read as a number.
    const std::vector<std::string> wrong = {"482914", "582913", "48291", "4829130", "", "482913 "};
    for (const auto& pin : wrong) {
        try {
            vault::unwrap_key(blob_, pin);
            ADD_FAILURE() << "opened with " << pin;
        } catch (const CloudError& e) {
            EXPECT_STREQ(e.what(), "Wrong Recovery PIN.") << pin;
            EXPECT_EQ(e.status, 0);
        }
    }
}

TEST_F(KeyBlob, DamagedBlobsReadAsAWrongPin) {
    // One offset for each part after the tag: 4 is in the salt (3 to 18), 20 in the nonce (19 to
    // 30), 40 in the encrypted key (31 to 62) and 78 is the last byte of the GCM tag. A changed
    // salt derives another key, so it looks just like a wrong PIN.
    for (const size_t at : {size_t{4}, size_t{20}, size_t{40}, size_t{78}}) {
        std::string damaged = blob_;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x80);
        EXPECT_THROW(vault::unwrap_key(damaged, "482913"), CloudError) << at;
    }
    // One byte short of 79, with the tag and PIN still right.
    EXPECT_THROW(vault::unwrap_key(blob_.substr(0, 78), "482913"), CloudError);
}

// Key and PIN are the same in both wraps, so the differences can come only from fresh random
// bytes. Both blobs must still open to the same key.
TEST_F(KeyBlob, EachWrapHasItsOwnSaltAndNonce) {
    const std::string again = vault::wrap_key(key_, "482913");
    EXPECT_NE(again.substr(3, 16), blob_.substr(3, 16));
    EXPECT_NE(again.substr(19, 12), blob_.substr(19, 12));
    EXPECT_EQ(vault::unwrap_key(again, "482913"), key_);
}

class VaultKey : public tamvo_test::FreshWorld {};

TEST_F(VaultKey, SecondSetupWithAnotherPinKeepsTheFirstKeyAndItsCopy) {
    EXPECT_FALSE(vault::stored_key());
    EXPECT_TRUE(vault::setup_vault("111111"));
    const auto key = vault::stored_key();
    ASSERT_TRUE(key);
    const core::Json wrap = vault::field("key_wrap");
    // False reports that a key was already there. Replacing it would leave files sealed with the
    // first key unreadable.
    EXPECT_FALSE(vault::setup_vault("222222"));
    EXPECT_EQ(vault::stored_key(), key);
    EXPECT_EQ(vault::field("key_wrap"), wrap);
    const auto blob = core::base64_decode(wrap.get<std::string>());
    ASSERT_TRUE(blob);
    EXPECT_EQ(vault::unwrap_key(*blob, "111111"), *key);
    // The refused PIN must not open the kept copy: the first PIN stays the only one that works.
    EXPECT_THROW(vault::unwrap_key(*blob, "222222"), CloudError);

    // The key survives sealed in the profile's file, not in the clear and not only in memory.
    const auto sealed = core::read_file(brain::profile() / "vault.bin");
    ASSERT_TRUE(sealed);
    // Looks for the wrapped key's base64 text, the form in which the field holds it.
    EXPECT_FALSE(core::contains(*sealed, wrap.get<std::string>()));
    brain::init_core();
    EXPECT_EQ(vault::stored_key(), key);
}

// ---- an independent implementation ----

constexpr const char* PYTHON = R"PY(
import gzip, hashlib, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
SCRYPT = dict(n=32768, r=8, p=1, maxmem=64 * 1024 * 1024 + 1024 * 1024, dklen=32)
op = sys.argv[1]
if op == 'open':
    key, blob = bytes.fromhex(sys.argv[2]), open(sys.argv[3], 'rb').read()
    assert blob[:3] == b'TV1'
    plain = gzip.decompress(AESGCM(key).decrypt(blob[3:15], blob[15:], sys.argv[4].encode()))
    print('plain', hashlib.sha256(plain).hexdigest())
elif op == 'unwrap':
    pin, blob = sys.argv[2], open(sys.argv[3], 'rb').read()
    assert blob[:3] == b'TK1' and len(blob) == 79
    k = hashlib.scrypt(pin.encode(), salt=blob[3:19], **SCRYPT)
    print('key', AESGCM(k).decrypt(blob[19:31], blob[31:], sys.argv[4].encode()).hex())
elif op == 'seal':
    key, plain = bytes.fromhex(sys.argv[2]), open(sys.argv[3], 'rb').read()
    import os
    nonce = os.urandom(12)
    body = AESGCM(key).encrypt(nonce, gzip.compress(plain, 9), sys.argv[5].encode())
    open(sys.argv[4], 'wb').write(b'TV1' + nonce + body)
    print('sealed')
elif op == 'wrap':
    key, pin = bytes.fromhex(sys.argv[2]), sys.argv[3]
    import os
    salt, nonce = os.urandom(16), os.urandom(12)
    k = hashlib.scrypt(pin.encode(), salt=salt, **SCRYPT)
    open(sys.argv[4], 'wb').write(b'TK1' + salt + nonce + AESGCM(k).encrypt(nonce, key, sys.argv[5].encode()))
    print('wrapped')
)PY";

class Interop : public ::testing::Test {
  protected:
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before python() starts it.
    void SetUp() override { std::ofstream(dir_.path() / "vault.py") << PYTHON; }
    // Runs the script; its standard output (and error, on failure).
    std::string python(std::vector<std::string> args) {
        // The script's path goes in front, so the first argument a test passes is sys.argv[1], the
        // operation.
        args.insert(args.begin(), {"python3", (dir_.path() / "vault.py").string()});
        tamvo_test::Child child(args, {});
        const int status = child.wait_exit(60);
        // A failed assert or decryption in the script ends it with a non-zero status, so tests
        // that ignore the returned text still fail.
        EXPECT_EQ(status, 0) << child.output();
        return child.output();
    }
    std::string write(const std::string& name, std::string_view bytes) {
        const auto path = dir_.path() / name;
        // Binary mode and an explicit length keep zero bytes and line ends in the sealed data as
        // they are.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path.string();
    }
    std::string read(const std::string& name) {
        // The stream buffer iterators below copy raw bytes, whitespace included. A file that is
        // not there reads as an empty string.
        std::ifstream in(dir_.path() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    tamvo_test::TempDir dir_;
};

TEST_F(Interop, OurSealedFileAndKeyBlobOpenInPython) {
    // 1.5 million repeated bytes cross a 1 MiB boundary, and the random tail does not compress, so
    // one file covers both kinds of data.
    const std::string plain =
        repeated("SQLite format 3\nremembered fact ", 1'500'000) + core::random_bytes(1000);
    const std::string file = write("memory.bin", vault::seal(KEY, plain));
    // The label goes in as GCM's associated data: it is not stored in the file, yet opening fails
    // unless both sides use the same one. Comparing digests keeps the large content out of the
    // child's output.
    EXPECT_EQ(python({"open", hex(KEY), file, std::string(vault::FILE_LABEL)}),
              "plain " + core::sha256_hex(plain) + "\n");

    const std::string blob = write("key.wrap", vault::wrap_key(KEY, "90817263"));
    // Opens only if our scrypt costs equal the script's n=32768, r=8, p=1, since other costs
    // derive another key from the same PIN.
    EXPECT_EQ(python({"unwrap", "90817263", blob, std::string(vault::KEY_LABEL)}),
              "key " + hex(KEY) + "\n");
}

TEST_F(Interop, PythonsSealedFileAndKeyBlobOpenHere) {
    const std::string plain = "settings from another implementation: {\"name\": \"Asha\"}";
    const std::string in = write("plain.txt", plain);
    python({"seal", hex(KEY), in, (dir_.path() / "settings.bin").string(),
            std::string(vault::FILE_LABEL)});
    // Python's gzip stream need not match ours byte for byte; it only has to unpack to the same
    // content.
    EXPECT_EQ(vault::unseal(KEY, read("settings.bin")), plain);

    python({"wrap", hex(KEY), "555000111", (dir_.path() / "key.wrap").string(),
            std::string(vault::KEY_LABEL)});
    EXPECT_EQ(vault::unwrap_key(read("key.wrap"), "555000111"), KEY);
    EXPECT_THROW(vault::unwrap_key(read("key.wrap"), "555000112"), CloudError);
}

}  // namespace
