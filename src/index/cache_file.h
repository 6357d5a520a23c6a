#pragma once
// The index cache "index.json": compact JSON
//
//   {"version":1,"entries":[{"path":"a/b.md","title":"…","created":"2024-03-05 09:41"|null,
//                            "modifiedMs":1709600000000|null,"size":412,"lines":["…",…]},…]}
//
// entries in the byte order of their paths. "size" (the file's bytes when it
// was read) is left out when unknown; an entry without one is read again at
// the next load, since its time alone may not tell a rewritten file. Read strictly: a file that is
// not exactly one such value (a repeated member anywhere, a value of the
// wrong type, invalid UTF-8, another version, nesting past a sane depth) is
// no cache at all; unknown members are passed over.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "index/search_index.h"

namespace vellox::index {

// The whole file, as save_cache writes it.
std::string serialize_cache(const IndexMap& entries);

struct ParsedCache {
  IndexMap entries;
  // Entries of the file that were left out although the file was usable:
  // a line holding a line break, a created stamp that is no stamp. Their
  // memos are read again.
  std::size_t dropped = 0;
};
// None: the bytes are no usable cache.
std::optional<ParsedCache> parse_cache(std::string_view bytes);
// The cache of a storage; empty when the file is missing, unreadable or
// unusable (nothing is reported, nothing is repaired).
ParsedCache read_cache(const std::filesystem::path& path);

// Writes the cache of a loaded index that has unsaved changes and a cache
// path (atomically); on success it counts as saved. A failure is printed on
// standard error and leaves it unsaved. Call under the index lock.
void save_cache(ServedIndex& served);

}  // namespace vellox::index
