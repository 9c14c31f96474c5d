// The agent team: the texts it answers, the files it saves and reads back, and whole runs
// against the simulator, scripted and with its demo model and simulated web.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "brain/book.h"
#include "brain/config.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "sim_world.h"
#include "tools/pc_tools.h"

namespace {

using core::Json;
namespace fs = std::filesystem;

using tamvo_test::calls;
using tamvo_test::reply;

// Fixture for the runs: SimWorld brings the simulator sim_ and the temporary folder dir_, and this
// class points the home folder, the knowledge folder and the agents at that world. A test queues
// model replies or leaves the answering to the demo model, hands over a task with delegate, waits
// in finished, then checks the record, the events, the saved files and the requests the simulator
// got.
class Team : public tamvo_test::SimWorld {
  protected:
    // The base goes first because dir_ and the simulator come from it. The agents come last, once
    // the folders are set and the PC tools are bound.
    void SetUp() override {
        SimWorld::SetUp();
        // The file tools look below the home folder, so it has to lie inside dir_.
        // EchoFindsAndReadsAFile puts its Documents folder there.
        setenv("HOME", (dir_.path() / "home").c_str(), 1);
        setenv("USERPROFILE", (dir_.path() / "home").c_str(), 1);  // the home folder on Windows
        // The folder is named here but not created. A test that wants knowledge in the prompt
        // creates it and writes its notes before it delegates.
        brain::set_knowledge_folder(dir_.path() / "knowledge");
        tools::bind_pc_tools();
        agents::init_agents();
    }
    void TearDown() override {
        // Runs work in the background and talk to the simulator, so they must have ended before
        // the base class takes it down. EXPECT rather than ASSERT, because ASSERT would return at
        // once and skip the base's TearDown.
        EXPECT_TRUE(agents::stop_agents(30));
        SimWorld::TearDown();
    }
    // The agent's record once every run has ended.
    Json finished(std::string_view agent) {
        // This waits for the whole team, not just the agent asked for. ASSERT cannot be used in a
        // function that returns a value, so a timeout is recorded here and the record is still
        // returned for the caller to check.
        EXPECT_TRUE(agents::wait_agents(30));
        return agents::output(agent);
    }
    // The agents' events since number 0, in stored order. Tests compare exact counts, so they rely
    // on no agent events being left from an earlier test.
    static std::vector<Json> agent_events() {
        std::vector<Json> found;
        for (Json& e : brain::events_since(0))
            if (e["kind"] == "agent") found.push_back(std::move(e));
        return found;
    }
    // File names in the agent's outputs folder, in no set order. With the error code a missing
    // folder gives an empty list instead of an exception, which the check that a failed run saved
    // nothing relies on.
    static std::vector<std::string> saved(std::string_view agent) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry :
             fs::directory_iterator((brain::profile() / "outputs") / std::string(agent), ec))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

// ---- texts and files ----

TEST(Slug, KeepsLettersAndDigitsAndNeverNamesAFolder) {
    // A run of other characters becomes one dash, and dashes at the ends go, so "../../etc/passwd"
    // cannot climb out of the folder. Letters outside ASCII count as other characters too: a task
    // wholly in Hindi has nothing left and falls back to "task". In the two long cases the words
    // fill exactly 40 characters (10+1+10+1+10+1+7), or 39 with the dash as the 40th, which is
    // then dropped.
    const struct {
        std::string task, slug;
    } cases[] = {
        {"Plan my week!", "plan-my-week"},
        {"  --Hello--World--  ", "hello-world"},
        {"../../etc/passwd", "etc-passwd"},
        {"C:\\Windows\\System32\\..", "c-windows-system32"},
        {"?!... ---", "task"},
        {"", "task"},
        {"कल का मौसम", "task"},
        {"Report on कल मौसम 2026", "report-on-2026"},
        // Cut to 40 characters, then the dash the cut left at the end goes.
        {"abcdefghij abcdefghij abcdefghij abcdefg xyz",
         "abcdefghij-abcdefghij-abcdefghij-abcdefg"},
        {"abcdefghij abcdefghij abcdefghij abcdef xyz", "abcdefghij-abcdefghij-abcdefghij-abcdef"},
    };
    for (const auto& c : cases) EXPECT_EQ(agents::slug(c.task), c.slug) << c.task;
}

// The expected texts hold for UTC, so the zone is fixed first. The leading space is part of the
// result, since the line is joined straight onto a sentence of the agent's prompt. The cases cover
// an evening hour (21:05 as 09:05 PM), a morning one, and midnight, which must read 12:00 and not
// 00:00.
TEST(DateLine, NamesTheDayOnTheTwelveHourClock) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(agents::date_line(1796677500), " Today is Monday 07 December 2026, 09:05 PM.");
    EXPECT_EQ(agents::date_line(1767603780), " Today is Monday 05 January 2026, 09:03 AM.");
    EXPECT_EQ(agents::date_line(1767571200), " Today is Monday 05 January 2026, 12:00 AM.");
}

