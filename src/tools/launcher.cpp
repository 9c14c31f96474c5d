/*
 * Turns a name, an address, a search or a path into something opened on the PC and answers with
 * one sentence about it. Names are looked up in order: site() for saved web addresses, APPS for
 * program targets, then the Start menu's shortcuts. Browser openings share one helper that throws
 * on failure, so the answer is built only once the call has succeeded. In test mode programs,
 * files and folders are not started, while web addresses still go to the browser call.
 */
#include "tools/launcher.h"

#include <stdexcept>
#include <utility>

#include "core/files.h"
#include "core/hosts.h"
#include "core/regex.h"
#include "core/text.h"
#include "platform/pc.h"
#include "platform/platform.h"
#include "tools/files.h"
#include "tools/system.h"
#include "tools/web.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// Spoken names on the left must be lower case, because open_app compares them with a lowered key.
// A target ending in a colon is a URI scheme, which the shell hands to the app registered for it.
const std::pair<std::string_view, std::string_view> APPS[] = {
    {"chrome", "chrome"},
    {"google chrome", "chrome"},
    {"edge", "msedge"},
    {"notepad", "notepad"},
    {"calculator", "calc"},
    {"calc", "calc"},
    {"paint", "mspaint"},
    {"explorer", "explorer"},
    {"file explorer", "explorer"},
    {"files", "explorer"},
    {"cmd", "cmd"},
    {"command prompt", "cmd"},
    {"powershell", "powershell"},
    {"task manager", "taskmgr"},
    {"settings", "ms-settings:"},
    {"camera", "microsoft.windows.camera:"},
    {"whatsapp", "whatsapp:"},
    {"spotify", "spotify:"},
    {"word", "winword"},
    {"excel", "excel"},
    {"powerpoint", "powerpnt"},
    {"vs code", "code"},
    {"vscode", "code"},
    {"visual studio code", "code"},
    {"snipping tool", "snippingtool"},
    {"control panel", "control"},
};

// The saved sites. Sites whose service the simulator plays come from the outside-hosts table.
std::optional<std::string> site(std::string_view key) {
    // Keys match whole and in lower case, so both callers lower their text first. A host from the
    // table gets its path appended with a leading slash.
    if (key == "youtube") return core::host("youtube") + "/";
    if (key == "gmail") return "https://mail.google.com/mail/u/0/#inbox";
    if (key == "whatsapp web") return core::host("whatsapp") + "/";
    if (key == "zarn") return core::host("brand") + "/";
    if (key == "zarn admin") return core::host("brand") + "/admin";
    if (key == "zarn lab") return core::host("brand") + "/zarn-lab";
    if (key == "ads manager") return "https://adsmanager.facebook.com/";
    if (key == "instagram") return "https://www.instagram.com/";
    if (key == "facebook") return "https://www.facebook.com/";
    if (key == "chatgpt") return "https://chatgpt.com/";
    if (key == "claude") return "https://claude.ai/";
    if (key == "google drive") return "https://drive.google.com/";
    if (key == "maps") return "https://maps.google.com/";
    return std::nullopt;
}

void open_in_browser(const std::string& address) {
    std::string error;
    if (!platform::open_in_browser(address, &error)) throw std::runtime_error(error);
}

std::vector<fs::path> start_menu_shortcuts() {
    const auto root = [](const char* var, const char* fallback) {
        const std::string base = platform::env(var).value_or(fallback);
        return core::path_from_utf8(base) / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    };
    std::vector<fs::path> found;
    // The first folder serves all users, the second the current one. A folder that is missing or
    // fails midway ends only its own scan; shortcuts found so far are kept.
    for (const fs::path& r : {root("ProgramData", "C:\\ProgramData"), root("APPDATA", "")}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(r, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".lnk") found.push_back(it->path());
    }
    return found;
}

// Words: runs of letters, digits and underscore.
std::vector<std::string> words(std::string_view key) {
    static const core::Regex word(R"([\w]+)");
    std::vector<std::string> out;
    for (const auto& m : word.find_all(key)) out.push_back(m.group(0));
    return out;
}

}  // namespace

