#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {

namespace {

// The file-mode mask the user had before private_by_default; -1 while it was not called.
std::atomic<int> user_umask{-1};

std::string os_error(int code) {
    return std::system_category().message(code);
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Close-on-exec from birth: a program another thread starts at the same moment must not
// inherit our ends, or ours would never see end-of-file.
bool open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.read = Fd(fds[0]);
    pipe.write = Fd(fds[1]);
    return true;
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts the program in a process group of its own, so a time-out also ends whatever it
// started, with a clean signal state, since an ignored or blocked signal would otherwise pass on
// to it. The file actions are used up. Answers posix_spawn's error, 0 when it started.
int spawn_own_group(const std::string& path, posix_spawn_file_actions_t* actions,
                    std::vector<char*>& args, pid_t* pid) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    for (int number : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&signals, number);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    const int spawned = posix_spawn(pid, path.c_str(), actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
}

// Writing to a program that has stopped reading raises SIGPIPE, which would end the whole
// assistant. Blocked on this thread, the write fails with EPIPE instead, and the signal left
// pending is taken before the old mask comes back.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock() {
        const timespec none{};
        while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t pipe_;
    sigset_t old_;
};

// For the forked child, where a failure has no one else to tell.
void report_errno(int fd) {
    const int code = errno;
    if (::write(fd, &code, sizeof code) < 0) return;
}

bool is_executable(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (is_executable(path)) return path;
        return std::nullopt;
    }
    const char* path_variable = std::getenv("PATH");
    for (const std::string& folder :
         core::split(path_variable ? path_variable : "/usr/local/bin:/usr/bin:/bin", ":")) {
        // An empty entry means the current folder, as for the shell.
        std::string candidate = (folder.empty() ? "." : folder) + "/" + std::string(name);
        if (is_executable(candidate)) return candidate;
    }
    return std::nullopt;
}

// The time-out bounds a real program, so it is not scaled by core::set_time_scale.
ProcessResult run_process(const std::vector<std::string>& argv, double timeout_s,
                          std::string_view stdin_data) {
    ProcessResult result;
    const auto cannot_start = [&result](std::string why) {
        result.exit_code = 127;
        result.err = std::move(why);
        return result;
    };
    if (argv.empty()) return cannot_start("no program given");
    const std::optional<std::string> path = find_program(argv[0]);
    if (!path) return cannot_start("cannot start " + argv[0] + ": not found");
    std::vector<char*> args = c_argv(argv);

    Pipe in, out, err;
    if (!open_pipe(in) || !open_pipe(out) || !open_pipe(err))
        return cannot_start("cannot start " + argv[0] + ": " + os_error(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    pid_t pid = -1;
    const int spawned = spawn_own_group(*path, &actions, args, &pid);
    if (spawned != 0) return cannot_start("cannot start " + argv[0] + ": " + os_error(spawned));
    in.read.reset();
    out.write.reset();
    err.write.reset();

    Fd& to_in = in.write;
    Fd& from_out = out.read;
    Fd& from_err = err.read;
    std::optional<SigpipeBlock> sigpipe_block;
    if (stdin_data.empty()) {
        to_in.reset();
    } else {
        sigpipe_block.emplace();
        ::fcntl(to_in.get(), F_SETFL, ::fcntl(to_in.get(), F_GETFL) | O_NONBLOCK);
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_s));
    int status = 0;
    bool reaped = false;
    char buffer[65536];
    for (;;) {
        const bool output_open = from_out || from_err;
        if (!output_open) {
            // The program may outlive its output, so wait for its exit too.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) {
                reaped = done == pid;
                break;
            }
        }
        int wait_ms = -1;
        if (timeout_s > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        // With the output closed poll only sleeps between checks for the exit.
        if (!output_open) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);

        pollfd fds[3];
        nfds_t count = 0;
        for (Fd* fd : {&from_out, &from_err, &to_in})
            if (*fd)
                fds[count++] = {.fd = fd->get(),
                                .events = static_cast<short>(fd == &to_in ? POLLOUT : POLLIN),
                                .revents = 0};
        if (::poll(fds, count, wait_ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == to_in.get()) {
                const ssize_t n = ::write(to_in.get(), stdin_data.data(), stdin_data.size());
                if (n > 0) stdin_data.remove_prefix(static_cast<size_t>(n));
                // All fed, or the program stopped reading (EPIPE): either way stdin is done.
                if (stdin_data.empty() || (n < 0 && errno != EAGAIN && errno != EINTR))
                    to_in.reset();
                continue;
            }
            const bool is_out = fds[i].fd == from_out.get();
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (is_out ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                (is_out ? from_out : from_err).reset();
        }
    }
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    result.exit_code = exit_code(status);
    return result;
}

int run_lines(const std::vector<std::string>& argv, std::stop_token stop,
              const std::function<void(std::string_view line)>& on_line) {
    if (argv.empty()) throw std::runtime_error("no program given");
    const std::optional<std::string> path = find_program(argv[0]);
    if (!path) throw std::runtime_error("cannot start " + argv[0] + ": not found");
    std::vector<char*> args = c_argv(argv);
    Pipe out;
    if (!open_pipe(out))
        throw std::runtime_error("cannot start " + argv[0] + ": " + os_error(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 2);
    pid_t pid = -1;
    const int spawned = spawn_own_group(*path, &actions, args, &pid);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + os_error(spawned));
    out.write.reset();

    int status = 0;
    bool reaped = false;
    const auto reap = [&] {
        if (!reaped) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        reaped = true;
    };
    try {
        std::string pending;
        char buffer[16384];
        // A short poll, so a stop is seen at once without a second wake-up channel.
        while (out.read && !stop.stop_requested()) {
            pollfd fd{.fd = out.read.get(), .events = POLLIN, .revents = 0};
            const int ready = ::poll(&fd, 1, 50);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t n = ::read(out.read.get(), buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                out.read.reset();
                break;
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                std::string_view line(pending.data() + start, end - start);
                if (line.ends_with('\r')) line.remove_suffix(1);
                on_line(line);
            }
            pending.erase(0, start);
        }
        if (!pending.empty() && !stop.stop_requested()) on_line(pending);
        // The program may outlive its output; a stop ends the wait for its exit.
        while (!reaped && !stop.stop_requested()) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) {
                reaped = done == pid;
                if (!reaped) break;
            } else {
                ::poll(nullptr, 0, 20);
            }
        }
    } catch (...) {
        reap();
        throw;
    }
    reap();
    return exit_code(status);
}

