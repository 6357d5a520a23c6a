// Deleting into the trash: bundle names and their length budget, the bundle
// and its record, the refusals, what a failed deletion leaves (only the
// user's item, untouched) and what the search index learns.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/search_index.h"
#include "support/fault_sweep.h"
#include "support/index_state.h"
#include "support/privileges.h"
#include "support/scoped_env.h"
#include "support/storage_fixture.h"
#include "text/unicode.h"
#include "trash/bundle.h"
#include "trash/move.h"
#include "watcher/own_writes.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::StorageTest;

// 2024-05-01 00:05:07 UTC: 09:05:07 in a zone of UTC+09:00.
platform::FileTimeMs may_first() {
  using namespace std::chrono;
  // sys_days counts in UTC, so the moment does not depend on the zone of the machine running the
  // tests. The result is 1714521907000 milliseconds since 1970, a full second, which leaves room
  // to add up to 999 without changing the stamp.
  const auto at = sys_days{year{2024} / 5 / 1} + hours{0} + minutes{5} + seconds{7};
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

// POSIX zone texts carry the sign the other way round: "KST-9" is nine hours ahead of UTC, and
// "NST3:30" is three and a half behind. For the latter 00:05:07 becomes 20:35:07 of the day
// before, so the date has to change as well. UTC is written as "+00:00", not as "Z".
TEST(BundleNames, StampAndTimestampFollowTheLocalZone) {
  struct Case {
    const char* zone;
    const char* stamp;
    const char* deleted_at;
  } cases[] = {
      {"KST-9", "20240501-090507", "2024-05-01T09:05:07+09:00"},
      {"NST3:30", "20240430-203507", "2024-04-30T20:35:07-03:30"},
      {"UTC0", "20240501-000507", "2024-05-01T00:05:07+00:00"},
  };
  for (const auto& c : cases) {
    // The zone has to be set before to_local_time runs, as the conversion depends on it.
    testing::ScopedEnv tz("TZ", c.zone);
    auto local = platform::to_local_time(may_first());
    ASSERT_TRUE(local) << c.zone;
    EXPECT_EQ(trash::format_bundle_stamp(*local), c.stamp);
    EXPECT_EQ(trash::format_local_timestamp(*local), c.deleted_at);
  }
}

TEST(BundleNames, ItemPartIsCutToTheBudget) {
  const std::string prefix = "20240501-090507_";
  struct Case {
    std::string item;
    // The budget covers the whole bundle name including the 16 characters of the prefix, and it is
    // counted in UTF-16 units.
    std::size_t budget;
    std::string name;
  };
  // With 18 units, two remain for the item: "note" gives "no". When nothing usable remains, the
  // "_" goes too and the 15 characters of the stamp stand alone, even for a budget of 0. Dots and
  // spaces at the end are dropped after the cut: "ab. .cd" with 21 is cut to "ab. ." and becomes
  // "ab".
  const std::vector<Case> cases = {
      {"note", 100, prefix + "note"},
      {"note", 18, prefix + "no"},
      {"note", 16, "20240501-090507"},  // nothing left for the item
      {"note", 0, "20240501-090507"},
      {"ab. .cd", 21, prefix + "ab"},  // cut inside dots and spaces
      {". . .", 100, "20240501-090507"},
      {"메모장", 18, prefix + "메모"},  // characters, not bytes, count
      {"\xF0\x9F\x98\x80x", 17, "20240501-090507"},  // a character of two units does not fit one
      {"\xF0\x9F\x98\x80x", 18, prefix + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trash::make_bundle_name(prefix, c.item, c.budget), c.name) << c.item;

  // However long the budget, the name and its collision number fit 255 bytes.
  std::string long_item;
  // Ninety characters of three bytes make 270 bytes, too many for a file name although they would
  // easily fit the budget of 1000 units.
  for (int i = 0; i < 90; ++i) long_item += "가";
  const std::string name = trash::make_bundle_name(prefix, long_item, 1000);
  // Room for the longest number, " (1000)", is kept free in advance, because create_bundle_dir may
  // append it later. That leaves 248 bytes for the name, 232 of them for the item, so at most 77
  // whole characters.
  EXPECT_LE(name.size() + std::string(" (1000)").size(), 255u);
  // A cut by bytes could split a character; the name would then no longer be valid UTF-8.
  EXPECT_TRUE(text::is_valid_utf8(name));
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
}

TEST(BundleNames, LongestRelativePathCountsEveryLevelButNoLink) {
  testing::TempDir dir;
  const auto folder = platform::RootFolder::open(dir.path()).value();  // plays the storage
  // A missing item and a plain file both give 0: there is nothing below them that could lengthen
  // the path.
  EXPECT_EQ(trash::longest_relative_path_len(*folder, dir / "missing"), 0u);
  testing::write_bytes(dir / "file.md", "x");
  EXPECT_EQ(trash::longest_relative_path_len(*folder, dir / "file.md"), 0u);
  // Each level counts with its leading separator: "/a" is 2, "/bb" 3 and "/c.md" 5.
  testing::write_bytes(dir / "f/a/bb/c.md", "x");  // 2 + 3 + 5 = 10
  testing::write_bytes(dir / "f/short.md", "x");
  fs::create_directories(dir / "elsewhere/very/long/path/indeed");
  // If the link were entered, "/l/very/long/path/indeed" would give 24 and displace the expected
  // 10.
  fs::create_directory_symlink(dir / "elsewhere", dir / "f/l");  // counts 2, not entered
  EXPECT_EQ(trash::longest_relative_path_len(*folder, dir / "f"), 10u);
  // The separator, two units for the character and three for ".md" make 6; counted in bytes it
  // would be 8.
  testing::write_bytes(dir / "g/\xF0\x9F\x98\x80.md", "x");  // a character of two units
  EXPECT_EQ(trash::longest_relative_path_len(*folder, dir / "g"), 6u);
}

TEST(BundleNames, TakenNamesGetANumberUpToAThousand) {
  testing::TempDir dir;
  const auto folder = platform::RootFolder::open(dir.path()).value();  // plays the storage
  // Numbering starts at 2, since the plain name counts as the first. With these three taken, 4 is
  // the next free number.
  for (const char* taken : {"n", "n (2)", "n (3)"}) fs::create_directory(dir / taken);
  auto made = trash::create_bundle_dir(*folder, dir.path(), "n");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "n (4)");
  EXPECT_TRUE(fs::is_directory(made->folder));

  fs::create_directory(dir / "m");
  // Together with the plain "m" this takes a thousand names, the last being "m (1000)". The call
  // must then give up with an error and not reuse a folder that exists.
  for (int n = 2; n <= 1000; ++n) fs::create_directory(dir / ("m (" + std::to_string(n) + ")"));
  auto full = trash::create_bundle_dir(*folder, dir.path(), "m");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), IoKind::AlreadyExists);
}

