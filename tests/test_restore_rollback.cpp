// A restore that fails once it has begun to exchange the storage's content,
// or that another program races by exchanging one of the restore's
// temporary folders with a link, or that dies and is recovered at the next
// opening: the storage holds its old content again (or, after a restore
// that answered success, the restored one), whatever another program put
// into it stays there, nothing outside the storage is touched, and nothing
// is deleted that the restore did not bring.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/restore.h"
#include "platform/fs.h"
#include "storage/connected.h"
#include "storage/restore_recovery.h"
#include "support/fault_sweep.h"
#include "support/path_swapper.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "support/zip_builder.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOldFolder = ".vellox-restore-old.tmp";
const std::string kStaging = ".vellox-restore.tmp";
const std::string kDone = ".vellox-restore-done.tmp";
const std::string kPhaseFile = ".vellox-restore-phase2";

// A storage's content as tree_snapshot reads it: the marker, an image, a
// folder of the same name in every content, and `memos` memos at the top,
// each named and filled after `label`.
Tree content(const std::string& label, int memos) {
  Tree t;
  t[".vellox-storage"] = testing::marker_bytes(kId);
  t[".assets/"] = "";
  t[".assets/" + label + ".png"] = "\x89PNG " + label;
  t["일기/"] = "";
  t["일기/" + label + ".md"] = testing::memo_bytes({"# " + label, "일기"});
  for (int i = 0; i < memos; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", i);
    t[label + " " + number + ".md"] = testing::memo_bytes({"# " + label + " " + number, "내용 " + std::string(number)});
  }
  return t;
}

// Writes the entries of `tree` into folder beside what it holds.
void write_entries(const fs::path& folder, const Tree& tree) {
  for (const auto& [rel, bytes] : tree) {
    if (rel.ends_with("/")) fs::create_directories(folder / rel.substr(0, rel.size() - 1));
    else testing::write_bytes(folder / rel, bytes);
  }
}

Tree with(Tree tree, const Tree& more) {
  for (const auto& [rel, bytes] : more) tree[rel] = bytes;
  return tree;
}

// Another program rewrites the file in place with other bytes of the same
// size and puts its last-write time back, as tools that keep file times do
// (and as a program may to hide a change): the inode, the size and the
// last-write time are what they were. Answers the bytes it now holds.
std::string edit_in_place_keeping_time(const fs::path& path) {
  struct stat before {};
  EXPECT_EQ(::lstat(path.c_str(), &before), 0) << path;
  std::string bytes = testing::read_bytes(path);
  EXPECT_GE(bytes.size(), 6u) << path;
  bytes.replace(0, 6, "EDITED");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  struct stat after {};
  EXPECT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  return bytes;
}

// Whether a file with these bytes lies anywhere in the tree.
bool holds_bytes(const Tree& tree, const std::string& bytes) {
  for (const auto& [rel, held] : tree)
    if (!rel.ends_with("/") && held == bytes) return true;
  return false;
}

// Another program, once a roll-back begins to take the brought files back
// into its bin: right before the first of them moves, it exchanges every
// brought file of the storage with a file of its own (so its own goes into
// the bin), right before the next move (the one that would put its file
// back) it puts yet another file at the name its file left, and then the
// system trash refuses that file (a device error, not a missing trash).
class ExchangedIntoTheBin {
 public:
  // `brought`: the storage-relative paths of the brought files in `root`.
  ExchangedIntoTheBin(fs::path root, fs::path theirs, const std::vector<std::string>& brought)
      : root_(std::move(root)), theirs_(std::move(theirs)) {
    for (const auto& rel : brought) {
      theirs_bytes_[rel] = "theirs: " + rel;
      testing::write_bytes(theirs_ / rel, theirs_bytes_[rel]);
    }
  }

  // The fault plan's step, once the roll-back has begun.
  int before(std::string_view operation) {
    if (operation == "send_to_trash" && !taken_.empty() && !refused_) {
      refused_ = true;
      return EIO;
    }
    if (operation != "move_between") return 0;
    if (++moves_ == 1) {
      for (const auto& [rel, bytes] : theirs_bytes_)
        EXPECT_EQ(::renameat2(AT_FDCWD, (root_ / rel).c_str(), AT_FDCWD, (theirs_ / rel).c_str(), RENAME_EXCHANGE), 0)
            << rel;
    } else if (moves_ == 2) {
      for (const auto& [rel, bytes] : theirs_bytes_)
        if (taken_.empty() && !fs::exists(root_ / rel)) {
          taken_ = rel;
          testing::write_bytes(root_ / rel, "taker's");
        }
    }
    return 0;
  }

  // The bytes of the file of theirs that went into the bin.
  std::string in_the_bin() const { return taken_.empty() ? std::string() : theirs_bytes_.at(taken_); }
  const std::string& taken() const { return taken_; }
  bool refused() const { return refused_; }

 private:
  fs::path root_, theirs_;
  std::map<std::string, std::string> theirs_bytes_;
  int moves_ = 0;
  std::string taken_;
  bool refused_ = false;
};

// Another program's write into what a restore brought, once the brought
// file `arrived` is in the storage as the archive holds it.
struct BroughtChange {
  const char* name;
  std::string arrived;
  Tree written;
};

