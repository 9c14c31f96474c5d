#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace core {

namespace {

// Backtracking steps allowed per start position: far more than a sane pattern needs on a
// large page, small enough that an exponential one gives up in well under a second.
constexpr uint32_t match_limit = 10'000'000;
// Memory for the interpreter's backtracking frames (KiB); PCRE2's own default is 20 GB.
constexpr uint32_t heap_limit_kib = 64 * 1024;
// Without a JIT stack of its own PCRE2 runs JIT code on 32 KB of the machine stack, which a
// lazy scan over a large page exhausts; the stack grows on demand up to this size.
constexpr size_t jit_stack_max = size_t{8} << 20;

// A JIT stack serves one match at a time: a match borrows one from this pool for its call. (A
// thread_local stack freed by its destructor crashed at thread exit with MinGW's threads.)
class JitStacks {
  public:
    pcre2_jit_stack* take() {
        {
            std::lock_guard lock(lock_);
            if (!free_.empty()) {
                pcre2_jit_stack* stack = free_.back();
                free_.pop_back();
                return stack;
            }
        }
        return pcre2_jit_stack_create(32 * 1024, jit_stack_max, nullptr);
    }
    void give(pcre2_jit_stack* stack) {
        std::lock_guard lock(lock_);
        free_.push_back(stack);
    }

  private:
    std::mutex lock_;
    std::vector<pcre2_jit_stack*> free_;
};

JitStacks& jit_stacks() {
    static JitStacks* const pool = new JitStacks;  // never freed: a match may run during exit
    return *pool;
}

// The stack lent to this thread's running match, taken when PCRE2 first asks for one.
thread_local pcre2_jit_stack* LENT = nullptr;

pcre2_jit_stack* thread_jit_stack(void*) {
    if (!LENT) LENT = jit_stacks().take();
    return LENT;  // null falls back to the small default stack
}

// Gives the match's stack back to the pool when the match is over.
struct JitLease {
    JitLease() = default;
    JitLease(const JitLease&) = delete;
    JitLease& operator=(const JitLease&) = delete;
    ~JitLease() {
        if (LENT) jit_stacks().give(std::exchange(LENT, nullptr));
    }
};

// Shared by every match; PCRE2 only reads it.
pcre2_match_context* match_context() {
    static pcre2_match_context* const context = [] {
        pcre2_match_context* made = pcre2_match_context_create(nullptr);
        if (made) {
            pcre2_set_match_limit(made, match_limit);
            pcre2_set_heap_limit(made, heap_limit_kib);
            pcre2_jit_stack_assign(made, thread_jit_stack, nullptr);
        }
        return made;
    }();
    return context;
}

bool gave_up(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
           rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

std::string error_text(int rc) {
    PCRE2_UCHAR text[256];
    if (pcre2_get_error_message(rc, text, sizeof text) < 0) return "error " + std::to_string(rc);
    return reinterpret_cast<const char*>(text);
}

PCRE2_SPTR units(std::string_view s) {
    return reinterpret_cast<PCRE2_SPTR>(s.data());
}

// The offset of the next character; stepping over an invalid byte moves one byte.
size_t next_char(std::string_view s, size_t pos) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

struct Regex::Compiled {
    pcre2_code* code = nullptr;
    std::shared_ptr<const Match::Names> names;

    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() { pcre2_code_free(code); }
};

const std::string& Match::group(size_t i) const {
    static const std::string none;
    return i < groups_.size() ? groups_[i].text : none;
}

const std::string& Match::group(std::string_view name) const {
    static const std::string none;
    if (names_)
        for (const auto& [known, number] : *names_)
            if (known == name) return group(number);
    return none;
}

bool Match::matched(size_t i) const {
    return i < groups_.size() && groups_[i].start != std::string::npos;
}

size_t Match::start(size_t i) const {
    return i < groups_.size() ? groups_[i].start : std::string::npos;
}

size_t Match::end(size_t i) const {
    return i < groups_.size() ? groups_[i].end : std::string::npos;
}

Regex::Regex(std::string_view pattern, Flags flags) {
    // Invalid UTF-8 in a subject acts as a barrier no match crosses, instead of an error.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags.caseless) options |= PCRE2_CASELESS;
    if (flags.multiline) options |= PCRE2_MULTILINE;
    if (flags.dotall) options |= PCRE2_DOTALL;

    auto compiled = std::make_shared<Compiled>();
    int rc = 0;
    PCRE2_SIZE offset = 0;
    compiled->code = pcre2_compile(units(pattern), pattern.size(), options, &rc, &offset, nullptr);
    if (!compiled->code)
        throw std::invalid_argument("bad regular expression at offset " + std::to_string(offset) +
                                    ": " + error_text(rc));
    // Without JIT (no support on the platform, or no memory) matching is only slower.
    pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);

    uint32_t count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMETABLE, &table);
    if (count > 0) {
        auto names = std::make_shared<Match::Names>();
        for (uint32_t i = 0; i < count; ++i) {
            const PCRE2_UCHAR* entry = table + size_t{i} * entry_size;
            // Each entry: the group number in two bytes, high first, then the name.
            names->emplace_back(reinterpret_cast<const char*>(entry + 2),
                                size_t{entry[0]} << 8 | entry[1]);
        }
        compiled->names = std::move(names);
    }
    compiled_ = std::move(compiled);
}

