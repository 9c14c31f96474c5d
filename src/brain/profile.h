// The profile: everything that belongs to the person signed in (memory store, agents' results,
// the mind's small state files, the vault's keys, the care note, the browser's logins) lives in
// one folder of the data folder, named by the account's user id; signed out is the profile
// "local". Settings of the PC itself stay at the data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace brain {

namespace fs = std::filesystem;

inline constexpr std::string_view LOCAL_PROFILE = "local";
inline constexpr std::string_view DB_FILE = "dovrel.db";

// The folder name of an account's profile: its id when that is a plain name (digits, a-z, '-',
// '_', at most 64), else "h." and a digest of the id, so no id can name a path outside the
// profiles folder, "local", a device name of Windows or another account's folder (also where
// case is ignored). nullopt when there is no id to go by (missing, null, empty, another type).
std::optional<std::string> profile_name(const core::Json& user_id);

// The profile in use, its folder (DATA/profiles/{name}) and a number that grows with each switch.
std::string profile_name();
fs::path profile();
unsigned long long profile_epoch();

// Switches to the named profile whole: its memory store replaces the open one, then what higher
// modules registered runs with the new folder, in order (they close the old one's files, clear
// its records and read the new one's). From the moment the store is swapped, work begun for the
// old profile (see ProfileWork) can no longer reach the store. Throws when the new store cannot
// be opened; the old one then stays in use. The first account's profile to be used takes the
// data kept at the data folder before there were profiles (the memory store, the mind's state
// files, the agents' results, the care note, the browser's profile), once: true when some of it
// moved in now.
bool use_profile(std::string_view name);
// The profile in use is the one that took the data from before profiles (the vault moves its
// own fields into it).
bool took_unowned_data();
void on_profile_change(std::function<void(const fs::path& folder)> switched);

// Binds this thread's work (a conversation turn, an agent's run, a vault sync, a watcher look)
// to the profile in use when it begins: memory calls made for it after a switch fail instead of
// landing in the next profile, and files it writes go to its own folder. Nested work keeps the
// outermost binding.
class ProfileWork {
  public:
    ProfileWork();
    ~ProfileWork();
    ProfileWork(const ProfileWork&) = delete;
    ProfileWork& operator=(const ProfileWork&) = delete;

  private:
    friend fs::path work_profile();
    friend unsigned long long work_epoch();
    fs::path folder_;
    unsigned long long epoch_ = 0;
    const ProfileWork* outer_ = nullptr;
};
// The folder this thread's work belongs to: its bound profile, else the one in use.
fs::path work_profile();
// The switch number of this thread's work: its bound profile's, else the one in use.
unsigned long long work_epoch();
// This thread works for a profile that is no longer in use.
bool stale_work();

// Thrown by the memory store to work of a profile switched away from.
struct ProfileChanged : std::runtime_error {
    ProfileChanged();
};

// A fresh start (init_core): the "local" profile and no registrations.
void init_profiles();

}  // namespace brain
