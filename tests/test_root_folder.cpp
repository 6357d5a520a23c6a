// Paths beneath an open root folder, handed to each call as a value: links
// that stay inside work, in every spelling; any step that leads out fails
// with OutsideRoot, and the file calls on such a path touch nothing outside.
// A path that is not below the root by its text never reaches the disk, and
// work that holds a root keeps reaching that folder whatever its path leads
// to later.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/kernel_calls.h"
#include "platform/root_folder.h"
#include "platform/unique_fd.h"
#include "support/privileges.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;

class RootFolderTest : public ::testing::Test {
 protected:
  RootFolderTest() {
    root = fs::canonical(temp.path()) / "root";
    outside = fs::canonical(temp.path()) / "outside";
    fs::create_directories(root / "a/b");
    fs::create_directories(outside);
    testing::write_bytes(root / "a/b/in.txt", "inside");
    testing::write_bytes(outside / "in.txt", "outside");
    fs::create_directory_symlink("a/b", root / "rel-in");
    fs::create_directory_symlink(root / "a/b", root / "abs-in");
    fs::create_directory_symlink("../outside", root / "rel-out");
    fs::create_directory_symlink(outside, root / "abs-out");
    fs::create_directory_symlink(root / "abs-out", root / "abs-to-out-link");
    auto opened = pf::RootFolder::open(root);
    EXPECT_TRUE(opened);
    if (opened) folder = std::move(opened).value();
  }

  std::size_t entries_outside() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(outside), fs::directory_iterator()));
  }

  testing::TempDir temp;
  fs::path root, outside;
  std::shared_ptr<const pf::RootFolder> folder;
};

TEST_F(RootFolderTest, LinksInsideWorkAndLinksOutFail) {
  const pf::Under under(*folder);
  struct Case {
    const char* rel;
    bool inside;
  };
  for (const Case& c : {Case{"a/b/in.txt", true}, Case{"rel-in/in.txt", true}, Case{"abs-in/in.txt", true},
                        Case{"a/../a/b/in.txt", true}, Case{"rel-out/in.txt", false}, Case{"abs-out/in.txt", false},
                        Case{"abs-to-out-link/in.txt", false}, Case{"../outside/in.txt", false}}) {
    // Spelled through the root's path, and relative to the root.
    for (const fs::path& path : {fs::path(root.native() + "/" + c.rel), fs::path(c.rel)}) {
      SCOPED_TRACE(path);
      auto read = pf::read_file(under, path);
      if (c.inside) {
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(*read, "inside");
        continue;
      }
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), IoKind::OutsideRoot);
      EXPECT_EQ(read.error().display(), "저장 폴더 밖으로 이어지는 링크를 지나는 경로입니다");
      const fs::path beside = path.parent_path() / "new.txt";
      EXPECT_EQ(pf::write_new_file(under, beside, "x").error().kind(), IoKind::OutsideRoot);
      EXPECT_EQ(pf::move_no_replace(under, path, root / "taken.txt").error().kind(), IoKind::OutsideRoot);
      EXPECT_EQ(pf::remove_file(under, path).error().kind(), IoKind::OutsideRoot);
      EXPECT_EQ(pf::create_dir(under, path.parent_path() / "d").error().kind(), IoKind::OutsideRoot);
      EXPECT_EQ(pf::list_dir(under, path.parent_path()).error().kind(), IoKind::OutsideRoot);
      EXPECT_FALSE(pf::exists(under, path));
    }
  }
  EXPECT_EQ(testing::read_bytes(outside / "in.txt"), "outside");
  EXPECT_EQ(entries_outside(), 1u);
  EXPECT_FALSE(fs::exists(root / "taken.txt"));
}

// A link named where a folder is to be made does not count as that folder
// when it leads out.
TEST_F(RootFolderTest, AFolderNameTakenByALinkOutIsNoFolder) {
  const pf::Under under(*folder);
  EXPECT_EQ(pf::create_dir(under, root / "abs-out").error().kind(), IoKind::OutsideRoot);
  EXPECT_EQ(pf::create_dir(under, root / "abs-in").error().kind(), IoKind::AlreadyExists);
  EXPECT_FALSE(pf::is_directory(under, root / "abs-out"));
  EXPECT_TRUE(pf::is_directory(under, root / "abs-in"));
}

