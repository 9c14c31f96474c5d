// The assistant's folders, its one settings record (CFG) and the switches of the AI client.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"

namespace brain {

namespace fs = std::filesystem;
using core::Json;

// Folders and files, fixed by init_core before any thread starts.
extern fs::path BASE;            // the program's own folder: web page and knowledge beside it
extern fs::path DATA;            // every state file; the person's own in its profiles folder
extern fs::path CFG_PATH;        // config.json
extern fs::path LOG_PATH;        // log.jsonl
extern bool MOCK;                // DOVREL_MOCK == "1": AI answers without any service
extern std::string OPENAI_BASE;  // the AI service's start address (without the gateway)

// The settings record. Shared by every thread: each key is read or replaced whole under a
// small lock, and readers get copies.
class Settings {
  public:
    Json get(std::string_view key) const;  // null when absent
    std::string str(std::string_view key, std::string_view fallback = {}) const;
    double num(std::string_view key, double fallback) const;
    bool flag(std::string_view key, bool fallback) const;
    void set(std::string_view key, Json value);
    Json snapshot() const;
    void replace(Json record);

  private:
    mutable std::mutex mutex_;
    Json record_ = Json::object();
};

extern Settings CFG;

// Built-in defaults, in the order they are written.
const Json& DEFAULT_CFG();

// The defaults with config.json's top-level keys laid over them. Never fails: a missing,
// unreadable, invalid or non-object file gives the defaults.
Json load_cfg();
// Writes the record (with api_key blanked) to config.json atomically: one-space indentation,
// non-ASCII escaped. Throws on failure; the old file then stays as it was.
void save_cfg(const Json& record);
void save_cfg();  // saves CFG

// The HUD PIN lives in the settings as a salted slow hash, never as its digits. A plain PIN
// written by an older copy still opens, and is replaced by its hash when the settings load.
std::string hash_pin(std::string_view digits);
bool has_pin();
// Stores the hash of the digits as the PIN (in memory; the next save writes it).
void set_pin(std::string_view digits);
// True when the PIN is set and given matches it; compared in constant time.
bool pin_matches(std::string_view given);
// Wrong PINs since the last right one, from the phone login and Telegram linking together (the
// same PIN). Kept in the settings so a restart hands out no new guesses; at MAX_PIN_MISSES
// neither takes a PIN until it is set again on the PC.
inline constexpr int MAX_PIN_MISSES = 100;
int pin_misses();
// One more wrong PIN, saved at once (a failed save keeps it counted in memory); the new count.
int count_pin_miss();
void clear_pin_misses();

// The Telegram bot token is a credential: save_cfg seals it for this user into TG_TOKEN_FILE
// in DATA and writes it blank into config.json; load_cfg opens it again. An unreadable sealed
// file reads as no token (with a console line).
inline constexpr std::string_view TG_TOKEN_FILE = "tg_token.bin";

// The AI service's current address: OPENAI_BASE until the account gateway switches it.
std::string ai_base();
void set_ai_base(std::string base);

// Sets up the core in order: certificate trust, folders, settings, the "local" profile with its
// memory store, events.
// Can run again against a fresh TAMVO_DATA (each test does); background work still running from
// an earlier world is stopped first. Throws when the memory store cannot be opened.
void init_core();

}  // namespace brain
