// The browser launcher, its tab list and the tab link, all over the browser's DevTools pipe.
#include <cstdio>
#include <mutex>
#include <utility>

#include "browser/browser.h"
#include "browser/internal.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/pc.h"
#include "platform/platform.h"

namespace browser {

namespace fs = std::filesystem;
using core::BrowserError;
using core::Json;

namespace {

// A command to the browser itself is bounded like one to a tab.
constexpr double LINK_TIMEOUT_S = 30;
// The browser's first answer: it reads its pipe once it is up.
constexpr double START_TIMEOUT_S = 15;
// A running browser answers a probe at once; this bounds one exchange over the pipe and is not
// scaled.
constexpr double PROBE_TIMEOUT_S = 1.5;
// Time for the browser to write its profile out when asked to close.
constexpr double CLOSE_GRACE_S = 5;

std::mutex settings_mutex;
std::optional<fs::path> profile;

fs::path read_profile() {
    if (auto p = platform::env("DOVREL_CHROME_PROFILE"); p && !p->empty())
        return core::path_from_utf8(*p);
    const auto data = platform::env("TAMVO_DATA");
    return (data && !data->empty() ? core::path_from_utf8(*data)
                                   : platform::program_dir() / "data") /
           "chrome";
}

// Held for the whole of ensure and close, so that two threads finding the browser down start it
// once, and no start races a close.
std::recursive_mutex launch_lock;
// The running browser's link; replaced under the launch lock, read under its own.
std::mutex link_mutex;
std::shared_ptr<Link> LINK;

std::shared_ptr<Link> current_link() {
    std::lock_guard lock(link_mutex);
    return LINK;
}

// The link of a running browser, for an operation that needs one.
std::shared_ptr<Link> live_link() {
    std::shared_ptr<Link> link = current_link();
    if (!link || !link->open()) throw BrowserError("DevTools connection closed.");
    return link;
}

// Takes the running browser's link out of use and closes the browser. The launch lock is held.
void close_locked() {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(link_mutex);
        link = std::exchange(LINK, nullptr);
    }
    if (link) link->close(core::scaled(CLOSE_GRACE_S));
}

TabRecord record_of(const Json& target) {
    return {core::str_or(target, "targetId"), core::str_or(target, "type"),
            core::str_or(target, "url")};
}

}  // namespace

void init() {
    {
        std::lock_guard lock(launch_lock);
        close_locked();
        std::lock_guard settings(settings_mutex);
        profile = read_profile();
    }
    forget_last();
}

fs::path profile_dir() {
    std::lock_guard lock(settings_mutex);
    if (!profile) profile = read_profile();
    return *profile;
}

