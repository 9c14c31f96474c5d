// The family block at the end of every system prompt: chart cards, coming birthdays, the couple
// reading and the engine alerts of the next three weeks, and once a day the instruction to bring
// them up like a caring friend of the house.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "brain/events.h"
#include "brain/profile.h"
#include "cloud/client.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"
#include "family/family.h"
#include "family/text.h"
#include "platform/platform.h"
#include "tamvo_cloud/integration.h"

namespace family {

namespace {

using namespace std::chrono;

// How long a built block is reused, in the unit of clock_now(). Building asks for the member list
// and each ready member's card, which is too much to repeat for every prompt.
constexpr double CONTEXT_S = 300;
// An alert is listed when it starts no later than this many days from today and has not ended yet.
constexpr int WATCH_DAYS = 21;
// Limits on the watch list, to bound the prompt: at most this many lines, each cut to WATCH_CHARS
// code points.
constexpr size_t WATCH_LINES = 10;
constexpr size_t WATCH_CHARS = 420;

// The last built block and when it was built. An empty text means that nothing is cached, whatever
// the time says.
struct Context {
    double at = 0;
    std::string text;
};
// Guards CTX. It is not held while build() runs, so a slow fetch does not block other threads that
// can use the cached text.
std::mutex ctx_lock;
Context CTX;

// Planet codes as they stand in the third piece of an alert id. _watch_line() prints a code that
// is not listed here unchanged.
const std::map<std::string, std::string, std::less<>> PL = {
    {"SUN", "Sun"},   {"MON", "Moon"},   {"MAR", "Mars"}, {"MER", "Mercury"}, {"JUP", "Jupiter"},
    {"VEN", "Venus"}, {"SAT", "Saturn"}, {"RAH", "Rahu"}, {"KET", "Ketu"}};
// Alert kinds as they stand in the second piece of an alert id. For a code not listed,
// _watch_line() uses the alert's title instead.
const std::map<std::string, std::string, std::less<>> KIND = {{"rx", "retrograde (vakri)"},
                                                              {"tr", "in its debilitation sign"},
                                                              {"ad", "heavy antardasha"},
                                                              {"cb", "combust (ast)"}};

// Takes everything from the first "Xxxx remedy:" to the end of the text: "Stay calm. Mars remedy:
// give lentils." yields "Mars remedy: give lentils." The word before "remedy" must be a capital
// followed by small letters.
const core::Regex REMEDY(R"(([A-Z][a-z]+ remedy: .*)$)");
const core::Regex ISO_DATE(R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})$)");

// Month names are kept here so that dates in the prompt stay English whatever the system locale
// is.
constexpr std::array<const char*, 12> MONTH_ABBR = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An ISO date that exists; none for any other text.
std::optional<year_month_day> iso(std::string_view text) {
    // The pattern is anchored at both ends, so a date with a time after it is refused, and its
    // fixed digit counts keep std::stoi from overflowing.
    const auto m = ISO_DATE.find(text);
    if (!m) return std::nullopt;
    const year_month_day d{year{std::stoi(m->group(1))},
                           month{static_cast<unsigned>(std::stoi(m->group(2)))},
                           day{static_cast<unsigned>(std::stoi(m->group(3)))}};
    // The pattern checks digits alone; this refuses dates that are not in the calendar, such as
    // 2025-02-30.
    if (!d.ok()) return std::nullopt;
    return d;
}

