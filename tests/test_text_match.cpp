// The case fold and the substring test that both searches share, and the two
// walkers that test memo files and folder trees on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "index/text_match.h"
#include "platform/root_folder.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using index::fold_case_chars;
using index::fold_case_chars_into;
using index::folded_contains;
using index::folder_tree_contains;
using index::make_needle;
using index::memo_file_contains;
using testing::TempDir;
using testing::write_bytes;

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(FoldCaseChars, MapsEachCharacterToOneCharacter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\u00C4\u00C0\u00DE", "\u00E4\u00E0\u00FE"},  // Latin-1 capitals move up by 32
      {"\u00D7\u00DF", "\u00D7\u00DF"},              // the multiplication sign and sharp s stay
      {"\u0130", "\u0130"},                          // its lower case is two characters
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},  // no final-sigma rule
      {"\u1E9E", "\u00DF"},                          // capital sharp s
      {"\u01C5", "\u01C6"},                          // a title-case letter
      {"메모 NOTE", "메모 note"},
      {"a\xFF" "b", "a\uFFFD" "b"},                  // a stray byte becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string folded = fold_case_chars(c.in);
    EXPECT_EQ(folded, c.out) << c.in;
    EXPECT_EQ(code_points(folded), code_points(fold_case_chars(c.out))) << c.in;
  }
}

