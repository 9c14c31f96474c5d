/*
 * Turns free text into one of the codes in LANGS, checks whether a text's script suits a language,
 * and builds prompt and tool texts from the same table. norm first compares the whole text with
 * the aliases, then searches inside it for the longest one, and last tries the Hindi words for
 * other languages. The script checks go from a language's script key to the code ranges in
 * SCRIPT_TABLE. The alias table and its search order are built once, on first use, and only read
 * afterwards.
 */
#include "tamvo_lang/lang.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "core/text.h"

// Indian-script literals are written as \u escapes so that no editor recomposes a nukta:
// matching compares code points without normalisation, and the nukta stays a separate sign.

namespace tamvo_lang {

// Hinglish must stay first, because language_or_hinglish falls back to LANGS[0]. A script other
// than `latin` needs an entry in SCRIPT_TABLE: without one its ranges are empty, and the strict
// check would reject the language's own letters.
constexpr std::array<Language, 17> LANGS{{
    {"hinglish", "Hinglish", "Hinglish (Roman)", "en", "en-IN", "latin"},
    {"en", "English", "English", "en", "en-IN", "latin"},
    {"hi", "Hindi", "\u0939\u093F\u0928\u094D\u0926\u0940", "hi", "hi-IN", "deva"},
    {"bn", "Bengali", "\u09AC\u09BE\u0982\u09B2\u09BE", "bn", "bn-IN", "beng"},
    {"mr", "Marathi", "\u092E\u0930\u093E\u0920\u0940", "mr", "mr-IN", "deva"},
    {"te", "Telugu", "\u0C24\u0C46\u0C32\u0C41\u0C17\u0C41", "te", "te-IN", "telu"},
    {"ta", "Tamil", "\u0BA4\u0BAE\u0BBF\u0BB4\u0BCD", "ta", "ta-IN", "taml"},
    {"gu", "Gujarati", "\u0A97\u0AC1\u0A9C\u0AB0\u0ABE\u0AA4\u0AC0", "gu", "gu-IN", "gujr"},
    {"ur", "Urdu", "\u0627\u0631\u062F\u0648", "ur", "ur-IN", "arab"},
    {"kn", "Kannada", "\u0C95\u0CA8\u0CCD\u0CA8\u0CA1", "kn", "kn-IN", "knda"},
    {"or", "Odia", "\u0B13\u0B21\u0B3C\u0B3F\u0B06", "", "or-IN", "orya"},
    {"ml", "Malayalam", "\u0D2E\u0D32\u0D2F\u0D3E\u0D33\u0D02", "ml", "ml-IN", "mlym"},
    {"pa", "Punjabi", "\u0A2A\u0A70\u0A1C\u0A3E\u0A2C\u0A40", "pa", "pa-IN", "guru"},
    {"as", "Assamese", "\u0985\u09B8\u09AE\u09C0\u09AF\u09BC\u09BE", "as", "as-IN", "beng"},
    {"ne", "Nepali", "\u0928\u0947\u092A\u093E\u0932\u0940", "ne", "ne-NP", "deva"},
    {"kok", "Konkani", "\u0915\u094B\u0902\u0915\u0923\u0940", "", "kok-IN", "deva"},
    {"mai", "Maithili", "\u092E\u0948\u0925\u093F\u0932\u0940", "", "mai-IN", "deva"},
}};

namespace {

struct Script {
    std::string_view key;
    std::string_view name;
    std::span<const CodeRange> ranges;
};

// Hindi, Marathi, Nepali, Konkani and Maithili share this block, so the script checks cannot tell
// them apart. Both danda signs lie in it too.
constexpr CodeRange DEVA[] = {{0x0900, 0x097F}};
constexpr CodeRange BENG[] = {{0x0980, 0x09FF}};
constexpr CodeRange GURU[] = {{0x0A00, 0x0A7F}};
constexpr CodeRange GUJR[] = {{0x0A80, 0x0AFF}};
constexpr CodeRange ORYA[] = {{0x0B00, 0x0B7F}};
constexpr CodeRange TAML[] = {{0x0B80, 0x0BFF}};
constexpr CodeRange TELU[] = {{0x0C00, 0x0C7F}};
constexpr CodeRange KNDA[] = {{0x0C80, 0x0CFF}};
constexpr CodeRange MLYM[] = {{0x0D00, 0x0D7F}};
constexpr CodeRange ARAB[] = {
    {0x0600, 0x06FF}, {0x0750, 0x077F}, {0xFB50, 0xFDFF}, {0xFE70, 0xFEFF}};

// `latin` is left out on purpose of the lookups: script_of gives null for it, which SCRIPTS and
// SCRIPT_NAME turn into empty results.
constexpr Script SCRIPT_TABLE[] = {
    {"deva", "Devanagari", DEVA}, {"beng", "Bengali-Assamese", BENG},
    {"guru", "Gurmukhi", GURU},   {"gujr", "Gujarati", GUJR},
    {"orya", "Odia", ORYA},       {"taml", "Tamil", TAML},
    {"telu", "Telugu", TELU},     {"knda", "Kannada", KNDA},
    {"mlym", "Malayalam", MLYM},  {"arab", "Urdu (Perso-Arabic)", ARAB},
};

const Script* script_of(std::string_view key) {
    for (const Script& s : SCRIPT_TABLE)
        if (s.key == key) return &s;
    return nullptr;
}

// Empty ranges contain nothing, so the answer is then false.
bool in_ranges(std::span<const CodeRange> ranges, char32_t cp) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [cp](const CodeRange& r) { return r.contains(cp); });
}

