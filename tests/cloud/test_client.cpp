// The account client against the simulated account service and brand site.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "cloud/client.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/platform.h"
#include "relay.h"
#include "sim_world.h"

namespace {

using core::CloudError;
using core::Json;
using sim::Accounts;
using tamvo_test::SimWorld;
namespace fs = std::filesystem;

class AccountClient : public SimWorld {
  protected:
    fs::path folder() const { return data() / "cloud"; }
    // Made once the world points at the simulator.
    std::unique_ptr<cloud::Client> client_;

    void SetUp() override {
        SimWorld::SetUp();
        client_ = std::make_unique<cloud::Client>(folder());
    }
    void sign_in() { client_->login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD); }

    // The failure of fn, or a failed test when it does not fail.
    template <typename Fn>
    CloudError failure(Fn&& fn) {
        try {
            fn();
        } catch (const CloudError& e) {
            return e;
        }
        ADD_FAILURE() << "no CloudError";
        return CloudError("", -1);
    }
};

}  // namespace

TEST_F(AccountClient, WithoutTokenNoRequestLeaves) {
    const CloudError e = failure([&] { client_->family(); });
    EXPECT_EQ(e.status, 401);
    EXPECT_STREQ(e.what(), "Please log in with your ZARN account.");
    EXPECT_TRUE(sim_.requests("family").empty());
}

TEST_F(AccountClient, PasswordSignInStoresTheUserSealed) {
    const Json user = client_->login(Accounts::DEMO_EMAIL, Accounts::DEMO_PASSWORD);
    EXPECT_EQ(core::str_or(user, "email"), Accounts::DEMO_EMAIL);
    EXPECT_EQ(user.size(), 3u);  // id, name and email only
    EXPECT_TRUE(client_->logged_in());

    const auto req = sim_.requests("auth_login").at(0);
    EXPECT_EQ(req.header("User-Agent"), "TamvoDesktop/0.1 (com.zarnvid.tamvo; Windows)");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("Authorization"), "");

    // The token never lies on disk in the clear, and a new client on the folder reads it back.
    const std::string sealed = core::read_file(folder() / "secret.bin").value();
    EXPECT_EQ(sealed.find(client_->token()), std::string::npos);
    EXPECT_EQ(sealed.find(Accounts::DEMO_EMAIL), std::string::npos);
    EXPECT_EQ(fs::status(folder() / "secret.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    cloud::Client again(folder());
    EXPECT_EQ(again.token(), client_->token());
    EXPECT_EQ(again.device_id(), client_->device_id());

    // Calls carry it.
    EXPECT_FALSE(client_->family().empty());
    EXPECT_EQ(sim_.requests("family").at(0).header("Authorization"), "Bearer " + client_->token());
}

TEST_F(AccountClient, BrandSiteFailuresNeverReadAsSignedOut) {
    struct Case {
        sim::Scripted answer;
        int status;
        std::string text;
    };
    const std::string wrong =
        "Email or password is incorrect. If you sign in with a code by e-mail, choose \"E-mail "
        "code\" and then \"Send code\".";
    const Case cases[] = {
        {{401, R"({"success": false, "error": "Invalid"})"}, 400, wrong},
        {{429, R"({"detail": "Slow down"})"}, 429, "Slow down"},
        {{500, "<html>oops</html>", "text/html"}, 400, wrong},  // every other status reads 400
        {{200, R"({"success": false})"}, 400, wrong},
    };
    for (const Case& c : cases) {
        sim_.queue("auth_login", c.answer);
        const CloudError e = failure([&] { client_->login("a@b.c", "pw"); });
        EXPECT_EQ(e.status, c.status) << c.answer.body;
        EXPECT_EQ(e.what(), c.text) << c.answer.body;
    }
    EXPECT_FALSE(client_->logged_in());
    sim_.queue("auth_send_code", {200, R"({"success": false})"});
    EXPECT_EQ(failure([&] { client_->send_code("a@b.c"); }).what(),
              std::string("Something went wrong. Please try again."));
    EXPECT_EQ(failure([&] { client_->login("", "pw"); }).what(),
              std::string("Enter your email and password."));
}

TEST_F(AccountClient, CodeSignInReportsNewUsersAndExpiry) {
    const Json sent = client_->send_code("new.person@zarn.test");
    EXPECT_EQ(sent, (Json{{"sent", true}, {"new_user", true}, {"expires_in", 600}}));

    const CloudError bad = failure([&] { client_->verify_code("new.person@zarn.test", "000000"); });
    EXPECT_EQ(bad.status, 400);

    const Json in = client_->verify_code("new.person@zarn.test", Accounts::CODE);
    EXPECT_EQ(in["new_user"], true);
    EXPECT_EQ(in["user"]["email"], "new.person@zarn.test");
    EXPECT_TRUE(client_->logged_in());

    // An answer without expires_in means ten minutes; an expired code is refused.
    sim_.queue("auth_resend_code", {200, R"({"success": true})"});
    EXPECT_EQ(client_->resend_code("x@zarn.test"), (Json{{"sent", true}, {"expires_in", 600}}));
    sim_.accounts().set_code_lifetime(-1);
    client_->send_code(Accounts::DEMO_EMAIL);
    EXPECT_EQ(failure([&] { client_->verify_code(Accounts::DEMO_EMAIL, Accounts::CODE); }).status,
              400);
}

TEST_F(AccountClient, ServiceFailuresCarryTheirStatus) {
    sign_in();
    struct Case {
        sim::Scripted answer;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {{404, R"({"detail": "No such member"})"}, 404, "No such member"},
        {{409, R"({"error": "", "message": "Busy"})"}, 409, "Busy"},
        {{500, "<html><body>Server Error</body></html>", "text/html"},
         500,
         "Internal Server Error"},
        {{502, ""}, 502, "Bad Gateway"},
    };
    for (const Case& c : cases) {
        sim_.queue("me", c.answer);
        const CloudError e = failure([&] { client_->me(); });
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.what(), c.text);
    }
    // A success that is no JSON is not the service's refusal: it reaches the caller as it is.
    sim_.queue("me", {200, "<html>sign in</html>", "text/html"});
    EXPECT_THROW(client_->me(), std::runtime_error);
}