// Beneath a root, a path that does not lie below it by its text is none of
// the root's: it fails before it reaches the disk, whatever is there. The
// same paths are taken as they are outside every root.
TEST_F(RootFolderTest, PathsNotBelowTheRootByTheirTextFailBeneathIt) {
  const pf::Under under(*folder);
  const fs::path beside_root = root.parent_path() / "root-2";  // begins with the root's name
  fs::create_directories(beside_root);
  for (const fs::path& path : {outside / "in.txt", beside_root / "in.txt", fs::path("/") / "in.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(pf::read_file(under, path).error().kind(), IoKind::OutsideRoot);
    EXPECT_EQ(pf::write_new_file(under, path.parent_path() / "new.txt", "x").error().kind(), IoKind::OutsideRoot);
    EXPECT_EQ(pf::create_dir(under, path.parent_path() / "d").error().kind(), IoKind::OutsideRoot);
    EXPECT_FALSE(pf::exists(under, path.parent_path()));
  }
  EXPECT_EQ(pf::remove_file(under, outside / "in.txt").error().kind(), IoKind::OutsideRoot);
  EXPECT_EQ(pf::move_no_replace(under, root / "a/b/in.txt", outside / "moved.txt").error().kind(),
            IoKind::OutsideRoot);
  EXPECT_EQ(testing::read_bytes(root / "a/b/in.txt"), "inside");
  EXPECT_EQ(entries_outside(), 1u);
  EXPECT_TRUE(fs::is_empty(beside_root));

  // Outside, the same paths are the kernel's to resolve.
  EXPECT_EQ(*pf::read_file(pf::outside, outside / "in.txt"), "outside");
  ASSERT_TRUE(pf::write_new_file(pf::outside, outside / "beside.txt", "b"));
  EXPECT_EQ(testing::read_bytes(outside / "beside.txt"), "b");
  EXPECT_EQ(*pf::read_file(pf::outside, root / "abs-out/in.txt"), "outside");
}

// The root itself: its path as opened, its real path, "." and the empty
// relative path all name it; it can be looked at and listed, but never
// renamed or removed from beneath itself.
TEST_F(RootFolderTest, TheRootItselfIsFoundInEverySpelling) {
  const pf::Under under(*folder);
  for (const fs::path& path : {root, fs::path(root.native() + "/"), fs::path("."), fs::path(""), root / "a/.."}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(pf::is_directory(under, path));
    auto listed = pf::list_dir(under, path);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->size(), 6u);
  }
  EXPECT_FALSE(pf::move_no_replace(under, root, root.parent_path() / "moved"));
  EXPECT_FALSE(pf::remove_empty_dir(under, root));
  EXPECT_TRUE(fs::is_directory(root / "a/b"));
  EXPECT_FALSE(fs::exists(root.parent_path() / "moved"));
}

// A root deleted since it was opened is gone, not empty: listing it would
// tell a rescan that every memo went, and its index would be emptied.
TEST_F(RootFolderTest, ARootDeletedSinceItWasOpenedIsNotFoundNotEmpty) {
  fs::remove_all(root);
  const pf::Under under(*folder);
  for (const fs::path& path : {root, fs::path("")}) {
    SCOPED_TRACE(path);
    auto listed = pf::list_dir(under, path);
    ASSERT_FALSE(listed) << "listed " << listed->size() << " entries";
    EXPECT_TRUE(listed.error().is_not_found()) << listed.error().display();
    EXPECT_FALSE(pf::is_directory(under, path));
  }
  EXPECT_FALSE(pf::write_new_file(under, root / "new.md", "x"));
  EXPECT_FALSE(fs::exists(root));
}

// A root opened through a link is reached through the link's path (as
// opened) and through the path it had then (its real path); another link to
// the same folder is another path, not below the root by its text.
TEST_F(RootFolderTest, ARootOpenedThroughALinkIsReachedByBothItsPaths) {
  const fs::path link = temp.path() / "link-to-root";
  const fs::path other_link = temp.path() / "other-link";
  fs::create_directory_symlink(root, link);
  fs::create_directory_symlink(root, other_link);
  auto opened = pf::RootFolder::open(link);
  ASSERT_TRUE(opened);
  const auto& by_link = **opened;
  EXPECT_EQ(by_link.path(), link);
  EXPECT_EQ(by_link.real_path(), root);

  EXPECT_EQ(*pf::read_file(by_link, link / "a/b/in.txt"), "inside");
  EXPECT_EQ(*pf::read_file(by_link, root / "a/b/in.txt"), "inside");
  EXPECT_EQ(*pf::read_file(by_link, "a/b/in.txt"), "inside");
  EXPECT_EQ(*pf::read_file(by_link, link / "abs-in/in.txt"), "inside");
  EXPECT_EQ(pf::read_file(by_link, other_link / "a/b/in.txt").error().kind(), IoKind::OutsideRoot);
  EXPECT_EQ(pf::read_file(by_link, link / "abs-out/in.txt").error().kind(), IoKind::OutsideRoot);
}

