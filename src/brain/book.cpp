/*
 * Ranks the passages of the book files for a query and joins the plain notes of the same folder
 * into one text. A search first gets the index from load, which reuses the one in memory until the
 * files' times change, then scores the passages that share tokens with the query. Passages and
 * queries go through the same tokenizer, so any change to it affects both sides alike. One mutex
 * guards the current index and the folder override.
 */
#include "brain/book.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "brain/config.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace brain {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Words dropped from passages and queries alike. Entries must be lower case, as the text is
// lowered before the lookup; std::less<> allows the lookup with a string_view.
const std::set<std::string, std::less<>> STOP = {
    "the",  "a",     "an",    "of",   "and",  "or",    "to",    "in",   "is",   "are",  "was",
    "were", "be",    "for",   "on",   "with", "as",    "by",    "at",   "it",   "this", "that",
    "from", "what",  "which", "how",  "why",  "who",   "does",  "do",   "your", "you",  "his",
    "her",  "its",   "into",  "than", "then", "there", "their", "they", "we",   "our",  "can",
    "will", "about", "ka",    "ki",   "ke",   "ko",    "se",    "me",   "mein", "hai",  "hain",
    "kya",  "kaise", "kyu",   "kyon", "aur",  "ya",    "par"};

// A value may hold several words, and each becomes a token: "shani" yields "saturn" and "8".
// Replacements are not looked up again, so a value must already be in its final form.
const std::map<std::string, std::string, std::less<>> SYN = {{"paani", "water"},
                                                             {"pani", "water"},
                                                             {"jal", "water"},
                                                             {"aag", "fire"},
                                                             {"agni", "fire"},
                                                             {"mitti", "earth"},
                                                             {"prithvi", "earth"},
                                                             {"hawa", "air"},
                                                             {"vayu", "air"},
                                                             {"akash", "sky"},
                                                             {"aakash", "sky"},
                                                             {"dhatu", "metal"},
                                                             {"lakdi", "wood"},
                                                             {"kami", "missing"},
                                                             {"gayab", "missing"},
                                                             {"zyada", "excess"},
                                                             {"jyada", "excess"},
                                                             {"adhik", "excess"},
                                                             {"paisa", "money"},
                                                             {"dhan", "money"},
                                                             {"shaadi", "marriage"},
                                                             {"vivah", "marriage"},
                                                             {"naukri", "job"},
                                                             {"sehat", "health"},
                                                             {"swasthya", "health"},
                                                             {"ghar", "house"},
                                                             {"upay", "remedy"},
                                                             {"upaay", "remedy"},
                                                             {"rudraksh", "rudraksha"},
                                                             {"mulank", "moolank"},
                                                             {"bhagyaank", "bhagyank"},
                                                             {"naam", "name"},
                                                             {"rahu", "rahu hard wood 4"},
                                                             {"ketu", "ketu white metal 7"},
                                                             {"surya", "sun 1"},
                                                             {"chandra", "moon 2"},
                                                             {"shani", "saturn 8"},
                                                             {"mangal", "mars 9"}};

struct Passage {
    std::string text, page, chapter, title, book;
};

// The loaded book: passages, and for each token the passages holding it with its count.
struct Book {
    // A passage's position here is its id: length uses the same index and postings store it, so
    // the two vectors must grow together.
    std::vector<Passage> docs;
    std::vector<double> length;  // tokens per passage
    std::unordered_map<std::string, std::vector<std::pair<size_t, int>>> postings;
    double avg = 1;
    // The sum of the modification times of all book files, not the time of a single one.
    double mtime = 0;
};

std::mutex book_lock;
// The book is const once published. A search keeps its own shared_ptr, so a reload on another
// thread cannot pull the passages away from under it.
std::shared_ptr<const Book> BOOK;
fs::path folder_override;

// Takes book_lock, which is not recursive, so it must not be called while that lock is held.
fs::path folder() {
    std::lock_guard lock(book_lock);
    return folder_override.empty() ? BASE / "knowledge" : folder_override;
}

