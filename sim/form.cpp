// multipart/form-data as browsers and HTTP libraries write it: a preamble, parts opened by
// "--boundary" lines, each with headers, a blank line and its bytes, and a closing
// "--boundary--".
#include <map>

#include "core/text.h"
#include "sim/sim.h"

namespace sim {
namespace {

// A header value such as `form-data; name="file"; filename="a \"b\".webm"`: its leading token,
// lower-cased, and its parameters by lower-cased name.
struct HeaderValue {
    std::string token;
    std::map<std::string, std::string> params;
};

HeaderValue parse_header_value(std::string_view value) {
    HeaderValue out;
    const size_t semicolon = value.find(';');
    out.token = core::lower_ascii(core::trim_view(value.substr(0, semicolon)));
    size_t i = semicolon;
    while (i < value.size()) {
        ++i;  // past the ';'
        const size_t eq = value.find('=', i);
        if (eq == std::string_view::npos) break;
        const std::string name = core::lower_ascii(core::trim_view(value.substr(i, eq - i)));
        i = eq + 1;
        while (i < value.size() && value[i] == ' ') ++i;
        std::string param;
        if (i < value.size() && value[i] == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                param += value[i];
            }
            i = value.find(';', i);
        } else {
            const size_t end = value.find(';', i);
            param = core::trim_view(value.substr(i, end - i));
            i = end;
        }
        out.params.emplace(name, std::move(param));
    }
    return out;
}

// Part headers, up to the blank line that ends them; nullopt when a line is no header.
std::optional<Headers> parse_part_headers(std::string_view block) {
    Headers headers;
    for (const std::string& line : core::split(block, "\r\n")) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return std::nullopt;
        headers.emplace_back(line.substr(0, colon), core::trim(line.substr(colon + 1)));
    }
    return headers;
}

}  // namespace

std::optional<std::vector<FormPart>> form_parts(std::string_view content_type,
                                                std::string_view body) {
    const HeaderValue type = parse_header_value(content_type);
    const auto boundary = type.params.find("boundary");
    if (type.token != "multipart/form-data" || boundary == type.params.end() ||
        boundary->second.empty())
        return std::nullopt;
    const std::string delimiter = "\r\n--" + boundary->second;

    // Seen as if preceded by a line break, the first delimiter needs no special case.
    const std::string text = "\r\n" + std::string(body);
    size_t at = text.find(delimiter);
    std::vector<FormPart> parts;
    while (at != std::string::npos) {
        size_t pos = at + delimiter.size();
        if (text.compare(pos, 2, "--") == 0) return parts;  // the closing delimiter
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        if (text.compare(pos, 2, "\r\n") != 0) return std::nullopt;
        pos += 2;

        // A part without headers would have no name.
        if (text.compare(pos, 2, "\r\n") == 0) return std::nullopt;
        const size_t blank = text.find("\r\n\r\n", pos);
        if (blank == std::string::npos) return std::nullopt;
        auto headers = parse_part_headers(std::string_view(text).substr(pos, blank - pos));
        if (!headers) return std::nullopt;
        const size_t data = blank + 4;
        at = text.find(delimiter, data);
        if (at == std::string::npos) return std::nullopt;

        FormPart part;
        part.headers = std::move(*headers);
        part.data = text.substr(data, at - data);
        for (const auto& [name, value] : part.headers) {
            const std::string lower = core::lower_ascii(name);
            if (lower == "content-type") {
                part.content_type = value;
            } else if (lower == "content-disposition") {
                HeaderValue disposition = parse_header_value(value);
                if (disposition.token != "form-data") return std::nullopt;
                part.name = disposition.params["name"];
                part.filename = disposition.params["filename"];
            }
        }
        if (part.name.empty()) return std::nullopt;
        parts.push_back(std::move(part));
    }
    return std::nullopt;
}

}  // namespace sim
