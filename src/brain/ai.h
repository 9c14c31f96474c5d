// The client of the OpenAI-style AI service: chat completions with tools, speech-to-text and
// text-to-speech. Every failure leaves as core::AIError with a text fit to show or speak.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace brain {

using core::AIError;
using core::Json;

// The speaking style sent with every speech request.
extern const std::string TTS_STYLE;

// The AI credential lives here, in memory only: the account's gateway sets it while it is on and
// empties it when it goes off. It is never a setting and never written to a file.
void set_ai_key(std::string_view key);
// An AI key is in effect.
bool has_ai_key();

// The first choice's message: {role, content, tool_calls?}. tools: an array of definitions,
// or null for none.
Json chat(const Json& messages, const Json& tools = nullptr, int max_tokens = 900);
// The transcript, trimmed and in the right script for the chosen language.
std::string transcribe(std::string_view audio, std::string_view mime = "audio/webm");
// MP3 bytes of the text's first 1500 characters.
std::string tts(std::string_view text);

// One completion of a reasoning step (the thinker's answer, the judge's look) under the AI base
// with the settings' model: no tools, no retry, 120 s at most. The usage report is stored locally
// and metered under `kind` ("thinker" or "judge"). Throws AIError for every failure; an answer
// without a choice has empty content.
struct Completion {
    std::string content;
    Json usage;
};
Completion reason(const Json& messages, std::string_view kind, int max_tokens,
                  std::string_view effort);

// The user's text for a failed AI answer: the service's own message when it gives one, else a
// text by status.
std::string ai_error_text(int code, std::string_view body);

// The answer of mock mode (DOVREL_MOCK=1).
Json _mock(const Json& messages, const Json& tools);

// Where each AI answer's usage report goes besides the local cost record: the account's
// metering, registered by the account integration. kind: chat, realtime, judge or thinker.
using UsageMeter =
    std::function<void(std::string_view kind, std::string_view model, const Json& usage)>;
void set_usage_meter(UsageMeter meter);
// Hands one usage report to the registered meter; never throws.
void meter_usage(std::string_view kind, std::string_view model, const Json& usage);

// Forgets the once-per-process fallbacks and the meter (a fresh world in tests).
void reset_ai();

}  // namespace brain
