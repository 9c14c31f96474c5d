// The phone tunnel: only quick-tunnel addresses on the configured domain are taken, the
// stand-in tool is kept running across deaths, and a missing tool is fetched only where that is
// allowed, once at a time, with nothing left of a cut download.
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "brain/config.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "sim_world.h"
#include "wait.h"

namespace tamvo_test {
namespace {

using tunnel::TUNNEL;

// Each row pairs a line of tool output with the address it must yield, or "" for none. An accepted
// address is https with one lower-case label before the domain, and the match must end where the
// host ends: the closing full stop in "x.trycloudflare.com." is dropped, while a host that goes on
// after the domain yields nothing.
TEST(TunnelAddress, OnlyAQuickTunnelAddressOnTheDomainIsTaken) {
    unsetenv("TAMVO_TUNNEL_DOMAIN");
    const struct {
        const char* line;
        const char* url;
    } cases[] = {
        {"INF |  https://amber-river-1234.trycloudflare.com  |",
         "https://amber-river-1234.trycloudflare.com"},
        {"https://x.trycloudflare.com/", "https://x.trycloudflare.com"},
        {"visit https://x.trycloudflare.com.", "https://x.trycloudflare.com"},
        {"https://x.trycloudflare.com.attacker.example", ""},
        {"https://x.trycloudflare.community", ""},
        {"https://a.b.trycloudflare.com", ""},
        {"https://UPPER.trycloudflare.com", ""},
        {"http://x.trycloudflare.com", ""},
        {"https://x.trycloudflareXcom", ""},
        {"https://evil.example.com", ""},
        {"INF Requesting new quick Tunnel on trycloudflare.com...", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tunnel::tunnel_address(c.line), c.url) << c.line;
    // The domain changes after earlier calls in the same process, so tunnel_address has to read
    // the variable on each call and not keep a first value.
    setenv("TAMVO_TUNNEL_DOMAIN", "tunnel.test", 1);
    EXPECT_EQ(tunnel::tunnel_address("https://a-1.tunnel.test"), "https://a-1.tunnel.test");
    EXPECT_EQ(tunnel::tunnel_address("https://a-1.trycloudflare.com"), "");
    EXPECT_EQ(tunnel::tunnel_address("https://a-1.tunnelxtest"), "") << "the dot is no wildcard";
    unsetenv("TAMVO_TUNNEL_DOMAIN");
}

class TunnelTest : public SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        tunnel::init_tunnel();
        core::set_time_scale(0.01);
        die_ = dir_.path() / "die";
        starts_ = dir_.path() / "starts";
        setenv("STANDIN_DIE", die_.c_str(), 1);
        setenv("STANDIN_LOG", starts_.c_str(), 1);
        unsetenv("STANDIN_EXIT_AT_ONCE");
    }
    void with_standin() { setenv("PATH", (build_dir() / "sim" / "standin").c_str(), 1); }
    void without_tool() { setenv("PATH", (dir_.path() / "nothing").c_str(), 1); }
    void kill_standin() { std::ofstream(die_) << "die"; }
    size_t starts() {
        const auto text = core::read_file(starts_);
        return text ? core::split(*text, "\n").size() - 1 : 0;
    }
    fs::path die_, starts_;
};

TEST_F(TunnelTest, TheStandInGoesStartingThenOnAndIsRestartedAfterItDies) {
    with_standin();
    ASSERT_TRUE(tunnel::find_cloudflared());
    core::set_time_scale(0.05);  // 10 s become half a second
    tunnel::start_tunnel(7790);
    // Read without waiting, so start_tunnel must have set the status by the time it returns.
    EXPECT_EQ(TUNNEL.get().status, "starting");
    ASSERT_TRUE(eventually([] { return TUNNEL.get().status == "on"; }));
    const std::string first = TUNNEL.get().url;
    // An address that passes through tunnel_address unchanged is a whole, valid one. An empty
    // string would pass that comparison too, hence the second condition.
    EXPECT_TRUE(tunnel::tunnel_address(first) == first && !first.empty()) << first;

    kill_standin();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([] { return TUNNEL.get().status == "restarting"; }, 1));
    EXPECT_EQ(TUNNEL.get().url, "");
    ASSERT_TRUE(eventually([] { return TUNNEL.get().status == "on"; }));
    EXPECT_GE(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(400))
        << "the restart waits its 10 (scaled) seconds";
    // The address belongs to one run of the tool, so the one from before the death must not come
    // back with the new "on".
    EXPECT_NE(TUNNEL.get().url, first);
    EXPECT_EQ(starts(), 2u);
    EXPECT_TRUE(sim_.requests("tunnel_release").empty()) << "a tool on the path is never fetched";
}

TEST_F(TunnelTest, AToolThatExitsAtOnceIsRestartedWithoutABusyLoop) {
    with_standin();
    setenv("STANDIN_EXIT_AT_ONCE", "1", 1);
    const auto began = std::chrono::steady_clock::now();
    tunnel::start_tunnel(7790);
    tunnel::start_tunnel(7790);  // one loop however often it is asked
    ASSERT_TRUE(eventually([&] { return starts() >= 2; })) << "restarted";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before the elapsed time is measured, so each start counted here falls within that
    // time. After 0.5 s, for example, the bound is 2 + 5 = 7 starts.
    const size_t seen = starts();
    // 10 s scaled to 0.1 s between starts: at most one start per pause (a slow machine starts
    // fewer), never hundreds.
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LE(seen, 2 + static_cast<size_t>(took / 0.1)) << took << " s";
    EXPECT_NE(TUNNEL.get().status, "on");
}

TEST_F(TunnelTest, WithoutTheToolAndNoFetchingTheStatusIsMissing) {
    without_tool();
    tunnel::allow_fetch(false);  // the Windows build fetches by default
    tunnel::start_tunnel(7790);
    EXPECT_EQ(TUNNEL.get().status, "missing");
    // With fetching allowed this call would go to "installing", as the next test shows; here it
    // must change nothing and send no request.
    tunnel::setup_tunnel(7790);
    EXPECT_EQ(TUNNEL.get().status, "missing");
    EXPECT_TRUE(sim_.requests("tunnel_release").empty());
}

TEST_F(TunnelTest, ACutDownloadEndsMissingWithNoFileLeftAndTwoCallsFetchOnce) {
    without_tool();
    tunnel::allow_fetch(true);
    // The reply is a 200 with 3,000,000 bytes and still has to count as incomplete, so a good HTTP
    // status alone does not make a finished download.
    sim_.queue("tunnel_release",
               {200, std::string(3'000'000, 'M'), "application/octet-stream", 0.2});
    testing::internal::CaptureStdout();
    tunnel::setup_tunnel(7790);
    EXPECT_EQ(TUNNEL.get().status, "installing");
    tunnel::setup_tunnel(7790);
    ASSERT_TRUE(eventually([] { return TUNNEL.get().status == "missing"; }));
    // The output is collected as soon as the status reads "missing", so the failure message has to
    // be printed before that status is set.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Tamvo] phone link setup failed: download incomplete"), std::string::npos)
        << out;
    EXPECT_EQ(sim_.requests("tunnel_release").size(), 1u);
    EXPECT_EQ(sim_.requests("tunnel_release")[0].header("User-Agent"), "Tamvo");
    EXPECT_FALSE(fs::exists(brain::DATA / "cloudflared.exe"));
    EXPECT_FALSE(fs::exists(brain::DATA / "cloudflared.exe.part"));
}

}  // namespace
}  // namespace tamvo_test
