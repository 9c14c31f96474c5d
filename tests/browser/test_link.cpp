// The browser launcher and the DevTools link over the browser's pipe, against the stand-in
// browser (devtools_peer.cpp): start, tab list, tab links, replies among noise and faults, a
// browser or tab that goes away, time-outs and closing. Runs on Windows too, where the pipes
// reach the stand-in through the C runtime's inherited descriptors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "browser/browser.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "peer.h"
#include "platform/platform.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;
using browser::Tab;
using browser::TabRecord;
using browser_test::browser_error;
using browser_test::read_peer_log;
using core::Json;
using ::testing::ElementsAre;

class Link : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("DOVREL_CHROME", core::utf8_of_path(browser_test::peer_program()).c_str(), 1);
        setenv("DOVREL_CHROME_PROFILE", core::utf8_of_path(profile()).c_str(), 1);
        setenv("TAMVO_PEER_LOG", core::utf8_of_path(log_file()).c_str(), 1);
        unsetenv("DOVREL_HEADLESS");
        unsetenv("TAMVO_PEER");
        browser::init();
    }
    void TearDown() override {
        // The browser is ended before dir_ is destroyed, so it does not lose its profile and log
        // while running. Closing comes before the scale is restored, so a test that stops early
        // still closes with short waits.
        browser::close();
        core::set_time_scale(1);
    }

    fs::path profile() const { return dir_.path() / "profile"; }
    fs::path log_file() const { return dir_.path() / "peer.log"; }
    browser_test::PeerLog log() const { return read_peer_log(log_file()); }
    // The stand-in's one page tab.
    static TabRecord first_page() { return browser::tabs().at(0); }

    tamvo_test::TempDir dir_;
};

// Headless when asked, or where there is no display to show a window on; unsandboxed only as
// the superuser, where Chromium starts no other way.
TEST_F(Link, OneStartForTwoThreadsWithThePipeAndNoPort) {
    struct Case {
        const char* name;
        const char* display;  // DISPLAY, or nullptr for none
        bool asked;           // DOVREL_HEADLESS=1
        bool headless;
    };
    const std::vector<Case> cases = {
        {"a display", ":0", false, false},
        {"a display, headless asked", ":0", true, true},
#ifndef _WIN32  // Windows always has one
        {"no display", nullptr, false, true},
#endif
    };
    // TearDown does not restore these two, so the test keeps them and puts them back itself.
    const std::optional<std::string> display = platform::env("DISPLAY");
    const std::optional<std::string> wayland = platform::env("WAYLAND_DISPLAY");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the close, the last round's browser would be used again with its old arguments;
        // without the removal, its launch would be counted in this round.
        browser::close();
        fs::remove(log_file());
        unsetenv("WAYLAND_DISPLAY");
        c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
        c.asked ? setenv("DOVREL_HEADLESS", "1", 1) : unsetenv("DOVREL_HEADLESS");
        EXPECT_FALSE(browser::alive());
        EXPECT_EQ(browser::headless(), c.headless);
        // Both places exist before the threads start, so the references stay valid, and each
        // thread writes only its own.
        std::vector<std::string> results(2);
        {
            // Leaving this block joins the threads, so results is complete before it is read.
            std::vector<std::jthread> threads;
            for (std::string& result : results)
                threads.emplace_back([&result] {
                    // An exception that left the thread would end the whole test program; as text
                    // it shows in the failing check.
                    try {
                        result = browser::ensure("https://example.in/start?a=1") ? "started" : "";
                    } catch (const std::exception& e) {
                        result = e.what();
                    }
                });
        }
        EXPECT_THAT(results, ::testing::Each(std::string("started")));
        EXPECT_TRUE(browser::alive());
        // The order counts, as the lists are compared whole: the optional flags follow the fixed
        // ones and the address is last. A headless start as the superuser therefore ends with
        // --headless=new, --disable-gpu, --no-sandbox and the address.
        std::vector<std::string> want = {"--remote-debugging-pipe",
                                         "--user-data-dir=" + core::utf8_of_path(profile()),
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-features=Translate",
                                         "--start-maximized"};
        if (c.headless) want.insert(want.end(), {"--headless=new", "--disable-gpu"});
        if (platform::superuser()) want.push_back("--no-sandbox");
        want.push_back("https://example.in/start?a=1");
        // Two calls to ensure must share one launch. ASSERT stops here on an empty list, before
        // launches[0] is read.
        ASSERT_EQ(log().launches.size(), 1u);
        EXPECT_EQ(log().launches[0], want);
        // A running browser is used as it is.
        EXPECT_TRUE(browser::ensure());
        EXPECT_EQ(log().launches.size(), 1u);
    }
    display ? setenv("DISPLAY", display->c_str(), 1) : unsetenv("DISPLAY");
    if (wayland) setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
    unsetenv("DOVREL_HEADLESS");
}