// Danda and double danda end sentences in several scripts, so they never betray a script.
constexpr char32_t DANDA = 0x0964;
constexpr char32_t DOUBLE_DANDA = 0x0965;

// A missing or unknown code is Hinglish for the script checks.
const Language& language_or_hinglish(std::string_view code) {
    const Language* lang = BY(code);
    return lang ? *lang : LANGS[0];
}

// The ascii flag decides how norm searches for the name: as a whole word when true, anywhere in
// the text when false.
struct Alias {
    std::string text;  // lower case
    std::string_view code;
    bool ascii;
};

// Alias table, in the order that breaks ties between names of equal length.
const std::vector<Alias>& ALIAS() {
    // Built on the first call, which C++ makes safe between threads. search_order keeps pointers
    // to these entries, so the vector must not change once it is returned.
    static const std::vector<Alias> table = [] {
        std::vector<Alias> out;
        const auto add = [&out](std::string text, std::string_view code) {
            const bool known =
                std::any_of(out.begin(), out.end(), [&](const Alias& a) { return a.text == text; });
            if (known) return;  // an alias keeps the place it was first given
            const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80;
            });
            // The ascii flag is worked out before this line because the text is moved away here.
            out.push_back({std::move(text), code, ascii});
        };
        constexpr std::pair<std::string_view, std::string_view> written[] = {
            {"hinglish", "hinglish"}, {"roman", "hinglish"}, {"roman hindi", "hinglish"},
            {"english", "en"},        {"angrezi", "en"},     {"angreji", "en"},
            {"hindi", "hi"},          {"bengali", "bn"},     {"bangla", "bn"},
            {"bengoli", "bn"},        {"marathi", "mr"},     {"telugu", "te"},
            {"tamil", "ta"},          {"gujarati", "gu"},    {"gujrati", "gu"},
            {"urdu", "ur"},           {"kannada", "kn"},     {"kanada", "kn"},
            {"odia", "or"},           {"oriya", "or"},       {"malayalam", "ml"},
            {"punjabi", "pa"},        {"panjabi", "pa"},     {"assamese", "as"},
            {"asamiya", "as"},        {"nepali", "ne"},      {"konkani", "kok"},
            {"maithili", "mai"},
        };
        for (const auto& [text, code] : written) add(std::string(text), code);
        // Only the native name and the code come from LANGS. The English name does not, so a new
        // language also needs it in the list above, or norm will not know it. Repeats are dropped
        // by add: the native name "English" becomes "english", which is already there.
        for (const Language& lang : LANGS) {
            add(core::lower(lang.native), lang.code);
            add(std::string(lang.code), lang.code);
        }
        add("\u0939\u093F\u0902\u0926\u0940", "hi");  // Hindi, spelt with anusvara
        return out;
    }();
    return table;
}

// The aliases the free-text search may find, longest first, ties in alias-table order. Codes of
// two letters are left out: inside a longer text they are ordinary words ("hi", "as", "or").
struct SearchOrder {
    std::vector<const Alias*> aliases;
    // Positions in `aliases` of the all-ASCII ones, by first byte and ascending, so each word
    // of the text is compared only with the names that could start there.
    std::array<std::vector<size_t>, 128> ascii_by_first;
};

