// Puts every text the user sees, hears or that enters the history into the right script for
// the chosen language, asking the model for a rewrite only when a wrong-script character is
// really there.
#pragma once

#include <string>
#include <string_view>

namespace brain {

// who: "you" for the user's own words (transcripts), anything else for Tamvo's words.
// Never fails: on any problem the text comes back unchanged.
std::string romanize(std::string_view text, std::string_view who = "tamvo");

}  // namespace brain
