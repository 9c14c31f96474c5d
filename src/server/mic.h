// The microphone arbiter: copies of the assistant on one PC agree through one shared file which
// of them may listen; a claim not renewed within 8 seconds expires by itself.
#pragma once

#include <string_view>

#include "core/json.h"

namespace server {

// action: peek, claim, beat, force or release (anything else: peek). local: the request came
// from this PC. Answers {ok, owner, me, busy}.
core::Json mic_arbiter(std::string_view action, bool local);

}  // namespace server
