// What the family files share: engine values written as the model reads them, the no-match
// answer, and the fresh start of each file's state.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "family/family.h"

namespace family {

// Whether a value counts as given: not null, false, zero or empty.
bool truthy(const core::Json& value);
// A value as text: a string as it is, a number as written, absent or null as "None".
std::string text_of(const core::Json& value);
std::string text_of(const core::Json& record, std::string_view key);
// A list field's elements as text joined by sep; empty for a missing or empty list.
std::string list_text(const core::Json& record, std::string_view key, std::string_view sep);
// The answer when the member argument matches nobody saved.
std::string no_match(std::string_view asked, const Members& members);
// The family's clock (see set_clock), today's date as YYYY-MM-DD, and the same day as the thinker
// reads it, e.g. "15 December 2026".
double clock_now();
std::string today_iso();
std::string today_words();

// Makes the member the person on screen; answers the card part it read for that.
core::Json show(const Member& member);

// Fresh state of each file, for init_family.
void reset_cards();
void reset_questions();
void reset_context();

// Counts the account changes: work begun for one account never lands in the state of the next.
unsigned long long account_epoch();
// Forgets the jobs and the couple reading at once, without waiting for running jobs.
void forget_jobs();

}  // namespace family