// A page or chapter as it prints: text as it is, a whole number without a decimal point.
std::string printed(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) {
        const double d = v.get<double>();
        // 12.0 prints as "12", while 12.5 keeps its fraction.
        return d == std::floor(d) ? std::to_string(static_cast<long long>(d)) : core::dump(v);
    }
    // Null gives an empty string, which for a chapter later means that no heading is indexed or
    // shown.
    return v.is_null() ? std::string() : core::dump(v);
}

std::vector<fs::path> book_files(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error_code forms, a missing or unreadable folder ends the loop and gives no files
    // instead of an exception.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (core::utf8_of_path(it->path().filename()).ends_with("_chunks.json"))
            files.push_back(it->path());
    return files;
}

double mtime_sum(const std::vector<fs::path>& files) {
    double sum = 0;
    for (const auto& f : files) {
        std::error_code ec;
        const auto t = fs::last_write_time(f, ec);
        if (!ec) sum += std::chrono::duration<double>(t.time_since_epoch()).count();
    }
    return sum;
}

// Reading and parsing run without the lock, so other threads are not held up by a slow load. Two
// threads may build the same book at once; the one that finishes last is kept.
std::shared_ptr<const Book> load() {
    const auto files = book_files(folder());
    const double sum = mtime_sum(files);
    {
        std::lock_guard lock(book_lock);
        // An empty book is not reused, so each search looks at the disk again until passages are
        // found.
        if (BOOK && !BOOK->docs.empty() && BOOK->mtime == sum) return BOOK;
    }
    auto book = std::make_shared<Book>();
    book->mtime = sum;
    for (const auto& file : files) {
        const auto text = core::read_file(file);
        const auto parsed = text ? core::parse_object(*text) : std::nullopt;
        // A file that cannot be read or is not a JSON object is skipped, and the others still
        // load.
        if (!parsed) continue;
        const std::string title = core::str_or(*parsed, "book");
        for (const Json& c : core::get_arr(*parsed, "chunks")) {
            if (!c.is_object()) continue;
            Passage p{core::str_or(c, "text"), printed(c.value("page", Json())),
                      printed(c.value("chapter", Json())), core::str_or(c, "title"), title};
            const std::string heading =
                p.chapter.empty() ? std::string() : "Chapter " + p.chapter + " " + p.title + " ";
            std::map<std::string, int, std::less<>> tf;
            // The heading goes in twice, so a word in the chapter title counts as two occurrences
            // in the text. Without a chapter the title is not indexed.
            const auto tokens = book_tokens(heading + heading + p.text);
            for (const auto& t : tokens) ++tf[t];
            // Taken before the passage is appended, so it equals the index the passage is about to
            // get.
            const size_t id = book->docs.size();
            for (const auto& [t, f] : tf) book->postings[t].emplace_back(id, f);
            book->length.push_back(static_cast<double>(tokens.size()));
            book->docs.push_back(std::move(p));
        }
    }
    if (!book->docs.empty()) {
        double total = 0;
        for (double n : book->length) total += n;
        book->avg = total / static_cast<double>(book->docs.size());
    }
    std::lock_guard lock(book_lock);
    BOOK = book;
    return book;
}

}  // namespace