const BroughtChange kBroughtChanges[] = {
    {"a memo into a brought folder the old content has too", "일기/후.md", {{"일기/받은 메모.md", "someone else's"}}},
    {"a memo into a folder only the archive has", "후 모음/후.md", {{"후 모음/받은 메모.md", "someone else's"}}},
    {"a brought memo rewritten in place", "후 003.md", {{"후 003.md", "edited by hand"}}},
    {"a memo of a brought folder rewritten in place", "일기/후.md", {{"일기/후.md", "edited by hand"}}},
};

class RestoreRollback : public testing::StorageTest {
 protected:
  RestoreRollback() : testing::StorageTest(testing::StorageOptions{}.recorded("store", kId)) {}

  // The archive of `restored`, kept outside the backup folder, and `old` in
  // the storage; a folder outside the storage holding every name of both.
  void prepare(const Tree& old, const Tree& restored) {
    old_ = old;
    restored_ = restored;
    testing::restore_tree(root, restored);
    ASSERT_TRUE(call("backup_start").ok);
    auto listed = backup::list_storage_backups(dirs.home() / "Documents" / "Vellox 백업" / ("store_" + kId.substr(0, 8)), kId);
    ASSERT_TRUE(listed.ok() && listed->size() == 1u);
    archive_ = dirs.home() / "saved.zip";
    fs::copy_file(listed->front().path, archive_, fs::copy_options::overwrite_existing);
    outside_ = place("outside");
    Tree decoy;
    for (const auto& tree : {old, restored})
      for (const auto& [rel, bytes] : tree)
        // A name that is a file in one content and a folder in the other is
        // a folder here.
        if (rel.ends_with("/") || (!old.count(rel + "/") && !restored.count(rel + "/")))
          decoy[rel] = rel.ends_with("/") ? "" : "OUTSIDE " + rel;
    testing::restore_tree(outside_, decoy);
    outside_before_ = testing::tree_snapshot(outside_);
    reset();
  }

  // The storage as every round starts it: the same folder, the old content.
  void reset() {
    testing::restore_tree(root, old_);
    testing::clear_program_system_trash();
  }

  testing::CommandReply restore() { return call("backup_restore", Json{{"path", archive_.string()}}); }

  // Every file of `tree` lies somewhere in the system trash with its bytes.
  ::testing::AssertionResult in_system_trash(const Tree& tree) const {
    const Tree trashed = testing::tree_snapshot(testing::program_system_trash() / "files");
    for (const auto& [rel, bytes] : tree) {
      if (rel.ends_with("/")) continue;
      bool found = false;
      for (const auto& [path, held] : trashed)
        found = found || (held == bytes && (path == rel || path.ends_with("/" + rel)));
      if (!found) return ::testing::AssertionFailure() << rel << " is not in the system trash";
    }
    return ::testing::AssertionSuccess();
  }

  // The storage holds the old content, and besides it every file of `kept`
  // (another program's, or an archive's file it changed) either in the
  // storage at its path with its bytes or in the system trash: nothing of
  // them was deleted. Where `aside` says so (no system trash took
  // anything), it may instead lie at its path with one of its names
  // moved aside to the free name " (2)".
  ::testing::AssertionResult old_content_keeping(const Tree& kept, bool aside = false) const {
    Tree rest = snapshot();
    for (const auto& [rel, bytes] : kept) {
      std::vector<std::string> places = aside ? moved_aside(rel) : std::vector<std::string>{};
      places.insert(places.begin(), rel);
      bool found_it = false;
      for (const auto& place : places) {
        auto found = rest.find(place);
        if (found == rest.end() || found->second != bytes) continue;
        rest.erase(found);
        // The folders on its way that the old content lacks came with it.
        for (std::size_t slash = place.find('/'); slash != std::string::npos; slash = place.find('/', slash + 1))
          if (!old_.count(place.substr(0, slash + 1))) rest.erase(place.substr(0, slash + 1));
        found_it = true;
        break;
      }
      if (!found_it && (aside || !in_system_trash({{rel, bytes}})))
        return ::testing::AssertionFailure() << rel << " is neither in the storage nor in the system trash";
    }
    if (rest != old_) {
      std::string diff;
      for (const auto& [k, v] : rest) if (!old_.count(k) || old_.at(k) != v) diff += " +" + k;
      for (const auto& [k, v] : old_) if (!rest.count(k)) diff += " -" + k;
      return ::testing::AssertionFailure() << "the storage does not hold the old content:" << diff;
    }
    return ::testing::AssertionSuccess();
  }

  // The paths of rel with one of its names given the free-name number
  // " (2)" (a memo's before its ".md").
  static std::vector<std::string> moved_aside(const std::string& rel) {
    std::vector<std::string> out;
    for (std::size_t begin = 0; begin < rel.size();) {
      std::size_t end = rel.find('/', begin);
      const bool last = end == std::string::npos;
      if (last) end = rel.size();
      const std::string name = rel.substr(begin, end - begin);
      const std::string moved = last && name.ends_with(".md") ? name.substr(0, name.size() - 3) + " (2).md" : name + " (2)";
      out.push_back(rel.substr(0, begin) + moved + rel.substr(end));
      begin = end + 1;
    }
    return out;
  }

