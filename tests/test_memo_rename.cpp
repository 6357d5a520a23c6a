// Renaming memos after their titles, retitling after the file name and
// moving memos between folders, through the commands on a real storage.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/memo.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "storage/marker.h"
#include "storage/state_file.h"
#include "support/fault_sweep.h"
#include "support/storage_fixture.h"
#include "watcher/self_writes.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

using Reply = testing::CommandReply;
using testing::guarded;

class MemoRename : public testing::StorageTest {
 protected:
  MemoRename() : testing::StorageTest(testing::StorageOptions().answering_at_once()) {}

  std::string storage_id() const {
    const auto storage = connected_storage();
    return storage::read_storage_marker(storage.folder, root)->storage_id;
  }
};

std::string memo(const std::vector<std::string>& lines, const std::string& stamp = "2024-03-04 05:06") {
  return testing::memo_bytes(lines, stamp);
}

// ---- rename_memo

TEST_F(MemoRename, ABadNameIsRefusedBeforeTheMemoIsTouched) {
  put("m.md", memo({"# 제목"}));
  const auto before = snapshot();
  struct Case {
    std::string name;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"   ", "메모 이름이 잘못되었습니다: \"   \""},
      {"", "메모 이름이 잘못되었습니다: \"\""},
      {"첫\n둘", "메모 이름이 잘못되었습니다: \"첫\\n둘\""},
      {"a\r\"b\"\\", "메모 이름이 잘못되었습니다: \"a\\r\\\"b\\\"\\\\\""},
  };
  for (const auto& c : cases) {
    Reply r = call("rename_memo", Json{{"path", "m.md"}, {"newName", c.name}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "INVALID_INPUT");
    EXPECT_EQ(r.value["detail"], c.detail);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(MemoRename, RenameRetitlesRenamesAndSaves) {
  put("a/옛 제목.md", memo({"", "  ## 옛 제목", "본문"}));
  Reply r = call("rename_memo", Json{{"path", "a/옛 제목.md"}, {"newName", "  새 제목 "}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(),
            R"({"path":"a/새 제목.md","lines":["","  ## 새 제목","본문"],"written":true,"convertedToUtf8":false,)"
            R"("imageLinkFixes":[],"version":")" + memo_cmd::memo_version(bytes_of("a/새 제목.md")) + R"("})");
  EXPECT_FALSE(exists("a/옛 제목.md"));
  EXPECT_EQ(bytes_of("a/새 제목.md"), memo({"", "  ## 새 제목", "본문"}));
  EXPECT_TRUE(guarded("a/옛 제목.md"));
  EXPECT_TRUE(guarded("a/새 제목.md"));

  // The title it already has: same path, nothing written.
  r = call("rename_memo", Json{{"path", "a/새 제목.md"}, {"newName", "새 제목"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["path"], "a/새 제목.md");
  EXPECT_EQ(r.value["written"], false);
}

// Whatever step fails, an error means the memo is as it was: the rename is
// taken back when the retitled text cannot be saved.
TEST_F(MemoRename, AFailedRenameLeavesTheMemoAsItWas) {
  put("옛.md", memo({"# 옛", "본문"}));
  const auto before = snapshot();
  testing::sweep_calls(
      "rename_memo", testing::failing(ENOSPC), [&] { testing::restore_tree(root, before); },
      [&] { return call("rename_memo", Json{{"path", "옛.md"}, {"newName", "새"}}); },
      [&](std::uint64_t k, const Reply& r) {
        // Only a failed clean-up after the rename may still succeed; what it
        // left goes at the next opening.
        if (k == 0 || r.ok) {
          ASSERT_TRUE(r.ok) << r.value;
          EXPECT_EQ(r.value["path"], "새.md");
          EXPECT_EQ(bytes_of("새.md"), memo({"# 새", "본문"}));
          EXPECT_FALSE(exists("옛.md"));
          return;
        }
        EXPECT_EQ(r.value["code"], "DISK_FULL");
        EXPECT_EQ(snapshot(), before);
      });
}

// ---- renaming after the title

TEST_F(MemoRename, RenameByTitleAnswersThePathOfTheRenamedFile) {
  put("a/엉뚱.md", memo({"# 제목"}));
  put("a/제목.md", memo({"# 다른 메모"}));
  Reply r = call("rename_memo_by_title", Json{{"path", "a/엉뚱.md"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, "a/제목 (2).md");
  EXPECT_EQ(bytes_of("a/제목 (2).md"), memo({"# 제목"}));
  EXPECT_EQ(bytes_of("a/제목.md"), memo({"# 다른 메모"}));

  r = call("rename_memo_by_title", Json{{"path", "a/제목 (2).md"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "a/제목 (2).md");
}

TEST_F(MemoRename, OutsideEditsLeaveConflictCopiesAndUntitledMemosAlone) {
  const std::string unreadable("\x81\x00\x82", 3);
  put("x (충돌 사본).md", unreadable);
  put("x (충돌 사본) (2).md", unreadable);
  put("그림만.md", memo({"", "![](.assets/a.png)"}));
  put("틀린 이름.md", memo({"맞는 이름"}));
  struct Case {
    std::string path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"x (충돌 사본).md", "x (충돌 사본).md"},  // not even read
      {"x (충돌 사본) (2).md", "x (충돌 사본) (2).md"},
      {"그림만.md", "그림만.md"},
      {"틀린 이름.md", "맞는 이름.md"},
  };
  for (const auto& c : cases) {
    Reply r = call("rename_memo_for_outside_edit", Json{{"path", c.path}});
    ASSERT_TRUE(r.ok) << c.path << r.value.dump();
    EXPECT_EQ(r.value, c.answer);
    EXPECT_TRUE(exists(c.answer));
  }
  Reply bad = call("rename_memo_for_outside_edit", Json{{"path", "없음.md"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.value["code"], "NOT_FOUND");
}

TEST_F(MemoRename, AlignRenamesEveryMemoAndFollowsTheLastMemo) {
  const auto storage = connected_storage();
  put("맞음.md", memo({"맞음"}));
  put("a/옛.md", memo({"# 새"}));
  put("a/b/c/깊은 곳.md", memo({"깊이"}));
  put("a/읽을 수 없음.md", std::string("\x81\x00\x82", 3));
  put(".trash/숨김.md", memo({"휴지통"}));
  put("a/옛 (충돌 사본).md", memo({"# 새"}));
  ASSERT_TRUE(storage::set_last_memo(app_data(), storage_id(), std::string("a/옛.md")).ok());

  Reply r = call("align_memo_names");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"([{"from":"a/옛.md","to":"a/새.md"},{"from":"a/b/c/깊은 곳.md","to":"a/b/c/깊이.md"}])");
  EXPECT_TRUE(exists("a/읽을 수 없음.md"));
  EXPECT_TRUE(exists(".trash/숨김.md"));
  EXPECT_TRUE(exists("a/옛 (충돌 사본).md"));
  // Only the memos it renamed are the app's own, under both names: another
  // program's change elsewhere at that moment still reaches the pages.
  for (const char* key : {"a/옛.md", "a/새.md", "a/b/c/깊은 곳.md", "a/b/c/깊이.md"}) EXPECT_TRUE(guarded(key)) << key;
  EXPECT_FALSE(guarded(""));
  // The renames' notifications stay the app's own when they reach the
  // watcher long after the window (a busy machine), as long as the names
  // still hold what the renames left; another program's edit does not.
  const auto late = watcher::monotonic_now() + std::chrono::seconds(30);
  auto file_at = [&](const char* rel) {
    return [this, &storage, rel]() -> std::optional<platform::FileIdentity> {
      auto id = platform::file_identity(storage.folder, root / rel);
      return id ? std::optional(*id) : std::nullopt;
    };
  };
  for (const char* key : {"a/옛.md", "a/새.md", "a/b/c/깊은 곳.md", "a/b/c/깊이.md"})
    EXPECT_TRUE(watcher::is_self_write(key, late, file_at(key))) << key;
  put("a/새.md", memo({"# 새", "밖에서 고침"}));
  EXPECT_FALSE(watcher::is_self_write("a/새.md", late, file_at("a/새.md")));
  auto state = storage::load_storage_state(app_data(), storage_id());
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->state.last_memo, std::optional<std::string>("a/새.md"));

  // Everything fits now: nothing to do, nothing written.
  const auto before = snapshot();
  r = call("align_memo_names");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json::array());
  EXPECT_EQ(snapshot(), before);
}

// Memos brought from other programs, whose names already equal their titles
// (a ":" or "\" in them, which Linux names hold, and the other characters
// and forms the app would not make itself): they keep their names at every
// start, after an outside edit, and when renamed after their titles. A name
// the app makes from a title still takes its stand-ins, and a memo whose
// name equals neither is renamed as before.
TEST_F(MemoRename, NamesThatAlreadyEqualTheirTitlesAreKept) {
  const std::string long_title = [] {
    std::string t;
    for (int i = 0; i < 30; ++i) t += "가:";
    return t;  // 60 characters: longer than a name the app makes
  }();
  struct Kept {
    std::string path;
    std::string title_line;
  };
  const std::vector<Kept> kept = {
      {"회의: 4월.md", "회의: 4월"},
      {"a\\b.md", "a\\b"},
      {"f/회의: 4월.md", "## 회의: 4월"},
      {"회의: 4월 (2).md", "# 회의: 4월"},
      {"q?*\"|<>.md", "q?*\"|<>"},
      {"끝..md", "끝."},
      {"CON.md", "CON"},
      {"두  칸.md", "두  칸"},
      {long_title + ".md", long_title},
      // The name the app itself makes from such a title.
      {"a＼b：c.md", "a\\b:c"},
  };
  for (const auto& k : kept) put(k.path, memo({k.title_line, "본문"}));
  put("옛: 이름.md", memo({"새: 이름", "본문"}));
  put("f/a\\b.md", memo({"a\\c", "본문"}));
  const auto unchanged = snapshot();

  Reply r = call("align_memo_names");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(),
            R"([{"from":"옛: 이름.md","to":"새： 이름.md"},{"from":"f/a\\b.md","to":"f/a＼c.md"}])");
  const auto aligned = snapshot();
  auto expected = unchanged;
  expected["새： 이름.md"] = expected.extract("옛: 이름.md").mapped();
  expected["f/a＼c.md"] = expected.extract("f/a\\b.md").mapped();
  EXPECT_EQ(aligned, expected);

  for (const auto& k : kept) {
    SCOPED_TRACE(k.path);
    for (const char* command : {"rename_memo_for_outside_edit", "rename_memo_by_title"}) {
      r = call(command, Json{{"path", k.path}});
      ASSERT_TRUE(r.ok) << command << " " << r.value.dump();
      EXPECT_EQ(r.value, k.path) << command;
    }
    r = call("sync_title_to_file_name", Json{{"path", k.path}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["changed"], false);
  }
  EXPECT_EQ(snapshot(), aligned);

  // A new title gets the name the app makes of it.
  r = call("rename_memo", Json{{"path", "회의: 4월.md"}, {"newName", "회의: 5월"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["path"], "회의： 5월.md");
  r = call("create_memo", Json{{"folder", ""}, {"lines", Json::array({"# 회의: 6월"})}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, "회의： 6월.md");
}

// ---- retitling after the file name

TEST_F(MemoRename, SyncTitleWritesTheFileStemIntoTheTitleLine) {
  put("제목 (2).md", memo({"# 제목", "본문"}));
  put("다른 이름.md", memo({"# 제목", "본문"}));
  put("x (충돌 사본).md", memo({"# 제목"}));

  for (const char* unchanged : {"제목 (2).md", "x (충돌 사본).md"}) {
    const std::string before = bytes_of(unchanged);
    Reply r = call("sync_title_to_file_name", Json{{"path", unchanged}});
    ASSERT_TRUE(r.ok) << unchanged;
    EXPECT_EQ(r.value["changed"], false) << unchanged;
    EXPECT_EQ(bytes_of(unchanged), before);
  }

  Reply r = call("sync_title_to_file_name", Json{{"path", "다른 이름.md"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"({"changed":true,"lines":["# 다른 이름","본문"],"convertedToUtf8":false})");
  EXPECT_EQ(bytes_of("다른 이름.md"), memo({"# 다른 이름", "본문"}));
}

// ---- moving

TEST_F(MemoRename, MoveWithoutLinksRenamesInOneStepAndKeepsTheTime) {
  const auto storage = connected_storage();
  put("a/x.md", memo({"x"}));
  put("b/x.md", memo({"taken"}));
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "a/x.md", 1'100'000'000'000).ok());
  struct stat before {};
  ASSERT_EQ(::stat((root / "a/x.md").c_str(), &before), 0);

  Reply r = call("move_memo", Json{{"path", "a/x.md"}, {"folder", "/b/"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, "b/x (2).md");
  struct stat after {};
  ASSERT_EQ(::stat((root / "b/x (2).md").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(platform::stat_path(storage.folder, root / "b/x (2).md")->modified, 1'100'000'000'000);
  EXPECT_FALSE(exists("a/x.md"));
  EXPECT_EQ(bytes_of("b/x.md"), memo({"taken"}));
  EXPECT_TRUE(guarded("b/x (2).md"));

  // To the storage root, and into a folder whose name holds a backslash
  // (beside the folders it would name if "\" separated).
  r = call("move_memo", Json{{"path", "b/x (2).md"}, {"folder", ""}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "x (2).md");
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "a\\b");
  r = call("move_memo", Json{{"path", "x (2).md"}, {"folder", "a\\b"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "a\\b/x (2).md");
  EXPECT_TRUE(exists("a\\b/x (2).md"));
  EXPECT_TRUE(fs::is_empty(root / "a" / "b"));
}

TEST_F(MemoRename, MoveAcrossLevelsRebasesImageLinks) {
  put(".assets/p.png", "png");
  put("a/m.md", memo({"# 사진", "![](../.assets/p.png)", "![](https://x/p.png)"}, "2020-01-02"));
  fs::create_directories(root / "a" / "b");
  Reply r = call("move_memo", Json{{"path", "a/m.md"}, {"folder", "a/b"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, "a/b/m.md");
  EXPECT_FALSE(exists("a/m.md"));
  EXPECT_EQ(bytes_of("a/b/m.md"), memo({"# 사진", "![](../../.assets/p.png)", "![](https://x/p.png)"}, "2020-01-02"));

  r = call("move_memo", Json{{"path", "a/b/m.md"}, {"folder", ""}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "m.md");
  EXPECT_EQ(bytes_of("m.md"), memo({"# 사진", "![](.assets/p.png)", "![](https://x/p.png)"}, "2020-01-02"));
}

TEST_F(MemoRename, MoveRefusalsAndTheMemoThatIsAlreadyThere) {
  put("a/x.md", memo({"x"}));
  put(".trash/t.md", memo({"t"}));
  fs::create_directories(root / ".assets");
  fs::create_directories(root / "a" / ".x");
  const auto before = snapshot();
  struct Case {
    std::string path;
    std::string folder;
    bool ok;
    std::string answer;  // the path, or code + " " + detail
  };
  const std::vector<Case> cases = {
      {"a/x.md", "a", true, "a/x.md"},
      {"a/x.md", "/a/", true, "a/x.md"},
      {"a\\x.md", "a", false, "NOT_FOUND 메모가 없습니다: a\\x.md"},  // "\" is part of the name
      {"a/x.md", ".assets", false, "INVALID_INPUT 경로 형식이 잘못되었습니다: .assets"},
      {"a/x.md", ".trash", false, "INVALID_INPUT 경로 형식이 잘못되었습니다: .trash"},
      {"a/x.md", "a/.x", false, "INVALID_INPUT 경로 형식이 잘못되었습니다: a/.x"},
      {"a/x.md", "a\\.x", false, "NOT_FOUND 폴더가 없습니다: a\\.x"},
      {".trash/t.md", "a", false, "INVALID_INPUT 경로 형식이 잘못되었습니다: .trash/t.md"},
      {"a/x.txt", "a", false, "INVALID_INPUT 메모 파일이 아닙니다: a/x.txt"},
      {"a/none.md", "", false, "NOT_FOUND 메모가 없습니다: a/none.md"},
      {"a/x.md", "zz/", false, "NOT_FOUND 폴더가 없습니다: zz"},
      {"a/x.md", "../..", false, "INVALID_INPUT 경로 형식이 잘못되었습니다: ../.."},
  };
  for (const auto& c : cases) {
    Reply r = call("move_memo", Json{{"path", c.path}, {"folder", c.folder}});
    ASSERT_EQ(r.ok, c.ok) << c.path << " -> " << c.folder << " " << r.value.dump();
    if (c.ok) EXPECT_EQ(r.value, c.answer);
    else EXPECT_EQ(r.value["code"].get<std::string>() + " " + r.value["detail"].get<std::string>(), c.answer);
  }
  EXPECT_EQ(snapshot(), before);
}

// Linux names are case-sensitive: "A" is another folder than "a".
TEST_F(MemoRename, AFolderDifferingOnlyInCaseIsAnotherFolder) {
  put("a/x.md", memo({"x"}));
  fs::create_directories(root / "A");
  Reply r = call("move_memo", Json{{"path", "a/x.md"}, {"folder", "A"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "A/x.md");
  EXPECT_TRUE(exists("A/x.md"));
  EXPECT_FALSE(exists("a/x.md"));
}

TEST_F(MemoRename, AFailedRewriteKeepsTheOldMemoAndLeavesNoCopy) {
  put(".assets/p.png", "png");
  put("a/m.md", memo({"![](../.assets/p.png)"}));
  fs::create_directories(root / "a" / "b");
  const auto before = snapshot();
  testing::sweep_calls(
      "move_memo", testing::failing(EIO), [&] { testing::restore_tree(root, before); },
      [&] { return call("move_memo", Json{{"path", "a/m.md"}, {"folder", "a/b"}}); },
      [&](std::uint64_t k, const Reply& r) {
        // Only a failed clean-up after the move may still succeed.
        if (k == 0 || r.ok) {
          ASSERT_TRUE(r.ok) << r.value;
          EXPECT_EQ(bytes_of("a/b/m.md"), memo({"![](../../.assets/p.png)"}));
          EXPECT_FALSE(exists("a/m.md"));
          return;
        }
        EXPECT_EQ(r.value["code"], "IO");
        EXPECT_EQ(snapshot(), before);
      });
}

}  // namespace
}  // namespace vellox
