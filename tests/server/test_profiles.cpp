// One account sees nothing of another on the same PC: each has its own profile (memory store,
// vault keys and version, drafts, agents' work, the mind's files), an account change switches
// them whole, and data from before profiles goes to the first account that signs in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "agents/agents.h"
#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "brain/tools.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "hud_fixture.h"
#include "mind/mind.h"
#include "reports/reports.h"
#include "tamvo_cloud/gateway.h"
#include "tamvo_cloud/integration.h"
#include "tools/pc_tools.h"
#include "vault/vault.h"
#include "wait.h"

namespace tamvo_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using sim::Accounts;

constexpr std::string_view ANITA = "anita@zarn.test";
constexpr std::string_view ROHIT_PIN = "111111";
constexpr std::string_view ANITA_PIN = "222222";
constexpr std::string_view ROHIT_FACT = "mera car number RJ14 AB 1234 hai";

// The facts of a memory database as the vault holds it: the newest version of the account's
// memory.bin opened with the key that the account's own PIN unwraps.
std::vector<std::string> vault_facts(sim::Simulator& sim, std::string_view email,
                                     std::string_view pin, const fs::path& scratch) {
    const auto wrap = sim.vaults().file("key.wrap", email);
    const auto sealed = sim.vaults().file("memory.bin", email);
    if (!wrap || !sealed) {
        ADD_FAILURE() << "no vault for " << email;
        return {};
    }
    const std::string key = vault::unwrap_key(*wrap, pin);
    std::ofstream(scratch, std::ios::binary) << vault::unseal(key, *sealed);
    std::vector<std::string> facts;
    {
        core::Database db(scratch);
        auto st = db.prepare("SELECT fact FROM memory ORDER BY id");
        while (st.step()) facts.push_back(st.text(0));
    }
    fs::remove(scratch);
    return facts;
}

bool any_contains(const std::vector<std::string>& texts, std::string_view part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return core::contains(t, part); });
}

class Profiles : public HudTest {
  protected:
    void SetUp() override {
        HudTest::SetUp();
        tools::bind_pc_tools();
        agents::init_agents();
        mind::init_mind();
        reports::init_reports();
    }
    void TearDown() override {
        EXPECT_TRUE(agents::stop_agents(30));
        HudTest::TearDown();
    }
    // Anita signs in with a code sent to her new e-mail, as the HUD does it.
    Reply anita_signs_in() {
        EXPECT_EQ(post("/api/cloud/code/send", {{"email", ANITA}}).status, 200);
        return post("/api/cloud/code/verify",
                    {{"email", ANITA}, {"code", std::string(Accounts::CODE)}});
    }
    Reply rohit_signs_in() {
        return post("/api/cloud/login", {{"email", std::string(Accounts::DEMO_EMAIL)},
                                         {"password", std::string(Accounts::DEMO_PASSWORD)}});
    }
    static std::vector<std::string> saved_tasks(const fs::path& profile) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(profile / "outputs", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file()) out.push_back(core::read_file(it->path()).value_or(""));
        return out;
    }
};

