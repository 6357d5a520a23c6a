#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "storage/state_file.h"
#include "support/privileges.h"
#include "support/temp_dir.h"

namespace vellox::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScopedUserDirs;
using testing::write_bytes;

const std::string kDefaultState =
    "{\n"
    "  \"expandedFolders\": [],\n"
    "  \"sort\": \"modified\",\n"
    "  \"lastMemo\": null,\n"
    "  \"lastImageCleanup\": null\n"
    "}";

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::clear_fault_plan(); }
  void TearDown() override { platform::clear_fault_plan(); }

  fs::path folder() const { return dirs_.config() / "Vellox"; }
  fs::path file() const { return folder() / "storages" / kId / "state.json"; }

  ScopedUserDirs dirs_;
};

TEST_F(StateFileTest, FirstLoadCreatesTheDefaultFile) {
  auto path = build_storage_state_path(folder(), kId);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, file());

  auto first = load_storage_state(folder(), kId);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, ConfigStatus::CreatedDefault);
  EXPECT_FALSE(first->write_error);
  EXPECT_EQ(first->state, StorageState{});
  EXPECT_EQ(read_bytes(file()), kDefaultState);

  platform::clear_fault_plan();
  auto second = load_storage_state(folder(), kId);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, ConfigStatus::Loaded);
  EXPECT_EQ(platform::mutating_call_count(), 0u);
}

struct StateCase {
  const char* name;
  std::string content;
  ConfigStatus status;
  StorageState expected;
};

StorageState with_sort(SortOrder order) {
  StorageState s;
  s.sort = order;
  return s;
}

TEST_F(StateFileTest, ReadsTheFileStrictlyExceptTheSortOrder) {
  const auto loaded = ConfigStatus::Loaded;
  const auto broken = ConfigStatus::RecoveredFromBroken;
  const std::string bom = "\xEF\xBB\xBF";
  StorageState full;
  full.expanded_folders = {"a", "a/b"};
  full.sort = SortOrder::Title;
  full.last_memo = "a/메모.md";
  full.last_image_cleanup = "2024-05-06";

  const std::vector<StateCase> cases = {
      {"empty object", "{}", loaded, {}},
      {"one byte-order mark", bom + "{\"sort\": \"title\"}", loaded, with_sort(SortOrder::Title)},
      {"two byte-order marks", bom + bom + "{}", broken, {}},
      {"sort Title", "{\"sort\": \"Title\"}", loaded, {}},
      {"sort 3", "{\"sort\": 3}", loaded, {}},
      {"sort null", "{\"sort\": null}", loaded, {}},
      {"sort true", "{\"sort\": true}", loaded, {}},
      {"sort list", "{\"sort\": [\"title\"]}", loaded, {}},
      {"sort object with value 1", "{\"sort\": {\"title\": 1}}", loaded, {}},
      {"sort object created", "{\"sort\": {\"created\": null}}", loaded, with_sort(SortOrder::Created)},
      {"sort object of two keys", "{\"sort\": {\"created\": null, \"title\": null}}", loaded, {}},
      {"sort object of another key", "{\"sort\": {\"size\": null}}", loaded, {}},
      {"sort created", "{\"sort\": \"created\"}", loaded, with_sort(SortOrder::Created)},
      {"unknown key", "{\"zoom\": 2, \"sort\": \"title\"}", loaded, with_sort(SortOrder::Title)},
      {"array form", "[[\"a\", \"a/b\"], \"title\", \"a/메모.md\", \"2024-05-06\"]", loaded, full},
      {"array form, short", "[[], \"created\"]", loaded, with_sort(SortOrder::Created)},
      {"array form, five values", "[[], \"title\", null, null, 1]", broken, {}},
      {"duplicate key", "{\"sort\": \"title\", \"sort\": \"title\"}", broken, {}},
      {"folders not a list", "{\"expandedFolders\": \"a\"}", broken, {}},
      {"folder not a string", "{\"expandedFolders\": [1]}", broken, {}},
      {"folders null", "{\"expandedFolders\": null}", broken, {}},
      {"last memo number", "{\"lastMemo\": 5}", broken, {}},
      {"clean-up date false", "{\"lastImageCleanup\": false}", broken, {}},
      {"string at the top", "\"state\"", broken, {}},
      {"text after the value", "{} //", broken, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file(), c.content);
    auto got = load_storage_state(folder(), kId);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->state, c.expected);
    EXPECT_FALSE(got->read_error);
    if (c.status == ConfigStatus::Loaded)
      EXPECT_EQ(read_bytes(file()), c.content) << "a loaded file is never rewritten";
    else
      EXPECT_EQ(read_bytes(file()), kDefaultState);
  }
}

