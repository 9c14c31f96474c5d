// What the assistant keeps is the user's alone: after a signed-in session of talk, memory,
// family charts, settings, the phone login and the microphone, nothing it wrote may be read by
// his group or by the other users of the PC.
#include <gtest/gtest.h>

#include "brain/config.h"
#include "brain/profile.h"
#include "family/family.h"
#include "hud_fixture.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using tamvo_test::Reply;

Json calls(const std::string& name, const Json& args, const std::string& id) {
    return {{"role", "assistant"},
            {"content", nullptr},
            {"tool_calls",
             Json::array({{{"id", id},
                           {"type", "function"},
                           {"function", {{"name", name}, {"arguments", args.dump()}}}}})}};
}

class PrivateFiles : public tamvo_test::HudTest {
  protected:
    void SetUp() override {
        platform::private_by_default();  // as the program's entry does before anything else
        HudTest::SetUp();
        family::init_family();
    }
    void TearDown() override {
        family::drain();
        HudTest::TearDown();
    }
};

TEST_F(PrivateFiles, ASignedInSessionLeavesNothingOpenToOthers) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps the user-only rights in access lists, not in mode bits";
#endif
    sim_.queue_chat_message(calls("remember", {{"fact", "He takes his tea without sugar"}}, "c1"));
    sim_.queue_chat_message(calls("family_card", {{"member", "Rohit"}}, "c2"));
    sim_.queue_chat_message(calls("add_note", {{"text", "Call the bank on Monday"}}, "c3"));
    sim_.queue_chat_message({{"role", "assistant"}, {"content", "Ho gaya, sir."}});
    const Reply asked = post("/api/ask", Json{{"text", "yaad rakhna, chai bina cheeni"}});
    ASSERT_EQ(asked.status, 200) << asked.body;
    EXPECT_EQ(asked.json["reply"], "Ho gaya, sir.");

    server::PORT = hud_.port();
    EXPECT_EQ(post("/api/mic", Json{{"action", "claim"}}).json["ok"], true);
    EXPECT_EQ(post("/api/lang", Json{{"lang", "Hindi"}}).status, 200);
    EXPECT_EQ(post("/api/rt/log", Json{{"you", "kal ka plan?"}, {"tamvo", "Meeting hai."}}).status,
              200);
    EXPECT_EQ(get("/api/cloud/family").status, 200);
    EXPECT_EQ(get("/api/state", phone_with_session()).status, 200);
    brain::save_cfg();

    // Everything the session is known to write is there, and nothing anywhere is open.
    const fs::path secret_key = dir_.path() / "config" / "tamvo" / "secret.key";
    for (const fs::path& file : {brain::CFG_PATH, brain::profile() / brain::DB_FILE,
                                 brain::LOG_PATH, data() / "cloud" / "secret.bin",
                                 dir_.path() / "local" / "TamvoShared" / "mic.json", secret_key})
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_FALSE(fs::is_empty(data() / "cloud" / "family"));
    EXPECT_EQ(tamvo_test::open_to_others(dir_.path()), std::vector<std::string>{});
    EXPECT_EQ(fs::status(secret_key.parent_path()).permissions(), fs::perms::owner_all);
}

}  // namespace
