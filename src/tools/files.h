// Finding his files by words of their names, and reading a text file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// The folders searched, in order; the roots that are not folders are skipped when searching.
std::vector<std::filesystem::path> search_roots();

std::string find_files(std::string_view query, size_t limit = 12);
// The search over the given roots, with the walk's time budget in seconds.
std::string find_files_in(const std::vector<std::filesystem::path>& roots, std::string_view query,
                          size_t limit, double budget_s);

// A path as he may give it: blanks, then every double quote at either end, removed.
std::string unquoted_path(std::string_view path);

std::string read_text_file(std::string_view path, size_t max_chars = 6000);

}  // namespace tools
