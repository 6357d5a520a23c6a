// The backup archive as other tools see it (zipinfo -v, unzip -t) and as the
// app reads it back: entries and their order, methods, flags, times, the
// NTFS field, ZIP64, progress, cancelling, names, pruning and listing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "backup/archive.h"
#include "backup/entry_names.h"
#include "backup/zip_format.h"
#include "backup/zip_reader.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "support/process.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using backup::BackupError;
using testing::read_bytes;
using testing::run_process;
using testing::write_bytes;

const std::string kId = "0123456789abcdef0123456789abcdef";

struct ArchiveTest : ::testing::Test {
  testing::TempDir dir;
  fs::path root = dir / "메모";
  fs::path location = dir / "backups";
  std::atomic<bool> cancel{false};
  std::vector<std::uint32_t> progress;

  // The storage's folder, opened as the app opens it: the backup reads
  // beneath it.
  std::shared_ptr<const platform::RootFolder> storage_folder;

  ArchiveTest() {
    fs::create_directories(root);
    testing::make_storage(root, kId);
    storage_folder = platform::RootFolder::open(root).value();
  }

  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root / rel).parent_path());
    write_bytes(root / rel, bytes);
  }

  // The archive's path; what it left out goes to left_out.
  backup::BackupResult<fs::path> backup(std::uint32_t keep = 4) {
    auto written = backup::write_backup_archive(*storage_folder, root, location, kId, {keep, std::nullopt}, cancel,
                                                [this](std::uint32_t p) { progress.push_back(p); });
    if (!written) return err(std::move(written).error());
    left_out = written->left_out;
    return written->path;
  }
  std::vector<std::string> left_out;

  fs::path folder() const { return location / ("메모_" + kId.substr(0, 8)); }

  std::vector<std::string> names_in(const fs::path& archive) {
    auto reader = backup::ZipReader::open(archive);
    EXPECT_TRUE(reader.ok());
    std::vector<std::string> out;
    if (reader)
      for (const auto& e : reader->entries()) out.push_back(e.name);
    return out;
  }

  std::vector<std::string> folder_items() {
    std::vector<std::string> out;
    if (fs::exists(folder()))
      for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string zipinfo(const fs::path& archive) {
  auto r = run_process("/usr/bin/zipinfo", {"-v", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

void expect_unzip_test_ok(const fs::path& archive) {
  auto r = run_process("/usr/bin/unzip", {"-t", "-q", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No errors detected"), std::string::npos) << r.out;
}

// The zipinfo -v section of one entry.
std::string section_of(const std::string& info, const std::string& name) {
  const std::string head = "Central directory entry #";
  size_t pos = 0;
  while ((pos = info.find(head, pos)) != std::string::npos) {
    size_t next = info.find(head, pos + 1);
    std::string section = info.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (section.find("  " + name + "\n") != std::string::npos) return section;
    pos += head.size();
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

TEST_F(ArchiveTest, EntriesInWalkOrderWithMethodsByExtension) {
  put("a/x.md", "x");
  put("a/y/z.md", "z");
  put("b.md", "b");
  put("c/w.md", "w");
  put("c/photo.PNG", "png bytes");
  put("c/notes.txt.", "");  // stored under its own name, as every name Linux allows
  auto archive = backup();
  ASSERT_TRUE(archive.ok()) << archive.error().debug_text();
  EXPECT_EQ(archive->parent_path(), folder());
  EXPECT_TRUE(std::regex_match(archive->filename().string(), std::regex(R"(\d{4}-\d\d-\d\d_\d{4}\.zip)")));
  EXPECT_EQ(names_in(*archive),
            (std::vector<std::string>{".vellox-storage", "a/", "b.md", "c/", "a/x.md", "a/y/", "a/y/z.md",
                                      "c/notes.txt.", "c/photo.PNG", "c/w.md"}));
  expect_unzip_test_ok(*archive);
  const std::string info = zipinfo(*archive);
  EXPECT_NE(section_of(info, "a/").find("compression method:                             none (stored)"),
            std::string::npos);
  EXPECT_NE(section_of(info, "c/photo.PNG").find("none (stored)"), std::string::npos);
  const std::string md = section_of(info, "b.md");
  EXPECT_NE(md.find("deflated"), std::string::npos) << md;
  EXPECT_NE(md.find("0x000a"), std::string::npos) << md;  // the NTFS times
  EXPECT_NE(info.find("central directory contains 10 entries"), std::string::npos);
  // The stored name is the name: no Unicode path field says otherwise.
  EXPECT_EQ(info.find("0x7075"), std::string::npos) << info;
  EXPECT_NE(md.find("file system or operating system of origin:      Unix"), std::string::npos);
  EXPECT_NE(md.find("extended local header:                          no"), std::string::npos);  // no data descriptors
  EXPECT_EQ(progress.front(), 0u);
  EXPECT_EQ(progress.back(), 100u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(folder_items(), std::vector<std::string>{archive->filename().string()});
}

TEST_F(ArchiveTest, NamesAreUtf8WithTheLanguageFlagAndFoldersHaveTheDosEpoch) {
  put("일기/첫날.md", "비");
  auto archive = backup();
  ASSERT_TRUE(archive.ok());
  auto reader = backup::ZipReader::open(*archive);
  ASSERT_TRUE(reader.ok());
  for (const auto& e : reader->entries()) {
    EXPECT_TRUE(e.flags & 0x800) << e.name;
    EXPECT_EQ(e.flags & 0x1, 0) << e.name;
    EXPECT_EQ(e.version_made_by >> 8, 3) << e.name;
    if (e.name.ends_with("/")) {
      EXPECT_EQ(e.dos_time, backup::kDosEpoch);
      EXPECT_EQ(e.method, 0);
      EXPECT_EQ(e.uncompressed_size, 0u);
    }
  }
  auto r = run_process("/usr/bin/unzip", {"-Z1", archive->string()});
  EXPECT_NE(r.out.find("일기/첫날.md"), std::string::npos) << r.out;
}

TEST_F(ArchiveTest, FileTimesGoToTheDosFieldAndTheNtfsRecord) {
  struct Case {
    std::string name;
    int year;
    bool dos_epoch;
    bool ntfs;
  };
  const std::vector<Case> cases = {
      {"now.md", 2024, false, true},
      {"seventies.md", 1975, true, true},  // no DOS year before 1980, but the NTFS field
      {"sixties.md", 1965, true, false},    // before 1970: neither
  };
  std::map<std::string, time_t> stamps;
  for (const auto& c : cases) {
    put(c.name, c.name);
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_min = 30;
    tm.tm_sec = 20;
    const time_t t = timegm(&tm);
    stamps[c.name] = t;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root / c.name).c_str(), times, 0), 0);
  }
  auto archive = backup();
  ASSERT_TRUE(archive.ok());
  auto reader = backup::ZipReader::open(*archive);
  ASSERT_TRUE(reader.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = reader->find(c.name);
    ASSERT_TRUE(i);
    const auto& e = reader->entries()[*i];
    if (c.dos_epoch) {
      EXPECT_EQ(e.dos_time, backup::kDosEpoch);
    } else {
      auto local = platform::to_local_time(static_cast<std::int64_t>(stamps[c.name]) * 1000);
      ASSERT_TRUE(local);
      EXPECT_EQ(e.dos_time >> 25, static_cast<std::uint32_t>(local->year - 1980));
      EXPECT_EQ((e.dos_time >> 21) & 0xF, static_cast<std::uint32_t>(local->month));
      EXPECT_EQ((e.dos_time >> 16) & 0x1F, static_cast<std::uint32_t>(local->day));
      EXPECT_EQ((e.dos_time & 0x1F) * 2, 20u);
    }
    auto ntfs = backup::find_ntfs_times(e.extra);
    EXPECT_EQ(ntfs.has_value(), c.ntfs);
    if (ntfs) {
      auto ns = backup::unix_ns_of_ntfs(ntfs->modified);
      ASSERT_TRUE(ns);
      EXPECT_EQ(*ns, static_cast<std::int64_t>(stamps[c.name]) * 1000000000);
    }
  }
  expect_unzip_test_ok(*archive);
}

// Every name Linux allows is stored as it is, but for a control character,
// which unzip drops when it extracts: such a name is stored escaped and
// carries its real name in a field of the app's own.
TEST_F(ArchiveTest, LeavesOutTemporaryFilesLinksAndSpecialFilesAndEscapesOnlyControlCharacters) {
  put("keep.md", "k");
  put("draft.md.TMP", "t");         // a file ending in .tmp, any case
  put("old.tmp/inside.md", "i");    // a folder of that name is kept
  put("old.tmp/inside.md.tmp", "t");
  put(".vellox-restore.tmp/x.md", "staged");  // an interrupted restore's folder
  put(".vellox-restore-done.tmp/y.md", "old");
  put("sub/.vellox-restore-phase2", "fine below the root");
  put(".Trash-1000/files/gone.md", "the volume's own trash");  // the storage is a volume's top
  put(".Trash/x.md", "t");
  put("a:b.md", "colon");
  put("back\\slash.md", "backslash");
  put("trailing .md ", "space");
  put("ctl\x01.md", "control");
  put("dot./x:y.md.", "both");
  put("tab\tfolder/in\n.md", "control characters in a folder and a file");
  fs::create_symlink(root / "keep.md", root / "link.md");
  fs::create_directory_symlink(dir.path(), root / "outside");
  ASSERT_EQ(mkfifo((root / "pipe.md").c_str(), 0644), 0);
  auto archive = backup();
  ASSERT_TRUE(archive.ok()) << archive.error().debug_text();
  EXPECT_TRUE(left_out.empty());
  EXPECT_EQ(names_in(*archive),
            (std::vector<std::string>{".vellox-storage", "a:b.md", "back\\slash.md", "ctl%01.md", "dot./", "keep.md",
                                      "old.tmp/", "sub/", "tab%09folder/", "trailing .md ", "dot./x:y.md.",
                                      "old.tmp/inside.md", "sub/.vellox-restore-phase2", "tab%09folder/in%0A.md"}));
  // Each escaped name carries the name it stands for; the others carry none.
  auto reader = backup::ZipReader::open(*archive);
  ASSERT_TRUE(reader.ok());
  std::vector<std::string> paths, fields;
  for (const auto& e : reader->entries()) {
    auto path = backup::restore_entry_path(e);
    paths.push_back(path ? *path : "(refused)");
    if (backup::find_extra_field(e.extra, backup::kRealNameExtraId)) fields.push_back(e.name);
    EXPECT_FALSE(backup::find_extra_field(e.extra, 0x7075)) << e.name;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{".vellox-storage", "a:b.md", "back\\slash.md", "ctl\x01.md", "dot.",
                                             "keep.md", "old.tmp", "sub", "tab\tfolder", "trailing .md ", "dot./x:y.md.",
                                             "old.tmp/inside.md", "sub/.vellox-restore-phase2", "tab\tfolder/in\n.md"}));
  EXPECT_EQ(fields, (std::vector<std::string>{"ctl%01.md", "tab%09folder/", "tab%09folder/in%0A.md"}));
  expect_unzip_test_ok(*archive);
}

// An escaped name never takes the name of another item of its folder, nor
// that of another escaped name: unzip gives every file a place of its own.
TEST_F(ArchiveTest, AnEscapedNameIsUniqueInItsFolder) {
  const std::map<std::string, std::string> files = {
      {"ctl\x01.md", "control"},
      {"ctl%01.md", "looks like the escaped form"},
      {"ctl%01 (2).md", "looks like its next form"},
      {"ctl\x02.md", "another control character"},
      {"ctl%02.md", "looks like that one's escaped form"},
      {"sub/ctl\x01.md", "in a folder, where nothing is taken"},
  };
  for (const auto& [name, bytes] : files) put(name, bytes);
  auto archive = backup();
  ASSERT_TRUE(archive.ok()) << archive.error().debug_text();
  EXPECT_EQ(names_in(*archive),
            (std::vector<std::string>{".vellox-storage", "ctl%01 (3).md", "ctl%02 (2).md", "ctl%01 (2).md",
                                      "ctl%01.md", "ctl%02.md", "sub/", "sub/ctl%01.md"}));
  auto reader = backup::ZipReader::open(*archive);
  ASSERT_TRUE(reader.ok());
  std::map<std::string, std::string> restored_names;
  for (const auto& e : reader->entries()) {
    auto path = backup::restore_entry_path(e);
    ASSERT_TRUE(path) << e.name;
    restored_names[e.name] = *path;
  }
  EXPECT_EQ(restored_names["ctl%01 (3).md"], "ctl\x01.md");
  EXPECT_EQ(restored_names["ctl%02 (2).md"], "ctl\x02.md");
  EXPECT_EQ(restored_names["ctl%01 (2).md"], "ctl%01 (2).md");
  EXPECT_EQ(restored_names["sub/ctl%01.md"], "sub/ctl\x01.md");

  const fs::path out = dir / "unzipped";
  auto r = run_process("/usr/bin/unzip", {"-q", archive->string(), "-d", out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, std::string> unzipped;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) unzipped[e.path().lexically_relative(out).string()] = read_bytes(e.path());
  EXPECT_EQ(unzipped.size(), files.size() + 1);
  EXPECT_EQ(unzipped["ctl%01 (3).md"], "control");
  EXPECT_EQ(unzipped["ctl%01.md"], "looks like the escaped form");
}

TEST_F(ArchiveTest, ANameThatIsNotUtf8IsLeftOutAndNamed) {
  put("ok.md", "fine");
  write_bytes(root / "bad\xff.md", "x");
  fs::create_directories(root / "sub/folder\xfe");
  write_bytes(root / "sub/folder\xfe/in.md", "x");
  auto archive = backup();
  ASSERT_TRUE(archive.ok()) << archive.error().debug_text();
  EXPECT_EQ(left_out, (std::vector<std::string>{"bad\xef\xbf\xbd.md", "sub/folder\xef\xbf\xbd"}));
  EXPECT_EQ(names_in(*archive), (std::vector<std::string>{".vellox-storage", "ok.md", "sub/"}));
}

TEST_F(ArchiveTest, OnlyTheMarkerGivesASingleEntry) {
  auto archive = backup();
  ASSERT_TRUE(archive.ok());
  EXPECT_EQ(names_in(*archive), std::vector<std::string>{".vellox-storage"});
  expect_unzip_test_ok(*archive);
}

TEST_F(ArchiveTest, RefusesWithoutMarkerAndInsideTheStorage) {
  {
    auto inside = backup::write_backup_archive(*storage_folder, root, root / "backups", kId, {}, cancel, nullptr);
    ASSERT_FALSE(inside.ok());
    EXPECT_EQ(inside.error().kind, BackupError::Kind::InsideStorage);
    auto same = backup::write_backup_archive(*storage_folder, root, dir / "메모", kId, {}, cancel, nullptr);
    // The per-storage folder lies inside the root then.
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().kind, BackupError::Kind::InsideStorage);
  }
  auto parent = backup::write_backup_archive(*storage_folder, root, dir.path(), kId, {}, cancel, nullptr);
  EXPECT_TRUE(parent.ok());  // a location that holds the storage folder is fine
  fs::remove(root / ".vellox-storage");
  auto missing = backup();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, BackupError::Kind::MarkerMissing);
}

TEST_F(ArchiveTest, AnInvalidStorageIdNeverBecomesAFolderName) {
  for (std::string id : {"", "../../x", "a/b", ".", ".."}) {
    auto folder = backup::build_storage_backup_folder(location, root, id);
    EXPECT_FALSE(folder.ok()) << id;
  }
  auto ok = backup::build_storage_backup_folder(location, root / "", "short");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, location / "메모_short");
  EXPECT_EQ(*backup::build_storage_backup_folder(location, "/", "abc"), location / "Vellox_abc");
  EXPECT_EQ(*backup::build_storage_backup_folder(location, "/x/bad\xff", "abc"), location / "Vellox_abc");
}

TEST_F(ArchiveTest, NamesTakenWithinOneMinuteGetNumbers) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto archive = backup(10);
    ASSERT_TRUE(archive.ok());
    names.push_back(archive->filename().string());
  }
  // The minute may turn between two of them; then the numbering restarts.
  const std::string stem = names[0].substr(0, names[0].size() - 4);
  if (names[2].starts_with(stem)) {
    EXPECT_EQ(names[1], stem + " (2).zip");
    EXPECT_EQ(names[2], stem + " (3).zip");
  }
  // A name whose temporary file exists is taken as well.
  write_bytes(folder() / (names[0] + ".tmp.keep"), "");
}

TEST_F(ArchiveTest, PrunesToTheKeptCountAndKeepsAtLeastOne) {
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    auto archive = backup(10);
    ASSERT_TRUE(archive.ok());
    made.push_back(*archive);
    // Distinct, rising times.
    fs::last_write_time(*archive, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  // An archive of another storage and a damaged one in the same folder stay.
  write_bytes(folder() / "foreign.zip", read_bytes(made[0]));
  {
    testing::TempDir other;
    testing::make_storage(other.path(), "another-storage");
    const auto other_folder = platform::RootFolder::open(other.path()).value();
    auto foreign = backup::write_backup_archive(*other_folder, other.path(), dir / "x", "another-storage", {}, cancel, nullptr);
    ASSERT_TRUE(foreign.ok());
    fs::copy_file(foreign->path, folder() / "foreign.zip", fs::copy_options::overwrite_existing);
  }
  write_bytes(folder() / "broken.ZIP", "PK not really");
  auto listed = backup::list_storage_backups(folder(), kId);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].path, made[0]);

  auto newest = backup(0);  // 0 keeps one: the new archive
  ASSERT_TRUE(newest.ok());
  listed = backup::list_storage_backups(folder(), kId);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, *newest);
  EXPECT_TRUE(fs::exists(folder() / "foreign.zip"));
  EXPECT_TRUE(fs::exists(folder() / "broken.ZIP"));
}

