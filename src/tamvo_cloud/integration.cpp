#include "tamvo_cloud/integration.h"

#include <mutex>
#include <vector>

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/events.h"
#include "brain/profile.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/error_text.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "tamvo_cloud/gateway.h"
#include "tamvo_cloud/language.h"
#include "tamvo_cloud/phone.h"
#include "vault/vault.h"

namespace tamvo_cloud {
namespace {

constexpr size_t TEAM_KEPT = 20;
constexpr size_t TEAM_SHOWN = 8;

std::mutex client_lock;
std::shared_ptr<cloud::Client> CLIENT;

std::mutex state_lock;
State STATE;

// The status's error for a failure: its own text when told for him, else a plain one (logged).
std::string shown(const std::exception& e) {
    if (dynamic_cast<const vault::VaultError*>(&e)) return e.what();
    return core::shown_text(e, [](std::string_view detail) {
        brain::log("cloud_error", Json{{"error", core::cut(detail, 200)}});
    });
}

template <typename Fn>
void update_state(Fn&& change) {
    std::lock_guard lock(state_lock);
    change(STATE);
}

std::string display_name(std::string agent) {
    for (char& c : agent)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return agent;
}

void announce(const TeamJob& job) {
    const std::string& agent = job.agent;
    const std::string& status = job.status;
    std::string note = job.note.value_or("");
    if (note.empty()) note = status;
    update_state([&](State& s) {
        s.team.push_back(job);
        if (s.team.size() > TEAM_KEPT) s.team.erase(s.team.begin());
    });
    brain::push("agent", display_name(agent) + ": " + note,
                Json{{"agent", "team_" + agent}, {"speak", agent == "orion" && status == "done"}});
}

constexpr std::string_view ADOPTED_NOTICE =
    " The memory, drafts' state and agents' work kept on this PC before this update are now this "
    "account's.";

// The profile of the user signed in now (an empty object: signed out).
std::string profile_of(const Json& user) {
    if (user.empty()) return std::string(brain::LOCAL_PROFILE);
    // The client signs in no account without an id.
    return brain::profile_name(user.value("id", Json()))
        .value_or(std::string(brain::LOCAL_PROFILE));
}

// Opens the profile of that user whole; true when it took the data kept before profiles now.
bool open_profile(const Json& user) {
    const bool adopted = brain::use_profile(profile_of(user));
    if (!user.empty() && brain::took_unowned_data()) vault::adopt_unowned(*client());
    return adopted;
}

// Nothing of the account before may reach the next one: its wallet, team notices and AI
// figures, the conversation, the HUD's events, then its profile (its store, files and every
// record the modules registered to clear) gives way to the new account's.
void account_changed(const Json& user) {
    // A sign-in has just reached the account service.
    update_state([in = !user.empty()](State& s) {
        s = State{};
        s.online = in;
    });
    forget_phone();  // the link was the other account's
    const std::string before = brain::profile_name();
    forget_gateway(before != brain::LOCAL_PROFILE && before != profile_of(user));
    brain::forget_history();
    brain::forget_events();
    bool adopted = false;
    try {
        adopted = open_profile(user);
    } catch (const std::exception& e) {
        brain::log("profile_error",
                   Json{{"profile", profile_of(user)}, {"error", core::cut(e.what(), 300)}});
        // The profile before must not stay open for this account: signed out instead.
        if (!user.empty()) client()->logout();
        throw core::CloudError(
            "This account's data on this PC could not be opened: " + core::cut(e.what(), 200), 0);
    }
    const bool in = !user.empty();
    std::string text =
        in ? "Signed in to the ZARN account as " + core::str_or(user, "name", "you") + "."
           : std::string("Signed out of the ZARN account.");
    if (adopted) text += ADOPTED_NOTICE;
    brain::push("account", text, Json{{"signed_in", in}, {"email", core::str_or(user, "email")}});
}

}  // namespace

TeamJob TeamJob::from_json(const Json& job) {
    TeamJob t;
    t.id = job.is_object() ? job.value("id", Json()) : Json();
    t.agent = core::str_or(job, "agent");
    t.status = core::str_or(job, "status");
    t.updated_at = core::str_or(job, "updated_at");
    t.note = core::get_str(job, "note");
    return t;
}

Json TeamJob::json() const {
    Json j = Json::object();
    if (!id.is_null()) j["id"] = id;
    j["agent"] = agent;
    j["status"] = status;
    j["updated_at"] = updated_at;
    if (note) j["note"] = *note;
    return j;
}

State state() {
    std::lock_guard lock(state_lock);
    return STATE;
}

void refresh_wallet() {
    update_state([](State& s) { s.wallet_at = 0; });
}

std::shared_ptr<cloud::Client> client() {
    std::lock_guard lock(client_lock);
    return CLIENT;
}

void poll_turn() {
    const auto c = client();
    if (!c->logged_in()) return;
    try {
        for (const Json& job : c->poll_jobs()) announce(TeamJob::from_json(job));
        update_state([](State& s) {
            s.online = true;
            s.error.clear();
        });
        if (core::now() - state().wallet_at > 60) {
            const Json me = c->me();
            const Json& wallet = core::get_obj(me, "wallet");
            const Wallet record{.real = core::num_or(wallet, "real", 0),
                                .bonus = core::num_or(wallet, "bonus", 0)};
            update_state([&](State& s) {
                s.wallet = record;
                s.wallet_at = core::now();
            });
        }
    } catch (const core::CloudError& e) {
        update_state([&](State& s) {
            s.online = e.status != 0;
            s.error = e.what();
        });
    } catch (const std::exception& e) {
        const std::string text = core::cut(shown(e), 200);
        update_state([&](State& s) { s.error = text; });
    }
}

namespace {

constexpr const char* SYNC_TIME = "%d %b %H:%M";

// A sync that ended in the profile it began in is this account's last sync (one that began before
// a change of account is not).
void synced_since(decltype(brain::profile_epoch()) epoch) {
    if (brain::profile_epoch() == epoch)
        update_state([](State& s) { s.last_sync = core::local_time(SYNC_TIME); });
}

}  // namespace

Json sync_now() {
    const auto epoch = brain::profile_epoch();
    const vault::SyncResult r = vault::sync_now(*client());
    if (r.skipped.empty()) synced_since(epoch);
    return r.to_json();
}

long long restore_vault(std::string_view pin) {
    const auto epoch = brain::profile_epoch();
    const long long version = vault::restore(*client(), pin);
    synced_since(epoch);
    return version;
}

void vault_turn() {
    const auto c = client();
    try {
        if (c->logged_in() && c->upload_logs(brain::LOG_PATH) > 0)
            update_state([](State& s) { s.last_logs = core::local_time(SYNC_TIME); });
        sync_now();
    } catch (const std::exception& e) {
        const std::string text = "sync: " + core::cut(shown(e), 160);
        update_state([&](State& s) { s.error = text; });
    }
}

void init_cloud() {
    {
        auto fresh = std::make_shared<cloud::Client>(brain::DATA / "cloud");
        fresh->set_account_hook(account_changed);
        std::lock_guard lock(client_lock);
        CLIENT = std::move(fresh);
    }
    try {
        if (open_profile(client()->user()))
            brain::push("account", "Signed in to the ZARN account as " +
                                       core::str_or(client()->user(), "name", "you") + "." +
                                       std::string(ADOPTED_NOTICE));
    } catch (const std::exception& e) {
        // The start goes on signed out, in the signed-out profile: nothing of the account's opens.
        brain::log("profile_error", Json{{"error", core::cut(e.what(), 300)}});
        client()->logout();
    }
    update_state([](State& s) { s = State{}; });
    forget_phone();
    init_gateway();
    // The credential only ever comes from a gateway sync.
    brain::set_ai_key("");
    brain::set_ai_gate(ai_block_reason);
    brain::set_usage_meter(meter);
    brain::bind_tool("set_language", tool_set_language);
}

void start() {
    try {
        // Removes an API key left in an old settings file at once.
        brain::save_cfg();
    } catch (const std::exception& e) {
        brain::log("settings_error", Json{{"error", core::cut(e.what(), 200)}});
    }
    core::Scheduler& background = core::background();
    background.job("gateway sync", [] { proxy_sync(); });
    background.job("language sync", lang_sync, 8);
    background.every("job poll", 0, 4, poll_turn);
    background.every("metering", 45, 45, metering_turn);
    background.every("vault sync", 30, 300, vault_turn);
    background.every("phone link", 20, 20, [] { phone_sync(); });
}

Json status() {
    const auto c = client();
    const bool in = c->logged_in();
    const State s = state();
    const Proxy p = proxy();
    Json team = Json::array();
    const size_t from = s.team.size() > TEAM_SHOWN ? s.team.size() - TEAM_SHOWN : 0;
    for (size_t i = from; i < s.team.size(); ++i) team.push_back(s.team[i].json());
    const Json version = vault::field("vault_version");
    const Json mode = vault::field("mode");
    const Json key = vault::field("vault_key");

    Json r = Json::object();
    r["logged_in"] = in;
    r["user"] = c->user();
    r["device_id"] = c->device_id();
    r["has_pin"] = key.is_string() && !key.get<std::string>().empty();
    r["vault_version"] = version.is_number_integer() ? version : Json(0);
    r["mode"] = mode.is_string() && !mode.get<std::string>().empty() ? mode : Json("local");
    r["online"] = s.online;
    r["error"] = s.error;
    r["last_sync"] = s.last_sync;
    r["last_logs"] = s.last_logs;
    r["wallet_at"] = s.wallet_at;
    r["wallet"] =
        in && s.wallet ? Json{{"real", s.wallet->real}, {"bonus", s.wallet->bonus}} : Json();
    r["team"] = std::move(team);
    r["proxy"] = p.on;
    r["desktop"] = in ? p.st.sent : Json();
    r["block"] = in ? ai_record().desktop_block.value_or("") : "";
    return r;
}

}  // namespace tamvo_cloud
