// The WhatsApp Web driver. Every lookup works from the small set of selectors below, with their
// fallbacks: they are the contract with a page that changes now and then.
#include "whatsapp/whatsapp.h"

#include <algorithm>
#include <optional>

#include "core/clock.h"
#include "core/errors.h"
#include "core/hosts.h"
#include "core/json.h"
#include "core/text.h"

namespace whatsapp {

using browser::Tab;
using core::Json;
using core::WAError;

namespace {

constexpr std::string_view STATE_SCRIPT = R"JS((() => {
  if (document.querySelector('#pane-side')) return 'ready';
  if (document.querySelector('canvas[aria-label*="Scan" i], div[data-ref] canvas, [data-testid="qrcode"]'))
    return 'qr';
  const head = [...((document.body && document.body.innerText) || '')].slice(0, 600).join('');
  if (/scan|link with phone|log in/i.test(head)) return 'qr';
  return 'loading';
})())JS";

// Where the link code is on the page, with a white margin, in page pixels; null when the page
// shows none.
constexpr std::string_view CODE_SCRIPT = R"JS((() => {
  const code = document.querySelector('canvas[aria-label*="Scan" i], div[data-ref] canvas, [data-testid="qrcode"]');
  if (!code) return null;
  const r = code.getBoundingClientRect();
  if (r.width < 20 || r.height < 20) return null;
  const m = 24;
  return { x: Math.max(0, r.left + scrollX - m), y: Math.max(0, r.top + scrollY - m),
           width: r.width + 2 * m, height: r.height + 2 * m, scale: 2 };
})())JS";

// Both spellings of the Hindi "unread" (the nukta letter composed and decomposed) are read.
constexpr std::string_view UNREAD_SCRIPT = R"JS((() => {
  const pane = document.querySelector('#pane-side');
  if (!pane) return null;
  let rows = [...pane.querySelectorAll('[role="row"], [role="listitem"]')];
  if (!rows.length) {
    rows = [...pane.querySelectorAll('div')].filter((d) => {
      if (!d.querySelector('span[title]')) return false;
      const h = d.getBoundingClientRect().height;
      return h > 50 && h < 110;
    });
  }
  const out = [];
  for (const row of rows) {
    const titles = [...row.querySelectorAll('span[title]')].map((s) => s.getAttribute('title')).filter((t) => t);
    if (!titles.length) continue;
    let n = 0;
    for (const el of row.querySelectorAll('[aria-label]')) {
      const l = el.getAttribute('aria-label') || '';
      const m = l.match(/(\d+)\s*unread/i) || l.match(/unread\D*(\d+)/i) ||
                l.match(/(\d+)\s*(\u0905\u092A\u0920\u093F\u0924|\u0928 \u092A(?:\u0922\u093C|\u095D)\u0947)/);
      if (m) { n = parseInt(m[1], 10); break; }
      if (/unread/i.test(l)) n = Math.max(n, 1);
    }
    if (!(n > 0)) continue;
    let preview = titles.slice(1).join(' ');
    if (!preview) preview = [...(row.innerText || '').split('\n').slice(2).join(' ')].slice(0, 200).join('');
    out.push({name: titles[0], unread: n, group: !!row.querySelector('[data-icon*="group" i]'), preview});
  }
  return out;
})())JS";

// The chat list's rows, outermost only (a row inside a row is the same chat), each named by the
// first title it holds: the chat's own. Its other titles are previews of messages.
#define CHAT_ROWS                                                                   \
    "const pane = document.querySelector('#pane-side');"                            \
    "if (!pane) return null;"                                                       \
    "let rows = [...pane.querySelectorAll('[role=\"row\"], [role=\"listitem\"]')];" \
    "if (!rows.length) rows = [...pane.querySelectorAll('div')].filter((d) => {"    \
    "  if (!d.querySelector('span[title]')) return false;"                          \
    "  const h = d.getBoundingClientRect().height; return h > 50 && h < 110; });"   \
    "rows = rows.filter((r) => !rows.some((o) => o !== r && o.contains(r)) &&"      \
    "  r.getBoundingClientRect().height > 0);"                                      \
    "const titleOf = (r) => { const s = r.querySelector('span[title]');"            \
    "  return (s && s.getAttribute('title')) || ''; };"

constexpr std::string_view TITLES_SCRIPT =
    "(() => {" CHAT_ROWS "return rows.map(titleOf).filter((t) => t); })()";

