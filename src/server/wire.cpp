/*
 * Turns the raw bytes of an HTTP/1.x request head into a Head, and an Answer into the bytes of a
 * response. parse_head works in a fixed order: it finds the blank line, cuts the lines, judges the
 * request line, splits path and query, collects the fields, then checks Host and the body's
 * framing. The first breach ends it with a one-line reason. The Head lookups then search the
 * collected lists in the order the fields arrived. No state is kept between calls, so a head that
 * was incomplete is parsed again from its first byte.
 */
#include "server/wire.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

#include "core/clock.h"
#include "core/encoding.h"

namespace server {
namespace {

// ASCII only and independent of the locale, unlike std::tolower, which also may not be given a
// negative char.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool token_char(unsigned char c) {
    return c > 32 && c < 127 &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
               std::string_view::npos;
}

// The test for empty is needed: all_of is true of an empty range, so a line such as ":value" would
// pass as having a name.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return token_char(static_cast<unsigned char>(c));
    });
}

// Only space and tab go; any other control character stays in the value for field_char to find.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The plus signs go first: "a+b%2Bc" becomes "a b+c", while decoding first would turn the encoded
// plus into a blank too.
std::string decode_query_part(std::string_view part) {
    std::string text(part);
    std::replace(text.begin(), text.end(), '+', ' ');
    return core::percent_decode(text);
}

// Splits before decoding, so an encoded "&" or "=" stays inside its part. "a=1&&b" gives a with
// "1" and b with an empty value; repeated names are all kept, in order.
Fields parse_query(std::string_view query) {
    Fields out;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first "=" splits, so "t=a=b" gives t the value "a=b".
        const size_t eq = pair.find('=');
        out.emplace_back(
            decode_query_part(pair.substr(0, eq)),
            eq == std::string_view::npos ? std::string() : decode_query_part(pair.substr(eq + 1)));
    }
    return out;
}

bool visible(char c) {
    return c > ' ' && c != '\x7f';
}

// A field value's characters: anything but the controls (tab aside) and DEL.
bool field_char(char c) {
    // The cast keeps bytes from 128 up allowed where char is signed; without it they would be
    // negative and fall below the blank.
    return c == '\t' || (static_cast<unsigned char>(c) >= ' ' && c != '\x7f');
}

// Bytes up to and with the blank line that ends the head; npos while it has not come.
size_t head_size(std::string_view bytes) {
    // Each LF may be the end of the last line, with LF or CR LF after it as the blank one. In "GET
    // / HTTP/1.1\r\n\r\n" the first LF is at 15, so the size is 15 + 3 = 18.
    for (size_t nl = bytes.find('\n'); nl != std::string_view::npos;
         nl = bytes.find('\n', nl + 1)) {
        // The bounds tests also cover an ending cut between two reads: it counts as not there yet.
        if (nl + 1 < bytes.size() && bytes[nl + 1] == '\n') return nl + 2;
        if (nl + 2 < bytes.size() && bytes[nl + 1] == '\r' && bytes[nl + 2] == '\n') return nl + 3;
    }
    return std::string_view::npos;
}

enum class Length { absent, valid, invalid };

// Every Content-Length field, and every member of a list in one, must be the same digits.
Length read_length(const Fields& headers, long long& value) {
    // On invalid, value may already hold an earlier member's number, so callers must go by the
    // result alone.
    Length found = Length::absent;
    for (const auto& [name, field] : headers) {
        if (!same_name(name, "Content-Length")) continue;
        // The loop has no condition so that an empty field or a trailing comma still yields an
        // empty member and is refused. "5, 5" reads as 5; "5, 6" and "5," are invalid.
        for (std::string_view rest = field;;) {
            const size_t comma = rest.find(',');
            const std::string_view member = trim_blanks(rest.substr(0, comma));
            // Eighteen digits are beyond any body and still fit the number.
            if (member.empty() || member.size() > 18 ||
                !std::all_of(member.begin(), member.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
                return Length::invalid;
            // With at most 18 digits from_chars cannot overflow, so its result needs no check.
            // Members are compared as numbers: "5" and "05" agree.
            long long n = 0;
            std::from_chars(member.data(), member.data() + member.size(), n);
            if (found == Length::valid && n != value) return Length::invalid;
            value = n;
            found = Length::valid;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return found;
}

// A status without a case here still goes out with its right number, but with the text "Unknown".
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
        case 405:
            return "Method Not Allowed";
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

// The IMF-fixdate of RFC 9110, in English whatever the locale.
std::string http_date(std::time_t t) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm tm = core::utc_tm(t);
    char text[40];
    // tm_year counts from 1900 and tm_mon from 0. A four-digit year makes 29 characters and the
    // final zero, within the 40 of text.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday % 7],
                  tm.tm_mday, MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

}  // namespace

// The first field of that name wins. The view points into this Head, so it must not outlive it; a
// missing field and an empty one look alike here, and has_header tells them apart.
std::string_view Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return {};
}

bool Head::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& field) { return same_name(field.first, name); });
}

// Names must match in case, unlike header names. "?a" yields a pointer to an empty string, a
// missing key nullptr.
const std::string* Head::query_value(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return &v;
    return nullptr;
}

// Empty for an absent length and for an invalid one; after a complete parse_head only the absent
// case is left, as that refuses the other.
std::optional<long long> Head::content_length() const {
    long long n = 0;
    if (read_length(headers, n) != Length::valid) return std::nullopt;
    return n;
}