TEST_F(Team, SavedFileHasTheNameAndHeadingAndStaysInItsFolder) {
    setenv("TZ", "UTC", 1);
    tzset();
    // advance_clock takes a distance, so the target minus now lands on 21:05:30 UTC. Half a minute
    // past the turn leaves room for the clock to run on without changing the 2105 in the file
    // name.
    core::advance_clock(1796677500 + 30 - core::now());
    const fs::path path = agents::_save_output("atlas", "../../Weather\nand news", "Sunny.");
    // The name is the minute's stamp and the task's slug, so the "../../" in the task has no
    // effect on the folder.
    EXPECT_EQ(path, (brain::profile() / "outputs") / "atlas" / "20261207_2105_weather-and-news.md");
    // The heading keeps the task as it was given, slashes included, but turns the line break into
    // a space so that it stays one line. agent_result later reads the task back from this heading,
    // after the middle dot.
    EXPECT_EQ(core::read_file(path), "# ATLAS \u00b7 ../../Weather and news\n\nSunny.\n");
    // The clock is shared by the whole process, so the shift is taken back before other tests run.
    core::reset_clock();
}

TEST_F(Team, SameMinuteReplacesOnlyThatAgentsOwnFile) {
    fs::path first, second;
    // Each try lies in one minute unless the clock turned a minute between the two saves.
    for (int attempt = 0; attempt < 3 && (first.empty() || first != second); ++attempt) {
        // Files of a round that crossed a minute would otherwise stay and spoil the counts below.
        fs::remove_all((brain::profile() / "outputs"));
        first = agents::_save_output("atlas", "Weekly report", "one");
        // The same task in the same minute gives the same file name, so only the agent's own
        // folder keeps this file apart from the two around it.
        agents::_save_output("nova", "Weekly report", "nova's");
        second = agents::_save_output("atlas", "Weekly report", "two");
    }
    ASSERT_EQ(first, second);
    EXPECT_EQ(saved("atlas").size(), 1u);
    EXPECT_EQ(core::read_file(second), "# ATLAS \u00b7 Weekly report\n\ntwo\n");
    ASSERT_EQ(saved("nova").size(), 1u);
    EXPECT_TRUE(core::contains(
        *core::read_file((brain::profile() / "outputs") / "nova" / saved("nova")[0]), "nova's"));
}

// ---- handing over and reading back ----