// Refused, dropped by a network that has gone away, or no secure connection: one answer with
// status 0, and the reason in plain words.
TEST_F(AccountClient, UnreachableServiceIsStatusZero) {
    sign_in();
    tamvo_test::Relay gone(sim_.port());
    gone.drop_new_connections();
    const std::string dropped = "127.0.0.1:" + std::to_string(gone.port());
    const std::string plain = "127.0.0.1:" + std::to_string(sim_.port());
    struct Case {
        std::string api;
        std::string reason;
        double time_scale;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9", "cannot connect to 127.0.0.1:9", 1},
        // The connect time-out of 10 s becomes 0.3 s.
        {"http://" + dropped, "no connection to " + dropped + " in time", 0.03},
        {"https://" + plain, "no secure connection to " + plain, 1},
    };
    for (const Case& c : cases) {
        core::set_time_scale(c.time_scale);
        setenv("TAMVO_API", c.api.c_str(), 1);
        cloud::Client offline(folder());
        const CloudError e = failure([&] { offline.me(); });
        EXPECT_EQ(e.status, 0) << c.api;
        EXPECT_EQ(e.what(), "No internet or server not reachable (" + c.reason + ").") << c.api;
    }
}

TEST_F(AccountClient, LogoutKeepsTheDeviceAndVault) {
    sign_in();
    client_->set_secret("vault_key", "a2V5");
    const std::string device = client_->device_id();
    client_->logout();
    EXPECT_FALSE(client_->logged_in());
    EXPECT_EQ(client_->user(), Json::object());
    cloud::Client again(folder());
    EXPECT_EQ(again.secret("vault_key"), "a2V5");
    EXPECT_EQ(again.device_id(), device);
    EXPECT_TRUE(device.starts_with("pc-") && device.size() == 11) << device;
}

TEST_F(AccountClient, UnreadableSecretStoreStartsAfresh) {
    sign_in();
    const std::string device = client_->device_id();
    // Sealed for another user: that user's key is not this one.
    setenv("XDG_CONFIG_HOME", (dir_.path() / "other-user").c_str(), 1);
    cloud::Client foreign(folder());
    EXPECT_FALSE(foreign.logged_in());
    EXPECT_NE(foreign.device_id(), device);

    // Broken bytes read as empty too.
    std::ofstream(folder() / "secret.bin", std::ios::binary | std::ios::trunc) << "garbage";
    cloud::Client broken(folder());
    EXPECT_FALSE(broken.logged_in());
    EXPECT_FALSE(broken.device_id().empty());
}

TEST_F(AccountClient, MemberDataIsCachedByVersion) {
    sign_in();
    const Json members = client_->family();
    ASSERT_FALSE(members.empty());
    const long long mid = members[0]["id"];
    const Json version = members[0]["data_version"];

    const Json brief = client_->member_data(mid, "brief", version);
    EXPECT_FALSE(brief.is_null());
    client_->member_data(mid, "brief", version);
    client_->member_data(mid, "brief");  // any cached copy will do
    EXPECT_EQ(sim_.requests("member_data").size(), 1u);

    // A rebuilt chart is fetched again; the cache keeps the service's version.
    sim_.accounts().rebuild(mid);
    const Json fresh = client_->family()[0]["data_version"];
    client_->member_data(mid, "brief", fresh);
    EXPECT_EQ(sim_.requests("member_data").size(), 2u);
    const Json cached = Json::parse(core::read_file(client_->cache_file(mid, "brief")).value());
    EXPECT_EQ(cached["version"], fresh);

    // A damaged cache file is fetched again rather than failing.
    std::ofstream(client_->cache_file(mid, "brief"), std::ios::trunc) << "{not json";
    EXPECT_EQ(client_->member_data(mid, "brief"), brief);
    EXPECT_EQ(sim_.requests("member_data").size(), 3u);

    // Removing the member empties its cache folder, which stays.
    client_->remove_member(mid);
    EXPECT_TRUE(fs::is_directory(client_->cache_file(mid, "brief").parent_path()));
    EXPECT_TRUE(fs::is_empty(client_->cache_file(mid, "brief").parent_path()));
}