// A root moved since it was opened, with a link left at its old path: it is
// the same folder, and its real path is where it lies now. A path spelled
// through that place (as the guard resolves one through the link) reaches
// it, as do the old spellings; links out still fail, and a path that only
// leads to it through another link is still not below it by its text.
TEST_F(RootFolderTest, ARootMovedSinceItWasOpenedIsFoundWhereItLiesNow) {
  const fs::path moved = root.parent_path() / "moved";
  const fs::path other_link = temp.path() / "other-link";
  fs::rename(root, moved);
  fs::create_directory_symlink(moved, root);
  fs::create_directory_symlink(moved, other_link);
  EXPECT_EQ(folder->path(), root);
  EXPECT_EQ(folder->real_path(), moved);
  EXPECT_TRUE(pf::names_root_folder(root, *folder));

  const pf::Under under(*folder);
  for (const fs::path& path : {moved / "a/b/in.txt", moved / "abs-in/in.txt", root / "a/b/in.txt",
                               fs::path("a/b/in.txt")}) {
    SCOPED_TRACE(path);
    auto read = pf::read_file(under, path);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "inside");
  }
  EXPECT_TRUE(pf::is_directory(under, moved));
  EXPECT_TRUE(pf::write_new_file(under, moved / "a/new.txt", "new"));
  EXPECT_EQ(testing::read_bytes(moved / "a/new.txt"), "new");
  for (const fs::path& path : {moved / "abs-out/in.txt", moved / "rel-out/in.txt", other_link / "a/b/in.txt"}) {
    SCOPED_TRACE(path);
    auto read = pf::read_file(under, path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), IoKind::OutsideRoot);
  }
  EXPECT_EQ(entries_outside(), 1u);
}

// A storage value whose root was never opened (a null root) reaches nothing:
// neither below where the storage was nor anywhere else.
TEST_F(RootFolderTest, ANullRootReachesNothing) {
  const std::shared_ptr<const pf::RootFolder> none;
  const pf::Under under(none);
  EXPECT_TRUE(under.missing());
  EXPECT_FALSE(under.is_outside());
  for (const fs::path& path : {root / "a/b/in.txt", fs::path("a/b/in.txt"), outside / "in.txt"}) {
    SCOPED_TRACE(path);
    auto read = pf::read_file(under, path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), IoKind::NotFound);
    EXPECT_FALSE(pf::exists(under, path));
    EXPECT_FALSE(pf::write_new_file(under, path.parent_path() / "new.txt", "x"));
    EXPECT_FALSE(pf::remove_file(under, path));
    EXPECT_FALSE(pf::create_dir(under, path.parent_path() / "d"));
  }
  EXPECT_EQ(testing::read_bytes(root / "a/b/in.txt"), "inside");
  EXPECT_FALSE(fs::exists(root / "a/b/new.txt"));
  EXPECT_FALSE(fs::exists(root / "a/b/d"));
  EXPECT_EQ(entries_outside(), 1u);

  // A non-null one works as the folder itself does.
  EXPECT_EQ(*pf::read_file(folder, "a/b/in.txt"), "inside");
}

