// The settings and phone set-up routes over real HTTP: each field's checks and texts, the PIN
// kept as a hash, the bot token sealed, and both routes refused through the tunnel.
#include <gtest/gtest.h>

#include "brain/config.h"
#include "core/files.h"
#include "hud_fixture.h"
#include "sim/sim.h"
#include "tunnel/tunnel.h"

namespace tamvo_test {
namespace {

using brain::CFG;
using core::Json;

class SettingsTest : public HudTest {
  protected:
    // Returns the raw file, so tests can search for text that must not be on disk. A missing file
    // reads as empty, and a search in it finds nothing.
    std::string config_file() { return core::read_file(brain::CFG_PATH).value_or(""); }
};

struct FieldCase {
    const char* name;
    Json body;
    int status;
    const char* error;  // the 400's text, or the key checked after a 200
    Json stored;        // the setting after the request
};

TEST_F(SettingsTest, EachFieldIsCheckedAndStoredAsTheRouteSays) {
    // The rows keep only c_str() pointers to these two texts, so the strings must live as long as
    // the table.
    const std::string brief_error =
        "Briefing time must look like 09:00 (or leave it empty for no briefing).";
    const std::string token_error =
        "That does not look like a Telegram bot token (it looks like 123456:ABC...).";
    // Lists are split at commas, trimmed, cleared of blanks and capped: of the ten topics a to j
    // only the first eight are kept, and a 70-character topic is cut to 60. A blank name keeps the
    // old one, while a blank briefing time is a real value that turns the briefing off.
    const FieldCase cases[] = {
        {"24:00", {{"brief_time", "24:00"}}, 400, brief_error.c_str(), "09:00"},
        {"7:30", {{"brief_time", "7:30"}}, 200, "brief_time", "7:30"},
        {"padded", {{"brief_time", " 23:59 "}}, 200, "brief_time", "23:59"},
        {"7:5", {{"brief_time", "7:5"}}, 400, brief_error.c_str(), "09:00"},
        {"no brief", {{"brief_time", ""}}, 200, "brief_time", ""},
        {"ten topics",
         {{"news_topics", "a, b,c,d,,e,f,g,h,i,j"}},
         200,
         "news_topics",
         {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"long topic",
         {{"news_topics", std::string(70, 'x')}},
         200,
         "news_topics",
         {std::string(60, 'x')}},
        {"ignored chats", {{"wa_ignore", " Mom , ,Office "}}, 200, "wa_ignore", {"Mom", "Office"}},
        {"blank name kept", {{"name", "   "}}, 200, "name", "Sir"},
        {"name trimmed", {{"name", "  Arjun "}}, 200, "name", "Arjun"},
        {"short token", {{"tg_token", "1234:short"}}, 400, token_error.c_str(), ""},
        {"three-digit PIN", {{"pin", "123"}}, 400, "PIN must be 4 to 8 digits.", ""},
        {"nine-digit PIN", {{"pin", "123456789"}}, 400, "PIN must be 4 to 8 digits.", ""},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the defaults. Otherwise the 7:30 stored by the second row would
        // still be there when "7:5" is refused, and its expected 09:00 would not match.
        CFG.replace(brain::DEFAULT_CFG());
        const Reply r = post("/api/settings", c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.json, Json({{"error", c.error}}));
            // Takes the first key of the body as the field to check, so a row that expects a 400
            // should send a single field.
            const std::string key = c.body.begin().key();
            EXPECT_EQ(CFG.get(key), c.stored) << key;
        } else {
            EXPECT_EQ(r.json, Json({{"ok", true}}));
            EXPECT_EQ(CFG.get(c.error), c.stored);
            // The setting is read back from the file as well, because a change in memory alone
            // would be lost at the next start.
            EXPECT_EQ(core::parse_object(config_file()).value_or(Json())[c.error], c.stored);
        }
    }
}

// The route sets city before it checks the briefing time, and saves only once all fields have
// passed. The 400 therefore does not undo Pune in memory, but the file never sees it.
TEST_F(SettingsTest, FieldsBeforeAFailingOneStayChangedInMemoryOnly) {
    const Reply r = post("/api/settings", {{"city", "Pune"}, {"brief_time", "25:00"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(CFG.str("city"), "Pune");
    EXPECT_EQ(config_file().find("Pune"), std::string::npos);
}

TEST_F(SettingsTest, ANewPinIsStoredAsAHashAndEndsEveryPhoneSession) {
    // The session is shown to work first, so the 401 after the change can only come from the new
    // PIN.
    const auto session = phone_with_session();
    ASSERT_EQ(get("/api/live", session).status, 200);

    // The outer spaces are trimmed before the digits are checked and hashed, which is why "97531"
    // matches below.
    ASSERT_EQ(post("/api/settings", {{"pin", " 97531 "}}).status, 200);
    EXPECT_EQ(get("/api/live", session).status, 401);
    EXPECT_EQ(config_file().find("97531"), std::string::npos);
    EXPECT_TRUE(CFG.str("pin").starts_with("scrypt$")) << CFG.str("pin");
    EXPECT_TRUE(brain::pin_matches("97531"));
    EXPECT_FALSE(brain::pin_matches("2468"));
    EXPECT_EQ(post("/api/login", {{"pin", "2468"}}, phone()).status, 403);
    EXPECT_EQ(post("/api/login", {{"pin", "97531"}}, phone()).status, 200);
    // The same digits hash differently each time: the salt is fresh.
    const std::string first = CFG.str("pin");
    // The PIN may also arrive as a JSON number; it is hashed from the same digits.
    ASSERT_EQ(post("/api/settings", {{"pin", 97531}}).status, 200);
    EXPECT_NE(CFG.str("pin"), first);
    EXPECT_TRUE(brain::pin_matches("97531"));
}

TEST_F(SettingsTest, TheBotTokenIsSealedAndOnlyANewOneUnlinksTheChat) {
    const std::string token(sim::TelegramBots::TOKEN);
    ASSERT_EQ(post("/api/settings", {{"tg_token", " " + token + " "}}).status, 200);
    EXPECT_EQ(CFG.str("tg_token"), token);
    // Stands in for a chat that has been linked, so the next requests can show whether the link
    // survives.
    CFG.set("tg_chat", 4242);
    brain::save_cfg();

    ASSERT_EQ(post("/api/settings", {{"tg_token", token}}).status, 200);
    EXPECT_EQ(CFG.get("tg_chat"), Json(4242)) << "the same token keeps the chat";

    // Nothing secret is readable beside the settings.
    EXPECT_EQ(config_file().find(token), std::string::npos);
    // The token has a file of its own, apart from the settings. It must exist, but the token must
    // not be readable in it.
    const auto sealed = core::read_file(brain::DATA / brain::TG_TOKEN_FILE);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find(token), std::string::npos);
    EXPECT_EQ(get("/api/state").body.find(token), std::string::npos);
    // Loading from disk gives the plain token back, so sealing does not lose it across a restart.
    EXPECT_EQ(brain::load_cfg()["tg_token"], token);

    const std::string other(sim::TelegramBots::OTHER_TOKEN);
    ASSERT_EQ(post("/api/settings", {{"tg_token", other}}).status, 200);
    EXPECT_TRUE(CFG.get("tg_chat").is_null());
    EXPECT_EQ(brain::load_cfg()["tg_token"], other);

    // Links the chat again, because the new token has just cleared it and tg_unlink would have
    // nothing to remove.
    CFG.set("tg_chat", 4242);
    ASSERT_EQ(post("/api/settings", {{"tg_unlink", true}}).status, 200);
    EXPECT_TRUE(CFG.get("tg_chat").is_null());
}

// The phone holds a valid session, so the 403 comes from the routes' own rule and not from a
// missing login, which gives 401.
TEST_F(SettingsTest, BothRoutesAreRefusedThroughTheTunnelEvenWithASession) {
    const auto session = phone_with_session();
    const Reply settings = post("/api/settings", {{"name", "Stranger"}}, session);
    EXPECT_EQ(settings.status, 403);
    EXPECT_EQ(settings.json, Json({{"error", "Settings can be changed only on the PC."}}));
    EXPECT_EQ(CFG.str("name"), "Sir");
    const Reply setup = post("/api/phone/setup", Json::object(), session);
    EXPECT_EQ(setup.status, 403);
    EXPECT_EQ(setup.json, Json({{"error", "Only on the PC."}}));
}

// The search path is emptied before the server's threads start: the environment is not
// safe to change while other threads read it.
class SettingsWithoutToolTest : public SettingsTest {
  protected:
    void SetUp() override {
        // The search path is reduced to one folder inside the test's own directory, so a copy of
        // the tool installed on the machine is not found.
        setenv("PATH", (dir_.path() / "empty").c_str(), 1);
        SettingsTest::SetUp();
        tunnel::allow_fetch(false);  // the Windows build fetches a missing tool by default
    }
};

TEST_F(SettingsWithoutToolTest, PhoneSetupAnswersMissing) {
    // Clears the tunnel state first, so the answer cannot come from an address that is already
    // set.
    server::TUNNEL.set({});
    const Reply r = post("/api/phone/setup", Json::object());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, Json({{"status", "missing"}}));
    // The answer must be given without asking for a release, which shows that no download was
    // begun.
    EXPECT_TRUE(sim_.requests("tunnel_release").empty());
}

}  // namespace
}  // namespace tamvo_test