TEST_F(Team, DelegateFindsTheAgentAndRefusesWhatItCannotTake) {
    // A refusal comes back as a sentence for the conversation, not as an exception, and it names
    // the team so that the caller can choose again.
    EXPECT_EQ(agents::delegate("zeus", "anything"),
              "Unknown agent. Team: atlas (research), nova (writer), orion (planner), echo "
              "(files).");
    EXPECT_EQ(agents::delegate("nova", "   "), "NOVA needs a task: say what NOVA should do.");
    // The refused task left no trace: the agent is still idle and free to take a real one.
    EXPECT_EQ(agents::output("nova")["status"], "idle");

    // The model answers slowly, so ATLAS is still at work when the second task comes.
    sim_.queue("chat", {200,
                        core::dump({{"choices", Json::array({{{"message", reply("Report.")},
                                                              {"finish_reason", "stop"}}})}}),
                        "application/json", 0.5});
    // The name is matched without regard to capitals or the space after it.
    EXPECT_EQ(agents::delegate("Atlas ", "Research tea prices"), "ATLAS is on it.");
    // A busy agent turns the second task away and does not queue it; the record below still holds
    // the first.
    EXPECT_EQ(agents::delegate("atlas", "Something else"),
              "ATLAS is busy with: Research tea prices");
    const Json working = agents::output("atlas");
    EXPECT_EQ(working["status"], "working");
    EXPECT_EQ(working["task"], "Research tea prices");
    EXPECT_EQ(working["log"], Json::array({"Task received."}));
    // While the agent works there is no result to cut into parts, so the answer gives the task and
    // the latest steps, whatever part was asked for.
    EXPECT_EQ(agents::agent_result("atlas", nullptr),
              "ATLAS is still working on: Research tea prices. Latest steps: Task received.");
    // The rows keep a fixed team order, which the HUD test also counts on when it takes row 2 for
    // ORION.
    EXPECT_EQ(agents::team_status(),
              "ATLAS (Research): working \u2014 Research tea prices\nNOVA (Writer): idle\n"
              "ORION (Planner): idle\nECHO (Files): idle");

    const Json done = finished("atlas");
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["result"], "Report.");
    EXPECT_EQ(done["log"], Json::array({"Task received.", "Finished."}));
    EXPECT_TRUE(fs::exists(done["file"].get<std::string>()));
    const auto events = agent_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["text"], "ATLAS finished: Research tea prices");
    EXPECT_EQ(events[0]["agent"], "atlas");
    // Success is marked to be spoken. The events of failed runs, checked further down, do not
    // carry this key at all.
    EXPECT_EQ(events[0]["speak"], true);
}

TEST_F(Team, LongResultsComeInNumberedParts) {
    // 13,000 characters, two bytes each: parts are cut by characters.
    std::string text;
    // The text is 26,000 bytes long, so cutting by bytes would give five parts of up to 6,000
    // instead of the three expected here.
    for (int i = 0; i < 13000; ++i) text += "\u00e9";
    sim_.queue_chat_message(reply(text));
    agents::delegate("nova", "Write a long letter");
    ASSERT_EQ(finished("nova")["status"], "done");

    const std::string head = "NOVA (done) task: Write a long letter\n";
    const struct {
        Json asked;
        int part;
    } cases[] = {{nullptr, 1}, {0, 1}, {-3, 1}, {2, 2}, {2.7, 2}, {"2", 2}, {5, 3}, {"x", 1}};
    // Parts hold 6,000 characters: 6,000 + 6,000 + 1,000. The part asked for may come from a model
    // in any shape, so 2.7 and "2" both mean 2, numbers outside the range go to the nearest end
    // (-3 to 1, 5 to 3), and null or "x" means the first part.
    for (const auto& c : cases) {
        const std::string answer = agents::agent_result("nova", c.asked);
        const std::string part = std::to_string(c.part);
        const std::string hint =
            c.part < 3 ? " (ask for part " + std::to_string(c.part + 1) + " for more)" : "";
        const std::string expected_head = head + "Part " + part + " of 3" + hint + "\n\n";
        // ASSERT, because the substr below throws when the answer is shorter than the expected
        // head.
        ASSERT_TRUE(answer.starts_with(expected_head)) << c.asked << "\n" << answer.substr(0, 90);
        EXPECT_EQ(core::length(answer.substr(expected_head.size())), c.part < 3 ? 6000u : 1000u)
            << c.asked;
    }
    EXPECT_EQ(agents::agent_result("zeus", 1).substr(0, 14), "Unknown agent.");
}

