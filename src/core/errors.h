// The failure types of the assistant. Each carries a message fit to show or speak.
#pragma once

#include <stdexcept>
#include <string>

namespace core {

// The client got its request wrong (a value of the wrong type, a body nested too deeply): a 400
// with this text, which names what to mend and nothing of the program's insides.
struct ClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An AI service call failed (chat, transcription, speech, live-voice key, thinker).
struct AIError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An account-service call failed; status is HTTP-like (0 when no answer came at all).
struct CloudError : std::runtime_error {
    CloudError(const std::string& message, int status)
        : std::runtime_error(message), status(status) {}
    int status;
};

struct BrowserError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct WAError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A socket-level failure: nothing answered, or the answer did not come in time.
struct TransportError : std::runtime_error {
    enum class Kind { connect, timeout, other };
    TransportError(const std::string& message, Kind kind)
        : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

}  // namespace core
