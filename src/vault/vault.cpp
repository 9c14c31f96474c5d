/*
 * Seals this PC's memory database and settings, exchanges them with the account's vault, and puts
 * pulled memory in place of the live database. Outgoing bytes go through gzip, then AES-GCM, then
 * a staged upload that a commit makes a version; incoming bytes are checked against the manifest's
 * digest, then authenticated, then unpacked. The key, its PIN-sealed copy and the last known vault
 * version live in one encrypted file per profile, and that version is the base each push is
 * measured against. The whole operations at the end pin the profile and take the operation lock
 * before they combine these steps, and a pulled version is stored only after its memory has been
 * applied.
 */
#include "vault/vault.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include "brain/config.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/gzip.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/platform.h"

namespace vault {
namespace {

using cloud::CloudError;
using core::GcmStream;
namespace fs = std::filesystem;

// Both tags are three bytes long; the literal 3 in KEY_BLOB_BYTES and in the offsets of unwrap_key
// depends on that.
constexpr std::string_view FILE_TAG = "TV1";
constexpr std::string_view KEY_TAG = "TK1";
constexpr size_t SALT_BYTES = 16;
// The blob's layout by offset: tag at 0, salt at 3, nonce at 19, sealed key at 31, GCM tag at 63,
// end at 79.
constexpr size_t KEY_BLOB_BYTES = 3 + SALT_BYTES + core::GCM_NONCE_BYTES + 32 + core::GCM_TAG_BYTES;
// These costs are not written into the key blob, so changing one makes every existing blob fail to
// open with its correct PIN. scrypt needs about 128 * N * r bytes, here 128 * 32768 * 8 = 32 MiB,
// which fits under the 64 MiB limit below.
constexpr std::uint64_t SCRYPT_N = 32768, SCRYPT_R = 8, SCRYPT_P = 1;
constexpr std::uint64_t SCRYPT_MAX_MEMORY = 64ull * 1024 * 1024;
// Pieces fed through the compressor and the cipher: small against any database.
constexpr size_t PIECE = 1 << 20;

constexpr std::string_view KEY_WRAP = "key.wrap";
constexpr std::string_view NEEDS_LOGIN_AND_PIN = "login and Recovery PIN needed";
constexpr std::string_view OPEN_FAILED =
    "The vault file could not be opened: wrong vault key or damaged bytes.";

// The vault's fields of each profile, read and written whole under this lock.
std::mutex fields_lock;

std::mutex hook_lock;
std::function<void(std::string_view)> FAULT_HOOK;

// One whole operation on the vault at a time in this process: two syncs started together (the
// loop and the HUD) would otherwise both push from the same base, or pull and push across each
// other. Nothing else takes this lock.
std::mutex sync_lock;

// The hook is copied under the lock and called after its release, so a hook may call
// set_fault_hook itself or throw without holding the lock.
void fault_point(std::string_view point) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(hook_lock);
        hook = FAULT_HOOK;
    }
    if (hook) hook(point);
}

template <typename Fn>
void in_pieces(std::string_view data, Fn&& fn) {
    for (size_t at = 0; at < data.size(); at += PIECE) fn(data.substr(at, PIECE));
}

std::string pin_key(std::string_view pin, std::string_view salt) {
    return core::scrypt(pin, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P, SCRYPT_MAX_MEMORY, 32);
}

// An answer that is not binary becomes an empty string, which unwrap_key and unseal both refuse
// because it lacks their tag.
std::string bytes_of(const Json& answer) {
    if (!answer.is_binary()) return {};
    const auto& b = answer.get_binary();
    return std::string(b.begin(), b.end());
}

// An answer without a readable version counts as 0, which pull and restore_key take to mean an
// empty vault.
long long version_of(const Json& answer) {
    return core::get_int(answer, "version").value_or(0);
}

fs::path vault_folder() {
    const fs::path folder = brain::work_profile() / "vault";
    platform::make_private_folder(folder);
    return folder;
}

fs::path fields_file() {
    return brain::work_profile() / "vault.bin";
}

// The caller holds fields_lock. A missing file, a file that cannot be decrypted and content that
// is no JSON object all read as an empty object, so callers need only handle absent fields.
Json load_fields(const fs::path& file) {
    const auto sealed = core::read_file(file);
    if (!sealed) return Json::object();
    const auto plain = platform::unprotect_secret(*sealed);
    if (!plain) {
        brain::log("vault_error", Json{{"error", "this profile's vault keys cannot be opened"}});
        return Json::object();
    }
    return core::parse_object(*plain).value_or(Json::object());
}

