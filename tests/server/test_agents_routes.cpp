// The HUD's view of the agent team over real HTTP: the live rows, one agent's output, and the
// clear route that never touches a working agent.
#include <gtest/gtest.h>

#include "agents/agents.h"
#include "brain/tools.h"
#include "hud_fixture.h"
#include "tools/pc_tools.h"

namespace {

using core::Json;

// Adds the tools and the agent team to the HUD fixture. The base is set up first and taken down
// last, because the agents use its simulated service while they work.
class TeamRoutes : public tamvo_test::HudTest {
  protected:
    void SetUp() override {
        HudTest::SetUp();
        tools::bind_pc_tools();
        agents::init_agents();
    }
    void TearDown() override {
        // Must be true: an agent still at work would otherwise go on while the fixture under it is
        // being taken down.
        EXPECT_TRUE(agents::stop_agents(30));
        HudTest::TearDown();
    }
};

// An unknown name and a missing one are both 404, while a known agent that has done nothing yet is
// a normal 200 with empty fields.
TEST_F(TeamRoutes, OutputNamesOneAgentOrNone) {
    const auto unknown = get("/api/output?agent=zeus");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json, Json({{"error", "unknown agent"}}));
    EXPECT_EQ(get("/api/output").status, 404);

    const auto idle = get("/api/output?agent=echo");
    EXPECT_EQ(idle.status, 200);
    // The agent is asked for in lower case and answers with its display name in capitals.
    EXPECT_EQ(idle.json, Json({{"name", "ECHO"},
                               {"task", ""},
                               {"status", "idle"},
                               {"result", ""},
                               {"file", ""},
                               {"log", Json::array()}}));
}

// Follows one task from start to end: working, done, then cleared to idle. The clear route answers
// ok at each stage, so what it really did is read from the agent's status afterwards.
TEST_F(TeamRoutes, LiveShowsTheTeamAndClearSparesAWorkingAgent) {
    // ATLAS's first model answer is slow, so the HUD sees it at work.
    sim_.queue(
        "chat",
        {200,
         core::dump(
             {{"choices",
               Json::array({{{"message", {{"role", "assistant"}, {"content", "Done: report."}}},
                             {"finish_reason", "stop"}}})}}),
         "application/json", 0.5});
    // Delegating must return while the agent is still working; the live request that follows
    // depends on it.
    ASSERT_EQ(agents::delegate("atlas", "Research monsoon dates"), "ATLAS is on it.");
    const auto live = get("/api/live");
    ASSERT_EQ(live.status, 200);
    const Json& rows = live.json["agents"];
    // Stops the test here if rows are missing, since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["name"], "ATLAS");
    EXPECT_EQ(rows[0]["color"], "#38bdf8");
    EXPECT_EQ(rows[0]["status"], "working");
    EXPECT_EQ(rows[0]["task"], "Research monsoon dates");
    EXPECT_EQ(rows[0]["log"], Json::array({"Task received."}));
    EXPECT_EQ(rows[0]["has_result"], false);
    EXPECT_EQ(rows[3]["name"], "ECHO");
    EXPECT_EQ(rows[3]["status"], "idle");

    EXPECT_EQ(post("/api/agent/clear", {{"agent", "atlas"}}).json, Json({{"ok", true}}));
    EXPECT_EQ(get("/api/output?agent=atlas").json["status"], "working");

    ASSERT_TRUE(agents::wait_agents(30));
    const auto done = get("/api/output?agent=atlas");
    EXPECT_EQ(done.json["status"], "done");
    EXPECT_EQ(done.json["result"], "Done: report.");
    EXPECT_FALSE(done.json["file"].get<std::string>().empty());
    EXPECT_EQ(get("/api/live").json["agents"][0]["has_result"], true);

    // An unknown name, a name that is no text and no name at all are answered ok like the rest,
    // and ATLAS's finished result must survive all three.
    for (const Json& body : {Json({{"agent", "zeus"}}), Json({{"agent", 5}}), Json::object()})
        EXPECT_EQ(post("/api/agent/clear", body).json, Json({{"ok", true}})) << body;
    EXPECT_EQ(get("/api/output?agent=atlas").json["status"], "done");
    EXPECT_EQ(post("/api/agent/clear", {{"agent", "atlas"}}).json, Json({{"ok", true}}));
    EXPECT_EQ(get("/api/output?agent=atlas").json["status"], "idle");
}

TEST_F(TeamRoutes, OpenFolderIsTheAgentsOwnAndOnlyOnThePc) {
    // Saving an output gives NOVA a folder, so that the open request has something to find.
    agents::_save_output("nova", "A letter", "Dear all");
    const auto here = post("/api/agent/open", {{"agent", "nova"}});
    EXPECT_EQ(here.status, 200);
    EXPECT_EQ(here.json["ok"], true);
    // This host opens nothing and says so; the folder it was asked for exists.
    EXPECT_FALSE(here.json["msg"].get<std::string>().starts_with("Path not found")) << here.body;

    // The name must be that of an agent and isn't used as a path, so "../nova" is simply unknown.
    EXPECT_EQ(post("/api/agent/open", {{"agent", "../nova"}}).status, 404);
    // Even a phone with a valid session is refused, since the folder would open on the PC.
    const auto phone = post("/api/agent/open", {{"agent", "nova"}}, phone_with_session());
    EXPECT_EQ(phone.status, 403);
    EXPECT_EQ(phone.json["error"], "Folders can be opened only on the PC.");
}

}  // namespace