// Digits with optional white space around them; signs, decimals and empty text give nothing.
std::optional<int> whole_number(std::string_view text) {
    const std::string t = core::trim(text);
    // Six digits at most keeps the value at or below 999999, so std::stoi below cannot overflow.
    if (t.empty() || t.size() > 6) return std::nullopt;
    for (const char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoi(t);
}

// Asked for on each call rather than kept, so the file follows the current work profile.
std::filesystem::path care_file() {
    return brain::work_profile() / "care.json";
}

// A missing file, or one that does not hold a JSON object, gives an empty object. The day then
// counts as not briefed yet.
Json read_care() {
    if (const auto text = core::read_file(care_file()))
        if (auto state = core::parse_object(*text)) return std::move(*state);
    return Json::object();
}

// The heading has to keep the text "COUPLE (", because daily_instruction() searches the block for
// it. Empty lists add no lines.
std::string couple_block(const Json& pair) {
    std::string out =
        "\nCOUPLE (ZARN Milan engine; they are ALREADY MARRIED, so never talk about whether or "
        "when to marry, only how to care for the marriage): " +
        text_of(pair, "boy") + " + " + text_of(pair, "girl") + ": " + text_of(pair, "label") +
        ". " + text_of(pair, "advice") + "\n";
    for (const Json& item : core::get_arr(pair, "watch")) out += "- watch: " + text_of(item) + "\n";
    for (const Json& item : core::get_arr(pair, "strengths"))
        out += "- strength: " + text_of(item) + "\n";
    if (const std::string r = list_text(pair, "remedies", "; "); !r.empty())
        out += "- remedies: " + r + "\n";
    if (const std::string m = list_text(pair, "mantras", "; "); !m.empty())
        out += "- mantras: " + m;
    return out;
}

// The block without the daily instruction; none when the member list cannot be had.
std::optional<std::string> build(const std::string& today) {
    Members members;
    try {
        members = _members();
    } catch (const std::exception&) {
        // Nothing, as opposed to a block with no entries, tells family_context() to fall back on
        // the text it already has.
        return std::nullopt;
    }
    // Pointers into members, which must therefore stay alive and unchanged until the loop below is
    // done. Members whose charts are not ready get no entry, birthday or alert.
    std::vector<const Member*> ready;
    for (const Member& m : members)
        if (m.data_status == "ready") ready.push_back(&m);
    const auto viewed = viewing();
    const auto day = iso(today);

    std::vector<std::string> entries, birthdays, watch;
    for (const Member* m : ready) {
        const std::string& name = m->name;
        const std::string relation = core::lower(m->relation);
        const Json part = _card(*m).value_or(Json::object());
        const Json& got = core::get_obj(part, "card");
        const Json card = got.is_object() ? got : Json::object();
        // Full cards go to the user, the spouse and whoever is on screen, and to everyone while at
        // most four charts are ready. In a larger family the others get one short line that points
        // to the tools, which keeps the prompt small.
        const bool near = is_self(relation) || is_spouse(relation) ||
                          (viewed && m->id == viewed->member_id) || ready.size() <= 4;
        if (!card.empty() && !near) {
            const std::string lagna =
                truthy(card.value("lagna", Json())) ? text_of(card, "lagna") : "-";
            entries.push_back(name + " (" + relation + "): DOB " + m->dob.value_or("None") +
                              "; lagna " + lagna + ", moolank " + text_of(card, "moolank") +
                              ", bhagyank " + text_of(card, "bhagyank") +
                              " (full chart: family_card / family_ask)");
        } else {
            entries.push_back(name + " (" + relation + "):\n" +
                              (card.empty()
                                   ? "- DOB " + m->dob.value_or("None") + " (no card yet)"
                                   : card_text(card, relation == "self" || relation == "me")));
        }
        // Days run from 0 to 7, so a birthday exactly a week away is still announced.
        if (const auto b = _birthday(m->dob.value_or(""), today); b && b->first <= 7)
            birthdays.push_back(name + " (" + relation + ") turns " + std::to_string(b->second) +
                                " " +
                                (b->first == 0 ? std::string("TODAY")
                                               : "in " + std::to_string(b->first) + " days"));
        if (!day) continue;
        // The alert window is compared with today and this last start day. For 2025-06-10 the last
        // start is 2025-07-01: an alert ending on 10 June still counts, while one starting on 2
        // July does not.
        const sys_days last_start = sys_days(*day) + days(WATCH_DAYS);
        for (const Json& alert : core::get_arr(card, "alerts")) {
            // Good periods are left out, since the watch list is about what to be careful with.
            // Alerts without two readable dates are skipped as well, because they cannot be placed
            // in the window.
            if (core::bool_or(alert, "good", false)) continue;
            const auto from = iso(core::str_or(alert, "from"));
            const auto to = iso(core::str_or(alert, "to"));
            if (!from || !to) continue;
            if (sys_days(*to) >= sys_days(*day) && sys_days(*from) <= last_start)
                watch.push_back(_watch_line(name, relation, alert));
        }
    }

    // The headings BIRTHDAYS and FAMILY WATCH added below are also search keys for
    // daily_instruction(); rename them in both places.
    std::string block =
        "\nFAMILY CHARTS (ZARN engine chart cards; answer simple facts like lagna, rashi, numbers, "
        "gemstone, rudraksha, sade sati straight from here, without a tool):\n" +
        core::join(entries, "\n");
    if (!birthdays.empty()) block += "\nBIRTHDAYS: " + core::join(birthdays, "; ");
    if (const auto couple = _couple())
        block +=
            couple_block(core::get_obj(*couple, "pair").is_object() ? core::get_obj(*couple, "pair")
                                                                    : Json::object());
    if (!watch.empty()) {
        block += "\nFAMILY WATCH (engine alerts in the next 3 weeks, with the engine remedy):\n";
        // Lines stay in member order and then in alert order, not sorted by date, so the limit
        // keeps the first ten found.
        for (size_t i = 0; i < watch.size() && i < WATCH_LINES; ++i)
            block += (i ? "\n- " : "- ") + core::cut(watch[i], WATCH_CHARS);
    }
    return block;
}

// Writes the once-a-day instruction from the headings present in the block, or nothing when there
// is none of them or when care.json already names today. With mark set, today is recorded; without
// it the file is left alone and the instruction can come again.
std::string daily_instruction(const std::string& block, const std::string& today, bool mark) {
    const bool birthdays = core::contains(block, "BIRTHDAYS");
    const bool watch = core::contains(block, "FAMILY WATCH");
    const bool couple = core::contains(block, "COUPLE (");
    if (!birthdays && !watch && !couple) return "";
    Json care = read_care();
    if (core::str_or(care, "briefed") == today) return "";

    std::vector<std::string> steps;
    if (birthdays)
        steps.push_back(
            "warmly wish the people listed in BIRTHDAYS, by name, exactly as listed "
            "(today or in N days)");
    if (watch)
        steps.push_back(
            "like a caring friend of the family, mention the one or two most important FAMILY "
            "WATCH items: who, which days, what to be careful about and the exact daan or mantra "
            "from the alert, plus the karma advice in plain words (for example: avoid needless "
            "arguments, delay risky money moves). Each FAMILY WATCH line is one separate window: "
            "say its planet and its own dates exactly; never merge two lines. Only what the "
            "alerts say");
    if (couple)
        steps.push_back(
            "add one gentle line of married-life care from COUPLE (for example: avoid "
            "needless arguments, keep care on both sides) with its remedy");
    if (mark) {
        // Changes this one key and writes the whole object back, so other entries in the file are
        // kept.
        care["briefed"] = today;
        try {
            // A failed write is logged and the instruction is still returned: losing the mark
            // matters less than losing the greeting.
            platform::write_atomic(care_file(), core::dump(care));
        } catch (const std::exception& e) {
            // The instruction may come again; said once.
            brain::log("care_error", Json{{"error", core::cut(e.what(), 200)}});
        }
    }
    return "\nFIRST TALK TODAY: after his first words, " + core::join(steps, "; then ") +
           ". Then ask what he wants to do. Do this once today. Say nothing about birthdays "
           "unless BIRTHDAYS is given above: today is nobody's birthday otherwise.";
}

}  // namespace

