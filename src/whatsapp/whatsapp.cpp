// The WhatsApp Web driver. Every lookup works from the small set of selectors below, with their
// fallbacks: they are the contract with a page that changes now and then.
#include "whatsapp/whatsapp.h"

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

// The chat's row in the list: exact title, else a title starting with the name, else one
// containing it. Scrolled into view; its centre and the title as the list spells it.
constexpr std::string_view ROW_SCRIPT = R"JS(((name) => {
  const pane = document.querySelector('#pane-side');
  if (!pane) return null;
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim().toLowerCase();
  const want = norm(name);
  const spans = [...pane.querySelectorAll('span[title]')].filter((s) => s.getBoundingClientRect().height > 0);
  const t = (s) => norm(s.getAttribute('title'));
  const hit = spans.find((s) => t(s) === want) || spans.find((s) => t(s).startsWith(want)) ||
              spans.find((s) => t(s).includes(want));
  if (!hit) return null;
  const row = hit.closest('[role="row"], [role="listitem"]') || hit;
  row.scrollIntoView({block: 'center'});
  const r = row.getBoundingClientRect();
  return {x: r.left + r.width / 2, y: r.top + r.height / 2, title: hit.getAttribute('title')};
}))JS";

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

// Applied to the count, a whole number.
constexpr std::string_view READ_SCRIPT = R"JS(((count) => {
  const main = document.querySelector('#main');
  if (!main) return null;
  const all = [...main.querySelectorAll('[data-pre-plain-text]')];
  const out = [];
  for (const el of count > 0 ? all.slice(-count) : []) {
    const m = (el.getAttribute('data-pre-plain-text') || '').match(/^\[([^\]]+)\]\s*(.*?):\s*$/);
    const me = !!el.closest('.message-out') ||
               (!el.closest('.message-in') && !!el.closest('[class*="message-out"]'));
    const text = ((el.querySelector('.selectable-text') || el).innerText || '').trim();
    if (!text) continue;
    out.push({when: m ? m[1] : '', who: m ? m[2] : '', me, text});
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

std::string open_chat(Tab& link, std::string_view name) {
    Json hit = link.js(browser::applied(ROW_SCRIPT, name));
    bool searched = false;
    if (!hit.is_object()) {
        if (link.js(SEARCH_SCRIPT) != true)
            throw WAError("Could not find the chat " + in_quotes(name) + ".");
        link.call("Input.insertText", {{"text", core::drop_invalid(name)}});
        searched = true;
        core::sleep_for(1.5);
        hit = link.js(browser::applied(ROW_SCRIPT, name));
        if (!hit.is_object()) {
            link.js(CLEAR_SCRIPT);
            throw WAError("No chat called " + in_quotes(name) + " on WhatsApp.");
        }
    }
    const std::string title = core::str_or(hit, "title");
    const std::string want = _norm(title);
    link.click_xy(core::num_or(hit, "x", 0), core::num_or(hit, "y", 0));
    for (int i = 0; i < 20; ++i) {
        core::sleep_for(0.3);
        const Json header = link.js(HEADER_SCRIPT);
        const std::string shown = _norm(header.is_string() ? header.get<std::string>() : "");
        if (!shown.empty() && (shown == want || core::contains(shown, want))) {
            if (searched) link.js(CLEAR_SCRIPT);
            core::sleep_for(0.6);
            return title;
        }
    }
    // A typed search would otherwise stay in the box and hide the rest of the list.
    if (searched) link.js(CLEAR_SCRIPT);
    throw WAError("The chat " + in_quotes(title) + " did not open.");
}

std::vector<Message> read_open_chat(Tab& link, int count) {
    const Json got = link.js(std::string(READ_SCRIPT) + "(" + std::to_string(count) + ")");
    if (!got.is_array()) throw WAError("No chat is open.");
    std::vector<Message> out;
    for (const Json& m : got)
        out.push_back({core::str_or(m, "when"), core::str_or(m, "who"),
                       core::bool_or(m, "me", false), core::str_or(m, "text")});
    return out;
}

Chat read_chat(std::string_view name, int count) {
    Tab link(tab());
    Chat chat;
    chat.title = open_chat(link, name);
    chat.messages = read_open_chat(link, count);
    return chat;
}

std::string send(std::string_view name, std::string_view text) {
    const std::string message = core::trim(text);
    if (message.empty()) throw WAError("Nothing to send.");
    Tab link(tab());
    const std::string title = open_chat(link, name);
    if (link.js(COMPOSE_SCRIPT) != true) throw WAError("Could not find the message box.");
    const std::vector<std::string> lines = core::split(core::replace_all(message, "\r", ""), "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].empty())
            link.call("Input.insertText", {{"text", core::drop_invalid(lines[i])}});
        if (i + 1 < lines.size()) link.enter(true);
    }
    link.enter(false);
    const std::string wanted = core::cut(_norm(message), 40);
    for (int i = 0; i < 15; ++i) {
        core::sleep_for(0.4);
        const std::vector<Message> last = read_open_chat(link, 5);
        for (auto m = last.rbegin(); m != last.rend(); ++m) {
            if (!m->me) continue;
            if (core::cut(_norm(m->text), 40) == wanted) return title;
            break;
        }
    }
    throw WAError("I typed the message but could not confirm it was sent. Please check WhatsApp.");
}

}  // namespace whatsapp
