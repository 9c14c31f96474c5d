/*
 * Works on UTF-8 text that may contain broken bytes: decoding and encoding, escaping for a
 * console, trimming, cutting, lower-casing, splitting and number formatting. Code that needs
 * characters walks the string with utf8_at, which reports an invalid byte as length 0; each caller
 * then chooses to skip, escape, keep or stop at that byte. Functions that only look for ASCII or
 * whole substrings work on bytes directly. There is no shared state, but the functions returning
 * string views point into their argument, which must outlive them.
 */
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace core {

// Decodes the sequence at s[i] and returns its length, 1 to 4, or 0 when it is invalid, leaving
// *out unset. i must be below s.size(). For E2 82 AC the lead byte gives 2, the next makes it 0x82
// and the last 0x20AC, so the result is 3.
size_t utf8_at(std::string_view s, size_t i, char32_t* out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    }
    size_t n;
    char32_t cp;
    // The smallest code point that really needs n bytes, used below to refuse overlong forms.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte without a lead (80 to BF), or F8 and above, which start nothing.
        return 0;
    }
    // The sequence is cut off by the end of the text; checked before its later bytes are read.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 AF would decode to 0x2F, below the minimum 0x80, giving '/' a second spelling. Surrogates
    // and values above 0x10FFFF are not characters either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *out = cp;
    return n;
}

namespace {

// Calls take(code point, its bytes) for each valid sequence of s, in order; other bytes are
// stepped over one at a time.
template <typename Take>
void each_valid(std::string_view s, Take&& take) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t n = utf8_at(s, i, &cp);
        if (n == 0) {
            // One byte only, so that a valid character right after a broken lead byte is still
            // found.
            ++i;
            continue;
        }
        take(cp, s.substr(i, n));
        i += n;
    }
}

}  // namespace

std::u32string code_points(std::string_view s) {
    std::u32string out;
    // Enough for any input, as each code point takes at least one byte.
    out.reserve(s.size());
    each_valid(s, [&](char32_t cp, std::string_view) { out.push_back(cp); });
    return out;
}

// Makes text fit on one console line: line breaks, controls and invalid bytes become visible
// escapes, other characters pass unchanged. A backslash is not escaped, so the result cannot be
// turned back with certainty.
std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char hex[16];
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t n = utf8_at(s, i, &cp);
        if (n == 0) {
            // An invalid byte is at least 0x80 and the controls written as \x below are under
            // 0x80, so the two never look alike.
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(s[i]));
            out += hex;
            ++i;
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(cp));
            out += hex;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
            // Terminals act on C1 controls too; the two separators start new lines.
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(cp));
            out += hex;
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

// Does not check its input: a surrogate or a value above 0x10FFFF gives bytes that utf8_at
// refuses. 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
std::string encode(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

std::string encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) out += encode(cp);
    return out;
}

std::string drop_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    each_valid(s, [&](char32_t, std::string_view bytes) { out.append(bytes); });
    return out;
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t n = utf8_at(s, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Counts code points, not bytes; invalid bytes count for nothing.
size_t length(std::string_view s) {
    size_t count = 0;
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t n = utf8_at(s, i, &cp);
        i += n ? n : 1;
        if (n) ++count;
    }
    return count;
}

// Keeps at most limit code points and never splits one. With "aéb" and limit 2 the loop stops at
// "b" with i at 3, the byte length of "aé".
std::string cut(std::string_view s, size_t limit) {
    size_t count = 0;
    size_t i = 0;
    bool clean = true;
    while (i < s.size()) {
        char32_t cp;
        const size_t n = utf8_at(s, i, &cp);
        if (n == 0) {  // an invalid byte is no character: it is skipped, not counted
            clean = false;
            ++i;
            continue;
        }
        // Tested only once another valid character is found, so i ends at the start of the first
        // one left out.
        if (count == limit) break;
        ++count;
        i += n;
    }
    // The second pass that removes invalid bytes runs only when some were seen.
    return clean ? std::string(s.substr(0, i)) : drop_invalid(s.substr(0, i));
}