TEST_F(Profiles, TheReadmePathAnotherAccountSeesNothingOfTheFirst) {
    // Rohit (the demo account) remembers two facts, sets a Recovery PIN and syncs; ATLAS works
    // for him, a draft waits, the gateway reports his spending, an offer is on his screen.
    const fs::path rohit = brain::profile();
    EXPECT_EQ(rohit.parent_path(), data() / "profiles");
    EXPECT_EQ(brain::remember(ROHIT_FACT), "Noted. I will remember that.");
    brain::remember("Rohit ki beti ka naam Pihu hai");
    ASSERT_EQ(post("/api/cloud/pin", {{"pin", std::string(ROHIT_PIN)}}).json,
              (Json{{"pushed", 1}}));
    EXPECT_EQ(post("/api/cloud/sync", Json::object()).json, (Json{{"pushed", 2}}));
    sim_.queue_chat_message(reply("Rohit's research: monsoon reaches Jaipur on 25 June."));
    ASSERT_EQ(agents::delegate("atlas", "Research the monsoon for Rohit"), "ATLAS is on it.");
    ASSERT_TRUE(agents::wait_agents(30));
    mind::_new_draft("Rohit's friend Vikram", "Haan bhai, kal milte hain", "kal mil?", "watch");
    sim_.accounts().set_gateway({{"today_inr", 10.5}});
    tamvo_cloud::proxy_sync();
    EXPECT_EQ(get("/api/live").json["cost"], (Json{{"inr", 10.5}}));
    brain::run_tool("premium_report", {{"member", "mummy"}, {"language", "hindi"}});
    std::string offer;
    for (const Json& e : brain::events_since(0))
        if (e["kind"] == "report_confirm") offer = e["pid"];
    ASSERT_FALSE(offer.empty());
    brain::add_turn("mera car number kya hai?", "RJ14 AB 1234");
    sim_.accounts().set_gateway({{"today_inr", nullptr}});

    // Anita signs in on the same PC with a new e-mail and the code.
    const Reply in = anita_signs_in();
    ASSERT_EQ(in.status, 200) << in.body;
    const fs::path anita = brain::profile();
    EXPECT_NE(anita, rohit);
    EXPECT_EQ(anita.parent_path(), data() / "profiles");

    const Json status = get("/api/cloud/status").json;
    EXPECT_EQ(status["user"]["email"], ANITA);
    EXPECT_EQ(status["has_pin"], false);
    EXPECT_EQ(status["vault_version"], 0);
    EXPECT_EQ(status["mode"], "local");
    EXPECT_EQ(status["team"], Json::array());

    // Recall, the HUD's memory, drafts, agents, conversation, spending and offer: none of his.
    EXPECT_EQ(brain::run_tool("recall", Json::object()).find("RJ14"), std::string::npos);
    EXPECT_EQ(get("/api/memory").json["facts"], Json::array());
    EXPECT_EQ(get("/api/state").json["mind"]["drafts"], Json::array());
    const Json live = get("/api/live").json;
    for (const Json& row : live["agents"]) {
        EXPECT_EQ(row["status"], "idle") << row.dump();
        EXPECT_EQ(row["task"], "") << row.dump();
    }
    EXPECT_EQ(live["cost"], (Json{{"inr", 0}}));
    EXPECT_EQ(get("/api/output?agent=atlas").json["result"], "");
    EXPECT_EQ(agents::agent_result("atlas", 1), "ATLAS has no finished work yet.");
    EXPECT_EQ(get("/api/conversation").json["turns"], Json::array());
    EXPECT_EQ(post("/api/cloud/report/confirm", {{"pid", offer}}).json["error"],
              "This confirmation has expired. Please ask Tamvo again.");
    EXPECT_TRUE(sim_.requests("report_buy").empty());

    // Her own sync uploads a memory that, opened with her PIN, holds none of his facts.
    brain::remember("Anita ka office Malviya Nagar me hai");
    ASSERT_EQ(post("/api/cloud/pin", {{"pin", std::string(ANITA_PIN)}}).json,
              (Json{{"pushed", 1}}));
    const auto hers = vault_facts(sim_, ANITA, ANITA_PIN, dir_.path() / "hers.db");
    EXPECT_EQ(hers, std::vector<std::string>{"Anita ka office Malviya Nagar me hai"});
    // His PIN does not open her vault; his vault still holds only his facts.
    EXPECT_THROW(vault::unwrap_key(*sim_.vaults().file("key.wrap", ANITA), ROHIT_PIN),
                 core::CloudError);
    const auto his = vault_facts(sim_, Accounts::DEMO_EMAIL, ROHIT_PIN, dir_.path() / "his.db");
    EXPECT_TRUE(any_contains(his, "RJ14"));
    EXPECT_FALSE(any_contains(his, "Malviya"));

    // Rohit signs in again and finds everything of his as it was.
    ASSERT_EQ(rohit_signs_in().status, 200);
    EXPECT_EQ(brain::profile(), rohit);
    EXPECT_EQ(brain::memories(), (std::vector<std::string>{"Rohit ki beti ka naam Pihu hai",
                                                           std::string(ROHIT_FACT)}));
    const Json again = get("/api/cloud/status").json;
    EXPECT_EQ(again["has_pin"], true);
    EXPECT_EQ(again["vault_version"], 2);
    EXPECT_EQ(post("/api/cloud/sync", Json::object()).json, (Json{{"pushed", 3}}));
    EXPECT_TRUE(core::contains(agents::agent_result("atlas", 1), "monsoon reaches Jaipur"));
    EXPECT_FALSE(any_contains(
        vault_facts(sim_, Accounts::DEMO_EMAIL, ROHIT_PIN, dir_.path() / "3.db"), "Malviya"));
}

