#pragma once
// The strict JSON reader shared by the record files (configuration,
// per-storage state, storage marker, sticky notes): unlike nlohmann's DOM it
// keeps duplicate keys, tells integers from fractions and never skips a
// byte-order mark on its own. Also the typed readers built on it, with the
// reader's descriptions of a mismatch, and the lenient writer of records.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

namespace vellox::storage {

struct JsonNode {
  enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Int: negative integers
  std::uint64_t uinteger = 0;  // UInt: non-negative integers
  double number = 0;           // Float: fractions, exponents, integers beyond 64 bits
  std::string text;            // String
  std::vector<JsonNode> items;                            // Array
  std::vector<std::pair<std::string, JsonNode>> members;  // Object, in order, duplicates kept
};

// One JSON value with optional white space (space, tab, LF, CR) around it and
// nothing else. A leading byte-order mark is an error: callers strip the one
// mark they accept themselves. The error is a reader's description.
Result<JsonNode, std::string> parse_json_strict(std::string_view text);
// The same tree for a value that is already parsed (a command argument).
JsonNode json_node_from(const Json& value);
// Drops one leading UTF-8 byte-order mark (EF BB BF).
std::string_view strip_one_bom(std::string_view bytes);

// The reader's descriptions of a mismatch, for the typed readers here and of
// other areas: "invalid type: string \"x\", expected u32" and the like.
std::string json_unexpected(const JsonNode& node);
std::string json_invalid_type(const JsonNode& node, std::string_view expected);
Result<std::uint32_t, std::string> read_json_u32(const JsonNode& node);
Result<std::string, std::string> read_json_string(const JsonNode& node);
Result<bool, std::string> read_json_bool(const JsonNode& node);

// The mismatch texts of records: "invalid length 3, expected ...",
// "duplicate field `x`", "missing field `x`".
std::string json_invalid_length(std::size_t n, std::string_view expected);
std::string json_duplicate_field(std::string_view key);
std::string json_missing_field(std::string_view key);

// Reads a record given as an object (keys recognised exactly, others skipped,
// each at most once) or as an array of its values in field order. `field`
// reads the value of field i; `missing(i, given, array_form)` is asked about
// every field not given (given: the array's length, 0 for an object).
template <class ReadField, class Missing>
Result<void, std::string> read_json_record(const JsonNode& node, std::string_view struct_name,
                                           const std::vector<std::string_view>& names, ReadField&& field,
                                           Missing&& missing) {
  std::vector<bool> seen(names.size(), false);
  if (node.type == JsonNode::Type::Object) {
    for (const auto& [key, value] : node.members) {
      std::size_t i = 0;
      while (i < names.size() && names[i] != key) ++i;
      if (i == names.size()) continue;
      if (seen[i]) return err(json_duplicate_field(key));
      seen[i] = true;
      if (auto r = field(i, value); !r) return r;
    }
  } else if (node.type == JsonNode::Type::Array) {
    for (std::size_t i = 0; i < node.items.size() && i < names.size(); ++i) {
      seen[i] = true;
      if (auto r = field(i, node.items[i]); !r) return r;
    }
    if (node.items.size() > names.size())
      return err(json_invalid_length(node.items.size(), "fewer elements in array"));
  } else {
    return err(json_invalid_type(node, "struct " + std::string(struct_name)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (seen[i]) continue;
    if (auto r = missing(i, node.type == JsonNode::Type::Array ? node.items.size() : 0,
                         node.type == JsonNode::Type::Array);
        !r)
      return r;
  }
  return {};
}

// The `missing` of a record whose every field has a default.
inline Result<void, std::string> json_field_defaulted(std::size_t, std::size_t, bool) { return {}; }

// Stores a value read by one of the readers into its field, or passes the
// reader's error on.
template <class T, class U>
Result<void, std::string> assign_json_field(T& field, Result<U, std::string> read) {
  if (!read) return err(std::move(read).error());
  field = std::move(read).value();
  return {};
}

// A JSON array read item by item with read_item; the first item that does
// not read gives the error.
template <class ReadItem>
auto read_json_list(const JsonNode& node, ReadItem&& read_item)
    -> Result<std::vector<std::decay_t<decltype(read_item(node).value())>>, std::string> {
  if (node.type != JsonNode::Type::Array) return err(json_invalid_type(node, "a sequence"));
  std::vector<std::decay_t<decltype(read_item(node).value())>> out;
  for (const auto& item : node.items) {
    auto read = read_item(item);
    if (!read) return err(std::move(read).error());
    out.push_back(std::move(read).value());
  }
  return out;
}

// null as no value, anything else read with read_value.
template <class ReadValue>
auto read_json_nullable(const JsonNode& node, ReadValue&& read_value)
    -> Result<std::optional<std::decay_t<decltype(read_value(node).value())>>, std::string> {
  using T = std::decay_t<decltype(read_value(node).value())>;
  if (node.type == JsonNode::Type::Null) return std::optional<T>();
  auto read = read_value(node);
  if (!read) return err(std::move(read).error());
  return std::optional<T>(std::move(read).value());
}

// JSON text of a record; text that is not valid UTF-8 is replaced rather than
// thrown on (ids and dates come from JSON and are valid already).
std::string dump_json_lenient(const Json& value, int indent);

}  // namespace vellox::storage
