// WhatsApp Web as a page a real browser runs: a chat list with unread badges and group icons, a
// search box, the open chat with its messages and a composer that sends on Enter. It carries the
// markers the assistant's driver reads (#pane-side, #main header, data-pre-plain-text,
// .message-in/.message-out, the footer's editable box). The chats live here, in the simulator;
// the page polls them, so a message a test adds shows up in the open page.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "sim/host.h"

namespace sim {

using core::Json;

namespace {

// Signs each message sent from this side. The page puts it after the time in data-pre-plain-text,
// where a reader of that attribute learns who wrote the line.
constexpr std::string_view OWNER = "Arjun";

std::string stamp() {
    return core::local_time("%H:%M, %d/%m/%Y");
}

// The word returned is a key into the labels table in PAGE, which words the badge's aria-label.
// "marked" has no entry there because list() draws that badge itself. Any other word added here
// needs one too: calling a missing entry would throw in list() before a row is drawn.
std::string_view label_name(WhatsApp::Label label) {
    switch (label) {
        case WhatsApp::Label::hindi:
            return "hindi";
        case WhatsApp::Label::hindi_unread:
            return "hindi_unread";
        case WhatsApp::Label::marked:
            return "marked";
        case WhatsApp::Label::english:
            break;
    }
    return "english";
}

// The page rebuilds the list and the open chat from the state it polls, and leaves the search
// box and the composer alone, so typing is never lost to a refresh. Shift+Enter makes a line
// break in the composer as WhatsApp's does; Enter sends.
constexpr std::string_view PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>WhatsApp</title><style>
body{margin:0;font-family:sans-serif;font-size:14px}
#app{display:flex;height:100vh}
#side{width:360px;border-right:1px solid #ccc;display:flex;flex-direction:column}
#search{margin:6px;padding:6px;border:1px solid #aaa;min-height:18px}
#pane-side{overflow-y:auto;flex:1}
.row{height:64px;padding:6px 10px;box-sizing:border-box;border-bottom:1px solid #eee;cursor:pointer}
.badge{background:#25d366;color:#fff;border-radius:9px;padding:0 6px;margin-left:6px}
#main{flex:1;display:flex;flex-direction:column}
#main header{height:48px;padding:12px;box-sizing:border-box;background:#f0f2f5}
#msgs{flex:1;overflow-y:auto;padding:8px}
.message-in,.message-out{margin:4px 0}
.message-out{text-align:right}
.selectable-text{white-space:pre-wrap}
#compose{border:1px solid #aaa;min-height:22px;margin:8px;padding:6px;white-space:pre-wrap}
#landing,#startup{padding:40px}
</style></head><body><div id="app"></div><script>
let S = null, version = 0, openName = null, query = '', shown = '';
const app = document.getElementById('app');
const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
const labels = {
  english: (n) => n + ' unread messages',
  hindi: (n) => n + ' \u0905\u092A\u0920\u093F\u0924 \u0938\u0902\u0926\u0947\u0936',
  hindi_unread: (n) => n + ' \u0928 \u092A\u0922\u093C\u0947 \u0917\u090F \u0938\u0902\u0926\u0947\u0936',
};
function skeleton() {
  if (shown === S.state) return;
  shown = S.state;
  if (S.state === 'qr') {
    app.innerHTML = '<div id="landing"><h1>Use WhatsApp on your computer</h1><p>Open WhatsApp on your phone, ' +
      'tap Linked devices and scan the QR code.</p><canvas aria-label="Scan this QR code to link a device!" ' +
      'width="168" height="168"></canvas></div>';
    // A code-like pattern, so that a picture of the page shows something to scan.
    const pen = app.querySelector('canvas').getContext('2d');
    const finder = (x, y) => x === 0 || y === 0 || x === 6 || y === 6 || (x > 1 && x < 5 && y > 1 && y < 5);
    let seed = 7;
    for (let y = 0; y < 21; y++) for (let x = 0; x < 21; x++) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      const ox = x > 13 ? 14 : 0, oy = y > 13 ? 14 : 0;
      const inFinder = x - ox < 7 && y - oy < 7 && !(ox && oy);
      if (inFinder ? finder(x - ox, y - oy) : seed % 3 === 0) pen.fillRect(x * 8, y * 8, 8, 8);
    }
  } else if (S.state === 'loading') {
    app.innerHTML = '<div id="startup"><progress></progress><p>Loading your chats</p></div>';
  } else {
    app.innerHTML = '<div id="side"><div id="search" contenteditable="true" role="textbox" ' +
      'title="Search input textbox"></div><div id="pane-side"><div id="list" role="grid"></div></div></div>' +
      '<div id="right"></div>';
    const box = document.getElementById('search');
    box.addEventListener('input', () => { query = box.innerText.trim().toLowerCase(); list(); });
    openName = null;
  }
}
function list() {
  const rows = S.chats.filter((c) => query ? c.name.toLowerCase().includes(query) : c.listed).map((c) => {
    const last = c.messages.length ? c.messages[c.messages.length - 1].text.split('\n')[0] : '';
    let badge = '';
    if (c.unread > 0) {
      badge = c.label === 'marked' ? '<span class="badge" aria-label="Marked as unread"> </span>'
        : '<span class="badge" aria-label="' + esc(labels[c.label](c.unread)) + '">' + c.unread + '</span>';
    }
    return '<div role="listitem"><div class="row" data-chat="' + esc(c.name) + '"><div><span dir="auto" title="' +
      esc(c.name) + '">' + esc(c.name) + '</span>' + (c.group ? ' <span data-icon="default-group">&#128101;</span>' : '') +
      '</div><div>' + (last ? '<span dir="ltr" title="' + esc(last) + '">' + esc(last) + '</span>' : '') + badge +
      '</div></div></div>';
  });
  const box = document.getElementById('list');
  box.innerHTML = rows.join('');
  for (const row of box.querySelectorAll('.row')) row.addEventListener("click", () => openChat(row.dataset.chat));
}
function openChat(name) {
  const c = S.chats.find((x) => x.name === name);
  if (!c || !c.opens) return;
  if (openName !== name) {
    openName = name;
    const head = c.header || name;
    document.getElementById('right').innerHTML = '<div id="main"><header><span dir="auto" title="' + esc(head) +
      '">' + esc(head) + '</span></header><div id="msgs"></div><footer><div id="compose" contenteditable="true" ' +
      'role="textbox" title="Type a message"></div></footer></div>';
    document.getElementById('compose').addEventListener('keydown', compose);
  }
  fetch('/wa/open', {method: 'POST', body: JSON.stringify({chat: name})}).then(refresh);
  chat();
}
function chat() {
  if (!openName) return;
  const c = S.chats.find((x) => x.name === openName);
  if (!c) return;
  document.getElementById('msgs').innerHTML = c.messages.map((m) =>
    '<div data-id="' + esc(m.id) + '"><div class="' + (m.me ? 'message-out' : 'message-in') +
    '"><div class="copyable-text" data-pre-plain-text="[' + esc(m.when) + '] ' + esc(m.who) +
    ': "><span class="selectable-text" dir="ltr">' + rich(m.text) + '</span></div></div></div>').join('');
}
// As WhatsApp shows a message: *bold*, _italic_, ~struck~ without their marks, emoji as pictures.
function rich(text) {
  return esc(text).replace(/\*([^*\n]+)\*/g, '<strong>$1</strong>').replace(/(^|\s)_([^_\n]+)_/g, '$1<em>$2</em>')
    .replace(/~([^~\n]+)~/g, '<del>$1</del>')
    .replace(/\p{Extended_Pictographic}\uFE0F?/gu, (e) => '<img class="emoji" alt="' + e + '" src="data:,">');
}
function compose(e) {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  if (e.shiftKey) { document.execCommand('insertLineBreak'); return; }
  const box = e.target;
  const text = box.innerText.replace(/\u00a0/g, ' ').trim();
  box.textContent = '';
  if (!text) return;
  fetch('/wa/send', {method: 'POST', body: JSON.stringify({chat: openName, text})}).then(refresh);
}
function render() {
  skeleton();
  if (S.state !== 'ready') return;
  list();
  chat();
}
async function refresh() {
  try {
    const got = await (await fetch('/wa/state?v=' + version)).json();
    if (!got.same) { S = got; version = got.version; render(); }
  } catch (e) {}
}
async function poll() { await refresh(); setTimeout(poll, 250); }
poll();
</script></body></html>)HTML";

Scripted json(const Json& body, int status = 200) {
    return {status, core::dump(body)};
}

}  // namespace

// The order of these calls is the order on the page, as chats are appended and list() keeps their
// order. The first chat needs no add_chat because add_incoming creates it; the group needs one for
// its flag. The last has just an outgoing message and so gets no badge.
WhatsApp::WhatsApp() {
    add_incoming("Rahul Sharma", "Bhai kal ka plan pakka hai na?", "Rahul Sharma");
    add_chat("Family", true);
    add_incoming("Family", "Sab log Sunday ko ghar aa rahe hain", "Maa");
    set_label("Family", Label::hindi);
    add_chat("Priya Verma");
    add_outgoing("Priya Verma", "Report bhej di hai, dekh lena");
}

// Empties the simulator and returns it to the linked state. The version goes up rather than back,
// so an open page sees the change at its next poll, and next_message_ runs on, so ids are not
// given out twice.
void WhatsApp::clear() {
    std::lock_guard lock(mutex_);
    chats_.clear();
    state_ = "ready";
    ready_at_ = -1;
    drop_ = false;
    on_send_ = nullptr;
    sent_.clear();
    ++version_;
}

// Finds a chat by its exact name or appends a new one, so the setters need no add_chat before
// them. It takes no lock: callers hold mutex_ and use the reference within that same lock.
WhatsApp::Chat& WhatsApp::chat(std::string_view name) {
    for (Chat& c : chats_)
        if (c.name == name) return c;
    Chat& c = chats_.emplace_back();
    c.name = name;
    return c;
}

// For a chat that already exists this replaces the three flags and keeps its messages, unread
// count, header and label. The page lists an unlisted chat just while a search matches its name,
// and ignores a click when opens is false.
void WhatsApp::add_chat(std::string_view name, bool group, bool listed, bool opens) {
    std::lock_guard lock(mutex_);
    Chat& c = chat(name);
    c.group = group;
    c.listed = listed;
    c.opens = opens;
    ++version_;
}

// An empty who stands for a one-to-one chat, where the chat's name is also the sender. The unread
// count goes up even if the page has this chat open, and stays until open() clears it.
void WhatsApp::add_incoming(std::string_view name, std::string_view text, std::string_view who) {
    std::lock_guard lock(mutex_);
    Chat& c = chat(name);
    c.messages.push_back(
        {std::string(text), std::string(who.empty() ? name : who), stamp(), false, next_id()});
    ++c.unread;
    ++version_;
}

// Adds to the history without passing through send(): the message does not appear in sent(), meets
// neither the drop switch nor the hook, and leaves the unread count alone.
void WhatsApp::add_outgoing(std::string_view name, std::string_view text) {
    std::lock_guard lock(mutex_);
    chat(name).messages.push_back(
        {std::string(text), std::string(OWNER), stamp(), true, next_id()});
    ++version_;
}

// Lets the open chat's heading differ from its name in the list; an empty one falls back to the
// name. The page builds the heading on opening a chat, so one already open keeps its old heading
// until the user goes to another and back.
void WhatsApp::set_header(std::string_view name, std::string_view shown) {
    std::lock_guard lock(mutex_);
    chat(name).header = shown;
    ++version_;
}

// Needs mutex_ held, since every new message draws on the one counter. The prefix is the same in
// both directions: the page takes a message's side from me, not from its id.
std::string WhatsApp::next_id() {
    return "true_" + std::to_string(++next_message_);
}

// Chooses how the badge is worded, not whether it shows: list() draws one just when unread is
// above 0, so even a marked chat needs an unread message.
void WhatsApp::set_label(std::string_view name, Label label) {
    std::lock_guard lock(mutex_);
    chat(name).label = label;
    ++version_;
}

// A negative ready_after_s sets no timer. With "loading" and 3 at time 100, ready_at_ becomes 103,
// and from then on state() answers "ready" though state_ still holds "loading". In other states
// the timer has no effect.
void WhatsApp::set_state(std::string_view state, double ready_after_s) {
    std::lock_guard lock(mutex_);
    state_ = state;
    ready_at_ = ready_after_s < 0 ? -1 : core::now() + ready_after_s;
    ++version_;
}

// While this is on, send() stores nothing, yet the page has already emptied its composer, so the
// text is simply gone from view. The version stays, as nothing the page draws has changed.
void WhatsApp::drop_sends(bool drop) {
    std::lock_guard lock(mutex_);
    drop_ = drop;
}

void WhatsApp::on_send(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_send_ = std::move(hook);
}

std::vector<std::pair<std::string, std::string>> WhatsApp::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

// Searches without chat(), which would create the missing chat: an unknown name gives an empty
// list and changes nothing.
std::vector<WaMessage> WhatsApp::messages(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const Chat& c : chats_)
        if (c.name == name) return c.messages;
    return {};
}

