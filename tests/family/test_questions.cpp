// Family questions: the person and route, background jobs shared by their callers and waited
// for a bounded time, the couple reading and the day's guidance.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/tool_context.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "family_world.h"
#include "wait.h"

namespace {

using core::Json;
using namespace tamvo_test;

// A thinker reply of the AI service carrying this answer, after delay_s.
sim::Scripted thinker_reply(const Json& answer, double delay_s = 0) {
    // The answer is JSON stored as text inside the JSON of the completion, so it is dumped twice:
    // once for the message content and once for the whole reply. A caller has to parse the content
    // separately.
    const Json completion = {
        {"id", "chatcmpl-test"},
        {"object", "chat.completion"},
        {"choices",
         Json::array({Json{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", core::dump(answer)}}},
                           {"finish_reason", "stop"}}})},
        {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 120}}}};
    return {200, core::dump(completion), "application/json", delay_s};
}

// One point with the sentence to say, the evidence id it rests on and a quote. The quote has to
// occur in the evidence, since a point with an invented quote is dropped and the question then
// counts as unanswered.
const Json LAGNA_POINT = {{"points", Json::array({{{"say", "Aapka lagna Kumbh hai."},
                                                   {"ids", {"card.lagna"}},
                                                   {"quote", "lagna: Aquarius (Kumbh)"}}})},
                          {"not_in_engine", ""}};

