// Reading files. (Writing a file that must never be half-written is platform::write_atomic.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace core {

namespace fs = std::filesystem;

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Size in bytes, or -1 when the file is missing.
long long file_size(const fs::path& path);

}  // namespace core
