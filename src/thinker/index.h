// The evidence index of one family member: the ZARN engine's own texts, searchable without any
// model call by rare-word overlap, a Hinglish synonym table, question topics that pull whole
// groups of items by id, the dasha calendar ordered around today, and items that always go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/regex.h"

namespace thinker {

using core::Json;

// One evidence item. Absent, empty and wrongly typed engine fields all read as empty text.
struct Item {
    std::string id;       // dotted path, e.g. fp.axis.1_9 or timeline.ad.SAT[0]
    std::string section;  // indexed with id and text
    std::string text;     // English; quoted by the model and checked by the verifier
    std::string ctx;      // planet, period, verdict: shown to the models, never indexed
    std::string hi;       // the same content in Hindi; a valid quote source
    std::string from;     // ISO dates of calendar items, compared as text
    std::string to;
};

// The items of an engine evidence list; entries that are not objects are skipped.
std::vector<Item> items(const Json& list);

// The lower-case form of an ASCII letter or digit; 0 for every other byte. Tokens and
// normalised quotes are made of these.
inline constexpr std::array<char, 256> TOKEN_CHAR = [] {
    std::array<char, 256> table{};
    for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = c;
    for (char c = 'A'; c <= 'Z'; ++c)
        table[static_cast<unsigned char>(c)] = static_cast<char>(c + 32);
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = c;
    return table;
}();
inline char token_char(char c) {
    return TOKEN_CHAR[static_cast<unsigned char>(c)];
}

// Lower-cased runs of a-z and 0-9; a token over four characters ending in "s" but not "ss"
// drops that "s". Repeats kept.
std::vector<std::string> toks(std::string_view text);

// Question word → engine words it adds (used as they stand: a word the tokeniser never
// produces simply never matches).
extern const std::map<std::string, std::vector<std::string>, std::less<>> SYN;

struct Topic {
    core::Regex pattern;
    std::vector<std::string> prefixes;
};
// Checked in order against the lower-cased question padded with one blank at each end.
extern const std::vector<Topic> TOPICS;

// Items that go with every question, when the member has them.
extern const std::vector<std::string> ALWAYS;

// A ZARN axis line: label, element a and its percentage, element b and its percentage, gap,
// dominant side.
extern const core::Regex AX;

// Every prefix of every topic whose pattern the question holds, in table order (repeats kept).
std::vector<std::string> topic_prefixes(std::string_view question);

// Whether an id falls under a topic prefix: the prefix itself, or the prefix followed by "." or
// "["; a "card." prefix takes any id that begins with it.
bool belongs(std::string_view id, std::string_view prefix);

// A copy of the items in which each element reading on the weaker side of a ZARN axis says
// that its traits are suppressed (the founder's axis rule, applied here rather than left to
// the model).
std::vector<Item> axis_suppress(const std::vector<Item>& items);

// Keys are the items' own ids: valid as long as the index.
using ById = std::unordered_map<std::string_view, const Item*>;

// Built once per member and data version, then only read: safe on many threads at once.
// Moving keeps every Item address (and so by_id and retrieve results) valid; copying would not.
class Index {
  public:
    // card: the chart card's evidence list (empty when the member has no card).
    explicit Index(std::vector<Item> evidence, const std::vector<Item>& card = {});
    Index(Index&&) = default;
    Index& operator=(Index&&) = default;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // The card's items after the axis rewrite, in card order.
    std::span<const Item> card() const { return {ev_.data(), card_count_}; }
    // The card items, then each evidence item whose id no card item has, in list order.
    const std::vector<Item>& ev() const { return ev_; }
    // id → item over ev (a later item with the same id wins).
    const ById& by_id() const { return by_id_; }
    // ln(1 + n / c) of a token held by c of the n items; nullopt for a token no item holds.
    std::optional<double> idf(std::string_view token) const;

    // The distinct items for a question, in order: the best k by score, topic groups, the
    // mobile and vehicle lines, every card item, the ALWAYS items. today: YYYY-MM-DD, decides
    // which calendar windows are over (empty: the local date).
    std::vector<const Item*> retrieve(std::string_view question, size_t k = 36,
                                      std::string_view today = {}) const;

  private:
    struct TokenHash {
        using is_transparent = void;
        // FNV-1a: tokens are short, and building the index hashes every one of them.
        size_t operator()(std::string_view s) const {
            uint64_t h = 14695981039346656037ull;
            for (const unsigned char c : s) h = (h ^ c) * 1099511628211ull;
            return static_cast<size_t>(h);
        }
    };
    using Vocab = std::unordered_map<std::string, uint32_t, TokenHash, std::equal_to<>>;

    // The items of a topic prefix, in ev order.
    std::vector<uint32_t> hits(std::string_view prefix) const;

    std::vector<Item> ev_;
    size_t card_count_ = 0;
    ById by_id_;
    Vocab vocab_;                               // token → its number
    std::vector<double> idf_;                   // by token number
    std::vector<std::vector<uint32_t>> posts_;  // by token number: the items holding it
    std::vector<std::pair<std::string_view, uint32_t>> sorted_ids_;  // (id, item), by id
    std::vector<char> mentions_mobile_;  // text names "mobile" or "vehicle", any case
};

}  // namespace thinker
