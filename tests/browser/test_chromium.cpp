// The browser operations in a real headless Chromium against pages the simulator serves. One
// browser is started for the whole suite (start-up is the slow part); each test begins with one
// blank tab and the last-tab record forgotten. Waits run at a quarter of their real length.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "browser/browser.h"
#include "child.h"
#include "chromium.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "peer.h"
#include "sim/sim.h"
#include "world.h"

namespace {

using browser_test::browser_error;

namespace fs = std::filesystem;
using browser::Tab;
using browser::TabRecord;
using core::BrowserError;
using core::Json;
using tamvo_test::Browser;
using tamvo_test::close_tab;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr double SCALE = 0.25;

// Sockets of this process connected to the port: the DevTools links still open.
int open_links(int port) {
    std::set<std::string> mine;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) mine.insert(target.substr(8, target.size() - 9));
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto lines = core::split(core::read_file(table).value_or(""), "\n");
        for (size_t i = 1; i < lines.size(); ++i) {
            const auto cols = core::split(lines[i]);
            if (cols.size() > 9 && cols[2].ends_with(hex) && mine.contains(cols[9])) ++n;
        }
    }
    return n;
}

// The suite's one browser and simulator.
struct Suite {
    tamvo_test::TempDir dir;
    sim::Simulator sim;
    Browser chrome{dir.path() / "suite", tamvo_test::free_port()};
    double start_s = 0;
};
Suite* suite = nullptr;

class ChromiumEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        suite = new Suite;
        setenv("TAMVO_HOST_GOOGLE", suite->sim.url().c_str(), 1);
        suite->chrome.select();
        const double start = core::now();
        browser::ensure();
        suite->start_s = core::now() - start;
        std::printf("Chromium answered on its DevTools port after %.2f s\n", suite->start_s);
    }
    void TearDown() override {
        delete suite;
        suite = nullptr;
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ChromiumEnvironment);

class Chromium : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(suite, nullptr);
        core::set_time_scale(SCALE);
        suite->chrome.select();
        // One blank tab, every other one closed.
        const TabRecord blank = browser::new_tab();
        for (const TabRecord& t : browser::tabs())
            if (t.id != blank.id) close_tab(t.id);
        links_before_ = open_links(browser::cdp_port());
    }
    void TearDown() override {
        EXPECT_EQ(open_links(browser::cdp_port()), links_before_) << "a DevTools link stayed open";
        core::set_time_scale(1);
    }

    // An address of a simulator page on a host name that reaches it.
    static std::string site(const std::string& page, const std::string& host = "127.0.0.1") {
        return "http://" + host + ":" + std::to_string(suite->sim.port()) + "/site/" + page;
    }
    static size_t tab_count() { return browser::tabs().size(); }

    int links_before_ = 0;
};

// ---- the browser ----

TEST_F(Chromium, ABrowserAlreadyListeningIsUsedAsIs) {
    const size_t launched = suite->chrome.launches().size();
    EXPECT_TRUE(browser::alive());
    EXPECT_TRUE(browser::ensure());
    EXPECT_EQ(suite->chrome.launches().size(), launched);
}

TEST_F(Chromium, TwoThreadsFindingTheBrowserDownStartOne) {
    core::set_time_scale(1);  // the start itself takes seconds on a busy machine
    Browser second(suite->dir.path() / "second", tamvo_test::free_port());
    second.select();
    ASSERT_FALSE(browser::alive());
    std::vector<std::string> results(2);
    {
        std::vector<std::jthread> threads;
        for (std::string& result : results)
            threads.emplace_back([&result] {
                try {
                    result = browser::ensure() ? "started" : "false";
                } catch (const std::exception& e) {
                    result = e.what();
                }
            });
    }
    EXPECT_THAT(results, ::testing::Each(std::string("started")));
    EXPECT_EQ(second.launches().size(), 1u);
    EXPECT_EQ(fs::status(suite->dir.path() / "second" / "profile").permissions() & fs::perms::all,
              fs::perms::owner_all);
    second.stop();
    suite->chrome.select();
}

// ---- opening pages ----