// Work that holds a root (a thread, a task that outlives its command) keeps
// the folder it was given: when the folder moves away and another storage
// is put and opened at its path, each call reaches the folder of the root
// it is handed, however the path is spelled, and never the other.
TEST_F(RootFolderTest, WorkKeepsTheFolderItWasGiven) {
  std::shared_ptr<const pf::RootFolder> held = folder;
  EXPECT_TRUE(pf::names_root_folder(root, *held));

  const fs::path moved = root.parent_path() / "moved";
  ASSERT_TRUE(pf::move_no_replace(pf::outside, root, moved));
  testing::write_bytes(root / "a/b/in.txt", "another storage");
  auto other = pf::RootFolder::open(root);
  ASSERT_TRUE(other);
  folder.reset();  // the command that opened the first one is over
  EXPECT_FALSE(pf::names_root_folder(root, *held));
  EXPECT_TRUE(pf::names_root_folder(root, **other));

  EXPECT_EQ(*pf::read_file(*held, root / "a/b/in.txt"), "inside");
  EXPECT_EQ(*pf::read_file(**other, root / "a/b/in.txt"), "another storage");

  std::thread work([held] {
    EXPECT_TRUE(pf::write_new_file(*held, held->path() / "a/b/later.txt", "later"));
    EXPECT_TRUE(pf::move_no_replace(*held, "a/b/in.txt", "a/in.txt"));
  });
  work.join();
  EXPECT_EQ(testing::read_bytes(moved / "a/b/later.txt"), "later");
  EXPECT_EQ(testing::read_bytes(moved / "a/in.txt"), "inside");
  EXPECT_FALSE(fs::exists(root / "a/b/later.txt"));
  EXPECT_EQ(testing::read_bytes(root / "a/b/in.txt"), "another storage");
  EXPECT_FALSE(fs::exists(root / "a/in.txt"));
}


