// The storage a command is handed (arg::storage()): with none connected the
// command answers the STORAGE_MISSING record, exactly as its own lookup did,
// never an "invalid args" text; a malformed argument is still answered
// first; a connected storage reaches the handler as it is connected.
#include <string>

#include <gtest/gtest.h>

#include "support/storage_fixture.h"

namespace vellox {
namespace {

using testing::app_error;

// One command with arguments it accepts, so that the storage is the only thing it lacks.
struct Case {
  const char* command;
  Json args;
};

// The arguments must be well formed, because a malformed one is answered before the storage is
// looked up and the case would then compare the wrong reply. The memos and folders named need not
// exist. A new command that takes a storage belongs in this list.
const Case kCases[] = {
    {"read_memo_content", Json{{"path", "m.md"}}},
    {"save_memo_content", Json{{"path", "m.md"}, {"lines", {"x"}}, {"version", nullptr}}},
    {"create_memo", Json{{"folder", ""}, {"lines", {"x"}}}},
    {"memo_info", Json{{"path", "m.md"}}},
    {"find_interrupted_saves", Json::object()},
    {"load_tree", Json::object()},
    {"save_expanded_folders", Json{{"folders", Json::array()}}},
    {"create_folder", Json{{"parent", ""}, {"name", "a"}}},
    {"find_deep_folders", Json::object()},
    {"list_trash", Json::object()},
    {"search_trash", Json{{"query", "x"}}},
    {"move_to_trash", Json{{"path", "m.md"}}},
    {"search_memos", Json{{"query", "x"}}},
    {"watch_storage", Json::object()},
    {"print_memo_body", Json{{"path", "m.md"}}},
    {"open_folder_in_explorer", Json{{"path", ""}}},
    {"empty_trash", Json::object()},
    {"daily_image_cleanup", Json::object()},
    {"open_image_in_photos", Json{{"name", "a.png"}}},
    {"backup_postpone", Json::object()},
    {"set_backup_location", Json{{"path", "/backups"}}},
    {"backup_inspect", Json{{"path", "/backups/a.zip"}}},
    {"check_move_target", Json{{"path", "/moved"}, {"inSubfolder", false}}},
    {"check_open_target", Json{{"path", "/other"}}},
    {"pin_sticky", Json{{"path", "m.md"}}},
    {"restore_stickies", Json::object()},
};

// Passing false starts the fixture without a connected storage; a test that needs one calls
// connect() itself.
class StorageArg : public testing::StorageTest {
 protected:
  StorageArg() : testing::StorageTest(false) {}
};

TEST_F(StorageArg, WithoutAStorageEveryCommandAnswersTheStorageMissingRecord) {
  const Json missing = app_error("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다", "연결된 저장소가 없습니다");
  for (const Case& c : kCases) {
    auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    // The whole record is compared, so a command that words the refusal differently fails here
    // even if its code is right.
    EXPECT_EQ(reply.value, missing) << c.command;
  }
}

TEST_F(StorageArg, AMalformedArgumentIsAnsweredBeforeTheMissingStorage) {
  // Both things are wrong at once, no path and no storage, so the reply shows which check comes
  // first.
  auto reply = call("read_memo_content", Json::object());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, Json("invalid args `path` for command `read_memo_content`: command read_memo_content "
                              "missing required key path"));
}

TEST_F(StorageArg, TheConnectedStorageReachesTheHandler) {
  // Connecting has to come before the commands, which would otherwise answer the missing-storage
  // record.
  connect();
  put("a/m.md", testing::memo_bytes({"# 제목", "본문"}));
  auto read = call("read_memo_content", Json{{"path", "a/m.md"}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value["lines"], (Json{"# 제목", "본문"}));
  auto created = call("create_folder", Json{{"parent", "a"}, {"name", "b"}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  // Looks for the folder itself, since an ok reply alone would not show that the handler worked in
  // the connected storage.
  EXPECT_TRUE(exists("a/b"));
}

}  // namespace
}  // namespace vellox
