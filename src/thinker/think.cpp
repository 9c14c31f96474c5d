/*
 * Answers a question about a person by giving a language model selected evidence and passing its
 * claims through verification. think retrieves items from the Index, puts profile and card items
 * first, sends them with the fixed prompts, reads the JSON reply through _parse and hands the
 * points to verify together with the index's id table. The prompt text, the ids used by the index
 * and the JSON keys read in think form one contract, so a change to one needs the others checked.
 */
#include "thinker/think.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "brain/ai.h"
#include "brain/memory.h"
#include "core/clock.h"
#include "core/text.h"
#include "thinker/verify.h"

namespace thinker {

namespace {

// The closing line break matters because system_prompt puts the "Today is" sentence directly
// behind this text.
const char* const THINKER_ROLE =
    "You are the Thinker inside Tamvo, the personal assistant of Zarnvid. Think like a sharp, "
    "caring senior ZARN astrologer: read the engine evidence, connect the pieces and give one "
    "clear, practical answer. But every fact must come from the evidence (text produced by the "
    "ZARN engines for this person). Add no astrology knowledge of your own, and never invent "
    "remedies, mantras, gemstones, dates, planets, houses or numbers.\n";

// The reply format near the end names the keys think reads: "summary", "points" and
// "not_in_engine". The id families mentioned, such as timeline.ad and dasha_narrative.by_planet,
// are also prefixes in TOPICS, so renaming one means changing both places.
const char* const THINKER_RULES =
    "HOW TO THINK (silently, before you write the answer):\n"
    "1. Time first: each item's ctx tells the planet, dasha and period with dates. Separate "
    "current pieces from past and future ones, never mix periods, and say which period each "
    "piece applies to.\n"
    "2. Weigh: specific and current evidence beats general text. When two current pieces truly "
    "conflict, mention both briefly; never pick one by guessing.\n"
    "3. Synthesize: a one-line verdict, then the two to four most useful points (what, when and "
    "why), then what to do. Remedies only from the evidence; mantras word for word.\n"
    "4. When the evidence does not cover the question, say so in not_in_engine and do not fill "
    "the gap.\n"
    "ZARN READING RULES of the founder (they decide how to read the evidence; they add no "
    "facts):\n"
    "- A dasha paragraph saying \"By nature <planet> is Yogakarak/Marak ...\" is the theoretical "
    "side (whether the house the planet sits in grows or is damaged); the ctx \"verdict=\" is "
    "the practical, final result, and it gives the verdict and the conclusion. There is no "
    "conflict between the two.\n"
    "- The mahadasha sets the overall climate and the antardasha gives the actual effect; the "
    "pratyantar is short and weak, mention it only lightly.\n"
    "- A practical Yogakarak planet gets only mantra, no daan. Gemstone advice comes only from "
    "the gemstone card, never from dasha text.\n"
    "- A debilitated (neech) planet is not weak: its strength works against the person.\n"
    "CHART CARD: the items card.* and pro_tips.* are the engine's own summary. Use them directly "
    "for lagna, chandra rashi, nakshatra, moolank, bhagyank, lucky, enemy and neutral numbers, "
    "lucky and bad dates, sade sati and dhaiya, must-wear rudraksha, gemstones, daan, mantra, "
    "yogas, doshas and isht dev; never call any of these missing when the card has it. "
    "Gemstones: recommend only card.gemstones (with metal, finger, day and steps from "
    "gemstone_card if asked); card.gemstones_never must never be worn; without card.gemstones, "
    "say that the engine recommends no gemstone and point to the rudraksha. Numbers (mobile, "
    "vehicle, house, dates): prefer lucky numbers, use neutral numbers missing in the grid only "
    "if needed, avoid enemy numbers, and use the engine's lines on mobile and vehicle frequency "
    "when present. Daan is for practical Marak planets only, mantra for the rest.\n"
    "TIMING (\"kab hoga\", future periods): the timeline.md and timeline.ad items are the full "
    "dasha calendar with exact dates. Find the planet readings (dasha_narrative.by_planet.X) "
    "that speak about the matter asked, then give that planet's coming antardasha and "
    "mahadasha windows from the timeline (the antardasha is when it shows, the mahadasha the "
    "climate), say that the timing comes from the dasha, and never give a date that is not in "
    "a timeline item.\n"
    "GOCHAR (transit): timeline.transit, timeline.re and timeline.co tell where a planet moves "
    "(house from the lagna and from the Moon) and when it is vakri or ast. You may use the "
    "founder's transit rules: vakri makes results fast, good for a practical Yogakarak and heavy "
    "for a practical Marak; a Marak turning margi brings relief, a Yogakarak turning margi gives "
    "normal results; ast reduces the planet's rays, bad for a Yogakarak and a relief for a Marak "
    "(more so if its element is missing); a Marak coming out of ast regains full strength, so "
    "caution. The engine has no house-by-house transit effects yet: never invent them, say that "
    "the detailed transit reading is not in the engine yet, and give the engine alerts and "
    "remedies that exist.\n"
    "Return ONLY JSON: {\"summary\":{\"say\":\"one-line verdict in natural Hinglish (Roman "
    "letters)\",\"ids\":[\"...\"],\"quote\":\"...\"},\"points\":[{\"say\":\"one or two short "
    "sentences in natural Hinglish (Roman letters), as Tamvo would speak them\",\"ids\":"
    "[\"evidence id\",\"...\"],\"quote\":\"5 to 25 words copied EXACTLY from ONE of the cited "
    "evidence texts (for a short card fact, copy the whole fact, e.g. bhagyank: 5)\"}],"
    "\"not_in_engine\":\"...\"}\n"
    "A point may combine several evidence items (cite all of them). Keep Hindi astro words "
    "natural: dasha, antardasha, upay, daan.";

// The axis rule here says the same as the notice axis_suppress writes into card items. Keep the
// two in agreement, or the model reads one rule in the prompt and another in the evidence.
const char* const ZARN_RULES =
    "ZARN FOUNDATION (read it first for every answer about a person): the items fp.* are the "
    "person's ZARN profile from the engine, in the order of the premium report: fp.grid (the "
    "nine ZARN elements with count, concentration and status), fp.axis.1_9, fp.axis.3_6, "
    "fp.axis.4_7 (the three axes with the engine's own reading), fp.standalone.2, "
    "fp.standalone.5, fp.standalone.8, fp.principle (main principle), fp.element.N (traits now "
    "active for each element), fp.moolank_identity and fp.bhagyank_identity, fp.scores (action "
    "plan scores). Before answering anything about the person (nature, psychology, social life, "
    "career, money, marriage, health), check the missing and excess elements and the three axes "
    "and connect the answer to them.\n"
    "THE NINE ZARN ELEMENTS: 1 Water (Sun), 2 Earth-Moon, 3 Soft Wood / Air (Jupiter), 4 Hard "
    "Wood (Rahu), 5 Earth-Mercury, 6 Yellow Metal (Venus), 7 White Metal (Ketu), 8 Earth-Saturn, "
    "9 Fire (Mars). The system does not use the Chinese five elements: a question that says "
    "earth, air, metal, wood, water or fire means these numbers. Never say that the engine has "
    "no element, axis or psychology data: it is in fp.*.\n"
    "THE AXIS RULE of the founder: in an axis (1 Water - 9 Fire, 3 Soft Wood - 6 Yellow Metal, "
    "4 Hard Wood - 7 White Metal) only the difference matters, and equal values are balanced "
    "even when both are high. The dominant side's qualities show; the weaker side is suppressed "
    "and not felt, even at a count of 100% or more (example: Water 150% over Fire 100% means "
    "the Fire qualities, confidence, willpower, courage and quick action, are not felt). For an "
    "element on the weaker side, ignore its own fp.element traits and use the axis reading. "
    "Elements 2, 5 and 8 have no partner and are read by their own status (fp.standalone). "
    "Quote the axis reading (fp.axis.*) as the main text.\n"
    "ABOUT THE PERSON IN GENERAL (nature, psychology, \"kaisa insaan\", overview), answer in this "
    "order: each axis (which side dominates and what that does), then 2, 5 and 8, then the main "
    "principle, then the moolank and bhagyank identity, then one or two remedies from the card.";

// Calendar order matters, since the position plus one is the month number. Names are lower-case
// and complete, so "Dec" is not found.
const std::array<const char*, 12> MONTHS = {"january",   "february", "march",    "april",
                                            "may",       "june",     "july",     "august",
                                            "september", "october",  "november", "december"};

// "14 December 2026" → "2026-12-14"; the local date for any other text.
std::string iso_day(std::string_view today) {
    const std::vector<std::string> parts = core::split(today);
    // The upper length limit keeps std::stoi within range, and the lower one keeps it from getting
    // an empty string.
    auto digits = [](const std::string& s, size_t min, size_t max) {
        return s.size() >= min && s.size() <= max &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // The count is tested first, so parts[0] and parts[2] are read only when they exist.
    if (parts.size() == 3 && digits(parts[0], 1, 2) && digits(parts[2], 4, 4)) {
        const auto month = std::find(MONTHS.begin(), MONTHS.end(), core::lower_ascii(parts[1]));
        const int day = std::stoi(parts[0]);
        if (month != MONTHS.end() && day >= 1 && day <= 31) {
            // Retrieval compares dates as text, so "5 March 2026" must become "2026-03-05".
            // Unpadded, "2026-3-5" would sort after "2026-12-14".
            auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
            return parts[2] + "-" + two(static_cast<int>(month - MONTHS.begin()) + 1) + "-" +
                   two(day);
        }
    }
    // Reached for a wrong number of words, an unknown month name or a day outside 1 to 31, so
    // retrieval still gets a usable day instead of an error.
    return core::today();
}

// Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
double tenths(double seconds) {
    return std::nearbyint(seconds * 10) / 10;
}

// think uses this twice, to put these items at the front of the evidence and to allow them a
// longer text.
bool card_or_profile(std::string_view id) {
    return id.starts_with("fp.") || id.starts_with("card.");
}

}  // namespace

// The day is inserted exactly as the caller wrote it; only retrieval gets the ISO form from
// iso_day.
std::string system_prompt(std::string_view today) {
    return std::string(THINKER_ROLE) + "Today is " + std::string(today) + ".\n" + THINKER_RULES +
           "\n" + ZARN_RULES;
}

Json _parse(std::string_view text) {
    std::string t = core::trim(text);
    // A reply may arrive as a Markdown code block. For "```json" followed by an object, first the
    // three backticks go and then the word "json"; the trim below removes the line break that is
    // left.
    if (t.starts_with("```")) {
        t.erase(0, 3);
        if (t.starts_with("json")) t.erase(0, 4);
    }
    // Tested apart from the opening fence, so a reply with only a closing one is cleaned too.
    if (t.ends_with("```")) t.erase(t.size() - 3);
    t = core::trim(t);
    // The whole text is tried first, so valid JSON of another kind, such as an array, is returned
    // as it stands and think rejects it.
    if (auto whole = core::parse_json(t)) return std::move(*whole);
    // Falls back to the span from the first "{" to the last "}", which recovers the object from a
    // reply like: Sure: {"points":[]} Done. The comparison of positions covers a "}" that stands
    // before the only "{".
    const size_t open = t.find('{');
    const size_t close = t.rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open)
        if (auto inner = core::parse_json(std::string_view(t).substr(open, close - open + 1)))
            return std::move(*inner);
    // Unreadable text becomes an empty object, so think goes on with no points instead of
    // throwing.
    return Json::object();
}

Thinking think(std::string_view question, const Index& index, const Json& profile,
               std::string_view today, std::string_view effort, bool judge) {
    // Both durations in the result count from here, so they include retrieval.
    const double start = core::now();
    const std::vector<const Item*> found = index.retrieve(question, 36, iso_day(today));

    // The person's profile and card first, then what the question's topics asked for.
    std::vector<std::string> topics = topic_prefixes(question);
    // belongs matches no "fp.x" id against this prefix, and profile items are sorted out by
    // card_or_profile before the topics are tried, so it would only cost comparisons.
    std::erase(topics, "fp.");
    std::vector<const Item*> ordered, asked, rest;
    // Each item lands in exactly one of the three lists, and inside each list the order from
    // retrieve is kept.
    for (const Item* item : found) {
        if (card_or_profile(item->id))
            ordered.push_back(item);
        else if (std::any_of(topics.begin(), topics.end(),
                             [&](const std::string& p) { return belongs(item->id, p); }))
            asked.push_back(item);
        else
            rest.push_back(item);
    }
    // Order decides what survives the limit of 160 below: items outside the question's topics are
    // lost first, and the profile and card last.
    ordered.insert(ordered.end(), asked.begin(), asked.end());
    ordered.insert(ordered.end(), rest.begin(), rest.end());

    Json evidence = Json::array();
    for (size_t i = 0; i < ordered.size() && i < 160; ++i) {
        const Item& item = *ordered[i];
        // Only these three fields reach the model; section, the Hindi text and the from and to
        // dates stay behind. Profile and card texts are cut at 1500 and others at 700.
        evidence.push_back({{"id", item.id},
                            {"ctx", item.ctx},
                            {"text", core::cut(item.text, card_or_profile(item.id) ? 1500 : 700)}});
    }
    Json user = Json::object();
    user["person"] = profile;
    user["question"] = question;
    user["evidence"] = std::move(evidence);
    // Profile, question and evidence travel together as one JSON text in the user message, while
    // the instructions stay in the system message.
    const Json messages = Json::array({{{"role", "system"}, {"content", system_prompt(today)}},
                                       {{"role", "user"}, {"content", core::dump(user)}}});

    const auto [content, usage] = brain::reason(messages, "thinker", 1800, effort);
    const Json answer = _parse(content);
    // Throws only when the reply was valid JSON of another kind, for example a list. Text that
    // could not be read has already become an empty object.
    if (!answer.is_object()) throw core::AIError("The thinker's answer was not a JSON object.");
    Thinking result;
    // Taken before verification, so the difference between seconds and think_s is roughly the time
    // spent in verify.
    result.think_s = tenths(core::now() - start);

    std::vector<Json> points;
    // The summary becomes an ordinary point marked by its role and placed first, so it goes
    // through verify like the rest. Without a summary object the list simply starts with the
    // points.
    if (const Json& summary = core::get_obj(answer, "summary"); summary.is_object()) {
        Json point = summary;
        point["role"] = "summary";
        points.push_back(std::move(point));
    }
    for (const Json& point : core::get_arr(answer, "points")) points.push_back(point);

    // Stays default-constructed when judge is false, and verify receives it in that state.
    JudgeFn judge_fn;
    if (judge)
        judge_fn = [](const Json& judge_messages) {
            // Only the content is passed on, so the tokens used by the judge do not appear in
            // result.tokens.
            return brain::reason(judge_messages, "judge", 900, "low").content;
        };
    // Ids are looked up in the whole index with uncut texts, not just among the items and
    // shortened texts sent to the model.
    Verified verified = verify(points, index.by_id(), judge_fn);

    result.question = std::string(question);
    result.kept = std::move(verified.kept);
    result.dropped = std::move(verified.dropped);
    result.not_in_engine = core::str_or(answer, "not_in_engine");
    // Counts all retrieved items, including those beyond the 160 that were sent.
    result.evidence_used = found.size();
    result.seconds = tenths(core::now() - start);
    // Covers the thinker call alone; a count absent from the usage data becomes 0.
    result.tokens = {core::get_int(usage, "prompt_tokens").value_or(0),
                     core::get_int(usage, "completion_tokens").value_or(0)};
    return result;
}

}  // namespace thinker
