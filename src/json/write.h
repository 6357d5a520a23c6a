#pragma once
// Writing JSON text: whole values, strings appended to text written by hand,
// and numbers in the form the mismatch texts show them.
#include <string>
#include <string_view>

#include "error.h"

namespace vellox::json {

// Compact text (indent < 0) or text indented by that many spaces. Text that
// is not valid UTF-8 has U+FFFD in place of the broken bytes instead of
// failing: ids and dates come from JSON and are valid already, names from
// the disk may not be.
std::string dump(const Json& value, int indent = -1);

// Appends text as a JSON string, quotes included, exactly as dump writes a
// string value: for answers and files written as text directly.
void append_string(std::string& out, std::string_view text);
// The same for text known to be UTF-8 throughout, which is not checked
// again: only the characters JSON needs escaped are looked for, sixteen
// bytes at a time. For answers made of a great deal of such text.
void append_utf8_string(std::string& out, std::string_view utf8);

// The shortest text that reads back as the same double, in the form
// "1.5", "1.0", "1e21", "0.0001", "-0.0".
std::string format_float(double value);

}  // namespace vellox::json
