// Images that memos link to but ".assets" lacks: found in lower case, and
// copied back from this storage's archives, newest first.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/entry_names.h"
#include "backup/missing_images.h"
#include "support/storage_fixture.h"
#include "support/zip_builder.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::RawZipEntry;
using testing::StorageTest;

const std::string kId = "0123456789abcdef0123456789abcdef";

// Each test runs on a storage recorded as "store" with the id kId. Archives have to sit in
// folder() and carry that same id in their marker entry for the commands to count them as this
// storage's own.
struct MissingImagesTest : StorageTest {
  MissingImagesTest() : StorageTest(testing::StorageOptions{}.recorded("store", kId)) {}
  // The folder name ends in the first eight characters of the id, here "store_01234567".
  fs::path folder() const { return dirs.home() / "Documents" / "Vellox 백업" / ("store_" + kId.substr(0, 8)); }
  // An archive of this storage holding the given .assets files, dated hours ago.
  fs::path archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files, int hours_ago) {
    std::vector<RawZipEntry> entries{{".vellox-storage", testing::marker_entry_bytes(kId)}};
    for (const auto& [n, bytes] : files) entries.emplace_back(n, bytes);
    fs::create_directories(folder());
    const fs::path p = folder() / name;
    testing::write_bytes(p, build_zip(entries));
    // Archives written moments apart would carry almost the same time, so the age is set
    // explicitly to make "newest first" testable.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
    return p;
  }
};

TEST_F(MissingImagesTest, FindsLinkedImagesThatAreNotThereInLowerCase) {
  // Photo.PNG is missing and comes back as "photo.png". The web link and the name ending in a dot
  // are not counted.
  put("a.md", testing::memo_bytes({"# a", "![x](.assets/Photo.PNG)", "![y](.assets/here.png)",
                                   "![z](https://example.com/web.png)", "![bad](.assets/x.)"}));
  put("sub/b.md", testing::memo_bytes({"# b", "![x](../.assets/gone.jpg)"}));
  // Links in trashed memos count too, resolved from the memo's own depth.
  put(".trash/t/c.md", testing::memo_bytes({"# c", "![x](../../.assets/trashed.gif)"}));
  // Names are compared without case, so this file satisfies the link to here.png.
  put(".assets/HERE.png", "present in another case");
  const auto storage = connected_storage();
  auto missing = backup::find_missing_image_names(storage.folder, root);
  EXPECT_EQ(missing.names, (std::vector<std::string>{"gone.jpg", "photo.png", "trashed.gif"}));
  EXPECT_FALSE(missing.assets_missing);

  auto check = call("check_missing_images");
  ASSERT_TRUE(check.ok) << check.value;
  EXPECT_EQ(check.value, (Json{{"assetsMissing", false}, {"count", 3}, {"hasBackup", false}}));
  // The archive holds only the marker: hasBackup tells that an archive exists, not that it
  // contains a missing image.
  archive("one.zip", {}, 1);
  EXPECT_EQ(call("check_missing_images").value["hasBackup"], true);
}

TEST_F(MissingImagesTest, NothingLinkedMeansNothingMissingEvenWithoutAssets) {
  put("a.md", testing::memo_bytes({"# a"}));
  EXPECT_EQ(call("check_missing_images").value, (Json{{"assetsMissing", false}, {"count", 0}, {"hasBackup", false}}));
  EXPECT_EQ(call("restore_missing_images").value, (Json{{"restored", 0}, {"notFound", 0}}));
  // With nothing to restore, the command must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(root / ".assets"));
}

TEST_F(MissingImagesTest, RestoresFromTheNewestArchiveFirst) {
  // One link for each outcome: p.png is in both archives, q.png only in the older one, nowhere.png
  // only in another storage's.
  put("a.md", testing::memo_bytes({"# a", "![x](.assets/p.png)", "![y](.assets/q.png)", "![z](.assets/nowhere.png)"}));
  archive("old.zip", {{".assets/p.png", "old p"}, {".assets/q.png", "old q"}}, 10);
  // Neither the sub-folder entry nor the one under ".ASSETS" may stand for .assets/q.png, so the
  // search has to go on to old.zip.
  archive("new.zip", {{".assets/p.png", "new p"}, {".assets/sub/q.png", "in a sub-folder"}, {".ASSETS/q.png", "case"}}, 1);
  // Another storage's archive with the image is never used.
  {
    std::vector<RawZipEntry> foreign{{".vellox-storage", testing::marker_entry_bytes("someone-else")},
                                     {".assets/nowhere.png", "foreign"}};
    // Left undated, this is the newest file in the folder, so only its marker id can keep it out.
    testing::write_bytes(folder() / "foreign.zip", build_zip(foreign));
  }
  auto reply = call("restore_missing_images");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, (Json{{"restored", 2}, {"notFound", 1}}));
  EXPECT_EQ(testing::read_bytes(root / ".assets/p.png"), "new p");
  EXPECT_EQ(testing::read_bytes(root / ".assets/q.png"), "old q");
  EXPECT_FALSE(fs::exists(root / ".assets/nowhere.png"));
  EXPECT_FALSE(fs::exists(root / ".assets/p.png.tmp"));
}

