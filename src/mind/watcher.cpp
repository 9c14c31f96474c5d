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
#include "browser/browser.h"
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

std::mutex state_lock;
WatchState WA_STATE;

// Chat name → what was last handled there: `sig`, the list entry's unread state when the chat
// was last looked at ("{preview}|{count}", empty once the list showed the chat read), and `last`,
// the identity of the newest message read there. The list entry only says whether to look; the
// newest message's identity says whether anything is new. Entries stay for good: a chat handled
// before a restart gets no second draft.
struct Seen {
    std::string sig;
    std::string last;
};
std::mutex seen_lock;
std::map<std::string, Seen, std::less<>> SEEN;
// When each chat was last read by the watcher in this run.
std::map<std::string, double, std::less<>> LOOKED;

std::filesystem::path seen_file() {
    return brain::work_profile() / "wa_seen.json";
}

template <typename Change>
void change_state(Change change) {
    std::lock_guard lock(state_lock);
    change(WA_STATE);
}

std::string signature(const whatsapp::UnreadChat& c) {
    return c.preview + "|" + std::to_string(c.unread);
}

// A message as the page names it: its own id where the page gives one, else its time, sender
// and text.
std::string identity(const whatsapp::Message& m) {
    return m.id.empty() ? m.when + "|" + m.who + "|" + m.text : m.id;
}

Seen seen(const std::string& name) {
    std::lock_guard lock(seen_lock);
    const auto at = SEEN.find(name);
    return at == SEEN.end() ? Seen{} : at->second;
}

Json seen_json_locked() {
    Json all = Json::object();
    for (const auto& [chat, s] : SEEN) all[chat] = Json{{"sig", s.sig}, {"last", s.last}};
    return all;
}

// Changes the chats' entries and writes the map when that changed it.
template <typename Change>
void change_seen(Change change) {
    Json all;
    {
        std::lock_guard lock(seen_lock);
        // The map now is the next profile's: a look begun before the switch marks nothing in it.
        if (brain::stale_work()) throw brain::ProfileChanged();
        const Json before = seen_json_locked();
        change(SEEN);
        all = seen_json_locked();
        if (all == before) return;
    }
    write_state(seen_file(), all);
}

// What one look found: the chats whose new messages may get a draft (answered after the page
// lock is let go), and the failure of a chat that could not be read, if one could not.
struct Look {
    std::vector<whatsapp::Chat> chats;
    std::exception_ptr failure;
};

bool listed(const std::vector<whatsapp::UnreadChat>& chats, const std::string& name) {
    return std::any_of(chats.begin(), chats.end(), [&](const auto& c) { return c.name == name; });
}

