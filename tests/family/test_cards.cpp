// Chart cards: the lines the model reads, the person on screen, listing and adding members.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brain/conversation.h"
#include "brain/tools.h"
#include "core/text.h"
#include "family_world.h"

namespace {

using core::Json;
using namespace tamvo_test;

// A card with all the fields the text uses, some of the lists left empty on purpose so that their
// "none" wording is covered. Each call parses a new copy, so a test may erase keys without
// touching another's card.
Json full_card() {
    return Json::parse(R"({
      "name": "Ravi Sharma", "dob": "01/02/1990", "birth_time": "06:20", "birth_place": "Pune",
      "moolank": 1, "bhagyank": 3, "lucky_numbers": [1, 3], "enemy_numbers": [8],
      "neutral_missing": [], "lagna": "Leo", "lagna_hi": "सिंह", "chandra_rashi": "Aries",
      "chandra_rashi_hi": "मेष", "nakshatra": "Bharani", "sade_sati": "not running",
      "shani_dhaiya": "running", "sade_sati_now": ["Dhaiya 2025 to 2027"],
      "mahadasha": "Venus", "antardasha": "Sun", "pratyantar": "Moon",
      "axes": ["1-9 balanced", "3-6 Soft Wood dominates"], "rudraksha_must": ["1 Mukhi"],
      "gemstones": [], "gemstones_never": ["Neelam"], "yogas": ["Gaj Kesari"], "doshas": [],
      "isht_dev": "Surya", "yogakarak": "Practical Yogakarak: Mars.",
      "marak": "Practical Marak: Saturn."})");
}

TEST(CardText, WritesEveryLineInOrder) {
    // Lists are joined with commas, but the axes with semicolons, and the Hindi names follow in
    // brackets. An empty list still gets its place, as in "doshas: none", so the model is told
    // there are none rather than left to wonder. The entry of sade_sati_now closes its line in
    // brackets.
    EXPECT_EQ(family::card_text(full_card()),
              "- Ravi Sharma: DOB 01/02/1990, born 06:20 at Pune\n"
              "- moolank 1, bhagyank 3; lucky numbers 1, 3; enemy numbers 8; neutral numbers "
              "missing in grid (use only if needed) none\n"
              "- lagna Leo (सिंह), chandra rashi Aries (मेष), nakshatra Bharani; sade sati not "
              "running, shani dhaiya running (Dhaiya 2025 to 2027)\n"
              "- dasha: Venus / Sun / Moon\n"
              "- ZARN axes (only the difference matters; the dominant side shows): 1-9 balanced; "
              "3-6 Soft Wood dominates\n"
              "- rudraksha must wear: 1 Mukhi; gemstone: none recommended by the engine; never "
              "wear: Neelam\n"
              "- yogas: Gaj Kesari; doshas: none; ; isht dev Surya\n"
              "- Practical Yogakarak: Mars.\n"
              "- Practical Marak: Saturn.");
}

TEST(CardText, ShortFormsAndMissingFields) {
    Json card = full_card();
    // The second argument chooses the full or the short form; the short one leaves out the yogas
    // line although the card has lagna and yogas.
    EXPECT_EQ(family::card_text(card, false).find("yogas"), std::string::npos);

    // Without lagna: neither the lagna and dasha lines nor the yogas line, even in full.
    for (const char* key : {"lagna", "birth_time", "axes", "moolank", "gemstones_never"})
        card.erase(key);
    card["gemstones"] = {"Ruby (Manik)"};
    // Missing fields are treated differently. Without birth_time the place goes too, though
    // birth_place is still in the card; without moolank the line stays and prints None; without
    // axes the whole line goes; without gemstones_never only the "never wear" ending does.
    EXPECT_EQ(family::card_text(card),
              "- Ravi Sharma: DOB 01/02/1990\n"
              "- moolank None, bhagyank 3; lucky numbers 1, 3; enemy numbers 8; neutral numbers "
              "missing in grid (use only if needed) none\n"
              "- rudraksha must wear: 1 Mukhi; gemstone: Ruby (Manik)");
    // An empty object and a null card both give empty text, not a row of None values.
    EXPECT_EQ(family::card_text(Json::object()), "");
    EXPECT_EQ(family::card_text(Json()), "");
}

