// Fuzzes the reading of what the web lookups fetch: each input is one body, read as the RSS
// search's feed, the HTML search's page, a news feed, and a page for its text and without its
// tags. The body is first made what web_get hands on (invalid UTF-8 dropped); every answer must
// hold what its callers rely on. page_text also gets the raw bytes: memory safety only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "tools/html.h"
#include "tools/web.h"

namespace {

constexpr size_t RESULTS = 6;
constexpr size_t HEADLINES = 8;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz_web_pages: %s: [%.*s]\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

void check_results(const std::vector<std::string>& lines) {
    if (lines.size() > RESULTS) fail("too many results", "");
    for (const std::string& line : lines) {
        if (!line.starts_with("- ")) fail("a result line without its dash", line);
        if (!core::valid_utf8(line)) fail("a result line is not UTF-8", line);
    }
}

// White space comes out as single blanks between words.
void check_page_text(const std::string& text) {
    if (!core::valid_utf8(text)) fail("page text is not UTF-8", text);
    const std::u32string cps = core::code_points(text);
    for (size_t i = 0; i < cps.size(); ++i) {
        if (!core::is_space(cps[i])) continue;
        if (cps[i] != U' ' || i == 0 || i + 1 == cps.size() || core::is_space(cps[i + 1]))
            fail("white space left uncollapsed", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // In a buffer of exactly its size, so that a read one byte past the end is caught.
    const std::string valid = core::drop_invalid(raw);
    const std::vector<char> buffer(valid.begin(), valid.end());
    const std::string_view body(buffer.data(), buffer.size());

    check_results(tools::rss_search_results(body, RESULTS));
    check_results(tools::html_search_results(body, RESULTS));

    const core::Json news = tools::headlines(body, HEADLINES);
    if (!news.is_array() || news.size() > HEADLINES) fail("not a short list of headlines", "");
    for (const core::Json& item : news) {
        const auto title = core::get_str(item, "title");
        const auto link = core::get_str(item, "link");
        if (!title || !link) fail("a headline without its title or link", core::dump(item));
        // Written out as JSON, invalid bytes would be lost without a word.
        if (!core::valid_utf8(*title) || !core::valid_utf8(*link))
            fail("a headline is not UTF-8", *title);
    }

    // What is left of "<" is text: "<>", or one that no ">" follows.
    const std::string bare = tools::strip_tags(body);
    for (size_t at = bare.find('<'); at != std::string::npos; at = bare.find('<', at + 1)) {
        const size_t close = bare.find('>', at + 1);
        if (close != std::string::npos && close != at + 1) fail("a tag left in", bare);
    }

    check_page_text(tools::page_text(body));
    tools::page_text(raw);
    return 0;
}
