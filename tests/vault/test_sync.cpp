// Vault sync against the simulated account service: pushes staged and committed whole, pulls
// checked before anything changes, the conflict rule, the mode switch, a second PC restoring
// with the Recovery PIN, and the faults: service down, damaged file, wrong PIN, a long write on
// the database, an unwritable cloud folder, two syncs at once, and a crash half way through
// replacing the database (in a child process killed at that point).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "brain/config.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "child.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "platform/platform.h"
#include "sim_world.h"
#include "tamvo_cloud/integration.h"
#include "vault/vault.h"

namespace {

using core::CloudError;
using core::Json;
using sim::Accounts;
namespace fs = std::filesystem;

constexpr const char* PIN = "4711000";

std::vector<std::string> facts_in(const fs::path& db_file) {
    core::Database db(db_file);
    std::vector<std::string> out;
    auto st = db.prepare("SELECT fact FROM memory ORDER BY id");
    while (st.step()) out.push_back(st.text(0));
    return out;
}

bool has(const std::vector<std::string>& facts, std::string_view fact) {
    return std::find(facts.begin(), facts.end(), fact) != facts.end();
}

std::vector<fs::path> backups(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("memory_before_pull_")) out.push_back(e);
    return out;
}

class VaultSync : public tamvo_test::SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        tamvo_cloud::init_cloud();
        client().login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD);
    }
    static cloud::Client& client() { return *tamvo_cloud::client(); }
    static long long stored_version() {
        return vault::field("vault_version").is_number_integer()
                   ? vault::field("vault_version").get<long long>()
                   : 0;
    }
    // This PC has a key and version 1 in the cloud holding "shared fact".
    void first_push() {
        brain::remember("shared fact");
        vault::setup_vault(PIN);
        ASSERT_EQ(vault::sync_now(client()).to_json(), Json({{"pushed", 1}}));
    }
    // Another device of the account pushes a memory holding "from the other device" (and no
    // "only here"), sealed with the same vault key.
    long long other_device_pushes() {
        brain::remember("from the other device");
        const auto theirs = vault::vault_files();
        brain::forget("from the other device");
        brain::remember("only here");
        const std::string key = *vault::stored_key();
        return sim_.vaults().push_from_other_device(
            {{"memory.bin", vault::seal(key, theirs[0].bytes)},
             {"settings.bin", vault::seal(key, R"({"name":"Other PC"})")}});
    }
};

TEST_F(VaultSync, WithoutKeyOrSignInNothingIsSent) {
    EXPECT_EQ(vault::sync_now(client()).to_json(),
              Json({{"skipped", "login and Recovery PIN needed"}}));
    vault::setup_vault(PIN);
    client().logout();
    EXPECT_EQ(vault::sync_now(client()).to_json(),
              Json({{"skipped", "login and Recovery PIN needed"}}));
    EXPECT_TRUE(sim_.requests("vault_begin").empty());
    EXPECT_THROW(vault::push(client(), {}), CloudError);
}

TEST_F(VaultSync, FirstPushStagesThreeFilesAndCommitsTheirDigests) {
    brain::CFG.set("tg_token", "123:secret-bot");
    brain::CFG.set("pin", "9999");
    first_push();
    const auto begin = sim_.requests("vault_begin");
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(core::get_int(*core::parse_json(begin[0].body), "base_version"), 0);
    std::vector<std::string> uploaded;
    for (const auto& r : sim_.requests("vault_upload"))
        uploaded.push_back(r.path.substr(r.path.rfind('/') + 1));
    EXPECT_EQ(uploaded, (std::vector<std::string>{"memory.bin", "settings.bin", "key.wrap"}));
    EXPECT_EQ(stored_version(), 1);
    EXPECT_EQ(sim_.vaults().version(), 1);

    // What the service holds is sealed, and key.wrap is the stored blob as it is.
    const std::string key = *vault::stored_key();
    const auto memory = sim_.vaults().file("memory.bin");
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->substr(0, 3), "TV1");
    const fs::path copy = data() / "copy.db";
    platform::write_atomic(copy, vault::unseal(key, *memory));
    EXPECT_EQ(facts_in(copy), std::vector<std::string>{"shared fact"});
    const std::string settings = vault::unseal(key, *sim_.vaults().file("settings.bin"));
    const Json parsed = *core::parse_json(settings);
    for (const char* secret : {"api_key", "pin", "tg_token", "tg_chat"})
        EXPECT_FALSE(parsed.contains(secret)) << secret;
    EXPECT_EQ(settings.find("secret-bot"), std::string::npos);
    EXPECT_EQ(core::base64_encode(*sim_.vaults().file("key.wrap")),
              vault::field("key_wrap").get<std::string>());
}

