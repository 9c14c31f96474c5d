// The browser launcher, the DevTools HTTP interface and the tab link.
#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>

#include "browser/browser.h"
#include "browser/internal.h"
#include "browser/ws.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "platform/pc.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace browser {

namespace fs = std::filesystem;
using core::BrowserError;
using core::Json;
using core::TransportError;

namespace {

constexpr int DEFAULT_PORT = 9333;
constexpr double HTTP_TIMEOUT_S = 5;
constexpr double PROBE_TIMEOUT_S = 1.5;
constexpr double LINK_TIMEOUT_S = 30;
constexpr int START_PROBES = 60;
constexpr double PROBE_EVERY_S = 0.25;

struct Settings {
    int port = DEFAULT_PORT;
    fs::path profile;
};

std::mutex settings_mutex;
std::optional<Settings> loaded;

Settings read_settings() {
    Settings s;
    if (auto v = platform::env("DOVREL_CDP_PORT")) {
        const std::string text = core::trim(*v);
        int port = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536)
            s.port = port;
    }
    if (auto p = platform::env("DOVREL_CHROME_PROFILE"); p && !p->empty()) {
        s.profile = core::path_from_utf8(*p);
    } else {
        const auto data = platform::env("TAMVO_DATA");
        s.profile = (data && !data->empty() ? core::path_from_utf8(*data)
                                            : platform::program_dir() / "data") /
                    "chrome";
    }
    return s;
}

Settings settings() {
    std::lock_guard lock(settings_mutex);
    if (!loaded) loaded = read_settings();
    return *loaded;
}

// Held for the whole of ensure, so that two threads finding the browser down start it once.
std::recursive_mutex launch_lock;

// One request to the DevTools HTTP interface. A status other than 2xx fails like the socket
// would: something answers on the port, but not as the browser does. The time-out bounds one
// exchange on the loopback interface and is not scaled: a refused port fails at once anyway.
core::HttpResponse devtools_request(const std::string& method, const std::string& path,
                                    double timeout_s) {
    core::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(cdp_port()) + path;
    request.timeout = timeout_s;
    request.connect_timeout = request.timeout;
    request.follow_redirects = false;
    // Some servers wait for the body of a PUT that does not say it has none.
    if (method == "PUT") request.headers = {{"Content-Length", "0"}};
    core::HttpResponse response = core::fetch(request);
    if (response.status < 200 || response.status > 299)
        throw TransportError("DevTools answered HTTP " + std::to_string(response.status) + " to " +
                                 method + " " + path,
                             TransportError::Kind::other);
    return response;
}

// The request's JSON body; an empty body reads as null.
Json devtools_json(const std::string& method, const std::string& path) {
    const core::HttpResponse response = devtools_request(method, path, HTTP_TIMEOUT_S);
    if (core::trim_view(response.body).empty()) return nullptr;
    std::optional<Json> body = core::parse_json(response.body);
    if (!body)
        throw TransportError("DevTools sent no JSON for " + path, TransportError::Kind::other);
    return std::move(*body);
}

TabRecord record_of(const Json& target) {
    return {core::str_or(target, "id"), core::str_or(target, "type"), core::str_or(target, "url"),
            core::str_or(target, "webSocketDebuggerUrl")};
}

// The value of four hexadecimal digits at text[at], or -1.
long hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return -1;
    long v = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// DevTools writes every character beyond ASCII as a \u escape, and page text may hold half of a
// surrogate pair, which no JSON reader takes (the reply would be lost and the call would wait
// out its time-out): each half without its partner becomes U+FFFD.
std::string mend_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        const long v = text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
        if (v < 0xD800 || v > 0xDFFF) {  // every other escape (an escaped backslash too) stays
            const size_t n = v < 0 ? 2 : 6;
            out += text.substr(i, n);
            i += n;
            continue;
        }
        const bool paired = v <= 0xDBFF && text.substr(i + 6, 2) == "\\u" &&
                            hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF;
        out += paired ? text.substr(i, 12) : "\\ufffd";
        i += paired ? 12 : 6;
    }
    return out;
}

}  // namespace

void init() {
    {
        std::lock_guard lock(settings_mutex);
        loaded = read_settings();
    }
    forget_last();
}

int cdp_port() {
    return settings().port;
}

fs::path profile_dir() {
    return settings().profile;
}

std::optional<std::string> chrome_exe() {
    std::error_code ec;
    if (auto c = platform::env("DOVREL_CHROME");
        c && !c->empty() && fs::exists(core::path_from_utf8(*c), ec))
        return core::utf8_of_path(fs::absolute(core::path_from_utf8(*c), ec));
    // Only Windows keeps its browsers in fixed install folders; elsewhere the search path has
    // them.
    if (!platform::test_mode())
        if (auto installed = platform::installed_browser()) return core::utf8_of_path(*installed);
    for (const char* name : {"google-chrome", "chromium", "chromium-browser", "chrome"})
        if (auto found = platform::find_program(name)) return found;
    return std::nullopt;
}

bool alive() {
    try {
        devtools_request("GET", "/json/version", PROBE_TIMEOUT_S);
        return true;
    } catch (const TransportError&) {
        return false;
    }
}

