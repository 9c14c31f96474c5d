#include "world.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "brain/config.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tamvo_test {

TempDir::TempDir() {
    path_ = fs::temp_directory_path() / ("tamvo-test-" + core::token_hex(6));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void FreshWorld::SetUp() {
    setenv("TAMVO_DATA", data().c_str(), 1);
    setenv("LOCALAPPDATA", (dir_.path() / "local").c_str(), 1);
    // The key that seals the account's secrets lives in the user's configuration folder.
    setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    brain::init_core();
}

fs::path FreshWorld::data() const {
    return dir_.path() / "data";
}

std::vector<core::Json> logged(std::string_view kind) {
    std::vector<core::Json> out;
    for (const auto& line : core::split(core::read_file(brain::LOG_PATH).value_or(""), "\n"))
        if (auto j = core::parse_json(line);
            j && (kind.empty() || core::str_or(*j, "kind") == kind))
            out.push_back(std::move(*j));
    return out;
}

std::vector<std::string> open_to_others(const fs::path& folder) {
    std::vector<std::string> out;
    constexpr auto others = fs::perms::group_all | fs::perms::others_all;
    // A running program may rename a file away while this looks: such an entry is passed over.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        const fs::file_status status = it->symlink_status(status_ec);
        if (status_ec || fs::is_symlink(status) ||
            (status.permissions() & others) == fs::perms::none)
            continue;
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions()));
        out.push_back(it->path().string() + " " + mode);
    }
    if (ec) ADD_FAILURE() << "cannot walk " << folder << ": " << ec.message();
    return out;
}

static fs::path env_path(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? fs::path(v) : fallback;
}

bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

fs::path build_dir() {
    return env_path("TAMVO_BUILD_DIR", fs::current_path());
}

core::Json reply(const std::string& content) {
    return {{"role", "assistant"}, {"content", content}};
}

core::Json calls(const std::string& name, const std::string& args, const std::string& id) {
    return {
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", core::Json::array({{{"id", id},
                                           {"type", "function"},
                                           {"function", {{"name", name}, {"arguments", args}}}}})}};
}

}  // namespace tamvo_test