  // A restore from the old content that fails once `c.arrived` has come
  // into the storage as the archive holds it, right after another program
  // wrote `c.written`. Answers the restore's reply, or none when the brought
  // file never arrived.
  std::optional<testing::CommandReply> restore_failing_after(const BroughtChange& c) {
    bool written = false;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t, std::string_view) {
      if (written || !fs::exists(root / c.arrived) || testing::read_bytes(root / c.arrived) != restored_.at(c.arrived))
        return 0;
      write_entries(root, c.written);
      written = true;
      return EIO;
    };
    testing::CommandReply reply;
    {
      testing::ScopedFaultPlan scoped(plan);
      reply = restore();
    }
    if (!written) return std::nullopt;
    return reply;
  }

  // After a restore that answered `reply`, and once the storage is opened
  // again (which repairs what a raced restore may have left): the old
  // content, or after a success the restored one with the old content in
  // the system trash; `extra` beside it either way. Nothing outside changed.
  void expect_whole(const testing::CommandReply& reply, const Tree& extra = {}) {
    EXPECT_EQ(testing::tree_snapshot(outside_), outside_before_) << "the folder outside the storage changed";
    auto opened = connect(false);
    EXPECT_TRUE(opened.ok) << opened.value;
    if (reply.ok) {
      EXPECT_EQ(snapshot(), with(restored_, extra));
      EXPECT_TRUE(in_system_trash(old_));
    } else {
      EXPECT_EQ(snapshot(), with(old_, extra)) << reply.value;
    }
  }

  Tree old_, restored_, outside_before_;
  fs::path archive_, outside_;
};

// Another program writes into the storage's top folder while the restored
// entries move in, and then a step of that move fails: the restore answers
// the failure and takes back only what it brought.
TEST_F(RestoreRollback, WhatAnotherProgramWritesDuringTheSecondPhaseStays) {
  prepare(content("전", 20), content("후", 20));
  struct Foreign {
    const char* name;
    Tree written;
    // Written under a name of the old content, which takes it back: the
    // file in its way goes to the system trash, not away for good.
    bool in_the_way;
  };
  const Foreign cases[] = {
      {"a new file", {{"받은 파일.md", "someone else's"}}, false},
      {"a new folder", {{"동기화/", ""}, {"동기화/받은.md", "synced"}}, false},
      {"a file under an old memo's name", {{"전 003.md", "someone else's copy"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    int since_phase_file = 0;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t, std::string_view) {
      if (!fs::exists(root / kOldFolder / kPhaseFile)) return 0;
      if (++since_phase_file == 1) write_entries(root, c.written);
      return since_phase_file == 3 ? EIO : 0;
    };
    testing::CommandReply reply;
    {
      testing::ScopedFaultPlan scoped(plan);
      reply = restore();
    }
    ASSERT_GE(since_phase_file, 3) << "the second phase was never reached";
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(testing::tree_snapshot(outside_), outside_before_);
    if (c.in_the_way) {
      EXPECT_EQ(snapshot(), old_);
      EXPECT_TRUE(in_system_trash(c.written));
    } else {
      EXPECT_EQ(snapshot(), with(old_, c.written));
    }
    expect_whole(reply, c.in_the_way ? Tree{} : c.written);
  }
}

// Another program writes into what the archive brought, once it is in the
// storage and before a later step of the exchange fails: a memo into a
// brought folder, or a brought memo rewritten in place. The roll-back takes
// back only the archive's files as they came; the rest stays in the storage
// or goes to the system trash under its name.
TEST_F(RestoreRollback, WhatAnotherProgramWritesIntoBroughtEntriesStays) {
  prepare(content("전", 20), with(content("후", 20), {{"후 모음/", ""}, {"후 모음/후.md", "archive's"}}));
  for (const auto& c : kBroughtChanges) {
    SCOPED_TRACE(c.name);
    reset();
    const auto reply = restore_failing_after(c);
    ASSERT_TRUE(reply) << "the brought entry never arrived";
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(testing::tree_snapshot(outside_), outside_before_);
    EXPECT_TRUE(old_content_keeping(c.written));
    auto opened = connect(false);
    EXPECT_TRUE(opened.ok) << opened.value;
    EXPECT_TRUE(old_content_keeping(c.written));
  }
}

// The roll-back of a failed restore takes the brought files into its bin,
// the staging folder, which is then deleted. Another program exchanges its
// own file in at a brought file's name right before the move, takes the
// name before the file can go back, and the system trash refuses the file
// for a reason other than a missing trash (a device error): the file of
// theirs is never deleted with the bin, but stays in the storage.
TEST_F(RestoreRollback, AFileOfAnotherProgramTakenIntoTheBinIsNeverDeletedWithIt) {
  prepare(content("전", 5), content("후", 5));
  std::optional<ExchangedIntoTheBin> other;
  int since_phase_file = 0;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    if (other) return other->before(operation);
    if (!fs::exists(root / kOldFolder / kPhaseFile) || ++since_phase_file < 3) return 0;
    // The second phase fails here, and the roll-back begins.
    std::vector<std::string> brought;
    for (const auto& [rel, bytes] : snapshot())
      if (!rel.ends_with("/") && restored_.count(rel) && restored_.at(rel) == bytes && !old_.count(rel))
        brought.push_back(rel);
    other.emplace(root, place("theirs"), brought);
    return EIO;
  };
  testing::CommandReply reply;
  {
    testing::ScopedFaultPlan scoped(plan);
    reply = restore();
  }
  ASSERT_TRUE(other) << "the second phase was never reached";
  ASSERT_FALSE(other->taken().empty()) << "no file of theirs went into the bin";
  ASSERT_TRUE(other->refused()) << "the system trash was never asked";
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(holds_bytes(snapshot(), other->in_the_bin())) << other->taken() << ": the file of theirs is gone";
  auto opened = connect(false);
  EXPECT_TRUE(opened.ok) << opened.value;
  EXPECT_TRUE(holds_bytes(snapshot(), other->in_the_bin())) << other->taken() << ": the file of theirs is gone";
  EXPECT_EQ(testing::read_bytes(root / other->taken()), "taker's");
}

// The same where no system trash takes anything from the storage (its home
// trash is a link to the storage itself, as good as a drive without one),
// with entries also written where the old content needs their names. The
// roll-back moves each entry in its way to a free name beside it (" (2)")
// instead, and goes on: the storage opens again with its old content, and
// nothing written is lost.
TEST_F(RestoreRollback, WithoutASystemTrashWhatIsInTheWayOfTheOldContentMovesToAFreeName) {
  prepare(with(content("전", 20), {{"자료", "old file"}}),
          with(content("후", 20),
               {{"후 모음/", ""}, {"후 모음/후.md", "archive's"}, {"자료/", ""}, {"자료/후.md", "archive's"}}));
  std::vector<BroughtChange> changes(std::begin(kBroughtChanges), std::end(kBroughtChanges));
  changes.push_back({"a memo under an old memo's name at the top", "후 003.md", {{"전 003.md", "someone else's"}}});
  changes.push_back(
      {"a memo under an old memo's name in a brought folder", "일기/후.md", {{"일기/전.md", "someone else's"}}});
  changes.push_back({"a memo into a brought folder whose name an old file has", "자료/후.md",
                     {{"자료/받은 메모.md", "someone else's"}}});
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    reset();
    testing::HomeTrashLink no_trash(root);
    const auto reply = restore_failing_after(c);
    ASSERT_TRUE(reply) << "the brought entry never arrived";
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(testing::tree_snapshot(outside_), outside_before_);
    EXPECT_TRUE(old_content_keeping(c.written, /*aside=*/true));
    auto opened = connect(false);
    EXPECT_TRUE(opened.ok) << opened.value;
    EXPECT_TRUE(old_content_keeping(c.written, /*aside=*/true));
  }
}

