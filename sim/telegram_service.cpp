// The Telegram Bot API: getMe, the long poll of getUpdates with its offset, sendMessage,
// editMessageReplyMarkup, answerCallbackQuery, getFile and the file download, for the bots of
// TelegramBots; and the tunnel tool's release download.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "sim/host.h"

namespace sim {
namespace {

using core::Json;

Scripted ok(const Json& result) {
    return {200, core::dump(Json{{"ok", true}, {"result", result}})};
}

// The code goes out twice, as the HTTP status and as error_code in the body, so a client may check
// either one.
Scripted refused(int code, std::string_view description) {
    return {code,
            core::dump(Json{{"ok", false}, {"error_code", code}, {"description", description}})};
}

// A body that doesn't parse as a JSON object becomes an empty object, so a handler sees it as a
// call with every field missing: sendMessage then refuses it for want of chat_id, while getUpdates
// polls with its defaults.
Json body_of(const httplib::Request& req) {
    return core::parse_object(req.body).value_or(Json::object());
}

// What a text in HTML parse mode shows, as the service reads it: only its few tags, properly
// nested, and only the named entities it knows; anything else is refused, as it is there.
std::optional<std::string> shown_html(std::string_view html) {
    static const std::set<std::string, std::less<>> TAGS = {
        "b",      "strong", "i",    "em",  "u", "ins",        "s",
        "strike", "del",    "code", "pre", "a", "blockquote", "tg-spoiler"};
    static const std::map<std::string, std::string, std::less<>> ENTITIES = {
        {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}};
    std::string out;
    // Names of the tags still open, innermost last. A closing tag must match the last one, so
    // "<b><i>x</b></i>" is refused at "</b>".
    std::vector<std::string> open;
    for (size_t i = 0; i < html.size();) {
        // In "&lt;b" the name between "&" and ";" is "lt", so "<" is appended and reading goes on
        // at "b". The decoded character isn't read again, so it can't start a tag. A bare "&" is
        // refused, as no known name follows it.
        if (html[i] == '&') {
            const size_t end = html.find(';', i);
            if (end == std::string_view::npos) return std::nullopt;
            const auto it = ENTITIES.find(html.substr(i + 1, end - i - 1));
            if (it == ENTITIES.end()) return std::nullopt;
            out += it->second;
            i = end + 1;
        } else if (html[i] == '<') {
            const size_t end = html.find('>', i);
            if (end == std::string_view::npos) return std::nullopt;
            std::string_view tag = html.substr(i + 1, end - i - 1);
            const bool closing = tag.starts_with('/');
            if (closing) tag.remove_prefix(1);
            // Cut at the first space, so "a href=..." gives "a". With no space, find returns npos
            // and substr takes the whole tag.
            const std::string_view name = tag.substr(0, tag.find(' '));
            if (!TAGS.contains(name)) return std::nullopt;
            if (closing) {
                if (open.empty() || open.back() != name) return std::nullopt;
                open.pop_back();
            } else {
                // A link must carry its href as the first thing after the name. Every other
                // opening tag must be the bare name, so "<b class=...>" is refused by the next
                // test.
                if (name == "a" && !tag.substr(name.size()).starts_with(" href=\""))
                    return std::nullopt;
                if (name != "a" && tag != name) return std::nullopt;
                open.emplace_back(name);
            }
            i = end + 1;
        } else if (html[i] == '>') {
            // A ">" that ends a tag was already consumed with that tag, so one met here is loose
            // text and has to be written as "&gt;".
            return std::nullopt;
        } else {
            out += html[i++];
        }
    }
    if (!open.empty()) return std::nullopt;
    return out;
}

// Length as the service counts it: UTF-16 units.
size_t utf16_length(std::string_view s) {
    size_t n = 0;
    // A code point above 0xFFFF needs a surrogate pair in UTF-16: an emoji such as U+1F600 counts
    // 2, a Devanagari letter counts 1, though both take several bytes in UTF-8.
    for (const char32_t cp : core::code_points(s)) n += cp > 0xFFFF ? 2 : 1;
    return n;
}

// The longest long poll the service holds open.
constexpr double MAX_POLL_S = 50;

}  // namespace

TelegramBots::TelegramBots() {
    bots_[std::string(TOKEN)].username = BOT;
    bots_[std::string(OTHER_TOKEN)].username = OTHER_BOT;
}

// Takes no lock itself: callers hold mutex_ while they use the reference it returns. An unknown
// token throws rather than creating a bot; the HTTP handlers have it refused by the known check
// before they get here.
TelegramBots::Bot& TelegramBots::bot(std::string_view token) {
    const auto it = bots_.find(token);
    if (it == bots_.end()) throw std::invalid_argument("no simulated bot has that token");
    return it->second;
}

const TelegramBots::Bot& TelegramBots::bot(std::string_view token) const {
    // The non-const overload only looks the token up and changes nothing, so casting const away
    // here modifies no state, and the result is const again for the caller.
    return const_cast<TelegramBots*>(this)->bot(token);
}

// Queues an update for the bot's next getUpdates and returns the id it was given. It takes mutex_
// itself, so the caller must not hold it. Only messages with text enter the transcript; voice
// messages and button presses reach the bot without showing in the chat.
long long TelegramBots::push(std::string_view token, Json update) {
    long long id = 0;
    {
        std::lock_guard lock(mutex_);
        id = bot(token).next_update++;
        update["update_id"] = id;
        // m refers into update, so the transcript line has to be written before update is moved
        // into the queue below.
        if (const Json& m = core::get_obj(update, "message"); m.contains("text"))
            bot(token).transcript.push_back({{"chat", core::get_obj(m, "chat").value("id", Json())},
                                             {"from", "me"},
                                             {"text", m["text"]}});
        bot(token).updates.push_back(std::move(update));
    }
    // Wakes the long polls waiting in getUpdates. The lock is released first, so a woken poll can
    // take it straight away.
    changed_.notify_all();
    return id;
}

long long TelegramBots::send_text(long long chat_id, std::string_view text,
                                  std::string_view chat_type, std::string_view token) {
    // The chat id serves as the sender's id too, whatever chat_type is, and each incoming message
    // carries message_id 0; only the bot's own messages are numbered.
    Json message{{"message_id", 0},
                 {"date", static_cast<long long>(core::now())},
                 {"chat", {{"id", chat_id}, {"type", chat_type}}},
                 {"from", {{"id", chat_id}, {"is_bot", false}, {"first_name", "Sim"}}},
                 {"text", text}};
    return push(token, Json{{"message", std::move(message)}});
}

long long TelegramBots::send_voice(long long chat_id, std::string audio, std::string_view mime,
                                   std::string_view token) {
    std::string file_id;
    {
        // The audio is stored before the update is pushed, so a bot that receives the file_id can
        // fetch it at once. The block ends the lock because push takes the same mutex. next_file_
        // is shared by the bots, so two of them never get the same id.
        std::lock_guard lock(mutex_);
        file_id = "voice-" + std::to_string(next_file_++);
        bot(token).files[file_id] = std::move(audio);
    }
    Json voice{{"file_id", file_id}, {"duration", 2}};
    // With an empty mime the field is left out altogether, so a test can send a voice message that
    // doesn't state its type.
    if (!mime.empty()) voice["mime_type"] = mime;
    Json message{{"message_id", 0},
                 {"date", static_cast<long long>(core::now())},
                 {"chat", {{"id", chat_id}, {"type", "private"}}},
                 {"voice", std::move(voice)}};
    return push(token, Json{{"message", std::move(message)}});
}

long long TelegramBots::press(long long chat_id, long long message_id, std::string_view data,
                              std::string_view token) {
    // The callback id comes from the message id alone, so pressing message 7 twice gives "cb-7"
    // both times; the update ids still differ.
    Json callback{{"id", "cb-" + std::to_string(message_id)},
                  {"from", {{"id", chat_id}}},
                  {"message", {{"message_id", message_id}, {"chat", {{"id", chat_id}}}}},
                  {"data", data}};
    return push(token, Json{{"callback_query", std::move(callback)}});
}

std::vector<Json> TelegramBots::sent(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return bot(token).sent;
}

// Returns what has been sent once there are n messages, or sooner on stop or when the time runs
// out, so the caller must check the size of the result. The seconds are used as given, not scaled
// with the clock as the getUpdates time-out is.
std::vector<Json> TelegramBots::wait_sent(size_t n, double seconds, std::string_view token) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return stopped_ || bot(token).sent.size() >= n; });
    return bot(token).sent;
}