TEST_F(Link, TabsAreThePagesInTheirOrder) {
    browser::ensure();
    EXPECT_THAT(browser::tabs(), ::testing::SizeIs(1));
    EXPECT_EQ(first_page().id, "T1");
    EXPECT_EQ(first_page().url, "about:blank");
    const TabRecord opened = browser::new_tab("https://example.in/a b?q=\u00FC");
    EXPECT_EQ(log().sent("Target.createTarget").back()["params"]["url"],
              "https://example.in/a b?q=\u00FC");
    const std::vector<TabRecord> list = browser::tabs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].id, opened.id);
    EXPECT_EQ(browser::find_tab("example.in")->id, opened.id);
    EXPECT_EQ(browser::find_tab("other.in"), std::nullopt);

    browser::activate(opened);
    // Activating a tab that is gone is no error, yet the command is still sent, so the log holds
    // two.
    EXPECT_NO_THROW(browser::activate({"gone", "page", ""}));
    EXPECT_EQ(log().sent("Target.activateTarget").size(), 2u);
    EXPECT_EQ(browser_error([] { browser::command("Nope.method"); }),
              "Nope.method: 'Nope.method' wasn't found");
}

// A tab link is a flat session: every command carries its id, and the session is let go on
// every exit path, a failing operation's too.
TEST_F(Link, ATabLinkIsASessionLetGoOnEveryExit) {
    browser::ensure();
    std::string session;
    {
        // The inner block ends the link before the log is read: the Tab's destructor sends the
        // detach. A script error in between must leave the session usable for the key and the
        // click.
        Tab tab(first_page());
        EXPECT_TRUE(tab.connected());
        EXPECT_EQ(tab.js("1+1"), 2);
        EXPECT_THROW(tab.js("throw"), core::BrowserError);
        tab.enter();
        tab.click_xy(10, 20);
    }
    const browser_test::PeerLog seen = log();
    const auto attach = seen.sent("Target.attachToTarget");
    ASSERT_EQ(attach.size(), 1u);
    // With flatten, the tab's messages travel on the browser's own pipe, told apart by sessionId.
    EXPECT_EQ(attach[0]["params"], (Json{{"targetId", "T1"}, {"flatten", true}}));
    // The first page command that carries a session id gives the id the others are held to.
    for (const Json& c : seen.commands)
        if (core::str_or(c, "method").starts_with("Input.") ||
            core::str_or(c, "method").starts_with("Runtime."))
            session = session.empty() ? core::str_or(c, "sessionId") : session;
    // Without this check, commands that all lacked an id would compare equal below and pass.
    EXPECT_FALSE(session.empty());
    for (const std::string method : {"Runtime.evaluate", "Input.dispatchKeyEvent"})
        for (const Json& c : seen.sent(method)) EXPECT_EQ(core::str_or(c, "sessionId"), session);
    // The key-up never carries the key-down's text.
    const auto keys = seen.sent("Input.dispatchKeyEvent");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]["params"]["text"], "\r");
    EXPECT_FALSE(keys[1]["params"].contains("text"));
    // The detach is sent after the last command; read the log once it is there.
    for (int i = 0; i < 500 && log().sent("Target.detachFromTarget").empty(); ++i)
        core::sleep_for(0.01);
    // The wait above ends after at most 500 rounds of 0.01 s, about 5 s, so a detach that never
    // comes fails the count instead of hanging the test.
    const auto detach = log().sent("Target.detachFromTarget");
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(detach[0]["params"]["sessionId"], session);
    // A refused attach throws from the constructor, so no Tab object exists afterwards.
    EXPECT_EQ(browser_error([] {
                  Tab gone({"T404", "page", ""});
              }),
              "Target.attachToTarget: No target with given id found");
}

TEST_F(Link, RepliesAreFoundAmongEventsOtherRepliesAndBrokenMessages) {
    browser::ensure();
    Tab tab(first_page());
    EXPECT_EQ(tab.js("noise:found"), "found");
    EXPECT_EQ(tab.js("undefined"), nullptr);
    EXPECT_EQ(browser_error([&] { tab.js("throw"); }), "Page script error: Error: boom");
    // A lone half of a surrogate pair would make the reply unreadable JSON.
    EXPECT_EQ(tab.js("surrogate"), "a\uFFFDb");
    // Over 16 MB, as a photograph of a large tab can be.
    const Json big = tab.js("big:20000000");
    ASSERT_TRUE(big.is_string());
    EXPECT_EQ(big.get<std::string>().size(), 20'000'000u);
    // Shows that the huge reply was read to its end: leftover bytes would spoil the next message.
    EXPECT_EQ(tab.js("echo:after"), "after");
}

TEST_F(Link, ManyThreadsEachGetTheirOwnReplies) {
    browser::ensure();
    std::atomic<int> wrong = 0;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t, &wrong] {
                // Each thread has its own session on the same page, all over one pipe. The texts
                // are unique, such as 3-17 for thread 3 and round 17, so a reply given to the
                // wrong thread counts as wrong, over 320 calls in all.
                Tab tab(first_page());
                for (int i = 0; i < 40; ++i) {
                    const std::string want = std::to_string(t) + "-" + std::to_string(i);
                    if (tab.js("echo:" + want) != want) ++wrong;
                }
            });
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(Link, AClosedTabEndsItsOperationAndOthersGoOn) {
    browser::ensure();
    const TabRecord other = browser::new_tab("https://other.in/");
    Tab tab(first_page());
    EXPECT_EQ(browser_error([&] { tab.js("close-tab"); }), "DevTools connection closed.");
    EXPECT_FALSE(tab.connected());
    EXPECT_EQ(browser_error([&] { tab.js("1+1"); }), "DevTools connection closed.");
    // Only one session ended; the pipe they share still serves the other tab.
    Tab second(other);
    EXPECT_EQ(second.js("echo:still here"), "still here");
}

