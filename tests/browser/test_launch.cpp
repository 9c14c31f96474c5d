// Finding and starting the browser, and its DevTools HTTP interface, without a real browser:
// stand-in programs on a search path of the test's own, and a stand-in DevTools port. Also the
// address rules of opening a page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "browser/browser.h"
#include "child.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "peer.h"
#include "world.h"

namespace {

using browser_test::browser_error;

namespace fs = std::filesystem;
using core::BrowserError;
using core::Json;
using core::TransportError;
using ::testing::ElementsAre;

TEST(Address, InputBecomesAnAddressOrASearch) {
    unsetenv("TAMVO_HOST_GOOGLE");
    const std::string search = "https://www.google.com/search?q=";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  https://example.in/a  ", "https://example.in/a"},
        {"HTTP://Example.in", "HTTP://Example.in"},
        {"about:blank", "about:blank"},
        {"file:///tmp/a.html", "file:///tmp/a.html"},
        {"example.in/news/today", "https://example.in/news/today"},
        {"www.zarnvid.com", "https://www.zarnvid.com"},
        {"what is the weather in kanpur?", search + "what+is+the+weather+in+kanpur%3F"},
        {"example.in is down", search + "example.in+is+down"},
        {"localhost/abc", search + "localhost%2Fabc"},
        {"news/today.html", search + "news%2Ftoday.html"},
        {"\u092E\u094C\u0938\u092E \u0915\u093E\u0928\u092A\u0941\u0930",
         search +
             "%E0%A4%AE%E0%A5%8C%E0%A4%B8%E0%A4%AE+%E0%A4%95%E0%A4%BE%E0%A4%A8%E0%A4%AA%E0%A5%81"
             "%E0%A4%B0"},
        {"a&b=c+d", search + "a%26b%3Dc%2Bd"},
    };
    for (const auto& [input, want] : cases) EXPECT_EQ(browser::_norm_url(input), want) << input;
    for (const char* empty : {"", "   ", "\t\n"})
        EXPECT_EQ(browser_error([&] { browser::_norm_url(empty); }), "No address given.");

    setenv("TAMVO_HOST_GOOGLE", "http://127.0.0.1:5000/", 1);
    EXPECT_EQ(browser::_norm_url("cricket score"), "http://127.0.0.1:5000/search?q=cricket+score");
}

TEST(Address, HostIsTheLowerCaseHostName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://News.Example.IN:8443/a?b#c", "news.example.in"},
        {"http://user:pw@host.in/x", "host.in"},
        {"http://[::1]:9333/json", "::1"},
        {"http://localhost:8080", "localhost"},
        {"https://example.in?q=a/b", "example.in"},
        {"about:blank", ""},
        {"file:///tmp/x.html", ""},
        {"example.in/x", ""},
        {"http://host.in:99999/", ""},
        {"", ""},
    };
    for (const auto& [address, want] : cases) EXPECT_EQ(browser::_host(address), want) << address;
}

