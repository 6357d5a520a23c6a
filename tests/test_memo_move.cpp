/*
 * Checks the building blocks of a memo move one at a time, without running a whole move. The path,
 * line, error, stamp and JSON helpers are called with literal values and touch no disk. The
 * helpers that list, remove or date files run in a temporary folder opened as a RootFolder, which
 * each test gets anew. Expected error texts are spelled out in full, so changing a message means
 * changing it here too.
 */
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/root_folder.h"
#include "storage/memo_move.h"
#include "support/temp_dir.h"

namespace vellox::storage {
namespace {

namespace fs = std::filesystem;
using K = MemoMoveError::Kind;

TEST(MemoMovePaths, JoinAndPush) {
  EXPECT_EQ(join_storage_relative("", "m.md"), "m.md");
  EXPECT_EQ(join_storage_relative("a/b", "m.md"), "a/b/m.md");
  // Empty segments are dropped, so doubled, leading and trailing slashes do no harm. Joining
  // "/a/b/" to "/s" with the path operator would discard "/s", since an absolute right side
  // replaces the left.
  EXPECT_EQ(push_relative_segments("/s", "a//b"), fs::path("/s/a/b"));
  EXPECT_EQ(push_relative_segments("/s", "/a/b/"), fs::path("/s/a/b"));
  EXPECT_EQ(push_relative_segments("/s", ""), fs::path("/s"));
  EXPECT_EQ(push_relative_segments("/s", "폴더/메모.md"), fs::path("/s/폴더/메모.md"));
}

TEST(MemoMoveLines, CompareByteForByte) {
  EXPECT_TRUE(compare_lines({"a", "b"}, {"a", "b"}));
  EXPECT_TRUE(compare_lines({}, {}));
  EXPECT_FALSE(compare_lines({"a", "b"}, {"a", "b "}));
  EXPECT_FALSE(compare_lines({"Ä"}, {"A\xCC\x88"}));  // same letter, other bytes
  // A trailing empty line counts as a difference: the number of lines must match too.
  EXPECT_FALSE(compare_lines({"a"}, {"a", ""}));
}

TEST(MemoMoveErrors, ToAppError) {
  struct Case {
    MemoMoveError error;
    ErrorCode code;
    std::string message;
    std::string detail;
  };
  // The message follows from the error code alone, while the detail names the path or the cause. A
  // read error without an IoError means the bytes could not be decoded; with one, the system's
  // error picks the code, as EACCES gives NoPermission.
  const Case cases[] = {
      {MemoMoveError::simple(K::NotMemo, "a.txt"), ErrorCode::InvalidInput, "알 수 없는 오류가 발생했습니다",
       "메모 파일이 아닙니다: a.txt"},
      {MemoMoveError::simple(K::MemoMissing, "a/m.md"), ErrorCode::NotFound, "파일을 찾을 수 없습니다",
       "메모가 없습니다: a/m.md"},
      {MemoMoveError::simple(K::FolderMissing, "b"), ErrorCode::NotFound, "파일을 찾을 수 없습니다",
       "폴더가 없습니다: b"},
      {build_move_path_too_long_error("b/c"), ErrorCode::InvalidInput, "알 수 없는 오류가 발생했습니다",
       "폴더 경로가 너무 길어 옮길 수 없습니다: b/c"},
      {MemoMoveError::simple(K::ContentMismatch, "b/m.md"), ErrorCode::Io, "파일 작업 중 오류가 발생했습니다",
       "새 위치에 쓴 내용이 다릅니다: b/m.md"},
      {MemoMoveError::from_path(PathError::invalid("a//m.md")), ErrorCode::InvalidInput,
       "알 수 없는 오류가 발생했습니다", "경로 형식이 잘못되었습니다: a//m.md"},
      {MemoMoveError::read(std::nullopt), ErrorCode::UnreadableFormat, "이 메모는 읽을 수 없는 형식입니다",
       "UTF-8·UTF-16·시스템 코드 페이지로 읽지 못함"},
      {MemoMoveError::read(IoError::from_errno(EACCES)), ErrorCode::NoPermission,
       "이 폴더에는 저장할 수 없습니다. 다른 폴더를 선택하세요.", "Permission denied (os error 13)"},
      {MemoMoveError::from_io(IoError::from_errno(ENOSPC)), ErrorCode::DiskFull, "공간 부족",
       "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    AppError e = memo_move_error_to_app_error(c.error);
    EXPECT_EQ(e, (AppError{c.code, c.message, c.detail})) << app_error_diagnostic(e);
  }
}

TEST(MemoMoveStamp, FirstSourceThatGivesOne) {
  memo::MemoFile with_date;
  with_date.text.created = memo::CreatedStamp{2024, 2, 29, std::nullopt};
  // A creation time is present as well, so the test shows the order of preference and not just a
  // lone source.
  with_date.file_created = 0;
  // The memo's own stamp wins and keeps having no time.
  EXPECT_EQ(choose_created_stamp(with_date, 1'700'000'000'000), (memo::CreatedStamp{2024, 2, 29, std::nullopt}));

  memo::MemoFile with_birth;
  with_birth.file_created = 1'600'000'000'000;
  // The file's creation time is used ahead of the current time, which is the second argument.
  EXPECT_EQ(choose_created_stamp(with_birth, 1'700'000'000'000), *memo::make_local_stamp(1'600'000'000'000));

  memo::MemoFile bare;
  memo::CreatedStamp now = choose_created_stamp(bare, 1'700'000'000'000);
  EXPECT_EQ(now, *memo::make_local_stamp(1'700'000'000'000));
  EXPECT_TRUE(now.time.has_value());

  // A creation time before 1970 gives no stamp: the current time is next.
  memo::MemoFile early;
  early.file_created = -5'000;
  EXPECT_EQ(choose_created_stamp(early, 1'700'000'000'000), now);

  // With no stamp, no creation time and an unusable current time, a fixed date without a time is
  // the last resort, so the caller gets a stamp in every case.
  EXPECT_EQ(choose_created_stamp(bare, -1), (memo::CreatedStamp{1970, 1, 1, std::nullopt}));
}

TEST(MemoMoveJson, ImageLinkFixes) {
  Json empty = Json::object();
  // An empty list still writes the key, so a reader finds an array either way.
  serialize_image_link_fixes({}, empty);
  EXPECT_EQ(empty.dump(), R"({"imageLinkFixes":[]})");

  Json result = Json::object();
  result["written"] = true;
  // The fixes are added to an object that already has a field, which must survive ahead of them.
  serialize_image_link_fixes({{"a \"b\".png", "../.assets/a.png"}, {"\\x.png", "x.png"}}, result);
  EXPECT_EQ(result.dump(),
            R"({"written":true,"imageLinkFixes":[{"from":"a \"b\".png","to":"../.assets/a.png"},)"
            R"({"from":"\\x.png","to":"x.png"}]})");

