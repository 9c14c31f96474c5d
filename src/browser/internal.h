// What the files of the browser module share; callers use browser.h.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/process.h"

namespace browser {

struct Url {
    std::string scheme;  // lower-case
    std::string host;    // lower-case, IPv6 without its brackets; empty when there is none
    int port = 0;        // 0 when the address names none
    std::string path;    // from the first "/" after the host (query included); "/" when empty
};

// The parts of a page's address, for tab reuse. nullopt when the address has no "scheme://" or
// its port is not a number from 1 to 65535.
std::optional<Url> parse_url(std::string_view address);

// Empties the record of the last tab (a fresh start).
void forget_last();

// The largest message taken from the browser. A screenshot of a large tab is a few megabytes;
// a message that grows past this without its end is a broken peer, and the link is dropped
// before it takes more memory.
inline constexpr size_t MAX_MESSAGE = size_t{256} << 20;

// Adds received bytes to what is pending and takes out every whole message (each ends with a
// NUL byte), in order; an unfinished one stays pending. Throws BrowserError when the unfinished
// one passes MAX_MESSAGE.
std::vector<std::string> take_messages(std::string& pending, std::string_view received);
// A message as JSON; nullopt when it is none, also after lone halves of surrogate pairs in it
// were mended. Never throws.
std::optional<core::Json> parse_message(std::string_view message);

// Why a browser that ended said it did, from its error stream: the message of its first FATAL
// line, else of the first ERROR line of its main thread, else of its first ERROR line (lines
// that continue a message joined to it), else its last line; at most 300 characters, empty
// when it wrote nothing.
std::string complaint(std::string_view errors);

// The DevTools link to the browser this process started: commands go down the program's
// pipe, and one reader thread hands each reply to the caller waiting for its id. A command to a
// tab carries the session id its attachment gave. Any thread may call.
class Link {
  public:
    // Starts the program. Throws std::runtime_error when it cannot be started.
    explicit Link(const std::vector<std::string>& argv);
    // Ends the program (if still running) and the reader.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Sends one command (to the browser itself when session is empty) and waits up to
    // timeout_s for its reply's `result`. Throws BrowserError "{method}: {message}" for an error
    // reply, "DevTools connection closed." when the browser or the session went away, and
    // "{method} timed out" when no reply came in time.
    core::Json call(std::string_view method, core::Json params, const std::string& session,
                    double timeout_s);
    // Sends one command without waiting for its reply. Never fails.
    void post(std::string_view method, core::Json params, const std::string& session) noexcept;

    // False once the browser closed its end (it exited or was ended).
    bool open() const;
    // Waits up to timeout_s for the browser to close its end; true once it has. A write to a
    // browser that has ended fails before the reader sees its end.
    bool wait_closed(double timeout_s);
    // The last of what the browser wrote on its error stream; all of it once the link closed.
    std::string errors() const { return program_.error_output(); }
    // A session made by attaching to a tab, until the tab closes or `forget` is called.
    void attached(const std::string& session);
    bool is_attached(const std::string& session) const;
    void forget(const std::string& session);

    // Asks the browser to close, and ends it when it has not after grace_s seconds.
    void close(double grace_s) noexcept;

  private:
    void read_replies();
    bool send(const core::Json& message);

    platform::PipedProgram program_;
    std::mutex write_mutex_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    long long last_id_ = 0;
    std::set<long long> waiting_;
    std::map<long long, core::Json> replies_;
    std::set<std::string> sessions_;
    bool open_ = true;
    std::thread reader_;
};

}  // namespace browser
