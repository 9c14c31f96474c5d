// A fault inside Tamvo behind a HUD route: the HUD gets the plain text at 500, the detail goes to
// the server's log once, and nothing of it reaches the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/error_text.h"
#include "hud_fixture.h"
#include "mind/mind.h"
#include "tamvo_cloud/integration.h"

namespace {

using core::Json;
using tamvo_test::HudTest;
using tamvo_test::Reply;

// Names a folder the way a library's exception would; the HUD must never see it.
constexpr std::string_view DETAIL = "map::at out of range in /home/arjun/.tamvo/cache";

class InternalFault : public HudTest {
  protected:
    void SetUp() override {
        HudTest::SetUp();
        mind::init_mind();
    }
    void TearDown() override {
        mind::set_sender(nullptr);
        tamvo_cloud::client()->set_call_hook(nullptr);
        HudTest::TearDown();
    }

    struct Seen {
        Reply reply;
        std::string log;  // what the server wrote to its error stream meanwhile
    };
    Seen request(const std::string& method, const std::string& path, const Json& body) {
        testing::internal::CaptureStderr();
        Reply reply = method == "GET" ? get(path) : post(path, body);
        return {std::move(reply), testing::internal::GetCapturedStderr()};
    }

    static size_t count(std::string_view text, std::string_view part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string_view::npos;
             at = text.find(part, at + 1))
            ++n;
        return n;
    }

    // The plain answer; the log names the route once, with the detail.
    static void expect_plain(const Seen& seen, const std::string& path) {
        const std::string route = path.substr(0, path.find('?'));
        EXPECT_EQ(seen.reply.status, 500) << path << ": " << seen.reply.body;
        EXPECT_EQ(seen.reply.json, (Json{{"error", core::INTERNAL_FAILURE}})) << path;
        EXPECT_EQ(seen.reply.body.find("/home/"), std::string::npos) << path;
        EXPECT_EQ(count(seen.log, DETAIL), 1u) << path << ":\n" << seen.log;
        EXPECT_EQ(count(seen.log, route), 1u) << path << ":\n" << seen.log;
    }
};

TEST_F(InternalFault, CloudLookupsAndAccountRoutesAnswerThePlainText) {
    const size_t family = get("/api/cloud/family").json["members"].size();
    ASSERT_GT(family, 0u);
    tamvo_cloud::client()->set_call_hook(
        [](std::string_view, std::string_view) { throw std::out_of_range(std::string(DETAIL)); });
    struct Case {
        std::string method, path;
        Json body;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/cloud/places?q=jaip", nullptr},
        {"GET", "/api/cloud/tz?lat=26.9&lon=75.8", nullptr},
        {"GET", "/api/cloud/reports", nullptr},
        {"GET", "/api/cloud/family", nullptr},
        {"POST", "/api/cloud/login", {{"email", "demo@zarn.test"}, {"password", "pw"}}},
        {"POST", "/api/cloud/code/send", {{"email", "demo@zarn.test"}}},
        {"POST", "/api/cloud/code/verify", {{"email", "demo@zarn.test"}, {"code", "123456"}}},
        {"POST", "/api/cloud/member", {{"name", "Kabir"}, {"dob", "01/02/2020"}}},
        {"POST", "/api/cloud/member/delete", {{"id", 103}}},
    };
    for (const Case& c : cases) expect_plain(request(c.method, c.path, c.body), c.path);
    // Nothing was lost on the way: still signed in, the family unchanged.
    tamvo_cloud::client()->set_call_hook(nullptr);
    EXPECT_TRUE(tamvo_cloud::client()->logged_in());
    EXPECT_EQ(get("/api/cloud/family").json["members"].size(), family);
}

TEST_F(InternalFault, ASecretStoreThatCannotBeWrittenIsNotShownAsItsPath) {
    // The sealed store's name taken by a folder: saving the sign-in fails inside Tamvo.
    const std::filesystem::path store = tamvo_cloud::client()->folder() / "secret.bin";
    std::filesystem::remove(store);
    std::filesystem::create_directories(store / "taken");
    const Seen seen = request("POST", "/api/cloud/login",
                              {{"email", std::string(sim::Accounts::DEMO_EMAIL)},
                               {"password", std::string(sim::Accounts::DEMO_PASSWORD)}});
    EXPECT_EQ(seen.reply.status, 500) << seen.reply.body;
    EXPECT_EQ(seen.reply.json, (Json{{"error", core::INTERNAL_FAILURE}}));
    EXPECT_EQ(seen.reply.body.find("secret.bin"), std::string::npos);
    EXPECT_EQ(count(seen.log, "cannot write " + store.string()), 1u) << seen.log;
}

TEST_F(InternalFault, ADraftSendThatFailsInsideTamvoStaysWaiting) {
    mind::_new_draft("Rahul Sharma", "Kal milte hain");
    mind::set_sender([](std::string_view, std::string_view) -> std::string {
        throw std::out_of_range(std::string(DETAIL));
    });
    expect_plain(request("POST", "/api/wa/act", {{"n", "1"}, {"action", "send"}}), "/api/wa/act");
    ASSERT_EQ(mind::waiting().size(), 1u);
    EXPECT_EQ(mind::waiting()[0].text, "Kal milte hain");

    // A failure told for him keeps its own words.
    mind::set_sender([](std::string_view, std::string_view) -> std::string {
        throw core::WAError("Could not find the message box.");
    });
    const Seen told = request("POST", "/api/wa/act", {{"n", "1"}, {"action", "send"}});
    EXPECT_EQ(told.reply.status, 500);
    EXPECT_EQ(told.reply.json,
              (Json{{"error", "Could not send: Could not find the message box."}}));

    mind::set_sender([](std::string_view name, std::string_view) { return std::string(name); });
    EXPECT_EQ(post("/api/wa/act", {{"n", "1"}, {"action", "send"}}).json["msg"],
              "Sent to Rahul Sharma on WhatsApp.");
}

}  // namespace
