// The stand-in browser (devtools_peer.cpp) as the tests see it, and reading BrowserError texts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/platform.h"

namespace browser_test {

// The stand-in browser program, built beside the test programs.
inline std::filesystem::path peer_program() {
#ifdef _WIN32
    return platform::program_dir() / "tamvo_devtools_peer.exe";
#else
    return platform::program_dir() / "tamvo_devtools_peer";
#endif
}

// What the stand-in noted in its log: the arguments of each start, and every command it read.
struct PeerLog {
    std::vector<std::vector<std::string>> launches;
    std::vector<core::Json> commands;

    // The commands of one method, in order.
    std::vector<core::Json> sent(const std::string& method) const {
        std::vector<core::Json> out;
        for (const core::Json& c : commands)
            if (core::str_or(c, "method") == method) out.push_back(c);
        return out;
    }
};

inline PeerLog read_peer_log(const std::filesystem::path& file) {
    PeerLog log;
    std::vector<std::string>* args = nullptr;
    for (const std::string& line : core::split(core::read_file(file).value_or(""), "\n")) {
        if (line == "start") {
            args = &log.launches.emplace_back();
        } else if (line == "---") {
            args = nullptr;
        } else if (args) {
            args->push_back(line);
        } else if (auto command = core::parse_json(line)) {
            log.commands.push_back(std::move(*command));
        }
    }
    return log;
}

// The message of the BrowserError that f throws; a failure when it throws nothing or another
// type.
template <typename F>
std::string browser_error(F&& f) {
    try {
        f();
    } catch (const core::BrowserError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no BrowserError";
    return {};
}

}  // namespace browser_test