TEST_F(ArchiveTest, PruningLeavesTheProtectedArchive) {
  auto first = backup(10);
  ASSERT_TRUE(first.ok());
  fs::last_write_time(*first, fs::file_time_type::clock::now() - std::chrono::hours(5));
  auto second = backup::write_backup_archive(*storage_folder, root, location, kId, {1, *first}, cancel, nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(fs::exists(*first));
  EXPECT_TRUE(fs::exists(second->path));
}

TEST_F(ArchiveTest, ListingFindsUpperCaseExtensionsAndNothingInAMissingFolder) {
  auto none = backup::list_storage_backups(dir / "nowhere", kId);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto archive = backup();
  ASSERT_TRUE(archive.ok());
  fs::rename(*archive, folder() / "copy.ZIP");
  write_bytes(folder() / ".zip", read_bytes(folder() / "copy.ZIP"));  // no extension
  auto listed = backup::list_storage_backups(folder(), kId);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path.filename(), "copy.ZIP");
}

TEST_F(ArchiveTest, CancelLeavesNoArchiveAndNoTemporaryFile) {
  for (int i = 0; i < 20; ++i) put("f" + std::to_string(i) + ".md", std::string(1000, 'x'));
  int calls = 0;
  auto archive = backup::write_backup_archive(*storage_folder, root, location, kId, {}, cancel, [&](std::uint32_t p) {
    progress.push_back(p);
    if (++calls == 3) cancel = true;
  });
  ASSERT_FALSE(archive.ok());
  EXPECT_EQ(archive.error().kind, BackupError::Kind::Cancelled);
  EXPECT_TRUE(folder_items().empty());
  EXPECT_LT(progress.back(), 100u);
}

