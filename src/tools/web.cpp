/*
 * Fetches search results, pages, news and weather over HTTP and boils each down to short text or a
 * small JSON record. Every request goes through web_get, which throws on an error status; the
 * lookups catch that and answer with a sentence, an empty list or null instead. News and weather
 * are looked up in a mutex-guarded cache first and stored there afterwards, failures included. The
 * functions that parse feeds and result pages do no fetching, so they can be run on any text.
 */
#include "tools/web.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/hosts.h"
#include "core/http.h"
#include "core/regex.h"
#include "core/text.h"
#include "tools/html.h"

namespace tools {
namespace {

using core::Json;

constexpr std::string_view USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Tamvo/1.0";
constexpr double PAGE_TIMEOUT_S = 20;
constexpr double NEWS_LIFE_S = 600;
constexpr double WEATHER_LIFE_S = 900;

}  // namespace

// An error status counts as a failure, so callers get a page or an exception and never an error
// page's text. The body goes through drop_invalid before any parsing.
std::string web_get(const std::string& url, double timeout_s) {
    core::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(USER_AGENT)}};
    request.timeout = core::scaled(timeout_s);
    const core::HttpResponse response = core::fetch(request);
    if (response.status >= 400) throw std::runtime_error("HTTP " + std::to_string(response.status));
    return core::drop_invalid(response.body);
}

// Text put into a query goes through here; without it an "&" or "#" in the text would end the
// parameter early.
std::string query_value(std::string_view text) {
    return core::percent_encode(text, "/");
}