// Adds ways to look into what the thinker was sent, so the tests can check the evidence behind an
// answer as well as its wording.
class Questions : public FamilyWorld {
  protected:
    // The user record (question, person, evidence) of the n-th request to the thinker.
    Json asked(size_t n) {
        // Walks through all chat requests and counts only those whose system message opens as the
        // thinker's, because checking requests lie among them. n counts down to the wanted one.
        // Past the last request the entry is no object and the result is a null value.
        for (size_t i = 0;; ++i) {
            const Json request = chat_request(i);
            if (!request.is_object()) return Json();
            const Json& messages = request["messages"];
            if (messages[0]["content"].get<std::string>().rfind("You are the Thinker", 0) != 0)
                continue;
            if (n-- == 0) return Json::parse(messages[1]["content"].get<std::string>());
        }
    }
    // The order of the ids follows the evidence as it was sent.
    static std::vector<std::string> evidence_ids(const Json& user) {
        std::vector<std::string> ids;
        for (const Json& item : user["evidence"]) ids.push_back(item["id"]);
        return ids;
    }
    static bool has(const std::vector<std::string>& ids, std::string_view id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
};

TEST_F(Questions, AnswersFromTheRightPersonsEvidence) {
    // No member is given, so "meri" has to lead to himself.
    const std::string mine = family::tool_family_ask({{"question", "meri shaadi kab hogi"}});
    EXPECT_EQ(mine.rfind("For Rohit Khandelwal (checked against ZARN engine data):\n- ", 0), 0u)
        << mine;
    const Json user = asked(0);
    EXPECT_EQ(user["question"], "meri shaadi kab hogi");
    EXPECT_EQ(user["person"]["name"], "Rohit Khandelwal");
    const auto ids = evidence_ids(user);
    EXPECT_TRUE(has(ids, "marriage_7th_house"));
    EXPECT_TRUE(has(ids, "timeline.ad.SAT"));
    // The empty default stands in when nobody is on screen, so the comparison fails cleanly
    // instead of reading an empty optional.
    EXPECT_EQ(family::viewing().value_or(family::Viewing{}).member_id, ROHIT);

    const std::string hers =
        family::tool_family_ask({{"question", "patni ki sehat kaisi rahegi"}, {"member", "patni"}});
    EXPECT_EQ(hers.rfind("For Neha Khandelwal (checked against ZARN engine data):", 0), 0u) << hers;
    // Index 1 is the second question even if a checking request was sent in between, because
    // asked() skips those.
    EXPECT_TRUE(has(evidence_ids(asked(1)), "health_risks"));

    // The second check of an answer runs in the background after the answer was returned. Its log
    // entry can be counted only once those jobs are finished.
    family::drain();
    const auto thought = logged("think");
    ASSERT_EQ(thought.size(), 2u);
    EXPECT_EQ(thought[0]["member"], ROHIT);
    EXPECT_GE(thought[0]["kept"].get<int>(), 1);
    EXPECT_EQ(logged("judge_after").size(), 2u);  // each answer checked again, for the log
    EXPECT_TRUE(events("team_answer").empty());   // both came within the wait
}

TEST_F(Questions, SlowJobInALiveCallArrivesOnceAsAnEvent) {
    // The live wait is 25 s, and 25 x 0.05 = 1.25 s. The reply scripted below takes 3 s, so the
    // first call is sure to give up waiting while its job goes on.
    core::set_time_scale(0.05);  // the live wait: 1.25 s
    // The first value marks a live call and the second holds the words heard. The marks count
    // while this object exists, so it has to stay in scope for both calls below.
    const brain::ToolMarks live({true, ""});
    sim_.queue("chat", thinker_reply(LAGNA_POINT, 3.0));

    const std::string first = family::tool_family_ask({{"question", "Mera lagna kya hai?"}});
    EXPECT_EQ(first.rfind("TEAM IS STILL WORKING (job q", 0), 0u) << first;
    EXPECT_NE(first.find(") on Rohit Khandelwal's analysis. Do not answer"), std::string::npos);
    // Letter case and punctuation aside, the same question meets the same job.
    EXPECT_EQ(family::tool_family_ask({{"question", "mera LAGNA kya hai"}}),
              "The team is STILL preparing this same analysis. Do not call family_ask again for it "
              "and do not answer it yourself. Keep the friendly conversation going in one or two "
              "short lines; the answer will reach you as a [TEAM ANSWER] note.");

    // The event is sent when the job ends, not when the tool returns. Draining first makes the
    // count below final.
    family::drain();
    const auto answers = events("team_answer");
    ASSERT_EQ(answers.size(), 1u);
    const std::string text =
        "For Rohit Khandelwal (checked against ZARN engine data):\n- Aapka lagna Kumbh hai.";
    EXPECT_EQ(answers[0]["text"], "Analysis ready for Rohit Khandelwal");
    EXPECT_EQ(answers[0]["answer"], text);
    EXPECT_EQ(answers[0]["question"], "Mera lagna kya hai?");
    // The id told to the model and the id in the event have to be the same, as that is what links
    // the later answer to the earlier promise.
    EXPECT_NE(first.find("(job " + answers[0]["job"].get<std::string>() + ")"), std::string::npos);
    EXPECT_EQ(logged("team_wait").size(), 1u);

    // Finished: every further ask is answered at once from the job.
    EXPECT_EQ(family::tool_family_ask({{"question", "mera lagna kya hai"}}), text);
    EXPECT_EQ(events("team_answer").size(), 1u);
    EXPECT_EQ(sim_.requests("chat").size(), 2u);  // one thought, one after-answer check
}

// Twenty phone messages at once, each a job of the one pool and each a family question: more
// askers than threads, and every question still answered from the engine.
TEST_F(Questions, TwentyQuestionsFromThePhoneAtOnceAreAllAnswered) {
    // At the real time scale: threads waiting on each other would wait 180 s, far past the
    // minute this test gives them.
    constexpr size_t asked = 20;
    // The pool's threads append answers while the test thread reads the count, so both take this
    // lock.
    std::mutex mutex;
    std::vector<std::string> answers;
    // The index is copied into each job because the loop variable moves on, while the vector and
    // the lock are shared by reference. The number in the text makes each question different;
    // equal questions would share one job and put no load on the pool.
    for (size_t i = 0; i < asked; ++i)
        core::background().job("telegram update", [&, i] {
            std::string answer;
            // An exception becomes an answer too. The count still reaches twenty, and the check
            // below shows the error text instead of a mere timeout.
            try {
                answer = family::tool_family_ask(
                    {{"question", "meri shaadi kab hogi, sawal " + std::to_string(i + 1)}});
            } catch (const std::exception& e) {
                answer = std::string("failed: ") + e.what();
            }
            std::lock_guard lock(mutex);
            answers.push_back(std::move(answer));
        });
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return answers.size() == asked;
        },
        60));
    // All twenty answers are in by now and nothing appends any more, so the vector can be read
    // without the lock.
    for (const std::string& answer : answers)
        EXPECT_EQ(answer.rfind("For Rohit Khandelwal (checked against ZARN engine data):", 0), 0u)
            << answer;
    family::drain();
    // One thought per question shows that none were merged, and the empty wait log shows that none
    // outlasted its wait.
    EXPECT_EQ(logged("think").size(), asked);
    EXPECT_TRUE(logged("team_wait").empty());
}

