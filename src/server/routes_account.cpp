// The account routes under /api/cloud/: sign-in and sign-out, and family members. Only the PC
// may use them (the gating makes every /api/cloud/ path local).
#include <algorithm>

#include "core/error_text.h"
#include "core/errors.h"
#include "core/text.h"
#include "reports/reports.h"
#include "server/hud.h"
#include "tamvo_cloud/gateway.h"
#include "tamvo_cloud/integration.h"
#include "vault/vault.h"

namespace server {
namespace {

using tamvo_cloud::client;

std::string text_field(Hud& h, std::string_view key) {
    return core::str_or(h.body(), key);
}

std::string email(Hud& h) {
    return core::lower(core::trim(text_field(h, "email")));
}

// After a sign-in the gateway is asked at once, so AI works as soon as the answer arrives rather
// than at the next metering turn. A failed sync leaves that turn to try again.
void signed_in() {
    tamvo_cloud::refresh_wallet();
    tamvo_cloud::proxy_sync();
}

void code_send(Hud& h) {
    h.send(200, client()->send_code(email(h)));
}

void code_resend(Hud& h) {
    h.send(200, client()->resend_code(email(h)));
}

void code_verify(Hud& h) {
    const std::string code = core::trim(text_field(h, "code"));
    Json answer = client()->verify_code(email(h), code);
    signed_in();
    h.send(200, answer);
}

void login(Hud& h) {
    Json user = client()->login(core::trim(text_field(h, "email")), text_field(h, "password"));
    signed_in();
    h.send(200, Json{{"user", std::move(user)}});
}

void logout(Hud& h) {
    client()->logout();
    // The token must leave the AI client's hands now, not at the next sync.
    tamvo_cloud::proxy_sync();
    h.send(200, Json{{"ok", true}});
}

// Empty text is passed as nothing.
Json text_or_null(const Json& body, std::string_view key) {
    const std::string v = core::str_or(body, key);
    return v.empty() ? Json() : Json(v);
}

Json field_or_null(const Json& body, std::string_view key) {
    const auto it = body.find(key);
    return it == body.end() ? Json() : *it;
}

void member_add(Hud& h) {
    const Json& b = h.body();
    cloud::NewMember m;
    m.name = core::str_or(b, "name");
    m.dob = core::str_or(b, "dob");
    m.relation = core::str_or(b, "relation", "self");
    m.birth_time = text_or_null(b, "birth_time");
    m.birth_place = text_or_null(b, "birth_place");
    m.birth_lat = field_or_null(b, "birth_lat");
    m.birth_lon = field_or_null(b, "birth_lon");
    m.tz = field_or_null(b, "tz");
    h.send(200, client()->add_member(m));
}

void member_delete(Hud& h) {
    const auto id = core::get_int(h.body(), "id");
    if (!id) return h.error(400, "Choose the family member to remove.");
    h.send(200, client()->remove_member(*id));
}

// A Recovery PIN is 6 to 12 decimal digits, sent as text (a number would lose leading zeros).
bool recovery_pin(const Json& body, std::string& pin) {
    const auto it = body.find("pin");
    if (it == body.end() || !it->is_string()) return false;
    pin = it->get<std::string>();
    return pin.size() >= 6 && pin.size() <= 12 &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void vault_pin(Hud& h) {
    std::string pin;
    if (!recovery_pin(h.body(), pin)) return h.error(400, "Recovery PIN must be 6 to 12 digits.");
    if (core::bool_or(h.body(), "restore", false))
        return h.send(200, Json{{"restored", tamvo_cloud::restore_vault(pin)}});
    // The PIN he typed would not open the vault: he must not believe it is the one set.
    if (!vault::setup_vault(pin))
        return h.error(409, "A Recovery PIN is already set for this account.");
    h.send(200, tamvo_cloud::sync_now());
}

void vault_sync(Hud& h) {
    h.send(200, tamvo_cloud::sync_now());
}

void vault_mode(Hud& h) {
    const std::string mode = core::str_or(h.body(), "mode", "local");
    if (mode != "local" && mode != "server")
        return h.error(400, "Memory can live only \"local\" (on this PC) or on the \"server\".");
    h.send(200, vault::change_mode(*client(), mode));
}

void report_confirm(Hud& h) {
    h.send(200, reports::report_confirm(core::str_or(h.body(), "pid")));
}

void report_cancel(Hud& h) {
    h.send(200, reports::report_cancel(core::str_or(h.body(), "pid")));
}

void report_download(Hud& h) {
    const auto id = core::get_int(h.body(), "report_id");
    if (!id) return h.error(400, "Choose the report to download.");
    h.send(200, reports::report_download_async(*id, core::str_or(h.body(), "lang", "en"),
                                               core::str_or(h.body(), "name", "Report")));
}

void report_open(Hud& h) {
    h.send(200, reports::open_path(core::str_or(h.body(), "path"),
                                   core::bool_or(h.body(), "folder", false)));
}

void wallet_open(Hud& h) {
    h.send(200, reports::wallet_open("/dashboard/wallet"));
}

void signed_out_on_401(Hud& h) {
    client()->logout();
    tamvo_cloud::proxy_sync();
    h.send(400, Json{{"error", "Your ZARN sign-in has expired. Please sign in again."},
                     {"signed_out", true}});
}

template <void (*Run)(Hud&)>
void account_route(Hud& h) {
    try {
        Run(h);
    } catch (const core::CloudError& e) {
        answer_account_failure(h, e.status, e.what());
    } catch (const core::ClientError&) {
        throw;  // his mistake: 400 from the handler
    } catch (const std::exception& e) {
        // A fault inside Tamvo goes on to the handler's log and plain answer.
        if (!core::user_facing(e) && !dynamic_cast<const vault::VaultError*>(&e)) throw;
        answer_account_failure(h, 0, e.what());
    }
}

constexpr Route ROUTES[] = {
    waiting({"/api/cloud/code/send", CLOUD_GATE, account_route<code_send>}),
    waiting({"/api/cloud/code/resend", CLOUD_GATE, account_route<code_resend>}),
    waiting({"/api/cloud/code/verify", CLOUD_GATE, account_route<code_verify>}),
    waiting({"/api/cloud/login", CLOUD_GATE, account_route<login>}),
    waiting({"/api/cloud/logout", CLOUD_GATE, account_route<logout>}),
    waiting({"/api/cloud/member", CLOUD_GATE, account_route<member_add>}),
    waiting({"/api/cloud/member/delete", CLOUD_GATE, account_route<member_delete>}),
    waiting({"/api/cloud/pin", CLOUD_GATE, account_route<vault_pin>}),
    waiting({"/api/cloud/sync", CLOUD_GATE, account_route<vault_sync>}),
    waiting({"/api/cloud/mode", CLOUD_GATE, account_route<vault_mode>}),
    {"/api/cloud/report/confirm", CLOUD_GATE, account_route<report_confirm>},
    {"/api/cloud/report/cancel", CLOUD_GATE, account_route<report_cancel>},
    {"/api/cloud/report/download", CLOUD_GATE, account_route<report_download>},
    {"/api/cloud/report/open", CLOUD_GATE, account_route<report_open>},
    waiting({"/api/cloud/wallet/open", CLOUD_GATE, account_route<wallet_open>}),
};

}  // namespace

void answer_account_failure(Hud& h, int status, std::string_view text) {
    switch (status) {
        case 401:
            return signed_out_on_401(h);
        case 0:
            return h.error(502, text.empty() ? "No internet or server not reachable." : text);
        case 400:
        case 404:
        case 409:
        case 413:
        case 429:
            return h.error(status, text);
        default:
            return h.error(502, text);
    }
}

std::span<const Route> account_routes() {
    return ROUTES;
}

}  // namespace server
