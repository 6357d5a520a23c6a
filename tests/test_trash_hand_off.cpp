// The hand-off note of an emptying (".trash/.handing-over"): what lies under
// its name is trusted only as a small regular note, what a note names is
// acted on only as a real folder of the trash, and the bundles of one
// emptying are noted in batches, one note for many.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/time.h"
#include "support/fault_sweep.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "trash/bundle.h"
#include "trash/empty.h"
#include "trash/hand_off.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::StorageTest;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

std::string yyyymmdd(platform::FileTimeMs at) {
  auto local = platform::to_local_time(at);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", local->year, local->month, local->day);
  return buf;
}

std::string note_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<trash::HandOff> hand_offs;
  for (const auto& [from, to] : pairs) hand_offs.push_back({from, to});
  return trash::serialize_hand_off_note(hand_offs);
}

// The entries of ".trash" whose names begin with the note's name, but are
// not it: the notes set aside.
std::vector<fs::path> set_aside(const fs::path& trash) {
  std::vector<fs::path> out;
  if (!fs::exists(trash)) return out;
  for (const auto& entry : fs::directory_iterator(trash)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".handing-over.")) out.push_back(entry.path());
  }
  return out;
}

class TrashHandOffTest : public StorageTest {
 protected:
  // A memo bundle "<bundle>/<stem>.md" with its record.
  void memo_bundle(const std::string& bundle, const std::string& stem, bool emptied = false,
                   const std::string& original = "") {
    put(".trash/" + bundle + "/" + stem + ".md", testing::memo_bytes({"# " + stem}));
    trash::RestoreInfo info;
    info.original_path = original.empty() ? stem + ".md" : original;
    info.deleted_at = "2024-05-01T09:05:07+09:00";
    info.emptied = emptied;
    put(".trash/" + bundle + "/restore.json", trash::serialize_restore_info(info));
  }

  static bool in_system_trash(const std::string& name) {
    return fs::is_directory(testing::program_system_trash() / "files" / name);
  }
  static std::size_t in_system_trash_count() {
    const fs::path files = testing::program_system_trash() / "files";
    if (!fs::exists(files)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(files), fs::directory_iterator()));
  }
  std::optional<trash::RestoreInfo> record_of(const std::string& bundle) const {
    return trash::read_restore_info(platform::outside, root / ".trash" / bundle);
  }
  fs::path note() const { return root / ".trash/.handing-over"; }
};

// What another program puts under the note's name that cannot be read as
// a note, one case each.
struct Occupant {
  const char* name;
  std::function<void(const fs::path& note, const fs::path& root)> plant;
  bool kept;  // set aside (else removed)
  std::function<void(const fs::path& kept)> check_kept = nullptr;
};

void PrintTo(const Occupant& o, std::ostream* os) { *os << o.name; }

const Occupant kOccupants[] = {
    {"Folder",
     [](const fs::path& note, const fs::path&) {
       fs::create_directories(note / "inner");
       testing::write_bytes(note / "inner/user.txt", "user bytes");
     },
     true,
     [](const fs::path& kept) {
       EXPECT_TRUE(fs::is_directory(kept));
       EXPECT_EQ(testing::read_bytes(kept / "inner/user.txt"), "user bytes");
     }},
    {"LinkToAFolderOfTheUsers",
     [](const fs::path& note, const fs::path&) { fs::create_directory_symlink("../여행", note); }, false},
    {"LinkToANoteLikeFile",
     [](const fs::path& note, const fs::path& root) {
       testing::write_bytes(root / "elsewhere.bin", note_of({{"a", "b"}}));
       fs::create_symlink("../elsewhere.bin", note);
     },
     false},
    {"DanglingLink", [](const fs::path& note, const fs::path&) { fs::create_symlink("nowhere", note); }, false},
    {"Fifo", [](const fs::path& note, const fs::path&) { ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0); }, false},
    {"HugeSparseFile",
     [](const fs::path& note, const fs::path&) {
       const int fd = ::open(note.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
       ::close(fd);
     },
     true, [](const fs::path& kept) { EXPECT_EQ(fs::file_size(kept), std::uintmax_t{64} << 30); }},
    {"FileJustOverTheBound",
     [](const fs::path& note, const fs::path&) {
       testing::write_bytes(note, std::string(trash::kMaxHandOffNoteBytes + 1, 'a'));
     },
     true, [](const fs::path& kept) { EXPECT_EQ(fs::file_size(kept), trash::kMaxHandOffNoteBytes + 1); }},
    {"FileThatIsNoNote", [](const fs::path& note, const fs::path&) { testing::write_bytes(note, "only one name"); },
     true, [](const fs::path& kept) { EXPECT_EQ(testing::read_bytes(kept), "only one name"); }},
};

