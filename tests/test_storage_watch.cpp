// The storage watch on real inotify: watch_storage, the batches that follow
// changes made by other programs and by the app itself, and what each batch
// does for the index, the sticky notes, the pages and the trash.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "index/memo_index.h"
#include "index/search.h"
#include "platform/root_folder.h"
#include "sticky/store.h"
#include "support/change_steps.h"
#include "support/invoke_apart.h"
#include "support/listing_hold.h"
#include "support/process.h"
#include "support/storage_fixture.h"
#include "watcher/self_writes.h"
#include "watcher/storage_watch.h"

namespace vellox::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::memo_bytes;
using testing::write_bytes;
using platform::WatchAction;

constexpr auto kPatience = std::chrono::seconds(20);
constexpr const char* kStorageId = "watch-test-storage";

// The index's memos and their lines, and the same read afresh from disk.
std::map<std::string, std::vector<std::string>> indexed_lines(index::SearchIndex& index) {
  std::lock_guard lock(index.mutex);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [path, record] : *index.current->entries()) out[path] = record.lines();
  return out;
}
// What a load from nothing finds in the folder at root now.
std::map<std::string, std::vector<std::string>> lines_on_disk(const fs::path& root) {
  index::IndexMap none;
  auto folder = platform::RootFolder::open(root);
  EXPECT_TRUE(folder) << root;
  if (!folder) return {};
  auto built = index::build_index(*folder, root, none);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [path, record] : *built) out[path] = record.lines();
  return out;
}

class StorageWatchTest : public testing::FixtureTest<testing::StorageFixture> {
 protected:
  StorageWatchTest() : FixtureTest(testing::StorageOptions().recorded("store", kStorageId)) {}

  // watch_storage, then the index's first load and its rescan event.
  void start_watching() {
    auto reply = call("watch_storage");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    ASSERT_TRUE(next_change_event()) << "the loaded index tells the pages";
  }

  // The payloads of "vellox://storage-changed" since the last look.
  std::vector<Json> change_events() {
    std::vector<Json> out;
    const auto all = host->events();
    for (std::size_t i = seen_; i < all.size(); ++i)
      if (all[i].name == "vellox://storage-changed") out.push_back(all[i].payload);
    return out;
  }
  // Waits for the next "vellox://storage-changed" and takes it.
  std::optional<Json> next_change_event() {
    std::optional<Json> found;
    host->run_until(
        [&] {
          const auto all = host->events();
          for (; seen_ < all.size(); ++seen_) {
            if (all[seen_].name != "vellox://storage-changed") continue;
            found = all[seen_++].payload;
            return true;
          }
          return false;
        },
        kPatience);
    return found;
  }
  // Waits until an event of this name (to this target) arrived.
  std::optional<RecordedEvent> wait_for_event(const std::string& name) {
    std::optional<RecordedEvent> found;
    host->run_until(
        [&] {
          for (const auto& e : host->events())
            if (e.name == name) found = e;
          return found.has_value();
        },
        kPatience);
    return found;
  }

  // Runs the steps; after each batch the index holds what the disk does,
  // and with only_that_batch no other batch came along with it.
  bool follow(std::span<const testing::ChangeStep> steps, bool only_that_batch = false) {
    return testing::run_change_steps(
        steps, [&] { return next_change_event(); },
        [&](const testing::ChangeStep& step) {
          if (only_that_batch) {
            EXPECT_TRUE(change_events().empty()) << step.what;
          }
          EXPECT_EQ(indexed(), on_disk()) << step.what;
        });
  }

