// What the Win32 files of the platform layer share: UTF-8 <-> UTF-16 at every Windows call, the
// text of a Windows error, owned handles, the user's private security descriptor and winsock's
// one start. Included only by *_win32.cpp.
#pragma once

// In this order: winsock2 before windows, which the rest build on; the known folders' ids are
// defined here (selectany) rather than taken from libuuid.
#include <winsock2.h>

#include <windows.h>

#include <initguid.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::win32 {

// Invalid UTF-8 becomes U+FFFD rather than failing: a name is still shown, never lost silently.
inline std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

inline std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// A path from UTF-8 text, built from its wide form: a narrow fs::path on Windows would be read
// in the ANSI code page and lose every letter outside it.
inline std::filesystem::path path_of(std::string_view utf8_text) {
    return std::filesystem::path(wide(utf8_text));
}

inline std::string path_text(const std::filesystem::path& path) {
    return utf8(std::wstring_view(path.native()));
}

// The system's own words for an error code, in UTF-8, without the trailing line end.
inline std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : utf8(text);
}

inline std::system_error system_error(DWORD code, const std::string& what) {
    return std::system_error(static_cast<int>(code), std::system_category(), what);
}

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_) ::CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

// The TOKEN_USER record (with its SID) of a process; empty when it cannot be read.
inline std::vector<unsigned char> process_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    const Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        return {};
    return user;
}

inline PSID user_sid(std::vector<unsigned char>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// A security descriptor whose protected DACL gives this user full control and nobody else any
// access: the Windows form of mode 0700/0600. inherit: folders pass it on to what is made
// inside them.
class PrivateSecurity {
  public:
    explicit PrivateSecurity(bool inherit);
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;
    ~PrivateSecurity() {
        if (acl_) ::LocalFree(acl_);
    }

    PACL acl() const { return acl_; }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

  private:
    std::vector<unsigned char> user_;  // TOKEN_USER with the SID
    PACL acl_ = nullptr;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// A known folder of the user (LocalAppData, Profile, Downloads...); nullopt when it has none.
inline std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* found = nullptr;
    const HRESULT rc = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found);
    std::optional<std::filesystem::path> path;
    if (SUCCEEDED(rc) && found && *found) path = std::filesystem::path(found);
    ::CoTaskMemFree(found);
    return path;
}

// Winsock is started once for the whole process and stays up until it ends.
inline void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("Windows sockets cannot be started");
}

}  // namespace platform::win32
