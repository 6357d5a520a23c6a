#include "index/search.h"

#include <emmintrin.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <system_error>
#include <thread>

#include "index/text_match.h"
#include "json/write.h"
#include "memo/format.h"
#include "storage/storage_path.h"

namespace vellox::index {

namespace {

// Memos per thread below which a search stays on one thread.
constexpr std::size_t kMemosPerThread = 1024;
constexpr std::size_t kMaxSearchThreads = 8;

// A text's characters: where each begins in the text and in its fold (one
// folded character per character), with both ends appended.
struct CharMap {
  std::string folded;
  std::vector<std::size_t> text_at;
  std::vector<std::size_t> folded_at;

  explicit CharMap(std::string_view text) {
    folded = fold_case_chars(text);
    text_at = starts(text);
    folded_at = starts(folded);
  }
  std::size_t size() const { return text_at.size() - 1; }

  // The character at folded byte offset b.
  std::size_t char_at_folded(std::size_t b) const {
    return static_cast<std::size_t>(std::lower_bound(folded_at.begin(), folded_at.end(), b) - folded_at.begin());
  }

 private:
  // Character starts as fold_case_chars reads them (a broken byte is one
  // character).
  static std::vector<std::size_t> starts(std::string_view s) {
    std::vector<std::size_t> out;
    out.reserve(s.size() + 1);
    std::size_t i = 0;
    while (i < s.size()) {
      out.push_back(i);
      const auto b = static_cast<unsigned char>(s[i]);
      std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      bool whole = i + n <= s.size();
      for (std::size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      i += whole ? n : 1;
    }
    out.push_back(s.size());
    return out;
  }
};

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::vector<MatchSegment> split_with(std::string_view text, const CharMap& map, std::string_view needle) {
  std::vector<MatchSegment> out;
  if (text.empty()) return out;
  const std::size_t needle_chars = count_chars(needle);
  std::size_t p = 0;  // in characters
  const std::size_t n = map.size();
  while (p < n && !needle.empty()) {
    const auto found = map.folded.find(needle, map.folded_at[p]);
    if (found == std::string::npos) break;
    const std::size_t j = map.char_at_folded(found);
    if (j > p) out.push_back({std::string(text.substr(map.text_at[p], map.text_at[j] - map.text_at[p])), false});
    const std::size_t end = std::min(j + needle_chars, n);
    out.push_back({std::string(text.substr(map.text_at[j], map.text_at[end] - map.text_at[j])), true});
    p = end;
  }
  if (p < n) out.push_back({std::string(text.substr(map.text_at[p])), false});
  return out;
}

// The excerpt of a line that holds the needle.
std::vector<MatchSegment> excerpt(std::string_view line, std::string_view needle) {
  const std::string_view t = memo::trim_white_space(line);
  const CharMap map(t);
  const auto found = map.folded.find(needle);
  const std::size_t c = found == std::string::npos ? 0 : map.char_at_folded(found);
  const std::size_t start = c > kExcerptLead ? c - kExcerptLead : 0;
  const std::size_t end = std::min(start + kExcerptLength, map.size());
  const std::string_view part = t.substr(map.text_at[start], map.text_at[end] - map.text_at[start]);
  std::vector<MatchSegment> out;
  if (start > 0) out.push_back({std::string(kEllipsis), false});
  auto segments = split_match_segments(part, needle);
  out.insert(out.end(), std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
  return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset n characters after at, stopping at end.
std::size_t chars_forward(std::string_view s, std::size_t at, std::size_t n, std::size_t end) {
  // Whole blocks of sixteen bytes while they hold fewer characters (bytes
  // that begin one) than are left to pass: an excerpt passes a few hundred
  // bytes for every hit.
  const __m128i top_bits = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i continuation = _mm_set1_epi8(static_cast<char>(0x80));
  while (at + 17 <= end) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at + 1));
    const auto following =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top_bits), continuation)));
    const auto begun = static_cast<std::size_t>(16 - __builtin_popcount(following));
    if (begun >= n) break;
    n -= begun;
    at += 16;
    // Inside the block's last character: the next step leaves it.
    if (is_continuation(s[at])) {
      while (at < end && is_continuation(s[at])) ++at;
      --n;
    }
  }
  for (std::size_t k = 0; k < n && at < end; ++k) {
    ++at;
    while (at < end && is_continuation(s[at])) ++at;
  }
  return at;
}

