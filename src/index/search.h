#pragma once
// Memo search over the index: the memos whose file name or a line contains
// the query, letter case folded on both sides, each with its name cut into
// marked runs and one short excerpt. No memo file is read.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/search_index.h"

namespace vellox::index {

struct MatchSegment {
  std::string text;  // as the name or line holds it, its own letter case
  bool matched = false;
  bool operator==(const MatchSegment&) const = default;
};

struct SearchHit {
  std::string path;
  std::vector<MatchSegment> title;    // the file name without ".md", cut at every occurrence
  std::vector<MatchSegment> snippet;  // an excerpt of one line; may be empty
  bool operator==(const SearchHit&) const = default;
};

// An excerpt starts this many characters before the first occurrence and
// holds at most this many characters.
inline constexpr std::size_t kExcerptLead = 12;
inline constexpr std::size_t kExcerptLength = 120;
inline constexpr std::string_view kEllipsis = "\u2026";
inline constexpr std::chrono::seconds kSearchWaitLimit{30};

// The text cut at every occurrence of needle (a folded query), the runs in
// their own letters. Empty text: no segment; empty needle: one unmatched run.
std::vector<MatchSegment> split_match_segments(std::string_view text, std::string_view needle);

// The hit of one memo, or none when neither its name nor a line that is no
// image line holds the needle.
std::optional<SearchHit> next_search_hit(const std::string& path, const IndexRecord& record, std::string_view needle);

// The index did not become ready for the root in time, was detached or
// turned to another storage, or its load failed.
struct NotReady {};

// Waits while the index loads root (at most wait_limit), then searches it:
// the hits, newest file time first, then by path bytes; memos without a time
// last. A query that is blank once trimmed answers no hits, after the wait.
Result<std::vector<SearchHit>, NotReady> run_memo_search(SearchIndex& index, const std::filesystem::path& root,
                                                        std::string_view query,
                                                        std::chrono::milliseconds wait_limit = kSearchWaitLimit);

// The same hits as the answer's JSON text, compact:
// [{"path","title":[{"text","matched"}],"snippet":[…]}]. Each search thread
// writes the text of its own hits, so a common word's many hits cost no
// more than the search itself.
Result<std::string, NotReady> run_memo_search_json(SearchIndex& index, const std::filesystem::path& root,
                                                   std::string_view query,
                                                   std::chrono::milliseconds wait_limit = kSearchWaitLimit);

// The JSON text of hits, and of one hit, as run_memo_search_json writes them.
std::string search_hits_json(const std::vector<SearchHit>& hits);
void append_search_hit_json(std::string& out, const SearchHit& hit);
// snippet_utf8: the excerpt's texts are known to be UTF-8 (its memo's text
// is), so they are not checked again.
void append_search_hit_json(std::string& out, const SearchHit& hit, bool snippet_utf8);

}  // namespace vellox::index