void use_profile(const fs::path& folder) {
    std::lock_guard lock(launch_lock);
    if (profile_dir() == folder) return;
    close_locked();
    {
        std::lock_guard settings(settings_mutex);
        profile = folder;
    }
    forget_last();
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

// With no display to show a window on (a server, a session over SSH), the browser runs without
// one; WhatsApp's link code is then shown on the HUD as a picture of the page.
bool headless() {
    return platform::env("DOVREL_HEADLESS").value_or("") == "1" || !platform::has_display();
}

bool alive() {
    const std::shared_ptr<Link> link = current_link();
    if (!link || !link->open()) return false;
    try {
        link->call("Browser.getVersion", Json::object(), {}, PROBE_TIMEOUT_S);
        return true;
    } catch (const BrowserError&) {
        return false;
    }
}

bool ensure(const std::string& address) {
    std::lock_guard lock(launch_lock);
    if (alive()) return true;
    // A browser that exited (closed by him, or crashed) leaves its link behind; one that hangs
    // still holds the profile, and is ended.
    close_locked();
    const std::optional<std::string> exe = chrome_exe();
    if (!exe) throw BrowserError("Chrome or Edge is not installed on this PC.");
    const fs::path folder = profile_dir();
    // The profile holds his logged-in sessions: only he may read it. Where it cannot be made
    // here, Chrome makes it under the program's private file mode.
    try {
        platform::make_private_folder(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[Tamvo] Could not make the browser profile private: %s\n",
                     core::printable(e.what()).c_str());
    }
    std::vector<std::string> argv = {*exe,
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + core::utf8_of_path(folder),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-features=Translate",
                                     "--start-maximized"};
    if (headless()) argv.insert(argv.end(), {"--headless=new", "--disable-gpu"});
    if (platform::superuser()) argv.push_back("--no-sandbox");
    argv.push_back(address);
    std::shared_ptr<Link> link;
    try {
        link = std::make_shared<Link>(argv);
        link->call("Browser.getVersion", Json::object(), {}, core::scaled(START_TIMEOUT_S));
    } catch (const std::exception& e) {
        // A browser that ended at once said why on its error stream; the log keeps all it said.
        std::string reason = core::printable(e.what());
        if (link && link->wait_closed(2)) {
            const std::string errors = link->errors();
            if (const std::string said = complaint(errors); !said.empty()) reason = said;
            std::fprintf(stderr, "[Tamvo] The browser's error output:\n%s\n",
                         core::printable(core::cut(errors, 4000)).c_str());
        }
        std::fprintf(stderr, "[Tamvo] The browser did not start: %s\n", reason.c_str());
        reason = core::cut(reason, 300);
        if (reason.ends_with('.')) reason.pop_back();
        throw BrowserError("Tamvo Chrome did not start: " + reason + ".");
    }
    std::lock_guard swap(link_mutex);
    LINK = std::move(link);
    return true;
}

void close() {
    std::lock_guard lock(launch_lock);
    close_locked();
}

Json command(std::string_view method, Json params) {
    return live_link()->call(method, std::move(params), {}, core::scaled(LINK_TIMEOUT_S));
}

std::vector<TabRecord> tabs() {
    const Json reply = command("Target.getTargets");
    std::vector<TabRecord> out;
    for (const Json& target : core::get_arr(reply, "targetInfos"))
        if (target.is_object() && core::str_or(target, "type") == "page")
            out.push_back(record_of(target));
    return out;
}

TabRecord new_tab(const std::string& address) {
    const Json reply = command("Target.createTarget", {{"url", address}});
    const std::string id = core::str_or(reply, "targetId");
    if (id.empty()) throw BrowserError("DevTools did not open a new tab.");
    return {id, "page", address};
}

void activate(const TabRecord& tab) {
    try {
        command("Target.activateTarget", {{"targetId", tab.id}});
    } catch (const BrowserError&) {
        // Coming to the front is a courtesy; the operation goes on without it.
    }
}

// ---- the tab link ----

Tab::Tab(TabRecord record)
    : record_(std::move(record)), timeout_(core::scaled(LINK_TIMEOUT_S)), link_(live_link()) {
    const Json reply = link_->call("Target.attachToTarget",
                                   {{"targetId", record_.id}, {"flatten", true}}, {}, timeout_);
    session_ = core::str_or(reply, "sessionId");
    if (session_.empty()) throw BrowserError("DevTools did not attach to the tab.");
    link_->attached(session_);
}

Tab::~Tab() {
    link_->forget(session_);
    link_->post("Target.detachFromTarget", {{"sessionId", session_}}, {});
}

bool Tab::connected() const {
    return link_->is_attached(session_);
}

Json Tab::call(std::string_view method, Json params) {
    return link_->call(method, std::move(params), session_, timeout_);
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

std::string Tab::shot(int quality, const Json& clip) {
    Json params{{"format", "jpeg"}, {"quality", quality}, {"captureBeyondViewport", false}};
    if (clip.is_object()) params["clip"] = clip;
    return core::str_or(call("Page.captureScreenshot", std::move(params)), "data");
}

}  // namespace browser
