#include "brain/tool_context.h"

namespace brain {

ToolContext& TL() {
    thread_local ToolContext marks;
    return marks;
}

}  // namespace brain