  std::vector<std::string> search(const std::string& query) {
    auto reply = call("search_memos", Json{{"query", query}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    std::vector<std::string> out;
    for (const auto& hit : reply.value) out.push_back(hit["path"]);
    return out;
  }

  StorageWatch& watch() { return *context->app.try_state<StorageWatch>(); }
  index::SearchIndex& search_index() { return *context->app.try_state<index::SearchIndex>(); }
  sticky::StickyStore& stickies() { return *context->app.try_state<sticky::StickyStore>(); }

  std::map<std::string, std::vector<std::string>> indexed() { return indexed_lines(search_index()); }
  std::map<std::string, std::vector<std::string>> on_disk() { return lines_on_disk(root); }

  std::size_t seen_ = 0;
};

Json batch_json(const std::vector<Json>& changes, bool rescan = false) {
  return Json{{"changes", changes}, {"rescan", rescan}};
}
Json change(const std::string& kind, const std::string& path) { return Json{{"kind", kind}, {"path", path}}; }
Json renamed(const std::string& from, const std::string& to) {
  return Json{{"kind", "renamed"}, {"from", from}, {"to", to}};
}

TEST_F(StorageWatchTest, ChangesByOtherProgramsReachThePagesAndTheIndex) {
  fs::create_directories(root / "notes");
  fs::create_directories(dirs.home() / "outside/in/deep");
  write_bytes(dirs.home() / "outside/in/deep/carried.md", memo_bytes({"carried along"}));
  start_watching();

  const testing::ChangeStep steps[] = {
      {"a memo created", [&] { put("notes/a.md", memo_bytes({"# A", "first words"})); },
       batch_json({change("created", "notes/a.md")})},
      {"a memo changed in place", [&] { put("notes/a.md", memo_bytes({"# A", "second words"})); },
       batch_json({change("modified", "notes/a.md")})},
      {"a memo renamed", [&] { fs::rename(root / "notes/a.md", root / "notes/b.md"); },
       batch_json({renamed("notes/a.md", "notes/b.md")})},
      {"a folder renamed", [&] { fs::rename(root / "notes", root / "papers"); },
       batch_json({renamed("notes", "papers")})},
      {"a memo deleted", [&] { fs::remove(root / "papers/b.md"); }, batch_json({change("removed", "papers/b.md")})},
      {"a folder made with a memo inside",
       [&] {
         fs::create_directories(root / "new/inner");
         write_bytes(root / "new/inner/n.md", memo_bytes({"inner"}));
       },
       batch_json({change("created", "new"), change("created", "new/inner"), change("created", "new/inner/n.md")})},
      {"a folder moved in from outside", [&] { fs::rename(dirs.home() / "outside/in", root / "in"); },
       batch_json({change("created", "in")})},
      {"a folder moved out", [&] { fs::rename(root / "papers", dirs.home() / "outside/papers"); },
       batch_json({change("removed", "papers")})},
      {"a folder deleted", [&] { fs::remove_all(root / "new"); },
       batch_json({change("removed", "new/inner/n.md"), change("removed", "new/inner"), change("removed", "new")})},
  };
  if (!follow(steps)) return;
  EXPECT_EQ(search("carried"), std::vector<std::string>{"in/deep/carried.md"});
  // Under a hidden folder nothing is reported (the trash, the images).
  put(".assets/x.png", "png");
  put("zz.md", memo_bytes({"marker"}));
  auto event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, batch_json({change("created", "zz.md")}));
}

// Another program swaps two names in one step (renameat2 with
// RENAME_EXCHANGE): each name now holds what the other held. The pages and
// the index hear of both names, and what is written inside a swapped folder
// afterwards is reported under the folder's new name.
TEST_F(StorageWatchTest, NamesExchangedByAnotherProgramAreFollowed) {
  put("A/a.md", memo_bytes({"# a", "alpha"}));
  put("A/same.md", memo_bytes({"# same", "from A"}));
  put("A/sub/deep.md", memo_bytes({"# deep", "depth"}));
  put("B/b.md", memo_bytes({"# b", "bravo"}));
  put("B/same.md", memo_bytes({"# same", "from B"}));
  put("x.md", memo_bytes({"# x", "xray"}));
  put("y.md", memo_bytes({"# y", "yankee"}));
  put("F/f.md", memo_bytes({"# f", "foxtrot"}));
  put("g.md", memo_bytes({"# g", "golf"}));
  // Two files of one name, size and time: nothing of one may stand for the
  // other after their folders swapped.
  const auto storage = connected_storage();
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "A/same.md", 1'700'000'000'000));
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "B/same.md", 1'700'000'000'000));
  start_watching();

  auto exchange = [&](const std::string& a, const std::string& b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (root / a).c_str(), AT_FDCWD, (root / b).c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
  };
  const testing::ChangeStep steps[] = {
      {"two folders exchanged", [&] { exchange("A", "B"); },
       batch_json({change("modified", "A"), change("modified", "B")})},
      {"memos written into both afterwards",
       [&] {
         put("A/later-a.md", memo_bytes({"later in A"}));
         put("B/sub/later.md", memo_bytes({"later in B/sub"}));
         put("B/same.md", memo_bytes({"# same", "from A, edited"}));
       },
       batch_json({change("created", "A/later-a.md"), change("created", "B/sub/later.md"),
                   change("modified", "B/same.md")})},
      {"two memos exchanged", [&] { exchange("x.md", "y.md"); },
       batch_json({change("modified", "x.md"), change("modified", "y.md")})},
      {"a folder and a memo exchanged", [&] { exchange("F", "g.md"); },
       batch_json({change("modified", "F"), change("modified", "g.md")})},
      {"a memo written into the folder afterwards", [&] { put("g.md/later.md", memo_bytes({"later in g.md"})); },
       batch_json({change("created", "g.md/later.md")})},
      // Not an exchange, but the same for the folder's name: it holds another
      // folder at the end of the batch. The other folder is made first, in a
      // batch of its own: a folder made and moved within one batch is seen
      // with its memo only when the watch looked into it before the move,
      // which a busy machine may not do.
      {"another folder made beside it", [&] { put("N.new/n.md", memo_bytes({"# n", "november"})); },
       batch_json({change("created", "N.new"), change("created", "N.new/n.md")})},
      {"a folder replaced by another one moved over its name",
       [&] {
         for (const char* gone : {"A/b.md", "A/later-a.md", "A/same.md", "A"}) fs::remove(root / gone);
         fs::rename(root / "N.new", root / "A");
       },
       batch_json({change("removed", "A/b.md"), change("removed", "A/later-a.md"), change("removed", "A/same.md"),
                   change("removed", "A"), renamed("N.new", "A")})},
  };
  if (!follow(steps)) return;
  EXPECT_EQ(search("alpha"), std::vector<std::string>{"B/a.md"});
  EXPECT_EQ(search("depth"), std::vector<std::string>{"B/sub/deep.md"});
  EXPECT_EQ(search("edited"), std::vector<std::string>{"B/same.md"});
  EXPECT_EQ(search("from"), std::vector<std::string>{"B/same.md"});
  EXPECT_EQ(search("xray"), std::vector<std::string>{"y.md"});
  EXPECT_EQ(search("yankee"), std::vector<std::string>{"x.md"});
  EXPECT_EQ(search("foxtrot"), std::vector<std::string>{"g.md/f.md"});
  EXPECT_TRUE(search("golf").empty()) << "F is a file now, and no memo";
  EXPECT_EQ(search("november"), std::vector<std::string>{"A/n.md"});
}

