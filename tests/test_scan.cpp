// The storage tree scan on real folders: what is visible, the order, the
// depths, the dates, unreadable folders, the memo list, the created stamps
// taken over from the index, and the JSON form.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/created_stamps.h"
#include "index/search_index.h"
#include "support/index_state.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "storage/scan.h"
#include "support/birth_stamp.h"
#include "support/temp_dir.h"
#include "text/unicode.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using storage::FolderNode;
using storage::MemoNode;
using storage::StorageTree;
using testing::TempDir;
using testing::write_bytes;

// Builds a layout from relative paths: a trailing '/' makes a folder,
// "a -> b" a symbolic link, anything else a file.
void build(const fs::path& root, const std::vector<std::string>& entries) {
  // The arrow is looked for first, so an entry is a link even if its target ends in a slash. For
  // "sub/dangling.md -> missing.md" the arrow is at 15: the first 15 characters name the link, and
  // the target starts at 19, after the four characters of the arrow.
  for (const auto& e : entries) {
    const auto arrow = e.find(" -> ");
    if (arrow != std::string::npos) {
      fs::create_directories((root / e.substr(0, arrow)).parent_path());
      // The target is stored as written and need not exist, which is how a dangling link is made.
      fs::create_symlink(e.substr(arrow + 4), root / e.substr(0, arrow));
    } else if (!e.empty() && e.back() == '/') {
      fs::create_directories(root / e);
    } else {
      write_bytes(root / e, "# " + e + "\r\n");
    }
  }
}

// The folder plays a storage: it is opened as its root and scanned beneath it.
std::shared_ptr<const platform::RootFolder> open_root(const fs::path& root) {
  return platform::RootFolder::open(root).value();
}

// Scans a whole storage: the empty relative path makes all paths start at the root, and 1 is the
// depth of the folders directly in it. A failed scan is reported as a test failure and answered
// with an empty tree, so the caller goes on and its own checks fail as well.
StorageTree scan(const fs::path& root) {
  auto tree = storage::scan_storage(*open_root(root), root, "", 1);
  EXPECT_TRUE(tree.ok()) << (tree.ok() ? "" : tree.error().display());
  return tree.ok() ? std::move(tree).value() : StorageTree{};
}

std::vector<std::string> folder_names(const std::vector<FolderNode>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.name);
  return out;
}

std::vector<std::string> memo_stems(const std::vector<MemoNode>& memos) {
  std::vector<std::string> out;
  for (const auto& m : memos) out.push_back(m.stem);
  return out;
}

// Every folder and memo path of the tree, depth first, memos of a level
// after its folders.
void all_paths(const std::vector<FolderNode>& folders, const std::vector<MemoNode>& memos,
               std::vector<std::string>& out) {
  for (const auto& f : folders) {
    // The added slash tells a folder named x.md from a memo of the same name.
    out.push_back(f.path + "/");
    all_paths(f.folders, f.memos, out);
  }
  for (const auto& m : memos) out.push_back(m.path);
}

std::vector<std::string> all_paths(const StorageTree& tree) {
  std::vector<std::string> out;
  all_paths(tree.folders, tree.memos, out);
  return out;
}

TEST(ScanTest, EmptyStorageGivesEmptyLists) {
  TempDir dir;
  StorageTree tree = scan(dir.path());
  EXPECT_TRUE(tree.folders.empty());
  EXPECT_TRUE(tree.memos.empty());
  EXPECT_EQ(storage::storage_tree_to_json(tree).dump(), R"({"folders":[],"memos":[]})");
}

