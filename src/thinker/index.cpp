/*
 * Builds a word index over evidence items and answers a question with an ordered list of distinct
 * items. The Index constructor rewrites the card items through axis_suppress, appends the evidence
 * behind them, numbers each token and records which items hold it. Index::retrieve cuts the
 * question into tokens the same way, adds synonyms, sums rarity weights per item, then appends
 * topic groups found by id prefix, mobile and vehicle lines, the card and the fixed ids. The
 * lookup tables hold views and pointers into the item vector, so that vector must not change once
 * the tables are filled.
 */
#include "thinker/index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "core/text.h"

namespace thinker {

namespace {

// Calls fn with each token of text, in order.
template <class Fn>
void each_token(std::string_view text, Fn&& fn) {
    // Declared outside the branch because text is rebound to it below and must stay valid for the
    // whole scan.
    std::string lowered;
    // Plain ASCII text skips the code point pass and is scanned in place, without a copy.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        // A few letters outside ASCII lower-case into it (U+0130 becomes i); the rest separate.
        for (const char32_t cp : core::code_points(text)) {
            // Each code point becomes exactly one byte, a token character or a blank, so a letter
            // outside ASCII splits a word: "café" leaves the token "caf".
            const char32_t l = core::lower(cp);
            lowered += l < 0x80 && token_char(static_cast<char>(l)) ? static_cast<char>(l) : ' ';
        }
        text = lowered;
    }
    // One buffer serves all tokens that need lower-casing, so the view given to fn is valid only
    // during that call. A callback that keeps the token must copy it.
    std::string scratch;
    const size_t n = text.size();
    size_t i = 0;
    while (true) {
        while (i < n && !token_char(text[i])) ++i;
        // Trailing separators end here, so fn never receives an empty token; empty text makes no
        // call at all.
        if (i == n) break;
        const size_t start = i;
        bool upper = false;
        // token_char gives the lower-case form, so a difference from the source byte can only mean
        // a capital letter.
        for (; i < n && token_char(text[i]); ++i) upper |= token_char(text[i]) != text[i];
        std::string_view token = text.substr(start, i - start);
        if (upper) {
            scratch.assign(token);
            for (char& c : scratch) c = token_char(c);
            token = scratch;
        }
        // Folds simple plurals so that question and evidence meet on one form: "planets" becomes
        // "planet", while "rows" is too short and "illness" ends in "ss". It runs after
        // lower-casing, so "PLANETS" ends up the same.
        if (token.size() > 4 && token.ends_with('s') && !token.ends_with("ss"))
            token.remove_suffix(1);
        fn(token);
    }
}

// The text holds "mobile" or "vehicle" in any ASCII letter case.
bool mentions_mobile(std::string_view text) {
    // Compares rest with the text from position i; a word cut off by the end of the text does not
    // match.
    auto at = [&](size_t i, std::string_view rest) {
        if (i + rest.size() > text.size()) return false;
        // Setting bit 0x20 turns "M" (0x4D) into "m" (0x6D) and leaves small letters alone. Since
        // rest holds only small letters, no other byte can pass as one of them.
        for (size_t j = 0; j < rest.size(); ++j)
            if ((text[i + j] | 0x20) != rest[j]) return false;
        return true;
    };
    // Looks at every position without word boundaries, so "vehicles" and "automobile" count too.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = static_cast<char>(text[i] | 0x20);
        if ((c == 'm' && at(i + 1, "obile")) || (c == 'v' && at(i + 1, "ehicle"))) return true;
    }
    return false;
}

// Empty text is refused, so compare_numbers is only reached with at least one digit on each side.
bool ascii_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares two runs of ASCII digits as numbers of any size.
int compare_numbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Without leading zeros the longer run is the larger number: "007" against "12" becomes "7"
    // against "12" and gives -1. Nothing is converted to an integer, so no length can overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // At equal length the text order of digits is also their numeric order.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The padded, lower-cased question that topic patterns are matched against.
std::string padded_question(std::string_view question) {
    // The blanks let a pattern that ends in a blank match the last word: "meri car" becomes " meri
    // car ", which holds "car ".
    return " " + core::lower(question) + " ";
}