TEST_F(StorageWatchTest, AnEditByAnotherProcessReachesTheSearch) {
  put("memo.md", memo_bytes({"# Memo", "old words"}));
  start_watching();
  EXPECT_EQ(search("old"), std::vector<std::string>{"memo.md"});
  const auto result = testing::run_process(
      "/bin/sh", {"-c", "printf '# Memo\\r\\nfresh 낱말\\r\\n' > \"$0\"", (root / "memo.md").native()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  ASSERT_TRUE(next_change_event());
  EXPECT_EQ(search("낱말"), std::vector<std::string>{"memo.md"});
  EXPECT_TRUE(search("old").empty());
}

TEST_F(StorageWatchTest, ABundleTakenOutOfTheSystemTrashComesBackAndThePagesHear) {
  put("keep.md", memo_bytes({"# Keep"}));
  start_watching();
  // The desktop's trash puts a bundle back the way it left: one rename of
  // the whole folder into ".trash".
  const fs::path away = dirs.home() / "away/Vellox_m_20240603";
  write_bytes(away / "m.md", memo_bytes({"# M", "returned words"}));
  write_bytes(away / "restore.json",
              R"({"type":"memo","originalPath":"notes/m.md","deletedAt":"2024-06-03T09:00:00+09:00","emptied":true})");
  fs::create_directories(root / ".trash");
  fs::rename(away, root / ".trash/Vellox_m_20240603");

  auto event = wait_for_event("vellox://trash-returned");
  ASSERT_TRUE(event) << "no trash-returned event";
  EXPECT_EQ(event->payload.dump(), R"({"items":[{"type":"memo","path":"notes/m.md"}],"images":0})");
  EXPECT_EQ(testing::read_bytes(root / "notes/m.md"), memo_bytes({"# M", "returned words"}));
  EXPECT_FALSE(fs::exists(root / ".trash/Vellox_m_20240603"));
  EXPECT_EQ(search("returned"), std::vector<std::string>{"notes/m.md"});
}

TEST_F(StorageWatchTest, TheAppsOwnSavesReachTheIndexButNotThePages) {
  put("own.md", memo_bytes({"# Own", "before"}));
  start_watching();
  auto saved = call("save_memo_content", Json{{"path", "own.md"}, {"lines", {"# Own", "after saving"}}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // Something another program does afterwards shows that the save's batch
  // was followed up (in the same batch or before), and that only the
  // outside change was told.
  put("other.md", memo_bytes({"other"}));
  auto event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, batch_json({change("created", "other.md")}));
  EXPECT_TRUE(change_events().empty());
  EXPECT_EQ(search("saving"), std::vector<std::string>{"own.md"});
}

TEST_F(StorageWatchTest, AnotherProgramsChangeRightAfterTheAppsOwnWriteStillReachesThePages) {
  // Each memo is named after its title, so that aligning the names renames none.
  for (const char* stem : {"s1", "s2", "s3", "s4", "s5"}) put(std::string(stem) + ".md", memo_bytes({std::string("# ") + stem, "before"}));
  start_watching();
  auto save = [&](const std::string& stem, const std::string& words) {
    auto saved = call("save_memo_content", Json{{"path", stem + ".md"}, {"lines", {"# " + stem, words}}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
  };
  // Each change comes well within a second of the app's write, where the
  // app's own notifications are still being looked for.
  const testing::ChangeStep steps[] = {
      {"edited in place just after a save",
       [&] {
         save("s1", "saved");
         put("s1.md", memo_bytes({"# s1", "outside words"}));
       },
       batch_json({change("modified", "s1.md")})},
      {"renamed just after a save (aligning the names later renames it back as the app's own)",
       [&] {
         save("s2", "saved");
         fs::rename(root / "s2.md", root / "s2 moved.md");
       },
       batch_json({renamed("s2.md", "s2 moved.md")})},
      {"deleted just after a save",
       [&] {
         save("s3", "saved");
         fs::remove(root / "s3.md");
       },
       batch_json({change("removed", "s3.md")})},
      {"two saves in a row are the app's own; only the other memo is told",
       [&] {
         save("s4", "first");
         save("s4", "second");
         put("other.md", memo_bytes({"other"}));
       },
       batch_json({change("created", "other.md")})},
      {"edited just after the names were aligned, as each opening of a storage does",
       [&] {
         ASSERT_TRUE(call("align_memo_names").ok);
         put("s5.md", memo_bytes({"# s5", "edited at opening"}));
       },
       batch_json({change("modified", "s5.md")})},
  };
  if (!follow(steps, /*only_that_batch=*/true)) return;
  EXPECT_EQ(search("outside"), std::vector<std::string>{"s1.md"});
}

TEST_F(StorageWatchTest, AMemoRestoredAndRenamedAtOnceIsFoundOnlyUnderItsNewName) {
  put("kept.md", memo_bytes({"# Kept", "restored words"}));
  start_watching();
  auto trashed = call("move_to_trash", Json{{"path", "kept.md"}});
  ASSERT_TRUE(trashed.ok) << trashed.value.dump();
  // Something another program does shows that the trash's batch is done.
  put("first.md", memo_bytes({"first"}));
  ASSERT_TRUE(next_change_event());
  // The restore and the rename fall into one batch: the memo appears and
  // moves on before the watch looks.
  auto restored = call("restore_from_trash", Json{{"entry", trashed.value["entry"]}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  auto renamed = call("rename_memo", Json{{"path", "kept.md"}, {"newName", "fresh"}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  put("second.md", memo_bytes({"second"}));
  ASSERT_TRUE(next_change_event());
  EXPECT_EQ(search("restored"), std::vector<std::string>{renamed.value["path"].get<std::string>()});
  EXPECT_EQ(indexed(), on_disk());
}

TEST_F(StorageWatchTest, ABurstOfAThousandFilesArrivesAsOneBatch) {
  fs::create_directories(root / "burst");
  start_watching();
  for (int i = 0; i < 1000; ++i) write_bytes(root / "burst" / ("m" + std::to_string(i) + ".md"), "x");
  auto event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["changes"].size(), 1000u);
  EXPECT_EQ(indexed().size(), 1000u);
}

TEST_F(StorageWatchTest, LostNotificationsMakeARescanThatMatchesTheDisk) {
  put("kept.md", memo_bytes({"kept"}));
  put("gone.md", memo_bytes({"gone"}));
  start_watching();
  ActiveWatch* active;
  {
    std::lock_guard lock(watch().mutex);
    active = watch().active.get();
  }
  active->directory_watch().pause_for_tests();
  fs::remove(root / "gone.md");
  put("kept.md", memo_bytes({"kept, changed"}));
  // The rescan knows a memo by its last-write time; two writes within one
  // tick of the file clock would look like one.
  fs::last_write_time(root / "kept.md", fs::last_write_time(root / "kept.md") + std::chrono::seconds(2));
  fs::create_directories(root / "made");
  put("made/new.md", memo_bytes({"new"}));
  active->directory_watch().simulate_overflow();
  auto event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, batch_json({}, true));
  EXPECT_EQ(indexed(), on_disk());
  EXPECT_EQ(indexed().size(), 2u);
  // The new folder is watched from now on.
  put("made/later.md", memo_bytes({"later"}));
  event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, batch_json({change("created", "made/later.md")}));
}

TEST_F(StorageWatchTest, WatchingTheSameStorageAgainChangesNothing) {
  start_watching();
  ActiveWatch* first;
  {
    std::lock_guard lock(watch().mutex);
    first = watch().active.get();
  }
  const auto generation = search_index().generation;
  ASSERT_TRUE(call("watch_storage").ok);
  std::lock_guard lock(watch().mutex);
  EXPECT_EQ(watch().active.get(), first);
  EXPECT_EQ(search_index().generation, generation);
}

// The watch ends with its root; the storage back where it was, the next
// call arms a new watch and loads the index again against the disk: what
// another program wrote while nothing watched is found.
TEST_F(StorageWatchTest, AWatchWhoseRootWentAwayIsReplacedByTheNextCall) {
  put("kept.md", memo_bytes({"kept"}));
  start_watching();
  fs::rename(root, dirs.home() / "moved away");
  auto event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, batch_json({}, true)) << "the failure asks for a rescan";
  // The rescan reads beneath the folder the watch was given, wherever it
  // went: its memo is still there.
  EXPECT_EQ(indexed().size(), 1u);
  {
    std::lock_guard lock(watch().mutex);
    for (int i = 0; i < 500 && watch().active->alive(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(watch().active->alive());
  }
  write_bytes(dirs.home() / "moved away" / "meanwhile.md", memo_bytes({"written unwatched"}));
  fs::rename(dirs.home() / "moved away", root);
  ASSERT_TRUE(call("watch_storage").ok);
  {
    std::lock_guard lock(watch().mutex);
    EXPECT_TRUE(watch().active->alive());
  }
  event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, batch_json({}, true)) << "the index loaded again";
  EXPECT_EQ(search("unwatched"), std::vector<std::string>{"meanwhile.md"});
  put("back.md", memo_bytes({"back"}));
  event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, batch_json({change("created", "back.md")}));
}

// A watch that no longer follows its storage (its root went away and came
// back) is armed again beside the command that finds the storage back: the
// walk that watches every folder runs on a thread of its own, held here at
// one folder, and the command answers meanwhile. While the walk is held,
// commands answer and start no second walk, and another program's writes
// reach the index once the watch is armed; the pages' ask for the watch
// answers at once and that one walk arms it; a restore that takes the watch
// away, or the end of the app, calls it off: its walk gives up at its next
// folder, nothing it started is kept, and it lets go of the app.
TEST_F(StorageWatchTest, AWatchArmedAgainIsArmedBesideTheCommandThatFindsItsStorageBack) {
  enum class Meanwhile { CommandsAndWrites, ThePagesAsk, WatchTakenAway, AppEnds };
  const std::pair<Meanwhile, const char*> cases[] = {
      {Meanwhile::CommandsAndWrites, "another command and another program's writes meanwhile"},
      {Meanwhile::ThePagesAsk, "the pages ask for the watch meanwhile"},
      {Meanwhile::WatchTakenAway, "the watch taken away meanwhile, as a restore does"},
      {Meanwhile::AppEnds, "the app ends meanwhile"},
  };
  const auto save = [&](const std::string& line) {
    return call("save_memo_content",
                Json{{"path", "m.md"}, {"lines", Json::array({"# M", line})}, {"version", nullptr}});
  };
  const auto heard_of = [&](const std::string& path) {
    for (std::optional<Json> event; (event = next_change_event());)
      if (event->value("changes", Json::array()).dump().find(path) != std::string::npos) return true;
    return false;
  };
  put("가운데/안.md", memo_bytes({"# 안"}));
  put("m.md", memo_bytes({"# M"}));
  int n = 0;
  for (const auto& [meanwhile, what] : cases) {
    SCOPED_TRACE(what);
    const std::string N = std::to_string(++n);
    bool asked;
    {
      std::lock_guard lock(watch().mutex);
      asked = watch().asked.has_value();
    }
    if (!asked) start_watching();
    // The watch ends with its root moved away; the root comes back.
    fs::rename(root, dirs.home() / "moved away");
    ASSERT_TRUE(next_change_event()) << "the failure's rescan";
    ASSERT_TRUE(testing::wait_for([&] {
      std::lock_guard lock(watch().mutex);
      return !watch().active->alive();
    }));
    fs::rename(dirs.home() / "moved away", root);

    testing::ListingHold hold(root / "가운데");
    const auto saved = save("돌아온 뒤 " + N);
    EXPECT_TRUE(saved.ok) << saved.value.dump();
    ASSERT_EQ(hold.on_own_thread(), 0) << "the command walked the folders itself";
    ASSERT_TRUE(hold.wait_until_held()) << "no walk beside the command";
    switch (meanwhile) {
      case Meanwhile::CommandsAndWrites: {
        EXPECT_TRUE(save("그다음 " + N).ok);
        put("그사이 " + N + ".md", memo_bytes({"# 그사이", "그사이에 쓴 글 " + N}));
        put("가운데/그사이 안 " + N + ".md", memo_bytes({"# 그사이 안", "그사이에 쓴 글 " + N}));
        hold.let_go();
        EXPECT_TRUE(testing::wait_for([&] {
          auto found = search("그사이에 쓴 글 " + N);
          std::sort(found.begin(), found.end());
          return found == std::vector<std::string>{"가운데/그사이 안 " + N + ".md", "그사이 " + N + ".md"};
        })) << "another program's writes while the walk was held";
        EXPECT_EQ(search("그다음 " + N), std::vector<std::string>{"m.md"});
        put("나중 " + N + ".md", memo_bytes({"# 나중"}));
        EXPECT_TRUE(heard_of("나중 " + N + ".md")) << "the watch armed again tells the pages";
        break;
      }
      case Meanwhile::ThePagesAsk: {
        const auto asked_again = call("watch_storage");
        EXPECT_TRUE(asked_again.ok) << asked_again.value.dump();
        EXPECT_EQ(hold.on_own_thread(), 0) << "watch_storage walked the folders itself";
        hold.let_go();
        put("나중 " + N + ".md", memo_bytes({"# 나중"}));
        EXPECT_TRUE(heard_of("나중 " + N + ".md")) << "the watch armed again tells the pages";
        break;
      }
      case Meanwhile::WatchTakenAway: {
        std::uint64_t generation;
        {
          std::lock_guard lock(search_index().mutex);
          generation = search_index().generation;
        }
        take_active_watch(watch()).reset();
        hold.let_go();
        // As at the end of the app: waits for the re-arm's thread.
        stop_storage_watch(watch());
        // A watch put in place loads the index again.
        std::lock_guard lock(search_index().mutex);
        EXPECT_EQ(search_index().generation, generation) << "the watch taken away was armed again";
        break;
      }
      case Meanwhile::AppEnds: {
        const std::weak_ptr<Host> old_host = host;
        const auto old_watch = context->app.try_state<StorageWatch>();
        // The end calls the re-arm off, then waits for it: let go of then.
        std::thread let_go([&] {
          (void)testing::wait_for([&] {
            std::lock_guard lock(old_watch->mutex);
            return !old_watch->asked.has_value();
          });
          hold.let_go();
        });
        restart();
        let_go.join();
        EXPECT_TRUE(old_host.expired()) << "the re-arm kept the ended app";
        break;
      }
    }
    EXPECT_EQ(hold.held(), 1) << "one walk";
    if (meanwhile == Meanwhile::WatchTakenAway || meanwhile == Meanwhile::AppEnds) {
      EXPECT_EQ(hold.listed_after_let_go(), 0) << "the walk called off went on";
    }
  }
}

// Within a run the storage is the folder it was connected with: another
// folder put at its path (a copy of it brought back there, say) is neither
// watched nor loaded until the storage is opened again.
TEST_F(StorageWatchTest, AnotherFolderAtTheStoragesPathIsWatchedOnlyOnceTheStorageIsOpenedAgain) {
  put("kept.md", memo_bytes({"kept"}));
  start_watching();
  fs::rename(root, dirs.home() / "moved away");
  ASSERT_TRUE(next_change_event()) << "the failure's rescan";
  fs::create_directories(root);
  testing::make_storage(root, kStorageId);
  put("copy.md", memo_bytes({"copy"}));

  auto refused = call("watch_storage");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "STORAGE_MISSING") << refused.value.dump();
  EXPECT_EQ(indexed(), lines_on_disk(dirs.home() / "moved away")) << "the index still holds the folder it loaded";

  ASSERT_TRUE(connect(false).ok);
  ASSERT_TRUE(call("watch_storage").ok);
  ASSERT_TRUE(next_change_event()) << "the new folder's load is told";
  EXPECT_EQ(search("copy"), std::vector<std::string>{"copy.md"});
  EXPECT_TRUE(search("kept").empty());
  put("later.md", memo_bytes({"later"}));
  auto event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, batch_json({change("created", "later.md")}));
}

// Another copy of the program moves the storage, then hands its old folder
// to the system trash, keeps it as a storage of its own, or leaves that
// question open. The next command of this app finds the storage in its new
// folder, and the watch goes there with it: the pages hear the new folder
// with the index loaded there, and another program's edit of a memo in the
// moved storage reaches them and the search.
TEST_F(StorageWatchTest, AStorageMovedByAnotherCopyIsWatchedInItsNewFolder) {
  struct Case {
    const char* what;
    std::optional<bool> recycle;  // the other copy's answer about the old folder
  };
  const Case cases[] = {
      {"the old folder sent to the system trash", true},
      {"the old folder kept", false},
      {"the old folder not decided", std::nullopt},
  };
  const auto other_copy = [](const std::string& command, const Json& args) {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(testing::kNoAnswerAfter);
    const auto result = testing::invoke_apart(VELLOX_INVOKE_PATH, command, args, {}, limit);
    return result.exit_code == 0 ? std::string() : testing::answer_of(result, limit).dump();
  };
  put("memo.md", memo_bytes({"# Memo", "처음 글"}));
  start_watching();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path to = dirs.home() / ("옮긴 곳 " + std::to_string(++n));
    fs::create_directories(to);
    ASSERT_EQ(other_copy("move_storage", Json{{"path", to.native()}, {"inSubfolder", false}}), "");
    if (c.recycle) {
      ASSERT_EQ(other_copy("finish_old_storage", Json{{"recycle", *c.recycle}}), "");
    }

    ASSERT_TRUE(call("load_tree").ok);
    const Json moved = {{"path", to.native()}, {"id", kStorageId}};
    std::optional<Json> event;
    while ((event = next_change_event()) && event->value("storage", Json()) != moved) {
    }
    EXPECT_TRUE(event) << "the pages hear the storage's new folder";
    if (event) {
      EXPECT_EQ(*event, (Json{{"changes", Json::array()}, {"rescan", true}, {"storage", moved}}));
    }

    const std::string words = "고친" + std::to_string(n) + "번째";
    write_bytes(to / "memo.md", memo_bytes({"# Memo", words}));
    while ((event = next_change_event()) && *event != batch_json({change("modified", "memo.md")})) {
    }
    EXPECT_TRUE(event) << "another program's edit in the moved storage reaches the pages";
    EXPECT_EQ(search(words), std::vector<std::string>{"memo.md"});
  }
}

// A command arms a watch only where the pages asked for one on its storage
// and that watch no longer follows it: never in a process that did not ask
// (the headless runner answering one command), nor once a restore took the
// watch away, nor for another storage than the one asked for; and a watch
// alive on the storage stays as it is, the index with it.
TEST_F(StorageWatchTest, ACommandArmsNoWatchThePagesDidNotAskFor) {
  enum class Before { NothingAsked, WatchTakenAway, AnotherStorageConnected, WatchAlive };
  const std::pair<Before, const char*> cases[] = {
      {Before::NothingAsked, "no watch asked for"},
      {Before::WatchTakenAway, "the watch taken away, as a restore does"},
      {Before::AnotherStorageConnected, "another storage connected since"},
      {Before::WatchAlive, "the watch alive on the storage"},
  };
  const fs::path other = dirs.home() / "other";
  fs::create_directories(other);
  testing::make_storage(other, "other-storage");
  for (const auto& [before, what] : cases) {
    SCOPED_TRACE(what);
    stop_storage_watch(watch());
    set_current_storage(root, kStorageId);
    if (before != Before::NothingAsked) start_watching();
    if (before == Before::WatchTakenAway) take_active_watch(watch()).reset();
    if (before == Before::AnotherStorageConnected) set_current_storage(other, "other-storage");
    ActiveWatch* const kept = watch().active.get();
    const auto generation = search_index().generation;

    ASSERT_TRUE(call("load_tree").ok);
    std::lock_guard lock(watch().mutex);
    EXPECT_EQ(watch().active.get(), kept);
    EXPECT_EQ(search_index().generation, generation);
  }
}

TEST_F(StorageWatchTest, SwitchingStoragesSavesTheOldCacheAndWatchesTheNewOne) {
  put("a.md", memo_bytes({"in a"}));
  start_watching();
  put("a2.md", memo_bytes({"also in a"}));
  ASSERT_TRUE(next_change_event());
  const fs::path cache_a = *index::index_cache_path(kStorageId);
  fs::remove(cache_a);

  const fs::path other = dirs.home() / "other";
  fs::create_directories(other);
  testing::make_storage(other, "other-storage");
  write_bytes(other / "b.md", memo_bytes({"in b"}));
  set_current_storage(other, "other-storage");
  ASSERT_TRUE(call("watch_storage").ok);
  EXPECT_TRUE(fs::exists(cache_a)) << "the index of the storage left was saved";
  ASSERT_TRUE(next_change_event()) << "the new storage's load is told";
  EXPECT_EQ(search("in"), std::vector<std::string>{"b.md"});

  write_bytes(other / "c.md", memo_bytes({"in b too"}));
  auto event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, batch_json({change("created", "c.md")}));
}

TEST_F(StorageWatchTest, WithoutAStorageTheWatchIsNotStarted) {
  storage::AppConfig config = this->config();
  config.current_storage.reset();
  ASSERT_TRUE(storage::update_config(app_data(), config));
  auto reply = call("watch_storage");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, testing::app_error("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다", "연결된 저장소가 없습니다"));
  std::lock_guard lock(watch().mutex);
  EXPECT_FALSE(watch().active);
  EXPECT_FALSE(search_index().current);
}

