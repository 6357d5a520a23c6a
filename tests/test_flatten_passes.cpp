// Bringing deep folders up, compared with the plain way of doing it: scan
// the whole storage, move every folder of the fourth level next to its
// parent, and scan again until no such folder is left. The real flattening
// scans once and moves each folder once; it must leave the same storage and
// answer the same moves, failures and versions. A thousand-level chain,
// which the plain way takes minutes over, comes up in one ordinary run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "memo/format.h"
#include "memo/naming.h"
#include "memo/version.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "platform/unique_fd.h"
#include "storage/folder_ops.h"
#include "storage/path_guard.h"
#include "storage/scan.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"
#include "text/unicode.h"

namespace vellox {
namespace storage {
void PrintTo(const FlattenMove& move, std::ostream* os) { *os << move.from << " -> " << move.to; }
}  // namespace storage
namespace {

namespace stdfs = std::filesystem;
using storage::FlattenMove;
using storage::FlattenReport;
using testing::memo_bytes;

// 2024-05-06 07:08 UTC
constexpr platform::FileTimeMs kNow = 1714979280000;

// --- the plain way ----------------------------------------------------------

std::pair<std::string, std::string> split_last(const std::string& rel) {
  const auto pos = rel.rfind('/');
  if (pos == std::string::npos) return {"", rel};
  return {rel.substr(0, pos), rel.substr(pos + 1)};
}

std::vector<std::string> entry_names(platform::Under under, const stdfs::path& folder) {
  std::vector<std::string> names;
  auto entries = platform::list_dir(under, folder);
  if (!entries) return names;
  for (auto& e : *entries)
    if (text::is_valid_utf8(e.name)) names.push_back(e.name);
  return names;
}

FlattenReport flatten_pass_by_pass(const stdfs::path& root) {
  FlattenReport report;
  std::set<std::string> failed;
  const auto folder_of_root = platform::RootFolder::open(root).value();
  const platform::Under under(*folder_of_root);
  for (;;) {
    auto tree = storage::scan_storage(under, root, "", 1);
    EXPECT_TRUE(tree.ok());
    if (!tree) return report;
    std::vector<std::string> deep;
    storage::collect_first_too_deep_folders(tree->folders, deep);
    std::erase_if(deep, [&](const std::string& p) { return failed.count(p) != 0; });
    if (deep.empty()) return report;
    for (const auto& folder : deep) {
      const auto [parent, name] = split_last(folder);
      const auto [grandparent, parent_name] = split_last(parent);
      auto deep_abs = storage::resolve_storage_path(root, folder);
      auto grand_abs = storage::resolve_storage_path(root, grandparent);
      std::optional<storage::FolderMoveResult> moved;
      if (deep_abs && grand_abs) {
        auto subtree = storage::scan_storage(under, *deep_abs, "", 1);
        auto free_name = memo::pick_free_name(name, entry_names(under, *grand_abs),
                                              storage::folder_name_budget(root, grandparent));
        if (subtree && free_name) {
          auto result = storage::move_folder_and_rebase_links(under, root, folder, *deep_abs, grandparent, *grand_abs,
                                                              *free_name, *subtree, kNow);
          if (result) moved = std::move(result).value();
        }
      }
      if (!moved) {
        report.failed_folders.push_back(folder);
        failed.insert(folder);
        continue;
      }
      report.updated_memos += moved->updated_memos;
      for (auto& m : moved->failed_memos) report.failed_memos.push_back(m);
      // Memos written in an earlier pass travel with the folder.
      const std::string prefix = folder + "/";
      std::vector<std::pair<std::string, std::string>> inside;
      for (auto it = report.versions.lower_bound(prefix);
           it != report.versions.end() && it->first.starts_with(prefix);) {
        inside.emplace_back(moved->path + "/" + it->first.substr(prefix.size()), it->second);
        it = report.versions.erase(it);
      }
      for (auto& [path, version] : inside) report.versions[path] = version;
      for (auto& [path, version] : moved->versions) report.versions[path] = version;
      report.moved.push_back(FlattenMove{folder, moved->path});
    }
  }
}

// --- storages ---------------------------------------------------------------

struct Layout {
  std::vector<std::string> folders;
  std::map<std::string, std::string> files;  // path -> bytes
};

void build(const stdfs::path& root, const Layout& layout) {
  for (const auto& f : layout.folders) stdfs::create_directories(root / f);
  for (const auto& [path, bytes] : layout.files) {
    stdfs::create_directories((root / path).parent_path());
    testing::write_bytes(root / path, bytes);
  }
}

std::string memo(const std::vector<std::string>& lines) { return memo_bytes(lines, "2023-04-05 06:07"); }

// Flattens one copy of the layout the plain way and another for real, and
// compares what they leave and answer.
void expect_same_outcome(const Layout& layout) {
  testing::TempDir plain_dir, real_dir;
  const stdfs::path plain = plain_dir.path() / "storage";
  const stdfs::path real = real_dir.path() / "storage";
  build(plain, layout);
  build(real, layout);

  const FlattenReport expected = flatten_pass_by_pass(plain);
  auto got = storage::flatten_deep_folders_at(*platform::RootFolder::open(real).value(), real, kNow);
  ASSERT_TRUE(got.ok()) << got.error().display();

  EXPECT_EQ(testing::tree_snapshot(real), testing::tree_snapshot(plain));
  EXPECT_EQ(got->moved, expected.moved);
  EXPECT_EQ(got->failed_folders, expected.failed_folders);
  EXPECT_EQ(got->failed_memos, expected.failed_memos);
  EXPECT_EQ(got->versions, expected.versions);
  // Each rewritten memo counts once, however many levels it came up.
  EXPECT_EQ(got->updated_memos, expected.versions.size());
  EXPECT_LE(got->updated_memos, expected.updated_memos);
}

TEST(FlattenPasses, EachCaseEndsAsThePassByPassFlatteningEnds) {
  struct Case {
    const char* name;
    Layout layout;
  };
  const Case cases[] = {
      {"nothing below the third level", {{"a/b/c", "x"}, {{"a/b/c/m.md", memo({"![](../../../.assets/x.png)"})}}}},
      {"a five-level chain with memos on the way",
       {{},
        {{"a/b/c/keep.md", memo({"![](../../../.assets/k.png)"})},
         {"a/b/c/d/m.md", memo({"# 메모", "![](../../../../.assets/x.png)"})},
         {"a/b/c/d/e/n.md", memo({"![](../../../../../.assets/y.png)", "끝"})}}}},
      {"memos at several depths with every kind of link",
       {{"g1/g2/l3/d4/d5/d6/d7/d8/sub"},
        {{"g1/g2/l3/d4/m4.md", memo({"![a](../../../../.assets/a.png)", "![b](img4.png)", "![c](d5/img5.png)"})},
         {"g1/g2/l3/d4/d5/m5.md",
          memo({"![](../img4.png)", "![](./img5.png)", "![](https://example.com/x.png)", "![](/abs/x.png)"})},
         {"g1/g2/l3/d4/d5/d6/m6.md",
          memo({"![](..\\..\\..\\..\\..\\..\\.assets\\w.png)", "![](../../../../../../../../../up.png)", "텍스트"})},
         {"g1/g2/l3/d4/d5/d6/d7/d8/m8.md", memo({"![](../../../../../../../../.assets/deep.png)", "![](sub/s.png)"})},
         {"g1/g2/l3/d4/d5/d6/d7/d8/sub/s.png", "png"},
         {"g1/g2/l3/d4/img4.png", "png"},
         {"g1/g2/l3/d4/d5/img5.png", "png"},
         {"g1/g2/l3/d4/d5/d6/plain.md", memo({"링크 없음"})}}}},
      {"memos with LF line ends, written once and not at all",
       {{},
        {{"a/b/c/d/e/lf.md", "# 제목\n![](../../../../../.assets/lf.png)\n<!-- vellox created: 2022-01-02 -->\n"},
         {"a/b/c/d/same.md", "# 그대로\n"}}}},
      {"names taken in any letter case, by files, hidden folders and earlier moves",
       {{"a/b/c/d/d/d/D", "a/b/c2/d", "a/b/.d", "a/b/c/e/x"},
        {{"a/b/D (2)", ""}, {"a/b/E", "file"}, {"a/b/c/d/d/d/D/m.md", memo({"![](../../../../../../.assets/q.png)"})}}}},
      {"the second pass goes by the new names' order, not the order of the moves",
       {{"a/b/l1/z/k/q", "a/b/l2/a/k/q", "a/b/zz"}, {{"a/b/l1/z/k/q/m.md", memo({"![](../../../../../../.assets/1.png)"})},
                                                   {"a/b/l2/a/k/q/m.md", memo({"![](../../../../../../.assets/2.png)"})}}}},
      {"several grandparents, taken in tree order",
       {{"y/b/c/d/e", "x/b/c/d/e", "x/a/c/d/e", "X/b/c/d/e"}, {}}},
      {"links into a deep sibling that moves on its own",
       {{"a/b/c/d/e/f"},
        {{"a/b/c/d/m.md", memo({"![](e/f/pic.png)", "![](e/pic2.png)"})},
         {"a/b/c/d/e/f/pic.png", "png"},
         {"a/b/c/d/e/pic2.png", "png"},
         {"a/b/c/d/e/f/n.md", memo({"![](../../pic3.png)"})},
         {"a/b/c/d/pic3.png", "png"}}}},
      {"hidden folders and other files inside deep folders travel along unchanged",
       {{"a/b/c/d/.hidden/x/y", "a/b/c/d/e/.git"},
        {{"a/b/c/d/.hidden/x/y/h.md", memo({"![](../../../../../../../.assets/h.png)"})},
         {"a/b/c/d/e/notes.txt", "text"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_outcome(c.layout);
  }
}

// Random small storages: chains and fans of folders whose names collide in
// letter case and with files, memos at every level linking to images in the
// image store, in their own folder, their parent and their sub-folders.
Layout random_layout(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> names = {"d", "D", "e", "d (2)", "가", "e 1", "Z"};
  Layout layout;
  std::vector<std::string> folders = {"g/h"};
  if (pick(2)) folders.push_back("g2/h2");
  const std::size_t count = 4 + pick(14);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string parent = folders[pick(folders.size())];
    const std::string folder = parent + "/" + names[pick(names.size())];
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  for (const auto& f : folders) {
    layout.folders.push_back(f);
    const std::size_t depth = static_cast<std::size_t>(std::count(f.begin(), f.end(), '/')) + 1;
    if (pick(3) == 0) layout.files[f + "/" + names[pick(names.size())]] = "taken";
    if (pick(2) == 0) continue;
    std::vector<std::string> lines = {"# 메모"};
    std::string up;
    for (std::size_t k = 0; k < depth; ++k) up += "../";
    lines.push_back("![](" + up + ".assets/a.png)");
    if (pick(2)) lines.push_back("![](own.png)");
    if (pick(2)) lines.push_back("![](../parent.png)");
    if (pick(2)) lines.push_back("![](" + names[pick(names.size())] + "/child.png)");
    layout.files[f + "/m" + std::to_string(pick(3)) + ".md"] = memo(lines);
  }
  return layout;
}

TEST(FlattenPasses, RandomStoragesEndAsThePassByPassFlatteningEnds) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_same_outcome(random_layout(seed));
  }
}

// --- the deep chain ----------------------------------------------------------

TEST(FlattenPasses, AThousandLevelChainComesUpInOneRun) {
  constexpr int kDepth = 1000;
  testing::TempDir dir;
  const stdfs::path root = dir.path() / "storage";
  // a/b/c, then d, d, d ... down to level 1000: every raised folder finds its
  // name taken by the one raised before it.
  std::string path = "a/b/c";
  stdfs::create_directories(root / path);
  std::map<int, std::string> memo_at;  // level -> memo path
  for (int level = 4; level <= kDepth; ++level) {
    path += "/d";
    stdfs::create_directory(root / path);
    if (level == 4 || level == 5 || level == 500 || level == kDepth) memo_at[level] = path + "/m.md";
  }
  for (const auto& [level, memo_path] : memo_at) {
    std::string up;
    for (int k = 0; k < level; ++k) up += "../";
    testing::write_bytes(root / memo_path, memo({"# 깊은 메모", "![](" + up + ".assets/x.png)", "![](own.png)"}));
  }

  const auto folder = platform::RootFolder::open(root).value();
  auto report = storage::flatten_deep_folders_at(*folder, root, kNow);
  ASSERT_TRUE(report.ok()) << report.error().display();

  auto raised = [](int level) { return level == 4 ? std::string("a/b/d") : "a/b/d (" + std::to_string(level - 3) + ")"; };
  ASSERT_EQ(report->moved.size(), static_cast<std::size_t>(kDepth - 3));
  EXPECT_EQ(report->moved.front(), (FlattenMove{"a/b/c/d", "a/b/d"}));
  for (int level = 5; level <= kDepth; ++level)
    ASSERT_EQ(report->moved[static_cast<std::size_t>(level - 4)], (FlattenMove{raised(level - 1) + "/d", raised(level)}))
        << level;
  EXPECT_TRUE(report->failed_folders.empty());
  EXPECT_TRUE(report->failed_memos.empty());
  EXPECT_EQ(report->updated_memos, memo_at.size());

  const std::string expected = memo({"# 깊은 메모", "![](../../../.assets/x.png)", "![](own.png)"});
  std::map<std::string, std::string> versions;
  for (const auto& [level, memo_path] : memo_at) {
    const std::string now_at = raised(level) + "/m.md";
    EXPECT_EQ(testing::read_bytes(root / now_at), expected) << level;
    versions[now_at] = memo::memo_version(expected);
  }
  EXPECT_EQ(report->versions, versions);

  auto deep = storage::find_deep_folders_at(*folder, root);
  ASSERT_TRUE(deep.ok());
  EXPECT_TRUE(deep->empty());
  auto again = storage::flatten_deep_folders_at(*folder, root, kNow);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->moved.empty());
}

// --- chains longer than the longest path -------------------------------------
// Past about two thousand levels of one-letter folders a path no longer fits
// in PATH_MAX: the first scan of such a storage cannot list the lowest
// folders, which only come into reach once the folders above them have come
// up. These storages are therefore made and read from open folders, one name
// at a time, as any program can.

using platform::UniqueFd;

UniqueFd open_folder_at(int dir, const std::string& name) {
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void write_file_at(int dir, const std::string& name, const std::string& bytes) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << name << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string title_of_level(int level) { return "# 메모 " + std::to_string(level); }

// root/a/b/c, then one folder `name` per level down to `depth`; each level
// of `memo_levels` holds m.md linking the image store's x.png and own.png
// in its own folder, which lies beside it.
void make_chain(const stdfs::path& root, const std::string& name, int depth, const std::set<int>& memo_levels) {
  stdfs::create_directories(root / ".assets");
  testing::write_bytes(root / ".assets/x.png", "png");
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (int level = 1; level <= depth; ++level) {
    const std::string folder = level == 1 ? "a" : level == 2 ? "b" : level == 3 ? "c" : name;
    ASSERT_EQ(::mkdirat(dir.get(), folder.c_str(), 0755), 0) << level << ": " << std::strerror(errno);
    dir = open_folder_at(dir.get(), folder);
    ASSERT_TRUE(dir) << level << ": " << std::strerror(errno);
    if (!memo_levels.count(level)) continue;
    std::string up;
    for (int k = 0; k < level; ++k) up += "../";
    write_file_at(dir.get(), "m.md", memo({title_of_level(level), "![](" + up + ".assets/x.png)", "![](own.png)"}));
    write_file_at(dir.get(), "own.png", "png");
  }
}

// Every file below the root by its relative path, with the bytes of the
// memos; read from open folders, so no depth is too deep.
std::map<std::string, std::string> files_below(const stdfs::path& root) {
  std::map<std::string, std::string> files;
  struct Pending {
    UniqueFd fd;
    std::string rel;
  };
  std::vector<Pending> todo;
  todo.push_back({UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), ""});
  while (!todo.empty()) {
    Pending folder = std::move(todo.back());
    todo.pop_back();
    if (!folder.fd) {
      ADD_FAILURE() << "cannot open " << folder.rel;
      continue;
    }
    DIR* listing = ::fdopendir(::dup(folder.fd.get()));
    if (!listing) {
      ADD_FAILURE() << "cannot list " << folder.rel;
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
      struct stat st {};
      if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        todo.push_back({open_folder_at(folder.fd.get(), name), rel});
      } else if (name.ends_with(".md")) {
        UniqueFd file(::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        if (!file || ::read(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
          ADD_FAILURE() << "cannot read " << rel;
        files[rel] = std::move(bytes);
      } else {
        files[rel] = {};
      }
    }
    ::closedir(listing);
  }
  return files;
}

// The storage-relative path an image line of the memo at memo_path leads
// to, resolved the way a reader of the memo resolves it; none when it
// climbs above the root.
std::optional<std::string> link_target(const std::string& memo_path, const std::string& line) {
  const auto open = line.find("](");
  if (!line.starts_with("![") || open == std::string::npos || !line.ends_with(")")) return std::nullopt;
  std::vector<std::string> at = storage::split_path_segments(memo_path);
  at.pop_back();
  for (const auto& part : storage::split_path_segments(line.substr(open + 2, line.size() - open - 3))) {
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
    } else if (part != ".") {
      at.push_back(part);
    }
  }
  std::string out;
  for (const auto& s : at) out += (out.empty() ? "" : "/") + s;
  return out;
}

// The first folder below `from` (storage-relative), going down through
// folders named `name`, whose path is too long to open: below the root a
// path is opened from the root's folder by its storage-relative part, and
// the system takes PATH_MAX bytes with the closing NUL.
std::string first_too_long(std::string from, const std::string& name) {
  while (from.size() < PATH_MAX) from += "/" + name;
  return from;
}

// Paths with each run of equal folder names written once with its count,
// short enough to read in a failure message.
std::vector<std::string> abridged(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    const auto segments = storage::split_path_segments(path);
    std::string text;
    for (std::size_t i = 0; i < segments.size();) {
      std::size_t run = 1;
      while (i + run < segments.size() && segments[i + run] == segments[i]) ++run;
      text += (text.empty() ? "" : "/") + segments[i] + (run > 1 ? " x" + std::to_string(run) : "");
      i += run;
    }
    out.push_back(text);
  }
  return out;
}

TEST(FlattenPasses, ChainsLongerThanTheLongestPathComeUpWithWorkingLinks) {
  struct Case {
    const char* name;
    std::string folder;  // the name of every folder below the third level
    int depth;
    int unmovable_level;  // 0: every folder can move
  };
  // Long names reach the limit in fewer levels, and so in fewer moves.
  const std::string long_name = "아주 길게 지은 폴더 이름";  // 34 bytes
  const Case cases[] = {
      {"2,100 levels", "d", 2100, 0},
      {"three times as long as a path can be, reached in three scans", long_name, 320, 0},
      // It stays on the fourth level with 140 levels below it: what the
      // moves above it brought into reach is rewritten, the rest stays out
      // of reach and is reported.
      {"the folder of level 20 held by another program", long_name, 160, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path root = dir.path() / "storage";
    const int unreachable = storage::count_path_components(first_too_long("a/b/c", c.folder));
    ASSERT_LT(unreachable, c.depth);
    // Memos high up, around the first level that a scan cannot reach, and
    // at the bottom.
    std::set<int> memo_levels = {4, 5};
    for (int level = 10; level <= c.depth; level += 10) memo_levels.insert(level);
    for (int level = unreachable - 20; level <= unreachable + 20; ++level) memo_levels.insert(level);
    for (int level = c.depth - 20; level <= c.depth; ++level) memo_levels.insert(level);
    make_chain(root, c.folder, c.depth, memo_levels);
    if (::testing::Test::HasFatalFailure()) return;

    int moves = 0;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t, std::string_view op) {
      // The folder of level k is the (k-3)th to come up.
      return op == "move_no_replace" && ++moves == c.unmovable_level - 3 ? EBUSY : 0;
    };
    const auto folder = platform::RootFolder::open(root).value();
    platform::set_fault_plan(plan);
    auto report = storage::flatten_deep_folders_at(*folder, root, kNow);
    platform::clear_fault_plan();
    ASSERT_TRUE(report.ok()) << report.error().display();

    std::vector<std::string> failed_folders;
    std::string out_of_reach;
    if (c.unmovable_level) {
      const std::string held =
          "a/b/" + c.folder + " (" + std::to_string(c.unmovable_level - 4) + ")/" + c.folder;
      failed_folders.push_back(held);
      out_of_reach = first_too_long(held, c.folder);
      if (static_cast<int>(storage::count_path_components(out_of_reach)) - 4 + c.unmovable_level <= c.depth)
        failed_folders.push_back(out_of_reach);
      else
        out_of_reach.clear();
    }
    EXPECT_EQ(abridged(report->failed_folders), abridged(failed_folders));
    // Where everything came up, every memo was rewritten on the third level.
    // Below the held folder a memo is rewritten where it lies, and one whose
    // own path is too long for that is reported.
    if (!c.unmovable_level) {
      EXPECT_EQ(abridged(report->failed_memos), std::vector<std::string>{});
    }
    const std::set<std::string> failed_memos(report->failed_memos.begin(), report->failed_memos.end());

    // Every memo is still there, and each reaches its images from where it
    // lies now, but for those reported: by name, or inside the folder out
    // of reach.
    const auto files = files_below(root);
    for (const auto& path : report->failed_memos) EXPECT_TRUE(files.count(path)) << abridged({path})[0];
    std::set<int> found;
    std::size_t broken = 0;
    for (const auto& [path, bytes] : files) {
      if (!path.ends_with("/m.md")) continue;
      const auto text = memo::decode_memo_text(bytes);
      ASSERT_TRUE(text && !text->lines.empty()) << path;
      const auto& lines = text->lines;
      const int level = std::stoi(lines[0].substr(lines[0].rfind(' ') + 1));
      found.insert(level);
      if (failed_memos.count(path) || (!out_of_reach.empty() && path.starts_with(out_of_reach + "/"))) continue;
      for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto target = link_target(path, lines[i]);
        if (target && files.count(*target)) continue;
        if (broken++ < 3)
          ADD_FAILURE() << "the memo from level " << level << ", now on level "
                        << storage::count_path_components(path) - 1 << ": line " << i << " leads nowhere";
      }
    }
    EXPECT_EQ(found, memo_levels);
    EXPECT_EQ(broken, 0u) << "memos whose links lead nowhere, reported nowhere";
  }
}

}  // namespace
}  // namespace vellox