// Wider than C's isspace: also the separators 1C to 1F, the no-break spaces and the other Unicode
// spaces. The zero-width space 0x200B is not included.
bool is_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The result is a view into s. An invalid byte is not a space, so trimming stops there on either
// side.
std::string_view trim_view(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        const size_t n = utf8_at(s, begin, &cp);
        if (n == 0 || !is_space(cp)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        // step back to the start of the last sequence
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        const size_t n = utf8_at(s, start, &cp);
        // The sequence must reach exactly to end. For a space followed by a stray 0x80, start
        // falls on the space and n is 1 while two bytes remain, so nothing is cut.
        if (n != end - start || !is_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) {
    return std::string(trim_view(s));
}

// Bytes of multi-byte characters are all 0x80 or above, so they stay intact and the length does
// not change.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Maps one code point to one code point for the ranges below; anything else comes back unchanged,
// for instance the accented Greek capital 0x386.
char32_t lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
    if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;  // Latin-1
    if (cp >= 0x100 && cp <= 0x17F) {                              // Latin Extended-A pairs
        if (cp == 0x130) return 'i';
        // In these two runs the capitals are odd (0x139 to 0x13A); in the rest of the block they
        // are even (0x100 to 0x101).
        if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E))
            return (cp % 2 == 1) ? cp + 1 : cp;
        if (cp == 0x178) return 0xFF;
        // 0x138 is even but no capital; without this it would turn into 0x139.
        if (cp == 0x131 || cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
        return (cp % 2 == 0) ? cp + 1 : cp;
    }
    // 0x3A2 is an unassigned gap in the Greek capitals.
    if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;  // Greek
    if (cp >= 0x410 && cp <= 0x42F) return cp + 32;                 // Cyrillic
    // These lie 80 below their small letters: 0x401 becomes 0x451.
    if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
    return cp;
}

// Drops invalid bytes, and a letter may change its length (0x130 shrinks from two bytes to one),
// so offsets into the result need not fit s.
std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32)
                                                 : static_cast<char>(b));
            ++i;
            continue;
        }
        char32_t cp;
        const size_t n = utf8_at(s, i, &cp);
        if (n == 0) {
            ++i;
            continue;
        }
        const char32_t lc = lower(cp);
        if (lc == cp)
            out.append(s.substr(i, n));
        else
            out += encode(lc);
        i += n;
    }
    return out;
}

// An empty sep splits on runs of whitespace and gives no empty parts. Any other sep keeps them:
// "a,,b" on "," gives "a", "" and "b", and an empty s gives one empty part.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        size_t i = 0;
        while (i < s.size()) {
            size_t start = i;
            while (start < s.size()) {
                char32_t cp;
                const size_t n = utf8_at(s, start, &cp);
                if (n == 0 || !is_space(cp)) break;
                start += n;
            }
            size_t end = start;
            while (end < s.size()) {
                char32_t cp;
                const size_t n = utf8_at(s, end, &cp);
                if (n != 0 && is_space(cp)) break;
                // Invalid bytes stay inside the word.
                end += n ? n : 1;
            }
            // After trailing whitespace nothing is left, and no empty word is added.
            if (end > start) out.emplace_back(s.substr(start, end - start));
            i = end;
        }
        return out;
    }
    size_t pos = 0;
    while (true) {
        const size_t hit = s.find(sep, pos);
        if (hit == std::string_view::npos) {
            out.emplace_back(s.substr(pos));
            return out;
        }
        out.emplace_back(s.substr(pos, hit - pos));
        pos = hit + sep.size();
    }
}

// Only the space character separates here; tabs and line breaks stay in the words. The views point
// into s.
std::vector<std::string_view> blank_words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Undoes split when given the same non-empty separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool contains(std::string_view s, std::string_view needle) {
    return s.find(needle) != std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // An empty needle is found at every position without moving pos on, so the loop would never
    // end.
    if (from.empty()) return std::string(s);
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // Goes on after the match and never rescans inserted text: "aaa" with "aa" to "b" gives
        // "ba".
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

// Writes the shortest digits that read back as the same double. Zero and sizes from 1e-4 up to but
// not including 1e16 are written plainly, others with an exponent: 1e16 gives "1e+16".
std::string decimal_text(double v) {
    const double a = std::fabs(v);
    const bool plain = a == 0 || (a >= 1e-4 && a < 1e16);
    // Ample: the range limit keeps plain output to a sign, a point, a few leading zeros and at
    // most 17 significant digits.
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, v,
                                   plain ? std::chars_format::fixed : std::chars_format::scientific)
                         .ptr;
    std::string out(buf, end);
    // Marks a whole number as a decimal, so 3 gives "3.0". Infinity and NaN fail the plain test
    // and get no suffix.
    if (plain && out.find('.') == std::string::npos) out += ".0";
    return out;
}

}  // namespace core
