// Profile folders named by an account's id from the account service (outside input), and the
// switch of the memory store between profiles.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "brain/config.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "core/files.h"
#include "core/text.h"
#include "world.h"

namespace {

using core::Json;

TEST(ProfileName, PlainIdsNameTheirFolderAnythingElseADigest) {
    struct Case {
        Json id;
        std::optional<std::string> plain;  // the folder name when the id is used as it is
    };
    const std::vector<Case> cases = {
        {42, "42"},
        {Json(18446744073709551615ull), "18446744073709551615"},
        {"u-7f3a_b", "u-7f3a_b"},
        {std::string(64, 'a'), std::string(64, 'a')},
    };
    for (const Case& c : cases) EXPECT_EQ(brain::profile_name(c.id), c.plain) << c.id.dump();

    // Nothing to go by: no folder at all.
    for (const Json& none :
         {Json(), Json(""), Json(true), Json(1.5), Json::object(), Json::array({1})})
        EXPECT_EQ(brain::profile_name(none), std::nullopt) << none.dump();

    // Path characters, dots, the signed-out name, Windows' device names, capitals (Windows
    // ignores case), control characters and long ids all become "h." and a digest.
    const std::vector<std::string> hostile = {"..",
                                              ".",
                                              "../../x",
                                              "a/b",
                                              "a\\b",
                                              "C:",
                                              "local",
                                              "con",
                                              "NUL",
                                              "lpt1",
                                              "Abc",
                                              "abc.",
                                              " abc",
                                              "a\nb",
                                              std::string(65, 'a'),
                                              "\u0905\u0928\u093f\u0924\u093e",
                                              std::string("a\0b", 3)};
    std::set<std::string> names;
    for (const std::string& id : hostile) {
        const auto name = brain::profile_name(id);
        ASSERT_TRUE(name) << id;
        EXPECT_TRUE(name->starts_with("h.")) << id;
        EXPECT_EQ(name->size(), 42u) << id;
        EXPECT_EQ(name->find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
        names.insert(*name);
    }
    // Each id its own folder; "Abc" and "abc" too.
    EXPECT_EQ(names.size(), hostile.size());
    EXPECT_NE(brain::profile_name("Abc"), brain::profile_name("abc"));
    // The same id always names the same folder.
    EXPECT_EQ(brain::profile_name("../../x"), brain::profile_name("../../x"));
}

class Profile : public tamvo_test::FreshWorld {};

TEST_F(Profile, EachProfileHasItsOwnStoreAndComesBackAsItWas) {
    EXPECT_EQ(brain::profile_name(), "local");
    brain::remember("signed out");
    brain::use_profile("7");
    EXPECT_EQ(brain::profile(), data() / "profiles" / "7");
    EXPECT_TRUE(brain::memories().empty());
    brain::remember("seven's");
    brain::use_profile("local");
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"signed out"});
    brain::use_profile("7");
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"seven's"});
}

TEST_F(Profile, WorkBoundBeforeASwitchReachesNoStoreAfterIt) {
    std::vector<std::string> seen;
    brain::on_profile_change(
        [&](const std::filesystem::path& folder) { seen.push_back(core::utf8_of_path(folder)); });
    {
        const brain::ProfileWork work;
        brain::remember("before");
        brain::use_profile("8");
        EXPECT_TRUE(brain::stale_work());
        EXPECT_THROW(brain::remember("after"), brain::ProfileChanged);
        EXPECT_THROW(brain::list_notes(), brain::ProfileChanged);
        // Its usage is counted nowhere, and nothing fails for it.
        brain::add_tts_chars(900);
        EXPECT_EQ(brain::work_profile(), data() / "profiles" / "local");
        {
            const brain::ProfileWork nested;  // keeps the outer binding
            EXPECT_TRUE(brain::stale_work());
        }
    }
    EXPECT_FALSE(brain::stale_work());
    EXPECT_TRUE(brain::memories().empty());
    EXPECT_EQ(seen, std::vector<std::string>{core::utf8_of_path(data() / "profiles" / "8")});
    brain::use_profile("local");
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"before"});
    EXPECT_EQ(brain::cost()["usd"], 0);
}

TEST_F(Profile, AStoreThatCannotOpenLeavesTheProfileInUse) {
    brain::remember("kept");
    std::filesystem::create_directories(data() / "profiles" / "9" / "dovrel.db");
    EXPECT_ANY_THROW(brain::use_profile("9"));
    EXPECT_EQ(brain::profile_name(), "local");
    EXPECT_EQ(brain::memories(), std::vector<std::string>{"kept"});
}

}  // namespace
