// The folder commands create_folder, rename_folder and find_deep_folders,
// called through the dispatcher as the page calls them, on a real storage in
// a temporary folder.
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "storage/config.h"
#include "storage/marker.h"
#include "support/process.h"
#include "support/storage_fixture.h"
#include "watcher/self_writes.h"

namespace vellox {
namespace {

namespace stdfs = std::filesystem;

using Answer = testing::CommandReply;
using testing::app_error;

constexpr const char* kStorageId = "4f1c2a9e0b7d4c3e8a6f5b2d1e0c9a87";
constexpr const char* kInvalid = "알 수 없는 오류가 발생했습니다";
constexpr const char* kDuplicate = "같은 이름의 폴더가 있습니다. 다른 이름을 입력하세요.";
constexpr const char* kTooDeep = "폴더는 3단계까지 만들 수 있습니다";
constexpr const char* kNotFound = "파일을 찾을 수 없습니다";

class FolderCommandTest : public testing::StorageTest {
 protected:
  FolderCommandTest()
      : testing::StorageTest(testing::StorageOptions().answering_at_once().recorded("메모 저장소", kStorageId)) {}

  void disconnect() {
    auto app_data = storage::app_data_dir();
    ASSERT_TRUE(app_data.ok());
    ASSERT_TRUE(storage::update_config(*app_data, storage::AppConfig{}).ok());
  }

  // Every entry below the root except the marker, as relative paths.
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root))
      out.insert(e.path().lexically_relative(root).generic_string());
    out.erase(std::string(storage::kStorageMarkerName));
    return out;
  }
};

// Keys announced to the own-write registry by guards that began at or after t.
std::vector<std::string> announced_since(watcher::MonotonicInstant t) {
  std::vector<std::string> keys;
  for (const auto& e : watcher::self_write_registry().entries())
    if (e.start >= t) keys.push_back(e.key);
  return keys;
}

// ---------------------------------------------------------------------------
// create_folder

