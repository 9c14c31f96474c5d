// The real program, started as a user starts it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "child.h"
#include "core/files.h"
#include "core/hosts.h"
#include "core/http.h"
#include "core/json.h"
#include "sim/sim.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;
using tamvo_test::Child;

class Start : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = tamvo_test::free_port();
        // A stand-in browser that notes every address it is asked to open.
        browser_ = dir_.path() / "browser.sh";
        std::ofstream(browser_) << "#!/bin/sh\necho \"$1\" >> '" << opened_file().string() << "'\n";
        fs::permissions(browser_, fs::perms::owner_all);
    }
    std::map<std::string, std::string> env() const {
        return {{"LOCALAPPDATA", (dir_.path() / "local").string()},
                {"TAMVO_DATA", ""},
                {"HOME", dir_.path().string()},
                {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                {"DOVREL_PORT", std::to_string(port_)},
                {"DOVREL_NO_BROWSER", "1"},
                {"BROWSER", browser_.string()}};
    }
    fs::path opened_file() const { return dir_.path() / "opened.txt"; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    fs::path data() const { return dir_.path() / "local" / "Tamvo" / "data"; }

    tamvo_test::TempDir dir_;
    fs::path browser_;
    int port_ = 0;
};

TEST_F(Start, ServesOnTheLoopbackPortAndPrintsTheBanner) {
    Child tamvo({TAMVO_EXE}, env());
    ASSERT_TRUE(tamvo.wait_for_output("online at", 10)) << tamvo.output();
    EXPECT_NE(tamvo.output().find("[Tamvo] v0.5.4 online at " + address() +
                                  "  (close this window to shut Tamvo down)\n"),
              std::string::npos)
        << tamvo.output();
    httplib::Client client("127.0.0.1", port_);
    const auto state = client.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(state->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(state->get_header_value("Server"), "Tamvo/1.0");
    EXPECT_EQ(core::parse_json(state->body).value_or(core::Json())["version"], "0.5.4");
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("T.A.M.V.O"), std::string::npos);
    // Folders are made under the data root; nothing opened a browser.
    EXPECT_TRUE(fs::is_directory(data()));
    // Signed out: the memory store is the "local" profile's.
    EXPECT_TRUE(fs::exists(data() / "profiles" / "local" / "dovrel.db"));
    EXPECT_FALSE(fs::exists(data() / "dovrel.db"));
    EXPECT_FALSE(fs::exists(opened_file()));

    // A browser that resolves localhost to ::1 first finds this HUD there too, local as on
    // 127.0.0.1.
    core::HttpRequest over_ipv6;
    over_ipv6.url = "http://[::1]:" + std::to_string(port_) + "/api/state";
    const core::HttpResponse v6 = core::fetch(over_ipv6);
    EXPECT_EQ(v6.status, 200) << v6.body;
    EXPECT_EQ(core::parse_json(v6.body).value_or(core::Json())["local"], true) << v6.body;
}

TEST_F(Start, SecondStartOpensTheRunningHudAndExits) {
    Child first({TAMVO_EXE}, env());
    ASSERT_TRUE(first.wait_for_output("online at", 10)) << first.output();
    Child second({TAMVO_EXE}, env());
    EXPECT_EQ(second.wait_exit(10), 0) << second.output();
    EXPECT_EQ(second.output().find("online at"), std::string::npos) << second.output();
    for (int i = 0; i < 100 && !fs::exists(opened_file()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(core::read_file(opened_file()).value_or(""), address() + "\n");
}

TEST_F(Start, SecondStartWhoseBrowserCannotStartEndsWithTheError) {
    Child first({TAMVO_EXE}, env());
    ASSERT_TRUE(first.wait_for_output("online at", 10));
    auto no_browser = env();
    no_browser["BROWSER"] = "";
    no_browser["PATH"] = dir_.path().string();  // no xdg-open to be found
    auto missing_browser = env();
    missing_browser["BROWSER"] = (dir_.path() / "no-such-browser").string();
    for (const auto& second_env : {no_browser, missing_browser}) {
        Child second({TAMVO_EXE}, second_env);
        EXPECT_EQ(second.wait_exit(10), 1) << second.output();
        EXPECT_NE(second.output().find("[Tamvo] Tamvo is already running at " + address() +
                                       ", but the HUD could not be opened: "),
                  std::string::npos)
            << second.output();
    }
}

// Started without standard output, standard error or both (as from a desktop shortcut): what
// either stream says lands in tamvo.log, the banner of the copy that serves and the error of a
// second start that cannot open the HUD.
class ClosedStreams : public Start, public ::testing::WithParamInterface<const char*> {
  protected:
    std::vector<std::string> closed_argv() const {
        return {"/bin/sh", "-c", std::string("exec \"$0\" ") + GetParam(), TAMVO_EXE};
    }
    fs::path log() const { return dir_.path() / "local" / "Tamvo" / "tamvo.log"; }
    bool log_holds(const std::string& text) const {
        for (int i = 0; i < 500; ++i) {
            if (core::read_file(log()).value_or("").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_P(ClosedStreams, BothGoToTheLog) {
    Child first(closed_argv(), env());
    EXPECT_TRUE(log_holds("[Tamvo] v0.5.4 online at " + address() + "  (close this window"))
        << core::read_file(log()).value_or("(no log)") << first.output();
    auto broken_browser = env();
    broken_browser["BROWSER"] = (dir_.path() / "no-such-browser").string();
    Child second(closed_argv(), broken_browser);
    EXPECT_EQ(second.wait_exit(10), 1);
    EXPECT_TRUE(log_holds("[Tamvo] Tamvo is already running at " + address() +
                          ", but the HUD could not be opened: "))
        << core::read_file(log()).value_or("(no log)") << second.output();
    // Nothing of it went to the stream that was left open.
    EXPECT_EQ(second.output(), "");
    EXPECT_FALSE(first.wait_for_output("[Tamvo]", 0.2)) << first.output();
}

std::string closed_name(const ::testing::TestParamInfo<const char*>& info) {
    const char* names[] = {"Output", "Error", "Both"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Start, ClosedStreams, ::testing::Values(">&-", "2>&-", ">&- 2>&-"),
                         closed_name);

// A data root and a shared folder left open to every user of the PC (as earlier versions
// left them) are closed at start, without reaching through links to anything outside them;
// what the program makes afterwards is private from the start.
TEST_F(Start, AnOpenDataRootIsMadePrivate) {
    using fs::perms;
    const fs::path root = dir_.path() / "local" / "Tamvo";
    const fs::path shared = dir_.path() / "local" / "TamvoShared";
    const fs::path outside = dir_.path() / "outside";
    const auto make = [](const fs::path& file, perms mode) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
        fs::permissions(file, mode);
    };
    const perms open_file =
        perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;  // 0644
    const perms open_program = perms::owner_all | perms::group_read | perms::group_exec |
                               perms::others_read | perms::others_exec;  // 0755
    make(root / "data" / "config.json", open_file);
    make(root / "data" / "cloud" / "family" / "101" / "card.json", open_file);
    make(root / "data" / "updates" / "helper", open_program);
    make(root / "tamvo.log", perms::all);
    make(shared / "mic.json", open_file);
    make(outside / "folder" / "theirs.txt", open_file);
    make(outside / "file.txt", open_file);
    for (const fs::path& folder : {root, root / "data", root / "data" / "cloud", shared,
                                   root / "data" / "cloud" / "family" / "101"})
        fs::permissions(folder, perms::all);
    fs::create_symlink(outside / "file.txt", root / "data" / "link.txt");
    fs::create_directory_symlink(outside / "folder", root / "data" / "linked folder");
    const perms outside_folder = fs::status(outside / "folder").permissions();
    ASSERT_FALSE(tamvo_test::open_to_others(root).empty());

    Child tamvo({TAMVO_EXE}, env());
    ASSERT_TRUE(tamvo.wait_for_output("online at", 10)) << tamvo.output();
    EXPECT_TRUE(fs::exists(data() / "profiles" / "local" / "dovrel.db"));
    EXPECT_EQ(tamvo_test::open_to_others(root), std::vector<std::string>{});
    EXPECT_EQ(tamvo_test::open_to_others(shared), std::vector<std::string>{});
    EXPECT_EQ(fs::status(root).permissions(), perms::owner_all);
    EXPECT_EQ(fs::status(root / "data" / "config.json").permissions(),
              perms::owner_read | perms::owner_write);
    EXPECT_EQ(fs::status(root / "data" / "updates" / "helper").permissions(), perms::owner_all);
    // Nothing behind a link changed.
    EXPECT_EQ(fs::status(outside / "file.txt").permissions(), open_file);
    EXPECT_EQ(fs::status(outside / "folder").permissions(), outside_folder);
    EXPECT_EQ(fs::status(outside / "folder" / "theirs.txt").permissions(), open_file);
    EXPECT_EQ(core::read_file(outside / "file.txt"), "x");
}

TEST_F(Start, AStopRequestEndsTamvoAtOnce) {
    Child tamvo({TAMVO_EXE}, env());
    ASSERT_TRUE(tamvo.wait_for_output("online at", 10)) << tamvo.output();
    tamvo.signal(SIGTERM);
    EXPECT_EQ(tamvo.wait_exit(5), 0) << tamvo.output();
    // Nothing is left listening.
    httplib::Client client("127.0.0.1", port_);
    EXPECT_FALSE(client.Get("/api/state"));
}

// His phone's Telegram hangs on every send: a reminder still reaches the HUD at its time, and
// a quit asked for while a reminder's send hangs ends the program at once.
TEST_F(Start, AHangingTelegramHoldsUpNeitherAReminderNorTheQuit) {
    sim::Simulator sim;
    const sim::Scripted hang = {200, R"({"ok": true, "result": {"message_id": 7}})",
                                "application/json", 20};
    for (int i = 0; i < 3; ++i) sim.queue("tg_sendMessage", hang);
    fs::create_directories(data());
    std::ofstream(data() / "config.json")
        << core::Json{{"tg_token", sim::TelegramBots::TOKEN}, {"tg_chat", 5551}}.dump();
    auto outside = env();
    for (const core::OutsideHost& h : core::outside_hosts())
        if (h.key != "tunnel_domain") outside[std::string(h.env)] = sim.url();
    outside["DOVREL_NO_TUNNEL"] = "1";
    Child tamvo({TAMVO_EXE}, outside);
    ASSERT_TRUE(tamvo.wait_for_output("online at", 10)) << tamvo.output();

    httplib::Client client("127.0.0.1", port_);
    const auto set = client.Post(
        "/api/rt/tool",
        R"({"name": "reminder", "arguments": {"text": "Chai ka time", "minutes": 0.1}})",
        "application/json");
    ASSERT_TRUE(set);
    ASSERT_NE(set->body.find("Reminder set for"), std::string::npos) << set->body;
    const auto asked = std::chrono::steady_clock::now();
    const auto reminded = [&] {
        const auto live = client.Get("/api/live");
        return live && live->body.find("\"kind\":\"reminder\"") != std::string::npos;
    };
    while (!reminded() && std::chrono::steady_clock::now() - asked < std::chrono::seconds(15))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(reminded());
    // Due after 6 s; a HUD polls about once a second.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(7500));
    // Its send to the phone is under way and hangs.
    for (int i = 0; i < 100 && sim.requests("tg_sendMessage").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(sim.requests("tg_sendMessage").size(), 1u);

    const auto quit = client.Post("/api/quit", "{}", "application/json");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 200) << quit->body;
    // The quit is due half a second after its answer; the hanging send has 20 s to go.
    EXPECT_EQ(tamvo.wait_exit(2), 0) << tamvo.output();
}

TEST_F(Start, APortHeldByAnotherUserIsNeverOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    // Another user's program answers on the port with a page of its own.
    const std::string squatter =
        "use IO::Socket::INET; $| = 1; my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', "
        "LocalPort => " +
        std::to_string(port_) +
        ", Listen => 5, ReuseAddr => 1) or die; print \"ready\\n\"; while (my $c = $s->accept) "
        "{ print $c \"HTTP/1.0 200 OK\\r\\n\\r\\nfake sign-in\"; close $c; }";
    Child other({"runuser", "-u", "nobody", "--", "perl", "-e", squatter}, {});
    ASSERT_TRUE(other.wait_for_output("ready", 10)) << other.output();

    Child tamvo({TAMVO_EXE}, env());
    EXPECT_EQ(tamvo.wait_exit(10), 1) << tamvo.output();
    EXPECT_NE(tamvo.output().find("another user"), std::string::npos) << tamvo.output();
    EXPECT_FALSE(fs::exists(opened_file()));  // no browser sent to the squatter's page
}

// The same squatter on [::1] alone: 127.0.0.1 is free, but a browser that tries ::1 first for
// localhost would reach the squatter's page.
TEST_F(Start, AnIpv6PortHeldByAnotherUserStopsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const std::string squatter =
        "use IO::Socket::IP; $| = 1; my $s = IO::Socket::IP->new(LocalHost => '::1', "
        "LocalPort => " +
        std::to_string(port_) +
        ", Listen => 5, ReuseAddr => 1) or die \"no IPv6: $@\"; print \"ready\\n\"; "
        "while (my $c = $s->accept) { print $c \"HTTP/1.0 200 OK\\r\\n\\r\\nfake\"; close $c; }";
    Child other({"runuser", "-u", "nobody", "--", "perl", "-e", squatter}, {});
    if (!other.wait_for_output("ready", 10)) {
        if (other.output().find("no IPv6") != std::string::npos) GTEST_SKIP() << other.output();
        FAIL() << other.output();
    }

    auto with_browser = env();
    with_browser["DOVREL_NO_BROWSER"] = "";  // a start that went on would open the window
    Child tamvo({TAMVO_EXE}, with_browser);
    EXPECT_EQ(tamvo.wait_exit(10), 1) << tamvo.output();
    EXPECT_NE(tamvo.output().find("[Tamvo] Port " + std::to_string(port_) +
                                  " is held by a program of another user of this PC."),
              std::string::npos)
        << tamvo.output();
    EXPECT_EQ(tamvo.output().find("online at"), std::string::npos) << tamvo.output();
    EXPECT_FALSE(fs::exists(opened_file()));
}

TEST_F(Start, ADatabaseThatIsNotSqliteStopsTheStartAndIsKept) {
    const fs::path store = data() / "profiles" / "local" / "dovrel.db";
    fs::create_directories(store.parent_path());
    std::ofstream(store) << "not a database at all, but precious";
    Child tamvo({TAMVO_EXE}, env());
    EXPECT_EQ(tamvo.wait_exit(10), 1);
    EXPECT_NE(tamvo.output().find(store.string()), std::string::npos) << tamvo.output();
    EXPECT_EQ(core::read_file(store), "not a database at all, but precious");
}

TEST_F(Start, TwoCopiesShareTheMicrophone) {
    // Two copies of the same user on two ports: one shared claim file decides who listens.
    const int other_port = tamvo_test::free_port();
    auto second_env = env();
    second_env["DOVREL_PORT"] = std::to_string(other_port);
    second_env["LOCALAPPDATA"] = (dir_.path() / "local").string();
    second_env["TAMVO_DATA"] = (dir_.path() / "second").string();
    Child a({TAMVO_EXE}, env());
    Child b({TAMVO_EXE}, second_env);
    ASSERT_TRUE(a.wait_for_output("online at", 10)) << a.output();
    ASSERT_TRUE(b.wait_for_output("online at", 10)) << b.output();

    const auto mic = [](int port, const std::string& action) {
        httplib::Client client("127.0.0.1", port);
        const auto res =
            client.Post("/api/mic", "{\"action\": \"" + action + "\"}", "application/json");
        return res ? core::parse_json(res->body).value_or(core::Json()) : core::Json();
    };
    const core::Json claimed = mic(port_, "claim");
    EXPECT_EQ(claimed["ok"], true);
    EXPECT_EQ(claimed["owner"], port_);

    const core::Json refused = mic(other_port, "claim");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["busy"], true);
    EXPECT_EQ(refused["owner"], port_);

    EXPECT_EQ(mic(other_port, "force")["owner"], other_port);
    const core::Json beat = mic(port_, "beat");
    EXPECT_EQ(beat["ok"], false);
    EXPECT_EQ(beat["busy"], true);

    mic(port_, "release");  // not the owner any more: the claim stays
    EXPECT_EQ(mic(other_port, "peek")["owner"], other_port);
    mic(other_port, "release");
    EXPECT_EQ(mic(port_, "peek")["owner"], nullptr);
}

}  // namespace