  // A name with bytes that are not UTF-8 still serializes.
  Json odd = Json::object();
  // The lone byte FF comes out as U+FFFD (EF BF BD). A strict JSON dump would throw on it instead.
  serialize_image_link_fixes({{"\xFF.png", "y.png"}}, odd);
  EXPECT_EQ(odd.dump(), "{\"imageLinkFixes\":[{\"from\":\"\xEF\xBF\xBD.png\",\"to\":\"y.png\"}]}");
}

class MemoMoveDisk : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  // Must stay declared before folder_, whose initializer opens this directory's path; members are
  // initialized in order of declaration.
  testing::TempDir dir_;
  // The folder plays a storage: the move's steps run beneath it.
  std::shared_ptr<const platform::RootFolder> folder_ = platform::RootFolder::open(dir_.path()).value();
};

TEST_F(MemoMoveDisk, TargetStemsAndMissingFolder) {
  testing::write_bytes(root() / "t/a.md", "a");
  testing::write_bytes(root() / "t/B.Md", "b");
  testing::write_bytes(root() / "t/c.md.tmp", "c");
  // A folder named like a memo is listed too, since it occupies the name "d.md". "B.Md" counts
  // despite the case of its extension and keeps its stem's case, while "c.md.tmp" does not end in
  // the extension and is left out.
  fs::create_directories(root() / "t/d.md");
  auto stems = list_target_memo_stems(*folder_, root() / "t");
  ASSERT_TRUE(stems.ok());
  std::vector<std::string> got = stems.value();
  // Directory order is unspecified, so the stems are sorted first. The sort goes by bytes, which
  // puts "B" before "a".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "d"}));

  // A missing folder is an error and not an empty list, which would read as every name being free.
  auto missing = list_target_memo_stems(*folder_, root() / "없음");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
}

TEST_F(MemoMoveDisk, QuietRemovalAndCreationTime) {
  testing::write_bytes(root() / "copy.md", "copy");
  remove_file_quietly(*folder_, root() / "copy.md");
  EXPECT_FALSE(fs::exists(root() / "copy.md"));
  remove_file_quietly(*folder_, root() / "copy.md");  // already gone: nothing to report
  fs::create_directories(root() / "folder");
  remove_file_quietly(*folder_, root() / "folder");   // never a folder
  EXPECT_TRUE(fs::is_directory(root() / "folder"));

  testing::write_bytes(root() / "m.md", "body");
  // Taken before the calls so that setting a creation time can be shown to change neither the
  // modified time nor the content.
  const auto before = fs::last_write_time(root() / "m.md");
  set_file_creation_time(*folder_, root() / "m.md", 1'000);
  // A missing file is passed over silently, and must not be created by the attempt.
  set_file_creation_time(*folder_, root() / "없음.md", 1'000);
  EXPECT_EQ(testing::read_bytes(root() / "m.md"), "body");
  EXPECT_EQ(fs::last_write_time(root() / "m.md"), before);
  EXPECT_FALSE(fs::exists(root() / "없음.md"));
}

}  // namespace
}  // namespace vellox::storage
