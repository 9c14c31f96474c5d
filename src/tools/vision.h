// Answers about a picture: the whole PC screen (look_at_screen) or any JPEG a caller has, such
// as a photo of a browser tab (vision). The chat model reads the picture with a fixed
// instruction to answer from the picture only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tools {

// The model's answer about the JPEG (base64 text); core::AIError passes up.
std::string vision(std::string_view question, std::string_view jpeg_base64);

// Waits, captures the screen and asks vision. Never throws for a missing capture or a failed
// model call: each has its own answer text (and a `screen` log line). wait is the tool's raw
// argument.
std::string look_at_screen(std::string_view question, const core::Json& wait);

// The seconds look_at_screen waits for that argument: 0 to 15, 0 when null or empty text, and
// -1 (no wait at all) for a value that is not a number.
double screen_wait(const core::Json& wait);

// Replaces the screen capture (the path of a fresh JPEG, empty when none); null restores this
// PC's own. Tests hand in a picture where the host has no screen.
void set_screen_capture(std::function<std::string()> capture);

}  // namespace tools