// Writes the whole object, so the caller must hold fields_lock from its load to this save;
// otherwise a field set in between is lost.
void save_fields(const fs::path& file, const Json& fields) {
    platform::write_atomic(file, platform::protect_secret(core::dump_ascii(fields)), true);
}

// A call to the service as the account whose profile this work belongs to; after a switch to
// another account nothing more goes out, so nothing of one account reaches the other's vault.
Json call(cloud::Client& c, std::string_view method, const std::string& path,
          const Json& body = nullptr, std::optional<std::string_view> raw = std::nullopt,
          double timeout = 60) {
    // The session is taken once and used both for the account check and for the request, so a
    // sign-in between the two cannot send the request as another account.
    const cloud::Client::Session as = c.session();
    const std::string account = brain::profile_name(as.user.value("id", Json()))
                                    .value_or(std::string(brain::LOCAL_PROFILE));
    // The account is compared by the name of the profile's folder. Status 0 matters: sync turns a
    // 409 into a pull, while this error passes through it and ends the operation.
    if (account != core::utf8_of_path(brain::work_profile().filename()))
        throw CloudError("The account changed while the vault was working; nothing more was sent.",
                         0);
    return c.api_as(as, method, path, body, raw, timeout);
}

// 0 stands for no version yet; push sends this number as base_version.
long long stored_version() {
    const Json v = field("vault_version");
    return v.is_number_integer() ? v.get<long long>() : 0;
}

std::string require_key() {
    auto key = stored_key();
    if (!key) throw CloudError("Set a Recovery PIN first.", 0);
    return *key;
}

Json manifest(cloud::Client& c) {
    Json m = call(c, "GET", "/api/vault/manifest");
    return m.is_object() ? m : Json::object();
}

// A private temporary database file in the cloud folder, removed when this goes.
struct TempDb {
    fs::path path;
    explicit TempDb(const fs::path& folder)
        : path(folder / (".vault-" + core::token_hex(8) + ".db")) {}
    // Runs on exceptions too, so a failed copy or replacement leaves no plain database behind if
    // the removal succeeds. The error_code overloads keep a failed removal from throwing out of a
    // destructor. SQLite may leave a rollback journal beside the database under this suffix.
    ~TempDb() {
        std::error_code ec;
        fs::remove(path, ec);
        fs::remove(fs::path(path) += "-journal", ec);
    }
    // A copied object would remove the same file a second time, possibly while the other still
    // uses it.
    TempDb(const TempDb&) = delete;
    TempDb& operator=(const TempDb&) = delete;
};

std::string memory_copy(const fs::path& folder) {
    // The copy must outlive the read below; its file goes when the function returns or throws.
    TempDb copy(folder);
    brain::copy_store(copy.path);
    auto bytes = core::read_file(copy.path);
    if (!bytes) throw VaultError("The copy of the memory database could not be read.");
    return std::move(*bytes);
}

// memory_before_pull_{date}_{time}.db; a second pull in the same second gets its own name, so
// no backup ever overwrites another.
fs::path backup_path(const fs::path& folder) {
    const std::string stem = "memory_before_pull_" + core::local_time("%Y%m%d_%H%M%S");
    fs::path path = folder / (stem + ".db");
    // The first free name wins: if the plain stem is taken the suffix is _2, then _3.
    for (int n = 2; fs::exists(path); ++n) path = folder / (stem + "_" + std::to_string(n) + ".db");
    return path;
}

}  // namespace

// ---- byte formats ----

std::string seal(std::string_view key, std::string_view plain) {
    // GCM loses its protection when a nonce repeats under one key, and the same vault key seals
    // every file, so each call draws a new one.
    const std::string nonce = core::random_bytes(core::GCM_NONCE_BYTES);
    std::string out;
    // Only a guess that content shrinks to about a quarter; the 64 covers the 3 + 12 bytes in
    // front and the 16-byte tag. Less compressible content simply makes the string grow.
    out.reserve(FILE_TAG.size() + nonce.size() + plain.size() / 4 + 64);
    out.append(FILE_TAG).append(nonce);
    GcmStream cipher(GcmStream::Direction::encrypt, key, nonce, FILE_LABEL);
    core::GzipWriter packer([&](std::string_view packed) { cipher.update(packed, out); }, 9);
    in_pieces(plain, [&](std::string_view piece) { packer.write(piece); });
    // Must come before finish_encrypt: it pushes the compressor's remaining bytes and the gzip
    // trailer through the cipher, and the tag has to cover them.
    packer.finish();
    out += cipher.finish_encrypt();
    return out;
}

