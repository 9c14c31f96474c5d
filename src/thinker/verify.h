// The verifier of the thinker's answer: a point stays only when its ids exist, its quote is
// really in the cited evidence and every mantra in it is word for word from the engine; an
// optional judge then trims or drops claims the cited evidence does not support. What fails is
// dropped, never repaired by guessing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/regex.h"
#include "thinker/index.h"

namespace thinker {

// The judge's system message.
extern const std::string JUDGE_RULES;

// A mantra that ends in a closing word, and the fallback form without one: "om" and the next
// two to four words.
extern const core::Regex MANTRA_CLOSED;
extern const core::Regex MANTRA_OPEN;

// Lower-cased; everything but a-z, 0-9, Devanagari and white space becomes a blank; runs of
// white space become one blank; trimmed.
std::string _norm(std::string_view text);

// Whether a normalised quote fits a normalised source: a short source (12 words or fewer) needs
// 60% of the quote's words and every number in it; a longer one needs three words over two
// characters and either the whole quote or 85% of those words.
bool _quote_ok(std::string_view quote, std::string_view source);

// The mantras of a normalised text.
std::vector<std::string> mantras(std::string_view text);
// Every mantra of a normalised text occurs in the normalised source.
bool mantra_ok(std::string_view text, std::string_view source);

// Takes the judge's chat messages, returns its reply text.
using JudgeFn = std::function<std::string(const Json& messages)>;

struct Verified {
    std::vector<Json> kept;     // in order, ids reduced to those that exist
    std::vector<Json> dropped;  // each with its why
};

// Checks the model's points against the index's id map; with judge_fn, the kept ones are then
// judged. Throws core::AIError when the judge's reply is JSON but not an object, and whatever
// judge_fn throws.
Verified verify(const std::vector<Json>& points, const ById& by_id, const JudgeFn& judge_fn = {});

}  // namespace thinker
