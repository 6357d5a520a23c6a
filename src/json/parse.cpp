/*
 * Turns JSON text into one of two trees, the library's Json or the stricter Node, through a single
 * event-driven Builder. The JSON library reads the text and calls the Builder for each value, key
 * and bracket; the Builder tracks the open containers and leaves making and attaching values to
 * ValueTree or NodeTree. A callback that returns false stops the reading, and run turns that into
 * an error result. An already parsed Json can also be converted to a Node without going through
 * text.
 */
#include "json/parse.h"

#include "json/node.h"

namespace vellox::json {

Node::~Node() = default;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr const char* kTooDeep = "recursion limit exceeded";

using nlohmann::detail::exception;

// Builds a tree of V from the reader's events, keeping a stack of the open
// containers. Only the innermost open container grows, so the pointers on the
// stack (to its ancestors) stay valid. Tree supplies how a V is made and how
// a child goes into a container.
template <class V, class Tree>
class Builder {
 public:
  bool null() { return place(Tree::null()); }
  bool boolean(bool v) { return place(Tree::boolean(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Tree::integer(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Tree::uinteger(v)); }
  // The number's source text is dropped and only the double kept, so digits beyond a double's
  // precision are lost.
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(Tree::number(v)); }
  bool string(Json::string_t& v) { return place(Tree::string(std::move(v))); }
  bool binary(Json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Tree::object()); }
  // Held until the next value event, when insert uses it up. In {"a":{"b":1}}, "a" is spent on
  // opening the inner object, before "b" arrives.
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Tree::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const exception& ex) {
    error_ = ex.what();
    return false;
  }

  // Meant for one run per Builder, since root_, stack_ and error_ are not cleared; parse and
  // parse_strict each make a new one.
  Result<V, std::string> run(std::string_view text) {
    const bool ok = Json::sax_parse(text.begin(), text.end(), this, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    // error_ is filled by parse_error or by the callback that refused an event; the fixed text
    // covers a stop that left no message.
    if (!ok) return err(error_.empty() ? std::string("invalid JSON") : error_);
    // root_ is a member, so without the move the whole tree would be copied.
    return std::move(root_);
  }

 private:
  V* insert(V&& v) {
    // No open container means this is the top-level value.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    V* child = Tree::add(*stack_.back(), std::move(key_), std::move(v));
    // A moved-from string has no specified content, so it is emptied explicitly for the next
    // value.
    key_.clear();
    return child;
  }
  bool place(V&& v) {
    insert(std::move(v));
    return true;
  }
  bool open(V&& v) {
    // Checked before the container is inserted: kMaxDepth nested containers are accepted and the
    // next one is refused. Scalars do not count towards the depth.
    if (stack_.size() >= kMaxDepth) {
      error_ = kTooDeep;
      return false;
    }
    // insert runs before the push, so it still sees the parent on top of the stack; the returned
    // address is the container's final place in the tree, not the temporary.
    stack_.push_back(insert(std::move(v)));
    return true;
  }

  V root_;
  std::vector<V*> stack_;
  std::string key_;
  std::string error_;
};

// Values are built with parentheses because braces can select the library's initializer-list
// constructor and wrap the value in an array.
struct ValueTree {
  static Json null() { return Json(nullptr); }
  static Json boolean(bool v) { return Json(v); }
  static Json integer(std::int64_t v) { return Json(v); }
  static Json uinteger(std::uint64_t v) { return Json(v); }
  static Json number(double v) { return Json(v); }
  static Json string(std::string&& v) { return Json(std::move(v)); }
  static Json object() { return Json::object(); }
  static Json array() { return Json::array(); }
  // A key given twice keeps its place and takes the later value.
  static Json* add(Json& parent, std::string&& key, Json&& v) {
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A value replaced here is already complete, as its key can only come again after it has
    // ended, so no pointer on the stack leads into it.
    Json& slot = parent[std::move(key)];
    slot = std::move(v);
    return &slot;
  }
};

Node node_of_type(Node::Type type) {
  Node n;
  n.type = type;
  return n;
}

// Sets the type and the one field that belongs to it; the other fields keep their defaults.
template <class T, class V>
Node leaf_node(Node::Type type, T Node::*field, V&& value) {
  Node n = node_of_type(type);
  n.*field = std::forward<V>(value);
  return n;
}

struct NodeTree {
  static Node null() { return Node{}; }
  static Node boolean(bool v) { return leaf_node(Node::Type::Bool, &Node::boolean, v); }
  // Non-negative integers are UInt whichever way they were read.
  static Node integer(std::int64_t v) {
    // Makes 5 a UInt even where a Json holds it as a signed integer, so readers need to look for
    // Int only with negative numbers.
    if (v >= 0) return uinteger(static_cast<std::uint64_t>(v));
    return leaf_node(Node::Type::Int, &Node::integer, v);
  }
  static Node uinteger(std::uint64_t v) { return leaf_node(Node::Type::UInt, &Node::uinteger, v); }
  static Node number(double v) { return leaf_node(Node::Type::Float, &Node::number, v); }
  static Node string(std::string&& v) { return leaf_node(Node::Type::String, &Node::text, std::move(v)); }
  static Node object() { return node_of_type(Node::Type::Object); }
  static Node array() { return node_of_type(Node::Type::Array); }
  static Node* add(Node& parent, std::string&& key, Node&& v) {
    if (parent.type == Node::Type::Array) {
      parent.items.push_back(std::move(v));
      return &parent.items.back();
    }
    // Appended without looking for the key, so {"a":1,"a":2} keeps two members in the order read.
    parent.members.emplace_back(std::move(key), std::move(v));
    return &parent.members.back().second;
  }
};

}  // namespace

Result<Json, std::string> parse(std::string_view text) { return Builder<Json, ValueTree>().run(text); }

// The first byte is enough to tell, since no valid JSON text begins with 0xEF. The cast matters
// where char is signed: there the byte would be negative and never equal 0xEF.
Result<Node, std::string> parse_strict(std::string_view text) {
  // The reader skips a byte-order mark at the very start on its own; the
  // callers have already taken the one they accept, so a mark here is a
  // second one.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF)
    return err(std::string("unexpected byte-order mark"));
  return Builder<Node, NodeTree>().run(text);
}

// Recurses once per nesting level and copies what it reads, leaving value untouched. Duplicate
// keys cannot reappear here, because a Json object holds each key once.
Node node_from(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // Types with no Node counterpart become Null instead of an error.
    case Json::value_t::discarded:
    case Json::value_t::binary:
      return Node{};
    case Json::value_t::boolean:
      return NodeTree::boolean(value.get<bool>());
    case Json::value_t::number_integer:
      return NodeTree::integer(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return NodeTree::uinteger(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return NodeTree::number(value.get<double>());
    case Json::value_t::string:
      return NodeTree::string(value.get<std::string>());
    case Json::value_t::array: {
      Node n = NodeTree::array();
      for (const auto& item : value) n.items.push_back(node_from(item));
      return n;
    }
    case Json::value_t::object: {
      Node n = NodeTree::object();
      for (auto it = value.begin(); it != value.end(); ++it) n.members.emplace_back(it.key(), node_from(it.value()));
      return n;
    }
  }
  return Node{};
}

// Answers a view into the same bytes, so the caller must keep them alive. Only one mark goes: with
// two in front, the second stays and parse_strict refuses the text.
std::string_view strip_one_bom(std::string_view bytes) {
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  return bytes;
}

}  // namespace vellox::json
