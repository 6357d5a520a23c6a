#pragma once
// Reading JSON text that comes from outside the program: command arguments,
// page calls, record files, caches, names inside archives. Both readers
// refuse nesting deeper than kMaxDepth, so no text can build a value whose
// recursive handling (copying, comparing, writing, destroying) runs out of
// stack, and both refuse a number too large for a double instead of
// throwing. The error is the reader's description.
#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

namespace vellox::json {

// Far deeper than anything the pages or the record files write.
inline constexpr std::size_t kMaxDepth = 128;

// One JSON value with white space (space, tab, LF, CR) around it and nothing
// else; one leading UTF-8 byte-order mark is skipped. Duplicate keys: the
// last one counts.
Result<Json, std::string> parse(std::string_view text);

// Drops one leading UTF-8 byte-order mark (EF BB BF).
std::string_view strip_one_bom(std::string_view bytes);

}  // namespace vellox::json