// Works out the timed step from loading to ready when asked, so no timer thread is needed and
// state_ is not rewritten. It takes no lock itself; view() calls it with mutex_ held.
std::string WhatsApp::state() const {
    if (state_ == "loading" && ready_at_ >= 0 && core::now() >= ready_at_) return "ready";
    return state_;
}

// Answers a poll with a bare "same" when the page already has this version, otherwise with the
// whole state. The page replaces its copy outright, so there are no partial updates to keep in
// step.
Json WhatsApp::view(long long seen) const {
    std::lock_guard lock(mutex_);
    // Asked once and kept, because the clock moves on: a second call could say "ready" after the
    // version had been chosen for "loading".
    const std::string now_state = state();
    // A loading page may turn ready without a change of version: it is always sent whole.
    if (seen == version_ && now_state != "loading") return {{"same", true}};
    Json chats = Json::array();
    for (const Chat& c : chats_) {
        Json messages = Json::array();
        for (const WaMessage& m : c.messages)
            messages.push_back(
                {{"id", m.id}, {"text", m.text}, {"who", m.who}, {"when", m.when}, {"me", m.me}});
        chats.push_back({{"name", c.name},
                         {"group", c.group},
                         {"listed", c.listed},
                         {"opens", c.opens},
                         {"header", c.header},
                         {"unread", c.unread},
                         {"label", label_name(c.label)},
                         {"messages", std::move(messages)}});
    }
    // Version 0 during loading keeps the page asking with v=0. Say version_ is 9 when the timer
    // runs out: 0 differs from 9, so the ready state goes out in full. Had the page been given 9,
    // it would now hear "same" and stay on the loading screen.
    return {{"same", false},
            {"version", now_state == "loading" ? 0 : version_},
            {"state", now_state},
            {"chats", std::move(chats)}};
}

