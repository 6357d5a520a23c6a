/*
 * JSON text becomes a JsonNode tree by feeding nlohmann's SAX events to a builder that tracks the
 * open containers on a stack; a value that is already parsed is walked recursively into the same
 * kind of tree. Both routes use the same node makers. The typed readers then look at a node's type
 * and value alone, and on a mismatch return a text put together by the description helpers. No
 * state outlives a call: a builder serves one parse and hands its root over at the end.
 */
#include "storage/strict_json.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace vellox::storage {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Deeper nesting than any record needs; also keeps the tree's recursive
// destruction shallow.
constexpr std::size_t kMaxDepth = 128;

// The nodes both the parser and the conversion of a parsed value make.
JsonNode node_of_type(JsonNode::Type type) {
  JsonNode n;
  n.type = type;
  return n;
}

// The member pointer selects which value field to fill; the others keep their defaults. T and V
// are deduced separately, so a string passed as an rvalue is moved in while a bool or number is
// simply copied.
template <class T, class V>
JsonNode leaf_node(JsonNode::Type type, T JsonNode::*field, V&& value) {
  JsonNode n = node_of_type(type);
  n.*field = std::forward<V>(value);
  return n;
}

// Non-negative integers are UInt whichever way they were read.
JsonNode integer_node(std::int64_t v) {
  // A signed 5 becomes UInt 5 and -5 stays Int, so an Int node made here is always negative.
  // read_json_u32 relies on that.
  if (v >= 0) return leaf_node(JsonNode::Type::UInt, &JsonNode::uinteger, static_cast<std::uint64_t>(v));
  return leaf_node(JsonNode::Type::Int, &JsonNode::integer, v);
}