TEST(StateNormalTest, PathsAndDates) {
  StorageState s;
  // "\" and ":" are characters of a folder's name here.
  s.expanded_folders = {"a\\b/", "a/b/", "A/B", "../x", "", "/abs", "c:d", "a//b", "노트", "노트/", ". /x", ".assets"};
  s.last_memo = "notes\\Plan.MD";
  s.last_image_cleanup = "2024-1-05";
  normalize_storage_state(s);
  EXPECT_EQ(s.expanded_folders, (std::vector<std::string>{"a\\b", "a/b", "c:d", "노트", ".assets"}));
  EXPECT_EQ(s.last_memo, "notes\\Plan.MD");
  EXPECT_EQ(s.last_image_cleanup, std::nullopt);

  struct Case {
    const char* memo;
    std::optional<std::string> kept;
  };
  const Case memos[] = {
      {"notes/plan.txt", std::nullopt}, {"C:/x.md", "C:/x.md"},      {"../x.md", std::nullopt},
      {"/x.md", std::nullopt},
      {"a/b.md/", "a/b.md"},           {"ÜBER.MD", "ÜBER.MD"},    {"notes/plan.md.bak", std::nullopt},
  };
  for (const auto& c : memos) {
    StorageState m;
    m.last_memo = c.memo;
    m.last_image_cleanup = "2024-02-31";
    normalize_storage_state(m);
    EXPECT_EQ(m.last_memo, c.kept) << c.memo;
    EXPECT_EQ(m.last_image_cleanup, "2024-02-31");
  }
}

TEST_F(StateFileTest, InvalidIdsFailEveryOperation) {
  const std::string ids[] = {std::string(65, 'a'), "", "a b", "a_b", "한글", "../x", "a/b", "a.b"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const std::string text = "저장소 고유번호 형식이 잘못되었습니다: " + id;
    auto check = [&](const IoError& e) {
      EXPECT_EQ(e.kind(), IoKind::InvalidInput);
      EXPECT_EQ(e.display(), text);
    };
    auto path = build_storage_state_path(folder(), id);
    ASSERT_FALSE(path.ok());
    check(path.error());
    auto loaded = load_storage_state(folder(), id);
    ASSERT_FALSE(loaded.ok());
    check(loaded.error());
    auto written = write_storage_state(folder(), id, StorageState{});
    ASSERT_FALSE(written.ok());
    check(written.error());
    auto last = set_last_memo(folder(), id, std::string("a.md"));
    ASSERT_FALSE(last.ok());
    check(last.error());
  }
  EXPECT_FALSE(fs::exists(folder() / "storages"));
  EXPECT_TRUE(build_storage_state_path(folder(), std::string(64, 'Z')).ok());
  EXPECT_TRUE(build_storage_state_path(folder(), "A-z-0").ok());
}

TEST_F(StateFileTest, WritesOnlyWhenTheBytesChange) {
  StorageState s;
  s.expanded_folders = {"b", "a\\c", "B"};
  s.sort = SortOrder::Title;
  s.last_image_cleanup = "2024-06-01";
  const StorageState before = s;
  auto written = write_storage_state(folder(), kId, s);
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_TRUE(*written);
  EXPECT_EQ(s, before);
  EXPECT_EQ(read_bytes(file()),
            "{\n"
            "  \"expandedFolders\": [\n"
            "    \"b\",\n"
            "    \"a\\\\c\"\n"
            "  ],\n"
            "  \"sort\": \"title\",\n"
            "  \"lastMemo\": null,\n"
            "  \"lastImageCleanup\": \"2024-06-01\"\n"
            "}");

  platform::clear_fault_plan();
  auto again = write_storage_state(folder(), kId, s);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(platform::mutating_call_count(), 0u);
}

