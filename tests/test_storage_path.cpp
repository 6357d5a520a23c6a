/*
 * Checks the rules that turn text into a storage path, mostly through tables of inputs and
 * expected results. Text goes through a parse that gives either a normalized path or a refusal,
 * and the later tests build on parsed paths to check parents, joining, ordering and nesting. A
 * hidden-name policy decides whether segments starting with a dot are accepted. The last test
 * checks the free functions that split plain text without building a path object.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "storage/path_guard.h"
#include "storage/storage_path.h"

namespace vellox::storage {
namespace {

namespace stdfs = std::filesystem;
using Hidden = StoragePath::Hidden;

// The text a parse gives, or nothing when it is refused.
std::optional<std::string> parsed(std::string_view text, Hidden hidden) {
  auto path = StoragePath::parse(text, hidden);
  if (!path) return std::nullopt;
  return path->str();
}

// Each row is parsed under both hidden policies. The guard's function takes no policy, so it is
// held to the permissive column; a rule changed in one place but not the other fails here.
TEST(StoragePath, ParseTable) {
  struct Case {
    std::string text;
    std::optional<std::string> allowed;  // Hidden::Allowed
    std::optional<std::string> refused;  // Hidden::Refused
  };
  const auto none = std::nullopt;
  // Trailing slashes are dropped but inner empty segments are refused: "a///" gives "a", while
  // "a//b" gives nothing. "..a" is an ordinary name that merely starts with a dot, so only the
  // strict policy refuses it, whereas ".." is refused under both. The NUL row passes a length of 3
  // because a plain literal would end at the NUL.
  const Case cases[] = {
      {"메모.md", "메모.md", "메모.md"},
      {"폴더/하위/메모.md", "폴더/하위/메모.md", "폴더/하위/메모.md"},
      // "\" and ":" are characters of a name, not a separator or a drive.
      {"a\\b", "a\\b", "a\\b"},
      {"a\\b/c:d.md", "a\\b/c:d.md", "a\\b/c:d.md"},
      {"\\", "\\", "\\"},
      {"C:", "C:", "C:"},
      {"a/", "a", "a"},
      {"a///", "a", "a"},
      {"..a/b", "..a/b", none},
      {".assets/x.png", ".assets/x.png", none},
      {"폴더/.숨김/메모.md", "폴더/.숨김/메모.md", none},
      {"name./x", "name./x", "name./x"},
      {"", none, none},
      {"/", none, none},
      {"/a", none, none},
      {"a//b", none, none},
      {"./a", none, none},
      {"a/..", none, none},
      {"..", none, none},
      {".", none, none},
      {"a/ . /b", none, none},
      {"\u3000", none, none},
      {"a:b", "a:b", "a:b"},
      {std::string("a\0b", 3), none, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text, Hidden::Allowed), c.allowed) << ::testing::PrintToString(c.text);
    EXPECT_EQ(parsed(c.text, Hidden::Refused), c.refused) << ::testing::PrintToString(c.text);
    // The guard's text rules are these.
    EXPECT_EQ(normalize_relative_path(c.text), c.allowed) << ::testing::PrintToString(c.text);
  }
}

TEST(StoragePath, RefusalNamesTheTextAsGiven) {
  for (std::string_view text : {"a//b", "..", "폴더/.숨김"}) {
    auto path = StoragePath::from_arg(text, Hidden::Refused);
    ASSERT_FALSE(path.ok()) << text;
    EXPECT_EQ(path.error().code, ErrorCode::InvalidInput) << text;
    // The detail quotes the input unchanged, so the user can recognise what was refused.
    EXPECT_EQ(path.error().detail, "경로 형식이 잘못되었습니다: " + std::string(text));
  }
}

TEST(StoragePath, FolderArgumentsIgnoreOuterSlashes) {
  struct Case {
    std::string text;
    std::optional<std::string> result;
  };
  // Outer slashes are removed before the segments are checked: "//" becomes the root, written as
  // empty text, but "/.." becomes ".." and is still refused.
  const Case cases[] = {
      {"", ""}, {"/", ""}, {"//", ""}, {"/폴더/", "폴더"}, {"a/b", "a/b"}, {"a//b", std::nullopt}, {"/..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = StoragePath::parse_folder(c.text);
    EXPECT_EQ(path ? std::optional<std::string>(path->str()) : std::nullopt, c.result) << c.text;
  }
  auto refused = StoragePath::parse_folder("/a/.b/", Hidden::Refused);
  ASSERT_FALSE(refused.ok());
  // The error carries the text after the outer slashes are removed, so "/a/.b/" is reported as
  // "a/.b".
  EXPECT_EQ(refused.error().text, "a/.b");
}

TEST(StoragePath, ParentNameAndNative) {
  auto memo = *StoragePath::parse("폴더/하위/메모.md");
  EXPECT_EQ(memo.name(), "메모.md");
  EXPECT_EQ(memo.parent().str(), "폴더/하위");
  EXPECT_EQ(memo.parent().parent().str(), "폴더");
  EXPECT_EQ(memo.native("/s"), stdfs::path("/s/폴더/하위/메모.md"));

  auto top = *StoragePath::parse("메모.md");
  EXPECT_TRUE(top.parent().is_root());
  EXPECT_EQ(top.parent(), StoragePath());
  // The root is its own parent, so a loop that climbs upward has to stop on is_root().
  EXPECT_TRUE(StoragePath().parent().is_root());
  EXPECT_EQ(StoragePath().name(), "");
  EXPECT_EQ(StoragePath().native("/s"), stdfs::path("/s"));
}

TEST(StoragePath, JoinTakesOneAcceptableName) {
  const auto folder = *StoragePath::parse("폴더");
  struct Case {
    StoragePath base;
    std::string name;
    Hidden hidden;
    std::optional<std::string> result;  // nothing: refused
  };
  // A name must be exactly one segment: "a/b" is refused here although it parses as a path.
  // Joining onto the root adds no leading slash.
  const Case cases[] = {
      {folder, "메모.md", Hidden::Allowed, "폴더/메모.md"},
      {StoragePath(), "메모.md", Hidden::Allowed, "메모.md"},
      {folder, ".assets", Hidden::Allowed, "폴더/.assets"},
      {folder, ".assets", Hidden::Refused, std::nullopt},
      {folder, "a/b", Hidden::Allowed, std::nullopt},
      {folder, "a\\b", Hidden::Allowed, "폴더/a\\b"},
      {folder, "a:b", Hidden::Allowed, "폴더/a:b"},
      {folder, "..", Hidden::Allowed, std::nullopt},
      {folder, "", Hidden::Allowed, std::nullopt},
      {folder, std::string("a\0b", 3), Hidden::Allowed, std::nullopt},
  };
  for (const auto& c : cases) {
    auto joined = c.base.join(c.name, c.hidden);
    EXPECT_EQ(joined ? std::optional<std::string>(joined->str()) : std::nullopt, c.result)
        << ::testing::PrintToString(c.name);
  }
  auto refused = folder.join("..");
  ASSERT_FALSE(refused.ok());
  // The refusal reports the whole joined text, not just the rejected name.
  EXPECT_EQ(refused.error().text, "폴더/..");
}

TEST(StoragePath, ComparisonAndNesting) {
  const auto a = *StoragePath::parse("a");
  const auto ab = *StoragePath::parse("a/b");
  const auto ab2 = *StoragePath::parse("a/b/");
  // This shares the leading "a" with the folder, so a bare prefix comparison would wrongly nest
  // it; the match has to end at a slash.
  const auto abc = *StoragePath::parse("a b");
  EXPECT_EQ(ab, ab2);
  EXPECT_LT(a, ab);
  EXPECT_TRUE(ab.is_same_or_inside(a));
  EXPECT_TRUE(ab.is_same_or_inside(ab2));
  EXPECT_TRUE(ab.is_same_or_inside(StoragePath()));
  EXPECT_FALSE(a.is_same_or_inside(ab));
  EXPECT_FALSE(abc.is_same_or_inside(a));  // "a b" does not lie in "a"
  const auto a_backslash_b = *StoragePath::parse("a\\b");
  EXPECT_NE(a_backslash_b, ab);
  EXPECT_FALSE(a_backslash_b.is_same_or_inside(a));  // one name at the top
  EXPECT_TRUE(a_backslash_b.parent().is_root());
  EXPECT_TRUE((*StoragePath::parse("x/.assets/y.png")).has_hidden_segment());
  EXPECT_FALSE((*StoragePath::parse("x/a.b/y.png")).has_hidden_segment());
}

TEST(StoragePath, SplittingNormalTexts) {
  struct Case {
    std::string_view text, parent, name;
    bool hidden;
  };
  // Inputs are already in normal form. A top-level name has an empty parent, and the hidden check
  // looks at every segment, so ".trash/x" counts as hidden while "a.b/c" does not.
  const Case cases[] = {
      {"", "", "", false},
      {"메모.md", "", "메모.md", false},
      {"a/b/c.md", "a/b", "c.md", false},
      {".trash/x", ".trash", "x", true},
      {"a/.b", "a", ".b", true},
      {"a.b/c", "a.b", "c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_parent(c.text), c.parent) << c.text;
    EXPECT_EQ(path_name(c.text), c.name) << c.text;
    EXPECT_EQ(has_hidden_segment(c.text), c.hidden) << c.text;
  }
}

}  // namespace
}  // namespace vellox::storage