TEST_F(StorageWatchTest, AWatchingAppEndsWithItsLastHolder) {
  start_watching();
  const std::weak_ptr<Host> old_host = host;
  restart();
  EXPECT_TRUE(old_host.expired()) << "the batching thread kept the app it belongs to alive";
  put("after.md", memo_bytes({"after"}));
  std::this_thread::sleep_for(kBatchQuiet * 2);
  EXPECT_TRUE(host->events().empty()) << "the ended app's watch still told the new one";
}

// ---------------------------------------------------------------------------
// Sticky notes

class StickyFollowTest : public StorageWatchTest {
 protected:
  void pin(std::vector<std::pair<std::string, std::string>> notes) {
    std::vector<sticky::Sticky> list;
    for (auto& [id, memo] : notes) {
      sticky::Sticky s;
      s.id = id;
      s.memo = memo;
      list.push_back(s);
      host->add_window("sticky-" + id);
    }
    stickies().set_sticky_storage(app_data(), connected_storage(), std::move(list));
  }
  std::vector<std::string> pinned() {
    std::lock_guard lock(stickies().mutex);
    std::vector<std::string> out;
    for (const auto& s : stickies().loaded->stickies) out.push_back(s.id + ":" + s.memo);
    return out;
  }
  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : host->events())
      if (e.name == name) out.push_back(e.target + " " + e.payload.dump());
    return out;
  }
  std::vector<std::string> closed_windows() {
    std::vector<std::string> out;
    for (const auto& c : host->window_calls())
      if (c.op == "destroy") out.push_back(c.label);
    return out;
  }
};

