// Texts for the Bot API's HTML parse mode. The model writes Markdown; Telegram accepts only a few
// tags and rejects a whole message over one stray "<" or "&", so everything that is not one of
// those tags is escaped, and a long text is cut between characters with its open tags closed.
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "telegram/telegram.h"

namespace telegram {
namespace {

// Markup and visible text, kept apart so that a cut can only fall on visible text.
struct Piece {
    enum Kind { open, close, text } kind;
    std::string value;  // the tag for open and close, the unescaped words for text
};
using Pieces = std::vector<Piece>;

bool word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

void add_text(Pieces& out, std::string_view s) {
    if (s.empty()) return;
    if (!out.empty() && out.back().kind == Piece::text)
        out.back().value += s;
    else
        out.push_back({Piece::text, std::string(s)});
}

// Text for HTML; an attribute's value also has its quotes escaped.
std::string escaped(std::string_view s, bool attribute = false) {
    std::string out;
    for (const char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"' && attribute)
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// Where the closing `mark` of an emphasis opened just before `from` is, or npos: not right after
// the opening, not after a blank, and for "_" not inside a word (snake_case stays as it is). A
// single "*" skips over doubled ones, which belong to bold inside.
size_t closing(std::string_view s, size_t from, std::string_view mark) {
    for (size_t at = from + 1; at < s.size(); ++at) {
        if (s.compare(at, mark.size(), mark) != 0) continue;
        if (mark.size() == 1 && at + 1 < s.size() && s[at + 1] == mark[0]) {
            ++at;
            continue;
        }
        if (blank(s[at - 1])) continue;
        const size_t after = at + mark.size();
        if (mark[0] == '_' && after < s.size() && word_char(s[after])) continue;
        return at;
    }
    return std::string_view::npos;
}

void inline_pieces(Pieces& out, std::string_view s);

void wrapped(Pieces& out, std::string_view tag, std::string_view inner) {
    out.push_back({Piece::open, "<" + std::string(tag) + ">"});
    inline_pieces(out, inner);
    out.push_back({Piece::close, "</" + std::string(tag) + ">"});
}

// [words](http://...) as a link; false when the text there is no such link.
bool link(Pieces& out, std::string_view s, size_t& i) {
    const size_t mid = s.find("](", i + 1);
    if (mid == std::string_view::npos || s.substr(i + 1, mid - i - 1).find('[') != s.npos)
        return false;
    const size_t end = s.find(')', mid + 2);
    if (end == std::string_view::npos) return false;
    const std::string_view url = s.substr(mid + 2, end - mid - 2);
    const std::string_view words = s.substr(i + 1, mid - i - 1);
    if (words.empty() || url.find_first_of(" \t") != url.npos ||
        !(url.starts_with("https://") || url.starts_with("http://")))
        return false;
    out.push_back({Piece::open, "<a href=\"" + escaped(url, true) + "\">"});
    inline_pieces(out, words);
    out.push_back({Piece::close, "</a>"});
    i = end + 1;
    return true;
}

void inline_pieces(Pieces& out, std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size() &&
            std::string_view("\\`*_[]()~#-").find(s[i + 1]) != std::string_view::npos) {
            add_text(out, s.substr(i + 1, 1));
            i += 2;
            continue;
        }
        if (c == '`') {
            const size_t end = s.find('`', i + 1);
            if (end != std::string_view::npos && end > i + 1) {
                out.push_back({Piece::open, "<code>"});
                add_text(out, s.substr(i + 1, end - i - 1));
                out.push_back({Piece::close, "</code>"});
                i = end + 1;
                continue;
            }
        }
        if (c == '[' && link(out, s, i)) continue;
        struct Mark {
            std::string_view mark, tag;
        };
        bool done = false;
        for (const Mark m :
             {Mark{"**", "b"}, Mark{"__", "b"}, Mark{"~~", "s"}, Mark{"*", "i"}, Mark{"_", "i"}}) {
            if (s.compare(i, m.mark.size(), m.mark) != 0) continue;
            const size_t inner = i + m.mark.size();
            if (inner >= s.size() || blank(s[inner])) break;
            if (m.mark[0] == '_' && i > 0 && word_char(s[i - 1])) break;
            // A single mark next to another like it is the rest of a pair that did not close.
            if (m.mark.size() == 1 && (s[inner] == m.mark[0] || (i > 0 && s[i - 1] == m.mark[0])))
                continue;
            const size_t end = closing(s, inner, m.mark);
            if (end == std::string_view::npos) continue;
            wrapped(out, m.tag, s.substr(inner, end - inner));
            i = end + m.mark.size();
            done = true;
            break;
        }
        if (done) continue;
        add_text(out, s.substr(i, 1));
        ++i;
    }
}

// One line outside a code block: headings in bold, list marks as bullets.
void line_pieces(Pieces& out, std::string_view line) {
    size_t indent = 0;
    while (indent < line.size() && blank(line[indent])) ++indent;
    const std::string_view rest = line.substr(indent);
    size_t hashes = 0;
    while (hashes < rest.size() && hashes < 6 && rest[hashes] == '#') ++hashes;
    if (hashes > 0 && hashes < rest.size() && blank(rest[hashes])) {
        add_text(out, line.substr(0, indent));
        wrapped(out, "b", core::trim_view(rest.substr(hashes)));
        return;
    }
    if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') &&
        blank(rest[1])) {
        add_text(out, line.substr(0, indent));
        add_text(out, "\u2022 ");
        inline_pieces(out, core::trim_view(rest.substr(2)));
        return;
    }
    inline_pieces(out, line);
}

Pieces markdown_pieces(std::string_view s) {
    Pieces out;
    bool first = true;  // no line written yet, so none to end
    const auto new_line = [&] {
        if (!first) add_text(out, "\n");
        first = false;
    };
    const auto code_block = [&](const std::string& code) {
        new_line();
        out.push_back({Piece::open, "<pre>"});
        add_text(out, code);
        out.push_back({Piece::close, "</pre>"});
    };
    std::optional<std::string> code;  // inside a fenced block: its lines so far
    for (const std::string& line : core::split(s, "\n")) {
        if (core::trim_view(line).starts_with("```")) {
            if (code) code_block(*code);
            code = code ? std::nullopt : std::optional<std::string>(std::string());
            continue;
        }
        if (code) {
            *code += (code->empty() ? "" : "\n") + line;
            continue;
        }
        new_line();
        line_pieces(out, line);
    }
    if (code) code_block(*code);  // a block the model never closed runs to the end
    return out;
}

// Telegram counts a message's length in UTF-16 units.
size_t units(char32_t cp) {
    return cp > 0xFFFF ? 2 : 1;
}

}  // namespace

