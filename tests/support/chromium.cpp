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
#include "core/http.h"
#include "core/text.h"

namespace tamvo_test {

namespace fs = std::filesystem;

namespace {
constexpr const char* CHROMIUM = "/usr/bin/chromium";
}

Browser::Browser(const fs::path& dir, int port) : dir_(dir), port_(port) {
    fs::create_directories(dir);
    std::ofstream(wrapper()) << "#!/bin/sh\necho $$ >> " + launches_file().string() + "\nexec " +
                                    CHROMIUM + " \"$@\"\n";
    fs::permissions(wrapper(), fs::perms::owner_all);
}

Browser::~Browser() {
    stop();
}

void Browser::select() const {
    setenv("DOVREL_CHROME", wrapper().c_str(), 1);
    setenv("DOVREL_CHROME_PROFILE", (dir_ / "profile").c_str(), 1);
    setenv("DOVREL_CDP_PORT", std::to_string(port_).c_str(), 1);
    setenv("DOVREL_HEADLESS", "1", 1);
    browser::init();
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
    core::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(browser::cdp_port()) + "/json/close/" + id;
    core::fetch(request);
    for (int i = 0; i < 500; ++i) {
        bool listed = false;
        for (const browser::TabRecord& t : browser::tabs()) listed = listed || t.id == id;
        if (!listed) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the tab " << id << " did not close";
}

}  // namespace tamvo_test
