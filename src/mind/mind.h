// The background mind: WhatsApp reply drafts (nothing is sent without his yes for that exact
// text, and every send goes through send_draft), the watcher that writes them for new messages,
// the phone's side (events forwarded, Telegram texts, voice notes and buttons answered), the
// morning brief, and the runner of the browser and WhatsApp tools that the conversation calls.
#pragma once

#include <filesystem>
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
    std::string n;         // "1", "2", ... (its key), never the same number twice on this PC
    std::string name;      // the chat's exact title on WhatsApp
    std::string text;      // to send, trimmed; after a send, what was really sent
    std::string incoming;  // the messages it answers, one per line (empty for prepared ones)
    std::string note;      // what he must decide, or empty
    std::string source;    // "watch" or "you"
    double at = 0;         // created, seconds since the epoch
    // "waiting", "sending", "sent", "unconfirmed" (typed but not seen arriving) or "skipped"
    std::string status;
    std::optional<long long> msg;  // the phone message carrying its buttons
    // The newest of his turns begun when the draft was made or the model last changed its text:
    // the conversation may send it only in a later turn of his (brain::begin_turn).
    unsigned long long turn = 0;
};

// Answers of a draft that cannot be acted on.
constexpr std::string_view GONE = "That draft is no longer waiting.";
constexpr std::string_view BEING_SENT = "That draft is being sent now.";
constexpr std::string_view NOT_CONFIRMED =
    "That draft was typed into WhatsApp but not seen arriving: look in WhatsApp before sending it "
    "again.";

// Forgets every draft, the edit marker, the button remover, the watcher's state and the brief
// day (a restart), and reads the draft counter and the seen map again: numbers go on from the
// last one ever given. start() may run again after.
void init_mind();

// Starts the mind once: the phone hook on HUD events, the Telegram handlers and link, the
// watcher and the brief loops on the process's scheduler.
void start();
// The HUD's record: {telegram {status, bot, error, linked}, whatsapp {watch, status, error},
// drafts [{n, name, text, note, incoming}] (waiting ones, oldest first)}.
core::Json status();

// Held around every use of the WhatsApp page: the watcher, sends and tool calls never type or
// click there at the same time. Reentrant. Taken before the drafts' own lock, never after it.
std::recursive_mutex& wa_page_lock();

// ---- drafts ----

// Where the drafts' counter is kept.
std::filesystem::path drafts_file();
// Stores a waiting draft for the chat of that exact title; finished drafts more than a day old
// are dropped.
Draft _new_draft(std::string_view name, std::string_view text, std::string_view incoming = {},
                 std::string_view source = "watch", std::string_view note = {});
std::vector<Draft> waiting();
// The draft of that number, whatever its status; nullopt once pruned or never made.
std::optional<Draft> draft(std::string_view n);
// "#3" or "3" for a waiting draft by number, else the one waiting draft whose chat's title is the
// reference (letter case and surrounding spaces aside). Anything else, or a chat with several
// waiting drafts, picks none.
std::optional<Draft> _find_draft(std::string_view reference);
// The model's new text for a waiting draft: stored, and counted as made in this turn, so it too
// waits for his yes. The changed draft; nullopt when it no longer waits.
std::optional<Draft> change_draft(std::string_view n, std::string_view text);
// The phone message that carries the draft's buttons.
void set_draft_msg(std::string_view n, long long msg);
// How a phone message's buttons are taken away once its draft is done (set by the phone link).
void set_button_remover(std::function<void(long long msg)> remover);
// How a draft goes out and the chat's title it answers: whatsapp::send, unless replaced here
// (nullptr restores it). Lets tests play a send that fails inside Tamvo.
using Sender = std::function<std::string(std::string_view name, std::string_view text)>;
void set_sender(Sender send);

// The one send path, for his approval of exactly that text (his Send on the HUD or the phone,
// the text he typed there, or his yes in a turn after the draft was read to him): sends the
// draft (with his changed text when given) and answers "Sent to {chat} on WhatsApp.". A draft
// that is not waiting answers GONE, BEING_SENT or NOT_CONFIRMED and sends nothing. A send that
// typed nothing throws and leaves the draft waiting with its buttons; one that typed the text
// but did not see it arrive throws whatsapp::Unconfirmed and leaves the draft "unconfirmed",
// without its buttons, so that no second Send goes unremarked.
std::string send_draft(std::string_view n, std::string_view new_text = {});
// Skips a waiting draft; one being sent answers BEING_SENT and is not touched.
std::string skip_draft(std::string_view n);

struct Reply {
    std::string reply;
    std::string note;
};
// His reply to the chat's last messages, written by the model in his voice; the chat's messages
// are data only, and the one tool offered is search_book. Throws AIError.
Reply write_reply(const whatsapp::Chat& chat);

// The draft whose new text his next Telegram message is, and since when.
struct EditMark {
    std::string draft;
    double at = 0;
};
// How long after Edit his next message is still taken as the new text.
constexpr double EDIT_LAPSE_S = 600;
void set_edit(std::string_view n);
std::optional<EditMark> take_edit();

// ---- the watcher ----

struct WatchState {
    std::string status = "off";  // off, ready, qr, loading (the last look) or error
    std::string error;           // the last failure, at most 200 characters
    double checked = 0;          // the last look at the page, seconds since the epoch
    bool qr_alerted = false;     // the not-linked alert was given since the page was last ready
    bool unlinked = false;       // the last look by anyone found the page asking to be linked
};
WatchState watch_state();
// A look at the WhatsApp page found it in this state ("ready", "qr" or "loading").
void note_page(std::string_view state);
// WhatsApp's link code for a browser without a window: a base64 JPEG of the WhatsApp tab while it
// asks to be linked, nullopt otherwise (a linked page shows his chats, which are never pictured
// for this). Throws what the page throws.
std::optional<std::string> wa_link_code();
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
// His Telegram text: within ten minutes of Edit, the draft's new text, read back on the phone
// with Send and Skip (and nothing sent), or a cancel word; else a question for the conversation
// (saying so when an Edit lapsed). Throws what the conversation throws.
std::string tg_text(std::string_view text);
std::string tg_voice(std::string_view audio, std::string_view mime);
// A draft button: "wa:send:N", "wa:edit:N" or "wa:skip:N" on the phone message that carries
// draft N's buttons; nullopt for any other data. A button of any other message (one from before
// a restart, or one whose draft went) names no draft and loses its buttons.
std::optional<std::string> tg_button(std::string_view data, long long message_id);
// The morning brief from today's facts, written by the model. Throws AIError.
std::string brief_now();
// One look at the brief's schedule at that time: inside the two hours from brief_time, the
// day's brief once, pushed as a `brief` event. Nothing at all without an AI key; a brief_time
// that is no time of day is logged once for each such setting.
void _brief_tick(double now);

// ---- the tool runner ----

// Runs browse, read_page, click_on_page, type_on_page, type_on_pc and the whatsapp_ tools and
// answers the text for the model; browser and WhatsApp failures become their own texts.
std::string run(std::string_view name, const core::Json& args);
// Binds those tools into the registry (after tools::bind_pc_tools).
void bind_mind_tools();

}  // namespace mind