TEST_F(VaultSync, AnotherDevicesPushIsPulledReplacesTheDatabaseAfterABackupAndIsPushedAgain) {
    first_push();
    brain::CFG.set("name", "This PC's name");
    EXPECT_EQ(other_device_pushes(), 2);

    EXPECT_EQ(vault::sync_now(client()).to_json(), Json({{"pulled", 2}, {"pushed", 3}}));
    const auto now = brain::memories();
    EXPECT_TRUE(has(now, "from the other device"));
    EXPECT_FALSE(has(now, "only here"));
    EXPECT_EQ(stored_version(), 3);

    // The local memory is not lost: it is in the pull backup, which the log names.
    const auto saved = backups(brain::profile() / "vault");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(has(facts_in(saved[0]), "only here"));
    const auto pulls = tamvo_test::logged("vault_pull");
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0]["backup"], saved[0].string());

    // Version 3 is the cloud's memory with this PC's settings.
    const std::string key = *vault::stored_key();
    EXPECT_NE(vault::unseal(key, *sim_.vaults().file("settings.bin")).find("This PC's name"),
              std::string::npos);
    // A pulled settings.bin never changes this PC's settings.
    EXPECT_EQ(brain::CFG.str("name"), "This PC's name");

    // A second conflict gets a backup of its own, never over the first.
    other_device_pushes();
    EXPECT_EQ(vault::sync_now(client()).to_json(), Json({{"pulled", 4}, {"pushed", 5}}));
    EXPECT_EQ(backups(brain::profile() / "vault").size(), 2u);
}

TEST_F(VaultSync, ADamagedFileFailsThePullAndChangesNothing) {
    first_push();
    other_device_pushes();
    sim_.vaults().damage("memory.bin");
    const auto before = brain::memories();
    try {
        vault::sync_now(client());
        FAIL() << "a damaged file was accepted";
    } catch (const CloudError& e) {
        EXPECT_STREQ(e.what(), "memory.bin came damaged; nothing was changed on this PC.");
        EXPECT_EQ(e.status, 0);
    }
    EXPECT_EQ(brain::memories(), before);
    EXPECT_EQ(stored_version(), 1);
    EXPECT_TRUE(backups(brain::profile() / "vault").empty());
    EXPECT_TRUE(tamvo_test::logged("vault_pull").empty());
}

TEST_F(VaultSync, ServiceDownDuringPushCommitsNothing) {
    first_push();
    brain::remember("new since version 1");
    // Down at the start, during an upload, and at the commit.
    for (const char* endpoint : {"vault_begin", "vault_upload", "vault_commit"}) {
        sim_.queue(endpoint, {503, R"({"detail":"Service Unavailable"})"});
        try {
            vault::sync_now(client());
            ADD_FAILURE() << "a sync passed with " << endpoint << " down";
        } catch (const CloudError& e) {
            EXPECT_EQ(e.status, 503) << endpoint;
        }
        EXPECT_EQ(sim_.vaults().version(), 1) << endpoint;
        EXPECT_EQ(stored_version(), 1) << endpoint;
    }
    // The next turn simply pushes.
    EXPECT_EQ(vault::sync_now(client()).to_json(), Json({{"pushed", 2}}));
}

TEST_F(VaultSync, ModeSwitchIsRefusedAfterAPullAndConfirmedAfterACleanSync) {
    first_push();
    other_device_pushes();
    try {
        vault::change_mode(client(), "server");
        FAIL() << "switched over newer memory";
    } catch (const CloudError& e) {
        EXPECT_STREQ(e.what(),
                     "Another device saved newer memory. Merge and sync again before switching.");
        EXPECT_EQ(e.status, 409);
    }
    EXPECT_EQ(sim_.vaults().mode(), "local");
    EXPECT_TRUE(vault::field("mode").is_null());
    EXPECT_TRUE(sim_.requests("mode").empty());
    // The refused switch applied nothing, so the stored version did not move past it either.
    EXPECT_EQ(stored_version(), 1);

    vault::sync_now(client());
    EXPECT_EQ(vault::change_mode(client(), "server")["mode"], "server");
    EXPECT_EQ(vault::field("mode"), "server");
    EXPECT_EQ(sim_.vaults().mode(), "server");
}

