// Running other programs. Safe to call from many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessResult {
    // The program's exit status; 128 + the signal number when a signal ended it; 127 when it
    // could not be started (err then says why).
    int exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs argv (argv[0] searched in PATH), feeds it stdin_data and collects its output. Past
// timeout_s seconds (0 or less: no limit) the program and everything it started in its
// process group are killed and timed_out is set; the output read so far is kept.
// Never throws for a program that fails or cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, double timeout_s,
                          std::string_view stdin_data = {});

// Runs argv (argv[0] searched in PATH) with standard error merged into standard output and
// standard input on the null device, and hands each line of that output to on_line as it
// arrives (without its line end; a last line without one too). Returns the exit status (as
// ProcessResult's) once the output has ended and the program has exited. When stop is asked
// the program and its process group are killed. Throws std::runtime_error when it cannot be
// started; an exception from on_line kills the program and passes on.
int run_lines(const std::vector<std::string>& argv, std::stop_token stop,
              const std::function<void(std::string_view line)>& on_line);

// Starts argv (argv[0] searched in PATH) in a session of its own, with standard input and
// output on the null device, and does not wait for it; it leaves no zombie behind. False with a
// message in *error (when given) when it cannot be started.
bool spawn_detached(const std::vector<std::string>& argv, std::string* error);

// A program this process owns and talks to over two pipes of its own beside the standard
// streams (input and output go to the null device, errors are kept): what `send` writes, the
// program reads on its descriptor 3; what it writes on its descriptor 4 comes out of `receive`. On
// Windows the two pipes reach its C runtime as those descriptors through the start-up information,
// as a Chromium-family browser expects. No other process holds either end, so no other account can
// reach the program this way. It runs in a process group of its own and is ended, with that
// group, when the object goes.
class PipedProgram {
  public:
    // Throws std::runtime_error when it cannot be started.
    explicit PipedProgram(const std::vector<std::string>& argv);
    ~PipedProgram();
    PipedProgram(const PipedProgram&) = delete;
    PipedProgram& operator=(const PipedProgram&) = delete;

    // Writes all the bytes; false once the program no longer reads (or the input was closed).
    // One writer at a time.
    bool send(std::string_view bytes);
    // Blocks for the next bytes the program writes; empty once its end is closed (it exited).
    // One reader at a time, beside the writer.
    std::string receive();
    // The last of what the program wrote on its error stream (at most ERROR_TAIL bytes), as far
    // as `receive` has read it: all of it once `receive` came back empty. Windows programs of
    // this kind write none, and it is empty there.
    std::string error_output() const;
    static constexpr size_t ERROR_TAIL = 16384;
    // The program reads the end of its input; further sends fail.
    void close_input();
    // True once the program has exited, waiting up to timeout_s seconds for it.
    bool wait_exit(double timeout_s);
    // Ends the program and its process group at once. Safe from any thread.
    void kill();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs one command line through the system's command interpreter, detached from this process
// and without a window or inherited handles, so it outlives the program (Windows: cmd /s /c
// with the whole line in quotes). Throws std::runtime_error when it cannot be started; this
// build has no such interpreter and always throws.
void start_detached_command(const std::string& line);

// The path of an executable program: a name with a slash is taken as a path, any other is
// searched in the folders of PATH.
std::optional<std::string> find_program(std::string_view name);

}  // namespace platform
