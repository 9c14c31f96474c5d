#include "brain/profile.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "brain/config.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace brain {
namespace {

constexpr size_t PLAIN_NAME_MAX = 64;
// Names Windows gives to devices in every folder, and the signed-out profile's.
constexpr std::array<std::string_view, 25> RESERVED = {
    "local", "con",  "prn",  "aux",  "nul",  "com0", "com1", "com2", "com3",
    "com4",  "com5", "com6", "com7", "com8", "com9", "lpt0", "lpt1", "lpt2",
    "lpt3",  "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
// Which account took the data kept from before profiles existed; it goes to no other.
constexpr std::string_view ADOPTED_MARK = ".adopted";

// One switch at a time; the name and folder are read under it too.
std::mutex profile_lock;
std::string NAME(LOCAL_PROFILE);
fs::path FOLDER;
std::atomic<unsigned long long> EPOCH{1};

std::mutex hooks_lock;
std::vector<std::function<void(const fs::path&)>> HOOKS;

// The innermost work bound on this thread; a plain pointer, so nothing runs at thread exit.
thread_local const ProfileWork* BOUND = nullptr;

bool plain(std::string_view id) {
    if (id.empty() || id.size() > PLAIN_NAME_MAX) return false;
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    for (const std::string_view r : RESERVED)
        if (id == r) return false;
    return true;
}

fs::path folder_of(std::string_view name) {
    return DATA / "profiles" / core::path_from_utf8(name);
}

// What lived at the data folder (or beside it) before profiles, and where it goes in one.
struct Unowned {
    fs::path from;
    fs::path to;
};
std::vector<Unowned> unowned(const fs::path& folder) {
    return {{DATA / DB_FILE, folder / DB_FILE},
            {DATA / "mind.json", folder / "mind.json"},
            {DATA / "wa_seen.json", folder / "wa_seen.json"},
            {DATA / "chrome", folder / "chrome"},
            {DATA / "cloud" / "care.json", folder / "care.json"},
            {DATA.parent_path() / "outputs", folder / "outputs"}};
}

}  // namespace

ProfileChanged::ProfileChanged()
    : std::runtime_error("The account changed while this was running; nothing was kept for it.") {}

std::optional<std::string> profile_name(const core::Json& user_id) {
    std::string id;
    if (user_id.is_number_unsigned())
        id = std::to_string(user_id.get<unsigned long long>());
    else if (user_id.is_number_integer())
        id = std::to_string(user_id.get<long long>());
    else if (user_id.is_string())
        id = user_id.get<std::string>();
    if (id.empty()) return std::nullopt;
    if (plain(id)) return id;
    return "h." + core::sha256_hex(id).substr(0, 40);
}

std::string profile_name() {
    std::lock_guard lock(profile_lock);
    return NAME;
}

fs::path profile() {
    std::lock_guard lock(profile_lock);
    return FOLDER;
}

unsigned long long profile_epoch() {
    return EPOCH.load();
}

namespace {

// Moves what the data folder kept from before profiles into this account's folder.
bool adopt_unowned_data(const fs::path& folder) {
    const fs::path mark = DATA / "profiles" / ADOPTED_MARK;
    const std::string owner = core::utf8_of_path(folder.filename());
    if (const auto taken = core::read_file(mark)) {
        // Another account took it: nothing of the data from before is ever its.
        if (core::trim(*taken) != owner) return false;
    }
    std::error_code ec;
    bool any = false;
    for (const Unowned& u : unowned(folder)) any = any || fs::exists(u.from, ec);
    if (!any) return false;
    // Named first, so a stop half way hands the rest to the same account on its next switch.
    platform::write_atomic(mark, owner, true);
    bool moved = false;
    for (const Unowned& u : unowned(folder)) {
        if (!fs::exists(u.from, ec)) continue;
        if (fs::exists(u.to, ec)) {
            log("profile_adopt_error", core::Json{{"file", core::utf8_of_path(u.from.filename())},
                                                  {"error", "the profile has its own already"}});
            continue;
        }
        fs::rename(u.from, u.to, ec);
        if (ec) {
            log("profile_adopt_error", core::Json{{"file", core::utf8_of_path(u.from.filename())},
                                                  {"error", ec.message()}});
            continue;
        }
        moved = true;
    }
    if (moved) log("profile_adopted", core::Json{{"profile", owner}});
    return moved;
}

}  // namespace

bool took_unowned_data() {
    const auto taken = core::read_file(DATA / "profiles" / ADOPTED_MARK);
    return taken && core::trim(*taken) == profile_name();
}

bool use_profile(std::string_view name) {
    std::vector<std::function<void(const fs::path&)>> hooks;
    fs::path folder;
    bool adopted = false;
    {
        std::lock_guard lock(profile_lock);
        folder = folder_of(name);
        platform::make_private_folder(folder);
        if (name != LOCAL_PROFILE) adopted = adopt_unowned_data(folder);
        open_store(folder / DB_FILE, [&] {
            NAME = std::string(name);
            FOLDER = folder;
            ++EPOCH;
        });
    }
    {
        std::lock_guard lock(hooks_lock);
        hooks = HOOKS;
    }
    for (const auto& switched : hooks) switched(folder);
    return adopted;
}

void on_profile_change(std::function<void(const fs::path& folder)> switched) {
    std::lock_guard lock(hooks_lock);
    HOOKS.push_back(std::move(switched));
}

ProfileWork::ProfileWork() : outer_(BOUND) {
    if (outer_) {
        folder_ = outer_->folder_;
        epoch_ = outer_->epoch_;
    } else {
        std::lock_guard lock(profile_lock);
        folder_ = FOLDER;
        epoch_ = EPOCH.load();
    }
    BOUND = this;
}

ProfileWork::~ProfileWork() {
    BOUND = outer_;
}

fs::path work_profile() {
    if (BOUND) return BOUND->folder_;
    return profile();
}

unsigned long long work_epoch() {
    return BOUND ? BOUND->epoch_ : EPOCH.load();
}

bool stale_work() {
    return work_epoch() != EPOCH.load();
}

void init_profiles() {
    {
        std::lock_guard lock(hooks_lock);
        HOOKS.clear();
    }
    use_profile(LOCAL_PROFILE);
}

}  // namespace brain
