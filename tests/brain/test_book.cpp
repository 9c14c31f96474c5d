// The book search and the knowledge notes over a real knowledge folder.
#include <gtest/gtest.h>

#include <fstream>

#include "brain/book.h"
#include "brain/tools.h"
#include "core/text.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;

class Book : public tamvo_test::FreshWorld {
  protected:
    fs::path folder() const { return dir_.path() / "knowledge"; }
    // The folder must exist and be set before a test searches it. The tools are set up as well
    // because one test reaches the search through run_tool.
    void SetUp() override {
        FreshWorld::SetUp();
        fs::create_directories(folder());
        brain::set_knowledge_folder(folder());
        brain::init_tools();
    }
    // The knowledge folder is a process-wide setting, so it is cleared before the next test.
    void TearDown() override { brain::set_knowledge_folder({}); }
    // Replaces an existing file and writes the bytes unchanged. The temporary stream closes at the
    // end of the statement, so the file is complete on return.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder() / name, std::ios::binary | std::ios::trunc) << text;
    }
    // The passages differ on purpose: chapter is a number or a string, page may be a roman
    // numeral, and chapter and title may be absent. The loader has to accept them all.
    void book() {
        write("zarnvid_chunks.json", R"({"book": "Zarnvid", "chunks": [
          {"page": 12, "chapter": 3, "title": "Water and Number One",
           "text": "Water is the number 1. Missing water shows as fear of change."},
          {"page": 40, "chapter": "7", "title": "Saturn Remedies",
           "text": "For number 8, the remedy is patience and service on Saturdays."},
          {"page": 41, "text": "A remedy works only when done daily for forty days."},
          {"page": "xii", "text": "Numbers are tendencies, not fate."}]})");
    }
};

TEST_F(Book, TokensDropStopWordsMapSynonymsAndPlurals) {
    // A synonym may replace the word, as shani becomes saturn and 8, or add to it, as rahu stays
    // and gains three tokens. The word glass keeps its s although it has five letters, and
    // Devanagari text gives no tokens.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"kya hai", {}},
        {"shani ka upay", {"saturn", "8", "remedy"}},
        {"Elements, numbers & glass!", {"element", "number", "glass"}},
        {"bus yes 2024s", {"bus", "yes", "2024"}},  // four letters or fewer keep their s
        {"rahu", {"rahu", "hard", "wood", "4"}},
        {"नमस्ते the", {}},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(brain::book_tokens(text), tokens) << text;
}

TEST_F(Book, SearchRanksPassagesAndPrintsPages) {
    EXPECT_EQ(brain::search_book("water"),
              "No book is loaded (put the *_chunks.json file in the knowledge folder).");
    book();
    // Only stop words were given, so no token is left to search with.
    EXPECT_EQ(brain::search_book("kya hai"), "Give a few words to search for.");
    EXPECT_EQ(brain::search_book("cricket"),
              "Nothing in the book matches \"cricket\". Try other English words (element names, "
              "numbers 1-9, chapter topics).");
    EXPECT_EQ(brain::search_book("paani", 1),
              "[page 12, Chapter 3 (Water and Number One)]\n"
              "Water is the number 1. Missing water shows as fear of change.");
    // The chapter heading counts twice, so the Saturn chapter outranks the loose passage.
    const std::string remedy = brain::run_tool("search_book", {{"query", "shani ka upay"}});
    EXPECT_TRUE(remedy.starts_with("[page 40, Chapter 7 (Saturn Remedies)]\n")) << remedy;
    // A passage without a chapter prints only its page in the heading.
    EXPECT_NE(remedy.find("\n\n---\n\n[page 41]\nA remedy works"), std::string::npos) << remedy;
}

TEST_F(Book, KIsClampedAndChangedFilesReload) {
    std::string chunks = R"({"chunks": [)";
    for (int i = 0; i < 12; ++i)
        chunks += std::string(i ? "," : "") + R"({"page": )" + std::to_string(i) +
                  R"(, "text": "fire element passage"})";
    write("fire_chunks.json", chunks + "]}");
    // Splitting at n separators gives n + 1 pieces, which is the number of passages.
    const auto count = [](const std::string& s) { return core::split(s, "\n---\n").size(); };
    // Twelve passages match, so the limits alone decide: 20 is cut to 8, 0 means the default 5,
    // and -3 is raised to 1.
    EXPECT_EQ(count(brain::search_book("fire", 20)), 8u);
    EXPECT_EQ(count(brain::search_book("fire", 0)), 5u);
    EXPECT_EQ(count(brain::search_book("fire", -3)), 1u);

    write("fire_chunks.json", R"({"chunks": [{"page": 99, "text": "only earth here"}]})");
    // Moves the file time forward, since two quick writes could otherwise carry the same time and
    // hide the change.
    fs::last_write_time(
        folder() / "fire_chunks.json",
        fs::last_write_time(folder() / "fire_chunks.json") + std::chrono::seconds(5));
    EXPECT_EQ(brain::search_book("earth"), "[page 99]\nonly earth here");

    write("EXTRA_CHUNKS.JSON", R"({"chunks": [{"page": 1, "text": "metal"}]})");
    write("broken_chunks.json", "{not json");
    // Neither new file adds a passage or raises an error, and the older file stays loaded, or the
    // answer would be that no book is loaded.
    EXPECT_TRUE(brain::search_book("metal").starts_with("Nothing in the book matches"));
}

TEST_F(Book, NotesAreJoinedInNameOrderAndCut) {
    EXPECT_EQ(brain::knowledge(), "");
    write("b.md", "second");
    write("NOTES.TXT", "first \xff");
    write("c.json", "ignored");
    // Upper-case N sorts before lower-case b, so NOTES.TXT comes first. The invalid byte is
    // dropped and the space before it stays.
    EXPECT_EQ(brain::knowledge(), "first \n\nsecond");
    EXPECT_EQ(brain::knowledge(3), "fir");
    brain::set_knowledge_folder(dir_.path() / "missing");
    EXPECT_EQ(brain::knowledge(), "");
}

}  // namespace
