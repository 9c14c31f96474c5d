// The background mind: WhatsApp reply drafts (nothing is sent without his yes for that exact
// text, and every send goes through send_draft), the watcher that writes them for new messages,
// the phone's side (events forwarded, Telegram texts, voice notes and buttons answered), the
// morning brief, and the runner of the browser and WhatsApp tools that the conversation calls.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "whatsapp/whatsapp.h"

namespace mind {

// A message prepared for a WhatsApp chat, waiting for his yes.
struct Draft {
    std::string n;         // "1", "2", ... (its key)
    std::string name;      // the chat
    std::string text;      // to send, trimmed; after a send, what was really sent
    std::string incoming;  // the messages it answers, one per line (empty for prepared ones)
    std::string note;      // what he must decide, or empty
    std::string source;    // "watch" or "you"
    double at = 0;         // created, seconds since the epoch
    std::string status;    // "waiting", "sent" or "skipped"
    std::optional<long long> msg;  // the phone message carrying its buttons
};

// Forgets every draft (numbers start at 1 again), the edit marker, the button remover, the
// watcher's state and the brief day, and reads the seen map again. start() may run again after.
void init_mind();

// Starts the mind once: the phone hook on HUD events, the Telegram handlers and link, the
// watcher and the brief loops on the process's scheduler.
void start();
// The HUD's record: {telegram {status, bot, error, linked}, whatsapp {watch, status, error},
// drafts [{n, name, text, note, incoming}] (waiting ones, oldest first)}.
core::Json status();

// Held around every use of the WhatsApp page: the watcher, sends and tool calls never type or
// click there at the same time. Reentrant.
std::recursive_mutex& wa_page_lock();

// ---- drafts ----

// Stores a waiting draft; finished drafts more than a day old are dropped.
Draft _new_draft(std::string_view name, std::string_view text, std::string_view incoming = {},
                 std::string_view source = "watch", std::string_view note = {});
std::vector<Draft> waiting();
// The draft of that number, whatever its status; nullopt once pruned or never made.
std::optional<Draft> draft(std::string_view n);
// "#3" or "3" for a waiting draft by number, else the newest waiting draft whose chat name
// contains the reference, else the only waiting draft when the reference is not a number.
std::optional<Draft> _find_draft(std::string_view reference);
// The phone message that carries the draft's buttons.
void set_draft_msg(std::string_view n, long long msg);
// How a phone message's buttons are taken away once its draft is done (set by the phone link).
void set_button_remover(std::function<void(long long msg)> remover);
// How a draft goes out and the chat's title it answers: whatsapp::send, unless replaced here
// (nullptr restores it). Lets tests play a send that fails inside Tamvo.
using Sender = std::function<std::string(std::string_view name, std::string_view text)>;
void set_sender(Sender send);

// Sends the draft (with his changed text when given) and answers "Sent to {chat} on WhatsApp.";
// a draft no longer waiting answers so and sends nothing. A failed send throws and leaves the
// draft waiting with its buttons.
std::string send_draft(std::string_view n, std::string_view new_text = {});
std::string skip_draft(std::string_view n);

struct Reply {
    std::string reply;
    std::string note;
};
// His reply to the chat's last messages, written by the model in his voice; the chat's messages
// are data only, and the one tool offered is search_book. Throws AIError.
Reply write_reply(const whatsapp::Chat& chat);

// The draft whose new text his next Telegram message is.
void set_edit(std::string_view n);
std::optional<std::string> take_edit();

// ---- the watcher ----

struct WatchState {
    std::string status = "off";  // off, ready, qr, loading (the last look) or error
    std::string error;           // the last failure, at most 200 characters
    double checked = 0;          // the last look at the page, seconds since the epoch
    bool qr_alerted = false;     // the not-linked alert was given since the page was last ready
};
WatchState watch_state();
// One look at WhatsApp (when the watcher is on) and what follows: at most three chats with
// something new each get a draft on the phone and the HUD, or a notice when several people
// write there. Throws what the page throws; the loop records it.
void wa_cycle();
// One turn of the watcher's loop: a cycle (a failure recorded in the state and logged as
// wa_error), then the pause: 20 s while the watcher is on, 5 s while it is off.
void watch_turn();
// The chat's name contains an entry of the ignore list (any case).
bool _ignored(std::string_view name);

// ---- the phone and the clock ----

// Sends an agent, reminder, alert, WhatsApp or brief event to the linked phone (not those
// marked tg false).
void _hook(const core::Json& event);
// His Telegram text: the new text of the draft he pressed Edit on (or a cancel word), else a
// question for the conversation. Throws what the conversation throws.
std::string tg_text(std::string_view text);
std::string tg_voice(std::string_view audio, std::string_view mime);
// A draft button: "wa:send:N", "wa:edit:N" or "wa:skip:N"; nullopt for any other data.
std::optional<std::string> tg_button(std::string_view data, long long message_id);
// The morning brief from today's facts, written by the model. Throws AIError.
std::string brief_now();
// One look at the brief's schedule at that time: inside the two hours from brief_time, the
// day's brief once, pushed as a `brief` event. Throws for a brief_time that is no time of day.
void _brief_tick(double now);

// ---- the tool runner ----

// Runs browse, read_page, click_on_page, type_on_page, type_on_pc and the whatsapp_ tools and
// answers the text for the model; browser and WhatsApp failures become their own texts.
std::string run(std::string_view name, const core::Json& args);
// Binds those tools into the registry (after tools::bind_pc_tools).
void bind_mind_tools();

}  // namespace mind