TEST_F(FolderCommandTest, CreateFolderFollowsTheFolderRules) {
  mkdirs({"a/b/c", "a/.x", "NOTES", "Émile", "a/b/Läden", ".trash", "a\\b"});
  testing::write_bytes(root / "memo.md", "x\r\n");
  // Links inside the storage are judged by where they lead.
  stdfs::create_directory_symlink("a/b/c", root / "shortcut");
  stdfs::create_directory_symlink(".trash", root / "bin");
  stdfs::create_directory_symlink("a", root / "alias");

  struct Case {
    const char* parent;
    const char* name;
    Json expected;          // the answer
    bool ok;
    const char* created;    // folder that must exist afterwards, or null
  };
  const Case cases[] = {
      // Level 1 to 3; the parent may come with outer slashes, and the answer
      // names the folder actually made.
      {"", "새 폴더", "새 폴더", true, "새 폴더"},
      {"a", "b2", "a/b2", true, "a/b2"},
      {"a/b", "c2", "a/b/c2", true, "a/b/c2"},
      {"/a/b/", "c3", "a/b/c3", true, "a/b/c3"},
      // A backslash is part of a folder's name, never a separator.
      {"a\\b", "c4", "a\\b/c4", true, "a\\b/c4"},
      {"a\\b\\c", "d", app_error("NOT_FOUND", kNotFound, "폴더가 없습니다: a\\b\\c"), false, nullptr},
      {"a/b\\c/", "d", app_error("NOT_FOUND", kNotFound, "폴더가 없습니다: a/b\\c"), false, nullptr},
      // A fourth level.
      {"a/b/c", "d", app_error("TOO_DEEP", kTooDeep, kTooDeep), false, nullptr},
      {"shortcut", "d", app_error("TOO_DEEP", kTooDeep, kTooDeep), false, nullptr},
      {"alias/b", "c5", "a/b/c5", true, "a/b/c5"},
      // Places the tree never shows.
      {"bin", "x", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: bin"), false, nullptr},
      {".trash", "x", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: .trash"), false, nullptr},
      {"a/.x", "y", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: a/.x"), false, nullptr},
      {"a\\.x", "y", app_error("NOT_FOUND", kNotFound, "폴더가 없습니다: a\\.x"), false, nullptr},  // not hidden
      {"a/../..", "y", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: a/../.."), false, nullptr},
      {"없음", "x", app_error("NOT_FOUND", kNotFound, "폴더가 없습니다: 없음"), false, nullptr},
      {"memo.md", "x", app_error("NOT_FOUND", kNotFound, "폴더가 없습니다: memo.md"), false, nullptr},
      // Names collide in any letter case, with folders and files alike.
      {"", "Notes", app_error("DUPLICATE_NAME", kDuplicate, "같은 이름의 폴더가 있습니다: Notes"), false, nullptr},
      {"", "MEMO.MD", app_error("DUPLICATE_NAME", kDuplicate, "같은 이름의 폴더가 있습니다: MEMO.MD"), false,
       nullptr},
      {"", "éMILE", app_error("DUPLICATE_NAME", kDuplicate, "같은 이름의 폴더가 있습니다: éMILE"), false, nullptr},
      {"a/b", "LÄDEN", app_error("DUPLICATE_NAME", kDuplicate, "같은 이름의 폴더가 있습니다: LÄDEN"), false,
       nullptr},
      // The name is cleaned: no leading dot, no separator, no blank name.
      {"", ".숨김", "숨김", true, "숨김"},
      {"", "  a/b  ", "a／b", true, "a／b"},
      {"", " . . ", app_error("INVALID_INPUT", kInvalid, "폴더 이름이 비어 있습니다"), false, nullptr},
      {"", "con", "con_", true, "con_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " + " + c.name);
    const auto before = listing();
    Answer a = call("create_folder", Json{{"parent", c.parent}, {"name", c.name}});
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.value, c.expected);
    if (c.created) {
      EXPECT_TRUE(stdfs::is_directory(root / c.created));
    } else {
      EXPECT_EQ(listing(), before) << "a refused call changes nothing";
    }
  }
}

TEST_F(FolderCommandTest, CreateFolderNeverTakesOverAFolderThatAppearedAfterTheCheck) {
  // The check found the name free; the creation then meets an entry that
  // another program made meanwhile (simulated by the failing mkdir).
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, EEXIST});
  Answer dup = call("create_folder", Json{{"parent", ""}, {"name", "새 폴더"}});
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.value, app_error("DUPLICATE_NAME", kDuplicate, "같은 이름의 폴더가 있습니다: 새 폴더"));

  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, ENOSPC});
  Answer full = call("create_folder", Json{{"parent", ""}, {"name", "새 폴더"}});
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.value, app_error("DISK_FULL", "공간 부족", "No space left on device (os error 28)"));
  platform::clear_fault_plan();
  EXPECT_FALSE(stdfs::exists(root / "새 폴더"));
}

