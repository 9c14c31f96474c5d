// Finding the browser program and the profile it gets, with stand-in programs on a search path of
// the test's own; and the address rules of opening a page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "browser/browser.h"
#include "browser/internal.h"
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
    // Blank input throws instead of becoming an empty search, and tabs and line ends count as
    // blank.
    for (const char* empty : {"", "   ", "\t\n"})
        EXPECT_EQ(browser_error([&] { browser::_norm_url(empty); }), "No address given.");

    // The next call picks up the override, and its closing slash is not doubled in the result.
    setenv("TAMVO_HOST_GOOGLE", "http://127.0.0.1:5000/", 1);
    EXPECT_EQ(browser::_norm_url("cricket score"), "http://127.0.0.1:5000/search?q=cricket+score");
}

// User name, password, port and IPv6 brackets are dropped. A question mark ends the host too, so
// the slash in ?q=a/b plays no part. An address without a scheme gives an empty string, as does
// port 99999, above the limit of 65535.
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

// Narrows the search path to a folder of the test's own, so a browser installed on the machine is
// not found through PATH.
class Launch : public ::testing::Test {
  protected:
    void SetUp() override {
        // A variable that was not set gets no entry, which is how TearDown tells it from one set
        // to an empty text.
        for (const char* name :
             {"PATH", "DOVREL_CHROME", "DOVREL_CHROME_PROFILE", "DOVREL_HEADLESS"})
            if (const char* v = std::getenv(name)) saved_[name] = v;
        fs::create_directories(bin());
        setenv("PATH", bin().c_str(), 1);
        setenv("DOVREL_CHROME_PROFILE", profile().c_str(), 1);
        unsetenv("DOVREL_CHROME");
        unsetenv("DOVREL_HEADLESS");
        core::set_time_scale(0.01);
        browser::init();
    }
    void TearDown() override {
        core::set_time_scale(1);
        for (const char* name :
             {"PATH", "DOVREL_CHROME", "DOVREL_CHROME_PROFILE", "DOVREL_HEADLESS"}) {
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
        // The quoted "$@" keeps an argument with spaces on one line, and >> adds each run after
        // the earlier ones. The unnamed stream closes at the end of the statement, so the script
        // is complete before it is run.
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> " +
                                   launched().string() + "\necho --- >> " + launched().string() +
                                   "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    tamvo_test::TempDir dir_;
    std::map<std::string, std::string> saved_;
};

// Programs are added so that each check shows a newcomer winning: chromium over chrome and
// chromium-browser, then google-chrome over all three. The answer changes between calls, so
// chrome_exe must search anew and not keep its first result.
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
    // The file gets no execute permission, so existence is enough for an explicit program.
    std::ofstream(mine) << "#!/bin/sh\n";
    EXPECT_EQ(browser::chrome_exe(), mine.string());
}

TEST_F(Launch, NoBrowserAnywhereSaysItIsNotInstalled) {
    setenv("DOVREL_CHROME", (dir_.path() / "missing").c_str(), 1);
    EXPECT_EQ(browser_error([] { browser::ensure(); }),
              "Chrome or Edge is not installed on this PC.");
    // The program must be looked for before the profile folder is made, or a failed start would
    // leave an empty profile behind.
    EXPECT_FALSE(fs::exists(profile()));
}

// A browser that ends at once is reported with its own reason, read from its error stream.
TEST(Complaint, TheBrowsersOwnReasonIsFound) {
    const std::string wrapper = "/usr/bin/chromium: 9: [: 25275895808: unexpected operator\n";
    // Process 3977 and thread 4007 differ, which marks a helper thread. Where this line stands
    // alone, the expected length takes off the position of "] " and 3 more: two for that mark and
    // one for the line end.
    const std::string bus =
        "[3977:4007:1218/130204.581014:ERROR:dbus/bus.cc:405] Failed to connect to the bus: "
        "Failed to connect to socket /run/dbus/system_bus_socket: No such file or directory\n";
    // An ERROR from the main thread, whose two numbers are equal, goes before a helper thread's,
    // and the earliest such line wins. A FATAL line goes before a helper's ERROR even when it
    // comes from a helper itself, as 1:2 shows. With no log line, the last line that is not blank
    // is taken. Line breaks inside a message become one space, and a control byte is written out
    // as text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {wrapper +
             "[3916:3916:1218/130203.946374:ERROR:ui/ozone/platform/x11/ozone_platform_x11.cc:257] "
             "Missing X server or $DISPLAY\n"
             "[3916:3916:1218/130203.946530:ERROR:ui/aura/env.cc:253] The platform failed to "
             "initialize.  Exiting.\n" +
             bus,
         "Missing X server or $DISPLAY"},
        {wrapper + "[3954:3954:1218/130204.266577:ERROR:content/browser/zygote_host/"
                   "zygote_host_impl_linux.cc:103] Running as root without --no-sandbox is not "
                   "supported. See https://crbug.com/638180.\n",
         "Running as root without --no-sandbox is not supported. See https://crbug.com/638180."},
        // A message of several lines, after a helper thread's complaint.
        {wrapper + bus +
             "[3977:3977:1218/130204.614527:ERROR:chrome/browser/ui/views/"
             "message_box_dialog.cc:200]"
             " Unable to show message box: Failed To Create Data Directory - Chromium cannot read "
             "and write to its data directory:\n\n/proc/nope\n" +
             bus,
         "Unable to show message box: Failed To Create Data Directory - Chromium cannot read and "
         "write to its data directory: /proc/nope"},
        {bus + "[1:2:0:FATAL:x.cc:1] No usable sandbox!\n", "No usable sandbox!"},
        {bus, bus.substr(bus.find("] ") + 2, bus.size() - bus.find("] ") - 3)},
        {"something broke\n\nreally broke\n", "really broke"},
        {"", ""},
        {"[1:1:0:ERROR:x.cc:1] \x1b[31mred\n", "\\x1B[31mred"},
    };
    for (const auto& [errors, want] : cases) EXPECT_EQ(browser::complaint(errors), want) << errors;
}

TEST_F(Launch, ABrowserThatEndsAtOnceIsReportedWithItsOwnReason) {
    const fs::path path = bin() / "chromium";
    // The single quotes keep the shell from replacing $DISPLAY, so the name itself reaches the
    // error stream.
    std::ofstream(path) << "#!/bin/sh\n"
                           "echo '[7:7:1218/1.2:ERROR:ozone_platform_x11.cc:257] Missing X server "
                           "or $DISPLAY' >&2\n"
                           "exit 1\n";
    fs::permissions(path, fs::perms::owner_all);
    EXPECT_EQ(browser_error([] { browser::ensure(); }),
              "Tamvo Chrome did not start: Missing X server or $DISPLAY.");
}

TEST_F(Launch, AnExistingProfileIsMadePrivateOnStart) {
    program("chromium");
    fs::create_directories(profile());
    fs::permissions(profile(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    // The program only writes its arguments and ends, so the start fails; the permissions must
    // have been narrowed before that.
    EXPECT_THROW(browser::ensure(), BrowserError);
    // The mask keeps the nine permission bits and drops special ones, such as set-group-ID, that a
    // folder may inherit.
    EXPECT_EQ(fs::status(profile()).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