// Under the page lock: the page's state, the alert, notices for groups, and the chats to answer.
// A chat that cannot be read is left as it was, so the next look tries it again; the others are
// still read.
Look look() {
    std::lock_guard page(wa_page_lock());
    const std::string state = whatsapp::status();
    note_page(state);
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
        if (alert)
            brain::push("alert",
                        "WhatsApp Web is not linked. Open " + std::string(link_place()) +
                            " and scan the QR code from your phone (WhatsApp, Linked devices).",
                        Json{{"speak", true}});
        return {};
    }
    change_state([](WatchState& s) { s.qr_alerted = false; });

    const std::vector<whatsapp::UnreadChat> chats = whatsapp::unread();
    // A chat read since (by him or by this watcher) shows its next message as new, however much
    // its list entry looks like the one handled before.
    change_seen([&](auto& all) {
        for (auto& [name, s] : all)
            if (!listed(chats, name)) s.sig.clear();
    });
    // First the chats whose entry changed, in list order; then, while the cycle has room, the
    // others still unread, the one looked at longest ago first: their newest message may be a
    // new one that reads like the last (the same "ok" again).
    std::vector<const whatsapp::UnreadChat*> order;
    std::vector<const whatsapp::UnreadChat*> again;
    for (const whatsapp::UnreadChat& c : chats) {
        if (seen(c.name).sig != signature(c))
            order.push_back(&c);
        else if (!_ignored(c.name) && !c.group)
            again.push_back(&c);
    }
    std::map<std::string, double, std::less<>> looked_at;
    {
        std::lock_guard lock(seen_lock);
        looked_at = LOOKED;
    }
    std::stable_sort(again.begin(), again.end(), [&](const auto* a, const auto* b) {
        return looked_at[a->name] < looked_at[b->name];
    });
    order.insert(order.end(), again.begin(), again.end());
    Look found;
    size_t looked = 0;
    for (const whatsapp::UnreadChat* c : order) {
        if (looked == CHATS_PER_CYCLE) break;
        ++looked;
        const std::string sig = signature(*c);
        // Ignored chats and groups are never read: their entry as it is counts as handled.
        if (_ignored(c->name) || c->group) {
            change_seen([&](auto& all) { all[c->name].sig = sig; });
            if (c->group && !_ignored(c->name))
                brain::push("wa", "WhatsApp group " + c->name + ": " + std::to_string(c->unread) +
                                      " new. Last: " + core::cut(c->preview, 150));
            continue;
        }
        {
            std::lock_guard lock(seen_lock);
            LOOKED[c->name] = core::now();
        }
        whatsapp::Chat chat;
        try {
            chat = whatsapp::read_chat(c->name, MESSAGES_READ, true);
        } catch (...) {
            found.failure = std::current_exception();
            continue;
        }
        const std::string newest = chat.messages.empty() ? "" : identity(chat.messages.back());
        const bool fresh =
            !chat.messages.empty() && !chat.messages.back().me && newest != seen(c->name).last;
        change_seen([&](auto& all) { all[c->name] = Seen{sig, newest}; });
        if (fresh) found.chats.push_back(std::move(chat));
    }
    return found;
}

// The last n code points of a text.
std::string last_chars(std::string_view text, size_t n) {
    const std::u32string cps = core::code_points(text);
    if (cps.size() <= n) return std::string(text);
    return core::encode(std::u32string_view(cps).substr(cps.size() - n));
}

// A quoted message as a sentence: its own closing mark kept ("Kal aa rahe ho?"), else a full stop.
std::string sentence(std::string text) {
    for (const std::string_view mark : {".", "?", "!", "\u2026", "\u0964"})
        if (text.ends_with(mark)) return text;
    return text + ".";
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
    if (const auto msg = telegram::notify(text, buttons, telegram::Format::plain))
        set_draft_msg(d.n, *msg);
    brain::push("wa",
                "WhatsApp from " + chat.title + ": " + sentence(core::cut(last, 150)) + " Draft " +
                    d.n + " is ready for your yes.",
                Json{{"speak", true}, {"tg", false}, {"draft", std::stoll(d.n)}});
}

}  // namespace

void reset_watcher() {
    change_state([](WatchState& s) { s = WatchState{}; });
    const Json stored = read_state(seen_file());
    std::lock_guard lock(seen_lock);
    SEEN.clear();
    LOOKED.clear();
    for (const auto& [chat, entry] : stored.items()) {
        // The older form kept the list entry's state alone.
        if (entry.is_string()) SEEN[chat] = Seen{entry.get<std::string>(), ""};
        if (entry.is_object())
            SEEN[chat] = Seen{core::str_or(entry, "sig"), core::str_or(entry, "last")};
    }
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

std::string_view link_place() {
    return browser::headless() ? "the HUD's WhatsApp drafts panel" : "the Tamvo Chrome window";
}

void note_page(std::string_view state) {
    if (state == "qr" || state == "ready")
        change_state([&](WatchState& s) { s.unlinked = state == "qr"; });
}

std::optional<std::string> wa_link_code() {
    std::lock_guard page(wa_page_lock());
    whatsapp::LinkLook look = whatsapp::link_code();
    note_page(look.state);
    if (look.state != "qr") return std::nullopt;
    return std::move(look.jpeg);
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