std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle, std::size_t from);

// The runs of text from pos on, where its fold (same byte offsets) holds the
// needle and where not.
void append_aligned_segments(std::vector<MatchSegment>& out, std::string_view text, std::string_view folded,
                             std::size_t pos, std::string_view needle) {
  while (pos < text.size()) {
    std::size_t found = find_ignoring_ascii_case(folded, needle, pos);
    const bool hit = found != std::string_view::npos;
    if (!hit) found = text.size();
    if (found > pos) out.push_back({std::string(text.substr(pos, found - pos)), false});
    if (!hit) break;
    out.push_back({std::string(text.substr(found, needle.size())), true});
    pos = found + needle.size();
  }
}

// The excerpt of a line whose fold keeps every byte where it is: the match
// at byte `at` of the line, in the line's fold `folded` (the line itself
// when only its ASCII letters' case is to be ignored).
std::vector<MatchSegment> aligned_excerpt(std::string_view line, std::string_view folded, std::size_t at,
                                          std::string_view needle) {
  const std::string_view trimmed = memo::trim_white_space(line);
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - line.data());
  const std::size_t end = begin + trimmed.size();
  std::size_t start = std::max(at, begin);
  for (std::size_t k = 0; k < kExcerptLead && start > begin; ++k) {
    --start;
    while (start > begin && is_continuation(line[start])) --start;
  }
  const std::size_t stop = chars_forward(line, start, kExcerptLength, end);
  std::vector<MatchSegment> out;
  if (start > begin) out.push_back({std::string(kEllipsis), false});
  append_aligned_segments(out, line.substr(0, stop), folded.substr(0, stop), start, needle);
  return out;
}

// The first characters of the first line that is no image line, not the
// title line and not blank: what a memo found by its name or title shows.
std::vector<MatchSegment> opening_excerpt(const IndexRecord& record) {
  std::vector<MatchSegment> out;
  record.for_each_line([&](std::uint32_t i, std::string_view line) {
    if (static_cast<std::int32_t>(i) == record.title_line() || memo::is_image_line(line)) return true;
    const std::string_view t = memo::trim_white_space(line);
    if (t.empty()) return true;
    out.push_back({std::string(t.substr(0, chars_forward(t, 0, kExcerptLength, t.size()))), false});
    return false;
  });
  return out;
}

// A buffer for the fold of one memo, reused for every memo a thread
// searches; only ever grows.
class FoldBuffer {
 public:
  char* room(std::size_t bytes) {
    if (bytes > data_.size()) data_.resize(std::max(bytes, data_.size() * 2));
    return data_.data();
  }

 private:
  std::vector<char> data_;
};

// The fold of a memo's text, and whether its bytes stand where the text's
// do. A memo whose other characters fold to themselves (most memos) is not
// folded at all: the scan ignores the case of ASCII letters itself.
struct FoldedText {
  std::string_view text;
  bool aligned = true;
};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Where text, its ASCII letters lowered, first holds needle (lower-case
// already) at or after from; npos when nowhere. Sixteen places are tried at
// once by the needle's first and last bytes together (each in both cases
// when it is a letter): one byte alone, a common letter, stops the scan at
// every few bytes of a memo, two bytes at their distance seldom do.
std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (text.size() < needle.size() || from > text.size() - needle.size()) return std::string_view::npos;
  const std::size_t n = needle.size();
  const std::size_t last = text.size() - n;  // the last place a match can start
  const char* const data = text.data();
  auto matches_at = [&](std::size_t i) {
    for (std::size_t k = 1; k + 1 < n; ++k)
      if (lower_ascii(data[i + k]) != needle[k]) return false;
    return true;
  };
  auto letter_bit = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i first_bit = _mm_set1_epi8(letter_bit(needle[0]));
  const __m128i end = _mm_set1_epi8(needle[n - 1]);
  const __m128i end_bit = _mm_set1_epi8(letter_bit(needle[n - 1]));
  std::size_t i = from;
  for (; i + 16 <= last + 1; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + n - 1));
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_bit), first),
                                       _mm_cmpeq_epi8(_mm_or_si128(b, end_bit), end));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(both)); mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (matches_at(at)) return at;
    }
  }
  for (; i <= last; ++i)
    if (lower_ascii(data[i]) == needle[0] && lower_ascii(data[i + n - 1]) == needle[n - 1] && matches_at(i)) return i;
  return std::string_view::npos;
}

