// UTF-8 text helpers. Every length and cut here counts Unicode code points, never bytes,
// and never splits a UTF-8 sequence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The length of the valid UTF-8 sequence at s[i] with its code point in *cp, or 0 when the
// bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_at(std::string_view s, size_t i, char32_t* cp);
// Decodes the code points of valid UTF-8; invalid bytes are skipped.
std::u32string code_points(std::string_view s);
std::string encode(char32_t cp);
std::string encode(std::u32string_view cps);

// Outside text made safe for one console or log line: control characters written as escapes
// (\n, \r, \t, \xNN for C0 and DEL, \uNNNN for C1 and the Unicode line and paragraph
// separators) so they cannot end the line or move the cursor, and invalid bytes as \xNN.
std::string printable(std::string_view s);
// The text with every invalid UTF-8 byte dropped.
std::string drop_invalid(std::string_view s);
bool valid_utf8(std::string_view s);

// Number of code points.
size_t length(std::string_view s);
// The first n code points.
std::string cut(std::string_view s, size_t n);

// Trims Unicode white space at both ends (or only one with trim_left/trim_right).
std::string trim(std::string_view s);
std::string_view trim_view(std::string_view s);

std::string lower_ascii(std::string_view s);
// ASCII plus the simple case mapping of Latin, Greek and Cyrillic letters: enough to compare
// names of people and chats. Indian scripts have no case and pass through unchanged.
std::string lower(std::string_view s);
char32_t lower(char32_t cp);

bool is_space(char32_t cp);

// Splits on a separator; with an empty separator splits on runs of white space and drops
// empty pieces (like a plain split()).
std::vector<std::string> split(std::string_view s, std::string_view sep = {});
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The words of a text whose only white space is the blank, as views into it.
std::vector<std::string_view> blank_words(std::string_view s);

bool contains(std::string_view s, std::string_view needle);
// A number as a person reads it: the shortest form that reads back the same, always with a
// decimal point (3.0, 12.5, 100000.0), and an exponent only for very large or small values.
std::string decimal_text(double v);

std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace core
