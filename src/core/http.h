// The one client for every outgoing HTTP(S) request. Safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// One part of a multipart/form-data body: a plain field, or a file when filename is set.
struct FormPart {
    std::string name;
    std::string data;
    std::string filename{};
    std::string content_type{};  // empty: text/plain for a field, guessed from filename for a file
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When not empty, a POST of these parts as multipart/form-data (the library writes the
    // boundary and the Content-Type header) instead of body.
    std::vector<FormPart> form;
    // Seconds for the whole exchange, and for the connection alone; 0 means no limit.
    double timeout = 30;
    double connect_timeout = 10;
    // Seconds without a single byte arriving after which the transfer is given up; 0: no such
    // limit. For long downloads, whose whole time cannot be bounded in advance.
    double stall_timeout = 0;
    bool follow_redirects = true;
    // A larger answer fails with TransportError(other) instead of filling memory or disk.
    // It counts the body after content decoding, so a compressed bomb is caught too.
    size_t max_body = size_t{64} << 20;
};

struct HttpResponse {
    int status = 0;
    // The headers of the final answer of a redirect chain, names lower-case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (any case), or "" when there is none.
    std::string header(std::string_view name) const;
};

// Any HTTP status is an answer. Throws TransportError: connect when no connection came about
// (the host cannot be found or reached, the connection is not made within connect_timeout, or
// no trusted secure connection can be set up; the text then names only the host and what
// failed), timeout when the answer does not come in time, other for anything else (a body over
// max_body, a broken connection, a bad URL). Only http and https URLs are accepted.
HttpResponse fetch(const HttpRequest& request);

// As fetch, but streams the body into dest (created or truncated) and leaves body empty. The
// body of any status is written; callers check status. On a throw dest may hold a partial
// body, so callers download to a temporary name and rename. A failed write throws
// std::filesystem::filesystem_error.
HttpResponse download(const HttpRequest& request, const std::filesystem::path& dest);

// As fetch, but hands the body to on_piece as it arrives (pieces of any size) instead of keeping
// it; by the first piece `head` holds the answer's status and headers. An exception from
// on_piece ends the transfer and passes on.
using PieceFn = std::function<void(const HttpResponse& head, std::string_view piece)>;
HttpResponse stream(const HttpRequest& request, const PieceFn& on_piece);

// The host name of an address, lower-cased: "https://me@Zarnvid.com:8443/x" gives
// "zarnvid.com", or "zarnvid.com:8443" with_port (an IPv6 host keeps its brackets). An address
// without a scheme is read as https; empty when the text is not an address.
std::string url_host(std::string_view url, bool with_port = false);

// The CA bundle file and folder trusted for TLS, set once at start. An empty value keeps the
// library's built-in default (on Debian the system roots).
void set_ca_bundle(std::string ca_file, std::string ca_path);

}  // namespace core