TEST_F(StickyFollowTest, NotesFollowTheirMemos) {
  put("dir/one.md", memo_bytes({"one"}));
  put("dir/two.md", memo_bytes({"two"}));
  put("solo.md", memo_bytes({"solo"}));
  put("edit.md", memo_bytes({"edit"}));
  pin({{"a1", "dir/one.md"}, {"a2", "dir/two.md"}, {"b", "solo.md"}, {"c", "edit.md"}});
  start_watching();

  // Changed: reloaded.
  put("edit.md", memo_bytes({"edited"}));
  ASSERT_TRUE(next_change_event());
  EXPECT_EQ(events_named("vellox://sticky-reload"), std::vector<std::string>{"sticky-c null"});

  // A folder renamed: its notes follow, are saved and reloaded.
  host->clear_records();
  seen_ = 0;
  fs::rename(root / "dir", root / "moved");
  ASSERT_TRUE(next_change_event());
  EXPECT_EQ(pinned(), (std::vector<std::string>{"a1:moved/one.md", "a2:moved/two.md", "b:solo.md", "c:edit.md"}));
  EXPECT_EQ(events_named("vellox://sticky-reload"),
            (std::vector<std::string>{"sticky-a1 null", "sticky-a2 null"}));
  auto saved = sticky::load_stickies_file(app_data(), kStorageId);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->front().memo, "moved/one.md");

  // One memo deleted: its note closes with the one-note notice.
  host->clear_records();
  seen_ = 0;
  fs::remove(root / "solo.md");
  ASSERT_TRUE(next_change_event());
  host->run_until([&] { return !closed_windows().empty(); }, kPatience);
  EXPECT_EQ(closed_windows(), std::vector<std::string>{"sticky-b"});
  EXPECT_EQ(events_named("vellox://stickies-closed"),
            std::vector<std::string>{"main \"'solo' 메모가 삭제되어 스티커를 닫았습니다\""});

  // A folder of two pinned memos deleted: the notice counts them.
  host->clear_records();
  seen_ = 0;
  fs::remove_all(root / "moved");
  ASSERT_TRUE(next_change_event());
  EXPECT_EQ(events_named("vellox://stickies-closed"),
            std::vector<std::string>{"main \"메모 2개가 삭제되어 스티커 2개를 닫았습니다\""});
  EXPECT_EQ(pinned(), std::vector<std::string>{"c:edit.md"});
}

