// Lookups on the public web without any account: web search, the text of a page, news
// headlines (India) and the weather. Every function answers short text or a record and never
// throws for a failure of the service; all are safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tools {

// One GET with the lookups' user agent and a time-out in seconds (time-scaled); the body as
// UTF-8 with invalid bytes dropped. An HTTP error status fails like a broken connection.
std::string web_get(const std::string& url, double timeout_s = 15);
// A value for a query or path: a blank is %20, a slash stays.
std::string query_value(std::string_view text);

// At most n results as "- {title} ({link}): {snippet}" lines, from the RSS search or else the
// HTML search; "Search failed: {error}" or "No results." otherwise.
std::string web_search(std::string_view query, size_t n = 6);
// The reading behind it: at most n result lines from the RSS search's feed, or from the HTML
// search's page, as web_get answers them.
std::vector<std::string> rss_search_results(std::string_view feed, size_t n);
std::vector<std::string> html_search_results(std::string_view page, size_t n);

// The page's visible text, at most max_chars characters; "Could not open {url}: {error}".
std::string fetch_page(std::string_view url, size_t max_chars = 7000);

// At most n headlines [{title, link}] on the topic (top news when empty); cached 10 minutes,
// failures too (as an empty list).
core::Json news(std::string_view topic = {}, size_t n = 8);

// The reading behind it: at most n headlines [{title, link}] from a news feed as web_get
// answers it.
core::Json headlines(std::string_view feed, size_t n);

// The headlines as "- {title}" lines, or "Could not load news right now.".
std::string news_text(std::string_view topic = {});

// {city, temp, hum, wind, sky, hi, lo, rain} now and today, or null when the lookup failed;
// cached 15 minutes per city in any case, failures too.
core::Json weather(std::string_view city = "Kanpur");

// The weather in one or two sentences, or "Could not get weather for {city}.".
std::string weather_text(std::string_view city = "Kanpur");

// The words for a WMO weather code; "unknown" for a code without any.
std::string sky_words(int code);

// Forgets every cached lookup (a fresh start, or a test's fresh world).
void init_web();

// The clock the cache ages by, in seconds; null restores the wall clock. Tests move it on
// instead of waiting out a cache lifetime.
void set_web_clock(double (*now)());

}  // namespace tools
