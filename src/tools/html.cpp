#include "tools/html.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace tools {
namespace {

// Elements whose content no reader sees as the page's text: code, styling, pictures and the
// site's own menus, headers and footers.
constexpr std::array<std::string_view, 7> HIDDEN = {"script", "style",  "noscript", "svg",
                                                    "header", "footer", "nav"};

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

// word (lower case) at text[at], in any case.
bool word_at(std::string_view text, size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i]) return false;
    return true;
}

// The offset of "</word>" in any case at or after from; npos when there is none.
size_t find_closing(std::string_view text, size_t from, std::string_view word) {
    for (size_t at = text.find("</", from); at != std::string_view::npos;
         at = text.find("</", at + 1)) {
        if (word_at(text, at + 2, word) && at + 2 + word.size() < text.size() &&
            text[at + 2 + word.size()] == '>')
            return at;
    }
    return std::string_view::npos;
}

std::string drop_hidden(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    // A word with no closing tag after some point has none after any later opening either, so
    // each word is searched to the end at most once and the scan stays linear.
    std::array<bool, HIDDEN.size()> unclosed{};
    size_t done = 0;
    for (size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        for (size_t w = 0; w < HIDDEN.size(); ++w) {
            const std::string_view word = HIDDEN[w];
            if (unclosed[w] || !word_at(html, at + 1, word)) continue;
            const size_t close = find_closing(html, at + 1 + word.size(), word);
            if (close == std::string_view::npos) {
                unclosed[w] = true;
                break;
            }
            out.append(html.substr(done, at - done));
            out += ' ';
            done = close + word.size() + 3;
            at = done - 1;
            break;
        }
    }
    out.append(html.substr(done));
    return out;
}

// Runs of Unicode white space as one blank, without the blanks at either end. The text is
// valid UTF-8.
std::string collapse_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t word = std::string_view::npos;  // where the current run of other characters began
    const auto end_word = [&](size_t at) {
        if (word == std::string_view::npos) return;
        if (!out.empty()) out += ' ';
        out.append(text.substr(word, at - word));
        word = std::string_view::npos;
    };
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        char32_t cp = 0;
        const size_t n = core::utf8_at(text, i, &cp);
        i += n == 0 ? 1 : n;
        if (n != 0 && core::is_space(cp)) {
            end_word(start);
        } else if (word == std::string_view::npos) {
            word = start;
        }
    }
    end_word(text.size());
    return out;
}

}  // namespace

std::string strip_tags(std::string_view html, std::string_view with) {
    std::string out;
    out.reserve(html.size());
    size_t done = 0;
    for (size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        if (at + 1 < html.size() && html[at + 1] == '>') continue;
        const size_t close = html.find('>', at + 1);
        // No later "<" has a ">" after it either.
        if (close == std::string_view::npos) break;
        out.append(html.substr(done, at - done));
        out.append(with);
        done = close + 1;
        at = close;
    }
    out.append(html.substr(done));
    return out;
}

std::string page_text(std::string_view html) {
    return collapse_space(decode_entities(strip_tags(drop_hidden(html), " ")));
}

}  // namespace tools