// Another program puts another file at a pinned memo's name: moved over it
// (another memo, an editor's temporary file on its way in) or swapped with
// it in one step. The note stays with its name and shows what the name
// holds now; a note whose memo moved follows it.
TEST_F(StickyFollowTest, ANoteWhoseNameNowHoldsAnotherFileReloads) {
  put("over.md", memo_bytes({"over"}));
  put("pinned.md", memo_bytes({"pinned"}));
  put("saved.md", memo_bytes({"saved"}));
  put("saved.md.new", memo_bytes({"saved, edited"}));
  put("x.md", memo_bytes({"x"}));
  put("y.md", memo_bytes({"y"}));
  put("from.md", memo_bytes({"from"}));
  put("onto.md", memo_bytes({"onto"}));
  pin({{"p", "pinned.md"}, {"s", "saved.md"}, {"x", "x.md"}, {"y", "y.md"}, {"f", "from.md"}, {"o", "onto.md"}});
  start_watching();

  auto exchange = [&](const std::string& a, const std::string& b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (root / a).c_str(), AT_FDCWD, (root / b).c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> reloaded;
    std::vector<std::string> pinned_after;
  };
  const Step steps[] = {
      {"a memo moved over a pinned one", [&] { fs::rename(root / "over.md", root / "pinned.md"); },
       {"sticky-p null"}, {"p:pinned.md", "s:saved.md", "x:x.md", "y:y.md", "f:from.md", "o:onto.md"}},
      {"an editor's temporary file moved over a pinned memo",
       [&] { fs::rename(root / "saved.md.new", root / "saved.md"); }, {"sticky-s null"},
       {"p:pinned.md", "s:saved.md", "x:x.md", "y:y.md", "f:from.md", "o:onto.md"}},
      {"two pinned memos exchanged", [&] { exchange("x.md", "y.md"); }, {"sticky-x null", "sticky-y null"},
       {"p:pinned.md", "s:saved.md", "x:x.md", "y:y.md", "f:from.md", "o:onto.md"}},
      // Both notes show onto.md now; nothing of from.md's note is lost.
      {"a pinned memo moved over another pinned one", [&] { fs::rename(root / "from.md", root / "onto.md"); },
       {"sticky-o null", "sticky-f null"},
       {"p:pinned.md", "s:saved.md", "x:x.md", "y:y.md", "f:onto.md", "o:onto.md"}},
  };
  for (const auto& step : steps) {
    host->clear_records();
    seen_ = 0;
    step.act();
    ASSERT_TRUE(next_change_event()) << step.what;
    EXPECT_EQ(events_named("vellox://sticky-reload"), step.reloaded) << step.what;
    EXPECT_EQ(pinned(), step.pinned_after) << step.what;
    EXPECT_TRUE(closed_windows().empty()) << step.what;
  }
}