FoldedText fold_memo(const IndexRecord& record, FoldBuffer& buffer) {
  const std::string& text = record.text();
  switch (record.fold_kind()) {
    case FoldKind::AsciiOnly:
      return {text, true};
    case FoldKind::Unknown: {
      FoldReport report;
      char* out = buffer.room(text.size() * kFoldGrowth);
      const std::size_t n = fold_case_chars_to(text, out, &report);
      record.set_fold_kind(!report.other_changed    ? FoldKind::AsciiOnly
                           : !report.length_changed ? FoldKind::Aligned
                                                    : FoldKind::Shifted,
                           !report.broken);
      return {{out, n}, !report.length_changed};
    }
    case FoldKind::Aligned:
    case FoldKind::Shifted: {
      char* out = buffer.room(text.size() * kFoldGrowth);
      return {{out, fold_case_chars_to(text, out)}, record.fold_kind() == FoldKind::Aligned};
    }
  }
  return {text, true};
}

// Walks the lines that hold the needle, in order, through one fold of the
// whole text: image lines are passed over, the title line only marks the
// memo as found, the first other line gives the excerpt.
struct LineWalk {
  bool title_matched = false;
  std::optional<std::vector<MatchSegment>> snippet;
};

LineWalk walk_lines(const IndexRecord& record, std::string_view needle, FoldBuffer& buffer) {
  LineWalk walk;
  // No line holds a line break, so such a needle matches none.
  if (record.line_count() == 0 || needle.find('\n') != std::string_view::npos) return walk;
  const std::string_view text = record.text();
  const FoldedText fold = fold_memo(record, buffer);
  const std::string_view folded = fold.text;

  std::size_t from = 0;         // where to search the fold next
  std::size_t line_index = 0;   // the line that begins at folded_line in the fold...
  std::size_t folded_line = 0;
  std::size_t text_line = 0;    // ...and at text_line in the text
  while (from <= folded.size()) {
    // Also where the case needs no folding here (a fold, or a needle without
    // letters): lowering the letters then changes nothing the needle could
    // match, and this scan is several times faster than memmem on memo text.
    const std::size_t at = find_ignoring_ascii_case(folded, needle, from);
    if (at == std::string_view::npos) break;
    // Move both cursors to the line that holds the match.
    for (;;) {
      const auto nl = folded.find('\n', folded_line);
      if (nl == std::string_view::npos || nl >= at) break;
      folded_line = nl + 1;
      text_line = fold.aligned ? folded_line : text.find('\n', text_line) + 1;
      ++line_index;
    }
    const auto folded_end = folded.find('\n', at);
    const auto text_end = fold.aligned ? folded_end : text.find('\n', text_line);
    const std::string_view line =
        text.substr(text_line, text_end == std::string_view::npos ? std::string_view::npos : text_end - text_line);
    if (!memo::is_image_line(line)) {
      if (static_cast<std::int32_t>(line_index) != record.title_line()) {
        walk.snippet = fold.aligned
                           ? aligned_excerpt(line, folded.substr(folded_line, line.size()), at - folded_line, needle)
                           : excerpt(line, needle);
        return walk;
      }
      walk.title_matched = true;
    }
    if (folded_end == std::string_view::npos) break;
    from = folded_end + 1;
  }
  return walk;
}