TEST_F(FolderCommandTest, CreateFolderAnnouncesTheNewFolderAsItsOwnWrite) {
  mkdirs({"a"});
  const auto t0 = watcher::monotonic_now();
  Answer a = call("create_folder", Json{{"parent", "a/"}, {"name", "New"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, "a/New");
  EXPECT_EQ(announced_since(t0), std::vector<std::string>{"a/New"});
  EXPECT_TRUE(watcher::is_self_write("a/New", watcher::monotonic_now()));
}

// ---------------------------------------------------------------------------
// rename_folder

TEST_F(FolderCommandTest, RenameFolderFollowsTheFolderRules) {
  struct Case {
    const char* path;
    const char* new_name;
    Json expected;
    bool ok;
    const char* gone;     // must no longer exist, or null
    const char* present;  // must exist afterwards, or null
  };
  const Case cases[] = {
      // A change of letter case alone is carried out.
      {"a/Old", "old", "a/old", true, "a/Old", "a/old"},
      // The same name changes nothing and answers the path.
      {"a/Old", "Old", "a/Old", true, nullptr, "a/Old/memo.md"},
      // A backslash is part of the name: "a\Old" is no folder here.
      {"a\\Old", "New", app_error("NOT_FOUND", kNotFound, "폴더가 없습니다: a\\Old"), false, nullptr, "a/Old/memo.md"},
      {"/a/Old/", "  새   이름. ", "a/새 이름", true, "a/Old", "a/새 이름/memo.md"},
      // No depth rule: a folder keeps its level.
      {"a/b/c", "c2", "a/b/c2", true, "a/b/c", "a/b/c2"},
      // Duplicates in any letter case; also a sibling that differs from the
      // folder itself only in case.
      {"a/Old", "SIBLING", app_error("DUPLICATE_NAME", kDuplicate, "같은 이름의 폴더가 있습니다: SIBLING"), false,
       nullptr, "a/Old"},
      {"a/Old", "file.TXT", app_error("DUPLICATE_NAME", kDuplicate, "같은 이름의 폴더가 있습니다: file.TXT"), false,
       nullptr, "a/Old"},
      {"a/Twin", "tWIN", app_error("DUPLICATE_NAME", kDuplicate, "같은 이름의 폴더가 있습니다: tWIN"), false,
       nullptr, "a/Twin"},
      {"a/Twin", "TWIN", app_error("DUPLICATE_NAME", kDuplicate, "같은 이름의 폴더가 있습니다: TWIN"), false,
       nullptr, "a/Twin"},
      {"a/.hidden", "x", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: a/.hidden"), false,
       nullptr, "a/.hidden"},
      {".trash", "x", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: .trash"), false, nullptr,
       nullptr},
      {"", "x", app_error("INVALID_INPUT", kInvalid, "경로 형식이 잘못되었습니다: "), false, nullptr, nullptr},
      {"a/Old", "...", app_error("INVALID_INPUT", kInvalid, "폴더 이름이 비어 있습니다"), false, nullptr, "a/Old"},
      {"a/없음", "x", app_error("NOT_FOUND", kNotFound, "폴더가 없습니다: a/없음"), false, nullptr, nullptr},
      {"a/file.txt", "x", app_error("NOT_FOUND", kNotFound, "폴더가 없습니다: a/file.txt"), false, nullptr,
       "a/file.txt"},
      // A link to a folder is not a folder of the tree: renaming it must not
      // rename its target.
      {"a/link", "x", app_error("NOT_FOUND", kNotFound, "폴더가 없습니다: a/link"), false, nullptr, "a/sibling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " -> " + c.new_name);
    stdfs::remove_all(root / "a");
    mkdirs({"a/Old", "a/sibling", "a/Twin", "a/TWIN", "a/.hidden", "a/b/c", ".trash"});
    testing::write_bytes(root / "a/Old/memo.md", "memo\r\n");
    testing::write_bytes(root / "a/file.txt", "");
    stdfs::create_directory_symlink("sibling", root / "a/link");
    const auto before = listing();

    Answer a = call("rename_folder", Json{{"path", c.path}, {"newName", c.new_name}});
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.value, c.expected);
    if (c.gone) {
      EXPECT_FALSE(stdfs::exists(root / c.gone));
    }
    if (c.present) {
      EXPECT_TRUE(stdfs::exists(root / c.present));
    }
    if (!c.ok) {
      EXPECT_EQ(listing(), before) << "a refused call changes nothing";
    }
  }
}

TEST_F(FolderCommandTest, RenameFolderNeverReplacesAnEntryThatAppearedAfterTheCheck) {
  mkdirs({"a/Old"});
  // The rename is the first write of the command.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, EEXIST});
  Answer a = call("rename_folder", Json{{"path", "a/Old"}, {"newName", "New"}});
  platform::clear_fault_plan();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, app_error("DUPLICATE_NAME", kDuplicate, "같은 이름의 폴더가 있습니다: New"));
  EXPECT_TRUE(stdfs::is_directory(root / "a/Old"));

  // Other failures of the rename keep their own code and the system's text.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, EACCES});
  Answer denied = call("rename_folder", Json{{"path", "a/Old"}, {"newName", "Other"}});
  platform::clear_fault_plan();
  EXPECT_EQ(denied.value, app_error("NO_PERMISSION", "이 폴더에는 저장할 수 없습니다. 다른 폴더를 선택하세요.",
                                    "Permission denied (os error 13)"));
  EXPECT_TRUE(stdfs::is_directory(root / "a/Old"));
}

TEST_F(FolderCommandTest, RenameFolderAnnouncesTheOldAndTheNewPath) {
  mkdirs({"a/Old"});
  const auto t0 = watcher::monotonic_now();
  Answer a = call("rename_folder", Json{{"path", "a/Old"}, {"newName", "New"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(announced_since(t0), (std::vector<std::string>{"a/Old", "a/New"}));
}

// ---------------------------------------------------------------------------
// find_deep_folders

TEST_F(FolderCommandTest, FindDeepFoldersListsEveryFolderBelowTheThirdLevel) {
  EXPECT_EQ(call("find_deep_folders").value, Json::array());

  mkdirs({"a/b/c/d/e", "a/b/c/D2", "z/y/x", "a/b/c/.hidden/deeper"});
  Answer a = call("find_deep_folders");
  ASSERT_TRUE(a.ok) << a.value.dump();
  // A folder before its sub-folders, in tree order; dot folders never show.
  EXPECT_EQ(a.value, (Json{"a/b/c/d", "a/b/c/d/e", "a/b/c/D2"}));
}

// ---------------------------------------------------------------------------
// Without a connected storage

TEST_F(FolderCommandTest, EveryFolderCommandNeedsAConnectedStorage) {
  disconnect();
  const Json missing = app_error("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다", "연결된 저장소가 없습니다");
  const std::pair<const char*, Json> calls[] = {
      {"create_folder", Json{{"parent", ""}, {"name", "x"}}},
      {"rename_folder", Json{{"path", "a"}, {"newName", "b"}}},
      {"move_folder", Json{{"path", "a"}, {"target", ""}}},
      {"find_deep_folders", Json::object()},
  };
  for (const auto& [command, payload] : calls) {
    Answer a = call(command, payload);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.value, missing) << command;
  }
  EXPECT_FALSE(stdfs::exists(root / "x"));
}

TEST_F(FolderCommandTest, MalformedArgumentsAreArgumentErrors) {
  Answer a = call("create_folder", Json{{"parent", ""}});
  EXPECT_FALSE(a.ok);
  ASSERT_TRUE(a.value.is_string());
  EXPECT_NE(a.value.get<std::string>().find("`name`"), std::string::npos) << a.value;
  Answer b = call("rename_folder", Json{{"path", 3}, {"newName", "x"}});
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(b.value.is_string());
}

// ---------------------------------------------------------------------------
// The headless command runner reaches the same commands.

TEST_F(FolderCommandTest, TheCommandRunnerReachesTheFolderCommands) {
  mkdirs({"a/b/c/d"});
  const std::string script =
      "create_folder {\"parent\":\"a\",\"name\":\"새 폴더\"}\n"
      "find_deep_folders\n"
      "create_folder {\"parent\":\"a/b/c\",\"name\":\"x\"}\n";
  const testing::ProcessResult run = testing::run_process(VELLOX_INVOKE_PATH, {"--script"}, script);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            "ok \"a/새 폴더\"\n"
            "ok [\"a/b/c/d\"]\n"
            "err {\"code\":\"TOO_DEEP\",\"detail\":\"폴더는 3단계까지 만들 수 있습니다\","
            "\"message\":\"폴더는 3단계까지 만들 수 있습니다\"}\n");
  EXPECT_TRUE(stdfs::is_directory(root / "a/새 폴더"));
}

}  // namespace
}  // namespace vellox
