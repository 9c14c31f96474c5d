// The Windows build of platform.h. Every text crossing the header is UTF-8, every path is built
// from its wide form, and every Windows call takes UTF-16.
// windows.h first: the other system headers build on it.
#include "platform/win32.h"

#include <aclapi.h>
#include <dpapi.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/random.h"
#include "core/text.h"
#include "platform/pc.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace platform {

using namespace win32;

namespace win32 {

PrivateSecurity::PrivateSecurity(bool inherit) : user_(process_user(::GetCurrentProcess())) {
    if (user_.empty()) throw system_error(::GetLastError(), "cannot read this user's identity");
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = FILE_ALL_ACCESS;  // kept as it is: one entry, no split
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = inherit ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(user_sid(user_));
    if (const DWORD rc = ::SetEntriesInAclW(1, &access, nullptr, &acl_); rc != ERROR_SUCCESS)
        throw system_error(rc, "cannot make a private access list");
    ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_, FALSE);
    // Protected: nothing inherited from the parent folder widens it again.
    ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

}  // namespace win32

namespace {

// The environment's value when it is set and not empty (tests point folders elsewhere this way).
std::optional<fs::path> env_folder(const char* name) {
    if (auto v = env(name); v && !v->empty()) return path_of(*v);
    return std::nullopt;
}

fs::path local_app_data() {
    if (auto v = env_folder("LOCALAPPDATA")) return *v;
    if (auto v = known_folder(FOLDERID_LocalAppData)) return *v;
    return home_dir() / L"AppData" / L"Local";
}

std::wstring module_file() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

void set_private_acl(const fs::path& folder) {
    PrivateSecurity security(true);
    const DWORD rc =
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, security.acl(), nullptr);
    if (rc != ERROR_SUCCESS)
        throw fs::filesystem_error("cannot make the folder private: " + error_text(rc), folder,
                                   std::error_code(static_cast<int>(rc), std::system_category()));
}

// Whether the folder's access list is already the private one: protected, with one entry that
// gives this user everything and passes on to what is inside. Setting it again would walk the
// whole tree (a browser profile holds thousands of files) at every start.
bool already_private(const fs::path& folder) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    void* ace = nullptr;
    auto me = process_user(::GetCurrentProcess());
    constexpr BYTE INHERITS = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    const bool is = !me.empty() &&
                    ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                    (control & SE_DACL_PROTECTED) && dacl && dacl->AceCount == 1 &&
                    ::GetAce(dacl, 0, &ace) && [&] {
                        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
                        return allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                               (allowed->Header.AceFlags & INHERITS) == INHERITS &&
                               (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
                               ::EqualSid(const_cast<DWORD*>(&allowed->SidStart), user_sid(me));
                    }();
    ::LocalFree(descriptor);
    return is;
}

}  // namespace

std::optional<std::string> env(const char* name) {
    const std::wstring key = wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n =
            ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return utf8(value);
        }
        value.resize(n);  // n counts the terminating zero when the buffer was too small
    }
}

void set_env(const char* name, const std::string& value) {
    const std::wstring key = wide(name);
    const std::wstring text = wide(value);
    // The C runtime keeps its own copy for getenv; _wputenv_s updates both, but removes the
    // variable for an empty value, which the system call then sets again as empty.
    ::_wputenv_s(key.c_str(), text.c_str());
    ::SetEnvironmentVariableW(key.c_str(), text.c_str());
}

void set_env_default(const char* name, const std::string& value) {
    if (!env(name)) set_env(name, value);
}

// The environment first, as for LocalAppData: the system sets both to the known folder, and a
// program started with others (a test, a portable set-up) gets the folders it was given.
fs::path home_dir() {
    if (auto v = env_folder("USERPROFILE")) return *v;
    if (auto v = known_folder(FOLDERID_Profile)) return *v;
    return fs::current_path();
}

fs::path downloads_dir() {
    // A program given another profile folder than the system's keeps its downloads in that one.
    const auto given = env_folder("USERPROFILE");
    const auto profile = known_folder(FOLDERID_Profile);
    const bool other_profile = given && profile && *given != *profile;
    if (auto v = known_folder(FOLDERID_Downloads); v && !other_profile) {
        std::error_code ec;
        if (fs::is_directory(*v, ec)) return *v;
    }
    const fs::path folder = home_dir() / L"Downloads";
    fs::create_directories(folder);
    return folder;
}