TEST(ScanTest, OnlyVisibleFoldersAndMemoFilesAppear) {
  TempDir dir;
  // Lies beside the storage and holds real files, so the links into it lead somewhere. If they are
  // missing from the tree, it is because they are links and not because their targets are gone.
  const fs::path outside = dir.path() / "outside";
  build(outside, {"target.md", "inner/", "inner/deep.md"});
  const fs::path root = dir.path() / "storage";
  build(root, {
                  "Plan.MD",                      // a memo in any letter case
                  "a.md.txt",                     // not a memo
                  "notes",                        // no extension
                  ".md",                          // a dot name
                  "x.md/",                        // a folder, whatever its name
                  "x.md/inside.md",
                  ".notes/", ".notes/n.md",       // hidden folder
                  ".hidden.md",                   // hidden file
                  ".assets/", ".trash/", ".vellox-storage",
                  "sub/keep.Md",
                  "link.md -> " + (outside / "target.md").string(),  // linked file
                  "linked -> " + outside.string(),                   // linked folder
                  "sub/dangling.md -> missing.md",
              });
  // A pipe named like a memo: reading it later would block.
  ASSERT_EQ(mkfifo((root / "pipe.md").c_str(), 0644), 0);
  // A name that is not UTF-8 cannot reach the page.
  write_bytes(root / std::string("bad\xff.md"), "x");

  StorageTree tree = scan(root);
  // Folders come before memos at each level, so Plan.MD, a memo of the root, is last. The list is
  // complete: everything else built above has to be absent.
  EXPECT_EQ(all_paths(tree), (std::vector<std::string>{"sub/", "sub/keep.Md", "x.md/", "x.md/inside.md", "Plan.MD"}));
  ASSERT_EQ(tree.memos.size(), 1u);
  // The stem loses the extension in whatever letter case it was written.
  EXPECT_EQ(tree.memos[0].stem, "Plan");
  ASSERT_EQ(tree.folders.size(), 2u);
  EXPECT_EQ(tree.folders[0].memos[0].stem, "keep");
}