TEST_F(Chromium, WordsAreSearchedAndAnAddressOnTheSameHostReusesTheTab) {
    const auto searched = browser::open_page("monsoon in kerala");
    EXPECT_EQ(searched.page.title, "monsoon in kerala - Google Search");
    EXPECT_THAT(searched.page.text, HasSubstr("monsoon in kerala - Wikipedia"));
    const size_t tabs = tab_count();

    const auto opened = browser::open_page(site("article"));
    EXPECT_EQ(opened.tab.id, searched.tab.id);  // the search page is on the same host
    EXPECT_EQ(tab_count(), tabs);
    EXPECT_EQ(opened.page.title, "Monsoon reaches Kerala early");
    EXPECT_EQ(opened.page.url, site("article"));
    EXPECT_FALSE(opened.page.login);
    EXPECT_EQ(browser::current_tab().id, opened.tab.id);
}

TEST_F(Chromium, PageTextIsCleanedOfBlankRuns) {
    const std::string text = browser::open_page(site("article")).page.text;
    EXPECT_THAT(text, HasSubstr("Rainfall (mm)\nThiruvananthapuram 41\nKochi 63\n\nKozhikode 55"));
    for (const char* blank : {" \n", "\t\n", "\n\n\n"}) EXPECT_THAT(text, Not(HasSubstr(blank)));
    EXPECT_EQ(text, core::trim(text));
    EXPECT_THAT(text, HasSubstr("\u092C\u093E\u0930\u093F\u0936 \u0915\u093E"));
    // A page with a password box asks for a login.
    EXPECT_TRUE(browser::open_page(site("form")).page.login);
}

TEST_F(Chromium, ASubDomainTabIsReusedButNotTheReverse) {
    const size_t before = tab_count();
    const auto news = browser::open_page(site("article", "news.localhost"));
    EXPECT_EQ(tab_count(), before + 1);
    // "localhost" is part of "news.localhost": that tab serves it.
    const auto plain = browser::open_page(site("form", "localhost"));
    EXPECT_EQ(plain.tab.id, news.tab.id);
    EXPECT_EQ(plain.page.title, "Contact us");
    EXPECT_EQ(tab_count(), before + 1);
    // That tab now shows localhost, which does not hold "news.localhost": a tab of its own.
    const auto again = browser::open_page(site("article", "news.localhost"));
    EXPECT_NE(again.tab.id, news.tab.id);
    EXPECT_EQ(tab_count(), before + 2);
}

TEST_F(Chromium, TheSameAddressIsNotLoadedAgain) {
    const TabRecord tab = browser::open_page(site("article")).tab;
    Tab(tab).js("window.mark = 42");
    EXPECT_EQ(browser::open_page(site("article") + "//").tab.id, tab.id);
    EXPECT_EQ(Tab(tab).js("window.mark"), 42);
    browser::open_page(site("form"));
    EXPECT_EQ(Tab(tab).js("window.mark"), nullptr);
}

TEST_F(Chromium, AGrowingPageIsReadAtTheTimeOut) {
    double start = core::now();
    const auto opened = browser::open_page(site("growing"));
    double took = core::now() - start;
    EXPECT_GE(took, core::scaled(25));
    EXPECT_LT(took, core::scaled(25) + 5);
    EXPECT_THAT(opened.page.text, HasSubstr("Update 20:"));

    start = core::now();
    EXPECT_THAT(browser::click("share"), StartsWith("Clicked \"Share\". Page now: Shared\n\n"));
    took = core::now() - start;
    EXPECT_GE(took, core::scaled(12));
    EXPECT_LT(took, core::scaled(12) + 5);
}

// ---- clicking ----

