// The seventeen languages Tamvo speaks, their scripts, and the language rule of the system
// prompt. Constant tables and pure functions only: safe to call from any thread.
#pragma once

#include <array>
#include <concepts>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tamvo_lang {

struct Language {
    std::string_view code;    // the value of the configuration key `lang`
    std::string_view name;    // English name, used in prompts, tool texts and events
    std::string_view native;  // own name in own script
    std::string_view stt;     // speech-to-text hint; empty: no hint is sent
    std::string_view locale;  // HUD speech input and output
    std::string_view script;  // `latin` or a key of SCRIPTS
};

// In the order of every list shown to the user or the model.
extern const std::array<Language, 17> LANGS;

// The language of a code; nullptr when the code is not in the table.
const Language* BY(std::string_view code);

struct CodeRange {
    char32_t first;
    char32_t last;
    constexpr bool contains(char32_t cp) const { return cp >= first && cp <= last; }
};

// Code-point ranges of a script key; empty for `latin` and unknown keys.
std::span<const CodeRange> SCRIPTS(std::string_view script);
// The script's name as written in texts; empty for `latin` and unknown keys.
std::string_view SCRIPT_NAME(std::string_view script);
// A character of any Indian script, Perso-Arabic included.
bool ANY_INDIC(char32_t cp);

// Recognises a language name (English, Roman Hindi, Hindi or the language's own script) or a
// code in free text; the code, or empty text.
std::string norm(std::string_view text);
// Any value: null reads as empty text, a string as itself, anything else (numbers) as its text.
// A template so that plain strings bind to the overload above instead of converting to Json.
template <std::same_as<core::Json> J>
std::string norm(const J& x) {
    if (x.is_null()) return {};
    if (x.is_string()) return norm(std::string_view(x.template get_ref<const std::string&>()));
    return norm(std::string_view(core::dump(x)));
}

// True when the text holds an Indian-script character that language `code` should not show.
// Not strict is for the user's own words: only Perso-Arabic letters count there, because
// speech-to-text sometimes returns Hindi in Urdu letters.
bool wrong_script(std::string_view text, std::string_view code, bool strict = true);

// The instruction for rewriting a text into the script of a non-Latin language; empty for a
// Latin-script language.
std::string script_instruction(std::string_view code);

// The language rule of the system prompt, ending in a line break. Without a chosen language
// (empty or unknown code) it asks the user to choose one.
std::string rule(std::string_view code);

// Description of the `set_language` tool.
std::string tool_desc();

// [{code, name, native, locale}] in table order, for the HUD.
core::Json public_list();

}  // namespace tamvo_lang