// Returns the cached or newly built block with the daily instruction added. The instruction is
// worked out on each call and never cached, so it disappears once the day is marked even while the
// block is still being reused.
std::string family_context(bool mark) {
    if (!tamvo_cloud::client()->logged_in()) return "";
    // Read before build() starts fetching, to be compared again before the result is stored.
    const auto account = account_epoch();
    const std::string today = today_iso();
    std::string block;
    {
        std::lock_guard lock(ctx_lock);
        if (!CTX.text.empty() && clock_now() - CTX.at < CONTEXT_S) block = CTX.text;
    }
    if (block.empty()) {
        const auto built = build(today);
        if (!built) {
            std::lock_guard lock(ctx_lock);
            // When the member list fails, the last block is used even past its age, without a
            // daily instruction. It is empty if nothing was built since the last reset.
            return CTX.text;
        }
        block = *built;
        std::lock_guard lock(ctx_lock);
        // Checked under ctx_lock for the same reason as in show(): forget_account() raises the
        // epoch before it clears CTX, so text of the account before is either refused here or
        // cleared afterwards.
        if (account != account_epoch()) return "";  // built for the account before
        CTX = {clock_now(), block};
    }
    return block + daily_instruction(block, today, mark);
}

// Days until the next birthday and the age reached on it, from a day/month/year birth date and an
// ISO today. For "02/01/1990" on 2025-12-30, the 2025 date is past, so 2026-01-02 gives 3 days and
// age 36. Text that does not split into three whole numbers gives nothing.
std::optional<std::pair<int, int>> _birthday(std::string_view dob, std::string_view today) {
    const auto parts = core::split(dob, "/");
    const auto now = iso(today);
    if (parts.size() != 3 || !now) return std::nullopt;
    const auto d = whole_number(parts[0]), m = whole_number(parts[1]), y = whole_number(parts[2]);
    if (!d || !m || !y) return std::nullopt;
    // Two years are enough: a date in the coming year is never before today.
    for (const int this_year : {static_cast<int>(now->year()), static_cast<int>(now->year()) + 1}) {
        year_month_day date{year{this_year}, month{static_cast<unsigned>(*m)},
                            day{static_cast<unsigned>(*d)}};
        // Someone born on 29 February has their birthday on 1 March in a year without that day.
        if (!date.ok()) date = year{this_year} / March / 1;
        if (sys_days(date) >= sys_days(*now))
            return std::pair{static_cast<int>((sys_days(date) - sys_days(*now)).count()),
                             this_year - *y};
    }
    return std::nullopt;
}

