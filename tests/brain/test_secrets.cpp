// The secrets in the settings: a salted slow hash for the PIN, the Telegram token sealed for
// this user, and what an older copy's config.json (PIN and token in the clear) becomes.
#include <gtest/gtest.h>

#include <fstream>

#include "brain/config.h"
#include "core/files.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;
using brain::CFG;
using core::Json;

constexpr std::string_view TOKEN = "123456789:AAolderCopyToken_in-the-clear-1";

class Secrets : public tamvo_test::FreshWorld {
  protected:
    void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string config_file() { return core::read_file(brain::CFG_PATH).value_or(""); }
};

TEST_F(Secrets, AnOlderCopysPlainPinAndTokenKeepWorkingAndAreSavedProtected) {
    for (const Json& pin : {Json("4321"), Json(4321)}) {
        SCOPED_TRACE(pin.dump());
        write(data() / "config.json",
              Json{{"name", "Ravi"}, {"pin", pin}, {"tg_token", TOKEN}, {"tg_chat", 77}}.dump());
        brain::init_core();
        EXPECT_TRUE(brain::pin_matches("4321"));
        EXPECT_FALSE(brain::pin_matches("1234"));
        EXPECT_FALSE(brain::pin_matches(""));
        EXPECT_EQ(CFG.str("tg_token"), TOKEN);
        EXPECT_EQ(CFG.get("tg_chat"), Json(77));
        // Saved at once: neither the digits nor the token are readable any more.
        const std::string text = config_file();
        EXPECT_EQ(text.find("4321"), std::string::npos) << text;
        EXPECT_EQ(text.find(TOKEN), std::string::npos) << text;
        EXPECT_NE(text.find("Ravi"), std::string::npos);
        brain::init_core();
        EXPECT_TRUE(brain::pin_matches("4321"));
        EXPECT_EQ(CFG.str("tg_token"), TOKEN);
    }
}

TEST_F(Secrets, AHashIsSaltedAndOnlyItsOwnDigitsMatch) {
    const std::string a = brain::hash_pin("2468");
    EXPECT_NE(a, brain::hash_pin("2468"));
    CFG.set("pin", a);
    EXPECT_TRUE(brain::pin_matches("2468"));
    for (const char* wrong : {"24680", "246", "8642", " 2468", ""})
        EXPECT_FALSE(brain::pin_matches(wrong)) << wrong;
    // A hand-edited hash with costs out of bounds never opens (and costs nothing).
    for (const char* bad : {"scrypt$30$8$1$AAAA$AAAA", "scrypt$x$8$1$AAAA$AAAA", "scrypt$15$8$1"}) {
        CFG.set("pin", bad);
        EXPECT_FALSE(brain::pin_matches("2468")) << bad;
    }
}

TEST_F(Secrets, ACorruptSealedTokenReadsAsNoTokenWithALogLine) {
    CFG.set("tg_token", std::string(TOKEN));
    brain::save_cfg();
    const fs::path sealed = data() / std::string(brain::TG_TOKEN_FILE);
    ASSERT_TRUE(fs::exists(sealed));
    write(sealed, "not sealed at all");
    testing::internal::CaptureStderr();
    brain::init_core();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CFG.str("tg_token"), "");
    EXPECT_NE(err.find("Telegram bot token could not be opened"), std::string::npos) << err;
    // Saving other settings leaves the file for a new token to replace.
    CFG.set("name", "Ravi");
    brain::save_cfg();
    EXPECT_TRUE(fs::exists(sealed));
    CFG.set("tg_token", std::string(TOKEN));
    brain::save_cfg();
    EXPECT_EQ(brain::load_cfg()["tg_token"], TOKEN);
    // Taking the token out removes its sealed file.
    CFG.set("tg_token", "");
    brain::save_cfg();
    EXPECT_FALSE(fs::exists(sealed));
    EXPECT_EQ(brain::load_cfg()["tg_token"], "");
}

}  // namespace
