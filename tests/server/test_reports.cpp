// Premium reports and the phone link over the real HUD routes, with the simulator as the account
// service and brand site: nothing is charged before Confirm, an offer is bought once, the PDF
// lands in Downloads, and only files inside Downloads are opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "brain/events.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/files.h"
#include "hud_fixture.h"
#include "reports/reports.h"
#include "sim/sim.h"
#include "tamvo_cloud/integration.h"
#include "tamvo_cloud/phone.h"
#include "tunnel/tunnel.h"
#include "wait.h"

namespace tamvo_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The exact answer to Confirm whenever its pid no longer names a live offer. The tests below reach
// it by confirming twice, by replacing the offer, by letting it time out and by cancelling it, so
// the caller cannot tell these cases apart.
constexpr std::string_view EXPIRED = "This confirmation has expired. Please ask Tamvo again.";
constexpr std::string_view NOT_FOUND = "File not found in Downloads.";

class Reports : public HudTest {
  protected:
    // His Downloads folder is the test's own, set before the server's threads start.
    void SetUp() override {
        setenv("XDG_DOWNLOAD_DIR", downloads().c_str(), 1);
        setenv("USERPROFILE", dir_.path().c_str(), 1);  // Windows: Downloads inside the profile
        // The folder has to exist before a test asks whether it is empty, because fs::is_empty
        // throws on a missing path.
        fs::create_directories(downloads());
        HudTest::SetUp();
        reports::init_reports();
    }
    // advance_clock shifts a clock that outlives the fixture, so the shift is undone here.
    // Otherwise a test that jumps 16 minutes ahead would pass that jump on to the next one.
    void TearDown() override {
        core::reset_clock();
        HudTest::TearDown();
    }
    fs::path downloads() const { return dir_.path() / "Downloads"; }
    // Reads the event list from its start and returns copies in list order, so back() is the
    // newest of that kind. Older events stay in the result until brain::forget_events() runs,
    // which matters wherever a test checks a count or index 0.
    static std::vector<Json> events(std::string_view kind) {
        std::vector<Json> out;
        for (const Json& e : brain::events_since(0))
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }
    // Calls the tool directly, without HTTP or the model. The string returned is what the model
    // would read, while the box for the screen arrives separately as a report_confirm event.
    static std::string offer(const Json& args) { return brain::run_tool("premium_report", args); }
    // The pid of the newest confirmation box.
    static std::string pid() { return events("report_confirm").back()["pid"]; }
    // Counts purchase requests that reached the simulator. Zero therefore means that no charge was
    // even asked for, which is stronger than an unchanged balance.
    size_t bought() { return sim_.requests("report_buy").size(); }
};

// The name is reduced to ASCII words joined by single underscores, with none left at either end:
// "A. B. Singh-Rao (Jr)" becomes A_B_Singh_Rao_Jr. The report id closes the name, so two reports
// for one member do not share a file.
TEST_F(Reports, FileNamesFromTheMembersName) {
    struct Case {
        const char* name;
        const char* lang;
        long long id;
        const char* file;
    };
    // The edge rows: a name with nothing usable left, or an empty one, becomes "Report"; a mixed
    // name keeps only its Latin words; an unknown language code falls back to English; an overlong
    // name is cut; and path characters vanish, so "../../etc/passwd" cannot lead out of the
    // folder.
    const Case cases[] = {
        {"A. B. Singh-Rao (Jr)", "hi", 7, "A_B_Singh_Rao_Jr_ZARN_Premium_Report_Hindi_7.pdf"},
        {"\u0938\u0941\u0936\u0940\u0932\u093e", "en", 3,
         "Report_ZARN_Premium_Report_English_3.pdf"},
        {"", "xx", 1, "Report_ZARN_Premium_Report_English_1.pdf"},
        {"  Neha  Khandelwal ", "en", 12, "Neha_Khandelwal_ZARN_Premium_Report_English_12.pdf"},
        {"Sushila \u0926\u0947\u0935\u0940 Khandelwal", "hi", 5,
         "Sushila_Khandelwal_ZARN_Premium_Report_Hindi_5.pdf"},
        {"Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "en", 2,
         "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa_ZARN_Premium_Report_English_2.pdf"},
        {"../../etc/passwd", "en", 4, "etc_passwd_ZARN_Premium_Report_English_4.pdf"},
    };
    for (const Case& c : cases) EXPECT_EQ(reports::report_file(c.name, c.lang, c.id), c.file);
}

