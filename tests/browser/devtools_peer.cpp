// A stand-in browser for the DevTools link's tests: it reads NUL-ended JSON commands on its
// descriptor 3 and answers on 4, as a Chromium started with a DevTools pipe does, with a tab
// list and page scripts of its own that play the faults a real browser can show. It notes its
// arguments and every command in the file named by TAMVO_PEER_LOG. TAMVO_PEER picks a mode:
// "exit" ends at once, "silent" never answers, "stubborn" ignores Browser.close and the end of
// its input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define read_fd _read
#define write_fd _write
#else
#include <unistd.h>
#define read_fd ::read
#define write_fd ::write
#endif

namespace {

using Json = nlohmann::ordered_json;

std::string log_path() {
    // getenv gives null for an unset variable. The empty path that stands in for it turns the log
    // off in note.
    const char* p = std::getenv("TAMVO_PEER_LOG");
    return p ? p : "";
}

// Opens the file in append mode for each line and closes it at the end of the statement, so a line
// is written out even when the process leaves through std::exit right after, and several starts
// add to one log. Binary mode keeps the line end a single byte.
void note(const std::string& line) {
    if (log_path().empty()) return;
    std::ofstream(log_path(), std::ios::app | std::ios::binary) << line << "\n";
}

// Sends the text with its closing NUL. A write may take fewer bytes than it was offered, so the
// loop goes on from the first byte not yet taken, with at most 1 MiB per call.
void put(const std::string& text) {
    std::string framed = text;
    framed.push_back('\0');
    const char* p = framed.data();
    size_t left = framed.size();
    while (left > 0) {
        const int n = write_fd(4, p, static_cast<unsigned>(std::min<size_t>(left, 1 << 20)));
        // A write that takes nothing ends the whole process with code 0, since the loop could get
        // no further.
        if (n <= 0) std::exit(0);
        p += n;
        left -= static_cast<size_t>(n);
    }
}

struct Target {
    std::string type;
    std::string url;
};

// One ordinary page sits between two targets of other types, so a client has to choose by type to
// find T1.
std::map<std::string, Target> targets = {{"U", {"browser_ui", "chrome://omnibox-popup/"}},
                                         {"T1", {"page", "about:blank"}},
                                         {"W", {"service_worker", "https://a.in/sw.js"}}};
// The map sorts ids as text, T10 before T2, so the order of creation is kept here. An id has to be
// added to and removed from both together.
std::vector<std::string> order = {"U", "T1", "W"};
std::map<std::string, std::string> sessions;  // session id -> target id
// Shared by tabs and sessions and raised before use: the first id made is T2 or S2, as T1 is
// taken.
int serial = 1;
bool hung = false;  // after the page script "hang": nothing is answered any more

// The id, and the session id where the command had one, are copied back so that the client can
// match the answer to its command.
Json reply(const Json& command, Json result) {
    Json out{{"id", command["id"]}, {"result", std::move(result)}};
    if (command.contains("sessionId")) out["sessionId"] = command["sessionId"];
    return out;
}

Json failure(const Json& command, const std::string& message) {
    return {{"id", command["id"]}, {"error", {{"code", -32000}, {"message", message}}}};
}

// The event goes out before the entry is erased, because it looks up the target id there.
void detached(const std::string& session) {
    put(Json{{"method", "Target.detachedFromTarget"},
             {"params", {{"sessionId", session}, {"targetId", sessions[session]}}}}
            .dump());
    sessions.erase(session);
}

// A page script: the expression names what the page does.
void evaluate(const Json& command, const std::string& session) {
    const std::string e = command["params"].value("expression", "");
    // The type field says "string" for any value passed in, but the value keeps its own JSON type:
    // "1+1" gives the number 2.
    const auto value = [&](Json v) {
        put(reply(command, {{"result", {{"type", "string"}, {"value", std::move(v)}}}}).dump());
    };
    if (e == "1+1") return value(2);
    if (e.rfind("echo:", 0) == 0) return value(e.substr(5));
    // Four messages that do not answer the command come first: an event, a reply to a foreign id,
    // broken JSON and JSON that is no object. "noise:hi" under id 7 gives a reply to id 1007 on
    // the way and then "hi" under id 7.
    if (e.rfind("noise:", 0) == 0) {
        put(Json{{"method", "Runtime.consoleAPICalled"}, {"sessionId", session}, {"params", {}}}
                .dump());
        put(Json{{"id", command["id"].get<long long>() + 1000}, {"result", {}}}.dump());
        put("garbage{");
        put("[1,2]");
        return value(e.substr(6));
    }
    if (e == "undefined") return put(reply(command, {{"result", {{"type", "undefined"}}}}).dump());
    if (e == "throw")
        return put(reply(command, {{"result", {{"type", "object"}}},
                                   {"exceptionDetails",
                                    {{"text", "Uncaught"},
                                     {"exception", {{"description", "Error: boom"}}}}}})
                       .dump());
    if (e == "surrogate")
        return put(R"({"id":)" + command["id"].dump() +
                   R"(,"result":{"result":{"type":"string","value":"a\ud800b"}}})");
    if (e.rfind("big:", 0) == 0) return value(std::string(std::stoul(e.substr(4)), 'x'));
    // The sleep blocks the one thread, so commands sent after this one wait too.
    if (e.rfind("slow:", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(e.substr(5))));
        return value("slow");
    }
    // Leaves this one command without an answer and goes on serving later ones, unlike "hang".
    if (e == "never") return;
    if (e == "hang") {
        hung = true;
        return;
    }
    // The client gets the event but no reply to its command. The tab stays in the list, and later
    // commands on the session fail as unknown.
    if (e == "close-tab") return detached(session);
    if (e == "exit") std::exit(0);
    value(e);
}

