/*
 * Exercises the regex wrapper with tables of small cases and a few large subjects: matching and
 * flags, capture groups, repeated matching, replacement, and rejected patterns. Text is UTF-8
 * throughout, so patterns count code points while the positions checked are byte offsets; one
 * three-byte letter moves an offset by 3. The later tests turn to limits: malformed bytes in a
 * subject, patterns that backtrack without bound, and one compiled pattern used by several threads
 * at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/regex.h"

namespace {

using core::Regex;

// "नमस्ते": six code points (न म स ् त े) of three bytes each.
const std::string NAMASTE = "\u0928\u092e\u0938\u094d\u0924\u0947";

// Reads the steady clock, so a change to the system time during a test cannot distort the result.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Regex, SearchHonoursUnicodeAndFlags) {
    struct Case {
        const char* pattern;
        core::RegexFlags flags;
        std::string subject;
        bool found;
    };
    // Without multiline, ^ and $ bind to the ends of the whole subject, so "^b$" misses the middle
    // line of "a\nb\nc". Without dotall, "." stops at a newline.
    const std::vector<Case> cases = {
        {"^.{6}$", {}, NAMASTE, true},  // "." is a code point, not a byte
        {"^\\p{Devanagari}+$", {}, NAMASTE, true},
        {"^[\u0915-\u0939]+$", {}, "\u0915\u0916\u0917", true},  // a range of consonants
        {"^[\u0915-\u0939]+$", {}, NAMASTE, false},              // the virama is outside it
        {"^\\w+$", {}, "\u00e9t\u00e9", true},                   // \w knows non-ASCII letters
        {"hello", {}, "HELLO", false},
        {"hello", {.caseless = true}, "HELLO", true},
        {"\u00e4rger", {.caseless = true}, "\u00c4RGER", true},
        {"\u043f\u0440\u0438\u0432\u0435\u0442",
         {.caseless = true},
         "\u041f\u0420\u0418\u0412\u0415\u0422",
         true},
        {"^b$", {}, "a\nb\nc", false},
        {"^b$", {.multiline = true}, "a\nb\nc", true},
        {"a.c", {}, "a\nc", false},
        {"a.c", {.dotall = true}, "a\nc", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Regex(c.pattern, c.flags).search(c.subject), c.found)
            << c.pattern << " on " << c.subject;
}

TEST(Regex, FindGivesGroupsWithByteOffsets) {
    // Groups are numbered by opening parenthesis, named or not: year 1, month 2, the optional
    // "-dd" 3, day 4. With the whole match as group 0 that makes the size of 5 checked below, even
    // when the day is absent.
    const Regex date("(?<year>\\d{4})-(?<month>\\d\\d)(-(?<day>\\d\\d))?");
    const std::string subject = NAMASTE + " 2024-03 and 2025-12-31";

    const auto first = date.find(subject);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->group(), "2024-03");
    // NAMASTE takes 18 bytes and the space one more, so "2024-03" spans bytes 19 to 26.
    EXPECT_EQ(first->start(), NAMASTE.size() + 1);
    EXPECT_EQ(first->end(), NAMASTE.size() + 8);
    EXPECT_EQ(first->group("year"), "2024");
    EXPECT_EQ(first->group(2), "03");
    EXPECT_FALSE(first->matched(3));  // the optional day took no part
    EXPECT_EQ(first->start(3), std::string::npos);
    EXPECT_EQ(first->group("day"), "");
    EXPECT_EQ(first->group("no such name"), "");
    EXPECT_EQ(first->group(99), "");
    EXPECT_EQ(first->size(), 5u);

    // Searching on from byte 26 still yields offsets counted from the start of the subject: the
    // second date starts at 31 and its day at 39.
    const auto second = date.find(subject, first->end());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->group("day"), "31");
    EXPECT_EQ(subject.substr(second->start(4), 2), "31");
    EXPECT_FALSE(date.find(subject, second->end()));
    // A start one past the end of the subject is a plain "no match", not an error.
    EXPECT_FALSE(date.find(subject, subject.size() + 1));
}

TEST(Regex, FindAllStepsOverEmptyMatchesByWholeCharacters) {
    struct Case {
        const char* pattern;
        std::string subject;
        std::vector<std::pair<size_t, size_t>> spans;
    };
    // After an empty match the search must move on by itself or it would find the same spot for
    // ever. In "baac" that gives an empty match at 0, "aa" at 1 to 3, then empty ones before the
    // "c" and at the end.
    const std::vector<Case> cases = {
        {"a*", "baac", {{0, 0}, {1, 3}, {3, 3}, {4, 4}}},
        {"x*", "\u0915\u0916", {{0, 0}, {3, 3}, {6, 6}}},  // never inside a character
        {"\\p{Devanagari}+",
         "ab " + NAMASTE + " cd " + NAMASTE,
         {{3, 3 + NAMASTE.size()}, {7 + NAMASTE.size(), 7 + 2 * NAMASTE.size()}}},
        {"z", "abc", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<size_t, size_t>> spans;
        for (const auto& m : Regex(c.pattern).find_all(c.subject))
            spans.emplace_back(m.start(), m.end());
        EXPECT_EQ(spans, c.spans) << c.pattern << " on " << c.subject;
    }
}

TEST(Regex, ReplaceEveryMatchWithGroups) {
    std::string many_o;  // a result far larger than its subject
    for (int i = 0; i < 5000; ++i) many_o += "\u0913";
    struct Case {
        const char* pattern;
        std::string subject;
        const char* replacement;
        std::string out;
    };
    // In a replacement "$$" is a literal dollar, so "$$$0" is a dollar followed by the whole
    // match. The last case turns 5000 bytes into 15000.
    const std::vector<Case> cases = {
        {"(\\w+)@(\\w+)", "ana@home, raj@work", "$2:$1", "home:ana, work:raj"},
        {"(?<word>\\p{Devanagari}+)", "say " + NAMASTE, "[${word}]", "say [" + NAMASTE + "]"},
        {"(a)|(b)", "ab", "<$1$2>", "<a><b>"},  // a group that took no part gives ""
        {"\\d+", "cost 5", "$$$0", "cost $5"},
        {"x*", "ab", "-", "-a-b-"},
        {"zzz", "unchanged", "y", "unchanged"},
        {"o", std::string(5000, 'o'), "\u0913", many_o},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Regex(c.pattern).replace(c.subject, c.replacement), c.out) << c.pattern;
}

TEST(Regex, BadPatternOrReplacementThrowsWithTheReason) {
    struct Case {
        const char* pattern;
        const char* reason;
    };
    // Only a fragment of each message is compared, enough to show that the reason reaches the
    // caller.
    const std::vector<Case> cases = {
        {"(ab", "missing closing parenthesis"},
        {"[z-a]", "range out of order"},
        {"a{2,1}", "out of order"},
        {"\xff", "UTF-8 error"},
    };
    for (const auto& c : cases) {
        try {
            Regex bad(c.pattern);
            ADD_FAILURE() << c.pattern << " compiled";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // The pattern itself is valid; the error comes from the replacement, which names group 2 where
    // only group 1 exists.
    EXPECT_THROW(Regex("(a)").replace("a", "$2"), std::invalid_argument);
}

TEST(Regex, InvalidUtf8InTheSubjectIsABarrierNotACrash) {
    // The literal is split after \xff because a hex escape takes every hex digit that follows, and
    // "cd" would be read as part of it.
    const std::string subject =
        "ab\xff"
        "cd " +
        NAMASTE + "\xe0\xa4";  // a stray and a cut byte
    // Neither "." nor a negated class may consume the invalid byte, so no match can reach across
    // it.
    EXPECT_FALSE(Regex("b.c").search(subject));
    EXPECT_FALSE(Regex("b[^x]c").search(subject));
    std::vector<std::string> words;
    for (const auto& m : Regex("\\S+").find_all(subject)) words.push_back(m.group());
    EXPECT_EQ(words, (std::vector<std::string>{"ab", "cd", NAMASTE}));
    const auto cd = Regex("cd").find(subject);
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->start(), 3u);  // offsets are into the subject as given
    // Invalid bytes outside the matches are copied to the result unchanged.
    EXPECT_EQ(Regex("\\p{Devanagari}+").replace(subject, "x"),
              "ab\xff"
              "cd x\xe0\xa4");
}

TEST(Regex, CatastrophicPatternsGiveUpPromptly) {
    // None of the patterns can match: the final "!" keeps the run of letters from reaching $, and
    // there is no "b". False and an unchanged subject are therefore right whether the search is
    // exhausted or abandoned.
    const std::string subject = std::string(100000, 'a') + "!";
    for (const char* pattern : {"(a+)+$", "(a|aa)+$", "^(\\w+\\s?)+$", "(a|a?)+b"}) {
        // The clock starts before compilation, so the three seconds cover compiling, searching and
        // replacing together.
        const auto start = std::chrono::steady_clock::now();
        const Regex catastrophic(pattern);
        EXPECT_FALSE(catastrophic.search(subject)) << pattern;
        EXPECT_EQ(catastrophic.replace(subject, "x"), subject) << pattern;
        EXPECT_LT(seconds_since(start), 3.0) << pattern;
    }
}

// A lazy scan across a large page keeps a backtracking frame per character; PCRE2's default JIT
// stack fails after a few thousand. Every thread must get the room, with one shared Regex.
TEST(Regex, LongLazyScanMatchesOnManyThreads) {
    // Group 1 should hold the 200000 letters plus the newline, which only the "\n" branch can take
    // because dotall is off: 200001 bytes.
    const std::string page = "<div>" + std::string(200000, 'x') + "\n</div>";
    const Regex block("<div>((?:.|\\n)*?)</div>");
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock. A thread that finds no match leaves its 0, which fails the check after the
    // joins.
    std::vector<size_t> sizes(4, 0);
    for (size_t t = 0; t < sizes.size(); ++t)
        threads.emplace_back([&, t] {
            if (const auto m = block.find(page)) sizes[t] = m->group(1).size();
        });
    for (auto& thread : threads) thread.join();
    for (size_t size : sizes) EXPECT_EQ(size, 200001u);
}

// A replacement on a thread that then ends gives its JIT stack back like a match does (the
// sanitized build reports a stack kept by the ended thread as a leak).
TEST(Regex, ReplacingOnThreadsThatEndKeepsNoStack) {
    const Regex word(R"(\bher\b)");
    std::vector<std::string> out(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < out.size(); ++t)
        threads.emplace_back([&, t] { out[t] = word.replace("her chart, her day", "his"); });
    for (auto& thread : threads) thread.join();
    for (const std::string& text : out) EXPECT_EQ(text, "his chart, his day");
}

}  // namespace
