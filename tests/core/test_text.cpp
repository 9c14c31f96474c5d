/*
 * Pins down the exact output of core's text, JSON and host helpers on ordinary, malformed and
 * borderline input. The table tests pair an input with the result expected of it and loop over the
 * rows, so a new case is a new row. The JSON tests go from parsing raw text, through reading
 * fields of a parsed value, to writing it back. The host test changes an environment variable,
 * which the whole process shares, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hosts.h"
#include "core/json.h"
#include "core/text.h"

namespace {

using core::Json;

// "राम" is three code points of three bytes each.
const std::string RAM = "\u0930\u093e\u092e";

TEST(Text, CutCountsCodePointsAndNeverSplitsASequence) {
    struct Case {
        std::string in;
        size_t n;
        std::string out;
    };
    // A limit of 4 on RAM + "abc" keeps ten bytes: nine of RAM and one for the a. The literal with
    // \xff is written in two pieces because a hex escape swallows all the hex digits after it, and
    // b and c are hex digits.
    const std::vector<Case> cases = {
        {"hello", 3, "hel"},
        {"hello", 10, "hello"},
        {RAM, 2, "\u0930\u093e"},
        {RAM + "abc", 4, RAM + "a"},
        {"a\xff"
         "bc",
         2, "ab"},            // an invalid byte is dropped, not counted
        {"\xe0\xa4", 5, ""},  // a truncated sequence is no character
        {"\U0001F600x", 1, "\U0001F600"},
        {"", 3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::cut(c.in, c.n), c.out) << c.in;
        EXPECT_TRUE(core::valid_utf8(core::cut(c.in, c.n)));
    }
    EXPECT_EQ(core::length(RAM), 3u);
    EXPECT_EQ(core::length("a\xff"
                           "b"),
              2u);
}

TEST(Text, DropInvalidKeepsEveryValidSequence) {
    // c0 af spells 0x2f in two bytes where one would do, ed a0 80 would decode to U+D800, and f4
    // 90 80 80 to U+110000. The whole sequence goes, not just its first byte, and the text around
    // it stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ok", "ok"},
        {"a\xc0\xaf"
         "b",
         "ab"},                      // overlong slash
        {"\xed\xa0\x80x", "x"},      // a surrogate
        {"\xf4\x90\x80\x80y", "y"},  // beyond U+10FFFF
        {RAM + "\xff", RAM},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(core::drop_invalid(in), out);
}

TEST(Text, TrimLowerSplit) {
    EXPECT_EQ(core::trim("\u00a0 \t" + RAM + " x\u3000\n"), RAM + " x");
    EXPECT_EQ(core::trim(" \n "), "");
    EXPECT_EQ(core::lower("\u00c4SHA \u0392\u0418 Ravi " + RAM),
              "\u00e4sha \u03b2\u0438 ravi " + RAM);
    EXPECT_EQ(core::lower_ascii("\u00c4B"), "\u00c4b");
    // Without a separator, runs of whitespace divide the text, the no-break space included, and
    // leave no empty pieces. With one, as in the next two checks, empty pieces are kept, even for
    // empty input.
    EXPECT_EQ(core::split("  a  b\u00a0c \n"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(core::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(core::split("", ","), (std::vector<std::string>{""}));
    // Inserted text is not searched again, or the new dots would match in their turn.
    EXPECT_EQ(core::replace_all("a.b.c", ".", ".."), "a..b..c");
    EXPECT_EQ(core::encode(core::code_points(RAM + "x")), RAM + "x");
}

TEST(Text, DecimalTextReadsLikeAPersonWritesIt) {
    // Digits suffice to read back the same double, so 0.1 + 0.2 shows its rounding error. Whole
    // values keep ".0" until 1e16 switches to an exponent.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {3.0, "3.0"},
        {12.5, "12.5"},
        {100000.0, "100000.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e+16"},
        {0.00001, "1e-05"},
        {-2.75, "-2.75"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(core::decimal_text(v), text) << v;
}

TEST(Text, PrintableEscapesWhatCouldBreakAConsoleLine) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain " + RAM, "plain " + RAM},
        {"two\nlines\r\tend", "two\\nlines\\r\\tend"},
        {"bell\x07 esc\x1b[2J del\x7f", "bell\\x07 esc\\x1B[2J del\\x7F"},
        {"next line \u0085 csi \u009b", "next line \\u0085 csi \\u009B"},
        {"a\xff"
         "b",
         "a\\xFFb"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(core::printable(c.in), c.out) << c.in;
}

TEST(Json, ParsingOutsideInputNeverThrows) {
    for (const char* bad : {"", "{", "{\"a\":}", "nul", "[1,]", "\xff"})
        EXPECT_FALSE(core::parse_json(bad)) << bad;
    EXPECT_FALSE(core::parse_object("[1]"));
    EXPECT_TRUE(core::parse_object("{\"a\":1}"));
}

TEST(Json, DocumentsNestedTooDeeplyAreRefused) {
    const auto nested = [](int levels, const std::string& open, const std::string& close) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += open;
        for (int i = 0; i < levels; ++i) s += close;
        return s;
    };
    // The limit lies exactly here: 64 levels still parse, 65 do not.
    EXPECT_TRUE(core::parse_json(nested(64, "[", "]")));
    EXPECT_FALSE(core::parse_json(nested(65, "[", "]")));
    EXPECT_FALSE(core::parse_json(nested(75'000, "[", "]")));  // once a stack overflow
    EXPECT_FALSE(core::parse_json(nested(65, "{\"a\":", "}") + "1"));
    // Brackets inside strings, escaped quotes included, are text, not depth.
    const std::string text =
        "{\"a\":\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"}";
    // A scan blind to strings would count 200 open brackets, and one that took the escaped quote
    // for the end of the string would count the 100 braces after it; both exceed 64.
    EXPECT_FALSE(core::too_deep(text));
    EXPECT_TRUE(core::parse_object(text));
}

TEST(Text, PrintableEscapesWhatCouldForgeALogLine) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain राम", "plain राम"},        {"1\n[Tamvo] forged", "1\\n[Tamvo] forged"},
        {"a\rb\tc", "a\\rb\\tc"},          {"bell\x07 esc\x1b[31m", "bell\\x07 esc\\x1B[31m"},
        {"csi\xc2\x9b", "csi\\u009B"},      // a C1 control
        {"sep\xe2\x80\xa8", "sep\\u2028"},  // the line separator
        {"bad\xff byte", "bad\\xFF byte"},
    };
    for (const Case& c : cases) EXPECT_EQ(core::printable(c.in), c.out) << c.in;
}

TEST(Json, WrongTypesReadAsAbsent) {
    const Json j = Json::parse(
        R"({"s": "x", "n": 2.5, "i": 7, "b": true, "o": {"k": 1}, "a": [1], "z": null})");
    EXPECT_EQ(core::str_or(j, "s"), "x");
    EXPECT_EQ(core::str_or(j, "n", "fallback"), "fallback");
    EXPECT_EQ(core::num_or(j, "i", 0), 7);
    EXPECT_EQ(core::num_or(j, "s", -1), -1);
    EXPECT_EQ(core::get_int(j, "n"), 2);
    // A boolean is not taken for the number 1, nor, below, the number 7 for true.
    EXPECT_FALSE(core::get_int(j, "b"));
    EXPECT_EQ(core::bool_or(j, "b", false), true);
    EXPECT_EQ(core::bool_or(j, "i", false), false);
    EXPECT_TRUE(core::get_obj(j, "o").is_object());
    EXPECT_TRUE(core::get_obj(j, "a").is_null());
    EXPECT_TRUE(core::get_arr(j, "a").is_array());
    EXPECT_FALSE(core::get_str(j, "z"));
    EXPECT_FALSE(core::get_str(Json::array(), "s"));  // not an object at all
}

TEST(Json, DumpWritesTextAsIsOrEscaped) {
    const Json j = {{"name", RAM}, {"bad", std::string("a\xff")}};
    // The stray byte is dropped rather than failing the whole dump, and keys keep the order they
    // were given in.
    EXPECT_EQ(core::dump(j), "{\"name\":\"" + RAM + "\",\"bad\":\"a\"}");
    EXPECT_EQ(core::dump_ascii(j), R"({"name":"\u0930\u093e\u092e","bad":"a"})");
}

TEST(Hosts, EnvironmentOverridesTheBuiltInAddress) {
    // Cleared first, so that a value set in the developer's shell is not taken for the built-in
    // address.
    unsetenv("TAMVO_API");
    const std::string builtin = core::host("account");
    EXPECT_TRUE(builtin.rfind("https://", 0) == 0);
    setenv("TAMVO_API", "http://127.0.0.1:5000/", 1);
    EXPECT_EQ(core::host("account"), "http://127.0.0.1:5000");
    // An empty value counts as unset. The variable is also left this way, so later tests in the
    // process get the built-in address.
    setenv("TAMVO_API", "", 1);
    EXPECT_EQ(core::host("account"), builtin);
    EXPECT_THROW(core::host("nowhere"), std::out_of_range);
}

}  // namespace