TEST(ScanTest, OrderIsLowerCaseFirstThenExactBytes) {
  TempDir dir;
  build(dir.path(), {"cherry.md", "Banana.md", "apple.md", "note.md", "Note.md", "가나.md", "Éclair.md",
                     "éa.md", "Éz.md", "Ab.md", "aa.md", "zeta/", "Alpha/", "beta/", "가/"});
  StorageTree tree = scan(dir.path());
  // Names are compared in lower case first, so aa comes before Ab and É sorts as é. Note and note
  // are then equal, and the bytes decide: N is 4E, n is 6E. The é names follow all the ASCII ones
  // because their first byte, C3, is higher, and the Korean name starts with a higher byte still.
  EXPECT_EQ(memo_stems(tree.memos), (std::vector<std::string>{"aa", "Ab", "apple", "Banana", "cherry", "Note", "note",
                                                              "éa", "Éclair", "Éz", "가나"}));
  EXPECT_EQ(folder_names(tree.folders), (std::vector<std::string>{"Alpha", "beta", "zeta", "가"}));

  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // The pairs in both directions and the pair of equal names pin a strict order, which std::sort
  // needs: a name is never less than itself, and of two different names only one is less.
  const Case cases[] = {
      {"apple", "Banana", true}, {"Banana", "cherry", true}, {"Note", "note", true}, {"note", "Note", false},
      {"ab", "abc", true},       {"éa", "Éz", true},         {"Éz", "éa", false},   {"same", "same", false},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::tree_name_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(ScanTest, DepthsAndTooDeepWithoutADepthLimit) {
  TempDir dir;
  build(dir.path(), {"a/b/c/d/e/", "a/one.md", "a/b/c/d/four.md", "a/b/c/d/e/five.md"});
  StorageTree tree = scan(dir.path());
  const FolderNode* node = nullptr;
  const std::vector<FolderNode>* level = &tree.folders;
  const char* names[] = {"a", "b", "c", "d", "e"};
  // Goes down one folder per round. The mark is set from depth 4 on, yet the scan does not stop
  // there: depth 5 is still listed, with its memo. After the loop node is the folder e, and it
  // points into tree.
  for (std::uint32_t depth = 1; depth <= 5; ++depth) {
    ASSERT_EQ(level->size(), 1u) << depth;
    node = &level->front();
    EXPECT_EQ(node->name, names[depth - 1]);
    EXPECT_EQ(node->depth, depth);
    EXPECT_EQ(node->too_deep, depth >= 4) << depth;
    level = &node->folders;
  }
  EXPECT_EQ(memo_stems(node->memos), std::vector<std::string>{"five"});
  EXPECT_EQ(node->path, "a/b/c/d/e");
  EXPECT_EQ(node->memos[0].path, "a/b/c/d/e/five.md");

  // A subtree scan names its paths from where it started.
  auto sub = storage::scan_storage(*open_root(dir.path()), dir.path() / "a" / "b", "", 1);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(all_paths(*sub), (std::vector<std::string>{"c/", "c/d/", "c/d/e/", "c/d/e/five.md", "c/d/four.md"}));
  EXPECT_EQ(sub->folders[0].depth, 1u);
}

TEST(ScanTest, DatesComeFromTheFileTimes) {
  TempDir dir;
  build(dir.path(), {"a.md", "epoch.md"});
  const auto root = open_root(dir.path());
  // The 123 at the end would be lost if the time were kept in whole seconds.
  ASSERT_TRUE(platform::set_modified_time(*root, dir.path() / "a.md", 1700000000123).ok());
  ASSERT_TRUE(platform::set_modified_time(*root, dir.path() / "epoch.md", 0).ok());
  StorageTree tree = scan(dir.path());
  ASSERT_EQ(tree.memos.size(), 2u);
  EXPECT_EQ(tree.memos[0].modified, 1700000000123);
  // Setting the modified time does not change when the file was made, so the created stamp must
  // match the file's birth and not the date set above.
  EXPECT_EQ(tree.memos[0].created, vellox::testing::birth_stamp(dir.path() / "a.md"));
  EXPECT_EQ(tree.memos[1].modified, 0);

  const Json json = storage::storage_tree_to_json(tree);
  EXPECT_EQ(json["memos"][0]["modifiedMs"], 1700000000123);
  EXPECT_EQ(json["memos"][1]["modifiedMs"], 0);  // exactly the epoch is a time, not null
}

TEST(ScanTest, JsonFormKeepsKeyOrderAndNullsMissingTimes) {
  StorageTree tree;
  FolderNode folder;
  folder.name = "f";
  folder.path = "f";
  folder.depth = 4;
  folder.too_deep = true;
  folder.memos.push_back(MemoNode{"in", "f/in.md", "2024-05-06 07:08", 5, std::nullopt});
  tree.folders.push_back(folder);
  struct Case {
    std::optional<std::string> created;
    std::optional<platform::FileTimeMs> modified;
    const char* json;
  };
  // A time before 1970 is written as null, just like a missing one: -1 gives null, 1 gives 1.
  const Case cases[] = {
      {"2024-01-02 03:04", 1, R"({"stem":"m","path":"m.md","created":"2024-01-02 03:04","modifiedMs":1})"},
      {std::nullopt, std::nullopt, R"({"stem":"m","path":"m.md","created":null,"modifiedMs":null})"},
      {std::nullopt, -1, R"({"stem":"m","path":"m.md","created":null,"modifiedMs":null})"},  // before 1970
  };
  for (const auto& c : cases) {
    tree.memos = {MemoNode{"m", "m.md", c.created, c.modified, std::nullopt}};
    const Json json = storage::storage_tree_to_json(tree);
    EXPECT_EQ(json["memos"][0].dump(), c.json);
    // Compared as text, because the order of the keys is part of what is checked. The folder is
    // the same in each round, so changing the root's memos must leave it alone.
    EXPECT_EQ(json["folders"].dump(),
              R"([{"name":"f","path":"f","depth":4,"tooDeep":true,"folders":[],)"
              R"("memos":[{"stem":"in","path":"f/in.md","created":"2024-05-06 07:08","modifiedMs":5}]}])");
  }
}

TEST(ScanTest, CollectTreeMemosGoesDepthFirstFolderMemosBeforeSubFolders) {
  TempDir dir;
  build(dir.path(), {"top.md", "a/a1.md", "a/x/ax.md", "a/x/y/axy.md", "b/b1.md"});
  StorageTree tree = scan(dir.path());
  std::vector<std::string> paths;
  // The order differs from all_paths, which lists sub-folders first: here a/a1.md comes before
  // a/x/ax.md. The collected entries are pointers to the memos, so the tree has to outlive them.
  for (const auto* m : storage::collect_tree_memos(tree)) paths.push_back(m->path);
  EXPECT_EQ(paths, (std::vector<std::string>{"top.md", "a/a1.md", "a/x/ax.md", "a/x/y/axy.md", "b/b1.md"}));
}

TEST(ScanTest, CreatedStampsFromTheIndexReplaceTheScannedOnes) {
  TempDir dir;
  build(dir.path(), {"known.md", "a/x.md", "a/Case.md", "unknown.md"});
  StorageTree tree = scan(dir.path());
  const auto scanned = vellox::testing::birth_stamp(dir.path() / "unknown.md");

  // Three outcomes are prepared. A record with a stamp replaces the scanned one, a record without
  // a stamp clears it, and a memo without a record keeps what the scan found. The last holds for
  // unknown.md and also for a/Case.md, whose record is spelled differently.
  const index::IndexMap entries = testing::records_with_stamps({
      {"known.md", "2001-02-03 04:05"},
      {"a/x.md", std::nullopt},            // the index knows no stamp: null wins
      {"a/case.md", "1999-09-09 09:09"},  // another letter case is another file
  });
  index::attach_created_stamps(tree, entries);

  std::map<std::string, std::optional<std::string>> got;
  for (const auto* m : storage::collect_tree_memos(tree)) got[m->path] = m->created;
  EXPECT_EQ(got["known.md"], "2001-02-03 04:05");
  EXPECT_EQ(got["a/x.md"], std::nullopt);
  EXPECT_EQ(got["a/Case.md"], vellox::testing::birth_stamp(dir.path() / "a/Case.md"));
  EXPECT_EQ(got["unknown.md"], scanned);

  // An empty index changes nothing.
  StorageTree again = scan(dir.path());
  // With no records at all, each memo is one without a record, so the birth stamps from the scan
  // must survive.
  index::attach_created_stamps(again, {});
  for (const auto* m : storage::collect_tree_memos(again))
    EXPECT_EQ(m->created, vellox::testing::birth_stamp(dir.path() / m->path)) << m->path;
}

// Runs fn as the user "nobody" in a child process; its exit code.
template <class F>
int run_unprivileged(F fn) {
  // Looked up before the fork, so a system without this user gives -1 and not one of the child's
  // codes.
  struct passwd* pw = getpwnam("nobody");
  if (!pw) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The order is fixed: the groups and the group id have to change while the process is still
    // root, since after setuid it may no longer do so. Clearing the extra groups keeps a group of
    // root from opening the folders after all.
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
    // A failed check inside the child would not reach the parent's test result. For that reason fn
    // reports by number, and its numbers must avoid the 2 used above.
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ScanTest, UnreadableFoldersBelowTheRootAreOnlyMissing) {
  // Root passes permission checks whatever the mode bits say, so the folders are unreadable only
  // for a child that has given up root. Without root at the start there is no way to switch the
  // user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  TempDir dir;
  build(dir.path(), {"open/o.md", "open/closed/c.md", "shut/s.md", "top.md"});
  // The empty entry stands for the temporary folder itself. It has to be open to others too, or
  // the child would fail at the top and not at the closed folder.
  for (const char* p : {"", "open", "shut"}) ASSERT_EQ(chmod((dir.path() / p).c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir.path() / "open/closed").c_str(), 0700), 0);
  // Opened while still root. The child inherits the open folder through fork.
  const auto root = open_root(dir.path());

  const int code = run_unprivileged([&] {
    auto tree = storage::scan_storage(*root, dir.path(), "", 1);
    if (!tree) return 3;
    // The closed folder is not in the tree at all, not even as an empty node. Its path appears in
    // unlisted instead, so a caller can tell unreadable from absent.
    if (all_paths(*tree) != std::vector<std::string>{"open/", "open/o.md", "shut/", "shut/s.md", "top.md"}) return 4;
    if (tree->unlisted != std::vector<std::string>{"open/closed"}) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0) << "2: no privilege drop, 3: the scan failed, 4: wrong tree, 5: not named as unlisted";

  // A root that cannot be listed fails the scan with the system's error.
  ASSERT_EQ(chmod((dir.path() / "shut").c_str(), 0700), 0);
  // The same kind of folder gives a different result as the starting point: there is no tree to
  // leave it out of, so the scan answers an error.
  const int root_code = run_unprivileged([&] {
    auto tree = storage::scan_storage(*root, dir.path() / "shut", "", 1);
    if (tree) return 3;
    return tree.error().kind() == IoKind::PermissionDenied ? 0 : 4;
  });
  EXPECT_EQ(root_code, 0) << "2: no privilege drop, 3: scanned anyway, 4: other error";
}

TEST(ScanTest, AFolderWhosePathIsTooLongToOpenIsLeftOutAndNamed) {
  TempDir dir;
  // Folders of 200-byte names, made one below the other from open folders:
  // about twenty levels fill a path.
  const std::string name(200, 'n');
  // The chain is made through open folders, because each call then takes a single 200-byte name.
  // Its whole path would soon be longer than the system accepts.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string relative;
  std::size_t reachable = 0;  // the levels whose paths still open
  for (int level = 1; level <= 30; ++level) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << level;
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    // The sub-folder was opened before its parent was closed, so the chain is never lost and only
    // one level stays open from round to round.
    fd = sub;
    ASSERT_GE(fd, 0) << level;
    const int memo = ::openat(fd, "m.md", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(memo, 0) << level;
    ::close(memo);
    // After level k the path has 201k - 1 bytes: k names and the slashes between them. With the
    // 4096 of Linux, level 20 has 4019 and still opens, level 21 has 4220 and does not.
    relative += (relative.empty() ? "" : "/") + name;
    // Beneath the root a folder is opened by its path relative to the root.
    if (relative.size() < PATH_MAX) reachable = level;
  }
  ::close(fd);
  // If all 30 levels could be opened, nothing would have been left out and the checks below would
  // test nothing.
  ASSERT_LT(reachable, 30u);

  StorageTree tree = scan(dir.path());
  std::size_t levels = 0;
  std::string expected_unlisted;
  // Follows the single folder of each level to the last one in the tree. The expected unlisted
  // path is one name longer than that folder's path. Only this first folder that cannot be opened
  // is named, since nothing below it was ever seen.
  for (const std::vector<FolderNode>* folders = &tree.folders; !folders->empty(); folders = &folders->front().folders) {
    ASSERT_EQ(folders->size(), 1u);
    ++levels;
    EXPECT_EQ(memo_stems(folders->front().memos), std::vector<std::string>{"m"}) << levels;
    expected_unlisted = folders->front().path + "/" + name;
  }
  EXPECT_EQ(levels, reachable);
  EXPECT_EQ(tree.unlisted, std::vector<std::string>{expected_unlisted});
  // Removed from open folders: the temporary folder goes by paths, which
  // do not reach this far.
  for (std::size_t level = 30; level > 0; --level) {
    std::string path = dir.path().native();
    int at = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t k = 1; k < level; ++k) {
      const int sub = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = sub;
    }
    ::unlinkat(at, (name + "/m.md").c_str(), 0);
    ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
    ::close(at);
  }
}

TEST(ScanTest, MissingRootFailsWithNotFound) {
  TempDir dir;
  // The root that is opened exists, only the folder to start from does not. The error therefore
  // comes from the scan and not from opening the storage.
  auto tree = storage::scan_storage(*open_root(dir.path()), dir.path() / "gone", "", 1);
  ASSERT_FALSE(tree.ok());
  EXPECT_TRUE(tree.error().is_not_found());
}

// ---- the scan on several threads

bool is_memo_name(const std::string& name) {
  // At least one character has to stand before the extension, so a.md is the shortest name that
  // counts.
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 3);
  // The cast to unsigned char is needed: tolower is undefined for negative values, which the bytes
  // of a Korean name would give where char is signed.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".md";
}

