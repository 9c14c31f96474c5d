// The DevTools link over the browser's pipe: NUL-ended JSON messages both ways, replies matched
// to their callers by id.
#include <chrono>
#include <utility>

#include "browser/internal.h"
#include "core/errors.h"
#include "core/text.h"

namespace browser {

using core::BrowserError;
using core::Json;

namespace {

// The value of four hexadecimal digits at text[at], or -1.
long hex4(std::string_view text, size_t at) {
    // Callers may ask past the end, as for an escape cut short; that reads as "no digits".
    if (at + 4 > text.size()) return -1;
    long v = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// DevTools writes every character beyond ASCII as a \u escape, and page text may hold half of a
// surrogate pair, which no JSON reader takes (the reply would be lost and the call would wait
// out its time-out): each half without its partner becomes U+FFFD.
std::string mend_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        const long v = text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
        if (v < 0xD800 || v > 0xDFFF) {  // every other escape (an escaped backslash too) stays
            const size_t n = v < 0 ? 2 : 6;
            out += text.substr(i, n);
            i += n;
            continue;
        }
        const bool paired = v <= 0xDBFF && text.substr(i + 6, 2) == "\\u" &&
                            hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF;
        out += paired ? text.substr(i, 12) : "\\ufffd";
        i += paired ? 12 : 6;
    }
    return out;
}

}  // namespace

std::vector<std::string> take_messages(std::string& pending, std::string_view received) {
    std::vector<std::string> out;
    size_t from = 0;
    // With {"a" pending, receiving :1} NUL {"b completes {"a":1} and leaves {"b pending. The
    // exchange empties pending for each following message in the same chunk.
    for (size_t end; (end = received.find('\0', from)) != std::string_view::npos; from = end + 1) {
        pending.append(received.substr(from, end - from));
        out.push_back(std::exchange(pending, {}));
    }
    pending.append(received.substr(from));
    if (pending.size() > MAX_MESSAGE)
        throw BrowserError("DevTools sent a message of more than " +
                           std::to_string(MAX_MESSAGE >> 20) + " MB.");
    return out;
}

std::optional<Json> parse_message(std::string_view message) {
    std::optional<Json> parsed = core::parse_object(message);
    // Mending is a second attempt only, so a message that parses as it came is neither scanned nor
    // altered.
    if (!parsed && message.find("\\u") != std::string_view::npos)
        parsed = core::parse_object(mend_surrogates(message));
    return parsed;
}

std::string complaint(std::string_view errors) {
    struct Said {
        bool fatal, main_thread;
        std::string text;
    };
    std::vector<Said> said;
    std::string last;
    bool continues = false;  // the lines after a logged message belong to it until the next one
    for (const std::string& raw : core::split(errors, "\n")) {
        const std::string line = core::trim(raw);
        if (line.empty()) continue;
        last = line;
        // "[pid:thread:time:LEVEL:source] message"
        const size_t close = line.find("] ");
        if (line.starts_with('[') && close != std::string::npos) {
            // For "[12:12:time:ERROR:source] text" the fields are 12, 12, time, ERROR and source;
            // equal process and thread numbers mark the main thread. A level is only read when
            // there are at least four fields, which also makes the first two safe to index.
            const std::vector<std::string> fields = core::split(line.substr(1, close - 1), ":");
            const std::string level = fields.size() >= 4 ? fields[3] : "";
            continues = level == "ERROR" || level == "FATAL";
            if (continues)
                said.push_back(
                    {level == "FATAL", fields[0] == fields[1], core::trim(line.substr(close + 2))});
        } else if (continues) {
            // There is an entry to extend here, because continues is only set together with adding
            // one; a line of another level clears it.
            said.back().text += " " + line;
        }
    }
    const auto first = [&](auto wanted) -> const Said* {
        for (const Said& s : said)
            if (wanted(s)) return &s;
        return nullptr;
    };
    const Said* chosen = first([](const Said& s) { return s.fatal; });
    if (!chosen) chosen = first([](const Said& s) { return s.main_thread; });
    if (!chosen && !said.empty()) chosen = &said.front();
    return core::cut(core::printable(chosen ? chosen->text : last), 300);
}

// The reader starts in the body, once every member it uses has been initialized.
Link::Link(const std::vector<std::string>& argv) : program_(argv) {
    reader_ = std::thread([this] { read_replies(); });
}

Link::~Link() {
    // Ending the program first is what brings the reader's blocking receive to its end; joining
    // before that could wait forever.
    program_.kill();
    if (reader_.joinable()) reader_.join();
}

