// Every operating-system call the assistant's logic needs, with the meaning the logic gives it.
// platform_posix.cpp and platform_win32.cpp implement it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace platform {

namespace fs = std::filesystem;

// Environment. env() gives nullopt for an unset variable.
std::optional<std::string> env(const char* name);
void set_env(const char* name, const std::string& value);
// Sets the variable only where it is absent, so a value given from outside wins.
void set_env_default(const char* name, const std::string& value);

fs::path home_dir();
// Where the user keeps downloads: on Windows his Downloads known folder; elsewhere the XDG
// download folder (XDG_DOWNLOAD_DIR, else the user-dirs.dirs entry) when it names an existing
// folder, else Downloads in the home folder, created when missing.
fs::path downloads_dir();
// The computer's network name; empty when it has none.
std::string computer_name();
// %LOCALAPPDATA%\Tamvo, or the folder Tamvo in the home folder when LOCALAPPDATA is unset.
fs::path data_root();
// The folder that shares state between copies of the program (the microphone claim).
fs::path shared_root();
// Folder of the running program.
fs::path program_dir();
// The running program's executable file.
fs::path program_file();

// The installed, packaged program that its installer can replace. The Windows build answers
// from its installation; this build serves development and tests only, so it never is one,
// unless TAMVO_TEST_PACKAGED is "1": tests play the installed program that way to reach the
// update's download.
bool packaged_app();
// A development or test build, never shipped to users (this build: always).
bool test_build();

// From here on every file and folder this process makes is the user's alone (no access for his
// group or others). Called first thing at start. Programs started with spawn_detached (his
// browser, his apps) get his own setting back.
void private_by_default();
// Takes every access of other users away from a folder and everything in it: folders become
// 0700, files keep only their owner's permissions. Links are left as they are and never
// followed, and only what this user owns is changed or entered, so nothing outside the folder
// changes. A missing folder stays missing.
void make_private(const fs::path& folder);
// Creates the folder (with parents) and makes it readable by the user only, also when it was
// made earlier with wider rights. Throws std::filesystem::filesystem_error when it cannot.
void make_private_folder(const fs::path& folder);

// Writes to a temporary file in the same folder, flushes it to disk and renames it over the
// target: a reader sees the old content or the new, never a part. Throws std::runtime_error on
// failure, leaving the target untouched. mode_private makes the file readable by the user only.
void write_atomic(const fs::path& path, std::string_view data, bool mode_private = false);

// Seals a secret so that only this user on this machine can open it again: AES-256-GCM under a
// key kept in a file that only the user may read, in his own configuration folder
// ($XDG_CONFIG_HOME/tamvo, else ~/.config/tamvo), made on first use. Throws std::runtime_error
// when the key cannot be made or read.
std::string protect_secret(std::string_view plain);
// nullopt when the bytes were sealed under another key (another user or machine), changed, or
// no key exists.
std::optional<std::string> unprotect_secret(std::string_view sealed);

// An identity of the file that survives a rename and differs for a new file at the same path
// (the inode); nullopt when the file is missing.
std::optional<unsigned long long> file_id(const fs::path& path);

// Socket options for a listener that must own its port alone: address reuse after a restart,
// but never a second listener on the same port (which would take half of the requests).
void listener_options(Socket socket);

// True when a TCP connection to 127.0.0.1:port succeeds within timeout_s.
bool tcp_probe(int port, double timeout_s);

// Hands an address to the user's default browser ($BROWSER, else xdg-open). Returns false with
// a reason when there is none; never throws.
bool open_in_browser(const std::string& url, std::string* error);
// Chrome, else Edge, from its usual install folders (Program Files, Program Files (x86), the
// user's LocalAppData); nullopt where none is installed, and always on hosts other than
// Windows, whose browsers are found in the search path.
std::optional<fs::path> installed_browser();
// Opens the HUD address in an application window where the platform has one (Chrome or Edge
// with --app on Windows); elsewhere the default browser.
bool open_app_window(const std::string& url, std::string* error);

// Makes the stop requests (SIGTERM and SIGINT; on Windows the console's close and Ctrl+C) wait
// for wait_stop_signal instead of ending the process. Call before any thread starts.
void hold_stop_signals();
// Blocks until a stop request arrives.
void wait_stop_signal();

// True when standard output and standard error both lead somewhere (a console, file or pipe).
bool has_console();
// True when a window can be shown: always on Windows; on Linux a display (X or Wayland) is named.
bool has_display();
// True when this process runs as the superuser (root), where Chromium starts only unsandboxed.
bool superuser();
// Appends standard output and standard error to the file, line-buffered.
void redirect_console(const fs::path& path);

}  // namespace platform