std::string unseal(std::string_view key, std::string_view blob) {
    // substr clamps its length, so a blob shorter than the tag compares unequal here and does not
    // throw out_of_range.
    if (blob.substr(0, FILE_TAG.size()) != FILE_TAG) throw CloudError("Unknown vault format.", 0);
    const size_t head = FILE_TAG.size() + core::GCM_NONCE_BYTES;
    // At least 3 + 12 + 16 = 31 bytes are needed; without this check the body length below would
    // wrap around to a huge number.
    if (blob.size() < head + core::GCM_TAG_BYTES) throw VaultError(std::string(OPEN_FAILED));
    const std::string_view nonce = blob.substr(FILE_TAG.size(), core::GCM_NONCE_BYTES);
    const std::string_view body = blob.substr(head, blob.size() - head - core::GCM_TAG_BYTES);
    const std::string_view tag = blob.substr(blob.size() - core::GCM_TAG_BYTES);

    // First the tag is checked over the whole file, keeping nothing, so that no unauthenticated
    // byte ever reaches the decompressor and nothing is returned in part.
    // The gzip trailer's last 4 bytes give the content's size (modulo 2^32), kept on the way so
    // the content is allocated once instead of growing by doubling.
    std::string tail;
    {
        GcmStream check(GcmStream::Direction::decrypt, key, nonce, FILE_LABEL);
        std::string scratch;
        in_pieces(body, [&](std::string_view piece) {
            scratch.clear();
            check.update(piece, scratch);
            // The last bytes are carried over piece borders: if the final piece decrypts to a
            // single byte, the tail becomes three earlier bytes plus that one.
            tail += std::string_view(scratch).substr(scratch.size() > 4 ? scratch.size() - 4 : 0);
            if (tail.size() > 4) tail.erase(0, tail.size() - 4);
        });
        if (!check.finish_decrypt(tag)) throw VaultError(std::string(OPEN_FAILED));
    }
    std::string plain;
    if (tail.size() == 4) {
        size_t size = 0;
        // The trailer is little-endian, so the loop starts at the last byte: bytes 00 00 10 00
        // give 0x00100000, or 1,048,576.
        for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(tail[i]);
        // deflate shrinks at most about 1032 to 1: a larger claim is no hint worth following.
        plain.reserve(std::min(size, body.size() * 1032 + 64));
    }
    try {
        // A second stream decrypts the same bytes from the start, because the first one is spent.
        // Its tag is not checked again: the check above already covered this very body.
        GcmStream cipher(GcmStream::Direction::decrypt, key, nonce, FILE_LABEL);
        core::GzipReader unpacker([&](std::string_view s) { plain.append(s); });
        std::string packed;
        in_pieces(body, [&](std::string_view piece) {
            packed.clear();
            cipher.update(piece, packed);
            unpacker.write(packed);
        });
        unpacker.finish();
    } catch (const core::GzipError&) {
        // Reached only when the tag was right but the authenticated content is no valid gzip
        // stream; the caller sees the same error as for a wrong key.
        throw VaultError(std::string(OPEN_FAILED));
    }
    return plain;
}

std::string wrap_key(std::string_view key, std::string_view pin) {
    if (key.size() != core::AES_KEY_BYTES) throw std::invalid_argument("a vault key is 32 bytes");
    // With a new salt, wrapping the same key under the same PIN twice gives two different blobs;
    // the salt travels in the blob because unwrap_key needs it to derive the same PIN key.
    const std::string salt = core::random_bytes(SALT_BYTES);
    const std::string nonce = core::random_bytes(core::GCM_NONCE_BYTES);
    std::string out;
    out.reserve(KEY_BLOB_BYTES);
    // This order is the layout unwrap_key cuts apart by fixed offsets; change both together.
    out.append(KEY_TAG).append(salt).append(nonce);
    GcmStream cipher(GcmStream::Direction::encrypt, pin_key(pin, salt), nonce, KEY_LABEL);
    cipher.update(key, out);
    out += cipher.finish_encrypt();
    return out;
}