// Where no system trash takes the content a restore replaced, what the
// automatic backup holds byte for byte is deleted from it. Another program
// puts a link at the backup folder's path once the backup is written,
// leading to a folder of its own with archives of the same names that hold
// a file no backup holds: the backup read back is still the one written,
// and that file stays.
TEST_F(RestoreRollback, TheBackupReadBackIsTheOneWrittenWhereverItsFolderPathLeadsMeanwhile) {
  const std::string draft = "a draft no backup holds";
  prepare(with(content("전", 2), {{"초안.tmp", draft}}), content("후", 2));
  const fs::path folder = dirs.home() / "Documents" / "Vellox 백업" / ("store_" + kId.substr(0, 8));
  const fs::path theirs = place("theirs");
  testing::HomeTrashLink no_trash(root);
  bool linked = false;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view) {
    if (linked || !fs::exists(root / kStaging)) return 0;
    linked = true;
    for (const auto& entry : fs::directory_iterator(folder))
      testing::write_bytes(theirs / entry.path().filename(),
                           testing::build_zip({{".vellox-storage", testing::marker_entry_bytes(kId)}, {"초안.tmp", draft}}));
    fs::rename(folder, folder.native() + ".away");
    fs::create_directory_symlink(theirs, folder);
    return 0;
  };
  testing::CommandReply reply;
  {
    testing::ScopedFaultPlan scoped(plan);
    reply = restore();
  }
  ASSERT_TRUE(linked) << "the restore never made its staging folder";
  EXPECT_TRUE(reply.ok) << reply.value;
  // The rest of the replaced content, which the backup written holds, went.
  EXPECT_EQ(testing::tree_snapshot(root / kDone), (Tree{{"초안.tmp", draft}}));
}

