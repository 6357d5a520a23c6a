// Memo search: the matcher, the excerpt, the order, the wait for a loading
// index, and the search_memos command.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/search.h"
#include "index/memo_index.h"
#include "index/search.h"
#include "index/text_match.h"
#include "platform/root_folder.h"
#include "support/index_state.h"
#include "support/storage_fixture.h"

namespace vellox::index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Segments as text: matched runs in brackets.
std::string show(const std::vector<MatchSegment>& segments) {
  // Brackets let one string comparison check both the text and where each run begins: "[aa][aa]"
  // is two matches side by side, "[aaaa]" would be one.
  std::string out;
  for (const auto& s : segments) out += s.matched ? "[" + s.text + "]" : s.text;
  return out;
}

TEST(SplitMatchSegments, MarksEveryOccurrenceInTheTextsOwnLetters) {
  struct Case {
    std::string text, query, shown;
    // The number of runs is checked as well because the shown string does not reveal a plain
    // stretch split in two. "메모 메모장" gives 메모, the space, 메모 and 장, so 4.
    std::size_t segments;
  };
  const Case cases[] = {
      {"Hello hello HELLO", "hello", "[Hello] [hello] [HELLO]", 5},
      {"aaaa", "aa", "[aa][aa]", 2},  // occurrences do not overlap
      {"메모 메모장", "메모", "[메모] [메모]장", 4},
      {"\u00C4rger", "\u00E4", "[\u00C4]rger", 2},
      {"\u0130stanbul", "i", "\u0130stanbul", 1},  // U+0130 is not folded
      {"\u0130stanbul", "\u0130", "[\u0130]stanbul", 2},
      {"no match", "zz", "no match", 1},
      {"", "x", "", 0},
      {"text", "", "text", 1},
  };
  for (const auto& c : cases) {
    // The text goes in as written and the query already folded, so the caller has to fold the
    // needle before it calls split_match_segments.
    auto segments = split_match_segments(c.text, fold_case_chars(c.query));
    EXPECT_EQ(show(segments), c.shown) << c.text;
    EXPECT_EQ(segments.size(), c.segments) << c.text;
  }
}

// The default time of 1 suits tests that do not look at order; passing nullopt makes a memo
// without a time, which the order test needs.
IndexRecord memo(std::vector<std::string> lines, std::optional<std::uint64_t> modified = 1) {
  return IndexRecord(lines, std::nullopt, modified);
}

// Takes the query as a user would type it and folds it through make_needle, so the cases below can
// use capitals freely.
std::optional<SearchHit> hit(const std::string& path, const IndexRecord& record, const std::string& query) {
  return next_search_hit(path, record, make_needle(query));
}

TEST(NextSearchHit, WhatFindsAMemoAndWhatItShows) {
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> lines;
    std::string query;
    bool found;
    // Both are compared only for a memo that is found. The title comes from the file name without
    // folder and extension, not from the "# Title" line.
    std::string title, snippet;
  };
  const Case cases[] = {
      {"a line", "dir/note.md", {"# Title", "some Text here"}, "text", true, "note", "some [Text] here"},
      {"letter case ignored both ways", "a.md", {"x", "MiXeD"}, "mIxEd", true, "a", "[MiXeD]"},
      {"the title line only: the next line shows", "a.md", {"# Plan", "![i](x.png)", "", "  first words  "},
       "plan", true, "a", "first words"},
      {"the title line only, nothing else", "a.md", {"# Plan"}, "plan", true, "a", ""},
      {"an image line is never searched", "a.md", {"# T", "![secret](x.png)"}, "secret", false, "", ""},
      {"a link's target is searched", "a.md", {"# T", "[see](https://example.com/target)"}, "target", true, "a",
       "\u2026example.com/[target])"},
      {"the file name alone", "dir/Report 2024.md", {"# T", "body"}, "report", true, "[Report] 2024", "body"},
      {"the name of a folder is not searched", "report/a.md", {"x"}, "report", false, "", ""},
      {"no lines, found by name", "Empty.MD", {}, "empty", true, "[Empty]", ""},
      {"no lines, not found", "e.md", {}, "x", false, "", ""},
      {"two words in order", "a.md", {"x", "one two", "one  two"}, "one two", true, "a", "[one two]"},
      {"two words with other space between", "a.md", {"x", "one  two"}, "one two", false, "", ""},
      {"a query never spans two lines", "a.md", {"x", "ab", "cd"}, "b\ncd", false, "", ""},
      {"the first matching line gives the excerpt", "a.md", {"t", "first hit", "second hit"}, "hit", true, "a",
       "first [hit]"},
      {"a later title-like line is an ordinary line", "a.md", {"# First", "# Second"}, "second", true, "a",
       "# [Second]"},
      {"the title line is the first that is no image line", "a.md", {"![a](b.png)", "Title"}, "title", true, "a", ""},
  };
  for (const auto& c : cases) {
    auto found = hit(c.path, memo(c.lines), c.query);
    // Stops the test on a mismatch, because the lines below read through the optional.
    ASSERT_EQ(found.has_value(), c.found) << c.what;
    if (!found) continue;
    EXPECT_EQ(found->path, c.path) << c.what;
    EXPECT_EQ(show(found->title), c.title) << c.what;
    EXPECT_EQ(show(found->snippet), c.snippet) << c.what;
  }
}

