// The assistant's own browser: a Chrome (or Edge) with a profile of its own that this process
// starts, owns and closes. Its DevTools link is a pair of pipes that only this process holds
// (no port, so no other account on the PC can reach it); the operations on its pages go over it.
// Nothing else in the system speaks the DevTools protocol.
//
// Failures: core::BrowserError carries a message written for the user: "DevTools connection
// closed." when the browser or the tab went away in the middle of an operation. Any thread may
// call in; `ensure` and `close` take the launch lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace browser {

class Link;

// A page target as the browser lists it. Held by value; it goes stale when its tab closes, so
// fresh ones are fetched by id from `tabs` where that matters.
struct TabRecord {
    std::string id;
    std::string type;
    std::string url;
};

// Reads the profile folder (DOVREL_CHROME_PROFILE, else "chrome" in the data folder) again and
// forgets the last tab; a browser started under the old settings is closed. Done on first use;
// start-up and tests call it against a fresh environment.
void init();
std::filesystem::path profile_dir();
// The profile becomes this folder (the signed-in account's): a browser running on another one
// is closed, and the next page operation starts it on this one.
void use_profile(const std::filesystem::path& folder);

// ---- the browser and its tab list ----

// DOVREL_CHROME when that file exists, else an installed Chrome or Edge, else google-chrome,
// chromium, chromium-browser or chrome on the search path.
std::optional<std::string> chrome_exe();
// The browser runs without a window: DOVREL_HEADLESS=1, or no display to show one on.
bool headless();
// True while the browser this process started runs and answers on its link within 1.5 s.
bool alive();
// Starts the browser on `address` unless it runs, and waits up to about 15 s for its first
// answer. Two threads calling at once start one browser. Throws BrowserError.
bool ensure(const std::string& address = "about:blank");
// Asks the browser to close (its profile is written out) and ends it after a few seconds when it
// has not. Nothing happens when it does not run. Never fails.
void close();
// One command to the browser itself (not to a tab), answering the reply's `result`.
core::Json command(std::string_view method, core::Json params = core::Json::object());
// The page targets, in the browser's order.
std::vector<TabRecord> tabs();
TabRecord new_tab(const std::string& address = "about:blank");
// Brings the tab to the front; every failure is ignored.
void activate(const TabRecord& tab);

// A link to one tab for the length of one operation: attached when made, detached when
// destroyed (also when the operation fails). Never pooled.
class Tab {
  public:
    explicit Tab(TabRecord record);
    ~Tab();
    Tab(const Tab&) = delete;
    Tab& operator=(const Tab&) = delete;

    const TabRecord& record() const { return record_; }
    // False once the tab was closed or the browser ended.
    bool connected() const;

    // Sends one DevTools command and answers the reply's `result` (an empty object when it has
    // none). Throws BrowserError "{method}: {message}" for an error reply and "{method} timed
    // out" when no reply came within the link's time-out.
    core::Json call(std::string_view method, core::Json params = core::Json::object());
    // The value of a page expression (promises awaited); null for undefined. Throws
    // BrowserError "Page script error: ..." when it throws.
    core::Json js(std::string_view expression);
    // One key press and release. code defaults to the key name; text goes with the key-down.
    void key(std::string_view name, std::string_view code = {}, int virtual_key = 0,
             bool shift = false, std::optional<std::string> text = std::nullopt);
    // Enter (the page acts on it), or Shift+Enter (a line break in chat boxes).
    void enter(bool shift = false);
    // One left click at a point of the viewport, in CSS pixels.
    void click_xy(double x, double y);
    // Base64 text of a JPEG of the tab's viewport, or of the clip ({x, y, width, height, scale}
    // in page pixels); works while the window is behind others.
    std::string shot(int quality = 70, const core::Json& clip = nullptr);

  private:
    TabRecord record_;
    double timeout_;
    std::shared_ptr<Link> link_;
    std::string session_;
};

// ---- page operations ----

// What the page-text script reads: the visible text with blank runs cleaned, and whether the
// page holds a password box.
struct PageText {
    std::string title;
    std::string url;
    std::string text;
    bool login = false;
};

struct OpenedPage {
    TabRecord tab;
    PageText page;
};

// A script that takes one text, applied to it: the text goes in as a JSON string literal, so
// that nothing in it can break out of the expression.
std::string applied(std::string_view script, std::string_view argument);
// The lower-case host name of an address; empty when it has none or cannot be parsed.
std::string _host(std::string_view address);
// The first page tab whose host contains the text.
std::optional<TabRecord> find_tab(std::string_view host_part);
// An address to open: addresses as they are, a host name with https:// put in front, other
// words as a web search. Throws BrowserError "No address given." for empty input.
std::string _norm_url(std::string_view input);
// Returns once three samples of the page's text length in a row, half a settle time apart,
// agree after the document has loaded, or when the time-out has passed (not an error). Page
// script errors meanwhile are ignored; a link the browser closed ends the wait with its error.
void _wait_ready(Tab& tab, double settle_s = 1.5, double timeout_s = 25);

// Opens an address or search in the tab that already shows its site (a new tab otherwise),
// waits for it to settle and reads it. Without front the tab stays where it is. The WhatsApp Web
// tab (the "whatsapp" outside host) never becomes the last tab: only its driver acts there.
OpenedPage open_page(std::string_view address, bool front = true);
// The tab last opened or chosen, when it still exists; else the first ordinary page tab other
// than WhatsApp Web's.
// Throws BrowserError when no page is open.
TabRecord current_tab();
// The page text of the tab (the current one when none is given).
PageText page_info(const std::optional<TabRecord>& tab = std::nullopt);
// Base64 JPEG (quality 70) of the tab's viewport (the current one when none is given).
std::string tab_photo(const std::optional<TabRecord>& tab = std::nullopt);
// Clicks the visible element whose name matches the text best and says what was found and
// pressed, or that nothing matched.
std::string click(std::string_view text);
// Types into the box whose label matches the field (else the focused box, else the first) and
// says which box took the text, or that none did.
std::string type_text(std::string_view text, std::string_view field = {}, bool press_enter = false);

}  // namespace browser
