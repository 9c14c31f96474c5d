// The real program owns its browser: started on the first page tool, it ends with Tamvo,
// whether Tamvo is asked to stop or is killed outright.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "child.h"
#include "core/files.h"
#include "core/json.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;
using tamvo_test::Child;

// Processes still running whose command line names the folder (a browser on that profile).
std::vector<std::string> running_with(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = core::read_file(entry.path() / "stat").value_or("");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") continue;
        const std::string cmdline = core::read_file(entry.path() / "cmdline").value_or("");
        if (cmdline.find(folder.string()) != std::string::npos) out.push_back(pid);
    }
    return out;
}

class OwnedBrowser : public ::testing::TestWithParam<int> {
  protected:
    tamvo_test::TempDir dir_;
};

TEST_P(OwnedBrowser, EndsWithTamvo) {
    const int port = tamvo_test::free_port();
    const fs::path data = dir_.path() / "data";
    Child tamvo({TAMVO_EXE}, {{"LOCALAPPDATA", (dir_.path() / "local").string()},
                              {"TAMVO_DATA", data.string()},
                              {"HOME", dir_.path().string()},
                              {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                              {"DOVREL_PORT", std::to_string(port)},
                              {"DOVREL_NO_BROWSER", "1"},
                              {"DOVREL_NO_TUNNEL", "1"},
                              {"DOVREL_CHROME", "/usr/bin/chromium"},
                              {"DOVREL_HEADLESS", "1"}});
    ASSERT_TRUE(tamvo.wait_for_output("online at", 10)) << tamvo.output();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    const auto opened =
        client.Post("/api/rt/tool", R"({"name": "browse", "arguments": {"url": "about:blank"}})",
                    "application/json");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 200) << opened->body;
    // The browser's profile is inside the data folder (the signed-in profile's).
    ASSERT_FALSE(running_with(data).empty()) << opened->body;

    tamvo.signal(GetParam());
    tamvo.wait_exit(10);
    std::vector<std::string> left = running_with(data);
    for (int i = 0; i < 500 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = running_with(data);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " browser processes outlived Tamvo";
}

INSTANTIATE_TEST_SUITE_P(StopAndKill, OwnedBrowser, ::testing::Values(SIGTERM, SIGKILL));

}  // namespace
