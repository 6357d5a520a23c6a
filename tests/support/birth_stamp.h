#pragma once
// The local time of a file's birth time in the tree's "YYYY-MM-DD HH:MM"
// form, computed apart from the code under test; nothing when the file
// system does not report birth times.
#include <filesystem>
#include <optional>
#include <string>

namespace vellox::testing {

std::optional<std::string> birth_stamp(const std::filesystem::path& file);

}  // namespace vellox::testing
