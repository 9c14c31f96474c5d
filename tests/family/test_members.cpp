// Who a spoken name or relation means.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "family_world.h"

namespace {

using core::Json;
using namespace tamvo_test;

// Builds a member from just the fields that name matching reads. Tests that look at who was found
// must pass distinct ids, since the default is 1 for everybody.
family::Member person(std::string_view name, std::string_view relation = "other",
                      long long id = 1) {
    family::Member m;
    m.id = id;
    m.name = name;
    m.relation = relation;
    return m;
}

// Text is taken over as sent, so "Wife" keeps its capital and comparisons must ignore case
// themselves. A field the member does not know, here "lat", is ignored.
TEST(MemberFromJson, ReadsTheAccountsFieldsAndDefaultsWhatIsMissing) {
    const family::Member full = family::Member::from_json({{"id", 7},
                                                           {"name", "Neha"},
                                                           {"relation", "Wife"},
                                                           {"dob", "02/03/1990"},
                                                           {"birth_time", "06:15"},
                                                           {"birth_place", "Jaipur"},
                                                           {"data_status", "ready"},
                                                           {"data_version", "v3"},
                                                           {"lat", 26.9}});
    EXPECT_EQ(full.id, 7);
    EXPECT_EQ(full.name, "Neha");
    EXPECT_EQ(full.relation, "Wife");
    EXPECT_EQ(full.dob, "02/03/1990");
    EXPECT_EQ(full.birth_time, "06:15");
    EXPECT_EQ(full.birth_place, "Jaipur");
    EXPECT_EQ(full.data_status, "ready");
    EXPECT_EQ(full.data_version, "v3");

    // Null and absent are treated alike. Name, relation and birth time fall back to empty text,
    // while the birth date and the data status stay empty optionals, so "not given" can be told
    // from "given but empty". The data version keeps its JSON type, here the number 4.
    const family::Member bare = family::Member::from_json(
        {{"id", 8}, {"name", nullptr}, {"birth_time", nullptr}, {"data_version", 4}});
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.relation, "");
    EXPECT_FALSE(bare.dob);
    EXPECT_EQ(bare.birth_time, "");
    EXPECT_FALSE(bare.data_status);
    EXPECT_EQ(bare.data_version, 4);  // passed back to the account as it came
    EXPECT_TRUE(family::Member::from_json({{"id", 9}}).data_version.is_null());
}

// The id is checked first, because the messages about other fields quote it. Nothing is converted:
// "7" and 7.5 are refused as ids, and 42 is refused as a name. Every refusal is a CloudError with
// status 502, as for a bad answer from the account service.
TEST(MemberFromJson, RefusesFieldsOfTheWrongTypeByName) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::array({1}), "a family member is not an object"},
        {{{"name", "Neha"}}, "a family member has no whole-number \"id\""},
        {{{"id", "7"}}, "a family member has no whole-number \"id\""},
        {{{"id", 7.5}}, "a family member has no whole-number \"id\""},
        {{{"id", 7}, {"name", 42}}, "family member 7: \"name\" is not text"},
        {{{"id", 7}, {"relation", Json::array()}}, "family member 7: \"relation\" is not text"},
        {{{"id", 7}, {"dob", 1990}}, "family member 7: \"dob\" is not text"},
        {{{"id", 7}, {"birth_time", 6.25}}, "family member 7: \"birth_time\" is not text"},
        {{{"id", 7}, {"birth_place", true}}, "family member 7: \"birth_place\" is not text"},
        {{{"id", 7}, {"data_status", Json::object()}},
         "family member 7: \"data_status\" is not text"},
    };
    for (const auto& [entry, error] : cases) {
        try {
            family::Member::from_json(entry);
            // Records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << entry;
        } catch (const core::CloudError& e) {
            EXPECT_EQ(e.what(), error) << entry;
            EXPECT_EQ(e.status, 502);
        }
    }
}

// Lower-cases, collapses repeated letters and white space, drops a final "a" from each word and
// removes punctuation without leaving a gap. "Meena" becomes "mena" and then "men". Letters
// outside the Latin script disappear, so such a name ends up empty.
TEST(NormName, StripsWhatSpeechRecognitionGetsWrong) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Aakash", "akash"},
        {"Akash", "akash"},
        {"Rama", "ram"},
        {"Ram", "ram"},
        {"  Neha\tKHANDELWAL  ", "neh khandelwal"},
        {"Meena", "men"},
        {"aaa", "a"},  // a word that would vanish stays as it was
        {"O'Brien-Smith", "obriensmith"},
        {"\u0906\u0915\u093e\u0936", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(family::_norm_name(in), out) << in;
}