// The row whose chat title is exactly the given one, scrolled into view, with its centre; only
// the count when there is not exactly one.
constexpr std::string_view ROW_SCRIPT = "((title) => {" CHAT_ROWS R"JS(
  const hits = rows.filter((r) => titleOf(r) === title);
  if (hits.length !== 1) return {count: hits.length};
  hits[0].scrollIntoView({block: 'center'});
  const r = hits[0].getBoundingClientRect();
  return {count: 1, x: r.left + r.width / 2, y: r.top + r.height / 2};
}))JS";

#undef CHAT_ROWS

#define SEARCH_BOX                                                                   \
    "const root = document.querySelector('#side') || document;"                      \
    "const box = root.querySelector('[contenteditable=\"true\"][role=\"textbox\"], " \
    "input[role=\"textbox\"], input[type=\"text\"], [contenteditable=\"true\"]');"

constexpr std::string_view SEARCH_SCRIPT = "(() => {" SEARCH_BOX R"JS(
  if (!box) return false;
  box.focus();
  if (typeof box.select === 'function') box.select();
  else window.getSelection().selectAllChildren(box);
  return true;
})())JS";

constexpr std::string_view CLEAR_SCRIPT = "(() => {" SEARCH_BOX R"JS(
  if (!box) return;
  box.focus();
  if (box.tagName === 'INPUT') {
    box.value = '';
    box.dispatchEvent(new Event('input', {bubbles: true}));
  } else {
    document.execCommand('selectAll');
    document.execCommand('delete');
  }
  box.blur();
})())JS";

#undef SEARCH_BOX

constexpr std::string_view HEADER_SCRIPT = R"JS((() => {
  const h = document.querySelector('#main header');
  if (!h) return '';
  const s = h.querySelector('span[title]') || h.querySelector('span[dir="auto"]');
  if (!s) return '';
  return (s.getAttribute('title') || s.innerText || '').trim();
})())JS";

// Applied to the count, a whole number. An emoji WhatsApp draws as a picture is read as the
// picture's text.
constexpr std::string_view READ_SCRIPT = R"JS(((count) => {
  const main = document.querySelector('#main');
  if (!main) return null;
  const shown = (node) => [...node.childNodes].map((n) => n.nodeType === 3 ? n.nodeValue
      : n.nodeType !== 1 ? '' : n.tagName === 'IMG' ? (n.getAttribute('alt') || '')
      : n.tagName === 'BR' ? '\n' : shown(n)).join('');
  const all = [...main.querySelectorAll('[data-pre-plain-text]')];
  const out = [];
  for (const el of count > 0 ? all.slice(-count) : []) {
    const m = (el.getAttribute('data-pre-plain-text') || '').match(/^\[([^\]]+)\]\s*(.*?):\s*$/);
    const me = !!el.closest('.message-out') ||
               (!el.closest('.message-in') && !!el.closest('[class*="message-out"]'));
    const body = el.querySelector('.selectable-text') || el;
    const text = (body.querySelector('img[alt]') ? shown(body) : (body.innerText || '')).trim();
    if (!text) continue;
    const holder = el.closest('[data-id]');
    out.push({id: holder ? holder.getAttribute('data-id') : '', when: m ? m[1] : '',
              who: m ? m[2] : '', me, text});
  }
  return out;
}))JS";

constexpr std::string_view COMPOSE_SCRIPT = R"JS((() => {
  const f = document.querySelector('#main footer');
  if (!f) return false;
  const box = f.querySelector('[contenteditable="true"][role="textbox"]') || f.querySelector('[contenteditable="true"]');
  if (!box) return false;
  box.focus();
  return true;
})())JS";

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

}  // namespace

std::string URL() {
    return core::host("whatsapp");
}

std::string HOST() {
    return browser::_host(URL());
}

std::string _norm(std::string_view text) {
    return core::lower(core::join(core::split(text), " "));
}

browser::TabRecord tab(bool open) {
    browser::ensure();
    if (auto found = browser::find_tab(HOST())) return *found;
    if (!open) throw WAError("WhatsApp Web is not open or not logged in.");
    browser::TabRecord record = browser::open_page(URL(), false).tab;
    core::sleep_for(3);
    return record;
}

std::string status() {
    Tab link(tab());
    Json state = link.js(STATE_SCRIPT);
    if (state == "loading") {
        core::sleep_for(4);
        state = link.js(STATE_SCRIPT);
    }
    return state.is_string() ? state.get<std::string>() : "loading";
}