// The time in seconds is turned into whole milliseconds by cutting off, not rounding.
// 1767220012.3455 gives 1767220012345, whose last seven digits are 0012345. Rounding would turn
// 1767229999.9995 into q0000000 instead of q9999999.
TEST_F(Questions, JobIdsAreTheLastSevenDigitsOfTheMilliseconds) {
    const std::pair<double, std::string> cases[] = {
        {1767220012.3455, "q0012345"},  // leading zeros stay
        {1767220000.0005, "q0000000"},
        {1767229999.9995, "q9999999"},
        {1767224567.8905, "q4567890"},
    };
    for (const auto& [created, id] : cases) EXPECT_EQ(family::_job_id(created), id) << created;

    // A job made at such a time carries that id into what the model is told.
    FAKE_NOW = 1767220012.3455;
    family::set_clock(fake_now);
    // 25 x 0.02 = 0.5 s of waiting against a reply after 1.5 s, so the text with the job id is
    // sure to appear.
    core::set_time_scale(0.02);  // the live wait: 0.5 s
    const brain::ToolMarks live({true, ""});
    sim_.queue("chat", thinker_reply(LAGNA_POINT, 1.5));
    EXPECT_EQ(family::tool_family_ask({{"question", "Mera lagna kya hai?"}})
                  .rfind("TEAM IS STILL WORKING (job q0012345) on ", 0),
              0u);
    // Lets the delayed job finish before the test ends.
    family::drain();
}

TEST_F(Questions, JobsAreKeptHalfAnHour) {
    FAKE_NOW = core::now();
    family::set_clock(fake_now);
    const family::Member rohit = member(ROHIT);
    // Returns the job together with a flag that is true when it was newly made. "lagna?" and
    // "LAGNA" are the same question, so the second call returns this same job.
    const auto [job, created] = family::_ask_job(rohit, "lagna?");
    EXPECT_TRUE(created);
    EXPECT_EQ(family::_ask_job(rohit, "LAGNA").first, job);
    // One second past the 1800 for which a job is kept, so the same words now start a new one.
    FAKE_NOW = FAKE_NOW + 1801;
    const auto [fresh, again] = family::_ask_job(rohit, "lagna");
    EXPECT_TRUE(again);
    EXPECT_NE(fresh, job);
    // A new data version is a new question.
    sim_.accounts().rebuild(ROHIT);
    // The member is fetched again because the copy above still carries the old data version, and
    // that version is part of what identifies a job.
    EXPECT_TRUE(family::_ask_job(member(ROHIT), "lagna").second);
}

TEST_F(Questions, FailuresGiveTheFailureTextAndNoHalfAnswer) {
    // A single failed reply is enough to end the job. The cause goes into the brackets of the
    // text, followed by what to tell him.
    sim_.queue("chat", {500, R"({"error":{"message":"model overloaded"}})"});
    const std::string text = family::tool_family_ask({{"question", "career kaisa rahega"}});
    EXPECT_EQ(text.rfind("The team could not finish this (", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("). Tell him honestly and offer to try again.")) << text;
    // The account failing during the job: its evidence part is gone.
    sim_.accounts().update_member(MYRA, {{"data_version", "v9"}, {"parts", Json::object()}});
    const std::string hers = family::tool_family_ask({{"question", "padhai"}, {"member", "Myra"}});
    EXPECT_NE(hers.find("No chart data part"), std::string::npos) << hers;
    const auto errors = logged("think_error");
    // Failed jobs are logged as "think_error" only. The "think" entries stand for completed
    // answers, which is why that log is still empty below.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1]["member"], MYRA);
    EXPECT_TRUE(logged("think").empty());
}

TEST_F(Questions, NothingVerifiedIsReportedAsAGap) {
    // The reply leaves out "not_in_engine", which is then reported as "-".
    sim_.queue("chat", thinker_reply({{"points", Json::array()}}));
    EXPECT_EQ(family::tool_family_ask({{"question", "kya main pilot banunga"}}),
              "The engine data for Rohit Khandelwal does not answer this. It has been sent to the "
              "team. Not in engine: -");
    // An invented quote is dropped, so it counts as nothing verified.
    sim_.queue("chat", thinker_reply({{"points", Json::array({{{"say", "Aap pilot banenge."},
                                                               {"ids", {"card.lagna"}},
                                                               {"quote", "he will fly planes"}}})},
                                      {"not_in_engine", "flying"}}));
    // The words differ from the first question on purpose: the same ones would meet the finished
    // job and never reach the reply queued here.
    EXPECT_EQ(family::tool_family_ask({{"question", "pilot banunga kya"}}),
              "The engine data for Rohit Khandelwal does not answer this. It has been sent to the "
              "team. Not in engine: flying");
    // Both ways of having nothing to say, no points at all and only dropped ones, report a gap to
    // the account.
    const Json gaps = sim_.accounts().gaps();
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0]["member_id"], ROHIT);
    EXPECT_EQ(gaps[0]["question"], "kya main pilot banunga");
}

