/*
 * Measures CPU, memory, battery and disk, and drives the PC through key presses and generated
 * PowerShell scripts. Readings run from platform samples through stats() into a JSON record, which
 * status_sentence() puts into words. The one piece of state is the previous CPU sample, shared by
 * all callers under a mutex. Actions that take words check them before test mode, so a bad request
 * gets the same answer everywhere.
 */
#include "tools/system.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr double GIB = 1073741824.0;

// volume() and media() share this table, so each must turn away the other's words itself.
const std::pair<std::string_view, int> KEYS[] = {
    {"up", 175},   {"down", 174},     {"mute", 173}, {"playpause", 179},
    {"next", 176}, {"previous", 177}, {"prev", 177}, {"stop", 178},
};

std::optional<int> key_of(std::string_view action) {
    for (const auto& [word, code] : KEYS)
        if (word == action) return code;
    return std::nullopt;
}

// At least 1 and at most 50 presses: 0 gives 1, 200 gives 50. With 0.02 s after each, the longest
// run sleeps about a second.
void press(int key, long long times) {
    for (long long i = 0; i < std::clamp(times, 1LL, 50LL); ++i) {
        platform::press_key(key);
        core::sleep_for(0.02);
    }
}

// 15.87 becomes 158.7, then 159, then 15.9.
double one_decimal(double v) {
    return std::nearbyint(v * 10) / 10;
}

// The previous sample, shared by every reader: the figure covers the time since anyone last
// asked.
std::mutex sample_lock;
std::optional<platform::SystemTimes> previous;

// Swaps the new sample in and measures against the one it replaced. The very first call finds
// none, waits 0.25 s and goes round once more; after that previous is never empty again, so later
// calls return without sleeping. The lock covers the swap alone, so a sleeping caller holds up
// nobody.
int cpu_now() {
    while (true) {
        const platform::SystemTimes now = platform::system_times();
        std::optional<platform::SystemTimes> before;
        {
            std::lock_guard lock(sample_lock);
            before = std::exchange(previous, now);
        }
        if (before) return cpu_percent(*before, now);
        core::sleep_for(0.25);
    }
}

fs::path data_folder() {
    if (auto d = platform::env("TAMVO_DATA"); d && !d->empty()) return core::path_from_utf8(*d);
    return platform::program_dir() / "data";
}

// A path inside a single-quoted PowerShell string.
std::string ps_quoted(const fs::path& p) {
    // Doubling is PowerShell's escape for a quote inside single quotes: the folder O'Neil is
    // written 'O''Neil'.
    return "'" + core::replace_all(core::utf8_of_path(p), "'", "''") + "'";
}

}  // namespace

// With idle up 50, kernel up 80 and user up 20, total is 100 and the result 50. Adding idle to the
// total again would count it twice. The zero check keeps the division defined when both samples
// are equal.
int cpu_percent(const platform::SystemTimes& before, const platform::SystemTimes& after) {
    const double idle = static_cast<double>(after.idle - before.idle);
    // The kernel time already holds the idle time.
    const double total =
        static_cast<double>((after.kernel - before.kernel) + (after.user - before.user));
    if (total <= 0) return 0;
    return static_cast<int>(std::nearbyint(100.0 * (total - idle) / total));
}

Json stats() {
    Json r = Json::object();
    r["cpu"] = cpu_now();
    const auto mem = platform::memory_status();
    r["ram"] = mem.load;
    r["ram_total"] = one_decimal(static_cast<double>(mem.total) / GIB);
    // A failed battery or disk reading leaves the rest of the record intact: its fields are still
    // present, as null or 0.0.
    try {
        const auto power = platform::power_status();
        // 255 is no percentage and becomes null, which status_sentence words as no battery.
        r["battery"] = power.battery_percent == 255 ? Json() : Json(power.battery_percent);
        r["charging"] = power.ac_line == 1;
    } catch (const std::exception&) {
        r["battery"] = nullptr;
        r["charging"] = nullptr;
    }
    try {
        const auto disk = platform::disk_space(platform::system_drive().root);
        r["disk_free"] = one_decimal(static_cast<double>(disk.free) / GIB);
        r["disk_total"] = one_decimal(static_cast<double>(disk.total) / GIB);
    } catch (const std::exception&) {
        r["disk_free"] = 0.0;
        r["disk_total"] = 0.0;
    }
    return r;
}

