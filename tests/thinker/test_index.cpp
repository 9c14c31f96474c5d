/*
 * Checks the question-to-evidence search from its smallest steps up to whole results. First come
 * word splitting, the topic table and the axis rewrite on their own, then an index built from
 * small hand-made lists, and last the sample account read through demo.h. A question is split into
 * words, widened by synonyms and ranked against the indexed items; topic prefixes, phone and
 * vehicle lines, the card and a few fixed ids are then appended. Expected lists are compared in
 * full order in many places, so a change in tie-breaking or in the order of these stages shows up
 * here. Today's date is passed in as text, which keeps results independent of the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "demo.h"
#include "thinker/index.h"

namespace {

using tamvo_test::ids_of;
using thinker::Index;
using thinker::Item;
using Strings = std::vector<std::string>;

// Leaves hi empty, and without from and to the item has no dates, which the calendar ordering
// treats as an open-ended window.
Item item(std::string id, std::string text, std::string from = {}, std::string to = {}) {
    Item out;
    out.id = std::move(id);
    out.text = std::move(text);
    out.from = std::move(from);
    out.to = std::move(to);
    return out;
}

// Where each id stands in a list; -1 when absent.
long place(const Strings& ids, const std::string& id) {
    // Finds the first match only, so a repeated id reports its earliest position.
    const auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? -1 : it - ids.begin();
}

// Keeps the relative order of the ids, so a test can check how one family is sorted inside a
// longer result without fixing what stands between its members.
Strings only(const Strings& ids, const std::string& prefix) {
    Strings out;
    for (const auto& id : ids)
        if (id.starts_with(prefix)) out.push_back(id);
    return out;
}

// The plural rule drops one final s from words of five letters or more, unless they end in ss:
// "cases" gives "case", while "glass" and the four-letter "lens" stay whole. It knows no grammar,
// so "remedies" becomes "remedie". Devanagari letters and digits yield no tokens but do end a run,
// which is how "saturn" comes out alone. É is dropped too, so ÉTAGES leaves "tages" and then
// "tage".
TEST(Tokens, LowerCaseRunsWithThePluralRule) {
    const struct {
        const char* text;
        Strings tokens;
    } cases[] = {
        {"Planets and Stones", {"planet", "and", "stone"}},
        {"glass boss class", {"glass", "boss", "class"}},
        {"bus lens cases remedies", {"bus", "lens", "case", "remedie"}},  // four letters stay
        {"fp.axis.1_9 timeline.ad.SAT[0]", {"fp", "axis", "1", "9", "timeline", "ad", "sat", "0"}},
        {"Rahu's DASHAS 2027-01-04", {"rahu", "s", "dasha", "2027", "01", "04"}},
        {"शनि की दशा", {}},
        {"शनिSaturnदशा ५", {"saturn"}},
        {"İSTANBUL ÉTAGES", {"istanbul", "tage"}},
        {"", {}},
    };
    // Printing the source text names the failing row, since the loop shares one line number among
    // the cases.
    for (const auto& c : cases) EXPECT_EQ(thinker::toks(c.text), c.tokens) << c.text;
}

// Each row asks about one prefix only, because a question may match several topics. The pairs show
// where a word must end: "jap karu" matches and "japan jaunga" does not.
TEST(Topics, RowsMatchWithWordBoundariesAndTheirBlank) {
    const struct {
        const char* question;
        const char* prefix;
        bool present;
    } cases[] = {
        {"meri aay kitni hai", "financial_status", true},
        {"aayega kya", "financial_status", false},
        {"dan karna hai", "remedy_card.daan", true},
        {"kya dan", "remedy_card.daan", true},  // the padding blank ends the question
        {"dangal dekhi", "remedy_card.daan", false},
        {"jap karu", "remedy_card.mantra", true},
        {"japan jaunga", "remedy_card.mantra", false},
        {"nayi car lena", "card.lucky", true},
        {"meri car", "card.lucky", true},
        {"career", "card.lucky", false},
        {"kaal sarp dosh", "dosha_cards", true},
        {"kaalsarp", "dosha_cards", true},
        {"sun ka asar", "strength_card.rows", true},
        {"sunday ko", "strength_card.rows", false},
        {"SHANI", "strength_card.rows", true},  // matched lower-cased
        {"2027 kaisa", "year_scenarios", true},
        {"2027 kaisa", "timeline.md", true},
        {"20270", "year_scenarios", false},
        {"20270", "timeline.md", true},  // the calendar row has no word boundary
        {"2019 me", "year_scenarios", false},
        {"2019 me", "timeline.md", false},
        {"may mein", "month_guide", true},
        {"maybe", "month_guide", false},
        {"mera swabhav", "fp.", true},
        {"bp high", "health_risks", true},
        {"bpm", "health_risks", false},
    };
    for (const auto& c : cases) {
        // Only presence matters here; the order and the repeats of prefixes are checked in the
        // next test.
        const Strings got = thinker::topic_prefixes(c.question);
        EXPECT_EQ(place(got, c.prefix) >= 0, c.present) << c.question << " / " << c.prefix;
    }
}

TEST(Topics, PrefixesComeInTableOrderWithRepeats) {
    // Prefixes of the matching rows are joined without removing repeats: timeline.md stands at
    // positions 0 and 5, timeline.ad at 1 and 4. Retrieval therefore has to skip items it has
    // already taken, or a window would be listed twice.
    EXPECT_EQ(
        thinker::topic_prefixes("shaadi kab"),
        (Strings{"timeline.md", "timeline.ad", "dasha_narrative.by_planet",
                 "dasha_narrative.by_planet", "timeline.ad", "timeline.md", "marriage_7th_house",
                 "relationship", "vedic.kundli_predictions.marriage_quality",
                 "vedic.kundli_predictions.love_marriage_yog", "pro_tips.relationship",
                 "card.yogas"}));
    EXPECT_TRUE(thinker::topic_prefixes("hello").empty());
    // Pins the table size, so adding or removing a topic row means changing this number as well.
    EXPECT_EQ(thinker::TOPICS.size(), 28u);
}

// An ordinary prefix matches the id itself or an id that goes on with a dot or bracket: "food[2]"
// belongs to "food", "foodie" does not. Prefixes starting with "card." need only be the start of
// the id, which lets "card.gemstone" reach "card.gemstones_never".
TEST(Topics, AnIdBelongsToAPrefixAtADotOrBracket) {
    const struct {
        const char* id;
        const char* prefix;
        bool belongs;
    } cases[] = {
        {"food", "food", true},
        {"food.veg", "food", true},
        {"food[2]", "food", true},
        {"foodie", "food", false},
        {"card.alert[0]", "card.alert", true},
        {"card.gemstones_never", "card.gemstone", true},  // card prefixes take any id after
        {"timeline.transit.SAT[0]", "timeline.transit", true},
        {"timeline.transits", "timeline.transit", false},
        {"fo", "food", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thinker::belongs(c.id, c.prefix), c.belongs) << c.id << " / " << c.prefix;
}

TEST(AxisRule, TheWeakerElementOfEachAxisIsRewritten) {
    // Carries a ". Governs:" tail so that the rewrite can be seen to cut it off, along with
    // everything after it.
    const std::string nine =
        "9 Fire (Mars) at 100% (present): confidence and quick action. Governs: sports.";
    // A rewrite needs a line that parses fully up to the closing semicolon, a gap other than 0 and
    // two different percentages. With 150% against 100%, element 9 is the weaker and element 1 is
    // named as dominant. The last case has 23-digit percentages that differ by one: they overflow
    // 64-bit integers and round to the same double, so the comparison has to keep all digits.
    const struct {
        const char* name;
        std::string axis;
        const char* weak;  // element id rewritten, "" for none
        const char* dominant;
    } cases[] = {
        {"a outweighs b",
         "Axis 1-9: 1 Water (Sun) 150% excess vs 9 Fire (Mars) 100% present; gap 50%; dominant "
         "Water; expression shows",
         "fp.element.9", "1"},
        {"b outweighs a",
         "Axis 1-9: 1 Water (Sun) 0% missing vs 9 Fire (Mars) 100% present; gap 100%; dominant "
         "Fire; action shows",
         "fp.element.1", "9"},
        {"equal percentages",
         "Axis 1-9: 1 Water (Sun) 100% present vs 9 Fire (Mars) 100% present; gap 20%; dominant "
         "balanced;",
         "", ""},
        {"gap of 0",
         "Axis 1-9: 1 Water (Sun) 150% excess vs 9 Fire (Mars) 100% present; gap 0%; dominant "
         "Water;",
         "", ""},
        {"not an axis line", "Axis 1-9: Water strong, Fire weak; gap 50%; dominant Water;", "", ""},
        {"no closing semicolon",
         "Axis 1-9: 1 Water (Sun) 150% excess vs 9 Fire (Mars) 100% present; gap 50%; dominant "
         "Water",
         "", ""},
        {"numbers beyond any integer",
         "Axis 1-9: 1 Water (Sun) 99999999999999999999999% excess vs 9 Fire (Mars) "
         "99999999999999999999998% present; gap 1%; dominant Water;",
         "fp.element.9", "1"},
    };
    for (const auto& c : cases) {
        // Element 19 is there to catch id matching by prefix: a rule that looked for ids starting
        // with fp.element.1 would rewrite it too.
        const std::vector<Item> given = {
            item("fp.axis.1_9", c.axis), item("fp.element.1", "1 Water (Sun): expression."),
            item("fp.element.9", nine), item("fp.element.19", "not an element of this axis")};
        // A separate copy with hi filled in goes to the function, while given stays as the
        // reference for the expected texts.
        std::vector<Item> with_hi = given;
        for (Item& i : with_hi) i.hi = "हिंदी";
        const std::vector<Item> got = thinker::axis_suppress(with_hi);
        // Stops the test on a size mismatch, because the loop below uses the same position in got,
        // given and with_hi.
        ASSERT_EQ(got.size(), given.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(with_hi[i].hi, "हिंदी") << "the input is never changed";
            // When weak is "", no id equals it, so this branch checks that all four items come
            // back unchanged, the axis line included.
            if (got[i].id != c.weak) {
                EXPECT_EQ(got[i].text, given[i].text) << c.name << " " << got[i].id;
                EXPECT_EQ(got[i].hi, "हिंदी");
                continue;
            }
            const std::string own = got[i].id == "fp.element.9"
                                        ? "9 Fire (Mars) at 100% (present): confidence and quick "
                                          "action"
                                        : "1 Water (Sun): expression.";  // no ". Governs:"
            EXPECT_EQ(got[i].text,
                      own + ". On the Axis 1-9 this element is the WEAKER side (element " +
                          c.dominant +
                          " dominates), so its own traits are suppressed and NOT felt, even if "
                          "its count is high. Read fp.axis.1_9 for what the person actually "
                          "shows.")
                << c.name;
            // A rewritten item loses its hi text, which would otherwise still carry the reading
            // that the new text suppresses.
            EXPECT_EQ(got[i].hi, "");
        }
    }
}

TEST(AxisRule, OnlyAxisIdsCountAndOnlyCardItemsAreRewritten) {
    // The same wording makes element 9 weak in the test above, so here only the id of the line or
    // the list it stands in can prevent the rewrite.
    const std::string line =
        "Axis 1-9: 1 Water (Sun) 150% excess vs 9 Fire (Mars) 100% present; gap 50%; dominant "
        "Water;";
    const std::vector<Item> not_axis = {item("axis_status", line), item("fp.element.9", "fire")};
    EXPECT_EQ(thinker::axis_suppress(not_axis)[1].text, "fire");

    // The main evidence list keeps its element readings even when the card's axis makes them
    // weak; the card's own copy under the same id is the one indexed.
    const Index index({item("fp.element.9", "fire main"), item("other", "x")},
                      {item("fp.axis.1_9", line)});
    EXPECT_EQ(index.by_id().at("fp.element.9")->text, "fire main");
}

// The indexed list is the card followed by the evidence items whose ids the card does not have.
// That drops the evidence copy of card.x but keeps both items called "a", giving five items.
// Repeats within the evidence are not merged; only the lookup by id has to choose one.
TEST(IndexBuild, CardFirstThenNewEvidenceWithRarityWeights) {
    const Index index({item("a", "saturn saturn"), item("card.x", "evidence copy"),
                       item("b", "saturn jupiter"), item("a", "saturn again")},
                      {item("card.x", "card copy"), item("card.y", "jupiter")});
    ASSERT_EQ(index.card().size(), 2u);
    EXPECT_EQ(index.card()[0].text, "card copy");
    Strings ev;
    for (const Item& i : index.ev()) ev.push_back(i.id);
    EXPECT_EQ(ev, (Strings{"card.x", "card.y", "a", "b", "a"}));
    EXPECT_EQ(index.by_id().at("card.x")->text, "card copy");
    EXPECT_EQ(index.by_id().at("a")->text, "saturn again");  // the later one
    // n = 5 items; "saturn" is in 3 of them (twice in one counts once), "jupiter" in 2.
    EXPECT_DOUBLE_EQ(*index.idf("saturn"), std::log(1.0 + 5.0 / 3.0));
    // The weight is ln(1 + n / items holding the word), so rarer words count more: about 0.98 for
    // "saturn" in 3 of 5 items and 1.25 for "jupiter" in 2 of 5.
    EXPECT_DOUBLE_EQ(*index.idf("jupiter"), std::log(1.0 + 5.0 / 2.0));
    EXPECT_DOUBLE_EQ(*index.idf("card"), std::log(1.0 + 5.0 / 2.0));  // ids are indexed too
    // An unknown word gives an empty result instead of a weight of zero, so callers must test it
    // before dereferencing.
    EXPECT_FALSE(index.idf("mars"));
}

// x3 holds both words and leads, while x1 and x2 tie and the later one goes first. For "saturn"
// alone all three tie, so a limit of 2 keeps x3 and x2 and cuts x1, the earliest.
TEST(Retrieve, ScoresRareWordsAndPutsLaterItemsFirstOnTies) {
    const Index index({item("x1", "saturn"), item("x2", "saturn"), item("x3", "saturn jupiter"),
                       item("x4", "me ka aa"), item("x5", "mars")});
    EXPECT_EQ(ids_of(index.retrieve("Saturn aur jupiter", 36, "2026-12-15")),
              (Strings{"x3", "x2", "x1"}));
    EXPECT_EQ(ids_of(index.retrieve("saturn", 2, "2026-12-15")), (Strings{"x3", "x2"}));
    // The question repeats the text of x4 word for word and still finds nothing, because words
    // this short are left out of the search.
    EXPECT_TRUE(index.retrieve("me ka aa", 36, "2026-12-15").empty());  // two-letter words
    EXPECT_TRUE(index.retrieve("", 36, "2026-12-15").empty());
}

TEST(Retrieve, SynonymsAddWordsThatMayNeverMatch) {
    // Each item holds a word the others lack. For "naukri", j and c match one added word each with
    // equal weight, so j comes first as the later item.
    const Index index({item("c", "career growth"), item("d", "destiny path"),
                       item("r", "remedies for saturn"), item("j", "job change")});
    // naukri adds career and job; career adds destiny_path, which no text ever yields.
    EXPECT_EQ(ids_of(index.retrieve("naukri", 36, "2026-12-15")), (Strings{"j", "c"}));
    EXPECT_EQ(place(ids_of(index.retrieve("career", 36, "2026-12-15")), "d"), -1);
    // upay adds "remedies", but the text's word is indexed as "remedie".
    EXPECT_EQ(place(ids_of(index.retrieve("upay", 36, "2026-12-15")), "r"), -1);
    // Typed in the question, the word goes through the same plural rule as the text, and both
    // sides become "remedie". Words added as synonyms skip that step, which is why "upay" fails
    // above.
    EXPECT_EQ(ids_of(index.retrieve("Remedies", 36, "2026-12-15")), (Strings{"r"}));
}

// Calendar windows of the Mars mahadasha, with a Saturn window running on 2026-12-15.
std::vector<Item> calendar() {
    // Each dated window starts on the day the previous one ends, so a boundary date falls in two
    // windows. The position matters too: a later test changes the Mercury window through index 3.
    return {item("timeline.ad.RAH", "rahu window", "2024-12-01", "2025-12-19"),
            item("timeline.ad.JUP", "jupiter window", "2025-12-19", "2026-11-25"),
            item("timeline.ad.SAT", "saturn window", "2026-11-25", "2028-01-04"),
            item("timeline.ad.MER", "mercury window", "2028-01-04", "2028-12-31"),
            item("timeline.ad.KET", "ketu window", "2028-12-31", "2029-05-29"),
            item("timeline.ad.MON[0]", "moon window", "", ""),
            item("timeline.adx", "not under the prefix")};
}

TEST(Retrieve, CalendarWindowsComeOnlyThroughTopicsOrderedAroundToday) {
    const Index index(calendar());
    // The words match the Saturn window exactly, yet nothing comes back: calendar items take no
    // part in word ranking and need a topic word such as "kab".
    EXPECT_TRUE(index.retrieve("saturn window", 36, "2026-12-15").empty());
    // Windows split into those not yet over, future ones included, and those that are over; each
    // group runs by start date. On 2029-01-01 Mercury's window, ended 2028-12-31, has moved to the
    // second group and only Ketu's and the undated one lead. A planet named in the question goes
    // first within its own group, so "guru" lifts Jupiter above Rahu but not above Ketu.
    const struct {
        const char* question;
        const char* today;
        Strings order;
    } cases[] = {
        // Open-ended windows (no dates) count as current and start first.
        {"kab hoga",
         "2026-12-15",
         {"timeline.ad.MON[0]", "timeline.ad.SAT", "timeline.ad.MER", "timeline.ad.KET",
          "timeline.ad.RAH", "timeline.ad.JUP"}},
        {"kab hoga",
         "2029-01-01",
         {"timeline.ad.MON[0]", "timeline.ad.KET", "timeline.ad.RAH", "timeline.ad.JUP",
          "timeline.ad.SAT", "timeline.ad.MER"}},
        // A window that ends today is not over yet.
        {"kab hoga",
         "2028-01-04",
         {"timeline.ad.MON[0]", "timeline.ad.SAT", "timeline.ad.MER", "timeline.ad.KET",
          "timeline.ad.RAH", "timeline.ad.JUP"}},
        // budh → mercury, which an item holds: Mercury's window leads the current ones.
        {"budh ki antardasha kab",
         "2026-12-15",
         {"timeline.ad.MER", "timeline.ad.MON[0]", "timeline.ad.SAT", "timeline.ad.KET",
          "timeline.ad.RAH", "timeline.ad.JUP"}},
        // A named planet whose window is over still comes after every current window.
        {"guru kab",
         "2026-12-15",
         {"timeline.ad.MON[0]", "timeline.ad.SAT", "timeline.ad.MER", "timeline.ad.KET",
          "timeline.ad.JUP", "timeline.ad.RAH"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids_of(index.retrieve(c.question, 36, c.today)), c.order)
            << c.question << " on " << c.today;
}

TEST(Retrieve, APlanetCountsAsNamedOnlyWhenSomeItemHoldsItsName) {
    // No text says "mercury": the question token is filtered out, and MER is not named.
    std::vector<Item> evidence = calendar();
    // Replaces the one text that held "mercury"; the id only yields the token "mer", so the full
    // name is now in no item.
    evidence[3].text = "budh window";
    const Index index(evidence);
    // Position 0 belongs to the undated Moon window. Were Mercury counted as named, it would take
    // position 0 and push the Moon window to 1, so finding Saturn here shows that it was not.
    EXPECT_EQ(only(ids_of(index.retrieve("budh kab", 36, "2026-12-15")), "timeline.ad.")[1],
              "timeline.ad.SAT");
}

TEST(Retrieve, ATopicTakesOnlyItsFirst14HitsEvenWhenSomeWerePicked) {
    std::vector<Item> evidence;
    // The last three items get an extra matching word, which puts them on top; the others tie on
    // "month" and run from the latest to the earliest.
    for (int i = 0; i < 20; ++i)
        evidence.push_back(
            item("month_guide." + std::to_string(i), i >= 17 ? "guide with saturn" : "guide"));
    const Index index(evidence);
    // mahina → month, in every id; saturn ranks 19, 18, 17 first. k = 2 picks 19 and 18, and
    // the topic's first 14 by rank (19 down to 6) fill in the rest: 5 to 0 never come.
    Strings expected;
    // Counts down from 19 to 6, which is 14 ids: the two already picked use up part of the topic's
    // allowance, so they do not make room for two more.
    for (int i = 19; i >= 6; --i) expected.push_back("month_guide." + std::to_string(i));
    EXPECT_EQ(ids_of(index.retrieve("mahina saturn", 2, "2026-12-15")), expected);

    // Hits that are not ranked follow in evidence order; a look-alike id is no hit.
    std::vector<Item> food;
    for (int i = 0; i < 16; ++i) food.push_back(item("food[" + std::to_string(i) + "]", "x"));
    food.insert(food.begin(), item("foodie", "x"));
    // After both inserts the list runs foodie, food[0], food[1], food, food[2] and so on. With
    // foodie left out, "food" lands at position 2 and food[n] at n + 1 from there on, so the
    // fourteenth hit is food[12].
    food.insert(food.begin() + 3, item("food", "x"));
    const Index meals(food);
    const Strings got = ids_of(meals.retrieve("khana", 36, "2026-12-15"));
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[0], "food[0]");
    EXPECT_EQ(got[2], "food");
    EXPECT_EQ(got[13], "food[12]");
    EXPECT_EQ(place(got, "foodie"), -1);
}

// These lines are found by a word in their text, in any letter case, since their ids say nothing
// about the subject. With k = 2 the limit is 62, which cuts the 70 matching lines; with k = 36 it
// is 96, so all 70 fit and only note.other stays out.
TEST(Retrieve, MobileAndVehicleLinesUpToKPlus60) {
    std::vector<Item> evidence;
    for (int i = 0; i < 70; ++i)
        evidence.push_back(
            item("note." + std::to_string(i), i % 2 ? "a MOBILE number tip" : "the Vehicle rule"));
    evidence.push_back(item("note.other", "nothing to do with it"));
    const Index index(evidence);
    EXPECT_EQ(index.retrieve("mera phone", 2, "2026-12-15").size(), 62u);
    EXPECT_EQ(index.retrieve("nayi car ", 36, "2026-12-15").size(), 70u);
    EXPECT_EQ(index.retrieve("bike", 36, "2026-12-15")[0]->id, "note.0");
    // "cart" begins with "car" but is another word, so it must not bring in the vehicle lines.
    EXPECT_TRUE(index.retrieve("cart", 36, "2026-12-15").empty());
}

// The closing part has a fixed order of its own: the card, then vedic.dasha, vedic.input, grid and
// excess_elements, whatever their place in the evidence. An item that was already ranked keeps its
// earlier place, so grid follows x for "saturn" but comes near the end for "hello".
TEST(Retrieve, CardAndAlwaysItemsCloseTheListOnceEach) {
    const Index index(
        {item("grid", "birth grid saturn"), item("vedic.dasha", "running dasha"),
         item("vedic.input", "birth data"), item("x", "saturn"), item("excess_elements", "water")},
        {item("card.lagna", "lagna aquarius"), item("card.moolank", "moolank 5")});
    EXPECT_EQ(ids_of(index.retrieve("saturn", 36, "2026-12-15")),
              (Strings{"x", "grid", "card.lagna", "card.moolank", "vedic.dasha", "vedic.input",
                       "excess_elements"}));
    // No known word and no topic: the card and the items that always go.
    EXPECT_EQ(ids_of(index.retrieve("hello", 36, "2026-12-15")),
              (Strings{"card.lagna", "card.moolank", "vedic.dasha", "vedic.input", "grid",
                       "excess_elements"}));
}

TEST(Retrieve, DuplicateIdsAreSeparateItemsAndAlwaysTakesTheLaterOne) {
    const Index index({item("grid", "first grid"), item("grid", "second grid")});
    const auto got = index.retrieve("hello", 36, "2026-12-15");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->text, "second grid");
    // Both items match the word, and the closing step then looks up the id and finds the second
    // one, which is already in the list, so the count stays at 2.
    EXPECT_EQ(index.retrieve("grid", 36, "2026-12-15").size(), 2u);
}

TEST(DemoMember, CardAxisRuleSuppressesFireOnly) {
    const Index index = tamvo_test::demo_index(0);
    // Fixes the number of card items in the sample account. An account that cannot be read gives
    // an empty index, and the test stops here before looking up ids that would not exist.
    ASSERT_EQ(index.card().size(), 46u);
    EXPECT_EQ(index.by_id().at("fp.element.9")->text,
              "9 Fire (Mars) at 100% (present): confidence, willpower, courage and quick action. "
              "On the Axis 1-9 this element is the WEAKER side (element 1 dominates), so its own "
              "traits are suppressed and NOT felt, even if its count is high. Read fp.axis.1_9 "
              "for what the person actually shows.");
    // Axis 3-6 is balanced; 7 is the weak side of 4-7 but the card has no reading of it.
    for (const char* id : {"fp.element.1", "fp.element.3", "fp.element.6", "fp.element.4"})
        EXPECT_TRUE(index.by_id().at(id)->text.find("WEAKER") == std::string::npos) << id;
}

TEST(DemoMember, RetrievalOfADashaQuestion) {
    const Index index = tamvo_test::demo_index(0);
    const Strings got = ids_of(index.retrieve("Shani ki antardasha kab hai?", 36, "2026-12-15"));
    EXPECT_EQ(got.size(), 80u);
    // The item about the named planet's dasha comes first, ahead of the readings for other
    // planets.
    EXPECT_EQ(
        Strings(got.begin(), got.begin() + 9),
        (Strings{"dasha_narrative.by_planet.SAT", "vedic.dasha", "card.dasha", "pro_tips.remedy",
                 "card.alert[3]", "dasha_narrative.by_planet.MER", "dasha_narrative.by_planet.JUP",
                 "dasha_narrative.by_planet.MAR", "month_guide.2026-12"}));
    // Mahadashas and antardashas are sorted separately, because each is its own topic prefix.
    // Among the antardashas Saturn leads, and the finished Rahu and Jupiter windows come last.
    EXPECT_EQ(only(got, "timeline."),
              (Strings{"timeline.md.MAR", "timeline.md.RAH", "timeline.ad.SAT", "timeline.ad.MER",
                       "timeline.ad.KET", "timeline.ad.RAH", "timeline.ad.JUP"}));
    EXPECT_EQ(Strings(got.end() - 3, got.end()),
              (Strings{"grid", "missing_elements", "excess_elements"}));
    // Sorting brings equal ids next to each other, which is all adjacent_find can detect; the copy
    // keeps got in its retrieved order.
    Strings sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "no item twice";

    // Years later every antardasha is over: they come by start date, after the mahadasha
    // still running.
    const Strings later = ids_of(index.retrieve("kab hoga", 36, "2029-06-01"));
    EXPECT_EQ(only(later, "timeline."),
              (Strings{"timeline.md.MAR", "timeline.md.RAH", "timeline.ad.RAH", "timeline.ad.JUP",
                       "timeline.ad.SAT", "timeline.ad.MER", "timeline.ad.KET"}));
}

// The threads share one const index without a lock, so retrieval must not write to shared state,
// for example by filling a cache on first use.
TEST(DemoMember, ManyQuestionJobsReadOneIndexAtOnce) {
    const Index index = tamvo_test::demo_index(1);
    // The single-threaded answer is taken first and serves as the reference for all four threads.
    const Strings alone = ids_of(index.retrieve("mera mobile number aur shaadi", 36, "2026-12-15"));
    // Sized before the threads start, so each one writes to its own element and the captured
    // references stay valid.
    std::vector<Strings> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&index, &g] {
            for (int i = 0; i < 20; ++i)
                g = ids_of(index.retrieve("mera mobile number aur shaadi", 36, "2026-12-15"));
        });
    // All threads must be joined before got is read, since until then they may still be writing to
    // it. Each slot holds the last of its 20 answers, and that is the one compared.
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, alone);
}

}  // namespace
