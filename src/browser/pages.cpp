// Operations on the pages of the assistant's browser: open, settle, read, photograph, click and
// type. Each opens a tab link for its own duration.
#include <mutex>
#include <utility>

#include "browser/browser.h"
#include "browser/internal.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/hosts.h"
#include "core/text.h"

namespace browser {

using core::BrowserError;
using core::Json;

namespace {

// The tab last opened or chosen; it decides which page reading, clicking and typing act on.
std::mutex last_mutex;
std::optional<TabRecord> LAST;

std::optional<TabRecord> last() {
    std::lock_guard lock(last_mutex);
    return LAST;
}

void set_last(const TabRecord& tab) {
    std::lock_guard lock(last_mutex);
    LAST = tab;
}

// The WhatsApp Web tab is typed into only by the WhatsApp driver, for an approved draft: the
// generic page tools never take it for the page they act on.
bool reserved(const TabRecord& tab) {
    const std::string whatsapp = _host(core::host("whatsapp"));
    return !whatsapp.empty() && _host(tab.url).find(whatsapp) != std::string::npos;
}

// The body's visible text with the spaces before line breaks removed and runs of blank lines
// kept to one.
constexpr std::string_view PAGE_TEXT_SCRIPT = R"JS((() => {
  const b = document.body;
  if (!b) return {title: document.title, url: location.href, text: ''};
  const text = (b.innerText || '').replace(/[ \t]+\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
  return {title: document.title, url: location.href, text,
          login: !!document.querySelector('input[type=password]')};
})())JS";

// Finds the visible element whose name matches best: exact, then prefix, then substring, the
// shorter name first, the earlier element on a tie. It is scrolled to the middle of the view (at
// once, so that the point measured after is where it stays) and its centre is checked against
// what actually lies on top there.
constexpr std::string_view CLICK_SCRIPT = R"JS(((want) => {
  const norm = (s) => (typeof s === 'string' ? s : '').replace(/\s+/g, ' ').trim().toLowerCase();
  const first = (el, f) => {
    for (const s of [el.innerText, el.value, el.getAttribute('aria-label'), el.getAttribute('title')]) {
      const v = f(s);
      if (v) return v;
    }
    return '';
  };
  const w = norm(want);
  const sel = 'a,button,[role=button],[role=link],[role=tab],[role=menuitem],[role=option],' +
              'input[type=submit],input[type=button],summary,label,li,[onclick],div[tabindex],span[title]';
  let best = null, bestScore = Infinity;
  for (const el of document.querySelectorAll(sel)) {
    const r = el.getBoundingClientRect();
    if (r.width <= 2 || r.height <= 2) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden' || cs.display === 'none') continue;
    const name = first(el, norm);
    if (!name) continue;
    let score;
    if (name === w) score = 0;
    else if (name.startsWith(w)) score = 1 + name.length / 1000;
    else if (name.includes(w)) score = 2 + name.length / 1000;
    else continue;
    if (score < bestScore) { best = el; bestScore = score; }
  }
  if (!best) return null;
  best.scrollIntoView({block: 'center', behavior: 'instant'});
  const r = best.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const text = (el) => first(el, (s) => (typeof s === 'string' ? s.trim() : ''))
      .slice(0, 400).replace(/[\uD800-\uDBFF]$/, '');
  const hit = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight ? document.elementFromPoint(x, y) : null;
  const onTop = !!hit && (hit === best || best.contains(hit));
  return {x, y, label: text(best), reachable: !!hit, onTop, disabled: best.matches(':disabled'),
          hit: hit && !onTop ? (text(hit) || hit.tagName.toLowerCase()) : ''};
}))JS";

