// The memory vault: this PC's memory database and settings kept in the account, encrypted on
// the PC with a vault key the service never sees; the key itself travels sealed with the user's
// Recovery PIN, so the PIN alone brings the memory back on a new PC.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client.h"
#include "core/json.h"

namespace vault {

using core::Json;

// ---- byte formats ----

// A vault file that cannot be opened (wrong key, changed bytes) or this PC's copy that cannot
// be read, told in words for him.
struct VaultError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "TV1", a fresh 12-byte nonce, then AES-256-GCM (vault-file label) of the gzip-compressed
// content with its tag. Streamed: the content is never held compressed and plain at once.
std::string seal(std::string_view key, std::string_view plain);
// The content of a sealed file. CloudError "Unknown vault format." (status 0) for another tag;
// VaultError when the key is wrong or a byte was changed (nothing is returned in part).
std::string unseal(std::string_view key, std::string_view blob);
// "TK1", a 16-byte salt, a 12-byte nonce, then AES-256-GCM (key-blob label) of the 32-byte key
// under scrypt(pin, salt): 79 bytes.
std::string wrap_key(std::string_view key, std::string_view pin);
// The 32-byte key. CloudError (status 0) "Unknown key format." or "Wrong Recovery PIN.".
std::string unwrap_key(std::string_view blob, std::string_view pin);
// The associated data of every vault file and of the key blob; every PC must use the same.
inline constexpr std::string_view FILE_LABEL = "TAMVO-VAULT";
inline constexpr std::string_view KEY_LABEL = "TAMVO-KEY";

// ---- the key on this PC, per profile ----

// The vault's fields of the profile the work belongs to (brain::work_profile): vault_key and
// key_wrap (Base64), vault_version, mode; sealed for this user in the profile's vault.bin (its
// vault folder holds the pull backups). null when absent; an unreadable file reads as empty
// (logged).
Json field(std::string_view key);
// Sets (null: removes) one field and saves the file; throws when it cannot be saved.
void set_field(std::string_view key, Json value);
// The vault fields and pull backups that the account state kept before there were profiles move
// into the profile in use (the one that took the data from before).
void adopt_unowned(cloud::Client& c);

// The stored vault key, or nullopt when none is stored (then no Recovery PIN is set).
std::optional<std::string> stored_key();
// Makes and stores the key and its PIN-sealed copy, unless a key is already stored: then the
// existing key and copy stay, this PIN is not used, and the answer is false.
bool setup_vault(std::string_view pin);
// Fetches the key blob of the newest vault version and opens it with the PIN; only then are the
// key and the blob stored. The stored vault version does not change.
void restore_key(cloud::Client& c, std::string_view pin);

// ---- sync with the service ----
// Every call goes out as the account whose profile the work belongs to; once another account is
// signed in, the next call fails with CloudError (status 0) instead.

struct File {
    std::string name, bytes;
    bool operator==(const File&) const = default;
};
using Files = std::vector<File>;

struct Pulled {
    long long version = 0;
    Files files;  // plain content, in the manifest's order, without key.wrap
};

struct SyncResult {
    std::optional<long long> pushed, pulled;
    Files remote;         // what a pull brought (plain), inside the program only
    std::string skipped;  // why nothing was done
    // {pushed}, {pulled, pushed}, {pulled} or {skipped}.
    Json to_json() const;
};

// Seals the files, uploads them and the key blob (last) to a staged version and commits it;
// answers the new version, now the stored one. A failure at any step commits nothing and leaves
// the stored version as it was.
long long push(cloud::Client& c, const Files& files);
// The newest version's files, each checked against its digest and opened before anything on
// this PC changes. Version 0 and no files for an empty vault. The version is not stored here:
// the caller stores it once the pulled memory is in place, so a pull that is never applied
// cannot let the next push overwrite the other device's memory.
Pulled pull(cloud::Client& c);
// push, or after a 409 (another device pushed since) pull.
SyncResult sync(cloud::Client& c, const Files& files);
// Switches where memory lives ("local" or "server") after a clean sync; stores and answers the
// service's answer. A sync that had to pull refuses the switch with status 409.
Json set_mode(cloud::Client& c, std::string_view mode, const Files& files);

// ---- this PC's memory ----

// memory.bin (a consistent copy of the live database) and settings.bin (the settings without
// the four secrets), in this order.
Files vault_files();
// Puts a pulled memory.bin in place of the live database after saving the live one as a pull
// backup in the cloud folder; settings are never applied. A failure (the backup cannot be
// written, the pulled file is no database) replaces nothing.
void apply_remote(const Files& files);

// ---- whole operations; one at a time per process ----
// Each works for the profile in use when it begins (a brain::ProfileWork): a switch meanwhile
// lets it finish in that profile or fail, never reach the next one.

// One full sync: skipped without sign-in or key; after a pull the cloud's memory replaces the
// local one and is pushed again with this PC's settings.
SyncResult sync_now(cloud::Client& c);
// A new PC: the key from the PIN, then the newest version pulled and applied; answers it.
long long restore(cloud::Client& c, std::string_view pin);
// set_mode with this PC's current files.
Json change_mode(cloud::Client& c, std::string_view mode);

// The points where a test may stop the process: "backup written" after the pull backup, and
// "replacing" between the steps of the database replacement.
void set_fault_hook(std::function<void(std::string_view point)> hook);

}  // namespace vault
