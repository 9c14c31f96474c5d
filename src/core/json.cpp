/*
 * Turns untrusted text into JSON documents, reads their fields with type checks, and writes
 * documents back out. Parsing first scans the raw text for nesting depth, then parses without
 * exceptions, so failure comes back as nullopt. The typed getters share one lookup that yields a
 * null value for a missing key or a non-object, which then fails their type test like any wrong
 * type.
 */
#include "core/json.h"

namespace core {
namespace {

// The result refers into obj or to a shared null, so obj must outlive it.
const Json& field(const Json& obj, std::string_view key) {
    static const Json null_value;
    if (!obj.is_object()) return null_value;
    const auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

}  // namespace

bool too_deep(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside strings are text, so "[{" as a string value adds no depth; an escaped
        // quote does not end the string.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With max_depth 2, "[[1]]" passes and "[[[" returns true at the third bracket.
            if (++depth > max_depth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::optional<Json> parse_json(std::string_view text) {
    // Every walk over a document (dumping, copying, comparing) recurses once per level.
    if (too_deep(text)) return std::nullopt;
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<Json> parse_object(std::string_view text) {
    auto j = parse_json(text);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

std::string dump(const Json& j, int indent) {
    // The ignore handler matters: the library's default one throws on invalid UTF-8.
    return j.dump(indent, ' ', false, Json::error_handler_t::ignore);
}

std::string dump_ascii(const Json& j, int indent) {
    return j.dump(indent, ' ', true, Json::error_handler_t::ignore);
}

std::optional<std::string> get_str(const Json& obj, std::string_view key) {
    const Json& v = field(obj, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

std::string str_or(const Json& obj, std::string_view key, std::string_view fallback) {
    auto v = get_str(obj, key);
    // A field holding an empty string counts as present, so the fallback is not used.
    return v ? *v : std::string(fallback);
}

std::optional<double> get_num(const Json& obj, std::string_view key) {
    const Json& v = field(obj, key);
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

double num_or(const Json& obj, std::string_view key, double fallback) {
    return get_num(obj, key).value_or(fallback);
}

std::optional<long long> get_int(const Json& obj, std::string_view key) {
    const Json& v = field(obj, key);
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Casting a double outside long long's range is undefined, so the bounds stay just inside
        // 2^63; NaN fails both comparisons. Fractions are cut toward zero: 2.9 gives 2.
        if (d >= -9.2e18 && d <= 9.2e18) return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
    const Json& v = field(obj, key);
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

bool bool_or(const Json& obj, std::string_view key, bool fallback) {
    return get_bool(obj, key).value_or(fallback);
}

const Json& get_obj(const Json& obj, std::string_view key) {
    // Looping over this null runs zero times, so callers need no separate check.
    static const Json null_value;
    const Json& v = field(obj, key);
    return v.is_object() ? v : null_value;
}

const Json& get_arr(const Json& obj, std::string_view key) {
    static const Json null_value;
    const Json& v = field(obj, key);
    return v.is_array() ? v : null_value;
}

}  // namespace core