TEST(NormTime, ReadsSpokenTimesOrRefuses) {
    // With am or pm the hour must be 1 to 12: 6.20 pm becomes 6 + 12 = 18:20, 12 am becomes 00:00,
    // and 13 pm and 0 am are refused. Without it the time is read on the 24-hour clock, so a bare
    // 7 is 07:00 and 24:00 is out of range. Minutes need two digits below 60, which rules out 6:5
    // and 10:60. The last row writes 06 in Devanagari digits, which are not accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"6:20 AM", "06:20"},   {"6.20 pm", "18:20"},
        {"18:05", "18:05"},     {"12 am", "00:00"},
        {"12 pm", "12:00"},     {"7", "07:00"},
        {" 7:05pm ", "19:05"},  {"13 pm", ""},
        {"24:00", ""},          {"6:5", ""},
        {"6:20 a.m.", ""},      {"0 am", ""},
        {"10:60", ""},          {"", ""},
        {"\u0966\u096c:20", ""}};
    // A refusal is an empty optional; value_or turns it into the empty string that the table uses
    // for it.
    for (const auto& [in, out] : cases) EXPECT_EQ(family::_norm_time(in).value_or(""), out) << in;
}

using Cards = FamilyWorld;

TEST_F(Cards, ListsTheFamilyAsSaved) {
    const std::string list = family::tool_family_list();
    EXPECT_EQ(list.substr(0, list.find('\n')),
              "Rohit Khandelwal (self), DOB 14/03/1986, 06:42, Jaipur, Rajasthan, India \u2014 "
              "data: ready");
    // The leading newline proves that the entry starts a line of its own. Members whose chart is
    // not ready are listed too, with their state at the end.
    EXPECT_NE(list.find("\nRamesh Agarwal (sasur), DOB 10/01/1957, 07:30, Indore, Madhya Pradesh, "
                        "India \u2014 data: building"),
              std::string::npos);
    // Signing out comes last because the checks above need the session that SetUp opened.
    tamvo_cloud::client()->logout();
    EXPECT_EQ(family::tool_family_list(),
              "Not logged in to the ZARN account yet. Ask him to open Account and log in.");
}

TEST_F(Cards, CardToolShowsThePersonOnScreen) {
    // The member is given by relation, not by name; "mummy" must resolve to the saved mother.
    const std::string text = family::tool_family_card({{"member", "mummy"}});
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "Chart card (ZARN engine) \u2014 it is now shown on his screen:");
    EXPECT_NE(text.find("\n- Sushila Khandelwal: DOB "), std::string::npos);

    const auto view = family::viewing();
    // An assert, not an expect: the lines below dereference the optional, which would be undefined
    // behaviour if it were empty.
    ASSERT_TRUE(view);
    EXPECT_EQ(view->member_id, SUSHILA);
    EXPECT_EQ(view->relation, "mother");
    EXPECT_EQ(view->card["name"], "Sushila Khandelwal");
    EXPECT_TRUE(view->card.contains("rudraksha_must"));
    EXPECT_FALSE(view->card.contains("yogas"));  // only the fields the HUD shows
    // Showing a card also pushes one "chart" event, with the member's id beside the text. The
    // count of one shows that a single call does not announce the card twice.
    const auto charts = events("chart");
    ASSERT_EQ(charts.size(), 1u);
    EXPECT_EQ(charts[0]["text"], "Reading Sushila Khandelwal's chart");
    EXPECT_EQ(charts[0]["member"], SUSHILA);

    // A member still being built is on screen by name, marked as building.
    EXPECT_EQ(family::tool_family_card({{"member", "Ramesh"}}),
              "Ramesh Agarwal's data is building; the team is building it.");
    // The tool's answer has no card in it, yet the view has moved from Sushila to Ramesh, so the
    // screen does not go on showing the person asked about before.
    EXPECT_EQ(family::viewing()->member_id, RAMESH);
    EXPECT_EQ(family::viewing()->status, "building");
    EXPECT_EQ(family::viewing()->card, Json({{"name", "Ramesh Agarwal"}}));
    EXPECT_EQ(events("chart").back()["text"], "Ramesh Agarwal's chart is being built");
}

