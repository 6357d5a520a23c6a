// Names that Linux allows and Windows does not, as notes made by another
// program bring them: a "\" or a ":" inside a memo or folder name, and
// "? * \" | < >", a trailing dot or space, a device name such as CON. The
// tree lists such a file under its own name, and every command given that
// name acts on exactly that file: "\" separates nothing and ":" names no
// drive here. Each case surrounds the file with the ones a misreading would
// reach instead (a folder "a" holding "b.md" beside the memo "a\b.md"), and
// each command is checked against a snapshot of the whole storage.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.h"
#include "sticky/store.h"
#include "storage/storage_path.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using Snapshot = std::map<std::string, std::string>;
using testing::memo_bytes;

const std::vector<std::string> kTargetLines = {"# 대상", "과녁낱말 본문"};
const std::vector<std::string> kOtherLines = {"# 미끼", "건드리면 안 됨"};
// An empty folder for the moves to go to.
const std::string kDest = "dest";

struct NameCase {
  std::string label;
  // The memo (or folder) under test, as the tree lists it.
  std::string path;
  // Memos around it, each of which a misreading of the name would reach.
  std::vector<std::string> others;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.path; }

std::string parent_of(const std::string& path) { return std::string(storage::path_parent(path)); }
std::string name_of(const std::string& path) { return std::string(storage::path_name(path)); }
std::string join(const std::string& folder, const std::string& name) {
  return storage::join_storage_relative(folder, name);
}

bool is_at_or_below(const std::string& key, const std::string& path) {
  return key == path || key.starts_with(path + "/");
}

// The snapshot without ".trash", which the trash commands use for their
// bundles.
Snapshot outside_trash(Snapshot s) {
  std::erase_if(s, [](const auto& entry) { return is_at_or_below(entry.first, ".trash"); });
  return s;
}

// What the storage holds after `from` (a memo, or a folder with all it
// holds) has become `to`, everything else left as it was.
Snapshot moved(const Snapshot& before, const std::string& from, const std::string& to) {
  Snapshot out;
  for (const auto& [key, bytes] : before) {
    if (is_at_or_below(key, from))
      out[to + key.substr(from.size())] = bytes;
    else
      out[key] = bytes;
  }
  return out;
}

// The entries whose presence or bytes differ.
std::set<std::string> changed_keys(const Snapshot& before, const Snapshot& after) {
  std::set<std::string> out;
  for (const auto& [key, bytes] : before)
    if (auto it = after.find(key); it == after.end() || it->second != bytes) out.insert(key);
  for (const auto& [key, bytes] : after)
    if (!before.contains(key)) out.insert(key);
  return out;
}

bool tree_lists(const Json& folder, const std::string& key, const std::string& path) {
  for (const auto& node : folder.value(key == "memos" ? "memos" : "folders", Json::array()))
    if (node.value("path", "") == path) return true;
  for (const auto& sub : folder.value("folders", Json::array()))
    if (tree_lists(sub, key, path)) return true;
  return false;
}

class NameCharacters : public testing::StorageTest, public ::testing::WithParamInterface<NameCase> {
 protected:
  NameCharacters() {
    for (const auto& other : GetParam().others) put(other, memo_bytes(kOtherLines));
    mkdirs({kDest});
  }

  // Answers the reply's value, failing the test when the command refused.
  Json ok(const std::string& command, Json args) {
    auto reply = call(command, args);
    EXPECT_TRUE(reply.ok) << command << " " << json::dump(args) << " -> " << json::dump(reply.value);
    return reply.value;
  }

  bool listed(const std::string& kind, const std::string& path) {
    const Json loaded = ok("load_tree", Json::object());
    return tree_lists(loaded.value("tree", Json::object()), kind, path);
  }

  // Moves `path` to the trash and back, checking the storage at each step:
  // the item and only the item is in the bundle, and the restore puts back
  // exactly what was there.
  void trash_and_restore(const std::string& path, const std::string& type) {
    // The search index names the memo as the tree does, and learns of both
    // steps under that name.
    const std::string memo = type == "memo" ? path : join(path, "m.md");
    EXPECT_EQ(search_hits(), std::vector<std::string>{memo});

    const Snapshot before = snapshot();
    const Json trashed = ok("move_to_trash", Json{{"path", path}});
    EXPECT_EQ(trashed.value("type", ""), type);
    EXPECT_EQ(trashed.value("originalPath", ""), path);
    Snapshot gone = before;
    std::erase_if(gone, [&](const auto& entry) { return is_at_or_below(entry.first, path); });
    EXPECT_EQ(outside_trash(snapshot()), outside_trash(gone));
    EXPECT_EQ(search_hits(), std::vector<std::string>{});

    const std::string entry = trashed.value("entry", "");
    const Snapshot bundle = snapshot(entry);
    for (const auto& [key, bytes] : before) {
      if (!is_at_or_below(key, path)) continue;
      const std::string inside = name_of(path) + key.substr(path.size());
      ASSERT_TRUE(bundle.contains(inside)) << inside << " is not in " << entry;
      EXPECT_EQ(bundle.at(inside), bytes) << inside;
    }

    const Json listed_trash = ok("list_trash", Json::object());
    ASSERT_EQ(listed_trash.size(), 1u) << json::dump(listed_trash);
    EXPECT_EQ(listed_trash[0].value("originalPath", ""), path);

    const Json restored = ok("restore_from_trash", Json{{"entry", entry}});
    EXPECT_EQ(restored.value("path", ""), path);
    EXPECT_EQ(restored.value("movedToTop", true), false);
    EXPECT_EQ(outside_trash(snapshot()), outside_trash(before));
    EXPECT_EQ(snapshot(".trash"), Snapshot{});
    EXPECT_EQ(search_hits(), std::vector<std::string>{memo});
  }

