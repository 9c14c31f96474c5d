// The web lookups against the simulator's search, news and weather services: the texts they
// answer, their fall-backs and failures, the HTML reading underneath, and the shared cache.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "sim_world.h"
#include "tools/html.h"
#include "tools/web.h"

namespace {

using core::Json;

// The cache's clock, moved by hand.
std::atomic<double> fake_now{1000};

// Gives each test an empty web cache and a clock that stands at 1000 until the test moves it.
// Lookups go to the simulator, which answers from a test's queued replies or, without one, from
// its own data. Tests that need a fresh lookup halfway through call init_web again.
class Web : public tamvo_test::SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        tools::init_web();
        // The clock value is a global that earlier tests may have moved, so it is put back before
        // the cache starts reading it. It is atomic because the threaded test reads it from
        // several lookups at once.
        fake_now = 1000;
        tools::set_web_clock([] { return fake_now.load(); });
    }
    void TearDown() override {
        tools::set_web_clock(nullptr);
        SimWorld::TearDown();
    }
    // Counts the requests that reached one simulated service. A count that stays the same across a
    // lookup is how these tests show that the cache answered; sim_.clear() starts the count again.
    size_t calls(std::string_view endpoint) const { return sim_.requests(endpoint).size(); }
    std::string page_url(std::string_view name) const {
        return sim_.url() + "/pages/" + std::string(name);
    }
};

struct Item {
    std::string title, link;
};

// Builds a small feed. Titles and links go in unescaped, so callers must pass text that is already
// valid XML. The channel's own title stands outside any item and must not turn up as a result:
// rss({}) has to read as empty.
std::string rss(const std::vector<Item>& items) {
    std::string xml = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Feed</title>";
    for (const Item& i : items)
        xml += "<item>\n  <title>" + i.title + "</title>\n  <link>" + i.link +
               "</link>\n  <description>about " + i.title + "</description>\n</item>";
    return xml + "</channel></rss>";
}

sim::Scripted xml(std::string body, int status = 200) {
    return {status, std::move(body), "application/rss+xml"};
}

sim::Scripted html(std::string body, int status = 200) {
    return {status, std::move(body), "text/html"};
}

sim::Scripted json(const Json& body) {
    return {200, core::dump(body)};
}

// ---- search ----

TEST_F(Web, SearchListsTheRssResults) {
    const std::string text = tools::web_search("indian railways");
    const auto lines = core::split(text, "\n");
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0],
              "- indian railways - Wikipedia (https://en.wikipedia.org/wiki/Indian_railways): "
              "indian railways at a glance: history, facts & figures, and where to read more.");
    EXPECT_EQ(core::split(tools::web_search("indian railways", 2), "\n").size(), 2u);
    // The HTML search is only a fall-back, so it must stay untouched while the RSS search has
    // results.
    EXPECT_EQ(calls("html_search"), 0u);

    const auto sent = sim_.requests("web_search");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].path, "/search");
    EXPECT_EQ(sent[0].header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Tamvo/1.0");
}

TEST_F(Web, SearchReadsRssItemsAcrossLinesAndDecodesThem) {
    sim_.queue(
        "web_search",
        xml("<rss><channel><item>\n<title> Tom &amp; Jerry </title>\n<link> https://t.example/a "
            "</link>\r\n<description>&lt;b&gt;cat&lt;/b&gt; <b>and</b> mouse</description>"
            "</item><item><title>no link</title><description>x</description></item>"
            "</channel></rss>"));
    // Tags are stripped before entities are decoded. The real <b> around "and" goes, while the
    // escaped one around "cat" becomes visible text; the other order would lose both. Title and
    // link are trimmed, and the item without a link is dropped.
    EXPECT_EQ(tools::web_search("tom"),
              "- Tom & Jerry (https://t.example/a): <b>cat</b> and mouse");
}

