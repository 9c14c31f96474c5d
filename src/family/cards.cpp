// Chart cards: the engine's summary of a chart as short lines for the model, the person on the
// user's screen, the family list, adding a member, and each member's evidence index.
#include <array>
#include <map>
#include <mutex>

#include "brain/events.h"
#include "brain/tool_context.h"
#include "cloud/client.h"
#include "core/clock.h"
#include "core/regex.h"
#include "core/text.h"
#include "family/family.h"
#include "family/text.h"
#include "tamvo_cloud/integration.h"

namespace family {

namespace {

// The card fields the HUD shows for the person on screen, in this order.
constexpr std::array<std::string_view, 13> CARD_SHOW = {
    "name",          "moolank",       "bhagyank",
    "lagna",         "chandra_rashi", "chandra_rashi_hi",
    "lucky_numbers", "enemy_numbers", "neutral_missing",
    "sade_sati",     "shani_dhaiya",  "rudraksha_must",
    "gemstones"};

// Guards VIEW. The code here holds it just long enough to copy or replace the value, never during
// a fetch or a push, and std::mutex cannot be taken twice by the same thread.
std::mutex view_lock;
// Holds no value while nobody is on screen, which is the state reset_cards() restores.
std::optional<Viewing> VIEW;

// A member's evidence together with the data version it was built from. _index() compares that
// version to decide whether the entry can still be used.
struct Cached {
    Json version;
    Evidence evidence;
};
// Guards INDEX, and is released while _index() fetches, so a slow download for one member does not
// hold up lookups of another.
std::mutex index_lock;
// One entry per member id. A new data version overwrites the old entry instead of adding a second
// one.
std::map<long long, Cached> INDEX;

// ASCII digits only: other scripts' digits are refused, not guessed.
const core::Regex TIME(R"(^([0-9]{1,2})(?::([0-9]{2}))?\s*(am|pm)?$)");

// A key that is there but holds null, false, 0, an empty string or an empty list counts as absent,
// because the value goes through truthy().
bool present(const Json& card, std::string_view key) {
    const auto it = card.find(key);
    return it != card.end() && truthy(*it);
}

// Pads to two digits for clock times: 7 becomes "07" and 12 stays "12". It expects a value from 0
// to 99, which _norm_time() has checked before calling.
std::string two(int v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

}  // namespace

// Gets the "card" part for the member's current data version. The result is the whole part: the
// chart fields sit under its "card" key, next to "evidence". An empty object or another JSON type
// is treated like a missing card, so callers have one case to handle. Exceptions other than
// CloudError pass through.
std::optional<Json> _card(const Member& member) {
    try {
        Json part = tamvo_cloud::client()->member_data(member.id, "card", member.data_version);
        if (part.is_object() && !part.empty()) return part;
    } catch (const core::CloudError&) {
        // A chart built before cards existed, or the account failing: no card.
    }
    return std::nullopt;
}

// Returns the cached evidence when the version matches, otherwise fetches evidence, profile and
// card and builds it again. The index is shared and const, so the copy handed out stays valid
// after the cache entry is replaced or cleared. A failure to fetch evidence or profile reaches the
// caller and nothing is stored.
Evidence _index(const Member& member) {
    const long long id = member.id;
    const Json& version = member.data_version;
    {
        std::lock_guard lock(index_lock);
        if (const auto it = INDEX.find(id); it != INDEX.end() && it->second.version == version)
            return it->second.evidence;
    }
    const auto client = tamvo_cloud::client();
    const Json evidence = client->member_data(id, "evidence", version);
    Json profile = client->member_data(id, "profile", version);
    // The card is optional here, unlike the two fetches above: with none, an empty object stands
    // in and the index is still built.
    const Json card = _card(member).value_or(Json::object());
    Evidence built{std::make_shared<const thinker::Index>(
                       thinker::items(evidence), thinker::items(core::get_arr(card, "evidence"))),
                   std::move(profile)};
    // Two threads building the same member both fetch; the later store wins, and both are equal.
    std::lock_guard lock(index_lock);
    INDEX[id] = Cached{version, built};
    return built;
}

// Puts a member on screen and returns the whole card part, or an empty object when there is no
// card, so that tool_family_card() can write its text from the same fetch.
Json show(const Member& member) {
    // Read before the fetch, so that a change of account during the download can be noticed below.
    const auto account = account_epoch();
    Json part = _card(member).value_or(Json::object());
    const Json& card = core::get_obj(part, "card");
    Json shown = Json::object();
    // Copies just the listed keys that the card really has, so the screen gets no placeholder for
    // a missing one.
    for (const std::string_view key : CARD_SHOW)
        if (card.is_object() && card.contains(key))
            shown[std::string(key)] = card.at(std::string(key));
    // With no card, or none of the listed fields in it, the person is still shown by name.
    if (shown.empty()) shown["name"] = member.name;
    {
        std::lock_guard lock(view_lock);
        // The check has to be made under view_lock. forget_account() raises the epoch first and
        // clears VIEW afterwards under the same lock, so either this line sees the new epoch or
        // the value stored below is cleared by that reset.
        if (account != account_epoch()) return part;  // signed out meanwhile: nothing shown
        VIEW = Viewing{.member_id = member.id,
                       .relation = member.relation,
                       .at = clock_now(),
                       .card = std::move(shown)};
    }
    // Pushed after the lock is released: a listener that called viewing() on this thread would
    // otherwise wait for a lock its own thread holds.
    brain::push("chart", "Reading " + member.name + "'s chart", Json{{"member", member.id}});
    return part;
}

void _view(const Member& member) {
    show(member);
}

// A member whose chart is still being built, on screen by name until it is ready.
void show_building(const Member& member) {
    // The same epoch check as in show(), so a member of the account before is not put back on
    // screen after the reset.
    const auto account = account_epoch();
    {
        std::lock_guard lock(view_lock);
        if (account != account_epoch()) return;
        VIEW = Viewing{.member_id = member.id,
                       .relation = member.relation,
                       .at = clock_now(),
                       .card = Json{{"name", member.name}},
                       .status = member.data_status.value_or("queued")};
    }
    brain::push("chart", member.name + "'s chart is being built", Json{{"member", member.id}});
}

// Event hook that replaces a "being built" screen with the real card. It reacts to agent events
// whose agent name starts with "team_", and reads the member list again because the event itself
// is not asked which chart is finished.
void _chart_notice(const Json& event) {
    if (core::str_or(event, "kind") != "agent" ||
        !core::str_or(event, "agent").starts_with("team_"))
        return;
    // viewing() hands back a copy and has released the lock by now, which matters because show()
    // takes the same lock further down.
    const auto view = viewing();
    // Leaves before the member list is fetched when nobody is on screen or the card shown is
    // already the finished one.
    if (!view || view->status == "ready") return;
    try {
        for (const Member& m : _members())
            if (m.id == view->member_id && m.data_status == "ready") show(m);
    } catch (const std::exception& e) {
        // The next notice looks again.
        brain::log("family_error", Json{{"error", core::cut(e.what(), 200)}});
    }
}

// Returns a copy, so the caller can go on using it while another thread changes the screen.
std::optional<Viewing> viewing() {
    std::lock_guard lock(view_lock);
    return VIEW;
}

// The same state as JSON, with an empty object meaning that nobody is on screen.
Json viewing_json() {
    const auto view = viewing();
    if (!view) return Json::object();
    return Json{{"member_id", view->member_id},
                {"relation", view->relation},
                {"at", view->at},
                {"card", view->card},
                {"status", view->status}};
}

// Writes the card as "- " lines. A missing single field reads "None" through text_of(), while an
// empty list becomes the fallback given to list(), or nothing. The lagna and dasha lines need a
// lagna in the card, and the yoga, dosha and isht dev line needs both a lagna and full.
std::string card_text(const Json& card, bool full) {
    if (!card.is_object() || card.empty()) return "";
    const auto field = [&](std::string_view key) { return text_of(card, key); };
    const auto list = [&](std::string_view key, std::string_view empty = {}) {
        const std::string joined = list_text(card, key, ", ");
        return joined.empty() ? std::string(empty) : joined;
    };
    const bool lagna = present(card, "lagna");

    std::vector<std::string> lines;
    std::string line = field("name") + ": DOB " + field("dob");
    if (present(card, "birth_time"))
        line += ", born " + field("birth_time") + " at " + field("birth_place");
    lines.push_back(line);
    lines.push_back("moolank " + field("moolank") + ", bhagyank " + field("bhagyank") +
                    "; lucky numbers " + list("lucky_numbers") + "; enemy numbers " +
                    list("enemy_numbers") +
                    "; neutral numbers missing in grid (use only if needed) " +
                    list("neutral_missing", "none"));
    if (lagna) {
        line = "lagna " + field("lagna") + " (" + field("lagna_hi") + "), chandra rashi " +
               field("chandra_rashi") + " (" + field("chandra_rashi_hi") + "), nakshatra " +
               field("nakshatra") + "; sade sati " + field("sade_sati") + ", shani dhaiya " +
               field("shani_dhaiya");
        if (const std::string now = list("sade_sati_now"); !now.empty()) line += " (" + now + ")";
        lines.push_back(line);
        lines.push_back("dasha: " + field("mahadasha") + " / " + field("antardasha") + " / " +
                        field("pratyantar"));
    }
    if (const std::string axes = list_text(card, "axes", "; "); !axes.empty())
        lines.push_back("ZARN axes (only the difference matters; the dominant side shows): " +
                        axes);
    line = "rudraksha must wear: " + list("rudraksha_must") +
           "; gemstone: " + list("gemstones", "none recommended by the engine");
    if (const std::string never = list("gemstones_never"); !never.empty())
        line += "; never wear: " + never;
    lines.push_back(line);
    if (full && lagna) {
        lines.push_back("yogas: " + list("yogas", "none") + "; doshas: " + list("doshas", "none") +
                        "; " + (present(card, "manglik") ? field("manglik") : "") + "; isht dev " +
                        field("isht_dev"));
        if (present(card, "yogakarak")) lines.push_back(field("yogakarak"));
        if (present(card, "marak")) lines.push_back(field("marak"));
    }
    std::string out;
    // The first line gets "- " and later ones "\n- ", so the text has no line break at its end and
    // callers can join it as they like.
    for (const std::string& l : lines) out += (out.empty() ? "- " : "\n- ") + l;
    return out;
}

// Turns a spoken or typed time into 24-hour HH:MM, or nothing when it is not clear. Case and outer
// blanks do not matter and a dot works as a colon: "7.30 PM" becomes "7:30 pm" and then "19:30".
// Without am or pm the hour is taken as 24-hour time, so "7" gives "07:00".
std::optional<std::string> _norm_time(std::string_view text) {
    const std::string t = core::replace_all(core::lower(core::trim(text)), ".", ":");
    const auto m = TIME.find(t);
    if (!m) return std::nullopt;
    int hour = std::stoi(m->group(1));
    const int minute = m->matched(2) ? std::stoi(m->group(2)) : 0;
    const std::string half = m->group(3);
    if (!half.empty()) {
        if (hour < 1 || hour > 12) return std::nullopt;
        // The remainder turns 12 into 0 before the half day is added: 12 am gives 0, 12 pm gives 0
        // + 12 = 12, and 7 pm gives 7 + 12 = 19.
        hour = hour % 12 + (half == "pm" ? 12 : 0);
    }
    if (hour > 23 || minute > 59) return std::nullopt;
    return two(hour) + ":" + two(minute);
}

std::string tool_family_list() {
    if (!tamvo_cloud::client()->logged_in())
        return "Not logged in to the ZARN account yet. Ask him to open Account and log in.";
    const Members members = _members();
    if (members.empty()) return "No family members added yet.";
    std::string out;
    for (const Member& m : members) {
        std::string line = m.name + " (" + m.relation + "), DOB " + m.dob.value_or("");
        if (!m.birth_time.empty()) line += ", " + m.birth_time;
        if (!m.birth_place.empty()) line += ", " + m.birth_place;
        line += " \u2014 data: " + m.data_status.value_or("None");
        out += (out.empty() ? "" : "\n") + line;
    }
    return out;
}

// Checks the time and looks up the place before add_member() is called, so a refusal on either
// leaves nothing half saved. The reply tells the model what was stored and what to confirm.
std::string tool_family_add(const Json& args) {
    const auto client = tamvo_cloud::client();
    if (!client->logged_in()) return "Not logged in to the ZARN account yet.";
    cloud::NewMember m;
    m.name = core::str_or(args, "name");
    m.dob = core::str_or(args, "dob");
    m.relation = core::str_or(args, "relation");
    if (m.relation.empty()) m.relation = "self";

    std::optional<std::string> time;
    if (const std::string given = core::str_or(args, "birth_time"); !given.empty()) {
        time = _norm_time(given);
        if (!time)
            return "The birth time was not clear. Ask him for the exact time with AM or PM, then "
                   "call family_add again.";
        m.birth_time = *time;
    }
    std::string place;
    std::vector<std::string> others;
    // Trimmed before the test, so a place made of blanks counts as not given and no lookup is
    // made.
    if (const std::string asked = core::trim(core::str_or(args, "birth_place")); !asked.empty()) {
        const Json found = client->places(asked);
        if (!found.is_array() || found.empty())
            return "No place called \"" + asked +
                   "\" was found. Ask him for the town or city and state, then try again.";
        // The first match is stored at once with its name and coordinates. The reply then has the
        // place read back, so that the user can catch a wrong match.
        place = core::str_or(found[0], "name");
        m.birth_place = place;
        m.birth_lat = found[0].value("lat", Json());
        m.birth_lon = found[0].value("lon", Json());
        // Names at most two further matches, those at index 1 and 2, to keep the spoken question
        // short.
        for (size_t i = 1; i < found.size() && i < 3; ++i)
            others.push_back(core::str_or(found[i], "name"));
    }
    client->add_member(m);

    std::string out = "Added " + m.name + ": DOB " + m.dob;
    if (time) out += ", time " + *time;
    if (!place.empty()) out += ", place " + place;
    out +=
        ". The team has started: Atlas (kundli + ZARN report), Nova (memory), Orion (today's "
        "summary).";
    if (!place.empty()) {
        out += " Read the place back to him in one short line so he can confirm it";
        out += others.empty() ? "."
                              : "; other matches were: " + core::join(others, "; ") +
                                    ". If he meant another, update it from the Account screen.";
    }
    return out;
}

std::string tool_family_card(const Json& args) {
    if (!tamvo_cloud::client()->logged_in()) return "Not logged in to the ZARN account yet.";
    const std::string asked = core::str_or(args, "member");
    const auto [person, members] = _pick(asked);
    // Tested before the missing person, since no_match() lists the saved names and would have none
    // to offer.
    if (members.empty()) return "No family member saved yet.";
    if (!person) return no_match(asked, members);
    // An unfinished chart goes on screen by name. _chart_notice() can then swap in the card once
    // the member's status turns "ready".
    if (person->data_status != "ready") {
        show_building(*person);
        return person->name + "'s data is " + person->data_status.value_or("None") +
               "; the team is building it.";
    }
    // show() runs before the card is tested, so a person whose chart has no card still appears on
    // screen by name.
    const Json part = show(*person);
    const Json& card = core::get_obj(part, "card");
    if (!card.is_object() || card.empty())
        return "This chart was built before the chart card existed; use family_ask.";
    if (brain::TL().away)
        return "Chart card (ZARN engine) \u2014 he is on his phone, away from the PC's screen: "
               "read him its facts and do not speak of a screen:\n" +
               card_text(card);
    return "Chart card (ZARN engine) \u2014 it is now shown on his screen:\n" + card_text(card);
}

// Clears the screen and the evidence cache under their own locks, one after the other. The two
// locks are never held together here, so there is no lock order to keep.
void reset_cards() {
    {
        std::lock_guard lock(view_lock);
        VIEW.reset();
    }
    std::lock_guard lock(index_lock);
    INDEX.clear();
}

}  // namespace family
