#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/errors.h"
#include "core/scheduler.h"
#include "core/text.h"

namespace core {

namespace {

std::mutex ca_mutex;
std::string ca_file_setting;
std::string ca_path_setting;

// Where a body goes: into memory, or into a file for downloads.
struct Sink {
    size_t max_body;
    size_t received = 0;
    bool too_large = false;
    std::string* body = nullptr;
    std::ofstream* file = nullptr;
    const std::filesystem::path* dest = nullptr;
    bool write_failed = false;
    int write_errno = 0;
    const PieceFn* on_piece = nullptr;
    const HttpResponse* head = nullptr;
    std::exception_ptr piece_failed = nullptr;
};

[[noreturn]] void throw_write_error(const Sink& sink) {
    throw std::filesystem::filesystem_error(
        "cannot write the download file", *sink.dest,
        sink.write_errno ? std::error_code(sink.write_errno, std::generic_category())
                         : std::make_error_code(std::errc::io_error));
}

// The callbacks return fewer bytes than given to make libcurl abort the transfer; no exception
// may unwind through libcurl's C frames.
size_t on_body(char* data, size_t, size_t n, void* user) noexcept {
    auto& sink = *static_cast<Sink*>(user);
    if (n > sink.max_body - sink.received) {
        sink.too_large = true;
        return 0;
    }
    sink.received += n;
    if (sink.on_piece) {
        try {
            (*sink.on_piece)(*sink.head, std::string_view(data, n));
        } catch (...) {
            sink.piece_failed = std::current_exception();
            return 0;
        }
        return n;
    }
    if (sink.file) {
        errno = 0;
        if (!sink.file->write(data, static_cast<std::streamsize>(n))) {
            sink.write_failed = true;
            sink.write_errno = errno;
            return 0;
        }
        return n;
    }
    try {
        sink.body->append(data, n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

size_t on_header(char* data, size_t, size_t n, void* user) noexcept {
    auto& response = *static_cast<HttpResponse*>(user);
    auto& headers = response.headers;
    const std::string_view line(data, n);
    // A status line starts a new answer (a redirect hop or an interim 100): keep only the last.
    if (line.starts_with("HTTP/")) {
        headers.clear();
        // "HTTP/1.1 200 OK": a streamed body's reader needs the status before the body ends.
        const size_t space = line.find(' ');
        int status = 0;
        if (space != std::string_view::npos)
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        response.status = status;
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    try {
        headers.emplace_back(lower_ascii(trim_view(line.substr(0, colon))),
                             std::string(trim_view(line.substr(colon + 1))));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

// A background thread that is being stopped gives its transfer up; libcurl asks at least about
// once a second, so a stop never waits for a whole time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

using ParsedUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

ParsedUrl parse_url(const std::string& url, unsigned int flags) {
    ParsedUrl parsed(curl_url(), curl_url_cleanup);
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK)
        parsed.reset();
    return parsed;
}

// One part of a parsed URL; empty when it has none.
std::string url_part(const ParsedUrl& parsed, CURLUPart which) {
    char* part = nullptr;
    if (curl_url_get(parsed.get(), which, &part, 0) != CURLUE_OK) return {};
    std::string out = part;
    curl_free(part);
    return out;
}

// "host" or "host:port" of a URL for messages: the full URL may carry keys or tokens.
std::string host_of(const std::string& url) {
    const ParsedUrl parsed = parse_url(url, 0);
    if (!parsed) return "an invalid address";
    std::string out = url_part(parsed, CURLUPART_HOST);
    if (const std::string port = url_part(parsed, CURLUPART_PORT); !port.empty()) out += ":" + port;
    return out;
}

// libcurl reads 0 as "no limit", so a tiny positive limit must not round down to it.
long millis(double seconds) {
    if (seconds <= 0) return 0;
    return std::max(1L, std::lround(seconds * 1000));
}

[[noreturn]] void fail(CURLcode code, const char* detail, bool request_sent,
                       const HttpRequest& request, const Sink& sink) {
    const std::string host = host_of(request.url);
    if (sink.too_large)
        throw TransportError("the answer from " + host + " is larger than " +
                                 std::to_string(request.max_body) + " bytes",
                             TransportError::Kind::other);
    // A connection that never came about is told in the program's own words: the text reaches
    // the user inside "No internet or server not reachable (...)".
    std::string no_connection;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            no_connection = "cannot find " + host;
            break;
        case CURLE_COULDNT_CONNECT:
            no_connection = "cannot connect to " + host;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CIPHER:
            no_connection = "no secure connection to " + host;
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            no_connection = "the certificate of " + host + " is not trusted";
            break;
        case CURLE_OPERATION_TIMEDOUT:
            if (!request_sent) no_connection = "no connection to " + host + " in time";
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            throw TransportError("request to " + host + " given up: Tamvo is stopping",
                                 TransportError::Kind::other);
        default:
            break;
    }
    if (!no_connection.empty()) throw TransportError(no_connection, TransportError::Kind::connect);
    const std::string why = *detail ? detail : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT)
        throw TransportError("no answer from " + host + " in time: " + why,
                             TransportError::Kind::timeout);
    throw TransportError("request to " + host + " failed: " + why, TransportError::Kind::other);
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// The request's form as libcurl's MIME tree; it must outlive the transfer.
Mime build_form(CURL* h, const std::vector<FormPart>& parts) {
    Mime mime(curl_mime_init(h), curl_mime_free);
    if (!mime) throw std::bad_alloc();
    for (const FormPart& part : parts) {
        curl_mimepart* field = curl_mime_addpart(mime.get());
        if (!field || curl_mime_name(field, part.name.c_str()) != CURLE_OK ||
            curl_mime_data(field, part.data.data(), part.data.size()) != CURLE_OK ||
            (!part.filename.empty() &&
             curl_mime_filename(field, part.filename.c_str()) != CURLE_OK) ||
            (!part.content_type.empty() &&
             curl_mime_type(field, part.content_type.c_str()) != CURLE_OK))
            throw std::bad_alloc();
    }
    return mime;
}

HttpResponse perform(const HttpRequest& request, Sink& sink) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    Easy easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) throw TransportError("cannot start the HTTP client", TransportError::Kind::other);
    CURL* h = easy.get();
    HttpResponse response;
    char detail[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    // Many threads call this; libcurl must not use signals for its time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // URLs often come from web pages: never let one (or a redirect) reach file:// and the like.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(request.timeout));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(request.connect_timeout));
    if (request.stall_timeout > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, std::lround(request.stall_timeout)));
    }
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Tamvo");
    {
        std::lock_guard lock(ca_mutex);
        // libcurl copies option strings, so the settings may change after this block.
        if (!ca_file_setting.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_setting.c_str());
        if (!ca_path_setting.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_path_setting.c_str());
    }
#ifdef _WIN32
    // A Windows PC keeps its trusted roots in its certificate store, not in a file.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif

    Mime form(nullptr, curl_mime_free);
    if (!request.form.empty()) {
        form = build_form(h, request.form);
        curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        const bool posting = request.method == "POST" || !request.body.empty();
        if (posting) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
        if (request.method != (posting ? "POST" : "GET"))
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    HeaderList header_list(nullptr, curl_slist_free_all);
    const auto add_header = [&header_list](const std::string& line) {
        curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
        if (!head) throw std::bad_alloc();
        if (!header_list) header_list.reset(head);  // the head only changes on the first append
    };
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        has_expect = has_expect || lower_ascii(name) == "expect";
        // "Name:" alone would make libcurl drop the header; "Name;" sends it empty.
        add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // A server that ignores "Expect: 100-continue" would cost every large POST a second.
    if (!has_expect) add_header("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
    sink.head = &response;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    const std::stop_token stop = this_thread_stop();
    if (stop.stop_possible()) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
    }

    const CURLcode code = curl_easy_perform(h);
    if (sink.piece_failed) std::rethrow_exception(sink.piece_failed);
    if (sink.write_failed) throw_write_error(sink);
    if (code != CURLE_OK) {
        // Zero until the request went out on a connection that was fully set up (TLS
        // included), so a time-out before that is a connection that never came about.
        curl_off_t sent_after = 0;
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent_after);
        fail(code, detail, sent_after > 0, request, sink);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    const std::string wanted = lower_ascii(name);
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return {};
}

HttpResponse fetch(const HttpRequest& request) {
    std::string body;
    Sink sink{.max_body = request.max_body, .body = &body};
    HttpResponse response = perform(request, sink);
    response.body = std::move(body);
    return response;
}

HttpResponse download(const HttpRequest& request, const std::filesystem::path& dest) {
    std::ofstream file(dest, std::ios::binary | std::ios::trunc);
    if (!file)
        throw std::filesystem::filesystem_error("cannot create the download file", dest,
                                                std::error_code(errno, std::generic_category()));
    Sink sink{.max_body = request.max_body, .file = &file, .dest = &dest};
    HttpResponse response = perform(request, sink);
    errno = 0;
    if (!file.flush()) {
        sink.write_errno = errno;
        throw_write_error(sink);
    }
    return response;
}

HttpResponse stream(const HttpRequest& request, const PieceFn& on_piece) {
    Sink sink{.max_body = request.max_body, .on_piece = &on_piece};
    return perform(request, sink);
}

std::string url_host(std::string_view url, bool with_port) {
    const ParsedUrl parsed =
        parse_url(std::string(trim_view(url)), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (!parsed) return {};
    std::string host = lower_ascii(url_part(parsed, CURLUPART_HOST));
    if (const std::string port = url_part(parsed, CURLUPART_PORT); with_port && !port.empty())
        host += ":" + port;
    return host;
}

void set_ca_bundle(std::string ca_file, std::string ca_path) {
    std::lock_guard lock(ca_mutex);
    ca_file_setting = std::move(ca_file);
    ca_path_setting = std::move(ca_path);
}

}  // namespace core
