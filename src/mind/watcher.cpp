// The WhatsApp watcher: a look at WhatsApp Web every 20 seconds while he wants it, a reply draft
// for each chat with something new (sent to his phone with its buttons and announced on the
// HUD), notices for groups, and the not-linked alert once per loss of the link.
#include <algorithm>
#include <exception>
#include <map>
#include <mutex>

#include "brain/config.h"
#include "brain/events.h"
#include "brain/profile.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/text.h"
#include "mind/internal.h"
#include "mind/mind.h"
#include "telegram/telegram.h"

namespace mind {

using core::Json;

namespace {

constexpr size_t CHATS_PER_CYCLE = 3;
constexpr int MESSAGES_READ = 20;
constexpr size_t ERROR_CHARS = 200;
constexpr std::string_view NOT_LINKED_ALERT =
    "WhatsApp Web is not linked. Open the Tamvo Chrome window and scan the QR code from your "
    "phone (WhatsApp, Linked devices).";

std::mutex state_lock;
WatchState WA_STATE;

// Chat name → the unread state last handled for it ("{preview}|{count}"). Entries stay for
// good: a chat handled before a restart gets no second draft.
std::mutex seen_lock;
std::map<std::string, std::string, std::less<>> SEEN;

std::filesystem::path seen_file() {
    return brain::work_profile() / "wa_seen.json";
}

template <typename Change>
void change_state(Change change) {
    std::lock_guard lock(state_lock);
    change(WA_STATE);
}

// Stores the chat's signature; false when exactly that one was already handled.
bool mark_seen(const std::string& name, const std::string& signature) {
    Json all = Json::object();
    {
        std::lock_guard lock(seen_lock);
        // The map now is the next profile's: a look begun before the switch marks nothing in it.
        if (brain::stale_work()) throw brain::ProfileChanged();
        auto [at, added] = SEEN.try_emplace(name, signature);
        if (!added && at->second == signature) return false;
        at->second = signature;
        for (const auto& [chat, sig] : SEEN) all[chat] = sig;
    }
    write_state(seen_file(), all);
    return true;
}

// What one look found: the chats whose new messages may get a draft (answered after the page
// lock is let go), and the failure that ended the look early, if one did.
struct Look {
    std::vector<whatsapp::Chat> chats;
    std::exception_ptr failure;
};

// Under the page lock: the page's state, the alert, notices for groups, and the chats to answer.
// A chat that fails to open ends the look, but the chats read before it are still answered:
// their signatures are stored, so they would get no draft later.
Look look() {
    std::lock_guard page(wa_page_lock());
    const std::string state = whatsapp::status();
    change_state([&](WatchState& s) {
        s.status = state;
        s.checked = core::now();
        s.error.clear();
    });
    if (state != "ready") {
        bool alert = false;
        change_state([&](WatchState& s) {
            alert = state == "qr" && !s.qr_alerted;
            if (alert) s.qr_alerted = true;
        });
        if (alert) brain::push("alert", NOT_LINKED_ALERT, Json{{"speak", true}});
        return {};
    }
    change_state([](WatchState& s) { s.qr_alerted = false; });

    std::vector<whatsapp::UnreadChat> chats = whatsapp::unread();
    if (chats.size() > CHATS_PER_CYCLE) chats.resize(CHATS_PER_CYCLE);
    Look found;
    for (const whatsapp::UnreadChat& c : chats) {
        // Marked before the other tests, so ignored chats and groups count as handled too.
        if (!mark_seen(c.name, c.preview + "|" + std::to_string(c.unread))) continue;
        if (_ignored(c.name)) continue;
        if (c.group) {
            brain::push("wa", "WhatsApp group " + c.name + ": " + std::to_string(c.unread) +
                                  " new. Last: " + core::cut(c.preview, 150));
            continue;
        }
        try {
            found.chats.push_back(whatsapp::read_chat(c.name, MESSAGES_READ));
        } catch (...) {
            found.failure = std::current_exception();
            break;
        }
    }
    return found;
}

// The last n code points of a text.
std::string last_chars(std::string_view text, size_t n) {
    const std::u32string cps = core::code_points(text);
    if (cps.size() <= n) return std::string(text);
    return core::encode(std::u32string_view(cps).substr(cps.size() - n));
}

// Outside the page lock: a draft for the chat's new messages, on the phone and the HUD.
void answer(const whatsapp::Chat& chat) {
    // What came in since his own last message, oldest first.
    std::vector<std::string> incoming;
    for (auto m = chat.messages.rbegin(); m != chat.messages.rend() && !m->me; ++m)
        incoming.push_back(m->text);
    std::reverse(incoming.begin(), incoming.end());
    if (incoming.empty()) return;
    std::vector<std::string> senders;
    for (const whatsapp::Message& m : chat.messages)
        if (!m.me && !m.who.empty() &&
            std::find(senders.begin(), senders.end(), m.who) == senders.end())
            senders.push_back(m.who);
    if (senders.size() > 1) {
        brain::push("wa", "WhatsApp group " + chat.title + ": " +
                              last_chars(core::join(incoming, " | "), 300));
        return;
    }
    const std::string& last = incoming.back();
    Reply reply;
    try {
        reply = write_reply(chat);
    } catch (const core::AIError& e) {
        brain::push("wa", "WhatsApp from " + chat.title + ": " + core::cut(last, 200) +
                              " (I could not write a draft: " + e.what() + ")");
        return;
    }
    const std::string joined = core::join(incoming, "\n");
    const Draft d = _new_draft(chat.title, reply.reply, joined, "watch", reply.note);
    std::string text = "WhatsApp from " + chat.title + ":\n" + last_chars(joined, 1200) +
                       "\n\nDraft #" + d.n + ":\n" + d.text;
    if (!reply.note.empty()) text += "\n\nNote: " + reply.note;
    const telegram::Buttons buttons = {
        {{"Send", "wa:send:" + d.n}, {"Edit", "wa:edit:" + d.n}, {"Skip", "wa:skip:" + d.n}}};
    if (const auto msg = telegram::notify(text, buttons)) set_draft_msg(d.n, *msg);
    brain::push("wa",
                "WhatsApp from " + chat.title + ": " + core::cut(last, 150) + ". Draft " + d.n +
                    " is ready for your yes.",
                Json{{"speak", true}, {"tg", false}, {"draft", std::stoll(d.n)}});
}

}  // namespace

void reset_watcher() {
    change_state([](WatchState& s) { s = WatchState{}; });
    const Json stored = read_state(seen_file());
    std::lock_guard lock(seen_lock);
    SEEN.clear();
    for (const auto& [chat, sig] : stored.items())
        if (sig.is_string()) SEEN[chat] = sig.get<std::string>();
}

WatchState watch_state() {
    std::lock_guard lock(state_lock);
    return WA_STATE;
}

bool _ignored(std::string_view name) {
    const Json list = brain::CFG.get("wa_ignore");
    if (!list.is_array()) return false;
    const std::string chat = core::lower(name);
    for (const Json& entry : list) {
        if (!entry.is_string()) continue;
        const std::string part = core::lower(core::trim(entry.get<std::string>()));
        if (!part.empty() && core::contains(chat, part)) return true;
    }
    return false;
}

void wa_cycle() {
    const brain::ProfileWork work;
    if (!brain::CFG.flag("wa_watch", false)) {
        change_state([](WatchState& s) { s.status = "off"; });
        return;
    }
    const Look found = look();
    for (const whatsapp::Chat& chat : found.chats) answer(chat);
    if (found.failure) std::rethrow_exception(found.failure);
}

void watch_turn() {
    try {
        wa_cycle();
    } catch (const std::exception& e) {
        const std::string error = e.what();
        change_state([&](WatchState& s) {
            s.status = "error";
            s.error = core::cut(error, ERROR_CHARS);
        });
        brain::log("wa_error", Json{{"error", error}});
    }
    core::sleep_for(brain::CFG.flag("wa_watch", false) ? 20 : 5);
}

}  // namespace mind
