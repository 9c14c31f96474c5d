// The tool registry offered to the chat model, and the one dispatcher that runs its tools.
// The registry is a fixed, ordered table of definitions; the modules that own the tools bind
// their functions to it by name at start-up, so this module never includes them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace brain {

// A tool's body. args is always a JSON object; a tool reads it with core's safe reads, so a
// field of the wrong type reads as absent. The text goes back to the model as it is.
using ToolFn = std::function<std::string(const core::Json& args)>;

// The 46 definitions, in the order they are offered: {type "function", function {name,
// description, parameters}}. Empty until init_tools() has run.
const core::Json& TOOL_DEFS();

// Builds TOOL_DEFS (reading the business site setting for two descriptions), clears every
// binding and binds the memory and reminder tools. Runs at start-up before any thread calls
// run_tool; can run again against a fresh core (each test does).
void init_tools();

// Binds a registered tool to its owner's function, replacing an earlier binding. Throws
// std::logic_error for a name that is not in the registry.
void bind_tool(std::string_view name, ToolFn fn);

// The user's business web site as the model should name it ("zarnvid.com"): the setting
// business_site, else the brand site.
std::string business_site();

// The account tools (family, report, language), whose failures read as cloud errors.
bool is_account_tool(std::string_view name);

// Runs a tool for the model and never throws. arguments is the model's JSON text, or an
// already parsed object; anything that is not a JSON object counts as an empty object. A
// failure answers "ZARN cloud error: {error}" for account tools and "{name} failed: {error}"
// for the rest (an unbound tool fails with "not available yet"); a name outside the registry
// answers "Unknown tool {name}.". Safe to call from many threads at once.
std::string run_tool(std::string_view name, const core::Json& arguments);

}  // namespace brain
