#include "telegram/telegram.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "brain/config.h"
#include "brain/events.h"
#include "core/clock.h"
#include "core/error_text.h"
#include "core/hosts.h"
#include "core/http.h"
#include "core/scheduler.h"
#include "core/text.h"

namespace telegram {
namespace {

using brain::CFG;
using core::Json;

constexpr double SEND_SECONDS = 20;
constexpr double POLL_SECONDS = 65;
constexpr int LONG_POLL = 50;  // seconds the service holds a poll open
constexpr double FILE_SECONDS = 60;
constexpr double IDLE_SECONDS = 5;
constexpr double RETRY_SECONDS = 10;
constexpr size_t DATA_CHARS = 64;

// A failure's text for him (a reply, the HUD's error): the link's own failures and the core
// types as they are; any other is a fault inside Tamvo, logged and told plainly.
std::string shown(const std::exception& e) {
    if (dynamic_cast<const TelegramError*>(&e)) return e.what();
    return core::shown_text(e, [](std::string_view detail) {
        brain::log("telegram_error", Json{{"error", core::cut(detail, 200)}});
    });
}

// Linking by PIN: five wrong PINs within ten minutes lock it for ten minutes. Apart from the
// HUD's own lock, so a stranger who finds the bot cannot lock the owner out of his PC; but each
// wrong PIN counts toward the total the phone login shares (it is the same PIN), and the lock
// is kept in the settings, so neither a restart nor the other door hands out new guesses.
constexpr size_t MAX_MISSES = 5;
constexpr double MISS_WINDOW = 600;
constexpr double LOCK_SECONDS = 600;
constexpr std::string_view LOCK_KEY = "tg_link_locked_until";

constexpr std::string_view LINKED_TEXT =
    "Tamvo is linked to this chat. I will send alerts here, and you can talk to me by text or "
    "voice note.";
constexpr std::string_view PROMPT_TEXT = "Send: /start <your Tamvo PIN>";
constexpr std::string_view OFF_TEXT =
    "Linking is off after too many wrong PINs. Set the PIN again on the PC.";

std::mutex state_mutex;
State STATE;
// The next update wanted, and the token it was counted for: update ids are each bot's own, so
// a new bot's first updates may lie below the old bot's offset. The loop's alone.
std::optional<long long> offset;
std::string offset_token;

std::mutex handlers_mutex;
std::shared_ptr<const Handlers> HANDLERS = std::make_shared<Handlers>();

// Serialises every sendMessage of notify, whoever calls it.
std::mutex send_mutex;

std::mutex guard_mutex;
std::deque<double> recent_misses;  // times of wrong PINs within the window

// Texts pushed for the phone, sent in order by one loop of the scheduler.
std::mutex outbox_mutex;
std::condition_variable_any outbox_ready;
std::deque<std::pair<std::string, Format>> outbox;
bool sender = false;    // the sending loop runs
bool dropping = false;  // texts were dropped since the last send that got through

void set_state(const std::function<void(State&)>& change) {
    std::lock_guard lock(state_mutex);
    change(STATE);
}

std::shared_ptr<const Handlers> handlers() {
    std::lock_guard lock(handlers_mutex);
    return HANDLERS;
}

std::string token() {
    return core::trim(CFG.str("tg_token"));
}

// Chat ids compare as text, whether they came as numbers or strings.
std::string id_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.is_null() ? std::string() : core::dump(value);
}

const Json& field(const Json& obj, std::string_view key) {
    static const Json none;
    if (!obj.is_object()) return none;
    const auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

std::string text_field(const Json& obj, std::string_view key) {
    const Json& v = field(obj, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

core::HttpResponse post(const std::string& url, const Json& params, double timeout_s) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = core::dump(params);
    req.timeout = core::scaled(timeout_s);
    req.connect_timeout = std::min(req.timeout, core::scaled(15));
    return core::fetch(req);
}

// One Bot API method with the given token (see _call).
Json call_as(const std::string& key, std::string_view method, double timeout_s,
             const Json& params) {
    if (key.empty()) throw TelegramError("Telegram is not set up.");
    const core::HttpResponse res =
        post(core::host("telegram") + "/bot" + key + "/" + std::string(method), params, timeout_s);
    const auto body = core::parse_object(res.body);
    if (!body) throw TelegramError("Telegram error " + std::to_string(res.status));
    if (field(*body, "ok") != Json(true))
        throw TelegramError("Telegram: " + core::cut(text_field(*body, "description"), 150));
    return field(*body, "result");
}

void save_settings() {
    try {
        brain::save_cfg();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[Tamvo] Could not save the settings: %s\n",
                     core::printable(e.what()).c_str());
    }
}

// Minutes left of the linking lock, 0 when open.
int locked_minutes() {
    const double left = CFG.num(LOCK_KEY, 0) - core::now();
    return left > 0 ? 1 + static_cast<int>(left / 60) : 0;
}

// Counts a wrong PIN; true when it locks linking now.
bool count_miss() {
    std::lock_guard lock(guard_mutex);
    const double now = core::now();
    while (!recent_misses.empty() && recent_misses.front() <= now - MISS_WINDOW)
        recent_misses.pop_front();
    recent_misses.push_back(now);
    if (recent_misses.size() < MAX_MISSES) return false;
    recent_misses.clear();
    CFG.set(LOCK_KEY, now + LOCK_SECONDS);
    save_settings();
    return true;
}

void reply_directly(const Json& chat_id, std::string_view text) {
    try {
        _call("sendMessage", SEND_SECONDS, Json{{"chat_id", chat_id}, {"text", text}});
    } catch (const std::exception&) {
        // The chat is not linked; nobody waits for this answer.
    }
}

// A message from a chat while none is linked: the PIN links a private chat.
void offer_link(const Json& message, const Json& chat_id, const std::string& text) {
    // In a group every member would see the PIN, and anyone there could link it.
    if (text_field(field(message, "chat"), "type") != "private") return;
    if (brain::pin_misses() >= brain::MAX_PIN_MISSES) return reply_directly(chat_id, OFF_TEXT);
    if (const int minutes = locked_minutes(); minutes > 0)
        return reply_directly(
            chat_id, "Too many wrong PINs. Try again in " + std::to_string(minutes) + " minutes.");
    const std::string offered = core::trim(core::replace_all(text, "/start", ""));
    if (!offered.empty() && brain::pin_matches(offered)) {
        {
            std::lock_guard lock(guard_mutex);
            recent_misses.clear();
        }
        brain::clear_pin_misses();
        CFG.set("tg_chat", chat_id);
        save_settings();
        notify(LINKED_TEXT);
        return;
    }
    // Only something offered as a PIN counts; a greeting just gets the prompt.
    const bool guess =
        brain::has_pin() && !offered.empty() &&
        std::all_of(offered.begin(), offered.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!guess) return reply_directly(chat_id, PROMPT_TEXT);
    const bool locked_now = count_miss();
    if (brain::count_pin_miss() >= brain::MAX_PIN_MISSES) {
        brain::push("alert",
                    "100 wrong PINs in all were sent to your Telegram bot and the phone link. "
                    "Linking and phone login are off until you set the PIN again in Settings.",
                    Json{{"speak", true}});
        return reply_directly(chat_id, OFF_TEXT);
    }
    if (locked_now)
        brain::push("alert",
                    "Five wrong PINs were sent to your Telegram bot. Linking it is locked for 10 "
                    "minutes.",
                    Json{{"speak", true}});
    reply_directly(chat_id, PROMPT_TEXT);
}

std::string answer_linked(const Json& message, const std::string& text) {
    const auto h = handlers();
    try {
        const Json* audio = nullptr;
        for (const char* kind : {"voice", "audio"})
            if (field(message, kind).is_object()) {
                audio = &field(message, kind);
                break;
            }
        if (audio) {
            if (!h->voice) throw TelegramError("voice notes cannot be answered yet");
            std::string mime = text_field(*audio, "mime_type");
            if (mime.empty()) mime = "audio/ogg";
            return h->voice(_download(text_field(*audio, "file_id")), mime);
        }
        if (text.starts_with("/start")) return "Already linked. Talk to me any time.";
        if (!text.empty()) {
            if (!h->text) throw TelegramError("texts cannot be answered yet");
            return h->text(text);
        }
        return "I can read text and voice notes.";
    } catch (const std::exception& e) {
        return "Sorry sir, that failed: " + shown(e);
    }
}

void press(const Json& callback) {
    const Json& carrier = field(callback, "message");
    const std::string chat = id_text(CFG.get("tg_chat"));
    if (chat.empty() || id_text(field(field(carrier, "chat"), "id")) != chat) return;
    try {
        _call("answerCallbackQuery", SEND_SECONDS,
              Json{{"callback_query_id", field(callback, "id")}});
    } catch (const std::exception&) {
        // Only the spinner on his button stays a little longer.
    }
    const auto h = handlers();
    if (!h->button) return;
    const Json& id = field(carrier, "message_id");
    const auto reply =
        h->button(text_field(callback, "data"), id.is_number_integer() ? id.get<long long>() : 0);
    if (reply && !reply->empty()) notify(*reply);
}

void send_turn() {
    const std::stop_token stop = core::this_thread_stop();
    std::unique_lock lock(outbox_mutex);
    if (outbox_ready.wait(lock, stop, [] { return !outbox.empty(); })) {
        const auto [text, format] = std::move(outbox.front());
        outbox.pop_front();
        lock.unlock();
        const bool sent = notify(text, {}, format).has_value();
        lock.lock();
        if (sent) dropping = false;
    }
    // A stop of the scheduler ends this loop; the next text starts it again.
    if (stop.stop_requested()) sender = false;
}

void poll_turn() {
    // One token for the whole turn, so an offset is never sent to a bot it was not counted for.
    const std::string key = token();
    if (key.empty()) {
        set_state([](State& s) { s.status = "off"; });
        core::sleep_for(IDLE_SECONDS);
        return;
    }
    if (key != offset_token) {
        offset.reset();
        offset_token = key;
    }
    try {
        if (state().bot.empty()) {
            const Json me = call_as(key, "getMe", SEND_SECONDS, Json::object());
            const std::string bot = text_field(me, "username");
            set_state([&](State& s) { s.bot = bot; });
        }
        // The bot answered: a HUD looking during the first long poll sees the link at work,
        // not "off" for the poll's whole length.
        const bool linked_now = linked();
        set_state([&](State& s) {
            if (s.status.empty() || s.status == "off") s.status = linked_now ? "on" : "waiting";
        });
        Json params{{"timeout", LONG_POLL}, {"allowed_updates", {"message", "callback_query"}}};
        if (offset) params["offset"] = *offset;
        const Json updates = call_as(key, "getUpdates", POLL_SECONDS, params);
        const bool now_linked = linked();
        set_state([&](State& s) {
            s.status = now_linked ? "on" : "waiting";
            s.error.clear();
        });
        if (!updates.is_array()) return;
        for (const Json& update : updates) {
            const Json& id = field(update, "update_id");
            if (id.is_number_integer()) offset = id.get<long long>() + 1;
            core::background().job("telegram update", [update] { _handle(update); });
        }
    } catch (const std::exception& e) {
        const std::string text = core::cut(shown(e), 200);
        set_state([&](State& s) {
            s.status = "error";
            s.error = text;
        });
        core::sleep_for(RETRY_SECONDS);
    }
}

}  // namespace

State state() {
    std::lock_guard lock(state_mutex);
    return STATE;
}

Json state_json() {
    const State s = state();
    return Json{{"status", s.status}, {"bot", s.bot}, {"error", s.error}, {"linked", linked()}};
}

void forget_bot() {
    set_state([](State& s) { s.bot.clear(); });
}

void set_handlers(Handlers h) {
    auto shared = std::make_shared<const Handlers>(std::move(h));
    std::lock_guard lock(handlers_mutex);
    HANDLERS = std::move(shared);
}

Json _call(std::string_view method, double timeout_s, const Json& params) {
    return call_as(token(), method, timeout_s, params);
}

bool linked() {
    return !token().empty() && !CFG.get("tg_chat").is_null();
}

std::optional<long long> notify(std::string_view text, const Buttons& buttons, Format format) {
    if (!linked()) return std::nullopt;
    try {
        Json params{{"chat_id", CFG.get("tg_chat")},
                    {"text", html(text, format)},
                    {"parse_mode", "HTML"},
                    {"link_preview_options", {{"is_disabled", true}}}};
        if (!buttons.empty()) {
            Json rows = Json::array();
            for (const auto& row : buttons) {
                Json keys = Json::array();
                for (const Button& b : row)
                    keys.push_back(
                        {{"text", b.label}, {"callback_data", core::cut(b.data, DATA_CHARS)}});
                rows.push_back(std::move(keys));
            }
            params["reply_markup"] = Json{{"inline_keyboard", std::move(rows)}};
        }
        Json sent;
        {
            std::lock_guard lock(send_mutex);
            sent = _call("sendMessage", SEND_SECONDS, params);
        }
        const Json& id = field(sent, "message_id");
        if (id.is_number_integer()) return id.get<long long>();
        return std::nullopt;
    } catch (const std::exception& e) {
        const std::string text = shown(e);
        set_state([&](State& s) { s.error = text; });
        return std::nullopt;
    }
}

void send_later(std::string text, Format format) {
    if (!linked()) return;
    bool dropped_first = false;
    {
        std::lock_guard lock(outbox_mutex);
        if (!sender) sender = core::background().every("telegram sender", 0, 0, send_turn);
        if (outbox.size() >= OUTBOX_TEXTS) {
            outbox.pop_front();
            dropped_first = !std::exchange(dropping, true);
        }
        outbox.emplace_back(std::move(text), format);
    }
    outbox_ready.notify_one();
    if (dropped_first)
        brain::log("telegram_dropped",
                   Json{{"error",
                         "Telegram is not taking messages; the oldest waiting ones are "
                         "dropped until it does."}});
}

void edit_buttons(std::optional<long long> message_id) {
    if (!linked() || !message_id) return;
    try {
        _call("editMessageReplyMarkup", SEND_SECONDS,
              Json{{"chat_id", CFG.get("tg_chat")},
                   {"message_id", *message_id},
                   {"reply_markup", {{"inline_keyboard", Json::array()}}}});
    } catch (const std::exception&) {
        // The buttons stay; pressing one again finds the draft already handled.
    }
}

std::string _download(std::string_view file_id) {
    const Json file = _call("getFile", SEND_SECONDS, Json{{"file_id", file_id}});
    const std::string path = text_field(file, "file_path");
    if (path.empty()) throw TelegramError("Telegram gave no file path.");
    core::HttpRequest req;
    req.url = core::host("telegram") + "/file/bot" + token() + "/" + path;
    req.timeout = core::scaled(FILE_SECONDS);
    req.connect_timeout = std::min(req.timeout, core::scaled(15));
    req.max_body = size_t{50} << 20;
    core::HttpResponse res = core::fetch(req);
    if (res.status != 200) throw TelegramError("Telegram error " + std::to_string(res.status));
    return std::move(res.body);
}

void _handle(const Json& update) {
    if (const Json& callback = field(update, "callback_query"); !callback.is_null())
        return press(callback);
    const Json& message = field(update, "message");
    const Json& chat_id = field(field(message, "chat"), "id");
    if (chat_id.is_null()) return;
    const std::string text = core::trim(text_field(message, "text"));
    const Json linked_chat = CFG.get("tg_chat");
    if (linked_chat.is_null()) return offer_link(message, chat_id, text);
    if (id_text(chat_id) != id_text(linked_chat)) return;
    const std::string reply = answer_linked(message, text);
    if (!reply.empty()) notify(reply);
}

void start() {
    if (token().empty()) {
        set_state([](State& s) { s.status = "off"; });
        return;
    }
    {
        std::lock_guard lock(state_mutex);
        if (STATE.thread) return;
        STATE.thread = true;
    }
    core::background().every("telegram", 0, 0, poll_turn);
}

void init_telegram() {
    set_state([](State& s) { s = State{}; });
    offset.reset();
    offset_token.clear();
    set_handlers({});
    {
        std::lock_guard lock(guard_mutex);
        recent_misses.clear();
    }
    std::lock_guard lock(outbox_mutex);
    outbox.clear();
    dropping = false;
}

}  // namespace telegram