TEST_F(StickyFollowTest, TheAppsOwnSaveReloadsTheNoteWithoutTellingThePages) {
  put("mine.md", memo_bytes({"mine"}));
  pin({{"m", "mine.md"}});
  start_watching();
  ASSERT_TRUE(call("save_memo_content", Json{{"path", "mine.md"}, {"lines", {"mine", "more"}}}).ok);
  ASSERT_TRUE(wait_for_event("vellox://sticky-reload"));
  EXPECT_TRUE(change_events().empty());
}

TEST_F(StickyFollowTest, ARescanClosesNotesOfMissingMemosAndReloadsTheRest) {
  put("stays.md", memo_bytes({"stays"}));
  put("goes.md", memo_bytes({"goes"}));
  pin({{"s", "stays.md"}, {"g", "goes.md"}});
  start_watching();
  ActiveWatch* active;
  {
    std::lock_guard lock(watch().mutex);
    active = watch().active.get();
  }
  active->directory_watch().pause_for_tests();
  fs::remove(root / "goes.md");
  active->directory_watch().simulate_overflow();
  auto event = next_change_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, batch_json({}, true));
  EXPECT_EQ(pinned(), std::vector<std::string>{"s:stays.md"});
  EXPECT_EQ(events_named("vellox://sticky-reload"), std::vector<std::string>{"sticky-s null"});
}

// ---------------------------------------------------------------------------
// Batching, fed by hand

struct LoopHarness {
  LoopHarness() {
    host->add_window("main");
    follow_up.host = host;
    follow_up.index = std::make_shared<index::SearchIndex>();
    follow_up.restore_returned = [this](const storage::ConnectedStorage&, index::SearchIndex&) -> std::optional<Json> {
      ++returned_runs;
      return Json{{"items", Json::array({Json{{"type", "memo"}, {"path", "back.md"}}})}, {"images", 0}};
    };
  }
  void send(const std::string& path, WatchAction action = WatchAction::Added) {
    RawWatchEvent e;
    e.path = path;
    e.action = action;
    e.time = std::chrono::steady_clock::now();
    channel.send(std::move(e));
  }
  std::vector<Json> changes() {
    host->run_until_idle();
    std::vector<Json> out;
    for (const auto& e : host->events())
      if (e.name == "vellox://storage-changed") out.push_back(e.payload);
    return out;
  }

  testing::TempDir dir;
  // The folder plays the watched storage.
  storage::ConnectedStorage storage{dir.path(), "loop-storage", platform::RootFolder::open(dir.path()).value()};
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  RawEventChannel channel;
  WatchFollowUp follow_up;
  std::atomic<int> returned_runs{0};
};

TEST(WatchLoop, ASteadyStreamIsCutIntoBatchesOfAtMostOneAndAHalfSeconds) {
  LoopHarness h;
  std::thread loop([&] { watch_loop(h.channel, h.storage, h.follow_up); });
  for (int i = 0; i < 40; ++i) {
    h.send("m" + std::to_string(i) + ".md");
    std::this_thread::sleep_for(100ms);
  }
  h.channel.close_sending();
  loop.join();
  const auto batches = h.changes();
  EXPECT_GE(batches.size(), 3u) << "four seconds of notifications are not one batch";
  std::size_t total = 0;
  for (const auto& b : batches) total += b["changes"].size();
  EXPECT_EQ(total, 40u);
}

TEST(WatchLoop, TheBatchBeingCollectedWhenTheChannelClosesIsStillFollowedUp) {
  LoopHarness h;
  h.send("a.md");
  h.send("b.md");
  h.channel.close_sending();
  watch_loop(h.channel, h.storage, h.follow_up);
  const auto batches = h.changes();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], batch_json({change("created", "a.md"), change("created", "b.md")}));
}

