#include "brain/tool_context.h"

namespace brain {

ToolContext& TL() {
    thread_local ToolContext marks;
    return marks;
}

std::optional<Checked>& checked() {
    thread_local std::optional<Checked> mark;
    return mark;
}

}  // namespace brain
