#pragma once
// The version of a memo file: what a page holds as "the file as I last saw
// it", a digest of the file's bytes. A save that is given it writes only over
// those very bytes. Only the content counts: a rename, a move or a touch by
// another program loses nothing of it, and an edit that keeps the size and
// the times is still seen.
#include <string>
#include <string_view>

namespace vellox::memo {

// The first 128 bits of the SHA-256 of the bytes, as 32 lower-case hex digits.
std::string memo_version(std::string_view bytes);

}  // namespace vellox::memo
