// Starting things on the PC: apps by spoken name, saved sites, web addresses and searches, a
// YouTube video, a file or folder. Each answers one short sentence for the model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

std::string open_app(std::string_view name);
std::string open_website(std::string_view url_or_search);
std::string play_youtube(std::string_view query);
std::string open_path(std::string_view path);

// An optional http(s) scheme, two or more dotted labels, an optional "/..." without blanks.
bool looks_like_address(std::string_view text);
// The shortcut whose name holds every word of the key and is shortest (the first met on a
// tie); nullopt when none does.
std::optional<std::filesystem::path> pick_shortcut(
    std::string_view key, const std::vector<std::filesystem::path>& shortcuts);

}  // namespace tools