// An entry whose stored name is the escaped form of another name stands for
// that name, not for a file that happens to be called like its stored form.
TEST_F(MissingImagesTest, AnEscapedEntryStandsForItsOwnName) {
  put("a.md", testing::memo_bytes({"# a", "![x](.assets/x%3Ay.png)"}));
  archive("old.zip", {{".assets/x%3Ay.png", "the linked image"}}, 10);
  RawZipEntry escaped{".assets/x%3Ay.png", "the image called x:y.png"};
  escaped.extra = testing::unicode_path_field(escaped.name, ".assets/x:y.png");
  // Also undated and so newer than old.zip: matching by stored name would take the wrong bytes
  // from here first.
  testing::write_bytes(folder() / "new.zip",
                       build_zip({{".vellox-storage", testing::marker_entry_bytes(kId)}, escaped}));
  auto reply = call("restore_missing_images");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, (Json{{"restored", 1}, {"notFound", 0}}));
  EXPECT_EQ(testing::read_bytes(root / ".assets/x%3Ay.png"), "the linked image");
}

// The archives are read where the backup folder leads, links on the way
// followed. An archive that is itself a link in that folder is not one of
// this storage's archives (their listing leaves links out, so pruning never
// takes them either) and is not read.
TEST_F(MissingImagesTest, ABackupFolderBehindALinkIsReadButALinkAmongTheArchivesIsNot) {
  put("a.md", testing::memo_bytes({"# a", "![x](.assets/p.png)", "![y](.assets/q.png)"}));
  const fs::path elsewhere = dirs.home() / "disk" / "백업";
  fs::create_directories(elsewhere);
  // Only "Documents" is created here. The link must take the next name before archive() runs,
  // because its create_directories would otherwise make a real folder there.
  fs::create_directories(folder().parent_path().parent_path());
  fs::create_directory_symlink(elsewhere, folder().parent_path());
  archive("real.zip", {{".assets/p.png", "p"}}, 1);
  // Proves the archive landed behind the link, so the checks below really read through it.
  ASSERT_TRUE(fs::exists(elsewhere / folder().filename() / "real.zip"));
  const fs::path outside = dirs.home() / "other.zip";
  // The marker is this storage's own, which leaves being a link as the only reason to skip the
  // archive.
  testing::write_bytes(outside, build_zip({{".vellox-storage", testing::marker_entry_bytes(kId)}, {".assets/q.png", "q"}}));
  fs::create_symlink(outside, folder() / "linked.zip");

  auto check = call("check_missing_images");
  ASSERT_TRUE(check.ok) << check.value;
  EXPECT_EQ(check.value["hasBackup"], true);
  auto reply = call("restore_missing_images");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, (Json{{"restored", 1}, {"notFound", 1}}));
  EXPECT_EQ(testing::read_bytes(root / ".assets/p.png"), "p");
  EXPECT_FALSE(fs::exists(root / ".assets/q.png"));
}

TEST_F(MissingImagesTest, ADamagedEntryLeavesNoPartialFile) {
  put("a.md", testing::memo_bytes({"# a", "![x](.assets/p.png)"}));
  RawZipEntry bad{".assets/p.png", "corrupted bytes"};
  // A checksum that does not match the bytes makes the entry fail when it is extracted.
  bad.crc = 1;
  std::vector<RawZipEntry> entries{{".vellox-storage", testing::marker_entry_bytes(kId)}, bad};
  fs::create_directories(folder());
  testing::write_bytes(folder() / "bad.zip", build_zip(entries));
  auto reply = call("restore_missing_images");
  ASSERT_TRUE(reply.ok) << reply.value;
  // A damaged entry does not fail the command; its image is counted as not found.
  EXPECT_EQ(reply.value, (Json{{"restored", 0}, {"notFound", 1}}));
  // is_empty throws on a missing path, so this also expects .assets to have been created, with no
  // image or temporary file left inside.
  EXPECT_TRUE(fs::is_empty(root / ".assets"));
}

}  // namespace
}  // namespace vellox
