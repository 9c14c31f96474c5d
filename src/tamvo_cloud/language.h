// The user's reply language: saved in the settings and mirrored to his account.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace tamvo_cloud {

// Saves the language that text names; the code, or empty text when it names none. push: tell
// the HUD with a `lang` event (not for a choice made on the HUD itself).
std::string set_lang(std::string_view text, bool push = true);
// Takes the account's language when none is chosen on this PC.
void lang_sync();
// The set_language tool.
std::string tool_set_language(const core::Json& args);

}  // namespace tamvo_cloud
