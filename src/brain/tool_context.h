// Marks of the thread that runs a tool: whether it serves a live voice call, and the words the
// HUD heard. Tools read them to wait less during a call and to quote the user exactly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace brain {

struct ToolContext {
    bool live = false;
    std::string heard;  // at most 400 characters
    // The conversation turn the tool serves (begin_turn); 0 outside any of his turns.
    unsigned long long turn = 0;
    // He wrote from the Telegram chat: what a tool shows on the PC is not in front of him.
    bool away = false;
};

// A new turn of his (a typed or sent request, a new utterance in a live call): its number, higher
// than every turn begun before.
unsigned long long begin_turn();
// The number of the newest turn begun so far. Something made now was made in that turn or later,
// so a turn numbered above it began after it.
unsigned long long turns_begun();
// The turn of a live call's tool call: the same as the call before while he was heard saying the
// same words, a new one once he said something else.
unsigned long long live_turn(const std::string& heard);

// This thread's marks (none set: not live, nothing heard); a parallel request on another thread
// never sees them.
const ToolContext& TL();

// Sets this thread's marks while it lives and puts back the ones before, however the tool ends.
class ToolMarks {
  public:
    explicit ToolMarks(ToolContext marks);
    ~ToolMarks();
    ToolMarks(const ToolMarks&) = delete;
    ToolMarks& operator=(const ToolMarks&) = delete;

  private:
    ToolContext marks_;
    const ToolContext* before_;
};

// How a tool's answer was checked against the engine data: the points checked and those dropped.
struct Checked {
    size_t points = 0, dropped = 0;
};
// Set on this thread by a tool whose answer went through verification; whoever runs the tool
// clears it before and reads it after.
std::optional<Checked>& checked();

}  // namespace brain