LinkLook link_code() {
    Tab link(tab());
    const Json before = link.js(STATE_SCRIPT);
    if (before != "qr") return {before.is_string() ? before.get<std::string>() : "loading", {}};
    std::string shot = link.shot(90, link.js(CODE_SCRIPT));
    // Linked between the two looks, the picture may show his chats.
    const Json after = link.js(STATE_SCRIPT);
    if (after != "qr") return {after.is_string() ? after.get<std::string>() : "loading", {}};
    return {"qr", std::move(shot)};
}

std::vector<UnreadChat> unread() {
    Tab link(tab());
    const Json rows = link.js(UNREAD_SCRIPT);
    if (!rows.is_array()) throw WAError("WhatsApp Web is not open or not logged in.");
    std::vector<UnreadChat> out;
    for (const Json& r : rows)
        out.push_back({core::str_or(r, "name"),
                       static_cast<int>(core::get_int(r, "unread").value_or(1)),
                       core::bool_or(r, "group", false), core::str_or(r, "preview")});
    return out;
}

std::string title_key(std::string_view title) {
    return core::lower(core::trim(title));
}

std::string _shown(std::string_view text) {
    std::u32string kept;
    bool space = false;
    for (const char32_t cp : core::code_points(text)) {
        if (cp == U'*' || cp == U'_' || cp == U'~' || cp == U'`' || cp == 0xFE0E || cp == 0xFE0F ||
            cp == 0x200D)
            continue;
        if (core::is_space(cp)) {
            space = !kept.empty();
            continue;
        }
        if (space) kept.push_back(U' ');
        space = false;
        kept.push_back(cp);
    }
    return core::encode(kept);
}

namespace {

// The chats' titles the list shows now, in order.
std::vector<std::string> chat_titles(Tab& link) {
    const Json got = link.js(TITLES_SCRIPT);
    if (!got.is_array()) throw WAError("WhatsApp Web is not open or not logged in.");
    std::vector<std::string> out;
    for (const Json& t : got)
        if (t.is_string()) out.push_back(t.get<std::string>());
    return out;
}

// The search box's results for the name (the list while they show); the box is emptied after.
std::vector<std::string> searched_titles(Tab& link, std::string_view name) {
    if (link.js(SEARCH_SCRIPT) != true)
        throw WAError("Could not find the chat " + in_quotes(name) + ".");
    try {
        link.call("Input.insertText", {{"text", core::drop_invalid(name)}});
        core::sleep_for(1.5);
        std::vector<std::string> found = chat_titles(link);
        link.js(CLEAR_SCRIPT);
        return found;
    } catch (...) {
        // A typed search would otherwise stay in the box and hide the rest of the list.
        link.js(CLEAR_SCRIPT);
        throw;
    }
}

std::vector<std::string> equal_to(const std::vector<std::string>& titles, std::string_view name) {
    std::vector<std::string> out;
    for (const std::string& t : titles)
        if (title_key(t) == title_key(name)) out.push_back(t);
    return out;
}

// The title a loose name means among the titles: an equal one, else the first starting with it,
// else the first containing it.
std::optional<std::string> loose_pick(const std::vector<std::string>& titles,
                                      std::string_view name) {
    const std::string want = _norm(name);
    for (const auto& test :
         {+[](const std::string&t, const std::string&w) { return t == w; },
          +[](const std::string&t, const std::string&w) { return t.starts_with(w); },
          +[](const std::string&t, const std::string&w) { return core::contains(t, w); }})
        for (const std::string& t : titles)
            if (test(_norm(t), want)) return t;
    return std::nullopt;
}

std::string header_title(Tab& link) {
    const Json header = link.js(HEADER_SCRIPT);
    return header.is_string() ? header.get<std::string>() : "";
}

// His outgoing messages among the chat's last ones that show this text.
long count_shown(const std::vector<Message>& messages, const std::string& form) {
    long n = 0;
    for (const Message& m : messages) n += m.me && _shown(m.text) == form;
    return n;
}

// Enough of the chat's end that the message just sent is among it even while others arrive.
constexpr int CONFIRM_WINDOW = 50;

}  // namespace

ChatMatch find_chat(Tab& link, std::string_view name) {
    ChatMatch match;
    std::vector<std::string> titles = chat_titles(link);
    match.exact = equal_to(titles, name);
    if (match.exact.empty()) {
        const std::vector<std::string> searched = searched_titles(link, name);
        match.exact = equal_to(searched, name);
        titles.insert(titles.end(), searched.begin(), searched.end());
    }
    const std::string want = _norm(name);
    for (const std::string& t : titles)
        if (!want.empty() && title_key(t) != title_key(name) && core::contains(_norm(t), want) &&
            std::find(match.similar.begin(), match.similar.end(), t) == match.similar.end())
            match.similar.push_back(t);
    return match;
}

