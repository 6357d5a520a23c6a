// Reading JSON from outside: the same values as the library's own reader for
// ordinary text, and a clear error instead of a crash for hostile text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/node.h"
#include "json/parse.h"

namespace vellox::json {
namespace {

// Feeds ordinary, broken and very deep text to parse and parse_strict, with these helpers building
// nests of an exact depth. For ordinary text the library's own reader gives the expected value;
// refused text must come back as an error result. Both readers share the depth limit kMaxDepth,
// but parse_strict returns a Node that keeps repeated keys and number kinds.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// For two levels this gives {"a":{"a":1}}; the 1 at the bottom lets a test prove it reached the
// innermost value.
std::string nested_objects(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += "1";
  out += std::string(levels, '}');
  return out;
}

TEST(JsonParse, OrdinaryTextReadsAsTheLibraryReadsIt) {
  const char* texts[] = {
      "{}",
      "[]",
      "null",
      "true",
      " \t\r\n 5 ",
      "-5",
      "18446744073709551615",
      "-9223372036854775808",
      "1.5",
      "1e21",
      "-0",
      "-0.0",
      R"("a\"b\\c\n\u00e9\ud83d\ude00")",
      R"({"b":1,"a":[1,2,{"c":null}],"d":"메모"})",
      R"({"a":1,"a":2,"b":3})",  // the later duplicate counts, in the first one's place
      "\xEF\xBB\xBF{\"bom\":true}",
  };
  for (const char* text : texts) {
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    const Json expected = Json::parse(text);
    EXPECT_EQ(*parsed, expected) << text;
    // Equality alone is too weak, since the library treats 5 and 5.0 as equal; their texts differ.
    EXPECT_EQ(parsed->dump(), expected.dump()) << text;  // same number kinds and key order
  }
}

TEST(JsonParse, HostileOrBrokenTextIsAnError) {
  struct Case {
    std::string text;
    const char* error_part;
  };
  // One level past kMaxDepth pins the limit exactly, while 60000 levels would strain the stack of
  // an unlimited recursive reader. The largest double is about 1.8e308, so 1e309 already
  // overflows. One leading byte order mark is skipped, a second is an error.
  const Case cases[] = {
      {R"({"x":)" + nested_arrays(60000) + R"(,"y":1})", "recursion limit exceeded"},
      {nested_objects(60000), "recursion limit exceeded"},
      {nested_arrays(kMaxDepth + 1), "recursion limit exceeded"},
      {R"({"x":1e400})", "number overflow parsing '1e400'"},
      {"[-1e400]", "number overflow"},
      {"1e309", "number overflow"},
      {"{bad", "parse error"},
      {"[1,2", "parse error"},
      {"1 2", "parse error"},
      {"", "parse error"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "parse error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed) << c.text.substr(0, 40);
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.text.substr(0, 40) << ": " << parsed.error();
  }
}

TEST(JsonParse, NestingUpToTheLimitIsRead) {
  auto arrays = parse(nested_arrays(kMaxDepth));
  ASSERT_TRUE(arrays) << arrays.error();
  auto objects = parse(nested_objects(kMaxDepth));
  ASSERT_TRUE(objects) << objects.error();
  const Json* inner = &*objects;
  // Takes one step per level, so a nest cut short or misread would not end at 1.
  for (std::size_t i = 0; i < kMaxDepth; ++i) inner = &(*inner)["a"];
  EXPECT_EQ(*inner, 1);
}

TEST(JsonParseStrict, KeepsWhatTheTextHeldAndRefusesWhatParseRefuses) {
  auto node = parse_strict(R"({"a":1,"a":-2,"b":[1.0,"x",null,true]})");
  ASSERT_TRUE(node) << node.error();
  // Both "a" members stay, in text order, where parse would keep just the later value.
  ASSERT_EQ(node->members.size(), 3u);
  EXPECT_EQ(node->members[0].second.type, Node::Type::UInt);
  EXPECT_EQ(node->members[1].second.type, Node::Type::Int);
  EXPECT_EQ(node->members[1].second.integer, -2);
  EXPECT_EQ(node->members[2].second.items[0].type, Node::Type::Float);

  const std::string refused[] = {
      nested_arrays(60000),
      nested_arrays(kMaxDepth + 1),
      R"({"x":1e400})",
      "\xEF\xBB\xBF{}",  // the caller strips the one mark it accepts
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_strict(text)) << text.substr(0, 40);
  // Exactly kMaxDepth levels still pass, so the limit is the same as for parse.
  EXPECT_TRUE(parse_strict(nested_arrays(kMaxDepth)));
  EXPECT_TRUE(parse_strict(strip_one_bom("\xEF\xBB\xBF{}")));
}

}  // namespace
}  // namespace vellox::json