struct PipedProgram::Impl {
    pid_t pid = -1;
    Fd to_program;     // its descriptor 3 reads what we write here
    Fd from_program;   // what it writes on its descriptor 4
    Fd errors;         // its error stream; read by the reader, beside its replies
    std::mutex mutex;  // guards reaped and the signal to a process id that may be reused
    bool reaped = false;
    int status = 0;
    std::mutex errors_mutex;
    std::string error_tail;  // the last ERROR_TAIL bytes of its error stream

    // Keeps what the error stream has ready; false at its end.
    bool read_errors() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(errors.get(), buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            errors.reset();
            return false;
        }
        std::lock_guard lock(errors_mutex);
        error_tail.append(buffer, static_cast<size_t>(n));
        if (error_tail.size() > ERROR_TAIL) error_tail.erase(0, error_tail.size() - ERROR_TAIL);
        return true;
    }

    // Reaps the program when it has exited; true when it has. The mutex is held.
    bool reap_locked(bool block) {
        if (reaped) return true;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
            if (done == pid) return reaped = true;
            if (done < 0 && errno == EINTR) continue;
            // Not ours any more (ECHILD): nothing is left to reap or to signal.
            if (done < 0) return reaped = true;
            return false;
        }
    }
};

PipedProgram::PipedProgram(const std::vector<std::string>& argv) : impl_(std::make_unique<Impl>()) {
    if (argv.empty()) throw std::runtime_error("no program given");
    const std::optional<std::string> path = find_program(argv[0]);
    if (!path) throw std::runtime_error("cannot start " + argv[0] + ": not found");
    const auto failed = [&argv](int code) {
        return std::runtime_error("cannot start " + argv[0] + ": " + os_error(code));
    };
    std::vector<char*> args = c_argv(argv);
    Pipe commands, replies, report, errors;
    if (!open_pipe(commands) || !open_pipe(replies) || !open_pipe(report) || !open_pipe(errors))
        throw failed(errno);
    // Above the descriptors the program gets, so that no dup2 below lands on its own source.
    for (Fd* fd : {&errors.write, &commands.read, &replies.write}) {
        const int high = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 10);
        if (high < 0) throw failed(errno);
        *fd = Fd(high);
    }
    const int mask = user_umask;
    const pid_t child = ::fork();
    if (child < 0) throw failed(errno);
    if (child == 0) {
        // Other threads may have held locks at the fork: only async-signal-safe calls here.
        ::setpgid(0, 0);
        const int null_device = ::open("/dev/null", O_RDWR);
        if (null_device >= 0) {
            ::dup2(null_device, 0);
            ::dup2(null_device, 1);
        }
        if (::dup2(errors.write.get(), 2) < 0 || ::dup2(commands.read.get(), 3) < 0 ||
            ::dup2(replies.write.get(), 4) < 0) {
            report_errno(report.write.get());
            ::_exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int number : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
            ::sigaction(number, &default_action, nullptr);
        // His browser keeps his own file modes for what it saves (downloads).
        if (mask >= 0) ::umask(static_cast<mode_t>(mask));
        ::execve(path->c_str(), args.data(), environ);
        report_errno(report.write.get());
        ::_exit(127);
    }
    impl_->pid = child;
    // Also in the parent, so that a kill right after the start reaches the group.
    ::setpgid(child, child);
    report.write.reset();
    int code = 0;
    ssize_t n;
    while ((n = ::read(report.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof code)) {
        std::lock_guard lock(impl_->mutex);
        impl_->reap_locked(true);
        throw failed(code);
    }
    impl_->to_program = std::move(commands.write);
    impl_->from_program = std::move(replies.read);
    impl_->errors = std::move(errors.read);
}

PipedProgram::~PipedProgram() {
    kill();
    std::lock_guard lock(impl_->mutex);
    impl_->reap_locked(true);
}

bool PipedProgram::send(std::string_view bytes) {
    if (!impl_->to_program) return false;
    SigpipeBlock sigpipe_block;
    while (!bytes.empty()) {
        const ssize_t n = ::write(impl_->to_program.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The error stream is read here too, so that a program writing much there never blocks on it
// and no thread of its own is needed.
std::string PipedProgram::receive() {
    char buffer[65536];
    for (;;) {
        pollfd wait[2] = {{impl_->from_program.get(), POLLIN, 0}, {impl_->errors.get(), POLLIN, 0}};
        if (::poll(wait, impl_->errors ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        if (impl_->errors && wait[1].revents != 0) impl_->read_errors();
        if (wait[0].revents == 0) continue;
        const ssize_t n = ::read(impl_->from_program.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) return std::string(buffer, static_cast<size_t>(n));
        // Its last words come with its end; a child that keeps the stream open is not waited for.
        for (int rounds = 0; impl_->errors && rounds < 20; ++rounds) {
            pollfd last{impl_->errors.get(), POLLIN, 0};
            if (::poll(&last, 1, 25) > 0 && !impl_->read_errors()) break;
        }
        return {};
    }
}

std::string PipedProgram::error_output() const {
    std::lock_guard lock(impl_->errors_mutex);
    return impl_->error_tail;
}

void PipedProgram::close_input() {
    impl_->to_program.reset();
}

bool PipedProgram::wait_exit(double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_s));
    for (;;) {
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->reap_locked(false)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 10);
    }
}

void PipedProgram::kill() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->reap_locked(false)) return;
    ::kill(-impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
}

void private_by_default() {
    const int before = static_cast<int>(::umask(077));
    int unset = -1;
    user_umask.compare_exchange_strong(unset, before);
}

// The command line is the Windows command interpreter's (the installer hand-over); there is no
// installer to hand over to here.
void start_detached_command(const std::string&) {
    throw std::runtime_error("Installing updates works only on Windows.");
}

bool spawn_detached(const std::vector<std::string>& argv, std::string* error) {
    const auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (argv.empty()) return fail("no program given");
    const std::optional<std::string> path = find_program(argv[0]);
    if (!path) return fail("cannot start " + argv[0] + ": not found");
    std::vector<char*> args = c_argv(argv);
    // The program reports a failed exec through this pipe; a successful exec closes it.
    Pipe report;
    if (!open_pipe(report)) return fail("cannot start " + argv[0] + ": " + os_error(errno));

    const int mask = user_umask;
    const pid_t child = ::fork();
    if (child < 0) return fail("cannot start " + argv[0] + ": " + os_error(errno));
    if (child == 0) {
        // Other threads may have held locks at the fork: only async-signal-safe calls here.
        // The middle process exits at once, so the program is adopted by init and never
        // becomes our zombie.
        ::setsid();
        const pid_t program = ::fork();
        if (program < 0) report_errno(report.write.get());
        if (program != 0) ::_exit(0);
        const int null_device = ::open("/dev/null", O_RDWR);
        if (null_device >= 0) {
            ::dup2(null_device, 0);
            ::dup2(null_device, 1);
            ::dup2(null_device, 2);
            if (null_device > 2) ::close(null_device);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &default_action, nullptr);
        if (mask >= 0) ::umask(static_cast<mode_t>(mask));
        ::execve(path->c_str(), args.data(), environ);
        report_errno(report.write.get());
        ::_exit(127);
    }
    report.write.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    while ((n = ::read(report.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof code))
        return fail("cannot start " + argv[0] + ": " + os_error(code));
    return true;
}

}  // namespace platform