// Looks for the same endings as head_size. The longest is three bytes, so a tail must include the
// two bytes before the newly arrived ones, or an ending split between reads is missed.
bool ends_head(std::string_view tail) {
    return tail.find("\n\n") != std::string_view::npos ||
           tail.find("\n\r\n") != std::string_view::npos;
}

ParsedHead parse_head(std::string_view bytes) {
    ParsedHead out;
    const size_t size = head_size(bytes);
    if (size == std::string_view::npos) {
        // An unfinished head already over the limit cannot end within it, so there is no point in
        // waiting for more.
        if (bytes.size() > MAX_HEAD) out.result = ParsedHead::Result::too_large;
        return out;
    }
    // Only the head counts here: body bytes that came along in the same read do not make it too
    // large.
    if (size > MAX_HEAD) {
        out.result = ParsedHead::Result::too_large;
        return out;
    }
    out.size = size;
    // Set ahead of the checks, so every refuse below returns malformed; only the last step changes
    // it to complete.
    out.result = ParsedHead::Result::malformed;
    const auto refuse = [&out](std::string_view why) {
        out.error = why;
        return out;
    };

    // Every line up to the blank one, its CR (when it has one) taken off.
    std::vector<std::string_view> lines;
    // The head ends in LF, so find succeeds on every round and nl + 1 never passes the end of
    // rest.
    for (std::string_view rest = bytes.substr(0, size); !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Only the closing blank line is dropped. One ahead of the request line is kept as the
        // first line and fails the request line's checks.
        if (line.empty() && rest.empty()) break;
        if (line.find('\r') != std::string_view::npos)
            return refuse("A line of the request holds a bare CR.");
        lines.push_back(line);
    }
    if (lines.empty()) return refuse("This is not an HTTP request.");
    // The request line is not a field, hence the minus one.
    if (lines.size() - 1 > MAX_HEADER_FIELDS) {
        out.result = ParsedHead::Result::too_large;
        return out;
    }

    // METHOD SP request-target SP HTTP/1.x
    const std::string_view request = lines.front();
    // First and last blank: in "GET /a b HTTP/1.1" the target becomes "/a b", which the visible
    // test then refuses. With a single blank both positions are equal.
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return refuse("This is not an HTTP request.");
    const std::string_view method = request.substr(0, sp1);
    std::string_view target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request.substr(sp2 + 1);
    if (!is_token(method) || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return refuse("This is not an HTTP/1.1 request.");
    if (target.empty() || !std::all_of(target.begin(), target.end(), visible))
        return refuse("The request target is not valid.");
    // The absolute form names the host in the target; its path is then the origin form.
    std::optional<std::string_view> authority;
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.size() < scheme.size() || !same_name(target.substr(0, scheme.size()), scheme))
            continue;
        target.remove_prefix(scheme.size());
        const size_t end = target.find_first_of("/?#");
        authority = target.substr(0, end);
        target = end == std::string_view::npos ? std::string_view() : target.substr(end);
        if (authority->empty() || authority->find('@') != std::string_view::npos)
            return refuse("The request target's host is not valid.");
        break;
    }
    // After the host of an absolute form the path may be empty ("/").
    if (authority ? !target.empty() && target.front() != '/' && target.front() != '?'
                  : target.front() != '/')
        return refuse("The request target is not valid.");

    Head& head = out.head;
    head.method = method;
    head.http10 = version == "HTTP/1.0";
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    // Decoded only after the split at "?": "/a%3Fb?c" has the path "/a?b" and the query "c".
    head.path = path.empty() ? std::string("/") : core::percent_decode(path);
    if (q != std::string_view::npos) head.query = parse_query(target.substr(q + 1));

    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The first colon ends the name, so "Host: a:80" keeps its port in the value.
        const size_t colon = line.find(':');
        // Folded lines and names with blanks are refused: they are how requests get smuggled.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return refuse("A header field of the request is not valid.");
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (!std::all_of(value.begin(), value.end(), field_char))
            return refuse("A header field holds a control character.");
        head.headers.emplace_back(line.substr(0, colon), value);
    }

    // The Host allow-list judges the one Host: with two, another reader could judge the other.
    const auto hosts = std::count_if(head.headers.begin(), head.headers.end(),
                                     [](const auto& f) { return same_name(f.first, "Host"); });
    if (hosts > 1) return refuse("The request has more than one Host.");
    if (hosts == 0 && !head.http10) return refuse("The request has no Host.");
    // The target's host replaces the Host field, so header("Host") gives the host the request line
    // names. This follows the count, so an HTTP/1.1 request needs its own Host field even in the
    // absolute form.
    if (authority) {
        std::erase_if(head.headers, [](const auto& f) { return same_name(f.first, "Host"); });
        head.headers.emplace_back("Host", *authority);
    }
    // Only the validity matters here; content_length reads the number again when asked.
    long long length = 0;
    if (read_length(head.headers, length) == Length::invalid)
        return refuse("The request's Content-Length is not valid.");
    // An HTTP/1.0 peer cannot frame a body in chunks: whatever it meant, the framing is broken.
    if (head.http10 && head.has_header("Transfer-Encoding"))
        return refuse("An HTTP/1.0 request cannot have a Transfer-Encoding.");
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
    out += "\r\nServer: Tamvo/1.0\r\nDate: ";
    out += http_date(std::time(nullptr));
    out += "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    out += "Content-Type: ";
    out += answer.content_type.empty() ? "application/json; charset=utf-8" : answer.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(answer.body.size());
    out += "\r\n";
    // These are added to the fields above, not put in their place, and written as they are: a name
    // or value must hold no CR or LF, and should not repeat a field already sent.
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