// "a.b/c" passes and so does "v1.2"; "localhost" has no dot and "a.b:80" has a port, so
// open_website searches for both.
bool looks_like_address(std::string_view text) {
    static const core::Regex address(R"(^(?:https?://)?[\w-]+(?:\.[\w-]+)+(?:/\S*)?$)");
    return address.find(text).has_value();
}

std::optional<fs::path> pick_shortcut(std::string_view key,
                                      const std::vector<fs::path>& shortcuts) {
    const auto wanted = words(key);
    std::optional<fs::path> best;
    size_t best_len = 0;
    for (const fs::path& shortcut : shortcuts) {
        const std::string name = core::lower(core::utf8_of_path(shortcut.stem()));
        bool all = true;
        for (const auto& w : wanted) all = all && core::contains(name, w);
        const size_t len = core::length(name);
        // best_len starts at 0, so the first match has to be taken through !best. For the key
        // "word", both "WordPad" (7) and "Word" (4) hold it, and the shorter one wins.
        if (all && (!best || len < best_len)) {
            best = shortcut;
            best_len = len;
        }
    }
    return best;
}

std::string open_app(std::string_view name) {
    const std::string key = core::lower(core::trim(name));
    if (key.empty()) return "No app name given.";
    if (const auto address = site(key)) {
        open_in_browser(*address);
        return "Opened " + key + ".";
    }
    if (platform::test_mode()) return not_available("Opening " + std::string(core::trim(name)));
    for (const auto& [spoken, target] : APPS) {
        if (spoken != key) continue;
        // Only a std::system_error moves on to the Start menu; other exceptions pass up to the
        // caller.
        try {
            platform::shell_open(std::string(target));
            return "Opened " + std::string(name) + ".";
        } catch (const std::system_error&) {
            break;  // not installed here: the Start menu may know it
        }
    }
    if (const auto shortcut = pick_shortcut(key, start_menu_shortcuts())) {
        platform::shell_open(shortcut->string());
        return "Opened " + core::utf8_of_path(shortcut->stem()) + ".";
    }
    if (!platform::cmd_start(key)) return "Could not find an app called " + std::string(name) + ".";
    return "Tried to open " + std::string(name) + ".";
}

// Tries a saved site, then an address, then a search: "Maps" matches a saved name after lowering,
// "a.b" gains an https scheme, "rain tomorrow" becomes a search. Only the lookup uses lower case;
// the address keeps the text's own case, which a path may depend on.
std::string open_website(std::string_view url_or_search) {
    const std::string text = core::trim(url_or_search);
    if (text.empty()) return "Nothing to open.";
    std::string address;
    if (const auto saved = site(core::lower(text)))
        address = *saved;
    else if (looks_like_address(text))
        address = text.starts_with("http") ? text : "https://" + text;
    else
        address = core::host("google") + "/search?q=" + query_value(text);
    open_in_browser(address);
    return "Opened " + address;
}

// Starts with the results page as the address and swaps in the watch page when that page's source
// holds an 11-character video id; the first one found is taken.
std::string play_youtube(std::string_view query) {
    const std::string base = core::host("youtube");
    std::string address = base + "/results?search_query=" + query_value(query);
    try {
        static const core::Regex video(R"re("videoId":"([A-Za-z0-9_-]{11})")re");
        if (const auto m = video.find(web_get(address, 12)))
            address = base + "/watch?v=" + m->group(1);
    } catch (const std::exception&) {
        // The results page is still worth opening.
    }
    open_in_browser(address);
    return "Playing " + std::string(query) + " on YouTube.";
}

std::string open_path(std::string_view path) {
    const std::string p = unquoted_path(path);
    std::error_code ec;
    // A failed check also reads as not found, since exists() returns false on error. It runs
    // before the test mode check, so a wrong path gets the same answer there.
    if (!fs::exists(core::path_from_utf8(p), ec)) return "Path not found: " + p;
    if (platform::test_mode()) return not_available("Opening files and folders");
    platform::shell_open(p);
    return "Opened " + p;
}

}  // namespace tools
