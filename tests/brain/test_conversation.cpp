/*
 * Runs whole requests through brain::ask against a simulated chat service. A test queues the
 * model's answers first, then asks, and then checks the reply, the actions, the messages that were
 * sent, the history and the log. Answers are used up in the order they were queued, one for each
 * chat request, so a tool call needs a second answer behind it. Memories, notes, history and
 * settings are shared state that builds up within a test.
 */
#include <gtest/gtest.h>

#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "brain/tools.h"
#include "core/files.h"
#include "core/text.h"
#include "sim_world.h"

namespace {

using brain::CFG;
using core::Json;

using tamvo_test::calls;
using tamvo_test::reply;

class Conversation : public tamvo_test::SimWorld {};
using tamvo_test::logged;

TEST_F(Conversation, ToolLoopRunsToolsAndFeedsResultsBack) {
    sim_.queue_chat_message(calls("remember", R"({"fact": "He likes masala chai"})"));
    // Answers the second request, the one carrying the tool result. The spaces around the text
    // must be trimmed from the reply.
    sim_.queue_chat_message(reply("  Yaad rakh liya, sir.  "));
    const Json r = brain::ask("remember I like masala chai");
    EXPECT_EQ(r["reply"], "Yaad rakh liya, sir.");
    EXPECT_EQ(r["actions"], Json::parse(R"([{"tool":"remember",
                                             "result":"Noted. I will remember that."}])"));
    EXPECT_FALSE(r.contains("error"));
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"He likes masala chai"});

    // Requests count from zero, so this is the one sent after the tool had run.
    const Json second = chat_request(1);
    const Json& messages = second["messages"];
    ASSERT_EQ(messages.size(), 4u);  // system, user, assistant with calls, tool result
    EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "call_1");
    // The result must repeat the id of the call it answers; the chat protocol pairs the two by
    // that id.
    EXPECT_EQ(messages[3], Json::parse(R"({"role":"tool","tool_call_id":"call_1",
                                           "content":"Noted. I will remember that."})"));
    EXPECT_EQ(second["tools"].size(), 46u);
    EXPECT_EQ(second["max_completion_tokens"], 1200);
    // The question and the final reply are kept. The tool call and its result belong to this one
    // request and do not enter the history.
    EXPECT_EQ(brain::history(24).size(), 2u);
    EXPECT_EQ(logged("tool").at(0)["result"], "Noted. I will remember that.");
    EXPECT_EQ(logged("reply").at(0)["text"], "Yaad rakh liya, sir.");
}

TEST_F(Conversation, BlankRequestsAndTheGateNeverReachTheModel) {
    EXPECT_EQ(brain::ask("  \n ")["reply"], "");
    // A non-empty text from the gate refuses the request and becomes the reply.
    brain::set_ai_gate([] { return std::string("Please sign in first."); });
    const Json r = brain::ask("hello");
    EXPECT_EQ(r["reply"], "Please sign in first.");
    EXPECT_TRUE(r["actions"].empty());
    EXPECT_TRUE(sim_.requests("chat").empty());
    EXPECT_TRUE(logged("ask").empty());
}

TEST_F(Conversation, AModelThatKeepsCallingToolsIsStoppedAfterSixAnswers) {
    // Seven answers are queued but six are used, so it is the step limit that ends the loop and
    // not an empty queue. The notes n0 to n5 are written, and n6 is never asked for.
    for (int i = 0; i < 7; ++i)
        sim_.queue_chat_message(calls("add_note", R"({"text": "n)" + std::to_string(i) + "\"}"));
    const Json r = brain::ask("loop");
    EXPECT_EQ(r["reply"], "That took too many steps, sir. Could you say it more simply?");
    EXPECT_EQ(r["actions"].size(), 6u);
    EXPECT_EQ(sim_.requests("chat").size(), 6u);
    EXPECT_EQ(core::split(brain::list_notes(), "\n").size(), 6u);
}