// Another program exchanges one of the restore's temporary folders with a
// link (to a folder outside the storage, or to one of its own folders),
// over and over, while backup_restore runs. The link lives beside the
// storage; the name it is exchanged with exists only while the restore
// runs, so every exchange falls inside it.
TEST_F(RestoreRollback, ARestoreRacedByAnotherProgramLosesNothing) {
  // Many entries at the top, so that each phase takes a while.
  prepare(content("전", 60), content("후", 60));
  constexpr int kRounds = 10;
  // On a busy machine the racing thread may get no turn while the restore
  // runs: the rounds go on, up to this many, until an exchange fell inside.
  constexpr int kMostRounds = 200;
  struct Race {
    const char* name;
    std::string temporary;
    bool link_into_storage;
  };
  const Race races[] = {
      {"old folder, link outside", kOldFolder, false},
      {"old folder, link to a folder of the storage", kOldFolder, true},
      {"staging folder, link outside", kStaging, false},
      {"staging folder, link to a folder of the storage", kStaging, true},
  };
  const fs::path link = dirs.home() / "racer-link";
  for (const auto& race : races) {
    SCOPED_TRACE(race.name);
    fs::remove(link);
    fs::create_directory_symlink(race.link_into_storage ? root / "일기" : outside_, link);
    const std::string target = fs::read_symlink(link).string();
    int rounds = 0;
    int raced_rounds = 0;
    for (; rounds < kMostRounds && (rounds < kRounds || raced_rounds == 0); ++rounds) {
      SCOPED_TRACE("round " + std::to_string(rounds));
      reset();
      testing::CommandReply reply;
      {
        testing::PathSwapper racer(root / race.temporary, link, 1000u + static_cast<unsigned>(rounds),
                                   testing::PathSwapper::Start::WhenBothExist);
        reply = restore();
        if (racer.swaps() > 0) ++raced_rounds;
        racer.stop();
      }
      // The other program's link is still its own, beside the storage.
      ASSERT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link).string(), target);
      expect_whole(reply);
      if (HasFailure()) break;
    }
    EXPECT_GT(raced_rounds, 0) << "no exchange fell inside a restore in " << rounds << " rounds";
  }
}

// The same other program, made to act at one step: right before mutating
// call k of the restore it exchanges one temporary folder with its link,
// and only puts it back once the restore has answered. Every step of the
// restore is tried in turn, the final rename, the hand-off of the replaced
// content to the system trash and the clean-up among them: the other
// program's link never goes to the trash, and what the restore left under
// its own names is cleaned up at the next opening.
TEST_F(RestoreRollback, AnExchangeBeforeAnyStepLosesNothing) {
  prepare(content("전", 2), content("후", 2));
  const fs::path link = dirs.home() / "racer-link";
  for (const std::string& temporary : {kOldFolder, kStaging, kDone}) {
    SCOPED_TRACE(temporary);
    bool exchanged = false;
    testing::sweep_calls(
        "the restore",
        [&](std::uint64_t k) {
          platform::FaultPlan plan;
          plan.before_call = [&, k](std::uint64_t call, std::string_view) {
            if (call == k && k != 0)
              exchanged = ::renameat2(AT_FDCWD, (root / temporary).c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
            return 0;
          };
          return plan;
        },
        [&] {
          exchanged = false;
          reset();
          fs::remove_all(link);
          fs::create_directory_symlink(outside_, link);
        },
        [&] { return restore(); },
        [&](std::uint64_t k, const std::string&, const testing::CommandReply& reply) {
          if (k == 0) {
            ASSERT_TRUE(reply.ok) << reply.value;
          }
          if (exchanged) {
            EXPECT_EQ(::renameat2(AT_FDCWD, (root / temporary).c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0)
                << "the other program's link was taken away";
          }
          ASSERT_TRUE(fs::is_symlink(link));
          expect_whole(reply);
        });
  }
}

// The machine dies while the restored entries move in, the third of them
// about to move.
class CrashedRestore : public RestoreRollback {
 protected:
  void SetUp() override {
    prepare(content("전", 5), content("후", 5));
    crash();
  }

  // From the old content: a restore in a child process that dies at its
  // step calls_before_crash() after the phase file.
  void crash() {
    platform::FaultPlan plan;
    int since_phase_file = 0;
    plan.before_call = [&](std::uint64_t, std::string_view) {
      if (fs::exists(root / kOldFolder / kPhaseFile) && ++since_phase_file == calls_before_crash())
        _exit(testing::kCrashExitCode);
      return 0;
    };
    const auto run = testing::run_in_child(plan, [&] {
      auto connected = storage::connected_storage_root(app_data());
      return std::string(connected && backup::restore_from_backup(app_data(), *connected, archive_).ok() ? "ok"
                                                                                                       : "failed");
    });
    ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << run.answer;
    ASSERT_TRUE(fs::exists(root / kOldFolder / kPhaseFile));
  }

  virtual int calls_before_crash() const { return 4; }

  // The archive's entries that had moved into the root.
  Tree restored_in_root() const {
    Tree out;
    for (const auto& [rel, bytes] : snapshot())
      if (restored_.count(rel) && restored_.at(rel) == bytes && !old_.count(rel)) out[rel] = bytes;
    return out;
  }
};

// Before the app starts again another program writes into the storage's
// top folder: the opening rolls the restore back and keeps that file.
TEST_F(CrashedRestore, TheOpeningKeepsWhatAnotherProgramWrote) {
  ASSERT_FALSE(restored_in_root().empty());
  put("받은 파일.md", "someone else's");
  restart();
  auto opened = connect(false);
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value.value("recovered", false), true);
  EXPECT_EQ(snapshot(), with(old_, {{"받은 파일.md", "someone else's"}}));
  EXPECT_EQ(testing::tree_snapshot(outside_), outside_before_);
}

// While the opening takes the archive's entries back out of the root,
// another program exchanges its own files in at their names, right after the
// opening looked at the first of them: its files stay in the root, none goes
// with the restored entries, which are deleted.
// The same crash, with memos of the archive already in the top folder.
class CrashedLaterRestore : public CrashedRestore {
 protected:
  int calls_before_crash() const override { return 7; }

  // Once another program wrote `written` before the app starts again: the
  // opening rolls the restore back and keeps every file of it.
  void expect_the_opening_keeps(const Tree& written) {
    restart();
    auto opened = connect(false);
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_EQ(opened.value.value("recovered", false), true);
    EXPECT_TRUE(old_content_keeping(written));
    EXPECT_EQ(testing::tree_snapshot(outside_), outside_before_);
  }
};

TEST_F(CrashedLaterRestore, FilesExchangedInWhileTheOpeningTakesTheRestoredOnesBackStay) {
  Tree theirs;
  for (const auto& [rel, bytes] : restored_in_root())
    if (rel.find('/') == std::string::npos && rel != ".vellox-storage") theirs[rel] = "theirs: " + rel;
  ASSERT_FALSE(theirs.empty());
  const fs::path elsewhere = place("theirs");
  write_entries(elsewhere, theirs);
  restart();
  bool exchanged = false;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation != "move_between" || exchanged) return 0;
    exchanged = true;
    for (const auto& [name, bytes] : theirs)
      EXPECT_EQ(::renameat2(AT_FDCWD, (root / name).c_str(), AT_FDCWD, (elsewhere / name).c_str(), RENAME_EXCHANGE), 0);
    return 0;
  };
  platform::set_fault_plan(plan);
  auto opened = connect(false);
  platform::clear_fault_plan();
  ASSERT_TRUE(exchanged);
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(snapshot(), with(old_, theirs));
}