class TrashHandOffOccupied : public TrashHandOffTest, public ::testing::WithParamInterface<Occupant> {};

// Whatever lies under the note's name that cannot be read as a note, the
// trash goes on working: a bundle the user took back out of the system
// trash comes back into the storage, an emptying empties, and what stood
// there is set aside (kept under a new name beside it) or removed when it
// holds no bytes of its own, and said on stderr. A FIFO never holds the
// run, and a huge sparse file is never read into memory.
TEST_P(TrashHandOffOccupied, WhatCannotBeReadAsANoteIsSetAsideAndTheTrashGoesOn) {
  const Occupant& c = GetParam();
  testing::clear_program_system_trash();
  memo_bundle("20240501-090507_note", "note");
  memo_bundle("Vellox_back_20240603", "back", /*emptied=*/true);
  put("여행/메모.md", testing::memo_bytes({"# 여행"}));
  c.plant(note(), root);
  if (HasFatalFailure()) return;
  const auto user_before = snapshot("여행");

  ::testing::internal::CaptureStderr();
  auto returned = call("process_returned_bundles");
  auto emptied = call("empty_trash");
  const std::string said = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(returned.ok) << returned.value.dump();
  EXPECT_EQ(returned.value.dump(), R"({"items":[{"type":"memo","path":"back.md"}],"images":0})");
  EXPECT_EQ(bytes_of("back.md"), testing::memo_bytes({"# back"}));
  ASSERT_TRUE(emptied.ok) << emptied.value.dump();
  EXPECT_EQ(emptied.value.dump(), R"({"emptied":1,"failed":[],"cleanedImages":0})");
  EXPECT_TRUE(in_system_trash("Vellox_note_" + yyyymmdd(platform::now_ms())));
  EXPECT_FALSE(exists(".trash/20240501-090507_note"));

  // The note's name is free again, and what stood there is said.
  EXPECT_FALSE(fs::exists(fs::symlink_status(note())));
  EXPECT_NE(said.find(".trash/.handing-over"), std::string::npos) << said;
  const auto aside = set_aside(root / ".trash");
  if (c.kept) {
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(said.find(aside[0].filename().string()), std::string::npos) << said;
    c.check_kept(aside[0]);
  } else {
    EXPECT_EQ(aside.size(), 0u);
  }
  // What a link led to is as it was.
  EXPECT_EQ(snapshot("여행"), user_before);
}

INSTANTIATE_TEST_SUITE_P(NoteName, TrashHandOffOccupied, ::testing::ValuesIn(kOccupants),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO stands at the note's name when it is looked at; another program
// puts a file of its own there right before it is cleared away: that file
// is set aside with its bytes, never removed for the FIFO it replaced.
TEST_F(TrashHandOffTest, AFilePutAtTheNotesNameAfterTheLookIsKept) {
  put(".trash/.keep", "");
  ASSERT_EQ(::mkfifo(note().c_str(), 0600), 0);
  const fs::path theirs = root / "theirs.txt";
  testing::write_bytes(theirs, "their bytes");
  bool swapped = false;
  platform::FaultPlan other;
  other.before_call = [&](std::uint64_t, std::string_view) {
    if (!std::exchange(swapped, true)) EXPECT_EQ(::rename(theirs.c_str(), note().c_str()), 0);
    return 0;
  };
  platform::set_fault_plan(other);
  auto returned = call("process_returned_bundles");
  platform::clear_fault_plan();
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(returned.ok) << returned.value.dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(note())));
  const auto aside = set_aside(root / ".trash");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_bytes(aside[0]), "their bytes");
}

