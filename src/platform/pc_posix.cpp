// A POSIX host is never the PC the tools drive: the tools run in test mode and do not reach
// these operations. Reaching one anyway is a caller's mistake, reported as such.
#include <stdexcept>

#include "platform/pc.h"
#include "platform/platform.h"

namespace platform {
namespace {

[[noreturn]] void unavailable(const char* what) {
    throw std::logic_error(std::string(what) + " is available only on Windows");
}

}  // namespace

bool test_mode() {
    return true;
}

void shell_open(const std::string&) {
    unavailable("the shell's open action");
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

SystemTimes system_times() {
    unavailable("the system times");
}

MemoryStatus memory_status() {
    unavailable("the memory status");
}

PowerStatus power_status() {
    unavailable("the power status");
}

DiskSpace disk_space(const std::filesystem::path&) {
    unavailable("the disk space");
}

std::filesystem::path pictures_dir() {
    return home_dir() / "Pictures";
}

}  // namespace platform
