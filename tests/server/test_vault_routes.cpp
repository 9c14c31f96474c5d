// The vault routes over real HTTP: the Recovery PIN check before anything else, setting up and
// restoring with the PIN, sync now and the memory mode, answered through the account mapping.
#include <gtest/gtest.h>

#include "brain/memory.h"
#include "hud_fixture.h"
#include "tamvo_cloud/integration.h"
#include "vault/vault.h"

namespace {

using core::Json;
using tamvo_test::HudTest;

// Takes an account's vault through its life over HTTP: setting the PIN, syncing, losing the key,
// restoring and switching the memory mode. Replies are checked against the state they leave
// behind, read directly from the stored key, the memories and the simulator's vault. Order matters
// within a test, because setting the PIN stores the key and makes the first push, and the later
// version numbers count on from there.
class VaultRoutes : public HudTest {
  protected:
    static cloud::Client& client() { return *tamvo_cloud::client(); }
};

TEST_F(VaultRoutes, AnythingButSixToTwelveDigitsIsRefusedBeforeAnythingHappens) {
    // The number 123456 fails because the PIN must be a string, " 123456" because spaces are not
    // trimmed, and the Arabic-Indic digits because only 0 to 9 count. The others are too short,
    // too long, mixed with a letter, empty or absent.
    const std::vector<Json> bodies = {
        {{"pin", "12345"}}, {{"pin", "12345a"}},  {{"pin", "1234567890123"}},
        {{"pin", 123456}},  {{"pin", " 123456"}}, {{"pin", "١٢٣٤٥٦"}},
        {{"pin", ""}},      Json::object(),
    };
    for (const Json& bad : bodies) {
        // Setting up and restoring must apply the same check.
        for (const bool restore : {false, true}) {
            Json body = bad;
            body["restore"] = restore;
            const auto r = post("/api/cloud/pin", body);
            EXPECT_EQ(r.status, 400) << body.dump();
            EXPECT_EQ(r.json, (Json{{"error", "Recovery PIN must be 6 to 12 digits."}}))
                << body.dump();
        }
    }
    EXPECT_FALSE(vault::stored_key());
    EXPECT_TRUE(sim_.requests("vault_manifest").empty());
    EXPECT_TRUE(sim_.requests("vault_begin").empty());
}

TEST_F(VaultRoutes, SetUpSyncRestoreWithTheRightPinOnly) {
    EXPECT_EQ(post("/api/cloud/sync", Json::object()).json,
              (Json{{"skipped", "login and Recovery PIN needed"}}));
    EXPECT_EQ(get("/api/cloud/status").json["has_pin"], false);

    brain::remember("the car is due for service in June");
    const auto set = post("/api/cloud/pin", {{"pin", "123456"}});
    EXPECT_EQ(set.status, 200);
    // The number is the vault's version, not a count of files or facts: the two syncs further down
    // answer 2 and 3 though nothing was remembered in between, and the restore answers 3.
    EXPECT_EQ(set.json, (Json{{"pushed", 1}}));
    const Json status = get("/api/cloud/status").json;
    EXPECT_EQ(status["has_pin"], true);
    EXPECT_EQ(status["vault_version"], 1);
    EXPECT_FALSE(status["last_sync"].get<std::string>().empty());
    const auto key = vault::stored_key();

    // A second PIN keeps the first key and says so: he must not take the new one for his PIN.
    for (const char* again : {"654321", "123456"}) {
        // The PIN already in use is refused as well, so what counts is that a key exists and not
        // whether the PIN matches.
        const auto refused = post("/api/cloud/pin", {{"pin", again}});
        EXPECT_EQ(refused.status, 409) << again;
        EXPECT_EQ(refused.json,
                  (Json{{"error", "A Recovery PIN is already set for this account."}}));
    }
    EXPECT_EQ(vault::stored_key(), key);
    EXPECT_EQ(sim_.requests("vault_begin").size(), 1u) << "a refused PIN syncs nothing";
    EXPECT_EQ(post("/api/cloud/sync", Json::object()).json, (Json{{"pushed", 2}}));
    EXPECT_EQ(post("/api/cloud/sync", Json::object()).json, (Json{{"pushed", 3}}));

    // This PC loses its key, as a new PC has none.
    vault::set_field("vault_key", nullptr);
    // With both fields cleared and the fact forgotten, whatever the restore brings back has to
    // come from the service's copy.
    vault::set_field("key_wrap", nullptr);
    brain::forget("car");
    const auto wrong = post("/api/cloud/pin", {{"pin", "654321"}, {"restore", true}});
    EXPECT_EQ(wrong.status, 502);
    EXPECT_EQ(wrong.json, (Json{{"error", "Wrong Recovery PIN."}}));
    // A wrong PIN must leave nothing half restored, neither a key nor memories.
    EXPECT_FALSE(vault::stored_key());
    EXPECT_TRUE(brain::memories().empty());

    const auto right = post("/api/cloud/pin", {{"pin", "123456"}, {"restore", true}});
    EXPECT_EQ(right.status, 200);
    EXPECT_EQ(right.json, (Json{{"restored", 3}}));
    // The restore recovers the first key and does not make a new one.
    EXPECT_EQ(vault::stored_key(), key);
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"the car is due for service in June"});
}

TEST_F(VaultRoutes, ModeSwitchesAfterACleanSyncAndRefusesOverNewerMemory) {
    EXPECT_EQ(post("/api/cloud/mode", {{"mode", "cloud"}}).status, 400);
    post("/api/cloud/pin", {{"pin", "246813579"}});
    const auto ok = post("/api/cloud/mode", {{"mode", "server"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json["mode"], "server");
    EXPECT_EQ(get("/api/cloud/status").json["mode"], "server");

    // The other device's copy is sealed with this account's own key and holds this PC's own bytes,
    // so the refusal comes from its being newer and not from its contents.
    const std::string key = *vault::stored_key();
    sim_.vaults().push_from_other_device(
        {{"memory.bin", vault::seal(key, vault::vault_files()[0].bytes)}});
    const auto refused = post("/api/cloud/mode", Json::object());  // "local" by default
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json["error"],
              "Another device saved newer memory. Merge and sync again before switching.");
    EXPECT_EQ(get("/api/cloud/status").json["mode"], "server");
    // The refused switch changes the mode neither here nor at the service.
    EXPECT_EQ(sim_.vaults().mode(), "server");
}

TEST_F(VaultRoutes, TheServiceDownAnswers502AndTheLoopReportsIt) {
    post("/api/cloud/pin", {{"pin", "11223344"}});
    sim_.queue("vault_begin", {503, R"({"detail":"Vault is resting"})"});
    const auto down = post("/api/cloud/sync", Json::object());
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.json["error"], "Vault is resting");

    // The sync above used up the first queued failure, so the turn needs its own.
    sim_.queue("vault_begin", {503, R"({"detail":"Vault is resting"})"});
    tamvo_cloud::vault_turn();
    EXPECT_EQ(get("/api/cloud/status").json["error"], "sync: Vault is resting");
    // The one version is from setting the PIN; neither failed sync added another.
    EXPECT_EQ(sim_.vaults().version(), 1);
}

}  // namespace