TEST(NextSearchHit, TheExcerptStartsTwelveCharactersBeforeAndHoldsAHundredAndTwenty) {
  // Builds a line of the given length in characters with one X at index "at". What precedes X
  // takes three bytes a character and what follows takes one, so counting bytes instead of
  // characters would give a different excerpt.
  auto line_with_match_at = [](std::size_t at, std::size_t length) {
    std::string line;
    for (std::size_t i = 0; i < at; ++i) line += "가";  // three bytes each: counted as characters
    line += "X";
    for (std::size_t i = at + 1; i < length; ++i) line += "b";
    return line;
  };
  struct Case {
    std::size_t at, length;
    bool ellipsis;
    std::size_t first, chars;  // the excerpt's first character and its length
  };
  // The start is the match's index less 12, but not below 0: a match at 12 still starts at 0
  // without an ellipsis, one at 13 starts at 1. With a match at 200 of 300 characters the excerpt
  // starts at 188, and the 112 characters left are fewer than 120.
  const Case cases[] = {
      {5, 50, false, 0, 50},
      {12, 50, false, 0, 50},
      {13, 50, true, 1, 49},
      {40, 200, true, 28, 120},
      {200, 400, true, 188, 120},
      {200, 300, true, 188, 112},
  };
  for (const auto& c : cases) {
    const std::string line = line_with_match_at(c.at, c.length);
    // The tab and spaces around the line must be trimmed before anything is counted; otherwise
    // they would shift the start and add to the length.
    auto found = hit("a.md", memo({"title", "  \t" + line + "  "}), "x");
    ASSERT_TRUE(found);
    const auto& s = found->snippet;
    ASSERT_FALSE(s.empty());
    // The ellipsis is a segment of its own at the front, which is why the loop below skips one
    // segment when it is there. It does not count towards the 120 characters.
    EXPECT_EQ(s.front().text == "\u2026", c.ellipsis) << c.at;
    std::string text;
    for (std::size_t i = c.ellipsis ? 1 : 0; i < s.size(); ++i) text += s[i].text;
    std::size_t chars = 0;
    // In UTF-8 each byte of a character after its first has the form 10xxxxxx, so counting the
    // other bytes counts characters.
    for (char ch : text) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    EXPECT_EQ(chars, c.chars) << c.at;
    // The excerpt never starts after the match, so the characters skipped are three bytes wide: a
    // start at character 28 is byte 84.
    const std::size_t first_byte = c.first <= c.at ? c.first * 3 : 0;
    EXPECT_EQ(text, line.substr(first_byte, text.size())) << c.at;
  }
}

