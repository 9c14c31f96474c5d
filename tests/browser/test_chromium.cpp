// The browser operations in a real headless Chromium against pages the simulator serves. One
// browser is started for the whole suite (start-up is the slow part); each test begins with one
// blank tab and the last-tab record forgotten. Waits run at a quarter of their real length.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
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
#include "platform/platform.h"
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

// Tests compare their times through core::scaled and not with fixed numbers, so the factor can be
// changed here alone.
constexpr double SCALE = 0.25;

// Page tabs that some DevTools client is still attached to: our tab links let go of their
// sessions at their end, a moment later in the browser.
int attached_tabs() {
    int n = 0;
    // Asks up to 200 times with 10 ms between, about two seconds, and returns at once when no page
    // is attached. Otherwise the count of the last round is the result.
    for (int i = 0; i < 200; ++i) {
        n = 0;
        for (const Json& t : core::get_arr(browser::command("Target.getTargets"), "targetInfos"))
            if (core::str_or(t, "type") == "page" && core::bool_or(t, "attached", false)) ++n;
        if (n == 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
}

// The processes of a tree: the root and everything started below it.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree = {root};
    // The vector grows while it is walked, which is why the loop goes by index: push_back would
    // invalidate iterators. Each process found is later looked at as a parent itself, so
    // grandchildren are found too.
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            // Entries of /proc that are not all digits are no processes.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = core::read_file(entry.path() / "stat").value_or("");
            // The program name stands in brackets and may itself hold blanks or brackets, so the
            // fields are counted from the last ")". In "42 (chromium) S 7" the rest splits into S,
            // the state, and 7, the parent. A process that ended meanwhile gives an empty text and
            // is skipped.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            const auto fields = core::split(stat.substr(close + 1));
            if (fields.size() > 1 && std::stoi(fields[1]) == tree[i])
                tree.push_back(std::stoi(name));
        }
    return tree;
}

// The TCP ports some process of the tree listens on.
std::vector<std::string> listening_ports(const std::vector<pid_t>& tree) {
    std::set<std::string> sockets;
    for (const pid_t pid : tree) {
        std::error_code ec;
        // With ec a process that has ended by now gives an empty listing instead of an exception.
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            // Cuts out the inode number: "socket:[12345]" has 14 characters, so 14 - 9 = 5 are
            // taken from position 8, which gives 12345.
            if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
        }
    }
    std::vector<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto lines = core::split(core::read_file(table).value_or(""), "\n");
        for (size_t i = 1; i < lines.size(); ++i) {
            const auto cols = core::split(lines[i]);
            if (cols.size() > 9 && cols[3] == "0A" && sockets.contains(cols[9]))
                out.push_back(cols[1]);
        }
    }
    return out;
}

// Processes whose command line names the folder (a browser on that profile).
std::vector<pid_t> processes_naming(const fs::path& folder) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = core::read_file(entry.path() / "cmdline").value_or("");
        // The arguments are separated by NULs, which a std::string search passes over. It looks
        // for a part of the text, so a folder whose path begins with this one matches as well.
        if (cmdline.find(folder.string()) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// The suite's one browser and simulator.
struct Suite {
    // Members are destroyed in reverse order, so the browser goes before the simulator and before
    // the folder that holds its files.
    tamvo_test::TempDir dir;
    sim::Simulator sim;
    Browser chrome{dir.path() / "suite"};
    double start_s = 0;
};
// Set between SetUp and TearDown of the environment below and null outside them, which the fixture
// checks before it uses it.
Suite* suite = nullptr;

class ChromiumEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        suite = new Suite;
        // Makes searches reach the simulator, so it has to be set before the first page is opened.
        // The final 1 replaces a value that is already there.
        setenv("TAMVO_HOST_GOOGLE", suite->sim.url().c_str(), 1);
        suite->chrome.select();
        // Times the start at full length, as the time scale is changed first in the fixture's
        // SetUp.
        const double start = core::now();
        browser::ensure();
        suite->start_s = core::now() - start;
        std::printf("Chromium answered on its DevTools pipe after %.2f s\n", suite->start_s);
    }
    void TearDown() override {
        delete suite;
        suite = nullptr;
    }
};

// googletest takes ownership of the environment. The constant exists so that the registration runs
// during static initialisation, before the tests start.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ChromiumEnvironment);

