// The live voice call: a short-lived client key for a fully configured realtime session (the
// HUD talks to the AI service directly with it), the price of each live answer, and the spoken
// lines kept in the shared history.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace brain {

// {value: the short-lived key, model: the model finally used, url: where the HUD opens the
// call}. device: "pc" or "phone".
// Throws core::AIError.
core::Json rt_session(std::string_view device);
// Records the cost of one live answer from its realtime usage object (null: nothing).
void rt_usage(const core::Json& usage);
// Stores the two lines of a live turn in the history; answers {you, tamvo} as stored.
core::Json rt_turn(std::string_view you, std::string_view tamvo);
// The transcription part of the session.
core::Json _rt_transcription();

}  // namespace brain
