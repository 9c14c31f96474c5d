// The module's start and the helpers its files share.
#include "family/family.h"

#include <atomic>

#include "brain/conversation.h"
#include "brain/events.h"
#include "brain/profile.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/text.h"
#include "family/text.h"
#include "tamvo_cloud/integration.h"

namespace family {

// Decides by type: null, false, zero and empty strings, lists or objects are false. A string is
// judged by its length alone, so "0" and "false" are true.
bool truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

// Strings come out without quotes, null as "None" and booleans as "True" or "False"; other values
// are written as JSON.
std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return core::dump(value);
}

// A missing key and a record that is not an object read "None", the same as a stored null, so
// prompt lines can be put together without checking each field.
std::string text_of(const Json& record, std::string_view key) {
    if (!record.is_object()) return "None";
    const auto it = record.find(key);
    return it == record.end() ? "None" : text_of(*it);
}

std::string list_text(const Json& record, std::string_view key, std::string_view sep) {
    std::string out;
    for (const Json& item : core::get_arr(record, key))
        out += (out.empty() ? "" : std::string(sep)) + text_of(item);
    return out;
}

std::string no_match(std::string_view asked, const Members& members) {
    std::vector<std::string> names;
    for (const Member& m : members) names.push_back(m.name);
    return "No saved family member matches \"" + std::string(asked) +
           "\". Saved: " + core::join(names, ", ") + ". Ask him which one he means.";
}

namespace {
// A null pointer means the real clock. Atomic, because the clock may be read on one thread while
// another sets it.
std::atomic<double (*)()> CLOCK{nullptr};
// Raised on each account change. Work that fetches first and stores later compares two readings;
// the number itself has no other meaning.
std::atomic<unsigned long long> ACCOUNT{0};

// The account changed: nobody is on screen, and no chart, job, couple reading or family block of
// the one before is kept.
void forget_account() {
    // Must come before the resets. Work still under way then either sees the new number and drops
    // its result, or has stored it already and has it cleared below.
    ++ACCOUNT;
    reset_cards();
    forget_jobs();
    reset_context();
}
}  // namespace

unsigned long long account_epoch() {
    return ACCOUNT.load();
}

void set_clock(double (*now)()) {
    CLOCK = now;
}

double clock_now() {
    const auto now = CLOCK.load();
    return now ? now() : core::now();
}

// Goes through clock_now(), so a clock given to set_clock() moves the date too. iso() in the
// family block depends on this exact format.
std::string today_iso() {
    return core::local_time("%Y-%m-%d", clock_now());
}

std::string today_words() {
    return core::local_time("%d %B %Y", clock_now());
}

void init_family() {
    set_clock(nullptr);
    reset_questions();
    reset_cards();
    reset_context();
    using brain::bind_tool;
    bind_tool("family_list", [](const Json&) { return tool_family_list(); });
    bind_tool("family_add", tool_family_add);
    bind_tool("family_card", tool_family_card);
    bind_tool("family_ask", tool_family_ask);
    bind_tool("my_day", tool_my_day);
    bind_tool("family_couple", tool_family_couple);
    brain::set_family_context([] { return family_context(); });
    // The new profile's path is not needed: any change of profile drops what was kept for the
    // account before.
    brain::on_profile_change([](const std::filesystem::path&) { forget_account(); });
    // The events' fresh world (init_core) dropped the hooks of the one before.
    brain::add_hook(_chart_notice);
}

}  // namespace family
