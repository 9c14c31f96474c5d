// The Telegram link: the Bot API client and its long-poll loop. The user's own bot is linked
// to one chat (his) by the HUD PIN; from then on it brings him alerts and drafts with buttons,
// and his texts, voice notes and button presses go to the handlers a higher module registers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace telegram {

// A failure of the link told in words for him: the Bot API's refusal, no token, nothing to
// handle a message.
struct TelegramError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Button {
    std::string label;
    std::string data;  // callback data, cut to 64 characters when sent
};
using Buttons = std::vector<std::vector<Button>>;  // rows of buttons

// The link's state: status off (no token), waiting (polling, no chat linked), on (polling and
// linked) or error (the last poll failed); the last failure's text; the bot's user name.
struct State {
    std::string status = "off";
    std::string error;
    std::string bot;
    bool thread = false;  // the polling loop was started
};
State state();
// {status, bot, error, linked}, as the HUD shows it.
core::Json state_json();
// The token changed: the next poll fetches the bot's name again.
void forget_bot();

// What the link does with the linked chat's messages; registered from outside. An empty entry
// answers that nothing can handle it yet. Each may be called from several threads at once.
struct Handlers {
    std::function<std::string(const std::string& text)> text;
    std::function<std::string(const std::string& audio, const std::string& mime)> voice;
    // Given the button's callback data and the id of the message that carried it.
    std::function<std::optional<std::string>(const std::string& data, long long message_id)> button;
};
void set_handlers(Handlers handlers);

// One Bot API method: POST {API}/bot{token}/{method} with the parameters as JSON; the
// answer's `result`. Throws TelegramError with "Telegram is not set up.", "Telegram:
// {description}" or "Telegram error {status}"; network failures pass up as TransportError.
core::Json _call(std::string_view method, double timeout_s = 65,
                 const core::Json& params = core::Json::object());
// Both a token and a chat are set.
bool linked();

// How a text for the phone is written: Markdown from the model, or words shown exactly as they
// are (a WhatsApp message or draft, whose marks are part of what is sent).
enum class Format { markdown, plain };
// The most a message may show, counted after formatting as the Bot API counts (UTF-16 units).
constexpr size_t TEXT_LIMIT = 4096;
// The text in the Bot API's HTML parse mode: Markdown's bold, italic, strike, code, code blocks,
// links (http and https only), headings and list marks as the tags Telegram accepts, everything
// else escaped; cut to `limit` visible characters, never inside a tag or an entity, with the
// tags open at the cut closed.
std::string html(std::string_view text, Format format = Format::markdown,
                 size_t limit = TEXT_LIMIT);

// Sends to the linked chat in HTML parse mode (html above), with buttons when given. The id of
// the sent message, or nullopt (not linked, or the send failed: its text goes to the state's
// error). Never throws.
std::optional<long long> notify(std::string_view text, const Buttons& buttons = {},
                                Format format = Format::markdown);
// Queues a text for the linked chat and returns at once; one sender thread sends the queue in
// order through notify, so a slow or unreachable Telegram delays only the phone. At most
// OUTBOX_TEXTS wait: a full queue drops its oldest, logged once until a send gets through.
constexpr size_t OUTBOX_TEXTS = 100;
void send_later(std::string text, Format format = Format::markdown);
// Removes a message's buttons; every failure is ignored.
void edit_buttons(std::optional<long long> message_id);
// The bytes of a file the chat sent.
std::string _download(std::string_view file_id);
// One update from the poll: a button press, a PIN offered to link, or a message of the linked
// chat for the handlers. Only private chats may link; wrong PINs lock linking for a while.
void _handle(const core::Json& update);
// Starts the polling loop once, when a token is set.
void start();

// A fresh world: state off, no loop, no offset, no lock, no handlers, nothing queued.
void init_telegram();

}  // namespace telegram
