// The family's charts: who a spoken name or relation means, the chart cards the ZARN engine
// built, questions answered by the thinker as background jobs, the couple reading, and the
// family block every system prompt carries. Member data comes from the account (cloud::Client);
// every answer is text for the model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "thinker/index.h"
#include "thinker/think.h"

namespace family {

using core::Json;

// ---- members and person matching ----

// One family member as the account lists it; read once where the list arrives (_members).
struct Member {
    long long id = 0;  // the account's member id
    std::string name;
    std::string relation;                    // as saved, any case
    std::optional<std::string> dob;          // "DD/MM/YYYY"; none when the account gave none
    std::string birth_time, birth_place;     // empty when not given
    std::optional<std::string> data_status;  // "ready" once the engine data is built
    Json data_version;  // the account's version of the member's data, sent back as it came

    // One entry of the account's list. Throws core::CloudError (502) naming the field when the
    // entry is not an object, has no whole-number id, or a text field holds something else.
    static Member from_json(const Json& entry);
};
using Members = std::vector<Member>;

// Relations meaning the user himself, and his spouse (compared in lower case).
bool is_self(std::string_view relation);
bool is_spouse(std::string_view relation);

// The account's members, asked afresh; empty while signed out. A member the account sent with
// fields of the wrong type is left out and logged ("family_member_skipped"). Account failures
// propagate.
Members _members();

// Lower-case a-z words, vowel runs collapsed, trailing "a"s stripped: 'Aakash' and 'Akash' are
// both 'akash'. Text in other scripts becomes empty.
std::string _norm_name(std::string_view text);
// Ratcliff/Obershelp similarity of two byte strings, 2·M / (|a| + |b|).
double ratio(std::string_view a, std::string_view b);
// How well one spoken name or relation fits one member (0 to 5).
double _score(std::string_view word, const Member& member);
// The member the word means; none for a weak match (below 0.4) or a tie.
std::optional<Member> _best(std::string_view word, const Members& members);
// The member whose first name a free question holds (words of four letters or more).
std::optional<Member> _named_in(std::string_view text, const Members& members);
// (the person meant, the member list): the tool argument decides alone; else a name in the
// question, the person on screen (ten minutes, no "mera/my"), himself, the first member.
std::pair<std::optional<Member>, Members> _pick(std::string_view member,
                                                std::string_view question = {});

// ---- chart cards and the person on screen ----

// The member's card part {card, evidence}; none without one or on an account failure.
std::optional<Json> _card(const Member& member);

struct Evidence {
    std::shared_ptr<const thinker::Index> index;
    Json profile;
};
// The member's evidence index and profile, built once per data version.
Evidence _index(const Member& member);

// The person on screen.
struct Viewing {
    long long member_id = 0;  // the account's member id
    std::string relation;
    double at = 0;  // when shown, on the family's clock
    Json card;      // the card fields the HUD shows, in its order, as the engine wrote them
    std::string status = "ready";  // the member's data_status: a chart still building has no card
};
// Makes the member the person on screen and pushes the HUD's chart event.
void _view(const Member& member);
// A team notice may mean the chart on screen, still building then, is ready now: shown if so.
void _chart_notice(const Json& event);
// The person on screen; nullopt when nobody is.
std::optional<Viewing> viewing();
// The HUD's view of it: {member_id, relation, at, card, status}, or an empty object.
Json viewing_json();

// The card as "- " lines for the model; empty for an empty card.
std::string card_text(const Json& card, bool full = true);
// A spoken birth time as "HH:MM" (24-hour); none when it cannot be read for sure.
std::optional<std::string> _norm_time(std::string_view text);

std::string tool_family_list();
std::string tool_family_add(const Json& args);
std::string tool_family_card(const Json& args);

// ---- questions, team jobs and the couple reading ----

// One question being thought about in the background; shared by every caller who asks it
// within 30 minutes for the same person and data version.
struct Job;
// A job's id: "q" and the last seven digits of its creation time in whole milliseconds,
// leading zeros kept ("q0012345").
std::string _job_id(double created);
// (the job, whether this call created it).
std::pair<std::shared_ptr<Job>, bool> _ask_job(const Member& member, std::string_view question);
// The job's answer when it comes within the wait (25 s in a live call, else 180 s, both under
// the time scale), else the text that keeps the conversation going until the team_answer event.
std::string _answer_or_wait(const Member& member, std::string_view question);
std::string _render(const Member& member, const thinker::Thinking& result);
// The couple reading of the user and his spouse, cached per members and data versions (a
// failure too, until one of them changes); none when it cannot be had.
std::optional<Json> _couple();

std::string tool_family_ask(const Json& args);
std::string tool_my_day(const Json& args);
std::string tool_family_couple(const Json& args);

// ---- the family block of the system prompt ----

// Chart cards, birthdays, the couple reading and the coming engine alerts; once a day with the
// instruction to bring them up (recorded in care.json when mark is set). Empty when signed out.
std::string family_context(bool mark = true);
// (days to the next birthday, age reached then) from "DD/MM/YYYY" and an ISO today; 29
// February falls on 1 March in other years.
std::optional<std::pair<int, int>> _birthday(std::string_view dob, std::string_view today);
std::string _watch_line(std::string_view name, std::string_view relation, const Json& alert);
// "2027-01-05" → "05 Jan 2027"; other text as it is.
std::string _fmt(std::string_view date);

// Binds the family tools, registers the family block with the conversation and starts from a
// fresh state (nobody on screen, no caches, no jobs). Runs after the cloud integration.
void init_family();
// Waits until every background job and check has run or been dropped by a scheduler stop.
void drain();
// The clock the family's rules read (the person on screen, the caches, today's date); nullptr
// restores the real one. Lets tests move across days and windows without waiting.
void set_clock(double (*now)());

}  // namespace family
