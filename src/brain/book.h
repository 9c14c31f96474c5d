// His own book, searched by key words (Okapi BM25 over its passages), and his free notes handed
// whole to the agents and the reply drafter. Both live in the knowledge folder beside the
// program. Safe to call from many threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brain {

// The notes (*.md, *.txt in any case) in file-name order, joined by an empty line, cut to
// max_chars characters; empty without a folder or notes.
std::string knowledge(size_t max_chars = 7000);
// The best passages for the words, k of them (5 when 0, at most 8), or the fixed texts.
std::string search_book(std::string_view query, long long k = 5);

// The search words of a text: lower-case a-z0-9 runs, stop words dropped, Hinglish synonyms
// replaced, a plural "s" dropped from words longer than four letters.
std::vector<std::string> book_tokens(std::string_view text);

// Where the book and notes are read from (BASE/knowledge unless changed, as tests do).
void set_knowledge_folder(std::filesystem::path folder);

}  // namespace brain
