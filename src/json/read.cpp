/*
 * Turns JSON values that are already parsed into plain strings, booleans, u32 numbers and string
 * lists, or into a text that says why they do not fit. A reader tests the type first and returns a
 * copy of the value; on a mismatch, describe names what was found and mismatch joins that to the
 * expected kind. The Json and Node overloads share the small text helpers, so both word a mismatch
 * alike. Nothing is converted between types, and no state is kept between calls.
 */
#include "json/read.h"

#include <limits>

#include "json/write.h"

namespace vellox::json {

namespace {

// Held in 64 bits so that the range checks compare before anything is narrowed; 4294967295 also
// fits std::int64_t, which the signed check relies on.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::string integer_text(std::string digits) { return "integer `" + digits + "`"; }
std::string float_text(double v) { return "floating point `" + format_float(v) + "`"; }
std::string bool_text(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string mismatch(std::string_view kind, std::string found, std::string_view expected) {
  std::string out(kind);
  out += ": ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return bool_text(v.get<bool>());
    case Json::value_t::number_integer: return integer_text(std::to_string(v.get<std::int64_t>()));
    // Read as unsigned: taken as a signed number, 18446744073709551615 would be shown as -1.
    case Json::value_t::number_unsigned: return integer_text(std::to_string(v.get<std::uint64_t>()));
    case Json::value_t::number_float: return float_text(v.get<double>());
    case Json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

// Only the field that belongs to node.type is read. The words must stay equal to those of the Json
// overload above.
std::string describe(const Node& node) {
  switch (node.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return bool_text(node.boolean);
    case Node::Type::Int: return integer_text(std::to_string(node.integer));
    case Node::Type::UInt: return integer_text(std::to_string(node.uinteger));
    case Node::Type::Float: return float_text(node.number);
    case Node::Type::String: return "string " + debug_quote(node.text);
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return "null";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return mismatch("invalid type", describe(found), expected);
}
std::string invalid_type(const Node& found, std::string_view expected) {
  return mismatch("invalid type", describe(found), expected);
}
std::string invalid_value(const Json& found, std::string_view expected) {
  return mismatch("invalid value", describe(found), expected);
}
std::string invalid_value(const Node& found, std::string_view expected) {
  return mismatch("invalid value", describe(found), expected);
}

Result<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::string, std::string> read_string(const Node& node) {
  if (node.type != Node::Type::String) return err(invalid_type(node, "a string"));
  return node.text;
}

Result<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<bool, std::string> read_bool(const Node& node) {
  if (node.type != Node::Type::Bool) return err(invalid_type(node, "a boolean"));
  return node.boolean;
}

// Accepts 0 to 4294967295. A larger or negative integer is an invalid value, while a float is an
// invalid type even when it is whole, such as 5.0.
Result<std::uint32_t, std::string> read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > kMaxU32) return err(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  // is_number_integer also holds for unsigned values, which have returned above. Json built from a
  // C++ int stores even a positive number as signed, so this branch must accept as well as refuse.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(kMaxU32)) return err(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  return err(invalid_type(v, "u32"));
}

Result<std::uint32_t, std::string> read_u32(const Node& node) {
  if (node.type == Node::Type::UInt) {
    if (node.uinteger > kMaxU32) return err(invalid_value(node, "u32"));
    return static_cast<std::uint32_t>(node.uinteger);
  }
  // Refused without looking at the number, unlike in the Json overload: only a number held as UInt
  // can be read from a Node.
  if (node.type == Node::Type::Int) return err(invalid_value(node, "u32"));
  return err(invalid_type(node, "u32"));
}

Result<std::vector<std::string>, std::string> read_string_list(const Json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // The text names the element but not its position: ["a", 5] gives "invalid type: integer `5`,
    // expected a string", and the "a" already collected is dropped.
    if (!item.is_string()) return err(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

}  // namespace vellox::json
