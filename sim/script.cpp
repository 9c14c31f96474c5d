// The demo model's script rewrites: Indian scripts into Roman letters for Hinglish, and one
// Brahmic script into another (their Unicode blocks share one layout). Letters it cannot map
// stay as they are, which the assistant reads as a failed rewrite.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "sim/host.h"

namespace sim {
namespace {

// The nine Brahmic blocks, each 128 code points laid out as Devanagari's.
constexpr std::array<std::pair<std::string_view, char32_t>, 9> BLOCKS = {{{"Devanagari", 0x0900},
                                                                          {"Bengali", 0x0980},
                                                                          {"Gurmukhi", 0x0A00},
                                                                          {"Gujarati", 0x0A80},
                                                                          {"Odia", 0x0B00},
                                                                          {"Tamil", 0x0B80},
                                                                          {"Telugu", 0x0C00},
                                                                          {"Kannada", 0x0C80},
                                                                          {"Malayalam", 0x0D00}}};

// The nine blocks lie back to back, so one range test covers them all: 0x0900 + 9 * 0x80 = 0x0D80,
// the first code point past Malayalam.
bool brahmic(char32_t cp) {
    return cp >= 0x0900 && cp < 0x0D80;
}

// The same letter in Devanagari's block.
char32_t as_devanagari(char32_t cp) {
    // Each block starts at a multiple of 0x80, so the low seven bits are the letter's place in its
    // block. Bengali U+0995 gives 0x15 and becomes U+0915. Anything outside the blocks comes back
    // unchanged.
    return brahmic(cp) ? 0x0900 + (cp & 0x7F) : cp;
}

// Devanagari offsets (cp - 0x0900) to Roman letters.
const std::map<char32_t, std::string_view>& vowels() {
    // Built once, on the first call. The values are views of string literals, so they stay valid
    // after the call returns.
    static const std::map<char32_t, std::string_view> table = {
        {0x05, "a"},  {0x06, "aa"}, {0x07, "i"}, {0x08, "ee"}, {0x09, "u"},
        {0x0A, "oo"}, {0x0B, "ri"}, {0x0D, "e"}, {0x0F, "e"},  {0x10, "ai"},
        {0x11, "o"},  {0x13, "o"},  {0x14, "au"}};
    return table;
}

// romanized() looks here twice: right after a consonant, where the sign replaces the inherent "a",
// and on its own for a sign that no consonant took.
const std::map<char32_t, std::string_view>& signs() {  // the vowel signs after a consonant
    static const std::map<char32_t, std::string_view> table = {
        {0x3E, "aa"}, {0x3F, "i"}, {0x40, "ee"}, {0x41, "u"}, {0x42, "oo"}, {0x43, "ri"},
        {0x45, "e"},  {0x47, "e"}, {0x48, "ai"}, {0x49, "o"}, {0x4B, "o"},  {0x4C, "au"}};
    return table;
}

// Several letters share one spelling (0x1F and 0x24 both give "t"), so the Roman text cannot be
// turned back into the script.
const std::map<char32_t, std::string_view>& consonants() {
    static const std::map<char32_t, std::string_view> table = {{0x15, "k"},
                                                               {0x16, "kh"},
                                                               {0x17, "g"},
                                                               {0x18, "gh"},
                                                               {0x19, "n"},
                                                               {0x1A, "ch"},
                                                               {0x1B, "chh"},
                                                               {0x1C, "j"},
                                                               {0x1D, "jh"},
                                                               {0x1E, "n"},
                                                               {0x1F, "t"},
                                                               {0x20, "th"},
                                                               {0x21, "d"},
                                                               {0x22, "dh"},
                                                               {0x23, "n"},
                                                               {0x24, "t"},
                                                               {0x25, "th"},
                                                               {0x26, "d"},
                                                               {0x27, "dh"},
                                                               {0x28, "n"},
                                                               {0x2A, "p"},
                                                               {0x2B, "ph"},
                                                               {0x2C, "b"},
                                                               {0x2D, "bh"},
                                                               {0x2E, "m"},
                                                               {0x2F, "y"},
                                                               {0x30, "r"},
                                                               {0x32, "l"},
                                                               {0x33, "l"},
                                                               {0x35, "v"},
                                                               {0x36, "sh"},
                                                               {0x37, "sh"},
                                                               {0x38, "s"},
                                                               {0x39, "h"},
                                                               // With a nukta, precomposed.
                                                               {0x58, "q"},
                                                               {0x59, "kh"},
                                                               {0x5A, "gh"},
                                                               {0x5B, "z"},
                                                               {0x5C, "r"},
                                                               {0x5D, "rh"},
                                                               {0x5E, "f"},
                                                               {0x5F, "y"}};
    return table;
}

// A consonant followed by the combining nukta.
std::optional<std::string_view> with_nukta(char32_t offset) {
    // Gives the two-code-point spelling the same result as the precomposed letter in consonants():
    // 0x15 plus nukta is "q", as 0x58 is.
    switch (offset) {
        case 0x15:
            return "q";
        case 0x17:
            return "gh";
        case 0x1C:
            return "z";
        case 0x21:
            return "r";
        case 0x22:
            return "rh";
        case 0x2B:
            return "f";
        default:
            // The caller then keeps the plain consonant's spelling. That suits 0x16 and 0x2F,
            // whose precomposed forms 0x59 and 0x5F also read "kh" and "y".
            return std::nullopt;
    }
}

// These are offsets within a block, not code points, so they may only be compared with what off()
// returns.
constexpr char32_t NUKTA = 0x3C, VIRAMA = 0x4D, ANUSVARA = 0x02, CANDRABINDU = 0x01, VISARGA = 0x03,
                   DANDA = 0x64, DOUBLE_DANDA = 0x65, OM = 0x50;

// Indian-script words in Roman letters, as Hinglish writes them: a consonant carries its "a"
// except at the end of a word of more than one letter ("Kumbh", "rashi").
std::string romanized(std::string_view text) {
    // Decoded first, so that one index step is one code point and the look-ahead below can use i +
    // 1.
    const std::u32string cps = core::code_points(text);
    std::string out;
    // Past the end and at a non-Brahmic character the answer is the same nullopt. Look-ahead
    // therefore needs no bounds check, and both cases count as the end of a word.
    const auto off = [&](size_t i) -> std::optional<char32_t> {
        if (i >= cps.size() || !brahmic(cps[i])) return std::nullopt;
        return as_devanagari(cps[i]) - 0x0900;
    };
    // Counts consonants and independent vowels, not vowel signs or nasal marks. It decides whether
    // a final consonant keeps its "a".
    size_t letters = 0;  // letters of the word so far
    for (size_t i = 0; i < cps.size(); ++i) {
        const auto o = off(i);
        if (!o) {
            // Spaces, Latin letters and punctuation pass through and start a new word.
            out += core::encode(cps[i]);
            letters = 0;
            continue;
        }
        // The ten digits are consecutive, so U+0967 (offset 0x67) becomes '0' + 1, "1".
        if (*o >= 0x66 && *o <= 0x6F) {  // digits
            out += static_cast<char>('0' + (*o - 0x66));
        } else if (*o == DANDA || *o == DOUBLE_DANDA) {
            out += '.';
        } else if (*o == OM) {
            out += "Om";
        } else if (*o == ANUSVARA || *o == CANDRABINDU) {
            out += 'n';
        } else if (*o == VISARGA) {
            out += 'h';
        } else if (const auto v = vowels().find(*o); v != vowels().end()) {
            out += v->second;
            ++letters;
        } else if (const auto s = signs().find(*o); s != signs().end()) {
            // Signs that follow a consonant never get here, because the consonant branch consumes
            // them and moves i past them.
            out += s->second;  // a stray sign
        } else if (const auto c = consonants().find(*o); c != consonants().end()) {
            std::string_view roman = c->second;
            // From here next is the first code point not yet consumed. It moves past a nukta, then
            // past a vowel sign or a virama.
            size_t next = i + 1;
            // The nukta has to be taken before the vowel is looked for, since it stands between
            // the consonant and its sign. An empty optional compares unequal to NUKTA, so the end
            // of the text needs no separate test.
            if (off(next) == NUKTA) {
                roman = with_nukta(*o).value_or(roman);
                ++next;
            }
            out += roman;
            // Counted before the word-end test below, so letters > 1 there means that another
            // letter came before this consonant.
            ++letters;
            const auto after = off(next);
            if (after && signs().contains(*after)) {
                out += signs().at(*after);
                ++next;
            } else if (after == VIRAMA) {
                // The virama cancels the inherent vowel, so nothing is added and the next
                // consonant joins directly: 0x15, 0x4D, 0x2F starts "ky".
                ++next;
            } else {
                // The inherent vowel, silent at the end of a longer word.
                const bool word_ends = !after || *after == DANDA || *after == DOUBLE_DANDA;
                const bool nasal_end =
                    after && (*after == ANUSVARA || *after == CANDRABINDU) && !off(next + 1);
                // Only a final vowel is dropped, never one inside the word. 0x30 0x3E 0x2E gives
                // "raa" and then a bare "m", "raam"; 0x28 alone has letters == 1 and stays "na";
                // 0x15 0x30 0x28 0x3E gives "karanaa". A nasal mark after the consonant keeps the
                // vowel, so 0x2F 0x02 ends in "yan".
                if (!(word_ends && letters > 1) || nasal_end) out += 'a';
            }
            // The loop's ++i then lands on next, the first code point this consonant did not use.
            i = next - 1;
        }
        // Other signs (nukta alone, accents) are dropped.
    }
    return out;
}

// Every Brahmic letter moved into the target block.
std::string moved(std::string_view text, char32_t base) {
    std::u32string cps = core::code_points(text);
    // The offset is kept and only the block changes: U+0915 moved to Gujarati is 0x0A80 + 0x15 =
    // U+0A95. Characters outside the nine blocks stay, and text already in the target block comes
    // out the same.
    for (char32_t& cp : cps)
        if (brahmic(cp)) cp = base + (cp & 0x7F);
    return core::encode(cps);
}

}  // namespace

// The target is recognised by fixed phrases in the instruction, so whoever words the instruction
// must keep them in step with the ones here. Roman letters are tested first, then the blocks in
// table order, and the first match wins.
std::string rewrite_script(std::string_view instruction, std::string_view text) {
    if (core::contains(instruction, "Roman (English) letters")) return romanized(text);
    // The whole phrase "the Tamil script" must occur; the name alone is not enough. Bengali has a
    // second phrase because "Bengali-Assamese script" does not contain "the Bengali script".
    for (const auto& [name, base] : BLOCKS)
        if (core::contains(instruction, "the " + std::string(name) + " script") ||
            (name == "Bengali" && core::contains(instruction, "Bengali-Assamese script")))
            return moved(text, base);
    // With no known target in the instruction, the text goes back as it came.
    return std::string(text);
}

}  // namespace sim
