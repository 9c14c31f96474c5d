// The Windows build of pc.h: the PC the tools drive. The shell's actions go through
// ShellExecuteExW, keys through keybd_event, the figures through the system's own queries.
// windows.h first: the shell headers build on it.
#include "platform/win32.h"

#include <objbase.h>
#include <shellapi.h>

#include <stdexcept>

#include "core/errors.h"
#include "core/text.h"
#include "platform/pc.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace platform {

using namespace win32;

namespace {

constexpr double POWERSHELL_TIMEOUT_S = 20;

unsigned long long whole(const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The shell may hand the work to COM objects; each calling thread joins a single-threaded
// apartment for the call, as the shell asks.
class ComScope {
  public:
    ComScope()
        : joined_(SUCCEEDED(
              ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (joined_) ::CoUninitialize();
    }

  private:
    bool joined_;
};

void shell_execute(const std::wstring& file, const std::wstring& parameters,
                   const std::string& what) {
    // The test mode reaches no desktop, whichever caller asks.
    if (test_mode()) throw std::logic_error("cannot open " + what + " in the PC test mode");
    ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) throw system_error(::GetLastError(), "cannot open " + what);
}

}  // namespace

// A Windows host drives the PC, except where the tests force the test mode (under wine, where
// there is no desktop to drive).
bool test_mode() {
    return env("TAMVO_PC_TEST_MODE").value_or("") == "1";
}

void shell_open(const std::string& target) {
    shell_execute(wide(target), L"", core::printable(target));
}

void show_in_folder(const std::filesystem::path& file) {
    // Explorer reads its own command line: the path in quotes right after the comma.
    shell_execute(L"explorer.exe", L"/select,\"" + file.native() + L"\"",
                  "the folder of " + core::printable(path_text(file)));
}

// The key reaches cmd inside double quotes, where & | < > ^ are plain letters. A quote, a percent
// or exclamation sign (variables) or a line end would still act, so such a key is not started.
bool cmd_start(const std::string& key) {
    if (key.empty() || key.find_first_of("\"%!\r\n") != std::string::npos) return false;
    try {
        start_detached_command("start \"\" \"" + key + "\"");
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void press_key(int virtual_key) {
    const BYTE key = static_cast<BYTE>(virtual_key);
    ::keybd_event(key, 0, 0, 0);
    ::keybd_event(key, 0, KEYEVENTF_KEYUP, 0);
}

void lock_workstation() {
    if (!::LockWorkStation()) throw system_error(::GetLastError(), "cannot lock the workstation");
}

std::string powershell(const std::string& script) {
    // Redirected, Windows PowerShell writes in the OEM code page: a window title in Devanagari or
    // with accents would come back as other characters. Its output is read as UTF-8.
    const ProcessResult r =
        run_process({"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                     "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; " + script},
                    POWERSHELL_TIMEOUT_S);
    if (r.timed_out)
        throw core::TransportError("PowerShell did not finish within 20 seconds",
                                   core::TransportError::Kind::timeout);
    if (r.exit_code == 127 && r.out.empty()) throw std::runtime_error(r.err);
    return core::trim(r.out);
}

SystemTimes system_times() {
    FILETIME idle{}, kernel{}, user{};
    if (!::GetSystemTimes(&idle, &kernel, &user))
        throw system_error(::GetLastError(), "cannot read the CPU times");
    return {whole(idle), whole(kernel), whole(user)};
}

MemoryStatus memory_status() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status))
        throw system_error(::GetLastError(), "cannot read the memory figures");
    return {static_cast<int>(status.dwMemoryLoad), status.ullTotalPhys};
}

PowerStatus power_status() {
    SYSTEM_POWER_STATUS status{};
    if (!::GetSystemPowerStatus(&status))
        throw system_error(::GetLastError(), "cannot read the power status");
    constexpr BYTE NO_BATTERY = 128;
    PowerStatus out;
    out.ac_line = status.ACLineStatus == 0 || status.ACLineStatus == 1 ? status.ACLineStatus : 255;
    out.battery_percent = (status.BatteryFlag & NO_BATTERY) || status.BatteryLifePercent > 100
                              ? 255
                              : status.BatteryLifePercent;
    return out;
}

DiskSpace disk_space(const std::filesystem::path& root) {
    ULARGE_INTEGER available{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free))
        throw system_error(::GetLastError(), "cannot read the disk space of " + path_text(root));
    return {total.QuadPart, free.QuadPart};
}

// The drive Windows runs from ("C:").
SystemDrive system_drive() {
    wchar_t folder[MAX_PATH] = {};
    const UINT n = ::GetWindowsDirectoryW(folder, MAX_PATH);
    const std::wstring drive = n >= 2 && folder[1] == L':' ? std::wstring(folder, 2) : L"C:";
    return {std::filesystem::path(drive + L"\\"), utf8(drive) + " drive"};
}

std::filesystem::path pictures_dir() {
    return known_folder(FOLDERID_Pictures).value_or(home_dir() / L"Pictures");
}

}  // namespace platform
