// Binds the PC tools (launcher, system, files, web lookups) into the assistant's tool registry.
#pragma once

namespace tools {

// Runs after brain::init_tools, before any thread calls a tool.
void bind_pc_tools();

}  // namespace tools