const SearchOrder& search_order() {
    static const SearchOrder order = [] {
        SearchOrder out;
        // The three-letter codes "kok" and "mai" pass this limit, so they are also found as words
        // inside a longer text.
        for (const Alias& a : ALIAS())
            if (core::length(a.text) >= 3) out.aliases.push_back(&a);
        // The sort has to be stable to keep alias-table order between equal lengths. "roman" and
        // "hindi" both have five letters and "roman" was added first, so "hindi roman" gives
        // hinglish.
        std::stable_sort(out.aliases.begin(), out.aliases.end(),
                         [](const Alias* a, const Alias* b) {
                             return core::length(a->text) > core::length(b->text);
                         });
        for (size_t rank = 0; rank < out.aliases.size(); ++rank) {
            const Alias& a = *out.aliases[rank];
            // Ranks are added in rising order, which lets norm stop at the first one that cannot
            // improve its match. An ASCII first byte is below 128 and so fits the array.
            if (a.ascii) out.ascii_by_first[static_cast<unsigned char>(a.text[0])].push_back(rank);
        }
        return out;
    }();
    return order;
}

// Hindi words for the other languages, tried only when no alias is found.
constexpr std::pair<std::string_view, std::string_view> HINDI_NAMES[] = {
    {"\u0924\u092E\u093F\u0932", "ta"},                                // Tamil
    {"\u0924\u0947\u0932\u0941\u0917\u0941", "te"},                    // Telugu
    {"\u092C\u0902\u0917\u093E\u0932\u0940", "bn"},                    // Bengali
    {"\u092E\u0930\u093E\u0920\u0940", "mr"},                          // Marathi
    {"\u0917\u0941\u091C\u0930\u093E\u0924\u0940", "gu"},              // Gujarati
    {"\u0909\u0930\u094D\u0926\u0942", "ur"},                          // Urdu
    {"\u0915\u0928\u094D\u0928\u0921\u093C", "kn"},                    // Kannada
    {"\u0913\u0921\u093C\u093F\u092F\u093E", "or"},                    // Odia
    {"\u0909\u0921\u093C\u093F\u092F\u093E", "or"},                    // Oriya
    {"\u092E\u0932\u092F\u093E\u0932\u092E", "ml"},                    // Malayalam
    {"\u092A\u0902\u091C\u093E\u092C\u0940", "pa"},                    // Punjabi
    {"\u0905\u0938\u092E\u093F\u092F\u093E", "as"},                    // Assamese
    {"\u0928\u0947\u092A\u093E\u0932\u0940", "ne"},                    // Nepali
    {"\u0915\u094B\u0902\u0915\u0923\u0940", "kok"},                   // Konkani
    {"\u092E\u0948\u0925\u093F\u0932\u0940", "mai"},                   // Maithili
    {"\u0905\u0902\u0917\u094D\u0930\u0947\u091C\u093C\u0940", "en"},  // English, with nukta
    {"\u0905\u0902\u0917\u094D\u0930\u0947\u091C\u0940", "en"},        // English
    {"\u0907\u0902\u0917\u094D\u0932\u093F\u0936", "en"},              // English, loanword
};

// Turning punctuation into spaces lets "Tamil," count as a whole word. The test for cp < 0x80 must
// come before the cast: U+0121 cut to one byte would be 0x21, an exclamation mark.
bool blanked_in_norm(char32_t cp) {
    constexpr std::string_view punctuation = ".,!?;:'\"()[]{}";
    return cp == DANDA ||
           (cp < 0x80 && punctuation.find(static_cast<char>(cp)) != punctuation.npos);
}

}  // namespace

// Codes are compared exactly, case included, and an empty code matches no entry. The pointer stays
// valid for the whole run because it points into the constant table.
const Language* BY(std::string_view code) {
    for (const Language& lang : LANGS)
        if (lang.code == code) return &lang;
    return nullptr;
}

std::span<const CodeRange> SCRIPTS(std::string_view script) {
    const Script* s = script_of(script);
    return s ? s->ranges : std::span<const CodeRange>{};
}

std::string_view SCRIPT_NAME(std::string_view script) {
    const Script* s = script_of(script);
    return s ? s->name : std::string_view{};
}