class Chromium : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failure here leaves SetUp, and googletest then skips the test body.
        ASSERT_NE(suite, nullptr);
        core::set_time_scale(SCALE);
        // Selected again for each test, since one that broke off early may have left its own
        // browser selected.
        suite->chrome.select();
        browser::ensure();
        // One blank tab, every other one closed.
        const TabRecord blank = browser::new_tab();
        // The blank tab is already open when the others go, so the browser is at no time without a
        // page.
        for (const TabRecord& t : browser::tabs())
            if (t.id != blank.id) close_tab(t.id);
    }
    void TearDown() override {
        // A test may end with the browser down, and then there are no tabs to ask about.
        if (browser::alive()) {
            EXPECT_EQ(attached_tabs(), 0) << "a tab link stayed attached";
        }
        // The scale outlives a test, so it is set back here for the code that runs between tests.
        core::set_time_scale(1);
    }

    // An address of a simulator page on a host name that reaches it.
    static std::string site(const std::string& page, const std::string& host = "127.0.0.1") {
        return "http://" + host + ":" + std::to_string(suite->sim.port()) + "/site/" + page;
    }
    static size_t tab_count() { return browser::tabs().size(); }
};

// ---- the browser ----

TEST_F(Chromium, ARunningBrowserIsUsedAsIs) {
    // The count before is compared with the count after, so the test does not depend on how many
    // starts came earlier.
    const size_t launched = suite->chrome.launches().size();
    EXPECT_TRUE(browser::alive());
    EXPECT_TRUE(browser::ensure());
    EXPECT_EQ(suite->chrome.launches().size(), launched);
}

TEST_F(Chromium, TwoThreadsFindingTheBrowserDownStartOne) {
    core::set_time_scale(1);  // the start itself takes seconds on a busy machine
    Browser second(suite->dir.path() / "second");
    second.select();
    // The test says something about starting only if this second browser is down at first.
    ASSERT_FALSE(browser::alive());
    std::vector<std::string> results(2);
    {
        // The threads are joined when the vector goes out of scope at the end of the block, so
        // both results are complete when they are read. Each thread writes to its own element.
        std::vector<std::jthread> threads;
        for (std::string& result : results)
            threads.emplace_back([&result] {
                try {
                    result = browser::ensure() ? "started" : "false";
                } catch (const std::exception& e) {
                    // An exception that left the thread would end the whole program. Its text as
                    // the result shows up in the check below instead.
                    result = e.what();
                }
            });
    }
    EXPECT_THAT(results, ::testing::Each(std::string("started")));
    EXPECT_EQ(second.launches().size(), 1u);
    // The profile folder has to be open to its owner alone, mode 0700: the mask keeps the bits of
    // group and others in the comparison.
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
    // The tab opened last becomes the current one, which calls without a tab then use.
    EXPECT_EQ(browser::current_tab().id, opened.tab.id);
}

