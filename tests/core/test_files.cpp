/*
 * Checks that file names and contents survive the trip through the file system in scripts beyond
 * ASCII, and that times convert to the right calendar fields. The file tests work in a temporary
 * folder of their own, write through open_file and read back through read_file, so the two are
 * tested against each other. Failures are expected as return values, not as exceptions.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/files.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;

// Names a user's PC really has: a Hindi user name, a folder with a space, mixed scripts.
const std::vector<std::string> NAMES = {"राहुल", "डेटा तामवो", "Neha शर्मा", "plain"};

TEST(Files, Utf8NamesRoundTripThroughTheFileSystem) {
    tamvo_test::TempDir dir;
    for (const std::string& name : NAMES) {
        // The name goes through path_from_utf8 because a path built from a plain char string would
        // be read in the system code page on Windows.
        const fs::path folder = dir.path() / core::path_from_utf8(name);
        fs::create_directories(folder);
        const fs::path file = folder / core::path_from_utf8(name + ".txt");
        std::FILE* f = core::open_file(file, "wb");
        ASSERT_NE(f, nullptr) << name;
        std::fputs(name.c_str(), f);
        std::fclose(f);

        EXPECT_EQ(core::read_file(file), name);
        EXPECT_EQ(core::utf8_of_path(file.filename()), name + ".txt");
        EXPECT_EQ(core::path_from_utf8(core::utf8_of_path(file)), file);
        // A directory listing gives back the same text.
        std::vector<std::string> listed;
        for (const auto& entry : fs::directory_iterator(folder))
            listed.push_back(core::utf8_of_path(entry.path().filename()));
        EXPECT_EQ(listed, std::vector<std::string>{name + ".txt"}) << name;
    }
}

TEST(Files, OpenFileAppendsAndFailsPlainlyWithoutItsFolder) {
    tamvo_test::TempDir dir;
    const fs::path log = dir.path() / core::path_from_utf8("लॉग.jsonl");
    // The file is closed between the lines, so the second open has to add to what the first one
    // left.
    for (const char* line : {"one\n", "two\n"}) {
        std::FILE* f = core::open_file(log, "ab");
        ASSERT_NE(f, nullptr);
        std::fputs(line, f);
        std::fclose(f);
    }
    EXPECT_EQ(core::read_file(log), "one\ntwo\n");
    // A missing folder or file shows as nullptr, nullopt or -1, each distinct from an empty file.
    EXPECT_EQ(core::open_file(dir.path() / "missing" / "x.txt", "ab"), nullptr);
    EXPECT_EQ(core::read_file(dir.path() / "missing.txt"), std::nullopt);
    EXPECT_EQ(core::file_size(dir.path() / "missing.txt"), -1);
}

TEST(Clock, CalendarFieldsInUtc) {
    struct Case {
        std::time_t t;
        int year, month, day, hour, minute, weekday;
    };
    // Weekdays count from Sunday as 0, so 1 January 1970, a Thursday, is 4.
    const Case cases[] = {
        {0, 1970, 1, 1, 0, 0, 4},
        {951782400, 2000, 2, 29, 0, 0, 2},     // a leap day
        {1765791000, 2025, 12, 15, 9, 30, 1},  // RSS dates of the simulator
    };
    for (const Case& c : cases) {
        const std::tm tm = core::utc_tm(c.t);
        EXPECT_EQ(tm.tm_year + 1900, c.year) << c.t;
        EXPECT_EQ(tm.tm_mon + 1, c.month) << c.t;
        EXPECT_EQ(tm.tm_mday, c.day) << c.t;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
        EXPECT_EQ(tm.tm_min, c.minute) << c.t;
        EXPECT_EQ(tm.tm_wday, c.weekday) << c.t;
    }
    // Local time is the same moment: formatting it and reading the day back agree.
    const std::tm local = core::local_tm(1765791000);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    // The half second must not move the result to another day.
    EXPECT_EQ(core::local_time("%Y-%m-%d", 1765791000.5), day);
}

}  // namespace