TEST_F(Chromium, ClickPressesTheBestNamedVisibleElement) {
    struct Case {
        std::string text, result, pressed;
    };
    const std::vector<Case> cases = {
        // exact beats a long link that starts with the words
        {"save", "Clicked \"Save\". Page now: Pressed save button\n\n", "save button"},
        // of two names that start with the words, the shorter
        {"  SIGN   in ", "Clicked \"Sign in now\". Page now:", "sign-in button"},
        // nothing wanted: the shortest name shown (hidden and tiny ones are shorter)
        {"", "Clicked \"Go\". Page now:", "go"},
        {"annual meeting and read",
         "Clicked \"Save the date for our annual meeting and read the full programme\". Page now:",
         "long save link"},
    };
    browser::open_page(site("buttons"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        const std::string result = browser::click(k.text);
        EXPECT_THAT(result, StartsWith(k.result));
        EXPECT_THAT(result, ::testing::EndsWith("\n\nPressed: " + k.pressed));
    }
}

TEST_F(Chromium, AClickThePageDidNotTakeIsNotReportedAsDone) {
    browser::open_page(site("buttons"));
    EXPECT_EQ(browser::click("no such thing"), "I could not find \"no such thing\" on the page.");
    EXPECT_EQ(browser::click("far away"),
              "I found \"Far away\" but could not bring it into view, so nothing was clicked.");
    EXPECT_EQ(browser::click("pay now"),
              "I found \"Pay now\" but it is switched off on the page, so nothing was clicked.");
    EXPECT_EQ(browser::page_info().title, "Annual meeting");
    EXPECT_THAT(browser::click("covered offer"),
                StartsWith("I found \"Covered offer\" but something covers it: the click landed "
                           "on \"Cookie notice\". Page now: Pressed notice\n\n"));
}

// ---- typing ----

class Typing : public Chromium {
  protected:
    void SetUp() override {
        Chromium::SetUp();
        browser::open_page(site("form"));
    }
    static Json value(const std::string& selector) {
        Tab link(browser::current_tab());
        return link.js("document.querySelector(" + core::dump(Json(selector)) + ").value");
    }
};

TEST_F(Typing, TheBoxIsFoundByItsLabel) {
    struct Case {
        std::string field, text, result, selector;
    };
    const std::vector<Case> cases = {
        {"your city", "Kanpur", "Typed into \"town your city\".", "#city"},
        {"EMAIL address", "a@b.in", "Typed into \"email address mail\".", "[name=mail]"},
        {"search the shop", "saree", "Typed into \"search the shop shop\".", "[name=shop]"},
        {"phone number", "98390 12345", "Typed into \"phone phone number\".", "[name=phone]"},
        {"message", "Namaste\nkal milte hain", "Typed into \"message message\".", "textarea"},
        // what a box holds is replaced
        {"your city", "Lucknow", "Typed into \"town your city\".", "#city"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.field);
        EXPECT_EQ(browser::type_text(k.text, k.field), k.result);
        EXPECT_EQ(value(k.selector), k.text);
    }
}

TEST_F(Typing, WithoutAMatchingLabelTheFocusedOrFirstBoxTakesTheText) {
    // Nothing focused: the first box, which has no name, so its tag names it.
    EXPECT_EQ(browser::type_text("first words"), "Typed into \"input\".");
    EXPECT_EQ(value("#note"), "first words");
    browser::type_text("Kanpur", "your city");
    EXPECT_EQ(browser::type_text("Agra", "no such field"), "Typed into \"town your city\".");
    EXPECT_EQ(value("#city"), "Agra");
}

TEST_F(Typing, ABoxThatDoesNotTakeTheTextIsNotReportedAsTyped) {
    EXPECT_EQ(browser::type_text("B2", "locked code"),
              "I typed into the box \"locked code locked\" but it did not take the text.");
    EXPECT_EQ(value("[name=locked]"), "A1");
    EXPECT_EQ(browser::type_text("xyz", "closed box"),
              "I found the box \"closed box closed\" but it would not take the cursor, so nothing "
              "was typed.");
    EXPECT_EQ(browser::type_text("many", "quantity"),
              "I typed into the box \"quantity qty\" but it did not take the text.");
}

TEST_F(Typing, EnterSendsTheForm) {
    EXPECT_EQ(browser::type_text("silk saree", "search the shop", true),
              "Typed into \"search the shop shop\" and pressed Enter.");
    const browser::PageText page = browser::page_info();
    EXPECT_EQ(page.title, "Message sent");
    EXPECT_THAT(page.text, HasSubstr("Received: shop=silk saree"));
}

TEST_F(Chromium, APageWithoutTextBoxesSaysSo) {
    browser::open_page(site("hidden"));
    EXPECT_EQ(browser::type_text("hello"), "There is no text box on this page.");
    EXPECT_EQ(browser::type_text("hello", "tiny"), "There is no text box on this page.");
}

// ---- the current page ----

TEST_F(Chromium, AClosedLastTabGivesWayToTheFirstOrdinaryPage) {
    const auto article = browser::open_page(site("article", "localhost"));
    const auto form = browser::open_page(site("form"));
    ASSERT_NE(article.tab.id, form.tab.id);
    EXPECT_EQ(browser::current_tab().id, form.tab.id);
    for (const TabRecord& t : browser::tabs())
        if (t.id != article.tab.id) close_tab(t.id);
    EXPECT_EQ(browser::page_info().title, "Monsoon reaches Kerala early");
    EXPECT_EQ(browser::current_tab().id, article.tab.id);

    // Only the browser's own pages left: nothing to read.
    browser::new_tab("chrome://version");
    close_tab(article.tab.id);
    EXPECT_EQ(browser_error([] { browser::page_info(); }),
              "Tamvo Chrome has no page open. Ask me to open a website first.");
}

TEST_F(Chromium, APhotoOfTheTabIsAJpeg) {
    const TabRecord tab = browser::open_page(site("article")).tab;
    for (const auto& photo : {browser::tab_photo(), browser::tab_photo(tab)}) {
        const auto jpeg = core::base64_decode(photo);
        ASSERT_TRUE(jpeg);
        EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
        EXPECT_GT(jpeg->size(), 1000u);
    }
}

// ---- faults ----

TEST_F(Chromium, ScriptErrorsUndefinedHalfCharactersAndRepliesOver16MB) {
    const TabRecord tab = browser::open_page(site("article")).tab;
    core::set_time_scale(1);  // a 17 MB reply takes seconds on a busy machine
    Tab link(tab);
    EXPECT_EQ(link.js("undefined"), nullptr);
    EXPECT_EQ(link.js("[1, 'two', {three: 3}]"), Json::parse(R"([1,"two",{"three":3}])"));
    const std::string thrown = browser_error(
        [&] { link.js("(() => { throw new Error('boom ' + 'x'.repeat(300)); })()"); });
    EXPECT_THAT(thrown, StartsWith("Page script error: Error: boom xxx"));
    EXPECT_EQ(core::length(thrown), 19u + 200u);
    EXPECT_THAT(browser_error([&] { link.js("Promise.reject(new Error('later'))"); }),
                StartsWith("Page script error: Error: later"));

    link.js("document.body.innerText = 'a\\ud800b'");
    EXPECT_EQ(browser::page_info(tab).text, "a\uFFFDb");

    const Json big = link.js("'x'.repeat(17 * 1024 * 1024)");
    ASSERT_TRUE(big.is_string());
    EXPECT_EQ(big.get<std::string>().size(), 17u << 20);
}

TEST_F(Chromium, ATabClosedInTheMiddleOfAnOperationEndsIt) {
    const TabRecord tab = browser::open_page(site("article")).tab;
    {
        std::jthread closer([&] {
            core::sleep_for(2);
            close_tab(tab.id);
        });
        const double start = core::now();
        const std::string error = browser_error([&] {
            Tab link(tab);
            link.js("new Promise(r => setTimeout(r, 60000))");
        });
        EXPECT_THAT(error, ::testing::AnyOf(StartsWith("DevTools connection closed."),
                                            StartsWith("Runtime.evaluate: ")));
        EXPECT_LT(core::now() - start, 5);
    }
    EXPECT_THAT(browser_error([&] { Tab link(tab); }),
                StartsWith("DevTools refused the connection"));

    // While a page settles: the wait ends with the link, long before its time-out.
    std::jthread closer([&] {
        for (int i = 0; i < 200; ++i) {
            core::sleep_for(0.2);
            for (const TabRecord& t : browser::tabs())
                if (t.url.ends_with("/site/growing")) {
                    core::sleep_for(4);
                    close_tab(t.id);
                    return;
                }
        }
    });
    const double start = core::now();
    EXPECT_EQ(browser_error([&] { browser::open_page(site("growing", "localhost")); }),
              "DevTools connection closed.");
    EXPECT_LT(core::now() - start, core::scaled(25));
}
}  // namespace
