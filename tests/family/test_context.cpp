// The family block of the system prompt and the daily care instruction.
#include <gtest/gtest.h>

#include <fstream>

#include "brain/conversation.h"
#include "brain/profile.h"
#include "core/files.h"
#include "core/text.h"
#include "family_world.h"

namespace {

using core::Json;
using namespace tamvo_test;

// Each row holds a birth date as day/month/year, today's ISO date, the days until the next
// birthday and the age reached on it. For 19/12/2014 on 2026-12-15 that is 4 days and 2026 - 2014
// = 12. A birthday that falls today counts as 0 days, not as a year away.
TEST(Birthday, NextBirthdayAndAge) {
    const std::vector<std::tuple<std::string, std::string, int, int>> cases = {
        {"19/12/2014", "2026-12-15", 4, 12},   {"15/12/1990", "2026-12-15", 0, 36},  // today
        {"14/12/1990", "2026-12-15", 364, 37},  // yesterday: next year
        {"29/02/2000", "2027-02-27", 2, 27},    // 1 March outside leap years
        {"29/02/2000", "2028-02-27", 2, 28},   {"29/02/2000", "2027-03-01", 0, 27},
        {"31/04/2000", "2027-01-10", 50, 27},  // no such day: 1 March too
        {"1/1/2000", "2026-12-31", 1, 27},
    };
    for (const auto& [dob, today, days, age] : cases) {
        const auto b = family::_birthday(dob, today);
        // An assertion, because the next line dereferences the optional, which is undefined when
        // it is empty.
        ASSERT_TRUE(b) << dob << " " << today;
        EXPECT_EQ(*b, std::make_pair(days, age)) << dob << " " << today;
    }
    // Malformed dates give an empty result instead of an exception: no text, ISO order, two parts,
    // letters for the day, four parts.
    for (const char* bad : {"", "2000-01-01", "1/1", "aa/01/2000", "1/1/2000/1"})
        EXPECT_FALSE(family::_birthday(bad, "2026-12-15")) << bad;
}

// The id supplies both kind and planet: in al_rx_JUP_2026, "rx" becomes "retrograde (vakri)" and
// "JUP" becomes "Jupiter", so the title is not used. From the text only the part starting at "Guru
// remedy" survives; the sentence about payments is dropped.
TEST(WatchLine, PlanetKindAndTheEnginesRemedy) {
    const Json jupiter = {
        {"id", "al_rx_JUP_2026"},
        {"title", "Jupiter vakri"},
        {"text", "Payments get delayed. Guru remedy: daan of chana dal on Thursdays."},
        {"from", "2026-12-13"},
        {"to", "2027-04-12"}};
    EXPECT_EQ(family::_watch_line("Rohit", "self", jupiter),
              "Rohit (self) | Jupiter retrograde (vakri) | from 13 Dec 2026 to 12 Apr 2027 | Guru "
              "remedy: daan of chana dal on Thursdays.");

    // With an unknown kind and planet code the code is printed as it stands and the title takes
    // the place of the kind. The remedy runs to the end of the text, across the line break.
    Json odd = jupiter;
    odd["id"] = "al_zz_XYZ";
    odd["text"] = "Guru remedy: first line\nsecond line without one";
    EXPECT_EQ(
        family::_watch_line("Neha", "wife", odd),
        "Neha (wife) | XYZ Jupiter vakri | from 13 Dec 2026 to 12 Apr 2027 | Guru remedy: first "
        "line\nsecond line without one");
    // An id without underscores yields no planet, which leaves two spaces before the title. A text
    // without a remedy is used from its start and cut, here from 400 characters to 300.
    odd["id"] = "alert";
    odd["text"] = std::string(400, 'x');
    EXPECT_EQ(family::_watch_line("Neha", "wife", odd),
              "Neha (wife) |  Jupiter vakri | from 13 Dec 2026 to 12 Apr 2027 | " +
                  std::string(300, 'x'));
}

// Only real calendar dates are rewritten. 30 February and a plain word come back unchanged, so
// callers need no error path.
TEST(Fmt, WritesIsoDatesForSpeech) {
    EXPECT_EQ(family::_fmt("2027-01-05"), "05 Jan 2027");
    EXPECT_EQ(family::_fmt("2026-12-31"), "31 Dec 2026");
    EXPECT_EQ(family::_fmt("2026-02-30"), "2026-02-30");
    EXPECT_EQ(family::_fmt("soon"), "soon");
}

// Pins the family clock to noon on 15 December 2026, so that day counts, alert windows and the
// once-a-day rule have fixed answers. Tests move time by adding seconds to FAKE_NOW.
class Context : public FamilyWorld {
  protected:
    void SetUp() override {
        FamilyWorld::SetUp();
        FAKE_NOW = local_noon(2026, 12, 15);
        family::set_clock(fake_now);
    }
    // Myra's card replaced by one with these alerts (and no lagna).
    void myra_alerts(const Json& alerts) {
        // The counter gives every call a data version of its own, "alerts#1" then "alerts#2", so a
        // second set of alerts in the same test counts as changed data.
        sim_.accounts().update_member(MYRA,
                                      {{"data_version", "alerts#" + std::to_string(++version_)},
                                       {"parts",
                                        {{"card",
                                          {{"card",
                                            {{"name", "Myra Khandelwal"},
                                             {"moolank", 7},
                                             {"bhagyank", 2},
                                             {"alerts", alerts}}},
                                           {"evidence", Json::array()}}}}}});
    }
    // Returns the text from the first occurrence of one marker up to the next occurrence of the
    // other, the second marker excluded. A missing start gives an empty string. A missing end
    // gives the rest of the text, because npos - a is still larger than what remains and substr
    // stops at the end.
    static std::string between(const std::string& text, std::string_view from,
                               std::string_view to) {
        const size_t a = text.find(from);
        if (a == std::string::npos) return "";
        return text.substr(a, text.find(to, a) - a);
    }
    int version_ = 0;
};

// Checks the sections in the order they must appear: charts, birthdays, couple, watch, then the
// daily instruction. Several expected strings span the line break between two sections, so they
// pin the order as well as the wording.
TEST_F(Context, CardsBirthdaysCoupleAndWatchOnceADay) {
    const std::string block = family::family_context();
    // rfind with position 0 can match only at the very start, so this tests a prefix without
    // scanning the whole block.
    EXPECT_EQ(
        block.rfind("\nFAMILY CHARTS (ZARN engine chart cards; answer simple facts like lagna, "
                    "rashi, numbers, gemstone, rudraksha, sade sati straight from here, without "
                    "a tool):\nRohit Khandelwal (self):\n- Rohit Khandelwal: DOB 14/03/1986, born "
                    "06:42 at Jaipur",
                    0),
        0u)
        << block;
    // Himself in full, his wife without yogas, the others in one line each (five ready members).
    EXPECT_NE(between(block, "Rohit Khandelwal (self):", "Neha").find("\n- yogas: "),
              std::string::npos);
    EXPECT_NE(between(block, "Rohit Khandelwal (self):", "Neha").find("\n- Practical Marak:"),
              std::string::npos);
    const std::string neha = between(block, "Neha Khandelwal (wife):\n- Neha", "Aarav");
    // Guards the next check: if the entry were not found, an empty string would contain no
    // "yogas:" either and the test would pass for nothing.
    EXPECT_FALSE(neha.empty());
    EXPECT_EQ(neha.find("yogas:"), std::string::npos);
    EXPECT_NE(block.find("\nAarav Khandelwal (son): DOB 19/12/2014; lagna "), std::string::npos);
    EXPECT_NE(block.find("\nSushila Khandelwal (mother): DOB 02/11/1959; lagna "),
              std::string::npos);
    EXPECT_NE(block.find(" (full chart: family_card / family_ask)\nMyra"), std::string::npos);
    EXPECT_EQ(block.find("Ramesh"), std::string::npos);  // still building

    // From 15 to 19 December is 4 days, and 2026 - 2014 makes him 12.
    EXPECT_NE(block.find("\nBIRTHDAYS: Aarav Khandelwal (son) turns 12 in 4 days\n"),
              std::string::npos);
    EXPECT_NE(
        block.find("\nCOUPLE (ZARN Milan engine; they are ALREADY MARRIED, so never talk about "
                   "whether or when to marry, only how to care for the marriage): Rohit "
                   "Khandelwal + Neha Khandelwal: Ashtakoot 27 of 36, a strong match. Mars"),
        std::string::npos);
    EXPECT_NE(block.find("\n- strength: Bhakoot and Nadi koot"), std::string::npos);
    EXPECT_NE(
        block.find("\n- mantras: Om Praam Preem Praum Sah Shanaishcharaya Namah, 108 times on "
                   "Saturdays (Neha)\nFAMILY WATCH (engine alerts in the next 3 weeks, with the "
                   "engine remedy):\n- Rohit Khandelwal (self) | Jupiter retrograde (vakri) | "
                   "from 13 Dec 2026 to 12 Apr 2027 | Guru remedy: daan of chana dal"),
        std::string::npos);
    EXPECT_EQ(block.find("Jupiter aspects the lagna"), std::string::npos);  // a good alert
    EXPECT_EQ(block.find("from 03 Jun 2027"), std::string::npos);           // starts too late

    EXPECT_NE(
        block.find("\nFIRST TALK TODAY: after his first words, warmly wish the people listed in "
                   "BIRTHDAYS, by name, exactly as listed (today or in N days); then like a "
                   "caring friend of the family, mention"),
        std::string::npos);
    // The instruction has to be the last part of the block. The comparison below relies on this
    // when it cuts the text at "FIRST TALK TODAY" and expects the remainder to equal the second
    // block of the day.
    EXPECT_TRUE(block.ends_with(
        "; then add one gentle line of married-life care from COUPLE (for example: avoid needless "
        "arguments, keep care on both sides) with its remedy. Then ask what he wants to do. Do "
        "this "
        "once today. Say nothing about birthdays unless BIRTHDAYS is given above: today is "
        "nobody's "
        "birthday otherwise."));

    // Once a day.
    const std::string again = family::family_context();
    EXPECT_EQ(again.find("FIRST TALK TODAY"), std::string::npos);
    EXPECT_EQ(again, block.substr(0, block.find("\nFIRST TALK TODAY")));
    // The day of the last instruction is kept on disk in care.json. Adding 86400 seconds moves the
    // clock to noon on the 16th, which no longer equals the stored date, so the instruction
    // returns.
    const auto care = core::parse_object(*core::read_file(brain::profile() / "care.json"));
    EXPECT_EQ((*care)["briefed"], "2026-12-15");
    FAKE_NOW = FAKE_NOW + 86400;
    EXPECT_NE(family::family_context().find("FIRST TALK TODAY"), std::string::npos);
}

TEST_F(Context, ServedFromItsCacheForFiveMinutes) {
    const std::string block = family::family_context(false);
    const size_t asked = sim_.requests("family").size();
    // Putting Aarav on screen would change the block, yet within the cache time the old text is
    // served unchanged.
    family::_view(member(AARAV));
    EXPECT_EQ(family::family_context(false), block);
    EXPECT_EQ(sim_.requests("family").size(), asked + 1);  // only the view's own lookup

    // After five minutes the person on screen gets a full entry.
    FAKE_NOW = FAKE_NOW + 301;
    // A full entry breaks the line after "(son):" and continues with "- ", while the short form
    // goes on with " DOB" on the same line. The searched text tells the two apart.
    EXPECT_NE(family::family_context(false).find("\nAarav Khandelwal (son):\n- Aarav"),
              std::string::npos);

    // A failed member list serves the last block, without the instruction.
    FAKE_NOW = FAKE_NOW + 301;
    const std::string last = family::family_context(false);
    FAKE_NOW = FAKE_NOW + 301;
    // The clock was moved past the cache time just before, so the next call really asks for the
    // member list and meets this reply.
    sim_.queue("family", {500, "<html>down</html>", "text/html"});
    EXPECT_EQ(family::family_context(false), last.substr(0, last.find("\nFIRST TALK TODAY")));

    // Signing out is not treated like a failed request: the block becomes empty and the last one
    // is not served.
    tamvo_cloud::client()->logout();
    EXPECT_EQ(family::family_context(), "");
}

TEST_F(Context, FourReadyMembersAllGetTheirCards) {
    // Ramesh is already building, so this leaves Rohit, Neha, Aarav and Sushila ready. With four
    // ready members nobody is reduced to one line; the test above shows that five are too many for
    // that.
    sim_.accounts().update_member(MYRA, {{"data_status", "building"}});
    const std::string block = family::family_context();
    EXPECT_NE(block.find("\nAarav Khandelwal (son):\n- Aarav Khandelwal: DOB"), std::string::npos);
    EXPECT_EQ(block.find("(full chart: family_card / family_ask)"), std::string::npos);
}

TEST_F(Context, WatchWindowAndItsLimits) {
    const auto alert = [](std::string_view id, std::string_view from, std::string_view to) {
        return Json{{"id", id}, {"title", id}, {"text", "Watch out."}, {"from", from}, {"to", to}};
    };
    // Today is 15 December 2026, so three weeks end on 5 January 2027. "edge" starts on that last
    // day and stays, "late" starts one day after it and goes. "month_old" ends today and stays,
    // "ended" ended yesterday and goes. Dates that are empty or not ISO drop the alert.
    Json alerts = Json::array(
        {alert("ended", "2026-11-01", "2026-12-14"), alert("late", "2027-01-06", "2027-02-01"),
         alert("month_old", "2026-11-15", "2026-12-15"), alert("edge", "2027-01-05", "2027-02-01"),
         alert("bad_dates", "13/01/2027", "2027-02-01"), alert("no_dates", "", "")});
    // The dates fit the window, so only the "good" flag can be what keeps this alert out.
    Json good = alert("good", "2026-12-10", "2027-01-01");
    good["good"] = true;
    alerts.push_back(good);
    myra_alerts(alerts);
    const std::string block = family::family_context();
    EXPECT_NE(
        block.find("\n- Myra Khandelwal (daughter) |  month_old | from 15 Nov 2026 to 15 Dec "
                   "2026 | Watch out.\n- Myra Khandelwal (daughter) |  edge | from 05 Jan 2027"),
        std::string::npos)
        << block;
    for (const char* left_out : {" ended ", " late ", "bad_dates", "no_dates", " good "})
        EXPECT_EQ(block.find(left_out), std::string::npos) << left_out;
    // A card without lagna in one line.
    EXPECT_NE(
        block.find("\nMyra Khandelwal (daughter): DOB 07/08/2018; lagna -, moolank 7, bhagyank 2 "),
        std::string::npos);

    // At most ten lines of at most 420 characters (years later: only these alerts are near).
    Json many = Json::array();
    // Fourteen alerts exceed the limit of ten, and each remedy of over 600 characters exceeds the
    // line limit. They are kept in the order given, so numbers 0 to 9 remain and 10 is the first
    // to go.
    for (int i = 0; i < 14; ++i) {
        Json a = alert("al_xx_" + std::to_string(i), "2030-06-01", "2030-07-01");
        a["text"] = "Watch. Shani remedy: " + std::string(600, 'w');
        many.push_back(a);
    }
    myra_alerts(many);
    FAKE_NOW = local_noon(2030, 6, 15);
    const std::string capped = family::family_context();
    const std::string watch = capped.substr(capped.find("FAMILY WATCH"));
    EXPECT_NE(watch.find("al_xx_9"), std::string::npos);
    EXPECT_EQ(watch.find("al_xx_10"), std::string::npos);
    size_t lines = 0;
    // Each search starts one character after the last hit, or it would find the same line again.
    // Skipping three characters leaves the line break and "- " out of the 420. A last line without
    // a line break is measured to the end of the text.
    for (size_t at = watch.find("\n- "); at != std::string::npos; at = watch.find("\n- ", at + 1)) {
        ++lines;
        const size_t end = watch.find('\n', at + 1);
        EXPECT_EQ(core::length(watch.substr(at + 3, end == std::string::npos ? end : end - at - 3)),
                  420u);
    }
    EXPECT_EQ(lines, 10u);
}

TEST_F(Context, CareFileIsBestEffort) {
    const auto care = brain::profile() / "care.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it. Content that does not parse counts as not yet briefed
    // and is then replaced by a valid state.
    std::ofstream(care) << "{broken";
    EXPECT_NE(family::family_context().find("FIRST TALK TODAY"), std::string::npos);
    EXPECT_EQ((*core::parse_object(*core::read_file(care)))["briefed"], "2026-12-15");

    // A care state that cannot be written: the instruction may come again, nothing breaks.
    std::filesystem::remove(care);
    // A directory under the file's name makes every attempt to write the file fail. With no day
    // stored, both calls give the instruction, and the failure shows up only in the log.
    std::filesystem::create_directory(care);
    EXPECT_NE(family::family_context().find("FIRST TALK TODAY"), std::string::npos);
    EXPECT_NE(family::family_context().find("FIRST TALK TODAY"), std::string::npos);
    EXPECT_FALSE(tamvo_test::logged("care_error").empty());
}

TEST_F(Context, EverySystemPromptCarriesTheBlock) {
    EXPECT_NE(brain::system_prompt().find("\nFAMILY CHARTS (ZARN engine chart cards;"),
              std::string::npos);
    sim_.queue("family", {401, R"({"detail":"Invalid or expired token."})"});
    // Past the cache time the prompt has to ask for the members again and receives the 401. The
    // prompt is still built, with the block from before.
    FAKE_NOW = FAKE_NOW + 301;
    EXPECT_NE(brain::system_prompt().find("FAMILY CHARTS"), std::string::npos);  // the last block
}

}  // namespace
