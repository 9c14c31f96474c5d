#include "server/mic.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/files.h"
#include "platform/platform.h"
#include "server/server.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr double FRESH_SECONDS = 8;

// Serialises read-decide-write within this copy; other copies are kept apart by the rename.
std::mutex arbiter_lock;

// Windows refuses to open a file for the moment another copy renames over it, and refuses that
// rename while a reader has the file open: both are tried again for up to about 0.1 s.
constexpr int TRIES = 10;
constexpr double TRY_PAUSE_S = 0.01;

// Missing, unreadable or corrupt: nobody holds the microphone.
Json read_claim(const fs::path& file) {
    std::optional<std::string> text = core::read_file(file);
    for (int i = 1; !text && i < TRIES && fs::exists(file); ++i) {
        core::sleep_for(TRY_PAUSE_S);
        text = core::read_file(file);
    }
    if (!text) return Json::object();
    return core::parse_object(*text).value_or(Json::object());
}

// The temporary name carries the port so two copies writing at once never share it.
void write_claim(const fs::path& file, const Json& claim, int me) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const fs::path tmp = fs::path(file) += "." + std::to_string(me) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << core::dump(claim);
        if (!out.flush()) {
            fs::remove(tmp, ec);
            return;
        }
    }
    for (int i = 0; i < TRIES; ++i) {
        fs::rename(tmp, file, ec);
        if (!ec) return;
        core::sleep_for(TRY_PAUSE_S);
    }
    fs::remove(tmp, ec);
}

std::optional<long long> owner_of(const Json& claim) {
    return core::get_int(claim, "owner");
}

bool held_elsewhere(const Json& claim, int me, double now) {
    const auto owner = owner_of(claim);
    return owner && *owner != me && now - core::num_or(claim, "at", 0) < FRESH_SECONDS;
}

}  // namespace

Json mic_arbiter(std::string_view action, bool local) {
    const int me = PORT;
    Json answer = Json::object();
    answer["ok"] = true;
    answer["owner"] = nullptr;
    answer["me"] = me;
    answer["busy"] = false;
    // The HUD on the phone never listens to the PC's microphone.
    if (!local) return answer;

    std::lock_guard lock(arbiter_lock);
    const fs::path file = platform::shared_root() / "mic.json";
    Json claim = read_claim(file);
    const double now = core::now();
    if (action == "claim" || action == "beat" || action == "force") {
        if (action != "force" && held_elsewhere(claim, me, now)) {
            answer["ok"] = false;
        } else {
            claim = Json{{"owner", me}, {"at", now}};
            write_claim(file, claim, me);
        }
    } else if (action == "release" && owner_of(claim) == me) {
        claim = Json::object();
        write_claim(file, claim, me);
    }
    if (const auto owner = owner_of(claim)) answer["owner"] = *owner;
    answer["busy"] = held_elsewhere(claim, me, now);
    return answer;
}

}  // namespace server
