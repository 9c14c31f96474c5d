// Phone sessions and the PIN lock: a phone gets a session cookie for the right PIN; five wrong
// PINs in a row lock every login for ten minutes, and a hundred since the last good login turn
// phone login off until the PIN is set again on the PC.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "brain/config.h"
#include "brain/events.h"
#include "core/clock.h"
#include "core/random.h"
#include "core/text.h"
#include "server/hud.h"

namespace server {
namespace {

constexpr int MAX_FAILS = 5;
// Five guesses every ten minutes would still try every 4-digit PIN within two weeks: past
// brain::MAX_PIN_MISSES in all, login is off.
constexpr double LOCK_SECONDS = 600;
constexpr double GUESS_DELAY = 0.6;

std::mutex sessions_mutex;
std::set<std::string, std::less<>> SESSIONS;

// Logins are judged one at a time under login_mutex, the wait included: parallel guesses then
// cannot slip more than five wrong PINs into one lock window.
std::mutex login_mutex;
// Logins waiting their turn. Each holds a request thread for 0.6 s times the queue before it,
// so a flood of guesses would take every slot and leave the PC's own HUD answered "busy":
// past a few waiting, a guess is refused at once.
constexpr int MAX_WAITING_LOGINS = 4;
std::atomic<int> waiting_logins{0};
struct {
    int fails = 0;
    double until = 0;  // seconds since the epoch
} LOCK;

// The PIN as text, whether it was sent as text or as a number; empty when there is none.
std::string pin_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.is_number() ? core::dump(value) : std::string();
}

std::string new_session() {
    std::string token = core::token_hex(16);
    std::lock_guard lock(sessions_mutex);
    SESSIONS.insert(token);
    return token;
}

void login(Hud& h) {
    if (!brain::has_pin()) return h.error(403, "Set a PIN on the PC first (Settings).");
    if (brain::pin_misses() >= brain::MAX_PIN_MISSES)
        return h.error(
            403, "Phone login is off after too many wrong PINs. Set the PIN again on the PC.");
    const Json& body = h.body();
    const std::string given = pin_text(body.contains("pin") ? body["pin"] : Json());
    // A body that was lost on the way is no guess, and must not lock the PIN.
    if (given.empty()) return h.error(400, "Enter the PIN.");

    if (++waiting_logins > MAX_WAITING_LOGINS) {
        --waiting_logins;
        return h.error(429, "Too many PIN attempts at once. Try again in a moment.");
    }
    std::unique_lock lock(login_mutex);
    --waiting_logins;
    if (const double left = LOCK.until - core::now(); left > 0) {
        char text[80];
        std::snprintf(text, sizeof text, "Too many wrong PINs. Try again in %d minutes.",
                      1 + static_cast<int>(left / 60));
        return h.error(429, text);
    }
    core::sleep_for(GUESS_DELAY);
    if (brain::pin_matches(given)) {
        LOCK.fails = 0;
        brain::clear_pin_misses();
        lock.unlock();
        const std::string cookie =
            "dv=" + new_session() + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax; Secure";
        return h.send(200, Json{{"ok", true}}, {{"Set-Cookie", cookie}});
    }
    const bool locked_now = ++LOCK.fails >= MAX_FAILS;
    if (locked_now) {
        LOCK.fails = 0;
        LOCK.until = core::now() + LOCK_SECONDS;
    }
    const int missed = brain::count_pin_miss();
    lock.unlock();
    // Hooks may forward the alert to the phone; no lock is held across that.
    if (missed == brain::MAX_PIN_MISSES)
        brain::push("alert",
                    "100 wrong PINs in all were sent to the phone link and your Telegram bot. "
                    "Phone login and linking are off until you set the PIN again in Settings.",
                    Json{{"speak", true}});
    else if (locked_now)
        brain::push("alert", "Five wrong PIN attempts from the phone link. Locked for 10 minutes.",
                    Json{{"speak", true}});
    h.error(403, "Wrong PIN");
}

constexpr Route ROUTES[] = {
    // Each guess waits its turn and 0.6 s.
    waiting({"/api/login", {Level::open}, login}),
};

}  // namespace

std::span<const Route> session_routes() {
    return ROUTES;
}

bool has_session(std::string_view token) {
    std::lock_guard lock(sessions_mutex);
    return SESSIONS.contains(token);
}

void end_sessions() {
    {
        std::lock_guard lock(sessions_mutex);
        SESSIONS.clear();
    }
    std::lock_guard lock(login_mutex);
    brain::clear_pin_misses();
}

void init_sessions() {
    {
        std::lock_guard lock(sessions_mutex);
        SESSIONS.clear();
    }
    std::lock_guard lock(login_mutex);
    LOCK = {};
}

}  // namespace server