// A note naming an entry of ".trash" that is a link to a folder of the
// user's: nothing is done through the link. The user's folder is not moved
// into the trash, and no image of its "assets" folder is deleted because
// ".assets" holds the same name.
TEST_F(TrashHandOffTest, ANoteNamingALinkNeverActsThroughIt) {
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "an absolute link" : "a relative link");
    fs::remove_all(root / ".trash");
    fs::remove_all(root / "여행");
    put("여행/메모.md", testing::memo_bytes({"# 여행"}));
    put("여행/assets/a.png", "only copy");
    put(".assets/a.png", "another image of that name");
    put(".trash/.keep", "");
    fs::create_directory_symlink(absolute ? root / "여행" : fs::path("../여행"), root / ".trash/x");
    put(".trash/.handing-over", note_of({{"y", "x"}}));
    const auto user_before = snapshot("여행");
    const auto assets_before = snapshot(".assets");

    auto returned = call("process_returned_bundles");
    ASSERT_TRUE(returned.ok) << returned.value.dump();
    EXPECT_EQ(snapshot("여행"), user_before);
    EXPECT_EQ(snapshot(".assets"), assets_before);
    EXPECT_TRUE(fs::is_symlink(root / ".trash/x"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".trash/y")));
    // Settled: the note names nothing of the trash's own.
    EXPECT_FALSE(fs::exists(fs::symlink_status(note())));
  }
}

// A bundle of the note whose deleted item was the user's folder named
// "assets" carries no images: settled, none of that folder's files goes
// into ".assets" (one whose name ".assets" holds would be deleted there as
// the same image). Nor does a bundle whose record cannot be read or names
// no item: it may be that folder.
TEST_F(TrashHandOffTest, ABundleThatMayBeAFolderNamedAssetsKeepsItsFilesWhenSettled) {
  const auto record = [](const std::string& original) {
    trash::RestoreInfo info;
    info.type = trash::BundleKind::Folder;
    info.original_path = original;
    info.deleted_at = "2024-05-01T09:05:07+09:00";
    info.emptied = true;
    return trash::serialize_restore_info(info);
  };
  const struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"the record names the folder", record("assets")},
      {"the record cannot be read", "{\"type\": \"folder\", \"emp"},
      {"the record names no item", record("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / ".trash");
    fs::remove_all(root / ".assets");
    put(".assets/same.png", "an image of that name");
    put(".trash/Vellox_assets_20240603/assets/m.md", testing::memo_bytes({"# 내 메모"}));
    put(".trash/Vellox_assets_20240603/assets/photo.png", "mine");
    put(".trash/Vellox_assets_20240603/assets/same.png", "mine too");
    put(".trash/Vellox_assets_20240603/restore.json", c.record);
    put(".trash/.handing-over", note_of({{"20240501-090507_assets", "Vellox_assets_20240603"}}));
    const auto assets_before = snapshot(".assets");
    const auto folder_before = snapshot(".trash/Vellox_assets_20240603/assets");

    auto returned = call("process_returned_bundles");
    ASSERT_TRUE(returned.ok) << returned.value.dump();
    EXPECT_EQ(snapshot(".assets"), assets_before);
    EXPECT_EQ(snapshot(".trash/20240501-090507_assets/assets"), folder_before);
    EXPECT_FALSE(fs::exists(note()));
  }
}

// An emptying named a link in the trash as a bundle, as the note's reader
// would not act on it: the emptying renames nothing through it either.
TEST_F(TrashHandOffTest, AnEmptyingNeverTakesALinkInTheTrashForABundle) {
  put("여행/메모.md", testing::memo_bytes({"# 여행"}));
  trash::RestoreInfo info;
  info.type = trash::BundleKind::Folder;
  info.original_path = "메모.md";
  put("여행/restore.json", trash::serialize_restore_info(info));
  put(".trash/.keep", "");
  fs::create_directory_symlink("../여행", root / ".trash/x");
  const auto before = snapshot();
  auto result = trash::empty_bundles(connected_storage(), {".trash/x"}, platform::now_ms());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->emptied, 0u);
  EXPECT_EQ(result->failed, std::vector<std::string>{".trash/x"});
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(fs::is_symlink(root / ".trash/x"));
}