// Before the app starts again another program writes into what the archive
// brought: a memo into the brought folder, memos rewritten in place. The
// opening takes back only the archive's files as they came.
TEST_F(CrashedLaterRestore, WhatAnotherProgramWroteIntoBroughtEntriesStays) {
  const Tree in_root = restored_in_root();
  ASSERT_TRUE(in_root.count("일기/후.md") && in_root.count("후 000.md")) << "the brought entries never arrived";
  const Tree written = {{"일기/받은 메모.md", "someone else's"},
                        {"일기/후.md", "edited by hand"},
                        {"후 000.md", "edited by hand"}};
  write_entries(root, written);
  expect_the_opening_keeps(written);
}

// Before the app starts again another program edits brought memos in
// place, one at the top (moved into the storage by the exchange itself)
// and one in a brought folder, keeping their size, and puts their
// last-write times back: inode, size and last-write time are as they came.
// The opening keeps both: a file counts as it came only when it holds the
// archive's bytes, whatever its times say.
TEST_F(CrashedLaterRestore, ASameSizeEditWhoseLastWriteTimeIsPutBackStays) {
  const Tree in_root = restored_in_root();
  ASSERT_TRUE(in_root.count("일기/후.md") && in_root.count("후 000.md")) << "the brought entries never arrived";
  Tree written;
  for (const std::string rel : {"일기/후.md", "후 000.md"}) written[rel] = edit_in_place_keeping_time(root / rel);
  expect_the_opening_keeps(written);
}

// The phase file as the version before wrote it (version 2): its files
// carry no change time and no CRC-32, so a same-size edit whose last-write
// time was put back cannot be told from a file as it came. Read
// conservatively: no brought file is deleted, each stays in the storage (or
// goes to the system trash where an old entry needs its name).
TEST_F(CrashedLaterRestore, APhaseFileOfTheVersionBeforeKeepsEveryBroughtFile) {
  const fs::path phase = root / kOldFolder / kPhaseFile;
  std::istringstream lines(testing::read_bytes(phase));
  std::string version2;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(word);
    if (line == "vellox-restore-phase2 3") line = "vellox-restore-phase2 2";
    else if (words.size() == 7 && words[0] == "file")
      line = words[0] + " " + words[1] + " " + words[2] + " " + words[3] + " " + words[6];
    version2 += line + "\n";
  }
  ASSERT_TRUE(version2.starts_with("vellox-restore-phase2 2\n")) << version2;
  ::chmod(phase.c_str(), 0644);
  testing::write_bytes(phase, version2);
  Tree brought;
  for (const auto& [rel, bytes] : restored_in_root())
    if (!rel.ends_with("/")) brought[rel] = bytes;
  ASSERT_TRUE(brought.count("후 000.md") && brought.count("일기/후.md")) << "the brought entries never arrived";
  edit_in_place_keeping_time(root / "후 000.md");
  brought["후 000.md"] = testing::read_bytes(root / "후 000.md");
  restart();
  auto opened = connect(false);
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value.value("recovered", false), true);
  EXPECT_TRUE(old_content_keeping(brought));
}

// The opening's roll-back, raced as a failed restore's is above: a file of
// another program's exchanged into its bin, its name taken, the system
// trash refusing it for a device error. The file of theirs stays in the
// storage, also once the opening has run again.
TEST_F(CrashedLaterRestore, AFileOfAnotherProgramTakenIntoTheOpeningsBinIsNeverDeletedWithIt) {
  std::vector<std::string> brought;
  for (const auto& [rel, bytes] : restored_in_root())
    if (!rel.ends_with("/")) brought.push_back(rel);
  ASSERT_FALSE(brought.empty());
  restart();
  ExchangedIntoTheBin other(root, place("theirs"), brought);
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) { return other.before(operation); };
  platform::set_fault_plan(plan);
  auto opened = connect(false);
  platform::clear_fault_plan();
  ASSERT_FALSE(other.taken().empty()) << "no file of theirs went into the bin";
  ASSERT_TRUE(other.refused()) << "the system trash was never asked";
  EXPECT_TRUE(holds_bytes(snapshot(), other.in_the_bin())) << other.taken() << ": the file of theirs is gone";
  auto again = connect(false);
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_TRUE(holds_bytes(snapshot(), other.in_the_bin())) << other.taken() << ": the file of theirs is gone";
}

