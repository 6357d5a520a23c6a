// Restoring from the trash: back to the original folder or to the top folder,
// free names, rebased image links, carried images, the errors, and restore
// records edited to lead elsewhere.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/search_index.h"
#include "support/index_state.h"
#include "support/storage_fixture.h"
#include "trash/bundle.h"
#include "trash/restore.h"
#include "watcher/own_writes.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::StorageTest;

// Maps "memo" and "folder" to their kinds and every other string to Images, so a misspelt type
// silently gives an images record. The text comes from the program's own serializer; a test that
// needs a malformed record writes the bytes itself.
std::string record(const std::string& type, const std::string& original, bool emptied = false) {
  trash::RestoreInfo info;
  info.type = type == "memo" ? trash::BundleKind::Memo : type == "folder" ? trash::BundleKind::Folder
                                                                          : trash::BundleKind::Images;
  info.original_path = original;
  info.deleted_at = "2024-05-01T09:05:07+09:00";
  info.emptied = emptied;
  return trash::serialize_restore_info(info);
}

class TrashRestoreTest : public StorageTest {
 protected:
  TrashRestoreTest() {
    testing::serve_loaded_index(search_index, root, std::nullopt);
    // The index serves the storage's folder as the app connected it.
    std::lock_guard lock(search_index.mutex);
    // current is dereferenced unchecked, so this has to come after serve_loaded_index, which fills
    // it.
    search_index.current->place = connected_storage().folder->place();
  }

  // A bundle holding `item` (a memo's bytes, or files below a folder) and a
  // record for original.
  void memo_bundle(const std::string& bundle, const std::string& original, const std::string& bytes) {
    // The item in a bundle carries the last name of its original path: "a/b/m.md" is cut after
    // index 3 to "m.md", and a path without a separator is taken whole. A backslash counts as a
    // separator here, so names that contain one can't be built with this helper.
    const auto slash = original.find_last_of("/\\");
    put(".trash/" + bundle + "/" + original.substr(slash == std::string::npos ? 0 : slash + 1), bytes);
    put(".trash/" + bundle + "/restore.json", record("memo", original));
  }
  void folder_bundle(const std::string& bundle, const std::string& original,
                     const std::map<std::string, std::string>& files) {
    const auto slash = original.find_last_of("/\\");
    const std::string name = original.substr(slash == std::string::npos ? 0 : slash + 1);
    // Made explicitly, so that an empty files map still gives a bundle that holds its folder.
    fs::create_directories(root / ".trash" / bundle / name);
    for (const auto& [rel, bytes] : files) put(".trash/" + bundle + "/" + name + "/" + rel, bytes);
    put(".trash/" + bundle + "/restore.json", record("folder", original));
  }

  // Inside the own-write scope, as the dispatcher runs the command.
  AppResult<trash::TrashRestoreResult> restore(const std::string& entry) {
    watcher::OwnWriteScope own(root);
    // Calls the restore directly and not through the dispatcher, so the tests get the typed result
    // and the index that changes is the fixture's own search_index.
    return trash::restore_from_trash(storage::connected_storage_root(app_data()).value(), entry, search_index, platform::now_ms());
  }
  // EXPECT_TRUE doesn't end the test, so a failed restore gives "" instead of touching a missing
  // result; the caller's comparison then fails too, after the diagnostic has been printed.
  std::string restored_json(const std::string& entry) {
    auto restored = restore(entry);
    EXPECT_TRUE(restored) << (restored ? "" : app_error_diagnostic(restored.error()));
    return restored ? trash::trash_restore_result_to_json(*restored).dump() : "";
  }
  // Dereferences the times unchecked, so rel must name an existing file.
  platform::FileTimeMs modified(const std::string& rel) { return platform::file_times(storage_folder(), root / rel)->modified; }

  // The storage's open folder, as the dispatcher hands it to a command.
  std::shared_ptr<const platform::RootFolder> storage_folder() const { return connected_storage().folder; }

  index::SearchIndex search_index;
};