std::string html(std::string_view text, Format format, size_t limit) {
    const std::string clean = core::drop_invalid(text);
    Pieces pieces;
    if (format == Format::markdown)
        pieces = markdown_pieces(clean);
    else
        add_text(pieces, clean);

    // A tag is written only once visible text follows it, so a cut or an empty pair ("****")
    // leaves no tag without words.
    std::string out;
    std::vector<std::pair<std::string, bool>> open;  // tag, written
    size_t used = 0;
    bool full = false;
    for (const Piece& p : pieces) {
        if (p.kind == Piece::open) {
            open.emplace_back(p.value, false);
        } else if (p.kind == Piece::close) {
            if (open.empty()) continue;
            if (open.back().second) out += p.value;
            open.pop_back();
        } else {
            std::string words;
            for (size_t i = 0; i < p.value.size();) {
                char32_t cp = 0;
                const size_t len = core::utf8_at(p.value, i, &cp);
                if (used + units(cp) > limit) {
                    full = true;
                    break;
                }
                used += units(cp);
                words.append(p.value, i, len);
                i += len;
            }
            if (!words.empty())
                for (auto& [tag, written] : open)
                    if (!written) {
                        out += tag;
                        written = true;
                    }
            out += escaped(words);
            if (full) break;
        }
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        if (it->second) out += "</" + it->first.substr(1, it->first.find_first_of(" >") - 1) + ">";
    return out;
}

}  // namespace telegram