TEST_F(Questions, MemberStillBuildingIsReportedEveryTime) {
    const std::string building =
        "Ramesh Agarwal's data is building; the team is building it. Tell him you will answer as "
        "soon as it is done.";
    // Asked twice with the same words to show that this answer is not remembered as a job. Each
    // call reports a gap of its own, and the state is read afresh, so the first question after the
    // data is ready gets a real answer.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(family::tool_family_ask({{"question", "sehat?"}, {"member", "Ramesh"}}),
                  building);
    const Json gaps = sim_.accounts().gaps();
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[1]["member_id"], RAMESH);
    // The status is checked before any thinking, so no request is spent on a member without data.
    EXPECT_TRUE(sim_.requests("chat").empty());
}

TEST_F(Questions, NobodyToAskAbout) {
    // The reply goes on to list the saved names, which lets the model offer a choice. Being signed
    // out is reported differently, as there is then no list to choose from.
    EXPECT_EQ(family::tool_family_ask({{"question", "sehat"}, {"member", "Kabir"}})
                  .rfind("No saved family member matches \"Kabir\". Saved: Rohit Khandelwal, ", 0),
              0u);
    tamvo_cloud::client()->logout();
    EXPECT_EQ(family::tool_family_ask({{"question", "sehat"}}),
              "Not logged in to the ZARN account yet.");
}

TEST_F(Questions, HeardWordsGoWithTheQuestionWhenTheyDiffer) {
    {
        // The inner block ends these marks before the second set is made. "shadi" and "shaadi"
        // differ, so the heard words are added to the question.
        const brain::ToolMarks heard({false, "meri shadi kab hogi"});
        family::tool_family_ask({{"question", "meri shaadi kab hogi"}});
    }
    EXPECT_EQ(
        asked(0)["question"],
        "meri shaadi kab hogi\n(His exact spoken words, speech-to-text, may have small hearing "
        "mistakes: \"meri shadi kab hogi\")");
    // Apart from the capital letter the heard words are contained in the question, so they would
    // add nothing and are left out.
    const brain::ToolMarks heard({false, "Career kaisa rahega"});
    family::tool_family_ask({{"question", "mera career kaisa rahega"}});
    EXPECT_EQ(asked(1)["question"], "mera career kaisa rahega");
}

// "hum dono" leads from the general question tool to the couple reading. The evidence then mixes
// the matching of both charts with chart facts, and the person sent is a pair of names instead of
// a single one.
TEST_F(Questions, CoupleQuestionsGoToTheCoupleReading) {
    const std::string ours =
        family::tool_family_ask({{"question", "hum dono ka rishta kaisa rahega"}});
    EXPECT_EQ(ours.rfind(
                  "For Rohit Khandelwal and Neha Khandelwal (ZARN couple engine, checked):\n- ", 0),
              0u)
        << ours;
    const Json user = asked(0);
    EXPECT_EQ(user["person"]["couple"], Json::array({"Rohit Khandelwal", "Neha Khandelwal"}));
    const auto ids = evidence_ids(user);
    EXPECT_TRUE(has(ids, "milan.ashtakoot.total"));
    EXPECT_TRUE(has(ids, "card.lagna"));
    // Nothing is drained here. The check ran before the tool returned, so both requests are
    // already counted.
    EXPECT_EQ(sim_.requests("chat").size(), 2u);  // with the judge, on the calling thread
    // A couple is logged under both member ids joined by a plus sign.
    EXPECT_EQ(logged("think")[0]["member"], "101+102");

    // Without a spouse the same words are read from his own chart.
    sim_.accounts().update_member(NEHA, {{"relation", "sister"}});
    const std::string alone =
        family::tool_family_ask({{"question", "hum dono ka rishta kaisa rahega"}});
    EXPECT_EQ(alone.rfind("For Rohit Khandelwal (checked against ZARN engine data):", 0), 0u)
        << alone;
}