TEST_F(Reports, TheLanguageIsAskedUntilItIsHindiOrEnglish) {
    struct Case {
        Json args;
        const char* lang;  // nullptr: the tool asks
    };
    // Case and outer spaces are ignored, the short form "hin" counts as Hindi, and "lang" works as
    // another key for "language". An unsupported language is treated like a missing one: the tool
    // asks and does not pick a default.
    const Case cases[] = {
        {{{"member", "mummy"}, {"language", "Hindi"}}, "hi"},
        {{{"member", "mummy"}, {"language", " HINDI "}}, "hi"},
        {{{"member", "mummy"}, {"language", "hin"}}, "hi"},
        {{{"member", "mummy"}, {"lang", "english"}}, "en"},
        {{{"member", "mummy"}, {"language", "Tamil"}}, nullptr},
        {{{"member", "mummy"}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Each row starts with an empty event list. Without this the box of the first row would
        // still be there and the checks for exactly one box, or for none, would fail on later
        // rows.
        brain::forget_events();
        const std::string text = offer(c.args);
        if (c.lang) {
            ASSERT_EQ(events("report_confirm").size(), 1u) << text;
            EXPECT_EQ(events("report_confirm")[0]["lang"], c.lang);
        } else {
            // The question already holds the full name, so "mummy" is matched to a saved member
            // before the language is looked at.
            EXPECT_EQ(text,
                      "Before making Sushila Khandelwal's Premium Report, ask him ONE short "
                      "question: does he want it in Hindi or in English? Then call "
                      "premium_report again with language.");
            EXPECT_TRUE(events("report_confirm").empty());
        }
    }
    EXPECT_EQ(bought(), 0u);  // nothing is charged before Confirm
}

TEST_F(Reports, FromTheOfferToThePdfInDownloads) {
    const std::string text = offer({{"member", "mummy"}, {"language", "hindi"}});
    EXPECT_EQ(text,
              "A confirmation box is now on his screen: ZARN Premium Report for Sushila "
              "Khandelwal in Hindi, Rs 299 from his ZARN wallet (balance Rs 462.5). Tell him in "
              "one or two short lines, in his language: this Premium Report costs Rs 299 extra "
              "from his wallet; if he presses Confirm on the screen, you will make it and save "
              "the PDF in his Downloads folder in about twenty seconds. Do not call any tool now; "
              "wait for the screen.");
    const Json box = events("report_confirm").at(0);
    EXPECT_EQ(box["text"], "Premium Report for Sushila Khandelwal \u2014 please confirm");
    EXPECT_EQ(box["pid"].get<std::string>().size(), 16u);
    EXPECT_EQ(box["member"], "Sushila Khandelwal");
    EXPECT_EQ(box["price"], 299);
    EXPECT_EQ(box["wallet"]["total"], 462.5);
    // The quote, the wallet balance and the box all come without a purchase request.
    EXPECT_EQ(bought(), 0u);

    const Reply confirmed = post("/api/cloud/report/confirm", {{"pid", pid()}});
    EXPECT_EQ(confirmed.status, 200);
    EXPECT_EQ(confirmed.json, Json({{"ok", true}, {"name", "Sushila Khandelwal"}}));
    // The answer to Confirm holds only ok and the name. The path and the new balance come later in
    // report_ready, so the test has to wait for that event and cannot read the folder straight
    // away.
    ASSERT_TRUE(eventually([] { return !events("report_ready").empty(); }));
    const Json ready = events("report_ready")[0];
    EXPECT_EQ(ready["text"], "Sushila Khandelwal's Premium Report is saved in Downloads");
    const fs::path file = ready["path"].get<std::string>();
    EXPECT_EQ(file.parent_path(), downloads());
    EXPECT_THAT(file.filename().string(),
                StartsWith("Sushila_Khandelwal_ZARN_Premium_Report_Hindi_"));
    // Checks the content as well as the name, since an error page saved under a .pdf name would
    // pass the checks above.
    EXPECT_THAT(core::read_file(file).value_or(""), StartsWith("%PDF-1.4"));
    // The += adds to the file name itself, giving "….pdf.part". No such partial file may remain
    // beside the finished one.
    EXPECT_FALSE(fs::exists(fs::path(file) += ".part"));
    EXPECT_EQ(ready["wallet"]["total"], 163.5);
    ASSERT_EQ(logged("report").size(), 1u);
    EXPECT_EQ(logged("report")[0]["file"], file.string());

    // Consumed: a second Confirm buys nothing.
    EXPECT_EQ(post("/api/cloud/report/confirm", {{"pid", box["pid"]}}).json["error"], EXPIRED);
    EXPECT_EQ(bought(), 1u);

    // Downloaded again from the reports list, in English this time.
    const Json list = tamvo_cloud::client()->reports();
    ASSERT_EQ(list.size(), 1u);
    // A repeat download is addressed by report id, not by pid, and needs no new box. Language and
    // name are taken from this request, so the Hindi report bought above is now saved as English
    // under the shorter "Sushila".
    const Reply again = post("/api/cloud/report/download",
                             {{"report_id", list[0]["id"]}, {"lang", "en"}, {"name", "Sushila"}});
    EXPECT_EQ(again.json, Json({{"started", true}, {"name", "Sushila"}}));
    // The first report_ready is still in the list, so the repeat is finished when there are two.
    // Waiting for a non-empty list would succeed at once.
    ASSERT_TRUE(eventually([] { return events("report_ready").size() == 2; }));
    EXPECT_EQ(events("report_ready")[1]["again"], true);
    EXPECT_EQ(events("report_ready")[1]["file"],
              "Sushila_ZARN_Premium_Report_English_" +
                  std::to_string(list[0]["id"].get<long long>()) + ".pdf");
    // An id that is not a number is refused in the reply itself, with no event to wait for.
    EXPECT_EQ(post("/api/cloud/report/download", {{"report_id", "x"}}).status, 400);
}

// The demo model walks a newcomer's request: the language is asked, then the box is on screen.
TEST_F(Reports, TheDemoAsksTheLanguageThenPutsTheBoxOnScreen) {
    const Reply asked = post("/api/ask", {{"text", "mummy ki premium report banao"}});
    EXPECT_EQ(asked.json["reply"],
              "Sushila Khandelwal ki Premium Report Hindi mein chahiye ya English mein?")
        << asked.body;
    // This turn says only "Hindi". It makes sense because the previous turn left the member and
    // the open question in the conversation, so the two posts must stay in this order.
    const Reply chosen = post("/api/ask", {{"text", "Hindi"}});
    EXPECT_EQ(chosen.json["reply"],
              "Screen par confirmation box aa gaya hai: Sushila Khandelwal ki Premium Report Rs "
              "299 extra lagegi. Confirm dabaiye, main PDF aapke Downloads mein save kar dungi.")
        << chosen.body;
    ASSERT_EQ(events("report_confirm").size(), 1u);
    EXPECT_EQ(events("report_confirm")[0]["lang"], "hi");
    EXPECT_EQ(bought(), 0u);
}

TEST_F(Reports, TwoConfirmsAtTheSameMomentBuyOnce) {
    offer({{"member", "mummy"}, {"language", "english"}});
    // The pid is read once, before the threads start, so both requests carry the same one.
    const std::string id = pid();
    // std::launch::async forces a thread of its own for each request. With the default policy the
    // calls could be deferred until get() and run one after the other, and the race would not be
    // tested.
    auto first = std::async(std::launch::async, [&] {
        return post("/api/cloud/report/confirm", {{"pid", id}});
    });
    auto second = std::async(std::launch::async, [&] {
        return post("/api/cloud/report/confirm", {{"pid", id}});
    });
    const Reply a = first.get(), b = second.get();
    // The two bools add up as integers, so 1 means that exactly one request won; 0 or 2 fails.
    EXPECT_EQ(a.json.contains("ok") + b.json.contains("ok"), 1) << a.body << b.body;
    // The winner has no error and adds an empty string, so the joined text equals EXPIRED just
    // once. If both had lost, the text would appear twice and not match.
    EXPECT_EQ(a.json.value("error", "") + b.json.value("error", ""), EXPIRED);
    // Waits until the winner's report is finished before counting. An earlier count could miss a
    // second purchase still on its way.
    ASSERT_TRUE(eventually([] { return !events("report_ready").empty(); }))
        << core::dump(brain::events_since(0));
    EXPECT_EQ(bought(), 1u);
}

// Walks the ways an offer ends without a sale. Only one offer is live at a time, even when the two
// are for different members, so an old box left on screen cannot be confirmed.
TEST_F(Reports, OffersExpireAreReplacedAndCancelled) {
    offer({{"member", "mummy"}, {"language", "english"}});
    const std::string old = pid();
    offer({{"member", "Neha"}, {"language", "english"}});  // replaces the first
    EXPECT_EQ(post("/api/cloud/report/confirm", {{"pid", old}}).json["error"], EXPIRED);
    const std::string newer = pid();
    // 16 minutes is 960 seconds, past the life of an offer. This pid was the current one, so age
    // alone explains the refusal.
    core::advance_clock(16 * 60);
    EXPECT_EQ(post("/api/cloud/report/confirm", {{"pid", newer}}).json["error"], EXPIRED);

    offer({{"member", "mummy"}, {"language", "english"}});
    EXPECT_EQ(post("/api/cloud/report/cancel", {{"pid", pid()}}).json, Json({{"ok", true}}));
    EXPECT_EQ(events("report_cancel").back()["text"],
              "Premium Report for Sushila Khandelwal was cancelled");
    // The report_confirm event outlives the cancelled offer, so pid() still returns the cancelled
    // pid here.
    EXPECT_EQ(post("/api/cloud/report/confirm", {{"pid", pid()}}).json["error"], EXPIRED);
    // Cancelling an unknown pid also answers ok, so a late or repeated Cancel does no harm and
    // shows no error.
    EXPECT_EQ(post("/api/cloud/report/cancel", {{"pid", "nothing"}}).json, Json({{"ok", true}}));
    EXPECT_EQ(bought(), 0u);
}

// Each refusal is a sentence for the model to act on, and none puts up a box. Signing out comes
// last because the earlier cases need the account.
TEST_F(Reports, WhatTheToolSaysWhenItCannotOffer) {
    EXPECT_EQ(offer({{"member", "Chachaji Ramprasad"}, {"language", "hindi"}}),
              "No saved family member matches. Saved: Rohit Khandelwal, Neha Khandelwal, Aarav "
              "Khandelwal, Myra Khandelwal, Sushila Khandelwal, Ramesh Agarwal");
    // A queued answer replaces the simulator's own for one request to that endpoint. The next
    // quote below is a normal one again.
    sim_.queue("report_quote", {500, R"({"detail": "Report service is down."})"});
    EXPECT_THAT(offer({{"member", "mummy"}, {"language", "hindi"}}),
                StartsWith("The report could not be prepared right now: "));
    // The two amounts count together: 10 + 5 gives the Rs 15 in the text, which is below the price
    // of 299.
    sim_.accounts().set_wallet(10, 5);
    EXPECT_EQ(offer({{"member", "mummy"}, {"language", "hindi"}}),
              "Sushila Khandelwal's Premium Report costs Rs 299, but his ZARN wallet has Rs 15. "
              "Tell him kindly that he can add money to the ZARN wallet on " +
                  brain::business_site() +
                  " (or the ZARN app), and then you will make the report.");
    EXPECT_TRUE(events("report_confirm").empty());
    sign_out();
    EXPECT_EQ(offer({{"member", "mummy"}, {"language", "hindi"}}),
              "Not logged in to the ZARN account yet. Ask him to open Account and sign in.");
}

// Covers a failure on either side of the purchase: the first row is refused while buying, the
// second buys and then gets a web page where the PDF should be. Both must end in one report_error
// and an empty folder.
TEST_F(Reports, FailuresAfterConfirmLeaveNoFile) {
    struct Case {
        const char* name;
        const char* endpoint;
        sim::Scripted answer;
        const char* error;
    };
    const Case cases[] = {
        {"purchase refused",
         "report_buy",
         {402, R"({"detail": "Wallet too low."})"},
         "Wallet too low."},
        {"not a PDF",
         "report_pdf",
         {200, "<html>sign in</html>", "text/html"},
         "The website did not return a PDF. Please try again from Account."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brain::forget_events();
        sim_.queue(c.endpoint, c.answer);
        offer({{"member", "mummy"}, {"language", "hindi"}});
        // ok means that the offer was accepted, not that the report was bought. The scripted
        // failure only shows up later, as an event.
        EXPECT_TRUE(post("/api/cloud/report/confirm", {{"pid", pid()}}).json.contains("ok"));
        ASSERT_TRUE(eventually([] { return !events("report_error").empty(); }));
        EXPECT_THAT(events("report_error")[0]["text"].get<std::string>(), HasSubstr(c.error));
        EXPECT_EQ(events("report_error")[0]["name"], "Sushila Khandelwal");
        EXPECT_TRUE(events("report_ready").empty());
        // Empty means no PDF and no partial file either, so nothing is left that he could take for
        // a report.
        EXPECT_TRUE(fs::is_empty(downloads()));
    }
    // forget_events() clears the events but not the log, so the log holds one entry from each row.
    EXPECT_EQ(logged("report_error").size(), 2u);
}

TEST_F(Reports, OnlyFilesInsideDownloadsAreOpened) {
    const fs::path pdf = downloads() / "Neha_ZARN_Premium_Report_Hindi_3.pdf";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // any request asks for the file.
    std::ofstream(pdf) << "%PDF-1.4";
    // This folder's path begins with the same characters as Downloads. A check that only compared
    // the start of the string would let x.pdf through; the comparison has to respect whole path
    // parts.
    const fs::path sibling = dir_.path() / "Downloads-old";
    fs::create_directories(sibling);
    std::ofstream(sibling / "x.pdf") << "%PDF-1.4";
    std::ofstream(dir_.path() / "secret.txt") << "secret";
    // Windows lets only privileged users make links; without one the name is simply missing.
    std::error_code no_link;
    fs::create_symlink(dir_.path() / "secret.txt", downloads() / "link.pdf", no_link);
    struct Case {
        std::string path;
        bool reaches_the_opener;
    };
    // Downloads itself may be opened, as may a file in it. The link and the ".." path both start
    // inside Downloads but end at secret.txt, so the check must use the resolved target. A missing
    // file, a bare name and an empty path get the same answer as a forbidden one.
    const Case cases[] = {
        {pdf.string(), true},
        {downloads().string(), true},
        {(downloads() / "missing.pdf").string(), false},
        {(sibling / "x.pdf").string(), false},
        {(downloads() / "link.pdf").string(), false},
        {(downloads() / ".." / "secret.txt").string(), false},
        {"secret.txt", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Opening the file and showing its folder go through the same check, so every path is
        // tried both ways.
        for (bool folder : {false, true}) {
            const Json answer =
                post("/api/cloud/report/open", {{"path", c.path}, {"folder", folder}}).json;
            // This host cannot open files: reaching the opener gives its own refusal.
            if (c.reaches_the_opener)
                EXPECT_NE(answer.value("error", ""), NOT_FOUND);
            else
                EXPECT_EQ(answer, Json({{"error", NOT_FOUND}}));
        }
    }
}

TEST_F(Reports, TheWalletPageOpensSignedInOrOnTheSitesOwnAddress) {
    // The normal way asks the site for a one-time sign-in address and adds the page as next, with
    // its slashes encoded as %2F so that it stays a single query value.
    const std::string handed = reports::wallet_address("/dashboard/wallet");
    EXPECT_THAT(handed, StartsWith(sim_.url() + "/sso/"));
    EXPECT_THAT(handed, ::testing::EndsWith("?next=%2Fdashboard%2Fwallet"));
    EXPECT_EQ(core::parse_json(sim_.requests("sso_handoff")[0].body).value_or(Json()),
              Json({{"next", "/dashboard/wallet"}}));
    // If the handoff fails, the plain page address is returned instead of an error. The wallet can
    // still be opened, only without being signed in.
    sim_.queue("sso_handoff", {500, R"({"detail": "down"})"});
    EXPECT_EQ(reports::wallet_address("/dashboard/wallet"), sim_.url() + "/dashboard/wallet");
}

// ---- the phone link ----

class PhoneLink : public HudTest {
  protected:
    void TearDown() override {
        core::reset_clock();
        HudTest::TearDown();
    }
    // Returns the body of each registration in the order received. A body that does not parse
    // becomes a null entry and is not dropped, so the count still matches the requests.
    std::vector<Json> registered() {
        std::vector<Json> out;
        for (const auto& r : sim_.requests("device_link"))
            out.push_back(core::parse_json(r.body).value_or(Json()));
        return out;
    }
};

// phone_sync() is meant to be called often and decides for itself whether to send. A changed
// address goes out at once; an unchanged one is repeated only after 120 seconds.
TEST_F(PhoneLink, RegistersNewAddressesAtOnceAndOtherwiseEveryTwoMinutes) {
    // Drops what is remembered of earlier registrations, so the first sync has to send.
    tamvo_cloud::forget_phone();
    const auto first = tamvo_cloud::phone_sync();
    ASSERT_EQ(registered().size(), 1u);
    EXPECT_EQ(registered()[0]["url"], "https://abc-tamvo.trycloudflare.com");
    EXPECT_EQ(registered()[0]["device_id"], tamvo_cloud::client()->device_id());
    EXPECT_FALSE(registered()[0]["name"].get<std::string>().empty());
    EXPECT_EQ(first.link, sim_.url() + "/p/" + tamvo_cloud::client()->device_id());
    EXPECT_EQ(get("/api/state").json["phone_link"]["link"], first.link);

    // Five turns of 20 seconds make 100, still under the limit. The sixth step below reaches
    // exactly 120 and triggers the second registration.
    for (int turn = 1; turn <= 5; ++turn) {  // 20 s apart: nothing new to say
        core::advance_clock(20);
        tamvo_cloud::phone_sync();
    }
    EXPECT_EQ(registered().size(), 1u);
    core::advance_clock(20);  // 120 s after the registration
    tamvo_cloud::phone_sync();
    EXPECT_EQ(registered().size(), 2u);

    // The old address is still set, but the status is not "on", so an empty url is registered. The
    // clock has not moved: the change alone causes the sending.
    server::TUNNEL.set({"https://abc-tamvo.trycloudflare.com", "restarting"});
    tamvo_cloud::phone_sync();
    ASSERT_EQ(registered().size(), 3u);
    EXPECT_EQ(registered()[2]["url"], "");
    server::TUNNEL.set({"https://new-one.trycloudflare.com", "on"});
    tamvo_cloud::phone_sync();
    EXPECT_EQ(registered().back()["url"], "https://new-one.trycloudflare.com");
    EXPECT_EQ(tamvo_cloud::phone_link().link, first.link);  // the phone's link stays
}

TEST_F(PhoneLink, SignedOutNothingIsSentAndFailuresAreLoggedAndRetried) {
    tamvo_cloud::forget_phone();
    sim_.queue("device_link", {503, R"({"detail": "Try later."})"});
    EXPECT_EQ(tamvo_cloud::phone_sync().link, "");
    ASSERT_EQ(logged("phone_link_error").size(), 1u);
    // The clock stands still between the two calls, so a failed registration does not start the
    // two-minute wait.
    EXPECT_FALSE(tamvo_cloud::phone_sync().link.empty());  // the next turn tries again

    sign_out();
    const size_t before = registered().size();
    // A new address would normally be sent at once. That makes the unchanged count below proof
    // that being signed out is what stops it.
    server::TUNNEL.set({"https://other.trycloudflare.com", "on"});
    tamvo_cloud::phone_sync();
    EXPECT_EQ(registered().size(), before);
}

}  // namespace
}  // namespace tamvo_test
