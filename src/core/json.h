// Ordered JSON: records keep their fields in the order they were written.
// Reads of outside input never throw: a field of the wrong type reads as absent.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using Json = nlohmann::ordered_json;

// Documents nested deeper than this are refused: nothing from outside may make a walk over a
// document run out of stack.
inline constexpr int MAX_JSON_DEPTH = 64;
// True when text opens more than max_depth arrays or objects inside each other.
bool too_deep(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// Parses text; nullopt for anything that is not JSON or nested deeper than MAX_JSON_DEPTH.
std::optional<Json> parse_json(std::string_view text);
// Parses text that must hold a JSON object; nullopt otherwise.
std::optional<Json> parse_object(std::string_view text);

// Non-ASCII written as is (UTF-8); invalid UTF-8 bytes are dropped. indent < 0: compact.
std::string dump(const Json& j, int indent = -1);
// Non-ASCII escaped as \uXXXX.
std::string dump_ascii(const Json& j, int indent = -1);

// Typed reads of an object's field. Absent, null or of another type: the fallback.
std::optional<std::string> get_str(const Json& obj, std::string_view key);
std::string str_or(const Json& obj, std::string_view key, std::string_view fallback = {});
std::optional<double> get_num(const Json& obj, std::string_view key);
double num_or(const Json& obj, std::string_view key, double fallback);
std::optional<long long> get_int(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);
bool bool_or(const Json& obj, std::string_view key, bool fallback);
// The field when it is an object (or array); a null Json otherwise.
const Json& get_obj(const Json& obj, std::string_view key);
const Json& get_arr(const Json& obj, std::string_view key);

}  // namespace core
