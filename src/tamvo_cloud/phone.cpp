/*
 * Registers the tunnel's current address with the account and keeps the link it answers in one
 * record, PHONE, guarded by phone_lock. phone_sync compares a copy of that record with the
 * tunnel's state, sends without holding the lock, and changes the record only after an answer.
 */
#include "tamvo_cloud/phone.h"

#include <mutex>

#include "brain/events.h"
#include "core/clock.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tamvo_cloud/integration.h"
#include "tunnel/tunnel.h"

namespace tamvo_cloud {

using core::Json;

namespace {

// With a turn about every 20 s, a registration still counts as fresh at 100 s and is renewed at
// about 120 s.
constexpr double RESEND_AFTER_S = 110;

std::mutex phone_lock;
PhoneLink PHONE;

}  // namespace

PhoneLink phone_link() {
    std::lock_guard lock(phone_lock);
    return PHONE;
}

Json phone_json() {
    const PhoneLink p = phone_link();
    return Json{{"link", p.link}, {"url", p.url}, {"at", p.at}};
}

void forget_phone() {
    std::lock_guard lock(phone_lock);
    PHONE = PhoneLink{};
}

PhoneLink phone_sync() {
    const auto c = client();
    if (!c->logged_in()) return phone_link();
    const tunnel::TunnelStatus::Record tunnel = tunnel::TUNNEL.get();
    const std::string address = tunnel.status == "on" ? tunnel.url : "";
    const PhoneLink before = phone_link();
    if (address == before.url && !before.link.empty() && core::now() - before.at < RESEND_AFTER_S)
        return before;
    std::string device = c->device_id();
    if (device.empty()) device = "pc";
    std::string name = platform::computer_name();
    if (name.empty()) name = "your computer";
    try {
        const Json answer =
            c->api("POST", "/api/device/link",
                   Json{{"device_id", device}, {"url", address}, {"name", core::cut(name, 80)}},
                   std::nullopt, 20);
        std::lock_guard lock(phone_lock);
        // An answer without a link keeps the one already held.
        if (const std::string link = core::str_or(answer, "link"); !link.empty()) PHONE.link = link;
        PHONE.url = address;
        PHONE.at = core::now();
        return PHONE;
    } catch (const std::exception& e) {
        brain::log("phone_link_error", Json{{"error", core::cut(e.what(), 200)}});
        // The guard inside the try block has been released by now, so phone_link can lock again;
        // std::mutex is not recursive.
        return phone_link();
    }
}

}  // namespace tamvo_cloud
