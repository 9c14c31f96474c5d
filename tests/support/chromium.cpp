#include "chromium.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "browser/browser.h"
#include "core/files.h"
#include "core/text.h"

namespace tamvo_test {

namespace fs = std::filesystem;

namespace {
constexpr const char* CHROMIUM = "/usr/bin/chromium";
}

Browser::Browser(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    std::ofstream(wrapper()) << "#!/bin/sh\necho $$ >> " + launches_file().string() + "\nexec " +
                                    CHROMIUM + " \"$@\"\n";
    fs::permissions(wrapper(), fs::perms::owner_all);
}

Browser::~Browser() {
    browser::close();
    stop();
}

void Browser::select() const {
    setenv("DOVREL_CHROME", wrapper().c_str(), 1);
    setenv("DOVREL_CHROME_PROFILE", profile().c_str(), 1);
    setenv("DOVREL_HEADLESS", "1", 1);
    browser::use_profile(profile());
}

std::vector<pid_t> Browser::launches() const {
    std::vector<pid_t> out;
    for (const std::string& line : core::split(core::read_file(launches_file()).value_or("")))
        out.push_back(std::stoi(line));
    return out;
}

void Browser::stop() {
    for (const pid_t pid : launches()) {
        const pid_t group = getpgid(pid);
        if (group > 0) kill(-group, SIGTERM);
        for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (group > 0) kill(-group, SIGKILL);
    }
    fs::remove(launches_file());
}

void close_tab(const std::string& id) {
    browser::command("Target.closeTarget", {{"targetId", id}});
    for (int i = 0; i < 500; ++i) {
        bool listed = false;
        for (const browser::TabRecord& t : browser::tabs()) listed = listed || t.id == id;
        if (!listed) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the tab " << id << " did not close";
}

}  // namespace tamvo_test
