#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memo/naming.h"
#include "platform/root_folder.h"
#include "support/temp_dir.h"
#include "text/unicode.h"

namespace vellox::memo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::optional<std::string> kNone = std::nullopt;

// ---------------------------------------------------------------------------
// Stems from titles

TEST(FileStemFromTitle, Table) {
  struct Case {
    std::string title;
    std::size_t budget;
    std::optional<std::string> stem;
  };
  const Case cases[] = {
      // Heading marks go, the colon becomes its full-width form.
      {"## 회의: 안건", 251, "회의： 안건"},
      {"####### 일곱", 251, "####### 일곱"},
      {"#붙임", 251, "#붙임"},
      {"#", 251, "#"},
      // Every forbidden character has a one-unit full-width stand-in.
      {"a\"b*c/d:e<f>g?h\\i|j", 251, "a＂b＊c／d：e＜f＞g？h＼i｜j"},
      // White space runs and controls collapse; U+00A0 is an ordinary character.
      {"a\tb  c\x01" "d\xC2\x85" "e", 251, "a b c d e"},
      {"a\xC2\xA0" "b", 251, "a\xC2\xA0" "b"},
      // Dots and spaces at the end go; a title of dots alone has no name.
      {"...", 251, "제목 없음"},
      {". . .", 251, "제목 없음"},
      {"끝...", 251, "끝"},
      {".숨김", 251, ".숨김"},
      // Reserved device names get "_" after their base, whatever the ASCII case.
      {"con", 251, "con_"},
      {"Com1.txt", 251, "Com1_.txt"},
      {"lpt9", 251, "lpt9_"},
      {"NUL.tar.gz", 251, "NUL_.tar.gz"},
      {"COM10", 251, "COM10"},
      {"console", 251, "console"},
      {"COM0", 251, "COM0"},
      {"LPT0", 251, "LPT0"},
      // No room for "_": the name is cut instead and is no longer reserved.
      {"con", 3, "co"},
      // Budgets in UTF-16 units: a character above U+FFFF counts two.
      {"abcdef", 4, "abcd"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 5, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"", 5, "제목 없음"},
      {"", 4, kNone},
      {"", 3, kNone},
      {"abc", 0, kNone},
      {"con", 0, kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(make_file_stem_from_title(c.title, c.budget), c.stem) << c.title << " / " << c.budget;
}

TEST(FileStemFromTitle, LongTitlesKeepFiftyCharactersAndLoseTrailingDots) {
  // 60 characters: the first 50 are kept, then the trailing dot and space go.
  std::string title = repeat("가", 48) + ". " + repeat("나", 10);
  EXPECT_EQ(make_file_stem_from_title(title, 251), repeat("가", 48));
  EXPECT_EQ(make_file_stem_from_title(repeat("x", 60), 251), repeat("x", 50));
  // A reserved base at the character limit: the name is cut to 49 before "_".
  std::string reserved = "con." + repeat("x", 46);
  EXPECT_EQ(make_file_stem_from_title(reserved, 251), "con_." + repeat("x", 45));
}

TEST(FileStemFromTitle, KoreanAndWideCharactersStayWithinTheComponentBytes) {
  // 50 Korean characters are 150 bytes; 50 characters above U+FFFF are 200.
  for (std::string_view ch : {"한", "\xF0\x9F\x98\x80", "\xEF\xBC\x9A"}) {
    auto stem = make_file_stem_from_title(repeat(ch, 120), 251);
    ASSERT_TRUE(stem.has_value());
    EXPECT_LE(stem->size() + std::string(".md.tmp").size(), 255u);
    EXPECT_LE(stem->size(), kMaxStemBytes);
  }
  EXPECT_EQ(make_file_stem_from_title(repeat("한", 120), 251), repeat("한", 50));
}

TEST(NameRules, CollapseAndTruncate) {
  EXPECT_EQ(collapse_name_whitespace("  a \t\n b  "), "a b ");
  EXPECT_EQ(collapse_name_whitespace("\x7F\xC2\x9F"), "");
  EXPECT_EQ(truncate_to_units("abc", kNoCharLimit, 2), "ab");
  EXPECT_EQ(truncate_to_units("abc", 1, 10), "a");
  EXPECT_EQ(truncate_to_units("a\xF0\x9F\x98\x80" "b", kNoCharLimit, 2), "a");
  EXPECT_EQ(truncate_to_units("a\xF0\x9F\x98\x80" "b", kNoCharLimit, 3), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_to_units("한글", 5, 0), "");
}

TEST(NameRules, StemBudgetOfAFolder) {
  EXPECT_EQ(compute_max_stem_len(""), 251u);
  EXPECT_EQ(compute_max_stem_len("/s/메모"), 251u - 5);
  EXPECT_EQ(compute_max_stem_len("/" + repeat("a", 249)), 1u);  // 250 units
  EXPECT_EQ(compute_max_stem_len("/" + repeat("a", 250)), 0u);  // 251 units: nothing left
  EXPECT_EQ(compute_max_stem_len("/" + repeat("a", 251)), 0u);  // 252 + 8 reaches 260
  EXPECT_EQ(compute_max_stem_len("/" + repeat("a", 400)), 0u);
}

// ---------------------------------------------------------------------------
// Folder names

TEST(FolderName, Table) {
  struct Case {
    std::string name;
    std::size_t budget;
    std::optional<std::string> result;  // none: refused
    FolderNameRefusal refusal = FolderNameRefusal::EmptyName;
  };
  const Case cases[] = {
      {"  ..프로젝트.. ", 245, "프로젝트"},
      {"a:b", 245, "a：b"},
      {"aux", 245, "aux_"},
      {"Aux.d", 245, "Aux_.d"},
      {"", 245, std::nullopt, FolderNameRefusal::EmptyName},
      {" . . ", 245, std::nullopt, FolderNameRefusal::EmptyName},
      {"\t\n", 245, std::nullopt, FolderNameRefusal::EmptyName},
      {"abc", 0, std::nullopt, FolderNameRefusal::TooLong},
      // Cut to the budget, the trailing dot that the cut exposes goes too.
      {"ab.cd", 3, "ab"},
      {"a..bc", 3, "a"},
      {repeat("폴", 60), 245, repeat("폴", 50)},
  };
  for (const auto& c : cases) {
    auto got = sanitize_folder_name(c.name, c.budget);
    if (c.result) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got.value(), *c.result) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.refusal) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Free names

TEST(FreeName, FirstFreeNumberedName) {
  EXPECT_EQ(pick_free_name("메모", {}, 251), "메모");
  EXPECT_EQ(pick_free_name("메모", {"메모", "메모 (2)"}, 251), "메모 (3)");
  EXPECT_EQ(pick_free_name("메모", {"메모 (2)"}, 251), "메모");
  EXPECT_EQ(pick_free_name("메모", {"메모", "메모 (3)"}, 251), "메모 (2)");
  // Collisions ignore case, so the storage stays valid on Windows.
  EXPECT_EQ(pick_free_name("memo", {"MEMO"}, 251), "memo (2)");
  EXPECT_EQ(pick_free_name("Memo", {"memo", "MEMO (2)"}, 251), "Memo (3)");
}

TEST(FreeName, FinalSigmaComparedByFullLowerCase) {
  // "ΟΔΟΣ" lower-cases to "οδος" with a final sigma only under full
  // (context-sensitive) lower-casing; a per-character mapping gives "οδοσ".
  ASSERT_EQ(text::to_lower_full("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(pick_free_name("οδος", {"ΟΔΟΣ"}, 251), "οδος (2)");
  EXPECT_EQ(pick_free_name("ΟΔΟΣ", {"οδος"}, 251), "ΟΔΟΣ (2)");
}

TEST(FreeName, SuffixIsNeverCut) {
  EXPECT_EQ(make_candidate_name("abcdef", 1, 6), "abcdef");
  EXPECT_EQ(make_candidate_name("abcdef", 2, 6), "ab (2)");
  EXPECT_EQ(make_candidate_name("a.bcd", 2, 6), "a (2)");
  EXPECT_EQ(make_candidate_name("abc", 10, 6), "a (10)");
  EXPECT_EQ(make_candidate_name("abc", 2, 4), kNone);
  EXPECT_EQ(make_candidate_name("abc", 2, 3), kNone);
  EXPECT_EQ(make_candidate_name("...", 1, 10), kNone);
  // An existing name keeps its trailing dot or space while it fits whole and
  // takes no number; a cut or numbered one loses them.
  EXPECT_EQ(make_candidate_name("끝.", 1, 251), "끝.");
  EXPECT_EQ(make_candidate_name("끝 ", 1, 251), "끝 ");
  EXPECT_EQ(make_candidate_name("끝.", 2, 251), "끝 (2)");
  EXPECT_EQ(make_candidate_name("ab.cd", 1, 3), "ab");
  EXPECT_EQ(pick_free_name("끝.", {"끝", "끝 "}, 251), "끝.");
  EXPECT_EQ(pick_free_name("끝.", {"끝."}, 251), "끝 (2)");
  // No room for the suffix: no free name at all.
  EXPECT_EQ(pick_free_name("abc", {"abc"}, 4), kNone);
  EXPECT_EQ(pick_free_name("abcdef", {"abcdef"}, 6), "ab (2)");
}

TEST(FreeName, CandidatesOfLongKoreanNamesFitTheComponentBytes) {
  // An existing 82-character Korean name (246 bytes) is a valid Linux file
  // name; with " (2)" and ".md.tmp" it would not be.
  const std::string base = repeat("가", 82);
  auto candidate = pick_free_name(base, {base}, 251);
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(*candidate, repeat("가", 81) + " (2)");
  EXPECT_LE(candidate->size() + 7, 255u);

  auto conflict = make_conflict_copy_stem(base, 251);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(*conflict, repeat("가", 77) + " (충돌 사본)");
  EXPECT_LE(conflict->size(), kMaxStemBytes);
}

TEST(FreeName, ParseSuffix) {
  struct Case {
    std::string stem;
    std::optional<std::uint32_t> n;
  };
  const Case cases[] = {
      {"메모 (2)", 2},       {"메모 (1)", std::nullopt}, {"메모 (02)", std::nullopt},
      {"메모(2)", std::nullopt}, {"메모 (2) ", std::nullopt}, {"메모 (x)", std::nullopt},
      {"메모 ()", std::nullopt}, {"a (4294967295)", 4294967295u}, {"a (4294967296)", std::nullopt},
      {" (7)", 7},            {"a (3) (12)", 12},         {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_free_name_suffix(c.stem), c.n) << c.stem;
}

// ---------------------------------------------------------------------------
// Conflict copies

TEST(ConflictCopy, StemAndRecognition) {
  EXPECT_EQ(make_conflict_copy_stem("메모", 251), "메모 (충돌 사본)");
  EXPECT_EQ(make_conflict_copy_stem("abcdef", 12), "abcd (충돌 사본)");
  EXPECT_EQ(make_conflict_copy_stem("abcdef", 7), kNone);
  EXPECT_EQ(make_conflict_copy_stem("abcdef", 8), kNone);
  EXPECT_EQ(make_conflict_copy_stem("a. cd", 11), "a (충돌 사본)");

  EXPECT_TRUE(is_conflict_copy_stem("메모 (충돌 사본)"));
  EXPECT_TRUE(is_conflict_copy_stem("메모 (충돌 사본) (2)"));
  EXPECT_FALSE(is_conflict_copy_stem("메모 (충돌 사본) (1)"));
  EXPECT_FALSE(is_conflict_copy_stem("메모 (충돌 사본)x"));
  EXPECT_FALSE(is_conflict_copy_stem("메모"));
}

// ---------------------------------------------------------------------------
// Does a name still fit its title?

TEST(StemOfTitle, Table) {
  struct Case {
    std::string title;
    std::string stem;
    std::size_t budget;
    bool fits;
  };
  const Case cases[] = {
      {"# 회의록", "회의록", 251, true},
      {"# 회의록", "회의록 (2)", 251, true},
      {"# 회의록", "회의록 (1)", 251, false},
      {"# 회의록", "회의록 (02)", 251, false},
      {"# 회의록", "회의록2", 251, false},
      // Case counts: a name that differs only in case is renamed.
      {"Memo", "memo", 251, false},
      {"Memo", "Memo", 251, true},
      // A name made under a larger budget still fits after the budget shrank.
      {repeat("a", 40), repeat("a", 40), 10, true},
      {repeat("a", 40), repeat("a", 40) + " (3)", 10, true},
      {"", "제목 없음", 251, true},
      {"", "제목 없음", 0, true},
      // A name that equals its title fits it, though the app would have
      // made another one (stand-ins, no cut, no "_", the dots kept), and so
      // does that name numbered.
      {"회의: 4월", "회의: 4월", 251, true},
      {"## 회의: 4월", "회의: 4월", 251, true},
      {"회의: 4월", "회의： 4월", 251, true},
      {"a\\b", "a\\b", 251, true},
      {"q?*\"|<>", "q?*\"|<>", 251, true},
      {"끝.", "끝.", 251, true},
      {"CON", "CON", 251, true},
      {"두  칸", "두  칸", 251, true},
      {repeat("가", 60), repeat("가", 60), 251, true},
      {"회의: 4월", "회의: 4월 (2)", 251, true},
      {"회의: 4월", "회의: 4월 (1)", 251, false},
      {"회의: 4월", "회의: 5월", 251, false},
      {"a:b\\c", "a：b\\c", 251, false},
      {"Memo: x", "memo: x", 251, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_stem_of_title(c.title, c.stem, c.budget), c.fits) << c.title << " / " << c.stem;
}

// ---------------------------------------------------------------------------
// Title lines

TEST(TitleLine, Rebuild) {
  EXPECT_EQ(rebuild_title_line("  ## 옛 제목", "새 제목"), "  ## 새 제목");
  EXPECT_EQ(rebuild_title_line("   # 옛", "새"), "   # 새");
  EXPECT_EQ(rebuild_title_line("####### 단어", "새"), "새");
  EXPECT_EQ(rebuild_title_line("#붙임", "새"), "새");
  EXPECT_EQ(rebuild_title_line("평문", "새"), "새");
  EXPECT_EQ(rebuild_title_line("\t### ", "새"), "\t### 새");
}

TEST(TitleLine, Set) {
  using Lines = std::vector<std::string>;
  struct Case {
    Lines lines;
    Lines expected;
  };
  const Case cases[] = {
      {{}, {"새"}},
      {{"   # 옛", "본문"}, {"   # 새", "본문"}},
      {{"", "  ", "## 옛", "본문"}, {"", "  ", "## 새", "본문"}},
      // No title line: a blank or empty-heading first line takes the title.
      {{"  ", "![a](x.png)"}, {"새", "![a](x.png)"}},
      {{"  ##  ", "![a](x.png)"}, {"  ## 새", "![a](x.png)"}},
      // An image line first: the title goes above it.
      {{"![a](x.png)"}, {"새", "![a](x.png)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(set_title_line(c.lines, "새"), c.expected);
}

TEST(TitleLine, LineBreaksAreRefused) {
  EXPECT_TRUE(check_no_line_breaks({"a", "b"}).ok());
  for (std::string bad : {"a\rb", "a\n", "\r"}) {
    auto result = check_no_line_breaks({"ok", bad});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (AppError{ErrorCode::InvalidInput, "알 수 없는 오류가 발생했습니다",
                                        std::string("줄 안에 줄바꿈이 있습니다")}));
  }
}

TEST(NameErrors, Texts) {
  EXPECT_EQ(build_memo_path_too_long_error("a/b"),
            (AppError{ErrorCode::InvalidInput, "알 수 없는 오류가 발생했습니다",
                      std::string("폴더 경로가 너무 길어 메모를 만들 수 없습니다: a/b")}));
  EXPECT_EQ(*build_conflict_copy_too_long_error("a/b.md").detail,
            "폴더 경로가 너무 길어 충돌 사본을 만들 수 없습니다: a/b.md");
}

// ---------------------------------------------------------------------------
// On the disk

class NamingDisk : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& bytes = "x") { write_bytes(dir_ / rel, bytes); }
  fs::path root() const { return dir_.path(); }
  TempDir dir_;
  // The folder plays a storage: names are listed and changed beneath it.
  std::shared_ptr<const platform::RootFolder> folder_ = platform::RootFolder::open(dir_.path()).value();
};

TEST_F(NamingDisk, ListMemoStems) {
  file("a.md");
  file("B.MD");
  file("c.txt");
  file(".md");
  file("d.md.bak");
  fs::create_directories(root() / "폴더.md");
  auto stems = list_memo_stems(*folder_, root());
  ASSERT_TRUE(stems.ok());
  std::vector<std::string> got = stems.value();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "폴더"}));

  auto missing = list_memo_stems(*folder_, root() / "없음");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
}

TEST_F(NamingDisk, MatchingNameStays) {
  file("f/회의록 (2).md", "keep");
  auto result = apply_title_file_name(*folder_, root() / "f/회의록 (2).md", "f/회의록 (2).md", "# 회의록");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "f/회의록 (2).md");
  EXPECT_EQ(read_bytes(root() / "f/회의록 (2).md"), "keep");
}

TEST_F(NamingDisk, RenamesAfterTheTitleWithoutReplacing) {
  file("f/old.md", "old");
  file("f/새 제목.md", "other");
  auto result = apply_title_file_name(*folder_, root() / "f/old.md", "f/old.md", "# 새 제목");
  ASSERT_TRUE(result.ok()) << app_error_diagnostic(result.error());
  EXPECT_EQ(result.value(), "f/새 제목 (2).md");
  EXPECT_EQ(read_bytes(root() / "f/새 제목 (2).md"), "old");
  EXPECT_EQ(read_bytes(root() / "f/새 제목.md"), "other");
  EXPECT_FALSE(fs::exists(root() / "f/old.md"));
}

TEST_F(NamingDisk, TopLevelMemoAndCaseOnlyChange) {
  file("memo.md", "m");
  auto result = apply_title_file_name(*folder_, root() / "memo.md", "memo.md", "Memo");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "Memo.md");
  EXPECT_EQ(read_bytes(root() / "Memo.md"), "m");
  EXPECT_FALSE(fs::exists(root() / "memo.md"));
}

TEST_F(NamingDisk, OwnNameIsNotTakenButAnotherCaseIs) {
  // A Linux folder may hold memo.md and Memo.md; the other file blocks the name.
  file("memo.md", "lower");
  file("Memo.md", "upper");
  auto result = apply_title_file_name(*folder_, root() / "memo.md", "memo.md", "Memo");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "Memo (2).md");
  EXPECT_EQ(read_bytes(root() / "Memo.md"), "upper");
  EXPECT_EQ(read_bytes(root() / "Memo (2).md"), "lower");
}

TEST_F(NamingDisk, NumberedNameOfTheTitleStays) {
  file("메모.md");
  file("메모 (2).md");
  file("메모 (3).md", "three");
  auto result = apply_title_file_name(*folder_, root() / "메모 (3).md", "메모 (3).md", "메모");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "메모 (3).md");
  EXPECT_EQ(read_bytes(root() / "메모 (3).md"), "three");
}

TEST_F(NamingDisk, Errors) {
  // A folder path so long that no stem fits.
  const std::string deep = repeat("d", 200) + "/" + repeat("e", 60);
  fs::create_directories(root() / deep);
  file(deep + "/a.md", "a");
  auto too_long = apply_title_file_name(*folder_, root() / deep / "a.md", deep + "/a.md", "다른 제목");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(*too_long.error().detail, "폴더 경로가 너무 길어 이름을 바꿀 수 없습니다: " + deep + "/a.md");
  EXPECT_EQ(read_bytes(root() / deep / "a.md"), "a");

  auto no_folder = apply_title_file_name(*folder_, "a.md", "a.md", "b");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(*no_folder.error().detail, "a.md");

  auto missing = apply_title_file_name(*folder_, root() / "없음.md", "없음.md", "b");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
}

}  // namespace
}  // namespace vellox::memo
