// The Windows build of process.h. Programs start without a console window, inside a job object
// that ends the whole tree on a time-out or a stop; their output comes through overlapped named
// pipes, so one thread reads both streams and feeds standard input without deadlock.
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/text.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace platform {

using namespace win32;

namespace {

// What a program ended by a time-out or a stop reports, as SIGKILL does on POSIX hosts.
constexpr DWORD KILLED_EXIT = 128 + 9;
constexpr DWORD PIPE_BUFFER = 65536;

// The MSVCRT rules by which a program splits its command line: backslashes are literal except
// before a quote, where each pair is one backslash and an odd one escapes the quote.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');  // the closing quote must stay a quote
            break;
        }
        if (arg[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(arg[i]);
    }
    out.push_back(L'"');
    return out;
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& argv) {
    std::wstring line = quote_argument(program);
    for (size_t i = 1; i < argv.size(); ++i) line += L" " + quote_argument(wide(argv[i]));
    return line;
}

std::string cannot_start_text(const std::string& name, DWORD code) {
    return "cannot start " + name + ": " + error_text(code);
}

// A pipe whose one end this process reads or writes with overlapped I/O and whose other end a
// program inherits as a standard stream.
struct PipeEnds {
    Handle mine;
    Handle theirs;
};

std::optional<PipeEnds> open_pipe(bool inbound) {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\tamvo-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(serial++) + L"-" +
                              std::to_wstring(::GetTickCount64());
    PipeEnds ends;
    ends.mine = Handle(::CreateNamedPipeW(
        name.c_str(),
        (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
            FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        PIPE_BUFFER, PIPE_BUFFER, 0, nullptr));
    if (!ends.mine) return std::nullopt;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ends.theirs = Handle(
        ::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                      0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!ends.theirs) return std::nullopt;
    return ends;
}

Handle null_device(bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                nullptr));
}

struct Started {
    Handle process;
    Handle job;  // empty when the program could not be put into one
};

// What a program inherits beyond its three standard handles: more handles, and the C runtime's
// descriptor table that names them (STARTUPINFO's reserved fields), empty for none.
struct Inherited {
    std::vector<HANDLE> handles;
    std::vector<unsigned char> descriptors;
};

// Starts the program suspended, puts it into a job that ends its whole tree when the job is
// terminated (or this process dies), then lets it run. Only the standard handles and those named
// are inherited: another thread starting a program at the same moment never takes ours, which
// would keep our pipes from ever reaching their end.
Started start_in_job(const std::vector<std::string>& argv, const std::string& path, HANDLE in,
                     HANDLE out, HANDLE err, const Inherited& more = {}) {
    std::vector<HANDLE> inherited = {in, out};
    if (err != out) inherited.push_back(err);
    inherited.insert(inherited.end(), more.handles.begin(), more.handles.end());
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        throw std::runtime_error(cannot_start_text(argv[0], ::GetLastError()));
    ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    std::vector<unsigned char> descriptors = more.descriptors;
    if (!descriptors.empty()) {
        startup.StartupInfo.cbReserved2 = static_cast<WORD>(descriptors.size());
        startup.StartupInfo.lpReserved2 = descriptors.data();
    }
    startup.lpAttributeList = attributes;
    const std::wstring program = wide(path);
    std::wstring line = command_line(program, argv);
    PROCESS_INFORMATION info{};
    const BOOL created =
        ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                             CREATE_UNICODE_ENVIRONMENT,
                         nullptr, nullptr, &startup.StartupInfo, &info);
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) throw std::runtime_error(cannot_start_text(argv[0], error));

    Started started;
    started.process = Handle(info.hProcess);
    const Handle thread(info.hThread);
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Breakaway stays allowed: a browser makes jobs of its own for its sandboxed children.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (job &&
        ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits) &&
        ::AssignProcessToJobObject(job.get(), info.hProcess))
        started.job = std::move(job);
    ::ResumeThread(info.hThread);
    return started;
}