std::string status_sentence(const Json& s) {
    const auto whole = [&](const char* key) {
        return std::to_string(static_cast<long long>(core::num_or(s, key, 0)));
    };
    const auto tenths = [&](const char* key) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", core::num_or(s, key, 0));
        return std::string(buf);
    };
    std::string battery = "no battery";
    if (core::get_num(s, "battery")) {
        battery = "battery " + whole("battery") + "%";
        if (core::get_bool(s, "charging") == true) battery += " (charging)";
    }
    return "CPU " + whole("cpu") + "%, RAM " + whole("ram") + "% of " + tenths("ram_total") +
           " GB, " + battery + ", " + platform::system_drive().name + " " + tenths("disk_free") +
           " GB free.";
}

std::string system_status() {
    return status_sentence(stats());
}

std::string not_available(std::string_view doing) {
    return std::string(doing) +
           " is not available on this PC (it needs Windows). Nothing was done.";
}

std::string volume(std::string_view action, long long steps) {
    const std::string a = core::lower(action);
    if (a != "up" && a != "down" && a != "mute") return "Volume action must be up, down or mute.";
    if (platform::test_mode()) return not_available("Changing the volume");
    // The check above admits only words found in KEYS, so the optional holds a key. Mute is a
    // toggle, so it is pressed once whatever steps says.
    press(*key_of(a), a == "mute" ? 1 : steps);
    if (a == "mute") return "Toggled mute.";
    return std::string(a == "up" ? "Volume up by " : "Volume down by ") + std::to_string(steps) +
           " steps.";
}

std::string media(std::string_view action) {
    // Blanks are removed so that "play pause" finds playpause.
    const std::string a = core::replace_all(core::lower(action), " ", "");
    const auto key = key_of(a);
    if (!key || a == "up" || a == "down" || a == "mute")
        return "Media action must be playpause, next, previous or stop.";
    if (platform::test_mode()) return not_available("Pressing the media keys");
    press(*key, 1);
    return "Media: " + a + ".";
}

std::string lock_pc() {
    if (platform::test_mode()) return not_available("Locking the PC");
    platform::lock_workstation();
    return "PC locked.";
}

std::string type_on_pc(std::string_view text) {
    if (core::trim(text).empty()) return "Nothing to type.";
    if (platform::test_mode()) return not_available("Typing into another window");
    // When the title of the window in front contains T.A.M.V.O, the script presses Alt+Tab to
    // reach the window behind it. It then notes the target's title, puts the text on the clipboard
    // and pastes with Ctrl+V; that title is its only output and ends up in the answer. The text
    // travels as base64, whose alphabet has no quote, so quotes or line breaks in it cannot end
    // the PowerShell string. The clipboard keeps the text afterwards.
    const std::string script =
        "Add-Type -AssemblyName System.Windows.Forms\n"
        "Add-Type @'\nusing System;using System.Runtime.InteropServices;using System.Text;\n"
        "public class TamvoWin {[DllImport(\"user32.dll\")] public static extern IntPtr "
        "GetForegroundWindow();\n[DllImport(\"user32.dll\", CharSet=CharSet.Unicode)] public "
        "static extern int GetWindowText(IntPtr h, StringBuilder s, int n);\n"
        "public static string Title(){var b=new StringBuilder(300);"
        "GetWindowText(GetForegroundWindow(),b,300);return b.ToString();}}\n'@\n"
        "if ([TamvoWin]::Title() -like '*T.A.M.V.O*') { "
        "[System.Windows.Forms.SendKeys]::SendWait('%{TAB}'); Start-Sleep -Milliseconds 500 }\n"
        "$target = [TamvoWin]::Title()\n"
        "$text = [System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" +
        core::base64_encode(text) +
        "'))\n"
        "[System.Windows.Forms.Clipboard]::SetText($text); Start-Sleep -Milliseconds 150\n"
        "[System.Windows.Forms.SendKeys]::SendWait('^v')\n"
        "Write-Output $target\n";
    const std::string title = platform::powershell(script);
    return "Typed into \"" + (title.empty() ? std::string("the active window") : title) + "\".";
}

