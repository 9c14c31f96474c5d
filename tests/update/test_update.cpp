// The updater: the version order, the news rule of the check, and an install that runs the
// installer only when its bytes match the digest of the maker's document, with the download's
// progress and the program's scope.
#include "update/update.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "brain/config.h"
#include "brain/events.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/scheduler.h"
#include "platform/platform.h"
#include "sim_world.h"
#include "wait.h"

namespace tamvo_test {
namespace {

namespace fs = std::filesystem;

// Newer is strict: equal keys give false both ways. Since a key holds at most four numbers,
// 1.2.3.4.9 becomes (1, 2, 3, 4) and ties with 1.2.3.4.
TEST(UpdateVersion, NumbersCompareInOrderAndAPrefixIsSmaller) {
    const struct {
        const char* offered;
        const char* running;
        bool newer;
    } cases[] = {
        {"0.5.10", "0.5.4", true},  // 10 is more than 4, though "1" sorts before "4" as text
        {"0.5.4", "0.5.4", false},
        {"0.5", "0.5.4", false},
        {"0.5.0", "0.5", true},  // (0, 5) is a prefix of (0, 5, 0)
        {"0.6.0", "0.5.4", true},
        {"1", "0.99.99", true},
        {"0.5.10-beta", "0.5.10", false},  // only the digit runs count
        {"v0.6", "0.5.9", true},
        {"beta", "0", false},  // no digits: (0)
        {"beta", "0.0.1", false},
        {"0.0.1", "beta", true},
        {"1.2.3.4.9", "1.2.3.4", false},  // only the first four runs
        {"1.2.3.5", "1.2.3.4.9", true},
        {"", "0", false},
        {"99999999999999999999999", "1", true},  // too many digits: the largest number
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::newer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
    // The keys behind the table above. Vectors compare number by number, and a prefix sorts first.
    // Text without digits gives (0) and not an empty key, which would sort below (0) and make "0"
    // newer than "beta".
    EXPECT_EQ(update::version_key("0.5.10-beta"), (std::vector<unsigned long long>{0, 5, 10}));
    EXPECT_EQ(update::version_key("no digits"), (std::vector<unsigned long long>{0}));
    EXPECT_EQ(update::version_key("1.2.3.4.5"), (std::vector<unsigned long long>{1, 2, 3, 4}));
}

TEST(UpdateScope, ProgramFilesFoldersInstallForAllUsers) {
    setenv("ProgramFiles", "C:\\Program Files", 1);
    setenv("ProgramFiles(x86)", "C:\\Program Files (x86)", 1);
    // A value inherited from the machine's environment could otherwise turn one of the folders
    // below into a Program Files folder.
    unsetenv("ProgramW6432");
    const struct {
        const char* folder;
        const char* scope;
    } cases[] = {
        {"C:\\Program Files\\Tamvo", "/ALLUSERS"},
        {"c:\\program files\\tamvo", "/ALLUSERS"},  // any case
        {"C:\\PROGRAM FILES (X86)\\Tamvo", "/ALLUSERS"},
        {"C:\\Users\\ravi\\AppData\\Local\\Programs\\Tamvo", "/CURRENTUSER"},
        {"D:\\Tamvo", "/CURRENTUSER"},
    };
    for (const auto& c : cases) EXPECT_EQ(update::install_scope(c.folder), c.scope) << c.folder;
    // This variable counts alongside the other two, and it is read at the time of the call: a
    // folder on D: was for the current user in the table above.
    setenv("ProgramW6432", "D:\\Apps", 1);
    EXPECT_EQ(update::install_scope("D:\\Apps\\Tamvo"), "/ALLUSERS");
    unsetenv("ProgramFiles");
    unsetenv("ProgramFiles(x86)");
    unsetenv("ProgramW6432");
    EXPECT_EQ(update::install_scope("C:\\Program Files\\Tamvo"), "/CURRENTUSER")
        << "no variable set: nothing is a Program Files folder";
}

TEST(UpdateScope, TheInstallerLineHandsOverAndRefusesWhatTheInterpreterWouldRead) {
    // The ping to the loopback address serves as a pause of about two seconds. The empty quotes
    // after start are its window title; without them the quoted path would be taken as the title.
    // /wait holds the second start back until the installer has ended, and a single & runs it
    // whatever the installer's exit code was.
    EXPECT_EQ(update::installer_line("C:\\Data\\updates\\Tamvo-Setup-0.6.0.exe", "/CURRENTUSER",
                                     "C:\\Apps\\Tamvo", "C:\\Apps\\Tamvo\\Tamvo.exe", "/LOG"),
              "ping -n 3 127.0.0.1 >nul & start \"\" /wait "
              "\"C:\\Data\\updates\\Tamvo-Setup-0.6.0.exe\" /VERYSILENT /SUPPRESSMSGBOXES "
              "/NORESTART /CURRENTUSER /DIR=\"C:\\Apps\\Tamvo\" /TASKS= /LOG & start \"\" "
              "\"C:\\Apps\\Tamvo\\Tamvo.exe\"");
    // An & would begin a second command, here in the extra switches. The line is refused as a
    // whole, with an exception, and not escaped.
    EXPECT_THROW(update::installer_line("a.exe", "/ALLUSERS", "C:\\x", "C:\\x\\t.exe", "& calc"),
                 std::runtime_error);
    // The interpreter expands %NAME% even inside quotes, so quoting the folder would not keep this
    // path as written.
    EXPECT_THROW(update::installer_line("a.exe", "/ALLUSERS", "C:\\%TEMP%", "C:\\t.exe", ""),
                 std::runtime_error);
    // A quote inside the path would end the quoted part early and leave the rest to be read as
    // separate words.
    EXPECT_THROW(update::installer_line("a\".exe", "/ALLUSERS", "C:\\x", "C:\\t.exe", ""),
                 std::runtime_error);
}

// Runs the updater against the simulated server as version 0.5.4, with the hand-over replaced so
// that no installer starts and the test process does not exit. The recorded lines and exits are
// shared with the thread that installs, so they are read and written under mutex_.
class UpdateTest : public SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        // Some tests leave this variable set to their own document, which the next test would
        // otherwise read.
        unsetenv("TAMVO_UPDATE_JSON");
        // Without this, update_install refuses with the text about the installed app, as
        // RefusalsComeBackAsTheirText shows.
        setenv("TAMVO_TEST_PACKAGED", "1", 1);
        // Time-outs shrink with the scale too: the document's 20 s stays 2 s under sanitizers.
        core::set_time_scale(0.1);
        update::init_update("0.5.4");
        // Each init_update in these tests is followed by record_handover; keep the pair together,
        // so that an install finds the recording functions.
        record_handover();
    }
    // The hand-over recorded instead of run: the line started, and the exits.
    void record_handover() {
        // The first function receives the command line to start, the second ends the program. Both
        // capture the fixture, so they must not be called once it is destroyed.
        update::set_handover({[this](const std::string& line) {
                                  std::lock_guard lock(mutex_);
                                  started_.push_back(line);
                              },
                              [this] {
                                  std::lock_guard lock(mutex_);
                                  ++exits_;
                              }});
    }
    void TearDown() override {
        // Background work is stopped before the environment and the simulated world are taken
        // down, then started again, because the next test in this process uses the same scheduler.
        core::background().stop(5);
        core::background().start();
        unsetenv("TAMVO_TEST_PACKAGED");
        SimWorld::TearDown();
    }
    // Returns a copy made under the lock, so callers can index it while the installing thread goes
    // on.
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int exits() {
        std::lock_guard lock(mutex_);
        return exits_;
    }
    // The install's end: no longer downloading.
    update::Record finished() {
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // "idle" would end the wait too, so call this only after update_install has answered
        // "downloading".
        EXPECT_TRUE(eventually([] { return update::record().status != "downloading"; }, 20));
        return update::record();
    }
    // Events add up over a test: the event of the first version is still counted when a second
    // version is announced. The kind is read before the event is moved out.
    std::vector<core::Json> pushed(std::string_view kind) {
        std::vector<core::Json> out;
        for (core::Json& e : brain::events_since(0))
            if (core::str_or(e, "kind") == kind) out.push_back(std::move(e));
        return out;
    }
    // The name is built from the offered version and not from the download's address, so it fits
    // only tests that offer 0.6.0.
    fs::path installer() const { return data() / "updates" / "Tamvo-Setup-0.6.0.exe"; }