TEST(NextSearchHit, TheExcerptCountsCharactersOfEveryWidth) {
  // Characters of one to four bytes, alone and mixed, so that the excerpt's
  // end falls anywhere inside a character as well as between two.
  const std::vector<std::vector<std::string>> alphabets = {
      {"a"}, {"\u00e9"}, {"\uac00"}, {"\U0001F600"}, {"a", "\uac00"}, {"\u00e9", "\U0001F600", "b", "\uac00", "c"}};
  for (const auto& alphabet : alphabets) {
    for (std::size_t length : {1u, 15u, 16u, 17u, 119u, 120u, 121u, 133u, 300u}) {
      // One string for each character, so the expected excerpt can be cut by character without
      // decoding UTF-8. The X in front puts the match at index 0: no ellipsis, and the excerpt
      // starts with the line.
      std::vector<std::string> chars = {"X"};
      for (std::size_t i = 1; i < length; ++i) chars.push_back(alphabet[i % alphabet.size()]);
      std::string line;
      for (const auto& c : chars) line += c;
      auto found = hit("a.md", memo({"title", line}), "x");
      ASSERT_TRUE(found) << line;
      std::string text;
      for (const auto& segment : found->snippet) text += segment.text;
      std::string expected;
      // A line of 119 characters is expected whole; one of 121 loses its last character.
      for (std::size_t i = 0; i < std::min<std::size_t>(length, kExcerptLength); ++i) expected += chars[i];
      EXPECT_EQ(text, expected) << line;
      // The same line found by its title: the opening excerpt is cut alike.
      auto opening = hit("x.md", memo({"title", line}), "title");
      ASSERT_TRUE(opening);
      // The needle "title" is not in this line, so the opening excerpt must be a single unmarked
      // run. The check also guards the index below.
      ASSERT_EQ(opening->snippet.size(), 1u);
      EXPECT_EQ(opening->snippet[0].text, expected) << line;
    }
  }
}

TEST(NextSearchHit, OccurrencesInsideTheExcerptAreMarkedAndOneCutByItsEndIsNot) {
  // A second occurrence within the excerpt is marked.
  auto found = hit("a.md", memo({"t", "xx ab yy ab zz"}), "ab");
  ASSERT_TRUE(found);
  EXPECT_EQ(show(found->snippet), "xx [ab] yy [ab] zz");

  // The excerpt ends at 120 characters, inside the second occurrence.
  const std::string line = "ab" + std::string(117, '-') + "ab";
  // The line has 2 + 117 + 2 = 121 characters, so the cut leaves just the "a" of the second "ab",
  // and half an occurrence must not be marked.
  found = hit("a.md", memo({"t", line}), "ab");
  ASSERT_TRUE(found);
  EXPECT_EQ(show(found->snippet), "[ab]" + std::string(117, '-') + "a");

  // A long query that starts 12 or more characters in is cut by the end.
  const std::string query(115, 'q');
  // The match starts at 20, so the excerpt starts at 8: 12 dashes and then 108 of the 115 letters.
  // The memo is still found, though no run in its excerpt is marked.
  found = hit("a.md", memo({"t", std::string(20, '-') + query}), query);
  ASSERT_TRUE(found);
  for (const auto& s : found->snippet) EXPECT_FALSE(s.matched);
}

TEST(NextSearchHit, FoundMemosWithCaseFoldsOutsideAscii) {
  auto found = hit("a.md", memo({"t", "ÄRGER über KÖLN"}), "köln");
  ASSERT_TRUE(found);
  EXPECT_EQ(show(found->snippet), "ÄRGER über [KÖLN]");
  // The Kelvin sign folds to the letter k.
  found = hit("a.md", memo({"t", "10 \u212A"}), "k");
  ASSERT_TRUE(found);
  // The sign takes three bytes and its fold "k" takes one, so a position in the folded line is not
  // the same position in the original. The marked run must still be the memo's own character.
  EXPECT_EQ(show(found->snippet), "10 [\u212A]");
}