std::string unwrap_key(std::string_view blob, std::string_view pin) {
    if (blob.substr(0, KEY_TAG.size()) != KEY_TAG) throw CloudError("Unknown key format.", 0);
    const CloudError wrong("Wrong Recovery PIN.", 0);
    // Has to precede the cuts below, where a short blob would make substr throw out_of_range. A
    // blob of the wrong length therefore reads as a wrong PIN, as does one with changed bytes
    // after the format tag.
    if (blob.size() != KEY_BLOB_BYTES) throw wrong;
    const std::string_view salt = blob.substr(3, SALT_BYTES);
    const std::string_view nonce = blob.substr(3 + SALT_BYTES, core::GCM_NONCE_BYTES);
    const std::string_view sealed = blob.substr(3 + SALT_BYTES + core::GCM_NONCE_BYTES, 32);
    const std::string_view tag = blob.substr(blob.size() - core::GCM_TAG_BYTES);
    GcmStream cipher(GcmStream::Direction::decrypt, pin_key(pin, salt), nonce, KEY_LABEL);
    std::string key;
    cipher.update(sealed, key);
    // The cipher has already written 32 bytes into key by now; they mean nothing until the tag
    // matches, and the throw discards them.
    if (!cipher.finish_decrypt(tag)) throw wrong;
    return key;
}

// ---- the key on this PC ----

Json field(std::string_view key) {
    std::lock_guard lock(fields_lock);
    const Json fields = load_fields(fields_file());
    const auto it = fields.find(key);
    return it == fields.end() ? Json() : *it;
}

// Load, change and save happen under one lock, so two threads setting different fields both keep
// their change.
void set_field(std::string_view key, Json value) {
    std::lock_guard lock(fields_lock);
    const fs::path file = fields_file();
    Json fields = load_fields(file);
    if (value.is_null())
        fields.erase(std::string(key));
    else
        fields[std::string(key)] = std::move(value);
    save_fields(file, fields);
}

void adopt_unowned(cloud::Client& c) {
    constexpr std::array<std::string_view, 4> FIELDS = {"vault_key", "key_wrap", "vault_version",
                                                        "mode"};
    {
        // fields_lock is not recursive, so this block uses load_fields and save_fields directly;
        // field or set_field would lock it again.
        std::lock_guard lock(fields_lock);
        const fs::path file = fields_file();
        Json fields = load_fields(file);
        bool found = false;
        for (const std::string_view key : FIELDS) {
            const Json old = c.secret(key);
            if (old.is_null()) continue;
            found = true;
            // A value the profile already has wins over the old one, which also makes a repeated
            // run harmless.
            if (!fields.contains(key)) fields[std::string(key)] = old;
        }
        if (!found) return;
        // Saved here first: a stop before the old ones are removed only repeats this.
        save_fields(file, fields);
    }
    for (const std::string_view key : FIELDS) c.set_secret(key, nullptr);
    // A folder that cannot be opened gives an empty loop, and a backup that cannot be renamed
    // stays where it is.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(c.folder(), ec)) {
        const std::string name = core::utf8_of_path(entry.path().filename());
        if (name.starts_with("memory_before_pull_"))
            fs::rename(entry.path(), vault_folder() / entry.path().filename(), ec);
    }
}

// A value that is no string, no valid Base64 or not 32 bytes long counts as no key, so setup_vault
// would then make a new one.
std::optional<std::string> stored_key() {
    const Json v = field("vault_key");
    if (!v.is_string()) return std::nullopt;
    auto key = core::base64_decode(v.get<std::string>());
    if (!key || key->size() != core::AES_KEY_BYTES) return std::nullopt;
    return key;
}

bool setup_vault(std::string_view pin) {
    if (stored_key()) return false;
    const std::string key = core::random_bytes(core::AES_KEY_BYTES);
    // Wrapping comes before either field is written, so a failure here leaves the profile without
    // a half-made vault.
    const std::string blob = wrap_key(key, pin);
    // The copy first: a key stored without its copy would count as a PIN that nothing recovers.
    set_field("key_wrap", core::base64_encode(blob));
    set_field("vault_key", core::base64_encode(key));
    return true;
}