// The account builds the chart a while after it was first listed and says so in a team notice:
// the chart on screen, still building until then, becomes the ready card.
TEST_F(Cards, AChartThatWasBuildingIsShownWhenTheTeamSaysItIsReady) {
    tamvo_cloud::poll_turn();  // the first poll after sign-in: what was before is old news
    // Keep this shorter than the sleep further down: the chart is due after 2 s and the test
    // sleeps 2.1 s, which leaves 100 ms to spare.
    sim_.accounts().set_chart_build_seconds(2);
    family::tool_family_card({{"member", "sasur"}});
    // Without this starting state the test would pass even if the card had been ready from the
    // outset.
    ASSERT_EQ(family::viewing()->status, "building");
    // Another notice of the team changes nothing while the chart is not ready.
    brain::push("agent", "ORION: Plan saved", Json{{"agent", "team_orion"}});
    EXPECT_EQ(family::viewing()->status, "building");

    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    tamvo_cloud::poll_turn();  // the notice of the build, and the card with it
    // These also include the ORION notice pushed above, so the one about the finished chart is
    // looked for at the end of the list.
    const auto notices = events("agent");
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back()["text"], "ATLAS: Ramesh Agarwal's chart is ready.");
    // Read afresh, with no call to the card tool since the chart was built: the poll alone must
    // have replaced the view.
    const auto view = family::viewing();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->member_id, RAMESH);
    EXPECT_EQ(view->status, "ready");
    EXPECT_EQ(view->card["name"], "Ramesh Agarwal");
    EXPECT_TRUE(view->card.contains("moolank"));
    EXPECT_EQ(events("chart").back()["text"], "Reading Ramesh Agarwal's chart");
    EXPECT_NE(
        family::tool_family_card({{"member", "sasur"}}).find("\n- Ramesh Agarwal: DOB 10/01/1957"),
        std::string::npos);
    // Now he can be asked about, from his own chart data.
    const std::string answer =
        family::tool_family_ask({{"question", "sehat?"}, {"member", "sasur"}});
    // rfind with position 0 matches only at the start of the string, so this is a prefix check.
    EXPECT_EQ(answer.rfind("For Ramesh Agarwal (checked against ZARN engine data):", 0), 0u)
        << answer;
}

