// Self-update: the maker's version document, the update record the HUD shows, and the install
// that downloads the Windows installer, checks its SHA-256 and hands over to it. Nothing is
// installed unless the user asks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace update {

using core::Json;

// What the HUD shows; readers get a copy taken under the record's lock.
struct Record {
    bool available = false;
    std::string version, notes;
    std::string status = "idle";  // idle, downloading, installing, error
    int progress = 0;             // percent of the download
    std::string error, url, sha256;
    long long size = 0;
};
Record record();
// {available, version, notes, status, progress, error, url, sha256, size}
Json record_json();

// A version as the numbers of its first four runs of decimal digits ("0.5.10-beta": 0, 5, 10);
// a text without digits gives (0).
std::vector<unsigned long long> version_key(std::string_view version);
// Numbers compared in order; a key that is a prefix of another is smaller.
bool newer(std::string_view offered, std::string_view running);

// Reads the document and updates the record; pushes one update_available event for a version
// that is news. A failure is logged as update_check_error and changes nothing. Answers the
// record.
Json update_check();
// Starts an install of the known update: {ok: true, status} or {error: text}, at once.
Json update_install();

// "/ALLUSERS" for a program folder under ProgramFiles, ProgramFiles(x86) or ProgramW6432 (any
// case), else "/CURRENTUSER".
std::string install_scope(const std::filesystem::path& program_folder);
// The command line that waits for this process to end, runs the installer silently into the
// program's folder and starts the program again. Throws std::runtime_error for a path or extra
// switches the command interpreter could read as more than text.
std::string installer_line(const std::filesystem::path& installer, std::string_view scope,
                           const std::filesystem::path& program_folder,
                           const std::filesystem::path& program, std::string_view extra);

// The running version, then a fresh record. Until this it reads "0".
void init_update(std::string running_version);
// The update loop: a check 40 s after start, then every 6 hours.
void start();

// What ends an install: the installer's command line started, then the process ended. By
// default the platform's detached start and an immediate exit; tests put their own here.
struct Handover {
    std::function<void(const std::string& line)> start;
    std::function<void()> exit;
};
void set_handover(Handover handover);

}  // namespace update