// A hit with what orders it; Kept is the hit itself or where its JSON text
// stands.
template <class Kept>
struct Found {
  const std::string* path;
  std::optional<std::uint64_t> modified;
  Kept kept;
};

// Newest first; equal times by path bytes; memos without a time last.
template <class Kept>
bool found_before(const Found<Kept>& a, const Found<Kept>& b) {
  if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
  if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
  return *a.path < *b.path;
}

// Runs keep(part, hit, record) for every hit, on up to kMaxSearchThreads
// threads (part: which thread, below parts), and answers the hits in their
// order. keep answers what the hit's Found holds.
template <class Kept, class Keep>
std::vector<Found<Kept>> search_entries(const IndexMap& entries, std::string_view needle, std::size_t parts,
                                        Keep keep) {
  std::vector<const IndexMap::value_type*> all;
  all.reserve(entries.size());
  for (const auto& entry : entries) all.push_back(&entry);

  std::vector<std::vector<Found<Kept>>> found_by(parts);
  std::atomic<std::size_t> next{0};
  constexpr std::size_t kChunk = 256;
  auto work = [&](std::size_t part) {
    for (std::size_t begin = next.fetch_add(kChunk); begin < all.size(); begin = next.fetch_add(kChunk)) {
      const std::size_t end = std::min(begin + kChunk, all.size());
      for (std::size_t i = begin; i < end; ++i) {
        const auto& [path, record] = *all[i];
        auto hit = next_search_hit(path, record, needle);
        if (hit) found_by[part].push_back({&path, record.modified_ms(), keep(part, std::move(*hit), record)});
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < parts; ++t) {
    try {
      helpers.emplace_back(work, t);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (auto& h : helpers) h.join();

  std::vector<Found<Kept>> found;
  std::size_t total = 0;
  for (const auto& part : found_by) total += part.size();
  found.reserve(total);
  for (auto& part : found_by)
    for (auto& f : part) found.push_back(std::move(f));
  std::stable_sort(found.begin(), found.end(), found_before<Kept>);
  return found;
}

std::size_t search_threads(const IndexMap& entries) {
  return std::min({entries.size() / kMemosPerThread + 1, kMaxSearchThreads,
                   static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
}

// Waits (lock held, released while waiting) until the index serves root
// loaded; answers its entries.
Result<const IndexMap*, NotReady> served_entries(std::unique_lock<std::mutex>& lock, SearchIndex& index,
                                                 const std::filesystem::path& root,
                                                 std::chrono::milliseconds wait_limit) {
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  // Only the newest search waits: one that is still waiting when another
  // comes gives way at once, so that searches typed in a row never hold
  // more than one of the threads the other commands need.
  const std::uint64_t ticket = ++index.search_waiters;
  index.ready.notify_all();
  for (;;) {
    if (!index.current) return err(NotReady{});
    if (!index.serves(root) || !index.current->loading()) break;
    if (index.search_waiters != ticket) return err(NotReady{});
    if (index.ready.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  if (!index.serves(root) || index.current->loading() || index.current->load_failed) return err(NotReady{});
  return const_cast<const IndexMap*>(index.current->entries());
}

// whole_utf8: the texts are known to be UTF-8 and are not checked again.
void append_segments_json(std::string& out, const std::vector<MatchSegment>& segments, bool whole_utf8 = false) {
  out += '[';
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ',';
    out += "{\"text\":";
    if (whole_utf8) {
      json::append_utf8_string(out, segments[i].text);
    } else {
      json::append_string(out, segments[i].text);
    }
    out += segments[i].matched ? ",\"matched\":true}" : ",\"matched\":false}";
  }
  out += ']';
}

}  // namespace

std::vector<MatchSegment> split_match_segments(std::string_view text, std::string_view needle) {
  if (text.empty()) return {};
  if (needle.empty()) return {{std::string(text), false}};
  return split_with(text, CharMap(text), needle);
}

std::optional<SearchHit> next_search_hit(const std::string& path, const IndexRecord& record, std::string_view needle) {
  thread_local FoldBuffer text_buffer;
  thread_local FoldBuffer stem_buffer;
  std::string_view stem = storage::path_name(path);
  stem.remove_suffix(std::min<std::size_t>(3, stem.size()));
  char* folded_stem = stem_buffer.room(stem.size() * kFoldGrowth);
  FoldReport stem_report;
  const std::string_view stem_fold(folded_stem, fold_case_chars_to(stem, folded_stem, &stem_report));
  const bool stem_matched = stem_fold.find(needle) != std::string_view::npos;

  LineWalk walk = walk_lines(record, needle, text_buffer);
  if (!stem_matched && !walk.title_matched && !walk.snippet) return std::nullopt;
  SearchHit hit;
  hit.path = path;
  if (stem_report.length_changed) {
    hit.title = split_match_segments(stem, needle);
  } else {
    append_aligned_segments(hit.title, stem, stem_fold, 0, needle);
  }
  hit.snippet = walk.snippet ? std::move(*walk.snippet) : opening_excerpt(record);
  return hit;
}

void append_search_hit_json(std::string& out, const SearchHit& hit) { append_search_hit_json(out, hit, false); }

void append_search_hit_json(std::string& out, const SearchHit& hit, bool snippet_utf8) {
  out += "{\"path\":";
  json::append_string(out, hit.path);
  out += ",\"title\":";
  append_segments_json(out, hit.title);
  out += ",\"snippet\":";
  append_segments_json(out, hit.snippet, snippet_utf8);
  out += '}';
}

std::string search_hits_json(const std::vector<SearchHit>& hits) {
  std::string out = "[";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i) out += ',';
    append_search_hit_json(out, hits[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<SearchHit>, NotReady> run_memo_search(SearchIndex& index, const std::filesystem::path& root,
                                                        std::string_view query, std::chrono::milliseconds wait_limit) {
  std::unique_lock lock(index.mutex);
  auto entries = served_entries(lock, index, root, wait_limit);
  if (!entries) return err(NotReady{});
  const std::string needle = make_needle(query);
  if (needle.empty()) return std::vector<SearchHit>{};
  auto found = search_entries<SearchHit>(**entries, needle, search_threads(**entries),
                                         [](std::size_t, SearchHit&& hit, const IndexRecord&) { return std::move(hit); });
  lock.unlock();
  std::vector<SearchHit> hits;
  hits.reserve(found.size());
  for (auto& f : found) hits.push_back(std::move(f.kept));
  return hits;
}

Result<std::string, NotReady> run_memo_search_json(SearchIndex& index, const std::filesystem::path& root,
                                                   std::string_view query, std::chrono::milliseconds wait_limit) {
  struct Span {
    std::size_t part, at, size;
  };
  std::unique_lock lock(index.mutex);
  auto entries = served_entries(lock, index, root, wait_limit);
  if (!entries) return err(NotReady{});
  const std::string needle = make_needle(query);
  if (needle.empty()) return std::string("[]");
  // Each thread writes the JSON of its hits into a text of its own and lets
  // go of the hit there; only the order is settled afterwards.
  const std::size_t parts = search_threads(**entries);
  std::vector<std::string> texts(parts);
  const auto found = search_entries<Span>(**entries, needle, parts,
                                          [&texts](std::size_t part, SearchHit&& hit, const IndexRecord& record) {
    std::string& text = texts[part];
    const std::size_t at = text.size();
    // The excerpt comes from the memo's text, which the search's fold found
    // to be UTF-8 (or not) already.
    append_search_hit_json(text, hit, record.whole_utf8());
    return Span{part, at, text.size() - at};
  });
  lock.unlock();
  std::size_t size = 2 + found.size();
  for (const auto& text : texts) size += text.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i) out += ',';
    const Span& span = found[i].kept;
    out.append(texts[span.part], span.at, span.size);
  }
  out += ']';
  return out;
}

}  // namespace vellox::index