TEST_F(VaultSync, RestoreOnANewPcBringsTheSameMemoriesBackOnlyWithTheRightPin) {
    try {
        vault::restore(client(), PIN);
        FAIL() << "restored from an empty vault";
    } catch (const CloudError& e) {
        EXPECT_STREQ(e.what(), "No saved memory in the cloud yet.");
    }
    first_push();
    brain::remember("ask about the wedding in May");
    vault::sync_now(client());
    const auto memories = brain::memories();

    // A second PC: an empty data folder, the same account.
    tamvo_test::TempDir second;
    setenv("TAMVO_DATA", (second.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (second.path() / "config").c_str(), 1);
    brain::init_core();
    tamvo_cloud::init_cloud();
    client().login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD);
    EXPECT_TRUE(brain::memories().empty());

    try {
        vault::restore(client(), "4711001");
        FAIL() << "a wrong PIN restored";
    } catch (const CloudError& e) {
        EXPECT_STREQ(e.what(), "Wrong Recovery PIN.");
    }
    EXPECT_FALSE(vault::stored_key());
    EXPECT_TRUE(vault::field("key_wrap").is_null());
    EXPECT_TRUE(brain::memories().empty());

    EXPECT_EQ(vault::restore(client(), PIN), 2);
    EXPECT_EQ(brain::memories(), memories);
    EXPECT_EQ(stored_version(), 2);
    // In step now: the next sync pushes without a conflict.
    EXPECT_EQ(vault::sync_now(client()).to_json(), Json({{"pushed", 3}}));
}

TEST_F(VaultSync, ALongWriteOnTheDatabaseIsWaitedForAndTheCopyIsWhole) {
    core::set_time_scale(0.1);
    brain::remember("before the write");
    core::Database other(brain::profile() / brain::DB_FILE);
    other.exec("BEGIN EXCLUSIVE; INSERT INTO memory(fact, at) VALUES('written meanwhile', 'x');");
    std::jthread writer([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT;");
    });
    const auto files = vault::vault_files();
    writer.join();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "memory.bin");
    EXPECT_EQ(files[1].name, "settings.bin");
    const fs::path copy = data() / "copy.db";
    platform::write_atomic(copy, files[0].bytes);
    EXPECT_EQ(facts_in(copy), (std::vector<std::string>{"before the write", "written meanwhile"}));
    // The temporary copy is gone.
    for (const auto& e : fs::directory_iterator(brain::profile() / "vault"))
        EXPECT_FALSE(e.path().extension() == ".db" &&
                     !e.path().filename().string().starts_with("memory_before_pull_"))
            << e.path();
}

TEST_F(VaultSync, ABackupThatCannotBeWrittenRefusesThePullAndReplacesNothing) {
    first_push();
    other_device_pushes();
    const auto before = brain::memories();
    // The vault folder cannot take a file: a plain file stands where it was.
    const fs::path cloud = brain::profile() / "vault", aside = brain::profile() / "vault-aside";
    fs::rename(cloud, aside);
    { std::ofstream(cloud) << "not a folder"; }
    EXPECT_ANY_THROW(vault::sync_now(client()));
    fs::remove(cloud);
    fs::rename(aside, cloud);
    EXPECT_EQ(brain::memories(), before);
    EXPECT_EQ(stored_version(), 1);
    EXPECT_TRUE(backups(cloud).empty());
    // Once the folder is back, the same conflict is resolved.
    EXPECT_EQ(vault::sync_now(client()).to_json(), Json({{"pulled", 2}, {"pushed", 3}}));
}

TEST_F(VaultSync, APulledDatabaseIsPutInPlaceWholeOrNotAtAll) {
    brain::remember("kept here");
    // Not a database (sealed and authenticated, but written by something else): nothing changes.
    EXPECT_THROW(vault::apply_remote({{"memory.bin", "plain text, no database"}}),
                 core::SqliteError);
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"kept here"});

    // A database from an older PC without some tables: in place, and the tables are there again.
    const fs::path old = data() / "old.db";
    {
        core::Database db(old);
        db.exec(
            "CREATE TABLE memory(id INTEGER PRIMARY KEY, fact TEXT, at TEXT);"
            "INSERT INTO memory(fact, at) VALUES('from an older PC', 'x');");
    }
    vault::apply_remote({{"settings.bin", "{}"}, {"memory.bin", *core::read_file(old)}});
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"from an older PC"});
    EXPECT_EQ(brain::add_note("still works"), "Note saved.");
    // Settings alone are never applied.
    vault::apply_remote({{"settings.bin", R"({"name":"Other"})"}});
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"from an older PC"});
    EXPECT_NE(brain::CFG.str("name"), "Other");
}