// Builds one "name (relation) | planet kind | from .. to .. | remedy" line. An id such as
// "x_rx_SAT" gives "Saturn retrograde (vakri)". With fewer than three pieces, the title stands for
// the kind and the planet stays empty.
std::string _watch_line(std::string_view name, std::string_view relation, const Json& alert) {
    const auto parts = core::split(core::str_or(alert, "id"), "_");
    const std::string title = text_of(alert, "title");
    std::string kind = title, planet;
    if (parts.size() > 2) {
        const auto k = KIND.find(parts[1]);
        kind = k == KIND.end() ? title : k->second;
        const auto p = PL.find(parts[2]);
        planet = p == PL.end() ? parts[2] : p->second;
    }
    const std::string text = text_of(alert, "text");
    const auto remedy = REMEDY.find(text);
    return std::string(name) + " (" + std::string(relation) + ") | " + planet + " " + kind +
           " | from " + _fmt(core::str_or(alert, "from")) + " to " +
           _fmt(core::str_or(alert, "to")) + " | " +
           (remedy ? remedy->group(1) : core::cut(text, 300));
}

// Writes 2025-03-04 as "04 Mar 2025". Text that is not a valid ISO date is returned unchanged, so
// the line still shows what the engine sent.
std::string _fmt(std::string_view date) {
    const auto d = iso(date);
    if (!d) return std::string(date);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02u %s %04d", static_cast<unsigned>(d->day()),
                  MONTH_ABBR[static_cast<unsigned>(d->month()) - 1], static_cast<int>(d->year()));
    return buf;
}

void reset_context() {
    std::lock_guard lock(ctx_lock);
    // Emptying the text is what forces the next family_context() call to build again.
    CTX = Context{};
}

}  // namespace family