TEST_F(Link, ABrowserThatEndsIsStartedAgainByTheNextOperation) {
    browser::ensure();
    {
        Tab tab(first_page());
        EXPECT_EQ(browser_error([&] { tab.js("exit"); }), "DevTools connection closed.");
        EXPECT_FALSE(tab.connected());
    }
    EXPECT_FALSE(browser::alive());
    // Listing the tabs does not start a browser; that is left to ensure.
    EXPECT_EQ(browser_error([] { browser::tabs(); }), "DevTools connection closed.");
    EXPECT_TRUE(browser::ensure());
    EXPECT_EQ(log().launches.size(), 2u);
    // The old session ended with the old browser, so a new Tab is attached.
    Tab again(first_page());
    EXPECT_EQ(again.js("1+1"), 2);
}

// A browser that stops answering still holds his profile: it is ended, and a new one started.
TEST_F(Link, AHungBrowserIsEndedAndStartedAgain) {
    browser::ensure();
    // Set after the start, so only the wait for the reply is shortened, and put back before the
    // next start, which then has its full time.
    core::set_time_scale(0.02);
    {
        Tab tab(first_page());
        EXPECT_EQ(browser_error([&] { tab.js("hang"); }), "Runtime.evaluate timed out");
    }
    // The time-out here has ended the browser, while the test with "never" keeps its link after
    // the same message: what differs is whether the browser still answers.
    EXPECT_FALSE(browser::alive());
    core::set_time_scale(1);
    EXPECT_TRUE(browser::ensure());
    EXPECT_EQ(log().launches.size(), 2u);
    EXPECT_EQ(Tab(first_page()).js("1+1"), 2);
}

TEST_F(Link, NoReplyInTimeIsATimeOutAndTheLinkGoesOn) {
    browser::ensure();
    core::set_time_scale(0.02);  // the link's 30 s become 0.6 s
    Tab tab(first_page());
    const double start = core::now();
    EXPECT_EQ(browser_error([&] { tab.js("never"); }), "Runtime.evaluate timed out");
    // Ten seconds lies between the scaled 0.6 s and the full 30 s, so the check fails if the scale
    // is not applied.
    EXPECT_LT(core::now() - start, 10.0);
    core::set_time_scale(1);
    EXPECT_EQ(tab.js("echo:next"), "next");
}

TEST_F(Link, AStartWithoutAnAnswerIsGivenUpOnInTime) {
    core::set_time_scale(0.05);
    // He is told why, in the link's words.
    const std::vector<std::pair<const char*, const char*>> modes = {
        {"silent", "Tamvo Chrome did not start: Browser.getVersion timed out."},
        {"exit", "Tamvo Chrome did not start: DevTools connection closed."},
    };
    for (const auto& [mode, said] : modes) {
        SCOPED_TRACE(mode);
        setenv("TAMVO_PEER", mode, 1);
        const double start = core::now();
        EXPECT_EQ(browser_error([] { browser::ensure(); }), said);
        EXPECT_LT(core::now() - start, 10.0);
        // A failed start must leave nothing running, or the next mode would meet a live browser
        // and its start would be skipped.
        EXPECT_FALSE(browser::alive());
    }
    unsetenv("TAMVO_PEER");
    core::set_time_scale(1);
    // The two failures must leave no state behind that blocks a normal start.
    EXPECT_TRUE(browser::ensure());
}

TEST_F(Link, CloseAsksTheBrowserAndEndsOneThatStays) {
    browser::ensure();
    browser::close();
    EXPECT_FALSE(browser::alive());
    EXPECT_EQ(log().sent("Browser.close").size(), 1u);

    // This one stays after being asked, so close must end it itself within its scaled wait.
    setenv("TAMVO_PEER", "stubborn", 1);
    core::set_time_scale(0.05);
    browser::ensure();
    const double start = core::now();
    browser::close();
    EXPECT_LT(core::now() - start, 5.0);
    EXPECT_FALSE(browser::alive());
    // The log still holds the first close, so two means one request for each browser.
    EXPECT_EQ(log().sent("Browser.close").size(), 2u);
    // A new profile closes the browser of the old one.
    core::set_time_scale(1);
    unsetenv("TAMVO_PEER");
    browser::ensure();
    browser::use_profile(dir_.path() / "another");
    EXPECT_FALSE(browser::alive());
    browser::ensure();
    // Index 1 is the profile flag, right after the pipe flag, and back is the newest launch.
    EXPECT_EQ(log().launches.back()[1],
              "--user-data-dir=" + core::utf8_of_path(dir_.path() / "another"));
}

}  // namespace