// The machine dies while the opening takes the brought files back, right
// after a file of another program's (exchanged in at a brought file's name
// before the move) went into the bin and before it was looked at there.
// The next opening finds it in the bin, where the record names no such
// file, and puts it back into the storage before the bin goes.
TEST_F(CrashedLaterRestore, AFileLeftInTheBinByACrashGoesBackIntoTheStorage) {
  std::vector<std::string> brought;
  for (const auto& [rel, bytes] : restored_in_root())
    if (!rel.ends_with("/")) brought.push_back(rel);
  ASSERT_FALSE(brought.empty());
  restart();
  ExchangedIntoTheBin other(root, place("theirs"), brought);
  int moves = 0;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation == "move_between" && ++moves == 2) _exit(testing::kCrashExitCode);
    return other.before(operation);
  };
  const auto run = testing::run_in_child(plan, [&] {
    auto recovered = storage::recover_interrupted_restore(*platform::RootFolder::open(root).value(), root);
    return std::string(recovered ? "recovered" : "failed");
  });
  ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << run.answer;
  // The first move took their file (exchanged in at the first brought
  // file's name) into the bin.
  const std::string first = [&] {
    for (const auto& rel : brought)
      if (!fs::exists(root / rel)) return rel;
    return std::string();
  }();
  ASSERT_FALSE(first.empty()) << "no file went into the bin";
  const std::string theirs = "theirs: " + first;
  auto opened = connect(false);
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value.value("recovered", false), true);
  EXPECT_TRUE(holds_bytes(snapshot(), theirs)) << first << ": the file of theirs is gone";
}

// The same where no system trash takes anything from the storage, with
// memos also written under names of the old content, at the top and in a
// brought folder: the opening moves each to a free name beside the old
// entry it is in the way of, and the storage opens with the old content.
TEST_F(CrashedLaterRestore, WithoutASystemTrashWhatIsInTheWayOfTheOldContentMovesToAFreeName) {
  const Tree in_root = restored_in_root();
  ASSERT_TRUE(in_root.count("일기/후.md") && in_root.count("후 000.md")) << "the brought entries never arrived";
  const Tree written = {{"일기/받은 메모.md", "someone else's"}, {"일기/후.md", "edited by hand"},
                        {"후 000.md", "edited by hand"},         {"일기/전.md", "someone else's"},
                        {"전 001.md", "someone else's"}};
  write_entries(root, written);
  restart();
  testing::HomeTrashLink no_trash(root);
  auto opened = connect(false);
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value.value("recovered", false), true);
  EXPECT_TRUE(old_content_keeping(written, /*aside=*/true));
  EXPECT_EQ(testing::tree_snapshot(outside_), outside_before_);
}

// Where no system trash takes anything either: another program writes into
// the brought files in place right after the opening looked at the first of
// them, which it then takes into its bin, and puts a file of its own at that
// one's name once it has gone. The file in the bin cannot go back under its
// name: it comes back beside it, under a free name.
TEST_F(CrashedLaterRestore, WithoutASystemTrashAFileTheOpeningCannotPutBackStaysBesideItsName) {
  Tree brought;
  for (const auto& [rel, bytes] : restored_in_root())
    if (!rel.ends_with("/")) brought[rel] = bytes;
  ASSERT_FALSE(brought.empty());
  restart();
  testing::HomeTrashLink no_trash(root);
  int moves = 0;
  std::string taken;  // the brought file whose name the other program took
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation != "move_between") return 0;
    if (++moves == 1) {
      for (const auto& [rel, bytes] : brought) std::ofstream(root / rel, std::ios::binary | std::ios::app) << " edited";
    } else if (taken.empty()) {
      for (const auto& [rel, bytes] : brought)
        if (taken.empty() && !fs::exists(root / rel)) {
          taken = rel;
          testing::write_bytes(root / rel, "theirs");
        }
    }
    return 0;
  };
  platform::set_fault_plan(plan);
  auto opened = connect(false);
  platform::clear_fault_plan();
  ASSERT_FALSE(taken.empty()) << "no brought file was taken into the bin";
  ASSERT_TRUE(opened.ok) << opened.value;
  Tree expected = old_;
  for (const auto& [rel, bytes] : brought) expected[rel] = bytes + " edited";
  expected[taken] = "theirs";
  expected[moved_aside(taken).back()] = brought.at(taken) + " edited";
  EXPECT_EQ(snapshot(), expected);
}

