// The mind and his phone and clock: HUD events that matter go to the phone, what he sends from
// Telegram is answered (an edited draft text goes out as he typed it), a morning brief is made
// once a day, and the mind's loops start here.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "agents/agents.h"
#include "brain/ai.h"
#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "browser/browser.h"
#include "core/clock.h"
#include "core/error_text.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "mind/internal.h"
#include "mind/mind.h"
#include "platform/platform.h"
#include "telegram/telegram.h"
#include "tools/web.h"

namespace mind {

using core::Json;

namespace {

constexpr double BRIEF_WINDOW_S = 2 * 3600;
constexpr size_t AGENT_RESULT_CHARS = 2500;

std::atomic<bool> started{false};

// The day of the last brief, read from mind.json once, before the first look at the schedule.
std::mutex brief_lock;
std::optional<std::string> brief_day;
// The last brief_time found to be no time of day: told once, not at every minute's look.
std::string told_bad_time;

std::filesystem::path brief_file() {
    return brain::work_profile() / "mind.json";
}

std::string number_text(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<long long>());
    if (v.is_number()) {
        char out[32];
        std::snprintf(out, sizeof out, "%.2f", v.get<double>());
        return out;
    }
    return "0";
}

std::string cost_line() {
    const Json month = brain::cost("month");
    std::vector<std::string> parts;
    for (const char* key : {"usd", "inr", "calls"})
        parts.push_back(std::string(key) + " " + number_text(month.value(key, Json(0))));
    return core::join(parts, ", ");
}

// "Unread WhatsApp: ..." when the watcher is on and saw the page ready; nullopt otherwise or when
// the list cannot be read.
std::optional<std::string> unread_line() {
    if (!brain::CFG.flag("wa_watch", false) || watch_state().status != "ready") return std::nullopt;
    try {
        std::lock_guard page(wa_page_lock());
        std::vector<std::string> chats;
        for (const whatsapp::UnreadChat& c : whatsapp::unread())
            chats.push_back(c.name + " (" + std::to_string(c.unread) + ")");
        return "Unread WhatsApp: " +
               (chats.empty() ? std::string("none") : core::join(chats, ", "));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The hour and minute of a brief time of the form H:MM or HH:MM; nullopt for another form and
// for one of that form that is no time of day, which is logged once for each such setting.
std::optional<std::pair<int, int>> brief_clock(const std::string& text) {
    static const core::Regex FORM(R"(^\d{1,2}:\d{2}$)");
    const bool form = FORM.search(text);
    const int hour = form ? std::stoi(text.substr(0, text.find(':'))) : 0;
    const int minute = form ? std::stoi(text.substr(text.find(':') + 1)) : 0;
    const bool bad = form && (hour > 23 || minute > 59);
    {
        std::lock_guard lock(brief_lock);
        if (!bad) {
            told_bad_time.clear();
        } else {
            if (told_bad_time == text) return std::nullopt;
            told_bad_time = text;
        }
    }
    if (bad)
        brain::log("brief_error",
                   Json{{"error", "Briefing time " + text + " is not a time of day."}});
    if (!form || bad) return std::nullopt;
    return std::pair{hour, minute};
}

void brief_turn() {
    try {
        _brief_tick(core::now());
    } catch (const std::exception& e) {
        brain::log("brief_error", Json{{"error", e.what()}});
    }
}

}  // namespace

void reset_phone() {
    started = false;
    forget_brief_day();
}

void forget_brief_day() {
    std::lock_guard lock(brief_lock);
    brief_day.reset();
    told_bad_time.clear();
}

Json read_state(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return Json::object();
    const auto text = core::read_file(file);
    if (auto value = text ? core::parse_object(*text) : std::nullopt) return *value;
    brain::log("state_error", Json{{"file", core::utf8_of_path(file.filename())},
                                   {"error", "unreadable; starting from an empty record"}});
    return Json::object();
}

void write_state(const std::filesystem::path& file, const Json& value) {
    try {
        platform::write_atomic(file, core::dump(value), true);
    } catch (const std::exception& e) {
        brain::log("state_error",
                   Json{{"file", core::utf8_of_path(file.filename())}, {"error", e.what()}});
    }
}

void _hook(const Json& event) {
    if (event.value("tg", Json(true)) == Json(false) || !telegram::linked()) return;
    const std::string kind = core::str_or(event, "kind");
    if (kind != "agent" && kind != "reminder" && kind != "alert" && kind != "wa" && kind != "brief")
        return;
    std::string text = core::str_or(event, "text");
    if (kind == "reminder") text = "Reminder: " + text;
    if (kind == "agent") {
        // A finished task of the team brings its result; failures and the account-side agents'
        // notices go as their text alone.
        if (const auto agent = agents::state(core::str_or(event, "agent"));
            agent && agent->status == "done" && !agent->result.empty()) {
            text += "\n\n" + core::cut(agent->result, AGENT_RESULT_CHARS);
            if (!agent->file.empty()) text += "\n\nSaved: " + agent->file;
        }
    }
    // A WhatsApp notice quotes his contact's words, which are shown as they were written. Queued:
    // whoever pushed the event goes on at once, however slow Telegram is.
    telegram::send_later(std::move(text),
                         kind == "wa" ? telegram::Format::plain : telegram::Format::markdown);
}

namespace {

// His new text for a waiting draft, typed or spoken after Edit: stored and read back on the
// phone with Send and Skip; nothing goes before he presses Send.
std::string read_back(const Draft& d, const std::string& text) {
    if (!change_draft(d.n, text)) return std::string(GONE);
    done_with_buttons(d.msg);
    const telegram::Buttons buttons = {{{"Send", "wa:send:" + d.n}, {"Skip", "wa:skip:" + d.n}}};
    const std::string shown = core::trim(text);
    if (const auto msg = telegram::notify("New text for " + d.name + ":\n" + shown + "\n\nSend it?",
                                          buttons, telegram::Format::plain)) {
        set_draft_msg(d.n, *msg);
        return {};
    }
    return "The draft for " + d.name + " now reads: \"" + shown +
           "\". Send it from the HUD (the phone's buttons could not be sent).";
}

}  // namespace

std::string tg_text(std::string_view message) {
    const std::string text = core::trim(message);
    std::string lapsed;
    if (const auto mark = take_edit()) {
        const auto d = draft(mark->draft);
        if (core::now() - mark->at > EDIT_LAPSE_S) {
            if (d)
                lapsed = "(Your Edit of the draft for " + d->name +
                         " lapsed after 10 minutes, so this was not taken as its new text" +
                         (d->status == "waiting" ? "; the draft is still waiting" : "") + ".)\n\n";
        } else {
            static const std::vector<std::string> CANCEL = {"cancel", "stop", "nahi", "rehne do"};
            if (std::find(CANCEL.begin(), CANCEL.end(), core::lower(text)) != CANCEL.end())
                return "Cancelled. The draft is still waiting.";
            if (d && d->status == "waiting") return read_back(*d, text);
        }
    }
    return lapsed + core::str_or(brain::ask(text, "telegram"), "reply");
}

std::string tg_voice(std::string_view audio, std::string_view mime) {
    const std::string heard = core::trim(brain::transcribe(audio, mime));
    if (heard.empty()) return "I could not hear anything in that voice note.";
    const std::string answer = tg_text(heard);
    return "You said: \"" + heard + "\"" + (answer.empty() ? "" : "\n\n" + answer);
}

std::optional<std::string> tg_button(std::string_view data, long long message_id) {
    static const core::Regex CALLBACK(R"(^wa:(send|edit|skip):(\d+)$)");
    const auto m = CALLBACK.find(data);
    if (!m) return std::nullopt;
    // Draft numbers are written without leading zeros; a number too long for one names none.
    std::string n = m->group(2);
    n.erase(0, std::min(n.find_first_not_of('0'), n.size() - 1));
    const auto d = draft(n);
    // A button names the draft whose message carries it, and no other.
    if (!d || d->msg != message_id) {
        done_with_buttons(message_id);
        return std::string(GONE);
    }
    if (d->status == "sending") return std::string(BEING_SENT);
    if (d->status == "unconfirmed") return std::string(NOT_CONFIRMED);
    if (d->status != "waiting") {
        done_with_buttons(message_id);
        return std::string(GONE);
    }
    const std::string& action = m->group(1);
    if (action == "send") {
        try {
            return send_draft(n);
        } catch (const std::exception& e) {
            return "Could not send: " + core::shown_text(e, [](std::string_view detail) {
                       brain::log("send_error", Json{{"error", core::cut(detail, 200)}});
                   });
        }
    }
    if (action == "skip") return skip_draft(n);
    set_edit(n);
    return "Send me the new text for " + d->name +
           " (type it or send a voice note) within 10 minutes. I will show it back with Send and "
           "Skip; nothing goes before you press Send. Send \"cancel\" to stop.";
}

std::string brief_now() {
    const std::string city = brain::CFG.str("city", "Kanpur");
    std::vector<std::string> facts = {
        "Weather: " + tools::weather_text(city.empty() ? "Kanpur" : city),
        "Notes: " + brain::list_notes(5),
        "Team: " + agents::team_status(),
        "AI cost yesterday and month: " + cost_line(),
    };
    if (const std::vector<Draft> open = waiting(); !open.empty()) {
        std::vector<std::string> drafts;
        for (const Draft& d : open) drafts.push_back("#" + d.n + " " + d.name);
        facts.push_back("WhatsApp drafts waiting: " + core::join(drafts, "; "));
    }
    if (auto line = unread_line()) facts.push_back(std::move(*line));
    const std::string name = core::trim(brain::CFG.str("name"));
    const Json messages = Json::array(
        {{{"role", "system"},
          {"content", "Write a crisp morning briefing for " + (name.empty() ? "him" : name) +
                          " in simple Hinglish (Latin letters), at most 8 short lines, ONLY "
                          "from these facts, ending with the one thing that most needs his "
                          "attention today."}},
         {{"role", "user"}, {"content", core::join(facts, "\n")}}});
    return core::trim(core::str_or(brain::chat(messages, nullptr, 500), "content"));
}

void _brief_tick(double now) {
    // Without a key there is no brief to make, so nothing about its time is worth a log line.
    if (!brain::has_ai_key()) return;
    const auto at = brief_clock(core::trim(brain::CFG.str("brief_time")));
    if (!at) return;
    const brain::ProfileWork work;
    const double start = core::local_day_at(now, at->first, at->second);
    if (now < start || now >= start + BRIEF_WINDOW_S) return;
    const std::string today = core::local_time("%Y-%m-%d", now);
    {
        std::lock_guard lock(brief_lock);
        if (brain::stale_work()) return;
        if (!brief_day) brief_day = core::str_or(read_state(brief_file()), "brief_day");
        if (*brief_day == today) return;
        // Written before the brief is made: one day never gets two, even when making it fails.
        brief_day = today;
        write_state(brief_file(), Json{{"brief_day", today}});
    }
    brain::push("brief", brief_now());
}

void start() {
    if (started.exchange(true)) return;
    brain::add_hook(_hook);
    telegram::set_handlers({
        .text = [](const std::string& text) { return tg_text(text); },
        .voice = [](const std::string& audio,
                    const std::string& mime) { return tg_voice(audio, mime); },
        .button = [](const std::string& data,
                     long long message_id) { return tg_button(data, message_id); },
    });
    set_button_remover([](long long msg) { telegram::edit_buttons(msg); });
    telegram::start();
    core::background().every("WhatsApp watcher", 0, 0, watch_turn);
    core::background().every("morning brief", 0, 60, brief_turn);
}

Json status() {
    Json drafts = Json::array();
    for (const Draft& d : waiting())
        drafts.push_back({{"n", d.n},
                          {"name", d.name},
                          {"text", d.text},
                          {"note", d.note},
                          {"incoming", d.incoming}});
    const WatchState watch = watch_state();
    return Json{{"telegram", telegram::state_json()},
                {"whatsapp",
                 {{"watch", brain::CFG.flag("wa_watch", false)},
                  {"status", watch.status},
                  {"error", watch.error},
                  {"unlinked", watch.unlinked},
                  {"headless", browser::headless()}}},
                {"drafts", std::move(drafts)}};
}

}  // namespace mind