TEST_F(Web, SearchFallsBackToTheHtmlPageWhenTheRssSearchGivesNothing) {
    core::set_time_scale(0.02);  // the RSS search's 15 s time-out becomes 0.3 s
    // Each answer is a different way for the RSS search to yield nothing. The slow one carries a
    // usable item but takes 3 s, beyond the shortened time-out of 0.3 s. At full scale it would
    // arrive within 15 s and its item would be the answer.
    const std::vector<std::pair<std::string, sim::Scripted>> cases = {
        {"no items", xml("<rss><channel><title>Bing</title></channel></rss>")},
        {"broken XML", xml("<rss><channel><item><title>half")},
        {"empty body", xml("")},
        {"HTTP error", xml("<rss/>", 503)},
        {"slow", {200, rss({{"late", "https://late.example"}}), "application/rss+xml", 3}},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        // Starts each case with no recorded requests, so the check below can expect exactly one
        // HTML search.
        sim_.clear();
        sim_.queue("web_search", answer);
        const std::string text = tools::web_search("monsoon");
        EXPECT_TRUE(
            text.starts_with("- monsoon - Wikipedia (https://en.wikipedia.org/wiki/"
                             "Monsoon): monsoon at a glance"))
            << text;
        EXPECT_EQ(calls("html_search"), 1u);
    }
}

TEST_F(Web, HtmlResultsGiveTheirRealAddressTitleAndSnippet) {
    // Three results, three rules. The first link is a redirect whose uddg parameter holds the
    // percent-encoded target, so %E0%A4%95 becomes U+0915 and the rut parameter after it is left
    // out. The second is a direct link that only needs its &amp; decoded. The third has no snippet
    // and is dropped.
    const std::string page =
        "<div><a rel=\"nofollow\" class=\"result__a\" "
        "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fhi.wikipedia.org%2Fwiki%2F%E0%A4%95%3Fa%3D1"
        "&amp;rut=abc\">The <b>Ganga</b> &amp; you</a>\n<div class=\"extras\">...</div>\n"
        "<a class=\"result__snippet\" href=\"x\">Holy <b>river</b>\n of &quot;India&quot;</a></div>"
        "<a class=\"result__a\" href=\"https://plain.example/p?x=1&amp;y=2\">Plain</a>"
        "<a class=\"result__snippet\">No redirect</a>"
        "<a class=\"result__a\" href=\"https://lost.example\">Without snippet</a>";
    sim_.queue("web_search", xml("", 500));
    sim_.queue("html_search", html(page));
    // Line breaks inside a snippet are kept, so one result can span two lines of the answer.
    EXPECT_EQ(tools::web_search("ganga"),
              "- The Ganga & you (https://hi.wikipedia.org/wiki/\u0915?a=1): Holy river\n of "
              "\"India\"\n- Plain (https://plain.example/p?x=1&y=2): No redirect");
}

