// The PC the tools act on: opening things, keys, the workstation lock, the clipboard paste and
// screen copies (through PowerShell), and the load figures. Only a Windows build can drive a PC
// this way; every other build runs the tools in test mode, where the callers return their
// fixed test texts and values and never call the operations below.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// True where the PC cannot be driven (every host but Windows).
bool test_mode();

// The shell's open action on a file, folder, executable name or URI (what a double click
// does). Throws std::system_error when the system refuses.
void shell_open(const std::string& target);
// `cmd /c start "" {key}` without a console window; false when it cannot even be started.
bool cmd_start(const std::string& key);

// One key down and up, by virtual-key code.
void press_key(int virtual_key);
void lock_workstation();
// Runs the script with PowerShell (no profile, no window) and answers its standard output,
// trimmed. Throws core::TransportError(timeout) after 20 seconds.
std::string powershell(const std::string& script);

// The load figures, as Windows reports them.
struct SystemTimes {
    unsigned long long idle = 0, kernel = 0, user = 0;  // 100-ns units since boot
};
SystemTimes system_times();
struct MemoryStatus {
    int load = 0;  // percent in use
    unsigned long long total = 0;
};
MemoryStatus memory_status();
struct PowerStatus {
    int ac_line = 255;          // 1: on mains power
    int battery_percent = 255;  // 255: unknown
};
// Throws std::system_error when the query fails.
PowerStatus power_status();
struct DiskSpace {
    unsigned long long total = 0, free = 0;
};
// Throws std::system_error when the query fails.
DiskSpace disk_space(const std::filesystem::path& root);

// The user's Pictures folder.
std::filesystem::path pictures_dir();

}  // namespace platform
