/*
 * Finds files by name under a set of folders and reads a text file into a string of limited
 * length. The search walks each root with its own stack of pending folders, while one clock covers
 * all roots; matches are gathered first, then sorted and cut to the limit. Failures such as a
 * missing file or an empty query come back as ordinary sentences in the returned string, so a
 * caller cannot tell them from results by type.
 */
#include "tools/files.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr double BUDGET_S = 8;
// In bytes, tested before the file is loaded, so a larger one is never brought into memory.
constexpr long long MAX_READ = 5'000'000;

const std::set<std::string, std::less<>> SKIPPED = {
    "venv", "build", "AppData", "__pycache__", "node_modules", ".git", ".gradle", ".dart_tool"};

// Applied to sub-folders only: a root is walked whatever its name, and a file starting with a dot
// can still match. The listed names are compared with exact case.
bool skipped(const std::string& name) {
    return name.starts_with('.') || SKIPPED.contains(name);
}

struct Found {
    fs::file_time_type time;
    std::string path;
};

}  // namespace

std::string unquoted_path(std::string_view path) {
    std::string_view p = core::trim_view(path);
    // Each end on its own: a path pasted with one quote, or with doubled ones, still reads.
    const size_t first = p.find_first_not_of('"');
    if (first == std::string_view::npos) return {};
    // Since some character is not a quote, the backward search finds one too. Blanks were trimmed
    // before the quotes, so blanks inside the quotes stay.
    p = p.substr(first, p.find_last_not_of('"') - first + 1);
    return std::string(p);
}

std::vector<fs::path> search_roots() {
    const fs::path home = platform::home_dir();
    // Order matters: the roots share one time budget, so the later ones are the first to be cut
    // short.
    return {home / "Desktop", home / "Documents", home / "Downloads",  home / "Pictures",
            home / "Videos",  home / "Music",     "C:\\Claude Cowork", "C:\\ZarnApp"};
}

std::string find_files(std::string_view query, size_t limit) {
    return find_files_in(search_roots(), query, limit, BUDGET_S);
}

std::string find_files_in(const std::vector<fs::path>& roots, std::string_view query, size_t limit,
                          double budget_s) {
    // Each word may occur anywhere in the name, in any order and case: "tax 2024" finds
    // "2024_Tax_return.pdf".
    const std::vector<std::string> words = core::split(core::lower(query));
    if (words.empty()) return "What should I search for?";

    const auto start = std::chrono::steady_clock::now();
    const auto over_budget = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
               budget_s;
    };
    std::vector<Found> found;
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        // Top-down, one folder at a time: its files first, then its sub-folders that are not
        // skipped. Links to folders are never followed, so a loop cannot trap the walk.
        std::vector<fs::path> folders{root};
        while (!folders.empty()) {
            const fs::path folder = std::move(folders.back());
            folders.pop_back();
            std::vector<fs::path> subfolders;
            // An error while opening or listing a folder ends that folder only; matches already
            // found in it are kept and the walk goes on.
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                const fs::directory_entry& entry = *it;
                const std::string name = core::utf8_of_path(entry.path().filename());
                std::error_code type_ec;
                if (entry.is_directory(type_ec)) {
                    if (!entry.is_symlink(type_ec) && !skipped(name))
                        subfolders.push_back(entry.path());
                    // Folders are never results themselves, even when their name matches.
                    continue;
                }
                const std::string lower = core::lower(name);
                if (!std::all_of(words.begin(), words.end(),
                                 [&](const std::string& w) { return core::contains(lower, w); }))
                    continue;
                std::error_code time_ec;
                const auto time = entry.last_write_time(time_ec);
                // Without a time the file could not be placed in the order, so it is left out.
                if (!time_ec) found.push_back({time, core::utf8_of_path(entry.path())});
            }
            ec.clear();
            // Tested after a folder's files, and the break leaves only this root. Each remaining
            // root therefore still has its top folder searched, even with the budget spent.
            if (over_budget()) break;
            // Reversed onto the stack, so the folder's sub-folders are walked in the order met.
            folders.insert(folders.end(), subfolders.rbegin(), subfolders.rend());
        }
    }
    if (found.empty()) return "No file found matching \"" + std::string(query) + "\".";
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        // Equal times fall back to the path, so the order does not depend on how the folders were
        // walked.
        return a.time != b.time ? a.time > b.time : a.path > b.path;
    });
    std::string out = "Found (newest first):";
    for (size_t i = 0; i < found.size() && i < limit; ++i)
        out += "\n" + std::to_string(i + 1) + ". " + found[i].path;
    return out;
}

std::string read_text_file(std::string_view path, size_t max_chars) {
    const std::string p = unquoted_path(path);
    std::error_code ec;
    const fs::path file = core::path_from_utf8(p);
    if (!fs::is_regular_file(file, ec)) return "File not found: " + p;
    if (core::file_size(file) > MAX_READ) return "File is too large to read.";
    const auto bytes = core::read_file(file);
    // The file can vanish or refuse to open after the checks above, hence a second test.
    if (!bytes) return "File not found: " + p;
    // Pairs must go first: turning single carriage returns into line breaks before this would make
    // two breaks out of each "\r\n".
    std::string text = core::replace_all(core::drop_invalid(*bytes), "\r\n", "\n");
    std::replace(text.begin(), text.end(), '\r', '\n');
    return core::cut(text, max_chars);
}

}  // namespace tools
