// The PC the tools act on: opening things, keys, the workstation lock, the clipboard paste and
// screen copies (through PowerShell), and the load figures. Only a Windows build can drive a PC
// this way; every other build runs those tools in test mode, where the callers answer that the
// action is not available here and never call the operations below. The load figures are read
// on every host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// True where apps, keys, typing and the screen cannot be driven (every host but Windows).
bool test_mode();

// The shell's open action on a file, folder, executable name or URI (what a double click
// does). Throws std::system_error when the system refuses.
void shell_open(const std::string& target);
// Explorer's window on the file's folder with the file selected. Throws std::system_error when
// the system refuses.
void show_in_folder(const std::filesystem::path& file);
// `cmd /c start "" {key}` without a console window; false when it cannot even be started.
bool cmd_start(const std::string& key);

// One key down and up, by virtual-key code.
void press_key(int virtual_key);
void lock_workstation();
// Runs the script with PowerShell (no profile, no window) and answers its standard output,
// trimmed. Throws core::TransportError(timeout) after 20 seconds.
std::string powershell(const std::string& script);

// The load figures of this host. Each throws std::system_error when the system will not tell.
struct SystemTimes {
    // 100-ns units since boot; the kernel time holds the idle time, as Windows counts it.
    unsigned long long idle = 0, kernel = 0, user = 0;
};
SystemTimes system_times();
struct MemoryStatus {
    int load = 0;                  // percent in use
    unsigned long long total = 0;  // bytes
};
MemoryStatus memory_status();
struct PowerStatus {
    int ac_line = 255;          // 1: on mains power, 0: not, 255: unknown
    int battery_percent = 255;  // 255: unknown, or no battery at all
};
PowerStatus power_status();
struct DiskSpace {
    unsigned long long total = 0, free = 0;  // bytes; free counts what root could use too
};
DiskSpace disk_space(const std::filesystem::path& root);
// The drive the status reports: its root, and its name in a sentence ("C: drive", "disk").
struct SystemDrive {
    std::filesystem::path root;
    std::string name;
};
SystemDrive system_drive();

// How a Linux kernel's files give the figures above (POSIX builds only): /proc/stat with its
// clock ticks per second, /proc/meminfo, and a folder laid out as /sys/class/power_supply (one
// folder per supply with its type, online, capacity, present and status files).
namespace procfs {
SystemTimes cpu_times(std::string_view proc_stat, long ticks_per_second);
MemoryStatus memory(std::string_view meminfo);
PowerStatus power(const std::filesystem::path& supplies);
}  // namespace procfs

// The user's Pictures folder.
std::filesystem::path pictures_dir();

}  // namespace platform