// A DevTools HTTP interface on the loopback port, answering as the test sets it up and keeping
// every request line it was sent.
class FakeDevTools {
  public:
    explicit FakeDevTools(int port) {
        const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_.push_back(req.method + " " + req.target);
            const auto it = answers_.find(req.method + " " + req.path);
            if (it == answers_.end()) {
                res.status = 404;
                return;
            }
            res.status = it->second.first;
            res.set_content(it->second.second, "application/json");
        };
        server_.Get(".*", answer);
        server_.Put(".*", answer);
        if (!server_.bind_to_port("127.0.0.1", port)) throw std::runtime_error("port taken");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeDevTools() {
        server_.stop();
        thread_.join();
    }
    void answer(const std::string& method_path, int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        answers_[method_path] = {status, body};
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<std::string> seen_;
};

class Launch : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"PATH", "DOVREL_CDP_PORT", "DOVREL_CHROME",
                                 "DOVREL_CHROME_PROFILE", "DOVREL_HEADLESS"})
            if (const char* v = std::getenv(name)) saved_[name] = v;
        port_ = tamvo_test::free_port();
        fs::create_directories(bin());
        setenv("PATH", bin().c_str(), 1);
        setenv("DOVREL_CDP_PORT", std::to_string(port_).c_str(), 1);
        setenv("DOVREL_CHROME_PROFILE", profile().c_str(), 1);
        unsetenv("DOVREL_CHROME");
        unsetenv("DOVREL_HEADLESS");
        core::set_time_scale(0.01);
        browser::init();
    }
    void TearDown() override {
        core::set_time_scale(1);
        for (const char* name : {"PATH", "DOVREL_CDP_PORT", "DOVREL_CHROME",
                                 "DOVREL_CHROME_PROFILE", "DOVREL_HEADLESS"}) {
            if (saved_.contains(name))
                setenv(name, saved_[name].c_str(), 1);
            else
                unsetenv(name);
        }
    }

    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path profile() const { return dir_.path() / "data" / "chrome"; }
    fs::path launched() const { return dir_.path() / "launched"; }

    // A program in the test's search path that writes its arguments, one a line, and ends.
    fs::path program(const std::string& name) {
        const fs::path path = bin() / name;
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> " +
                                   launched().string() + "\necho --- >> " + launched().string() +
                                   "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::vector<std::string> launches() {
        std::vector<std::string> out;
        for (std::string& one : core::split(core::read_file(launched()).value_or(""), "---\n"))
            if (!one.empty()) out.push_back(std::move(one));
        return out;
    }

    tamvo_test::TempDir dir_;
    int port_ = 0;
    std::map<std::string, std::string> saved_;
};

TEST_F(Launch, TheBrowserIsFoundInItsOrder) {
    EXPECT_EQ(browser::chrome_exe(), std::nullopt);
    const fs::path chrome = program("chrome");
    EXPECT_EQ(browser::chrome_exe(), chrome.string());
    program("chromium-browser");
    const fs::path chromium = program("chromium");
    EXPECT_EQ(browser::chrome_exe(), chromium.string());
    const fs::path google = program("google-chrome");
    EXPECT_EQ(browser::chrome_exe(), google.string());

    // An explicit program wins when it exists, and is ignored when it does not.
    const fs::path mine = dir_.path() / "my-chrome";
    setenv("DOVREL_CHROME", mine.c_str(), 1);
    EXPECT_EQ(browser::chrome_exe(), google.string());
    std::ofstream(mine) << "#!/bin/sh\n";
    EXPECT_EQ(browser::chrome_exe(), mine.string());
}

TEST_F(Launch, NoBrowserAnywhereSaysItIsNotInstalled) {
    setenv("DOVREL_CHROME", (dir_.path() / "missing").c_str(), 1);
    EXPECT_EQ(browser_error([] { browser::ensure(); }),
              "Chrome or Edge is not installed on this PC.");
    EXPECT_FALSE(fs::exists(profile()));
}

