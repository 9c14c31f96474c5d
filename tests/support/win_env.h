// The POSIX environment calls the suites make, for their Windows build (force-included there by
// tests/CMakeLists.txt): names and values are UTF-8 text, as on Linux.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files.h"
#include "platform/platform.h"

inline int setenv(const char* name, const char* value, int overwrite) {
    if (overwrite || !platform::env(name)) platform::set_env(name, value);
    return 0;
}

// A path's c_str() is wide text on Windows.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
    return setenv(name, core::utf8_of_path(std::filesystem::path(value)).c_str(), overwrite);
}

// An empty value removes the variable from the C runtime and the process environment alike.
inline int unsetenv(const char* name) {
    const std::string n(name);
    return _wputenv_s(std::wstring(n.begin(), n.end()).c_str(), L"");
}