TEST_F(StateFileTest, SetLastMemoAnswersWhatWasStored) {
  auto stored = set_last_memo(folder(), kId, std::string("노트/계획.MD/"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, "노트/계획.MD");
  EXPECT_EQ(load_storage_state(folder(), kId)->state.last_memo, "노트/계획.MD");
  stored = set_last_memo(folder(), kId, std::string("노트\\계획.md"));  // a memo at the top
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, "노트\\계획.md");

  auto refused = set_last_memo(folder(), kId, std::string("notes/plan.txt"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_EQ(load_storage_state(folder(), kId)->state.last_memo, std::nullopt);

  auto cleared = set_last_memo(folder(), kId, std::string("a.md"));
  ASSERT_TRUE(cleared.ok());
  cleared = set_last_memo(folder(), kId, std::nullopt);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(*cleared, std::nullopt);
}

TEST_F(StateFileTest, ConcurrentUpdatesKeepEveryChange) {
  constexpr int kPerThread = 20;
  auto worker = [&](std::string tag) {
    for (int i = 0; i < kPerThread; ++i) {
      auto r = update_storage_state(folder(), kId, [&](StorageState& s) {
        s.expanded_folders.push_back(tag + std::to_string(i));
        return true;
      });
      ASSERT_TRUE(r.ok()) << r.error().display();
    }
  };
  std::thread a(worker, "a");
  std::thread b(worker, "b");
  a.join();
  b.join();
  EXPECT_EQ(load_storage_state(folder(), kId)->state.expanded_folders.size(), 2u * kPerThread);
}

TEST(SortOrderTest, StrictVariantFromTheFrontEnd) {
  struct Case {
    const char* json;
    std::optional<SortOrder> order;
    const char* error;
  };
  const Case cases[] = {
      {R"("title")", SortOrder::Title, ""},
      {R"("modified")", SortOrder::Modified, ""},
      {R"({"created": null})", SortOrder::Created, ""},
      {R"("Title")", std::nullopt, "unknown variant `Title`, expected one of `title`, `created`, `modified`"},
      {R"({"size": null})", std::nullopt, "unknown variant `size`, expected one of `title`, `created`, `modified`"},
      {R"({"title": 1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"title": null, "created": null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto got = parse_sort_order_variant(Json::parse(c.json));
    if (c.order) {
      ASSERT_TRUE(got.ok()) << c.json;
      EXPECT_EQ(*got, *c.order) << c.json;
    } else {
      ASSERT_FALSE(got.ok()) << c.json;
      EXPECT_EQ(got.error(), c.error) << c.json;
    }
  }
}

TEST_F(StateFileTest, UnreadableFileIsNeverReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  StorageState mine;
  mine.expanded_folders = {"keep"};
  ASSERT_TRUE(write_storage_state(folder(), kId, mine).ok());
  const std::string original = read_bytes(file());

  for (fs::path p = file().parent_path(); p != dirs_.home().parent_path(); p = p.parent_path())
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(chmod(file().parent_path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(file().c_str(), 0600), 0);

  std::string seen = vellox::testing::run_as_nobody([&] {
    std::string out;
    auto got = load_storage_state(folder(), kId);
    if (!got.ok()) return std::string("load failed");
    out += got->status == ConfigStatus::RecoveredFromBroken ? "status=recovered" : "status=?";
    out += got->read_error && got->read_error->kind() == IoKind::PermissionDenied ? " read=denied" : " read=?";
    out += got->write_error ? " write=tried" : " write=none";
    out += got->state == StorageState{} ? " state=default" : " state=?";
    auto written = write_storage_state(folder(), kId, StorageState{});
    out += !written.ok() && written.error().kind() == IoKind::PermissionDenied ? " write_state=denied" : " write_state=?";
    auto last = set_last_memo(folder(), kId, std::string("a.md"));
    out += !last.ok() && last.error().kind() == IoKind::PermissionDenied ? " last=denied" : " last=?";
    out += platform::write_new_file(platform::outside, file().parent_path() / "probe", "x").ok() ? " folder=writable" : " folder=closed";
    return out;
  });
  EXPECT_EQ(seen, "status=recovered read=denied write=none state=default write_state=denied last=denied folder=writable");
  EXPECT_EQ(read_bytes(file()), original);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

}  // namespace
}  // namespace vellox::storage