class TrashMoveTest : public StorageTest {
 protected:
  // The zone is pinned so that may_first() always yields the stamp 20240501-090507, which the
  // expected bundle names rely on.
  TrashMoveTest() : tz_("TZ", "KST-9") {
    testing::serve_loaded_index(search_index, root, std::nullopt);
    // The index serves the storage's folder as the app connected it.
    std::lock_guard lock(search_index.mutex);
    search_index.current->place = connected_storage().folder->place();
  }

  // Inside the own-write scope, as the dispatcher runs the command.
  AppResult<trash::TrashMoveResult> move(const std::string& path, platform::FileTimeMs now = may_first()) {
    // The scope has to be open before the move starts and lasts until it has returned, so each
    // change the deletion makes on disk falls inside it.
    watcher::OwnWriteScope own(root);
    // The function is called directly and not as a command, because this way the test can choose
    // the time and reach its own index.
    return trash::move_to_trash(storage::connected_storage_root(app_data()).value(), path, search_index, now);
  }
  // Every path below the bundle, in UTF-16 units, with the storage root.
  static std::size_t deepest_path(const fs::path& folder) {
    std::size_t deepest = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
      deepest = std::max(deepest, text::utf16_length(it->path().native()));
    return deepest;
  }
  // The record is empty and the file need not exist, as these tests ask just whether the path is
  // still known. The lock is released on return, before a test starts a move.
  void index_memo(const std::string& path) {
    std::lock_guard lock(search_index.mutex);
    search_index.current->entries()->emplace(path, index::IndexRecord{});
  }
  // One path is asked for, so the answer is the first and sole element.
  bool indexed(const std::string& path) {
    const auto storage = connected_storage();
    return index::holds_memos(search_index, storage.folder, root, {path}).front();
  }

  index::SearchIndex search_index;

 private:
  testing::ScopedEnv tz_;
};