namespace {

// ---- the cache ----

enum class Kind { news, weather };

struct Entry {
    double stored;
    Json value;
};

std::atomic<double (*)()> clock_fn{nullptr};
std::mutex cache_mutex;
// Keyed by kind too, so a news topic that reads like a city never answers for its weather.
std::map<std::pair<Kind, std::string>, Entry> cache;

double clock_now() {
    const auto fn = clock_fn.load();
    return fn ? fn() : core::now();
}

// An entry is good while its age is below life_s: with 600, one stored 599 s ago is a hit and one
// of 600 s is not. An empty optional means a miss, while a stored null comes back as a hit, which
// is how a failed weather lookup is remembered. Stale entries stay until store() overwrites them
// or init_web clears all.
std::optional<Json> cached(Kind kind, const std::string& key, double life_s) {
    std::lock_guard lock(cache_mutex);
    const auto it = cache.find({kind, key});
    if (it == cache.end() || clock_now() - it->second.stored >= life_s) return std::nullopt;
    return it->second.value;
}

void store(Kind kind, const std::string& key, const Json& value) {
    std::lock_guard lock(cache_mutex);
    cache[{kind, key}] = Entry{clock_now(), value};
}

// ---- search ----

// Bing's RSS items whose first children are title, link and description.
const core::Regex& rss_result() {
    // The three groups are title, link and description, which must follow each other with only
    // white space between. The optional part after the item's name demands white space first, so a
    // longer element name does not match. dotall lets a text run over several lines.
    static const core::Regex re(
        R"(<item(?:\s[^>]*)?>\s*<title>(.*?)</title>\s*<link>(.*?)</link>\s*)"
        R"(<description>(.*?)</description>)",
        {.dotall = true});
    return re;
}

// DuckDuckGo's result anchor and the snippet after it.
const core::Regex& html_result() {
    // The groups are the address, the title and the snippet. The class must stand right before
    // href in the anchor, and the lazy gap between the two halves stops at the nearest snippet.
    static const core::Regex re(R"re(class="result__a"\s+href="([^"]*)"[^>]*>(.*?)</a>.*?)re"
                                R"re(class="result__snippet"[^>]*>(.*?)</a>)re",
                                {.dotall = true});
    return re;
}

std::string result_line(std::string_view title, std::string_view link, std::string_view snippet) {
    return "- " + std::string(title) + " (" + std::string(link) + "): " + std::string(snippet);
}

std::vector<std::string> rss_results(std::string_view query, size_t n) {
    try {
        return rss_search_results(web_get(core::host("web_search") +
                                          "/search?format=rss&count=10&q=" + query_value(query)),
                                  n);
    } catch (const std::exception&) {
        // The HTML search is the fall-back for any trouble here.
        return {};
    }
}

// The result's own address: DuckDuckGo routes every link through a redirect that carries it
// percent-encoded in uddg=.
std::string result_address(std::string_view href) {
    // References are decoded first, since an href is HTML text. The target is then cut at the next
    // "&" while still percent-encoded, so an encoded "&" inside it does not end it early: from
    // "uddg=a%2Fb%26c&x=1" comes "a/b&c". The 5 below is the length of "uddg=", and a link without
    // it is returned whole. Decoding can yield bytes that are not valid text, hence drop_invalid.
    const std::string link = decode_entities(href);
    const size_t at = link.find("uddg=");
    if (at == std::string::npos) return link;
    const size_t from = at + 5;
    const size_t to = link.find('&', from);
    return core::drop_invalid(core::percent_decode(
        std::string_view(link).substr(from, to == std::string::npos ? to : to - from)));
}

std::string html_text(std::string_view html) {
    return core::trim(strip_tags(decode_entities(html)));
}

// ---- weather ----

struct Sky {
    int code;
    std::string_view words;
};

constexpr std::array<Sky, 21> SKY = {{{0, "clear sky"},
                                      {1, "mainly clear"},
                                      {2, "partly cloudy"},
                                      {3, "overcast"},
                                      {45, "fog"},
                                      {48, "fog"},
                                      {51, "light drizzle"},
                                      {53, "drizzle"},
                                      {55, "heavy drizzle"},
                                      {61, "light rain"},
                                      {63, "rain"},
                                      {65, "heavy rain"},
                                      {71, "light snow"},
                                      {73, "snow"},
                                      {75, "heavy snow"},
                                      {80, "rain showers"},
                                      {81, "rain showers"},
                                      {82, "violent rain showers"},
                                      {95, "thunderstorm"},
                                      {96, "thunderstorm with hail"},
                                      {99, "thunderstorm with hail"}}};

// A number the service must have sent; a missing one fails the lookup.
Json number(const Json& obj, std::string_view key) {
    const auto it = obj.is_object() ? obj.find(key) : obj.end();
    if (it == obj.end() || !it->is_number())
        throw std::runtime_error("no number " + std::string(key));
    return *it;
}

// The day-th number of one of daily's lists, or null.
const Json& daily_at(const Json& daily, std::string_view key, size_t day) {
    // Static, so that the reference returned for a missing day stays valid. Other returned
    // references point into daily and live only as long as it does.
    static const Json none;
    const Json& list = core::get_arr(daily, key);
    return day < list.size() && list[day].is_number() ? list[day] : none;
}

// The first number of one of daily's lists; a missing one fails the lookup.
const Json& first_daily(const Json& daily, std::string_view key) {
    const Json& v = daily_at(daily, key, 0);
    if (v.is_null()) throw std::runtime_error("no daily " + std::string(key));
    return v;
}

// The words for a code the service sent, "unknown" for anything that is no whole code.
std::string sky_of(const Json& code) {
    // code must be a number; both callers have checked that. 61.0 gives "light rain", 61.5
    // "unknown". The size bound keeps the cast inside int's range, and NaN fails the first
    // comparison.
    const double c = code.get<double>();
    return c == std::floor(c) && std::abs(c) < 1e6 ? sky_words(static_cast<int>(c)) : "unknown";
}

// Rounded, halves to even.
long long whole(const Json& v) {
    const double d = std::nearbyint(v.get<double>());
    // Written as a negation so that NaN, which is not below any bound, is refused too. The bound
    // keeps the cast within long long.
    if (!(std::abs(d) < 1e15)) throw std::runtime_error("a figure out of range");
    return static_cast<long long>(d);
}

// Shortest decimal form, as the forecast's query wants a position.
std::string position(double v) {
    // to_chars ignores the locale, so the decimal sign is always a point, and 32 characters hold
    // any double in shortest form.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}

// Two requests in a row: the geocoder turns the city's name into a position, and the forecast is
// asked for that position. A missing piece of today's figures throws, and weather() turns that
// into null. The city in the answer is the geocoder's name for its first hit, not the text typed.
Json lookup_weather(std::string_view city) {
    const auto found = core::parse_json(
        web_get(core::host("geocoding") + "/v1/search?count=1&name=" + query_value(city)));
    if (!found) throw std::runtime_error("the geocoder's answer is not JSON");
    const Json& results = core::get_arr(*found, "results");
    if (results.empty()) throw std::runtime_error("no such place");
    const Json& place = results.front();
    const auto name = core::get_str(place, "name");
    if (!name) throw std::runtime_error("a place without a name");
    const double lat = number(place, "latitude").get<double>();
    const double lon = number(place, "longitude").get<double>();

    const auto forecast = core::parse_json(
        web_get(core::host("forecast") + "/v1/forecast?latitude=" + position(lat) +
                "&longitude=" + position(lon) +
                "&current=temperature_2m,relative_humidity_2m,weather_code,wind_speed_10m"
                "&daily=weather_code,temperature_2m_max,temperature_2m_min,"
                "precipitation_probability_max&forecast_days=2&timezone=auto"));
    if (!forecast) throw std::runtime_error("the forecast is not JSON");
    // forecast_days=2 asks for two entries in each daily list: index 0 is today, index 1 tomorrow.
    const Json& now = core::get_obj(*forecast, "current");
    const Json& daily = core::get_obj(*forecast, "daily");

    Json w = Json::object();
    w["city"] = *name;
    w["temp"] = whole(number(now, "temperature_2m"));
    // Humidity and rain chance keep the number as sent, while temperatures and wind are rounded.
    w["hum"] = number(now, "relative_humidity_2m");
    w["wind"] = whole(number(now, "wind_speed_10m"));
    w["sky"] = sky_of(number(now, "weather_code"));
    w["hi"] = whole(first_daily(daily, "temperature_2m_max"));
    w["lo"] = whole(first_daily(daily, "temperature_2m_min"));
    w["rain"] = first_daily(daily, "precipitation_probability_max");
    // Tomorrow only when the service sent the whole of it.
    const Json& code = daily_at(daily, "weather_code", 1);
    const Json& hi = daily_at(daily, "temperature_2m_max", 1);
    const Json& lo = daily_at(daily, "temperature_2m_min", 1);
    const Json& rain = daily_at(daily, "precipitation_probability_max", 1);
    if (!code.is_null() && !hi.is_null() && !lo.is_null() && !rain.is_null())
        w["tomorrow"] = {
            {"sky", sky_of(code)}, {"hi", whole(hi)}, {"lo", whole(lo)}, {"rain", rain}};
    return w;
}

// A figure as the service gave it: 45 stays 45, 45.5 stays 45.5.
std::string figure(const Json& v) {
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) return core::decimal_text(v.get<double>());
    return core::dump(v);
}

}  // namespace

std::vector<std::string> rss_search_results(std::string_view feed, size_t n) {
    std::vector<std::string> lines;
    for (const core::Match& m : rss_result().find_all(feed)) {
        if (lines.size() >= n) break;
        lines.push_back(result_line(core::trim(decode_entities(m.group(1))), core::trim(m.group(2)),
                                    core::trim(decode_entities(strip_tags(m.group(3))))));
    }
    return lines;
}

std::vector<std::string> html_search_results(std::string_view page, size_t n) {
    std::vector<std::string> lines;
    for (const core::Match& m : html_result().find_all(page)) {
        if (lines.size() >= n) break;
        lines.push_back(
            result_line(html_text(m.group(2)), result_address(m.group(1)), html_text(m.group(3))));
    }
    return lines;
}

// The link is searched from the end of the title, so only a link after it counts. An item lacking
// either is skipped and does not use up one of the n places.
Json headlines(std::string_view feed, size_t n) {
    static const core::Regex item(R"(<item\b[^>]*>(.*?)</item>)", {.dotall = true});
    static const core::Regex title(R"(<title>(.*?)</title>)", {.dotall = true});
    static const core::Regex link(R"(<link>(.*?)</link>)", {.dotall = true});
    Json list = Json::array();
    for (const core::Match& m : item.find_all(feed)) {
        if (list.size() >= n) break;
        const std::string& body = m.group(1);
        const auto t = title.find(body);
        if (!t) continue;
        const auto l = link.find(body, t->end());
        if (!l) continue;
        // The CDATA markers go, the text between them stays.
        std::string text = core::replace_all(t->group(1), "<![CDATA[", "");
        text = core::replace_all(text, "]]>", "");
        list.push_back(
            Json{{"title", core::trim(decode_entities(text))}, {"link", core::trim(l->group(1))}});
    }
    return list;
}

std::string web_search(std::string_view query, size_t n) {
    // The HTML search runs only when the RSS one gave nothing, and only its failure is reported.
    const std::vector<std::string> lines = rss_results(query, n);
    if (!lines.empty()) return core::join(lines, "\n");

    std::string page;
    try {
        page = web_get(core::host("html_search") + "/html/?q=" + query_value(query));
    } catch (const std::exception& e) {
        return "Search failed: " + std::string(e.what());
    }
    const std::vector<std::string> found = html_search_results(page, n);
    return found.empty() ? "No results." : core::join(found, "\n");
}

std::string fetch_page(std::string_view url, size_t max_chars) {
    std::string html;
    try {
        html = web_get(std::string(url), PAGE_TIMEOUT_S);
    } catch (const std::exception& e) {
        return "Could not open " + std::string(url) + ": " + e.what();
    }
    // Cut after the markup is gone, so max_chars limits what a reader sees, not the page's source.
    return core::cut(page_text(html), max_chars);
}

Json news(std::string_view topic, size_t n) {
    const std::string key(topic);
    // The lock is not held during the request that follows, so two threads that miss at once both
    // fetch, and the later store stays. The topic is the key as typed: "India" and "india" are
    // separate entries, unlike weather's lowered city.
    if (auto hit = cached(Kind::news, key, NEWS_LIFE_S)) return std::move(*hit);

    Json list;
    try {
        list = headlines(topic.empty()
                             ? web_get(core::host("news") + "/rss?hl=en-IN&gl=IN&ceid=IN:en")
                             : web_get(core::host("news") + "/rss/search?q=" + query_value(topic) +
                                       "&hl=en-IN&gl=IN&ceid=IN:en"),
                         n);
    } catch (const std::exception&) {
        // No headlines this time; the empty list is cached like any other answer.
        list = Json::array();
    }
    store(Kind::news, key, list);
    return list;
}

std::string news_text(std::string_view topic) {
    std::vector<std::string> lines;
    for (const Json& item : news(topic)) lines.push_back("- " + core::str_or(item, "title"));
    return lines.empty() ? "Could not load news right now." : core::join(lines, "\n");
}

Json weather(std::string_view city) {
    const std::string key = core::lower(city);
    if (auto hit = cached(Kind::weather, key, WEATHER_LIFE_S)) return std::move(*hit);
    Json value;
    try {
        value = lookup_weather(city);
    } catch (const std::exception&) {
        // Null marks the failure and is cached for 900 s like a good answer, so an unknown place
        // is not asked for again at once.
        value = nullptr;
    }
    store(Kind::weather, key, value);
    return value;
}

namespace {

// " Tomorrow light rain, 19–27°C, rain chance 60%." when the forecast has tomorrow.
std::string tomorrow_text(const Json& w) {
    const auto it = w.find("tomorrow");
    // lookup_weather adds tomorrow complete or not at all, so its four fields are read without
    // checks.
    if (it == w.end() || !it->is_object()) return {};
    const Json& t = *it;
    return " Tomorrow " + core::str_or(t, "sky") + ", " + figure(t["lo"]) + "\u2013" +
           figure(t["hi"]) + "°C, rain chance " + figure(t["rain"]) + "%.";
}

}  // namespace

std::string weather_text(std::string_view city) {
    const Json w = weather(city);
    if (w.is_null()) return "Could not get weather for " + std::string(city) + ".";
    // These fields need no checks: lookup_weather either sets each of them or throws, and null was
    // handled above.
    return core::str_or(w, "city") + ": " + figure(w["temp"]) + "°C, " + core::str_or(w, "sky") +
           ", humidity " + figure(w["hum"]) + "%, wind " + figure(w["wind"]) + " km/h. Today " +
           figure(w["lo"]) + "\u2013" + figure(w["hi"]) + "°C, rain chance " + figure(w["rain"]) +
           "%." + tomorrow_text(w);
}

std::string sky_words(int code) {
    for (const Sky& s : SKY)
        if (s.code == code) return std::string(s.words);
    return "unknown";
}

// Empties the cache only; a clock set by set_web_clock stays.
void init_web() {
    std::lock_guard lock(cache_mutex);
    cache.clear();
}

// Null restores core::now. Entries already stored keep the old clock's stamps, so their ages mean
// nothing under a new one until init_web clears them. The function runs while the cache mutex is
// held, so it must not call back into news or weather.
void set_web_clock(double (*now)()) {
    clock_fn.store(now);
}

}  // namespace tools
