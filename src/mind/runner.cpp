// The runner of the browser and WhatsApp tools: what each does and the exact texts it answers.
#include <cmath>
#include <mutex>

#include "brain/config.h"
#include "brain/tool_context.h"
#include "brain/tools.h"
#include "browser/browser.h"
#include "core/errors.h"
#include "core/regex.h"
#include "core/text.h"
#include "mind/internal.h"
#include "mind/mind.h"
#include "telegram/telegram.h"
#include "tools/system.h"
#include "tools/vision.h"

namespace mind {

using core::Json;

namespace {

constexpr std::string_view LOADING = "WhatsApp Web is still loading. Try again in a few seconds.";

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Opens the page and returns its title, address and text as one answer. A failure to open it is
// not handled here: a BrowserError goes up to run, which answers with its message.
std::string browse(std::string_view url) {
    const browser::OpenedPage opened = browser::open_page(url, true);
    const browser::PageText& page = opened.page;
    std::string out = "Page: " + page.title + " (" + page.url + ")\n";
    // The login hint is tied to a short text: at 1499 characters a page with a login form gets it,
    // at 1500 it does not, since such a page has content to read besides the form.
    if (page.login && core::length(page.text) < 1500)
        out +=
            "This page shows a login form: he must log in once in the Tamvo Chrome window (it "
            "then stays logged in).\n";
    out += "\n";
    // The placeholder is chosen before the cut, and the 7000 limit covers the page text alone, not
    // the heading above it.
    out += core::cut(page.text.empty()
                         ? "(the page has no text; use read_page with a question to look at it)"
                         : page.text,
                     7000);
    return out;
}

std::string read_page(std::string_view asked) {
    const browser::TabRecord tab = browser::current_tab();
    const browser::PageText page = browser::page_info(tab);
    std::string out =
        "Page: " + page.title + " (" + page.url + ")\n\n" + core::cut(page.text, 7000);
    const std::string question = core::trim(asked);
    // Matches anywhere in the question and in either case, so "Looking" and "COLOUR" both count.
    // Static, so the pattern is built once, on the first call.
    static const core::Regex LOOKS(R"(chart|graph|image|photo|picture|colou?r|design|look)",
                                   {.caseless = true});
    // A photo is taken only for a question, and then only if the text is short or the question is
    // about looks. "What does it cost?" on a page of 5000 characters returns the text alone; on
    // one of 399 it goes on to the photo, and "describe the chart" does so at any length.
    if (question.empty() || (core::length(page.text) >= 400 && !LOOKS.search(question))) return out;
    try {
        // The right side is finished before out changes, so when vision throws an AIError the page
        // text is still whole and only the note below is added.
        out += "\n\nFrom a photo of the tab: " + tools::vision(question, browser::tab_photo(tab));
    } catch (const core::AIError& e) {
        out += "\n\n(Could not look at the photo: " + std::string(e.what()) + ")";
    }
    return out;
}

// The page state with the answers for an unlinked or loading page; nullopt when ready.
std::optional<std::string> not_ready() {
    // Callers hold the page lock across this check and their own page work, so the state found
    // here is still the one they act on.
    const std::string state = whatsapp::status();
    note_page(state);
    if (state == "qr") {
        browser::activate(whatsapp::tab());
        return "WhatsApp Web is not linked yet. I opened it in " + std::string(link_place()) +
               ": scan the QR code from the phone (WhatsApp, Linked devices) once.";
    }
    // Every state other than "qr" and "ready" gets the loading answer, whatever its name.
    if (state != "ready") return std::string(LOADING);
    return std::nullopt;
}

std::string whatsapp_unread() {
    // Held until the return, because the watcher's look works on the same page under the same
    // lock.
    std::lock_guard page(wa_page_lock());
    if (auto answer = not_ready()) return *answer;
    const auto chats = whatsapp::unread();
    if (chats.empty()) return "No unread WhatsApp messages.";
    std::string out;
    for (const whatsapp::UnreadChat& c : chats) {
        if (!out.empty()) out += '\n';
        out += c.name + (c.group ? " (group)" : "") + ": " + std::to_string(c.unread) +
               " unread. Last: " + core::cut(c.preview, 120);
    }
    return out;
}

std::string whatsapp_read(std::string_view name, long long count) {
    std::lock_guard page(wa_page_lock());
    if (auto answer = not_ready()) return *answer;
    // A count of zero or less, which is also what dispatch passes for a missing one, reads 15
    // messages. Larger ones stop at 1000, and that limit is applied before the cast so that a huge
    // number cannot overflow int: 5000 becomes 1000.
    const whatsapp::Chat chat =
        whatsapp::read_chat(name, count > 0 ? static_cast<int>(std::min(count, 1000LL)) : 15);
    if (chat.messages.empty()) return "No messages in " + chat.title + ".";
    std::string out = "Chat with " + chat.title + ":";
    // A message without a sender name is labelled with the chat's title.
    for (const whatsapp::Message& m : chat.messages)
        out += "\n[" + m.when + "] " +
               (m.me            ? "Me"
                : m.who.empty() ? chat.title
                                : m.who) +
               ": " + m.text;
    return out;
}

std::string quoted_list(const std::vector<std::string>& titles) {
    std::vector<std::string> quoted;
    for (const std::string& t : titles) quoted.push_back(in_quotes(t));
    return core::join(quoted, ", ");
}

// A draft names one chat by its exact title: found among the chats' titles (never the previews
// of their messages), else among the search box's results. None or several make no draft.
std::string whatsapp_prepare(std::string_view name, std::string_view text) {
    // A draft without a chat or a text could never be sent: say so now, not at his yes.
    const std::string wanted = core::trim(name);
    if (wanted.empty()) return "No draft made: the contact's name is missing.";
    // Trimming serves only this test; the draft is made from the text as it was given, while the
    // name is searched for in its trimmed form.
    if (core::trim_view(text).empty()) return "No draft made: the message text is empty.";
    whatsapp::ChatMatch match;
    {
        // The lock covers the search alone and is let go before the draft is made. The tab
        // connection is declared after the lock, so it is closed before the lock is released.
        std::lock_guard page(wa_page_lock());
        if (auto answer = not_ready()) return *answer;
        browser::Tab link(whatsapp::tab());
        match = whatsapp::find_chat(link, wanted);
    }
    if (match.exact.size() > 1)
        return "No draft made: there are " + std::to_string(match.exact.size()) + " chats called " +
               in_quotes(wanted) + " on WhatsApp, so I cannot tell which one he means.";
    // Similar names are only listed for him to choose from; even a single one is not taken as the
    // match.
    if (match.exact.empty()) {
        if (match.similar.empty())
            return "No draft made: there is no chat called " + in_quotes(wanted) + " on WhatsApp.";
        return "No draft made: no chat is called exactly " + in_quotes(wanted) +
               ". Chats with that in their name: " + quoted_list(match.similar) +
               ". Ask him which one he means, then prepare the draft with that exact name.";
    }
    // The draft carries the title found on WhatsApp, not the name as typed. "you" marks its
    // origin, where the watcher's drafts carry "watch".
    const Draft d = _new_draft(match.exact.front(), text, {}, "you");
    return "Draft #" + d.n + " for " + d.name + ": " + in_quotes(d.text) +
           ". NOT sent. Read it to him and send only after his yes.";
}

std::string whatsapp_drafts() {
    const std::vector<Draft> open = waiting();
    if (open.empty()) return "No drafts waiting.";
    std::string out;
    for (const Draft& d : open) {
        if (!out.empty()) out += '\n';
        out += "#" + d.n + " " + d.name + ": " + in_quotes(d.text);
        if (!d.note.empty()) out += " (note: " + d.note + ")";
    }
    return out;
}

// A draft reference as the model sends it: a number or a text.
std::string reference(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number()) {
        const double n = value.get<double>();
        // A whole number sent as a double loses its fraction: 3.0 becomes "3", while 3.5 goes to
        // decimal_text. The bound keeps the cast within long long; infinity and NaN fail the test
        // too.
        if (n == std::floor(n) && std::abs(n) < 1e15)
            return std::to_string(static_cast<long long>(n));
        return core::decimal_text(n);
    }
    return {};
}

// His yes is a turn of his that began after the draft was made: a draft made (or changed by the
// model) in this turn is read to him first, whatever the chat or the model asks.
std::string whatsapp_send(const Json& args) {
    // The draft found is a copy, so it may be gone by the time it is changed below; change_draft
    // then returns false and the answer is GONE.
    const std::optional<Draft> d = _find_draft(reference(args.value("draft", Json())));
    if (!d) {
        const std::vector<Draft> open = waiting();
        if (open.empty()) return "Which draft? There are no drafts waiting.";
        std::vector<std::string> names;
        for (const Draft& w : open) names.push_back("#" + w.n + " " + w.name);
        return "Which draft? " + core::join(names, ", ");
    }
    const std::string changed = core::trim(core::str_or(args, "text"));
    // A missing, blank or identical text is no change and falls through to the turn check. A real
    // change returns here, so one call never both changes and sends.
    if (!changed.empty() && changed != d->text) {
        if (!change_draft(d->n, changed)) return std::string(GONE);
        return "Draft #" + d->n + " for " + d->name + " now reads: " + in_quotes(changed) +
               ". NOT sent. Read it to him and send only after his yes.";
    }
    // A draft made in turn 7 is refused during turn 7 and can go out from turn 8 on.
    if (d->turn >= brain::TL().turn)
        return "Draft #" + d->n + " for " + d->name +
               " is NOT sent: it waits for his yes. Read it " + "to him (" + in_quotes(d->text) +
               ") and send it only when he says yes.";
    return send_draft(d->n, d->text);
}

std::string whatsapp_watch(bool on) {
    // The setting is saved before the page is touched, so the watcher stays on even if the status
    // call below throws. Nothing is started here: wa_cycle reads the setting at each turn.
    brain::CFG.set("wa_watch", on);
    brain::save_cfg();
    if (!on) return "WhatsApp watcher is off.";
    std::string state;
    {
        std::lock_guard page(wa_page_lock());
        state = whatsapp::status();
    }
    if (state == "qr")
        return "Watcher is on, but WhatsApp Web is not linked yet: in " +
               std::string(link_place()) +
               " scan the QR code from the phone (WhatsApp, Linked devices).";
    return std::string("WhatsApp watcher is on. New messages will get a reply draft, ") +
           (telegram::linked() ? "sent to his phone for approval."
                               : "shown in the HUD for his approval.");
}

std::string dispatch(std::string_view name, const Json& a) {
    using core::str_or;
    if (name == "browse") return browse(str_or(a, "url"));
    if (name == "read_page") return read_page(str_or(a, "question"));
    if (name == "click_on_page") return browser::click(str_or(a, "text"));
    if (name == "type_on_page")
        return browser::type_text(str_or(a, "text"), str_or(a, "field"),
                                  core::bool_or(a, "press_enter", false));
    if (name == "type_on_pc") return tools::type_on_pc(str_or(a, "text"));
    if (name == "whatsapp_unread") return whatsapp_unread();
    if (name == "whatsapp_read")
        return whatsapp_read(str_or(a, "name"), core::get_int(a, "count").value_or(0));
    if (name == "whatsapp_prepare") return whatsapp_prepare(str_or(a, "name"), str_or(a, "text"));
    if (name == "whatsapp_drafts") return whatsapp_drafts();
    // Gets all the arguments, because the draft reference may be a string or a number and
    // reference tells them apart.
    if (name == "whatsapp_send") return whatsapp_send(a);
    // A call without "on" counts as false and turns the watcher off.
    if (name == "whatsapp_watch") return whatsapp_watch(core::bool_or(a, "on", false));
    return "Unknown tool " + std::string(name) + ".";
}

}  // namespace

std::string run(std::string_view name, const Json& args) {
    try {
        // Arguments that are not an object, such as null, become an empty one, as the lookups by
        // key need an object. Browser and WhatsApp errors turn into the answer text; other
        // exceptions reach the caller.
        return dispatch(name, args.is_object() ? args : Json::object());
    } catch (const core::BrowserError& e) {
        return e.what();
    } catch (const core::WAError& e) {
        return e.what();
    }
}

void bind_mind_tools() {
    // These names must match those in dispatch, or a bound tool would only answer "Unknown tool".
    // Each lambda keeps a view of its name, which stays valid because string literals live as long
    // as the program.
    for (const std::string_view name :
         {"browse", "read_page", "click_on_page", "type_on_page", "type_on_pc", "whatsapp_unread",
          "whatsapp_read", "whatsapp_prepare", "whatsapp_drafts", "whatsapp_send",
          "whatsapp_watch"})
        brain::bind_tool(name, [name](const Json& args) { return run(name, args); });
}

}  // namespace mind