// Stopped half-way through a batch (killed at its second hand-off), an
// emptying leaves every bundle of the batch that did not reach the system
// trash in the trash list under its own name, never taken back into the
// storage; the next emptying hands them over.
TEST_F(TrashHandOffTest, AnEmptyingKilledInTheMiddleOfABatchLeavesTheRestInTheTrash) {
  testing::clear_program_system_trash();
  const std::vector<std::string> bundles = {"20240501-090501_one", "20240501-090502_two", "20240501-090503_three"};
  memo_bundle(bundles[0], "one");
  memo_bundle(bundles[1], "two");
  memo_bundle(bundles[2], "three");
  int hand_offs = 0;
  platform::FaultPlan killed;
  killed.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation == "send_to_trash" && ++hand_offs == 2) {
      std::fflush(nullptr);
      _exit(testing::kCrashExitCode);
    }
    return 0;
  };
  const auto run = testing::run_in_child(killed, [&] {
    (void)trash::empty_all_bundles(connected_storage(), platform::now_ms());
    return std::string("handed over");
  });
  ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << "the emptying never reached its second hand-off";
  ASSERT_EQ(in_system_trash_count(), 1u);
  ASSERT_TRUE(fs::is_regular_file(note()));

  auto returned = call("process_returned_bundles");
  ASSERT_TRUE(returned.ok) << returned.value.dump();
  EXPECT_EQ(returned.value.dump(), R"({"items":[],"images":0})");
  for (const char* memo : {"one.md", "two.md", "three.md"}) EXPECT_FALSE(exists(memo)) << memo;
  EXPECT_FALSE(fs::exists(note()));
  auto listed = call("list_trash");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value.size(), 2u) << listed.value.dump();
  for (const auto& entry : listed.value) {
    const std::string name = entry.at("entry").get<std::string>().substr(std::string(".trash/").size());
    auto record = record_of(name);
    ASSERT_TRUE(record) << name;
    EXPECT_FALSE(record->emptied) << name;
    EXPECT_NE(std::find(bundles.begin(), bundles.end(), name), bundles.end()) << name;
  }

  auto emptied = call("empty_trash");
  ASSERT_TRUE(emptied.ok) << emptied.value.dump();
  EXPECT_EQ(emptied.value.dump(), R"({"emptied":2,"failed":[],"cleanedImages":0})");
  EXPECT_EQ(in_system_trash_count(), 3u);
  EXPECT_EQ(snapshot(".trash"), (std::map<std::string, std::string>{}));
}

// A note of several bundles, as a batch killed before its hand-offs leaves
// it: every bundle still in ".trash" under its new name goes back, also
// beside a name of the note that is a link (which is left as it is).
TEST_F(TrashHandOffTest, EveryBundleOfANoteGoesBackAndALinkAmongThemIsLeftAlone) {
  memo_bundle("Vellox_one_20240603", "one", /*emptied=*/true);
  memo_bundle("20240501-090502_two", "two");  // never renamed
  memo_bundle("Vellox_three_20240603", "three", /*emptied=*/true);
  put("여행/메모.md", testing::memo_bytes({"# 여행"}));
  fs::create_directory_symlink("../여행", root / ".trash/Vellox_link_20240603");
  put(".trash/.handing-over", note_of({{"20240501-090501_one", "Vellox_one_20240603"},
                                       {"20240501-090502_two", "Vellox_two_20240603"},
                                       {"20240501-090509_link", "Vellox_link_20240603"},
                                       {"20240501-090503_three", "Vellox_three_20240603"}}));
  const auto user_before = snapshot("여행");

  auto returned = call("process_returned_bundles");
  ASSERT_TRUE(returned.ok) << returned.value.dump();
  EXPECT_EQ(returned.value.dump(), R"({"items":[],"images":0})");
  for (const char* bundle : {"20240501-090501_one", "20240501-090502_two", "20240501-090503_three"}) {
    auto record = record_of(bundle);
    ASSERT_TRUE(record) << bundle;
    EXPECT_FALSE(record->emptied) << bundle;
  }
  EXPECT_FALSE(exists(".trash/Vellox_one_20240603"));
  EXPECT_FALSE(exists(".trash/Vellox_three_20240603"));
  EXPECT_TRUE(fs::is_symlink(root / ".trash/Vellox_link_20240603"));
  EXPECT_EQ(snapshot("여행"), user_before);
  EXPECT_FALSE(fs::exists(note()));
}

// The note of an emptying is written once per batch of bundles, not once
// per bundle: 3 bundles, one note; one more than a batch holds, two.
TEST_F(TrashHandOffTest, ABatchOfBundlesIsNotedOnce) {
  for (const std::size_t count : {std::size_t{3}, trash::kHandOffBatch + 1}) {
    SCOPED_TRACE(count);
    testing::clear_program_system_trash();
    fs::remove_all(root / ".trash");
    for (std::size_t i = 0; i < count; ++i) memo_bundle("20240501-090507_m" + std::to_string(i), "m" + std::to_string(i));
    // The note appears between two mutating calls: counted at the next one.
    int notes = 0;
    bool there = false;
    platform::FaultPlan watch;
    watch.before_call = [&](std::uint64_t, std::string_view) {
      const bool now_there = fs::exists(note());
      if (now_there && !there) ++notes;
      there = now_there;
      return 0;
    };
    platform::set_fault_plan(watch);
    auto emptied = call("empty_trash");
    platform::clear_fault_plan();
    ASSERT_TRUE(emptied.ok) << emptied.value.dump();
    EXPECT_EQ(emptied.value.at("emptied"), count) << emptied.value.dump();
    EXPECT_EQ(notes, count > trash::kHandOffBatch ? 2 : 1);
    EXPECT_FALSE(fs::exists(note()));
  }
}