TEST_F(Profiles, SignedOutIsAProfileOfItsOwn) {
    brain::remember("Rohit's secret");
    sign_out();
    EXPECT_EQ(brain::profile(), data() / "profiles" / "local");
    EXPECT_TRUE(brain::memories().empty());
    brain::remember("typed while signed out");
    ASSERT_EQ(rohit_signs_in().status, 200);
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"Rohit's secret"});
}

TEST_F(Profiles, WorkOfTheAccountBeforeLandsInItsProfileOrNowhere) {
    // A conversation turn of Rohit's whose remember runs after Anita signed in.
    std::atomic<bool> switched{false};
    std::thread turn([&] {
        const brain::ProfileWork work;
        while (!switched) std::this_thread::yield();
        EXPECT_THROW(brain::remember("Rohit's late fact"), brain::ProfileChanged);
        EXPECT_THROW(brain::memories(), brain::ProfileChanged);
        EXPECT_THROW(mind::_new_draft("Vikram", "late draft"), brain::ProfileChanged);
    });
    ASSERT_EQ(anita_signs_in().status, 200);
    switched = true;
    turn.join();
    EXPECT_TRUE(brain::memories().empty());
    EXPECT_TRUE(mind::waiting().empty());

    // ATLAS begun for Anita finishes after Rohit signs in: the file is hers, his view is empty.
    sim_.queue("chat", {200,
                        core::dump({{"choices", Json::array({{{"message", reply("Her result.")},
                                                              {"finish_reason", "stop"}}})}}),
                        "application/json", 0.4});
    const fs::path anita = brain::profile();
    ASSERT_EQ(agents::delegate("atlas", "Anita's task"), "ATLAS is on it.");
    ASSERT_EQ(rohit_signs_in().status, 200);
    ASSERT_TRUE(agents::wait_agents(30));
    EXPECT_EQ(agents::state("atlas")->status, "idle");
    EXPECT_FALSE(any_contains(saved_tasks(brain::profile()), "Anita's task"));
    // Asked to stop by the switch, it kept nothing, or what it kept is in her folder.
    for (const std::string& text : saved_tasks(anita)) EXPECT_TRUE(core::contains(text, "Anita"));
}

TEST_F(Profiles, AnAccountWithoutAnIdIsRefusedAndAHostileIdStaysInsideTheProfiles) {
    const fs::path before = brain::profile();
    brain::remember("Rohit's fact");
    // The brand site answers a sign-in without saying whose account it is.
    sim_.queue("auth_verify_code",
               {200, R"({"success": true, "session_token": "t-1", "user": {"name": "X"}})"});
    post("/api/cloud/code/send", {{"email", "x@zarn.test"}});
    const Reply refused =
        post("/api/cloud/code/verify", {{"email", "x@zarn.test"}, {"code", "246810"}});
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.json["error"],
              "The ZARN server did not say which account this is. Please try again.");
    EXPECT_EQ(tamvo_cloud::client()->user()["email"], Accounts::DEMO_EMAIL);
    EXPECT_EQ(brain::profile(), before);
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"Rohit's fact"});

    // A token the service knows: one it refuses would sign him out at the sync after sign-in.
    const std::string token = tamvo_cloud::client()->token();
    for (const std::string id : {"../../outside", "..", "local", "CON", "a/b", "a\\b"}) {
        sim_.queue("auth_verify_code",
                   {200, core::dump(Json{{"success", true},
                                         {"session_token", token},
                                         {"user", {{"id", id}, {"email", "x@zarn.test"}}}})});
        post("/api/cloud/code/send", {{"email", "x@zarn.test"}});
        ASSERT_EQ(
            post("/api/cloud/code/verify", {{"email", "x@zarn.test"}, {"code", "246810"}}).status,
            200)
            << id;
        const fs::path p = brain::profile();
        EXPECT_EQ(p.parent_path(), data() / "profiles") << id;
        EXPECT_TRUE(core::utf8_of_path(p.filename()).starts_with("h.")) << id;
        EXPECT_TRUE(fs::is_regular_file(p / "dovrel.db")) << id;
        EXPECT_TRUE(brain::memories().empty()) << id;
    }
    EXPECT_FALSE(fs::exists(data().parent_path() / "outside"));
    EXPECT_FALSE(fs::exists(data() / "outside"));
}

