// The secrets inside the settings record: the HUD PIN as a salted slow hash and the Telegram
// token sealed for this user beside config.json.
#include <cstdio>
#include <mutex>
#include <optional>

#include "brain/config.h"
#include "brain/secrets.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/platform.h"

namespace brain {
namespace {

// scrypt at 2^14 x 8: 16 MB and some tens of milliseconds per try. A PIN of a few digits
// cannot be made unguessable offline; the hash keeps it from being read, and makes each guess
// from a copied config.json cost real work.
constexpr std::string_view PIN_SCHEME = "scrypt";
constexpr int PIN_LOG_N = 14;
constexpr int PIN_R = 8;
constexpr int PIN_P = 1;
constexpr size_t PIN_SALT_BYTES = 16;
constexpr size_t PIN_HASH_BYTES = 32;

// What the sealed token file holds now; nullopt while unknown (no file read or written yet in
// this world, or a file that could not be opened).
std::mutex sealed_mutex;
std::optional<std::string> sealed_token;

std::string pin_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.is_null() ? std::string() : core::dump(value);
}

bool is_hash(std::string_view stored) {
    return stored.starts_with(std::string(PIN_SCHEME) + "$");
}

std::string derive(std::string_view digits, std::string_view salt, int log_n, int r, int p) {
    return core::scrypt(digits, salt, log_n, r, p, PIN_HASH_BYTES);
}

// scrypt$<log N>$<r>$<p>$<salt>$<hash>, salt and hash in Base64.
bool matches_hash(std::string_view given, std::string_view stored) {
    const std::vector<std::string> parts = core::split(stored, "$");
    if (parts.size() != 6) return false;
    int log_n = 0, r = 0, p = 0;
    try {
        log_n = std::stoi(parts[1]);
        r = std::stoi(parts[2]);
        p = std::stoi(parts[3]);
    } catch (const std::exception&) {
        return false;
    }
    const auto salt = core::base64_decode(parts[4]);
    const auto hash = core::base64_decode(parts[5]);
    // Refused parameters (a hand-edited file) would make each try a denial of service.
    if (!salt || !hash || log_n < 10 || log_n > 20 || r < 1 || r > 16 || p < 1 || p > 4)
        return false;
    return core::equal_secret(derive(given, *salt, log_n, r, p), *hash);
}

fs::path token_path() {
    return DATA / TG_TOKEN_FILE;
}

}  // namespace

std::string hash_pin(std::string_view digits) {
    const std::string salt = core::random_bytes(PIN_SALT_BYTES);
    return std::string(PIN_SCHEME) + "$" + std::to_string(PIN_LOG_N) + "$" + std::to_string(PIN_R) +
           "$" + std::to_string(PIN_P) + "$" + core::base64_encode(salt) + "$" +
           core::base64_encode(derive(digits, salt, PIN_LOG_N, PIN_R, PIN_P));
}

bool has_pin() {
    return !pin_text(CFG.get("pin")).empty();
}

void set_pin(std::string_view digits) {
    CFG.set("pin", hash_pin(digits));
}

bool pin_matches(std::string_view given) {
    const std::string stored = pin_text(CFG.get("pin"));
    if (stored.empty() || given.empty()) return false;
    if (is_hash(stored)) return matches_hash(given, stored);
    return core::equal_secret(given, stored);
}

namespace {
constexpr std::string_view MISSES_KEY = "pin_misses";
std::mutex misses_mutex;

void save_misses(int n) {
    CFG.set(MISSES_KEY, n);
    try {
        save_cfg();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[Tamvo] Could not save the settings: %s\n",
                     core::printable(e.what()).c_str());
    }
}
}  // namespace

int pin_misses() {
    return static_cast<int>(CFG.num(MISSES_KEY, 0));
}

int count_pin_miss() {
    std::lock_guard lock(misses_mutex);
    const int n = pin_misses() + 1;
    save_misses(n);
    return n;
}

void clear_pin_misses() {
    std::lock_guard lock(misses_mutex);
    if (pin_misses() != 0) save_misses(0);
}

void open_secrets(Json& record) {
    const std::string pin = pin_text(record.contains("pin") ? record["pin"] : Json());
    if (!pin.empty() && !is_hash(pin)) record["pin"] = hash_pin(pin);

    std::lock_guard lock(sealed_mutex);
    sealed_token.reset();
    const Json plain = record.contains("tg_token") ? record["tg_token"] : Json();
    if (plain.is_string() && !plain.get<std::string>().empty()) return;  // an older copy's
    record["tg_token"] = "";
    const auto sealed = core::read_file(token_path());
    if (!sealed) {
        sealed_token = "";
        return;
    }
    const auto token = platform::unprotect_secret(*sealed);
    if (!token) {
        std::fprintf(stderr,
                     "[Tamvo] The saved Telegram bot token could not be opened (%s); enter it "
                     "again in Settings.\n",
                     core::printable(core::utf8_of_path(token_path())).c_str());
        return;
    }
    record["tg_token"] = *token;
    sealed_token = *token;
}

void seal_secrets(Json& record) {
    const Json value = record.contains("tg_token") ? record["tg_token"] : Json();
    const std::string token = value.is_string() ? value.get<std::string>() : std::string();
    record["tg_token"] = "";
    std::lock_guard lock(sealed_mutex);
    if (sealed_token == token) return;
    if (token.empty()) {
        // A file that could not be opened stays until a new token replaces it.
        if (sealed_token) fs::remove(token_path());
    } else {
        platform::write_atomic(token_path(), platform::protect_secret(token), true);
    }
    sealed_token = token;
}

bool stored_in_clear() {
    const auto text = core::read_file(CFG_PATH);
    if (!text) return false;
    const auto stored = core::parse_object(*text);
    if (!stored) return false;
    const std::string pin = pin_text(stored->contains("pin") ? (*stored)["pin"] : Json());
    return !core::str_or(*stored, "tg_token").empty() || (!pin.empty() && !is_hash(pin));
}

}  // namespace brain
