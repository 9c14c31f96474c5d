// The cloud integration: the account client of this process, its background loops, the team's
// notices and the account status the HUD shows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "core/json.h"

namespace tamvo_cloud {

using core::Json;

// The wallet's balances in rupees, as the account last told them.
struct Wallet {
    double real = 0;
    double bonus = 0;
};

// One finished job of the account's team, read where the job poll brings it.
struct TeamJob {
    Json id;  // the account's job id as it came; null when it sent none
    std::string agent, status, updated_at;
    std::optional<std::string> note;

    static TeamJob from_json(const Json& job);
    // {id, agent, status, updated_at, note}, each only when the account sent it.
    Json json() const;
};

// The integration's status record; status() is its JSON.
struct State {
    bool online = false;
    std::string error, last_sync, last_logs;
    std::vector<TeamJob> team;     // the newest 20 finished jobs, oldest first
    std::optional<Wallet> wallet;  // none until the account was asked
    double wallet_at = 0;
};
State state();
// Makes the next poll read the wallet again.
void refresh_wallet();

// The account client, shared by every thread. Valid after init_cloud().
std::shared_ptr<cloud::Client> client();

// Loads the integration after the core and the tool registry: the client on DATA/cloud, the
// signed-in account's profile opened (brain::use_profile; signed out: "local"), fresh records,
// the AI credential blanked, and the gate, the usage meter and the account tools registered. Can
// run again against a fresh world.
//
// Every change of account (a sign-out, any sign-in) forgets the integration's status, the AI
// figures, the conversation and the HUD's events, switches to the new account's profile (what
// modules registered with brain::on_profile_change runs then) and announces the change as an
// "account" event; the first account after an update is told that the data from before is its.
void init_cloud();
// Starts the background work on the process's scheduler: one gateway sync, the language sync
// after 8 s, the job poll every 4 s, metering every 45 s, the vault sync after 30 s then
// every 300 s, and the phone link every 20 s. Called once by the server's start.
void start();
// The account status record.
Json status();

// One turn of the job-poll loop (without its pause).
void poll_turn();

// One full vault sync, as the user or the loop asks for it; a sync that ran sets last_sync.
// Answers the sync result ({pushed}, {pulled, pushed} or {skipped}).
Json sync_now();
// A new PC's restore from the vault with his Recovery PIN (vault::restore); it counts as a sync.
long long restore_vault(std::string_view pin);
// One turn of the vault sync loop (without its pause): the event log's upload while signed in,
// then sync_now. A failure of the turn goes to the status's error; the loop goes on.
void vault_turn();

}  // namespace tamvo_cloud
