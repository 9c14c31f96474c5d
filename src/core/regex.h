// Regular expressions on UTF-8 text (PCRE2 in UTF mode, with Unicode classes and JIT). Use this,
// never std::regex: that one recurses and overflows the stack on large pages.
//
// Subjects may be any bytes. Invalid UTF-8 is never matched by any pattern item (not even "."),
// so it splits the subject into pieces that are matched separately, and every match found is
// valid UTF-8. Offsets are byte offsets into the subject as given.
//
// A match that needs too much backtracking or memory gives up and counts as no match, so a
// pathological pattern on a huge page ends quickly instead of hanging a thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

struct RegexFlags {
    bool caseless = false;
    bool multiline = false;  // ^ and $ also match at line breaks
    bool dotall = false;     // . also matches a line break
};

class Match {
  public:
    // Number of groups, with group 0 (the whole match).
    size_t size() const { return groups_.size(); }
    // The text of a group; "" when it took no part in the match or does not exist.
    const std::string& group(size_t i = 0) const;
    const std::string& group(std::string_view name) const;
    bool matched(size_t i) const;
    // Byte offsets of a group in the subject; npos when it took no part.
    size_t start(size_t i = 0) const;
    size_t end(size_t i = 0) const;

  private:
    friend class Regex;
    struct Group {
        size_t start = std::string::npos;
        size_t end = std::string::npos;
        std::string text;
    };
    using Names = std::vector<std::pair<std::string, size_t>>;
    std::vector<Group> groups_;
    std::shared_ptr<const Names> names_;
};

// One compiled pattern; copies share it, and it may be used from many threads at once.
class Regex {
  public:
    using Flags = RegexFlags;
    // Throws std::invalid_argument with PCRE2's message and the offset of the fault.
    explicit Regex(std::string_view pattern, Flags flags = {});

    bool search(std::string_view subject) const;
    // The first match starting at or after byte offset start.
    std::optional<Match> find(std::string_view subject, size_t start = 0) const;
    // Every match, left to right, none overlapping (an empty match never repeats in place).
    std::vector<Match> find_all(std::string_view subject) const;
    // Every match replaced. In replacement $1, ${1} and ${name} stand for groups (a group that
    // took no part gives ""), $$ for a dollar. A replacement naming an unknown group throws
    // std::invalid_argument. When matching gives up the subject comes back unchanged.
    std::string replace(std::string_view subject, std::string_view replacement) const;

  private:
    struct Compiled;
    std::optional<Match> find_at(std::string_view subject, size_t start, unsigned options) const;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace core