TEST_F(ArchiveTest, AStaleTemporaryFileIsSweptAndNeverListed) {
  fs::create_directories(folder());
  write_bytes(folder() / "2020-01-01_0000.zip.tmp", "half");
  write_bytes(folder() / "other.ZIP.TMP", "half");
  auto archive = backup();
  ASSERT_TRUE(archive.ok());
  EXPECT_EQ(folder_items(), std::vector<std::string>{archive->filename().string()});
}

// A temporary file that a writer holds (another backup of this storage, in
// this process or in another, still writing it) is no leftover: the sweep
// leaves it, and the new archive takes a name of its own. Once nobody holds
// it, the next backup sweeps it.
TEST_F(ArchiveTest, TheSweepLeavesATemporaryFileThatAWriterHolds) {
  fs::create_directories(folder());
  const std::string held_name = "2020-01-01_0000.zip.tmp";
  write_bytes(folder() / held_name, "being written");
  write_bytes(folder() / "2020-01-01_0001.zip.tmp", "left by a backup that died");
  const int writer = ::open((folder() / held_name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);

  auto archive = backup();
  ASSERT_TRUE(archive.ok()) << archive.error().debug_text();
  EXPECT_EQ(folder_items(), (std::vector<std::string>{held_name, archive->filename().string()}));
  EXPECT_EQ(read_bytes(folder() / held_name), "being written");

  ::close(writer);
  auto next = backup();
  ASSERT_TRUE(next.ok()) << next.error().debug_text();
  for (const auto& name : folder_items()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// Another backup takes the chosen name while this one writes (one on a file
// system that keeps no locks, or one that could not wait for the folder):
// the archive gets the next free name, and both stay.
TEST_F(ArchiveTest, ANameTakenWhileTheArchiveIsWrittenGivesTheNextFreeName) {
  put("a.md", "a");
  fs::path taken;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation == "move_no_replace" && taken.empty())
      for (const auto& name : folder_items())
        if (name.ends_with(".zip.tmp")) {
          taken = folder() / name.substr(0, name.size() - 4);
          write_bytes(taken, "another backup's archive");
        }
    return 0;
  };
  platform::set_fault_plan(plan);
  auto archive = backup();
  platform::clear_fault_plan();
  ASSERT_TRUE(archive.ok()) << archive.error().debug_text();
  ASSERT_FALSE(taken.empty());
  const std::string stem = taken.stem().string();
  EXPECT_EQ(archive->filename().string(), stem + " (2).zip");
  EXPECT_EQ(folder_items(), (std::vector<std::string>{stem + " (2).zip", taken.filename().string()}));
  EXPECT_EQ(read_bytes(taken), "another backup's archive");
  expect_unzip_test_ok(*archive);
}

// The storage as the walk finds it: a folder removed, or put away and a file
// put at its name, between the listing of its parent and its own listing is
// not in the archive, nor anything it held; the backup goes on. A listing
// that fails for another reason fails the backup, naming the folder and
// never the backup location, and leaves nothing in the backup folder.
TEST_F(ArchiveTest, AFolderThatLeavesDuringTheWalkIsLeftOutAndOnlyARealFailureFailsTheBackup) {
  struct Case {
    const char* what;
    std::function<int(const fs::path& away)> act;  // on the folder, right before it is listed
    std::optional<Json> error;                    // the command's answer; none: the backup is written
  };
  const fs::path leaving = root / "떠남";
  const std::string path_text = leaving.string();
  const std::vector<Case> cases = {
      {"removed", [&](const fs::path& away) { fs::rename(leaving, away); return 0; }, std::nullopt},
      {"a file in its place",
       [&](const fs::path& away) {
         fs::rename(leaving, away);
         write_bytes(leaving, "now a file");
         return 0;
       },
       std::nullopt},
      {"not to be read", [](const fs::path&) { return EACCES; },
       testing::app_error("NO_PERMISSION", "백업할 파일을 읽을 수 없음", path_text + ": Permission denied (os error 13)")},
      {"an I/O error", [](const fs::path&) { return EIO; },
       testing::app_error("IO", "파일 작업 중 오류가 발생했습니다", path_text + ": Input/output error (os error 5)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "떠남");
    fs::remove_all(location);
    put("a.md", "a");
    put("남음/z.md", "z");
    put("떠남/x.md", "x");
    put("떠남/깊이/y.md", "y");
    const fs::path away = dir / ("away-" + std::to_string(&c - cases.data()));
    platform::FaultPlan plan;
    plan.before_listing = [&](const fs::path& folder) { return folder == leaving ? c.act(away) : 0; };
    platform::set_fault_plan(plan);
    auto archive = backup();
    platform::clear_fault_plan();
    if (!c.error) {
      ASSERT_TRUE(archive.ok()) << archive.error().debug_text();
      EXPECT_EQ(names_in(*archive), (std::vector<std::string>{".vellox-storage", "a.md", "남음/", "남음/z.md"}));
      expect_unzip_test_ok(*archive);
    } else {
      ASSERT_FALSE(archive.ok());
      EXPECT_EQ(app_error_to_json(backup::backup_error_to_app_error(archive.error())), *c.error);
      EXPECT_EQ(folder_items(), std::vector<std::string>{});
    }
  }
}

// Another copy of the program holding the storage's long work, as a process
// of its own (its restore exchanges what the root holds meanwhile), for as
// long as the value lives.
using OtherCopyHolding = testing::LockHeldApart;

// The marker goes while a backup runs when another copy's restore
// exchanges what the root holds: the backup is refused naming that work,
// never answered as a storage without a marker, and never written without
// the marker (an archive that names no storage is no backup). Gone with no
// other work on the storage, the marker is missing indeed.
TEST_F(ArchiveTest, TheMarkerGoneWhileAnotherCopyWorksOnTheStorageIsThatWork) {
  put("a.md", "a");
  put("일기/b.md", "b");
  const fs::path marker = root / ".vellox-storage";
  const std::string marker_bytes = read_bytes(marker);
  const Json busy =
      testing::app_error("FILE_IN_USE", "다른 프로그램이 이 저장소에서 작업하고 있습니다", root.string() + ": 기다리지 않았습니다");
  const Json missing = testing::app_error("IO", "저장소 정보 파일 없음", "저장소 표식 파일 없음");
  struct Case {
    const char* what;
    fs::path gone_before;  // the marker goes right before this folder is listed; empty: before the backup
    bool other_copy;
    Json answer;
  };
  const Case cases[] = {
      {"gone before the backup, another copy at work", {}, true, busy},
      {"gone before the walk lists the root, another copy at work", root, true, busy},
      {"gone once the walk listed the root, another copy at work", root / "일기", true, busy},
      {"gone once the walk listed the root, no other work", root / "일기", false, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(location);
    write_bytes(marker, marker_bytes);
    std::optional<OtherCopyHolding> other;
    if (c.other_copy) {
      other.emplace(root);
      ASSERT_TRUE(other->held());
    }
    if (c.gone_before.empty()) fs::remove(marker);
    platform::FaultPlan plan;
    plan.before_listing = [&](const fs::path& folder) {
      if (!c.gone_before.empty() && folder == c.gone_before) fs::remove(marker);
      return 0;
    };
    platform::set_fault_plan(plan);
    auto archive = backup();
    platform::clear_fault_plan();
    ASSERT_FALSE(archive.ok()) << "written without the marker: " << archive.value();
    EXPECT_EQ(app_error_to_json(backup::backup_error_to_app_error(archive.error())), c.answer);
    EXPECT_EQ(folder_items(), std::vector<std::string>{});
  }
}

// The archive being written taken away by another program before it gets its
// name is a failed file operation naming that file, not a missing location:
// the location is there. Only a backup folder that is gone itself is one.
TEST_F(ArchiveTest, OnlyABackupFolderThatIsGoneIsAMissingLocation) {
  put("a.md", "a");
  struct Case {
    const char* what;
    std::function<void()> act;  // right before the archive gets its name
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"the archive's temporary file removed",
       [&] {
         for (const auto& name : folder_items())
           if (name.ends_with(".zip.tmp")) fs::remove(folder() / name);
       },
       "IO", "파일 작업 중 오류가 발생했습니다"},
      {"the backup folder removed", [&] { fs::remove_all(folder()); }, "NOT_FOUND", "백업 위치 없음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(location);
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t, std::string_view operation) {
      if (operation == "move_no_replace") c.act();
      return 0;
    };
    platform::set_fault_plan(plan);
    auto archive = backup();
    platform::clear_fault_plan();
    ASSERT_FALSE(archive.ok());
    const AppError answer = backup::backup_error_to_app_error(archive.error());
    EXPECT_EQ(error_code_json_text(answer.code), c.code);
    EXPECT_EQ(answer.message, c.message);
    // The detail names what is missing.
    EXPECT_NE(answer.detail.value_or("").find(folder().string()), std::string::npos) << answer.detail.value_or("");
  }
}

TEST_F(ArchiveTest, ProgressCountsListedSizesOfFilesThatChangeOrVanish) {
  std::vector<backup::BackupEntry> entries;
  put("grows.md", std::string(300, 'g'));
  put("shrinks.md", std::string(10, 's'));
  entries.push_back({false, 100, "grows.md", root / "grows.md", {}});      // listed smaller
  entries.push_back({false, 500, "shrinks.md", root / "shrinks.md", {}});  // listed larger
  entries.push_back({false, 400, "gone.md", root / "gone.md", {}});        // removed since
  const fs::path out = dir / "p.zip";
  auto written = backup::write_backup_zip_entries(*storage_folder, platform::outside, out, entries, cancel, [&](std::uint32_t p) { progress.push_back(p); });
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(progress.front(), 0u);
  EXPECT_EQ(progress.back(), 99u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());  // each value once
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"grows.md", "shrinks.md"}));
  expect_unzip_test_ok(out);
  auto r = run_process("/usr/bin/unzip", {"-p", out.string(), "grows.md"});
  EXPECT_EQ(r.out.size(), 300u);
}