// Splits text into lower-case runs of a-z and 0-9, drops stop words, applies synonyms and trims
// plurals: "Pani kya hai? 3 elements" gives "water", "3", "element".
std::vector<std::string> book_tokens(std::string_view text) {
    std::vector<std::string> out;
    const std::string lower = core::lower_ascii(text);
    // Bytes outside ASCII act as separators, so text in Devanagari script yields no tokens.
    const auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    for (size_t i = 0; i < lower.size();) {
        if (!word_char(lower[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < lower.size() && word_char(lower[j])) ++j;
        const std::string_view w(lower.data() + i, j - i);
        i = j;
        if (STOP.contains(w)) continue;
        const auto syn = SYN.find(w);
        for (std::string t : core::split(syn == SYN.end() ? w : std::string_view(syn->second))) {
            // Cuts a plural "s" from words of five letters or more: "planets" becomes "planet",
            // while "mars" is too short and "glass" ends in "ss".
            if (t.size() > 4 && t.ends_with('s') && !t.ends_with("ss")) t.pop_back();
            out.push_back(std::move(t));
        }
    }
    return out;
}

// An empty path restores the default folder. The reset forces the next search to load from the new
// folder, whatever its file times are.
void set_knowledge_folder(fs::path f) {
    std::lock_guard lock(book_lock);
    folder_override = std::move(f);
    BOOK.reset();
}

std::string knowledge(size_t max_chars) {
    std::vector<fs::path> notes;
    std::error_code ec;
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = core::lower_ascii(core::utf8_of_path(it->path().extension()));
        if ((ext == ".md" || ext == ".txt") && it->is_regular_file(ec)) notes.push_back(it->path());
    }
    // Directory order is unspecified; sorting by name makes the joined text, and what the final
    // cut removes, the same on each call.
    std::sort(notes.begin(), notes.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    std::vector<std::string> texts;
    for (const auto& n : notes)
        if (auto t = core::read_file(n)) texts.push_back(core::drop_invalid(*t));
    // The limit applies to the joined text, so the notes that come last by name are the first to
    // be lost.
    return core::cut(core::join(texts, "\n\n"), max_chars);
}

std::string search_book(std::string_view query, long long k) {
    const auto book = load();
    if (book->docs.empty())
        return "No book is loaded (put the *_chunks.json file in the knowledge folder).";
    const auto tokens = book_tokens(query);
    // Reached when the query is empty or holds nothing but stop words, such as "what is the".
    if (tokens.empty()) return "Give a few words to search for.";

    const double n_docs = static_cast<double>(book->docs.size());
    std::vector<double> score(book->docs.size(), 0);
    // The set counts a repeated word once; "water paani" is a single token after the synonyms.
    for (const std::string& t : std::set<std::string>(tokens.begin(), tokens.end())) {
        const auto it = book->postings.find(t);
        if (it == book->postings.end()) continue;
        const double df = static_cast<double>(it->second.size());
        // Rare tokens weigh more: among 100 passages, a token found in one weighs about 4.2, a
        // token found in all about 0.005. The 1 inside the logarithm keeps the weight above zero,
        // so each matching passage scores.
        const double idf = std::log(1 + (n_docs - df + 0.5) / (df + 0.5));
        // BM25 with k1 = 1.2 and b = 0.75. In a passage of average length one occurrence gives a
        // factor of 2.2 / 2.2 = 1 and three give 6.6 / 4.2, about 1.57; at twice the average
        // length one occurrence gives about 0.71.
        for (const auto& [doc, f] : it->second)
            score[doc] += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * book->length[doc] / book->avg));
    }
    std::vector<size_t> hits;
    for (size_t i = 0; i < score.size(); ++i)
        if (score[i] > 0) hits.push_back(i);
    if (hits.empty())
        return "Nothing in the book matches \"" + std::string(query) +
               "\". Try other English words (element names, numbers 1-9, chapter topics).";
    // A stable sort keeps passages of equal score in the order they were loaded.
    std::stable_sort(hits.begin(), hits.end(),
                     [&](size_t a, size_t b) { return score[a] > score[b]; });

    // Zero stands for the default of 5, and other values are clamped: -3 gives 1 and 20 gives 8.
    const size_t take = static_cast<size_t>(std::clamp(k == 0 ? 5LL : k, 1LL, 8LL));
    std::vector<std::string> parts;
    for (size_t i = 0; i < hits.size() && i < take; ++i) {
        const Passage& p = book->docs[hits[i]];
        std::string head = "[page " + p.page;
        if (!p.chapter.empty()) head += ", Chapter " + p.chapter + " (" + p.title + ")";
        parts.push_back(head + "]\n" + p.text);
    }
    return core::join(parts, "\n\n---\n\n");
}

}  // namespace brain