TEST_F(TrashRestoreTest, MemoGoesBackToItsFolderUnchanged) {
  const std::string bytes = testing::memo_bytes({"# m", "![](../.assets/i.png)"});
  // The old folder has to stand before the restore, or the memo would go to the top instead.
  fs::create_directories(root / "a");
  memo_bundle("20240501-090507_m", "a/m.md", bytes);
  // A fixed time well in the past, so a restored file stamped with the current time would be
  // noticed.
  ASSERT_TRUE(platform::set_modified_time(storage_folder(), root / ".trash/20240501-090507_m/m.md", 1'600'000'000'000));

  EXPECT_EQ(restored_json(".trash/20240501-090507_m"), R"({"type":"memo","path":"a/m.md","movedToTop":false})");
  EXPECT_EQ(bytes_of("a/m.md"), bytes);
  EXPECT_EQ(modified("a/m.md"), 1'600'000'000'000);
  EXPECT_FALSE(exists(".trash/20240501-090507_m"));
  // The memo must be known to the index right after the restore, without a new load.
  EXPECT_TRUE(index::holds_memos(search_index, storage_folder(), root, {"a/m.md"}).front());
  EXPECT_TRUE(testing::guarded("a/m.md"));
}

TEST_F(TrashRestoreTest, MemoWhoseFolderIsGoneGoesToTheTopWithItsLinksRebased) {
  // From a/b the image store is two levels up, from the top none, so "../../.assets/i.png" has to
  // become ".assets/i.png" while every other byte stays.
  memo_bundle("20240501-090507_m", "a/b/m.md", testing::memo_bytes({"# m", "![x](../../.assets/i.png)"}));
  ASSERT_TRUE(platform::set_modified_time(storage_folder(), root / ".trash/20240501-090507_m/m.md", 1'600'000'000'000));
  // This one also ends at the top, but that is its original folder, so movedToTop must stay false.
  memo_bundle("20240501-090508_top", "top.md", testing::memo_bytes({"# top"}));

  EXPECT_EQ(restored_json(".trash/20240501-090507_m"), R"({"type":"memo","path":"m.md","movedToTop":true})");
  EXPECT_EQ(bytes_of("m.md"), testing::memo_bytes({"# m", "![x](.assets/i.png)"}));
  EXPECT_EQ(modified("m.md"), 1'600'000'000'000);  // a rewrite that only follows the move
  EXPECT_EQ(restored_json(".trash/20240501-090508_top"), R"({"type":"memo","path":"top.md","movedToTop":false})");
}

TEST_F(TrashRestoreTest, RebasedMemoWithoutAStampGetsOne) {
  // Plain bytes with no created comment, unlike the memos the other rebasing tests build with
  // memo_bytes.
  memo_bundle("20240501-090507_m", "gone/m.md", "# m\r\n![](../.assets/i.png)\r\n");
  ASSERT_TRUE(restore(".trash/20240501-090507_m"));
  const std::string bytes = bytes_of("m.md");
  // Compares only what stands before the stamp, whose time isn't known in advance. Without a
  // stamp, find gives npos and the whole text is compared, so the next check is needed to prove
  // that there is one.
  EXPECT_EQ(bytes.substr(0, bytes.find("<!--")), "# m\r\n![](.assets/i.png)\r\n");
  EXPECT_NE(bytes.find("<!-- vellox created: "), std::string::npos);
}