void Link::read_replies() {
    std::string pending;
    try {
        for (std::string chunk; !(chunk = program_.receive()).empty();) {
            for (const std::string& message : take_messages(pending, chunk)) {
                std::optional<Json> reply = parse_message(message);
                if (!reply) continue;
                std::lock_guard lock(mutex_);
                if (const std::optional<long long> id = core::get_int(*reply, "id")) {
                    // Replies that nobody waits for, from post or from a call that timed out, are
                    // dropped here, or they would pile up in replies_.
                    if (waiting_.contains(*id)) {
                        replies_[*id] = std::move(*reply);
                        // All callers share one condition variable, so all are woken and each
                        // checks for its own id.
                        changed_.notify_all();
                    }
                } else if (core::str_or(*reply, "method") == "Target.detachedFromTarget") {
                    // The tab closed or crashed: its callers stop waiting.
                    const std::string session =
                        core::str_or(core::get_obj(*reply, "params"), "sessionId");
                    if (sessions_.erase(session) > 0) changed_.notify_all();
                }
            }
        }
    } catch (const BrowserError&) {
        // A broken stream: nothing after it can be matched any more.
        program_.kill();
    }
    // Reached after a normal end and after a broken stream alike, so that every waiting caller is
    // released instead of sitting out its time-out.
    std::lock_guard lock(mutex_);
    open_ = false;
    changed_.notify_all();
}

bool Link::send(const Json& message) {
    std::string text = core::dump(message);
    text.push_back('\0');
    // Keeps messages of different threads from mixing in the pipe. It is separate from mutex_, so
    // a write that blocks does not stop the reader from delivering replies.
    std::lock_guard lock(write_mutex_);
    return program_.send(text);
}

Json Link::call(std::string_view method, Json params, const std::string& session,
                double timeout_s) {
    Json message{{"id", 0}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    long long id;
    {
        std::lock_guard lock(mutex_);
        if (!open_ || (!session.empty() && !sessions_.contains(session)))
            throw BrowserError("DevTools connection closed.");
        id = ++last_id_;
        // The id is registered before the command goes out: a reply can arrive before this thread
        // starts to wait, and the reader would discard it as unknown.
        waiting_.insert(id);
    }
    message["id"] = id;
    // Clears the id and any late reply on every way out, exceptions included. It must be declared
    // before the lock below: that lock is then released first, and this destructor can take the
    // same mutex without deadlock.
    struct Unwait {
        Link& link;
        long long id;
        ~Unwait() {
            std::lock_guard lock(link.mutex_);
            link.waiting_.erase(id);
            link.replies_.erase(id);
        }
    } unwait{*this, id};
    if (!send(message)) throw BrowserError("DevTools connection closed.");

    std::unique_lock lock(mutex_);
    const bool answered = changed_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
        return replies_.contains(id) || !open_ ||
               (!session.empty() && !sessions_.contains(session));
    });
    // The reply is looked for before the reason for waking, so one that came in just before the
    // link closed is still returned. Without a reply, a false answered means the time ran out;
    // otherwise the browser or session went away.
    const auto reply = replies_.find(id);
    if (reply == replies_.end()) {
        if (!answered) throw BrowserError(std::string(method) + " timed out");
        throw BrowserError("DevTools connection closed.");
    }
    // Replies can be megabytes (photographs): moved, never copied.
    Json r = std::move(reply->second);
    replies_.erase(reply);
    lock.unlock();
    if (const auto error = r.find("error"); error != r.end())
        throw BrowserError(
            std::string(method) + ": " +
            (error->is_object() ? core::str_or(*error, "message") : core::dump(*error)));
    const auto result = r.find("result");
    return result != r.end() && result->is_object() ? std::move(*result) : Json::object();
}

void Link::post(std::string_view method, Json params, const std::string& session) noexcept {
    try {
        long long id;
        {
            std::lock_guard lock(mutex_);
            // The id comes from the same counter as in call, so it cannot match a waiting caller,
            // but it is not put in waiting_, which makes the reader drop the reply.
            id = ++last_id_;
        }
        Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) message["sessionId"] = session;
        send(message);
    } catch (const std::exception&) {
        // Nobody waits for it.
    }
}

bool Link::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool Link::wait_closed(double timeout_s) {
    std::unique_lock lock(mutex_);
    // Returns at once when the link is already closed; on time-out it answers the state at that
    // moment.
    return changed_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                             [&] { return !open_; });
}

void Link::attached(const std::string& session) {
    std::lock_guard lock(mutex_);
    // Until the session is entered here, call refuses commands that carry it.
    sessions_.insert(session);
}

bool Link::is_attached(const std::string& session) const {
    std::lock_guard lock(mutex_);
    // The end of the link leaves sessions_ as it was, so open_ has to be checked as well.
    return open_ && sessions_.contains(session);
}

void Link::forget(const std::string& session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
}

void Link::close(double grace_s) noexcept {
    post("Browser.close", Json::object(), {});
    {
        // Taking the write lock lets a message being written finish before the pipe is closed. The
        // request above has to be sent first, as nothing can follow it afterwards.
        std::lock_guard lock(write_mutex_);
        program_.close_input();
    }
    if (!program_.wait_exit(grace_s)) program_.kill();
}

}  // namespace browser