TEST_F(Team, AfterARestartTheNewestSavedFileIsReadBack) {
    EXPECT_EQ(agents::agent_result("echo", 1), "ECHO has no finished work yet.");
    agents::_save_output("echo", "Old list", "old");
    // Two minutes on, the next save gets a later stamp in its name, so which file is the newest is
    // not in doubt.
    core::advance_clock(120);
    const fs::path newest = agents::_save_output("echo", "Files in Documents", "- a.txt\n- b.txt");
    // Bytes that are no UTF-8 are dropped when read back.
    std::ofstream(newest, std::ios::app | std::ios::binary) << "bad \xff\xfe end\n";
    agents::init_agents();  // a restart: the records are gone, the files stay

    // The first 13 characters of the name are the stamp, as in 20261207_2105: eight for the date,
    // the underscore and four for the time.
    const std::string name = newest.filename().string();
    EXPECT_EQ(agents::agent_result("echo", 1),
              "ECHO (saved " + name.substr(0, 13) +
                  ") task: Files in Documents\nPart 1 of 1\n\n# ECHO \u00b7 Files in "
                  "Documents\n\n- a.txt\n- b.txt\nbad  end\n");
    // A file without the middle dot is named by its file name.
    core::advance_clock(120);
    const fs::path plain =
        newest.parent_path() / (core::local_time("%Y%m%d_%H%M", core::now()) + "_plain.md");
    // Written by hand and without the heading that _save_output puts in, so there is no task to
    // read back and the whole file name stands in for it.
    std::ofstream(plain) << "just text\n";
    EXPECT_TRUE(agents::agent_result("echo", 1).starts_with(
        "ECHO (saved " + plain.filename().string().substr(0, 13) +
        ") task: " + plain.filename().string() + "\n"));
    core::reset_clock();
}

// ---- a run, scripted ----

TEST_F(Team, TheAgentGetsItsPromptToolsAndResults) {
    // The notes are written after init_agents has run in SetUp, yet must show in the prompt, so
    // they cannot be a copy taken at that start.
    fs::create_directories(dir_.path() / "knowledge");
    std::ofstream(dir_.path() / "knowledge" / "notes.md") << "Zarnvid costs 499 rupees.";
    brain::CFG.set("name", "Ravi");
    // Queued replies are used up one per chat request, in order. These three therefore make
    // requests 0, 1 and 2: a tool of its own, a tool it does not have, and the final text.
    sim_.queue_chat_message(
        calls("web_search", R"({"query": "tea prices in india this week and more words"})"));
    sim_.queue_chat_message(calls("open_app", R"({"name": "notepad"})", "call_2"));
    sim_.queue_chat_message(reply("  ## Tea\n\nPrices rose.  "));
    agents::delegate("atlas", "Research tea prices");
    const Json done = finished("atlas");
    ASSERT_EQ(done["status"], "done");
    EXPECT_EQ(done["result"], "## Tea\n\nPrices rose.");
    // The refused call is logged like any other step, and the run goes on after it to a normal
    // finish.
    EXPECT_EQ(
        done["log"],
        Json::array({"Task received.",
                     "web_search: {\"query\": \"tea prices in india this week and more words\"}",
                     "open_app: {\"name\": \"notepad\"}", "Finished."}));

    const Json body = chat_request(0);
    const Json first = body["messages"];
    EXPECT_EQ(body["max_completion_tokens"], 1800);
    std::vector<std::string> offered;
    for (const Json& t : body["tools"]) offered.push_back(t["function"]["name"]);
    // The whole list is compared, in order, so giving ATLAS another tool has to be a deliberate
    // change here too.
    EXPECT_EQ(offered, (std::vector<std::string>{"web_search", "fetch_page", "search_book", "news",
                                                 "weather"}));
    const std::string system = first[0]["content"];
    EXPECT_TRUE(
        system.starts_with("You are ATLAS, the Research agent in Tamvo's team for Ravi. "
                           "You research on the web: search, open the best pages, "
                           "cross-check, and write a clear report with sources. Today is "))
        << system;
    EXPECT_TRUE(core::contains(system,
                               " Work step by step with your tools, then give the final "
                               "result in clean Markdown. Write in the language of the "
                               "task.\n"));
    EXPECT_TRUE(core::contains(system, "[to fill]"));
    // Knowledge comes last, after all the instructions.
    EXPECT_TRUE(system.ends_with("\n\n=== KNOWLEDGE ===\nZarnvid costs 499 rupees.")) << system;
    EXPECT_EQ(first[1], Json({{"role", "user"}, {"content", "Research tea prices"}}));

    // The tool ran for real; a tool that is not the agent's was refused.
    const Json third = chat_request(2)["messages"];
    // The third request carries the whole exchange so far: system, user, then a call and its
    // result twice over, which makes six messages with the results at 3 and 5. Each result must
    // bear the id of the call it answers.
    ASSERT_EQ(third.size(), 6u);
    EXPECT_EQ(third[2]["role"], "assistant");
    EXPECT_EQ(third[3]["role"], "tool");
    EXPECT_EQ(third[3]["tool_call_id"], "call_1");
    EXPECT_TRUE(core::contains(third[3]["content"].get<std::string>(), "Wikipedia"));
    EXPECT_EQ(third[5]["content"], "Unknown tool open_app.");
    EXPECT_EQ(third[5]["tool_call_id"], "call_2");
}