TEST_F(Conversation, ToolFailuresBecomeTextsForTheModel) {
    struct Case {
        std::string name, args, expected;
    };
    // Arguments that do not parse act like missing ones, and the number 42 is not turned into
    // text, so both give the tool's own answer for an empty fact.
    const std::vector<Case> cases = {
        {"no_such_tool", "{}", "Unknown tool no_such_tool."},
        {"remember", "not json at all", "Nothing to remember."},
        {"remember", R"({"fact": 42})", "Nothing to remember."},
        {"open_app", R"({"name": "notepad"})", "open_app failed: not available yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        // Starts the request count again; otherwise chat_request(1) below would keep returning the
        // first case's request.
        sim_.clear();
        sim_.queue_chat_message(calls(c.name, c.args));
        sim_.queue_chat_message(reply(""));
        const Json r = brain::ask("do it");
        EXPECT_EQ(r["reply"], "Done, sir.");  // empty final content
        EXPECT_EQ(r["actions"][0]["result"], c.expected);
        EXPECT_EQ(chat_request(1)["messages"].back()["content"], c.expected);
    }
}

TEST_F(Conversation, AnAiFailureEndsTheRequestAndLeavesTheHistory) {
    sim_.queue_chat_message(calls("add_note", R"({"text": "first"})"));
    // The second request fails after the tool has already run. The message nested under detail
    // becomes the reply.
    sim_.queue("chat", {402, R"({"detail": {"message": "Wallet is empty"}})"});
    const Json r = brain::ask("note this");
    EXPECT_EQ(r["reply"], "Wallet is empty");
    EXPECT_EQ(r["error"], true);
    EXPECT_EQ(r["actions"].size(), 1u);  // the call already made stays made
    EXPECT_EQ(brain::list_notes().find("first") != std::string::npos, true);
    // Not even the question is kept when the request fails, so the next one starts from the
    // earlier history.
    EXPECT_TRUE(brain::history(24).empty());
    EXPECT_EQ(logged("error").at(0)["text"], "Wallet is empty");
}

TEST_F(Conversation, HistoryKeepsTwentyFourAndSendsTwelve) {
    // Thirteen exchanges make 26 lines. The limit of 24 drops the oldest two, question 0 and
    // answer 0.
    for (int i = 0; i < 13; ++i) {
        sim_.queue_chat_message(reply("answer " + std::to_string(i)));
        brain::ask("question " + std::to_string(i));
    }
    const auto kept = brain::history(100);
    ASSERT_EQ(kept.size(), 24u);
    EXPECT_EQ(kept.front()["content"], "question 1");
    EXPECT_EQ(kept.back()["content"], "answer 12");
    // When question 12 is sent the history ends with answer 11. Its last twelve lines are six
    // exchanges, from question 6 to answer 11, and the new question follows at index 13.
    const Json last = chat_request(12)["messages"];
    ASSERT_EQ(last.size(), 14u);  // system + 12 history + the question
    EXPECT_EQ(last[1]["content"], "question 6");
    EXPECT_EQ(last[13]["content"], "question 12");
}

TEST_F(Conversation, SystemPromptAndDeviceLines) {
    CFG.set("name", "Ravi");
    const std::string bare = brain::system_prompt();
    EXPECT_TRUE(
        bare.starts_with("You are Tamvo, the personal assistant of Ravi, made by Zarnvid."));
    EXPECT_EQ(bare.find("Things you know about him:"), std::string::npos);
    EXPECT_NE(bare.find("LANGUAGE NOT CHOSEN YET"), std::string::npos);
    EXPECT_TRUE(bare.ends_with("save it with remember.\n"));

    // Facts are listed newest first, the reverse of the order in which they are stored here.
    brain::remember("older fact");
    brain::remember("newer fact");
    // The block is appended as it is, directly after the last fact, so its text has to bring its
    // own leading newline.
    brain::set_family_context([] { return std::string("\nFAMILY CHARTS\n- Asha"); });
    const std::string full = brain::system_prompt();
    EXPECT_NE(full.find("Things you know about him:\n- newer fact\n- older fact\nFAMILY CHARTS"),
              std::string::npos);

    // Matched against the end of the prompt: the device text comes after the family block, and the
    // pc adds none, so there the block itself is last.
    const std::vector<std::pair<std::string, std::string>> devices = {
        {"pc", "\nFAMILY CHARTS\n- Asha"},
        {"telegram",
         "\nHe is writing from Telegram on his phone: the reply is READ, not spoken, "
         "so up to 8 short lines are fine (still no markdown tables). He is away from the PC: "
         "never speak of the screen or of anything shown on it."},
        {"phone", "\nHe is talking from his phone through the phone link."},
    };
    for (const auto& [device, ending] : devices) {
        sim_.clear();
        sim_.queue_chat_message(reply("ok"));
        brain::ask("hi", device);
        const std::string sent = chat_request(0)["messages"][0]["content"];
        EXPECT_TRUE(sent.ends_with(ending)) << device;
    }
}

TEST_F(Conversation, AFailingFamilyBlockIsLoggedAndLeftOut) {
    // The exception must stay inside system_prompt: the prompt ends as it does without a block,
    // and the cause goes to the log.
    brain::set_family_context([]() -> std::string { throw std::runtime_error("cache broken"); });
    EXPECT_TRUE(brain::system_prompt().ends_with("save it with remember.\n"));
    EXPECT_EQ(logged("care_error").at(0)["error"], "cache broken");
}

TEST_F(Conversation, FinalWordsAreScriptCorrected) {
    // The first answer is in Devanagari while no language has been chosen, which leads to a second
    // chat request for the rewrite. The order of the queue matters: the reply first, then its
    // correction.
    sim_.queue_chat_message(reply("\u0920\u0940\u0915 \u0939\u0948"));
    sim_.queue_chat_message(reply("Theek hai"));  // the rewrite into Roman letters
    EXPECT_EQ(brain::ask("kaise ho")["reply"], "Theek hai");
    // The history holds the corrected text, so later requests do not show the model its own wrong
    // script.
    EXPECT_EQ(brain::history(1)[0]["content"], "Theek hai");
}

}  // namespace
