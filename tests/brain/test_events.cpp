/*
 * Covers the log of JSON lines and the list of recent events held in memory. log appends one
 * record; push keeps an event, logs it and then runs the hooks; reminder has a background timer
 * push an event later. The log path and the time scale are global, so tests that rewrite the log
 * file open it again through init_events, and tests that speed up time set the scale back at the
 * end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "brain/config.h"
#include "brain/events.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "world.h"

namespace {

using core::Json;

class Events : public tamvo_test::FreshWorld {};
using tamvo_test::logged;

TEST_F(Events, LogLineKeepsFieldOrderAndWritesTextAsIs) {
    brain::log("tool", Json{{"tool", "remember"}, {"args", "\u0930\u093e\u092e"}, {"n", 3}});
    const std::string text = *core::read_file(brain::LOG_PATH);
    // The literal is split because escapes are not processed inside a raw string. The letters must
    // appear unescaped in the log, unlike in the settings file.
    EXPECT_NE(text.find(R"("kind":"tool","tool":"remember","args":")"
                        "\u0930\u093e\u092e"
                        R"(","n":3})"),
              std::string::npos)
        << text;
    const Json line = logged().at(0);
    EXPECT_EQ(line.begin().key(), "at");
    EXPECT_EQ(line["at"].get<std::string>().size(), 19u);  // 2026-03-05T14:07:09
}

TEST_F(Events, OverlongRecordIsCutByCharacters) {
    std::string big;
    // Each letter takes three bytes in UTF-8, so a cut by bytes would leave far fewer than 6000
    // characters and could split a letter.
    for (int i = 0; i < 7000; ++i) big += "\u0930";
    brain::log("reply", Json{{"text", big}});
    const std::string text = *core::read_file(brain::LOG_PATH);
    ASSERT_EQ(text.back(), '\n');
    // The limit covers the whole line with its other fields but not the newline. The cut falls
    // inside the text, so the line is no longer complete JSON and is read here as raw text.
    const std::string line = text.substr(0, text.size() - 1);
    EXPECT_EQ(core::length(line), 6000u);
    EXPECT_TRUE(core::valid_utf8(line));
}

TEST_F(Events, InvalidTextNeverThrowsAndLosesOnlyTheBadBytes) {
    // The bytes 0xff and 0xfe cannot occur in UTF-8, and the JSON library throws on such text by
    // default.
    EXPECT_NO_THROW(brain::log("error", Json{{"text", std::string("ok\xff\xfe-end")}}));
    EXPECT_EQ(logged().at(0)["text"], "ok-end");
}

TEST_F(Events, RotatesOnlyAboveThreeMillionBytes) {
    const auto fill = [&](long long size) {
        // One byte less of filler plus the newline gives exactly the size asked for.
        std::ofstream(brain::LOG_PATH, std::ios::binary | std::ios::trunc)
            << std::string(static_cast<size_t>(size - 1), 'x') << '\n';
        brain::init_events(brain::LOG_PATH);  // reopen against the file as it now is
    };
    fill(3'000'000);
    // The size is checked before the line is written: exactly 3,000,000 is not above the limit, so
    // this line still goes into the same file and takes it over.
    brain::log("a");
    EXPECT_FALSE(std::filesystem::exists(brain::LOG_PATH.string() + ".old"));
    EXPECT_GT(core::file_size(brain::LOG_PATH), 3'000'000);
    brain::log("b");  // the file is now above the limit: this line starts a new one
    EXPECT_GT(core::file_size(brain::LOG_PATH.string() + ".old"), 3'000'000);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "b");

    fill(3'000'001);
    brain::log("c");
    // The exact size shows that the .old file from the first round was replaced, not kept or
    // appended to.
    EXPECT_EQ(core::file_size(brain::LOG_PATH.string() + ".old"), 3'000'001);
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(Events, KeepsTheNewestHundredAndServesThemBySince) {
    // One more than the list holds, so event 0 is dropped.
    for (int i = 0; i < 101; ++i) brain::push("agent", "event " + std::to_string(i));
    const auto all = brain::events_since(0);
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.front()["text"], "event 1");
    EXPECT_EQ(all.back()["text"], "event 100");
    // Ten events follow index 89. Those that share its time stamp are left out by the strict
    // comparison, so the result can be fewer than ten.
    const double cursor = all[89]["t"].get<double>();
    const auto newer = brain::events_since(cursor);
    for (const auto& e : newer) EXPECT_GT(e["t"].get<double>(), cursor);
    EXPECT_LE(newer.size(), 10u);
    EXPECT_TRUE(brain::events_since(core::now() + 10).empty());
}

TEST_F(Events, EventRecordAndItsLogLine) {
    brain::push("chart", "Reading Asha's chart", Json{{"member", "m1"}, {"speak", true}});
    const Json e = brain::events_since(0).at(0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    // The fixed fields come first, then the caller's extra fields in the order given.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "t", "kind", "text", "member", "speak"}));
    EXPECT_EQ(e["id"].get<std::string>().size(), 8u);
    EXPECT_EQ(e["id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    const Json line = logged().at(0);
    EXPECT_EQ(line["kind"], "event");
    // The log record uses kind for itself, so the event's own kind is stored under ev_kind.
    EXPECT_EQ(line["ev_kind"], "chart");
    EXPECT_EQ(line["text"], "Reading Asha's chart");
}

TEST_F(Events, FailingHookIsLoggedAndTheNextStillRuns) {
    std::vector<std::string> seen;
    // The hook that throws is added first, so the second one shows that the loop goes on. The
    // event's log line comes before the hook error.
    brain::add_hook([](const Json&) { throw std::runtime_error("phone unreachable"); });
    brain::add_hook([&](const Json& e) { seen.push_back(e["text"]); });
    brain::push("alert", "hello");
    EXPECT_EQ(seen, std::vector<std::string>{"hello"});
    EXPECT_EQ(brain::events_since(0).size(), 1u);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["kind"], "event");
    EXPECT_EQ(lines[1]["kind"], "hook_error");
    EXPECT_EQ(lines[1]["error"], "phone unreachable");
}

TEST_F(Events, ReminderTextsAndFiring) {
    core::set_time_scale(0.001);  // six seconds become six milliseconds
    // The whole text has to be a number: the leading digit of "5 min" is not enough.
    for (const Json& bad : {Json("abc"), Json(), Json::array(), Json("5 min"), Json("")})
        EXPECT_EQ(brain::reminder("tea", bad), "Tell me in how many minutes.") << bad;
    EXPECT_TRUE(brain::events_since(0).empty());

    struct Case {
        Json minutes;
        double seconds;
    };
    // Zero and negative values are raised to six seconds. Numeric text counts as minutes, so "2"
    // gives 120 seconds, and 1.5 gives 90.
    for (const Case& c : {Case{0, 6}, Case{-3, 6}, Case{"2", 120}, Case{1.5, 90}}) {
        // The minute may change during the call, so the time is taken before and after it and
        // either text is accepted. The announced time uses the unscaled delay.
        const double before = core::now();
        const std::string answer = brain::reminder("call mom", c.minutes);
        // "Reminder set for 07:05 PM: call mom", with the clock time it will fire
        const std::string expected_a = core::local_time("%I:%M %p", before + c.seconds);
        const std::string expected_b = core::local_time("%I:%M %p", core::now() + c.seconds);
        EXPECT_TRUE(answer == "Reminder set for " + expected_a + ": call mom" ||
                    answer == "Reminder set for " + expected_b + ": call mom")
            << answer;
    }
    EXPECT_EQ(core::background().threads(), 1u);  // one timer holds them all
    // Waits up to 400 times 5 ms, two seconds, and stops early once all four are in. The longest
    // delay, 120 seconds, is scaled to 120 ms.
    for (int i = 0; i < 400 && brain::events_since(0).size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto fired = brain::events_since(0);
    ASSERT_EQ(fired.size(), 4u);
    for (const auto& e : fired) {
        EXPECT_EQ(e["kind"], "reminder");
        EXPECT_EQ(e["text"], "call mom");
        EXPECT_EQ(e["speak"], true);
    }
    core::set_time_scale(1);
}

TEST_F(Events, ANewWorldDropsTheRemindersOfTheLastOne) {
    core::set_time_scale(0.001);
    brain::reminder("old world", 1);  // 60 ms from now
    // Comes while the first reminder is still pending, and must cancel it.
    brain::init_core();
    brain::reminder("new world", 1);
    for (int i = 0; i < 400 && brain::events_since(0).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop ends at the first event; this extra wait gives a second one time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    core::set_time_scale(1);
    const auto fired = brain::events_since(0);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0]["text"], "new world");
}

TEST_F(Events, ConcurrentLinesNeverInterleave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // A different letter for each thread and a long text make mixed writes likely to
                // break the JSON or the line count.
                brain::log("x", Json{{"thread", t}, {"text", std::string(300, 'a' + t)}});
                brain::push("wa", "m");
            }
        });
    for (auto& th : threads) th.join();
    // Each round writes two lines, one from log and one from push: 4 x 200 x 2 = 1600. Of the 800
    // events the list keeps 100.
    EXPECT_EQ(logged().size(), 4u * 200 * 2);  // every line parses as JSON
    EXPECT_EQ(brain::events_since(0).size(), 100u);
}

}  // namespace