// The dandas count as Indic here, so a caller that wants to ignore them must test for them first,
// as wrong_script does.
bool ANY_INDIC(char32_t cp) {
    return std::any_of(std::begin(SCRIPT_TABLE), std::end(SCRIPT_TABLE),
                       [cp](const Script& s) { return in_ranges(s.ranges, cp); });
}

// Goes from the strictest test to the loosest and returns at the first stage that finds something.
// Within the alias search the longest name wins, wherever it stands: "roman hindi mein" gives
// hinglish, because "roman hindi" is longer than "hindi".
std::string norm(std::string_view x) {
    std::u32string cps = core::code_points(x);
    for (char32_t& cp : cps) cp = blanked_in_norm(cp) ? U' ' : core::lower(cp);
    size_t first = 0;
    size_t last = cps.size();
    while (first < last && core::is_space(cps[first])) ++first;
    while (last > first && core::is_space(cps[last - 1])) --last;
    // Empty input, or nothing but spaces and punctuation such as "?!", ends here.
    if (first == last) return {};

    // The text as UTF-8 for fast byte searches, with every byte of a white-space character
    // marked, so the word boundaries need no decoding.
    std::string text;
    std::string blank;
    text.reserve(x.size());
    blank.reserve(x.size());
    for (size_t i = first; i < last; ++i) {
        const char32_t cp = cps[i];
        const size_t before = text.size();
        if (cp < 0x80)
            text.push_back(static_cast<char>(cp));
        else
            text += core::encode(cp);
        // Adds one mark for each byte just written, so blank[i] describes text[i] even where a
        // character takes several bytes.
        blank.append(text.size() - before, core::is_space(cp) ? 1 : 0);
    }

    // Two-letter codes are recognised only by this comparison with the whole text: "hi" gives hi,
    // while "hi there" finds nothing.
    for (const Alias& a : ALIAS())
        if (a.text == text) return std::string(a.code);

    // The best (earliest in search order) match: first the Roman names as whole words...
    const SearchOrder& order = search_order();
    // The list's size stands for no match. Both searches below only ever lower this value.
    size_t best = order.aliases.size();
    for (size_t start = 0; start < text.size(); ++start) {
        const auto byte = static_cast<unsigned char>(text[start]);
        // Goes on only at the first byte of a word. The last test also keeps the index into
        // ascii_by_first below 128.
        if (blank[start] || (start > 0 && !blank[start - 1]) || byte >= 0x80) continue;
        for (size_t rank : order.ascii_by_first[byte]) {
            // The ranks rise within the list, so the rest cannot beat the match already held.
            if (rank >= best) break;
            const std::string& name = order.aliases[rank]->text;
            const size_t end = start + name.size();
            // The name must also end at a word boundary: "tamilnadu" starts with "tamil", but the
            // next byte is not blank. Testing for the end of the text first keeps blank[end] in
            // bounds.
            if (text.compare(start, name.size(), name) == 0 && (end == text.size() || blank[end])) {
                best = rank;
                break;
            }
        }
    }
    // ...then the names in Indian scripts, anywhere, if any of them ranks higher.
    for (size_t rank = 0; rank < best; ++rank) {
        // Only ranks better than the Roman match are tried, so the first hit is the final one.
        // With the Roman word "tamil" and the native name of Hindi in one text, the longer native
        // name wins and the result is hi.
        const Alias& a = *order.aliases[rank];
        if (!a.ascii && text.find(a.text) != std::string::npos) {
            best = rank;
            break;
        }
    }
    if (best < order.aliases.size()) return std::string(order.aliases[best]->code);

    // Takes the first table entry contained in the text, whatever its length or position. A
    // sentence that also holds an alias never gets this far.
    for (const auto& [word, code] : HINDI_NAMES)
        if (text.find(word) != std::string::npos) return std::string(code);
    return {};
}

// Stops at the first character that does not suit the language. Latin letters, ASCII digits and
// other characters outside the Indian scripts are ignored, so English words inside a Tamil text do
// no harm.
bool wrong_script(std::string_view text, std::string_view code, bool strict) {
    const Language& lang = language_or_hinglish(code);
    const std::span<const CodeRange> own = SCRIPTS(lang.script);
    const std::span<const CodeRange> perso_arabic = SCRIPTS("arab");
    for (char32_t cp : core::code_points(text)) {
        // The dandas are skipped before any range test; otherwise a Bengali sentence ending in one
        // would fail, since both signs lie in the Devanagari block.
        if (cp == DANDA || cp == DOUBLE_DANDA || !ANY_INDIC(cp)) continue;
        // For English, Hinglish or an unknown code, one Indian-script letter is enough, strict or
        // not.
        if (lang.script == "latin") return true;
        if (!strict) {
            // For Tamil, a Devanagari letter passes here but fails the strict check, while an Urdu
            // letter fails both. For Urdu the lenient check finds nothing wrong.
            if (lang.code != "ur" && in_ranges(perso_arabic, cp)) return true;
        } else if (!in_ranges(own, cp)) {
            return true;
        }
    }
    return false;
}

