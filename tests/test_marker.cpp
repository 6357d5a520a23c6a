/*
 * Tests a storage's marker, a small JSON file named .vellox-storage, from its text form up to its
 * handling on disk, and the search that tells whether a folder holds memos. The format tests work
 * on strings alone. The file tests each make their own temporary folder, open it as a root, run an
 * operation and then compare its answer with what a fresh read or the raw bytes show, so no test
 * depends on another. Together they separate three states of a marker: one that parses, one that
 * does not parse and may be replaced, and one that cannot be read and must stay.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/root_folder.h"
#include "storage/marker.h"
#include "support/temp_dir.h"
#include "support/token_check.h"

namespace vellox::storage {
namespace {

namespace fs = std::filesystem;
using testing::is_token;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The folder plays a storage: its marker is written and read beneath it,
// as an opening does.
std::shared_ptr<const platform::RootFolder> open_root(const fs::path& folder) {
  // The result is unwrapped without a check, so this helper is only for a folder that already
  // exists.
  return platform::RootFolder::open(folder).value();
}

// Pins the literal text: two-space indent, id before version, and no line break after the closing
// brace. Other tests compare files with serialize_storage_marker itself, so they would not notice
// a change of layout.
TEST(MarkerFormatTest, ExactBytes) {
  EXPECT_EQ(serialize_storage_marker({"abc-1", 1}),
            "{\n"
            "  \"storageId\": \"abc-1\",\n"
            "  \"formatVersion\": 1\n"
            "}");
}

// A table of inputs that either give a complete marker or nothing at all; a half-valid text never
// yields a marker with one usable field.
TEST(MarkerFormatTest, ParsesTheAcceptedFormsOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    // Empty means the bytes must be refused.
    std::optional<StorageMarker> marker;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // 64 characters is the longest id accepted; the "id of 65" row appends one more to this same
  // string.
  const std::string id64(64, 'a');
  const std::optional<StorageMarker> none;
  // Both arguments are pasted in as raw JSON, so the caller brings the quotes. That lets a row
  // pass 5 as the id or "1" in quotes as the version.
  auto obj = [](const std::string& id_json, const std::string& version) {
    return "{\"storageId\": " + id_json + ", \"formatVersion\": " + version + "}";
  };
  // The UTF-16 row gives its length because the literal holds zero bytes that would otherwise end
  // it early. The rows 1.0 and 1e0 equal 1 as numbers but are refused, since the version must be
  // written as a plain integer, and 4294967296 is 2^32, one more than 32 unsigned bits can hold.
  // Versions 2 and 3 do parse, so a parsed marker is not proof of version 1. In the array form
  // position decides: id first, then version.
  const std::vector<Case> cases = {
      {"written form", serialize_storage_marker({"abc-1", 1}), StorageMarker{"abc-1", 1}},
      {"byte-order mark", bom + obj("\"abc\"", "1"), StorageMarker{"abc", 1}},
      {"two byte-order marks", bom + bom + obj("\"abc\"", "1"), none},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6), none},
      {"keys in other order", "{\"formatVersion\": 3, \"storageId\": \"X-9\"}", StorageMarker{"X-9", 3}},
      {"extra key", "{\"note\": [1, {}], \"storageId\": \"abc\", \"formatVersion\": 1}", StorageMarker{"abc", 1}},
      {"repeated id", "{\"storageId\": \"abc\", \"storageId\": \"abc\", \"formatVersion\": 1}", none},
      {"repeated version", "{\"storageId\": \"abc\", \"formatVersion\": 1, \"formatVersion\": 1}", none},
      {"missing version", "{\"storageId\": \"abc\"}", none},
      {"missing id", "{\"formatVersion\": 1}", none},
      {"array", "[\"abc-1\", 1]", StorageMarker{"abc-1", 1}},
      {"array of one", "[\"abc-1\"]", none},
      {"array of three", "[\"abc-1\", 1, 1]", none},
      {"array reversed", "[1, \"abc-1\"]", none},
      {"version 2", obj("\"abc\"", "2"), StorageMarker{"abc", 2}},
      {"version 0", obj("\"abc\"", "0"), none},
      {"version -1", obj("\"abc\"", "-1"), none},
      {"version 1.0", obj("\"abc\"", "1.0"), none},
      {"version 1e0", obj("\"abc\"", "1e0"), none},
      {"version 4294967296", obj("\"abc\"", "4294967296"), none},
      {"version as string", obj("\"abc\"", "\"1\""), none},
      {"id as number", obj("5", "1"), none},
      {"id of 64", obj("\"" + id64 + "\"", "1"), StorageMarker{id64, 1}},
      {"id of 65", obj("\"" + id64 + "a\"", "1"), none},
      {"empty id", obj("\"\"", "1"), none},
      {"id with space", obj("\"ab c\"", "1"), none},
      {"id with underscore", obj("\"ab_c\"", "1"), none},
      {"Hangul id", obj("\"저장소\"", "1"), none},
      {"text after the value", obj("\"abc\"", "1") + "x", none},
      {"white space around", "\r\n\t " + obj("\"abc\"", "1") + "\n", StorageMarker{"abc", 1}},
      {"string", "\"abc\"", none},
      {"empty", "", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_storage_marker(c.bytes), c.marker) << c.name;
}

// Create fills a place with no marker or with one that does not parse, and refuses when a valid
// marker is there.
TEST(MarkerFileTest, CreateWritesANewMarkerOnly) {
  TempDir dir;
  const fs::path marker = dir.path() / ".vellox-storage";
  const auto root = open_root(dir.path());

  auto created = create_storage_marker(*root, dir.path(), "abc-1");
  ASSERT_TRUE(created.ok()) << created.error().display();
  EXPECT_EQ(*created, (StorageMarker{"abc-1", 1}));
  EXPECT_EQ(read_bytes(marker), serialize_storage_marker({"abc-1", 1}));
  EXPECT_EQ(read_storage_marker(*root, dir.path()), (StorageMarker{"abc-1", 1}));
  // A folder above a storage is looked at from outside it.
  EXPECT_EQ(read_storage_marker(platform::outside, dir.path()), (StorageMarker{"abc-1", 1}));
  // The temporary name must be gone once the marker is in place.
  EXPECT_FALSE(fs::exists(dir.path() / ".vellox-storage.tmp"));

  // The second call brings a different id, so the read after it shows which of the two ids is on
  // disk.
  auto again = create_storage_marker(*root, dir.path(), "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), IoKind::AlreadyExists);
  EXPECT_EQ(again.error().display(), "표식 파일이 이미 있습니다");
  EXPECT_EQ(read_storage_marker(*root, dir.path()), (StorageMarker{"abc-1", 1}));

  // Broken JSON, sound JSON with a space in its id, and an empty file all count as no marker. Each
  // round first overwrites the valid marker left by the round before; otherwise create would
  // answer AlreadyExists.
  for (const std::string broken : {"{not json", "{\"storageId\": \"a b\", \"formatVersion\": 1}", ""}) {
    write_bytes(marker, broken);
    auto replaced = create_storage_marker(*root, dir.path(), "new-id");
    ASSERT_TRUE(replaced.ok()) << broken;
    EXPECT_EQ(read_storage_marker(*root, dir.path()), (StorageMarker{"new-id", 1})) << broken;
  }
}

TEST(MarkerFileTest, CreateRefusesBadIdsAndMissingFolders) {
  TempDir dir;
  const auto root = open_root(dir.path());
  auto bad = create_storage_marker(*root, dir.path(), "a_b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(bad.error().display(), "저장소 고유번호 형식이 잘못되었습니다: a_b");

  // A plain file given as the folder gets the same answer as a folder that does not exist, from
  // both create and regenerate.
  write_bytes(dir.path() / "file", "x");
  for (const fs::path& folder : {dir.path() / "missing", dir.path() / "file"}) {
    auto missing = create_storage_marker(*root, folder, "abc");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
    EXPECT_EQ(missing.error().display(), "저장 폴더가 없습니다");
    auto regenerated = regenerate_storage_marker(*root, folder);
    ASSERT_FALSE(regenerated.ok());
    EXPECT_EQ(regenerated.error().display(), "저장 폴더가 없습니다");
  }
  // A refused call must not create the folder it was asked to write in.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// Not being able to read differs from reading something invalid: the first must stop create,
// because the unread marker might be a valid one.
TEST(MarkerFileTest, CreateNeverReplacesAMarkerItCannotRead) {
  TempDir dir;
  // A folder in the marker's place cannot be read as a file.
  fs::create_directory(dir.path() / ".vellox-storage");
  // The file inside shows that the folder was neither emptied nor swapped for a marker.
  write_bytes(dir.path() / ".vellox-storage" / "inside", "keep");
  auto created = create_storage_marker(*open_root(dir.path()), dir.path(), "abc");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind(), IoKind::IsADirectory);
  EXPECT_EQ(read_bytes(dir.path() / ".vellox-storage" / "inside"), "keep");
}

// The attempt runs in a forked child, because giving up root cannot be undone and would spoil the
// tests that follow in this process.
TEST(MarkerFileTest, CreateNeverReplacesAMarkerWithoutReadPermission) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  TempDir dir;
  const auto root = open_root(dir.path());
  ASSERT_TRUE(create_storage_marker(*root, dir.path(), "owned-by-root").ok());
  const std::string original = read_bytes(dir.path() / ".vellox-storage");
  // With 0777 on the folder any user may rename or delete the files in it, so the system would not
  // prevent a replacement. Only the marker's own 0600 blocks reading, and the refusal has to come
  // from create itself.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir.path() / ".vellox-storage").c_str(), 0600), 0);

  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  pid_t pid = fork();
  // The child reports through its exit code and leaves by _exit, which skips destructors; a normal
  // return would let its copy of TempDir act on the folder the parent still has to check.
  if (pid == 0) {
    // Groups are dropped before the user id, since a process that is no longer root may not change
    // them.
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
    if (read_storage_marker(*root, dir.path())) _exit(3);  // unreadable counts as no marker
    auto created = create_storage_marker(*root, dir.path(), "intruder");
    if (created.ok()) _exit(4);
    if (created.error().kind() != IoKind::PermissionDenied) _exit(5);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no privilege drop, 3: read a marker, 4: replaced it, 5: other error";
  EXPECT_EQ(read_bytes(dir.path() / ".vellox-storage"), original);
  EXPECT_FALSE(fs::exists(dir.path() / ".vellox-storage.tmp"));
}

TEST(MarkerFileTest, RegenerateIssuesAFreshIdOverAnyMarker) {
  TempDir dir;
  const auto root = open_root(dir.path());
  ASSERT_TRUE(create_storage_marker(*root, dir.path(), "old-id").ok());
  auto first = regenerate_storage_marker(*root, dir.path());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(is_token(first->storage_id)) << first->storage_id;
  EXPECT_EQ(first->format_version, 1u);
  EXPECT_EQ(read_storage_marker(*root, dir.path()), *first);
  // A second call shows that the id is made anew each time and is not derived from the folder or
  // kept from the previous marker.
  auto second = regenerate_storage_marker(*root, dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->storage_id, first->storage_id);
  EXPECT_EQ(read_bytes(dir.path() / ".vellox-storage"), serialize_storage_marker(*second));
}

TEST(MarkerFileTest, StorageIdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Accepted are 1 to 64 ASCII letters, digits and hyphens. The last row passes a length of 3 so
  // that the zero byte in the middle belongs to the id.
  const Case cases[] = {
      {"a", true},           {std::string(64, 'Z'), true}, {"0-9-a-Z", true},  {"-", true},
      {"", false},           {std::string(65, 'a'), false}, {"a b", false},    {"a_b", false},
      {"한", false},          {"a.b", false},               {"a/b", false},     {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_storage_id(c.id), c.valid) << c.id;
}

// Builds a layout from relative paths: a trailing '/' makes a folder, "a -> b"
// a symbolic link, anything else a file.
void build(const fs::path& root, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    auto arrow = e.find(" -> ");
    // The arrow is looked for first, so an entry holding one is a link even if it ends in '/'.
    if (arrow != std::string::npos) {
      fs::path link = root / e.substr(0, arrow);
      fs::create_directories(link.parent_path());
      // The target is joined to the layout's root and not to the link's folder: "in/link -> memos"
      // points to memos beside "in". The 4 skips the arrow and its two spaces.
      fs::create_symlink(root / e.substr(arrow + 4), link);
    } else if (e.ends_with('/')) {
      fs::create_directories(root / e);
    } else {
      write_bytes(root / e, "x");
    }
  }
}

TEST(MemoContentTest, FindsMemosWithinThreeLevels) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    const char* root;  // the folder examined, relative to the layout
    bool memo;
  };
  // Levels count folders below the one examined, so 1/2/3/a.md is found and 1/2/3/4/a.md is not. A
  // .assets folder is enough by itself, even empty or reached by a link, while other links are not
  // followed.
  const std::vector<Case> cases = {
      {"empty", {}, "", false},
      {"memo at the root", {"a.md"}, "", true},
      {"upper-case extension", {"X.MD"}, "", true},
      {"three levels down", {"1/2/3/a.md"}, "", true},
      {"four levels down", {"1/2/3/4/a.md"}, "", false},
      {"only a file named .md", {".md"}, "", false},
      {"other files", {"a.txt", "b.markdown", "sub/c.md.bak"}, "", false},
      {"memo in a dot folder", {".hidden/a.md", ".trash/b/c.md"}, "", false},
      {"empty .assets", {".assets/"}, "", true},
      {".assets as a file", {".assets"}, "", false},
      {".assets as a link to a folder", {".real/", ".assets -> .real"}, "", true},
      {"link to a folder of memos", {"memos/a.md", "in/link -> memos"}, "in", false},
      {"link to a memo", {"memos/a.md", "in/a.md -> memos/a.md"}, "in", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    build(dir.path(), c.entries);
    fs::create_directories(dir.path() / c.root);
    auto found = detect_memo_content(*open_root(dir.path()), dir.path() / c.root);
    ASSERT_TRUE(found.ok()) << c.name;
    EXPECT_EQ(*found, c.memo) << c.name;
  }

  TempDir dir;
  const auto root = open_root(dir.path());
  // A folder that does not exist is an error, not an answer of "no memos".
  auto missing = detect_memo_content(*root, dir.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);

  // The memo lies one folder down, so a budget of 0 misses it and a budget of 1 finds it.
  build(dir.path(), {"a/b.md"});
  auto none = find_memo_file_within(*root, dir.path(), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none) << "a budget of 0 looks at the folder itself only";
  EXPECT_TRUE(*find_memo_file_within(*root, dir.path(), 1));
}

}  // namespace
}  // namespace vellox::storage