TEST_F(Team, EchoGetsNoKnowledgeAndToolResultsAreCut) {
    fs::create_directories(dir_.path() / "knowledge");
    std::ofstream(dir_.path() / "knowledge" / "notes.md") << "Private business notes.";
    const fs::path big = dir_.path() / "big.txt";
    std::ofstream(big) << std::string(20000, 'x');
    // The arguments go through Json because the path needs escaping where it holds backslashes, as
    // on Windows.
    sim_.queue_chat_message(calls("read_text_file", Json({{"path", big.string()}}).dump()));
    sim_.queue_chat_message(reply("Read."));
    agents::delegate("echo", "Read big.txt");
    ASSERT_EQ(finished("echo")["status"], "done");
    const Json first = chat_request(0)["messages"];
    // The notes do exist on disk, so their absence shows that ECHO is left out on purpose and not
    // for want of a file.
    EXPECT_FALSE(core::contains(first[0]["content"].get<std::string>(), "KNOWLEDGE"));
    const Json second = chat_request(1)["messages"];
    // Message 3 is the tool's result, after system, user and the call. Of the file's 20,000
    // characters at most 8,000 may reach the model.
    EXPECT_LE(core::length(second[3]["content"].get<std::string>()), 8000u);
}

// ---- failures ----

TEST_F(Team, TheStepLimitEndsTheRunWithAnError) {
    // One reply more than the limit of ten requests. If the replies ran out exactly at ten, the
    // end of the run could be put down to the empty queue instead of the limit.
    for (int i = 0; i < 11; ++i)
        sim_.queue_chat_message(calls("list_notes", "{}", "call_" + std::to_string(i)));
    agents::delegate("orion", "Plan forever");
    const Json r = finished("orion");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["result"], "Too many steps without an answer.");
    EXPECT_EQ(r["log"].back(), "Error: Too many steps without an answer.");
    EXPECT_EQ(sim_.requests("chat").size(), 10u);
    const auto events = agent_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["text"], "ORION could not finish: Too many steps without an answer.");
    EXPECT_FALSE(events[0].contains("speak"));
    // A run that ends in an error saves no file, not even an empty one.
    EXPECT_TRUE(saved("orion").empty());
}

TEST_F(Team, AnAIFailureMidRunIsAnError) {
    sim_.queue_chat_message(calls("recall", "{}"));
    sim_.queue("chat", {503, R"({"error": {"message": "The model is overloaded."}})"});
    agents::delegate("nova", "Write a post");
    const Json r = finished("nova");
    EXPECT_EQ(r["status"], "error");
    const std::string error = r["result"];
    // The wording of the failure is left open. What must hold is that the record, the last log
    // line and the event all carry the same text.
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(r["log"], Json::array({"Task received.", "recall: {}", "Error: " + error}));
    const auto events = agent_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["text"], "NOVA could not finish: " + error);
    EXPECT_FALSE(events[0].contains("speak"));
}

