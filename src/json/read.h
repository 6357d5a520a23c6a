#pragma once
// Reading plain values out of parsed JSON, with the mismatch texts the pages
// and the record readers have always given ("invalid type: integer `5`,
// expected a string"). Each reader takes a Json value (command arguments) or
// a strict Node (record files) and returns the value or the reason text;
// typed readers of other areas build on these so that their texts match.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "json/node.h"

namespace vellox::json {

// What was found, as the mismatch texts name it: "integer `5`",
// "floating point `1.5`", "string \"abc\"", "boolean `true`", "null",
// "sequence", "map".
std::string describe(const Json& value);
std::string describe(const Node& node);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_type(const Node& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_value(const Node& found, std::string_view expected);

Result<std::string, std::string> read_string(const Json& value);
Result<std::string, std::string> read_string(const Node& node);
Result<bool, std::string> read_bool(const Json& value);
Result<bool, std::string> read_bool(const Node& node);
Result<std::uint32_t, std::string> read_u32(const Json& value);
Result<std::uint32_t, std::string> read_u32(const Node& node);
// An array of strings; a non-string element reports that element.
Result<std::vector<std::string>, std::string> read_string_list(const Json& value);

// The mismatch texts of records: "invalid length 3, expected ...",
// "duplicate field `x`", "missing field `x`".
std::string invalid_length(std::size_t n, std::string_view expected);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);

// Reads a record given as an object (keys recognised exactly, others skipped,
// each at most once) or as an array of its values in field order. `field`
// reads the value of field i; `missing(i, given, array_form)` is asked about
// every field not given (given: the array's length, 0 for an object).
template <class ReadField, class Missing>
Result<void, std::string> read_record(const Node& node, std::string_view struct_name,
                                      const std::vector<std::string_view>& names, ReadField&& field,
                                      Missing&& missing) {
  std::vector<bool> seen(names.size(), false);
  if (node.type == Node::Type::Object) {
    for (const auto& [key, value] : node.members) {
      std::size_t i = 0;
      while (i < names.size() && names[i] != key) ++i;
      if (i == names.size()) continue;
      if (seen[i]) return err(duplicate_field(key));
      seen[i] = true;
      if (auto r = field(i, value); !r) return r;
    }
  } else if (node.type == Node::Type::Array) {
    for (std::size_t i = 0; i < node.items.size() && i < names.size(); ++i) {
      seen[i] = true;
      if (auto r = field(i, node.items[i]); !r) return r;
    }
    if (node.items.size() > names.size()) return err(invalid_length(node.items.size(), "fewer elements in array"));
  } else {
    return err(invalid_type(node, "struct " + std::string(struct_name)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (seen[i]) continue;
    if (auto r = missing(i, node.type == Node::Type::Array ? node.items.size() : 0, node.type == Node::Type::Array);
        !r)
      return r;
  }
  return {};
}

// The `missing` of a record whose every field has a default.
inline Result<void, std::string> field_defaulted(std::size_t, std::size_t, bool) { return {}; }

// Stores a value read by one of the readers into its field, or passes the
// reader's error on.
template <class T, class U>
Result<void, std::string> assign_field(T& field, Result<U, std::string> read) {
  if (!read) return err(std::move(read).error());
  field = std::move(read).value();
  return {};
}

// The reader of one value of a strict tree.
template <class T>
using NodeReader = Result<T, std::string> (*)(const Node&);

// A JSON array read item by item with read_item; the first item that does
// not read gives the error.
template <class T>
Result<std::vector<T>, std::string> read_list(const Node& node, NodeReader<T> read_item) {
  if (node.type != Node::Type::Array) return err(invalid_type(node, "a sequence"));
  std::vector<T> out;
  for (const auto& item : node.items) {
    auto read = VELLOX_TRY(read_item(item));
    out.push_back(std::move(read));
  }
  return out;
}

// null as no value, anything else read with read_value.
template <class T>
Result<std::optional<T>, std::string> read_nullable(const Node& node, NodeReader<T> read_value) {
  if (node.type == Node::Type::Null) return std::optional<T>();
  auto read = VELLOX_TRY(read_value(node));
  return std::optional<T>(std::move(read));
}

}  // namespace vellox::json