// Chooses the text box by its label (exact, then contained), else the focused box, else the
// first; focuses it and selects its content so that typing replaces it. The box is kept for the
// check after typing.
constexpr std::string_view FOCUS_SCRIPT = R"JS(((want) => {
  const norm = (s) => (typeof s === 'string' ? s : '').replace(/\s+/g, ' ').trim().toLowerCase();
  const sel = 'input:not([type=hidden]):not([type=checkbox]):not([type=radio]):not([type=submit]),' +
              'textarea,[contenteditable=true],[role=textbox]';
  const boxes = [...document.querySelectorAll(sel)].filter((el) => {
    const r = el.getBoundingClientRect();
    return r.width > 2 && r.height > 2;
  });
  const labelOf = (el) => {
    const parts = [el.getAttribute('aria-label'), el.getAttribute('placeholder'), el.getAttribute('name')];
    if (el.id) {
      const l = document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
      if (l) parts.push(l.innerText);
    }
    parts.push(el.getAttribute('title'));
    const enclosing = el.closest('label');
    if (enclosing) parts.push(enclosing.innerText);
    return norm(parts.map(norm).filter((p) => p).join(' '));
  };
  const w = norm(want);
  let el = null;
  if (w) {
    el = boxes.find((b) => labelOf(b) === w) || boxes.find((b) => labelOf(b).includes(w)) || null;
  }
  if (!el) el = boxes.includes(document.activeElement) ? document.activeElement : (boxes[0] || null);
  if (!el) return null;
  el.scrollIntoView({block: 'center', behavior: 'instant'});
  el.focus();
  if (typeof el.select === 'function' && el.value) { try { el.select(); } catch (e) {} }
  window[Symbol.for('tamvo.box')] = el;
  const label = labelOf(el);
  return {label: label ? [...label].slice(0, 60).join('') : el.tagName.toLowerCase(),
          focused: document.activeElement === el};
}))JS";

// Whether the box chosen by the focus script now holds the typed text (white space aside: a
// one-line box drops line breaks).
constexpr std::string_view TOOK_TEXT_SCRIPT = R"JS(((typed) => {
  const el = window[Symbol.for('tamvo.box')];
  if (!el || !el.isConnected) return false;
  const squeeze = (s) => (typeof s === 'string' ? s : '').replace(/\s+/g, '');
  const now = typeof el.value === 'string' ? el.value : el.innerText;
  return squeeze(now).includes(squeeze(typed));
}))JS";

PageText read_page(Tab& tab) {
    const Json page = tab.js(PAGE_TEXT_SCRIPT);
    return {core::str_or(page, "title"), core::str_or(page, "url"), core::str_or(page, "text"),
            core::bool_or(page, "login", false)};
}

std::string trailing_slashes_off(std::string_view address) {
    while (address.ends_with('/')) address.remove_suffix(1);
    return std::string(address);
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> heads) {
    for (std::string_view head : heads)
        if (text.starts_with(head)) return true;
    return false;
}

// The page's text length for settling; a failing script (a page between documents) reads 0.
long long text_length(Tab& tab) {
    try {
        const Json n = tab.js("document.body ? document.body.innerText.length : 0");
        return n.is_number() ? n.get<long long>() : 0;
    } catch (const BrowserError&) {
        if (!tab.connected()) throw;
        return 0;
    }
}

}  // namespace

std::string applied(std::string_view script, std::string_view argument) {
    return std::string(script) + "(" + core::dump(Json(std::string(argument))) + ")";
}

void forget_last() {
    std::lock_guard lock(last_mutex);
    LAST.reset();
}

std::string _host(std::string_view address) {
    const std::optional<Url> url = parse_url(core::trim_view(address));
    return url ? url->host : std::string();
}

std::optional<TabRecord> find_tab(std::string_view host_part) {
    for (TabRecord& tab : tabs())
        if (_host(tab.url).find(host_part) != std::string::npos) return std::move(tab);
    return std::nullopt;
}

std::string _norm_url(std::string_view input) {
    const std::string address = core::trim(input);
    if (address.empty()) throw BrowserError("No address given.");
    if (starts_with_any(core::lower_ascii(address), {"http://", "https://", "about:", "file:"}))
        return address;
    bool spaced = false;
    for (const char32_t cp : core::code_points(address)) spaced = spaced || core::is_space(cp);
    const std::string_view head = std::string_view(address).substr(0, address.find('/'));
    if (head.find('.') != std::string_view::npos && !spaced) return "https://" + address;
    return core::host("google") +
           "/search?q=" + core::replace_all(core::percent_encode(address), "%20", "+");
}

void _wait_ready(Tab& tab, double settle_s, double timeout_s) {
    const double deadline = core::now() + core::scaled(timeout_s);
    while (core::now() < deadline) {
        try {
            if (tab.js("document.readyState") == "complete") break;
        } catch (const BrowserError&) {
            // A page between two documents has no script context for a moment. A link that
            // the browser closed will not come back.
            if (!tab.connected()) throw;
        }
        core::sleep_for(0.4);
    }
    long long last_length = -1;
    int repeats = 0;
    while (core::now() < deadline && repeats < 2) {
        core::sleep_for(settle_s / 2);
        const long long length = text_length(tab);
        repeats = length == last_length ? repeats + 1 : 0;
        last_length = length;
    }
}