TEST(Ratio, MatchesTheClassicSequenceMatcher) {
    // Expected figures from the classic matcher; the last four depend on taking the leftmost
    // longest block in the first text.
    const std::vector<std::tuple<std::string, std::string, double>> cases = {
        {"rav", "ravi", 6.0 / 7},
        {"abcd", "bcda", 0.75},
        {"sakti", "shakti", 10.0 / 11},
        {"", "", 1.0},
        {"abc", "", 0.0},
        {"babcca", "ccba", 0.4},
        {"caab", "bcbac", 4.0 / 9},
        {"cccaab", "cbacbb", 0.5},
        {"bbcb", "acbbba", 0.6},
    };
    for (const auto& [a, b, r] : cases) EXPECT_NEAR(family::ratio(a, b), r, 1e-12) << a << "/" << b;
}

// The scores form steps that keep kinds of match apart: 5 for a relation word, 4 for the full
// name, 1 for the first name, 0.45 for a surname alone. A relation therefore outranks any
// resemblance, as with "patni" and the first name Patna.
TEST(Score, WeighsRelationsFirstNamesAndSurnames) {
    const family::Member wife = person("Patna Devi", "wife");
    const family::Member ravi = person("Ravi Sharma");
    const std::vector<std::tuple<std::string, family::Member, double>> cases = {
        {"patni", wife, 5.0},  // Hindi relation word, though the name resembles it
        {"Wife", wife, 5.0},
        {"mummy", person("Sushila", "mother"), 5.0},
        {"Aakash Verma", person("Akash Verma"), 4.0},
        {"akash", person("Akash Verma"), 1.0},
        {"sharma", ravi, 0.45},             // surname only
        {"rav", ravi, 6.0 / 7},             // a beginning of the first name, at its ratio
        {"sharma ji", ravi, 0.225},         // first spoken word misses the first name: halved
        {"\u0930\u0935\u093f", ravi, 0.0},  // another script matches nobody
        {"ravi", person("\u0930\u0935\u093f"), 0.0},
        {"xyz", ravi, 0.0},
    };
    for (const auto& [word, member, score] : cases)
        EXPECT_NEAR(family::_score(word, member), score, 1e-9) << word;
}

// "akash" fits two first names equally at 1.0 and so picks nobody, while "Akash Gupta" is settled
// by the full name. "sharma" at 0.45 is still accepted and "sharma ji" at 0.225 is not, so the
// lowest accepted score lies between them.
TEST(Best, RefusesWeakMatchesAndTies) {
    const family::Members members = {
        person("Neha Khandelwal", "wife", 1), person("Akash Verma", "son", 2),
        person("Akash Gupta", "other", 3), person("Ravi Sharma", "other", 4)};
    const std::vector<std::pair<std::string, long long>> cases = {
        {"patni", 1}, {"akash", 0}, {"Akash Gupta", 3}, {"sharma", 4}, {"sharma ji", 0},
        {"beta", 2},  {"", 0},      {"zzz", 0}};
    for (const auto& [word, id] : cases) {
        // Zero stands for nobody here, which works because the members above have ids from 1.
        const auto best = family::_best(word, members);
        EXPECT_EQ(best ? best->id : 0, id) << word;
    }
    EXPECT_FALSE(family::_best("neha", {}));
}

// Looks for a name inside a whole sentence, so it is stricter than matching a single spoken name.
// "kar" equals a first name but is too short to be compared, and "sakti" reaches Shakti at 10/11.
// Unlike in the test above, a tie does not refuse: the earlier member wins.
TEST(NamedIn, ComparesOnlyLongWordsWithFirstNames) {
    const family::Members members = {
        person("Kar Singh", "other", 1), person("Rohit Sharma", "other", 2),
        person("Rohit Khandelwal", "self", 3), person("Shakti Verma", "other", 4)};
    const std::vector<std::pair<std::string, long long>> cases = {
        {"kya wo kar sakti hai", 4},       // only "sakti" is compared, and it fits Shakti
        {"rohit ki sehat", 2},             // equal values: the earlier member
        {"rohit khandelwal ki sehat", 3},  // the surname adds to the first name
        {"neha ki sehat", 0},              // "neh": too short to be a name
        {"khandelwal family ka haal", 0},  // a surname alone names nobody
        {"kar do", 0},
    };
    for (const auto& [text, id] : cases) {
        const auto named = family::_named_in(text, members);
        EXPECT_EQ(named ? named->id : 0, id) << text;
    }
}

using Pick = FamilyWorld;

