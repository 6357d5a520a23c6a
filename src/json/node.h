#pragma once
// The strict reader's tree, for the record files whose readers must see what
// the text held: duplicate keys, integers apart from fractions.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/parse.h"

namespace vellox::json {

// A value as the strict reader keeps it: unlike Json it keeps duplicate keys
// and tells integers from fractions.
struct Node {
  enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Int: negative integers
  std::uint64_t uinteger = 0;  // UInt: non-negative integers
  double number = 0;           // Float: fractions, exponents, integers beyond 64 bits
  std::string text;            // String
  std::vector<Node> items;                            // Array
  std::vector<std::pair<std::string, Node>> members;  // Object, in order, duplicates kept

  // The destructor is defined out of line: clang with libstdc++ cannot
  // otherwise instantiate the pair of a member while the node is incomplete.
  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node();
};

// Like parse (with the same depth limit), but a leading byte-order mark is
// an error: callers strip the one mark they accept themselves.
Result<Node, std::string> parse_strict(std::string_view text);
// The same tree for a value that is already parsed (a command argument).
Node node_from(const Json& value);

}  // namespace vellox::json