TEST_F(TrashMoveTest, MemoMovesIntoADatedBundleBesideItsRecord) {
  const std::string memo = testing::memo_bytes({"# 노트", "본문"});
  put("일기/노트.md", memo);
  put("일기/other.md", memo);
  index_memo("일기/노트.md");
  index_memo("일기/other.md");

  // The closing slash must not reach the result: the original path in the reply and in the record
  // ends in ".md".
  auto moved = move("일기/노트.md/");
  ASSERT_TRUE(moved) << app_error_diagnostic(moved.error());
  EXPECT_EQ(trash::trash_move_result_to_json(*moved).dump(),
            R"({"type":"memo","originalPath":"일기/노트.md","entry":".trash/20240501-090507_노트"})");
  EXPECT_FALSE(exists("일기/노트.md"));
  // The whole trash is compared, so a leftover temporary file would be noticed. The bundle's name
  // drops the ending, the memo inside keeps it, and the record is fixed down to its indentation.
  EXPECT_EQ(snapshot(".trash"),
            (std::map<std::string, std::string>{
                {"20240501-090507_노트/", ""},
                {"20240501-090507_노트/노트.md", memo},
                {"20240501-090507_노트/restore.json",
                 "{\n  \"type\": \"memo\",\n  \"originalPath\": \"일기/노트.md\",\n"
                 "  \"deletedAt\": \"2024-05-01T09:05:07+09:00\",\n  \"emptied\": false\n}"},
            }));
  // The deleted memo has to leave the index at once, while its neighbour in the same folder stays.
  EXPECT_FALSE(indexed("일기/노트.md"));
  EXPECT_TRUE(indexed("일기/other.md"));
  // The scope opened in move() has ended by now, so the guard on the old path has to outlast it.
  EXPECT_TRUE(testing::guarded("일기/노트.md"));
}

TEST_F(TrashMoveTest, FolderMovesWithEverythingInside) {
  put("a/work/x.md", "x");
  // What the tree does not show still belongs to the folder and must move with it.
  put("a/work/sub/.hidden", "h");
  index_memo("a/work/x.md");
  // This path begins with the same text as "a/work". Removing entries by bare text prefix would
  // lose it, so the match has to end at a separator.
  index_memo("a/workshop.md");
  auto moved = move("a/work/");
  ASSERT_TRUE(moved) << app_error_diagnostic(moved.error());
  EXPECT_EQ(trash::trash_move_result_to_json(*moved).dump(),
            R"({"type":"folder","originalPath":"a/work","entry":".trash/20240501-090507_work"})");
  EXPECT_EQ(snapshot(".trash/20240501-090507_work/work"),
            (std::map<std::string, std::string>{{"x.md", "x"}, {"sub/", ""}, {"sub/.hidden", "h"}}));
  // The parent stays even though the deletion has emptied it.
  EXPECT_TRUE(fs::is_directory(root / "a"));
  EXPECT_FALSE(indexed("a/work/x.md"));
  EXPECT_TRUE(indexed("a/workshop.md"));
}

// The ending is recognised in any case and left out of the bundle's name, but the file itself is
// not renamed.
TEST_F(TrashMoveTest, MemoKeepsItsFileNameWhateverTheExtensionCase) {
  put("Notes.MD", "n");
  auto moved = move("Notes.MD");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->entry, ".trash/20240501-090507_Notes");
  EXPECT_EQ(bytes_of(".trash/20240501-090507_Notes/Notes.MD"), "n");
}

TEST_F(TrashMoveTest, SameNameInTheSameSecondGetsANumber) {
  put("a/note.md", "1");
  put("b/note.md", "2");
  auto first = move("a/note.md");
  // The 400 milliseconds keep both deletions within one second, and the stamp is no finer than
  // that. The number goes to the bundle; the memo inside is still called note.md.
  auto second = move("b/note.md", may_first() + 400);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->entry, ".trash/20240501-090507_note");
  EXPECT_EQ(second->entry, ".trash/20240501-090507_note (2)");
  EXPECT_EQ(bytes_of(".trash/20240501-090507_note (2)/note.md"), "2");
}

// A relative path of that many characters, in segments of at most 50.
std::string inner_path_of_length(std::size_t length) {
  std::string path(std::min<std::size_t>(length, 50), 'd');
  while (path.size() < length) {
    // The rest includes the separator that comes next, hence the "- 1" below. For a length of 120
    // the path grows from 50 to 101 with "/" and 50 characters, and then to 120 with "/" and 18.
    const std::size_t rest = length - path.size();
    if (rest == 1) {
      path += 'd';  // a lone '/' would make an empty segment
      break;
    }
    path += '/';
    path += std::string(std::min<std::size_t>(rest - 1, 50), 'd');
  }
  return path;
}

