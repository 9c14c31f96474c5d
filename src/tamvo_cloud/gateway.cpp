/*
 * Decides whether desktop AI may run, points it at the account's gateway, and reports the usage
 * the gateway does not see itself. proxy_sync turns a status answer into the gateway record, the
 * AI base address and the credential; ai_block_reason reads that record and the AI figures before
 * a turn. Usage enters through meter, waits in a queue and leaves in metering_turn, whose answer
 * can refresh the same figures. Shared records sit behind separate mutexes and are copied out, so
 * network calls run with none of them held except sync_lock. The client must exist before the
 * first sync or gate call.
 */
#include "tamvo_cloud/gateway.h"

#include <deque>
#include <map>
#include <mutex>

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/events.h"
#include "core/clock.h"
#include "core/http.h"
#include "core/text.h"
#include "tamvo_cloud/integration.h"

namespace tamvo_cloud {
namespace {

using brain::CFG;

// A full queue drops its oldest items. At 400 a turn, 3000 waiting items need eight turns to clear
// if no more arrive.
constexpr size_t QUEUE_MAX = 3000;
constexpr size_t SEND_MAX = 400;
constexpr double NOTICE_EVERY_S = 45;

// Guards PROXY, whose switch, time and status change together in set_proxy.
std::mutex proxy_lock;
Proxy PROXY;
std::mutex sync_lock;  // only ever tried: a sync in progress is not waited for

std::mutex ai_lock;
AiStatus AI;

// One usage item, kept as numbers until it is sent: metering runs after every AI answer.
struct Item {
    // Rises by one for each queued item, so queue order is also number order; metering_turn relies
    // on that to remove exactly what it sent.
    unsigned long long seq;
    // Says whether the audio counts mean anything; item_json leaves them out when it is false.
    bool live;
    long long text_in, text_cached, audio_in, audio_cached, text_out, audio_out;
    std::string kind, model;
};

// Guards next_seq as well as QUEUE: a number handed out under another lock could enter the queue
// out of order.
std::mutex queue_lock;
std::deque<Item> QUEUE;
unsigned long long next_seq = 0;

std::mutex notice_lock;
// The transparent comparison lets notice look up a string_view without building a string first.
std::map<std::string, double, std::less<>> last_notice;

// The service's answer read into the record: the fields it sent, each of its own type.
void merge_ai(const Json& answer) {
    // An answer that is no object leaves AI.at alone too, so the figures still count as old and
    // the next check asks again.
    if (!answer.is_object()) return;
    std::lock_guard lock(ai_lock);
    if (const auto enabled = core::get_bool(answer, "enabled")) AI.enabled = *enabled;
    if (const auto reason = core::get_str(answer, "reason")) AI.reason = *reason;
    if (answer.contains("desktop_block")) AI.desktop_block = core::str_or(answer, "desktop_block");
    if (const auto today = core::get_num(answer, "today_inr")) AI.today_inr = today;
    if (const auto month = core::get_num(answer, "month_inr")) AI.month_inr = month;
    AI.at = core::now();
}

// 0 until the service has answered, which makes the first age check in the gate or the metering
// loop ask at once.
double ai_at() {
    std::lock_guard lock(ai_lock);
    return AI.at;
}

// A block not yet told reads as no block.
std::string desktop_block() {
    std::lock_guard lock(ai_lock);
    return AI.desktop_block.value_or("");
}

// A null st keeps the last gateway status and changes only the switch and its time; a pointer to
// an empty Gateway wipes the status.
void set_proxy(bool on, double at, const Gateway* st) {
    std::lock_guard lock(proxy_lock);
    PROXY.on = on;
    PROXY.at = at;
    if (st) PROXY.st = *st;
}

void gateway_off() {
    brain::set_ai_base(brain::OPENAI_BASE);
    brain::set_ai_key("");
}

// Limits each kind on its own. One pushed at second 100 is held back through second 145 and goes
// out again after that; a held-back notice does not move the time, so steady repeats still get
// through. The lock ends before the push.
void notice(std::string_view kind, std::string_view text) {
    const double t = core::now();
    {
        std::lock_guard lock(notice_lock);
        auto it = last_notice.find(kind);
        if (it != last_notice.end() && t - it->second <= NOTICE_EVERY_S) return;
        last_notice[std::string(kind)] = t;
    }
    brain::push(kind, text, Json{{"ai", ai_record().json()}});
}

// The brand site's host name, as he would type it.
std::string brand_host() {
    return core::url_host(client()->brand_base());
}

// A missing count is 0, so a partial usage report still gives a usable item.
long long count(const Json& obj, std::string_view key) {
    return static_cast<long long>(core::num_or(obj, key, 0));
}

// Cached tokens go beside the uncached ones, not within them, as meter has already taken them
// apart.
Json item_json(const Item& i) {
    Json j = Json::object();
    j["text_in"] = i.text_in;
    j["text_cached"] = i.text_cached;
    if (i.live) {
        j["audio_in"] = i.audio_in;
        j["audio_cached"] = i.audio_cached;
    }
    j["text_out"] = i.text_out;
    if (i.live) j["audio_out"] = i.audio_out;
    j["kind"] = i.kind;
    j["model"] = i.model;
    return j;
}

}  // namespace

// A status that is no object, or has no proxy field, leaves the gateway off.
Gateway Gateway::from_json(const Json& st) {
    Gateway g;
    if (!st.is_object()) return g;
    g.proxy = core::get_bool(st, "proxy").value_or(false);
    g.block = core::str_or(st, "block");
    g.model = core::str_or(st, "model");
    g.voice = core::str_or(st, "voice");
    g.today_inr = core::get_num(st, "today_inr");
    g.month_inr = core::get_num(st, "month_inr");
    g.sent = st;
    return g;
}

// Returns a copy, so a caller that needs several fields to agree should take it once, as
// metering_turn does.
Proxy proxy() {
    std::lock_guard lock(proxy_lock);
    return PROXY;
}

// Figures not yet told are left out, which keeps them apart from a real charge of 0.
Json AiStatus::json() const {
    Json j{{"enabled", enabled}, {"reason", reason}, {"at", at}};
    if (desktop_block) j["desktop_block"] = *desktop_block;
    if (today_inr) j["today_inr"] = *today_inr;
    if (month_inr) j["month_inr"] = *month_inr;
    return j;
}

AiStatus ai_record() {
    std::lock_guard lock(ai_lock);
    return AI;
}

void meter(std::string_view kind, std::string_view model, const Json& usage) {
    try {
        if (!usage.is_object() || usage.empty()) return;
        // The gateway charges what passes through it; live voice goes around it.
        if (kind != "realtime" && proxy().on) return;
        Item item{};
        item.kind = kind;
        item.model = model;
        const Json& in = core::get_obj(usage, "input_token_details");
        const Json& out = core::get_obj(usage, "output_token_details");
        // The shape of the report decides, not kind: either details object marks the item as live.
        item.live = in.is_object() || out.is_object();
        if (item.live) {
            const Json& cached = core::get_obj(in, "cached_tokens_details");
            item.text_cached = count(cached, "text_tokens");
            item.audio_cached = count(cached, "audio_tokens");
            // The reported input includes its cached part: 1000 text tokens with 300 cached become
            // 700 and 300, so none is counted twice.
            item.text_in = count(in, "text_tokens") - item.text_cached;
            item.audio_in = count(in, "audio_tokens") - item.audio_cached;
            item.text_out = count(out, "text_tokens");
            item.audio_out = count(out, "audio_tokens");
        } else {
            item.text_cached =
                count(core::get_obj(usage, "prompt_tokens_details"), "cached_tokens");
            item.text_in = count(usage, "prompt_tokens") - item.text_cached;
            item.text_out = count(usage, "completion_tokens");
        }
        std::lock_guard lock(queue_lock);
        item.seq = next_seq++;
        QUEUE.push_back(std::move(item));
        while (QUEUE.size() > QUEUE_MAX) QUEUE.pop_front();
    } catch (const std::exception& e) {
        // Metering never stops the assistant.
        brain::log("meter_error", Json{{"error", core::cut(e.what(), 200)}});
    }
}

Json metering_queue() {
    Json items = Json::array();
    std::lock_guard lock(queue_lock);
    for (const Item& i : QUEUE) items.push_back(item_json(i));
    return items;
}

Proxy proxy_sync() {
    // A caller that finds a sync running gets the record as it stands, possibly from before that
    // sync.
    std::unique_lock lock(sync_lock, std::try_to_lock);
    if (!lock.owns_lock()) return proxy();
    const auto c = client();
    if (!c->logged_in()) {
        const Gateway empty;
        set_proxy(false, core::now(), &empty);
        gateway_off();
        return proxy();
    }
    // Taken before the call, so that a 401 is matched with the sign-in that made the request.
    const std::string token = c->token();
    Json st;
    try {
        st = c->api("GET", "/api/oai/status", nullptr, std::nullopt, 20);
    } catch (const core::CloudError& e) {
        // 401: the service no longer knows this sign-in (it expired, was revoked, or the service
        // is another one now): he is signed out here too, and told so.
        if (e.status == 401 && c->logout_if(token)) {
            const Gateway empty;
            set_proxy(false, core::now(), &empty);
            gateway_off();
            notice("signed_out", "Signed out — sign in again (Account).");
            return proxy();
        }
        // 404: this account's service offers no gateway. Anything else is a passing outage
        // that must not switch AI off.
        if (e.status == 404) {
            // Keeps the last status and moves the time, whereas other failures leave the record
            // untouched, its age included, so metering_turn soon tries again.
            set_proxy(false, core::now(), nullptr);
            brain::set_ai_key("");
        }
        return proxy();
    } catch (const std::exception&) {
        return proxy();
    }
    const Gateway gateway = Gateway::from_json(st);
    const bool on = gateway.proxy;
    set_proxy(on, core::now(), &gateway);
    {
        std::lock_guard ai(ai_lock);
        // An empty block is stored too, as that is how an earlier block is lifted; charges are
        // replaced only when sent. AI.at stays, since it times the service's own AI status.
        AI.desktop_block = gateway.block;
        if (gateway.today_inr) AI.today_inr = gateway.today_inr;
        if (gateway.month_inr) AI.month_inr = gateway.month_inr;
    }
    if (!gateway.model.empty()) CFG.set("model", gateway.model);
    if (on) {
        brain::set_ai_base(c->api_base() + "/api/oai");
        brain::set_ai_key(c->token());
    } else {
        gateway_off();
    }
    return proxy();
}

std::string ai_block_reason() {
    const auto c = client();
    if (!c->logged_in()) {
        notice("signin_needed", "Please sign in with your ZARN account (Account) to use Tamvo.");
        return "Please sign in with your ZARN account first: open Account and sign in with your "
               "email. Then I can help you.";
    }
    // A failed request leaves the time as it was, so the next turn asks again instead of waiting
    // out the minute.
    if (core::now() - ai_at() > 60) {
        try {
            merge_ai(c->ai_status());
        } catch (const std::exception& e) {
            // The gate goes by the figures it has; the failure is said once.
            brain::log("ai_status_error", Json{{"error", core::cut(e.what(), 200)}});
        }
    }
    // Only a switched-off gateway is synced here, giving a fresh sign-in its chance at once; the
    // metering loop renews one that is on. The block is read afterwards because this sync may
    // change it.
    if (!proxy().on) proxy_sync();
    const std::string block = desktop_block();
    if (block == "low_balance") {
        notice("wallet_low",
               "Your ZARN wallet balance is low. Please recharge to keep using Tamvo.");
        return "Sir, aapka ZARN wallet balance kam hai. Aap " + brand_host() +
               " par, Zarnvid app me, ya screen par Add credits dabakar wallet recharge kar "
               "lijiye.";
    }
    if (!block.empty()) return block;
    if (!proxy().on)
        return "Tamvo AI is being switched on on our server. Please try again in a little while.";
    return {};
}

Json spend(std::string_view which) {
    std::lock_guard lock(ai_lock);
    // A reference into AI, so the lock must last until the number is in the result.
    const std::optional<double>& inr = which == "month" ? AI.month_inr : AI.today_inr;
    return Json{{"inr", inr.value_or(0)}};
}

std::string voice_mode() {
    const std::string voice = proxy().st.voice;
    return voice.empty() ? "live" : voice;
}

// Syncs first when the gateway is off or its record is over 300 seconds old. Signed out, it
// returns with the queue intact. Items leave the queue only after the usage call returns, so a
// failed call keeps them for a later turn.
void metering_turn() {
    try {
        if (const Proxy p = proxy(); !p.on || core::now() - p.at > 300) proxy_sync();
        const auto c = client();
        if (!c->logged_in()) return;
        Json items = Json::array();
        // Highest number in this batch. If 0 to 399 are sent and an overflow drops 0 to 49
        // meanwhile, removal stops after 399; removing 400 by count would also lose 400 to 449.
        unsigned long long last = 0;
        {
            std::lock_guard lock(queue_lock);
            for (size_t i = 0; i < QUEUE.size() && i < SEND_MAX; ++i) {
                items.push_back(item_json(QUEUE[i]));
                last = QUEUE[i].seq;
            }
        }
        if (!items.empty()) {
            const Json answer = c->usage(items, "local", proxy().on);
            {
                // By sequence number, not by count: items dropped from a full queue while the
                // call ran must not make unsent ones go too.
                std::lock_guard lock(queue_lock);
                while (!QUEUE.empty() && QUEUE.front().seq <= last) QUEUE.pop_front();
            }
            if (const Json& ai = core::get_obj(answer, "ai"); ai.is_object()) merge_ai(ai);
        } else if (core::now() - ai_at() > 120) {
            merge_ai(c->ai_status());
        }
    } catch (const std::exception& e) {
        brain::log("meter_error", Json{{"error", core::cut(e.what(), 200)}});
    }
}

// Takes the locks one after another, never nested. next_seq is not reset: a send still under way
// may remove numbers up to its last, and reused numbers would let it remove new items.
void forget_gateway(bool drop_usage) {
    gateway_off();
    {
        std::lock_guard lock(proxy_lock);
        PROXY = Proxy{};
    }
    {
        std::lock_guard lock(ai_lock);
        AI = AiStatus{};
    }
    if (!drop_usage) return;
    size_t dropped = 0;
    {
        std::lock_guard lock(queue_lock);
        dropped = QUEUE.size();
        QUEUE.clear();
    }
    if (dropped > 0) brain::log("meter_dropped", Json{{"items", dropped}});
}

void init_gateway() {
    forget_gateway(true);
    std::lock_guard lock(notice_lock);
    // Otherwise a notice pushed shortly before the reload would hold back the first one after it.
    last_notice.clear();
}

}  // namespace tamvo_cloud
