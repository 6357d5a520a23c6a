#pragma once
// The versions of the memos a command rewrote (memo/version.h), as its answer
// carries them: a page that keeps versions takes these up instead of reading
// the memos again or saving them once without the check.
#include <map>
#include <string>

#include "error.h"

namespace vellox::storage {

// Storage-relative path (where the memo lies after the command) to the
// version of the bytes written there.
using MemoVersions = std::map<std::string, std::string>;

// {"<path>": "<version>", ...} in the order of the paths.
Json memo_versions_to_json(const MemoVersions& versions);

}  // namespace vellox::storage