// Receives the parser's events in document order. Returning false from a handler stops the parse
// and makes sax_parse return false, which is why the refusing handlers set error_ first.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return place(JsonNode{}); }
  bool boolean(bool v) { return place(leaf_node(JsonNode::Type::Bool, &JsonNode::boolean, v)); }
  bool number_integer(json::number_integer_t v) { return place(integer_node(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    return place(leaf_node(JsonNode::Type::UInt, &JsonNode::uinteger, v));
  }
  // Integers too large for 64 bits also arrive here, already rounded to a double:
  // 18446744073709551616 becomes a Float node, not a UInt. The number's source text is ignored.
  bool number_float(json::number_float_t v, const json::string_t&) {
    return place(leaf_node(JsonNode::Type::Float, &JsonNode::number, v));
  }
  bool string(json::string_t& v) { return place(leaf_node(JsonNode::Type::String, &JsonNode::text, std::move(v))); }
  bool binary(json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(node_of_type(JsonNode::Type::Object)); }
  // The name waits in key_ until the member's value arrives. If that value is a container, insert
  // uses the name up when it opens, which frees key_ for the names inside it.
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  // The finished object already sits inside its parent, so closing it only drops the pointer to
  // it.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(node_of_type(JsonNode::Type::Array)); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  // Moves the tree out, so it is good for one call, after a parse that succeeded.
  JsonNode take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Only the innermost open container grows, so the pointers on the stack
  // (to its ancestors) stay valid.
  JsonNode* insert(JsonNode&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    JsonNode* parent = stack_.back();
    if (parent->type == JsonNode::Type::Array) {
      // This may reallocate items and move earlier siblings. In [[1],[2]] the pointer to the first
      // inner array was popped when that array ended, so nothing on the stack points at a moved
      // element.
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    // Appended without looking for an equal name: {"a":1,"a":2} gives two members, which lets
    // read_json_record report the duplicate.
    parent->members.emplace_back(std::move(key_), std::move(n));
    key_.clear();
    return &parent->members.back().second;
  }
  bool place(JsonNode&& n) {
    insert(std::move(n));
    return true;
  }
  bool open(JsonNode&& n) {
    // Checked before the node is inserted: 128 nested containers are accepted and opening the
    // 129th fails. Scalars inside the 128th still pass, since they never go onto the stack.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(insert(std::move(n)));
    return true;
  }

  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string key_;
  std::string error_;
};

std::string format_float(double v) {
  // JSON text has no such values, but a Json built in code can hold them. They must leave early,
  // or the suffix step below would turn "inf" into "inf.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision argument this writes the shortest text that reads back as the same double,
  // at most 24 characters, so the buffer always suffices.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // Keeps a whole-valued float recognisable as one: 3 becomes "3.0", while "0.5" and "1e+20" stay
  // as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string dump_json_lenient(const Json& value, int indent) {
  // A negative indent puts everything on one line. The false leaves non-ASCII characters
  // unescaped, and the replace handler writes U+FFFD where the default one would throw.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string json_invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string json_duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string json_missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// Returns a narrower view of the caller's buffer, which must outlive it. A second mark is left in
// place for parse_json_strict to refuse.
std::string_view strip_one_bom(std::string_view bytes) {
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  return bytes;
}

// No JSON value starts with the byte EF, so testing one byte is enough. The cast matters where
// char is signed: there the byte would compare as -17 and never match.
Result<JsonNode, std::string> parse_json_strict(std::string_view text) {
  // nlohmann skips a byte-order mark at the very start on its own; the
  // callers have already taken the one they accept, so a mark here is a
  // second one.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF)
    return err(std::string("unexpected byte-order mark"));
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take_root();
}

JsonNode json_node_from(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // Neither this nor binary has a JSON form, so both become Null here, whereas the parser route
    // refuses binary with an error.
    case Json::value_t::discarded:
    case Json::value_t::binary:
      return JsonNode{};
    case Json::value_t::boolean:
      return leaf_node(JsonNode::Type::Bool, &JsonNode::boolean, value.get<bool>());
    case Json::value_t::number_integer:
      // A Json made from a C++ int holds 5 as a signed number; passing it through integer_node
      // makes it UInt, so read_json_u32 accepts it.
      return integer_node(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return leaf_node(JsonNode::Type::UInt, &JsonNode::uinteger, value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return leaf_node(JsonNode::Type::Float, &JsonNode::number, value.get<double>());
    case Json::value_t::string:
      return leaf_node(JsonNode::Type::String, &JsonNode::text, value.get<std::string>());
    case Json::value_t::array: {
      JsonNode n = node_of_type(JsonNode::Type::Array);
      for (const auto& item : value) n.items.push_back(json_node_from(item));
      return n;
    }
    case Json::value_t::object: {
      JsonNode n = node_of_type(JsonNode::Type::Object);
      // Explicit iterators give access to the key. A Json object holds each key once, so members
      // built this way never contain duplicates.
      for (auto it = value.begin(); it != value.end(); ++it)
        n.members.emplace_back(it.key(), json_node_from(it.value()));
      return n;
    }
  }
  return JsonNode{};
}

std::string json_unexpected(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Null: return "null";
    case JsonNode::Type::Bool: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case JsonNode::Type::Int: return "integer `" + std::to_string(node.integer) + "`";
    case JsonNode::Type::UInt: return "integer `" + std::to_string(node.uinteger) + "`";
    case JsonNode::Type::Float: return "floating point `" + format_float(node.number) + "`";
    // Dumping the text as a JSON value adds the quotes and escapes, so a"b appears as "a\"b" and a
    // line break cannot split the message.
    case JsonNode::Type::String: return "string " + dump_json_lenient(Json(node.text), -1);
    case JsonNode::Type::Array: return "sequence";
    case JsonNode::Type::Object: return "map";
  }
  return "value";
}

std::string json_invalid_type(const JsonNode& node, std::string_view expected) {
  return "invalid type: " + json_unexpected(node) + ", expected " + std::string(expected);
}

// Accepts 0 to 4294967295. An integer outside that range is an "invalid value", for instance
// 4294967296 or -1; any other type is an "invalid type", including the float 3.0, even though it
// is whole.
Result<std::uint32_t, std::string> read_json_u32(const JsonNode& node) {
  if (node.type == JsonNode::Type::UInt) {
    if (node.uinteger <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(node.uinteger);
    return err("invalid value: " + json_unexpected(node) + ", expected u32");
  }
  if (node.type == JsonNode::Type::Int) return err("invalid value: " + json_unexpected(node) + ", expected u32");
  return err(json_invalid_type(node, "u32"));
}

Result<std::string, std::string> read_json_string(const JsonNode& node) {
  if (node.type == JsonNode::Type::String) return node.text;
  return err(json_invalid_type(node, "a string"));
}

Result<bool, std::string> read_json_bool(const JsonNode& node) {
  if (node.type == JsonNode::Type::Bool) return node.boolean;
  return err(json_invalid_type(node, "a boolean"));
}

}  // namespace vellox::storage