// The tree as a plain walk on one thread builds it, written apart from the
// code under test: the reference for the scan that runs on several threads.
void reference_scan(const fs::path& folder, const std::string& relative, std::uint32_t depth,
                    std::vector<FolderNode>& folders, std::vector<MemoNode>& memos) {
  // The iterator yields entries in no particular order, which is why both lists are sorted at the
  // end.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // A skipped folder is not entered, so everything in .trash stays out as well.
    if (name.empty() || name[0] == '.' || !text::is_valid_utf8(name)) continue;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    // Looks at the entry itself without following a link. A link is then neither a folder nor a
    // regular file and falls through both branches, and so does a pipe.
    const auto status = entry.symlink_status();
    if (fs::is_directory(status)) {
      FolderNode node;
      node.name = name;
      node.path = rel;
      node.depth = depth;
      // Only a mark: the walk goes down all the same on the next line.
      node.too_deep = depth > storage::kMaxFolderDepth;
      reference_scan(entry.path(), rel, depth + 1, node.folders, node.memos);
      folders.push_back(std::move(node));
    } else if (fs::is_regular_file(status) && is_memo_name(name)) {
      struct stat st {};
      // A fatal check can only be used in a function that returns nothing, so the lists are filled
      // through references. It leaves this call only; the outer ones go on.
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      MemoNode memo;
      memo.stem = name.substr(0, name.size() - 3);
      memo.path = rel;
      memo.created = vellox::testing::birth_stamp(entry.path());
      // Also right before 1970, as the nanoseconds always count forward from the second: -1500 ms
      // is held as -2 s and 500000000 ns, which gives -2000 + 500.
      memo.modified = static_cast<platform::FileTimeMs>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      memos.push_back(std::move(memo));
    }
  }
  std::sort(folders.begin(), folders.end(),
            [](const FolderNode& a, const FolderNode& b) { return storage::tree_name_less(a.name, b.name); });
  // std::sort may swap entries that compare equal, so two memos of one folder must not share a
  // stem, as x.md and x.MD would. The names made by generate_storage keep to that.
  std::sort(memos.begin(), memos.end(),
            [](const MemoNode& a, const MemoNode& b) { return storage::tree_name_less(a.stem, b.stem); });
}

