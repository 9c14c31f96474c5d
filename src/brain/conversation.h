// The conversation engine: one typed or transcribed request, answered through the chat model
// with the whole tool registry and the short shared history.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace brain {

using core::Json;

// {reply, actions: [{tool, result}], error?}. device: "pc", "phone" or "telegram".
Json ask(std::string_view text, std::string_view device = "pc");

// The system prompt of the moment (also the live voice session's instructions).
std::string system_prompt();

// The shared history (user words and final replies only), newest 24 kept.
std::vector<Json> history(size_t newest);
// Appends one turn under one hold of the lock, so no other turn lands between its two lines;
// an empty line is left out.
void add_turn(std::string_view user, std::string_view assistant);
// What the HUD shows again after a reload: {turns: [{role, text, actions?}] (the newest records,
// each reply with what its tools did), pending: [{id, text, at}] (typed requests still being
// answered)}.
Json recent_turns(size_t newest);
// Empties the history (the account changed): a request answered meanwhile joins none and
// answers that it was dropped.
void forget_history();

// Registration points filled by higher modules at start-up. The gate answers empty text when
// AI use is allowed, else the text to answer with; the family source gives the family block.
void set_ai_gate(std::function<std::string()> gate);
// Empty text when AI use is allowed, else the text to answer with.
std::string ai_block_reason();
void set_family_context(std::function<std::string()> source);

// Empties the history and forgets the registrations (a fresh world).
void init_conversation();

}  // namespace brain