// The couple tool also looks for a name in the question. Aarav is neither of the couple, so the
// question is answered the way the general tool would answer it.
TEST_F(Questions, CoupleToolHandsOtherMembersOver) {
    const std::string son =
        family::tool_family_couple({{"question", "Aarav ki padhai kaisi rahegi"}});
    EXPECT_EQ(son.rfind("For Aarav Khandelwal (checked against ZARN engine data):", 0), 0u) << son;
    EXPECT_EQ(asked(0)["person"]["name"], "Aarav Khandelwal");
}

TEST_F(Questions, CoupleFailureIsRememberedUntilTheDataChanges) {
    // Only the first request for the pair fails. A second request would succeed, so the count of
    // one below proves that the failure was remembered and not asked for again.
    sim_.queue("pair", {500, R"({"detail":"engine down"})"});
    const std::string text = family::tool_family_couple({{"question", ""}});
    EXPECT_EQ(
        text.rfind("The couple reading needs himself and his spouse saved in Family with birth "
                   "time and place. ",
                   0),
        0u);
    EXPECT_NE(text.find("engine down"), std::string::npos) << text;
    family::tool_family_couple(Json::object());
    EXPECT_EQ(sim_.requests("pair").size(), 1u);

    // New data for either of the two makes the remembered failure void, so the pair is requested
    // again and now succeeds.
    sim_.accounts().rebuild(NEHA);
    EXPECT_EQ(
        family::tool_family_couple(Json::object())
            .rfind("For Rohit Khandelwal and Neha Khandelwal (ZARN couple engine, checked):", 0),
        0u);
    // This is the first question to reach the thinker, because the failed calls stopped before it.
    // A missing question is replaced by this general one.
    EXPECT_EQ(asked(0)["question"], "How is our married life and what should we take care of?");
}

TEST_F(Questions, MyDayReadsTheBrief) {
    const std::string day = family::tool_my_day(Json::object());
    // Only the lines before the month are compared exactly; the rest is checked in parts below.
    EXPECT_EQ(day.substr(0, day.find("\nThis month")),
              "Rohit Khandelwal: lagna Aquarius, moolank 5, bhagyank 5\n"
              "Mahadasha Mars \u00b7 Antardasha Saturn \u00b7 Pratyantar Saturn");
    EXPECT_NE(day.find("\nThis month (engine): {\"month\":\"2026-12\""), std::string::npos) << day;
    EXPECT_NE(day.find("\nAlert: "), std::string::npos);
    // Reading the day puts the person on screen, as a question about him does.
    EXPECT_EQ(family::viewing().value_or(family::Viewing{}).member_id, ROHIT);

    EXPECT_EQ(family::tool_my_day({{"member", "Ramesh"}}), "Data not ready yet.");
    EXPECT_EQ(family::tool_my_day({{"member", "Kabir"}}).rfind("No saved family member matches", 0),
              0u);
}

TEST_F(Questions, DemoQuestionsThroughTheConversation) {
    struct Case {
        // Each row gives what he says, the tool expected to run, the start of its result, an
        // evidence id the thinker must have been sent, and who is on screen afterwards. The rows
        // run in order and share state: after the couple question Neha is still on screen from the
        // row before.
        std::string said, tool, answer_starts, evidence;
        long long on_screen;
    };
    const std::vector<Case> cases = {
        {"meri shaadi kab hogi", "family_ask",
         "For Rohit Khandelwal (checked against ZARN engine data):", "marriage_7th_house", ROHIT},
        {"patni ki sehat kaisi rahegi", "family_ask",
         "For Neha Khandelwal (checked against ZARN engine data):", "health_risks", NEHA},
        {"hum dono ka rishta kaisa rahega", "family_ask",
         "For Rohit Khandelwal and Neha Khandelwal (ZARN couple engine, checked):",
         "milan.ashtakoot.total", NEHA},  // the couple reading puts nobody on screen
        {"mummy ka chart dikhao", "family_card",
         "Chart card (ZARN engine) \u2014 it is now shown on his screen:", "", SUSHILA},
    };
    // Counts the thinker's requests separately from the rows, since showing a chart card makes
    // none and must not move the index.
    size_t thought = 0;
    for (const Case& c : cases) {
        const Json turn = brain::ask(c.said);
        ASSERT_EQ(turn["actions"].size(), 1u) << c.said << ": " << turn.dump();
        EXPECT_EQ(turn["actions"][0]["tool"], c.tool) << c.said;
        const std::string result = turn["actions"][0]["result"];
        EXPECT_EQ(result.rfind(c.answer_starts, 0), 0u) << c.said << ": " << result;
        // A verified answer says how it was checked; a chart card went through no check.
        const Json& checked = turn["actions"][0].value("checked", Json());
        if (c.tool == "family_ask") {
            ASSERT_TRUE(checked.is_object()) << c.said;
            EXPECT_GE(checked["points"].get<int>(), 1) << c.said;
            EXPECT_LE(checked["dropped"].get<int>(), checked["points"].get<int>()) << c.said;
        } else {
            EXPECT_TRUE(checked.is_null()) << c.said;
        }
        if (!c.evidence.empty()) {
            EXPECT_TRUE(has(evidence_ids(asked(thought++)), c.evidence)) << c.said;
        }
        EXPECT_EQ(family::viewing().value_or(family::Viewing{}).member_id, c.on_screen) << c.said;
    }
    // The HUD gets the turns back with what their tools did.
    const Json recent = brain::recent_turns(24);
    // Every question adds two turns, his words and the reply, so index 1 is the first reply with
    // its actions.
    ASSERT_EQ(recent["turns"].size(), 2 * cases.size());
    EXPECT_EQ(recent["turns"][0], (Json{{"role", "user"}, {"text", "meri shaadi kab hogi"}}));
    EXPECT_EQ(recent["turns"][1]["actions"][0]["tool"], "family_ask");
    EXPECT_TRUE(recent["pending"].empty());
    // Every prompt carried the family block.
    const Json request = chat_request(0);
    // The first message of a request is the system prompt, which is where the family block
    // belongs.
    EXPECT_NE(request["messages"][0]["content"].get<std::string>().find("FAMILY CHARTS"),
              std::string::npos);
}