TEST_F(ArchiveTest, MoreThan65535EntriesUseTheZip64EndRecord) {
  std::vector<backup::BackupEntry> entries;
  for (int i = 0; i < 70000; ++i) entries.push_back({true, 0, "d" + std::to_string(i) + "/", {}, {}});
  const fs::path out = dir / "many.zip";
  ASSERT_TRUE(backup::write_backup_zip_entries(*storage_folder, platform::outside, out, entries, cancel, nullptr).ok());
  auto reader = backup::ZipReader::open(out);
  ASSERT_TRUE(reader.ok()) << reader.error().text;
  EXPECT_EQ(reader->entries().size(), 70000u);
  auto r = run_process("/usr/bin/zipinfo", {"-h", out.string()});
  EXPECT_NE(r.out.find("number of entries: 70000"), std::string::npos) << r.out;
  expect_unzip_test_ok(out);
}

// The CRC-32 of `head` followed by `zeros` zero bytes, worked out without
// reading them: zlib combines the CRC of a run with itself, doubling it.
std::uint32_t crc_of_head_and_zeros(const std::string& head, std::uint64_t zeros) {
  const Bytef zero = 0;
  uLong run = crc32(0, &zero, 1);  // the CRC of `length` zeros
  std::uint64_t length = 1;
  uLong all = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  for (std::uint64_t left = zeros; left != 0; left >>= 1) {
    if (left & 1) all = crc32_combine(all, run, static_cast<z_off_t>(length));
    run = crc32_combine(run, run, static_cast<z_off_t>(length));
    length *= 2;
  }
  return static_cast<std::uint32_t>(all);
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(bytes, at)) | static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16;
}
std::uint64_t u64_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint64_t>(u32_at(bytes, at)) | static_cast<std::uint64_t>(u32_at(bytes, at + 4)) << 32;
}