// Reduces a pick to the id of the person, with 0 for nobody.
long long picked(std::string_view member, std::string_view question = {}) {
    const auto [person, members] = family::_pick(member, question);
    return person ? person->id : 0;
}

// The order is the member argument, a name in the question, the person on screen, then himself.
// The clock is frozen at the start so that the ten minutes of the screen can be stepped through
// exactly.
TEST_F(Pick, ArgumentThenNameThenScreenThenHimself) {
    FAKE_NOW = core::now();
    family::set_clock(fake_now);
    EXPECT_EQ(picked("patni", "Aarav ki padhai"), NEHA);  // the argument decides alone
    // An argument that matches nobody ends the search. It does not fall back to himself, so a
    // question about an unknown person is not answered from the wrong chart.
    EXPECT_EQ(picked("Nobody Known"), 0);
    EXPECT_EQ(picked("", "aarav ki padhai kaisi rahegi"), AARAV);
    EXPECT_EQ(picked("", "uski sehat kaisi rahegi"), ROHIT);

    family::_view(member(SUSHILA));
    EXPECT_EQ(picked("", "uski sehat kaisi rahegi"), SUSHILA);
    EXPECT_EQ(picked("", "meri sehat kaisi rahegi"), ROHIT);
    EXPECT_EQ(picked("", "What about MY health"), ROHIT);
    // The first person plural speaks of himself too, as whole words only.
    for (const std::string_view question :
         {"hum dono ka rishta kaisa rahega", "Hamara ghar kab banega", "hamari shaadi kaisi hai",
          "hamare bachche", "humara future", "humari sehat", "will we move", "our money",
          "what about us"})
        EXPECT_EQ(picked("", question), ROHIT) << question;
    // These words begin with "us" or "hum", or contain "our" as in "tour". Matching parts of words
    // would turn them into questions about himself.
    for (const std::string_view question :
         {"usko kya hoga", "uska tour", "uski bus", "humble sawaal"})
        EXPECT_EQ(picked("", question), SUSHILA) << question;
    EXPECT_EQ(picked(""), ROHIT);  // no question: the screen does not count

    // The person on screen counts only while still in the list.
    tamvo_cloud::client()->remove_member(SUSHILA);
    EXPECT_EQ(picked("", "uski sehat kaisi rahegi"), ROHIT);
    // Viewing Neha restarts the ten minutes. The steps below reach 599 and then 601 seconds, one
    // on each side of the limit of 600.
    family::_view(member(NEHA));

    // The screen counts for ten minutes.
    FAKE_NOW = FAKE_NOW + 599;
    EXPECT_EQ(picked("", "uski sehat kaisi rahegi"), NEHA);
    FAKE_NOW = FAKE_NOW + 2;
    EXPECT_EQ(picked("", "uski sehat kaisi rahegi"), ROHIT);
}

TEST_F(Pick, WithoutHimselfTheFirstMember) {
    // With Rohit no longer "self", Myra's "Self" is found in spite of its capital. Once nobody has
    // that relation, the first member in the list is taken, which is Rohit again although he is
    // now a brother.
    sim_.accounts().update_member(ROHIT, {{"relation", "brother"}});
    sim_.accounts().update_member(MYRA, {{"relation", "Self"}});
    EXPECT_EQ(picked(""), MYRA);
    sim_.accounts().update_member(MYRA, {{"relation", "daughter"}});
    EXPECT_EQ(picked(""), ROHIT);
}

// Without an account the lookup returns no person and an empty list instead of throwing.
TEST_F(Pick, SignedOutFindsNobody) {
    tamvo_cloud::client()->logout();
    const auto [person, members] = family::_pick("patni");
    EXPECT_FALSE(person);
    EXPECT_TRUE(members.empty());
}

TEST_F(Pick, AMemberOfTheWrongShapeIsLeftOutAndLogged) {
    // A number as relation makes reading this one entry fail. The failure is confined to that
    // entry and logged, so the list keeps the other five in their order and "beti" finds nobody
    // instead of a wrong person.
    sim_.accounts().update_member(MYRA, {{"relation", 5}});
    std::vector<long long> ids;
    for (const family::Member& m : family::_members()) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<long long>{ROHIT, NEHA, AARAV, SUSHILA, RAMESH}));
    const auto skipped = logged("family_member_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["error"], "family member 104: \"relation\" is not text");

    // The rest of the family is still found and listed.
    EXPECT_EQ(picked("beti"), 0);
    EXPECT_EQ(picked("Aarav"), AARAV);
    const std::string list = family::tool_family_list();
    EXPECT_EQ(list.find("Myra"), std::string::npos);
    EXPECT_NE(list.find("Aarav Khandelwal (son)"), std::string::npos);
}

}  // namespace