std::string capture(int max_w) {
    const fs::path folder = data_folder();
    fs::create_directories(folder);
    const fs::path path = folder / "screen.jpg";
    if (platform::test_mode()) return {};
    std::error_code ec;
    // The old file goes first, so that finding one at the end proves this call made it. Two
    // captures must not overlap, since both use screen.jpg.
    fs::remove(path, ec);
    // SetProcessDPIAware comes before the screen size is read; on a scaled display Windows would
    // otherwise report scaled-down sizes and part of the picture would be missing. The virtual
    // screen spans all monitors and its left or top may be negative, hence the offsets in
    // CopyFromScreen. Width is capped and height follows: 3840 x 2160 with max_w 1600 gives 1600 x
    // 900, while a narrower screen keeps its size.
    platform::powershell(
        "Add-Type @'\nusing System;using System.Runtime.InteropServices;\npublic class "
        "TamvoDpi {[DllImport(\"user32.dll\")] public static extern bool "
        "SetProcessDPIAware();}\n'@\n[void][TamvoDpi]::SetProcessDPIAware()\n"
        "Add-Type -AssemblyName System.Windows.Forms, System.Drawing\n"
        "$r = [System.Windows.Forms.SystemInformation]::VirtualScreen\n"
        "$full = New-Object System.Drawing.Bitmap $r.Width, $r.Height\n"
        "$g = [System.Drawing.Graphics]::FromImage($full)\n"
        "$g.CopyFromScreen($r.Left, $r.Top, 0, 0, $full.Size)\n"
        "$w = [Math]::Min(" +
        std::to_string(max_w) +
        ", $r.Width)\n"
        "$h = [int]($r.Height * $w / $r.Width)\n"
        "$small = New-Object System.Drawing.Bitmap $w, $h\n"
        "$g2 = [System.Drawing.Graphics]::FromImage($small)\n"
        "$g2.InterpolationMode = 'HighQualityBicubic'\n"
        "$g2.DrawImage($full, 0, 0, $w, $h)\n"
        "$codec = [System.Drawing.Imaging.ImageCodecInfo]::GetImageEncoders() | Where-Object "
        "{ $_.MimeType -eq 'image/jpeg' }\n"
        "$p = New-Object System.Drawing.Imaging.EncoderParameters 1\n"
        "$p.Param[0] = New-Object System.Drawing.Imaging.EncoderParameter "
        "([System.Drawing.Imaging.Encoder]::Quality, [long]80)\n"
        "$small.Save(" +
        ps_quoted(path) +
        ", $codec, $p)\n"
        "$g.Dispose(); $g2.Dispose(); $full.Dispose(); $small.Dispose()\n");
    return fs::exists(path, ec) ? core::utf8_of_path(path) : std::string();
}

std::string screenshot() {
    if (platform::test_mode()) return not_available("Taking a screenshot");
    const fs::path folder = platform::pictures_dir() / "Tamvo";
    // The time in the name keeps earlier shots, unlike capture(), which replaces its single file.
    const fs::path path = folder / core::local_time("shot_%Y%m%d_%H%M%S.png");
    fs::create_directories(folder);
    platform::powershell(
        "Add-Type -AssemblyName System.Windows.Forms, System.Drawing\n"
        "$r = [System.Windows.Forms.SystemInformation]::VirtualScreen\n"
        "$b = New-Object System.Drawing.Bitmap $r.Width, $r.Height\n"
        "$g = [System.Drawing.Graphics]::FromImage($b)\n"
        "$g.CopyFromScreen($r.Left, $r.Top, 0, 0, $b.Size)\n"
        "$b.Save(" +
        ps_quoted(path) + ")\n$g.Dispose(); $b.Dispose()\n");
    std::error_code ec;
    return fs::exists(path, ec) ? "Screenshot saved to " + core::utf8_of_path(path)
                                : "Screenshot failed.";
}

}  // namespace tools
