/*
 * Sorts model-written points into kept and dropped by testing each against the evidence items it
 * cites. A point's ids are looked up first, then its quote and its mantras are compared with those
 * items' texts. Both sides of a comparison pass through _norm beforehand, because the matching is
 * plain substring and word equality. Survivors can then go to a judge as numbered claims, and its
 * verdicts find their way back by that number. This relies on the kept points and their cited
 * items staying in step, index for index.
 */
#include "thinker/verify.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "core/text.h"
#include "thinker/think.h"

namespace thinker {

// The keys in the closing JSON shape are the ones verify reads back: verdicts, n, ok, why and
// fixed. Renaming one here means renaming it there.
const std::string JUDGE_RULES =
    "You check an astrology assistant (Zarnvid) for INVENTED facts. For each numbered claim you "
    "get the claim and the full text (with ctx) of the evidence it cites.\n"
    "A claim FAILS only if it states a fact that is not in the cited evidence or contradicts it: "
    "a planet, dasha/period, date, house, number, life effect, remedy, mantra, gemstone, ritual "
    "or name.\n"
    "These are FINE and must pass: Hinglish translation; paraphrase with the same meaning (e.g. "
    "\"challenging\" for Marak/Ashubh, \"rahat\" for a good period); connecting words (isliye, "
    "lekin, saath hi); summarising or combining the cited pieces; advice that the evidence "
    "itself gives.\n"
    "If a claim fails, give \"fixed\": the same sentence with ONLY the unsupported part removed "
    "(keep everything supported; empty if nothing is left).\n"
    "Return ONLY JSON: {\"verdicts\":[{\"n\":1,\"ok\":true,\"why\":\"\",\"fixed\":\"\"}]}";

// Expects normalised text, lower case with single blanks. The lazy repeat stops at the first
// closing word that has at least one word between it and "om": "om gam ganapataye namah" matches
// whole.
const core::Regex MANTRA_CLOSED(
    R"(\bom(?: [a-z]+){1,8}? (?:namah|namaha|namo|swaha|svaha|phat)\b)");
// "om namah shivaya" needs this form, since no closing word follows a middle word. The repeat is
// greedy, so up to four following words are taken, whatever they are.
const core::Regex MANTRA_OPEN(R"(\bom(?: [a-z]+){2,4})");

namespace {

// The number of words, counting no further than limit.
size_t count_words(std::string_view s, size_t limit) {
    // A word is counted where a non-blank follows a blank or the start. Stopping at limit spares
    // scanning a long source to its end.
    size_t count = 0;
    for (size_t i = 0; i < s.size() && count < limit; ++i)
        if (s[i] != ' ' && (i == 0 || s[i - 1] == ' ')) ++count;
    return count;
}

// ASCII digits and the Devanagari digits U+0966..U+096F only.
bool is_number(std::string_view w) {
    for (size_t i = 0; i < w.size();) {
        // Both digit kinds may be mixed in one word, but any other character fails it: "2026" is a
        // number, "7th" is not.
        if (w[i] >= '0' && w[i] <= '9') {
            ++i;
        } else if (i + 2 < w.size() && w[i] == '\xE0' && w[i + 1] == '\xA5' &&
                   static_cast<unsigned char>(w[i + 2]) >= 0xA6 &&
                   static_cast<unsigned char>(w[i + 2]) <= 0xAF) {
            // These digits take three bytes in UTF-8, E0 A5 and then A6 to AF. The length test
            // above keeps a cut-off sequence from being read past the end.
            i += 3;
        } else {
            return false;
        }
    }
    return !w.empty();
}

// Normalised texts of the cited items, each made once per verify call.
class Normals {
  public:
    const std::string& text(const Item* item) { return get(item).first; }
    const std::string& hi(const Item* item) { return get(item).second; }

  private:
    const std::pair<std::string, std::string>& get(const Item* item) {
        // Keyed by address, so the items must outlive this object. An unordered_map keeps
        // references to its elements valid as it grows, so a returned text survives later
        // additions.
        auto found = made_.find(item);
        if (found == made_.end())
            found = made_.emplace(item, std::pair{_norm(item->text), _norm(item->hi)}).first;
        return found->second;
    }
    std::unordered_map<const Item*, std::pair<std::string, std::string>> made_;
};

std::string joined(const std::vector<const Item*>& items, Normals& normals, bool with_hi) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        const Item* item = items[i];
        // The blank keeps the last word of one text and the first of the next from fusing into
        // one.
        if (i > 0) out += ' ';
        out += normals.text(item);
        if (with_hi) {
            out += ' ';
            out += normals.hi(item);
        }
    }
    return out;
}