    std::mutex mutex_;
    std::vector<std::string> started_;
    int exits_ = 0;
};

TEST_F(UpdateTest, TheFirstCheckAnnouncesTheVersionOnceAndSendsTheQueryAndUserAgent) {
    // The time is sent in whole seconds. A check at 100.7 sends 100, which would be less than an
    // unrounded start time of 100.6.
    const double before = std::floor(core::now());
    const core::Json r = update::update_check();
    EXPECT_EQ(r["available"], true);
    EXPECT_EQ(r["version"], "0.6.0");
    EXPECT_EQ(r["notes"], "Faster replies, a clearer morning brief and smaller fixes.");
    EXPECT_EQ(r["status"], "idle");
    EXPECT_EQ(r["size"], 1 << 20);
    EXPECT_EQ(r["url"], sim_.url() + "/download/Tamvo-Setup-0.6.0.exe");
    update::update_check();
    update::update_check();
    const auto events = pushed("update_available");
    ASSERT_EQ(events.size(), 1u) << "later checks that find the same version are no news";
    EXPECT_EQ(events[0]["text"], "Tamvo 0.6.0 is available");
    EXPECT_EQ(events[0]["version"], "0.6.0");
    EXPECT_EQ(events[0]["notes"], r["notes"]);

    const auto seen = sim_.updates().seen();
    // Each check fetches the document again; only the announcement is held back for a version
    // already known.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["user_agent"], "Tamvo/0.5.4");
    const double t = std::stod(seen[0]["t"].get<std::string>());
    EXPECT_GE(t, before);
    EXPECT_LE(t, core::now());
    EXPECT_EQ(seen[0]["t"].get<std::string>().find('.'), std::string::npos) << "whole seconds";

    // A different version is news again; the running one or older is no update.
    sim_.updates().set_document({{"version", "0.6.1"}});
    update::update_check();
    EXPECT_EQ(pushed("update_available").size(), 2u);
    sim_.updates().set_document({{"version", "0.5.4"}});
    EXPECT_EQ(update::update_check()["available"], false);
}

TEST_F(UpdateTest, AnAddressWithAQueryGetsTheTimeAfterAnAmpersandAndNotesAreCut) {
    setenv("TAMVO_UPDATE_JSON", (sim_.url() + "/download/version.json?channel=beta").c_str(), 1);
    // The digest is given in capitals and the notes are 700 characters long, so both have to be
    // changed on the way into the record.
    sim_.updates().set_document({{"notes", std::string(700, 'n')}, {"sha256", "ABCDEF"}});
    const core::Json r = update::update_check();
    EXPECT_EQ(r["notes"].get<std::string>().size(), 600u);
    EXPECT_EQ(r["sha256"], "abcdef") << "compared in lower case";
    ASSERT_EQ(sim_.updates().seen().size(), 1u);
    // The address already has a query. Joined with a second question mark, the time would become
    // part of the channel's value and no "t" would arrive.
    EXPECT_TRUE(sim_.updates().seen()[0]["t"].is_string());
    EXPECT_EQ(sim_.requests("update_document").size(), 1u);
}

TEST_F(UpdateTest, AFileDocumentIsReadWithItsByteOrderMark) {
    const fs::path doc = dir_.path() / "version.json";
    // The first three bytes are the UTF-8 byte order mark, which must not keep the JSON from being
    // read. The last escape ends at the brace because a brace is not a hex digit.
    platform::write_atomic(doc, "\xEF\xBB\xBF{\"version\": \"0.7.2\", \"notes\": \"local\"}");
    setenv("TAMVO_UPDATE_JSON", ("file:" + doc.string()).c_str(), 1);
    const core::Json r = update::update_check();
    EXPECT_EQ(r["available"], true);
    EXPECT_EQ(r["version"], "0.7.2");
    // Fields the document leaves out become "" and 0, and the check still succeeds. An install
    // would fail without a digest, see AnUnverifiableDownloadNeverRuns.
    EXPECT_EQ(r["sha256"], "");
    EXPECT_EQ(r["size"], 0);
    EXPECT_TRUE(sim_.requests("update_document").empty());
}

TEST_F(UpdateTest, AFailedCheckIsLoggedAndTheRecordStaysAsItWas) {
    update::update_check();
    // Taken after a good check, so the record holds a found version. With a fresh record, a
    // failure that wiped it would look the same as one that left it alone.
    const core::Json known = update::record_json();
    const struct {
        const char* name;
        std::function<void()> arrange;
    } failures[] = {
        {"unreachable", [] { setenv("TAMVO_UPDATE_JSON", "http://127.0.0.1:9/version.json", 1); }},
        {"not found",
         [this] { setenv("TAMVO_UPDATE_JSON", (sim_.url() + "/download/none.json").c_str(), 1); }},
        {"not JSON",
         [this] {
             // The rows before this one point the variable elsewhere; unless it is cleared, the
             // queued page would never be requested.
             unsetenv("TAMVO_UPDATE_JSON");
             sim_.queue("update_document", {200, "<html>maintenance</html>", "text/html"});
         }},
        {"missing file", [] { setenv("TAMVO_UPDATE_JSON", "file:/nonexistent/version.json", 1); }},
    };
    size_t n = 0;
    for (const auto& f : failures) {
        f.arrange();
        // The caller gets the last known record and no error; the failure shows only in the log.
        EXPECT_EQ(update::update_check(), known) << f.name;
        const auto errors = logged("update_check_error");
        // Each failure adds exactly one entry. ASSERT stops the test here, because back() on an
        // empty list would be undefined behaviour.
        ASSERT_EQ(errors.size(), ++n) << f.name;
        EXPECT_FALSE(core::str_or(errors.back(), "error").empty()) << f.name;
        EXPECT_LE(core::str_or(errors.back(), "error").size(), 200u);
    }
    EXPECT_EQ(pushed("update_available").size(), 1u);
}

TEST_F(UpdateTest, AnInstallDownloadsInPiecesVerifiesRenamesAndHandsOver) {
    // Three pieces of 262,144 bytes and one of 1,000 make 787,432 bytes, so the marks after the
    // pieces lie near 33, 67, 99.9 and 100 per cent.
    sim_.updates().set_installer(std::string(3 * 262'144 + 1000, 'x'));
    // Slowed so that the download is still running when the second request comes and while the
    // progress is polled.
    sim_.updates().slow(1.0);
    update::update_check();
    const core::Json answer = update::update_install();
    EXPECT_EQ(answer, (core::Json{{"ok", true}, {"status", "downloading"}}));
    // A second request while it downloads starts nothing.
    EXPECT_EQ(update::update_install(), (core::Json{{"ok", true}, {"status", "downloading"}}));
    // Collects each change of progress that polling happens to see. Some may be missed, so the
    // checks below ask for more than two values in rising order and not for exact ones.
    std::vector<int> progress;
    EXPECT_TRUE(eventually(
        [&] {
            // One copy of the record supplies both fields, so the last progress noted belongs to
            // the status that ends the wait.
            const update::Record r = update::record();
            if (progress.empty() || progress.back() != r.progress) progress.push_back(r.progress);
            return r.status != "downloading";
        },
        20));
    const update::Record r = update::record();
    EXPECT_EQ(r.status, "installing") << r.error;
    EXPECT_EQ(r.progress, 100);
    EXPECT_GT(progress.size(), 2u) << "the progress moved through the download";
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(core::read_file(installer()), std::string(3 * 262'144 + 1000, 'x'));
    // += adds to the file name itself, giving Tamvo-Setup-0.6.0.exe.part. Its absence shows that
    // the finished file was renamed and not copied.
    EXPECT_FALSE(fs::exists(fs::path(installer()) += ".part"));
    EXPECT_EQ(sim_.requests("update_installer").size(), 1u);
    EXPECT_EQ(sim_.requests("update_installer")[0].header("User-Agent"), "Tamvo/0.5.4");

    // "installing" is set before the hand-over is through, so the exit needs its own wait. The
    // exit comes after the start, so the line can be read once it is counted.
    ASSERT_TRUE(eventually([this] { return exits() == 1; }));
    ASSERT_EQ(started().size(), 1u);
    EXPECT_NE(started()[0].find("\"" + installer().string() + "\" /VERYSILENT"), std::string::npos)
        << started()[0];
    EXPECT_NE(started()[0].find("/CURRENTUSER"), std::string::npos);
    const auto installs = logged("update_install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["version"], "0.6.0");
    EXPECT_EQ(installs[0]["file"], installer().string());
}

TEST_F(UpdateTest, AnUnverifiableDownloadNeverRuns) {
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"no sha256 in the document",
         [this] {
             sim_.updates().set_document({{"sha256", nullptr}});
         }},
        {"bytes that differ from the digest", [this] { sim_.updates().damage(true); }},
        {"another digest",
         [this] {
             sim_.updates().set_document({{"sha256", std::string(64, 'a')}});
         }},
    };
    for (const auto& c : cases) {
        // Puts the record back to a fresh start, so that update_install first fetches the document
        // as this case arranged it.
        update::init_update("0.5.4");
        record_handover();
        c.arrange();
        EXPECT_EQ(update::update_install()["status"], "downloading") << c.name;
        const update::Record r = finished();
        EXPECT_EQ(r.status, "error") << c.name;
        // A missing digest ends in the same error as a wrong one: without something to compare
        // with, the file is not run.
        EXPECT_EQ(r.error, "The download was damaged. Please try again.") << c.name;
        EXPECT_FALSE(fs::exists(installer())) << c.name;
        EXPECT_TRUE(fs::exists(fs::path(installer()) += ".part")) << "left for the next attempt";
        EXPECT_TRUE(started().empty()) << c.name;
        EXPECT_EQ(exits(), 0);
    }
    EXPECT_EQ(logged("update_error").size(), 3u);
    // The next attempt downloads again from the start and can succeed.
    update::init_update("0.5.4");
    record_handover();
    sim_.updates().damage(false);
    sim_.updates().set_installer(std::string(1000, 'y'));
    // The last case left a digest of 64 times "a" in the document, so the digest of the new bytes
    // has to be set along with them.
    sim_.updates().set_document({{"sha256", core::sha256_hex(std::string(1000, 'y'))}});
    update::update_install();
    EXPECT_EQ(finished().status, "installing");
    // The .part file of the failed attempts was still there. Exactly 1,000 bytes of "y" show that
    // it was overwritten and not added to.
    EXPECT_EQ(core::read_file(installer()), std::string(1000, 'y'));
}

TEST_F(UpdateTest, RefusalsComeBackAsTheirText) {
    // Nothing newer.
    sim_.updates().set_document({{"version", "0.5.4"}});
    EXPECT_EQ(update::update_install(), (core::Json{{"error", "Tamvo is already up to date."}}));
    EXPECT_EQ(sim_.requests("update_document").size(), 1u) << "the install checked first";
    // Outside the installed app.
    sim_.updates().set_document({{"version", "0.6.0"}});
    unsetenv("TAMVO_TEST_PACKAGED");
    EXPECT_EQ(update::update_install(),
              (core::Json{{"error", "Updates work in the installed Tamvo app."}}));
    // A refusal leaves the status alone, so it is not taken for a failed download.
    EXPECT_EQ(update::record().status, "idle");
    EXPECT_TRUE(sim_.requests("update_installer").empty());
}

TEST_F(UpdateTest, ADownloadThatFailsEndsInErrorAndCanBeTriedAgain) {
    sim_.updates().set_document({{"url", sim_.url() + "/download/Tamvo-Setup-9.exe"}});
    // The queued 404 answers one request only. The second install below asks for the same address
    // and gets the real bytes.
    sim_.queue("update_installer", {404, "{\"error\": \"not found\"}"});
    update::update_install();
    update::Record r = finished();
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.error, "The update could not be downloaded. (HTTP 404)");
    const auto errors = logged("update_error");
    ASSERT_EQ(errors.size(), 1u);
    // The log and the record carry the same text, including the HTTP status in brackets.
    EXPECT_EQ(errors[0]["error"], r.error);
    EXPECT_EQ(update::update_install()["status"], "downloading") << "error → downloading again";
    EXPECT_EQ(finished().status, "installing");
}

TEST_F(UpdateTest, TheInstallerStartFailingIsAnError) {
    // The start throws in place of the installer, and the text of the exception has to become the
    // error in the record.
    update::set_handover({[](const std::string&) {
                              throw std::runtime_error("Installing updates works only on Windows.");
                          },
                          [this] {
                              std::lock_guard lock(mutex_);
                              ++exits_;
                          }});
    update::update_install();
    // Waits for "error" itself and does not use finished(), which would return at "installing",
    // the status in between.
    ASSERT_TRUE(eventually([] { return update::record().status == "error"; }));
    EXPECT_EQ(update::record().error, "Installing updates works only on Windows.");
    EXPECT_EQ(exits(), 0) << "the program goes on when the installer did not start";
    // The bytes matched their digest, so the file had its final name before the start was tried,
    // and it is kept.
    EXPECT_TRUE(fs::exists(installer()));
}

// A local installer named by a local document: for developers and tests, never the packaged
// program (files_allowed).
TEST_F(UpdateTest, ALocalInstallerIsCopiedInPiecesToo) {
    // 600,000 bytes are two pieces of 262,144 and a last one of 75,712, so the copy has to handle
    // a short end.
    const std::string bytes(600'000, 'z');
    const fs::path source = dir_.path() / "setup.exe";
    platform::write_atomic(source, bytes);
    const fs::path doc = dir_.path() / "version.json";
    // No size is given; the copy must get by without it.
    platform::write_atomic(doc, core::dump({{"version", "0.6.0"},
                                            {"url", "file:" + source.string()},
                                            {"sha256", core::sha256_hex(bytes)}}));
    setenv("TAMVO_UPDATE_JSON", ("file:" + doc.string()).c_str(), 1);
    EXPECT_EQ(update::update_install()["status"], "downloading");
    EXPECT_EQ(finished().status, "installing") << update::record().error;
    // The source is called setup.exe, yet the copy has the name made from the version.
    EXPECT_EQ(core::read_file(installer()), bytes);
}

TEST_F(UpdateTest, TheLoopChecksFortySecondsAfterStartThenEverySixHours) {
    core::set_time_scale(0.05);  // 40 s: 2 s; 6 hours: 18 minutes
    update::start();
    // Waits 1.5 s of the 2 s, so a slightly early timer or a slow start of the wait does not fail
    // the test.
    EXPECT_FALSE(eventually([this] { return !sim_.updates().seen().empty(); }, 1.5))
        << "not before 40 s";
    // Waits for the record and not for the request, which the server sees before the answer has
    // been stored.
    ASSERT_TRUE(eventually([] { return update::record().version == "0.6.0"; }, 10));
    // Half a real second is 10 scaled seconds, enough to show a loop that checks again without a
    // pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sim_.updates().seen().size(), 1u) << "the next check is hours away";
}

}  // namespace
}  // namespace tamvo_test
