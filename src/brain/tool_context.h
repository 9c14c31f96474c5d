// Marks of the thread that runs a tool: whether it serves a live voice call, and the words the
// HUD heard. Tools read them to wait less during a call and to quote the user exactly.
#pragma once

#include <string>

namespace brain {

struct ToolContext {
    bool live = false;
    std::string heard;  // at most 400 characters
};

// This thread's marks; a parallel request on another thread never sees them.
ToolContext& TL();

}  // namespace brain
