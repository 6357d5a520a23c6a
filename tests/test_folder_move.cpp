// move_folder through the dispatcher on a real storage: the checks before
// anything moves, and the rewriting of the memos inside whose image links
// change with the folder level.
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memo/format.h"
#include "memo/version.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "storage/marker.h"
#include "support/storage_fixture.h"
#include "watcher/self_writes.h"

namespace vellox {
namespace {

namespace stdfs = std::filesystem;

using Answer = testing::CommandReply;
using testing::app_error;
using testing::memo_bytes;

constexpr const char* kStorageId = "0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a";
constexpr const char* kInvalid = "알 수 없는 오류가 발생했습니다";
constexpr const char* kMoveTooDeep = "3단계보다 깊게 옮길 수 없습니다";
// 2020-02-03 04:05:06 UTC
constexpr platform::FileTimeMs kOldWriteTime = 1580702706000;

Json moved(const char* path, std::uint64_t updated, Json failed = Json::array(), Json versions = Json::object()) {
  return Json{{"path", path}, {"updatedMemos", updated}, {"failedMemos", std::move(failed)},
              {"versions", std::move(versions)}};
}

class FolderMoveTest : public testing::StorageTest {
 protected:
  FolderMoveTest()
      : testing::StorageTest(testing::StorageOptions().answering_at_once().recorded("storage", kStorageId)) {}