// A folder of the app's own below a folder of the user's (reached as its
// path says): none of the names below is ever reached through a link.
// Missing folders are made when asked; a link in place of the last name is
// then taken away, and whatever it led to stays as it was; a link or a
// file anywhere else, or asked only for what exists, fails and changes
// nothing.
TEST(OwnFolder, NeverReachedThroughALink) {
  using Own = pf::RootFolder::Own;
  struct Case {
    const char* what;
    std::function<void(const fs::path& base, const fs::path& mine)> prepare;
    Own how;
    bool opens;
  };
  const auto folders = [](const fs::path& base, const fs::path&) { fs::create_directories(base / "app/own"); };
  const auto link_last = [](const fs::path& base, const fs::path& mine) {
    fs::create_directories(base / "app");
    fs::create_directory_symlink(mine, base / "app/own");
  };
  const Case cases[] = {
      {"nothing there yet", [](const fs::path&, const fs::path&) {}, Own::Made, true},
      {"nothing there yet, nothing to be made", [](const fs::path&, const fs::path&) {}, Own::Existing, false},
      {"the folders there", folders, Own::Existing, true},
      {"the folders there, made if missing", folders, Own::Made, true},
      {"a link in place of the last", link_last, Own::Made, true},
      {"a link in place of the last, nothing to be made", link_last, Own::Existing, false},
      {"a link on the way", [](const fs::path& base, const fs::path& mine) {
         fs::create_directory_symlink(mine, base / "app");
       }, Own::Made, false},
      {"a file in place of the last", [](const fs::path& base, const fs::path&) {
         testing::write_bytes(base / "app/own", "a file");
       }, Own::Made, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir temp;
    const fs::path user = fs::canonical(temp.path());
    const fs::path base = user / "base";
    const fs::path mine = user / "mine";
    fs::create_directories(base);
    testing::write_bytes(mine / "own/notes.txt", "mine");
    c.prepare(base, mine);
    const auto before = testing::tree_snapshot(user);
    // The user's folder itself may lie behind a link.
    fs::create_directory_symlink(base, user / "base-link");

    auto opened = pf::RootFolder::open_own(user / "base-link", {"app", "own"}, c.how);
    if (!c.opens) {
      EXPECT_FALSE(opened);
      fs::remove(user / "base-link");
      EXPECT_EQ(testing::tree_snapshot(user), before);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().display();
    const pf::RootFolder& own = **opened;
    EXPECT_EQ(own.path(), user / "base-link/app/own");
    EXPECT_TRUE(pf::write_new_file(own, own.path() / "made.txt", "made"));
    EXPECT_EQ(testing::read_bytes(base / "app/own/made.txt"), "made");
    for (const char* rel : {"app", "app/own"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((base / rel).c_str(), &st), 0) << rel;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << rel;
      EXPECT_EQ(st.st_uid, ::geteuid()) << rel;
    }
    EXPECT_EQ(testing::tree_snapshot(mine),
              (std::map<std::string, std::string>{{"own/", ""}, {"own/notes.txt", "mine"}}));
  }
}

// A folder of another user on the way is not the app's own, whatever it
// holds.
TEST(OwnFolder, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  testing::TempDir temp;
  const fs::path base = fs::canonical(temp.path()) / "base";
  fs::create_directories(base / "app/own");
  for (const fs::path& p : {temp.path(), base, base / "app", base / "app/own"}) ::chmod(p.c_str(), 0777);
  const int code = testing::run_as_nobody_code([&] {
    auto opened = pf::RootFolder::open_own(base, {"app", "own"}, pf::RootFolder::Own::Made);
    return opened ? 200 : 10 + static_cast<int>(opened.error().kind());
  });
  EXPECT_EQ(code, 10 + static_cast<int>(IoKind::PermissionDenied));
}

// A folder opened below a root is judged by where it lies, not by the path
// it was opened by: opened through a link that stays inside the root it is
// the folder the link leads to, it lies within the root and within its own
// parents, and a folder moved into the root after it was opened lies there
// from then on.
TEST_F(RootFolderTest, WhereAnOpenedFolderLies) {
  auto opened = [&](const pf::Under& under, const fs::path& path) {
    auto f = pf::RootFolder::open(under, path);
    EXPECT_TRUE(f) << path;
    return f ? std::move(f).value() : nullptr;
  };
  const auto b = opened(*folder, "rel-in");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path(), root / "rel-in");
  EXPECT_EQ(b->real_path(), root / "a/b");
  EXPECT_FALSE(pf::RootFolder::open(*folder, "rel-out"));
  const auto a = opened(pf::outside, root / "a");
  const auto out = opened(pf::outside, outside);
  ASSERT_TRUE(a && out);
  struct Case {
    const pf::RootFolder& folder;
    const pf::RootFolder& other;
    bool within;
  };
  for (const Case& c : {Case{*b, *folder, true}, Case{*b, *a, true}, Case{*b, *b, true}, Case{*folder, *folder, true},
                        Case{*a, *b, false}, Case{*folder, *a, false}, Case{*out, *folder, false}}) {
    SCOPED_TRACE(c.folder.path().native() + " in " + c.other.path().native());
    auto within = pf::lies_within(c.folder, c.other);
    ASSERT_TRUE(within);
    EXPECT_EQ(*within, c.within);
  }
  ASSERT_TRUE(pf::move_no_replace(pf::outside, outside, root / "a/moved-in"));
  EXPECT_EQ(pf::lies_within(*out, *folder).value(), true);
}

// A birth time of zero is none the file system kept for the folder: the top
// folder of a vfat drive has no creation time on disk and the kernel shows 0
// for it on every such drive (and inode 1), as it shows for the root of an
// image made with a fixed time. The identity then rests on the generation
// where the file system keeps one, and is weak (its marker is asked) where it
// keeps none.
TEST(FolderIdentity, ABirthTimeOfZeroIsNoBirthTimeKept) {
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, "/", 0, STATX_BTIME, &sx), 0);
  if (!(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0)
    GTEST_SKIP() << "this machine's root has a birth time of its own";
  auto root = pf::RootFolder::open("/");
  ASSERT_TRUE(root);
  const auto& id = (*root)->identity();
  EXPECT_FALSE(id.birth);
  int generation = 0;
  const bool keeps_generation = ::ioctl((*root)->fd(), FS_IOC_GETVERSION, &generation) == 0;
  EXPECT_EQ(id.generation, keeps_generation ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(generation))
                                             : std::nullopt);
  EXPECT_EQ(id.weak(), !keeps_generation && id.handle.empty());
}

