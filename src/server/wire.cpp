#include "server/wire.h"

#include <algorithm>

#include "core/encoding.h"

namespace server {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool token_char(unsigned char c) {
    return c > 32 && c < 127 &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
               std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return token_char(static_cast<unsigned char>(c));
    });
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string decode_query_part(std::string_view part) {
    std::string text(part);
    std::replace(text.begin(), text.end(), '+', ' ');
    return core::percent_decode(text);
}

Fields parse_query(std::string_view query) {
    Fields out;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        out.emplace_back(
            decode_query_part(pair.substr(0, eq)),
            eq == std::string_view::npos ? std::string() : decode_query_part(pair.substr(eq + 1)));
    }
    return out;
}

const char* reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

}  // namespace

std::string_view Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return {};
}

bool Head::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& field) { return same_name(field.first, name); });
}

const std::string* Head::query_value(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return &v;
    return nullptr;
}

ParsedHead parse_head(std::string_view bytes) {
    ParsedHead out;
    // Lines end in CRLF; a bare LF is taken too, as most servers do.
    size_t end = bytes.find("\r\n\r\n");
    size_t blank = 4;
    if (const size_t lf = bytes.find("\n\n"); lf != std::string_view::npos && lf < end) {
        end = lf;
        blank = 2;
    }
    if (end == std::string_view::npos) {
        if (bytes.size() > MAX_HEAD) out.result = ParsedHead::Result::too_large;
        return out;
    }
    if (end + blank > MAX_HEAD) {
        out.result = ParsedHead::Result::too_large;
        return out;
    }
    out.size = end + blank;
    out.result = ParsedHead::Result::malformed;

    std::vector<std::string_view> lines;
    for (std::string_view rest = bytes.substr(0, end); !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    if (lines.empty() || lines.size() - 1 > MAX_HEADER_FIELDS) {
        if (!lines.empty()) out.result = ParsedHead::Result::too_large;
        return out;
    }

    // METHOD SP origin-form SP HTTP/1.x
    const std::string_view request = lines.front();
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return out;
    const std::string_view method = request.substr(0, sp1);
    const std::string_view target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request.substr(sp2 + 1);
    if (!is_token(method) || target.empty() || target.front() != '/' ||
        target.find_first_of(" \t") != std::string_view::npos ||
        (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return out;

    Head& head = out.head;
    head.method = method;
    const size_t q = target.find('?');
    head.path = core::percent_decode(target.substr(0, q));
    if (q != std::string_view::npos) head.query = parse_query(target.substr(q + 1));

    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        // Folded lines and names with blanks are refused: they are how requests get smuggled.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return out;
        head.headers.emplace_back(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
    }
    out.result = ParsedHead::Result::complete;
    return out;
}

std::string render(const Answer& answer) {
    std::string out;
    out.reserve(256 + answer.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(answer.status);
    out += ' ';
    out += reason(answer.status);
    out += "\r\nServer: Tamvo/1.0\r\nCache-Control: no-store\r\nConnection: close\r\n";
    out += "Content-Type: ";
    out += answer.content_type.empty() ? "application/json; charset=utf-8" : answer.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(answer.body.size());
    out += "\r\n";
    for (const auto& [name, value] : answer.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    out += answer.body;
    return out;
}

}  // namespace server