TEST(NextSearchHit, LaterSearchesOfAMemoFindWhatTheFirstFound) {
  // Memos whose other characters fold to themselves, change in place, or
  // change their length; needles with and without letters.
  const std::vector<std::vector<std::string>> texts = {
      {"t", "회의 메모 Meeting 2024 09:30"},
      {"t", "\u00C4rger \u00FCber K\u00D6LN und Meeting 2024"},
      {"t", "10 \u212A and \u023A then Meeting 2024 \u0130"},
  };
  // U+2C65 is the fold of U+023A and is a byte longer, while the Kelvin sign shrinks when folded,
  // so the third text moves byte positions both ways. "zz" is in none of the texts.
  const std::vector<std::string> queries = {"회의", "meeting", "2024", "09:30", "k", "\u2c65", "köln", "\u0130", "zz"};
  for (const auto& lines : texts) {
    // One record serves both passes, so whatever a search leaves behind in it is present when the
    // queries are repeated.
    const IndexRecord record = memo(lines);
    std::vector<std::optional<SearchHit>> first;
    for (const auto& q : queries) first.push_back(hit("a.md", record, q));
    for (std::size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(hit("a.md", record, queries[i]), first[i]) << lines[1] << " / " << queries[i];
    // And what a fresh fold of the line finds: the excerpt is a piece of the
    // line, its marked runs are the needle, the others do not hold it.
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const std::string needle = make_needle(queries[i]);
      // A plain search in the folded line is the yardstick. It decides alone whether a hit is due,
      // because neither the title line "t" nor the file name "a" holds any of the queries.
      const bool holds = fold_case_chars(lines[1]).find(needle) != std::string::npos;
      ASSERT_EQ(first[i].has_value(), holds) << lines[1] << " / " << queries[i];
      if (!holds) continue;
      std::string piece;
      for (const auto& segment : first[i]->snippet) {
        // The ellipsis is not part of the memo. For "2024" in the second text the match is at
        // character 28, so the excerpt is the ellipsis followed by "und Meeting 2024", and just
        // the latter is looked up in the line.
        if (segment.text == "\u2026") continue;
        piece += segment.text;
        const bool is_needle = fold_case_chars(segment.text) == needle;
        EXPECT_EQ(segment.matched, is_needle) << segment.text;
        if (!segment.matched) {
          // An unmarked run that still held the needle would be an occurrence the marking had
          // missed.
          EXPECT_EQ(fold_case_chars(segment.text).find(needle), std::string::npos);
        }
      }
      // Put back together, the runs must be an unbroken piece of the original line, so a cut
      // inside a character's neighbours, a lost byte or a changed letter case fails here.
      EXPECT_NE(lines[1].find(piece), std::string::npos) << piece;
    }
  }
}

TEST(NextSearchHit, FindsAnAsciiNeedleAtEveryPlaceOfALine) {
  // Up to 19 dashes in front move the needle through successive byte offsets, and the tail varies
  // how many bytes follow it, down to none.
  for (std::size_t before = 0; before < 20; ++before) {
    for (std::size_t after : {0u, 1u, 7u, 9u}) {
      const std::string line = std::string(before, '-') + "MeEtInG" + std::string(after, '~');
      const IndexRecord record = memo({"t", "한 줄", line});
      for (int round = 0; round < 2; ++round) {  // the first fold, then the memo's known kind
        auto found = hit("a.md", record, "meeting");
        ASSERT_TRUE(found) << line;
        // Joining the marked runs also catches a second, wrong mark, since the result would then
        // be longer than the one occurrence.
        std::string marked;
        for (const auto& s : found->snippet)
          if (s.matched) marked += s.text;
        EXPECT_EQ(marked, "MeEtInG") << line;
      }
      // Differs from the text in its last letter alone, and is asked after the record has already
      // been searched twice.
      EXPECT_FALSE(hit("a.md", record, "meetinh")) << line;
    }
  }
}