// Commands with a session id are settled first, then browser commands that need no existing
// target, then those that do. A new command has to go on the right side of the target check below.
void handle(const Json& command) {
    if (hung) return;
    const std::string method = command.value("method", "");
    const Json params = command.value("params", Json::object());
    if (command.contains("sessionId")) {
        const std::string session = command["sessionId"];
        if (!sessions.contains(session))
            return put(failure(command, "Session with given id not found.").dump());
        if (method == "Runtime.evaluate") return evaluate(command, session);
        return put(reply(command, Json::object()).dump());
    }
    if (method == "Browser.getVersion") return put(reply(command, {{"product", "Peer/1"}}).dump());
    if (method == "Browser.close") {
        const char* mode = std::getenv("TAMVO_PEER");
        if (mode && std::string(mode) == "stubborn") return;
        put(reply(command, Json::object()).dump());
        // The reply is written before the process ends, so the client reads it ahead of the end of
        // the pipe.
        std::exit(0);
    }
    if (method == "Target.getTargets") {
        Json list = Json::array();
        for (const std::string& id : order)
            list.push_back({{"targetId", id},
                            {"type", targets[id].type},
                            {"title", ""},
                            {"url", targets[id].url},
                            {"attached", false}});
        return put(reply(command, {{"targetInfos", list}}).dump());
    }
    const std::string target = params.value("targetId", "");
    if (method == "Target.createTarget") {
        const std::string id = "T" + std::to_string(++serial);
        targets[id] = {"page", params.value("url", "")};
        order.push_back(id);
        return put(reply(command, {{"targetId", id}}).dump());
    }
    if (method == "Target.detachFromTarget") {
        sessions.erase(params.value("sessionId", ""));
        return put(reply(command, Json::object()).dump());
    }
    if (!method.starts_with("Target."))
        return put(failure(command, "'" + method + "' wasn't found").dump());
    // An unknown Target method without a valid targetId gets this error and not the "wasn't found"
    // at the end.
    if (!targets.contains(target))
        return put(failure(command, "No target with given id found").dump());
    if (method == "Target.activateTarget") return put(reply(command, Json::object()).dump());
    if (method == "Target.attachToTarget") {
        const std::string session = "S" + std::to_string(++serial);
        sessions[session] = target;
        return put(reply(command, {{"sessionId", session}}).dump());
    }
    if (method == "Target.closeTarget") {
        for (auto it = sessions.begin(); it != sessions.end();)
            if (it->second == target) {
                // The key is copied and the iterator moved on before detached erases the entry.
                // Other iterators of a std::map stay valid.
                const std::string session = (it++)->first;
                detached(session);
            } else {
                ++it;
            }
        targets.erase(target);
        std::erase(order, target);
        return put(reply(command, {{"success", true}}).dump());
    }
    put(failure(command, "'" + method + "' wasn't found").dump());
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(3, _O_BINARY);
    _setmode(4, _O_BINARY);
#endif
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
    // Written before the mode is looked at, so a start in "exit" mode is logged as well.
    // read_peer_log relies on this form: "start", one argument a line, "---".
    note("start\n" + args + "---");
    const char* mode_text = std::getenv("TAMVO_PEER");
    const std::string mode = mode_text ? mode_text : "";
    if (mode == "exit") return 3;
    std::string pending;
    char buffer[65536];
    for (;;) {
        const int n = read_fd(3, buffer, sizeof buffer);
        if (n <= 0) {
            // Tamvo closed the pipe: a browser closes with it, unless it is stuck.
            while (mode == "stubborn") std::this_thread::sleep_for(std::chrono::seconds(1));
            return 0;
        }
        // A read can end inside a command or bring several. After {"id":1}, a NUL and {"i the
        // first is handled and {"i waits here for the rest.
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\0')) != std::string::npos;) {
            const std::string message = pending.substr(0, end);
            pending.erase(0, end + 1);
            note(message);
            if (mode == "silent") continue;
            // With exceptions off, bad JSON gives a discarded value, which is no object and so
            // gets no answer.
            const Json command = Json::parse(message, nullptr, false);
            if (command.is_object()) handle(command);
        }
    }
}