Item item_of(const Json& j) {
    Item item;
    item.id = core::str_or(j, "id");
    item.section = core::str_or(j, "section");
    item.text = core::str_or(j, "text");
    item.ctx = core::str_or(j, "ctx");
    item.hi = core::str_or(j, "hi");
    item.from = core::str_or(j, "from");
    item.to = core::str_or(j, "to");
    return item;
}

// Pairs the code used inside ids with the English name a question word must equal. The views refer
// to string literals, so retrieve can keep the codes without copying them.
const std::vector<std::pair<std::string_view, std::string_view>> PLANET_CODES = {
    {"SUN", "sun"},   {"MON", "moon"},   {"MAR", "mars"}, {"MER", "mercury"}, {"JUP", "jupiter"},
    {"VEN", "venus"}, {"SAT", "saturn"}, {"RAH", "rahu"}, {"KET", "ketu"}};

// Whether the id, with "." and "[" read as blanks, holds the code of a planet the question
// names as a whole word.
bool names_planet(std::string_view id, const std::vector<std::string_view>& codes) {
    // "timeline.ad.SAT[0]" becomes "timeline ad SAT 0]", whose third word equals the code SAT.
    // Case counts, and an empty code list gives false for every id.
    std::string words(id);
    std::replace(words.begin(), words.end(), '.', ' ');
    std::replace(words.begin(), words.end(), '[', ' ');
    for (const std::string& word : core::split(words))
        if (std::find(codes.begin(), codes.end(), word) != codes.end()) return true;
    return false;
}

// Looked up as plain substrings of the padded question. The blank in "car " keeps "career" from
// matching, and "frequen" covers both "frequent" and "frequency".
const char* const MOBILE_WORDS[] = {"mobile", "phone", "vehicle", "gaadi",
                                    "car ",   "bike",  "frequen"};

}  // namespace

// Anything but an array gives an empty list. List order is kept, and it later decides item numbers
// and how equal scores are ordered.
std::vector<Item> items(const Json& list) {
    std::vector<Item> out;
    if (!list.is_array()) return out;
    out.reserve(list.size());
    for (const Json& entry : list)
        if (entry.is_object()) out.push_back(item_of(entry));
    return out;
}

