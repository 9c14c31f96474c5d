// Test worlds: a temporary folder that is removed on every exit path, and a fresh assistant
// core (settings, memory store, events) living in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tamvo_test {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Sets TAMVO_DATA, LOCALAPPDATA and XDG_CONFIG_HOME to folders inside a fresh temporary folder
// and initialises the core against them.
class FreshWorld : public ::testing::Test {
  protected:
    void SetUp() override;
    fs::path data() const;
    TempDir dir_;
};

// The event log's records of one kind (every record for an empty kind), oldest first; a line
// that is not JSON is left out, so a torn line shows as a missing record.
std::vector<core::Json> logged(std::string_view kind = {});

// Every file and folder inside folder (links left out) that the user's group or other users may
// use at all, each as "path mode" with the mode in octal; empty when all of it is private.
std::vector<std::string> open_to_others(const fs::path& folder);

// Whether this Windows build runs under wine. Wine's TCP table names a socket's owner only while
// the owning process holds the socket's descriptor itself: a half-closed connection, one in the
// middle of a large send, or hundreds at once read as no one's, and each look costs tens of
// milliseconds or more. Cases that need this user's own connection in such a state to be known
// as his are judged on Linux (and on a real Windows), not under wine.
bool under_wine();

// Where the build puts its programs (set by CTest).
fs::path build_dir();

// A model's chat message with text only, and one that calls a tool with these arguments (JSON
// text), as scripted answers of the simulated AI service.
core::Json reply(const std::string& content);
core::Json calls(const std::string& name, const std::string& args,
                 const std::string& id = "call_1");

}  // namespace tamvo_test