// A verdict's claim number; 2.0 counts as 2.
std::optional<long long> claim_number(const Json& verdict) {
    const auto field = verdict.find("n");
    if (field == verdict.end()) return std::nullopt;
    const Json& n = *field;
    if (n.is_number_integer()) return n.get<long long>();
    if (n.is_number_float()) {
        const double v = n.get<double>();
        // Below 9e15 a double still holds whole numbers exactly and the cast cannot overflow; a
        // value like 1.5 names no claim.
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15)
            return static_cast<long long>(v);
    }
    return std::nullopt;
}

}  // namespace

std::string _norm(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t end = 0;
    // A dropped character only sets this flag; the blank is written when the next kept character
    // arrives. Runs therefore shrink to one blank and none is left at either end: "Om,  Gam!"
    // gives "om gam".
    bool blank = false;
    auto keep = [&](char c) {
        if (blank && end > 0) out[end++] = ' ';
        blank = false;
        out[end++] = c;
    };
    // Pure ASCII text needs no decoding into code points, so it takes a shorter path with the same
    // rules.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        for (const char c : text) {
            if (const char l = token_char(c))
                keep(l);
            else
                blank = true;
        }
        out.resize(end);
        return out;
    }
    // Devanagari is kept as it is. The result is never longer than the text: every blank
    // stands for at least one dropped byte.
    for (const char32_t cp : core::code_points(text)) {
        if (cp >= 0x900 && cp <= 0x97F) {
            for (const char b : core::encode(cp)) keep(b);
            continue;
        }
        const char32_t l = core::lower(cp);
        // The range test must come before the narrowing cast: code point 0x142 would otherwise
        // shrink to 0x42 and pass as a letter.
        if (const char c = l < 0x80 ? token_char(static_cast<char>(l)) : '\0')
            keep(c);
        else
            blank = true;
    }
    out.resize(end);
    return out;
}

bool _quote_ok(std::string_view quote, std::string_view source) {
    const std::vector<std::string_view> words = core::blank_words(quote);
    // Counting up to 13 is enough to tell 12 words from more.
    if (count_words(source, 13) <= 12) {
        const std::vector<std::string_view> src = core::blank_words(source);
        if (words.empty()) return false;
        auto in_source = [&](std::string_view w) {
            return std::find(src.begin(), src.end(), w) != src.end();
        };
        const size_t hits = std::count_if(words.begin(), words.end(), in_source);
        // The 60% in whole numbers: of five words three must hit (30 against 30), of four also
        // three, as two give only 20 against 24.
        if (hits * 10 < words.size() * 6) return false;
        // Numbers are exempt from the 60% leniency: "saturn period ends 2027" fails against a
        // source that has the first three words but says 2026.
        return std::all_of(words.begin(), words.end(),
                           [&](std::string_view w) { return !is_number(w) || in_source(w); });
    }
    std::vector<std::string_view> long_words;
    for (const std::string_view w : words)
        if (core::length(w) > 2) long_words.push_back(w);
    if (long_words.size() < 3) return false;
    if (source.find(quote) != std::string_view::npos) return true;
    const std::vector<std::string_view> src = core::blank_words(source);
    const std::unordered_set<std::string_view> set(src.begin(), src.end());
    const size_t hits = std::count_if(long_words.begin(), long_words.end(),
                                      [&](std::string_view w) { return set.contains(w); });
    // With six long words all must hit, since 500 is below 510; with seven, six are enough, 600
    // against 595. Word order plays no part, and a repeated word counts each time.
    return hits * 100 >= long_words.size() * 85;
}

std::vector<std::string> mantras(std::string_view text) {
    std::vector<core::Match> found = MANTRA_CLOSED.find_all(text);
    // The open form is tried only when the whole text holds no closed one.
    if (found.empty()) found = MANTRA_OPEN.find_all(text);
    std::vector<std::string> out;
    for (const core::Match& m : found) out.push_back(m.group(0));
    return out;
}

bool mantra_ok(std::string_view text, std::string_view source) {
    const std::vector<std::string> found = mantras(text);
    // A text without mantras passes, as all_of is true for an empty list.
    return std::all_of(found.begin(), found.end(), [&](const std::string& m) {
        return source.find(m) != std::string_view::npos;
    });
}

