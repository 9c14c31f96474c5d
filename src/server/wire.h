// HTTP/1.1 as the HUD speaks it: the head of a request read off the wire, and an answer written
// back (one request per connection, so every answer closes it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Heads above this are refused (431): no browser or tunnel sends more.
inline constexpr size_t MAX_HEAD = 16 * 1024;
inline constexpr size_t MAX_HEADER_FIELDS = 100;

struct Head {
    std::string method;
    std::string path;  // percent-decoded, without the query
    Fields query;      // decoded pairs in order ("+" is a blank)
    Fields headers;    // names as sent, values trimmed

    // The first value of a header, by name in any case; empty when absent.
    std::string_view header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // The first value of a query key; nullptr when absent.
    const std::string* query_value(std::string_view key) const;
};

struct ParsedHead {
    enum class Result { complete, incomplete, malformed, too_large };
    Result result = Result::incomplete;
    Head head;
    size_t size = 0;  // bytes of the head with its blank line; the body follows
};

// Reads the request line and header fields at the front of bytes.
ParsedHead parse_head(std::string_view bytes);

struct Answer {
    int status = 200;
    std::string content_type;
    Fields headers;  // beyond the ones every answer carries
    std::string body;
};

// Status line, the fields every answer carries (Server, Cache-Control, Connection: close,
// Content-Type, Content-Length), the answer's own fields, the body.
std::string render(const Answer& answer);

}  // namespace server
