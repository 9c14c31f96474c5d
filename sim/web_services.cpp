// The public web services the lookups read without an account: Bing's RSS search, DuckDuckGo's
// HTML search page, Google News RSS, Open-Meteo's geocoder and forecast, and plain web pages.
// Unscripted, each answers like the real one would for any query, so the demo has search
// results, headlines and weather without the internet.
#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"
#include "sim/host.h"

namespace sim {
namespace {

using core::Json;

// Text inside XML or HTML, where the query lands in every answer.
std::string escaped(std::string_view text) {
    std::string out;
    // Goes through the input once, so the ampersands it adds are not escaped again: a<b becomes
    // a&lt;b. Double quotes are covered because results also land in double-quoted attributes;
    // single quotes pass unchanged.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// RSS dates ("Mon, 15 Dec 2025 09:30:00 GMT"), hours_ago before now.
std::string rss_date(double hours_ago) {
    // Fractions of an hour are fine; the cast drops what is left below a second.
    const auto t = static_cast<std::time_t>(core::now() - hours_ago * 3600);
    // The format ends in a literal GMT, so the time must be broken down as UTC, not local time.
    const std::tm tm = core::utc_tm(t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// A query as a wiki page name: "indian railways" → "Indian_railways".
std::string wiki_name(std::string_view query) {
    // Trimming comes first, or spaces around the query would turn into underscores.
    std::string name = core::replace_all(core::trim(query), " ", "_");
    // Only ASCII a to z is raised, by the fixed distance of 32 to its capital; digits and the
    // bytes of other scripts stay as they are. Encoding follows last, on the finished name.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
        name[0] = static_cast<char>(name[0] - 32);
    return core::percent_encode(name);
}

// Fields hold plain text. The page and feed writers escape them, so escaping here as well would
// show up in the output.
struct Result {
    std::string title, link, snippet;
};

std::vector<Result> results_for(std::string_view query) {
    const std::string q(core::trim(query));
    // A blank query has no results, so the pages come out valid but empty.
    if (q.empty()) return {};
    // Encoded for use inside a query string, so spaces, & or # in the query can't cut the address
    // short.
    const std::string words = core::percent_encode(q);
    return {
        {q + " - Wikipedia", "https://en.wikipedia.org/wiki/" + wiki_name(q),
         q + " at a glance: history, facts & figures, and where to read more."},
        {q + " | Latest News & Updates - The Hindu", "https://www.thehindu.com/search/?q=" + words,
         "Read the latest news, analysis and opinion on " + q + " from across India."},
        {"What is " + q + "? Explained simply - India Today",
         "https://www.indiatoday.in/explainers?q=" + words,
         "A plain-language guide to " + q + ", what it means and why it matters."},
        {q + " - Britannica", "https://www.britannica.com/search?query=" + words,
         "Encyclopaedia entry on " + q + " with sources, pictures and related topics."},
    };
}

// The search page a person sees in a browser (the assistant's own browser searches with it).
Scripted search_page(std::string_view q) {
    // The query is escaped in both places, the title and the input's value; in the value, a bare
    // double quote would end the attribute early.
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escaped(q) +
                       " - Google Search</title></head><body><form action=\"/search\"><input "
                       "name=\"q\" aria-label=\"Search\" value=\"" +
                       escaped(q) + "\"><button>Search</button></form><div id=\"search\">";
    for (const Result& r : results_for(q))
        html += "<div class=\"g\"><a href=\"" + escaped(r.link) + "\"><h3>" + escaped(r.title) +
                "</h3><cite>" + escaped(r.link) + "</cite></a><div>" + escaped(r.snippet) +
                "</div></div>";
    html += "</div></body></html>";
    return {200, html, "text/html; charset=utf-8"};
}

Scripted bing_rss(const httplib::Request& req) {
    const std::string q = req.get_param_value("q");
    // One address serves two readers: format=rss gets the feed, and any other or missing format
    // gets the browser page.
    if (req.get_param_value("format") != "rss") return search_page(q);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><rss version=\"2.0\"><channel><title>Bing: " +
        escaped(q) +
        "</title><link>https://www.bing.com/search?format=rss&amp;q=" + core::percent_encode(q) +
        "</link><description>Search results</description><copyright>Copyright © 2026 "
        "Microsoft. All rights reserved.</copyright>";
    // Raised with each item, so the four results are dated 2, 3, 4 and 5 hours ago, newest first.
    int hour = 2;
    for (const Result& r : results_for(q))
        xml += "<item><title>" + escaped(r.title) + "</title><link>" + escaped(r.link) +
               "</link><description>" + escaped(r.snippet) + "</description><pubDate>" +
               rss_date(hour++) + "</pubDate></item>";
    xml += "</channel></rss>";
    return {200, xml, "application/rss+xml; charset=utf-8"};
}

// DuckDuckGo sends every result through its redirect, the address percent-encoded in uddg=.
std::string redirect(std::string_view link) {
    // The result is ready for an href: its & is already written as &amp;, so callers must not
    // escape it again. Encoding the link keeps its own ? and = from being read as part of the
    // redirect's query.
    return "//duckduckgo.com/l/?uddg=" + core::percent_encode(link) + "&amp;rut=5f2c9a7e41d8";
}

Scripted duckduckgo_html(const httplib::Request& req) {
    const std::string q = req.get_param_value("q");
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escaped(q) +
                       " at DuckDuckGo</title></head><body><div id=\"links\" class=\"results\">";
    // Kept in a variable because the list is needed again after the loop, to tell whether to print
    // the no-results block.
    const std::vector<Result> results = results_for(q);
    for (const Result& r : results) {
        // The title, the shown address and the snippet all point to the same redirect, while the
        // visible address is the plain link.
        const std::string href = redirect(r.link);
        html +=
            "<div class=\"result results_links results_links_deep web-result \">"
            "<div class=\"links_main links_deep result__body\"><h2 class=\"result__title\">"
            "<a rel=\"nofollow\" class=\"result__a\" href=\"" +
            href + "\">" + escaped(r.title) +
            "</a></h2><div class=\"result__extras\"><a class=\"result__url\" href=\"" + href +
            "\">" + escaped(r.link) + "</a></div><a class=\"result__snippet\" href=\"" + href +
            "\">" + escaped(r.snippet) + "</a></div></div>";
    }
    if (results.empty()) html += "<div class=\"no-results\">No results.</div>";
    html += "</div></body></html>";
    return {200, html, "text/html; charset=utf-8"};
}

// The views point at string literals, which live as long as the program, so the constexpr tables
// can hold them.
struct Headline {
    std::string_view text;  // {} stands for the topic
    std::string_view source, site;
};

// None of these has a {} placeholder, so the empty topic of the front page changes nothing in
// them. An & is written plainly here and escaped by news_feed.
constexpr std::array<Headline, 12> TOP_NEWS = {{
    {"Monsoon to arrive early over Kerala, says IMD", "The Hindu", "https://www.thehindu.com"},
    {"Sensex climbs 600 points as banks & IT stocks rally", "Mint", "https://www.livemint.com"},
    {"ISRO readies next PSLV launch from Sriharikota", "NDTV", "https://www.ndtv.com"},
    {"India beat Australia by 6 wickets to level series", "ESPNcricinfo",
     "https://www.espncricinfo.com"},
    {"New Vande Bharat trains announced for Uttar Pradesh", "Times of India",
     "https://timesofindia.indiatimes.com"},
    {"RBI keeps repo rate unchanged at 6.5%", "Business Standard",
     "https://www.business-standard.com"},
    {"Heatwave alert for Delhi, Rajasthan this week", "Hindustan Times",
     "https://www.hindustantimes.com"},
    {"UPI transactions cross 15 billion in a month", "The Economic Times",
     "https://economictimes.indiatimes.com"},
    {"Ganga cleaning project enters next phase in Kanpur", "Dainik Jagran English",
     "https://english.jagran.com"},
    {"Bollywood box office: weekend collections soar", "Indian Express",
     "https://indianexpress.com"},
    {"CBSE Class 12 results expected next week", "India Today", "https://www.indiatoday.in"},
    {"Smartphone exports from India hit record high", "Moneycontrol",
     "https://www.moneycontrol.com"},
}};

// Each text has one {}, which news_feed fills with the topic.
constexpr std::array<Headline, 10> TOPIC_NEWS = {{
    {"{}: what changed this week", "The Hindu", "https://www.thehindu.com"},
    {"Experts weigh in on {} & its impact on India", "NDTV", "https://www.ndtv.com"},
    {"{} latest: key updates you need to know", "Times of India",
     "https://timesofindia.indiatimes.com"},
    {"Explained: the debate around {}", "Indian Express", "https://indianexpress.com"},
    {"{} trends to watch this month", "Mint", "https://www.livemint.com"},
    {"Government announces new steps on {}", "Hindustan Times", "https://www.hindustantimes.com"},
    {"{}: reactions from across the country", "India Today", "https://www.indiatoday.in"},
    {"Why {} is in the headlines again", "The Economic Times",
     "https://economictimes.indiatimes.com"},
    {"{} in numbers", "Business Standard", "https://www.business-standard.com"},
    {"Opinion: the road ahead for {}", "Deccan Herald", "https://www.deccanherald.com"},
}};

// The topic without the search operators (when:7d and the like) a reader would not see.
std::string topic_words(std::string_view q) {
    std::vector<std::string> words;
    // Drops each word that has a colon anywhere: "indian railways when:7d" becomes "indian
    // railways". A query made only of operators leaves an empty topic.
    for (std::string& w : core::split(q))
        if (w.find(':') == std::string::npos) words.push_back(std::move(w));
    return core::join(words, " ");
}

// A template because the two tables differ in length, 12 and 10, and so in type.
template <size_t N>
Scripted news_feed(std::string_view q, const std::array<Headline, N>& headlines) {
    // Headlines use the cleaned topic, while the channel title below quotes the whole query,
    // operators included.
    const std::string topic = topic_words(q);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><rss version=\"2.0\" "
        "xmlns:media=\"http://search.yahoo.com/mrss/\"><channel><generator>NFE/5.0</generator>"
        "<title>" +
        (q.empty() ? std::string("Top stories") : "\"" + escaped(q) + "\"") +
        " - Google News</title><link>https://news.google.com/?hl=en-IN&amp;gl=IN&amp;ceid=IN:en"
        "</link><language>en-IN</language><lastBuildDate>" +
        rss_date(0) + "</lastBuildDate><description>Google News</description>";
    for (size_t i = 0; i < headlines.size(); ++i) {
        const Headline& h = headlines[i];
        // The placeholder is filled while everything is still plain text; escaping the finished
        // title afterwards covers topic, headline and source together.
        const std::string title =
            core::replace_all(h.text, "{}", topic) + " - " + std::string(h.source);
        // The position alone decides the number: 100000, then 107919, then 115838. Ids are
        // therefore distinct within a feed and the same on every run.
        const std::string id = "CBMi" + std::to_string(100000 + i * 7919) + "dGFtdm8";
        // Has no & or other markup characters, so it goes into the XML without escaping. Another
        // query parameter would change that.
        const std::string link = "https://news.google.com/rss/articles/" + id + "?oc=5";
        // The description is HTML carried inside XML, so its title is escaped twice: an & in a
        // headline arrives as &amp;amp;, the XML parser turns that into &amp;, and the HTML reader
        // gets &. Dates start half an hour ago and step back 1.5 hours, so the twelfth top story
        // is 17 hours old.
        xml += "<item><title>" + escaped(title) + "</title><link>" + link +
               "</link><guid isPermaLink=\"false\">" + id + "</guid><pubDate>" +
               rss_date(0.5 + static_cast<double>(i) * 1.5) + "</pubDate><description>" +
               escaped("<a href=\"" + link + "\" target=\"_blank\">" + escaped(title) +
                       "</a>&nbsp;&nbsp;<font color=\"#6f6f6f\">" + std::string(h.source) +
                       "</font>") +
               "</description><source url=\"" + std::string(h.site) + "\">" + escaped(h.source) +
               "</source></item>";
    }
    xml += "</channel></rss>";
    return {200, xml, "application/rss+xml; charset=utf-8"};
}

// The table below fills these by position, so a changed field order must be changed there too.
struct City {
    long long id;
    std::string_view name, admin1;
    double latitude, longitude, elevation;
    long long population;
};

// The first two letters differ for every city here, so the shortest accepted name finds at most
// one. A new city sharing them with an earlier row would stay hidden until more letters are typed,
// because geocode stops at its first match.
constexpr std::array<City, 9> CITIES = {{
    {1267995, "Kanpur", "Uttar Pradesh", 26.46523, 80.34975, 126, 2823249},
    {1264733, "Lucknow", "Uttar Pradesh", 26.83928, 80.92313, 123, 2472011},
    {1253405, "Varanasi", "Uttar Pradesh", 25.31668, 83.01041, 80, 1164404},
    {1261481, "New Delhi", "Delhi", 28.63576, 77.22445, 217, 317797},
    {1275339, "Mumbai", "Maharashtra", 19.07283, 72.88261, 14, 12691836},
    {1259229, "Pune", "Maharashtra", 18.51957, 73.85535, 560, 3124458},
    {1277333, "Bengaluru", "Karnataka", 12.97194, 77.59369, 920, 5104047},
    {1275004, "Kolkata", "West Bengal", 22.56263, 88.36304, 11, 4631392},
    {1269515, "Jaipur", "Rajasthan", 26.91962, 75.78781, 431, 2711758},
}};

// Both ways of refusing a position use this shape: status 400, with error set to true and the
// reason as text.
Scripted open_meteo_error(std::string_view reason) {
    return {400, core::dump({{"error", true}, {"reason", reason}})};
}

// Open-Meteo matches names by their beginning, any case.
Scripted geocode(const httplib::Request& req) {
    // A missing name reads as empty and falls under the two-character minimum, so it is answered
    // like an unknown place.
    const std::string name = core::lower(core::trim(req.get_param_value("name")));
    Json results = Json::array();
    if (core::length(name) >= 2) {
        for (const City& c : CITIES) {
            // Compares from the start of the name only: "new" finds New Delhi, but "delhi" finds
            // nothing.
            if (!core::lower(c.name).starts_with(name)) continue;
            // Country and timezone are constants because every row of CITIES is in India; a city
            // elsewhere would need its own.
            results.push_back(Json{{"id", c.id},
                                   {"name", c.name},
                                   {"latitude", c.latitude},
                                   {"longitude", c.longitude},
                                   {"elevation", c.elevation},
                                   {"feature_code", "PPLA2"},
                                   {"country_code", "IN"},
                                   {"timezone", "Asia/Kolkata"},
                                   {"population", c.population},
                                   {"country", "India"},
                                   {"admin1", c.admin1}});
            break;
        }
    }
    Json body = Json::object();
    // An unknown place gets no results key at all, as the real service answers.
    if (!results.empty()) body["results"] = std::move(results);
    body["generationtime_ms"] = 0.4;
    return {200, core::dump(body)};
}

std::optional<double> param_number(const httplib::Request& req, const char* key) {
    try {
        // stod reads a leading number and ignores what follows, so "12abc" gives 12. A missing
        // parameter arrives as an empty string and throws, as does a number out of range; both
        // become nullopt.
        return std::stod(req.get_param_value(key));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs as the forecast route's check: nullopt lets the request go on, anything else is the answer.
// The limits themselves, 90 and 180, are accepted.
std::optional<Scripted> refuse_position(const httplib::Request& req) {
    const auto lat = param_number(req, "latitude");
    const auto lon = param_number(req, "longitude");
    if (!lat || !lon) return open_meteo_error("Parameter 'latitude' and 'longitude' must be given");
    if (std::abs(*lat) > 90 || std::abs(*lon) > 180)
        return open_meteo_error("Latitude must be in range of -90 to 90°.");
    return std::nullopt;
}

// Plausible weather that depends only on the place: warmer toward the equator.
Scripted forecast(const httplib::Request& req) {
    // Dereferenced without a test, which holds only because refuse_position has already turned
    // away requests lacking either number. Registering forecast without it would break this.
    const double lat = *param_number(req, "latitude");
    const double lon = *param_number(req, "longitude");
    // Multiplying by 10, rounding and dividing again keeps one decimal. Kanpur, at latitude
    // 26.46523, gets 34 - 7.409, so 26.6.
    const double temp = std::round((34.0 - (lat - 10) * 0.45) * 10) / 10;
    const int codes[] = {0, 1, 2, 3, 61};
    // fabs comes before the remainder, as a negative index would read outside the array. For
    // Kanpur 7 * lat + 3 * lon is 426.3, and 426 % 5 is 1, which picks code 1.
    const int code = codes[static_cast<int>(std::fabs(lat * 7 + lon * 3)) % 5];
    // The values follow from the coordinates and stay in believable ranges: humidity from 35 to
    // 84, wind from 2 to 20. Kanpur gets 35 + 80 % 50 = 65 and 16.8 + 2 = 18.8.
    Json current{{"time", core::local_time("%Y-%m-%dT%H:00")},
                 {"interval", 900},
                 {"temperature_2m", temp},
                 {"relative_humidity_2m", 35 + static_cast<int>(std::fabs(lon)) % 50},
                 {"weather_code", code},
                 {"wind_speed_10m", std::round(std::fmod(std::fabs(lat + lon), 18) * 10) / 10 + 2}};
    // As many days as asked for (the service's own 7 when not), each from today; only the lists
    // asked for.
    const int days =
        static_cast<int>(std::clamp(param_number(req, "forecast_days").value_or(7), 1.0, 16.0));
    // Without the parameter this stays empty and matches none of the list names, so daily carries
    // only its dates.
    const std::string asked = req.has_param("daily") ? req.get_param_value("daily") : "";
    Json time = Json::array(), codes_by_day = Json::array(), highs = Json::array(),
         lows = Json::array(), rain = Json::array();
    for (int d = 0; d < days; ++d) {
        // Today repeats the current code so the two parts agree; later days step through the array
        // and come round after five. Kanpur, starting from 426, gets 1, 2, 3, 61, 0 and then 1
        // again.
        const int day_code =
            d == 0 ? code : codes[(static_cast<int>(std::fabs(lat * 7 + lon * 3)) + d) % 5];
        // Each day is 0.7 degrees cooler than the one before, for highs and lows alike. Kanpur's
        // highs run 30.9, 30.2 and so on, its lows 19.0, 18.3.
        const double shift = d * 0.7;
        time.push_back(core::local_time("%Y-%m-%d", core::now() + d * 86400.0));
        codes_by_day.push_back(day_code);
        highs.push_back(std::round((temp + 4.3 - shift) * 10) / 10);
        lows.push_back(std::round((temp - 7.6 - shift) * 10) / 10);
        // Code 61 gets a rain chance of 80; the others give five times their code, so 0, 5, 10 or
        // 15.
        rain.push_back(day_code == 61 ? 80 : day_code * 5);
    }
    // The dates go in whether asked for or not, since the other lists are read against them by
    // position.
    Json daily{{"time", std::move(time)}};
    // Pairs each public name with a pointer to its list, so the loop can move the chosen lists out
    // instead of copying them.
    const std::pair<const char*, Json*> lists[] = {{"weather_code", &codes_by_day},
                                                   {"temperature_2m_max", &highs},
                                                   {"temperature_2m_min", &lows},
                                                   {"precipitation_probability_max", &rain}};
    // The commas put around both sides make only whole names match, including the first and last
    // in the request; a longer name that merely contains a listed one doesn't count.
    for (const auto& [name, list] : lists)
        if (core::contains("," + asked + ",", "," + std::string(name) + ","))
            daily[name] = std::move(*list);
    // Coordinates are rounded to the nearest eighth of a degree, so the answer may differ slightly
    // from the request: 26.46523 comes back as 26.5. The offset is 5.5 hours in seconds, matching
    // the fixed timezone whatever the place.
    Json body{{"latitude", std::round(lat * 8) / 8},
              {"longitude", std::round(lon * 8) / 8},
              {"generationtime_ms", 0.1},
              {"utc_offset_seconds", 19800},
              {"timezone", "Asia/Kolkata"},
              {"timezone_abbreviation", "GMT+5:30"},
              {"current", std::move(current)},
              {"daily", std::move(daily)}};
    return {200, core::dump(body)};
}

// Any page: an article with the site's menus, scripts and footer around its text.
Scripted web_page(const httplib::Request& req) {
    // The path comes from the request and lands in both title and heading, so it is escaped once
    // here for the two uses.
    const std::string name = escaped(req.path);
    return {200,
            "<!DOCTYPE html><html><head><title>Article" + name +
                "</title><style>body{font:16px serif}</style><script>var seen = 1;</script>"
                "</head><body><header><nav><a href=\"/\">Home</a> <a href=\"/news\">News</a>"
                "</nav></header><main><h1>Article at " +
                name +
                "</h1><p>This page is served by the simulator &amp; stands in for any web "
                "page.</p><p>It has two paragraphs of text.</p></main><footer>&copy; 2026 Example"
                "</footer></body></html>",
            "text/html; charset=utf-8"};
}

}  // namespace

void add_web_services(Host& host) {
    host.route("GET", "/search", {"web_search", {}, bing_rss});
    host.route("GET", "/html/?", {"html_search", {}, duckduckgo_html});
    // Shares the key "news" with the front page below, so the two feeds go by one name in the
    // host. The query string is a temporary that lives until news_feed returns, long enough for
    // the view it takes.
    host.route("GET", "/rss/search", {"news", {}, [](const httplib::Request& req) {
                                          return news_feed(req.get_param_value("q"), TOPIC_NEWS);
                                      }});
    // The empty query makes the channel title read "Top stories".
    host.route("GET", "/rss",
               {"news", {}, [](const httplib::Request&) { return news_feed("", TOP_NEWS); }});
    host.route("GET", "/v1/search", {"geocoding", {}, geocode});
    // The one route here with a check in the middle slot; forecast depends on it for its
    // coordinates.
    host.route("GET", "/v1/forecast", {"forecast", refuse_position, forecast});
    host.route("GET", "/pages/.*", {"web_page", {}, web_page});
}

}  // namespace sim
