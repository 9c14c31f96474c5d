// Who a spoken name or relation means. Tuned for names misheard by speech recognition: doubled
// vowels and a final "a" do not count, the first name weighs more than the surname, and a tie or
// a weak match gives nobody, so that Tamvo asks instead of answering about the wrong person.
#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "brain/events.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/regex.h"
#include "core/text.h"
#include "family/family.h"
#include "family/text.h"
#include "tamvo_cloud/integration.h"

namespace family {

namespace {

constexpr std::array<std::string_view, 3> SELF_REL = {"self", "me", "khud"};
constexpr std::array<std::string_view, 4> SPOUSE_REL = {"wife", "husband", "patni", "pati"};

// Spoken Hindi relation → the relation as saved.
const std::map<std::string, std::string, std::less<>> HINDI_REL = {
    {"beti", "daughter"}, {"bitiya", "daughter"}, {"beta", "son"},    {"patni", "wife"},
    {"biwi", "wife"},     {"pati", "husband"},    {"maa", "mother"},  {"mummy", "mother"},
    {"mata", "mother"},   {"papa", "father"},     {"pita", "father"}, {"pitaji", "father"}};

// "mera", "my", "hum", "our"... mean himself (with his own), never the person on screen.
const core::Regex FIRST_PERSON(
    R"(\b(?:mera|meri|mere|mujhe|main|my|me|mine|apna|apni|hum|hamara|hamari|hamare|humara|)"
    R"(humari|we|our|us)\b)",
    {.caseless = true});

// How long the person on screen stands for a question that names nobody.
constexpr double VIEW_S = 600;

// A spoken word fits a name word by similarity, or as its beginning (three letters or more).
bool fits(std::string_view q, std::string_view p, double r) {
    return r >= 0.8 || (q.size() >= 3 && p.starts_with(q));
}

std::string relation_of(const Member& member) {
    return core::lower(member.relation);
}

// A text field of a member entry: none when absent or null.
std::optional<std::string> text_field(const Json& entry, long long id, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw core::CloudError(
            "family member " + std::to_string(id) + ": \"" + key + "\" is not text", 502);
    return it->get<std::string>();
}

// The leftmost longest common block of a[alo, ahi) and b[blo, bhi): (i, j, size). run holds
// one row of common-run lengths, |b| + 1 entries.
std::array<size_t, 3> longest_block(std::string_view a, size_t alo, size_t ahi, std::string_view b,
                                    size_t blo, size_t bhi, size_t* run) {
    std::array<size_t, 3> best{alo, blo, 0};
    std::fill(run, run + (bhi - blo + 1), 0);
    for (size_t i = alo; i < ahi; ++i) {
        // Right to left, so run[c] still holds the previous row's run ending at b[blo + c - 1].
        for (size_t j = bhi; j-- > blo;) {
            const size_t c = j - blo + 1;
            run[c] = a[i] == b[j] ? run[c - 1] + 1 : 0;
        }
        // Strictly longer only: among equal blocks the one ending first in a, then in b.
        for (size_t j = blo; j < bhi; ++j)
            if (const size_t k = run[j - blo + 1]; k > best[2]) best = {i + 1 - k, j + 1 - k, k};
    }
    return best;
}

size_t matched(std::string_view a, size_t alo, size_t ahi, std::string_view b, size_t blo,
               size_t bhi, size_t* run) {
    if (alo >= ahi || blo >= bhi) return 0;
    const auto [i, j, k] = longest_block(a, alo, ahi, b, blo, bhi, run);
    if (k == 0) return 0;
    return k + matched(a, alo, i, b, blo, j, run) + matched(a, i + k, ahi, b, j + k, bhi, run);
}

}  // namespace

bool is_self(std::string_view relation) {
    return std::find(SELF_REL.begin(), SELF_REL.end(), relation) != SELF_REL.end();
}

bool is_spouse(std::string_view relation) {
    return std::find(SPOUSE_REL.begin(), SPOUSE_REL.end(), relation) != SPOUSE_REL.end();
}

Member Member::from_json(const Json& entry) {
    if (!entry.is_object()) throw core::CloudError("a family member is not an object", 502);
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_number_integer())
        throw core::CloudError("a family member has no whole-number \"id\"", 502);
    Member m;
    m.id = id->get<long long>();
    m.name = text_field(entry, m.id, "name").value_or("");
    m.relation = text_field(entry, m.id, "relation").value_or("");
    m.dob = text_field(entry, m.id, "dob");
    m.birth_time = text_field(entry, m.id, "birth_time").value_or("");
    m.birth_place = text_field(entry, m.id, "birth_place").value_or("");
    m.data_status = text_field(entry, m.id, "data_status");
    m.data_version = entry.value("data_version", Json());
    return m;
}

Members _members() {
    const auto client = tamvo_cloud::client();
    if (!client->logged_in()) return {};
    const Json listed = client->family();
    Members members;
    if (!listed.is_array()) return members;
    for (const Json& entry : listed) {
        try {
            members.push_back(Member::from_json(entry));
        } catch (const core::CloudError& e) {
            // One broken entry must not hide the rest of the family.
            brain::log("family_member_skipped", Json{{"error", e.what()}});
        }
    }
    return members;
}