// The C runtime's table of inherited descriptors 0 to N-1: their count, one flag byte each,
// then one handle each, packed without padding. The standard three are left to the standard
// handles.
std::vector<unsigned char> descriptor_table(const std::vector<HANDLE>& from_3) {
    constexpr unsigned char OPEN = 0x01, PIPE = 0x08;
    const int count = 3 + static_cast<int>(from_3.size());
    std::vector<unsigned char> table(sizeof(int) + count * (1 + sizeof(HANDLE)));
    std::memcpy(table.data(), &count, sizeof count);
    unsigned char* flags = table.data() + sizeof(int);
    unsigned char* handles = flags + count;
    for (int fd = 0; fd < count; ++fd) {
        const HANDLE h = fd < 3 ? INVALID_HANDLE_VALUE : from_3[fd - 3];
        flags[fd] = fd < 3 ? 0 : OPEN | PIPE;
        std::memcpy(handles + fd * sizeof(HANDLE), &h, sizeof h);
    }
    return table;
}

// Ends the program and everything it started.
void kill_tree(Started& started) {
    if (started.job)
        ::TerminateJobObject(started.job.get(), KILLED_EXIT);
    else
        ::TerminateProcess(started.process.get(), KILLED_EXIT);
    ::WaitForSingleObject(started.process.get(), INFINITE);
}

// After a normal end, what the program left running keeps running, as on POSIX hosts: the job
// stops killing on close before its handle goes.
void release_job(Started& started) {
    if (!started.job) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(started.job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof limits);
    started.job.reset();
}

int exit_status(const Started& started) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(started.process.get(), &code)) return 128;
    return static_cast<int>(code);
}

// One overlapped transfer at a time on one of our pipe ends.
class Transfer {
  public:
    explicit Transfer(Handle pipe)
        : pipe_(std::move(pipe)),
          event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          buffer_(std::make_unique<char[]>(PIPE_BUFFER)) {
        overlapped_.hEvent = event_.get();
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { close(); }

    bool open() const { return static_cast<bool>(pipe_); }
    bool pending() const { return pending_; }
    HANDLE event() const { return event_.get(); }

    // Starts a read into the buffer, or a write of data. False when the pipe has ended.
    bool start_read() {
        return start(::ReadFile(pipe_.get(), buffer_.get(), PIPE_BUFFER, nullptr, &overlapped_));
    }
    bool start_write(std::string_view data) {
        const DWORD n = static_cast<DWORD>(std::min<size_t>(data.size(), PIPE_BUFFER));
        return start(::WriteFile(pipe_.get(), data.data(), n, nullptr, &overlapped_));
    }
    // The bytes the finished transfer moved; nullopt when the pipe has ended.
    std::optional<DWORD> finish() {
        DWORD n = 0;
        pending_ = false;
        if (!::GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE)) return std::nullopt;
        return n;
    }
    const char* data() const { return buffer_.get(); }

    // Cancels what is under way and waits until the system no longer touches the buffer.
    void close() {
        if (!pipe_) return;
        if (pending_) {
            DWORD n = 0;
            ::CancelIoEx(pipe_.get(), &overlapped_);
            ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
            pending_ = false;
        }
        pipe_.reset();
    }

  private:
    bool start(BOOL done) {
        if (!done && ::GetLastError() != ERROR_IO_PENDING) return false;
        // Finished at once or not, the event is set on completion and finish() tells the rest.
        pending_ = true;
        return true;
    }

    Handle pipe_;
    Handle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    std::unique_ptr<char[]> buffer_;  // on the heap: callers' threads keep small stacks
};

using Clock = std::chrono::steady_clock;

DWORD wait_ms_until(std::optional<Clock::time_point> deadline) {
    if (!deadline) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 60'000));
}

bool has_extension(const std::wstring& name) {
    const size_t dot = name.find_last_of(L'.');
    return dot != std::wstring::npos && name.find_first_of(L"\\/", dot) == std::wstring::npos;
}

std::optional<std::wstring> search_folder(const std::wstring& folder, const std::wstring& name,
                                          const wchar_t* extension) {
    wchar_t found[32768];
    const DWORD n = ::SearchPathW(folder.empty() ? nullptr : folder.c_str(), name.c_str(),
                                  extension, static_cast<DWORD>(std::size(found)), found, nullptr);
    if (n == 0 || n >= std::size(found)) return std::nullopt;
    const DWORD attributes = ::GetFileAttributesW(found);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return std::wstring(found, n);
}