// Another program takes a bundle's new name after the note was written and
// before the bundle is renamed: the bundle leaves under the next free name,
// noted again, and the other program's folder stays.
TEST_F(TrashHandOffTest, ANameTakenAfterTheNoteIsNotedAgainUnderTheNextName) {
  memo_bundle("20240501-090501_one", "one");
  memo_bundle("20240501-090502_two", "two");
  const std::string date = yyyymmdd(platform::now_ms());
  bool taken = false;
  platform::FaultPlan other;
  other.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation == "move_no_replace" && !taken) {
      taken = true;
      fs::create_directory(root / ".trash" / ("Vellox_two_" + date));
      fs::create_directory(root / ".trash" / ("Vellox_one_" + date));
    }
    return 0;
  };
  platform::set_fault_plan(other);
  auto emptied = call("empty_trash");
  platform::clear_fault_plan();
  ASSERT_TRUE(taken);
  ASSERT_TRUE(emptied.ok) << emptied.value.dump();
  EXPECT_EQ(emptied.value.dump(), R"({"emptied":2,"failed":[],"cleanedImages":0})");
  EXPECT_TRUE(in_system_trash("Vellox_one_" + date + " (2)"));
  EXPECT_TRUE(in_system_trash("Vellox_two_" + date + " (2)"));
  EXPECT_TRUE(fs::is_directory(root / ".trash" / ("Vellox_one_" + date)));
  EXPECT_TRUE(fs::is_directory(root / ".trash" / ("Vellox_two_" + date)));
  EXPECT_FALSE(fs::exists(note()));
}

// A note holds only names the trash lists: one that names a name that is
// not UTF-8, that is cut through a character or that is white space alone,
// in any of its places, is no note and is set aside like any other. No
// bundle is ever renamed to such a name: every bundle stays listed under
// its own name and leaves with the next emptying.
TEST_F(TrashHandOffTest, ANoteNamingANameTheTrashCannotListHidesNoBundle) {
  const std::string one = "20240501-090501_one";
  const std::string two = "20240501-090502_two";
  const std::string bad = "\xff\xfe-bad";
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"its from is not UTF-8", {{bad, one}}},
      {"its to is not UTF-8", {{one, bad}}},
      {"a later from is not UTF-8", {{"20240501-090509_gone", "Vellox_gone_20240603"}, {bad, two}}},
      {"its from is cut through a character", {{"메모\xeb\xa9", one}}},
      {"its from is white space alone", {{"   ", one}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::clear_program_system_trash();
    fs::remove_all(root / ".trash");
    memo_bundle(one, "one");
    memo_bundle(two, "two");
    put(".trash/.handing-over", note_of(c.pairs));

    auto returned = call("process_returned_bundles");
    ASSERT_TRUE(returned.ok) << returned.value.dump();
    EXPECT_EQ(returned.value.dump(), R"({"items":[],"images":0})");
    std::set<std::string> folders;  // every folder of the trash but the app's own dot names
    for (const auto& entry : fs::directory_iterator(root / ".trash"))
      if (entry.is_directory() && !entry.path().filename().string().starts_with("."))
        folders.insert(entry.path().filename().string());
    EXPECT_EQ(folders, (std::set<std::string>{one, two}));
    auto listed = call("list_trash");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    std::set<std::string> entries;
    for (const auto& entry : listed.value) entries.insert(entry.at("entry").get<std::string>());
    EXPECT_EQ(entries, (std::set<std::string>{".trash/" + one, ".trash/" + two}));

    auto emptied = call("empty_trash");
    ASSERT_TRUE(emptied.ok) << emptied.value.dump();
    EXPECT_EQ(emptied.value.dump(), R"({"emptied":2,"failed":[],"cleanedImages":0})");
    EXPECT_EQ(in_system_trash_count(), 2u);
    EXPECT_FALSE(fs::exists(note()));
  }
}

