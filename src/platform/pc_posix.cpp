// A POSIX host is never the PC the tools drive: those tools run in test mode and do not reach the
// operations that drive it. Reaching one anyway is a caller's mistake, reported as such. The load
// figures are this host's own, read from the kernel's files and statvfs.
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "platform/pc.h"
#include "platform/platform.h"

namespace platform {
namespace {

// Serves the PC interface on a POSIX host in two halves. Actions on a desktop throw
// std::logic_error through one helper, apart from cmd_start, which returns false. The figures come
// from thin public functions that read a kernel file and hand its text, or a folder, to a parser
// in procfs, so a parser can also run on prepared input. Unusable CPU or memory text ends in
// std::system_error, while absent power data just leaves PowerStatus at its defaults. No state is
// kept between calls: CPU times are running totals, so a load needs the difference of two
// readings.
[[noreturn]] void unavailable(const char* what) {
    throw std::logic_error(std::string(what) + " is available only on Windows");
}

[[noreturn]] void unreadable(const std::string& what) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + what);
}

// Digits must fill the trimmed text from end to end: "85" gives 85, while "85%", "-1", an empty
// text and a number too large for the type give nullopt.
std::optional<unsigned long long> whole(std::string_view text) {
    text = core::trim_view(text);
    unsigned long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is no digit and reports no error for it, so the
    // end pointer has to be compared as well.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// A supply's one-line attribute file, trimmed; empty when absent.
std::string attribute(const std::filesystem::path& supply, const char* name) {
    return core::trim(core::read_file(supply / name).value_or(""));
}

}  // namespace

bool test_mode() {
    return true;
}

void shell_open(const std::string&) {
    unavailable("the shell's open action");
}

void show_in_folder(const std::filesystem::path&) {
    unavailable("showing a file in its folder");
}

bool cmd_start(const std::string&) {
    return false;
}

void press_key(int) {
    unavailable("pressing keys");
}

void lock_workstation() {
    unavailable("locking the workstation");
}

std::string powershell(const std::string&) {
    unavailable("PowerShell");
}

namespace procfs {

// "cpu  user nice system idle iowait irq softirq steal ...": waiting for the disk counts as idle,
// and the kernel's share holds the idle time, as the Windows figures do.
SystemTimes cpu_times(std::string_view proc_stat, long ticks_per_second) {
    for (const std::string& line : core::split(proc_stat, "\n")) {
        const auto fields = core::blank_words(line);
        // Only the line for all processors together is named exactly "cpu"; the lines of single
        // cores ("cpu0", "cpu1") fail this comparison.
        if (fields.empty() || fields[0] != "cpu") continue;
        std::vector<unsigned long long> ticks;
        for (size_t i = 1; i < fields.size(); ++i) {
            const auto v = whole(fields[i]);
            if (!v) break;
            ticks.push_back(*v);
        }
        // User, nice, system and idle are the least that makes a result. sysconf gives -1 on
        // failure, and a rate of zero would divide by zero below; both end in the exception.
        if (ticks.size() < 4 || ticks_per_second <= 0) break;
        // Columns missing at the end count as zero, so indexes 4 to 7 exist below. Guest time, in
        // later columns, is left out because the kernel already counts it in user and nice.
        ticks.resize(std::max<size_t>(ticks.size(), 8), 0);
        // Converts ticks to the 100-nanosecond units of a Windows FILETIME: at 100 ticks per
        // second, one tick is 100,000 units.
        const auto units = [&](unsigned long long t) {
            return t * (10'000'000ULL / static_cast<unsigned long long>(ticks_per_second));
        };
        const unsigned long long idle = ticks[3] + ticks[4];
        SystemTimes times;
        times.idle = units(idle);
        times.user = units(ticks[0] + ticks[1]);
        // With user 100, system 50, idle 800 and iowait 50 ticks, idle is 850, user 100 and kernel
        // 900. Kernel plus user is then the whole time, 1000, and taking idle away leaves 150
        // busy.
        times.kernel = units(ticks[2] + ticks[5] + ticks[6] + ticks[7] + idle);
        return times;
    }
    unreadable("the CPU times");
}

MemoryStatus memory(std::string_view meminfo) {
    std::map<std::string, unsigned long long, std::less<>> kb;
    for (const std::string& line : core::split(meminfo, "\n")) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto words = core::blank_words(std::string_view(line).substr(colon + 1));
        if (!words.empty())
            if (const auto v = whole(words[0])) kb[line.substr(0, colon)] = *v;
    }
    const auto total = kb.find("MemTotal");
    // A total of zero is refused too, since the percentage below divides by it.
    if (total == kb.end() || total->second == 0) unreadable("the memory figures");
    unsigned long long available = 0;
    if (const auto it = kb.find("MemAvailable"); it != kb.end()) {
        available = it->second;
    } else {  // kernels before 3.14
        for (const char* key : {"MemFree", "Buffers", "Cached"})
            if (const auto part = kb.find(key); part != kb.end()) available += part->second;
    }
    // The figures are unsigned: an available amount above the total would make the subtraction
    // wrap to a huge number.
    available = std::min(available, total->second);
    const double used = static_cast<double>(total->second - available);
    // With 16,000,000 kB in all and 6,000,000 available, 62.5 percent is used; nearbyint rounds a
    // half to the even number by default, giving 62. The total goes out in bytes.
    return {static_cast<int>(std::nearbyint(100.0 * used / static_cast<double>(total->second))),
            total->second * 1024};
}