std::vector<std::wstring> path_extensions() {
    std::vector<std::wstring> out;
    for (const std::string& ext : core::split(env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"), ";"))
        if (!ext.empty()) out.push_back(wide(ext));
    return out;
}

// A batch file runs through cmd, which reads its arguments by rules of its own (& | % and more
// act on them): arguments quoted for the C runtime could turn into commands. Such a program is
// not started; the reason, or nullopt when it may run.
std::optional<std::string> refused(const std::string& name, const std::string& path) {
    const std::string lower = core::lower(path);
    if (lower.ends_with(".bat") || lower.ends_with(".cmd"))
        return "cannot start " + name + ": batch files are not started directly";
    return std::nullopt;
}

}  // namespace

// A name with a folder in it is taken as a path; any other is searched in the folders of PATH
// only (not the current folder, where anyone's download may sit). A name without an extension
// is tried with each of PATHEXT's.
std::optional<std::string> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const auto look = [](const std::wstring& folder,
                         const std::wstring& file) -> std::optional<std::string> {
        if (has_extension(file))
            if (auto found = search_folder(folder, file, nullptr)) return utf8(*found);
        for (const std::wstring& ext : path_extensions())
            if (auto found = search_folder(folder, file + ext, nullptr)) return utf8(*found);
        return std::nullopt;
    };
    const fs::path given(wide(name));
    if (given.has_parent_path() || given.has_root_name()) {
        const fs::path folder = given.parent_path();
        return look(folder.empty() ? std::wstring(L".") : folder.native(),
                    given.filename().native());
    }
    for (const std::string& folder : core::split(env("PATH").value_or(""), ";"))
        if (!folder.empty())
            if (auto found = look(wide(folder), given.native())) return found;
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
    if (auto why = refused(argv[0], *path)) return cannot_start(*why);

    auto out = open_pipe(true);
    auto err = open_pipe(true);
    std::optional<PipeEnds> in;
    Handle null_in;
    if (stdin_data.empty())
        null_in = null_device(false);
    else
        in = open_pipe(false);
    if (!out || !err || (stdin_data.empty() ? !null_in : !in))
        return cannot_start(cannot_start_text(argv[0], ::GetLastError()));

    Started started;
    try {
        started = start_in_job(argv, *path, in ? in->theirs.get() : null_in.get(),
                               out->theirs.get(), err->theirs.get());
    } catch (const std::runtime_error& e) {
        return cannot_start(e.what());
    }
    out->theirs.reset();
    err->theirs.reset();
    null_in.reset();
    std::optional<Transfer> to_in;
    if (in) {
        in->theirs.reset();
        to_in.emplace(std::move(in->mine));
    }
    Transfer from_out(std::move(out->mine));
    Transfer from_err(std::move(err->mine));

    std::optional<Clock::time_point> deadline;
    if (timeout_s > 0)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(timeout_s));
    const auto start_read = [](Transfer& t) {
        if (t.open() && !t.pending() && !t.start_read()) t.close();
    };
    size_t writing = 0;  // bytes of the write under way
    const auto start_write = [&] {
        if (!to_in || !to_in->open() || to_in->pending()) return;
        if (stdin_data.empty() || !to_in->start_write(stdin_data))
            to_in->close();  // all fed (its end tells the program), or it stopped reading
        else
            writing = std::min<size_t>(stdin_data.size(), PIPE_BUFFER);
    };
    start_read(from_out);
    start_read(from_err);
    start_write();
    bool exited = false;
    for (;;) {
        const bool output_open = from_out.open() || from_err.open();
        if (!output_open && exited) break;
        HANDLE waits[4];
        Transfer* owners[4] = {};
        DWORD count = 0;
        for (Transfer* t : {&from_out, &from_err, to_in ? &*to_in : nullptr})
            if (t && t->open()) {
                owners[count] = t;
                waits[count++] = t->event();
            }
        // The program may outlive its output, so its exit is waited for too.
        if (!exited && !output_open) waits[count++] = started.process.get();
        const DWORD rc = ::WaitForMultipleObjects(count, waits, FALSE, wait_ms_until(deadline));
        if (rc == WAIT_TIMEOUT) {
            if (deadline && Clock::now() >= *deadline) {
                result.timed_out = true;
                break;
            }
            continue;
        }
        if (rc == WAIT_FAILED) break;
        const DWORD index = rc - WAIT_OBJECT_0;
        if (index >= count) continue;
        Transfer* t = owners[index];
        if (!t) {
            exited = true;
            continue;
        }
        const auto moved = t->finish();
        if (t == &from_out || t == &from_err) {
            if (!moved) {
                t->close();
            } else {
                (t == &from_out ? result.out : result.err).append(t->data(), *moved);
                start_read(*t);
            }
        } else if (!moved) {
            t->close();
        } else {
            stdin_data.remove_prefix(std::min<size_t>(*moved, writing));
            start_write();
        }
    }
    from_out.close();
    from_err.close();
    if (to_in) to_in->close();
    if (result.timed_out || ::WaitForSingleObject(started.process.get(), 0) != WAIT_OBJECT_0)
        kill_tree(started);
    result.exit_code = exit_status(started);
    release_job(started);
    return result;
}

