/*
 * Opens, reads and measures files and converts their paths to and from UTF-8, reporting a file
 * that cannot be used through the return value.
 */
#include "core/files.h"

#include <fstream>
#include <sstream>

namespace core {

fs::path path_from_utf8(std::string_view text) {
    // A char8_t string makes fs::path take the bytes as UTF-8 whatever the platform's narrow
    // encoding.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
    // The CRT's narrow fopen reads the ANSI code page; its wide twin takes the path as is.
    const std::string_view m(mode);
    return _wfopen(path.c_str(), std::wstring(m.begin(), m.end()).c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail bit on ss, not on in, so it yields an empty string and not
    // nullopt.
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

long long file_size(const fs::path& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(n);
}

}  // namespace core
