#include "brain/tool_context.h"

#include <utility>

namespace brain {

namespace {
// A pointer to marks kept by a ToolMarks: a thread_local with a destructor crashes at thread exit
// with MinGW's threads.
thread_local const ToolContext* MARKS = nullptr;
}  // namespace

const ToolContext& TL() {
    static const ToolContext none;
    return MARKS ? *MARKS : none;
}

ToolMarks::ToolMarks(ToolContext marks) : marks_(std::move(marks)), before_(MARKS) {
    MARKS = &marks_;
}

ToolMarks::~ToolMarks() {
    MARKS = before_;
}

std::optional<Checked>& checked() {
    thread_local std::optional<Checked> mark;
    return mark;
}

}  // namespace brain