// The page posts this at each click on a chat, so the version moves only when there was a badge to
// clear. An unknown name changes nothing.
void WhatsApp::open(std::string_view name) {
    std::lock_guard lock(mutex_);
    for (Chat& c : chats_)
        if (c.name == name && c.unread > 0) {
            c.unread = 0;
            ++version_;
        }
}

// Takes a message typed in the page. False means it was dropped, with no hook run and nothing
// stored. Otherwise it lands in sent_ for tests and in the chat's messages for the next poll; an
// unknown name gets a new chat.
bool WhatsApp::send(std::string_view name, std::string_view text) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        if (drop_) return false;
        hook = on_send_;
    }
    // Runs with mutex_ released, so the hook may call add_incoming and the like, which take that
    // lock themselves. It is a copy, so on_send() can replace the original meanwhile. Whatever the
    // hook adds stands before the message being sent.
    if (hook) hook();
    std::lock_guard lock(mutex_);
    sent_.emplace_back(std::string(name), std::string(text));
    chat(name).messages.push_back(
        {std::string(text), std::string(OWNER), stamp(), true, next_id()});
    ++version_;
    return true;
}

// The handlers hold wa by reference, so it must outlive the time in which host can still call
// them.
void add_whatsapp(Host& host, WhatsApp& wa) {
    host.route("GET", "/wa/?",
               {"whatsapp", {}, [](const httplib::Request&) {
                    return Scripted{200, std::string(PAGE), "text/html; charset=utf-8"};
                }});
    host.route("GET", "/wa/state", {"whatsapp", {}, [&wa](const httplib::Request& req) {
                                        // stoll throws on a missing, unreadable or too large v;
                                        // the poll is then answered as if the page had seen
                                        // version -1, instead of failing.
                                        long long seen = -1;
                                        try {
                                            seen = std::stoll(req.get_param_value("v"));
                                        } catch (const std::exception&) {
                                        }
                                        return json(wa.view(seen));
                                    }});
    // The page's own calls; a body that is not a chat and a text is refused.
    host.route("POST", "/wa/open", {"whatsapp", {}, [&wa](const httplib::Request& req) {
                                        const auto body = core::parse_object(req.body);
                                        if (!body) return json({{"error", "no JSON"}}, 400);
                                        wa.open(core::str_or(*body, "chat"));
                                        return json({{"ok", true}});
                                    }});
    host.route("POST", "/wa/send", {"whatsapp", {}, [&wa](const httplib::Request& req) {
                                        const auto body = core::parse_object(req.body);
                                        if (!body) return json({{"error", "no JSON"}}, 400);
                                        const std::string chat = core::str_or(*body, "chat");
                                        const std::string text = core::str_or(*body, "text");
                                        // The page trims its text and posts nothing when it is
                                        // empty, so this refusal is for other callers.
                                        if (chat.empty() || text.empty())
                                            return json({{"error", "chat and text needed"}}, 400);
                                        // A dropped send still answers 200, with ok false. The
                                        // page does not read that answer; it just refreshes.
                                        return json({{"ok", wa.send(chat, text)}});
                                    }});
    // For tests from outside: the page asks to be linked ({"linked": false}) or is linked.
    host.route("POST", "/wa/link",
               {"whatsapp", {}, [&wa](const httplib::Request& req) {
                    const auto body = core::parse_object(req.body);
                    if (!body || !body->contains("linked"))
                        return json({{"error", "linked needed"}}, 400);
                    wa.set_state(core::bool_or(*body, "linked", true) ? "ready" : "qr");
                    return json({{"ok", true}});
                }});
    // For the demo: a message arrives from someone, {chat, text, who?}.
    host.route("POST", "/wa/incoming",
               {"whatsapp", {}, [&wa](const httplib::Request& req) {
                    const auto body = core::parse_object(req.body);
                    // A body that does not parse leaves chat empty and meets the same 400, which
                    // is why *body can be used below without another test.
                    const std::string chat = body ? core::str_or(*body, "chat") : "";
                    if (chat.empty()) return json({{"error", "chat needed"}}, 400);
                    wa.add_incoming(chat, core::str_or(*body, "text"), core::str_or(*body, "who"));
                    return json({{"ok", true}});
                }});
}

}  // namespace sim