// Takes the relative path and depth of the folder, so a part of the storage can be compared as
// well as the whole.
std::string reference_json(const fs::path& folder, const std::string& relative, std::uint32_t depth) {
  StorageTree tree;
  reference_scan(folder, relative, depth, tree.folders, tree.memos);
  return storage::storage_tree_to_json(tree).dump();
}

// A storage with the shapes that split a scan into many tasks: a root with
// more memos than one task reads, one folder far larger than the rest, many
// small folders, a deep chain, and at every level entries that never appear.
std::size_t generate_storage(const fs::path& root) {
  std::size_t memos = 0;
  fs::create_directories(root);
  const auto folder = open_root(root);
  // Writes a memo and counts it; 0 means that the file keeps the time it was written. Entries that
  // must not show up are written with write_bytes directly, so they are not counted, and the
  // returned number is what a scan has to find.
  auto memo = [&](const fs::path& p, std::int64_t modified) {
    write_bytes(p, "# memo\r\n");
    if (modified != 0) {
      EXPECT_TRUE(platform::set_modified_time(*folder, p, modified).ok()) << p;
    }
    ++memos;
  };
  for (int i = 0; i < 700; ++i) {
    const std::string n = std::to_string(i);
    // The first match wins: 77 divides by both 11 and 7 and becomes "메모 77.md", while 7 becomes
    // r7.MD. Every ninth memo gets a fixed time, for i = 9 that is 9000000001 ms, so the expected
    // dates are not all from the moment of the test.
    memo(root / (i % 11 == 0 ? "메모 " + n + ".md" : i % 7 == 0 ? "r" + n + ".MD" : "r" + n + ".md"),
         i % 9 == 0 ? std::int64_t(i) * 1'000'000'000 + 1 : 0);
    // Each pair differs in letter case only, so its order rests on the exact bytes. The comma puts
    // both calls under the if. With 54 pairs and the memo below, the root holds 700 + 108 + 1 =
    // 809 memos.
    if (i % 13 == 0) memo(root / ("Note " + n + ".md"), 0), memo(root / ("note " + n + ".md"), 0);
    if (i % 5 == 0) write_bytes(root / ("r" + n + ".txt"), "x");
    if (i % 17 == 0) write_bytes(root / (".h" + n + ".md"), "x");
  }
  memo(root / "before 1970.md", -1500);
  fs::create_directories(root / "Big");
  for (int i = 0; i < 900; ++i) memo(root / "Big" / ("b" + std::to_string(i) + ".md"), 0);
  // The folders differ in size and shape: folder k has 3 + k memos and k % 4 sub-folders, and
  // sub-folder j has 2 + 7j memos, that is 2, 9 or 16. f0 has no sub-folders, f2 has two.
  for (int k = 0; k < 14; ++k) {
    const fs::path top = root / (k % 2 ? "폴더 " + std::to_string(k) : "f" + std::to_string(k));
    fs::create_directories(top);
    for (int i = 0; i < 3 + k; ++i) memo(top / ("m" + std::to_string(i) + ".md"), 0);
    for (int j = 0; j < k % 4; ++j) {
      const fs::path sub = top / ("s" + std::to_string(j));
      fs::create_directories(sub / "inner");
      for (int i = 0; i < 2 + j * 7; ++i) memo(sub / ("n" + std::to_string(i) + ".md"), 0);
      memo(sub / "inner" / "deep.md", 0);
    }
  }
  fs::path chain = root / "deep";
  // With deep itself at depth 1, the last folder, d7, is at depth 9, well past the depth where
  // folders are marked too deep. a.md and B.md sort differently by bytes than in lower case.
  for (int d = 0; d < 8; ++d) {
    chain /= "d" + std::to_string(d);
    fs::create_directories(chain);
    memo(chain / "a.md", 0);
    memo(chain / "B.md", 0);
  }
  fs::create_directories(root / "empty");
  fs::create_directories(root / ".trash");
  write_bytes(root / ".trash" / "gone.md", "x");
  // Both links lead to things made above, so a scan that followed them would show extra entries
  // and the comparison would fail.
  fs::create_symlink("../r1.md", root / "f2" / "link.md");
  fs::create_symlink("../f0", root / "f2" / "linked");
  write_bytes(root / "f0" / std::string("bad\xff.md"), "x");
  EXPECT_EQ(mkfifo((root / "Big" / "pipe.md").c_str(), 0644), 0);
  return memos;
}

TEST(ScanTest, ThreadsBuildTheSameTreeAsAPlainWalk) {
  TempDir dir;
  const std::size_t memos = generate_storage(dir.path());
  const std::string want = reference_json(dir.path(), "", 1);
  StorageTree counted = scan(dir.path());
  // Checked against the number of memos written, not against the reference: a file that both walks
  // left out would not show in their comparison.
  EXPECT_EQ(storage::collect_tree_memos(counted).size(), memos);

  const auto root = open_root(dir.path());
  // From a single thread up to 32, the tree has to come out the same. Comparing the JSON text
  // makes the order of folders and memos count, not just which ones are there.
  for (std::size_t threads : {1, 2, 3, 8, 32}) {
    auto tree = storage::scan_storage(*root, dir.path(), "", 1, threads);
    ASSERT_TRUE(tree.ok()) << threads;
    EXPECT_EQ(storage::storage_tree_to_json(*tree).dump(), want) << threads << " threads";
  }
  // The default, a few times over: a race would show as a difference.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(storage::storage_tree_to_json(scan(dir.path())).dump(), want) << i;

  // A folder scanned on its own, as the index does: paths and depths go on
  // from where it sits in the storage.
  for (const char* rel : {"Big", "f2", "deep/d0/d1"}) {
    // The depth passed is that of the folders inside the starting one. Big has no slash and is at
    // depth 1, so its children would be at 2; deep/d0/d1 has two slashes and its child d2 is at 4.
    const std::uint32_t depth = static_cast<std::uint32_t>(std::count(rel, rel + std::strlen(rel), '/')) + 2;
    // Here the relative path is passed on, unlike in the scan of a/b above, so the paths begin
    // with it and match those of a full scan.
    auto sub = storage::scan_storage(*root, dir.path() / rel, rel, depth);
    ASSERT_TRUE(sub.ok()) << rel;
    EXPECT_EQ(storage::storage_tree_to_json(*sub).dump(), reference_json(dir.path() / rel, rel, depth)) << rel;
  }
}

}  // namespace
}  // namespace vellox