// The first battery present gives the charge; a mains or USB supply says whether power comes
// in, and without one the battery's own status does.
PowerStatus power(const std::filesystem::path& supplies) {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    // With the error code given, a missing folder is an empty range instead of an exception, as on
    // a host without such supplies.
    for (const auto& entry : std::filesystem::directory_iterator(supplies, ec))
        found.push_back(entry.path());
    // Directory order is unspecified; sorting makes the same battery come first on each call, BAT0
    // before BAT1.
    std::sort(found.begin(), found.end());
    PowerStatus status;
    std::optional<bool> mains;
    std::string battery_state;
    for (const auto& supply : found) {
        const std::string type = attribute(supply, "type");
        if (type == "Battery") {
            // 255 means no charge is known yet. A battery whose capacity cannot be read leaves it
            // so, and the next one gets its turn.
            if (status.battery_percent != 255 || attribute(supply, "present") == "0") continue;
            if (const auto capacity = whole(attribute(supply, "capacity")); capacity) {
                status.battery_percent =
                    static_cast<int>(std::min<unsigned long long>(*capacity, 100));
                battery_state = attribute(supply, "status");
            }
        } else if (!type.empty()) {
            const std::string online = attribute(supply, "online");
            // One supply that is online decides the matter: a later or earlier "0" from another
            // does not undo it.
            if (online == "1")
                mains = true;
            else if (online == "0" && !mains)
                mains = false;
        }
    }
    if (mains) {
        status.ac_line = *mains ? 1 : 0;
    } else if (battery_state == "Charging" || battery_state == "Full" ||
               battery_state == "Not charging") {
        // Any other state, or no battery at all, leaves ac_line at its default.
        status.ac_line = 1;
    } else if (battery_state == "Discharging") {
        status.ac_line = 0;
    }
    return status;
}

}  // namespace procfs

SystemTimes system_times() {
    const auto text = core::read_file("/proc/stat");
    if (!text) unreadable("/proc/stat");
    return procfs::cpu_times(*text, ::sysconf(_SC_CLK_TCK));
}

MemoryStatus memory_status() {
    const auto text = core::read_file("/proc/meminfo");
    if (!text) unreadable("/proc/meminfo");
    return procfs::memory(*text);
}

PowerStatus power_status() {
    return procfs::power("/sys/class/power_supply");
}

DiskSpace disk_space(const std::filesystem::path& root) {
    struct statvfs fs {};
    if (::statvfs(root.c_str(), &fs) != 0)
        throw std::system_error(errno, std::generic_category(), "statvfs " + root.string());
    // statvfs counts f_blocks and f_bfree in units of f_frsize; f_bsize steps in only where that
    // is zero.
    const auto block = static_cast<unsigned long long>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    return {static_cast<unsigned long long>(fs.f_blocks) * block,
            static_cast<unsigned long long>(fs.f_bfree) * block};
}

SystemDrive system_drive() {
    return {"/", "disk"};
}

std::filesystem::path pictures_dir() {
    return home_dir() / "Pictures";
}

}  // namespace platform
