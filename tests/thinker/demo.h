// The simulator's sample family as the account serves it: each member's data parts with a card
// (fp.* with three axis lines, card.*, alerts) and evidence (dasha calendar across past and
// future dates, planet readings, month guides).
#pragma once

#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "thinker/index.h"

namespace tamvo_test {

// members[i].parts of the sample account; an empty record when it cannot be read.
inline core::Json demo_parts(size_t member) {
    const auto text = core::read_file(TAMVO_DEMO_ACCOUNT);
    const auto account = text ? core::parse_object(*text) : std::nullopt;
    if (!account) return core::Json::object();
    const core::Json& members = core::get_arr(*account, "members");
    if (member >= members.size()) return core::Json::object();
    return core::get_obj(members[member], "parts");
}

inline thinker::Index demo_index(size_t member) {
    const core::Json parts = demo_parts(member);
    return thinker::Index(thinker::items(core::get_arr(parts, "evidence")),
                          thinker::items(core::get_arr(core::get_obj(parts, "card"), "evidence")));
}

inline std::vector<std::string> ids_of(const std::vector<const thinker::Item*>& items) {
    std::vector<std::string> out;
    for (const thinker::Item* item : items) out.push_back(item->id);
    return out;
}

}  // namespace tamvo_test