  // The paths of the memos holding the word of the memo under test.
  std::vector<std::string> search_hits() {
    std::vector<std::string> paths;
    for (const auto& hit : ok("search_memos", Json{{"query", "과녁낱말"}})) paths.push_back(hit.value("path", ""));
    return paths;
  }
};

// ---------------------------------------------------------------------------
// Memos

class MemoNames : public NameCharacters {
 protected:
  MemoNames() { put(memo(), memo_bytes(kTargetLines)); }
  const std::string& memo() const { return GetParam().path; }
};

std::vector<NameCase> memo_cases() {
  return {
      {"BackslashBesideTheFolderItNames", "a\\b.md", {"a/b.md"}},
      {"BackslashAlone", "a\\b.md", {}},
      {"BackslashInAFolderName", "x\\y/m.md", {"x/y/m.md"}},
      {"LeadingBackslash", "\\m.md", {"m.md"}},
      {"Colon", "회의: 4월.md", {"회의.md"}},
      {"ColonInAFolderName", "f:x/m.md", {"x/m.md"}},
      {"DriveLikeFolder", "C:/m.md", {}},
      {"DriveLikeName", "C:\\m.md", {"C:/m.md"}},
      {"CharactersWindowsForbids", "q?*\"|<>.md", {}},
      {"TrailingDot", "끝..md", {"끝.md"}},
      {"TrailingSpace", "끝 .md", {"끝.md"}},
      {"TrailingDotInAFolderName", "끝./m.md", {"끝/m.md"}},
      {"TrailingSpaceInAFolderName", "끝 /m.md", {"끝/m.md"}},
      {"DeviceName", "CON.md", {}},
      {"DeviceFolder", "CON/m.md", {}},
  };
}

TEST_P(MemoNames, TheTreeListsTheMemoUnderItsName) {
  EXPECT_TRUE(listed("memos", memo()));
  for (const auto& other : GetParam().others) EXPECT_TRUE(listed("memos", other)) << other;
}

TEST_P(MemoNames, ReadAndInfoAnswerForTheListedFile) {
  const Snapshot before = snapshot();
  const Json content = ok("read_memo_content", Json{{"path", memo()}});
  EXPECT_EQ(content.value("lines", Json::array()), Json(kTargetLines));
  const Json info = ok("memo_info", Json{{"path", memo()}});
  EXPECT_EQ(info.value("location", ""), (root / memo()).native());
  EXPECT_EQ(snapshot(), before);
}

TEST_P(MemoNames, SaveAndSetCreatedWriteOnlyTheListedFile) {
  const Snapshot before = snapshot();
  const std::vector<std::string> lines = {"# 대상", "바뀐 본문"};
  ok("save_memo_content", Json{{"path", memo()}, {"lines", lines}, {"version", nullptr}});
  EXPECT_EQ(changed_keys(before, snapshot()), std::set<std::string>{memo()});
  EXPECT_EQ(bytes_of(memo()), memo_bytes(lines));

  ok("set_memo_created", Json{{"path", memo()}, {"created", "2020-01-02 03:04"}});
  EXPECT_EQ(changed_keys(before, snapshot()), std::set<std::string>{memo()});
  EXPECT_EQ(bytes_of(memo()), memo_bytes(lines, "2020-01-02 03:04"));
}

TEST_P(MemoNames, RenameMovesOnlyTheListedFile) {
  const Snapshot before = snapshot();
  const std::string renamed = join(parent_of(memo()), "새 이름.md");
  const Json result = ok("rename_memo", Json{{"path", memo()}, {"newName", "새 이름"}});
  EXPECT_EQ(result.value("path", ""), renamed);
  const Snapshot after = snapshot();
  // The title line follows the new name; nothing else changes.
  EXPECT_EQ(changed_keys(before, after), (std::set<std::string>{memo(), renamed}));
  EXPECT_EQ(after.count(renamed), 1u);
}

