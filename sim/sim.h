// The outside world in one local HTTP server: tests script its answers and read back what the
// assistant sent; with nothing scripted it answers like the real services would, so the demo
// runs without the internet.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace sim {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it reached the simulator.
struct Recorded {
    std::string method, path;  // path without the query string
    Headers headers;           // as the client sent them, sorted by name
    std::string body;          // raw bytes, multipart bodies included

    // The first header of that name, any case; empty when absent.
    std::string header(std::string_view name) const;
};

// One answer of an endpoint, served as given: any status, any body (broken JSON too).
struct Scripted {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    double delay_s = 0;  // wall-clock seconds before the answer goes out
};

class Host;

class Simulator {
  public:
    // Binds 127.0.0.1 on that port (0: an ephemeral one) and serves each request on a thread
    // of its own. Throws std::runtime_error when the port cannot be bound.
    explicit Simulator(int port = 0);
    // Stops, cuts every pending delay short and joins every thread.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"

    // Scripted answers, first in first out per endpoint. Endpoints: "chat", "transcriptions",
    // "speech", "client_secrets", "health", and "unknown" for every path no service serves.
    // A request the real service would refuse (no bearer key, a body that is no JSON...) is
    // refused before a scripted answer is taken. Throws std::invalid_argument for an endpoint
    // that does not exist.
    void queue(std::string_view endpoint, Scripted answer);
    // A 200 chat completion whose first choice's message is `message`; finish_reason
    // "tool_calls" when it has tool calls, else "stop"; `usage` included when not null.
    void queue_chat_message(core::Json message, core::Json usage = nullptr);

    // Every request of that endpoint (all of them when empty), in order of arrival.
    std::vector<Recorded> requests(std::string_view endpoint = {}) const;
    // Drops queued answers and recorded requests.
    void clear();

  private:
    std::unique_ptr<Host> host_;
};

// One part of a multipart/form-data body.
struct FormPart {
    std::string name, filename, content_type;  // from the part's headers; empty when absent
    Headers headers;                           // every header of the part, in order
    std::string data;
};

// The parts of a multipart/form-data body in order, with the boundary taken from the request's
// Content-Type. nullopt when the type is not multipart/form-data with a boundary, or the body
// is malformed (no closing delimiter, a part without a form-data name...).
std::optional<std::vector<FormPart>> form_parts(std::string_view content_type,
                                                std::string_view body);

}  // namespace sim