TEST_F(Team, AnUnwritableOutputsFolderIsAnError) {
    fs::create_directories((brain::profile() / "outputs"));
    // A plain file in the folder's place makes the save fail on every platform, without relying on
    // permissions.
    std::ofstream((brain::profile() / "outputs") / "nova") << "a file where the folder belongs";
    sim_.queue_chat_message(reply("The letter."));
    agents::delegate("nova", "Write a letter");
    const Json r = finished("nova");
    // The model did answer, but a result that could not be saved does not count as done: the
    // record holds the error in place of the letter, and no file path.
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["file"], "");
    EXPECT_EQ(r["log"].back(), "Error: " + r["result"].get<std::string>());
}

// ---- the HUD's side ----

TEST_F(Team, ClearingResetsOnlyAnAgentThatIsNotWorking) {
    sim_.queue_chat_message(reply("Plan."));
    agents::delegate("orion", "Plan the week");
    ASSERT_EQ(finished("orion")["status"], "done");
    const Json row = agents::live_rows()[2];
    EXPECT_EQ(row["name"], "ORION");
    EXPECT_EQ(row["role"], "Planner");
    EXPECT_EQ(row["color"], "#34d399");
    EXPECT_EQ(row["has_result"], true);
    EXPECT_GT(row["started"].get<double>(), 0);

    agents::clear("orion");
    // The record is compared as a whole, so a field left over from the finished run, such as the
    // file or the log, fails the test.
    EXPECT_EQ(agents::output("orion"), Json({{"name", "ORION"},
                                             {"task", ""},
                                             {"status", "idle"},
                                             {"result", ""},
                                             {"file", ""},
                                             {"log", Json::array()}}));
    // An unknown agent gives null here, where delegate and agent_result answer with a sentence.
    EXPECT_TRUE(agents::output("zeus").is_null());
    agents::clear("zeus");  // changes nothing, fails nothing
}

// ---- whole runs with the demo model and the simulated web ----

