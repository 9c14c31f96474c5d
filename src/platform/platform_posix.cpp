/*
 * Implements the environment, folder, file, secret, network, browser and console calls on POSIX.
 * Folder lookups go through env() and treat an empty variable like an unset one before they fall
 * back on the home folder. Sealing a secret fetches a key file, made on first need with
 * write_atomic and then linked into place; opening one only reads that key. Failed writes throw,
 * while probes and lookups answer with false, an empty text or nullopt. What lasts between calls
 * lies in the environment, the files and the standard streams, not in variables here.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/crypto.h"
#include "core/files.h"
#include "core/random.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace platform {

void make_private_folder(const fs::path& folder) {
    fs::create_directories(folder);
    // create_directories leaves an existing folder's rights alone, so they are set in a second
    // step for old and new alike. Parents made on the way keep the default rights.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied at once, because a later setenv may invalidate the pointer getenv gave. A variable
    // set to nothing comes back as an empty string, not nullopt.
    return std::string(v);
}

// Replaces any earlier value. setenv must not run while another thread reads the environment.
void set_env(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

// The last argument 0 makes setenv keep an existing variable, even one set to an empty string.
void set_env_default(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 0);
}

fs::path home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return *h;
    return fs::current_path();
}

namespace {

// XDG_DOWNLOAD_DIR from the user's user-dirs.dirs: `XDG_DOWNLOAD_DIR="$HOME/Downloads"`.
std::optional<fs::path> xdg_download_dir() {
    if (auto v = env("XDG_DOWNLOAD_DIR"); v && !v->empty()) return fs::path(*v);
    const auto config = env("XDG_CONFIG_HOME");
    const fs::path file =
        (config && !config->empty() ? fs::path(*config) : home_dir() / ".config") /
        "user-dirs.dirs";
    // A missing file needs no check: the stream starts out failed and the loop does not run.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=\"";
        // The size check demands a closing quote besides the opening one that ends KEY. Without it
        // a line holding just KEY would pass, and the length computed below would wrap.
        if (!line.starts_with(KEY) || line.size() < KEY.size() + 1 || line.back() != '"') continue;
        // For `XDG_DOWNLOAD_DIR="$HOME/Downloads"` the line has 34 characters and KEY 18, which
        // leaves the 15 of `$HOME/Downloads`.
        std::string value = line.substr(KEY.size(), line.size() - KEY.size() - 1);
        if (value.starts_with("$HOME")) value = home_dir().string() + value.substr(5);
        // Only an absolute path is taken; after any other value the search goes on with the next
        // line.
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return std::nullopt;
}

}  // namespace

fs::path downloads_dir() {
    std::error_code ec;
    // A folder named by the XDG setting is used only if it exists; it is not created, unlike the
    // fallback below.
    if (auto xdg = xdg_download_dir(); xdg && fs::is_directory(*xdg, ec)) return *xdg;
    const fs::path folder = home_dir() / "Downloads";
    fs::create_directories(folder);
    return folder;
}

std::string computer_name() {
    char name[256] = {};
    // The last byte stays zero, since gethostname need not terminate a name it had to cut.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

fs::path data_root() {
    if (auto la = env("LOCALAPPDATA"); la && !la->empty()) return fs::path(*la) / "Tamvo";
    return home_dir() / "Tamvo";
}

fs::path shared_root() {
    if (auto la = env("LOCALAPPDATA"); la && !la->empty()) return fs::path(*la) / "TamvoShared";
    return home_dir() / "TamvoShared";
}

fs::path program_dir() {
    std::error_code ec;
    // The kernel keeps this link pointing at the running executable; the working directory stands
    // in when it cannot be read.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

fs::path program_file() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() / "tamvo" : exe;
}

bool packaged_app() {
    return env("TAMVO_TEST_PACKAGED").value_or("") == "1";
}

bool test_build() {
    return true;
}

void make_private(const fs::path& folder) {
    // Top-down, each folder closed to others before its entries are read: once a folder is the
    // user's alone, nobody else can swap one of its entries for a link while this runs.
    const uid_t me = ::geteuid();
    struct stat st {};
    // A missing folder, something else than a folder, or one owned by another user is left
    // untouched without a message.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) return;
    if ((st.st_mode & 07777) != 0700) ::chmod(folder.c_str(), 0700);
    std::vector<fs::path> folders{folder};
    while (!folders.empty()) {
        const fs::path current = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        // An error ends the walk of this one folder; those still waiting in the list are handled
        // all the same.
        for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& path = it->path();
            // lstat describes a link itself and not its target. A link is neither folder nor
            // regular file, so it passes both branches unchanged.
            if (::lstat(path.c_str(), &st) != 0 || st.st_uid != me) continue;
            // Regular files keep only the owner's bits: 0644 becomes 0600 and 0755 becomes 0700.
            // The mask 07777 makes set-user-id, set-group-id and sticky bits count as a difference
            // too.
            if (S_ISDIR(st.st_mode)) {
                if ((st.st_mode & 07777) != 0700) ::chmod(path.c_str(), 0700);
                folders.push_back(path);
            } else if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != (st.st_mode & 0700)) {
                ::chmod(path.c_str(), st.st_mode & 0700);
            }
        }
    }
}

void write_atomic(const fs::path& path, std::string_view data, bool mode_private) {
    // Same folder as the target, because rename replaces a file in one step only within one
    // filesystem. The random part keeps two writers of the same target apart.
    const fs::path tmp =
        path.parent_path() / ("." + path.filename().string() + "." + core::token_hex(4) + ".tmp");
    // O_EXCL refuses a name that already exists, and the mode applies from creation, so a private
    // file is at no moment readable by others.
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_private ? 0600 : 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // A signal before any byte was written is no failure. A write may also take only part of
        // the data; done then marks where the next round goes on.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    const int saved = errno;
    // The data must be on disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = ok ? errno : saved;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
    }
}

namespace {

// Stands in front of each sealed text and is checked before the key is read. Changing it makes
// secrets sealed earlier unreadable.
constexpr std::string_view SEAL_MAGIC = "TVS1";

fs::path secret_key_path() {
    if (auto c = env("XDG_CONFIG_HOME"); c && !c->empty())
        return fs::path(*c) / "tamvo" / "secret.key";
    return home_dir() / ".config" / "tamvo" / "secret.key";
}

std::optional<std::string> read_key(const fs::path& path) {
    auto key = core::read_file(path);
    // A file of the wrong length counts as no key, just like a missing one.
    if (!key || key->size() != core::AES_KEY_BYTES) return std::nullopt;
    return key;
}

// The user's key, made on first use. Two processes starting at once must end up with the same
// key, so a new key is written under a private name and linked into place, which fails when the
// other one was first.
std::string secret_key() {
    const fs::path path = secret_key_path();
    if (auto key = read_key(path)) return *key;
    std::error_code ec;
    // An error here is not reported at once: without the folder, write_atomic below throws.
    fs::create_directories(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
    const fs::path mine = path.parent_path() / (".secret.key." + core::token_hex(6));
    write_atomic(mine, core::random_bytes(core::AES_KEY_BYTES), true);
    const bool linked = ::link(mine.c_str(), path.c_str()) == 0;
    // Saved first, because unlink may change errno.
    const int err = errno;
    ::unlink(mine.c_str());
    if (!linked && err != EEXIST)
        throw std::runtime_error("cannot keep the secret key in " + path.string() + ": " +
                                 std::strerror(err));
    // Read back from the final path instead of returning the bytes made above: when another
    // process was first, its key is the one to use.
    if (auto key = read_key(path)) return *key;
    // Reached when a file is there but does not hold a key of the right length; it is reported and
    // not replaced.
    throw std::runtime_error("the secret key in " + path.string() + " is damaged");
}

}  // namespace

std::string protect_secret(std::string_view plain) {
    return std::string(SEAL_MAGIC) + core::aes_gcm_seal(secret_key(), plain);
}

std::optional<std::string> unprotect_secret(std::string_view sealed) {
    if (!sealed.starts_with(SEAL_MAGIC)) return std::nullopt;
    // read_key and not secret_key: a key made now could not open anything sealed before.
    const auto key = read_key(secret_key_path());
    if (!key) return std::nullopt;
    return core::aes_gcm_open(*key, sealed.substr(SEAL_MAGIC.size()));
}

std::optional<unsigned long long> file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // stat follows links, so a link has its target's number. Inode numbers are unique within one
    // filesystem only.
    return static_cast<unsigned long long>(st.st_ino);
}

void listener_options(Socket socket) {
    const int yes = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool tcp_probe(int port, double timeout_s) {
    // Non-blocking, so that connect returns at once and poll below can limit the wait.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!up && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // A result of 1 says that the attempt has ended, not that it succeeded; SO_ERROR tells a
        // refusal from a connection. A timeout_s of 0.25 waits 250 ms, and running out of time
        // leaves the answer false.
        if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            up = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return up;
}

bool open_in_browser(const std::string& url, std::string* error) {
    std::string failure;
    std::vector<std::string> argv;
    // BROWSER wins, and its whole value is passed as the program's name. If that program does not
    // start, xdg-open is not tried in its place.
    if (auto b = env("BROWSER"); b && !b->empty()) {
        argv = {*b, url};
    } else if (find_program("xdg-open")) {
        argv = {"xdg-open", url};
    } else {
        if (error) *error = "no default browser is set up (no BROWSER and no xdg-open)";
        return false;
    }
    if (spawn_detached(argv, &failure)) return true;
    if (error) *error = failure;
    return false;
}

std::optional<fs::path> installed_browser() {
    return std::nullopt;
}

bool open_app_window(const std::string& url, std::string* error) {
    return open_in_browser(url, error);
}

bool has_console() {
    // F_GETFD fails only on a closed descriptor, so a stream led to /dev/null counts as present.
    return ::fcntl(STDOUT_FILENO, F_GETFD) != -1 && ::fcntl(STDERR_FILENO, F_GETFD) != -1;
}

bool has_display() {
    return !env("DISPLAY").value_or("").empty() || !env("WAYLAND_DISPLAY").value_or("").empty();
}

bool superuser() {
    return ::geteuid() == 0;
}

void redirect_console(const fs::path& path) {
    // Close-on-exec covers this descriptor only: the copies dup2 makes do not carry the flag, so
    // started programs still inherit both streams.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A closed stream leaves its number free, so the file may have been given it: move the file
    // above both before pointing them at it, or the close below would take a stream away again.
    if (fd <= STDERR_FILENO) {
        // Gives the lowest free number from 3 upwards.
        const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        if (above < 0) return;
        fd = above;
    }
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // A stream to a file is otherwise fully buffered, and lines would reach the log late. stderr
    // is unbuffered from the start and needs no such call.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

}  // namespace platform