TEST(NextSearchHit, AnAsciiNeedleMatchesOnlyWhereEveryByteDoes) {
  // Decoys share the needle's first and last bytes but not its middle; the
  // real occurrence comes after them, wherever the line's blocks of bytes
  // happen to begin.
  struct Case {
    const char* needle;
    const char* decoy;
    const char* occurrence;
  };
  const Case cases[] = {
      {"meeting", "MEETXNG", "MeEtInG"},
      {"#1024", "#1O24", "#1024"},     // not a letter at either end
      {"v2.3", "V2x3", "V2.3"},        // a letter only at the start
      {"q", "", "Q"},                  // one byte: first and last at once
      {"회의 api", "회의 apx", "회의 API"},  // bytes above ASCII beside letters
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before < 40; ++before) {
      // The closing Korean character keeps this line from being pure ASCII, whatever the needle.
      // For "q" the decoy is empty, so just dots and spaces come before the Q.
      const std::string line = std::string(before, '.') + c.decoy + " " + c.decoy + " " + c.occurrence + " 끝";
      const IndexRecord record = memo({"t", line});
      auto found = hit("a.md", record, c.needle);
      ASSERT_TRUE(found) << c.needle << " in " << line;
      std::string marked;
      for (const auto& segment : found->snippet)
        if (segment.matched) marked += segment.text;
      // The excerpt begins at most 12 characters before the match found, so the occurrence is
      // within it. A decoy taken for a match would be marked too and change this text.
      EXPECT_EQ(marked, c.occurrence) << c.needle << " in " << line;
      // Without the occurrence the memo must not be found at all. Except for the Korean needle
      // this line is pure ASCII, unlike the one above.
      const IndexRecord only_decoys = memo({"t", std::string(before, '.') + c.decoy + " " + c.decoy});
      EXPECT_FALSE(hit("a.md", only_decoys, c.needle)) << c.needle << " at " << before;
    }
  }
}

// ---------------------------------------------------------------------------
// Searching the index

class RunSearch : public ::testing::Test {
 protected:
  // Just a path: the test that loads a memo creates the folder itself, while the one for an index
  // that is not ready counts on its absence.
  fs::path root() const { return dir.path() / "store"; }
  void serve(IndexMap entries) { testing::serve_loaded_index(index, root(), std::nullopt, std::move(entries), false); }
  std::vector<std::string> paths(const std::string& query, std::chrono::milliseconds wait = 1s) {
    auto hits = run_memo_search(index, root(), query, wait);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
    // nothing. An index that is not ready thus fails the test and yields an empty list.
    EXPECT_TRUE(hits) << query;
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.path);
    return out;
  }

  // Declared before the index, so it is destroyed after it and the folder outlives the index that
  // refers to it.
  testing::TempDir dir;
  SearchIndex index;
};

TEST_F(RunSearch, OrdersNewestFirstThenByPathBytesAndUntimedLast) {
  IndexMap entries;
  entries.emplace("b.md", memo({"word"}, 5));
  entries.emplace("a.md", memo({"word"}, 5));
  entries.emplace("B.md", memo({"word"}, 5));
  entries.emplace("new.md", memo({"word"}, 9));
  entries.emplace("z-untimed.md", memo({"word"}, std::nullopt));
  entries.emplace("a-untimed.md", memo({"word"}, std::nullopt));
  entries.emplace("other.md", memo({"nothing"}, 99));
  serve(std::move(entries));
  // Equal times fall back to the bytes of the path, where capitals come first: "B" is 0x42 and "a"
  // is 0x61. "other.md" has the latest time but does not hold the word.
  EXPECT_EQ(paths("WORD"), (std::vector<std::string>{"new.md", "B.md", "a.md", "b.md", "a-untimed.md", "z-untimed.md"}));
  // A blank query is answered with no hits, which differs from no answer: paths() would report the
  // latter as a failure. The ideographic space below counts as blank too.
  EXPECT_TRUE(paths("   ").empty());
  EXPECT_TRUE(paths("\u3000\t").empty());
}

TEST_F(RunSearch, SearchesLargeIndexesOnSeveralThreadsAlike) {
  IndexMap entries;
  for (int i = 0; i < 20000; ++i)
    entries.emplace("m" + std::to_string(i) + ".md", memo({"t", i % 7 == 0 ? "needle here" : "hay"}, i));
  serve(std::move(entries));
  const auto found = paths("needle");
  // The multiples of 7 from 0 to 19999 number 19999 / 7 + 1 = 2858. The memo's number is its time,
  // so m19999 comes first and m0 last; a time of 0 is still a time.
  ASSERT_EQ(found.size(), 2858u);
  EXPECT_EQ(found.front(), "m19999.md");
  EXPECT_EQ(found.back(), "m0.md");
}