TEST_F(TrashRestoreTest, TakenNamesGiveWayToNumberedOnes) {
  // Three obstacles in a row: "n.md" is taken, "N (2).MD" takes number 2 although its case differs
  // and it is a folder, and the leftover "n (3).md.tmp" takes number 3. The first free name is "n
  // (4).md".
  put("n.md", "old");
  fs::create_directories(root / "N (2).MD");  // a folder named like a memo takes its stem
  put("n (3).md.tmp", "left over by an interrupted save");
  memo_bundle("20240501-090507_n", "n.md", "new");
  EXPECT_EQ(restored_json(".trash/20240501-090507_n"), R"x({"type":"memo","path":"n (4).md","movedToTop":false})x");
  EXPECT_EQ(bytes_of("n.md"), "old");
  EXPECT_EQ(bytes_of("n (4).md"), "new");

  // Differs from "work" only in case. Both could stand side by side on a case-sensitive file
  // system, yet the restored folder must still move on to "work (2)".
  fs::create_directories(root / "Work");
  folder_bundle("20240501-090508_work", "work", {{"w.md", "w"}});
  // The expected text contains a parenthesis followed by a quote, in "work (2)", which would end a
  // plain raw string; hence the x delimiter.
  EXPECT_EQ(restored_json(".trash/20240501-090508_work"),
            R"x({"type":"folder","path":"work (2)","movedToTop":false})x");
  EXPECT_EQ(bytes_of("work (2)/w.md"), "w");
}

TEST_F(TrashRestoreTest, FolderComesBackWithItsMemosLinksRebased) {
  // The folder rises from x/y/f to f, so its memo goes from three levels below the top to one, and
  // "../../../.assets" must shrink to "../.assets". The memo in sub has no link and must keep its
  // bytes.
  folder_bundle("20240501-090507_f", "x/y/f",
                {{"m.md", testing::memo_bytes({"![](../../../.assets/i.png)"})},
                 {"sub/n.md", testing::memo_bytes({"# n"})}});
  EXPECT_EQ(restored_json(".trash/20240501-090507_f"), R"({"type":"folder","path":"f","movedToTop":true})");
  EXPECT_EQ(bytes_of("f/m.md"), testing::memo_bytes({"![](../.assets/i.png)"}));
  EXPECT_EQ(bytes_of("f/sub/n.md"), testing::memo_bytes({"# n"}));
  EXPECT_FALSE(exists(".trash/20240501-090507_f"));
}

TEST_F(TrashRestoreTest, BundleStaysWhenItHoldsMoreThanTheItem) {
  memo_bundle("20240501-090507_m", "m.md", "m");
  put(".trash/20240501-090507_m/note.txt", "someone else's");
  ASSERT_TRUE(restore(".trash/20240501-090507_m"));
  // The item and restore.json are gone and only the unknown file is left, which keeps the bundle
  // folder alive. In a snapshot a folder is a key ending in "/" with an empty value.
  EXPECT_EQ(snapshot(".trash"), (std::map<std::string, std::string>{{"20240501-090507_m/", ""},
                                                                    {"20240501-090507_m/note.txt", "someone else's"}}));
}

TEST_F(TrashRestoreTest, CarriedImagesGoBackToTheImageStoreFirst) {
  // What an emptying that stopped after carrying the images leaves behind.
  memo_bundle("20240501-090507_m", "m.md", testing::memo_bytes({"![](.assets/i.png)"}));
  put(".trash/20240501-090507_m/assets/i.png", "image");
  // j.png stands in the store and in the bundle with equal bytes. The bundle must still disappear
  // afterwards, so the carried copy may not be left behind in it.
  put(".assets/j.png", "j");
  put(".trash/20240501-090507_m/assets/j.png", "j");
  ASSERT_TRUE(restore(".trash/20240501-090507_m"));
  EXPECT_EQ(bytes_of(".assets/i.png"), "image");
  EXPECT_EQ(bytes_of(".assets/j.png"), "j");
  EXPECT_FALSE(exists(".trash/20240501-090507_m"));

  // A deleted folder called "assets" is the user's: its files stay in it.
  folder_bundle("20240501-090508_assets", "assets", {{"photo.png", "p"}, {"a.md", "a"}});
  // Here the bundle's "assets" is the item itself, as its record names a folder of that name. Its
  // files must not be taken for carried images.
  EXPECT_EQ(restored_json(".trash/20240501-090508_assets"),
            R"({"type":"folder","path":"assets","movedToTop":false})");
  EXPECT_EQ(bytes_of("assets/photo.png"), "p");
  EXPECT_FALSE(exists(".assets/photo.png"));
}