std::string computer_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) return "";
    return utf8(std::wstring_view(name, size));
}

fs::path data_root() {
    return local_app_data() / L"Tamvo";
}

fs::path shared_root() {
    return local_app_data() / L"TamvoShared";
}

fs::path program_file() {
    const std::wstring file = module_file();
    return file.empty() ? fs::current_path() / L"tamvo.exe" : fs::path(file);
}

fs::path program_dir() {
    return program_file().parent_path();
}

// The installer leaves its uninstaller beside the program it installed; a program built or
// copied by hand has none. Test builds may play the installed program with TAMVO_TEST_PACKAGED.
bool packaged_app() {
    if (test_build() && env("TAMVO_TEST_PACKAGED").value_or("") == "1") return true;
    std::error_code ec;
    return fs::exists(program_dir() / L"unins000.exe", ec);
}

// The shipped program is built with TAMVO_SHIPPED; every other build is for development and
// tests.
bool test_build() {
#ifdef TAMVO_SHIPPED
    return false;
#else
    return true;
#endif
}

// Windows has no process-wide creation mask: new files take their folder's access list. The
// data root and the shared folder get a private one (make_private) at start, inside the user's
// profile, which is his alone already; files that hold secrets get their own (write_atomic).
void private_by_default() {}

void make_private(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    // The inheritable entry reaches everything inside that inherits, which is all this program
    // makes there.
    try {
        if (!already_private(folder)) set_private_acl(folder);
    } catch (const fs::filesystem_error& e) {
        std::fprintf(stderr, "[Tamvo] %s\n", e.what());
    }
}

void make_private_folder(const fs::path& folder) {
    fs::create_directories(folder);
    if (!already_private(folder)) set_private_acl(folder);
}

namespace {

// Another program (a virus scanner, the indexer, a reader of the log) may hold the target open
// for a moment without delete sharing; the rename is tried again for a short while then.
constexpr int REPLACE_TRIES = 20;
constexpr DWORD REPLACE_PAUSE_MS = 50;

[[noreturn]] void cannot_write(const fs::path& path, DWORD code) {
    throw std::runtime_error("cannot write " + path_text(path) + ": " + error_text(code));
}

}  // namespace

void write_atomic(const fs::path& path, std::string_view data, bool mode_private) {
    const fs::path tmp = path.parent_path() / (L"." + path.filename().native() + L"." +
                                               wide(core::token_hex(4)) + L".tmp");
    std::optional<PrivateSecurity> security;
    if (mode_private) security.emplace(false);
    Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0,
                              security ? security->attributes() : nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) cannot_write(path, ::GetLastError());
    DWORD error = ERROR_SUCCESS;
    size_t done = 0;
    while (done < data.size() && error == ERROR_SUCCESS) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(file.get(), data.data() + done, chunk, &wrote, nullptr) || wrote == 0)
            error = ::GetLastError();
        done += wrote;
    }
    if (error == ERROR_SUCCESS && !::FlushFileBuffers(file.get())) error = ::GetLastError();
    file.reset();
    for (int attempt = 0; error == ERROR_SUCCESS; ++attempt) {
        if (::MoveFileExW(tmp.c_str(), path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        error = ::GetLastError();
        if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) &&
            attempt + 1 < REPLACE_TRIES) {
            ::Sleep(REPLACE_PAUSE_MS);
            error = ERROR_SUCCESS;
        }
    }
    ::DeleteFileW(tmp.c_str());
    cannot_write(path, error);
}

// DPAPI for the current user, with no description, entropy or prompt: only this user on this
// machine opens it again. No key file is involved.
std::string protect_secret(std::string_view plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
        throw std::runtime_error("cannot protect the secret: " + error_text(::GetLastError()));
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return sealed;
}