TEST_F(VaultSync, TwoSyncsAtOnceRunOneAfterTheOther) {
    first_push();
    brain::remember("changed");
    std::vector<Json> results(2);
    {
        std::jthread a([&] { results[0] = vault::sync_now(client()).to_json(); });
        std::jthread b([&] { results[1] = vault::sync_now(client()).to_json(); });
    }
    // Each pushed its own version from the one before: no 409, no pull, no commit raced.
    std::sort(results.begin(), results.end(), [](const Json& x, const Json& y) {
        return x.value("pushed", 0) < y.value("pushed", 0);
    });
    EXPECT_EQ(results[0], Json({{"pushed", 2}}));
    EXPECT_EQ(results[1], Json({{"pushed", 3}}));
    EXPECT_TRUE(sim_.requests("vault_manifest").empty());
    EXPECT_EQ(stored_version(), 3);
}

// ---- a crash while the live database is being replaced ----

constexpr const char* CRASH_DIR = "TAMVO_VAULT_CRASH_DIR";

std::string long_fact(int i) {
    return "pulled fact " + std::to_string(i) + " " + std::string(400, 'p');
}

// The child's side: replaces the database in CRASH_DIR with the pulled one there, and dies
// without any clean-up at the first step of the replacement.
TEST(VaultCrashChild, ReplaceAndDieHalfWay) {
    const char* dir = std::getenv(CRASH_DIR);
    if (!dir) GTEST_SKIP() << "runs only as the child of VaultCrash";
    setenv("TAMVO_DATA", dir, 1);
    brain::init_core();
    brain::open_store(fs::path(dir) / "dovrel.db");
    vault::set_fault_hook([](std::string_view point) {
        if (point != "replacing") return;
        std::cout << "replacing" << std::endl;
        std::raise(SIGKILL);
    });
    vault::apply_remote({{"memory.bin", *core::read_file(fs::path(dir) / "pulled.db")}});
    FAIL() << "the replacement finished without reaching its steps";
}

class VaultCrash : public tamvo_test::FreshWorld {};

TEST_F(VaultCrash, AKilledReplacementLeavesTheLiveDatabaseExactlyAsItWas) {
    const fs::path dir = dir_.path() / "crash";
    fs::create_directories(dir / "cloud");
    // The live store as the assistant makes it, then the world's own store back in place.
    brain::open_store(dir / "dovrel.db");
    brain::remember("the live fact");
    brain::open_store(brain::profile() / brain::DB_FILE);
    {
        core::Database pulled(dir / "pulled.db");
        pulled.exec("CREATE TABLE memory(id INTEGER PRIMARY KEY, fact TEXT, at TEXT); BEGIN;");
        // Many pages, so the replacement takes several steps.
        for (int i = 0; i < 2000; ++i)
            pulled.prepare("INSERT INTO memory(fact, at) VALUES(?, 'y')")
                .bind(1, long_fact(i))
                .run();
        pulled.exec("COMMIT;");
    }
    const std::string before = *core::read_file(dir / "dovrel.db");

    tamvo_test::Child child({"/proc/self/exe", "--gtest_filter=VaultCrashChild.*"},
                            {{CRASH_DIR, dir.string()}});
    child.wait_exit(60);
    ASSERT_NE(child.output().find("replacing"), std::string::npos) << child.output();
    // Killed half way: the live file was written into and its journal is left behind.
    ASSERT_TRUE(fs::exists(dir / "dovrel.db-journal")) << child.output();
    EXPECT_EQ(backups(dir / "profiles" / "local" / "vault").size(), 1u);

    // Opening it again rolls the half-done replacement back.
    EXPECT_EQ(facts_in(dir / "dovrel.db"), std::vector<std::string>{"the live fact"});
    {
        core::Database live(dir / "dovrel.db");
        auto st = live.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "ok");
    }
    EXPECT_EQ(*core::read_file(dir / "dovrel.db"), before);
}

}  // namespace
