/*
 * Pins down how the language table and the functions around it behave: norm finds a language code
 * in free text or a JSON value, wrong_script judges whether a text holds letters it should not,
 * and rule, script_instruction, tool_desc and public_list turn the table into prompt text and
 * JSON. Most tests compare literal inputs with literal results, while the row check walks LANGS
 * itself, so a new row is tested without changing that test. Prompt texts are compared byte for
 * byte, so a change of wording has to be made here too.
 */
#include "tamvo_lang/lang.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/text.h"

namespace {

using tamvo_lang::norm;
using tamvo_lang::wrong_script;

// Indian-script samples as \u escapes, so the nukta stays a separate sign.
const std::string TAMIL_NATIVE = "\u0BA4\u0BAE\u0BBF\u0BB4\u0BCD";                // Tamil
const std::string TAMIL_GREETING = "\u0BB5\u0BA3\u0B95\u0BCD\u0B95\u0BAE\u0BCD";  // vanakkam
const std::string HINDI_FOR_TAMIL = "\u0924\u092E\u093F\u0932";            // "tamil" in Hindi
const std::string HINDI_FOR_URDU = "\u0909\u0930\u094D\u0926\u0942";       // "urdu" in Hindi
const std::string DEVA_GREETING = "\u0928\u092E\u0938\u094D\u0924\u0947";  // namaste
const std::string BENGALI_SENTENCE =
    "\u0986\u09AE\u09BF \u09AD\u09BE\u09B2\u09CB \u0986\u099B\u09BF";  // "I am fine"
// These letters all lie in U+0600 to U+06FF; the other Perso-Arabic ranges need samples of their
// own in the script cases.
const std::string URDU_TRANSCRIPT =
    "\u0622\u067E \u06A9\u06CC\u0633\u06D2 \u06C1\u06CC\u06BA";  // "how are you", Urdu letters
// The dandas sit at U+0964 and U+0965, inside the Devanagari block, yet Bengali and other scripts
// end sentences with them too. wrong_script has to pass over them, or correct Bengali text ending
// in one would be judged wrong.
const std::string DANDA = "\u0964";
const std::string DOUBLE_DANDA = "\u0965";

struct NormCase {
    std::string text;
    // Empty when norm is expected to recognise no language.
    std::string code;
};

// The cases fix how norm chooses. A text that is nothing but a code gives that code; otherwise
// names are searched by length: in "hindi nahi, malayalam" the nine letters of malayalam beat the
// five of hindi. Hindi and tamil both have five, so "hindi nahi tamil" and "tamil nahi hindi" both
// give hi. "roman hindi" is a longer name of its own and gives hinglish. Hindi words for languages
// count only when that search finds nothing, which is why a later "english" beats them.
TEST(Norm, RecognisesLanguageNamesInFreeText) {
    const NormCase cases[] = {
        {"Tamil mein baat karo", "ta"},
        {"bangla me", "bn"},
        {"TELUGU", "te"},
        {"(Tamil)", "ta"},
        {"Hinglish (Roman)", "hinglish"},
        {"Kannada" + DANDA, "kn"},            // the danda is punctuation, not part of the word
        {"bolo\u2003tamil\u00A0mein", "ta"},  // any Unicode white space separates words
        // Whole text equal to a code, after punctuation and trimming.
        {"hi", "hi"},
        {"Hi!", "hi"},
        {"  ta. ", "ta"},
        {"or", "or"},
        // Two-letter codes are ordinary words inside a longer text.
        {"hi there", ""},
        {"ta bolo", ""},
        {"as soon as possible", ""},
        // Three-letter codes take part in the word search.
        {"mai ghar pe hoon", "mai"},
        {"kok please", "kok"},
        {"main ghar pe hoon", ""},
        // Roman names match whole words only, at any occurrence.
        {"tamilnadu", ""},
        {"tamilnadu se hoon, tamil bolo", "ta"},
        {"\u092E\u0941\u091D\u0947tamil", ""},  // glued to a Devanagari word
        // The longest name wins; equal lengths go by alias order, not by position.
        {"hindi nahi, malayalam", "ml"},
        {"i speak english or hindi", "en"},
        {"hindi nahi tamil", "hi"},
        {"tamil nahi hindi", "hi"},
        {"roman hindi", "hinglish"},
        // Names in their own script match anywhere, even with a suffix attached.
        {TAMIL_NATIVE, "ta"},
        {TAMIL_NATIVE + "\u0BB2 \u0BAA\u0BC7\u0B9A\u0BC1", "ta"},
        {"\u0B13\u0B21\u0B3C\u0B3F\u0B06", "or"},  // Odia, separate nukta
        {"\u0B13\u0B5C\u0B3F\u0B06", ""},          // Odia, precomposed: no normalisation
        {"\u0939\u093F\u0902\u0926\u0940", "hi"},  // Hindi spelt with anusvara
        // Hindi words for languages: a second pass, in their table order.
        {HINDI_FOR_TAMIL, "ta"},
        {"\u0915\u0928\u094D\u0928\u0921\u093C \u092E\u0947\u0902", "kn"},  // "in Kannada"
        {HINDI_FOR_URDU + " " + HINDI_FOR_TAMIL, "ta"},
        {HINDI_FOR_TAMIL + " nahi, english", "en"},
        // Nothing to recognise.
        {"", ""},
        {"   ", ""},
        {"?!", ""},
        {"kuch bhi", ""},
    };
    for (const NormCase& c : cases) EXPECT_EQ(norm(c.text), c.code) << "text: " << c.text;
}

// A JSON string is searched like plain text. Null, a number and a boolean give an empty code and
// no exception, so a caller can pass a value on without testing its type.
TEST(Norm, AcceptsAnyJsonValue) {
    const std::pair<core::Json, std::string> cases[] = {
        {core::Json(), ""},
        {core::Json("Tamil please"), "ta"},
        {core::Json(42), ""},
        {core::Json(true), ""},
    };
    for (const auto& [value, code] : cases) EXPECT_EQ(norm(value), code) << core::dump(value);
}

struct ScriptCase {
    std::string text;
    // May be empty or unknown. Such a code is judged like a Latin-script language: Devanagari is
    // wrong for it, plain Latin text is not.
    std::string code;
    // Matters only for languages with an Indian script of their own: a Devanagari letter in
    // Bengali text is wrong when strict and accepted when not. For hinglish the greeting in
    // Devanagari is wrong either way.
    bool strict;
    bool wrong;
};

// The last three rows use one letter each from U+0750, U+FB56 and U+FEFB, because the Urdu sample
// covers only the main Arabic block. Without them a lost range would go unnoticed in the lenient
// mode.
TEST(WrongScript, JudgesIndianScriptsAgainstTheLanguage) {
    const ScriptCase cases[] = {
        // Latin-script languages, and missing or unknown codes, show no Indian script at all.
        {DEVA_GREETING + DANDA, "hinglish", true, true},
        {DEVA_GREETING, "hinglish", false, true},
        {DEVA_GREETING, "en", true, true},
        {DEVA_GREETING, "", true, true},
        {DEVA_GREETING, "xx", true, true},
        {"hello there", "xx", true, false},
        // Dandas never count.
        {BENGALI_SENTENCE + DANDA, "bn", true, false},
        {"ok " + DANDA + DOUBLE_DANDA, "en", true, false},
        {DANDA + DOUBLE_DANDA, "hinglish", true, false},
        {"", "hinglish", true, false},
        // Strict: everything outside the language's own script is wrong.
        {BENGALI_SENTENCE + " \u0915", "bn", true, true},
        {BENGALI_SENTENCE, "as", true, false},  // Assamese shares the script
        {DEVA_GREETING, "mr", true, false},
        {TAMIL_GREETING, "ta", true, false},
        {TAMIL_GREETING + " " + DEVA_GREETING, "ta", true, true},
        {URDU_TRANSCRIPT, "hi", true, true},
        {URDU_TRANSCRIPT + " \uFB56\uFEFB", "ur", true, false},
        {DEVA_GREETING, "ur", true, true},
        // Not strict: only Perso-Arabic letters are wrong, and not for Urdu.
        {BENGALI_SENTENCE + " \u0915", "bn", false, false},
        {DEVA_GREETING, "ta", false, false},
        {URDU_TRANSCRIPT, "hi", false, true},
        {URDU_TRANSCRIPT, "ur", false, false},
        {"\u0750", "hi", false, true},
        {"\uFB56", "mr", false, true},
        {"\uFEFB", "bn", false, true},
    };
    for (const ScriptCase& c : cases) {
        // The message needs all three inputs: the Bengali sentence with a Devanagari letter
        // appears under bn with both strict values and opposite verdicts.
        EXPECT_EQ(wrong_script(c.text, c.code, c.strict), c.wrong)
            << "text: " << c.text << ", code: " << c.code << ", strict: " << c.strict;
    }
}

// The text is one that passes when strict is false, so the result shows which value the missing
// argument takes.
TEST(WrongScript, StrictByDefault) {
    EXPECT_TRUE(wrong_script(BENGALI_SENTENCE + " \u0915", "bn"));
}

// Each range is tested at its first and last code point and at the neighbours just outside:
// 0600-06FF, 0750-077F, 0900-0D7F, FB50-FDFF and FE70-FEFF. An edge that is off by one, such as
// 0D80 taken in, fails here.
TEST(Scripts, IndianScriptRangesHaveExactEdges) {
    const std::pair<char32_t, bool> cases[] = {
        {U'a', false},   {0x05FF, false}, {0x0600, true},  {0x06FF, true},  {0x0700, false},
        {0x074F, false}, {0x0750, true},  {0x077F, true},  {0x0780, false}, {0x08FF, false},
        {0x0900, true},  {0x0D7F, true},  {0x0D80, false}, {0xFB4F, false}, {0xFB50, true},
        {0xFDFF, true},  {0xFE00, false}, {0xFE6F, false}, {0xFE70, true},  {0xFEFF, true},
        {0xFF00, false},
    };
    // The cast is needed for the message, since C++20 does not allow a char32_t to be streamed;
    // hex makes the value comparable with the table.
    for (const auto& [cp, indic] : cases)
        EXPECT_EQ(tamvo_lang::ANY_INDIC(cp), indic) << std::hex << static_cast<unsigned>(cp);
    // "latin" is the one script value without ranges or a display name, and the row check below
    // skips it for that reason.
    EXPECT_TRUE(tamvo_lang::SCRIPTS("latin").empty());
    EXPECT_TRUE(tamvo_lang::SCRIPT_NAME("latin").empty());
}

// Every row must be reachable by its own name, code and native name, and each native name must
// be written in the row's script: this catches a mistyped escape or range.
TEST(Languages, EveryRowIsConsistent) {
    for (const tamvo_lang::Language& lang : tamvo_lang::LANGS) {
        SCOPED_TRACE(std::string(lang.code));
        // Compares addresses, not contents. If two rows shared a code, BY could return only one of
        // them and the other would fail.
        EXPECT_EQ(tamvo_lang::BY(lang.code), &lang);
        EXPECT_EQ(norm(lang.name), lang.code);
        // Two-letter codes pass because the whole text equals the code; inside a longer text they
        // would not be found.
        EXPECT_EQ(norm(lang.code), lang.code);
        EXPECT_EQ(norm(lang.native), lang.code);
        // Latin rows have native names such as "Hinglish (Roman)", for which the script checks
        // below would be meaningless.
        if (lang.script == "latin") continue;
        EXPECT_FALSE(tamvo_lang::SCRIPT_NAME(lang.script).empty());
        // Runs with the strict default, so a single letter from another Indian script fails the
        // row.
        EXPECT_FALSE(wrong_script(lang.native, lang.code));
        // Goes further than the check above: every code point has to lie in an Indian range, so a
        // Latin letter left in a native name fails too.
        for (char32_t cp : core::code_points(lang.native)) EXPECT_TRUE(tamvo_lang::ANY_INDIC(cp));
    }
}

// BY wants the exact code: "TA" and "tamil" find nothing although norm accepts such spellings.
// Free text has to go through norm first, and the result of BY needs a null check.
TEST(Languages, UnknownCodesHaveNoRecord) {
    for (const char* code : {"", "xx", "TA", "tamil"}) EXPECT_EQ(tamvo_lang::BY(code), nullptr);
}

// Odia must hold U+0B21 followed by the nukta U+0B3C, not the single U+0B5C. norm compares without
// normalising, so the other spelling in the table would stop ordinary Odia text from matching.
TEST(Languages, NuktaIsASeparateSign) {
    EXPECT_EQ(core::code_points(tamvo_lang::BY("or")->native),
              (std::u32string{0x0B13, 0x0B21, 0x0B3C, 0x0B3F, 0x0B06}));
    // The same rule for Assamese: U+09AF and U+09BC stay two code points.
    EXPECT_TRUE(tamvo_lang::BY("as")->native.ends_with("\u09AF\u09BC\u09BE"));
}

// An empty stt is a valid value, so code that uses the hint has to cope with having none.
TEST(Languages, RowsWithoutSpeechHintOrIndianLocale) {
    for (const char* code : {"or", "kok", "mai"}) EXPECT_TRUE(tamvo_lang::BY(code)->stt.empty());
    EXPECT_EQ(tamvo_lang::BY("ne")->locale, "ne-NP");
}

// Expected for an empty code and for an unknown one alike, so a code that is not in the table
// leads to the question, not to an error.
const std::string QUESTION =
    "LANGUAGE NOT CHOSEN YET: before anything else, ask which language the user is comfortable "
    "in, in exactly two short lines: first in Hindi, \"Namaste! Aap kis bhasha mein baat karna "
    "pasand karenge? Hindi, English, Hinglish, Tamil, Telugu, Bangla, Marathi, Gujarati, ya koi "
    "aur?\", then the same in English, \"Hello! Which language would you like me to speak?\". "
    "When they name a language, or clearly answer in one, call set_language with it and from "
    "then on speak only that language. If they asked something first, ask the language question "
    "first, then answer.\n";

// The pieces are joined as CHOSEN, the language's own sentences, RETELL, then TOOL_NOTE where it
// applies, and one newline. RETELL and TOOL_NOTE begin with a space because nothing else separates
// them.
const std::string CHOSEN =
    "LANGUAGE (chosen by the user; never switch unless they ask for another language with "
    "set_language): ";
const std::string RETELL =
    " Tool results come in English: understand them and retell them in this language.";
// Expected for Tamil and Assamese but not for Hinglish and English, whose replies already use
// Roman letters.
const std::string TOOL_NOTE =
    " When you call a tool, write its arguments (question, names) in English or Roman letters.";

TEST(Rule, TextForEachKindOfLanguage) {
    const std::pair<std::string, std::string> cases[] = {
        {"", QUESTION},
        {"xx", QUESTION},
        {"hinglish",
         CHOSEN +
             "Hinglish: Hindi and English mixed naturally, written in Roman (English) letters "
             "only. Always reply in Hinglish, even if the user speaks pure Hindi, pure English or "
             "another language. Never write Devanagari, Urdu or any other script." +
             RETELL + "\n"},
        {"en",
         CHOSEN +
             "English. Always reply in clear, simple English, even if the user speaks Hindi or "
             "another language." +
             RETELL + "\n"},
        {"ta",
         CHOSEN + "Tamil (" + TAMIL_NATIVE +
             "). Always speak and write ONLY in Tamil, in the Tamil script, whatever language the "
             "user speaks in (Hindi, English or any other). Keep names, planet names, mantras, "
             "numbers and dates clear; common English words that Tamil speakers use may stay." +
             RETELL + TOOL_NOTE + "\n"},
        {"as",
         CHOSEN + "Assamese (\u0985\u09B8\u09AE\u09C0\u09AF\u09BC\u09BE" +
             "). Always speak and write ONLY in Assamese, in the Bengali-Assamese script, "
             "whatever language the user speaks in (Hindi, English or any other). Keep names, "
             "planet names, mantras, numbers and dates clear; common English words that Assamese "
             "speakers use may stay." +
             RETELL + TOOL_NOTE + "\n"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(tamvo_lang::rule(code), text) << code;
}

// Languages in Latin letters and an empty code give an empty instruction, so an empty result means
// there is nothing to rewrite.
TEST(ScriptInstruction, NamesTheLanguageAndItsScript) {
    const std::pair<std::string, std::string> cases[] = {
        {"ur",
         "Rewrite the text in Urdu written in the Urdu (Perso-Arabic) script, exactly what was "
         "said, word for word (transliterate, do not translate). Keep English words and names "
         "readable. Reply with the text only."},
        {"mai",
         "Rewrite the text in Maithili written in the Devanagari script, exactly what was said, "
         "word for word (transliterate, do not translate). Keep English words and names readable. "
         "Reply with the text only."},
        {"en", ""},
        {"", ""},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(tamvo_lang::script_instruction(code), text) << code;
}

// Adding, renaming or moving a table row changes this text, so the expected string has to follow
// the table.
TEST(ToolDesc, ListsAllLanguagesInTableOrder) {
    EXPECT_EQ(tamvo_lang::tool_desc(),
              "Save the language the user wants to talk in (they choose it once; every reply then "
              "uses it). Call it when they name a language, answer the language question, or ask "
              "to change it, e.g. \"Tamil mein baat karo\". Languages: Hinglish, English, Hindi, "
              "Bengali, Marathi, Telugu, Tamil, Gujarati, Urdu, Kannada, Odia, Malayalam, "
              "Punjabi, Assamese, Nepali, Konkani, Maithili.");
}

TEST(PublicList, SeventeenRecordsHinglishFirstMaithiliLast) {
    const core::Json list = tamvo_lang::public_list();
    // Has to be an ASSERT: front() and back() below are undefined on an empty array.
    ASSERT_EQ(list.size(), 17u);
    EXPECT_EQ(
        core::dump(list.front()),
        R"j({"code":"hinglish","name":"Hinglish","native":"Hinglish (Roman)","locale":"en-IN"})j");
    EXPECT_EQ(core::dump(list.back()),
              "{\"code\":\"mai\",\"name\":\"Maithili\",\"native\":"
              "\"\u092E\u0948\u0925\u093F\u0932\u0940\",\"locale\":\"mai-IN\"}");
}

}  // namespace