Verified verify(const std::vector<Json>& points, const ById& by_id, const JudgeFn& judge_fn) {
    Verified out;
    std::vector<std::vector<const Item*>> cited;  // of each kept point
    Normals normals;
    for (const Json& given : points) {
        // Anything but an object is replaced by an empty one, so the assignments to its keys below
        // work and it can be dropped with a reason.
        Json point = given.is_object() ? given : Json::object();
        std::vector<const Item*> items;
        Json ids = Json::array();
        for (const Json& id : core::get_arr(point, "ids")) {
            // get_ref throws on a value that is not a string, so those are passed over first.
            if (!id.is_string()) continue;
            const auto found = by_id.find(id.get_ref<const std::string&>());
            if (found == by_id.end()) continue;
            ids.push_back(id);
            items.push_back(found->second);
        }
        point["ids"] = std::move(ids);

        std::string why;
        if (items.empty()) {
            why = "no valid evidence id";
        } else {
            const std::string quote = _norm(core::str_or(point, "quote"));
            const std::string source = joined(items, normals, true);
            // Each item is also tried alone because the length of the source picks the rule: a
            // short text cited beside a long one falls under the strict rule once joined, but
            // under the 60% rule by itself.
            const bool quoted = _quote_ok(quote, source) ||
                                std::any_of(items.begin(), items.end(), [&](const Item* item) {
                                    return _quote_ok(quote, normals.text(item));
                                });
            if (!quoted)
                why = "quote not found in cited evidence";
            else if (!mantra_ok(_norm(core::str_or(point, "say")), source))
                why = "mantra not word-for-word from engine";
        }
        if (why.empty()) {
            // The two lists must grow together: cited[i] is read later as the evidence of kept[i].
            out.kept.push_back(std::move(point));
            cited.push_back(std::move(items));
        } else {
            point["why"] = why;
            out.dropped.push_back(std::move(point));
        }
    }
    if (!judge_fn || out.kept.empty()) return out;

    Json claims = Json::array();
    for (size_t i = 0; i < out.kept.size(); ++i) {
        Json evidence = Json::array();
        for (const Item* item : cited[i])
            evidence.push_back({{"id", item->id}, {"ctx", item->ctx}, {"text", item->text}});
        // Claims are numbered from 1; the lookup of verdicts below uses the same i + 1.
        claims.push_back({{"n", i + 1},
                          {"claim", core::str_or(out.kept[i], "say")},
                          {"evidence", std::move(evidence)}});
    }
    const Json messages = Json::array({{{"role", "system"}, {"content", JUDGE_RULES}},
                                       {{"role", "user"}, {"content", core::dump(claims)}}});
    // A reply with no JSON in it parses to an empty object, which carries no verdicts, so every
    // kept point stays.
    const Json reply = _parse(judge_fn(messages));
    if (!reply.is_object()) throw core::AIError("The judge's answer was not a JSON object.");
    std::map<long long, const Json*> failed;
    for (const Json& verdict : core::get_arr(reply, "verdicts")) {
        if (core::get_bool(verdict, "ok") != false) continue;
        // If two failing verdicts name the same claim, the later one wins. A number that matches
        // no claim is never looked up.
        if (const auto n = claim_number(verdict)) failed[*n] = &verdict;
    }

    std::vector<Json> stayed;
    for (size_t i = 0; i < out.kept.size(); ++i) {
        Json& point = out.kept[i];
        const auto bad = failed.find(static_cast<long long>(i + 1));
        if (bad == failed.end()) {
            stayed.push_back(std::move(point));
            continue;
        }
        const std::string fixed = core::trim(core::str_or(*bad->second, "fixed"));
        const std::string why = core::str_or(*bad->second, "why");
        // A trimmed sentence replaces the claim only with four words or more, and its mantras must
        // occur in the items' text; unlike the first check, hi is not consulted here.
        if (core::split(fixed).size() >= 4 &&
            mantra_ok(_norm(fixed), joined(cited[i], normals, false))) {
            const std::string former = core::str_or(point, "say");
            point["say"] = fixed;
            point["fixed_from"] = former;
            point["why"] = "judge trimmed: " + why;
            stayed.push_back(std::move(point));
        } else {
            point["why"] = "judge: " + (why.empty() ? std::string("not supported") : why);
            out.dropped.push_back(std::move(point));
        }
    }
    // Points were moved out of the old list one by one, so it is replaced as a whole only after
    // the loop.
    out.kept = std::move(stayed);
    return out;
}

}  // namespace thinker