// The fold one character at a time through ICU, apart from the fast paths
// of the code under test.
std::string reference_fold(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (c != 0x130) c = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(FoldCaseChars, AgreesWithTheCharacterDatabaseOnEveryCharacter) {
  std::string all;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    all.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(fold_case_chars(all), reference_fold(all));

  // ASCII runs of every length around the eight-byte steps, broken bytes.
  std::string mixed;
  for (int run = 0; run < 20; ++run) {
    mixed += std::string(static_cast<std::size_t>(run), static_cast<char>('@' + run));
    mixed += "Z[`az{\xC3\x84\xFF\xED\xA0\x80";
  }
  std::string reused = "leftover";
  fold_case_chars_into(mixed, reused);
  EXPECT_EQ(reused, reference_fold(mixed));
}

TEST(FoldCaseChars, ReportsWhatChangedBesidesAsciiLetters) {
  struct Case {
    const char* text;
    bool other_changed, length_changed;
  } cases[] = {
      {"ABC 한글 xyz", false, false},
      {"\u00C4 \u0391", true, false},
      {"\u212A", true, true},   // three bytes become one
      {"\u023A", true, true},   // two bytes become three
      {"a\xFF", true, true},    // a broken byte becomes U+FFFD
  };
  for (const auto& c : cases) {
    const std::string_view text = c.text;
    std::string out(text.size() * index::kFoldGrowth, '\0');
    index::FoldReport report;
    out.resize(index::fold_case_chars_to(text, out.data(), &report));
    EXPECT_EQ(out, fold_case_chars(text)) << c.text;
    EXPECT_EQ(report.other_changed, c.other_changed) << c.text;
    EXPECT_EQ(report.length_changed, c.length_changed) << c.text;
  }
}

TEST(FoldCaseChars, KeepsEveryPosition) {
  const std::string text = "Ab\u0130\u00C4\u03A3z";
  const std::string folded = fold_case_chars(text);
  EXPECT_EQ(code_points(folded), code_points(text));
  // The needle's position in the folded text is its position in the text.
  const auto at = folded.find(fold_case_chars("\u00C4\u03A3"));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(code_points(folded.substr(0, at)), 3u);
}

TEST(FoldedContains, MatchesCaseFoldedSubstrings) {
  struct Case {
    const char* text;
    const char* query;
    bool found;
  } cases[] = {
      {"My Notes", "NOTES", true},
      {"\u00E4rger", "\u00C4R", true},
      {"\u0130stanbul", "i", false},         // U+0130 is not an i
      {"\u0130stanbul", "\u0130st", true},  // but matches itself
      {"a*b", "*", true},                   // no wildcards
      {"hello", "world", false},
      {"안녕하세요", "하세", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folded_contains(fold_case_chars(c.text), make_needle(c.query)), c.found) << c.text << " / " << c.query;
}

TEST(MakeNeedle, TrimsUnicodeWhiteSpaceThenFolds) {
  EXPECT_EQ(make_needle("  NOTES\t\r\n"), "notes");
  EXPECT_EQ(make_needle("\u3000Ab C\u00A0"), "ab c");
  EXPECT_EQ(make_needle(" \u3000 "), "");
}

class MemoFileContains : public ::testing::Test {
 protected:
  TempDir dir;
  // The folder plays a storage: the walkers read beneath its root.
  std::shared_ptr<const platform::RootFolder> root = platform::RootFolder::open(dir.path()).value();
  fs::path memo(const std::string& name, const std::string& bytes) {
    write_bytes(dir / name, bytes);
    return dir / name;
  }
};

TEST_F(MemoFileContains, TestsEveryLineButImageLines) {
  const auto path = memo("a.md",
                         testing::memo_bytes({"# Title Line", "plain Text here", "![Hidden word](../.assets/x.png)"},
                                             "2024-05-01 09:00"));
  struct Case {
    const char* query;
    bool found;
  } cases[] = {
      {"title", true},    // the title line counts like any other
      {"TEXT", true},
      {"hidden", false},  // only in an image line
      {"x.png", false},
      {"created", false},  // the stamp line is not text of the memo
      {"a.md", false},     // the file name is not tested here
  };
  for (const auto& c : cases) EXPECT_EQ(memo_file_contains(*root, path, make_needle(c.query)), c.found) << c.query;
}

TEST_F(MemoFileContains, DecodesOtherEncodings) {
  // UTF-16 LE with its byte-order mark: "Hi 메모"
  const std::string utf16("\xFF\xFE" "H\0i\0 \0\xA8\xBA\xA8\xBA", 12);
  EXPECT_TRUE(memo_file_contains(*root, memo("u16.md", utf16), make_needle("HI")));
}

TEST_F(MemoFileContains, WhatCannotBeReadDoesNotMatch) {
  EXPECT_FALSE(memo_file_contains(*root, dir / "missing.md", "x"));
  EXPECT_FALSE(memo_file_contains(*root, memo("bad.md", "word \x81\x20\xFF\xFE\x80"), "word"));
  fs::create_directory(dir / "folder.md");
  EXPECT_FALSE(memo_file_contains(*root, dir / "folder.md", "folder"));
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  EXPECT_FALSE(memo_file_contains(*root, dir / "pipe.md", "x"));  // and does not block
}

TEST_F(MemoFileContains, NeverReadsThroughALink) {
  const auto target = memo("target.md", "secret word\r\n");
  fs::create_symlink(target, dir / "link.md");
  EXPECT_TRUE(memo_file_contains(*root, target, "secret"));
  EXPECT_FALSE(memo_file_contains(*root, dir / "link.md", "secret"));
}

class FolderTreeContains : public ::testing::Test {
 protected:
  TempDir dir;
  // The folder plays a storage: the walkers read beneath its root.
  std::shared_ptr<const platform::RootFolder> root = platform::RootFolder::open(dir.path()).value();
  fs::path top() const { return dir / "top"; }
  // A trailing '/' makes a folder, anything else a file with the text.
  void build(const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::create_directories(top());
    for (const auto& [rel, text] : entries) {
      if (rel.back() == '/')
        fs::create_directories(top() / rel);
      else
        write_bytes(top() / rel, text);
    }
  }
  bool contains(const std::string& query) { return folder_tree_contains(*root, top(), make_needle(query)); }
};

TEST_F(FolderTreeContains, FindsNamesAndTextAtAnyDepth) {
  build({{"Projects/Archive/", ""},
         {"Projects/Plan.MD", "first line\r\n"},
         {"Projects/Archive/deep/old.md", "the ZEBRA line\r\n![pic of otter](../x.png)\r\n"},
         {"readme.txt", "giraffe\r\n"},
         {".hidden/penguin.md", "penguin\r\n"},
         {".dotmemo.md", "walrus\r\n"}});
  struct Case {
    const char* query;
    bool found;
  } cases[] = {
      {"archive", true},   // a sub-folder's name, with nothing inside matching
      {"PLAN", true},      // a memo name with a capital extension
      {"plan.md", false},  // the extension is not part of the name
      {"zebra", true},     // text three levels down
      {"otter", false},    // only in an image line
      {"readme", false},   // not a memo: neither name
      {"giraffe", false},  // nor text
      {"penguin", false},  // under a dot-named folder
      {"hidden", false},
      {"walrus", false},   // a dot-named memo
      {"top", false},      // the folder's own name is not below it
  };
  for (const auto& c : cases) EXPECT_EQ(contains(c.query), c.found) << c.query;
}

TEST_F(FolderTreeContains, NeverFollowsLinks) {
  build({{"inside/", ""}});
  fs::create_directories(dir / "outside");
  write_bytes(dir / "outside/far.md", "treasure\r\n");
  fs::create_directory_symlink(dir / "outside", top() / "inside/portal");
  fs::create_symlink(dir / "outside/far.md", top() / "inside/Shortcut.md");
  EXPECT_FALSE(contains("treasure"));  // neither through the folder link nor the file link
  EXPECT_FALSE(contains("far"));
  EXPECT_FALSE(contains("portal"));    // a folder link is not a folder
  EXPECT_TRUE(contains("shortcut"));   // a link named like a memo counts by its name
}

TEST_F(FolderTreeContains, UnreadableOrMissingFoldersDoNotMatch) {
  EXPECT_FALSE(folder_tree_contains(*root, dir / "missing", "x"));
  build({{"a/b.md", "bee\r\n"}});
  fs::create_symlink(top(), dir / "link");
  // The folder itself may be named through a link; what lies below is ours.
  EXPECT_TRUE(folder_tree_contains(*root, dir / "link", "bee"));
}

TEST_F(FolderTreeContains, WalksVeryDeepTrees) {
  fs::path p = top();
  for (int i = 0; i < 100; ++i) p /= "d";
  fs::create_directories(p);
  write_bytes(p / "m.md", "bottom\r\n");
  EXPECT_TRUE(contains("bottom"));
  EXPECT_FALSE(contains("nowhere"));
}

}  // namespace
}  // namespace vellox