TEST_F(TrashRestoreTest, AnswersTheErrorsAndLeavesTheBundleAlone) {
  memo_bundle("20240501-090501_emptied", "e.md", "e");
  // Replaces the record memo_bundle wrote. The item is still in the bundle, so the emptied flag is
  // the only reason to refuse it.
  put(".trash/20240501-090501_emptied/restore.json", record("memo", "e.md", true));
  put(".trash/20240501-090502_images/i.png", "i");
  put(".trash/20240501-090502_images/restore.json", record("images", "", false));
  put(".trash/20240501-090503_missing/restore.json", record("memo", "gone.md"));
  // Makes x.md a folder while its record says memo: an item of the wrong kind counts as not found.
  put(".trash/20240501-090504_sort/x.md/y.md", "y");
  put(".trash/20240501-090504_sort/restore.json", record("memo", "x.md"));
  put(".trash/20240501-090505_broken/b.md", "b");
  put(".trash/20240501-090505_broken/restore.json", "{");
  put(".trash/20240501-090506_unusable/x", "x");
  // "a/.." ends in no name an item could take. The error names this path from the record, not the
  // bundle's entry.
  put(".trash/20240501-090506_unusable/restore.json", record("memo", "a/.."));
  put(".trash/20240501-090507_txt/notes.txt", "t");
  put(".trash/20240501-090507_txt/restore.json", record("memo", "notes.txt"));
  fs::create_directories(root.parent_path() / "outside");
  fs::create_directory_symlink(root.parent_path() / "outside", root / "out");
  // The parent "out" exists, but it is a link that leads out of the storage, so this is refused
  // instead of falling back to the top.
  memo_bundle("20240501-090508_out", "out/o.md", "o");
  // A link in the trash to a folder of the user's that looks like a bundle
  // is none: nothing of that folder is restored through it.
  put("여행/m.md", "the user's own memo");
  put("여행/restore.json", record("memo", "m.md"));
  // A relative link target is resolved from the folder holding the link, so "../여행" seen from
  // .trash is the folder at the top of the storage.
  fs::create_directory_symlink("../여행", root / ".trash/20240501-090509_link");
  // Taken once everything is set up and compared after the last call, so a change made by any one
  // of the refused restores shows.
  const auto before = snapshot();

  const auto missing = testing::trash_restore_not_found_error;
  const auto invalid = testing::invalid_path_error;
  struct Case {
    std::string entry;
    Json error;
  };
  // The last two entries aren't names directly below .trash that a bundle could have, so they are
  // invalid paths and not missing bundles.
  const std::vector<Case> cases = {
      {".trash/20240501-090501_emptied", missing(".trash/20240501-090501_emptied")},
      {".trash/20240501-090502_images", missing(".trash/20240501-090502_images")},
      {".trash/20240501-090503_missing", missing(".trash/20240501-090503_missing")},
      {".trash/20240501-090504_sort", missing(".trash/20240501-090504_sort")},
      {".trash/20240501-090505_broken", missing(".trash/20240501-090505_broken")},
      {".trash/20240501-090506_unusable", invalid("a/..")},
      {".trash/20240501-090507_txt", missing(".trash/20240501-090507_txt")},
      {".trash/20240501-090509_link", missing(".trash/20240501-090509_link")},
      {".trash/nothing", missing(".trash/nothing")},
      {".trash/a/b", invalid(".trash/a/b")},
      {".trash/.x", invalid(".trash/.x")},
  };
  for (const auto& c : cases) {
    // Goes through the dispatcher, so the errors are compared in the JSON form that a caller
    // receives.
    auto reply = call("restore_from_trash", {{"entry", c.entry}});
    EXPECT_FALSE(reply.ok) << c.entry;
    EXPECT_EQ(reply.value, c.error) << c.entry;
  }
  auto outside = call("restore_from_trash", {{"entry", ".trash/20240501-090508_out"}});
  EXPECT_EQ(outside.value.at("code"), "OUTSIDE_STORAGE") << outside.value.dump();
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(fs::is_empty(root.parent_path() / "outside"));
}