  Answer move(const std::string& path, const std::string& target) {
    return call("move_folder", Json{{"path", path}, {"target", target}});
  }
  // The versions of the memos as they lie on disk now, by path.
  Json versions_on_disk(const std::vector<std::string>& paths) const {
    Json out = Json::object();
    for (const auto& p : paths) out[p] = memo::memo_version(bytes_of(p));
    return out;
  }
  platform::FileTimeMs modified(const std::string& rel) const {
    const auto storage = connected_storage();
    auto st = platform::stat_path(storage.folder, root / rel);
    EXPECT_TRUE(st.ok()) << rel;
    return st ? st->modified : 0;
  }
};

TEST_F(FolderMoveTest, ChecksBeforeAnythingMoves) {
  struct Case {
    const char* path;
    const char* target;
    Json expected;
    bool ok;
  };
  const Case cases[] = {
      // Already in that parent, however written: nothing is touched.
      {"a/b", "a", moved("a/b", 0), true},
      {"a/b", "/a/", moved("a/b", 0), true},
      {"top", "", moved("top", 0), true},
      {"a/b", "alias", moved("a/b", 0), true},
      // Into itself or below itself.
      {"a", "a", app_error("INVALID_INPUT", kInvalid, "폴더를 자기 안으로 옮길 수 없습니다: a"), false},
      {"a", "a/b", app_error("INVALID_INPUT", kInvalid, "폴더를 자기 안으로 옮길 수 없습니다: a"), false},
      {"a", "/a/b/", app_error("INVALID_INPUT", kInvalid, "폴더를 자기 안으로 옮길 수 없습니다: a"), false},
      // A backslash is part of a name: "a\b" is no folder below "a".
      {"a", "a\\b", app_error("NOT_FOUND", "파일을 찾을 수 없습니다", "폴더가 없습니다: a\\b"), false},
      {"a/b", "a/b/c", app_error("INVALID_INPUT", kInvalid, "폴더를 자기 안으로 옮길 수 없습니다: a/b"), false},
      // A folder with two levels below it fits only at the top level.
      {"p/x", "q/r", app_error("TOO_DEEP", kMoveTooDeep, kMoveTooDeep), false},
      {"p/x", "q", app_error("TOO_DEEP", kMoveTooDeep, kMoveTooDeep), false},
      {"p/x", "deep", app_error("TOO_DEEP", kMoveTooDeep, kMoveTooDeep), false},
      {"a", "alias/b", app_error("INVALID_INPUT", kInvalid, "폴더를 자기 안으로 옮길 수 없습니다: a"), false},
      // A name taken in the destination in any letter case, file or folder.
      {"a/b", "", app_error("DUPLICATE_NAME", "같은 이름의 폴더가 있습니다. 다른 이름을 입력하세요.",
                            "같은 이름의 폴더가 있습니다: b"),
       false},
      {"a/b", "q", app_error("DUPLICATE_NAME", "같은 이름의 폴더가 있습니다. 다른 이름을 입력하세요.",
                             "같은 이름의 폴더가 있습니다: b"),
       false},
      {"없음", "", app_error("NOT_FOUND", "파일을 찾을 수 없습니다", "폴더가 없습니다: 없음"), false},
      {"a/b", "없음", app_error("NOT_FOUND", "파일을 찾을 수 없습니다", "폴더가 없습니다: 없음"), false},
      {"a/note.md", "", app_error("NOT_FOUND", "파일을 찾을 수 없습니다", "폴더가 없습니다: a/note.md"), false},
      // A link is not a folder of the tree.
      {"a/link", "", app_error("NOT_FOUND", "파일을 찾을 수 없습니다", "폴더가 없습니다: a/link"), false},
      // Hidden places on either side; the detail shows both.
      {"a/b", ".trash", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: a/b \u2192 .trash"), false},
      {".assets", "a", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: .assets \u2192 a"), false},
      {"a/.x", "", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: a/.x \u2192 "), false},
      {"", "a", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: "), false},
      {"a/../p", "", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: a/../p"), false},
  };
  // Each case starts from the storage as connected: its folder is emptied,
  // not made anew (another folder at its path is no longer the storage).
  const auto fresh = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " -> " + c.target);
    testing::restore_tree(root, fresh);
    mkdirs({"a/b/c", "a/.x", "p/x/y/z", "q/r", "top", ".trash", ".assets"});
    put("B", "a file named like the folder");
    put("q/B/keep.md", "x\r\n");
    put("a/note.md", "x\r\n");
    stdfs::create_directory_symlink("b", root / "a/link");
    // Links inside the storage are judged by where they lead.
    stdfs::create_directory_symlink("a", root / "alias");
    stdfs::create_directory_symlink("q/r", root / "deep");
    const auto before = snapshot();

    Answer a = move(c.path, c.target);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.value, c.expected);
    EXPECT_EQ(snapshot(), before) << "nothing changes";
  }
}

TEST_F(FolderMoveTest, FoldersThatDifferOnlyInCaseAreDifferentFolders) {
  // Which folder is meant is decided exactly: "A" is not the parent "a".
  mkdirs({"a/sub", "A"});
  Answer a = move("a/sub", "A");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, moved("A/sub", 0));
  EXPECT_TRUE(stdfs::is_directory(root / "A/sub"));
  EXPECT_FALSE(stdfs::exists(root / "a/sub"));
}

TEST_F(FolderMoveTest, RebasesTheImageLinksOfTheMemosInside) {
  // Moved from level 2 to level 1.
  put("a/b/m.md",
        memo_bytes({"# 제목", "![그림](../../.assets/x.png)", "본문"}, "2023-04-05 06:07"));
  put("a/b/sub/n.md", "![](../../../.assets/y.png)\r\n");  // no stamp line
  put("a/b/local.md", "![옆](pic.png)\r\n![웹](https://example.com/z.png)\r\n![절대](/x.png)\r\n");
  put("a/b/plain.md", "링크 없음\r\n");
  put("a/b/bad.md", "![](../../.assets/z.png)\r\nabc\xC7");  // no decoder takes it
  put("a/b/other.txt", "![](../../.assets/x.png)\r\n");
  const auto storage = connected_storage();
  for (const char* rel : {"a/b/m.md", "a/b/sub/n.md", "a/b/local.md", "a/b/plain.md"})
    ASSERT_TRUE(platform::set_modified_time(storage.folder, root / rel, kOldWriteTime).ok());

  auto n_times = platform::file_times(storage.folder, root / "a/b/sub/n.md");
  ASSERT_TRUE(n_times.ok());
  const std::string local_before = bytes_of("a/b/local.md");
  const std::string plain_before = bytes_of("a/b/plain.md");
  const std::string bad_before = bytes_of("a/b/bad.md");
  const std::string other_before = bytes_of("a/b/other.txt");

  const auto t0 = watcher::monotonic_now();
  Answer a = move("a/b", "");
  ASSERT_TRUE(a.ok) << a.value.dump();
  // Only the rewritten memos have a new version.
  EXPECT_EQ(a.value, moved("b", 2, Json::array(), versions_on_disk({"b/m.md", "b/sub/n.md"})));
  EXPECT_FALSE(stdfs::exists(root / "a/b"));

  // Rewritten: links one level shorter, stamp kept, last write kept.
  EXPECT_EQ(bytes_of("b/m.md"),
            memo_bytes({"# 제목", "![그림](../.assets/x.png)", "본문"}, "2023-04-05 06:07"));
  EXPECT_EQ(modified("b/m.md"), kOldWriteTime);
  // A memo without a stamp gets one from its file's creation time (or the
  // command's time where the file system keeps none).
  const std::string n = bytes_of("b/sub/n.md");
  EXPECT_EQ(n.substr(0, n.find("<!--")), "![](../../.assets/y.png)\r\n");
  if (n_times->created) {
    auto stamp = memo::make_local_stamp(*n_times->created);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(n.substr(n.find("<!--")), "<!-- vellox created: " + stamp->text() + " -->\r\n");
  } else {
    EXPECT_NE(n.find("<!-- vellox created: "), std::string::npos);
  }
  EXPECT_EQ(modified("b/sub/n.md"), kOldWriteTime);

  // Untouched: links that still reach their files, memos without links,
  // memos no decoder reads, files that are not memos.
  EXPECT_EQ(bytes_of("b/local.md"), local_before);
  EXPECT_EQ(bytes_of("b/plain.md"), plain_before);
  EXPECT_EQ(modified("b/plain.md"), kOldWriteTime);
  EXPECT_EQ(bytes_of("b/bad.md"), bad_before);
  EXPECT_EQ(bytes_of("b/other.txt"), other_before);

  // The old and the new place are announced as the command's own writes,
  // and nothing outside them.
  std::set<std::string> keys;
  for (const auto& e : watcher::self_write_registry().entries())
    if (e.start >= t0) keys.insert(e.key);
  EXPECT_TRUE(keys.contains("a/b"));
  EXPECT_TRUE(keys.contains("b"));
  for (const auto& key : keys) EXPECT_TRUE(key == "a/b" || key == "b" || key.starts_with("b/")) << key;

  // And back down again: the links return to their old form.
  mkdirs({"c"});
  Answer back = move("b", "c");
  ASSERT_TRUE(back.ok) << back.value.dump();
  EXPECT_EQ(back.value, moved("c/b", 2, Json::array(), versions_on_disk({"c/b/m.md", "c/b/sub/n.md"})));
  EXPECT_EQ(bytes_of("c/b/m.md"),
            memo_bytes({"# 제목", "![그림](../../.assets/x.png)", "본문"}, "2023-04-05 06:07"));
}

TEST_F(FolderMoveTest, ASidewaysMoveKeepsTheLinksOfTheSameDepth) {
  put("a/b/m.md", memo_bytes({"![](../../.assets/x.png)"}, "2024-01-02"));
  mkdirs({"c"});
  const std::string before = bytes_of("a/b/m.md");
  Answer a = move("a/b", "c");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, moved("c/b", 0));
  EXPECT_EQ(bytes_of("c/b/m.md"), before);
}

TEST_F(FolderMoveTest, AMemoThatCannotBeRewrittenIsReportedAndTheRestGoesOn) {
  put("a/b/m.md", memo_bytes({"![](../../.assets/x.png)"}, "2024-01-02"));
  put("a/b/n.md", memo_bytes({"![](../../.assets/y.png)"}, "2024-01-02"));
  // Write 1 is the folder's rename, write 2 the first memo's temporary file.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 2, EIO});
  Answer a = move("a/b", "");
  platform::clear_fault_plan();
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, moved("b", 1, Json{"b/m.md"}, versions_on_disk({"b/n.md"})));
  // The failed memo is whole, with its old text; the folder stays moved.
  EXPECT_EQ(bytes_of("b/m.md"), memo_bytes({"![](../../.assets/x.png)"}, "2024-01-02"));
  EXPECT_EQ(bytes_of("b/n.md"), memo_bytes({"![](../.assets/y.png)"}, "2024-01-02"));
  EXPECT_FALSE(stdfs::exists(root / "b/m.md.tmp"));
}

TEST_F(FolderMoveTest, TheMoveItselfNeverReplacesOrMergesIntoAnExistingEntry) {
  put("a/b/m.md", "![](../../.assets/x.png)\r\n");
  const auto before = snapshot();
  // The destination name is taken between the check and the rename.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, EEXIST});
  Answer dup = move("a/b", "");
  EXPECT_EQ(dup.value, app_error("DUPLICATE_NAME", "같은 이름의 폴더가 있습니다. 다른 이름을 입력하세요.",
                                 "같은 이름의 폴더가 있습니다: b"));
  // A folder that gained entries meanwhile refuses a plain rename onto it.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, ENOTEMPTY});
  Answer full = move("a/b", "");
  EXPECT_EQ(full.value, dup.value);
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, EXDEV});
  Answer cross = move("a/b", "");
  EXPECT_EQ(cross.value,
            app_error("IO", "파일 작업 중 오류가 발생했습니다", "Invalid cross-device link (os error 18)"));
  platform::clear_fault_plan();
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace vellox
