/*
 * Checks how a model's point is accepted or thrown out, from the text helpers up to the full pass.
 * Texts are reduced to plain lower-case words; then the quote is compared with the cited items,
 * and a mantra in the claim is looked up in the evidence. verify sorts the points into kept and
 * dropped, the latter with a reason. When given a judge callback, it lets the verdicts shorten or
 * drop what was kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "thinker/index.h"
#include "thinker/verify.h"

namespace {

using core::Json;
using thinker::Index;
using thinker::Item;
using Strings = std::vector<std::string>;

Item item(std::string id, std::string text, std::string hi = {}, std::string ctx = {}) {
    Item out;
    out.id = std::move(id);
    out.text = std::move(text);
    out.hi = std::move(hi);
    out.ctx = std::move(ctx);
    return out;
}

// Separators collapse into single blanks and none stays at either end, so two texts can be
// compared word by word. Devanagari vowel signs and digits stay as they are: ५ does not become 5.
// Ñ and ú act as breaks, which leaves "and" of the word around them, but İ becomes a plain i with
// no gap after it.
TEST(Norm, KeepsLettersDigitsAndDevanagari) {
    const struct {
        const char* text;
        const char* norm;
    } cases[] = {
        {"Bhagyank: 5!", "bhagyank 5"},
        {"  Om  Namah,\tShivaya \n", "om namah shivaya"},
        {"लग्न: कुम्भ (Kumbh)", "लग्न कुम्भ kumbh"},
        {"मूलांक: ५", "मूलांक ५"},
        {"Ñandú’s — 7th", "and s 7th"},
        {"İSTANBUL", "istanbul"},
        {"!!!", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(thinker::_norm(c.text), c.norm) << c.text;
}

// Both texts are given here as _norm leaves them. The share is counted over the quote's words, not
// the source's, so a quote may leave words out. Numbers are checked apart from the share because
// one changed digit makes another fact while the share can still be high enough.
TEST(QuoteTest, ShortAndLongSources) {
    // This has 27 words, so the rules for longer sources apply. The quote that begins "saturn
    // sits" skips parts of it, but its 9 words of more than two characters are all present, so it
    // passes by share.
    const std::string long_source =
        "by nature saturn is yogakarak for aquarius lagna as the lagna lord it sits in the 10th "
        "with mars and brings slow but permanent gains at work";
    const struct {
        const char* quote;
        std::string source;
        bool ok;
    } cases[] = {
        // Short sources (12 words or fewer): 60% of the words, and every number.
        {"bhagyank 5", "bhagyank 5", true},
        {"bhagyank 6", "bhagyank 5", false},
        {"bhagyank is 5", "bhagyank 5", true},      // 2 of 3
        {"bhagyank 5 aur 7", "bhagyank 5", false},  // 2 of 4
        {"lucky numbers 1 5 6", "lucky numbers 1 5 6", true},
        {"lucky numbers 1 5 7", "lucky numbers 1 5 6", false},  // 80% but a changed digit
        {"शुभ अंक 1 5 ७", "शुभ अंक 1 5 ६", false},                  // Devanagari digits are digits
        {"a b c x y", "a b c", true},                           // exactly 60%
        {"", "bhagyank 5", false},
        {"anything", "", false},
        // Longer sources: three words over two characters, then substring or 85%.
        {"saturn is yogakarak for aquarius", long_source, true},
        {"lagna lord", long_source, false},  // a true substring, but only two long words
        {"om saturn", long_source, false},
        {"saturn sits in the 10th with mars and brings gains", long_source,
         true},  // not a substring
        // 7 long words, 6 of them in the source: 85.7%.
        {"saturn yogakarak aquarius lagna lord sits moon", long_source, true},
        // 6 long words, 5 in the source: 83%.
        {"saturn yogakarak aquarius lagna lord moon", long_source, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thinker::_quote_ok(c.quote, c.source), c.ok) << c.quote << " | " << c.source;
}

// A mantra runs from the word om to a closing word such as namah, with at least one word between
// them. With no closing word in reach, om and up to four words after it are taken, but at least
// two are needed: "om namah" gives nothing, "om namah shivaya" all three words. After a mantra is
// found the search goes on, so one text can give two. namaste does not close a mantra.
TEST(MantraTest, ClosingWordsAndTheOpenWindow) {
    const struct {
        const char* text;
        Strings mantras;
    } cases[] = {
        {"roz om namah shivaya ka jaap karein", {"om namah shivaya ka jaap"}},
        {"om namah shivaya", {"om namah shivaya"}},
        {"om namah", {}},  // om and one word is no mantra
        {"om shraam shreem shraum sah suryaya namah 108 baar",
         {"om shraam shreem shraum sah suryaya namah"}},
        {"om shanaishcharaya namah aur om bum budhaya namah",
         {"om shanaishcharaya namah", "om bum budhaya namah"}},
        {"om shanaye namaha roz", {"om shanaye namaha"}},
        {"om sai namaste ji bolo", {"om sai namaste ji bolo"}},
        {"kom namah shivaya", {}},
        {"om 108 baar", {}},
        {"from om", {}},
        {"om a b c d e f g h i namah", {"om a b c d"}},  // nine words before the closing word
    };
    for (const auto& c : cases) EXPECT_EQ(thinker::mantras(c.text), c.mantras) << c.text;

    EXPECT_TRUE(thinker::mantra_ok("koi mantra nahi", ""));
    // The full mantra has to be in the evidence; sharing its first two words is not enough. In the
    // next check the open window also takes in "ka jaap", so the evidence must hold those words
    // too.
    EXPECT_FALSE(thinker::mantra_ok("om namah shivaya", "chant om namah daily"));
    EXPECT_TRUE(
        thinker::mantra_ok("roz om namah shivaya ka jaap", "om namah shivaya ka jaap is given"));
}

// Holds a small index with items on both sides of the 12-word limit: the two number facts are
// short, while the other three fall under the substring or 85% rule.
class Verify : public ::testing::Test {
  protected:
    Index index_{{item("card.bhagyank", "bhagyank: 5", "भाग्यांक: 5"),
                  item("card.moolank", "moolank: 5"),
                  item("card.mantra",
                       "mantra: Om Shanaishcharaya Namah, 108 times every Saturday (Saturn, lagna "
                       "lord, sade sati)",
                       "", "planet=Saturn"),
                  item("remedy",
                       "Chant om namah daily for peace and calm before sleep at night "
                       "and keep a fixed routine"),
                  item("dasha_narrative.by_planet.SAT",
                       "By nature Saturn is Yogakarak for Aquarius lagna as the lagna lord. It "
                       "sits in the 10th with Mars and brings slow but permanent gains at work.",
                       "", "planet=Saturn; verdict=Yogakarak (practical)")}};

    static Json point(const Json& ids, const std::string& quote, const std::string& say = "x") {
        return {{"say", say}, {"ids", ids}, {"quote", quote}};
    }
};

// Without a judge callback verify runs the id, quote and mantra checks alone. Unknown ids and ids
// that are not strings are taken out, and the point goes on if a valid one is left. The quote has
// to match just one of the cited items. A quote of number type fails, although the text "5" would
// match "moolank: 5" with one word of one. A point that is not an object comes back as one with an
// empty ids list.
TEST_F(Verify, FirstPassKeepsOnlyPointsWithIdsQuoteAndMantras) {
    const struct {
        const char* name;
        Json point;
        const char* why;  // "" when kept
        Json ids;         // after the change
    } cases[] = {
        {"only unknown ids, true quote", point({"card.ghost"}, "bhagyank: 5"),
         "no valid evidence id", Json::array()},
        {"short card fact whole", point({"card.bhagyank"}, "bhagyank: 5"), "", {"card.bhagyank"}},
        {"changed digit",
         point({"card.bhagyank"}, "bhagyank: 6"),
         "quote not found in cited evidence",
         {"card.bhagyank"}},
        {"Hindi quote", point({"card.bhagyank"}, "भाग्यांक: 5"), "", {"card.bhagyank"}},
        {"too short against a long item",
         point({"dasha_narrative.by_planet.SAT"}, "Saturn is"),
         "quote not found in cited evidence",
         {"dasha_narrative.by_planet.SAT"}},
        {"unknown and wrong ids removed",
         point({"card.ghost", 42, "card.moolank", Json::array()}, "moolank: 5"),
         "",
         {"card.moolank"}},
        {"quote from one of two cited items",
         point({"card.bhagyank", "dasha_narrative.by_planet.SAT"},
               "slow but permanent gains at work"),
         "",
         {"card.bhagyank", "dasha_narrative.by_planet.SAT"}},
        {"invented mantra",
         point({"remedy"}, "chant om namah daily for peace", "roz om namah shivaya ka jaap karein"),
         "mantra not word-for-word from engine",
         {"remedy"}},
        {"om and one word",
         point({"remedy"}, "chant om namah daily for peace", "roz om namah"),
         "",
         {"remedy"}},
        {"engine mantra",
         point({"card.mantra"}, "Om Shanaishcharaya Namah, 108 times every Saturday",
               "Har shanivar om shanaishcharaya namah 108 baar"),
         "",
         {"card.mantra"}},
        {"quote of the wrong type",
         {{"ids", {"card.moolank"}}, {"quote", 5}},
         "quote not found in cited evidence",
         {"card.moolank"}},
        {"not an object", Json("just text"), "no valid evidence id", Json::array()},
    };
    for (const auto& c : cases) {
        const auto got = thinker::verify({c.point}, index_.by_id());
        const std::string why = c.why;
        ASSERT_EQ(got.kept.size(), why.empty() ? 1u : 0u) << c.name;
        const Json& p = why.empty() ? got.kept.at(0) : got.dropped.at(0);
        EXPECT_EQ(p["ids"], c.ids) << c.name;
        if (why.empty()) {
            EXPECT_FALSE(p.contains("why")) << c.name;
        } else {
            EXPECT_EQ(p["why"], why) << c.name;
        }
    }
}

TEST_F(Verify, JudgeSeesNumberedClaimsWithTheirFullEvidence) {
    Json seen;
    const auto got = thinker::verify(
        {point({"card.ghost"}, "x"), point({"card.moolank"}, "moolank: 5", "Moolank 5 hai."),
         point({"card.mantra", "card.ghost"}, "Om Shanaishcharaya Namah, 108 times every Saturday",
               "Shani mantra.")},
        index_.by_id(), [&](const Json& messages) {
            seen = messages;
            return std::string("no verdicts here");
        });
    EXPECT_EQ(got.kept.size(), 2u);  // a reply without verdicts keeps everything
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["role"], "system");
    EXPECT_EQ(seen[0]["content"], thinker::JUDGE_RULES);
    // Claims are numbered after the first pass: the point citing card.ghost alone is gone, so the
    // moolank point is 1 and the mantra point 2. The evidence carries the item's own text,
    // capitals and punctuation included, and the unknown id cited next to card.mantra is no longer
    // listed.
    EXPECT_EQ(Json::parse(seen[1]["content"].get<std::string>()), Json::parse(R"j([
        {"n": 1, "claim": "Moolank 5 hai.",
         "evidence": [{"id": "card.moolank", "ctx": "", "text": "moolank: 5"}]},
        {"n": 2, "claim": "Shani mantra.",
         "evidence": [{"id": "card.mantra", "ctx": "planet=Saturn", "text":
           "mantra: Om Shanaishcharaya Namah, 108 times every Saturday (Saturn, lagna lord, sade sati)"}]}
    ])j"));
    const std::string rules = thinker::JUDGE_RULES;
    EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 4);
    EXPECT_TRUE(rules.ends_with(
        R"(Return ONLY JSON: {"verdicts":[{"n":1,"ok":true,"why":"","fixed":""}]})"));
}

TEST_F(Verify, JudgeVerdictsTrimOrDrop) {
    const std::string good = "Saturn antardasha mein kaam mein slow but permanent gains.";
    std::vector<Json> points;
    for (int i = 0; i < 7; ++i)
        points.push_back(point({"dasha_narrative.by_planet.SAT"},
                               "brings slow but permanent gains at work",
                               good + " #" + std::to_string(i)));
    // The judge's n is the point's index plus 1. Claim 2 takes over its four-word replacement
    // without the outer blanks. Claim 4's replacement names a mantra the evidence lacks, so the
    // claim is dropped with the judge's reason. On claim 5 the second refusal replaces the first,
    // and the ok that follows does not undo it. Claim 6 stays because the string "false" is not
    // the boolean. 7.0 counts as 7, and the verdict on claim 8 is ignored.
    const std::string reply = R"(Here: {"verdicts": [
        {"n": 1, "ok": false, "why": "invented date", "fixed": "Saturn gives gains"},
        {"n": 2, "ok": false, "why": "invented house", "fixed": "  Saturn gives slow gains  "},
        {"n": 3, "ok": false, "why": "", "fixed": ""},
        {"n": 4, "ok": false, "why": "mantra", "fixed": "Saturn gains; om shani devaya namah"},
        {"n": 5, "ok": false, "why": "first", "fixed": ""},
        {"n": 5, "ok": false, "why": "second", "fixed": "Saturn gives permanent gains"},
        {"n": 5, "ok": true},
        {"n": 6, "ok": "false", "why": "a string is not false"},
        {"n": 7.0, "ok": false, "why": "numbered 7.0"},
        {"n": 8, "ok": false, "why": "no such claim"}
    ]} done)";
    const auto got = thinker::verify(points, index_.by_id(), [&](const Json&) { return reply; });
    ASSERT_EQ(got.kept.size(), 3u);
    EXPECT_EQ(got.kept[0]["say"], "Saturn gives slow gains");
    // The original claim stays in fixed_from, so a trimmed point can be traced to what the model
    // said. A trimmed point also carries a why although it is kept, so why alone does not mean
    // dropped.
    EXPECT_EQ(got.kept[0]["fixed_from"], good + " #1");
    EXPECT_EQ(got.kept[0]["why"], "judge trimmed: invented house");
    EXPECT_EQ(got.kept[1]["say"], "Saturn gives permanent gains");
    EXPECT_EQ(got.kept[1]["why"], "judge trimmed: second");
    EXPECT_EQ(got.kept[2]["say"], good + " #5");
    EXPECT_FALSE(got.kept[2].contains("why"));
    ASSERT_EQ(got.dropped.size(), 4u);
    EXPECT_EQ(got.dropped[0]["why"], "judge: invented date");  // three words are too few
    EXPECT_EQ(got.dropped[1]["why"], "judge: not supported");
    EXPECT_EQ(got.dropped[2]["why"], "judge: mantra");
    EXPECT_EQ(got.dropped[3]["why"], "judge: numbered 7.0");
}

TEST_F(Verify, JudgeRunsOnlyOverKeptPointsAndFailsOnANonObject) {
    bool called = false;
    const auto got =
        thinker::verify({point({"card.ghost"}, "x")}, index_.by_id(), [&](const Json&) {
            called = true;
            return std::string("{}");
        });
    EXPECT_FALSE(called);
    EXPECT_EQ(got.dropped.size(), 1u);

    // Replies without a usable verdict leave the point kept: no verdicts key, a string in its
    // place, entries that are not objects, or no text at all.
    for (const char* reply : {"{}", R"({"verdicts": "none"})", R"({"verdicts": [1, null]})", ""}) {
        const auto kept = thinker::verify({point({"card.moolank"}, "moolank: 5")}, index_.by_id(),
                                          [&](const Json&) { return std::string(reply); });
        EXPECT_EQ(kept.kept.size(), 1u) << reply;
    }
    // A list at the top level is an error and not an empty set of verdicts, the same rule think
    // applies to the thinker's own reply.
    EXPECT_THROW(thinker::verify({point({"card.moolank"}, "moolank: 5")}, index_.by_id(),
                                 [](const Json&) { return std::string("[1, 2]"); }),
                 core::AIError);
}

}  // namespace