TEST(WatchLoop, AnOutsideChangeInTheTrashBringsBackReturnedBundles) {
  LoopHarness h;
  // The app's own writes in the trash, and the trash folder itself, do not count.
  auto guard = begin_self_write({".trash"});
  h.send(".trash/mine/x.md");
  h.send(".trash", WatchAction::Modified);
  h.channel.close_sending();
  watch_loop(h.channel, h.storage, h.follow_up);
  EXPECT_EQ(h.returned_runs, 0);
  EXPECT_TRUE(h.changes().empty()) << "hidden paths leave no change";
  guard.end();

  LoopHarness other;
  other.send(".Trash/Vellox_memo_2024");
  other.channel.close_sending();
  watch_loop(other.channel, other.storage, other.follow_up);
  EXPECT_EQ(other.returned_runs, 1);
  other.host->run_until_idle();
  const auto events = other.host->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "vellox://trash-returned");
  EXPECT_EQ(events[0].payload.dump(), R"({"items":[{"type":"memo","path":"back.md"}],"images":0})");
}

// Another program swaps two names in one step (renameat2 with
// RENAME_EXCHANGE), and the batch quiet time falls between the two halves:
// each batch holds one plain move, a -> b, then b -> a. After each batch the
// index holds what the disk holds, and the pages hear of both names, as for
// a swap that arrives in one batch. The twins share name, size and time.
TEST(WatchLoop, AnExchangeSplitOverTwoBatchesIsFollowedAsWithinOne) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::string>>> memos;
    std::string a, b;
    std::vector<std::pair<std::string, std::vector<std::string>>> found;  // query, hits after the swap
    std::vector<std::string> pinned;  // memos with a sticky note; each note stays with its name
  };
  const Case cases[] = {
      {"two memos",
       {{"x.md", {"# x", "xray"}}, {"y.md", {"# y", "yank"}}},
       "x.md",
       "y.md",
       {{"xray", {"y.md"}}, {"yank", {"x.md"}}},
       {"x.md", "y.md"}},
      {"two folders",
       {{"A/same.md", {"# same", "from A"}}, {"A/sub/deep.md", {"# deep", "depth"}}, {"B/same.md", {"# same", "from B"}}},
       "A",
       "B",
       {{"from A", {"B/same.md"}}, {"from B", {"A/same.md"}}, {"depth", {"B/sub/deep.md"}}},
       {"A/same.md", "B/same.md"}},
  };
  for (const auto& c : cases) {
    LoopHarness h;
    const fs::path root = h.dir.path();
    index::SearchIndex& index = *h.follow_up.index;
    for (const auto& [rel, lines] : c.memos) {
      fs::create_directories((root / rel).parent_path());
      write_bytes(root / rel, memo_bytes(lines));
      ASSERT_TRUE(platform::set_modified_time(*h.storage.folder, root / rel, 1'700'000'000'000));
    }
    const auto generation = index::reset_index(index, h.storage.folder, root, std::nullopt);
    ASSERT_TRUE(generation && index::load_index(index, root, std::nullopt, *generation)) << c.what;
    auto stickies = std::make_shared<sticky::StickyStore>();
    std::vector<sticky::Sticky> notes;
    for (const auto& memo : c.pinned) {
      sticky::Sticky note;
      note.id = memo;
      note.memo = memo;
      notes.push_back(note);
    }
    stickies->set_sticky_storage(root / ".app", {root, "split", h.storage.folder}, notes);
    h.follow_up.stickies = stickies;
    auto pinned = [&] {
      std::lock_guard lock(stickies->mutex);
      std::vector<std::string> out;
      for (const auto& note : stickies->loaded->stickies) out.push_back(note.id + ":" + note.memo);
      return out;
    };
    std::vector<std::string> pinned_before;
    for (const auto& memo : c.pinned) pinned_before.push_back(memo + ":" + memo);
    ASSERT_EQ(::renameat2(AT_FDCWD, (root / c.a).c_str(), AT_FDCWD, (root / c.b).c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);

    // One batch per half: a channel of its own that closes after the move.
    auto deliver_move = [&](const std::string& from, const std::string& to) {
      RawEventChannel channel;
      for (const auto& [path, action] : {std::pair{from, WatchAction::RenamedOld}, {to, WatchAction::RenamedNew}}) {
        RawWatchEvent e;
        e.path = path;
        e.action = action;
        e.time = std::chrono::steady_clock::now();
        channel.send(std::move(e));
      }
      channel.close_sending();
      watch_loop(channel, h.storage, h.follow_up);
    };
    deliver_move(c.a, c.b);
    EXPECT_EQ(indexed_lines(index), lines_on_disk(root)) << c.what << ", after the first half";
    EXPECT_EQ(pinned(), pinned_before) << c.what << ", after the first half";
    deliver_move(c.b, c.a);
    EXPECT_EQ(indexed_lines(index), lines_on_disk(root)) << c.what << ", after the second half";
    EXPECT_EQ(pinned(), pinned_before) << c.what << ", after the second half";

    EXPECT_EQ(h.changes(), (std::vector<Json>{batch_json({change("modified", c.a), change("modified", c.b)}),
                                              batch_json({change("modified", c.b), change("modified", c.a)})}))
        << c.what;
    for (const auto& [query, paths] : c.found) {
      auto hits = index::run_memo_search(index, root, query);
      ASSERT_TRUE(hits) << c.what;
      std::vector<std::string> found;
      for (const auto& hit : *hits) found.push_back(hit.path);
      EXPECT_EQ(found, paths) << c.what << ": " << query;
    }
  }
}

TEST(WatchLoop, AFailureOrLostNotificationsAskForARescan) {
  for (auto kind : {RawWatchEvent::Kind::Overflow, RawWatchEvent::Kind::Error}) {
    LoopHarness h;
    RawWatchEvent e;
    e.kind = kind;
    h.channel.send(e);
    h.channel.close_sending();
    watch_loop(h.channel, h.storage, h.follow_up);
    EXPECT_EQ(h.changes(), std::vector<Json>{batch_json({}, true)});
  }
}

}  // namespace
}  // namespace vellox::watcher