// The bodies as the bot posted them. An edit is only recorded: the transcript keeps the buttons
// the message was sent with.
std::vector<Json> TelegramBots::edits(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return bot(token).edits;
}

std::vector<Json> TelegramBots::answered(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return bot(token).answered;
}

// One entry for each poll, in order of arrival, null where the poll gave no offset. An entry is
// added before the poll starts to wait, so it can be seen while that poll is still open.
std::vector<Json> TelegramBots::poll_offsets(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return bot(token).offsets;
}

// Ends the waits in getUpdates and wait_sent, which then return what they have. The flag is set
// under the mutex so that a waiter can't test it, miss the change and then sleep through the
// notification. Later polls return without waiting.
void TelegramBots::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

// The demo's phone: one private chat with the main bot, in a page. He sends the PIN from here
// to link the chat, then talks to Tamvo as from Telegram.
constexpr long long DEMO_CHAT = 5550001;
// The page fetches "chat" and "say" by relative address, which resolve under /telegram/ only
// because the page is served with the trailing slash. It asks every second but redraws only when
// the messages changed, so the view isn't thrown back to the bottom each time. The "from" value of
// a transcript line, "me" or "bot", doubles as the CSS class. Button labels are drawn as plain
// spans, which do nothing when clicked.
constexpr std::string_view PHONE_PAGE = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>Telegram (simulated)</title>
<style>
body{margin:0;font:15px system-ui,sans-serif;background:#0e1621;color:#e8eef4;display:flex;
flex-direction:column;height:100vh}
header{padding:12px 16px;background:#17212b;font-weight:600}
#chat{flex:1;overflow:auto;padding:12px;display:flex;flex-direction:column;gap:6px}
.m{max-width:75%;padding:8px 10px;border-radius:10px;white-space:pre-wrap;word-wrap:break-word}
.me{align-self:flex-end;background:#2b5278}.bot{align-self:flex-start;background:#182533}
.b{display:inline-block;margin:6px 6px 0 0;padding:4px 8px;border-radius:6px;background:#2b5278}
form{display:flex;gap:8px;padding:10px;background:#17212b}
input{flex:1;padding:10px;border-radius:8px;border:0;background:#242f3d;color:inherit}
button{padding:10px 16px;border:0;border-radius:8px;background:#5288c1;color:#fff}
</style></head><body>
<header>Telegram (simulated) · chat with the Tamvo bot</header>
<div id="chat"></div>
<form id="f"><input id="t" autocomplete="off" placeholder="Message (/start PIN links this chat)">
<button>Send</button></form>
<script>
const chat = document.getElementById('chat');
let shown = '';
async function load() {
  const r = await fetch('chat');
  const { messages } = await r.json();
  const key = JSON.stringify(messages);
  if (key === shown) return;
  shown = key;
  chat.replaceChildren(...messages.map((m) => {
    const div = document.createElement('div');
    div.className = 'm ' + m.from;
    div.textContent = m.text;
    for (const label of m.buttons || []) {
      const b = document.createElement('span');
      b.className = 'b';
      b.textContent = label;
      div.append(document.createElement('br'), b);
    }
    return div;
  }));
  chat.scrollTop = chat.scrollHeight;
}
document.getElementById('f').addEventListener('submit', async (e) => {
  e.preventDefault();
  const t = document.getElementById('t');
  if (!t.value.trim()) return;
  await fetch('say', { method: 'POST', body: JSON.stringify({ text: t.value }) });
  t.value = '';
  load();
});
setInterval(load, 1000);
load();
</script></body></html>
)html";

// The handlers keep a reference to t, so it must outlive the routes on host. In the bot routes the
// first group of the pattern is the token, which handlers read as matches[1]. Handlers take mutex_
// themselves, as requests, polls and test calls share the same bots.
void add_telegram_service(Host& host, TelegramBots& t) {
    // Every method refuses a token no bot has, as the real service does.
    const auto known = [&t](const httplib::Request& req) -> std::optional<Scripted> {
        // The lock ends with this check, and the handler takes it again. An empty result lets the
        // request through; a filled one is the answer.
        std::lock_guard lock(t.mutex_);
        if (t.bots_.contains(req.matches[1].str())) return std::nullopt;
        return refused(401, "Unauthorized");
    };
    const auto method = [&host, known](const std::string& name, auto answer) {
        host.route("POST", "/bot([^/]+)/" + name, {"tg_" + name, known, answer});
    };

    method("getMe", [&t](const httplib::Request& req) {
        std::lock_guard lock(t.mutex_);
        return ok(
            Json{{"id", 1}, {"is_bot", true}, {"username", t.bot(req.matches[1].str()).username}});
    });

    // Confirms everything before the offset, then answers what is left or waits for more up to
    // the poll's time-out (scaled with the tests' clock).
    method("getUpdates", [&t](const httplib::Request& req) {
        const Json b = body_of(req);
        const std::string token = req.matches[1].str();
        // The raw value is kept for the record in offsets, even when it isn't an integer; from is
        // what the filter uses, and is 0 in that case.
        const Json& offset = b.contains("offset") ? b["offset"] : Json();
        const long long from = offset.is_number_integer() ? offset.get<long long>() : 0;
        const double timeout =
            b.contains("timeout") && b["timeout"].is_number() ? b["timeout"].get<double>() : 0;
        std::unique_lock lock(t.mutex_);
        t.bot(token).offsets.push_back(offset);
        // Filters without removing anything: with updates 10, 11 and 12 stored, offset 12 answers
        // only 12, and a later poll with a lower offset would get the earlier ones again.
        const auto pending = [&] {
            Json out = Json::array();
            for (const Json& u : t.bot(token).updates)
                if (u["update_id"].get<long long>() >= from) out.push_back(u);
            return out;
        };
        // The limit is applied before scaling, so a time-out of 60 waits for 50 scaled seconds.
        // Waiting releases the mutex, which lets push add an update meanwhile. With time-out 0 the
        // condition is tested and the poll answers at once; an empty list is a normal answer.
        t.changed_.wait_for(
            lock, std::chrono::duration<double>(core::scaled(std::min(timeout, MAX_POLL_S))),
            [&] { return t.stopped_ || !pending().empty(); });
        return ok(pending());
    });

    method("sendMessage", [&t](const httplib::Request& req) {
        Json b = body_of(req);
        if (!b.contains("chat_id")) return refused(400, "Bad Request: chat_id is empty");
        // The checks below run on the text as a reader sees it, not as posted: "<b> </b>" is
        // refused as empty, and "&lt;" counts as one unit towards the 4096.
        std::string shown = core::str_or(b, "text");
        if (core::str_or(b, "parse_mode") == "HTML") {
            const auto read = shown_html(shown);
            if (!read) return refused(400, "Bad Request: can't parse entities");
            shown = *read;
        }
        if (core::trim(shown).empty()) return refused(400, "Bad Request: message text is empty");
        if (utf16_length(shown) > 4096) return refused(400, "Bad Request: message is too long");
        Json result;
        {
            std::lock_guard lock(t.mutex_);
            auto& bot = t.bot(req.matches[1].str());
            b["message_id"] = bot.next_message++;
            // Rows are flattened into one list of labels for the phone page: [[Yes, No], [Later]]
            // becomes Yes, No, Later.
            Json buttons = Json::array();
            for (const Json& row :
                 core::get_arr(core::get_obj(b, "reply_markup"), "inline_keyboard"))
                for (const Json& button : row) buttons.push_back(core::str_or(button, "text"));
            bot.transcript.push_back({{"chat", b["chat_id"]},
                                      {"from", "bot"},
                                      {"text", shown},
                                      {"buttons", std::move(buttons)}});
            // sent keeps the posted body, markup included, plus its new message_id, while the
            // transcript above holds the shown text. b is copied, not moved, because the result
            // still reads from it.
            bot.sent.push_back(b);
            result = Json{{"message_id", b["message_id"]},
                          {"chat", {{"id", b["chat_id"]}}},
                          {"text", b["text"]}};
        }
        // Wakes wait_sent. Open polls share the condition variable and wake too, but find nothing
        // pending and wait on.
        t.changed_.notify_all();
        return ok(result);
    });

    method("editMessageReplyMarkup", [&t](const httplib::Request& req) {
        std::lock_guard lock(t.mutex_);
        t.bot(req.matches[1].str()).edits.push_back(body_of(req));
        return ok(true);
    });

    // Only records the body: the callback id isn't matched against earlier presses, so tests check
    // it through answered.
    method("answerCallbackQuery", [&t](const httplib::Request& req) {
        std::lock_guard lock(t.mutex_);
        t.bot(req.matches[1].str()).answered.push_back(body_of(req));
        return ok(true);
    });

    method("getFile", [&t](const httplib::Request& req) {
        const std::string id = core::str_or(body_of(req), "file_id");
        std::lock_guard lock(t.mutex_);
        const auto& files = t.bot(req.matches[1].str()).files;
        if (!files.contains(id)) return refused(400, "Bad Request: invalid file_id");
        // The path fits the download route below: voice-3 gives "voice/voice-3.oga", from which
        // that route's second group takes "voice-3" again.
        return ok(Json{{"file_id", id}, {"file_path", "voice/" + id + ".oga"}});
    });

    host.route("GET", "/file/bot([^/]+)/voice/([^/]+)\\.oga",
               {"tg_file", known, [&t](const httplib::Request& req) {
                    std::lock_guard lock(t.mutex_);
                    const auto& files = t.bot(req.matches[1].str()).files;
                    const auto it = files.find(req.matches[2].str());
                    if (it == files.end()) return refused(404, "Not Found");
                    // The type is audio/ogg whatever mime send_voice was given; that one travels
                    // only in the update.
                    return Scripted{200, it->second, "audio/ogg"};
                }});

    host.route("GET", "/telegram/",
               {"tg_phone", {}, [](const httplib::Request&) {
                    return Scripted{200, std::string(PHONE_PAGE), "text/html; charset=utf-8"};
                }});
    host.route("POST", "/telegram/say",
               {"tg_phone", {}, [&t](const httplib::Request& req) {
                    // Trimming only decides whether there is text; what is passed on keeps its
                    // blanks. No lock is held here, since send_text takes it through push.
                    const std::string text = core::str_or(body_of(req), "text");
                    if (core::trim(text).empty()) return Scripted{400, "text needed", "text/plain"};
                    t.send_text(DEMO_CHAT, text);
                    return Scripted{200, R"({"ok":true})", "application/json"};
                }});
    // What was said in this chat, oldest first.
    host.route(
        "GET", "/telegram/chat",
        {"tg_phone", {}, [&t](const httplib::Request&) {
             Json messages = Json::array();
             std::lock_guard lock(t.mutex_);
             // The chat id is stored as the bot sent it, a number or a string. The number 5550001
             // dumps to the bare digits and meets the first test; the string "5550001" dumps with
             // its quotes, so the second test compares it directly. Messages to other chats are
             // left out.
             for (const Json& m : t.bot(TelegramBots::TOKEN).transcript)
                 if (core::dump(m["chat"]) == std::to_string(DEMO_CHAT) ||
                     m["chat"] == std::to_string(DEMO_CHAT))
                     messages.push_back(m);
             return Scripted{200, core::dump(Json{{"messages", messages}}), "application/json"};
         }});
}

// The tunnel tool's release download. Nothing is published here: tests script the asset.
void add_tunnel_release(Host& host) {
    host.route("GET",
               "/cloudflare/cloudflared/releases/latest/download/cloudflared-windows-amd64.exe",
               {"tunnel_release", {}, [](const httplib::Request&) {
                    return Scripted{404, "Not Found", "text/plain"};
                }});
}

}  // namespace sim
