// Test worlds: a temporary folder that is removed on every exit path, and a fresh assistant
// core (settings, memory store, events) living in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// Sets TAMVO_DATA and LOCALAPPDATA to folders inside a fresh temporary folder and initialises
// the core against them.
class FreshWorld : public ::testing::Test {
  protected:
    void SetUp() override;
    fs::path data() const;
    TempDir dir_;
};

// Where the build puts its programs (set by CTest).
fs::path build_dir();
fs::path source_dir();

}  // namespace tamvo_test
