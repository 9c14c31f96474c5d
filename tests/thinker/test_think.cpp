/*
 * Puts a question through the thinker against a simulated chat server and checks both what is sent
 * and what comes back. A test queues scripted replies, calls brain::reason or thinker::think, then
 * reads the recorded requests, the result and the usage records. think picks evidence from an
 * index, asks the model, parses the reply, verifies its points and, unless told otherwise, has a
 * judge call check what was kept. Replies are used up in the order they were queued, so the
 * thinker's goes in before the judge's.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/memory.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/text.h"
#include "demo.h"
#include "sim_world.h"
#include "thinker/think.h"
#include "thinker/verify.h"

namespace {

using core::Json;
using tamvo_test::ids_of;
using Strings = std::vector<std::string>;

// _parse returns the JSON it finds inside whatever wraps it. Text that holds no readable JSON
// gives an empty object instead of an error, so think can treat it as an answer without points. In
// "} backwards {" the closing brace comes before the opening one, so no span lies between them. A
// fenced list comes back as a list, and it is think that turns it into an AIError.
TEST(ParseReply, FencesAndSurroundingText) {
    const struct {
        const char* reply;
        Json parsed;
    } cases[] = {
        {R"({"a": 1})", {{"a", 1}}},
        {"```json\n{\"a\": 1}\n```", {{"a", 1}}},
        {"  ```\n{\"a\": 1}```  ", {{"a", 1}}},
        {"Sure! Here it is:\n{\"a\": {\"b\": [1, 2]}}\nHope it helps.", {{"a", {{"b", {1, 2}}}}}},
        {"```json\n{\"a\": 1}\n``` trailing", {{"a", 1}}},
        {"no json at all", Json::object()},
        {"{broken", Json::object()},
        {"} backwards {", Json::object()},
        {"", Json::object()},
        {"```json\n[1, 2]\n```", {1, 2}},  // JSON, but not an object: the caller fails
    };
    for (const auto& c : cases) EXPECT_EQ(thinker::_parse(c.reply), c.parsed) << c.reply;
}

class Thinker : public tamvo_test::SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        // The meter writes the kind and model views into JSON strings of its own, because the
        // records are read after the call, when the viewed text may be gone.
        brain::set_usage_meter(
            [this](std::string_view kind, std::string_view model, const Json& usage) {
                metered_.push_back({{"kind", kind}, {"model", model}, {"usage", usage}});
            });
    }
    Json request(size_t n) { return Json::parse(sim_.requests("chat").at(n).body); }
    // The content travels as the assistant's message text, so a JSON answer is a string within the
    // JSON reply. Without a usage argument the reply reports no token counts, which brain::reason
    // hands back as an empty object.
    void answer(const std::string& content, const Json& usage = nullptr) {
        sim_.queue_chat_message({{"role", "assistant"}, {"content", content}}, usage);
    }
    // One record per metered call, in call order; the failing calls tested below leave none.
    std::vector<Json> metered_;
};

TEST_F(Thinker, ChatRequestCarriesOnlyWhatTheModelNeeds) {
    // The blanks and the newline around the key must go before it reaches the Authorization
    // header, where a line break would end the header early.
    brain::set_ai_key("  test-token \n");
    const Json usage = {{"prompt_tokens", 1200}, {"completion_tokens", 300}};
    answer("first", usage);
    answer("second");
    const Json messages = Json::array({{{"role", "user"}, {"content", "namaste"}}});

    const auto [content, got_usage] = brain::reason(messages, "thinker", 1800, "low");
    EXPECT_EQ(content, "first");
    EXPECT_EQ(got_usage, usage);
    const auto recorded = sim_.requests("chat").at(0);
    EXPECT_EQ(recorded.path, "/v1/chat/completions");
    EXPECT_EQ(recorded.header("Authorization"), "Bearer test-token");
    EXPECT_EQ(recorded.header("Content-Type"), "application/json");
    EXPECT_EQ(request(0), Json::parse(R"({"model": "gpt-5.6-luna",
        "messages": [{"role": "user", "content": "namaste"}],
        "max_completion_tokens": 1800, "reasoning_effort": "low"})"));

    // The judge's size, no effort, the settings' model, and no usage in the answer.
    brain::CFG.set("model", "gpt-test");
    // The model was changed between the two calls, so this also shows that the setting is read
    // again for the second one. An empty effort leaves reasoning_effort out of the body instead of
    // sending an empty string.
    const auto [second, none] = brain::reason(messages, "judge", 900, "");
    EXPECT_EQ(second, "second");
    EXPECT_EQ(none, Json::object());
    EXPECT_EQ(request(1), Json::parse(R"({"model": "gpt-test",
        "messages": [{"role": "user", "content": "namaste"}], "max_completion_tokens": 900})"));

    // Each answer is stored once locally and metered once.
    EXPECT_EQ(brain::cost("today")["calls"], 2);
    ASSERT_EQ(metered_.size(), 2u);
    EXPECT_EQ(metered_[0],
              Json({{"kind", "thinker"}, {"model", "gpt-5.6-luna"}, {"usage", usage}}));
    EXPECT_EQ(metered_[1],
              Json({{"kind", "judge"}, {"model", "gpt-test"}, {"usage", Json::object()}}));
}

TEST_F(Thinker, ChatFailuresAreAIErrorsWithoutRetry) {
    core::set_time_scale(0.01);  // the 120-second limit becomes 1.2 s
    // The last reply is well formed, so its delay of 4 seconds against the 1.2-second limit is the
    // one thing that can make it fail. The 200 whose body is not JSON shows that a good status
    // alone is not enough.
    const std::vector<sim::Scripted> answers = {
        {500, R"({"error": {"message": "boom"}})"},
        {402, R"({"detail": "Wallet low, recharge"})"},
        {200, "not json"},
        {200, R"({"choices": [{"message": {"content": "late"}}]})", "application/json", 4.0},
    };
    for (size_t i = 0; i < answers.size(); ++i) {
        sim_.queue("chat", answers[i]);
        EXPECT_THROW(brain::reason(Json::array(), "thinker", 1800, "low"), core::AIError)
            << answers[i].body;
        // The count runs on over the loop: after the third failure, with i at 2, there must be 3
        // requests, and a retry would show as a fourth.
        EXPECT_EQ(sim_.requests("chat").size(), i + 1) << "no retry";
    }
    EXPECT_TRUE(metered_.empty());
    EXPECT_EQ(brain::cost("today")["calls"], 0);

    // A well-formed reply with an empty choices list is not a failure: it gives empty content and
    // no exception, unlike the four replies above.
    sim_.queue("chat", {200, R"({"choices": [], "usage": {"prompt_tokens": 5}})"});
    EXPECT_EQ(brain::reason(Json::array(), "thinker", 1800, "low").content,
              "");  // no choice: empty content
}

// The model's answer for the end-to-end question: one good point, one invented quote, one
// unknown id and one invented mantra.
const char* const SCRIPTED_ANSWER = R"(```json
{"points": [
  {"say": "Abhi Shani ki antardasha chal rahi hai, 4 January 2028 tak; kaam mein dheere par pakke gains.",
   "ids": ["timeline.ad.SAT", "dasha_narrative.by_planet.SAT"],
   "quote": "Saturn antardasha (25 Nov 2026 to 04 Jan 2028) in Mars mahadasha brings responsibility"},
  {"say": "March 2027 mein badi promotion milegi.",
   "ids": ["card.dasha"],
   "quote": "Saturn antardasha brings a big promotion in March 2027 for him"},
  {"say": "Shani ki antardasha ke baad Budh ki aayegi.",
   "ids": ["timeline.ad.SAT[9]"],
   "quote": "Antardasha Mars-Mercury: 04 Jan 2028 to 31 Dec 2028."},
  {"say": "Roz om shani devaya namah ka jaap karein.",
   "ids": ["card.mantra"],
   "quote": "Om Shanaishcharaya Namah, 108 times every Saturday"}
],
"not_in_engine": "House-by-house transit effects are not in the engine yet."}
```)";

// Follows one question through selection, prompt, first check and judge. The expected ids pin the
// full order of the evidence, so a change to the ranking, the topics or the demo data shows up
// here even when the kept point stays the same.
TEST_F(Thinker, DemoQuestionEndToEnd) {
    const thinker::Index index = tamvo_test::demo_index(0);
    const Json profile = tamvo_test::demo_parts(0)["profile"];
    // The first reply goes to the thinker, the second to the judge. The judge's n counts, from 1,
    // the points that passed the first check.
    answer(SCRIPTED_ANSWER, {{"prompt_tokens", 9000}, {"completion_tokens", 700}});
    answer(R"({"verdicts": [{"n": 1, "ok": true, "why": "", "fixed": ""}]})");

    const auto result =
        thinker::think("Shani ki antardasha kab hai?", index, profile, "15 December 2026");

    // The evidence: the person's profile and card first (in retrieval order), then what the
    // question's topics asked for, then the rest.
    const Json main = request(0);
    EXPECT_EQ(main["max_completion_tokens"], 1800);
    EXPECT_EQ(main["reasoning_effort"], "low");
    ASSERT_EQ(main["messages"].size(), 2u);
    EXPECT_EQ(main["messages"][0],
              Json({{"role", "system"}, {"content", thinker::system_prompt("15 December 2026")}}));
    const Json user = Json::parse(main["messages"][1]["content"].get<std::string>());
    Strings keys;
    for (const auto& [k, v] : user.items()) keys.push_back(k);
    // Json keeps the keys in the order they were written; sorted keys would put evidence first.
    EXPECT_EQ(keys, (Strings{"person", "question", "evidence"}));
    EXPECT_EQ(user["person"], profile);
    EXPECT_EQ(user["question"], "Shani ki antardasha kab hai?");
    Strings sent;
    for (const Json& e : user["evidence"]) {
        sent.push_back(e["id"]);
        // The three fields are id, ctx and text; an item's Hindi text, held in hi, is not sent.
        EXPECT_EQ(e.size(), 3u);
        EXPECT_EQ(e["ctx"], index.by_id().at(e["id"].get<std::string>())->ctx);
        EXPECT_EQ(e["text"],
                  index.by_id().at(e["id"].get<std::string>())->text);  // all shorter than the cuts
    }
    EXPECT_EQ(
        sent,
        (Strings{
            // fp.* and card.*: first the ones the words ranked, then the rest of the card.
            "card.dasha", "card.alert[3]", "card.doshas", "card.shani", "card.yogakarak",
            "card.mantra", "card.sade", "fp.standalone.8", "fp.grid", "fp.axis.1_9", "fp.axis.3_6",
            "fp.axis.4_7", "fp.standalone.2", "fp.standalone.5", "fp.principle", "fp.element.1",
            "fp.element.9", "fp.element.3", "fp.element.6", "fp.element.4", "fp.moolank_identity",
            "fp.bhagyank_identity", "fp.scores", "card.lagna", "card.chandra", "card.nakshatra",
            "card.moolank", "card.bhagyank", "card.lucky", "card.enemy", "card.neutral",
            "card.bad_dates", "card.numbers_tip", "card.rudraksha", "card.gemstones",
            "card.gemstones_never", "card.daan", "card.yogas", "card.manglik", "card.isht",
            "card.marak", "card.alert[0]", "card.alert[1]", "card.alert[2]",
            // The topics: planet readings, planet tables, and the dasha calendar around today.
            "dasha_narrative.by_planet.SAT", "dasha_narrative.by_planet.MER",
            "dasha_narrative.by_planet.JUP", "dasha_narrative.by_planet.MAR",
            "vedic.kundli_predictions.planet_predictions.MAR",
            "vedic.kundli_predictions.practical_classification", "strength_card.rows",
            "timeline.md.MAR", "timeline.md.RAH", "timeline.ad.SAT", "timeline.ad.MER",
            "timeline.ad.KET", "timeline.ad.RAH", "timeline.ad.JUP",
            // The rest, in retrieval order.
            "vedic.dasha", "pro_tips.remedy", "month_guide.2026-12", "year_scenarios.2028",
            "year_scenarios.2027", "year_scenarios.2026", "property_analysis",
            "financial_status.vedic_finance", "career.master_verdict",
            "combined_action_plan.urgent_actions", "vedic.input", "food", "sade_sati",
            "rudraksha_plan", "remedy_card.mantra", "health_risks", "career.job_biz_verdict",
            "vedic.ascendant", "pro_tips.numbers", "grid", "missing_elements", "excess_elements"}));

    // Only the good point stays; the judge saw it alone.
    ASSERT_EQ(result.kept.size(), 1u);
    EXPECT_EQ(result.kept[0]["ids"], Json({"timeline.ad.SAT", "dasha_narrative.by_planet.SAT"}));
    Strings whys;
    for (const Json& d : result.dropped) whys.push_back(d["why"]);
    // The reasons follow the order of the points. The promotion point cites a real id, but its
    // quote is not in that item. The next one cites timeline.ad.SAT[9], which the index does not
    // hold. The last gets past the id and quote checks, yet its say text uses another mantra than
    // the one it quotes.
    EXPECT_EQ(whys, (Strings{"quote not found in cited evidence", "no valid evidence id",
                             "mantra not word-for-word from engine"}));
    const Json judge = request(1);
    EXPECT_EQ(judge["max_completion_tokens"], 900);
    EXPECT_EQ(judge["reasoning_effort"], "low");
    EXPECT_EQ(judge["messages"][0]["content"], thinker::JUDGE_RULES);
    EXPECT_EQ(Json::parse(judge["messages"][1]["content"].get<std::string>()).size(), 1u);

    EXPECT_EQ(result.question, "Shani ki antardasha kab hai?");
    EXPECT_EQ(result.not_in_engine, "House-by-house transit effects are not in the engine yet.");
    // The 44 fp.* and card.* items, 14 from the topics and 22 others make 80. That is under the
    // cap of 160, so here the count equals the number of items sent.
    EXPECT_EQ(result.evidence_used, 80u);
    EXPECT_EQ(result.tokens, (std::pair<long long, long long>{9000, 700}));
    EXPECT_GE(result.seconds, result.think_s);
    EXPECT_EQ(metered_.size(), 2u);
    EXPECT_EQ(metered_[0]["kind"], "thinker");
    EXPECT_EQ(metered_[1]["kind"], "judge");
}

// Pins the wording and sequence of the system prompt by sample pieces, so the text between two
// pieces can change freely. The date appears as it was passed in.
TEST_F(Thinker, SystemMessageHoldsEveryRuleInOrder) {
    const std::string prompt = thinker::system_prompt("14 December 2026");
    const char* const in_order[] = {
        "You are the Thinker inside Tamvo, the personal assistant of Zarnvid.",
        "never invent remedies, mantras, gemstones, dates, planets, houses or numbers",
        "\nToday is 14 December 2026.\n",
        "1. Time first",
        "2. Weigh",
        "3. Synthesize",
        "4. When the evidence does not cover the question, say so in not_in_engine",
        "\"By nature <planet> is Yogakarak/Marak ...\"",
        "the ctx \"verdict=\"",
        "pratyantar is short and weak",
        "A practical Yogakarak planet gets only mantra, no daan",
        "A debilitated (neech) planet is not weak",
        "card.* and pro_tips.*",
        "card.gemstones_never must never be worn",
        "Daan is for practical Marak planets only, mantra for the rest.",
        "TIMING (\"kab hoga\", future periods)",
        "never give a date that is not in a timeline item",
        "GOCHAR (transit)",
        "a Marak coming out of ast regains full strength",
        "\nReturn ONLY JSON: {\"summary\":{\"say\":\"one-line verdict in natural Hinglish (Roman "
        "letters)\",\"ids\":[\"...\"],\"quote\":\"...\"},\"points\":[{\"say\":\"one or two short "
        "sentences in natural Hinglish (Roman letters), as Tamvo would speak them\",\"ids\":["
        "\"evidence id\",\"...\"],\"quote\":\"5 to 25 words copied EXACTLY from ONE of the cited "
        "evidence texts (for a short card fact, copy the whole fact, e.g. bhagyank: 5)\"}],"
        "\"not_in_engine\":\"...\"}\n",
        "\nA point may combine several evidence items (cite all of them). Keep Hindi astro words "
        "natural: dasha, antardasha, upay, daan.\n",
        "ZARN FOUNDATION",
        "fp.grid",
        "fp.axis.1_9, fp.axis.3_6, fp.axis.4_7",
        "fp.scores",
        "THE NINE ZARN ELEMENTS: 1 Water (Sun), 2 Earth-Moon, 3 Soft Wood / Air (Jupiter), 4 Hard "
        "Wood (Rahu), 5 Earth-Mercury, 6 Yellow Metal (Venus), 7 White Metal (Ketu), 8 "
        "Earth-Saturn, 9 Fire (Mars).",
        "Never say that the engine has no element, axis or psychology data",
        "THE AXIS RULE",
        "Water 150% over Fire 100%",
        "(fp.standalone)",
        "ABOUT THE PERSON IN GENERAL",
        "then one or two remedies from the card.",
    };
    // Each search starts one character after the start of the last match, so a piece that comes
    // too early in the prompt is reported as not found. ASSERT stops at the first miss, since the
    // position means nothing after it.
    size_t at = 0;
    for (const char* piece : in_order) {
        const size_t found = prompt.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece;
        at = found + 1;
    }
}

TEST_F(Thinker, SummaryFirstAndNotInEngineWithoutKeptPoints) {
    const thinker::Index index = tamvo_test::demo_index(0);
    answer(R"(Answer: {"summary": {"say": "Bhagyank 5 hai.", "ids": ["card.bhagyank"],
        "quote": "bhagyank: 5"}, "points": [{"say": "Moolank bhi 5.", "ids": ["card.moolank"],
        "quote": "moolank: 5"}], "not_in_engine": ""})");
    const auto both =
        thinker::think("mera bhagyank", index, Json(), "15 December 2026", "low", false);
    ASSERT_EQ(both.kept.size(), 2u);
    EXPECT_EQ(both.kept[0]["role"], "summary");
    EXPECT_FALSE(both.kept[1].contains("role"));
    EXPECT_EQ(sim_.requests("chat").size(), 1u) << "no judge when not asked";

    // A summary that is a string is passed over without being counted as dropped: the one dropped
    // entry is the point with the unknown id. not_in_engine still comes through when no point is
    // kept.
    answer(R"({"summary": "not an object", "points": [{"ids": ["nothing"], "quote": "x"}],
        "not_in_engine": "Foreign travel is not covered."})");
    const auto none = thinker::think("videsh", index, Json(), "15 December 2026", "", false);
    EXPECT_TRUE(none.kept.empty());
    EXPECT_EQ(none.dropped.size(), 1u);
    EXPECT_EQ(none.not_in_engine, "Foreign travel is not covered.");
    EXPECT_FALSE(request(1).contains("reasoning_effort"));

    // Text without JSON parses to an empty object, so think returns an empty result and does not
    // throw. The judge is on by default in this call, yet the running total stays at 3 requests
    // because it has nothing to check.
    answer("I cannot answer that.");
    const auto unreadable = thinker::think("kuch bhi", index, Json(), "15 December 2026");
    EXPECT_TRUE(unreadable.kept.empty());
    EXPECT_EQ(unreadable.not_in_engine, "");
    EXPECT_EQ(sim_.requests("chat").size(), 3u) << "nothing kept: no judge call";

    // Readable JSON of the wrong kind is an error, unlike plain text: there is no object to take
    // points from.
    answer(R"(["a list", "not an object"])");
    EXPECT_THROW(thinker::think("kuch bhi", index, Json(), "15 December 2026"), core::AIError);
}

TEST_F(Thinker, EvidenceIsCappedAt160ItemsAndCutByCharacters) {
    // 158 card items of 2,000 characters (Devanagari: three bytes each) and three ranked
    // readings of 1,000: the card goes first, two readings fill the 160.
    std::vector<thinker::Item> card, evidence;
    const std::string long_hindi = [] {
        std::string s;
        for (int i = 0; i < 2000; ++i) s += "श";
        return s;
    }();
    for (int i = 0; i < 158; ++i) {
        thinker::Item item;
        item.id = "card.fact" + std::to_string(i);
        item.text = long_hindi;
        card.push_back(item);
    }
    for (int i = 0; i < 3; ++i) {
        thinker::Item item;
        item.id = "reading." + std::to_string(i);
        // substr counts bytes, so 3 * 993 ends exactly between two letters. With the 7 characters
        // of "saturn " the text has 1,000 characters.
        item.text = "saturn " + long_hindi.substr(0, 3 * 993);
        item.ctx = "planet=Saturn";
        evidence.push_back(item);
    }
    const thinker::Index index(evidence, card);
    answer("{}");
    const auto result = thinker::think("saturn", index, Json(), "15 December 2026", "low", false);
    // evidence_used counts the candidates before the cap: 158 + 3 = 161, while 160 are sent and
    // one reading is left out.
    EXPECT_EQ(result.evidence_used, 161u);
    const Json sent =
        Json::parse(request(0)["messages"][1]["content"].get<std::string>())["evidence"];
    ASSERT_EQ(sent.size(), 160u);
    EXPECT_EQ(core::length(sent[0]["text"].get<std::string>()), 1500u);
    EXPECT_EQ(sent[0]["ctx"], "");
    // The 158 card items take places 0 to 157, so the first reading is at 158. The three readings
    // have the same text and ctx, and the one added last comes first.
    EXPECT_EQ(sent[158]["id"], "reading.2");
    EXPECT_EQ(sent[158]["ctx"], "planet=Saturn");
    EXPECT_EQ(core::length(sent[158]["text"].get<std::string>()), 700u);
    // The 700 characters kept are 7 of one byte and 693 of three, 2,086 bytes in all. The cut must
    // fall between letters, or the request would carry broken text.
    EXPECT_TRUE(core::valid_utf8(sent[158]["text"].get<std::string>()));
}

}  // namespace
