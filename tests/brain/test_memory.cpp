/*
 * Drives the store of facts, notes and usage costs through its public functions, against a
 * database file in the current profile's folder. The tests write with one call and read back with
 * another, which holds both sides to the same order, limits and answer texts. Usage is recorded as
 * raw counts and priced when it is read. Two tests reach below those functions: one adds rows for
 * other days over a second connection, the other puts plain text where the database belongs.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "brain/config.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "world.h"

namespace {

using core::Json;

class MemoryStore : public tamvo_test::FreshWorld {};

TEST_F(MemoryStore, RememberCutsByCharactersAndRefusesBlank) {
    std::string fact;
    // Each character takes three bytes in UTF-8, so the fact is 1800 bytes long and the kept 500
    // characters are 1500 bytes. A cut at byte 500 would fall inside the 167th character and leave
    // invalid text, which the last check would catch.
    for (int i = 0; i < 600; ++i) fact += "\u0930";  // a multi-byte character
    EXPECT_EQ(brain::remember("  " + fact + "  "), "Noted. I will remember that.");
    EXPECT_EQ(brain::remember(" \n\t "), "Nothing to remember.");
    const auto facts = brain::memories();
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(core::length(facts[0]), 500u);
    EXPECT_TRUE(core::valid_utf8(facts[0]));
}

TEST_F(MemoryStore, MemoriesAreNewestFirstAndLimited) {
    for (int i = 1; i <= 5; ++i) brain::remember("fact " + std::to_string(i));
    EXPECT_EQ(brain::memories(3), (std::vector<std::string>{"fact 5", "fact 4", "fact 3"}));
    EXPECT_EQ(brain::memories().size(), 5u);
}

TEST_F(MemoryStore, ForgetMatchesLikeSubstrings) {
    struct Case {
        std::vector<std::string> facts;
        std::string text;
        std::string answer;
        size_t left;
    };
    // The text is matched anywhere in a fact and without regard to ASCII case, so "Cricket" finds
    // "likes cricket". "a_b" needs exactly one character between the letters: it takes "a1b" and
    // "a2b" but leaves "ab". Blank text has to be refused before matching, since an empty pattern
    // between two wildcards would match all facts.
    const std::vector<Case> cases = {
        {{"He likes cricket", "Tea at 5"}, "Cricket", "Forgot 1 item(s).", 1},
        {{"He likes cricket"}, "football", "Nothing like that in memory.", 1},
        {{"a1b", "a2b", "ab"}, "a_b", "Forgot 2 item(s).", 1},  // _ is a wildcard
        {{"50% off", "5 off"}, "%", "Forgot 2 item(s).", 0},    // so is %
        {{"keep me"}, "'); DROP TABLE memory; --", "Nothing like that in memory.", 1},
        {{"keep me"}, "", "Tell me what to forget.", 1},  // never "everything"
        {{"keep me"}, "   ", "Tell me what to forget.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        brain::init_core();
        // Empties what the case before left behind; otherwise the forgotten and remaining counts
        // would include its facts.
        brain::forget("%");
        for (const auto& f : c.facts) brain::remember(f);
        EXPECT_EQ(brain::forget(c.text), c.answer);
        EXPECT_EQ(brain::memories().size(), c.left);
    }
}

TEST_F(MemoryStore, NotesListNewestFirstWithTheirTime) {
    EXPECT_EQ(brain::list_notes(), "No notes yet.");
    EXPECT_EQ(brain::add_note("buy milk"), "Note saved.");
    EXPECT_EQ(brain::add_note(std::string(1200, 'x')), "Note saved.");
    const std::string list = brain::list_notes();
    const auto lines = core::split(list, "\n");
    ASSERT_EQ(lines.size(), 2u);
    // Holds the date without the hour and minute, so a minute that ticks over between saving and
    // checking does not matter.
    const std::string stamp = core::local_time("%d %b %Y ");
    EXPECT_EQ(lines[0].rfind("- [" + stamp, 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 1000), std::string(1000, 'x'));
    // The sample stamp only supplies a length: its 22 characters plus the 1000 kept of the 1200
    // written make a line of 1022.
    EXPECT_EQ(lines[0].size(), std::string("- [05 Mar 2026 14:07] ").size() + 1000);
    EXPECT_TRUE(lines[1].ends_with("] buy milk"));
    EXPECT_EQ(brain::list_notes(1), lines[0]);
}

TEST_F(MemoryStore, CostSumsEveryCounterAtTheConfiguredPrices) {
    brain::add_usage(Json::parse(
        R"({"prompt_tokens": 1000000, "completion_tokens": 500000,
            "prompt_tokens_details": {"cached_tokens": 400000}})"));
    // A count that is not a number adds nothing, but the rest of the object still does: its
    // 100,000 completion tokens join the 500,000 above, and it is the second of the two calls.
    brain::add_usage(Json::parse(R"({"prompt_tokens": "lots", "completion_tokens": 100000})"));
    brain::add_usage(Json());  // no usage object: nothing
    brain::add_stt_seconds(120);
    brain::add_tts_chars(1800);
    brain::add_rt_usd(0.5);
    // 600k×0.2 + 400k×0.02 + 600k×1.2 per million, 2 min × 0.003, 2 × 0.015, 0.5 live
    const double usd = 0.12 + 0.008 + 0.72 + 0.006 + 0.03 + 0.5;
    // All usage was recorded today, so the three periods must agree. The sum is 1.384 dollars, and
    // 1.384 × 88 = 121.792 is rounded to 121.79 rupees.
    for (const char* period : {"", "today", "month"}) {
        const Json c = brain::cost(period);
        EXPECT_DOUBLE_EQ(c["usd"].get<double>(), 1.384) << period;
        EXPECT_DOUBLE_EQ(c["inr"].get<double>(), std::nearbyint(usd * 88 * 100) / 100);
        EXPECT_EQ(c["calls"], 2);
    }
    // Changing the price after the usage was stored shows that prices apply at reading: without
    // the 0.72 for completion tokens, 1.384 becomes 0.664.
    brain::CFG.set("price_out", 0);
    EXPECT_DOUBLE_EQ(brain::cost("today")["usd"].get<double>(), 0.664);
}

TEST_F(MemoryStore, LiveVoiceAloneStillCosts) {
    brain::add_rt_usd(0.25);
    const Json c = brain::cost("today");
    EXPECT_DOUBLE_EQ(c["usd"].get<double>(), 0.25);
    // Live-voice cost is added as an amount of money and does not raise the call count.
    EXPECT_EQ(c["calls"], 0);
}

TEST_F(MemoryStore, PeriodsSelectTheirDays) {
    brain::add_rt_usd(1.0);
    {
        // A second connection to the same file writes days that add_rt_usd cannot, as it books to
        // today. The enclosing block closes it before the costs are read.
        core::Database other(brain::profile() / brain::DB_FILE);
        other.exec("INSERT INTO rt(day, usd) VALUES('1999-12-31', 10.0)");
        const std::string month = core::today().substr(0, 8);
        // another day of this month only when today is not the first
        if (core::today().substr(8) != "01")
            other.prepare("INSERT INTO rt(day, usd) VALUES(?, 100.0)").bind(1, month + "01").run();
    }
    const bool first_of_month = core::today().substr(8) == "01";
    EXPECT_DOUBLE_EQ(brain::cost("today")["usd"].get<double>(), 1.0);
    // With the extra row the month is 1 + 100 = 101 and the whole history 1 + 100 + 10 = 111. On
    // the first of a month that row is absent, leaving 1 and 11.
    EXPECT_DOUBLE_EQ(brain::cost("month")["usd"].get<double>(), first_of_month ? 1.0 : 101.0);
    EXPECT_DOUBLE_EQ(brain::cost()["usd"].get<double>(), first_of_month ? 11.0 : 111.0);
}

TEST_F(MemoryStore, AFileThatIsNotADatabaseIsRefusedAndKept) {
    const std::string garbage = "this is my diary, not a database\n" + std::string(5000, 'z');
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before init_core opens it.
    std::ofstream(brain::profile() / brain::DB_FILE, std::ios::binary) << garbage;
    try {
        brain::init_core();
        FAIL() << "opening a non-database succeeded";
    } catch (const core::SqliteError& e) {
        // The message must name the file, so that whoever reads it knows which one was refused.
        EXPECT_NE(std::string(e.what()).find((brain::profile() / brain::DB_FILE).string()),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(*core::read_file(brain::profile() / brain::DB_FILE), garbage);
}

}  // namespace