std::string script_instruction(std::string_view code) {
    const Language& lang = language_or_hinglish(code);
    // Latin has no entry in the script table, so the sentence below would be left without a script
    // name.
    if (lang.script == "latin") return {};
    std::string out = "Rewrite the text in ";
    out += lang.name;
    out += " written in the ";
    out += SCRIPT_NAME(lang.script);
    out +=
        " script, exactly what was said, word for word (transliterate, do not translate). Keep "
        "English words and names readable. Reply with the text only.";
    return out;
}

// Builds one of three texts: the question when no language is chosen, a fixed rule for Hinglish or
// English, or a rule filled in from the table for the others. The last two share the closing
// sentence about tool results.
std::string rule(std::string_view code) {
    const Language* lang = BY(code);
    if (!lang) {
        // The languages offered in this question are all aliases norm knows, "Bangla" included, so
        // the user's answer can go to set_language as it is.
        return "LANGUAGE NOT CHOSEN YET: before anything else, ask which language the user is "
               "comfortable in, in exactly two short lines: first in Hindi, \"Namaste! Aap kis "
               "bhasha mein baat karna pasand karenge? Hindi, English, Hinglish, Tamil, Telugu, "
               "Bangla, Marathi, Gujarati, ya koi aur?\", then the same in English, \"Hello! Which "
               "language would you like me to speak?\". When they name a language, or clearly "
               "answer in one, call set_language with it and from then on speak only that "
               "language. If they asked something first, ask the language question first, then "
               "answer.\n";
    }
    std::string out =
        "LANGUAGE (chosen by the user; never switch unless they ask for another language with "
        "set_language): ";
    // Hinglish and English are told apart by code, because both have the script `latin` but need
    // different rules.
    if (lang->code == "hinglish") {
        out +=
            "Hinglish: Hindi and English mixed naturally, written in Roman (English) letters "
            "only. Always reply in Hinglish, even if the user speaks pure Hindi, pure English or "
            "another language. Never write Devanagari, Urdu or any other script.";
    } else if (lang->code == "en") {
        out +=
            "English. Always reply in clear, simple English, even if the user speaks Hindi or "
            "another language.";
    } else {
        const std::string name(lang->name);
        out += name + " (" + std::string(lang->native) + "). Always speak and write ONLY in " +
               name + ", in the " + std::string(SCRIPT_NAME(lang->script)) +
               " script, whatever language the user speaks in (Hindi, English or any other). Keep "
               "names, planet names, mantras, numbers and dates clear; common English words that " +
               name + " speakers use may stay.";
    }
    out += " Tool results come in English: understand them and retell them in this language.";
    // Added only for languages in another script, whose rule above would otherwise also cover tool
    // arguments.
    if (lang->script != "latin") {
        out +=
            " When you call a tool, write its arguments (question, names) in English or Roman "
            "letters.";
    }
    out += '\n';
    return out;
}

std::string tool_desc() {
    std::string out =
        "Save the language the user wants to talk in (they choose it once; every reply then uses "
        "it). Call it when they name a language, answer the language question, or ask to change "
        "it, e.g. \"Tamil mein baat karo\". Languages: ";
    // Names come straight from LANGS, so the model is offered the same list that tool_set_language
    // gives when it refuses a name.
    for (size_t i = 0; i < LANGS.size(); ++i) {
        if (i) out += ", ";
        out += LANGS[i].name;
    }
    out += '.';
    return out;
}

// The speech-to-text hint and the script key are not passed on.
core::Json public_list() {
    core::Json out = core::Json::array();
    for (const Language& lang : LANGS) {
        out.push_back({{"code", lang.code},
                       {"name", lang.name},
                       {"native", lang.native},
                       {"locale", lang.locale}});
    }
    return out;
}

}  // namespace tamvo_lang