TEST_F(RunSearch, TheAnswerTextHoldsTheSameHitsInTheSameOrder) {
  // Many memos share a time, some have none, and their texts need escaping,
  // so the threads' texts must be put together in the order of the hits.
  IndexMap entries;
  for (int i = 0; i < 6000; ++i) {
    // Each fifth memo has no time and the rest share the values 0 to 12, so the path decides
    // between many of them. Memo 6 has time 6, memo 15 has none.
    const std::optional<std::uint64_t> time = i % 5 == 0 ? std::nullopt : std::optional<std::uint64_t>(i % 13);
    const std::string line = i % 3 == 0 ? "a \"Needle\"\tand\\more" : "hay";
    entries.emplace("f" + std::to_string(i % 4) + "/m" + std::to_string(i) + ".md", memo({"# 제목", line}, time));
  }
  serve(std::move(entries));
  // The queries cover hits in a line, in file names and in the title line of all 6000 memos, then
  // no hit and a blank query.
  for (const char* query : {"needle", "M1", "제목", "nowhere", "  "}) {
    auto hits = run_memo_search(index, root(), query);
    auto text = run_memo_search_json(index, root(), query);
    ASSERT_TRUE(hits && text) << query;
    // Compared as text, so the order of hits, the escapes and the separators must all agree with
    // search_hits_json. Parsing it afterwards shows that it is valid JSON with the right number of
    // hits.
    EXPECT_EQ(*text, search_hits_json(*hits)) << query;
    EXPECT_EQ(Json::parse(*text).size(), hits->size()) << query;
  }
  EXPECT_EQ(*run_memo_search_json(index, root(), "  "), "[]");
  flush_index_before_swap(index);
  // Once the index is flushed there is no answer at all, not an empty "[]", so a caller can tell
  // "not ready" from "nothing found".
  EXPECT_FALSE(run_memo_search_json(index, root(), "needle"));
}

TEST_F(RunSearch, WaitsForALoadAndAnswersAsSoonAsItEnds) {
  fs::create_directories(root());
  testing::write_bytes(root() / "a.md", testing::memo_bytes({"loaded text"}));
  // Puts the index into the loading state and returns the generation, which load_index must be
  // given to finish this very load.
  auto generation = reset_index(index, platform::RootFolder::open(root()).value(), root(), std::nullopt);
  std::thread loader([&] {
    // The delay gives the search below time to begin waiting before the load ends.
    std::this_thread::sleep_for(50ms);
    load_index(index, root(), std::nullopt, *generation);
  });
  // The 30 seconds are a ceiling, not a delay: the end of the load releases the search.
  EXPECT_EQ(paths("loaded", 30s), std::vector<std::string>{"a.md"});
  loader.join();
}

TEST_F(RunSearch, GivesUpWhenTheIndexIsNotReady) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
  };
  // Detached, turned to another storage, or its load failed: not ready.
  auto detach = [&] { flush_index_before_swap(index); };
  auto switch_away = [&] {
    reset_index(index, nullptr, dir.path() / "other", std::nullopt);
    // Wakes the waiting search so that it looks again and finds the index serving another path
    // than the one it asked for.
    index.ready.notify_all();
  };
  auto fail = [&] {
    std::uint64_t generation;
    {
      // The generation is shared state and is read under the mutex. The inner block lets go of the
      // lock before load_index is called.
      std::lock_guard lock(index.mutex);
      generation = index.generation;
    }
    load_index(index, root(), std::nullopt, generation);  // no folder could be opened there
  };
  // The storage folder does not exist: the index serves its path without a
  // folder opened.
  for (const auto& [what, meanwhile] : std::vector<Case>{{"detached", detach}, {"switched", switch_away}, {"failed", fail}}) {
    // Every case starts from the same state: an index still loading for this root, which the
    // search must wait for.
    reset_index(index, nullptr, root(), std::nullopt);
    // The thread gets its own copy of the function, and the pause lets the search start waiting
    // before the state changes beneath it.
    std::thread other([&, meanwhile = meanwhile] {
      std::this_thread::sleep_for(30ms);
      meanwhile();
    });
    EXPECT_FALSE(run_memo_search(index, root(), "x", 30s)) << what;
    // The thread works on the shared index, so it must have ended before the index is flushed for
    // the next case.
    other.join();
    flush_index_before_swap(index);
  }
  // Still loading when the time is up.
  reset_index(index, nullptr, root(), std::nullopt);
  // Nobody calls load_index here, so the time limit is what ends the wait.
  EXPECT_FALSE(run_memo_search(index, root(), "x", 20ms));
  // Nothing served at all: at once.
  flush_index_before_swap(index);
  EXPECT_FALSE(run_memo_search(index, root(), "x", 30s));
}