// A sparse file of 4 GiB plus a little takes no disk space but must be
// written with the ZIP64 large-file option; zeros deflate to almost nothing.
// The entry's bytes ("head", then zeros) are known, so its CRC-32 is worked
// out beforehand; the writer passes over the 4 GiB once and the reader
// once, and nothing else does. What is proved:
// - the writer's ZIP64 fields: in the central directory (zipinfo -v shows
//   the block and the size), in the local header (its classic sizes marked
//   0xFFFFFFFF, its ZIP64 block holding the central directory's sizes, read
//   from the archive's bytes), and the CRC-32 of all 4 GiB;
// - a standard tool accepts them: zipinfo reads the sizes and the CRC-32
//   through the ZIP64 block, unzip extracts the entry's start through its
//   local header, and unzip -t passes the entry that lies after it (a full
//   `unzip -t` of the big entry would inflate the 4 GiB a third time, and
//   Info-ZIP checks there only what the reader checks below: the CRC-32
//   over the bytes, and not the local header's uncompressed size);
// - the reader reads them: it finds the size through the ZIP64 block and
//   reads the entry to its end, where the CRC-32 and the 64-bit size are
//   checked.
TEST_F(ArchiveTest, AFileOf4GiBIsWrittenWithZip64) {
  const std::uint64_t size = 0x100000000ull + 4096;
  const std::string head = "head";
  {
    std::ofstream f(root / "big.bin", std::ios::binary);
    f << head;
  }
  fs::resize_file(root / "big.bin", size);
  put("small.md", "small");
  auto archive = backup();
  fs::remove(root / "big.bin");
  ASSERT_TRUE(archive.ok()) << archive.error().debug_text();
  const std::uint32_t crc = crc_of_head_and_zeros(head, size - head.size());

  auto reader = backup::ZipReader::open(*archive);
  ASSERT_TRUE(reader.ok()) << reader.error().text;
  auto i = reader->find("big.bin");
  ASSERT_TRUE(i);
  const backup::ZipEntryInfo& entry = reader->entries()[*i];
  EXPECT_EQ(entry.uncompressed_size, size);
  EXPECT_EQ(entry.crc, crc);
  EXPECT_EQ(reader->entries()[*reader->find("small.md")].uncompressed_size, 5u);

  // The central directory, as zipinfo reads it.
  const std::string info = zipinfo(*archive);
  const std::string big = section_of(info, "big.bin");
  EXPECT_NE(big.find("4294971392 bytes"), std::string::npos) << big;
  EXPECT_NE(big.find("0x0001"), std::string::npos) << big;  // the ZIP64 extra field
  char crc_text[16];
  std::snprintf(crc_text, sizeof crc_text, "%08x", crc);
  EXPECT_NE(big.find(std::string("32-bit CRC value (hex):                         ") + crc_text), std::string::npos)
      << big;
  EXPECT_EQ(section_of(info, "small.md").find("0x0001"), std::string::npos);

  // The local header, from the archive's bytes.
  std::string local(4096, '\0');
  {
    std::ifstream in(*archive, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(entry.local_header_offset));
    in.read(local.data(), static_cast<std::streamsize>(local.size()));
    local.resize(static_cast<std::size_t>(in.gcount()));
  }
  ASSERT_GE(local.size(), 30u);
  EXPECT_EQ(u32_at(local, 0), 0x04034b50u);
  EXPECT_EQ(u16_at(local, 4), 45u);  // version needed: ZIP64
  EXPECT_EQ(u32_at(local, 14), crc);
  EXPECT_EQ(u32_at(local, 18), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(local, 22), 0xFFFFFFFFu);
  const std::size_t name_size = u16_at(local, 26), extra_size = u16_at(local, 28);
  ASSERT_EQ(local.substr(30, name_size), "big.bin");
  ASSERT_GE(local.size(), 30 + name_size + extra_size);
  bool zip64 = false;
  for (std::size_t at = 30 + name_size, end = at + extra_size; at + 4 <= end;) {
    const std::uint16_t id = u16_at(local, at), block = u16_at(local, at + 2);
    ASSERT_LE(at + 4 + block, end);
    if (id == 0x0001) {
      zip64 = true;
      ASSERT_EQ(block, 16u);
      EXPECT_EQ(u64_at(local, at + 4), size);
      EXPECT_EQ(u64_at(local, at + 12), entry.compressed_size);
    }
    at += 4 + block;
  }
  EXPECT_TRUE(zip64) << "no ZIP64 block in the local header";

  // unzip takes the entry's start through that header (and stops when its
  // reader has had enough), and tests the entry that lies after it.
  auto start = run_process("/bin/sh", {"-c", "/usr/bin/unzip -p \"$0\" big.bin | head -c 4", archive->string()});
  EXPECT_EQ(start.out, head) << start.err;
  auto small = run_process("/usr/bin/unzip", {"-t", "-q", archive->string(), "small.md"});
  EXPECT_EQ(small.exit_code, 0) << small.out << small.err;
  EXPECT_NE(small.out.find("No errors detected"), std::string::npos) << small.out;

  // The reader reads the entry to its end.
  auto stream = reader->open_entry(*i);
  ASSERT_TRUE(stream.ok());
  EXPECT_TRUE(stream->skip_to_end().ok());
}

}  // namespace
}  // namespace vellox