// The same, with the opening's recovery stopped at each of its steps in turn
// (a full disk, a device error) and then run again: nothing another program
// wrote is lost in between either.
TEST_F(CrashedLaterRestore, ARecoveryStoppedAnywhereAndRunAgainKeepsWhatAnotherProgramWrote) {
  const Tree written = {{"일기/받은 메모.md", "someone else's"}, {"후 000.md", "edited by hand"}};
  const auto recover = [&] { return storage::recover_interrupted_restore(*platform::RootFolder::open(root).value(), root); };
  testing::sweep_calls(
      "the recovery", testing::failing(EIO),
      [&] {
        reset();
        crash();
        write_entries(root, written);
      },
      recover,
      [&](std::uint64_t k, const auto& stopped) {
        if (k == 0) {
          ASSERT_TRUE(stopped.ok()) << stopped.error().display();
        }
        auto rerun = recover();
        ASSERT_TRUE(rerun.ok()) << rerun.error().display();
        EXPECT_TRUE(old_content_keeping(written));
      });
}

// The storage folder is copied (or synced to another machine) as the crash
// left it: the copy's phase file names a folder the copy does not hold, so
// it cannot tell which entries came from the archive. The copy opens with
// the old content; what its root held goes to the system trash.
TEST_F(CrashedRestore, ACopyOpensWithTheOldContentAndTrashesWhatItsRootHeld) {
  const Tree in_root = restored_in_root();
  ASSERT_FALSE(in_root.empty());
  const fs::path copy = dirs.home() / "copy";
  fs::copy(root, copy, fs::copy_options::recursive);
  testing::write_bytes(copy / "받은 파일.md", "someone else's");
  testing::clear_program_system_trash();
  auto opened = call("open_storage", Json{{"path", copy.string()}, {"createIfEmpty", false}});
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value.value("recovered", false), true);
  // A copy beside its storage gets an id of its own.
  auto copied = testing::tree_snapshot(copy);
  auto expected = old_;
  copied.erase(".vellox-storage");
  expected.erase(".vellox-storage");
  EXPECT_EQ(copied, expected);
  EXPECT_TRUE(in_system_trash(with(in_root, {{"받은 파일.md", "someone else's"}})));
}

// Another program edits the brought files in place, keeping their size and
// putting their last-write times back, in the moment between the opening's
// look at the first of them and its move into the bin: that file was judged
// as it came, but holds the edit by the time it lies in the bin. Whether
// the opening goes on (the look after the move) or dies right after the
// move (the next opening finds the file in the bin), the edit stays.
TEST_F(CrashedLaterRestore, ASameSizeEditBetweenTheLookAndTheMoveIntoTheBinStays) {
  for (const bool crash_after_the_move : {false, true}) {
    SCOPED_TRACE(crash_after_the_move ? "a crash after the move" : "the same run");
    if (crash_after_the_move) {
      reset();
      crash();
    }
    Tree edited;
    for (const auto& [rel, bytes] : restored_in_root())
      if (!rel.ends_with("/")) edited[rel] = "EDITED" + bytes.substr(6);
    ASSERT_TRUE(edited.count("후 000.md") && edited.count("일기/후.md")) << "the brought entries never arrived";
    restart();
    int moves = 0;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t, std::string_view operation) {
      if (operation != "move_between") return 0;
      if (++moves == 1)
        for (const auto& [rel, bytes] : edited) EXPECT_EQ(edit_in_place_keeping_time(root / rel), bytes) << rel;
      else if (moves == 2 && crash_after_the_move)
        _exit(testing::kCrashExitCode);
      return 0;
    };
    if (crash_after_the_move) {
      const auto run = testing::run_in_child(plan, [&] {
        auto recovered = storage::recover_interrupted_restore(*platform::RootFolder::open(root).value(), root);
        return std::string(recovered ? "recovered" : "failed");
      });
      ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << run.answer;
    } else {
      platform::set_fault_plan(plan);
      auto opened = connect(false);
      platform::clear_fault_plan();
      ASSERT_TRUE(opened.ok) << opened.value;
      ASSERT_GE(moves, 1);
    }
    auto opened = connect(false);
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_TRUE(old_content_keeping(edited));
  }
}


// Where no system trash takes the content a restore replaced, what no backup
// holds stays in the done folder for good, and every later opening finds
// it. That is no restore at work: while another copy of the program holds
// the storage's long work (an emptying of its trash), the storage still
// opens.
TEST_F(RestoreRollback, AReplacedContentLeftForGoodDoesNotKeepTheStorageFromOpeningDuringLongWork) {
  prepare(content("전", 3), content("후", 3));
  testing::HomeTrashLink no_trash(root);
  put("작업.tmp", "no backup holds this");
  const auto restored = restore();
  ASSERT_TRUE(restored.ok) << restored.value;
  ASSERT_TRUE(fs::is_directory(root / kDone)) << "nothing was left of the replaced content";
  const auto left = testing::tree_snapshot(root / kDone);
  restart();
  auto folder = platform::RootFolder::open(root);
  ASSERT_TRUE(folder.ok());
  auto other = platform::lock_folder_until(**folder, std::chrono::steady_clock::now());
  ASSERT_TRUE(other.ok() && other->has_value()) << "the other copy's lock";
  auto opened = connect(false);
  EXPECT_TRUE(opened.ok) << opened.value;
  // Left as it was, for the next opening.
  EXPECT_EQ(testing::tree_snapshot(root / kDone), left);
}

}  // namespace
}  // namespace vellox