OpenedPage open_page(std::string_view address, bool front) {
    const std::string url = _norm_url(address);
    ensure();
    std::optional<TabRecord> tab;
    if (const std::string host = _host(url); !host.empty()) tab = find_tab(host);
    // A new tab is already loading the address: sent there again while its first load has not
    // shown yet (a busy PC), the page would be fetched twice.
    const bool fresh = !tab;
    if (fresh) {
        tab = new_tab(url);
        core::sleep_for(0.8);
        for (TabRecord& t : tabs())
            if (t.id == tab->id) {
                tab = std::move(t);
                break;
            }
    }
    Tab link(*tab);
    if (!fresh) {
        const Json href = link.js("location.href");
        if (trailing_slashes_off(href.is_string() ? href.get<std::string>() : "") !=
            trailing_slashes_off(url)) {
            link.call("Page.navigate", {{"url", url}});
            core::sleep_for(0.5);
        }
    }
    _wait_ready(link, 1.5, 25);
    if (front) {
        try {
            link.call("Page.bringToFront");
        } catch (const BrowserError&) {
            // A tab that stays behind is still read.
        }
    }
    PageText page = read_page(link);
    if (!reserved(*tab)) set_last(*tab);
    return {std::move(*tab), std::move(page)};
}

TabRecord current_tab() {
    ensure();
    const std::vector<TabRecord> list = tabs();
    if (const std::optional<TabRecord> remembered = last())
        for (const TabRecord& t : list)
            if (t.id == remembered->id && !reserved(t)) return t;
    for (const TabRecord& t : list) {
        if (starts_with_any(t.url, {"devtools:", "chrome:"}) || reserved(t)) continue;
        set_last(t);
        return t;
    }
    throw BrowserError("Tamvo Chrome has no page open. Ask me to open a website first.");
}

PageText page_info(const std::optional<TabRecord>& tab) {
    Tab link(tab ? *tab : current_tab());
    return read_page(link);
}

std::string tab_photo(const std::optional<TabRecord>& tab) {
    Tab link(tab ? *tab : current_tab());
    return link.shot(70);
}

std::string click(std::string_view text) {
    Tab link(current_tab());
    const Json target = link.js(applied(CLICK_SCRIPT, text));
    if (!target.is_object()) return "I could not find \"" + std::string(text) + "\" on the page.";
    const std::string label = core::cut(core::str_or(target, "label"), 80);
    // A disabled control, a point outside the view, or one under another element would press
    // something else or nothing: the result must say so rather than report the click as done.
    if (core::bool_or(target, "disabled", false))
        return "I found \"" + label +
               "\" but it is switched off on the page, so nothing was clicked.";
    if (!core::bool_or(target, "reachable", false))
        return "I found \"" + label +
               "\" but could not bring it into view, so nothing was clicked.";
    link.click_xy(core::num_or(target, "x", 0), core::num_or(target, "y", 0));
    _wait_ready(link, 1.0, 12);
    const PageText page = read_page(link);
    std::string pressed = "Clicked \"" + label + "\".";
    if (!core::bool_or(target, "onTop", false))
        pressed = "I found \"" + label + "\" but something covers it: the click landed on \"" +
                  core::cut(core::str_or(target, "hit"), 80) + "\".";
    return pressed + " Page now: " + page.title + "\n\n" + core::cut(page.text, 3000);
}

std::string type_text(std::string_view text, std::string_view field, bool press_enter) {
    Tab link(current_tab());
    const Json box = link.js(applied(FOCUS_SCRIPT, field));
    if (!box.is_object()) return "There is no text box on this page.";
    const std::string label = core::str_or(box, "label");
    if (!core::bool_or(box, "focused", false))
        return "I found the box \"" + label +
               "\" but it would not take the cursor, so nothing was typed.";
    link.call("Input.insertText", {{"text", core::drop_invalid(text)}});
    if (!text.empty() && link.js(applied(TOOK_TEXT_SCRIPT, text)) != true)
        return "I typed into the box \"" + label + "\" but it did not take the text.";
    if (!press_enter) return "Typed into \"" + label + "\".";
    link.enter(false);
    _wait_ready(link, 1.0, 12);
    return "Typed into \"" + label + "\" and pressed Enter.";
}

}  // namespace browser
