// The PC tools as this host runs them (test mode): the launcher, the status read from this host,
// the key tools that say they are not available here, and the file search and reader over real
// folders.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "brain/tools.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/pc.h"
#include "sim_world.h"
#include "tools/files.h"
#include "tools/launcher.h"
#include "tools/pc_tools.h"
#include "tools/system.h"

namespace {

namespace fs = std::filesystem;
using core::Json;

// A default browser that notes every address it is handed.
class PcTools : public tamvo_test::SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        tools::bind_pc_tools();
        const fs::path browser = dir_.path() / "browser.sh";
        std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << opened_file().string() << "'\n";
        fs::permissions(browser, fs::perms::owner_all);
        setenv("BROWSER", browser.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("BROWSER");
        SimWorld::TearDown();
    }
    fs::path opened_file() const { return dir_.path() / "opened.txt"; }
    // The addresses opened so far; the browser runs detached, so wait for n of them.
    std::vector<std::string> opened(size_t n) {
        for (int i = 0; i < 500; ++i) {
            const auto lines = core::split(core::read_file(opened_file()).value_or(""), "\n");
            std::vector<std::string> out;
            for (const auto& l : lines)
                if (!l.empty()) out.push_back(l);
            if (out.size() >= n) return out;
            core::sleep_for(0.01);
        }
        return {};
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

TEST_F(PcTools, LauncherTexts) {
    struct Case {
        std::string tool;
        Json args;
        std::string text;
    };
    const Case cases[] = {
        {"open_app", {{"name", "  "}}, "No app name given."},
        {"open_app", {{"name", " YouTube "}}, "Opened youtube."},
        {"open_app",
         {{"name", " Spotify "}},
         "Opening Spotify is not available on this PC (it needs Windows). Nothing was done."},
        {"open_website", {{"url_or_search", " "}}, "Nothing to open."},
        {"open_website",
         {{"url_or_search", "example.co.in/a/b?x=1"}},
         "Opened https://example.co.in/a/b?x=1"},
        {"open_website", {{"url_or_search", "http://old.site.org"}}, "Opened http://old.site.org"},
        {"open_website",
         {{"url_or_search", "kanpur weather/today"}},
         "Opened " + sim_.url() + "/search?q=kanpur%20weather/today"},
        {"open_path", {{"path", "C:\\nowhere"}}, "Path not found: C:\\nowhere"},
    };
    for (const Case& c : cases) EXPECT_EQ(brain::run_tool(c.tool, c.args), c.text) << c.args;
    const auto addresses = opened(4);
    ASSERT_EQ(addresses.size(), 4u);
    EXPECT_EQ(addresses[0], sim_.url() + "/");  // the saved YouTube site
    EXPECT_EQ(addresses[3], sim_.url() + "/search?q=kanpur%20weather/today");

    // A quoted path is unwrapped before the test; test mode opens nothing and says so.
    const std::string path = (dir_.path() / "notes.txt").string();
    write(path, "x");
    EXPECT_EQ(tools::open_path(" \"" + path + "\" "),
              "Opening files and folders is not available on this PC (it needs Windows). Nothing "
              "was done.");
}

TEST_F(PcTools, AddressesAndShortcuts) {
    const std::pair<std::string, bool> addresses[] = {
        {"example.com", true},
        {"https://a.b/c?d=e&f", true},
        {"sub.domain-x.org/", true},
        {"localhost", false},
        {"two words.com", false},
        {"a.b/with space", false},
        {"ftp://files.example.com", false},
    };
    for (const auto& [text, want] : addresses)
        EXPECT_EQ(tools::looks_like_address(text), want) << text;

    const std::vector<fs::path> shortcuts = {"/s/Adobe Reader Updater Tool.lnk",
                                             "/s/Adobe Acrobat Reader.lnk", "/s/Zoom.lnk",
                                             "/s/Ab.lnk"};
    EXPECT_EQ(tools::pick_shortcut("adobe reader", shortcuts)->stem(), "Adobe Acrobat Reader");
    EXPECT_EQ(tools::pick_shortcut("zoo", shortcuts)->stem(), "Zoom");
    EXPECT_EQ(tools::pick_shortcut("--", shortcuts)->stem(), "Ab");  // no words: the shortest
    EXPECT_FALSE(tools::pick_shortcut("photoshop", shortcuts));
}

TEST_F(PcTools, YouTubePlaysTheFirstVideoOrTheResults) {
    sim_.queue("unknown",
               {200, R"(<script>var d={"videoId":"dQw4w9WgXcQ","x":1};</script>)", "text/html"});
    EXPECT_EQ(tools::play_youtube("kesariya song"), "Playing kesariya song on YouTube.");
    sim_.queue("unknown", {200, R"({"videoId":"short"})", "text/html"});
    tools::play_youtube("nothing");
    const auto addresses = opened(2);
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0], sim_.url() + "/watch?v=dQw4w9WgXcQ");
    EXPECT_EQ(addresses[1], sim_.url() + "/results?search_query=nothing");
    const auto asked = sim_.requests("unknown").at(0);
    EXPECT_EQ(asked.path, "/results");
    EXPECT_EQ(asked.header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Tamvo/1.0");
}

TEST_F(PcTools, ActionsThisHostCannotDoSaySoAndClaimNothing) {
    const auto unavailable = [](std::string_view doing) {
        return std::string(doing) +
               " is not available on this PC (it needs Windows). Nothing was done.";
    };
    const std::pair<Json, std::string> volume[] = {
        {{{"action", "up"}, {"steps", 80}}, unavailable("Changing the volume")},
        {{{"action", "mute"}, {"steps", 9}}, unavailable("Changing the volume")},
        {{{"action", "sideways"}}, "Volume action must be up, down or mute."},
    };
    for (const auto& [args, text] : volume) EXPECT_EQ(brain::run_tool("volume", args), text);
    const std::pair<std::string, std::string> media[] = {
        {"Play Pause", unavailable("Pressing the media keys")},
        {"up", "Media action must be playpause, next, previous or stop."},
        {"rewind", "Media action must be playpause, next, previous or stop."},
    };
    for (const auto& [action, text] : media) EXPECT_EQ(tools::media(action), text);

    EXPECT_EQ(tools::lock_pc(), unavailable("Locking the PC"));
    EXPECT_EQ(tools::type_on_pc(" \n "), "Nothing to type.");
    EXPECT_EQ(tools::type_on_pc("नमस्ते \"sir\""), unavailable("Typing into another window"));
    EXPECT_EQ(tools::capture(), "");
    EXPECT_TRUE(fs::is_directory(data()));
    EXPECT_EQ(tools::screenshot(), unavailable("Taking a screenshot"));
    EXPECT_FALSE(fs::exists(platform::pictures_dir() / "Tamvo"));
}

TEST_F(PcTools, StatusIsThisHostsOwn) {
    const Json s = tools::stats();
    std::vector<std::string> keys;
    for (const auto& [key, value] : s.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "ram", "ram_total", "battery", "charging",
                                              "disk_free", "disk_total"}));
    EXPECT_GE(s["cpu"].get<int>(), 0);
    EXPECT_LE(s["cpu"].get<int>(), 100);
    EXPECT_GT(s["ram"].get<int>(), 0);
    EXPECT_LE(s["ram"].get<int>(), 100);

    // The totals are the kernel's and the file system's, in GiB to one decimal.
    const auto meminfo = core::read_file("/proc/meminfo");
    ASSERT_TRUE(meminfo);
    const auto line = core::split(meminfo->substr(meminfo->find("MemTotal:")), "\n")[0];
    const double kib = std::stod(core::split(core::trim(line.substr(9)))[0]);
    EXPECT_DOUBLE_EQ(s["ram_total"].get<double>(), std::nearbyint(kib / 1048576 * 10) / 10);
    const auto disk = platform::disk_space("/");
    EXPECT_DOUBLE_EQ(s["disk_total"].get<double>(),
                     std::nearbyint(static_cast<double>(disk.total) / 1073741824 * 10) / 10);
    EXPECT_GT(s["disk_total"].get<double>(), 0);
    EXPECT_LE(s["disk_free"].get<double>(), s["disk_total"].get<double>());
    EXPECT_FALSE(s["battery"].is_number() && s["battery"].get<int>() > 100);

    const std::string sentence = brain::run_tool("system_status", Json::object());
    EXPECT_TRUE(sentence.starts_with("CPU ")) << sentence;
    EXPECT_TRUE(sentence.ends_with(" GB free.")) << sentence;
    EXPECT_NE(sentence.find(", disk "), std::string::npos) << sentence;
    EXPECT_EQ(tools::status_sentence(Json::parse(R"({"cpu": 3, "ram": 40, "ram_total": 16.0,
        "battery": null, "charging": null, "disk_free": 0.0})")),
              "CPU 3%, RAM 40% of 16.0 GB, no battery, disk 0.0 GB free.");
    EXPECT_EQ(tools::status_sentence(Json::parse(R"({"cpu": 12, "ram": 48, "ram_total": 15.7,
        "battery": 76, "charging": true, "disk_free": 120.0})")),
              "CPU 12%, RAM 48% of 15.7 GB, battery 76% (charging), disk 120.0 GB free.");
}