void restore_key(cloud::Client& c, std::string_view pin) {
    const Json m = manifest(c);
    const long long version = version_of(m);
    const Json& files = core::get_obj(m, "files");
    // An empty vault and a version without a key blob get the same answer, since neither offers
    // anything the PIN could open.
    if (version == 0 || !files.is_object() || !files.contains(KEY_WRAP))
        throw CloudError("No saved memory in the cloud yet.", 0);
    const std::string blob =
        bytes_of(call(c, "GET", "/api/vault/file/" + std::to_string(version) + "/key.wrap", nullptr,
                      std::nullopt, 180));
    // Throws on a wrong PIN before the two fields below are touched, so an earlier key and its
    // copy survive a mistyped PIN.
    const std::string key = unwrap_key(blob, pin);
    set_field("key_wrap", core::base64_encode(blob));
    set_field("vault_key", core::base64_encode(key));
}

// ---- sync with the service ----

Json SyncResult::to_json() const {
    // The reason stands alone in a skipped result. The remote files are left out of every answer,
    // because they hold plain memory.
    if (!skipped.empty()) return Json{{"skipped", skipped}};
    Json r = Json::object();
    if (pulled) r["pulled"] = *pulled;
    if (pushed) r["pushed"] = *pushed;
    return r;
}

long long push(cloud::Client& c, const Files& files) {
    // The key and its wrapped copy are both required before the first request, so a PC without a
    // PIN starts no upload. The copy matters as much as the key: a version without key.wrap could
    // not be restored on a new PC.
    const std::string key = require_key();
    const Json stored_wrap = field("key_wrap");
    const auto wrap =
        core::base64_decode(stored_wrap.is_string() ? stored_wrap.get<std::string>() : "");
    if (!wrap || wrap->empty()) throw CloudError("Set a Recovery PIN first.", 0);
    // base_version names the version this PC last pushed or applied. It lets the service refuse
    // with 409 when the vault has moved on.
    const Json begun = call(c, "POST", "/api/vault/begin",
                            Json{{"device_id", c.device_id()}, {"base_version", stored_version()}});
    const std::string sync_id = core::str_or(begun, "sync_id");
    if (sync_id.empty()) throw CloudError("The ZARN server did not start the vault upload.", 502);
    const std::string base = "/api/vault/upload/" + core::percent_encode(sync_id) + "/";

    Json digests = Json::object();
    const auto upload = [&](std::string_view name, const std::string& bytes) {
        call(c, "PUT", base + std::string(name), nullptr, std::string_view(bytes), 180);
        // The digest covers the sealed bytes, not the content, so pull can check a download before
        // decrypting it.
        digests[std::string(name)] = core::sha256_hex(bytes);
    };
    // Each sealed file is a temporary that is freed after its upload, so only one is held at a
    // time.
    for (const File& f : files) upload(f.name, seal(key, f.bytes));
    upload(KEY_WRAP, *wrap);

    const Json done =
        call(c, "POST", "/api/vault/commit", Json{{"sync_id", sync_id}, {"files", digests}});
    const long long version = version_of(done);
    // Stored only once the commit has answered. If the answer is lost after the service committed,
    // the old base remains here.
    set_field("vault_version", version);
    return version;
}

Pulled pull(cloud::Client& c) {
    const Json m = manifest(c);
    Pulled out;
    const long long version = version_of(m);
    // Returns before the key is required, so an empty vault can be asked about without a Recovery
    // PIN.
    if (version == 0) return out;
    const std::string key = require_key();
    const Json& files = core::get_obj(m, "files");
    if (files.is_object()) {
        for (const auto& [name, digest] : files.items()) {
            // The key blob has its own tag and is sealed under the PIN, so unseal would reject it.
            if (name == KEY_WRAP) continue;
            const std::string blob = bytes_of(call(
                c, "GET",
                "/api/vault/file/" + std::to_string(version) + "/" + core::percent_encode(name),
                nullptr, std::nullopt, 180));
            // A digest that is no string counts as damage. Files opened so far exist only in out,
            // so a throw at the last one still drops them all.
            if (!digest.is_string() ||
                core::sha256_hex(blob) != core::lower_ascii(digest.get<std::string>()))
                throw CloudError(name + " came damaged; nothing was changed on this PC.", 0);
            out.files.push_back({name, unseal(key, blob)});
        }
    }
    out.version = version;
    return out;
}

