#include "tunnel/tunnel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <vector>

#include "brain/config.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/hosts.h"
#include "core/http.h"
#include "core/regex.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "platform/process.h"

namespace tunnel {

TunnelStatus TUNNEL;

TunnelStatus::Record TunnelStatus::get() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void TunnelStatus::set(Record record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
}

core::Json TunnelStatus::json() const {
    const Record r = get();
    return core::Json{{"url", r.url}, {"status", r.status}};
}

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

constexpr std::string_view ASSET =
    "/cloudflare/cloudflared/releases/latest/download/cloudflared-windows-amd64.exe";
// The real asset is tens of megabytes; less is a cut download.
constexpr long long MIN_TOOL_BYTES = 5'000'000;
constexpr double DOWNLOAD_SECONDS = 300;
constexpr double RESTART_SECONDS = 10;

std::atomic<bool> fetch_allowed{WINDOWS};
// Guards the step from a status to installing or to a running loop, so two callers at once
// start one download and one loop.
std::mutex start_mutex;
bool loop_started = false;

void say(const std::string& line) {
    std::printf("[Tamvo] %s\n", line.c_str());
    std::fflush(stdout);
}

// Every regular-expression character of the domain escaped; a domain is letters, digits, dots
// and hyphens, but an overridden one is outside input all the same.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
        out += c;
    }
    return out;
}

// One turn of the loop: the tool runs until its output ends; then the address is gone.
void run_once(int port) {
    TUNNEL.set({"", "starting"});
    try {
        const auto tool = find_cloudflared();
        if (!tool) throw std::runtime_error("cloudflared is gone");
        const std::vector<std::string> argv = {tool->string(), "tunnel", "--no-autoupdate", "--url",
                                               "http://127.0.0.1:" + std::to_string(port)};
        platform::run_lines(argv, core::this_thread_stop(), [](std::string_view line) {
            const std::string url = tunnel_address(core::drop_invalid(line));
            if (url.empty()) return;
            TUNNEL.set({url, "on"});
            say("Phone link: " + url);
        });
    } catch (const std::exception& e) {
        say("tunnel error: " + core::printable(e.what()));
    }
    TUNNEL.set({"", "restarting"});
}

void fetch_tool(int port) {
    const fs::path part = brain::DATA / "cloudflared.exe.part";
    try {
        core::HttpRequest req;
        req.url = core::host("tunnel_release") + std::string(ASSET);
        req.headers = {{"User-Agent", "Tamvo"}};
        req.timeout = core::scaled(DOWNLOAD_SECONDS);
        req.connect_timeout = std::min(req.timeout, core::scaled(30));
        req.max_body = size_t{512} << 20;
        const core::HttpResponse res = core::download(req, part);
        if (res.status < 200 || res.status >= 300)
            throw std::runtime_error("the release host answered " + std::to_string(res.status));
        if (core::file_size(part) < MIN_TOOL_BYTES) throw std::runtime_error("download incomplete");
        fs::permissions(part, fs::perms::owner_exec, fs::perm_options::add);
        fs::rename(part, brain::DATA / "cloudflared.exe");
    } catch (const std::exception& e) {
        say("phone link setup failed: " + core::printable(e.what()));
        // The half file goes before the status says so: whoever sees "missing" finds no trace.
        std::error_code ignored;
        fs::remove(part, ignored);
        TUNNEL.set({"", "missing"});
        return;
    }
    start_tunnel(port);
}

}  // namespace

std::string tunnel_address(std::string_view line) {
    // Compiled per call: the domain may be overridden between worlds, and a line is rare.
    const core::Regex pattern("https://[a-z0-9-]+\\." + escaped(core::host("tunnel_domain")) +
                              "(?![a-z0-9-]|\\.[a-z0-9])");
    const auto match = pattern.find(line);
    return match ? match->group() : std::string();
}

std::optional<fs::path> find_cloudflared() {
    std::vector<fs::path> places;
    if (const auto on_path = platform::find_program("cloudflared")) places.emplace_back(*on_path);
    if (WINDOWS) {
        places.emplace_back("C:\\Program Files (x86)\\cloudflared\\cloudflared.exe");
        places.emplace_back("C:\\Program Files\\cloudflared\\cloudflared.exe");
    }
    places.push_back(brain::BASE / "cloudflared.exe");
    places.push_back(brain::DATA / "cloudflared.exe");
    for (const fs::path& place : places)
        if (platform::find_program(core::utf8_of_path(place))) return place;
    return std::nullopt;
}

void setup_tunnel(int port) {
    if (find_cloudflared()) return;
    std::lock_guard lock(start_mutex);
    if (!fetch_allowed) {
        // Nothing is fetched here; a tunnel never started says why it stays down.
        if (TUNNEL.get().status == "off") TUNNEL.set({"", "missing"});
        return;
    }
    if (TUNNEL.get().status == "installing") return;
    TUNNEL.set({"", "installing"});
    if (!core::background().job("tunnel download", [port] { fetch_tool(port); }))
        TUNNEL.set({"", "missing"});
}

void start_tunnel(int port) {
    if (!find_cloudflared()) {
        TUNNEL.set({"", "missing"});
        return setup_tunnel(port);
    }
    std::lock_guard lock(start_mutex);
    if (loop_started) return;
    loop_started = true;
    TUNNEL.set({"", "starting"});
    core::background().every("tunnel", 0, RESTART_SECONDS, [port] { run_once(port); });
}

void allow_fetch(bool allowed) {
    fetch_allowed = allowed;
}

void init_tunnel() {
    std::lock_guard lock(start_mutex);
    loop_started = false;
    fetch_allowed = WINDOWS;
    TUNNEL.set({});
}

}  // namespace tunnel