// Another program puts a file of its own at the note's name after the note
// was judged done with and before it is removed: that file is kept with
// its bytes, whether the note was an emptying's own or one that a stopped
// emptying left and a run settles.
TEST_F(TrashHandOffTest, AFilePutAtTheNotesNameBeforeItGoesIsKept) {
  const std::string date = yyyymmdd(platform::now_ms());
  const struct {
    const char* what;
    std::function<void()> seed;
    // Whether the note's bundles are done with: the note is removed next.
    std::function<bool(const fs::path& trash)> done;
    const char* command;
    const char* answer;
  } cases[] = {
      {"an emptying's note",
       [this] { memo_bundle("20240501-090501_one", "one"); },
       [&](const fs::path& trash) {
         return !fs::exists(trash / "20240501-090501_one") && !fs::exists(trash / ("Vellox_one_" + date));
       },
       "empty_trash", R"({"emptied":1,"failed":[],"cleanedImages":0})"},
      {"a stopped emptying's note",
       [this] {
         memo_bundle("Vellox_one_20240603", "one", /*emptied=*/true);
         put(".trash/.handing-over", note_of({{"20240501-090501_one", "Vellox_one_20240603"}}));
       },
       [](const fs::path& trash) { return fs::exists(trash / "20240501-090501_one"); }, "process_returned_bundles",
       R"({"items":[],"images":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::clear_program_system_trash();
    fs::remove_all(root / ".trash");
    c.seed();
    const fs::path theirs = root / "theirs.txt";
    testing::write_bytes(theirs, "their bytes");
    bool put_there = false;
    platform::FaultPlan other;
    other.before_call = [&](std::uint64_t, std::string_view) {
      if (!put_there && c.done(root / ".trash")) {
        put_there = true;
        EXPECT_EQ(::rename(theirs.c_str(), note().c_str()), 0);
      }
      return 0;
    };
    platform::set_fault_plan(other);
    ::testing::internal::CaptureStderr();
    auto answered = call(c.command);
    const std::string said = ::testing::internal::GetCapturedStderr();
    platform::clear_fault_plan();
    ASSERT_TRUE(put_there) << "the note was never done with";
    ASSERT_TRUE(answered.ok) << answered.value.dump();
    EXPECT_EQ(answered.value.dump(), c.answer);

    // Kept: at the note's name or set aside beside it; a run that holds the
    // trash afterwards sets it aside if it is still there, and keeps it.
    auto returned = call("process_returned_bundles");
    ASSERT_TRUE(returned.ok) << returned.value.dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(note())));
    const auto aside = set_aside(root / ".trash");
    EXPECT_EQ(aside.size(), 1u) << said;
    if (aside.size() == 1) EXPECT_EQ(testing::read_bytes(aside[0]), "their bytes");
  }
}

TEST(TrashHandOffNote, ReadsWhatItWritesAndNothingElse) {
  const std::vector<trash::HandOff> one = {{"20240501-090507_note", "Vellox_note_20240603"}};
  // The note of one bundle is the note earlier versions wrote.
  EXPECT_EQ(trash::serialize_hand_off_note(one), std::string("20240501-090507_note\0Vellox_note_20240603", 41));
  EXPECT_EQ(trash::parse_hand_off_note(trash::serialize_hand_off_note(one)), one);
  const std::vector<trash::HandOff> two = {{"a", "b"}, {"c", "d"}};
  EXPECT_EQ(trash::parse_hand_off_note(std::string("a\0b\0c\0d", 7)), two);
  const std::string refused[] = {
      "",
      "a",
      std::string("a\0", 2),
      std::string("a\0b\0c", 5),
      std::string("a\0b\0", 4),
      std::string("\0b", 2),
      std::string(".a\0b", 4),
      std::string("a\0..", 4),
      std::string("a/x\0b", 5),
      std::string("a\0a", 3),
      std::string("a\0b\0b\0c", 7),
      std::string(256, 'a') + std::string("\0b", 2),
      // Names the trash cannot list: not UTF-8, cut through a character,
      // white space alone.
      std::string("\xff\xfe-bad\0b", 8),
      std::string("a\0\xff\xfe-bad", 8),
      std::string("\xeb\xa9\0b", 4),
      std::string("   \0b", 5),
  };
  for (const auto& bytes : refused) EXPECT_EQ(trash::parse_hand_off_note(bytes), std::nullopt) << bytes;
}

}  // namespace
}  // namespace vellox