TEST_P(MemoNames, MoveTakesTheListedFileAndBringsItBack) {
  const Snapshot before = snapshot();
  const std::string there = join(kDest, name_of(memo()));
  EXPECT_EQ(ok("move_memo", Json{{"path", memo()}, {"folder", kDest}}), there);
  EXPECT_EQ(snapshot(), moved(before, memo(), there));

  EXPECT_EQ(ok("move_memo", Json{{"path", there}, {"folder", parent_of(memo())}}), memo());
  EXPECT_EQ(snapshot(), before);
}

TEST_P(MemoNames, TrashTakesTheListedFileAndRestoresIt) { trash_and_restore(memo(), "memo"); }

TEST_P(MemoNames, StickyNamesTheListedFile) {
  const Snapshot before = snapshot();
  EXPECT_EQ(ok("pin_sticky", Json{{"path", memo()}}), "pinned");
  const fs::path list = app_data() / "storages" / config().recent_storages.at(0).id / "stickies.json";
  const auto stickies = sticky::parse_stickies_file(testing::read_bytes(list));
  ASSERT_EQ(stickies.size(), 1u);
  EXPECT_EQ(stickies[0].memo, memo());
  EXPECT_EQ(ok("pin_sticky", Json{{"path", memo()}}), "existing");
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Names, MemoNames, ::testing::ValuesIn(memo_cases()),
                         [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Folders

class FolderNames : public NameCharacters {
 protected:
  FolderNames() { put(join(folder(), "m.md"), memo_bytes(kTargetLines)); }
  const std::string& folder() const { return GetParam().path; }
};

std::vector<NameCase> folder_cases() {
  return {
      {"Backslash", "x\\y", {"x/y/m.md"}},
      {"TrailingBackslash", "x\\", {"x/m.md"}},
      {"Colon", "f:x", {"x/m.md"}},
      {"DriveLike", "C:", {}},
      {"BackslashBelowColon", "a:b/c\\d", {"a:b/c/d/m.md"}},
      {"CharactersWindowsForbids", "q?*\"|<>", {}},
      {"TrailingDot", "끝.", {"끝/m.md"}},
      {"TrailingSpace", "끝 ", {"끝/m.md"}},
      {"DeviceName", "CON", {}},
  };
}

TEST_P(FolderNames, TheTreeListsTheFolderUnderItsName) {
  EXPECT_TRUE(listed("folders", folder()));
  EXPECT_TRUE(listed("memos", join(folder(), "m.md")));
}

TEST_P(FolderNames, NewMemosAndFoldersGoIntoTheListedFolder) {
  const Snapshot before = snapshot();
  const std::string made = join(folder(), "새 메모.md");
  EXPECT_EQ(ok("create_memo", Json{{"folder", folder()}, {"lines", {"# 새 메모", "본문"}}}), made);
  EXPECT_EQ(changed_keys(before, snapshot()), std::set<std::string>{made});

  const Snapshot with_memo = snapshot();
  const std::string sub = join(folder(), "하위");
  EXPECT_EQ(ok("create_folder", Json{{"parent", folder()}, {"name", "하위"}}), sub);
  EXPECT_EQ(changed_keys(with_memo, snapshot()), std::set<std::string>{sub + "/"});
}

TEST_P(FolderNames, AMemoMovesIntoTheListedFolder) {
  put(join(kDest, "온.md"), memo_bytes({"# 온"}));
  const Snapshot before = snapshot();
  const std::string arrived = join(folder(), "온.md");
  EXPECT_EQ(ok("move_memo", Json{{"path", join(kDest, "온.md")}, {"folder", folder()}}), arrived);
  EXPECT_EQ(snapshot(), moved(before, join(kDest, "온.md"), arrived));
}

TEST_P(FolderNames, RenameTakesTheListedFolder) {
  const Snapshot before = snapshot();
  const std::string renamed = join(parent_of(folder()), "새 이름");
  EXPECT_EQ(ok("rename_folder", Json{{"path", folder()}, {"newName", "새 이름"}}), renamed);
  EXPECT_EQ(snapshot(), moved(before, folder(), renamed));
}

TEST_P(FolderNames, MoveTakesTheListedFolderAndBringsItBack) {
  const Snapshot before = snapshot();
  const std::string there = join(kDest, name_of(folder()));
  const Json result = ok("move_folder", Json{{"path", folder()}, {"target", kDest}});
  EXPECT_EQ(result.value("path", ""), there);
  EXPECT_EQ(snapshot(), moved(before, folder(), there));

  const Json back = ok("move_folder", Json{{"path", there}, {"target", parent_of(folder())}});
  EXPECT_EQ(back.value("path", ""), folder());
  EXPECT_EQ(snapshot(), before);
}

TEST_P(FolderNames, TrashTakesTheListedFolderAndRestoresIt) { trash_and_restore(folder(), "folder"); }

INSTANTIATE_TEST_SUITE_P(Names, FolderNames, ::testing::ValuesIn(folder_cases()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vellox