std::optional<Match> Regex::find_at(std::string_view subject, size_t start,
                                    unsigned options) const {
    if (start > subject.size()) return std::nullopt;
    // Match data per call is what makes one Regex safe on many threads.
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create_from_pattern(compiled_->code, nullptr));
    if (!data) throw std::bad_alloc();
    const JitLease lease;
    const int rc = pcre2_match(compiled_->code, units(subject), subject.size(), start, options,
                               data.get(), match_context());
    // Below zero is no match, or a limit reached: both read as "not found".
    if (rc < 0) return std::nullopt;

    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    Match match;
    match.names_ = compiled_->names;
    match.groups_.resize(pcre2_get_ovector_count(data.get()));
    for (size_t i = 0; i < match.groups_.size() && i < static_cast<size_t>(rc); ++i) {
        const PCRE2_SIZE from = ovector[2 * i];
        const PCRE2_SIZE to = ovector[2 * i + 1];
        if (from == PCRE2_UNSET) continue;
        auto& group = match.groups_[i];
        group.start = from;
        group.end = to;
        if (from < to) group.text.assign(subject.substr(from, to - from));
    }
    return match;
}

bool Regex::search(std::string_view subject) const {
    return find_at(subject, 0, 0).has_value();
}

std::optional<Match> Regex::find(std::string_view subject, size_t start) const {
    return find_at(subject, start, 0);
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> matches;
    size_t pos = 0;
    unsigned options = 0;
    while (pos <= subject.size()) {
        std::optional<Match> match = find_at(subject, pos, options);
        if (!match) {
            if (options == 0) break;
            // Only the empty match fits here: step one character on and search normally.
            pos = next_char(subject, pos);
            options = 0;
            continue;
        }
        pos = match->end();
        // After an empty match, first look for a non-empty one at the same place.
        options = match->start() == pos ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
        matches.push_back(std::move(*match));
    }
    return matches;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
    const uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
    std::string out(subject.size() + 64, '\0');
    const JitLease lease;  // the substitution's matches borrow a stack like any other match
    for (;;) {
        PCRE2_SIZE length = out.size();
        const int rc =
            pcre2_substitute(compiled_->code, units(subject), subject.size(), 0, options, nullptr,
                             match_context(), units(replacement), replacement.size(),
                             reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            out.resize(length);
            return out;
        }
        if (gave_up(rc)) return std::string(subject);
        // Too small: length now holds the size needed.
        if (rc == PCRE2_ERROR_NOMEMORY && length > out.size()) {
            out.resize(length);
            continue;
        }
        throw std::invalid_argument("bad replacement \"" + std::string(replacement) +
                                    "\": " + error_text(rc));
    }
}

}  // namespace core
