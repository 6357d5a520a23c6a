// The JSON readers of outside text: the value reader (command arguments,
// page calls, caches) and the strict tree of the record files. Any text
// gives a value or an error text, never a crash or a stack overflow. Both
// readers take the same texts (save the one byte-order mark only the value
// reader skips), find the same values in them (save the duplicate keys that
// only the strict tree keeps), and what the writer makes of a value reads
// back as the same value.
#include "json/node.h"
#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"
#include "support/fuzz_support.h"

using namespace vellox;
using json::Node;

namespace {

bool has_duplicate_keys(const Node& node) {
  for (std::size_t i = 0; i < node.members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (node.members[i].first == node.members[j].first) return true;
    if (has_duplicate_keys(node.members[i].second)) return true;
  }
  for (const auto& item : node.items)
    if (has_duplicate_keys(item)) return true;
  return false;
}

// Same values, objects compared by key (the value reader sorts its keys).
bool same_tree(const Node& a, const Node& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Node::Type::Null: return true;
    case Node::Type::Bool: return a.boolean == b.boolean;
    case Node::Type::Int: return a.integer == b.integer;
    case Node::Type::UInt: return a.uinteger == b.uinteger;
    case Node::Type::Float: return a.number == b.number;
    case Node::Type::String: return a.text == b.text;
    case Node::Type::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same_tree(a.items[i], b.items[i])) return false;
      return true;
    case Node::Type::Object:
      if (a.members.size() != b.members.size()) return false;
      for (const auto& [key, value] : a.members) {
        bool found = false;
        for (const auto& [other_key, other] : b.members)
          if (other_key == key) found = same_tree(value, other);
        if (!found) return false;
      }
      return true;
  }
  return false;
}

void read_every_node(const Node& node) {
  FUZZ_CHECK(!json::describe(node).empty());
  (void)json::read_u32(node);
  (void)json::read_string(node);
  (void)json::read_bool(node);
  for (const auto& item : node.items) read_every_node(item);
  for (const auto& member : node.members) read_every_node(member.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  const auto value = json::parse(text);
  const auto strict = json::parse_strict(text);
  if (!value) FUZZ_CHECK(!value.error().empty());
  if (!strict) FUZZ_CHECK(!strict.error().empty());
  if (!bom) FUZZ_CHECK(value.ok() == strict.ok());
  if (strict) read_every_node(*strict);
  if (!value) return 0;

  FUZZ_CHECK(!json::describe(*value).empty());
  const std::string written = json::dump(*value);
  const auto again = json::parse(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(json::dump(*again) == written);

  if (strict && !has_duplicate_keys(*strict)) FUZZ_CHECK(same_tree(*strict, json::node_from(*value)));
  return 0;
}