std::string _norm_name(std::string_view text) {
    std::string kept;
    for (const char c : text) {
        const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        if (l >= 'a' && l <= 'z')
            kept += l;
        else if (l == ' ' || l == '\t' || l == '\n' || l == '\r' || l == '\f' || l == '\v')
            kept += ' ';
    }
    std::string collapsed;
    for (const char c : kept) {
        const bool vowel = c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
        if (vowel && !collapsed.empty() && collapsed.back() == c) continue;
        collapsed += c;
    }
    std::string out;
    for (std::string_view word : core::blank_words(collapsed)) {
        std::string_view stripped = word;
        while (!stripped.empty() && stripped.back() == 'a') stripped.remove_suffix(1);
        if (!out.empty()) out += ' ';
        out += stripped.empty() ? word : stripped;
    }
    return out;
}

double ratio(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    // Names fit the stack; a longer text gets a row of its own.
    std::array<size_t, 64> small;
    std::vector<size_t> large;
    size_t* run = small.data();
    if (b.size() + 1 > small.size()) {
        large.resize(b.size() + 1);
        run = large.data();
    }
    return 2.0 * static_cast<double>(matched(a, 0, a.size(), b, 0, b.size(), run)) /
           static_cast<double>(a.size() + b.size());
}

namespace {

// A spoken word prepared once for scoring against every member.
struct Spoken {
    std::string norm;                     // _norm_name of the word
    std::vector<std::string_view> words;  // of norm
    std::string letters;                  // lower-case a-z only, for the relation tables
    explicit Spoken(std::string_view word)
        : norm(_norm_name(word)), words(core::blank_words(norm)) {
        for (const char c : word) {
            const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            if (l >= 'a' && l <= 'z') letters += l;
        }
    }
};

double score(const Spoken& spoken, const Member& member) {
    if (spoken.norm.empty()) return 0;
    const std::string relation = relation_of(member);
    if (!relation.empty()) {
        const auto hindi = HINDI_REL.find(spoken.letters);
        if (relation == spoken.letters || (hindi != HINDI_REL.end() && hindi->second == relation))
            return 5.0;
    }

    const std::string name = _norm_name(member.name);
    const auto names = core::blank_words(name);
    if (names.empty()) return 0;
    if (spoken.norm == name) return 4.0;

    double total = 0;
    for (std::string_view q : spoken.words) {
        double best = 0;
        for (size_t k = 0; k < names.size(); ++k) {
            const double r = ratio(q, names[k]);
            if (fits(q, names[k], r))
                best = std::max(best, std::max(r, 0.8) * (k == 0 ? 1.0 : 0.45));
        }
        total += best;
    }
    // Only the surname matched: "sharma ji" is not Ravi.
    const std::string_view first = spoken.words[0];
    if (spoken.words.size() > 1 && !fits(first, names[0], ratio(first, names[0]))) total /= 2;
    return total;
}

}  // namespace

double _score(std::string_view word, const Member& member) {
    return score(Spoken(word), member);
}

std::optional<Member> _best(std::string_view word, const Members& members) {
    if (members.empty()) return std::nullopt;
    const Spoken spoken(word);
    std::vector<std::pair<double, const Member*>> scored;
    for (const Member& m : members) scored.emplace_back(score(spoken, m), &m);
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (scored[0].first < 0.4) return std::nullopt;
    if (scored.size() >= 2 && scored[0].first - scored[1].first < 0.000001) return std::nullopt;
    return *scored[0].second;
}

std::optional<Member> _named_in(std::string_view text, const Members& members) {
    const std::string norm = _norm_name(text);
    std::vector<std::string_view> words;
    for (std::string_view w : core::blank_words(norm))
        if (w.size() >= 4) words.push_back(w);

    const Member* winner = nullptr;
    double best = 0;
    for (const Member& m : members) {
        const std::string name = _norm_name(m.name);
        const auto names = core::blank_words(name);
        if (names.empty()) continue;
        double first = 0, sur = 0;
        for (std::string_view w : words) {
            first = std::max(first, ratio(w, names[0]));
            for (size_t k = 1; k < names.size(); ++k) sur = std::max(sur, ratio(w, names[k]));
        }
        if (first < 0.85) continue;
        const double value = first + (sur >= 0.85 ? 0.5 : 0);
        if (!winner || value > best) {
            winner = &m;
            best = value;
        }
    }
    if (!winner) return std::nullopt;
    return *winner;
}

std::pair<std::optional<Member>, Members> _pick(std::string_view member,
                                                std::string_view question) {
    Members members = _members();
    if (members.empty()) return {std::nullopt, {}};
    if (!core::trim_view(member).empty()) return {_best(member, members), std::move(members)};
    if (auto named = _named_in(question, members)) return {std::move(named), std::move(members)};

    const auto view = viewing();
    if (!core::trim_view(question).empty() && view && clock_now() - view->at < VIEW_S &&
        !FIRST_PERSON.search(question)) {
        for (const Member& m : members)
            if (m.id == view->member_id) return {m, members};
    }
    for (const Member& m : members)
        if (is_self(relation_of(m))) return {m, members};
    return {members[0], members};
}

}  // namespace family
