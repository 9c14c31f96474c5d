// Reading files. (Writing a file that must never be half-written is platform::write_atomic.)
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

namespace fs = std::filesystem;

// Paths and UTF-8 text: every path that comes from text (environment, JSON, settings) or goes
// into text (logs, answers, C libraries) crosses here, so non-ASCII folder names (a Hindi user
// name) survive on Windows, where a narrow string would be read in the ANSI code page.
fs::path path_from_utf8(std::string_view text);
std::string utf8_of_path(const fs::path& path);

// std::fopen for a path of any letters; nullptr when it cannot be opened.
std::FILE* open_file(const fs::path& path, const char* mode);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Size in bytes, or -1 when the file is missing.
long long file_size(const fs::path& path);

}  // namespace core