// A restore record is a file of the storage that anything can rewrite. However
// its path reads, the item stays inside the storage and out of its hidden
// folders: it comes back at the top.
TEST_F(TrashRestoreTest, HostileRecordsNeverLeadOutsideOrIntoHiddenFolders) {
  const fs::path outside = root.parent_path() / "outside";
  fs::create_directories(outside / "sub");
  fs::create_directories(root / ".assets");
  // "a" exists, so forms such as "a/./evil.md" and "a//evil.md" go to the top because of how they
  // are written, not because their folder is gone.
  fs::create_directories(root / "a");
  fs::create_directory_symlink(root / ".assets", root / "bin");
  fs::create_directory_symlink(root / ".trash", root / "bin2");
  const std::vector<std::string> forms = {
      "../../evil.md",
      "../outside/evil.md",
      "a/../../outside/evil.md",
      "a/./evil.md",
      "./evil.md",
      "/tmp/evil.md",
      (root.parent_path() / "outside/sub/evil.md").string(),
      "C:/Users/evil.md",
      "a//evil.md",
      ".hidden/evil.md",
      ".trash/evil.md",
      ".assets/evil.md",
      "a/.assets/evil.md",
      "bin/evil.md",   // a link into ".assets"
      "bin2/evil.md",  // a link into ".trash"
  };
  for (const std::string type : {"memo", "folder"}) {
    for (const auto& form : forms) {
      SCOPED_TRACE(type + " " + form);
      const std::string item = type == "memo" ? "evil.md" : "evil";
      std::string original = form;
      // Every form ends in ".md"; cutting three characters turns "../../evil.md" into the folder
      // path "../../evil".
      if (type == "folder") original.resize(original.size() - 3);
      put(".trash/b/" + (type == "memo" ? item : item + "/inside.md"), "payload");
      put(".trash/b/restore.json", record(type, original));
      const auto hidden_before = snapshot(".assets");

      auto restored = restore(".trash/b");
      ASSERT_TRUE(restored) << app_error_diagnostic(restored.error());
      EXPECT_EQ(restored->path, item);
      EXPECT_TRUE(restored->moved_to_top);
      EXPECT_EQ(bytes_of(type == "memo" ? item : item + "/inside.md"), "payload");
      EXPECT_EQ(testing::tree_snapshot(outside), (std::map<std::string, std::string>{{"sub/", ""}}));
      EXPECT_EQ(snapshot(".assets"), hidden_before);
      EXPECT_FALSE(exists(".hidden"));
      EXPECT_FALSE(exists("a/.assets"));
      // Frees the name for the next form. If the item stayed, the next one would come back under a
      // numbered name and the path check would fail.
      fs::remove_all(root / item);
      fs::remove_all(root / ".trash/b");
      // With the bundle removed the trash must be empty. Anything left would have been put there
      // through "bin2" or ".trash/evil.md".
      ASSERT_EQ(snapshot(".trash"), (std::map<std::string, std::string>{}));
    }
  }
  // Windows paths name no drive or share here: "\" is part of a name, and
  // such a record names an item at the top under that very name.
  for (const std::string name : {"C:\\evil.md", "\\\\server\\share\\evil.md"}) {
    SCOPED_TRACE(name);
    // Written without memo_bundle, which would cut the name at its last backslash.
    put(".trash/b/" + name, "payload");
    put(".trash/b/restore.json", record("memo", name));
    auto restored = restore(".trash/b");
    ASSERT_TRUE(restored) << app_error_diagnostic(restored.error());
    EXPECT_EQ(restored->path, name);
    // The whole text is one name at the top, so the item is back at its original place.
    EXPECT_FALSE(restored->moved_to_top);
    EXPECT_EQ(bytes_of(name), "payload");
    EXPECT_EQ(testing::tree_snapshot(outside), (std::map<std::string, std::string>{{"sub/", ""}}));
    fs::remove(root / name);
  }
}

}  // namespace
}  // namespace vellox
