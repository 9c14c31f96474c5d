// The thinker: one astrology or numerology question about one person (or couple), answered by a
// reasoning model only from that person's engine evidence, then verified point by point.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "thinker/index.h"

namespace thinker {

// The system message: the thinker rules with today's date, a line break, the ZARN rules.
std::string system_prompt(std::string_view today);

// The JSON value in a model reply (inside a code fence or other text), or an empty object.
Json _parse(std::string_view text);

struct Thinking {
    std::string question;
    std::vector<Json> kept;     // verified points, the summary first when it survived
    std::vector<Json> dropped;  // each with its why
    std::string not_in_engine;
    size_t evidence_used = 0;  // items retrieved, also those beyond what was sent
    double think_s = 0;        // until the model's answer was parsed, to 0.1 s
    double seconds = 0;        // with verification, to 0.1 s
    std::pair<long long, long long> tokens{0, 0};  // prompt, completion of the main call
};

// profile: the person as the account describes it, sent as is. today: the date for the
// prompt, e.g. "14 December 2026"; the same day decides which dasha windows are over (the
// local date when the text is not of that form). Throws core::AIError when the model call
// fails or its reply is JSON but not an object.
Thinking think(std::string_view question, const Index& index, const Json& profile,
               std::string_view today, std::string_view effort = "low", bool judge = true);

}  // namespace thinker
