/*
 * Checks a text's characters against the configured language and asks the model for one rewrite
 * only when they do not fit, falling back to the original text if the rewrite is empty or fails
 * the same check.
 */
#include "brain/script.h"

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/events.h"
#include "core/text.h"
#include "tamvo_lang/lang.h"

namespace brain {
namespace {

bool any_indic(std::string_view text) {
    for (char32_t cp : core::code_points(text))
        if (tamvo_lang::ANY_INDIC(cp)) return true;
    return false;
}

// One rewrite request; the trimmed answer, or empty text on any failure.
std::string rewrite(std::string_view instruction, std::string_view text, int max_tokens) {
    try {
        const Json messages = Json::array({{{"role", "system"}, {"content", instruction}},
                                           {{"role", "user"}, {"content", text}}});
        return core::trim(core::str_or(chat(messages, nullptr, max_tokens), "content"));
    } catch (const std::exception& e) {
        // Empty text is the failure mark: romanize treats it as no answer and keeps the original.
        log("script_error", Json{{"error", core::cut(e.what(), 200)}});
        return {};
    }
}

}  // namespace

std::string romanize(std::string_view text, std::string_view who) {
    const std::string code = CFG.str("lang");
    const auto* lang = tamvo_lang::BY(code);
    if (lang && lang->script != "latin") {
        // One value judges both the input and the rewrite, so the answer meets the same rule that
        // the original broke.
        const bool strict = who != "you";
        if (text.empty() || MOCK || !tamvo_lang::wrong_script(text, code, strict))
            return std::string(text);
        const std::string out = rewrite(tamvo_lang::script_instruction(code), text, 500);
        if (!out.empty() && !tamvo_lang::wrong_script(out, code, strict)) return out;
        return std::string(text);
    }
    // Reached for languages written in Latin letters, and also for a code that BY does not know,
    // since lang is null then.
    if (text.empty() || MOCK || !any_indic(text)) return std::string(text);
    const std::string out = rewrite(
        "Rewrite the text in Hinglish using only Roman (English) letters. Keep English words and "
        "names as they are, keep the meaning and punctuation. Output only the rewritten text.",
        text, 400);
    if (!out.empty() && !any_indic(out)) return out;
    return std::string(text);
}

}  // namespace brain
