// Internal to the AI client and the live voice session: both talk to the same AI service with
// the same credential, headers and settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "tamvo_lang/lang.h"

namespace brain::ai_http {

extern const char* const NOT_CONNECTED;

// The credential, trimmed; empty when signed out.
std::string api_key();
// A POST under the AI base with the bearer credential; timeout in production seconds.
// Throws core::TransportError.
core::HttpResponse post(std::string_view path, std::string body, std::string content_type,
                        double timeout);
// The same POST with a multipart/form-data body of these parts.
core::HttpResponse post_form(std::string_view path, std::vector<core::FormPart> form,
                             double timeout);
// The answer body names the word, ASCII case ignored.
bool mentions(std::string_view body, std::string_view word);
// The setting's text, or the fallback when it is empty.
std::string setting_or(std::string_view key, std::string_view fallback);
// The chosen language, Hinglish when none is chosen.
const tamvo_lang::Language& chosen_or_hinglish();

}  // namespace brain::ai_http
