// Debian's Chromium for tests that drive a real browser.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tamvo_test {

// A browser started through browser::ensure, by way of a script that notes its process id, so
// that the test can see its starts and end it (and every process it started) from outside.
class Browser {
  public:
    explicit Browser(const std::filesystem::path& dir);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Points the browser module at this browser (headless, its own profile); a browser running
    // on another profile is closed.
    void select() const;
    std::vector<pid_t> launches() const;
    // Ends every browser started through it from outside, as a crash or the user would, and
    // forgets them.
    void stop();
    std::filesystem::path profile() const { return dir_ / "profile"; }

  private:
    std::filesystem::path wrapper() const { return dir_ / "chrome.sh"; }
    std::filesystem::path launches_file() const { return dir_ / "launches"; }
    std::filesystem::path dir_;
};

// Closes a tab the way the user does, and waits until the browser no longer lists it.
void close_tab(const std::string& id);

}  // namespace tamvo_test