TEST_F(TrashMoveTest, DeepFoldersGetShortBundleNamesDownToTheStampAlone) {
  // Measured at run time, because the temporary folder's path differs from machine to machine and
  // counts towards the limit.
  const std::size_t trash_len = text::utf16_length((root / ".trash").native());
  // n = the trash folder, the name (8), 2 separators and the inner path with
  // its leading separator; the budget of 259 - n leaves room for 3
  // characters after the stamp and '_', then for none.
  struct Case {
    std::string folder;
    std::size_t budget;
    std::string bundle;
  };
  const std::vector<Case> cases = {{"abcdefgh", 16 + 3, "20240501-090507_abc"},
                                   {"ijklmnop", 16, "20240501-090507"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The formula above solved for the inner path: 8 for the folder's name, 2 separators and 1
    // before the inner path. A 19-character bundle name then makes the full path exactly 259, and
    // the bare stamp of 15 gives 258. The subtraction is unsigned, so the trash folder's own path
    // has to be clearly shorter than 229 units.
    const std::string inner = inner_path_of_length(259 - c.budget - trash_len - 8 - 2 - 1);
    put(c.folder + "/" + inner, "deep");
    auto moved = move(c.folder);
    ASSERT_TRUE(moved) << app_error_diagnostic(moved.error());
    EXPECT_EQ(moved->entry, ".trash/" + c.bundle);
    // The limit applies to the deepest path as it stands after the move, not just to the bundle's
    // name.
    EXPECT_LE(deepest_path(root / moved->entry), 259u);
    EXPECT_EQ(bytes_of(moved->entry + "/" + c.folder + "/" + inner), "deep");
  }
}

TEST_F(TrashMoveTest, RefusesWhatIsNoMemoOrFolderOfTheStorage) {
  put("readme.txt", "r");
  put("folder/.hidden.md", "h");
  put("real/x.md", "x");
  put(".assets/a.png", "a");
  // The links cover separate cases: to a memo, to a visible folder, to a dot-named folder and to a
  // folder outside the storage.
  fs::create_directories(root.parent_path() / "outside");
  testing::write_bytes(root.parent_path() / "outside/o.md", "o");
  fs::create_symlink(root / "real/x.md", root / "alias.md");
  fs::create_directory_symlink(root / "real", root / "alias");
  fs::create_directory_symlink(root / ".assets", root / "bin");
  fs::create_directory_symlink(root.parent_path() / "outside", root / "out");
  // Taken after the set-up and compared at the end, so a refusal that had already created the
  // trash folder or a bundle would be noticed.
  const auto before = snapshot();

  const auto invalid = testing::invalid_path_error;
  const auto missing = testing::trash_not_found_error;
  struct Case {
    std::string path;
    Json error;
  };
  // Invalid stands for a path that could not name a memo or folder in the tree, missing for one
  // that could but has nothing suitable there. "bin/a.png" shows that the text alone is not
  // enough: no segment begins with a dot, and the refusal depends on where the link leads.
  const std::vector<Case> cases = {
      {"", invalid("")},
      {"/", invalid("/")},
      {"a/../real", invalid("a/../real")},
      {"C:/x.md", missing("C:/x.md")},  // a memo in a folder "C:", which is not there
      {"readme.txt", invalid("readme.txt")},
      {".assets", invalid(".assets")},
      {".trash/anything", invalid(".trash/anything")},
      {"folder/.hidden.md", invalid("folder/.hidden.md")},
      {"folder\\.hidden.md", missing("folder\\.hidden.md")},  // one name, not hidden
      {"bin/a.png", invalid("bin/a.png")},  // leads into a dot-named folder
      {"missing.md", missing("missing.md")},
      {"alias.md", missing("alias.md")},  // a link is not the memo it leads to
      {"alias", missing("alias")},
  };
  for (const auto& c : cases) {
    auto reply = call("move_to_trash", {{"path", c.path}});
    EXPECT_FALSE(reply.ok) << c.path;
    EXPECT_EQ(reply.value, c.error) << c.path;
  }
  auto outside = call("move_to_trash", {{"path", "out/o.md"}});
  EXPECT_EQ(outside.value.at("code"), "OUTSIDE_STORAGE") << outside.value.dump();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(testing::read_bytes(root.parent_path() / "outside/o.md"), "o");
}

TEST_F(TrashMoveTest, AFailedStepLeavesTheItemAndRemovesOnlyWhatItMade) {
  put("one.md", "1");
  put("two/x.md", "x");
  put("two/sub/y.md", "y");
  // Created beforehand, so the trash folder is part of the snapshot, and an empty one remaining
  // after a failure counts as unchanged.
  fs::create_directories(root / ".trash");
  struct Case {
    int errnum;
    const char* code;
  } errors[] = {{EACCES, "NO_PERMISSION"}, {EBUSY, "FILE_IN_USE"}, {ENOSPC, "DISK_FULL"}};
  for (const char* path : {"one.md", "two"}) {
    // Taken anew for each path, because the first round ends with a real deletion whose bundle is
    // now part of the storage.
    const auto before = snapshot();
    // Fail each mutating step in turn: every step up to the move fails the
    // deletion and leaves the storage as it was.
    for (const auto& e : errors) {
      // The lowest step whose failure the command survives. It stays 0 if no such step turns up,
      // and the check below then takes the number of steps plus one.
      std::uint64_t first_ok = 0;
      const std::uint64_t steps = testing::sweep_calls(
          std::string(path) + " errno " + std::to_string(e.errnum), testing::failing(e.errnum),
          [&] { testing::restore_tree(root, before); }, [&] { return call("move_to_trash", {{"path", path}}); },
          [&](std::uint64_t k, const testing::CommandReply& reply) {
            // Once the item has moved, a later failure no longer fails the deletion. Success must
            // mean that the item is gone from its old place.
            if (reply.ok) {
              if (k != 0 && first_ok == 0) first_ok = k;
              EXPECT_FALSE(exists(path));
              return;
            }
            // Step 0 has to succeed, so an error there would be a fault of the set-up and not the
            // result of an injected failure.
            ASSERT_NE(k, 0u) << reply.value.dump();
            EXPECT_EQ(reply.value.at("code"), e.code) << reply.value.dump();
            EXPECT_EQ(snapshot(), before);
          });
      // The trash folder, the bundle, the record and the move at least.
      EXPECT_GE(first_ok == 0 ? steps + 1 : first_ok, 4u) << path;
    }
    // A plain deletion after the sweep must go through, which shows that the failures left nothing
    // behind that blocks it.
    ASSERT_TRUE(call("move_to_trash", {{"path", path}}).ok);
    EXPECT_FALSE(exists(path));
  }
}

TEST_F(TrashMoveTest, AFolderThatMayNotBeChangedAnswersNoPermission) {
  put("locked/x.md", "x");
  // The other user can reach the storage only if every folder on the way may be entered, so the
  // loop opens each one from the root up to and including the home folder.
  for (fs::path p = root; p != dirs.home().parent_path(); p = p.parent_path()) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  // The storage itself is writable to all, so the trash folder and the bundle can be made and the
  // refusal comes from the memo's own folder.
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(app_data().parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(app_data().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(config_file().c_str(), 0644), 0);
  // Moving a file out of a folder needs write permission on that folder, not on the file.
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0555), 0);

  // Looked up before the change of user, so the function under test receives a storage that is
  // already open.
  const auto storage = storage::connected_storage_root(app_data()).value();
  const std::string seen = testing::run_as_nobody([&] {
    index::SearchIndex unused;
    auto moved = trash::move_to_trash(storage, "locked/x.md", unused, may_first());
    return moved ? std::string("moved") : std::string(error_code_json_text(moved.error().code));
  });
  EXPECT_EQ(seen, "NO_PERMISSION");
  EXPECT_EQ(bytes_of("locked/x.md"), "x");
  // The bundle begun for the memo has to be cleared away again when the move is refused.
  EXPECT_EQ(snapshot(".trash"), (std::map<std::string, std::string>{}));
}

TEST_F(TrashMoveTest, CommandAnswersWithTheNewEntry) {
  put("memo.md", "m");
  auto reply = call("move_to_trash", {{"path", "memo.md"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.at("type"), "memo");
  EXPECT_EQ(reply.value.at("originalPath"), "memo.md");
  // The command uses the real clock, so the bundle's name cannot be predicted and is taken from
  // the reply.
  const std::string entry = reply.value.at("entry");
  EXPECT_EQ(bytes_of(entry + "/memo.md"), "m");
  EXPECT_FALSE(exists("memo.md"));
}

}  // namespace
}  // namespace vellox