TEST_F(AccountClient, JobPollSkipsOldNewsAndRefreshesAfterOrion) {
    sign_in();
    sim_.accounts().finish_job("atlas", "done", "old news");
    EXPECT_TRUE(client_->poll_jobs().empty());

    sim_.accounts().finish_job("nova", "running");
    sim_.accounts().finish_job("echo", "error");
    sim_.accounts().finish_job("orion", "done", "Charts are ready");
    const Json jobs = client_->poll_jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["agent"], "echo");
    EXPECT_EQ(jobs[1]["agent"], "orion");

    // The orion job made every ready member's three parts current; doing it again costs nothing.
    const size_t fetched = sim_.requests("member_data").size();
    EXPECT_GT(fetched, 0u);
    EXPECT_EQ(fetched % 3, 0u);
    sim_.accounts().finish_job("orion", "done");
    EXPECT_EQ(client_->poll_jobs().size(), 1u);
    EXPECT_EQ(sim_.requests("member_data").size(), fetched);
    EXPECT_TRUE(client_->poll_jobs().empty());
    // Another account's team works for it alone.
    sim_.accounts().finish_job("atlas", "done", "Guest's chart is ready", "guest@mail.test");
    EXPECT_TRUE(client_->poll_jobs().empty());
}

TEST_F(AccountClient, LogUploadSendsWholeLinesAndFollowsRotation) {
    sign_in();
    const fs::path log = data() / "upload.jsonl";
    const auto append = [&](const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::app | std::ios::binary) << text;
    };
    append(log, "{\"a\":1}\n{\"b\":2}\n{\"c\":");
    EXPECT_EQ(client_->upload_logs(log), 2);
    EXPECT_EQ(sim_.accounts().uploaded_logs(), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_TRUE(sim_.requests("logs").at(0).path == "/api/logs");

    // Nothing new but a half line: nothing sent.
    EXPECT_EQ(client_->upload_logs(log), 0);
    EXPECT_EQ(sim_.requests("logs").size(), 1u);

    // A failed send keeps the offset.
    append(log, "3}\n");
    sim_.queue("logs", {500, "{}"});
    EXPECT_THROW(client_->upload_logs(log), CloudError);
    EXPECT_EQ(client_->upload_logs(log), 1);
    EXPECT_EQ(sim_.accounts().uploaded_logs(), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");

    // The log rotates with a line not yet sent: that line goes first, then the new file from
    // its start; nothing is skipped or sent twice.
    append(log, "{\"d\":4}\n");
    fs::rename(log, fs::path(log) += ".old");
    append(log, "{\"e\":5}\n");
    EXPECT_EQ(client_->upload_logs(log), 1);
    EXPECT_EQ(client_->upload_logs(log), 1);
    EXPECT_EQ(client_->upload_logs(log), 0);
    EXPECT_EQ(sim_.accounts().uploaded_logs(),
              "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n{\"d\":4}\n{\"e\":5}\n");
}

TEST_F(AccountClient, DownloadKeepsOnlyWholePdfs) {
    sign_in();
    const fs::path pdf = data() / "report.pdf";
    sim_.queue("unknown", {200, "%PDF-1.7 body", "application/pdf"});
    EXPECT_EQ(client_->download(sim_.url() + "/files/r.pdf", pdf), 13);
    EXPECT_EQ(core::read_file(pdf), "%PDF-1.7 body");

    sim_.queue("unknown", {200, "<html>Please sign in</html>", "text/html"});
    const CloudError not_pdf =
        failure([&] { client_->download(sim_.url() + "/files/r.pdf", pdf); });
    EXPECT_EQ(not_pdf.status, 502);
    EXPECT_STREQ(not_pdf.what(),
                 "The website did not return a PDF. Please try again from Account.");
    EXPECT_EQ(core::read_file(pdf), "%PDF-1.7 body");  // the older file stays
    EXPECT_FALSE(fs::exists(fs::path(pdf) += ".part"));

    sim_.queue("unknown", {403, "{}"});
    EXPECT_EQ(failure([&] { client_->download(sim_.url() + "/files/r.pdf", pdf); }).status, 403);
}
