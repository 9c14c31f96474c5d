// The update routes over real HTTP: the check is open and answers the record that /api/state
// and /api/live show; the install is the PC's alone and answers the updater's own refusal.
#include <gtest/gtest.h>

#include "hud_fixture.h"
#include "server/server.h"
#include "update/update.h"

namespace tamvo_test {
namespace {

class UpdateRoutes : public HudTest {
  protected:
    void SetUp() override {
        HudTest::SetUp();
        unsetenv("TAMVO_UPDATE_JSON");
        update::init_update("0.5.4");
    }
};

TEST_F(UpdateRoutes, TheCheckAnswersTheRecordThatStateAndLiveShow) {
    EXPECT_EQ(get("/api/state").json["update"]["available"], false);
    const Reply r = post("/api/update/check", core::Json::object(), phone());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["available"], true);
    EXPECT_EQ(r.json["version"], sim::Updates::DEMO_VERSION);
    EXPECT_EQ(r.json["status"], "idle");
    EXPECT_EQ(get("/api/state").json["update"], r.json);
    EXPECT_EQ(get("/api/live").json["update"], r.json);
}

TEST_F(UpdateRoutes, TheInstallIsThePCsAndAnswersTheUpdatersRefusal) {
    const Reply phone_try = post("/api/update/install", core::Json::object(), phone_with_session());
    EXPECT_EQ(phone_try.status, 403);
    EXPECT_EQ(phone_try.json, (core::Json{{"error", "Updates can be installed only on the PC."}}));
    EXPECT_TRUE(sim_.requests("update_document").empty()) << "refused before any check";

    const Reply pc = post("/api/update/install", core::Json::object());
    ASSERT_EQ(pc.status, 200) << pc.body;
    EXPECT_EQ(pc.json, (core::Json{{"error", "Updates work in the installed Tamvo app."}}));
    EXPECT_TRUE(sim_.requests("update_installer").empty());
}

}  // namespace
}  // namespace tamvo_test
