/*
 * Exercises the settings record through a real file: text is put in config.json, loaded into the
 * shared CFG, changed there, saved and read back as JSON. Other tests change environment variables
 * and call init_core, which works out the data folder, the mock flag and the service address
 * again. CFG and those values are global to the process, so a test has to load or initialise
 * before it checks them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "core/files.h"
#include "world.h"

namespace {

using brain::CFG;
using core::Json;

class Settings : public tamvo_test::FreshWorld {
  protected:
    void write_config(const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before load_cfg reads it. Binary mode keeps the bytes exactly as given.
        std::ofstream(data() / "config.json", std::ios::binary) << text;
        brain::CFG.replace(brain::load_cfg());
    }
    // Needs an existing file, so call it after a save: the result of read_file is dereferenced
    // without a check.
    Json saved() { return Json::parse(*core::read_file(data() / "config.json")); }
};

TEST_F(Settings, FirstSaveWritesEveryDefaultInOrderWithBlankKey) {
    brain::save_cfg();
    const Json file = saved();
    std::vector<std::string> keys;
    for (const auto& [k, v] : file.items()) keys.push_back(k);
    std::vector<std::string> expected;
    for (const auto& [k, v] : brain::DEFAULT_CFG().items()) expected.push_back(k);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(keys.front(), "api_key");
    EXPECT_EQ(keys.back(), "rt_price");
    EXPECT_EQ(file["api_key"], "");
    EXPECT_EQ(file["rt_price"]["audio_out"], 20.0);
}

TEST_F(Settings, FileFormatIsOneSpaceIndentAndEscapedNonAscii) {
    CFG.set("name", "R\u00e4m \u0930\u093e\u092e");
    brain::save_cfg();
    const std::string text = *core::read_file(data() / "config.json");
    EXPECT_NE(text.find("\n \"api_key\": \"\",\n"), std::string::npos) << text;
    // The doubled backslashes search for the six ASCII characters of each escape, not for the
    // letters themselves.
    EXPECT_NE(text.find("R\\u00e4m \\u0930\\u093e\\u092e"), std::string::npos);
}

TEST_F(Settings, StoredKeyIsLoadedButNeverUsedAndGoneAfterSave) {
    write_config(R"({"api_key": "sk-secret", "name": "Ravi"})");
    brain::init_core();
    EXPECT_EQ(CFG.str("api_key"), "");
    EXPECT_FALSE(brain::has_ai_key());
    EXPECT_EQ(CFG.str("name"), "Ravi");
    // The key in effect lives in memory only: saving writes the field empty, and the record
    // that still holds a key is saved blank too.
    brain::set_ai_key("in-memory-token");
    // The key in use and the api_key field are separate: blanking the field on save must not clear
    // the key set by set_ai_key.
    CFG.set("api_key", "a-stray-key");
    brain::save_cfg();
    EXPECT_EQ(saved()["api_key"], "");
    EXPECT_TRUE(brain::has_ai_key());
}

TEST_F(Settings, OverlayIsShallowAndKeepsForeignKeys) {
    write_config(R"({"city": "Pune", "rt_price": {"text_in": 1.5}, "owner": "Ravi"})");
    EXPECT_EQ(CFG.str("city"), "Pune");
    EXPECT_EQ(CFG.str("model"), "gpt-5.6-luna");
    // A stored object replaces the default one whole. With just text_in in the file, the other
    // prices are not filled in, while a missing top-level field such as model is.
    EXPECT_EQ(CFG.get("rt_price"), Json::parse(R"({"text_in": 1.5})"));
    brain::save_cfg();
    const Json file = saved();
    EXPECT_EQ(file["owner"], "Ravi");
    EXPECT_EQ(file["rt_price"].size(), 1u);
}

TEST_F(Settings, BrokenFilesGiveDefaultsAndAreReplacedWholeOnSave) {
    // Empty text, a cut-off object, valid JSON that is not an object, and bytes that are not
    // UTF-8.
    const std::vector<std::string> broken = {
        "", "{\"name\": \"Ravi\"", "[1, 2]", "\"text\"", "null", std::string("\xff\xfe{", 3)};
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        write_config(text);
        EXPECT_EQ(CFG.snapshot(), brain::DEFAULT_CFG());
        brain::save_cfg();
        EXPECT_EQ(saved(), brain::DEFAULT_CFG());
    }
}

TEST_F(Settings, FailedSaveThrowsAndLeavesNothingHalfWritten) {
    // A target that cannot be replaced: the save fails loudly, and no temporary file is left.
    std::filesystem::create_directory(data() / "config.json");
    // A file inside keeps the directory from being replaced by a rename, and shows afterwards that
    // the failed save deleted nothing.
    std::ofstream(data() / "config.json" / "keep") << "x";
    EXPECT_THROW(brain::save_cfg(), std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(data() / "config.json" / "keep"));
    for (const auto& e : std::filesystem::directory_iterator(data()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(Settings, FoldersFollowTheEnvironment) {
    EXPECT_EQ(brain::DATA, data());
    // Signed out: the "local" profile, with its own memory store.
    EXPECT_EQ(brain::profile(), data() / "profiles" / "local");
    EXPECT_TRUE(std::filesystem::is_regular_file(brain::profile() / "dovrel.db"));
    EXPECT_FALSE(std::filesystem::exists(data() / "dovrel.db"));

    // The folder is looked up in steps: TAMVO_DATA, then LOCALAPPDATA, then BASE. Each variable
    // removed here exposes the next step once init_core runs.
    unsetenv("TAMVO_DATA");
    brain::init_core();
    EXPECT_EQ(brain::DATA, dir_.path() / "local" / "Tamvo" / "data");

    unsetenv("LOCALAPPDATA");
    brain::init_core();
    EXPECT_EQ(brain::DATA, brain::BASE / "data");
    // Back on the world's own store first: Windows does not delete a file that is open.
    brain::open_store(data() / "profiles" / "local" / "dovrel.db");
    std::filesystem::remove_all(brain::BASE / "data");
}

TEST_F(Settings, MockAndAiBaseComeFromTheEnvironment) {
    setenv("DOVREL_MOCK", "1", 1);
    setenv("DOVREL_OPENAI_BASE", "http://127.0.0.1:9/", 1);
    brain::init_core();
    EXPECT_TRUE(brain::MOCK);
    // The trailing slash is dropped from the configured address.
    EXPECT_EQ(brain::OPENAI_BASE, "http://127.0.0.1:9");
    EXPECT_EQ(brain::ai_base(), brain::OPENAI_BASE);
    // Environment variables outlive the test, so a later init_core would otherwise still see them.
    unsetenv("DOVREL_MOCK");
    unsetenv("DOVREL_OPENAI_BASE");
}

}  // namespace