// The browser is started once with its arguments in order, in a profile only the user can read,
// and given up on after its port stayed silent for 60 probes.
TEST_F(Launch, ABrowserThatNeverOpensItsPortIsGivenUpOnInTime) {
    program("chromium");
    for (const bool headless : {false, true}) {
        SCOPED_TRACE(headless);
        fs::remove(launched());
        if (headless) setenv("DOVREL_HEADLESS", "1", 1);
        const double start = core::now();
        EXPECT_EQ(browser_error([] { browser::ensure("https://example.in/start?a=1"); }),
                  "Tamvo Chrome did not start.");
        EXPECT_LT(core::now() - start, 5.0);
        std::vector<std::string> want = {"--remote-debugging-port=" + std::to_string(port_),
                                         "--remote-allow-origins=http://127.0.0.1",
                                         "--user-data-dir=" + profile().string(),
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-features=Translate",
                                         "--start-maximized"};
        if (headless) want.insert(want.end(), {"--headless=new", "--no-sandbox", "--disable-gpu"});
        want.push_back("https://example.in/start?a=1");
        // The program runs detached; give it a moment to write.
        for (int i = 0; i < 200 && launches().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(launches().size(), 1u);
        EXPECT_EQ(core::split(core::trim(launches()[0]), "\n"), want);
        EXPECT_EQ(fs::status(profile()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST_F(Launch, AnExistingProfileIsMadePrivateOnStart) {
    program("chromium");
    fs::create_directories(profile());
    fs::permissions(profile(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    EXPECT_THROW(browser::ensure(), BrowserError);
    EXPECT_EQ(fs::status(profile()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Launch, ABrowserAlreadyListeningIsUsedAsIs) {
    program("chromium");
    FakeDevTools devtools(port_);
    devtools.answer("GET /json/version", 200, R"({"Browser":"Chrome/140.0"})");
    EXPECT_TRUE(browser::alive());
    EXPECT_TRUE(browser::ensure());
    EXPECT_TRUE(launches().empty());
}

TEST_F(Launch, APortThatAnswersWithAnErrorIsNotAlive) {
    FakeDevTools devtools(port_);
    devtools.answer("GET /json/version", 500, "{}");
    EXPECT_FALSE(browser::alive());
}

TEST_F(Launch, TabListHoldsOnlyPagesInItsOrder) {
    core::set_time_scale(1);
    FakeDevTools devtools(port_);
    devtools.answer("GET /json/list", 200, R"([
        {"id":"A","type":"page","url":"https://a.in/","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/A"},
        {"id":"W","type":"service_worker","url":"https://a.in/sw.js"},
        {"id":"U","type":"browser_ui","url":"chrome://omnibox-popup.top-chrome/"},
        {"id":"B","type":"page","url":"chrome://newtab/","title":"New Tab"}])");
    const std::vector<browser::TabRecord> list = browser::tabs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "A");
    EXPECT_EQ(list[0].url, "https://a.in/");
    EXPECT_EQ(list[0].ws_url, "ws://127.0.0.1:1/devtools/page/A");
    EXPECT_EQ(list[1].id, "B");
    EXPECT_EQ(list[1].ws_url, "");
    EXPECT_EQ(browser::find_tab("a.in")->id, "A");
    EXPECT_EQ(browser::find_tab("b.in"), std::nullopt);
}

TEST_F(Launch, NewTabTriesPutThenGet) {
    core::set_time_scale(1);
    FakeDevTools devtools(port_);
    const std::string path = "/json/new";
    const std::string tab =
        R"({"id":"N1","type":"page","url":"https://example.in/a b","webSocketDebuggerUrl":"ws://x/devtools/page/N1"})";
    devtools.answer("PUT " + path, 405, "Using unsafe HTTP verb");
    devtools.answer("GET " + path, 200, tab);
    // (The stand-in's HTTP library refuses a second "?" in a request; the browser takes it.)
    const browser::TabRecord opened = browser::new_tab("https://example.in/a b&r=\u00FC,x;y@z");
    EXPECT_EQ(opened.id, "N1");
    const std::string target = "/json/new?https://example.in/a%20b&r=%C3%BC,x;y@z";
    EXPECT_THAT(devtools.seen(), ElementsAre("PUT " + target, "GET " + target));

    // A browser that opens on PUT is asked once.
    devtools.answer("PUT " + path, 200, tab);
    browser::new_tab();
    EXPECT_EQ(devtools.seen().back(), "PUT /json/new?about:blank");
    EXPECT_EQ(devtools.seen().size(), 3u);

    // Neither answer is a tab.
    devtools.answer("PUT " + path, 200, "{}");
    devtools.answer("GET " + path, 200, "");
    EXPECT_EQ(browser_error([] { browser::new_tab(); }), "DevTools did not open a new tab.");
}

TEST_F(Launch, DevToolsFailuresAreTransportErrorsAndActivateIgnoresThem) {
    core::set_time_scale(1);
    const browser::TabRecord tab{"A", "page", "https://a.in/", ""};
    // Nothing listens.
    try {
        browser::tabs();
        ADD_FAILURE() << "a tab list from a closed port";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind, TransportError::Kind::connect);
    }
    EXPECT_NO_THROW(browser::activate(tab));

    FakeDevTools devtools(port_);
    devtools.answer("GET /json/list", 200, "<html>not a browser</html>");
    devtools.answer("GET /json/activate/A", 500, "");
    EXPECT_THROW(browser::tabs(), TransportError);
    EXPECT_NO_THROW(browser::activate(tab));
    devtools.answer("GET /json/list", 502, "[]");
    EXPECT_THROW(browser::tabs(), TransportError);
    EXPECT_EQ(devtools.seen().at(1), "GET /json/activate/A");
}

}  // namespace