std::optional<std::string> unprotect_secret(std::string_view sealed) {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{};
    if (sealed.empty() || !::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        // The callers read this as an empty store; the log says why.
        std::fprintf(stderr,
                     "[Tamvo] A protected secret could not be opened (sealed for another Windows "
                     "user or PC, or damaged): %s\n",
                     sealed.empty() ? "empty" : error_text(::GetLastError()).c_str());
        return std::nullopt;
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return plain;
}

// The volume's serial number and the file's index on it; the two are mixed into one number, so
// the same file by any path gives the same id.
std::optional<unsigned long long> file_id(const fs::path& path) {
    const Handle file(::CreateFileW(path.c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    const unsigned long long index =
        (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return index ^
           (static_cast<unsigned long long>(info.dwVolumeSerialNumber) * 0x9E3779B97F4A7C15ULL);
}

// SO_REUSEADDR on Windows would let a second program bind the same port and take requests;
// exclusive use is what a listener that owns its port needs.
void listener_options(Socket socket) {
    const BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool tcp_probe(int port, double timeout_s) {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    u_long non_blocking = 1;
    ::ioctlsocket(s, FIONBIO, &non_blocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!up && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        WSAPOLLFD p{s, POLLWRNORM, 0};
        if (::WSAPoll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1) {
            int err = 0;
            int len = sizeof err;
            up = (p.revents & POLLWRNORM) &&
                 ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
                 err == 0;
        }
    }
    ::closesocket(s);
    return up;
}

std::optional<fs::path> installed_browser() {
    std::vector<fs::path> places;
    const auto add = [&places](std::optional<fs::path> root, const wchar_t* tail) {
        if (root) places.push_back(*root / tail);
    };
    for (const wchar_t* chrome : {L"Google\\Chrome\\Application\\chrome.exe",
                                  L"Microsoft\\Edge\\Application\\msedge.exe"}) {
        add(known_folder(FOLDERID_ProgramFiles), chrome);
        add(known_folder(FOLDERID_ProgramFilesX86), chrome);
        add(local_app_data(), chrome);
    }
    std::error_code ec;
    for (const fs::path& place : places)
        if (fs::is_regular_file(place, ec)) return place;
    return std::nullopt;
}

bool open_in_browser(const std::string& url, std::string* error) {
    if (auto b = env("BROWSER"); b && !b->empty()) {
        std::string failure;
        if (spawn_detached({*b, url}, &failure)) return true;
        if (error) *error = failure;
        return false;
    }
    // The shell opens whatever it is given, programs and files too: only a web address goes to
    // the browser this way.
    const std::string scheme = core::lower(url.substr(0, 8));
    if (!scheme.starts_with("http://") && !scheme.starts_with("https://")) {
        if (error) *error = "not a web address: " + core::printable(url);
        return false;
    }
    try {
        shell_open(url);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

bool open_app_window(const std::string& url, std::string* error) {
    if (auto b = env("BROWSER"); b && !b->empty()) return open_in_browser(url, error);
    if (const auto browser = installed_browser()) {
        std::string failure;
        if (spawn_detached({path_text(*browser), "--app=" + url, "--start-maximized"}, &failure))
            return true;
    }
    return open_in_browser(url, error);
}

// A program built for the windows subsystem starts without a console, and its standard
// handles lead nowhere.
bool has_display() {
    return true;
}

// An administrator's browser keeps its sandbox on Windows.
bool superuser() {
    return false;
}

bool has_console() {
    const auto leads_somewhere = [](DWORD which) {
        const HANDLE h = ::GetStdHandle(which);
        return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
    };
    const bool has = leads_somewhere(STD_OUTPUT_HANDLE) && leads_somewhere(STD_ERROR_HANDLE);
    // Messages are UTF-8; a console shows them so only with its code page set to match.
    if (has) ::SetConsoleOutputCP(CP_UTF8);
    return has;
}

void redirect_console(const fs::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    const int fd =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return;
    }
    // Without a console the C streams have no valid descriptor; point them at the file.
    if (!std::freopen("NUL", "w", stdout) || !std::freopen("NUL", "w", stderr)) {
        ::_close(fd);
        return;
    }
    ::_dup2(fd, ::_fileno(stdout));
    ::_dup2(fd, ::_fileno(stderr));
    ::_close(fd);
    ::SetStdHandle(STD_OUTPUT_HANDLE,
                   reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdout))));
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stderr))));
    // The Windows C runtime has no line buffering (_IOLBF buffers fully): unbuffered, every
    // line is in the file as soon as it is written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace platform