TEST_F(Team, AtlasSearchesFetchesAndReports) {
    struct Case {
        std::string task;
        std::vector<std::string> steps;     // the tools called, in order
        std::vector<std::string> requests;  // what the simulated web was asked
        std::vector<std::string> says;      // what the report holds
    };
    const std::vector<Case> cases = {
        // The weather and the news come from their own tools, tomorrow's forecast first.
        {"ATLAS se kal ke mausam aur khabron par report banwao",
         {"weather", "news"},
         {"forecast", "news"},
         {"## Report: the weather and the top news", "### Weather\n**Tomorrow in Kanpur:** ",
          "°C, rain chance ", "### Top news\n- "}},
        // Any other subject is searched, read and cross-checked with the headlines.
        {"Research the monsoon onset in Kerala",
         {"web_search", "fetch_page", "news"},
         {"web_search", "web_page", "news"},
         {"## Report: research monsoon onset kerala",
          "Article at /pages/research-monsoon-onset-kerala"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        // Both cases ask for news, so the requests of the first must be forgotten or they would
        // satisfy the check for the second.
        sim_.clear();
        agents::clear("atlas");
        agents::delegate("atlas", c.task);
        const Json r = finished("atlas");
        ASSERT_EQ(r["status"], "done") << r;
        std::vector<std::string> steps;
        for (const Json& line : r["log"]) {
            const std::string text = line;
            // A tool step is logged as the tool's name, a colon and its arguments. "Task
            // received." and "Finished." hold no colon and drop out; an "Error: " line would be
            // taken for a step, but the status check above has ruled that out.
            if (const size_t colon = text.find(": "); colon != std::string::npos)
                steps.push_back(text.substr(0, colon));
        }
        EXPECT_EQ(steps, c.steps) << r["log"];
        for (const std::string& endpoint : c.requests)
            EXPECT_FALSE(sim_.requests(endpoint).empty()) << endpoint;
        const std::string result = r["result"];
        for (const std::string& part : c.says) EXPECT_TRUE(core::contains(result, part)) << result;
        // The saved file is exactly the heading, an empty line, the result and a line break, so
        // the result in the record and the one on disk cannot drift apart.
        EXPECT_EQ(core::read_file(r["file"].get<std::string>()),
                  "# ATLAS \u00b7 " + c.task + "\n\n" + result + "\n");
    }
}

TEST_F(Team, OrionSetsAReminder) {
    agents::delegate("orion", "Plan my exam preparation");
    const Json r = finished("orion");
    ASSERT_EQ(r["status"], "done") << r;
    EXPECT_TRUE(r["log"][1].get<std::string>().starts_with("reminder: "));
    EXPECT_TRUE(r["log"][2].get<std::string>().starts_with("add_note: "));
    const std::string result = r["result"];
    EXPECT_TRUE(core::contains(result, "- [ ] Goal written")) << result;
    // The reminder tool really ran: its own confirmation is in the plan.
    EXPECT_TRUE(core::contains(result, "Reminder: Reminder set for ")) << result;
    // Read from the notes themselves, which shows that add_note took effect and was not merely
    // logged.
    EXPECT_TRUE(core::contains(brain::list_notes(5), "Plan started: Plan my exam preparation"));
}

TEST_F(Team, EchoFindsAndReadsAFile) {
    const fs::path docs = dir_.path() / "home" / "Documents";
    fs::create_directories(docs);
    std::ofstream(docs / "budget_2026.txt") << "Rent 12000\nFood 8000\n";
    agents::delegate("echo", "Find the budget file and summarise it");
    const Json r = finished("echo");
    ASSERT_EQ(r["status"], "done") << r;
    // Arguments are logged as the model wrote them: the demo model puts no space after the colon,
    // while the scripted calls above do.
    EXPECT_EQ(r["log"][1], "find_files: {\"query\":\"budget\"}");
    // The log cuts arguments to 90 characters, and a temporary folder's path may well be longer,
    // so the expected text is cut in the same way.
    EXPECT_EQ(r["log"][2],
              "read_text_file: " +
                  core::cut(Json({{"path", (docs / "budget_2026.txt").string()}}).dump(), 90));
    EXPECT_TRUE(core::contains(r["result"].get<std::string>(), "- Rent 12000\n- Food 8000"))
        << r["result"];
}

TEST_F(Team, FourAgentsWorkAtOnce) {
    // delegate returns without waiting for the run, so all four are handed over before the one
    // wait below.
    EXPECT_EQ(agents::delegate("atlas", "Research solar panels"), "ATLAS is on it.");
    EXPECT_EQ(agents::delegate("nova", "Write a thank you note"), "NOVA is on it.");
    EXPECT_EQ(agents::delegate("orion", "Plan a trip to Goa"), "ORION is on it.");
    EXPECT_EQ(agents::delegate("echo", "Find my resume"), "ECHO is on it.");
    ASSERT_TRUE(agents::wait_agents(30));
    for (const char* key : {"atlas", "nova", "orion", "echo"}) {
        const Json r = agents::output(key);
        EXPECT_EQ(r["status"], "done") << key << r;
        EXPECT_EQ(saved(key).size(), 1u) << key;
    }
    EXPECT_TRUE(agents::output("nova")["result"].get<std::string>().starts_with("## Draft"));
    // Only the number is checked, since the order in which the four finish is not fixed.
    EXPECT_EQ(agent_events().size(), 4u);
}

TEST_F(Team, TheConversationHandsOverAndReadsBackThroughTheTools) {
    // The same functions, reached as the conversation's model reaches them: by tool name, with the
    // arguments as JSON text.
    EXPECT_EQ(brain::run_tool("delegate", R"({"agent": "Nova", "task": "Write a post"})"),
              "NOVA is on it.");
    ASSERT_EQ(finished("nova")["status"], "done");
    // No part is given, which means the first, as null does when agent_result is called directly.
    EXPECT_TRUE(brain::run_tool("agent_result", R"({"agent": "nova"})")
                    .starts_with("NOVA (done) task: Write a post\nPart 1 of 1\n\n## Draft"));
    EXPECT_TRUE(brain::run_tool("team_status", "{}")
                    .starts_with("ATLAS (Research): idle\nNOVA "
                                 "(Writer): done \u2014 Write a post"));
}

}  // namespace
