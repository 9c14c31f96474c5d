// Screen vision: the wait, the capture this host cannot make, and the picture question sent to
// the simulator's model with its answers and failures.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "brain/tools.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "sim_world.h"
#include "tools/pc_tools.h"
#include "tools/vision.h"

namespace {

namespace fs = std::filesystem;
using core::Json;

// Runs each test in a fresh simulated world with the PC tools bound. The screen capture is set
// through a free function and so outlives the fixture object. A test that wants a picture installs
// one with give_picture; the others start with none.
class Vision : public tamvo_test::SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        tools::bind_pc_tools();
    }
    void TearDown() override {
        // Clears the hook before the base class tears down. A lambda left in place would give the
        // next test a capture, and the test that expects none would break.
        tools::set_screen_capture(nullptr);
        SimWorld::TearDown();
    }
    // A capture that hands in a small picture, as a PC with a screen would, from a user folder
    // whose name is not ASCII (the capture names it in UTF-8).
    void give_picture() {
        const fs::path folder =
            dir_.path() / core::path_from_utf8("Jos\u00E9 \u0921\u0947\u091F\u093E");
        fs::create_directories(folder);
        picture_ = folder / "screen.jpg";
        // The length is given because the bytes contain a NUL: without it the string would stop
        // after 9 of its 11 bytes. The temporary stream closes at the end of the statement, so the
        // file is complete before a capture can name it.
        std::ofstream(picture_, std::ios::binary)
            << std::string("\xff\xd8\xff\xe0 jpeg\x00\x01", 11);
        tools::set_screen_capture([p = picture_] { return core::utf8_of_path(p); });
    }
    Json sent_content(size_t n = 0) { return chat_request(n)["messages"][0]["content"]; }
    fs::path picture_;
};

Json said(const std::string& content) {
    return {{"role", "assistant"}, {"content", content}};
}

// Numbers and numeric text are clamped to 0 to 15, so 40 gives 15 and -5 gives 0. Null and blank
// text mean no wait. Anything else gives -1, which no clamped wait can equal.
TEST(ScreenWait, IsHeldBetweenNoneAndFifteenSeconds) {
    const struct {
        Json wait;
        double seconds;
    } cases[] = {{40, 15},  {-5, 0},  {6, 6},      {2.5, 2.5}, {nullptr, 0},       {"", 0},
                 {"  ", 0}, {"4", 4}, {"abc", -1}, {true, -1}, {Json::array(), -1}};
    for (const auto& c : cases) EXPECT_EQ(tools::screen_wait(c.wait), c.seconds) << c.wait;
}

// With no capture installed, the failure comes back as ordinary answer text, leaves one log row
// and costs no model request.
TEST_F(Vision, ThisHostHasNoCaptureAndSaysSo) {
    EXPECT_EQ(brain::run_tool("look_at_screen", R"({"question": "Is the site up?", "wait": 0})"),
              "Could not capture the screen (is the PC locked or asleep?). For a website use "
              "browse instead.");
    const auto lines = tamvo_test::logged("screen");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["error"], "capture failed");
    EXPECT_TRUE(sim_.requests("chat").empty());
}

TEST_F(Vision, TheQuestionAndPictureGoToTheModel) {
    give_picture();
    sim_.queue_chat_message(said("  The page says: Orders 42, status OK.  "));
    EXPECT_EQ(tools::look_at_screen("How many orders?", 0), "The page says: Orders 42, status OK.");
    const Json content = sent_content();
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0], Json({{"type", "text"},
                                {"text",
                                 "How many orders?\nAnswer from the picture only: read "
                                 "the exact numbers, labels, errors and status shown. If "
                                 "it is still loading, asks for a login, or does not "
                                 "show the answer, say exactly that. Be brief."}}));
    EXPECT_EQ(content[1]["type"], "image_url");
    // The expected address is encoded from the same 11 bytes, so a path mangled by its non-ASCII
    // folder or a read that stops at the NUL would show here.
    EXPECT_EQ(content[1]["image_url"]["url"],
              "data:image/jpeg;base64," +
                  core::base64_encode(std::string("\xff\xd8\xff\xe0 jpeg\x00\x01", 11)));
    EXPECT_EQ(content[1]["image_url"]["detail"], "high");
    const Json body = chat_request(0);
    EXPECT_EQ(body["max_completion_tokens"], 700);
    EXPECT_FALSE(body.contains("tools"));
}

TEST_F(Vision, AnEmptyQuestionAsksForADescriptionAndAnEmptyReplySaysSo) {
    give_picture();
    sim_.queue_chat_message(said("   "));
    // Three poor inputs at once: a blank question is replaced by a request to describe the screen,
    // a wait that is no number does not stop the look, and a blank reply becomes a fixed sentence.
    EXPECT_EQ(brain::run_tool("look_at_screen", R"({"question": " ", "wait": "x"})"),
              "I could not read anything in the picture.");
    EXPECT_TRUE(sent_content()[0]["text"].get<std::string>().starts_with(
        "Describe what is on the screen.\nAnswer from the picture only"));
}

TEST_F(Vision, AModelFailureIsToldAndLogged) {
    give_picture();
    sim_.queue("chat", {503, R"({"error": {"message": "The model is overloaded."}})"});
    const std::string answer = tools::look_at_screen("What is shown?", 0);
    ASSERT_TRUE(answer.starts_with("Could not read the screen: ")) << answer;
    const auto lines = tamvo_test::logged("screen");
    ASSERT_EQ(lines.size(), 1u);
    // The log row holds the same reason the user is told, without the leading words.
    EXPECT_EQ("Could not read the screen: " + lines[0]["error"].get<std::string>(), answer);
    // The picture question itself lets the failure pass to its caller.
    sim_.queue("chat", {503, R"({"error": {"message": "The model is overloaded."}})"});
    EXPECT_THROW(tools::vision("What?", "AAAA"), core::AIError);
}

TEST_F(Vision, ACaptureThatBreaksIsTheToolsFailure) {
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void. The exception's text ends up in run_tool's answer after the tool's name, unlike the
    // fixed sentence for a missing capture.
    tools::set_screen_capture([]() -> std::string { throw std::runtime_error("timed out"); });
    EXPECT_EQ(brain::run_tool("look_at_screen", R"({"question": "?", "wait": 0})"),
              "look_at_screen failed: timed out");
}

}  // namespace