// Two accounts switch back and forth while conversation turns remember, drafts are written,
// agents work and the vault syncs, all on their own threads. Each piece of work is tagged with
// the profile it was bound to; whatever was accepted must be found in that profile and nowhere
// else, in the store and in each account's vault. TAMVO_PROFILE_SWITCHES sets a longer run.
TEST_F(Profiles, SwitchingBackAndForthLosesNothingAndMixesNothing) {
    int switches = 50;
    if (const char* n = std::getenv("TAMVO_PROFILE_SWITCHES"); n && std::atoi(n) > 0)
        switches = std::atoi(n);
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    const fs::path rohit = brain::profile();
    ASSERT_EQ(post("/api/cloud/pin", {{"pin", std::string(ROHIT_PIN)}}).status, 200);
    ASSERT_EQ(anita_signs_in().status, 200);
    const fs::path anita = brain::profile();
    ASSERT_EQ(post("/api/cloud/pin", {{"pin", std::string(ANITA_PIN)}}).status, 200);
    const std::map<fs::path, std::string> tag = {{rohit, "ROHIT"}, {anita, "ANITA"}};

    std::mutex kept_lock;
    std::map<std::string, std::set<std::string>> kept;  // tag → facts accepted for it
    std::atomic<int> n{0};
    std::atomic<int> mixed_drafts{0};
    std::vector<std::thread> work;
    // One piece of work: bound to the profile in use, remembering a fact tagged with it.
    const auto remember_one = [&] {
        const brain::ProfileWork bound;
        const int k = n++;
        const std::string owner = tag.at(brain::work_profile());
        const std::string fact = owner + " fact " + std::to_string(k);
        // Up to a few milliseconds between binding and working, so many pieces straddle a
        // switch (a sign-in takes about as long).
        std::this_thread::sleep_for(std::chrono::microseconds(std::minstd_rand(k)() % 4000));
        try {
            if (brain::remember(fact) == "Noted. I will remember that.") {
                std::lock_guard lock(kept_lock);
                kept[owner].insert(fact);
            }
        } catch (const brain::ProfileChanged&) {
        }
        try {
            mind::_new_draft(owner + " chat", owner + " draft");
        } catch (const brain::ProfileChanged&) {
        }
    };
    const auto sync_one = [&] {
        try {
            tamvo_cloud::sync_now();
        } catch (const std::exception&) {
            // The account changed half way: that sync ends, the next one goes on.
        }
    };

    bool on_rohit = false;
    for (int i = 0; i < switches; ++i) {
        const int jobs = 1 + static_cast<int>(random() % 3);
        for (int j = 0; j < jobs; ++j) work.emplace_back(remember_one);
        if (random() % 2) work.emplace_back(sync_one);
        if (random() % 3 == 0) {
            const std::string owner = tag.at(brain::profile());
            agents::delegate(random() % 2 ? "orion" : "nova", owner + " task " + std::to_string(i));
        }
        const Reply r = on_rohit ? anita_signs_in() : rohit_signs_in();
        ASSERT_EQ(r.status, 200) << r.body;
        on_rohit = !on_rohit;
        // Once the switch is done, nothing of the other account is offered.
        const std::string now = tag.at(brain::profile());
        for (const mind::Draft& d : mind::waiting())
            if (!d.name.starts_with(now)) ++mixed_drafts;
    }
    for (std::thread& t : work) t.join();
    ASSERT_TRUE(agents::stop_agents(30));
    EXPECT_EQ(mixed_drafts, 0);

    for (const auto& [folder, owner] : tag) {
        const std::string other = owner == "ROHIT" ? "ANITA" : "ROHIT";
        if (owner == "ROHIT")
            ASSERT_EQ(rohit_signs_in().status, 200);
        else
            ASSERT_EQ(anita_signs_in().status, 200);
        ASSERT_EQ(brain::profile(), folder);
        const std::vector<std::string> facts = brain::memories(100000);
        for (const std::string& f : kept[owner])
            EXPECT_TRUE(std::find(facts.begin(), facts.end(), f) != facts.end()) << f;
        EXPECT_FALSE(any_contains(facts, other)) << owner;
        EXPECT_FALSE(any_contains(saved_tasks(folder), other + " task")) << owner;
        // A last sync of this account's own, then its vault read with its own PIN.
        const Json synced = tamvo_cloud::sync_now();
        EXPECT_TRUE(synced.contains("pushed")) << synced.dump();
        const auto in_vault =
            vault_facts(sim_, owner == "ROHIT" ? Accounts::DEMO_EMAIL : ANITA,
                        owner == "ROHIT" ? ROHIT_PIN : ANITA_PIN, dir_.path() / "v.db");
        EXPECT_FALSE(any_contains(in_vault, other)) << owner;
        for (const std::string& f : kept[owner])
            EXPECT_TRUE(std::find(in_vault.begin(), in_vault.end(), f) != in_vault.end()) << f;
    }
}