SyncResult sync(cloud::Client& c, const Files& files) {
    SyncResult r;
    try {
        r.pushed = push(c, files);
        return r;
    } catch (const CloudError& e) {
        // Only a conflict leads to a pull; a network failure, a missing key or a changed account
        // goes to the caller.
        if (e.status != 409) throw;
    }
    Pulled p = pull(c);
    // Set even when the version is 0, so testing the optional asks whether a pull took place, not
    // which version came.
    r.pulled = p.version;
    r.remote = std::move(p.files);
    return r;
}

Json set_mode(cloud::Client& c, std::string_view mode, const Files& files) {
    // The pulled files are dropped with the temporary result and the stored version stays old, so
    // the next sync_now meets the conflict again and applies them.
    if (sync(c, files).pulled)
        throw CloudError(
            "Another device saved newer memory. Merge and sync again before switching.", 409);
    Json answer = call(
        c, "POST", "/api/mode",
        Json{{"mode", mode}, {"device_id", c.device_id()}, {"vault_version", stored_version()}});
    // The field follows the mode the service names, not the one asked for; an answer without a
    // mode leaves it unchanged.
    const std::string confirmed = core::str_or(answer, "mode");
    if (!confirmed.empty()) set_field("mode", confirmed);
    return answer;
}

// ---- this PC's memory ----

Files vault_files() {
    Json settings = brain::CFG.snapshot();
    // The erasures touch this local copy only; the running configuration keeps its secrets.
    for (const char* secret : {"api_key", "pin", "tg_token", "tg_chat"}) settings.erase(secret);
    return {{"memory.bin", memory_copy(vault_folder())}, {"settings.bin", core::dump(settings)}};
}

void apply_remote(const Files& files) {
    const auto db = std::find_if(files.begin(), files.end(),
                                 [](const File& f) { return f.name == "memory.bin"; });
    // Without a memory.bin nothing is replaced, and no backup is written either.
    if (db == files.end()) return;
    const fs::path backup = backup_path(vault_folder());
    brain::copy_store(backup);
    fault_point("backup written");
    {
        // The block ends the temporary file's life before the pull is logged; a failed replacement
        // removes it as well and logs no vault_pull.
        TempDb pulled(vault_folder());
        platform::write_atomic(pulled.path, db->bytes, true);
        brain::replace_store(pulled.path, [] { fault_point("replacing"); });
    }
    brain::log("vault_pull", Json{{"backup", core::utf8_of_path(backup)}});
}

// ---- whole operations ----

SyncResult sync_now(cloud::Client& c) {
    // Taken before the first field is read, because the key, the version and the vault folder are
    // all found through the work's profile.
    const brain::ProfileWork work;
    // Checked before sync_lock, so a call with nothing to do does not wait for a running sync.
    if (!c.logged_in() || !stored_key()) {
        SyncResult skipped;
        skipped.skipped = NEEDS_LOGIN_AND_PIN;
        return skipped;
    }
    std::lock_guard lock(sync_lock);
    SyncResult r = sync(c, vault_files());
    // Say this PC holds version 5 and the cloud 7: the push gets a 409, version 7 is pulled,
    // applied and stored as the base, and the second push commits from it, giving for example 8.
    if (r.pulled) {
        apply_remote(r.remote);
        // Frees the plain pulled files before the next push builds its own copies.
        r.remote.clear();
        set_field("vault_version", *r.pulled);
        // The files are gathered again because the live database has just been replaced. A
        // conflict at this second push is not caught: it reaches the caller, with the pulled
        // version already stored.
        r.pushed = push(c, vault_files());
    }
    return r;
}

long long restore(cloud::Client& c, std::string_view pin) {
    const brain::ProfileWork work;
    std::lock_guard lock(sync_lock);
    // Must come first, since pull reads the key from the profile. If a later step fails, the key
    // stays stored while the version keeps its old value, so the next sync_now still offers the
    // old base.
    restore_key(c, pin);
    Pulled p = pull(c);
    apply_remote(p.files);
    set_field("vault_version", p.version);
    return p.version;
}

Json change_mode(cloud::Client& c, std::string_view mode) {
    const brain::ProfileWork work;
    std::lock_guard lock(sync_lock);
    // The files are gathered with sync_lock held, so no other sync or restore replaces the
    // database between the copy and the switch.
    return set_mode(c, mode, vault_files());
}

// An empty function turns the hook off; a fault point that has already copied the old hook still
// calls it.
void set_fault_hook(std::function<void(std::string_view point)> hook) {
    std::lock_guard lock(hook_lock);
    FAULT_HOOK = std::move(hook);
}

}  // namespace vault