std::string open_chat(Tab& link, std::string_view name, bool exact) {
    bool searched = false;
    const auto several = [&](std::string_view title) {
        if (searched) link.js(CLEAR_SCRIPT);
        return WAError("There is more than one chat called " + in_quotes(title) +
                       " on WhatsApp, so I opened none.");
    };
    const auto pick = [&](const std::vector<std::string>& titles) -> std::optional<std::string> {
        if (!exact) return loose_pick(titles, name);
        const std::vector<std::string> equal = equal_to(titles, name);
        if (equal.size() > 1) throw several(core::trim(name));
        if (equal.empty()) return std::nullopt;
        return equal.front();
    };
    std::optional<std::string> title = pick(chat_titles(link));
    Json hit;
    if (title) hit = link.js(browser::applied(ROW_SCRIPT, *title));
    if (!title) {
        if (link.js(SEARCH_SCRIPT) != true)
            throw WAError("Could not find the chat " + in_quotes(name) + ".");
        link.call("Input.insertText", {{"text", core::drop_invalid(name)}});
        searched = true;
        core::sleep_for(1.5);
        title = pick(chat_titles(link));
        if (title) hit = link.js(browser::applied(ROW_SCRIPT, *title));
        if (!title) {
            link.js(CLEAR_SCRIPT);
            throw WAError("No chat called " + in_quotes(name) + " on WhatsApp.");
        }
    }
    if (core::get_int(hit, "count").value_or(0) != 1) throw several(*title);
    link.click_xy(core::num_or(hit, "x", 0), core::num_or(hit, "y", 0));
    for (int i = 0; i < 20; ++i) {
        core::sleep_for(0.3);
        // Only the chat itself: a header that merely contains the title is another chat.
        if (title_key(header_title(link)) == title_key(*title)) {
            if (searched) link.js(CLEAR_SCRIPT);
            core::sleep_for(0.6);
            return *title;
        }
    }
    if (searched) link.js(CLEAR_SCRIPT);
    throw WAError("The chat " + in_quotes(*title) + " did not open.");
}

std::vector<Message> read_open_chat(Tab& link, int count) {
    const Json got = link.js(std::string(READ_SCRIPT) + "(" + std::to_string(count) + ")");
    if (!got.is_array()) throw WAError("No chat is open.");
    std::vector<Message> out;
    for (const Json& m : got)
        out.push_back({core::str_or(m, "when"), core::str_or(m, "who"),
                       core::bool_or(m, "me", false), core::str_or(m, "text"),
                       core::str_or(m, "id")});
    return out;
}

Chat read_chat(std::string_view name, int count, bool exact) {
    Tab link(tab());
    Chat chat;
    chat.title = open_chat(link, name, exact);
    chat.messages = read_open_chat(link, count);
    return chat;
}

std::string send(std::string_view title, std::string_view text) {
    const std::string message = core::trim(text);
    if (message.empty()) throw WAError("Nothing to send.");
    Tab link(tab());
    const std::string opened = open_chat(link, title, true);
    if (link.js(COMPOSE_SCRIPT) != true) throw WAError("Could not find the message box.");
    // The last look before typing: the chat in front must still be the approved one.
    if (title_key(header_title(link)) != title_key(opened))
        throw WAError("The open chat is not " + in_quotes(opened) + ", so nothing was typed.");
    const std::string form = _shown(message);
    const long before = count_shown(read_open_chat(link, CONFIRM_WINDOW), form);
    constexpr std::string_view UNCONFIRMED =
        "I typed the message but could not confirm it was sent. Please check WhatsApp.";
    try {
        const std::vector<std::string> lines =
            core::split(core::replace_all(message, "\r", ""), "\n");
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].empty())
                link.call("Input.insertText", {{"text", core::drop_invalid(lines[i])}});
            if (i + 1 < lines.size()) link.enter(true);
        }
        link.enter(false);
        // Confirmed by a new outgoing message with the whole text, not by an older one that
        // happens to read the same.
        for (int i = 0; i < 15; ++i) {
            core::sleep_for(0.4);
            if (count_shown(read_open_chat(link, CONFIRM_WINDOW), form) > before) return opened;
        }
    } catch (const std::exception&) {
        // Once typing began the text may be on its way: never a plain failure to try again.
        throw Unconfirmed(std::string(UNCONFIRMED));
    }
    throw Unconfirmed(std::string(UNCONFIRMED));
}

}  // namespace whatsapp
