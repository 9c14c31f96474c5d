// The HUD's world panel: headlines by topic, the saved topics taken by turns, and the weather of
// his city, from the simulator's news and weather services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brain/config.h"
#include "hud_fixture.h"
#include "tools/web.h"

namespace {

using brain::CFG;
using core::Json;

class World : public tamvo_test::HudTest {
  protected:
    // The base class has to come first, as it sets up the server and simulator that the tests talk
    // to. init_web then gives the test a fresh start for web lookups.
    void SetUp() override {
        HudTest::SetUp();
        tools::init_web();
    }

    static std::vector<std::string> titles(const Json& world) {
        std::vector<std::string> out;
        for (const Json& item : world["news"]) out.push_back(core::str_or(item, "title"));
        return out;
    }
};

// Titles go into the XML unescaped, so they must hold no markup characters. Links are numbered
// from 0 within one feed and therefore repeat between feeds.
std::string feed(const std::vector<std::string>& titles) {
    std::string xml = "<rss><channel>";
    for (size_t i = 0; i < titles.size(); ++i)
        xml += "<item><title>" + titles[i] + "</title><link>https://n.example/" +
               std::to_string(i) + "</link></item>";
    return xml + "</channel></rss>";
}

// Each feed is cut to its first six, so A7 is dropped. Taking turns then meets A2 a second time
// and skips it, which leaves 6 + 6 - 1 = 11 titles. A1 and B1 share a link and both stay, so a
// link alone does not make a duplicate.
TEST_F(World, SavedTopicsAreTakenByTurnsEachStoryOnce) {
    CFG.set("news_topics", Json::array({"cricket", "markets"}));
    sim_.queue("news", {200, feed({"A1", "A2", "A3", "A4", "A5", "A6", "A7"}), "text/xml"});
    sim_.queue("news", {200, feed({"B1", "A2", "B3", "B4", "B5", "B6"}), "text/xml"});

    const Json world = get("/api/world?topic=*").json;
    EXPECT_EQ(titles(world), (std::vector<std::string>{"A1", "B1", "A2", "A3", "B3", "A4", "B4",
                                                       "A5", "B5", "A6", "B6"}));
    EXPECT_EQ(world["topics"], Json::array({"cricket", "markets"}));
    EXPECT_EQ(world["weather"]["city"], "Kanpur");
    for (const auto& r : sim_.requests("news")) EXPECT_EQ(r.path, "/rss/search");
}

TEST_F(World, TheTopicChoosesTheHeadlines) {
    const std::string long_topic(100, 'x');
    struct Case {
        std::string query;
        Json saved;
        size_t count;
        std::string first_title;
        std::string path;
    };
    // The query is decoded and trimmed before the search, and a topic of 100 letters is cut to 80.
    // An empty topic means the front page with eight headlines, and a single topic gives ten.
    const std::vector<Case> cases = {
        // The front page's first six: with nothing saved, one list is taken by turns.
        {"*", Json::array(), 6, "Monsoon to arrive early over Kerala, says IMD - The Hindu",
         "/rss"},
        {"", Json::array(), 8, "Monsoon to arrive early over Kerala, says IMD - The Hindu", "/rss"},
        {"%20cricket%20", Json::array(), 10, "cricket: what changed this week - The Hindu",
         "/rss/search"},
        {long_topic, Json::array(), 10,
         std::string(80, 'x') + ": what changed this week - The Hindu", "/rss/search"},
        // Three topics of six give eighteen; the panel shows twelve.
        {"*", Json::array({"tea", "rail", "film"}), 12, "tea: what changed this week - The Hindu",
         "/rss/search"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("topic=" + c.query);
        // Web state, recorded requests and saved topics are renewed for the row, so an earlier
        // row's headlines or requests cannot satisfy its checks.
        tools::init_web();
        sim_.clear();
        CFG.set("news_topics", c.saved);
        const Json world = get("/api/world?topic=" + c.query).json;
        const auto got = titles(world);
        ASSERT_EQ(got.size(), c.count);
        EXPECT_EQ(got[0], c.first_title);
        // The last news request shows whether the front page or the search was asked.
        EXPECT_EQ(sim_.requests("news").back().path, c.path);
        EXPECT_EQ(world["topics"], c.saved);
    }
}

// The city is changed between two requests with no new set-up, so the second answer must follow
// the new setting and not repeat the first one's weather.
TEST_F(World, WeatherIsOfHisCity) {
    CFG.set("city", "Lucknow");
    const Json weather = get("/api/world").json["weather"];
    EXPECT_EQ(weather["city"], "Lucknow");
    EXPECT_TRUE(weather["temp"].is_number_integer());

    CFG.set("city", "Atlantis");
    // A city the weather service does not know gives a null weather, and the request for the panel
    // still succeeds in giving JSON.
    EXPECT_TRUE(get("/api/world").json["weather"].is_null());
}

}  // namespace