TEST(Procfs, CpuTimesCountIdleAndWaitingAsIdleInsideTheKernelTime) {
    const std::string stat =
        "cpu  100 20 30 400 50 6 4 2 0 0\n"
        "cpu0 50 10 15 200 25 3 2 1 0 0\n"
        "intr 12345\n";
    const platform::SystemTimes t = platform::procfs::cpu_times(stat, 100);
    // 100 ticks a second: one tick is 100,000 units of 100 ns.
    EXPECT_EQ(t.idle, 450 * 100'000ULL);
    EXPECT_EQ(t.user, 120 * 100'000ULL);
    EXPECT_EQ(t.kernel, (30 + 6 + 4 + 2 + 450) * 100'000ULL);
    // A later sample with 30 busy and 10 idle ticks more is 75% busy.
    const platform::SystemTimes later =
        platform::procfs::cpu_times("cpu 110 20 50 405 55 6 4 2 0 0\n", 100);
    EXPECT_EQ(tools::cpu_percent(t, later), 75);
    // An old kernel gives only the first four counts.
    EXPECT_EQ(platform::procfs::cpu_times("cpu 1 2 3 4\n", 100).idle, 4 * 100'000ULL);
    for (const char* broken : {"", "intr 5\n", "cpu 1 2 x 4\n", "cpu 1 2\n"})
        EXPECT_THROW(platform::procfs::cpu_times(broken, 100), std::system_error) << broken;
}

TEST(Procfs, MemoryLoadIsWhatIsNotAvailable) {
    const auto load = platform::procfs::memory(
        "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
        "MemAvailable:    4000000 kB\nBuffers:  100 kB\n");
    EXPECT_EQ(load.load, 75);
    EXPECT_EQ(load.total, 16000000ULL * 1024);
    // Before MemAvailable existed: free, buffers and page cache.
    EXPECT_EQ(platform::procfs::memory("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\n"
                                       "Cached: 350 kB\n")
                  .load,
              50);
    EXPECT_THROW(platform::procfs::memory("MemFree: 5 kB\n"), std::system_error);
}

class PowerSupplies : public ::testing::Test {
  protected:
    void supply(const std::string& name, const std::map<std::string, std::string>& files) {
        for (const auto& [file, text] : files) {
            fs::create_directories(dir_.path() / name);
            std::ofstream(dir_.path() / name / file) << text << "\n";
        }
    }
    platform::PowerStatus read() const { return platform::procfs::power(dir_.path()); }
    tamvo_test::TempDir dir_;
};

TEST_F(PowerSupplies, NoBatteryWhereThereIsNone) {
    EXPECT_EQ(read().battery_percent, 255);  // no supplies at all (a server, a container)
    EXPECT_EQ(read().ac_line, 255);
    EXPECT_EQ(platform::procfs::power(dir_.path() / "missing").battery_percent, 255);
    supply("AC", {{"type", "Mains"}, {"online", "1"}});
    EXPECT_EQ(read().battery_percent, 255);  // a desktop on mains power
    EXPECT_EQ(read().ac_line, 1);
    EXPECT_EQ(tools::status_sentence(Json{{"cpu", 1},
                                          {"ram", 2},
                                          {"ram_total", 8.0},
                                          {"battery", nullptr},
                                          {"charging", true},
                                          {"disk_free", 3.5}}),
              "CPU 1%, RAM 2% of 8.0 GB, no battery, disk 3.5 GB free.");
}

TEST_F(PowerSupplies, ABatteryWithItsChargeAndTheMainsLine) {
    supply("BAT1", {{"type", "Battery"}, {"present", "0"}, {"capacity", "10"}});  // an empty bay
    supply("BAT0", {{"type", "Battery"}, {"capacity", "76"}, {"status", "Discharging"}});
    EXPECT_EQ(read().battery_percent, 76);
    EXPECT_EQ(read().ac_line, 0);  // no mains supply: the battery's status tells
    supply("ADP1", {{"type", "Mains"}, {"online", "0"}});
    supply("ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}});
    EXPECT_EQ(read().ac_line, 1);  // power comes in through one of them
    supply("BAT0", {{"capacity", "104"}, {"status", "Full"}});
    EXPECT_EQ(read().battery_percent, 100);
}

TEST(Cpu, PercentOfTheTimeBetweenSamplesHalvesToEven) {
    struct Case {
        unsigned long long idle, kernel, user;
        int percent;
    };
    // Kernel time holds the idle time; the total is kernel plus user.
    const Case cases[] = {
        {50, 100, 100, 75}, {1, 150, 50, 100},  // 99.5 rounds to the even 100
        {3, 150, 50, 98},                       // 98.5 rounds to the even 98
        {0, 0, 0, 0},       {100, 100, 0, 0},
    };
    const platform::SystemTimes before{1000, 5000, 7000};
    for (const Case& c : cases) {
        const platform::SystemTimes after{before.idle + c.idle, before.kernel + c.kernel,
                                          before.user + c.user};
        EXPECT_EQ(tools::cpu_percent(before, after), c.percent) << c.idle << "/" << c.kernel;
    }
}

// Root reads every folder whatever its mode. While this lives the calling thread, which runs the
// walk, lacks the capabilities that override read and search permission, as any user does.
class WithoutReadOverride {
  public:
    WithoutReadOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct fewer[2] = {saved_[0], saved_[1]};
        fewer[0].effective &= ~(1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH);
        dropped_ = ::syscall(SYS_capset, &header_, fewer) == 0;
    }
    ~WithoutReadOverride() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

struct LockedWalk {
    std::string found;
    bool locked;  // whether the folder really was unreadable during the walk
};

// The walk with the folder's mode set to none, as a user without root's powers makes it.
LockedWalk walk_past_locked(const fs::path& folder, const std::function<std::string()>& walk) {
    fs::permissions(folder, fs::perms::none);
    LockedWalk out;
    {
        const WithoutReadOverride as_a_user;
        std::error_code ec;
        fs::directory_iterator probe(folder, ec);
        out.locked = static_cast<bool>(ec);
        out.found = walk();
    }
    fs::permissions(folder, fs::perms::owner_all);
    if (!out.locked) std::cout << "note: " << folder << " stayed readable; not checked as locked\n";
    return out;
}

class Files : public PcTools {
  protected:
    fs::path root() const { return dir_.path() / "home"; }
    void touch(const std::string& rel, long long age_s) {
        write(root() / rel, "x");
        fs::last_write_time(root() / rel,
                            fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    }
    std::string find(std::string_view query, double budget = 8) {
        return tools::find_files_in({root(), dir_.path() / "missing"}, query, 12, budget);
    }
};

TEST_F(Files, FindsByFileNameWordsNewestFirst) {
    touch("invoice_2024_march.pdf", 30);
    touch("Docs/2024-INVOICE.xlsx", 10);
    touch("invoice 2024/notes.txt", 5);  // the folder's name does not count
    touch("node_modules/invoice-2024.js", 1);
    touch(".git/invoice2024", 1);
    touch("a/.cache/invoice 2024.bak", 1);
    touch("build/invoice-2024.o", 1);
    EXPECT_EQ(find("Invoice 2024"), "Found (newest first):\n1. " +
                                        (root() / "Docs/2024-INVOICE.xlsx").string() + "\n2. " +
                                        (root() / "invoice_2024_march.pdf").string());
    EXPECT_EQ(find("  "), "What should I search for?");
    EXPECT_EQ(find("tax return"), "No file found matching \"tax return\".");
}

TEST_F(Files, ListsTheTwelveNewestAndSurvivesLoopsAndLockedFolders) {
    for (int i = 0; i < 30; ++i) touch("reports/report_" + std::to_string(i) + ".txt", 100 - i);
    fs::create_directory_symlink(root(), root() / "reports" / "loop");
    fs::create_directories(root() / "locked");
    touch("locked/report_secret.txt", 1000);  // old: outside the twelve even when readable
    fs::permissions(root() / "locked", fs::perms::none);

    const std::string found = find("report");
    fs::permissions(root() / "locked", fs::perms::owner_all);
    const auto lines = core::split(found, "\n");
    if (::geteuid() != 0) {  // root reads every folder
        EXPECT_EQ(found.find("report_secret"), std::string::npos);
    }
    ASSERT_EQ(lines.size(), 13u) << found;
    EXPECT_EQ(lines[1], "1. " + (root() / "reports/report_29.txt").string());
    EXPECT_TRUE(lines[12].starts_with("12. ")) << lines[12];

    // Past its budget the walk still tests each root's own top folder.
    touch("report_top.txt", 500);
    EXPECT_NE(find("report_top", -1).find("report_top.txt"), std::string::npos);
}

// Blanks go first, then every double quote at each end, each end on its own.
TEST_F(Files, PathsLoseBlanksThenQuotesAtEachEnd) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"C:\\x", "C:\\x"},         {"C:\\x\"", "C:\\x"},
        {" \"\"C:\\x\" \t", "C:\\x"}, {"\"\"\"", ""},
        {"\" C:\\x \"", " C:\\x "},  // blanks inside the quotes stay
        {"C:\\\"x\"y", "C:\\\"x\"y"},
    };
    for (const auto& [given, path] : cases) EXPECT_EQ(tools::unquoted_path(given), path) << given;

    const fs::path text = root() / "my notes.txt";
    write(text, "notes");
    for (const std::string& given :
         {"\"" + text.string(), text.string() + "\"\"", "\"\"" + text.string() + "\""}) {
        EXPECT_EQ(tools::read_text_file(given), "notes") << given;
    }
}

TEST_F(Files, ReadsBoundedCleanText) {
    const fs::path text = root() / "my notes.txt";
    write(text, "caf\xe9 line one\r\nline two\rline three\n");  // Windows-1252 é dropped
    EXPECT_EQ(tools::read_text_file("\"" + text.string() + "\""),
              "caf line one\nline two\nline three\n");
    EXPECT_EQ(tools::read_text_file(root().string()), "File not found: " + root().string());
    EXPECT_EQ(tools::read_text_file(" /no/such "), "File not found: /no/such");

    write(root() / "big.log", std::string(6'000'000, 'a'));
    EXPECT_EQ(tools::read_text_file((root() / "big.log").string()), "File is too large to read.");
    std::string hindi;
    for (int i = 0; i < 7000; ++i) hindi += "क";
    write(root() / "hindi.txt", hindi);
    EXPECT_EQ(core::length(tools::read_text_file((root() / "hindi.txt").string())), 6000u);
    write(root() / "empty.txt", "");
    EXPECT_EQ(tools::read_text_file((root() / "empty.txt").string()), "");
}

// A home whose walk is far longer than the search's budget: 200,000 files in 200 folders (hard
// links, one system call each, made once per run of this program), links that lead back up, and
// a locked folder. Two roots: a small Desktop walked before the budget ends, then Documents.
class HugeTree : public ::testing::Test {
  protected:
    static constexpr size_t FOLDERS = 200;
    static constexpr size_t FILES_EACH = 1000;

    static void SetUpTestSuite() {
        dir_ = std::make_unique<tamvo_test::TempDir>();
        const fs::path desktop = dir_->path() / "Desktop";
        const auto file = [](const fs::path& p, std::chrono::hours newer) {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "x";
            fs::last_write_time(p, fs::file_time_type::clock::now() + newer);
        };
        // Newer than the bulk, so each has a known place at the top of the list.
        file(desktop / "locked" / "doc secret.txt", std::chrono::hours(3));
        file(desktop / "doc newest.txt", std::chrono::hours(2));
        file(desktop / "doc newer.txt", std::chrono::hours(1));
        fs::create_directory_symlink(dir_->path(), desktop / "loop");
        fs::create_symlink("doc self", desktop / "doc self");  // a link to itself

        for (size_t f = 0; f < FOLDERS; ++f) {
            const fs::path folder = dir_->path() / "Documents" /
                                    ("year " + std::to_string(f / 20)) /
                                    ("month " + std::to_string(f % 20));
            fs::create_directories(folder);
            const fs::path first = folder / "doc 0.txt";
            std::ofstream{first};
            for (size_t i = 1; i < FILES_EACH; ++i)
                fs::create_hard_link(first, folder / ("doc " + std::to_string(i) + ".txt"));
            if (f % 50 == 0) fs::create_directory_symlink(dir_->path(), folder / "up");
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }
    // Without links on the way, so that a path found through one shows.
    static std::vector<fs::path> roots() {
        const fs::path home = fs::canonical(dir_->path());
        return {home / "Desktop", home / "Documents"};
    }
    static std::unique_ptr<tamvo_test::TempDir> dir_;
};
std::unique_ptr<tamvo_test::TempDir> HugeTree::dir_;

TEST_F(HugeTree, TheBudgetEndsTheWalkWithThePartFoundNewestFirst) {
    const double budget = 0.05;
    const auto start = std::chrono::steady_clock::now();
    const auto [found, locked] = walk_past_locked(roots()[0] / "locked", [&] {
        return tools::find_files_in(roots(), "DOC", FOLDERS * FILES_EACH, budget);
    });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Generous: past the budget the walk only ends its folder and sorts what it has.
    EXPECT_LT(took.count(), budget + 10);

    // The whole walk takes 20 to 60 times the budget (1 s plain, 3 s under AddressSanitizer on
    // a build machine), so a walk that heeds the budget finds a part only.
    auto lines = core::split(found, "\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Found (newest first):");
    lines.erase(lines.begin());
    EXPECT_LT(lines.size(), FOLDERS * FILES_EACH) << "the budget did not end the walk";

    // The Desktop's files are the newest; the locked one is left out when it is locked.
    const fs::path desktop = roots()[0];
    std::vector<fs::path> top = {desktop / "doc newest.txt", desktop / "doc newer.txt"};
    if (!locked) top.insert(top.begin(), desktop / "locked" / "doc secret.txt");
    ASSERT_GE(lines.size(), top.size()) << found.substr(0, 300);
    for (size_t i = 0; i < top.size(); ++i)
        EXPECT_EQ(lines[i], std::to_string(i + 1) + ". " + top[i].string());

    fs::file_time_type previous = fs::file_time_type::max();
    std::set<fs::path> folders;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string number = std::to_string(i + 1) + ". ";
        ASSERT_TRUE(lines[i].starts_with(number)) << lines[i];
        const fs::path path = lines[i].substr(number.size());
        // Only what lies in the roots themselves, never a way through a link.
        if (folders.insert(path.parent_path()).second) {
            EXPECT_EQ(fs::canonical(path.parent_path()), path.parent_path()) << path;
        }
        const auto time = fs::last_write_time(path);
        EXPECT_LE(time, previous) << path;
        previous = time;
        if (HasFailure()) break;
    }
}

}  // namespace