// The demo's questions in any order and in each language the demo model speaks: the right
// person, the chosen script, and nothing of what the tools tell the model to do.
TEST_F(Questions, DemoRepliesNameThePersonInTheChosenScript) {
    struct Case {
        std::string said, person;
    };
    const std::vector<Case> cases = {
        {"Neha ki sehat kaisi rahegi", "Neha Khandelwal"},
        {"sasur ka chart dikhao", "Ramesh Agarwal"},
        {"meri shaadi kab hogi", "Rohit Khandelwal"},
        {"mummy ka chart dikhao", "Sushila Khandelwal"},
        {"hum dono ka rishta kaisa rahega", "Neha Khandelwal"},
    };
    // True as soon as one character lies in the Devanagari block, U+0900 to U+097F. The replies in
    // Hindi must contain some and the others none.
    const auto devanagari = [](const std::string& text) {
        for (const char32_t cp : core::code_points(text))
            if (cp >= 0x0900 && cp <= 0x097F) return true;
        return false;
    };
    for (const std::string lang : {"hinglish", "hi", "en"}) {
        brain::CFG.set("lang", lang);
        for (const Case& c : cases) {
            const std::string reply = brain::ask(c.said)["reply"];
            const std::string label = lang + ": " + c.said + " -> " + reply;
            EXPECT_NE(reply.find("**" + c.person + "**"), std::string::npos) << label;
            EXPECT_EQ(devanagari(reply), lang == "hi") << label;
            // Phrases from the texts that the tools address to the model. Finding one in a reply
            // means that an instruction was read out to him instead of being followed.
            for (const char* leak : {"him", "his screen", "Done, sir", "simulator", "TEAM",
                                     "Seedhi baat", "checked against"})
                EXPECT_EQ(reply.find(leak), std::string::npos) << leak << " in " << label;
        }
        // A "kab" question says first where its timing comes from.
        const std::string when = brain::ask("meri shaadi kab hogi")["reply"];
        EXPECT_TRUE(when.starts_with(lang == "hi" ? "समय दशा से आता है।"
                                     : lang == "en" ? "The timing comes from the dasha."
                                                    : "Timing dasha se aati hai."))
            << when;
    }
    // Hindi asked for in words: the language is saved and the confirmation is in Hindi.
    brain::CFG.set("lang", "en");
    // English is set just before, so that finding "hi" afterwards can come only from this request.
    // The confirmation already uses the new language, which shows that the change is applied
    // before the reply is worded.
    const Json turn = brain::ask("hindi mein baat karo");
    EXPECT_EQ(turn["actions"][0]["tool"], "set_language");
    EXPECT_EQ(brain::CFG.str("lang"), "hi");
    EXPECT_EQ(turn["reply"], "ठीक है, अब से मैं हिंदी में बात करूँगी।");
}

}  // namespace