TEST_F(Web, SearchAnswersWhenBothServicesFail) {
    struct Case {
        const char* name;
        sim::Scripted rss, page;
        std::string text;
    };
    // A service that answers without usable results counts as "No results.", even when its markup
    // is unfamiliar. Only a failure of the second service is reported, with its own status: the
    // last case names 503 and not the 500 that came first.
    const std::vector<Case> cases = {
        {"both empty", xml(rss({})), html("<html><body>Nothing here</body></html>"), "No results."},
        {"changed markup", xml("<feed/>"),
         html("<a class=\"result-link\" href=\"https://x.example\">X</a>"), "No results."},
        {"second service down", xml("", 500), html("busy", 503), "Search failed: HTTP 503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.queue("web_search", c.rss);
        sim_.queue("html_search", c.page);
        // The same query is used for each case, yet the last one gets a different answer, so
        // searches are not served from the cache as news and weather are.
        EXPECT_EQ(tools::web_search("anything"), c.text);
    }
}

// ---- reading HTML ----

TEST(Html, EntitiesDecodeAsABrowserReadsThem) {
    // Names match by case and normally need their semicolon. The legacy ones do without it, so
    // "&notit;" reads as "&not" followed by "it;", while "&notin;" matches whole. Text that
    // matches nothing stays as written. Numbers 128 to 159 follow the Windows-1252 table, so 128
    // is the euro sign. Zero, surrogates and values past U+10FFFF become U+FFFD, while the control
    // characters and noncharacters listed here vanish, except the carriage return.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Tom &amp; Jerry &lt;3 &quot;hi&quot; &apos;", "Tom & Jerry <3 \"hi\" '"},
        {"&copy; 2026 &mdash; &hellip;&nbsp;&rarr;", "\u00A9 2026 \u2014 \u2026\u00A0\u2192"},
        {"&AMP; &CounterClockwiseContourIntegral; &NotEqualTilde;", "& \u2233 \u2242\u0338"},
        // The legacy names also count without a semicolon, the longest that fits first.
        {"&copy2026 &ampx &notit; &notin;", "\u00A92026 &x \u00ACit; \u2209"},
        {"&hellip &nosuch; AT&T & &; &#; &#x;", "&hellip &nosuch; AT&T & &; &#; &#x;"},
        {"&#65;&#x42;&#X43&#0068;", "ABCD"},
        {"&#x1F600; &#2325;", "\U0001F600 \u0915"},
        {"&#128;&#x99;&#150;", "\u20AC\u2122\u2013"},
        {"[&#0;] [&#xD800;] [&#x110000;] [&#99999999999999;]",
         "[\uFFFD] [\uFFFD] [\uFFFD] [\uFFFD]"},
        {"[&#1;] [&#x7F;] [&#x81;] [&#xFFFE;] [&#xFDD0;] [&#13;]", "[] [] [] [] [] [\r]"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tools::decode_entities(in), out) << in;
}

TEST(Html, TagsBecomeTheGivenText) {
    struct Case {
        std::string in, with, out;
    };
    // A tag runs from a "<" over at least one character to the next ">". So "<>" and an unclosed
    // "<y z" stay as text. In "<<b>>" the match starts at the first "<" and ends at the first ">",
    // which turns "<<b>" into "_" and leaves the last ">".
    const std::vector<Case> cases = {
        {"a<b>c</b>d", "", "acd"},
        {"a<br/>b<p\nclass='x'>c", " ", "a b c"},
        {"1 <> 2 < 3", "", "1 <> 2 < 3"},
        {"x <y z", "", "x <y z"},
        {"<<b>>", "_", "_>"},
    };
    for (const Case& c : cases) EXPECT_EQ(tools::strip_tags(c.in, c.with), c.out) << c.in;
}

TEST(Html, PageTextIsWhatAReaderSees) {
    // Navigation, header, footer, script, style, noscript and svg go with their contents, whatever
    // the case of the tag name. A script that is never closed loses only its tag, so "two" stays.
    // Other tags separate words, which keeps "Title" and "Body" apart. Entities are decoded after
    // the tags are gone, so "&lt;b&gt;" survives as text. Runs of white space, no-break and em
    // spaces included, shrink to one space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<nav><a>Home</a></nav><footer>\u00A9 us</footer>", ""},
        {"<header>Site</header><main><h1>Title</h1><p>Body &amp; more</p></main>",
         "Title Body & more"},
        {"<SCRIPT type=x>var a = '<p>';</Script>Hello<style>p{}</STYLE> world", "Hello world"},
        {"<noscript>Enable JS</noscript><svg><text>chart</text></svg>Text", "Text"},
        {"<script>one</script>keep<script>two", "keep two"},
        {"&lt;b&gt;shown&lt;/b&gt;", "<b>shown</b>"},
        {"  a&nbsp;&nbsp; b\n\t\u2003c  ", "a b c"},
        {"<p>\u0928\u092E\u0938\u094D\u0924\u0947</p><p>\u0926\u0941\u0928\u093F\u092F\u093E</p>",
         "\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tools::page_text(in), out) << in;
}

// Pages built to hurt a recursive or backtracking reader: each is read in one pass (a quadratic
// reader would take hours here).
TEST(Html, HostilePagesAreReadInOnePass) {
    // About 2 MiB per page. The four shapes are tags that are never closed by an end tag, script
    // tags without a ">", nothing but "<", and entities that almost match.
    const size_t big = 2u << 20;
    std::string nested;
    while (nested.size() < big) nested += "<div><span class=\"a\">";
    std::string opened;
    while (opened.size() < big) opened += "<script x";
    std::string unclosed_tags(big, '<');
    std::string entities;
    while (entities.size() < big) entities += "&notanentity&#x;&amp";
    for (const std::string* page : {&nested, &opened, &unclosed_tags, &entities}) {
        const std::string text = tools::page_text(*page);
        EXPECT_TRUE(core::valid_utf8(text));
        // Stripping, decoding and joining white space must not make these pages longer, so the
        // input size bounds the output.
        EXPECT_LE(text.size(), page->size());
    }
}

TEST_F(Web, FetchPageReadsTheVisibleTextOfAPage) {
    EXPECT_EQ(tools::fetch_page(page_url("monsoon")),
              "Article/pages/monsoon Article at /pages/monsoon This page is served by the "
              "simulator & stands in for any web page. It has two paragraphs of text.");
    // The second argument cuts the text after that many characters: 7 leaves just "Article".
    EXPECT_EQ(tools::fetch_page(page_url("monsoon"), 7), "Article");
    EXPECT_EQ(sim_.requests("web_page")[0].header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Tamvo/1.0");

    sim_.queue("web_page", html("<html><nav>menu</nav><footer>bottom</footer></html>"));
    // A page with nothing but menus is a success with empty text. Failures come back as a sentence
    // instead, so callers can tell the two apart.
    EXPECT_EQ(tools::fetch_page(page_url("menus")), "");
    sim_.queue("web_page", html("gone", 404));
    EXPECT_EQ(tools::fetch_page(page_url("gone")),
              "Could not open " + page_url("gone") + ": HTTP 404");
    EXPECT_TRUE(
        tools::fetch_page("http://127.0.0.1:1/x")
            .starts_with("Could not open http://127.0.0.1:1/x: cannot connect to 127.0.0.1:1"));
}

TEST_F(Web, AHugeHostilePageComesBackAsBoundedText) {
    std::string page = "<html><body><p>Start &amp; go</p>";
    while (page.size() < (10u << 20)) page += "<div><b>word</b>\xff\xfe<i>";
    page += "<script>var never_closed = 1;";
    sim_.queue("web_page", html(page));
    const std::string text = tools::fetch_page(page_url("big"));
    EXPECT_TRUE(text.starts_with("Start & go word word")) << text.substr(0, 80);
    // 7000 is the limit when the caller gives none. The page is over 10 MiB, so the text is sure
    // to reach it.
    EXPECT_EQ(core::length(text), 7000u);
    EXPECT_TRUE(core::valid_utf8(text));
}

// ---- news ----

TEST_F(Web, NewsReadsTheTopicFeedOrTheFrontPage) {
    const Json topic = tools::news("cricket");
    ASSERT_EQ(topic.size(), 8u);
    EXPECT_EQ(topic[0]["title"], "cricket: what changed this week - The Hindu");
    EXPECT_EQ(topic[1]["title"], "Experts weigh in on cricket & its impact on India - NDTV");
    EXPECT_TRUE(
        core::str_or(topic[0], "link").starts_with("https://news.google.com/rss/articles/"));
    EXPECT_EQ(sim_.requests("news").back().path, "/rss/search");

    const Json top = tools::news();
    ASSERT_EQ(top.size(), 8u);
    // The expected link is copied from the answer, so this line fixes the title and the absence of
    // other fields but does not test the link itself.
    EXPECT_EQ(top[0], Json({{"title", "Monsoon to arrive early over Kerala, says IMD - The Hindu"},
                            {"link", core::str_or(top[0], "link")}}));
    EXPECT_EQ(sim_.requests("news").back().path, "/rss");

    EXPECT_TRUE(tools::news_text().starts_with(
        "- Monsoon to arrive early over Kerala, says IMD - The Hindu\n- Sensex climbs"));
    // The text form gives one headline per line and leaves out the links.
    EXPECT_EQ(core::split(tools::news_text(), "\n").size(), 8u);
}

TEST_F(Web, NewsTitlesLoseTheirCdataMarkers) {
    sim_.queue("news", xml("<rss><channel><title>t</title><item><title><![CDATA[Rain &amp; "
                           "floods]]></title>\n<description>d</description><link> "
                           "https://n.example/1 </link></item><item><link>https://n.example/"
                           "2</link><title>Link first</title></item></channel></rss>"));
    // Entities inside the CDATA section are decoded too, so "&amp;" becomes "&". The second item
    // is dropped because its link comes before its title: the reader expects the title first.
    EXPECT_EQ(tools::news("rain"),
              Json::parse(R"([{"title":"Rain & floods","link":"https://n.example/1"}])"));
}

TEST_F(Web, ABrokenFeedGivesNoHeadlinesAndIsRememberedToo) {
    // Shrinks the news time-out as well, so that the slow feed's 3 s exceed it.
    core::set_time_scale(0.02);
    const std::vector<std::pair<std::string, sim::Scripted>> cases = {
        {"HTTP error", xml("", 500)},
        {"broken XML", xml("<rss><channel><item><title>Half a headline")},
        {"empty body", xml("")},
        {"slow", {200, rss({{"late", "https://late.example"}}), "application/rss+xml", 3}},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        sim_.queue("news", answer);
        const size_t before = calls("news");
        // The case name doubles as the topic, which gives each case its own cache entry. The call
        // to news makes the one request, and news_text must then reuse the remembered failure: the
        // count may grow by one only.
        EXPECT_EQ(tools::news(name), Json::array());
        EXPECT_EQ(tools::news_text(name), "Could not load news right now.");
        EXPECT_EQ(calls("news"), before + 1);
    }
}

// ---- weather ----

Json forecast(const Json& current, const Json& daily) {
    Json f{{"latitude", 26.5}, {"longitude", 80.375}};
    // A null argument leaves the whole block out of the answer, which is how a test gets a
    // forecast without daily figures.
    if (!current.is_null()) f["current"] = current;
    if (!daily.is_null()) f["daily"] = daily;
    return f;
}

// The halves are deliberate test values: temperatures and wind round half to even, so 24.5 shows
// as 24, 7.5 as 8 and the daily high of 26.5 as 26. Plain rounding up would give 25 and 27.
const Json NOW = {{"temperature_2m", 24.5},
                  {"relative_humidity_2m", 48},
                  {"weather_code", 2},
                  {"wind_speed_10m", 7.5}};
// Each daily figure is a list with one entry per day. With a single entry there is only today, so
// no sentence about tomorrow follows.
const Json TODAY = {{"temperature_2m_max", {26.5}},
                    {"temperature_2m_min", {11.4}},
                    {"precipitation_probability_max", {3}}};

TEST_F(Web, WeatherGivesTheRecordAndTheSentence) {
    sim_.queue("forecast", json(forecast(NOW, TODAY)));
    // Asked in lower case but answered as "Kanpur". Only one forecast is queued, so the sentence
    // below comes from the cached record, found although the case of the name differs.
    const Json w = tools::weather("kanpur");
    EXPECT_EQ(core::dump(w),
              R"({"city":"Kanpur","temp":24,"hum":48,"wind":8,"sky":"partly cloudy","hi":26,)"
              R"("lo":11,"rain":3})");
    EXPECT_EQ(tools::weather_text("Kanpur"),
              "Kanpur: 24°C, partly cloudy, humidity 48%, wind 8 km/h. Today 11\u201326°C, rain "
              "chance 3%.");
    // Tomorrow, when the forecast holds the whole of it.
    const Json two_days = {{"weather_code", {2, 61}},
                           {"temperature_2m_max", {26.5, 24.4}},
                           {"temperature_2m_min", {11.4, 12.6}},
                           {"precipitation_probability_max", {3, 80}}};
    // Tomorrow has a sky code and temperatures here but no rain chance. One missing figure leaves
    // tomorrow out entirely; today is still reported.
    Json half_tomorrow = two_days;
    half_tomorrow["precipitation_probability_max"] = {3};
    // Empties the cache, since Kanpur is already remembered and the queued forecasts would not be
    // asked for. They are used in order: two_days by the next lookup, half_tomorrow after the
    // second init_web.
    tools::init_web();
    sim_.queue("forecast", json(forecast(NOW, two_days)));
    sim_.queue("forecast", json(forecast(NOW, half_tomorrow)));
    EXPECT_EQ(tools::weather_text("Kanpur"),
              "Kanpur: 24°C, partly cloudy, humidity 48%, wind 8 km/h. Today 11\u201326°C, rain "
              "chance 3%. Tomorrow light rain, 13\u201324°C, rain chance 80%.");
    tools::init_web();
    EXPECT_FALSE(tools::weather("Kanpur").contains("tomorrow"));

    // Unqueued, the simulator's forecast needs the geocoder's position in the query, and sends
    // only the daily lists asked for.
    const Json lucknow = tools::weather("Lucknow");
    ASSERT_TRUE(lucknow.is_object());
    EXPECT_EQ(lucknow["city"], "Lucknow");
    EXPECT_TRUE(lucknow["tomorrow"].is_object()) << lucknow.dump();
}

TEST_F(Web, UnroundedFiguresAreShownAsTheServiceSentThem) {
    Json now = NOW;
    // Humidity and rain chance pass through unrounded, unlike temperature and wind. Code 77 has no
    // words of its own, which gives "unknown" but does not spoil the record.
    now["relative_humidity_2m"] = 47.5;
    now["weather_code"] = 77;
    Json today = TODAY;
    today["precipitation_probability_max"] = {12.5};
    sim_.queue("forecast", json(forecast(now, today)));
    EXPECT_EQ(tools::weather_text("Pune"),
              "Pune: 24°C, unknown, humidity 47.5%, wind 8 km/h. Today 11\u201326°C, rain chance "
              "12.5%.");
}

TEST_F(Web, SkyWordsFollowTheWeatherCodes) {
    const std::vector<std::pair<int, std::string>> cases = {{0, "clear sky"},
                                                            {2, "partly cloudy"},
                                                            {45, "fog"},
                                                            {48, "fog"},
                                                            {65, "heavy rain"},
                                                            {82, "violent rain showers"},
                                                            {99, "thunderstorm with hail"},
                                                            {77, "unknown"},
                                                            {-1, "unknown"}};
    for (const auto& [code, words] : cases) EXPECT_EQ(tools::sky_words(code), words) << code;
}

TEST_F(Web, AnyMissingPartMakesTheWeatherNull) {
    // The fixtures are shared constants, so a damaged forecast is made from a copy.
    Json no_code = NOW;
    no_code.erase("weather_code");
    Json empty_lists = TODAY;
    empty_lists["temperature_2m_min"] = Json::array();
    struct Case {
        const char* name;
        std::optional<sim::Scripted> geocoding;  // none: the simulator's own, which knows Kanpur
        sim::Scripted forecast;
    };
    const std::vector<Case> cases = {
        {"unknown place", json({{"generationtime_ms", 0.3}}), json(forecast(NOW, TODAY))},
        {"geocoder down", sim::Scripted{500, "{}"}, json(forecast(NOW, TODAY))},
        {"no daily", std::nullopt, json(forecast(NOW, nullptr))},
        {"no weather code", std::nullopt, json(forecast(no_code, TODAY))},
        {"empty daily list", std::nullopt, json(forecast(NOW, empty_lists))},
        {"forecast not JSON", std::nullopt, {200, "<html>busy</html>", "text/html"}},
        {"forecast error", std::nullopt, {503, "{}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kanpur is looked up in each case, so without this the first remembered null would answer
        // all of them and the later cases would test nothing.
        tools::init_web();
        // When the geocoder gives no place, the forecast queued for that case is not asked for.
        // Left in the queue, that complete forecast would answer a later case and make its weather
        // valid.
        sim_.clear();
        if (c.geocoding) sim_.queue("geocoding", *c.geocoding);
        sim_.queue("forecast", c.forecast);
        EXPECT_TRUE(tools::weather("Kanpur").is_null());
        EXPECT_EQ(tools::weather_text("Kanpur"), "Could not get weather for Kanpur.");
    }
}

// ---- the cache ----

TEST_F(Web, LookupsAreCachedForTheirLifetimeFailuresToo) {
    // News lives 600 s, whatever count a later call asks for.
    EXPECT_EQ(tools::news("cricket").size(), 8u);
    // The list was stored at 1000, so at 1599 it is 599 s old and still valid, and the cached
    // eight come back although two were asked for. At 1600 its age equals the lifetime, which
    // counts as expired, and the new request honours the count of 2.
    fake_now = 1599;
    EXPECT_EQ(tools::news("cricket", 2).size(), 8u);
    EXPECT_EQ(calls("news"), 1u);
    fake_now = 1600;
    EXPECT_EQ(tools::news("cricket", 2).size(), 2u);
    EXPECT_EQ(calls("news"), 2u);

    // Weather lives 900 s per city in any case; a place the geocoder does not know is
    // remembered as unknown for as long.
    fake_now = 1000;
    // Both spellings share one cache entry, but each sentence repeats the name as it was typed.
    EXPECT_EQ(tools::weather_text("Atlantis"), "Could not get weather for Atlantis.");
    EXPECT_EQ(tools::weather_text("ATLANTIS"), "Could not get weather for ATLANTIS.");
    EXPECT_FALSE(tools::weather("Kanpur").is_null());
    EXPECT_FALSE(tools::weather("KANPUR").is_null());
    fake_now = 1899;
    EXPECT_TRUE(tools::weather("atlantis").is_null());
    // Two geocoder requests so far, one per city, and one forecast, because an unknown place has
    // no position to ask about.
    EXPECT_EQ(calls("geocoding"), 2u);
    EXPECT_EQ(calls("forecast"), 1u);
    fake_now = 1900;
    tools::weather("kanpur");
    // At 1900 the entry is 900 s old. The geocoder is asked again along with the forecast, so a
    // city's position is not kept longer than its weather.
    EXPECT_EQ(calls("geocoding"), 3u);
    EXPECT_EQ(calls("forecast"), 2u);
}

TEST_F(Web, ManyThreadsShareTheLookups) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never moves its elements. Each thread writes
    // only its own slot and the slots are read after the joins, so no lock is needed.
    std::vector<std::string> texts(8);
    for (size_t i = 0; i < texts.size(); ++i)
        threads.emplace_back([&texts, i] {
            // Odd slots hold weather and even ones news, so several threads want the same entry at
            // once while each also runs a search. The index is captured by value because the loop
            // goes on changing it.
            texts[i] = i % 2 ? tools::weather_text("Mumbai") : tools::news_text("markets");
            tools::web_search("markets", 1);
        });
    for (auto& t : threads) t.join();
    // Compares each slot with the first of its kind: slot 5 with slot 1, slot 6 with slot 0.
    // Threads that share a lookup must see the same text.
    for (size_t i = 2; i < texts.size(); ++i) EXPECT_EQ(texts[i], texts[i % 2]);
    EXPECT_TRUE(texts[1].starts_with("Mumbai: ")) << texts[1];
}

}  // namespace