// A data folder kept by the version before profiles: the memory store, the mind's files, the
// agents' results and the vault's fields at the data folder. The first account to sign in takes
// all of it, once, and is told so; the next account gets none of it.
class Upgrade : public SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        tamvo_cloud::init_cloud();
        agents::init_agents();
        // What the version before kept, where it kept it.
        brain::open_store(data() / "dovrel.db");
        brain::remember("fact from before the update");
        brain::add_note("note from before the update");
        brain::use_profile(brain::LOCAL_PROFILE);
        std::ofstream(data() / "mind.json") << R"({"brief_day": "2026-12-01"})";
        std::ofstream(data() / "wa_seen.json") << R"({"Vikram": "kal mil?|1"})";
        fs::create_directories(data().parent_path() / "outputs" / "atlas");
        std::ofstream(data().parent_path() / "outputs" / "atlas" / "20261201_0900_old.md")
            << "# ATLAS \u00b7 old research\n\nbefore the update\n";
        tamvo_cloud::client()->set_secret("vault_key", core::base64_encode(std::string(32, 'k')));
        tamvo_cloud::client()->set_secret("key_wrap", "d3JhcA==");
        tamvo_cloud::client()->set_secret("vault_version", 7);
    }
    static std::vector<Json> account_events() {
        std::vector<Json> out;
        for (const Json& e : brain::events_since(0))
            if (e["kind"] == "account") out.push_back(e);
        return out;
    }
};

TEST_F(Upgrade, TheFirstAccountTakesEverythingOnceAndTheNextNone) {
    // Signed out after the update: the data from before is nobody's yet.
    EXPECT_TRUE(brain::memories().empty());
    EXPECT_EQ(tamvo_cloud::status()["has_pin"], false);

    tamvo_cloud::client()->login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD);
    const fs::path rohit = brain::profile();
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"fact from before the update"});
    EXPECT_TRUE(core::contains(brain::list_notes(), "note from before the update"));
    EXPECT_EQ(core::read_file(rohit / "wa_seen.json"), R"({"Vikram": "kal mil?|1"})");
    EXPECT_TRUE(fs::exists(rohit / "mind.json"));
    EXPECT_TRUE(core::contains(agents::agent_result("atlas", 1), "before the update"));
    const Json status = tamvo_cloud::status();
    EXPECT_EQ(status["has_pin"], true);
    EXPECT_EQ(status["vault_version"], 7);
    EXPECT_TRUE(tamvo_cloud::client()->secret("vault_key").is_null());
    for (const char* gone : {"dovrel.db", "mind.json", "wa_seen.json"})
        EXPECT_FALSE(fs::exists(data() / gone)) << gone;
    EXPECT_FALSE(fs::exists(data().parent_path() / "outputs"));
    auto told = account_events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(core::contains(told[0]["text"].get<std::string>(), "before this update"));

    // Anita gets nothing of it.
    tamvo_cloud::client()->send_code(ANITA);
    tamvo_cloud::client()->verify_code(ANITA, Accounts::CODE);
    EXPECT_NE(brain::profile(), rohit);
    EXPECT_TRUE(brain::memories().empty());
    EXPECT_EQ(tamvo_cloud::status()["has_pin"], false);
    EXPECT_EQ(agents::agent_result("atlas", 1), "ATLAS has no finished work yet.");
    told = account_events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(core::contains(told[0]["text"].get<std::string>(), "before this update"));

    // A restart signed in as Rohit: all still his, and no second notice.
    tamvo_cloud::client()->login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD);
    brain::init_core();
    tamvo_cloud::init_cloud();
    EXPECT_EQ(brain::profile(), rohit);
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"fact from before the update"});
    EXPECT_EQ(tamvo_cloud::status()["vault_version"], 7);
    EXPECT_TRUE(account_events().empty());
}

TEST_F(Upgrade, AnAccountSignedInAtTheUpdatesStartTakesItThere) {
    // The version before left Rohit signed in; the new one starts.
    tamvo_cloud::client()->set_account_hook(nullptr);
    tamvo_cloud::client()->login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD);
    brain::init_core();
    tamvo_cloud::init_cloud();
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"fact from before the update"});
    EXPECT_EQ(tamvo_cloud::status()["vault_version"], 7);
    const auto told = account_events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(core::contains(told[0]["text"].get<std::string>(), "before this update"));
}

}  // namespace
}  // namespace tamvo_test