// On Telegram he is away from the PC: the card still goes to the HUD, but the answer he reads on
// his phone must not tell him to look at a screen he cannot see.
TEST_F(Cards, APhoneAnswerNeverSpeaksOfTheScreen) {
    const std::string at_pc = brain::ask("mummy ka chart dikhao", "pc")["reply"];
    // Gives the telegram check its meaning: the same question does mention the screen at the PC,
    // so its absence below is due to the channel.
    EXPECT_NE(at_pc.find("screen"), std::string::npos) << at_pc;
    const Json away = brain::ask("mummy ka chart dikhao", "telegram");
    ASSERT_EQ(away["actions"][0]["tool"], "family_card") << away;
    const std::string reply = away["reply"];
    // Lowered first, so that "Screen" at the start of a sentence is caught as well.
    EXPECT_EQ(core::lower(reply).find("screen"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Sushila Khandelwal"), std::string::npos) << reply;
    // value_or supplies a default view when nothing is on screen, so the test fails on the id
    // instead of reading an empty optional.
    EXPECT_EQ(family::viewing().value_or(family::Viewing{}).member_id, SUSHILA);
}

TEST_F(Cards, CardToolAnswersForNobodyAndOldCharts) {
    // The refusal names the saved members, which gives the model something to offer him when it
    // asks which one he means.
    EXPECT_EQ(
        family::tool_family_card({{"member", "Kabir"}}),
        "No saved family member matches \"Kabir\". Saved: Rohit Khandelwal, Neha Khandelwal, "
        "Aarav Khandelwal, Myra Khandelwal, Sushila Khandelwal, Ramesh Agarwal. Ask him which "
        "one he means.");
    // No argument: himself.
    EXPECT_NE(family::tool_family_card(Json::object()).find("- Rohit Khandelwal: DOB"),
              std::string::npos);

    // A chart built before cards existed: the name alone goes on screen.
    sim_.accounts().update_member(
        MYRA, {{"data_version", "old#1"}, {"parts", {{"evidence", Json::array()}}}});
    // The member was given a new data_version together with parts that hold no card, so data
    // cached under the earlier version does not hide the change. "beti" resolves to the daughter,
    // Myra.
    EXPECT_EQ(family::tool_family_card({{"member", "beti"}}),
              "This chart was built before the chart card existed; use family_ask.");
    EXPECT_EQ(family::viewing()->card, Json({{"name", "Myra Khandelwal"}}));

    tamvo_cloud::client()->logout();
    EXPECT_EQ(family::tool_family_card({{"member", "beti"}}),
              "Not logged in to the ZARN account yet.");
}

TEST_F(Cards, AddReadsThePlaceBack) {
    // "Rajasthan" matches several places. The first match is used and the others are named in the
    // answer, so that he can correct a wrong pick. The spoken time is brought to 24-hour form
    // before it is sent.
    const std::string with_others = family::tool_family_add({{"name", "Kabir Khandelwal"},
                                                             {"dob", "02/05/2021"},
                                                             {"relation", "son"},
                                                             {"birth_time", "6.20 pm"},
                                                             {"birth_place", "Rajasthan"}});
    EXPECT_EQ(with_others,
              "Added Kabir Khandelwal: DOB 02/05/2021, time 18:20, place Jaipur, Rajasthan, India. "
              "The team has started: Atlas (kundli + ZARN report), Nova (memory), Orion (today's "
              "summary). Read the place back to him in one short line so he can confirm it; other "
              "matches were: Ajmer, Rajasthan, India; Jodhpur, Rajasthan, India. If he meant "
              "another, update it from the Account screen.");
    const auto added = sim_.requests("family_add");
    ASSERT_EQ(added.size(), 1u);
    const Json body = Json::parse(added[0].body);
    // The account must receive the resolved values, not the words he used: 18:20 for "6.20 pm",
    // and the full place name with its latitude for "Rajasthan".
    EXPECT_EQ(body["birth_time"], "18:20");
    EXPECT_EQ(body["birth_place"], "Jaipur, Rajasthan, India");
    EXPECT_DOUBLE_EQ(body["birth_lat"].get<double>(), 26.9124);
    // The tz key is sent with an explicit null; had it been left out, indexing the body would not
    // be a sound way to check it.
    EXPECT_TRUE(body["tz"].is_null());

    // Spaces and letter case around the place do not matter. With a single match the sentence
    // about other matches is left out, and with no birth time so is the time.
    EXPECT_EQ(
        family::tool_family_add(
            {{"name", "Dev"}, {"dob", "01/01/2000"}, {"birth_place", " pune "}}),
        "Added Dev: DOB 01/01/2000, place Pune, Maharashtra, India. The team has started: "
        "Atlas (kundli + ZARN report), Nova (memory), Orion (today's summary). Read the place "
        "back to him in one short line so he can confirm it.");
    // The call above gave no relation, and "self" is what goes out in its place. Index 1 is that
    // call, as Kabir's request was the first.
    EXPECT_EQ(Json::parse(sim_.requests("family_add")[1].body)["relation"], "self");
    // With no place there is nothing to confirm, so the request to read it back is gone.
    EXPECT_EQ(family::tool_family_add({{"name", "Dev"}, {"dob", "01/01/2000"}}),
              "Added Dev: DOB 01/01/2000. The team has started: Atlas (kundli + ZARN report), Nova "
              "(memory), Orion (today's summary).");

    // Refused before anything is saved.
    EXPECT_EQ(family::tool_family_add({{"name", "Dev"}, {"birth_time", "around six"}}),
              "The birth time was not clear. Ask him for the exact time with AM or PM, then call "
              "family_add again.");
    // An unknown place stops the add; the member is not saved without one.
    EXPECT_EQ(
        family::tool_family_add({{"name", "Dev"}, {"birth_place", "Atlantis"}}),
        "No place called \"Atlantis\" was found. Ask him for the town or city and state, then "
        "try again.");
    // Kabir and the two accepted calls for Dev make three; the unclear time and the unknown place
    // sent no request.
    EXPECT_EQ(sim_.requests("family_add").size(), 3u);
}

TEST_F(Cards, AccountFailuresBecomeTheToolsCloudError) {
    // Queued after SetUp has signed in, so the failure meets the tool's own request for the family
    // and not the sign-in.
    sim_.queue("family", {500, "<html>oops</html>", "text/html"});
    // Goes through brain::run_tool, unlike the direct calls elsewhere here, because the text under
    // test is what the model gets when a tool fails. Only the prefix is compared, which leaves the
    // details of the failure free to change.
    const std::string text = brain::run_tool("family_card", Json{{"member", "mummy"}});
    EXPECT_EQ(text.rfind("ZARN cloud error: ", 0), 0u) << text;
}

TEST_F(Cards, IndexIsBuiltOncePerDataVersion) {
    const auto first = family::_index(member(ROHIT));
    EXPECT_EQ(first.profile["name"], "Rohit Khandelwal");
    EXPECT_TRUE(first.index->by_id().contains("card.lagna"));
    EXPECT_TRUE(first.index->by_id().contains("timeline.ad.SAT"));
    // Compares the pointers, not the contents: an unchanged data version must return the very same
    // index.
    EXPECT_EQ(family::_index(member(ROHIT)).index, first.index);
    sim_.accounts().rebuild(ROHIT);
    // The member is read again after the rebuild, because the record carries the data version; the
    // one from before would still name the old data.
    EXPECT_NE(family::_index(member(ROHIT)).index, first.index);
}

TEST_F(Cards, TwoThreadsBuildingOneIndexAgree) {
    // Read once before the thread starts, so both calls ask for the same data version.
    const family::Member rohit = member(ROHIT);
    family::Evidence a, b;
    std::thread other([&] { a = family::_index(rohit); });
    b = family::_index(rohit);
    // Each thread writes only its own result, and a may be read only after this join; reading it
    // earlier would be a data race.
    other.join();
    // Contents are compared instead of pointers, so the test does not require both threads to end
    // up with one shared index.
    EXPECT_EQ(a.index->ev().size(), b.index->ev().size());
    EXPECT_EQ(a.profile, b.profile);
}

}  // namespace
