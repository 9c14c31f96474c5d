// HTTP/1.1 as the HUD speaks it: the head of a request read off the wire, and an answer written
// back (one request per connection, so every answer closes it).
#pragma once

#include <cstddef>
#include <optional>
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
    std::string path;     // percent-decoded, without the query
    Fields query;         // decoded pairs in order ("+" is a blank)
    Fields headers;       // names as sent, values trimmed
    bool http10 = false;  // an HTTP/1.0 client, which knows no interim answer

    // The first value of a header, by name in any case; empty when absent.
    std::string_view header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // The first value of a query key; nullptr when absent.
    const std::string* query_value(std::string_view key) const;
    // The declared body length: every Content-Length field (or list member) the same run of
    // digits. nullopt when absent or not so.
    std::optional<long long> content_length() const;
};

struct ParsedHead {
    enum class Result { complete, incomplete, malformed, too_large };
    Result result = Result::incomplete;
    Head head;
    size_t size = 0;    // bytes of the head with its blank line; the body follows
    std::string error;  // what is wrong with a malformed head, fit for the client
};

// Reads the request line and header fields at the front of bytes, by RFC 9112 and no looser:
// every line end (CRLF or a bare LF) and every blank line that ends a head is seen; a bare CR,
// a control character in a field value, an invalid or disagreeing Content-Length, a missing or
// repeated Host, a folded line or a blank before a colon make the head malformed, since two
// readers could take such a head two ways. An absolute-form target is taken, its host standing
// for the Host field.
ParsedHead parse_head(std::string_view bytes);

// True when tail (new bytes, with the two before them) holds the blank line that ends a head.
bool ends_head(std::string_view tail);

struct Answer {
    int status = 200;
    std::string content_type;
    Fields headers;  // beyond the ones every answer carries
    std::string body;
};

// Status line, the fields every answer carries (Server, Date, Cache-Control, Connection: close,
// Content-Type, Content-Length), the answer's own fields, the body.
std::string render(const Answer& answer);

}  // namespace server