TEST_F(Chromium, PageTextIsCleanedOfBlankRuns) {
    const std::string text = browser::open_page(site("article")).page.text;
    // One empty line between blocks is kept, as before Kozhikode. The loop below rules out blanks
    // at line ends and two empty lines in a row.
    EXPECT_THAT(text, HasSubstr("Rainfall (mm)\nThiruvananthapuram 41\nKochi 63\n\nKozhikode 55"));
    for (const char* blank : {" \n", "\t\n", "\n\n\n"}) EXPECT_THAT(text, Not(HasSubstr(blank)));
    EXPECT_EQ(text, core::trim(text));
    // Text outside ASCII has to come through whole: the escapes spell two words in Devanagari.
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
    // The mark lives in the loaded document and is lost with it. It is still 42 after the second
    // open, so nothing was loaded, and it is null after the form is opened, which shows that a
    // load does remove it. The added slashes must not make the address count as a new one.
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
    // The page keeps changing, so the wait runs to its limit: 25 s at a quarter is 6.25 s. The 5 s
    // on top leave room for a slow machine. For the click below the limit is 12 s, which makes 3
    // s.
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
    // Words match without regard to case or to extra blanks, as "  SIGN   in " shows.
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
    // Opened once for all cases, so each click works on the page as the one before left it.
    browser::open_page(site("buttons"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        const std::string result = browser::click(k.text);
        EXPECT_THAT(result, StartsWith(k.result));
        // The page itself writes down which element was pressed. This catches a click that landed
        // elsewhere than the result says.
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
    // The title changes when something is pressed, so the old one shows that none of the three
    // refused clicks reached the page.
    EXPECT_EQ(browser::page_info().title, "Annual meeting");
    // Here the click is sent and lands on the notice, which changes the title. That is why this
    // case has to come after the check above.
    EXPECT_THAT(browser::click("covered offer"),
                StartsWith("I found \"Covered offer\" but something covers it: the click landed "
                           "on \"Cookie notice\". Page now: Pressed notice\n\n"));
}

// ---- typing ----

class Typing : public Chromium {
  protected:
    // The base has to run first: it closes the tabs except for a blank one, and would close the
    // form too.
    void SetUp() override {
        Chromium::SetUp();
        browser::open_page(site("form"));
    }
    // Reads the box from the page itself, independent of what type_text reports. The dump turns
    // the selector into a quoted script string, and the link ends with the function, so TearDown
    // finds no tab attached.
    static Json value(const std::string& selector) {
        Tab link(browser::current_tab());
        return link.js("document.querySelector(" + core::dump(Json(selector)) + ").value");
    }
};

TEST_F(Typing, TheBoxIsFoundByItsLabel) {
    struct Case {
        std::string field, text, result, selector;
    };
    // The result names the box by the words gathered for it in lower case, not by the words asked
    // for: "your city" finds "town your city". The text itself has to arrive unchanged, line break
    // included.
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
    // Leaves the cursor in the city box. The next call matches no label, so its text must go there
    // and not into the first box.
    browser::type_text("Kanpur", "your city");
    EXPECT_EQ(browser::type_text("Agra", "no such field"), "Typed into \"town your city\".");
    EXPECT_EQ(value("#city"), "Agra");
}

TEST_F(Typing, ABoxThatDoesNotTakeTheTextIsNotReportedAsTyped) {
    // Three ways to fail: a box that keeps its old value A1, one that refuses the cursor, and one
    // that does not take letters. In the first and third the typing is done and the missing text
    // is noticed afterwards.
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
    // Read without any wait, so type_text must not return before the page that answers the form is
    // there.
    const browser::PageText page = browser::page_info();
    EXPECT_EQ(page.title, "Message sent");
    EXPECT_THAT(page.text, HasSubstr("Received: shop=silk saree"));
}

TEST_F(Chromium, APageWithoutTextBoxesSaysSo) {
    browser::open_page(site("hidden"));
    EXPECT_EQ(browser::type_text("hello"), "There is no text box on this page.");
    // Asking for a box by name gives the same answer as asking for none when the page has no
    // usable box.
    EXPECT_EQ(browser::type_text("hello", "tiny"), "There is no text box on this page.");
}

// ---- the current page ----

TEST_F(Chromium, AClosedLastTabGivesWayToTheFirstOrdinaryPage) {
    // The two pages use different host names, since a second page on the same host would take over
    // the first one's tab.
    const auto article = browser::open_page(site("article", "localhost"));
    const auto form = browser::open_page(site("form"));
    ASSERT_NE(article.tab.id, form.tab.id);
    EXPECT_EQ(browser::current_tab().id, form.tab.id);
    // Closes the form's tab, which was the last one used, so the current tab has to be found anew.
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
    // Covers both forms: the current tab and a tab that is named.
    for (const auto& photo : {browser::tab_photo(), browser::tab_photo(tab)}) {
        const auto jpeg = core::base64_decode(photo);
        ASSERT_TRUE(jpeg);
        // These three bytes begin a JPEG file. The size check after it rules out a picture that is
        // next to nothing.
        EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
        EXPECT_GT(jpeg->size(), 1000u);
    }
}

// ---- faults ----

TEST_F(Chromium, ScriptErrorsUndefinedHalfCharactersAndRepliesOver16MB) {
    const TabRecord tab = browser::open_page(site("article")).tab;
    core::set_time_scale(1);  // a 17 MB reply takes seconds on a busy machine
    // One link runs the scripts of this test, so it also has to go on working after a script has
    // thrown.
    Tab link(tab);
    // An undefined result comes without a value and is read as null.
    EXPECT_EQ(link.js("undefined"), nullptr);
    EXPECT_EQ(link.js("[1, 'two', {three: 3}]"), Json::parse(R"([1,"two",{"three":3}])"));
    const std::string thrown = browser_error(
        [&] { link.js("(() => { throw new Error('boom ' + 'x'.repeat(300)); })()"); });
    EXPECT_THAT(thrown, StartsWith("Page script error: Error: boom xxx"));
    // "Page script error: " has 19 characters, and the browser's description is cut to 200. The
    // 300 x in the thrown text make sure that there is something to cut.
    EXPECT_EQ(core::length(thrown), 19u + 200u);
    // js waits for a promise, so a rejected one ends in the same error as a throw.
    EXPECT_THAT(browser_error([&] { link.js("Promise.reject(new Error('later'))"); }),
                StartsWith("Page script error: Error: later"));

    // The page receives the escape and holds half a character. Reading the text has to turn it
    // into U+FFFD instead of failing.
    link.js("document.body.innerText = 'a\\ud800b'");
    EXPECT_EQ(browser::page_info(tab).text, "a\uFFFDb");

    // 17 * 1024 * 1024 is 17825792 characters, the same as 17 << 20, and so more than 16 MB in one
    // reply.
    const Json big = link.js("'x'.repeat(17 * 1024 * 1024)");
    ASSERT_TRUE(big.is_string());
    EXPECT_EQ(big.get<std::string>().size(), 17u << 20);
}

TEST_F(Chromium, ATabClosedInTheMiddleOfAnOperationEndsIt) {
    const TabRecord tab = browser::open_page(site("article")).tab;
    {
        // The thread is joined at the end of the block, so the tab is gone for certain when the
        // attach after it is tried.
        std::jthread closer([&] {
            core::sleep_for(2);
            close_tab(tab.id);
        });
        const double start = core::now();
        const std::string error = browser_error([&] {
            Tab link(tab);
            // The promise settles after 60 s, so an end within 5 s can come only from the closed
            // tab.
            link.js("new Promise(r => setTimeout(r, 60000))");
        });
        // Closing the tab can reach the waiting call as a lost connection or as an error reply to
        // its command. Either may come first, so both texts are right.
        EXPECT_THAT(error, ::testing::AnyOf(StartsWith("DevTools connection closed."),
                                            StartsWith("Runtime.evaluate: ")));
        EXPECT_LT(core::now() - start, 5);
    }
    EXPECT_EQ(browser_error([&] { Tab link(tab); }),
              "Target.attachToTarget: No target with given id found");

    // While a page settles: the wait ends with the link, long before its time-out.
    std::jthread closer([&] {
        // The main thread is held inside open_page and cannot hand over the tab, so this thread
        // looks for it by its address.
        for (int i = 0; i < 200; ++i) {
            core::sleep_for(0.2);
            for (const TabRecord& t : browser::tabs())
                if (t.url.ends_with("/site/growing")) {
                    // Gives the page time to load, so that the tab is closed while open_page waits
                    // for it to settle.
                    core::sleep_for(4);
                    close_tab(t.id);
                    return;
                }
        }
    });
    const double start = core::now();
    EXPECT_EQ(browser_error([&] { browser::open_page(site("growing", "localhost")); }),
              "DevTools connection closed.");
    // The growing page would use up the whole time-out, so a shorter time shows that the closed
    // tab ended the wait.
    EXPECT_LT(core::now() - start, core::scaled(25));
}

// ---- the browser is his alone ----

// The DevTools link is a pipe: no process of the browser listens on any TCP port that another
// account could connect to.
TEST_F(Chromium, NoProcessOfTheBrowserListensOnAPort) {
    // The start noted last is the browser now running, and its process is the root of the tree.
    const pid_t root = suite->chrome.launches().back();
    const std::string cmdline =
        core::read_file("/proc/" + std::to_string(root) + "/cmdline").value_or("");
    EXPECT_NE(cmdline.find("--remote-debugging-pipe"), std::string::npos);
    EXPECT_EQ(cmdline.find("--remote-debugging-port"), std::string::npos);
    // A page is opened first, so that the processes which show it exist when the tree is read.
    browser::open_page(site("article"));
    const std::vector<pid_t> tree = process_tree(root);
    // With the root alone the check on ports would pass without having looked at the helper
    // processes.
    EXPECT_GT(tree.size(), 1u) << "the browser started no processes of its own";
    EXPECT_THAT(listening_ports(tree), ::testing::IsEmpty());
}

// Another account starts a Chromium with a DevTools port first, where the assistant's browser
// once listened: it is never driven, and sees none of the pages the assistant opens.
TEST_F(Chromium, ABrowserOfAnotherAccountIsNeverUsed) {
    // runuser can switch to another account only as root, so elsewhere the test is skipped and not
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a browser as another user";
    const int port = tamvo_test::free_port();
    // The port in the name keeps apart runs that go on at the same time.
    const fs::path theirs = "/tmp/tamvo-other-" + std::to_string(port);
    fs::create_directories(theirs);
    // The folder was made by root, and the browser running as nobody has to write its profile
    // there.
    ASSERT_EQ(std::system(("chown nobody " + theirs.string()).c_str()), 0);
    tamvo_test::Child other(
        {"runuser", "-u", "nobody", "--", "/usr/bin/chromium", "--headless=new", "--no-sandbox",
         "--disable-gpu", "--remote-debugging-port=" + std::to_string(port),
         "--user-data-dir=" + theirs.string(), "about:blank"},
        {{"HOME", theirs.string()}});
    // Asks the other browser for its list of pages over its DevTools port. A failed request gives
    // an empty text, which the loop below takes as not being up yet.
    const auto their_pages = [port] {
        core::HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/json/list";
        request.timeout = 5;
        try {
            return core::fetch(request).body;
        } catch (const std::exception&) {
            return std::string();
        }
    };
    std::string listed;
    // Up to 300 rounds with 100 ms between them, about 30 s and the time of the requests on top.
    for (int i = 0; i < 300 && listed.empty(); ++i) {
        listed = their_pages();
        if (listed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(listed.empty()) << "the other account's browser did not come up";

    core::set_time_scale(1);
    Browser mine(suite->dir.path() / "mine");
    mine.select();
    const auto opened = browser::open_page(site("article"));
    EXPECT_EQ(opened.page.title, "Monsoon reaches Kerala early");
    // One start of its own shows that the assistant did not make do with the browser that was
    // already running.
    EXPECT_EQ(mine.launches().size(), 1u);
    EXPECT_THAT(their_pages(), Not(HasSubstr("/site/article")));
    mine.stop();
    suite->chrome.select();
    // With ec a folder that cannot be removed does not fail the test.
    std::error_code ec;
    fs::remove_all(theirs, ec);
}

// On a machine without a display the browser starts without a window, nobody having asked.
TEST_F(Chromium, WithoutADisplayTheBrowserStartsHeadlessByItself) {
    Browser own(suite->dir.path() / "windowless");
    own.select();
    // Copied before the variables are removed, since the tests after this one need them again.
    const std::optional<std::string> display = platform::env("DISPLAY");
    const std::optional<std::string> wayland = platform::env("WAYLAND_DISPLAY");
    // With all three gone, neither a display nor a setting is left to decide how the browser
    // starts.
    for (const char* name : {"DOVREL_HEADLESS", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
    EXPECT_TRUE(browser::ensure());
    // Chromium names itself HeadlessChrome in its user agent when it runs without a window.
    EXPECT_THAT(core::str_or(browser::command("Browser.getVersion"), "userAgent"),
                ::testing::HasSubstr("HeadlessChrome"));
    browser::close();
    // A variable that was not set before stays unset, instead of coming back as an empty one.
    if (display) setenv("DISPLAY", display->c_str(), 1);
    if (wayland) setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
    suite->chrome.select();
}

// Killed from outside (a crash, or him closing its window), the browser is started again by the
// next page operation; closed by the assistant, it leaves no process behind.
TEST_F(Chromium, AKilledBrowserComesBackAndACloseLeavesNothing) {
    core::set_time_scale(1);
    Browser own(suite->dir.path() / "own");
    own.select();
    browser::open_page(site("article"));
    ASSERT_EQ(own.launches().size(), 1u);
    const pid_t first = own.launches()[0];
    own.stop();  // also forgets the start
    // The end of the process takes a moment to be noticed, so this waits up to about 5 s.
    for (int i = 0; i < 500 && browser::alive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(browser::alive());
    EXPECT_EQ(browser::open_page(site("form")).page.title, "Contact us");
    // One and not two, because stop cleared the list. The different process id below shows that
    // this is a new browser.
    ASSERT_EQ(own.launches().size(), 1u);
    EXPECT_NE(own.launches()[0], first);

    // Read while the browser runs: once the root has ended, its children get another parent and
    // could not be found from it.
    const std::vector<pid_t> tree = process_tree(own.launches().back());
    ASSERT_GT(tree.size(), 1u);
    browser::close();
    EXPECT_FALSE(browser::alive());
    const auto running = [&tree] {
        std::vector<pid_t> out;
        for (const pid_t pid : tree) {
            const std::string stat =
                core::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
            const size_t close = stat.rfind(')');
            // The state letter stands two places after the bracket. Z marks a process that has
            // ended and waits to be collected by its parent, so it counts as gone, as does one
            // whose stat file is empty or missing.
            if (close != std::string::npos && stat.substr(close + 2, 1) != "Z") out.push_back(pid);
        }
        return out;
    };
    // Helper processes may end a little after the root, so they get about 5 s.
    for (int i = 0; i < 500 && !running().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_THAT(running(), ::testing::IsEmpty());
    // Searches by profile folder, which also finds processes that were not in the tree when it was
    // read.
    EXPECT_THAT(processes_naming(own.profile()), ::testing::IsEmpty());
    suite->chrome.select();
}

}  // namespace