TEST_F(RunSearch, ANewerWaitingSearchReleasesTheOlderOne) {
  reset_index(index, nullptr, root(), std::nullopt);
  // Written by the thread and read after join, which orders the two, so it needs no lock. Empty
  // means the older search never returned.
  std::optional<bool> older_ready;
  std::thread older([&] { older_ready = run_memo_search(index, root(), "x", 30s).ok(); });
  // Once the older one waits, a newer one takes its place.
  for (int i = 0; i < 1000; ++i) {
    {
      // The lock is taken anew on each turn and released before the sleep; holding it throughout
      // would keep the older search from registering as a waiter. The loop gives up after 1000
      // turns.
      std::lock_guard lock(index.mutex);
      if (index.search_waiters == 1) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The index never finishes loading, so the newer search gets no answer either and ends at its
  // own limit of 50 ms. Its arrival is what must release the older one, long before that one's 30
  // seconds.
  EXPECT_FALSE(run_memo_search(index, root(), "x", 50ms));
  older.join();
  ASSERT_TRUE(older_ready.has_value());
  EXPECT_FALSE(*older_ready);
}

// ---------------------------------------------------------------------------
// The command

class SearchCommand : public testing::StorageTest {};

TEST_F(SearchCommand, LoadsTheConnectedStorageAndAnswersTheHits) {
  put("notes/Alpha.md", testing::memo_bytes({"# Alpha", "the \"quick\" fox"}));
  put("beta.md", testing::memo_bytes({"# Beta", "nothing"}));
  // The test loads no index itself: the command has to do so for the connected storage before it
  // can answer.
  auto reply = call("search_memos", Json{{"query", "QUICK"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Comparing the dumped text fixes the order of the fields too. The quotation marks around
  // "quick" belong to the unmarked runs on either side and are escaped.
  EXPECT_EQ(reply.value.dump(),
            R"([{"path":"notes/Alpha.md","title":[{"text":"Alpha","matched":false}],)"
            R"("snippet":[{"text":"the \"","matched":false},{"text":"quick","matched":true},)"
            R"({"text":"\" fox","matched":false}]}])");
  // A search that finds nothing succeeds with an empty array and is not an error.
  EXPECT_EQ(call("search_memos", Json{{"query", "zzz"}}).value, Json::array());
  EXPECT_EQ(search_hits_json({}), "[]");
}

TEST_F(SearchCommand, NeedsAConnectedStorage) {
  // this-> is needed because the new variable hides the member function of the same name, even
  // within its own initializer.
  storage::AppConfig config = this->config();
  config.current_storage.reset();
  // The change has to be saved: clearing the field in the local copy alone would not reach the
  // command.
  ASSERT_TRUE(storage::update_config(app_data(), config));
  auto reply = call("search_memos", Json{{"query", "x"}});
  EXPECT_FALSE(reply.ok);
  // When a call fails, value carries the error in place of the hits, so the code and both texts
  // are compared at once.
  EXPECT_EQ(reply.value, testing::app_error("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다", "연결된 저장소가 없습니다"));
}

}  // namespace
}  // namespace vellox::index