int run_lines(const std::vector<std::string>& argv, std::stop_token stop,
              const std::function<void(std::string_view line)>& on_line) {
    if (argv.empty()) throw std::runtime_error("no program given");
    const std::optional<std::string> path = find_program(argv[0]);
    if (!path) throw std::runtime_error("cannot start " + argv[0] + ": not found");
    if (auto why = refused(argv[0], *path)) throw std::runtime_error(*why);
    auto out = open_pipe(true);
    Handle null_in = null_device(false);
    if (!out || !null_in) throw std::runtime_error(cannot_start_text(argv[0], ::GetLastError()));
    Started started =
        start_in_job(argv, *path, null_in.get(), out->theirs.get(), out->theirs.get());
    out->theirs.reset();
    null_in.reset();
    Transfer from_out(std::move(out->mine));
    // A stop wakes the wait at once.
    const Handle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const std::stop_callback on_stop(stop, [&stopped] { ::SetEvent(stopped.get()); });

    bool killed = false;
    const auto finish = [&] {
        from_out.close();
        if (!killed && ::WaitForSingleObject(started.process.get(), 0) != WAIT_OBJECT_0) {
            kill_tree(started);
            killed = true;
        }
    };
    try {
        std::string pending;
        if (!from_out.start_read()) from_out.close();
        while (from_out.open() && !stop.stop_requested()) {
            HANDLE waits[2] = {from_out.event(), stopped.get()};
            const DWORD rc = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (rc != WAIT_OBJECT_0) break;
            const auto moved = from_out.finish();
            if (!moved) {
                from_out.close();
                break;
            }
            pending.append(from_out.data(), *moved);
            size_t begin = 0;
            for (size_t end; (end = pending.find('\n', begin)) != std::string::npos;
                 begin = end + 1) {
                std::string_view line(pending.data() + begin, end - begin);
                if (line.ends_with('\r')) line.remove_suffix(1);
                on_line(line);
            }
            pending.erase(0, begin);
            if (!from_out.start_read()) from_out.close();
        }
        if (!pending.empty() && !stop.stop_requested()) on_line(pending);
        // The program may outlive its output; a stop ends the wait for its exit.
        if (!stop.stop_requested()) {
            HANDLE waits[2] = {started.process.get(), stopped.get()};
            ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    const int code = exit_status(started);
    release_job(started);
    return code;
}

struct PipedProgram::Impl {
    Started started;
    Handle to_program;
    Handle from_program;
    std::mutex mutex;  // guards ending the program against its handles going
};

PipedProgram::PipedProgram(const std::vector<std::string>& argv) : impl_(std::make_unique<Impl>()) {
    if (argv.empty()) throw std::runtime_error("no program given");
    const std::optional<std::string> path = find_program(argv[0]);
    if (!path) throw std::runtime_error("cannot start " + argv[0] + ": not found");
    if (auto why = refused(argv[0], *path)) throw std::runtime_error(*why);
    // Our ends are never inheritable; the program's two are, and only by name in its handle
    // list, so no other program started meanwhile can take them.
    HANDLE commands_read = nullptr, commands_write = nullptr;
    HANDLE replies_read = nullptr, replies_write = nullptr;
    if (!::CreatePipe(&commands_read, &commands_write, nullptr, PIPE_BUFFER))
        throw std::runtime_error(cannot_start_text(argv[0], ::GetLastError()));
    Handle theirs_read(commands_read);
    impl_->to_program = Handle(commands_write);
    if (!::CreatePipe(&replies_read, &replies_write, nullptr, PIPE_BUFFER))
        throw std::runtime_error(cannot_start_text(argv[0], ::GetLastError()));
    Handle theirs_write(replies_write);
    impl_->from_program = Handle(replies_read);
    for (const Handle* theirs : {&theirs_read, &theirs_write})
        if (!::SetHandleInformation(theirs->get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            throw std::runtime_error(cannot_start_text(argv[0], ::GetLastError()));

    const Handle null_in = null_device(false);
    const Handle null_out = null_device(true);
    Inherited more;
    more.handles = {theirs_read.get(), theirs_write.get()};
    more.descriptors = descriptor_table(more.handles);
    impl_->started = start_in_job(argv, *path, null_in.get(), null_out.get(), null_out.get(), more);
}

PipedProgram::~PipedProgram() {
    kill();
}

bool PipedProgram::send(std::string_view bytes) {
    if (!impl_->to_program) return false;
    while (!bytes.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
        if (!::WriteFile(impl_->to_program.get(), bytes.data(), chunk, &n, nullptr) || n == 0)
            return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string PipedProgram::receive() {
    std::string buffer(65536, '\0');
    DWORD n = 0;
    if (!::ReadFile(impl_->from_program.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n,
                    nullptr))
        n = 0;
    buffer.resize(n);
    return buffer;
}

std::string PipedProgram::error_output() const {
    return {};
}

void PipedProgram::close_input() {
    impl_->to_program.reset();
}

bool PipedProgram::wait_exit(double timeout_s) {
    const auto ms = static_cast<DWORD>(std::clamp(timeout_s * 1000, 0.0, 3'600'000.0));
    return ::WaitForSingleObject(impl_->started.process.get(), ms) == WAIT_OBJECT_0;
}

void PipedProgram::kill() {
    std::lock_guard lock(impl_->mutex);
    if (::WaitForSingleObject(impl_->started.process.get(), 0) == WAIT_OBJECT_0 &&
        !impl_->started.job)
        return;
    kill_tree(impl_->started);
}

namespace {

// A program that outlives this one: no console, no inherited handles, out of our job where the
// job allows it (a job that kills on close would otherwise take it along when we exit).
bool create_detached(const std::wstring& program, std::wstring line, DWORD flags, DWORD* error) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    for (const DWORD breakaway : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), DWORD{0}}) {
        if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                             flags | breakaway | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                             &startup, &info)) {
            ::CloseHandle(info.hThread);
            ::CloseHandle(info.hProcess);
            return true;
        }
        *error = ::GetLastError();
        if (*error != ERROR_ACCESS_DENIED) return false;
    }
    return false;
}

std::wstring command_interpreter() {
    if (auto comspec = env("ComSpec"); comspec && !comspec->empty()) return wide(*comspec);
    wchar_t system[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    return std::wstring(system, n) + L"\\cmd.exe";
}

}  // namespace

void start_detached_command(const std::string& line) {
    const std::wstring cmd = command_interpreter();
    // /s: cmd takes the text between the first and the last quote as it is.
    std::wstring full = quote_argument(cmd) + L" /s /c \"" + wide(line) + L"\"";
    DWORD error = 0;
    if (!create_detached(cmd, full, CREATE_NO_WINDOW | DETACHED_PROCESS, &error))
        throw std::runtime_error("cannot start the command interpreter: " + error_text(error));
}

bool spawn_detached(const std::vector<std::string>& argv, std::string* error) {
    const auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (argv.empty()) return fail("no program given");
    const std::optional<std::string> path = find_program(argv[0]);
    if (!path) return fail("cannot start " + argv[0] + ": not found");
    if (auto why = refused(argv[0], *path)) return fail(*why);
    const std::wstring program = wide(*path);
    DWORD code = 0;
    if (!create_detached(program, command_line(program, argv),
                         CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, &code))
        return fail(cannot_start_text(argv[0], code));
    return true;
}

}  // namespace platform
