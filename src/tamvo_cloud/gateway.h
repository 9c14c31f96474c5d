// All AI use runs through the account: the gateway switch (base address and credential), the
// gate asked before every turn and live call, and the metering of local AI use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tamvo_cloud {

using core::Json;

// The gateway's status as the account last sent it (read once where it arrives, in
// proxy_sync).
struct Gateway {
    bool proxy = false;        // AI runs through the account's gateway
    std::string block;         // why desktop AI is held back; empty when it is not
    std::string model, voice;  // what the account asks for; empty: keep ours
    std::optional<double> today_inr, month_inr;  // the charges in rupees, when it sent them
    Json sent = Json::object();  // the object as it came: the account status shows it whole

    static Gateway from_json(const Json& st);
};

// The gateway record.
struct Proxy {
    bool on = false;
    double at = 0;  // when the last sync ran, seconds since the epoch
    Gateway st;     // the last gateway status
};
Proxy proxy();

// The service's AI status as last told, by its own answers and the gateway's.
struct AiStatus {
    bool enabled = true;
    std::string reason;
    std::optional<std::string> desktop_block;    // "low_balance", another text or empty; once told
    std::optional<double> today_inr, month_inr;  // in rupees, once told
    double at = 0;                               // when the service last answered

    // {enabled, reason, at, desktop_block?, today_inr?, month_inr?}: the HUD's notices carry it.
    Json json() const;
};
AiStatus ai_record();

// Queues one usage item; never fails. kind: chat, judge, thinker or realtime.
void meter(std::string_view kind, std::string_view model, const Json& usage);
// Items waiting to be sent, oldest first, in the form the service takes.
Json metering_queue();

// Empty text when AI use is allowed now, else the text to give him instead.
std::string ai_block_reason();
// One gateway sync, unless another is running (then the record as it stands).
Proxy proxy_sync();
// {inr}: the service's charge for "month", else for today; 0 when it sent none.
Json spend(std::string_view which = "today");
// The voice mode the gateway reports; "live" when none.
std::string voice_mode();

// One turn of the metering loop (without its pause).
void metering_turn();

// Everything back to its start value (the integration loads again).
void init_gateway();
// The account changed: the AI credential, the gateway's record and the AI figures (what was
// spent) were the account's before. drop_usage: so was the usage not yet metered (another account
// is never charged for it; the dropped count is logged). Usage from while signed out stays.
void forget_gateway(bool drop_usage);

}  // namespace tamvo_cloud
