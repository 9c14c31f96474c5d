// Debian's Chromium for tests that drive a real browser.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tamvo_test {

// A browser started through browser::ensure, by way of a script that notes its process id, so
// that the test can end it (and every process it started) by that id.
class Browser {
  public:
    Browser(const std::filesystem::path& dir, int port);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Points the browser module at this browser (headless, its own profile and port).
    void select() const;
    std::vector<pid_t> launches() const;
    // Ends every browser started through it, and forgets them.
    void stop();
    int port() const { return port_; }

  private:
    std::filesystem::path wrapper() const { return dir_ / "chrome.sh"; }
    std::filesystem::path launches_file() const { return dir_ / "launches"; }
    std::filesystem::path dir_;
    int port_;
};

// Closes a tab the way the user does, and waits until the browser no longer lists it.
void close_tab(const std::string& id);

}  // namespace tamvo_test