// A folder's identity read at two times agrees by what the file system
// keeps: its own id and the folder's handle, not the device number, which a
// drive plugged in again need not get back, nor a made-up inode number.
// Where either side lacks the lasting part, the numbers speak as before.
// (Under another device the rule asks more: that no other mounted file
// system shows the id; the drive tests show it.)
TEST(FolderIdentity, TheSameFolderIsToldByWhatTheFileSystemKeeps) {
  pf::FolderIdentity was;
  was.device = 0x700;
  was.inode = 12;
  was.birth = std::make_pair(std::int64_t{1797439343}, 557532807u);
  was.file_system = "uuid:d1ccf98063a744baac4a4b65cdb483de";
  was.handle = "1:0c000000db70c78a";
  struct Case {
    const char* what;
    std::function<void(pf::FolderIdentity&)> change;
    bool same;
  };
  const Case cases[] = {
      {"read again", [](pf::FolderIdentity&) {}, true},
      {"the drive back as another device", [](pf::FolderIdentity& id) { id.device = 0x701; }, true},
      {"another inode number, the same handle", [](pf::FolderIdentity& id) { id.inode = 13; }, true},
      {"another file system, the same device", [](pf::FolderIdentity& id) { id.file_system = "uuid:00ff"; }, false},
      {"a snapshot: the same numbers, another handle", [](pf::FolderIdentity& id) { id.handle = "77:snap"; }, false},
      {"a folder made anew with the number", [](pf::FolderIdentity& id) { id.birth->second += 1; }, false},
      {"no handle: the inode number decides",
       [](pf::FolderIdentity& id) {
         id.handle.clear();
         id.inode = 13;
       },
       false},
      {"no id of the file system's own: the device decides",
       [](pf::FolderIdentity& id) {
         id.file_system.clear();
         id.device = 0x701;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pf::FolderIdentity now = was;
    c.change(now);
    EXPECT_EQ(pf::kept_signs_agree(was, now), c.same);
    EXPECT_EQ(pf::kept_signs_agree(now, was), c.same);
  }
}

// Whether a path names a root folder now is the rule of the root's place:
// where its identity is weak (/proc keeps neither a birth time nor a
// generation, and gives no lasting handle), what the place asks of the
// folder (a storage's marker) must speak for it too, as every lookup of
// the storage asks.
TEST(FolderIdentity, APathNamesAWeakRootOnlyWhenItsPlaceHoldsIt) {
  bool accepted = true;
  auto held = pf::RootFolder::open("/proc/1", [&](const pf::RootFolder&) { return accepted; });
  ASSERT_TRUE(held) << held.error().display();
  ASSERT_TRUE((*held)->identity().weak());
  EXPECT_TRUE(pf::names_root_folder("/proc/1", **held));
  accepted = false;
  EXPECT_FALSE(pf::names_root_folder("/proc/1", **held));
  EXPECT_FALSE(pf::names_root_folder("/proc/self", **held));
}

// Linux 6.1, Debian 12's kernel, knows neither the call that asks for the
// file system's UUID nor a handle that need not open again. Switched to
// answer as 6.1 does (the environment's VELLOX_KERNEL=6.1, or the switch
// itself), the platform layer answers both as that kernel does, whatever
// kernel runs the tests, and every other call as the kernel does; the
// identity then rests on what 6.1 gives: on ext4 the id statfs makes of its
// UUID.
TEST(OldKernel, TheCallsLaterKernelsAddedAnswerAsLinux61Does) {
  const char* asked = std::getenv("VELLOX_KERNEL");
  EXPECT_EQ(pf::answers_as_linux_6_1(), asked != nullptr && std::string_view(asked) == "6.1");
  const bool was = pf::answers_as_linux_6_1();

  testing::TempDir temp;
  const pf::UniqueFd folder(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const auto handle_errno = [&](int flags) {
    alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* head = reinterpret_cast<file_handle*>(buffer);
    head->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    return pf::handle_of(folder.get(), flags, head, &mount_id);
  };
  const auto uuid_errno = [&] {
    std::string uuid;
    return pf::file_system_uuid(folder.get(), uuid);
  };
  pf::answer_as_linux_6_1(false);
  const int plain_handle = handle_errno(0);

  pf::answer_as_linux_6_1(true);
  struct Case {
    const char* call;
    std::function<int()> answer;
    int as_6_1;
  };
  const Case cases[] = {
      {"FS_IOC_GETFSUUID", uuid_errno, ENOTTY},
      {"name_to_handle_at with AT_HANDLE_FID", [&] { return handle_errno(pf::kHandleFid); }, EINVAL},
      {"name_to_handle_at as 6.1 knows it", [&] { return handle_errno(0); }, plain_handle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.answer(), c.as_6_1);
  }

  struct statfs st {};
  ASSERT_EQ(::fstatfs(folder.get(), &st), 0);
  if (st.f_type == 0xEF53) {
    auto opened = pf::RootFolder::open(temp.path());
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE((*opened)->identity().file_system.starts_with("fsid:")) << (*opened)->identity().file_system;
  } else {
    std::printf("[ skipped  ] the temporary folder lies on no ext4: its statfs id is not looked at\n");
  }
  pf::answer_as_linux_6_1(was);
}

}  // namespace
}  // namespace vellox
