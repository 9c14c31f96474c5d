/*
 * Takes a picture of the screen and has the chat model answer a question about it. look_at_screen
 * first waits, then captures and reads the file under one lock, and last sends the bytes as base64
 * to vision(). The capture function can be replaced at run time and has a lock of its own.
 */
#include "tools/vision.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "brain/ai.h"
#include "brain/events.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"
#include "tools/system.h"

namespace tools {
namespace {

using core::Json;

constexpr double MAX_WAIT_S = 15;
constexpr int MAX_TOKENS = 700;

// Every capture writes the same file: capturing and reading it is one look at a time.
std::mutex screen_lock;
std::mutex capture_lock;  // guards CAPTURE
std::function<std::string()> CAPTURE;

std::string capture_screen() {
    std::function<std::string()> replaced;
    {
        // Copied under the lock but called outside it, so a slow capture does not hold up
        // set_screen_capture and may even call it.
        std::lock_guard lock(capture_lock);
        replaced = CAPTURE;
    }
    return replaced ? replaced() : capture(1600);
}

}  // namespace

std::string vision(std::string_view question, std::string_view jpeg_base64) {
    const Json content = Json::array(
        {Json{{"type", "text"},
              {"text", std::string(question) +
                           "\nAnswer from the picture only: read the exact numbers, labels, "
                           "errors and status shown. If it is still loading, asks for a login, "
                           "or does not show the answer, say exactly that. Be brief."}},
         Json{{"type", "image_url"},
              {"image_url",
               {{"url", "data:image/jpeg;base64," + std::string(jpeg_base64)},
                {"detail", "high"}}}}});
    const Json reply = brain::chat(Json::array({Json{{"role", "user"}, {"content", content}}}),
                                   nullptr, MAX_TOKENS);
    const std::string text = core::trim(core::str_or(reply, "content"));
    return text.empty() ? "I could not read anything in the picture." : text;
}

// Text must be a number to its last character: "3" gives 3, "3s" gives -1. from_chars also accepts
// "nan" and "inf", so the finite check has to come before clamp. Then 40 becomes 15 and -5 becomes
// 0.
double screen_wait(const Json& wait) {
    double seconds = 0;
    if (wait.is_number()) {
        seconds = wait.get<double>();
    } else if (wait.is_string()) {
        const std::string t = core::trim(wait.get<std::string>());
        if (t.empty()) return 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
        if (ec != std::errc() || end != t.data() + t.size()) return -1;
    } else if (!wait.is_null()) {
        return -1;
    }
    if (!std::isfinite(seconds)) return -1;
    return std::clamp(seconds, 0.0, MAX_WAIT_S);
}

std::string look_at_screen(std::string_view question, const Json& wait) {
    // The wait comes before the lock, so one waiting caller does not block another's look.
    if (const double seconds = screen_wait(wait); seconds > 0) core::sleep_for(seconds);
    std::string picture;
    {
        std::lock_guard lock(screen_lock);
        const std::string path = capture_screen();
        // No path, an unreadable file and an empty file all leave picture empty and get the same
        // answer.
        if (!path.empty()) picture = core::read_file(core::path_from_utf8(path)).value_or("");
    }
    if (picture.empty()) {
        brain::log("screen", Json{{"error", "capture failed"}});
        return "Could not capture the screen (is the PC locked or asleep?). For a website use "
               "browse instead.";
    }
    const std::string asked = core::trim(question);
    // The model call runs after screen_lock is released, so a slow answer does not delay the next
    // capture.
    try {
        return vision(asked.empty() ? "Describe what is on the screen." : asked,
                      core::base64_encode(picture));
    } catch (const core::AIError& e) {
        brain::log("screen", Json{{"error", e.what()}});
        return "Could not read the screen: " + std::string(e.what());
    }
}

void set_screen_capture(std::function<std::string()> capture) {
    std::lock_guard lock(capture_lock);
    CAPTURE = std::move(capture);
}

}  // namespace tools