bool ensure(const std::string& address) {
    std::lock_guard lock(launch_lock);
    if (alive()) return true;
    const std::optional<std::string> exe = chrome_exe();
    if (!exe) throw BrowserError("Chrome or Edge is not installed on this PC.");
    const Settings s = settings();
    // The profile holds his logged-in sessions: only he may read it. Where it cannot be made
    // here, Chrome makes it under the program's private file mode.
    try {
        platform::make_private_folder(s.profile);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[Tamvo] Could not make the browser profile private: %s\n",
                     core::printable(e.what()).c_str());
    }
    std::vector<std::string> argv = {*exe,
                                     "--remote-debugging-port=" + std::to_string(s.port),
                                     "--remote-allow-origins=http://127.0.0.1",
                                     "--user-data-dir=" + core::utf8_of_path(s.profile),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-features=Translate",
                                     "--start-maximized"};
    if (platform::env("DOVREL_HEADLESS").value_or("") == "1")
        argv.insert(argv.end(), {"--headless=new", "--no-sandbox", "--disable-gpu"});
    argv.push_back(address);
    // The browser is never tracked or stopped: it outlives the assistant.
    if (!platform::spawn_detached(argv, nullptr)) throw BrowserError("Tamvo Chrome did not start.");
    for (int i = 0; i < START_PROBES; ++i) {
        core::sleep_for(PROBE_EVERY_S);
        if (alive()) return true;
    }
    throw BrowserError("Tamvo Chrome did not start.");
}

std::vector<TabRecord> tabs() {
    const Json list = devtools_json("GET", "/json/list");
    if (!list.is_array())
        throw TransportError("DevTools sent no tab list", TransportError::Kind::other);
    std::vector<TabRecord> out;
    for (const Json& target : list)
        if (core::str_or(target, "type") == "page") out.push_back(record_of(target));
    return out;
}

TabRecord new_tab(const std::string& address) {
    const std::string path = "/json/new?" + core::percent_encode(address, ":/?&=%#+@,;~");
    const auto opened = [](const Json& target) {
        return target.is_object() && !core::str_or(target, "id").empty();
    };
    Json target;
    // Browsers before 2023 open tabs only on GET; newer ones only on PUT.
    try {
        target = devtools_json("PUT", path);
    } catch (const std::exception&) {
        target = nullptr;
    }
    if (!opened(target)) target = devtools_json("GET", path);
    if (!opened(target)) throw BrowserError("DevTools did not open a new tab.");
    return record_of(target);
}

void activate(const TabRecord& tab) {
    try {
        devtools_request("GET", "/json/activate/" + core::percent_encode(tab.id), HTTP_TIMEOUT_S);
    } catch (const std::exception&) {
        // Coming to the front is a courtesy; the operation goes on without it.
    }
}

// ---- the tab link ----

Tab::Tab(TabRecord record) : record_(std::move(record)), timeout_(core::scaled(LINK_TIMEOUT_S)) {
    // A target lists no WebSocket address while another client holds it in older browsers; its
    // address is always this one.
    const std::string address =
        !record_.ws_url.empty()
            ? record_.ws_url
            : "ws://127.0.0.1:" + std::to_string(cdp_port()) + "/devtools/page/" + record_.id;
    ws_ = std::make_unique<WS>(address, timeout_);
}

Tab::~Tab() = default;

bool Tab::connected() const {
    return ws_ && ws_->open();
}

Json Tab::call(std::string_view method, Json params) {
    const long long id = ++counter_;
    ws_->send(core::dump(Json{{"id", id}, {"method", method}, {"params", std::move(params)}}));
    const double deadline = core::now() + timeout_;
    // Events and late replies to other commands are dropped. The deadline is looked at between
    // messages; a silent peer ends in the socket's own read time-out.
    while (core::now() < deadline) {
        const std::string message = ws_->recv();
        std::optional<Json> reply = core::parse_json(message);
        if (!reply) reply = core::parse_json(mend_surrogates(message));
        if (!reply || core::get_int(*reply, "id") != id) continue;
        if (reply->contains("error")) {
            const Json& error = (*reply)["error"];
            throw BrowserError(
                std::string(method) + ": " +
                (error.is_object() ? core::str_or(error, "message") : core::dump(error)));
        }
        const Json& result = core::get_obj(*reply, "result");
        return result.is_object() ? result : Json::object();
    }
    throw BrowserError(std::string(method) + " timed out");
}

Json Tab::js(std::string_view expression) {
    const Json reply = call("Runtime.evaluate", {{"expression", expression},
                                                 {"returnByValue", true},
                                                 {"awaitPromise", true},
                                                 {"userGesture", true},
                                                 {"timeout", 15000}});
    if (reply.contains("exceptionDetails")) {
        const Json& details = reply["exceptionDetails"];
        std::string what = core::str_or(core::get_obj(details, "exception"), "description");
        if (what.empty()) what = core::str_or(details, "text");
        throw BrowserError("Page script error: " + core::cut(what, 200));
    }
    const Json& result = core::get_obj(reply, "result");
    return result.contains("value") ? result["value"] : Json(nullptr);
}

void Tab::key(std::string_view name, std::string_view code, int virtual_key, bool shift,
              std::optional<std::string> text) {
    Json event{{"type", "keyDown"},
               {"key", name},
               {"code", code.empty() ? name : code},
               {"windowsVirtualKeyCode", virtual_key},
               {"nativeVirtualKeyCode", virtual_key},
               {"modifiers", shift ? 8 : 0}};
    if (text) event["text"] = std::move(*text);
    call("Input.dispatchKeyEvent", event);
    event["type"] = "keyUp";
    event.erase("text");
    call("Input.dispatchKeyEvent", std::move(event));
}

void Tab::enter(bool shift) {
    key("Enter", "Enter", 13, shift, shift ? std::nullopt : std::optional<std::string>("\r"));
}

void Tab::click_xy(double x, double y) {
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"})
        call("Input.dispatchMouseEvent",
             {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
}

std::string Tab::shot(int quality) {
    const Json reply =
        call("Page.captureScreenshot",
             {{"format", "jpeg"}, {"quality", quality}, {"captureBeyondViewport", false}});
    return core::str_or(reply, "data");
}

}  // namespace browser
