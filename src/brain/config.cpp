/*
 * Holds the shared settings record and the start-up steps the rest of the program rests on.
 * init_core fixes the paths, lays config.json over the built-in defaults and puts the result into
 * CFG; after that, readers go through Settings, which locks for each call and hands out copies.
 * Saving runs the other way: a copy of the record loses its secrets and then replaces the file.
 * The paths, MOCK and OPENAI_BASE have no lock, so they may change only while no other thread
 * reads them, whereas the AI address can switch at run time and has its own mutex.
 */
#include "brain/config.h"

#include <cstdio>

#include "brain/ai.h"
#include "brain/events.h"
#include "brain/profile.h"
#include "brain/secrets.h"
#include "core/files.h"
#include "core/hosts.h"
#include "core/http.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "platform/platform.h"

namespace brain {

fs::path BASE, DATA, CFG_PATH, LOG_PATH;
bool MOCK = false;
std::string OPENAI_BASE;
Settings CFG;

namespace {
std::mutex base_mutex;
std::string current_base;
}  // namespace

// Returns a copy, because a reference into record_ could dangle once another thread calls set or
// replace. An absent key and a stored null look the same to the caller.
Json Settings::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto it = record_.find(key);
    return it == record_.end() ? Json() : *it;
}

// A value of the wrong type gives the fallback just like an absent key, but a stored empty string
// is returned as it is.
std::string Settings::str(std::string_view key, std::string_view fallback) const {
    const Json v = get(key);
    return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

double Settings::num(std::string_view key, double fallback) const {
    const Json v = get(key);
    return v.is_number() ? v.get<double>() : fallback;
}

bool Settings::flag(std::string_view key, bool fallback) const {
    const Json v = get(key);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

// Each call locks for itself, so a get followed by a set is not one step: a change another thread
// makes in between is overwritten.
void Settings::set(std::string_view key, Json value) {
    std::lock_guard lock(mutex_);
    record_[std::string(key)] = std::move(value);
}

Json Settings::snapshot() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void Settings::replace(Json record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
}

const Json& DEFAULT_CFG() {
    static const Json defaults = [] {
        Json d = Json::object();
        d["api_key"] = "";
        d["model"] = "gpt-5.6-luna";
        d["name"] = "Sir";
        d["city"] = "Kanpur";
        d["pin"] = "";
        d["usd_inr"] = 88.0;
        d["price_in"] = 0.2;
        d["price_cached"] = 0.02;
        d["price_out"] = 1.2;
        d["voice"] = "auto";
        d["server"] = "";
        d["stt_model"] = "gpt-4o-mini-transcribe";
        d["price_stt_min"] = 0.003;
        d["tg_token"] = "";
        d["tg_chat"] = nullptr;
        d["wa_watch"] = false;
        d["wa_ignore"] = Json::array();
        d["brief_time"] = "09:00";
        d["tts_on"] = true;
        d["tts_model"] = "gpt-4o-mini-tts";
        d["tts_voice"] = "marin";
        d["price_tts_min"] = 0.015;
        d["rt_model"] = "gpt-realtime-2.1-mini";
        d["rt_reasoning"] = "low";
        d["rt_voice"] = "marin";
        d["rt_speed"] = 1.0;
        Json price = Json::object();
        price["text_in"] = 0.6;
        price["text_cached"] = 0.06;
        price["audio_in"] = 10.0;
        price["audio_cached"] = 0.3;
        price["text_out"] = 2.4;
        price["audio_out"] = 20.0;
        // The overlay in load_cfg replaces this object whole, so an rt_price in config.json has to
        // carry all six prices.
        d["rt_price"] = price;
        return d;
    }();
    return defaults;
}

Json load_cfg() {
    Json record = DEFAULT_CFG();
    const auto text = core::read_file(CFG_PATH);
    const auto stored = text ? core::parse_object(*text) : std::nullopt;
    if (stored)
        for (const auto& [key, value] : stored->items()) record[key] = value;  // shallow overlay
    // Has to follow the overlay: config.json holds the bot token blank, and laying it over
    // afterwards would wipe the opened one.
    open_secrets(record);
    return record;
}

void save_cfg(const Json& record) {
    Json copy = record;
    copy["api_key"] = "";
    seal_secrets(copy);
    platform::write_atomic(CFG_PATH, core::dump_ascii(copy, 1));
}

void save_cfg() {
    // The snapshot releases the settings lock before the disk is touched, so a slow write holds up
    // no reader.
    save_cfg(CFG.snapshot());
}

std::string ai_base() {
    std::lock_guard lock(base_mutex);
    return current_base;
}

void set_ai_base(std::string base) {
    std::lock_guard lock(base_mutex);
    current_base = std::move(base);
}

namespace {

// Trust the system's roots and, beside them, the packaged CA bundle (the Mozilla list).
void ssl_setup() {
    std::string bundle;
    // The first variable that names an existing path wins; one pointing nowhere is passed over and
    // the search goes on.
    for (const char* candidate : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        if (auto v = platform::env(candidate); v && fs::exists(*v)) {
            bundle = *v;
            break;
        }
    }
    if (bundle.empty() && fs::exists("/etc/ssl/certs/ca-certificates.crt"))
        bundle = "/etc/ssl/certs/ca-certificates.crt";
    const std::string roots = fs::is_directory("/etc/ssl/certs") ? "/etc/ssl/certs" : "";
    core::set_ca_bundle(bundle, roots);
}

// An empty variable counts as unset. The last choice reads BASE, so init_core sets BASE before
// calling this.
fs::path data_folder() {
    if (auto d = platform::env("TAMVO_DATA"); d && !d->empty()) return core::path_from_utf8(*d);
    if (auto la = platform::env("LOCALAPPDATA"); la && !la->empty())
        return core::path_from_utf8(*la) / "Tamvo" / "data";
    return BASE / "data";
}

}  // namespace

void init_core() {
    // A fresh world: the background work of an earlier one (loops, jobs, reminders) ends first.
    core::background().stop();
    core::background().start();
    ssl_setup();
    BASE = platform::program_dir();
    DATA = data_folder();
    fs::create_directories(DATA);
    CFG_PATH = DATA / "config.json";
    LOG_PATH = DATA / "log.jsonl";
    MOCK = platform::env("DOVREL_MOCK").value_or("") == "1";
    OPENAI_BASE = core::host("openai");
    set_ai_base(OPENAI_BASE);
    CFG.replace(load_cfg());
    // The AI credential only ever comes from the account gateway at run time; a key left in
    // an old config.json is never used (the file keeps the field, always empty).
    CFG.set("api_key", "");
    set_ai_key("");
    // Saving passes the record through seal_secrets and rewrites the file. A failure costs only a
    // console line, since the settings in memory are already complete.
    if (stored_in_clear()) {
        try {
            save_cfg();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[Tamvo] Could not save the settings: %s\n",
                         core::printable(e.what()).c_str());
        }
    }
    init_events(LOG_PATH);
    init_profiles();
}

}  // namespace brain
