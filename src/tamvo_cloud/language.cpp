/*
 * Saves the reply language in this PC's settings and then, when signed in, copies it to the
 * account. The set_language tool and lang_sync both go through set_lang, so a name from the model
 * and a value from the account are recognised the same way. lang_sync fills only an empty setting,
 * so a choice already made here wins over the account's.
 */
#include "tamvo_cloud/language.h"

#include "brain/config.h"
#include "brain/events.h"
#include "core/text.h"
#include "tamvo_cloud/integration.h"
#include "tamvo_lang/lang.h"

namespace tamvo_cloud {

using core::Json;

std::string set_lang(std::string_view text, bool push) {
    const std::string code = tamvo_lang::norm(text);
    const tamvo_lang::Language* lang = tamvo_lang::BY(code);
    // Text that names no language gives an empty code, which BY does not find, so nothing is
    // saved, sent or announced.
    if (!lang) return {};
    // Written before the account is contacted, so a failed request still leaves the new choice in
    // the settings.
    brain::CFG.set("lang", code);
    brain::save_cfg();
    if (const auto c = client(); c->logged_in()) {
        try {
            c->api("PUT", "/api/prefs", Json{{"lang", code}}, std::nullopt, 15);
        } catch (const std::exception& e) {
            // The account's copy is best effort; the choice on this PC stands.
            brain::log("lang_sync_error",
                       Json{{"step", "save"}, {"error", core::cut(e.what(), 200)}});
        }
    }
    if (push)
        brain::push("lang", "Tamvo will now reply in " + std::string(lang->name),
                    Json{{"code", lang->code},
                         {"name", lang->name},
                         {"native", lang->native},
                         {"stt", lang->stt},
                         {"locale", lang->locale}});
    return code;
}

void lang_sync() {
    const auto c = client();
    if (!brain::CFG.str("lang").empty() || !c->logged_in()) return;
    try {
        const Json prefs = c->api("GET", "/api/prefs", nullptr, std::nullopt, 15);
        // A recognised value is also sent back to the account and announced to the HUD, since push
        // defaults to true.
        if (const std::string lang = core::str_or(prefs, "lang"); !lang.empty()) set_lang(lang);
    } catch (const std::exception& e) {
        brain::log("lang_sync_error", Json{{"step", "read"}, {"error", core::cut(e.what(), 200)}});
    }
}

std::string tool_set_language(const Json& args) {
    const std::string code = set_lang(core::str_or(args, "language"));
    if (code.empty()) {
        std::vector<std::string> names;
        for (const auto& l : tamvo_lang::LANGS) names.emplace_back(l.name);
        return "That language is not in the list yet. Available: " + core::join(names, ", ") +
               ". Ask him to choose one of these.";
    }
    // BY cannot give null here: set_lang returns a code only after finding it in the table.
    const std::string name(tamvo_lang::BY(code)->name);
    return "Saved: " + name + ". From now on speak and write ONLY in " + name +
           (code == "hinglish" ? " (Roman letters)" : "") +
           ", whatever language he speaks in. Confirm in one short line in " + name +
           " and continue.";
}

}  // namespace tamvo_cloud
