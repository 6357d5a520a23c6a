#pragma once
// Reading plain values out of command arguments, with the mismatch texts the
// pages have always received ("invalid type: integer `5`, expected a string").
// Typed-value decoders of other areas reuse these so their texts match.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vellox::json_read {

// What was found, as the mismatch texts name it: "integer `5`",
// "floating point `1.5`", "string \"abc\"", "boolean `true`", "null",
// "sequence", "map".
std::string describe_unexpected(const Json& value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Json& found, std::string_view expected);

// The shortest text that reads back as the same double, in the form
// "1.5", "1.0", "1e21", "0.0001", "-0.0".
std::string format_float(double value);

// Each returns the value or the reason text (one of the forms above).
Result<std::string, std::string> read_string(const Json& value);
Result<bool, std::string> read_bool(const Json& value);
Result<std::uint32_t, std::string> read_u32(const Json& value);
// An array of strings; a non-string element reports that element.
Result<std::vector<std::string>, std::string> read_string_list(const Json& value);

}  // namespace vellox::json_read