// The tokens are copied because each_token may reuse the memory behind a view for the next one.
std::vector<std::string> toks(std::string_view text) {
    std::vector<std::string> out;
    each_token(text, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

// Keys are compared with finished tokens, so a new key must be written as the tokeniser leaves it:
// lower-case and without a trimmed plural "s". Expansion goes one level only: "kaam" adds "career"
// and "work", but not the further words listed under "career".
const std::map<std::string, std::vector<std::string>, std::less<>> SYN = {
    {"career", {"career", "profession", "job", "work", "business", "destiny_path"}},
    {"naukri", {"career", "job"}},
    {"job", {"career", "job"}},
    {"kaam", {"career", "work"}},
    {"business", {"career", "business"}},
    {"paisa", {"financial", "money", "wealth", "income"}},
    {"dhan", {"financial", "wealth", "money"}},
    {"money", {"financial", "money"}},
    {"finance", {"financial"}},
    {"aay", {"income", "financial"}},
    {"shaadi", {"marriage", "relationship", "spouse", "7th"}},
    {"vivah", {"marriage", "spouse"}},
    {"marriage", {"marriage", "spouse", "relationship", "7th"}},
    {"patni", {"spouse", "marriage", "wife"}},
    {"pati", {"spouse", "marriage", "husband"}},
    {"relationship", {"relationship", "spouse", "marriage"}},
    {"sehat", {"health"}},
    {"swasthya", {"health"}},
    {"bimari", {"health", "disease", "risk"}},
    {"health", {"health"}},
    {"dasha", {"dasha", "mahadasha", "antardasha", "pratyantar", "periods"}},
    {"mahadasha", {"mahadasha", "dasha"}},
    {"antardasha", {"antardasha", "dasha"}},
    {"mantra", {"mantra"}},
    {"ratna", {"gemstone", "gem", "stone"}},
    {"gem", {"gemstone"}},
    {"stone", {"gemstone"}},
    {"upay", {"remedy", "remedies", "daan", "donation"}},
    {"remedy", {"remedy", "remedies", "daan"}},
    {"daan", {"daan", "donation"}},
    {"ghar", {"property", "house"}},
    {"makaan", {"property", "house"}},
    {"property", {"property"}},
    {"saal", {"year"}},
    {"year", {"year"}},
    {"mahina", {"month"}},
    {"month", {"month"}},
    {"tatva", {"element", "elements"}},
    {"element", {"element", "elements", "missing"}},
    {"missing", {"missing"}},
    {"grid", {"grid", "missing", "element"}},
    {"gochar", {"transit"}},
    {"transit", {"transit", "gochar"}},
    {"rudraksha", {"rudraksha", "wear"}},
    {"lucky", {"lucky"}},
    {"sade", {"sade", "sati"}},
    {"shani", {"saturn"}},
    {"guru", {"jupiter"}},
    {"mangal", {"mars", "manglik"}},
    {"budh", {"mercury"}},
    {"shukra", {"venus"}},
    {"chandra", {"moon"}},
    {"surya", {"sun"}},
    {"suraj", {"sun"}},
    {"rahu", {"rahu"}},
    {"ketu", {"ketu"}},
    {"videsh", {"foreign", "abroad", "settle"}},
    {"court", {"court", "legal", "case", "dispute"}},
    {"mukadma", {"court", "legal", "case"}},
    {"divorce", {"divorce", "separation", "distance", "marriage"}},
    {"talaq", {"divorce", "separation", "marriage"}},
    {"neech", {"debilitation", "debilitated"}},
    {"bachche", {"children", "5th"}},
    {"santan", {"children", "5th"}},
    {"padhai", {"education", "5th"}},
};

// Patterns are searched anywhere in the question, so a stem such as "bachch" also finds "bachche",
// and \b guards short words like "aay" against longer ones. Several topics can match at once:
// "shaadi kab" brings in both the timing and the marriage groups. Table order is the order in
// which retrieve adds the groups, and a prefix named by two topics does no harm because an item is
// taken once. The prefix "fp." is handled specially in Index::hits.
const std::vector<Topic> TOPICS = {
    {core::Regex(R"(love|prem vivah|lag marriage|long marriage|pasand ki shaadi|arrange)"),
     {"vedic.kundli_predictions.love_marriage_yog", "vedic.kundli_predictions.marriage_quality",
      "marriage_7th_house"}},
    {core::Regex(R"(property|ghar ban|makaan|makan|zameen|zamin|plot|flat|real estate|bhoomi|)"
                 R"(bhumi)"),
     {"property_analysis", "financial_status.vedic_finance"}},
    {core::Regex(R"(paisa|paise|dhan|money|financ|income|aay\b|kamai|karz|qarz|karza|loan|)"
                 R"(udhaar|udhar|debt|saving|bachat|invest|funding|investor|amir)"),
     {"financial_status", "combined_action_plan.urgent_actions"}},
    {core::Regex(R"(career|naukri|job|business|vyapar|vyavsay|profession|kaam kaun|promotion|)"
                 R"(sales)"),
     {"career.master_verdict", "career.final_career_domains", "career.vedic_career",
      "career.path_analysis", "career.supported_careers", "career.blockage",
      "career.job_biz_verdict"}},
    {core::Regex(R"(sehat|health|bimari|beemari|swasthya|rog\b|disease|dard|pain|bp\b|sugar|)"
                 R"(thyroid)"),
     {"health_risks", "vedic_health.critical_alerts", "vedic_health.planet_health",
      "health_advanced.items"}},
    {core::Regex(R"(karma|karm\b|karam|alignment)"),
     {"karma.missing_karma", "karma.moolank", "karma.bhagyank", "spiritual_actions",
      "fp.principle"}},
    {core::Regex(R"(\b20[2-9]\d\b|is saal|agle saal|next year|saal kaisa)"), {"year_scenarios"}},
    {core::Regex(R"(mahina|mahine|month|january|february|march|april|may\b|june|july|august|)"
                 R"(september|october|november|december)"),
     {"month_guide", "combined_action_plan.monthly_focus"}},
    {core::Regex(R"(surya|sun\b|chandra|moon|mangal|mars|budh|mercury|guru|jupiter|brihaspati|)"
                 R"(shukra|venus|shani|saturn|rahu|ketu|planet|grah)"),
     {"vedic.kundli_predictions.planet_predictions", "strength_card.rows",
      "vedic.kundli_predictions.practical_classification"}},
    {core::Regex(R"(lifestyle|aadat|habit|routine|gym|exercise|neend|sleep)"),
     {"lifestyle_analysis", "combined_action_plan.daily_routine"}},
    {core::Regex(R"(santan|bachch|child|kids|baby|pregnan)"),
     {"vedic.kundli_predictions.planet_predictions", "dasha_narrative.by_planet"}},
    {core::Regex(R"(gem|ratna|stone|moonga|munga|neelam|pukhraj|manik|moti|panna|heera|gomed|)"
                 R"(lehsun|coral|sapphire|ruby|pearl|emerald|jewel)"),
     {"gemstone_card", "card.gemstone", "pro_tips.gemstone"}},
    {core::Regex(R"(rudrak|mukhi|gauri)"),
     {"rudraksha_plan", "card.rudraksha", "pro_tips.rudraksha"}},
    {core::Regex(R"(daan|dan |donat|upay|remed|totka|solution|kya kar)"),
     {"remedy_card.daan", "card.daan", "combined_action_plan.urgent", "pro_tips.remedy"}},
    {core::Regex(R"(mantra|jaap|jap |chant|path)"),
     {"remedy_card.mantra", "card.mantra", "mantras"}},
    {core::Regex(R"(lucky|unlucky|number|numbr|ank|mobile|phone|vehicle|gaadi|gadi|car |bike|)"
                 R"(frequen|house no|flat|enemy|neutral|date|tareekh|tarikh)"),
     {"lucky_numbers", "enemy_numbers", "neutral_numbers", "lucky_dates", "enemy_dates",
      "card.lucky", "card.enemy", "card.neutral", "card.bad_dates", "card.numbers_tip",
      "card.name_number_tip", "pro_tips.numbers", "pro_tips.dates", "pro_tips.name_tip",
      "name_analysis"}},
    {core::Regex(R"(sade|saade|sadhe|dhaiy|dhaiya|panoti|kantak|ashtam)"),
     {"sade_sati", "card.sade", "card.shani", "pro_tips.sadesati"}},
    {core::Regex(R"(rajyog|raj yog|yog\b|yoga)"), {"yoga_cards", "card.yogas", "pro_tips.yogas"}},
    {core::Regex(R"(dosh|manglik|kaal ?sarp|pitra|grahan|chandal)"),
     {"dosha_cards", "manglik_card", "card.doshas", "card.manglik", "pro_tips.dosha",
      "pro_tips.manglik"}},
    {core::Regex(R"(isht|devta|bhagwan|god|pooja|puja)"),
     {"ishtdev_card", "card.isht", "pro_tips.ishtdev", "spiritual_actions"}},
    {core::Regex(R"(moolank|mulank|bhagyank|personal|swabhav|nature|kaisa hoon)"),
     {"moolank_identity", "bhagyank_identity", "card.moolank", "card.bhagyank"}},
    {core::Regex(R"(tatv|tatw|element|axis|access|psycholog|personal|swabhav|nature|soch|)"
                 R"(social|dimag|mind|confiden|willpower|gussa|anger|emotion|bhavna|overview|)"
                 R"(grid|earth|fire|water|agni|jal\b|prithvi|metal|wood|air\b|vayu|insaan|insan|)"
                 R"(kaisi hai|kaisa hai)"),
     {"fp.", "axis_combined", "axis_status", "grid_status", "elements_data"}},
    {core::Regex(R"(lagna|lagan|ascend|rashi|nakshatra|moon sign)"),
     {"card.lagna", "card.chandra", "card.nakshatra", "vedic.ascendant"}},
    {core::Regex(R"(gochar|transit|vakri|retro|ast\b|margi|alert|aane wal|upcoming|agle|house|)"
                 R"(ghar|bhaav|bhav|neech|debilit|exalt|uchch)"),
     {"card.alert", "pro_tips.alert", "timeline.transit", "timeline.re", "timeline.co"}},
    {core::Regex(R"(kab|when|timing|samay|kis saal|kitne saal|kab tak|future|aage|agla|agli|)"
                 R"(agle|20[2-9]\d|mahadasha|antardasha|dasha|period)"),
     {"timeline.md", "timeline.ad", "dasha_narrative.by_planet"}},
    {core::Regex(R"(videsh|abroad|foreign|settle|court|case|mukadma|kanoon|legal|divorce|talaq|)"
                 R"(alag|separation|naukri|job|shaadi|vivah|santan|bachch|property|makaan|)"
                 R"(bimari|health|karz|loan)"),
     {"dasha_narrative.by_planet", "timeline.ad", "timeline.md"}},
    {core::Regex(R"(khana|food|diet|eat)"), {"food", "pro_tips.food"}},
    {core::Regex(R"(shaadi|shadi|married|marriage|vivah|rishta|relationship|spouse|pati|patni|)"
                 R"(love|prem|talaq|divorce)"),
     {"marriage_7th_house", "relationship", "vedic.kundli_predictions.marriage_quality",
      "vedic.kundli_predictions.love_marriage_yog", "pro_tips.relationship", "card.yogas"}},
};

// These are complete ids looked up in by_id_, not prefixes, so "grid" does not bring in
// "grid_status".
const std::vector<std::string> ALWAYS = {"vedic.dasha", "vedic.input", "grid", "missing_elements",
                                         "excess_elements"};

// Matches a line such as "Water-Fire axis: 1 Water (Sun) 150% high vs 9 Fire (Mars) 100% normal;
// gap 50%; dominant Water;". Groups 1 to 5 are then 1, 150, 9, 100 and 50. axis_suppress works out
// the weaker side from the two percentages and does not read group 6.
const core::Regex AX(
    R"(^[^:]+: (\d) .+? \(.+?\) (\d+)% \S+ vs (\d) .+? \(.+?\) (\d+)% \S+; gap (\d+)%; )"
    R"(dominant ([^;]+);)");

// All topics are tried, without stopping at the first match, and a question that matches none
// gives an empty list.
std::vector<std::string> topic_prefixes(std::string_view question) {
    const std::string q = padded_question(question);
    std::vector<std::string> out;
    for (const Topic& topic : TOPICS)
        if (topic.pattern.search(q))
            out.insert(out.end(), topic.prefixes.begin(), topic.prefixes.end());
    return out;
}

bool belongs(std::string_view id, std::string_view prefix) {
    if (!id.starts_with(prefix)) return false;
    // A "card." prefix is open-ended: "card.gemstone" also takes "card.gemstones_never".
    if (prefix.starts_with("card.") || id.size() == prefix.size()) return true;
    // The id is longer than the prefix at this point, so the index is in range. The check keeps
    // "grid_status.x" under "grid_status" but "grid_status_old" out of it.
    const char next = id[prefix.size()];
    return next == '.' || next == '[';
}

// Works in two passes, first collecting the weaker sides from the axis lines and then rewriting
// the element items, so an element may stand before its axis in the list. Apply it once to raw
// items: a second run would append the notice again.
std::vector<Item> axis_suppress(const std::vector<Item>& items) {
    struct Weak {
        std::string dominant, axis_id, label;
    };
    std::map<std::string, Weak, std::less<>> weak;  // element digit → what outweighs it
    for (const Item& item : items) {
        if (!item.id.starts_with("fp.axis.")) continue;
        const auto m = AX.find(item.text);
        // A line in another shape suppresses nothing, and its elements keep their text.
        if (!m) continue;
        const std::string &a = m->group(1), &pa = m->group(2), &b = m->group(3), &pb = m->group(4),
                          &gap = m->group(5);
        // The engine writes plain digits; a line with any other digit is not one of its lines.
        if (!ascii_digits(a) || !ascii_digits(pa) || !ascii_digits(b) || !ascii_digits(pb) ||
            !ascii_digits(gap))
            continue;
        const int order = compare_numbers(pa, pb);
        // A gap of zero or equal percentages means a balanced axis, where neither element is
        // suppressed.
        if (compare_numbers(gap, "0") <= 0 || order == 0) continue;
        // AX has matched, so a colon exists and the label is the text before the first one.
        const std::string label = item.text.substr(0, item.text.find(':'));
        // With element 1 at 150 and element 9 at 100 the order is 1, so "9" is stored as weak with
        // "1" as its dominant side. If two lines name the same weaker element, the later one
        // replaces the earlier.
        if (order < 0)
            weak[a] = {b, item.id, label};
        else
            weak[b] = {a, item.id, label};
    }
    std::vector<Item> out = items;
    for (Item& item : out) {
        if (!item.id.starts_with("fp.element.")) continue;
        // 11 is the length of "fp.element.", so "fp.element.9" looks up "9". The remainder must
        // equal the digit exactly; an id with anything after it is left alone.
        const auto w = weak.find(std::string_view(item.id).substr(11));
        if (w == weak.end()) continue;
        // When the marker is absent this is npos and substr keeps the whole text; otherwise
        // everything from ". Governs:" on is replaced by the notice.
        const size_t governs = item.text.find(". Governs:");
        item.text = item.text.substr(0, governs) + ". On the " + w->second.label +
                    " this element is the WEAKER side (element " + w->second.dominant +
                    " dominates), so its own traits are suppressed and NOT felt, even if its "
                    "count is high. Read " +
                    w->second.axis_id + " for what the person actually shows.";
        // The Hindi text still describes the traits as active and would count as a quote source,
        // so it must not survive the rewrite.
        item.hi.clear();
    }
    return out;
}

Index::Index(std::vector<Item> evidence, const std::vector<Item>& card) {
    // Card items take the numbers 0 to card_count_ - 1; card() and the whole-card step in retrieve
    // depend on that. Only the card passes through the axis rewrite, the evidence list does not.
    ev_ = axis_suppress(card);
    card_count_ = ev_.size();
    // An evidence item sharing an id with a card item is dropped, so the rewritten card text is
    // not joined by a second version. Repeated ids inside the evidence list itself are kept.
    std::unordered_set<std::string> card_ids;
    for (const Item& item : ev_) card_ids.insert(item.id);
    ev_.reserve(card_count_ + evidence.size());
    for (Item& item : evidence)
        if (!card_ids.contains(item.id)) ev_.push_back(std::move(item));

    // ev_ is complete here and must not grow or be reordered afterwards. The tables below keep
    // pointers to its items and views of their ids, and a short id may be stored inside the Item
    // itself, so even moving one item would break them.
    const size_t n = ev_.size();
    by_id_.reserve(n);
    sorted_ids_.reserve(n);
    mentions_mobile_.resize(n);
    std::vector<uint32_t> last_item;  // by token number: the last item that counted it
    for (size_t i = 0; i < n; ++i) {
        const Item& item = ev_[i];
        const auto number = static_cast<uint32_t>(i);
        // For a repeated id the pointer moves on to the later item while the key stays a view of
        // the first one's id; both live in ev_.
        by_id_[item.id] = &item;
        sorted_ids_.emplace_back(item.id, number);
        mentions_mobile_[i] = mentions_mobile(item.text);
        // Gives a token its number on first sight and records the current item for it. vocab_,
        // posts_ and last_item must grow together, because the number is the position in the other
        // two.
        auto add = [&](std::string_view token) {
            auto found = vocab_.find(token);
            if (found == vocab_.end()) {
                found =
                    vocab_.emplace(std::string(token), static_cast<uint32_t>(posts_.size())).first;
                posts_.emplace_back();
                // The marker means "no item yet". Zero would not do, since item 0 would look
                // already counted and be left out of the list.
                last_item.push_back(std::numeric_limits<uint32_t>::max());
            }
            const uint32_t t = found->second;
            // An item counts each of its tokens once.
            if (last_item[t] == number) return;
            last_item[t] = number;
            // Items are visited in rising order, so each list comes out sorted and without
            // repeats.
            posts_[t].push_back(number);
        };
        // Words inside the id are searchable as well: "dasha_narrative.by_planet.SAT" adds
        // "dasha", "narrative", "by", "planet" and "sat".
        each_token(item.id, add);
        each_token(item.section, add);
        each_token(item.text, add);
    }
    // With 200 items, a token held by 2 weighs ln(101), about 4.62, and one held by all weighs
    // ln(2), about 0.69. A token is created together with its first item, so the divisor is at
    // least 1 and each weight is above zero.
    idf_.resize(posts_.size());
    for (size_t t = 0; t < posts_.size(); ++t)
        idf_[t] = std::log(1.0 + static_cast<double>(n) / static_cast<double>(posts_[t].size()));
    // hits runs a binary search on this order, with the item number settling equal ids.
    std::sort(sorted_ids_.begin(), sorted_ids_.end());
}

// The token must already be in tokeniser form: "planets" finds nothing even where "planet" is
// indexed.
std::optional<double> Index::idf(std::string_view token) const {
    const auto found = vocab_.find(token);
    if (found == vocab_.end()) return std::nullopt;
    return idf_[found->second];
}

std::vector<uint32_t> Index::hits(std::string_view prefix) const {
    std::vector<uint32_t> out;
    // "fp." already ends in a dot, so belongs would ask for another "." or "[" after it and refuse
    // "fp.grid". For this prefix the starts_with test in the loop is enough.
    const bool every = prefix == "fp.";
    // In sorted order the ids that begin with the prefix form one unbroken run, and this finds its
    // start. The loop ends at the first id outside the run and drops those that share only the
    // letters, such as "food_x" for "food".
    auto it =
        std::lower_bound(sorted_ids_.begin(), sorted_ids_.end(), prefix,
                         [](const auto& entry, std::string_view p) { return entry.first < p; });
    for (; it != sorted_ids_.end() && it->first.starts_with(prefix); ++it)
        if (every || belongs(it->first, prefix)) out.push_back(it->second);
    // Back from id order to ev order, since by id "x[10]" would come before "x[2]".
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<const Item*> Index::retrieve(std::string_view question, size_t k,
                                         std::string_view today) const {
    const std::string day = today.empty() ? core::today() : std::string(today);
    const size_t n = ev_.size();

    // 1. Question tokens with their synonyms, first occurrence kept, only those that can score.
    std::vector<std::string> words;
    std::unordered_set<std::string> seen;
    // Keeps each word once, so a word that is both typed and a synonym does not add its weight
    // twice.
    auto take = [&](std::string_view w) {
        if (seen.emplace(w).second) words.emplace_back(w);
    };
    for (const std::string& token : toks(question)) {
        take(token);
        if (const auto syn = SYN.find(token); syn != SYN.end())
            for (const std::string& w : syn->second) take(w);
    }
    std::vector<uint32_t> query;
    std::vector<std::string_view> named;  // codes of the planets the question names
    for (const std::string& w : words) {
        // Drops one and two letter words such as "ki", while "job" and "7th" stay.
        if (w.size() <= 2) continue;
        const auto found = vocab_.find(w);
        if (found == vocab_.end()) continue;
        query.push_back(found->second);
        // "shani" brings in "saturn" through SYN, which names the code SAT. The check comes after
        // the vocabulary lookup, so a planet counts as named only if some item holds its English
        // name.
        for (const auto& [code, planet] : PLANET_CODES)
            if (w == planet) named.push_back(code);
    }

    // 2-3. Score by rare-word overlap; calendar items only ever come through topics.
    std::vector<double> score(n, 0.0);
    std::vector<uint32_t> touched;
    for (const uint32_t t : query) {
        for (const uint32_t i : posts_[t]) {
            // Weights are above zero, so a score of exactly 0.0 means the item has not been
            // reached yet and enters touched once.
            if (score[i] == 0.0) touched.push_back(i);
            score[i] += idf_[t];
        }
    }
    // The ranking: only scored items outside the calendar, highest score first, later items
    // first on equal scores. Only its first k are needed in full.
    std::vector<char> ranked(n, 0);
    std::vector<uint32_t> ranking;
    for (const uint32_t i : touched)
        if (!ev_[i].id.starts_with("timeline.")) {
            ranked[i] = 1;
            ranking.push_back(i);
        }
    // Item numbers differ, so two separate items never tie and the same question always gives the
    // same order.
    auto before = [&](uint32_t a, uint32_t b) {
        return score[a] != score[b] ? score[a] > score[b] : a > b;
    };
    // k may exceed the number of scored items; the smaller value keeps the iterator below in
    // range, and k = 0 takes nothing here.
    const size_t best = std::min(k, ranking.size());
    // Positions from best on are left in no particular order, so later steps compare scores
    // through before instead of reading ranks from this vector.
    std::partial_sort(ranking.begin(), ranking.begin() + static_cast<std::ptrdiff_t>(best),
                      ranking.end(), before);

    std::vector<char> picked(n, 0);
    std::vector<const Item*> out;
    // Every stage adds items through this one function, so an item appears once, at the place
    // where the earliest stage took it.
    auto pick = [&](uint32_t i) {
        if (picked[i]) return;
        picked[i] = 1;
        out.push_back(&ev_[i]);
    };

    // 4. The best k.
    for (size_t r = 0; r < best; ++r) pick(ranking[r]);

    // 5. Topic groups, at most their first 14 each.
    const std::string padded = padded_question(question);
    for (const std::string& prefix : topic_prefixes(question)) {
        // Items picked earlier are still in the group and use up some of its 14 places, so a topic
        // may add fewer than 14 new ones.
        std::vector<uint32_t> group = hits(prefix);
        if (prefix.starts_with("timeline.")) {
            // Current and future windows first, those of a planet the question names first
            // among them, then by start date.
            using Key = std::tuple<bool, bool, std::string_view, uint32_t>;
            std::vector<Key> keys;
            keys.reserve(group.size());
            for (const uint32_t i : group) {
                const Item& item = ev_[i];
                // An open end counts as never over and an open start as earliest. ISO dates sort
                // correctly as text, so no date parsing is needed.
                const std::string_view to = item.to.empty() ? "9999" : std::string_view(item.to);
                const std::string_view from =
                    item.from.empty() ? "0000" : std::string_view(item.from);
                // False sorts before true: a window ending on the day itself is not yet over and
                // goes ahead of past ones, and a named planet gives false in the second field.
                // Past windows are ordered by the same remaining fields.
                keys.emplace_back(to < std::string_view(day), !names_planet(item.id, named), from,
                                  i);
            }
            // The item number last keeps equal windows in ev order.
            std::sort(keys.begin(), keys.end());
            for (size_t h = 0; h < keys.size(); ++h) group[h] = std::get<3>(keys[h]);
        } else {
            // By place in the ranking; hits that are not ranked last, in ev order.
            std::stable_sort(group.begin(), group.end(), [&](uint32_t a, uint32_t b) {
                // before is used only between ranked items. Unranked ones all score 0 here, and
                // before would put them in reverse; treated as equal, they keep the order hits
                // gave them.
                return ranked[a] != ranked[b] ? ranked[a] > ranked[b] : ranked[a] && before(a, b);
            });
        }
        for (size_t h = 0; h < group.size() && h < 14; ++h) pick(group[h]);
    }
    if (std::any_of(std::begin(MOBILE_WORDS), std::end(MOBILE_WORDS),
                    [&](const char* w) { return core::contains(padded, w); })) {
        // The test avoids wrap-around in k + 60 for a huge k.
        const size_t cap = k > std::numeric_limits<size_t>::max() - 60 ? k : k + 60;
        // The cap counts the whole result so far, not just these lines: with k = 36 it stops at 96
        // items, and adds none if the earlier stages already reached that.
        for (uint32_t i = 0; i < n && out.size() < cap; ++i)
            if (mentions_mobile_[i]) pick(i);
    }

    // 6-7. The whole card, then the items that always go.
    for (uint32_t i = 0; i < card_count_; ++i) pick(i);
    // Subtracting the start of ev_ from the stored pointer gives back the item number that pick
    // needs. Ids the member does not have are skipped.
    for (const std::string& id : ALWAYS)
        if (const auto found = by_id_.find(id); found != by_id_.end())
            pick(static_cast<uint32_t>(found->second - ev_.data()));
    return out;
}

}  // namespace thinker
