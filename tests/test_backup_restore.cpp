// Restoring from a backup: archives the app writes come back whole with
// their times, the current content is backed up first (and that backup
// never prunes the archive being restored), the identity follows the
// archive, the old content goes to the system trash, and every hostile
// archive is refused before anything in the storage changes.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/entry_names.h"
#include "backup/flags.h"
#include "backup/restore.h"
#include "index/search_index.h"
#include "storage/write_gate.h"
#include "support/storage_fixture.h"
#include "support/own_mount.h"
#include "support/process.h"
#include "support/system_trash.h"
#include "support/zip_builder.h"
#include "watcher/storage_watch.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::app_error;
using testing::build_zip;
using testing::RawZipEntry;
using testing::StorageTest;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

const std::string kId = "0123456789abcdef0123456789abcdef";

struct RestoreTest : StorageTest {
  RestoreTest() : StorageTest(testing::StorageOptions{}.recorded("store", kId)) {
    put("일기.md", testing::memo_bytes({"# 일기", "![사진](.assets/a1.png)"}));
    put("여행/계획.md", testing::memo_bytes({"# 계획"}));
    put("여행/사진/첫날.md", testing::memo_bytes({"# 첫날"}));
    put(".assets/a1.png", "\x89PNG image");
    put(".trash/2024-01-01_0000_x/x.md", "trashed");
    mkdirs({"빈 폴더"});
  }
  fs::path folder() const { return dirs.home() / "Documents" / "Vellox 백업" / ("store_" + kId.substr(0, 8)); }
  fs::path make_backup() {
    auto reply = call("backup_start");
    EXPECT_TRUE(reply.ok) << reply.value;
    auto listed = backup::list_storage_backups(folder(), kId);
    EXPECT_TRUE(listed.ok() && !listed->empty());
    return listed->back().path;
  }
  std::vector<fs::path> archives() const {
    std::vector<fs::path> out;
    if (fs::exists(folder()))
      for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path outside(const std::string& name, const std::string& bytes) const {
    const fs::path p = dirs.home() / "downloads" / name;
    fs::create_directories(p.parent_path());
    testing::write_bytes(p, bytes);
    return p;
  }
};

TEST_F(RestoreTest, AnArchiveOfTheAppComesBackWholeWithItsTimes) {
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(root / "여행/계획.md", old_time);
  const auto before = snapshot();
  const fs::path archive = make_backup();

  put("일기.md", "changed after the backup");
  put("새 메모.md", "new after the backup");
  fs::remove_all(root / "여행");

  auto inspect = call("backup_inspect", Json{{"path", archive.string()}});
  ASSERT_TRUE(inspect.ok) << inspect.value;
  EXPECT_TRUE(inspect.value["backedUpAt"].is_number());

  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["storageId"], kId);
  EXPECT_TRUE(reply.value["preBackupAt"].is_number());
  EXPECT_EQ(snapshot(), before);
  // The archive keeps times in steps of 100 ns.
  EXPECT_LT(std::chrono::abs(fs::last_write_time(root / "여행/계획.md") - old_time), std::chrono::nanoseconds(100));
  // The automatic backup holds the state just before the restore.
  auto listed = backup::list_storage_backups(folder(), kId);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_FALSE(backup::BACKUP_RUNNING.load());
  // The old content went to the system trash, not away for good.
  bool found = false;
  for (const auto& e : fs::directory_iterator(testing::program_system_trash() / "files"))
    if (fs::exists(e.path() / "새 메모.md")) found = true;
  EXPECT_TRUE(found);
  for (const char* name : {".vellox-restore.tmp", ".vellox-restore-old.tmp", ".vellox-restore-done.tmp"})
    EXPECT_FALSE(fs::exists(root / name)) << name;
}

TEST_F(RestoreTest, TheVolumeTrashAtTheTopIsNeitherBackedUpNorMoved) {
  // A storage at the top of a volume holds the volume's own system trash.
  put(".Trash-1000/files/gone.md", "trashed before the backup");
  const fs::path archive = make_backup();
  put(".Trash-1000/files/later.md", "trashed after the backup");
  const auto before = snapshot();
  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(snapshot(), before);
}

// Names that Linux allows but the portable entry-name rules refuse come
// back byte for byte, next to a name that looks like their stored form.
TEST_F(RestoreTest, EveryNameLinuxAllowsComesBackByteForByte) {
  put(".vellox-restore-old.tmp/x.md", "an interrupted restore's leftover");
  put("old.tmp/in.md", "kept");
  put("a:b.md", "colon");
  put("a%3Ab.md", "looks like the stored form of a:b.md");
  put("back\\slash.md", "backslash");
  put("ctl\x01\x1f\x7f.md", "control characters");
  put("tab\tand\nnewline.md", "tab and newline");
  put("ends with dot.", "dot");
  put("ends with space ", "space");
  put("...", "three dots");
  put("odd: folder./in\\side /memo.md", "deep");
  mkdirs({"empty:\\ folder."});
  auto before = snapshot();
  before.erase(".vellox-restore-old.tmp/");
  before.erase(".vellox-restore-old.tmp/x.md");

  auto backed_up = call("backup_start");
  ASSERT_TRUE(backed_up.ok) << backed_up.value;
  EXPECT_EQ(backed_up.value, (Json{{"leftOut", Json::array()}}));
  auto listed = backup::list_storage_backups(folder(), kId);
  ASSERT_TRUE(listed.ok() && listed->size() == 1u);
  const fs::path archive = listed->back().path;
  auto tested = testing::run_process("/usr/bin/unzip", {"-t", "-q", archive.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;

  put("a:b.md", "changed after the backup");
  fs::remove_all(root / "odd: folder.");
  fs::remove(root / "ends with space ");
  put("new:after.md", "new");
  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["preBackupLeftOut"], Json::array());
  EXPECT_EQ(snapshot(), before);
}

// What a standard extraction of an archive on this system gives: Debian's
// unzip (in a UTF-8 locale, as on a desktop) or Python's zipfile.
std::map<std::string, std::string> extracted_by(const std::string& tool, const fs::path& archive,
                                                const fs::path& into) {
  fs::create_directories(into);
  testing::ProcessResult r;
  if (tool == "unzip")
    r = testing::run_process("/usr/bin/env",
                             {"LC_ALL=C.UTF-8", "/usr/bin/unzip", "-q", archive.string(), "-d", into.string()});
  else
    r = testing::run_process("/usr/bin/python3", {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                                                  archive.string(), into.string()});
  EXPECT_EQ(r.exit_code, 0) << tool << ": " << r.out << r.err;
  return testing::tree_snapshot(into);
}

// A backup of names that Linux allows holds each under its own name: unzip,
// Python and the app's restore all give back every file under its real name
// with its bytes, and no two entries share a name, even where one name looks
// like an escaped form of another.
TEST_F(RestoreTest, UnzipPythonAndTheRestoreGiveBackEveryNameUnderItsOwnName) {
  const std::vector<std::string> names = {
      "co:lon.md",   "co%3Alon.md", "back\\slash.md", "back%5Cslash.md", "trail.md.", "trail.md%2E",
      "끝에 공백 ", "한글 메모.md", "물음표?.md",       "별*.md",          "따옴표\".md", "세로|.md",
      "<꺾쇠>.md",   "...",         "C:드라이브.md", "C:\\창.md",
  };
  for (const auto& name : names) {
    put(name, "top: " + name);
    put("하위: 폴더./" + name, "below: " + name);
  }
  mkdirs({"빈 폴더: 끝.", "하위: 폴더./안\\쪽", "끝이 역슬래시\\", "f:드라이브 같은 폴더"});
  const auto before = snapshot();
  const fs::path archive = make_backup();

  auto reader = backup::ZipReader::open(archive);
  ASSERT_TRUE(reader.ok());
  std::set<std::string> seen;
  for (const auto& e : reader->entries()) EXPECT_TRUE(seen.insert(e.name).second) << "twice: " << e.name;

  for (const std::string tool : {"unzip", "python"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(extracted_by(tool, archive, dirs.home() / ("by " + tool)), before);
  }

  put("co:lon.md", "changed after the backup");
  fs::remove_all(root / "하위: 폴더.");
  put("new:after.md", "new");
  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(snapshot(), before);
}

// A name that is not UTF-8 has no form in an archive: the backup still
// holds everything else and names what it left out, and so does a restore
// for its automatic backup.
TEST_F(RestoreTest, WhatNoArchiveCanHoldIsNamedInTheAnswers) {
  put("bad\xff.md", "not UTF-8");
  put("folder\xfe/inside.md", "below a name that is not UTF-8");
  put("fine:name.md", "kept");
  const Json named = Json::array({"bad\xef\xbf\xbd.md", "folder\xef\xbf\xbd"});

  auto backed_up = call("backup_start");
  ASSERT_TRUE(backed_up.ok) << backed_up.value;
  EXPECT_EQ(backed_up.value["leftOut"], named);
  const fs::path archive = backup::list_storage_backups(folder(), kId)->back().path;
  auto reader = backup::ZipReader::open(archive);
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(reader->find("fine:name.md"));
  for (const auto& e : reader->entries()) EXPECT_EQ(e.name.find("bad"), std::string::npos) << e.name;

  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["preBackupLeftOut"], named);
  EXPECT_EQ(testing::read_bytes(root / "fine:name.md"), "kept");
  EXPECT_FALSE(fs::exists(root / "bad\xff.md"));
  // What the automatic backup left out went with the replaced content to
  // the system trash, its bytes whole.
  int found = 0;
  for (const auto& e : fs::directory_iterator(testing::program_system_trash() / "files")) {
    if (fs::exists(e.path() / "bad\xff.md") && fs::exists(e.path() / "folder\xfe/inside.md")) {
      EXPECT_EQ(testing::read_bytes(e.path() / "bad\xff.md"), "not UTF-8");
      EXPECT_EQ(testing::read_bytes(e.path() / "folder\xfe/inside.md"), "below a name that is not UTF-8");
      ++found;
    }
  }
  EXPECT_GE(found, 1);
}

TEST_F(RestoreTest, TheAutomaticBackupNeverPrunesTheArchiveBeingRestored) {
  auto config = this->config();
  config.backup.keep_count = 1;
  ASSERT_TRUE(storage::update_config(app_data(), config).ok());
  const fs::path archive = make_backup();
  fs::last_write_time(archive, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_EQ(archives().size(), 2u);
}

TEST_F(RestoreTest, AnArchiveOfAnotherStorageGivesTheStorageItsId) {
  std::vector<RawZipEntry> entries = {{".vellox-storage", testing::marker_entry_bytes("other-storage-id")},
                                      {"memo.md", "from elsewhere", true}};
  const fs::path archive = outside("other.zip", build_zip(entries));
  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["storageId"], "other-storage-id");
  EXPECT_FALSE(reply.value.contains("folderRound")) << "no other folder had that id in this run";
  EXPECT_EQ(config().recent_storages.at(0).id, "other-storage-id");
  EXPECT_EQ(testing::read_bytes(root / "memo.md"), "from elsewhere");
  EXPECT_FALSE(fs::exists(root / "일기.md"));
}

// The page tells storages apart by their id and, within a run, by the round
// of a folder that took an id another folder had earlier: a restore that
// gives the storage such an id says its round, as an opening does.
TEST_F(RestoreTest, AnIdAnotherFolderHadEarlierInTheRunComesWithItsFolderRound) {
  const fs::path other = dirs.home() / "other";
  fs::create_directories(other);
  testing::write_bytes(other / ".vellox-storage", testing::marker_entry_bytes("other-storage-id"));
  auto opened = call("open_storage", Json{{"path", other.string()}, {"createIfEmpty", false}});
  ASSERT_TRUE(opened.ok && opened.value["kind"] == "opened") << opened.value;
  opened = call("open_storage", Json{{"path", root.string()}, {"createIfEmpty", false}});
  ASSERT_TRUE(opened.ok && opened.value["kind"] == "opened") << opened.value;

  const fs::path archive = outside(
      "other.zip", build_zip({{".vellox-storage", testing::marker_entry_bytes("other-storage-id")}, {"memo.md", "x", true}}));
  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["storageId"], "other-storage-id");
  EXPECT_EQ(reply.value.value("folderRound", 0), 1) << reply.value;
}

TEST_F(RestoreTest, TheWatcherAndTheIndexStandDown) {
  auto index = context->app.try_state<index::SearchIndex>();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(index->mutex);
    index->current.emplace();
    index->current->root = root;
    index->current->state = index::Loaded{};
    generation = index->generation;
  }
  const fs::path archive = make_backup();
  ASSERT_TRUE(call("backup_restore", Json{{"path", archive.string()}}).ok);
  std::lock_guard lock(index->mutex);
  EXPECT_FALSE(index->current);
  EXPECT_GT(index->generation, generation);
  EXPECT_FALSE(context->app.try_state<watcher::StorageWatch>()->active);
}

TEST_F(RestoreTest, InspectAndRestoreRefuseWhatIsNoBackupFile) {
  const fs::path archive = make_backup();
  fs::copy_file(archive, root / "inside.zip");
  struct Case {
    std::string name;
    std::string path;
    Json error;
  };
  const std::vector<Case> cases = {
      {"relative", "x.zip", app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "절대 경로가 아닙니다: x.zip")},
      {"folder", folder().string(), app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "파일이 아닙니다")},
      {"inside", (root / "inside.zip").string(),
       app_error("INVALID_INPUT", "백업 파일이 저장 폴더 안에 있음", "백업 파일이 저장 폴더 안")},
      {"not a backup", outside("plain.zip", build_zip({{"a.md", "a"}})).string(),
       app_error("INVALID_INPUT", "Vellox 백업 파일이 아님", "Vellox 백업 파일이 아님")},
      {"marker that does not parse",
       outside("badmarker.zip", build_zip({{".vellox-storage", "{\"storageId\": 5}"}})).string(),
       app_error("INVALID_INPUT", "Vellox 백업 파일이 아님", "Vellox 백업 파일이 아님")},
  };
  const auto before = snapshot();
  const auto made = archives();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* command : {"backup_inspect", "backup_restore"}) {
      auto reply = call(command, Json{{"path", c.path}});
      EXPECT_FALSE(reply.ok) << command;
      EXPECT_EQ(reply.value, c.error) << command;
    }
  }
  auto missing = call("backup_inspect", Json{{"path", (dirs.home() / "missing.zip").string()}});
  EXPECT_EQ(missing.value["code"], "NOT_FOUND");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(archives(), made);
}

// The backup file is the user's choice outside the storage: a link to it,
// or a chain of links, is followed for inspecting and restoring alike.
TEST_F(RestoreTest, ABackupFileBehindALinkIsInspectedAndRestored) {
  const fs::path archive = make_backup();
  const fs::path links = dirs.home() / "links";
  fs::create_directories(links);
  fs::create_symlink(archive, links / "l.zip");
  fs::create_symlink("l.zip", links / "chain.zip");
  put("after.md", "written after the backup");
  const auto expected = call("backup_inspect", Json{{"path", archive.string()}});
  ASSERT_TRUE(expected.ok) << expected.value;
  for (const char* name : {"l.zip", "chain.zip"}) {
    auto inspect = call("backup_inspect", Json{{"path", (links / name).string()}});
    ASSERT_TRUE(inspect.ok) << name << ": " << inspect.value;
    EXPECT_EQ(inspect.value, expected.value) << name;
  }
  auto reply = call("backup_restore", Json{{"path", (links / "chain.zip").string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["storageId"], kId);
  EXPECT_FALSE(fs::exists(root / "after.md"));
  EXPECT_TRUE(fs::is_regular_file(archive));
  EXPECT_TRUE(fs::is_symlink(links / "l.zip"));
}

// A link is judged by what it leads to, and by where it lies: neither may be
// inside the storage, and what it leads to must be a file.
TEST_F(RestoreTest, ALinkToWhatIsNoBackupFileGetsAClearError) {
  const fs::path archive = make_backup();
  const fs::path links = dirs.home() / "links";
  fs::create_directories(links);
  fs::copy_file(archive, root / "inside.zip");
  ASSERT_EQ(mkfifo((links / "pipe").c_str(), 0644), 0);
  fs::create_symlink(root / "inside.zip", links / "into the storage.zip");
  fs::create_symlink(archive, root / "out of the storage.zip");
  fs::create_symlink(folder(), links / "folder.zip");
  fs::create_symlink(links / "pipe", links / "pipe.zip");
  fs::create_symlink(links / "nowhere", links / "dangling.zip");
  fs::create_symlink("loop-b.zip", links / "loop-a.zip");
  fs::create_symlink("loop-a.zip", links / "loop-b.zip");
  const Json inside = app_error("INVALID_INPUT", "백업 파일이 저장 폴더 안에 있음", "백업 파일이 저장 폴더 안");
  const Json not_a_file = app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "파일이 아닙니다");
  struct Case {
    fs::path path;
    std::string code;
    std::optional<Json> error;  // the whole answer, where it is fixed
  };
  const std::vector<Case> cases = {
      {links / "into the storage.zip", "INVALID_INPUT", inside},
      {root / "out of the storage.zip", "INVALID_INPUT", inside},
      {links / "folder.zip", "INVALID_INPUT", not_a_file},
      {links / "pipe.zip", "INVALID_INPUT", not_a_file},
      {links / "dangling.zip", "NOT_FOUND", std::nullopt},
      {links / "loop-a.zip", "IO", std::nullopt},
  };
  const auto before = snapshot();
  const auto made = archives();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    for (const char* command : {"backup_inspect", "backup_restore"}) {
      auto reply = call(command, Json{{"path", c.path.string()}});
      ASSERT_FALSE(reply.ok) << command;
      EXPECT_EQ(reply.value["code"], c.code) << command << ": " << reply.value;
      if (c.error) {
        EXPECT_EQ(reply.value, *c.error) << command;
      }
    }
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(archives(), made);
}

// Each archive is refused with the storage untouched, no automatic backup
// made and nothing staged.
TEST_F(RestoreTest, HostileArchivesAreRefusedBeforeAnythingChanges) {
  const RawZipEntry marker{".vellox-storage", testing::marker_entry_bytes(kId)};
  auto with = [&](std::vector<RawZipEntry> more) {
    more.insert(more.begin(), marker);
    return build_zip(more);
  };
  RawZipEntry link{"link.md", "/etc/passwd"};
  link.external = 0120777u << 16;
  RawZipEntry big_lie{"bomb.md", std::string(1 << 20, '\0'), true};
  big_lie.central_size = 1000;
  big_lie.local_size = 1000;
  RawZipEntry bad_crc{"memo.md", "text"};
  bad_crc.crc = 0x12345678;
  RawZipEntry short_lie{"memo.md", "text"};
  short_lie.central_size = 3;
  short_lie.local_size = 3;
  RawZipEntry name_lie{"memo.md", "text"};
  name_lie.local_name = "evil.md";
  RawZipEntry local_size_lie{"memo.md", "text"};
  local_size_lie.local_size = 2;
  RawZipEntry encrypted{"memo.md", "text"};
  encrypted.flags |= 1;
  // Says it expands to about 1 TB, past the free space of any test machine.
  std::vector<RawZipEntry> huge;
  for (int i = 0; i < 256; ++i) {
    RawZipEntry e{"huge" + std::to_string(i) + ".md", "tiny", true};
    e.central_size = 0xFFFFFFF0u;
    e.local_size = 0xFFFFFFF0u;
    huge.push_back(e);
  }
  const std::string whole = with({{"memo.md", std::string(5000, 'x'), true}});
  // An entry of an earlier backup: its Unicode path field names raw, it is
  // stored as stored.
  auto raw_named = [](std::string stored, const std::string& raw) {
    RawZipEntry e{stored, "x"};
    e.extra = testing::unicode_path_field(stored, raw);
    return e;
  };
  RawZipEntry raw_link = raw_named("link%3A.md", "link:.md");
  raw_link.external = 0120777u << 16;
  // An entry escaped because of a control character, its real name in the
  // app's own field.
  auto real_named = [](std::string stored, const std::string& real) {
    RawZipEntry e{stored, "x"};
    e.extra = testing::name_extra_field(backup::kRealNameExtraId, stored, real);
    return e;
  };
  // An entry of an archive made where "\" separates folders (MS-DOS, FAT).
  auto from_dos = [](std::string name, std::string data = "x") {
    RawZipEntry e{std::move(name), std::move(data)};
    e.made_by = 0u << 8 | 20;
    return e;
  };

  struct Case {
    std::string name;
    std::string bytes;
    std::string code;
    std::string message;
  };
  const std::string outside_msg = "저장 폴더 밖을 가리키는 경로가 있음";
  const std::string corrupt = "손상된 백업 파일";
  const std::vector<Case> cases = {
      {"dot-dot", with({{"../escape.md", "x"}}), "INVALID_INPUT", outside_msg},
      {"dot-dot inside", with({{"a/../../escape.md", "x"}}), "INVALID_INPUT", outside_msg},
      {"absolute", with({{"/etc/x.md", "x"}}), "INVALID_INPUT", outside_msg},
      {"NUL", with({{std::string("a\0b.md", 6), "x"}}), "INVALID_INPUT", outside_msg},
      {"empty segment", with({{"a//b.md", "x"}}), "INVALID_INPUT", outside_msg},
      {"dot segment", with({{"a/./b.md", "x"}}), "INVALID_INPUT", outside_msg},
      {"reserved name", with({{".vellox-restore-old.tmp/x.md", "x"}}), "INVALID_INPUT", outside_msg},
      {"DOS: backslash absolute", with({from_dos("\\x.md")}), "INVALID_INPUT", outside_msg},
      {"DOS: dot-dot", with({from_dos("..\\escape.md")}), "INVALID_INPUT", outside_msg},
      {"DOS: dot-dot inside", with({from_dos("a\\..\\..\\escape.md")}), "INVALID_INPUT", outside_msg},
      {"DOS: empty segment", with({from_dos("a\\\\b.md")}), "INVALID_INPUT", outside_msg},
      {"DOS: trailing backslash", with({from_dos("a\\")}), "INVALID_INPUT", outside_msg},
      {"DOS: reserved name", with({from_dos(".vellox-restore-old.tmp\\x.md")}), "INVALID_INPUT", outside_msg},
      {"reserved name last", with({{"memo.md", "m"}, {".vellox-restore.tmp/", ""}}), "INVALID_INPUT", outside_msg},
      {"symbolic link", with({link}), "INVALID_INPUT", outside_msg},
      {"raw name climbs out", with({raw_named(".%2E/escape.md", "../escape.md")}), "INVALID_INPUT", outside_msg},
      {"raw name with a dot segment", with({raw_named("%2E/x.md", "./x.md")}), "INVALID_INPUT", outside_msg},
      {"raw name absolute", with({raw_named("etc/x.md", "/etc/x.md")}), "INVALID_INPUT", outside_msg},
      {"raw name with an empty segment", with({raw_named("a/b.md", "a//b.md")}), "INVALID_INPUT", outside_msg},
      {"raw name of another file", with({raw_named("a.md", "b.md")}), "INVALID_INPUT", outside_msg},
      {"raw name with NUL", with({raw_named("a%00b.md", std::string("a\0b.md", 6))}), "INVALID_INPUT", outside_msg},
      {"raw name not UTF-8", with({raw_named("a\xff.md", "a\xff.md")}), "INVALID_INPUT", outside_msg},
      {"raw name of a folder on a file", with({raw_named("a%3A/", "a:")}), "INVALID_INPUT", outside_msg},
      {"raw name on a hostile stored name", with({raw_named("../a%3A.md", "../a:.md")}), "INVALID_INPUT", outside_msg},
      {"raw name on a link", with({raw_link}), "INVALID_INPUT", outside_msg},
      {"real name climbs out", with({real_named("x%01.md", "../x\x01.md")}), "INVALID_INPUT", outside_msg},
      {"real name absolute", with({real_named("x%01.md", "/x\x01.md")}), "INVALID_INPUT", outside_msg},
      {"real name of another file", with({real_named("a%01.md", "b\x01.md")}), "INVALID_INPUT", outside_msg},
      {"real name that needs no escape", with({real_named("a.md", "b.md")}), "INVALID_INPUT", outside_msg},
      {"real name numbered without an escape", with({real_named("a (2).md", "a.md")}), "INVALID_INPUT", outside_msg},
      {"real name in another folder", with({real_named("a/b%01.md", "c/b\x01.md")}), "INVALID_INPUT", outside_msg},
      {"real name of a folder on a file", with({real_named("a%01/", "a\x01")}), "INVALID_INPUT", outside_msg},
      {"real name on a hostile stored name", with({real_named("../a%01.md", "a\x01.md")}), "INVALID_INPUT",
       outside_msg},
      {"real name not UTF-8", with({real_named("a%01\xff.md", "a\x01\xff.md")}), "INVALID_INPUT", outside_msg},
      {"real name with NUL", with({real_named("a%00.md", std::string("a\0.md", 4))}), "INVALID_INPUT", outside_msg},
      {"duplicate names", with({{"memo.md", "one"}, {"memo.md", "two"}}), "INVALID_INPUT", corrupt},
      {"DOS: duplicate through backslash", with({{"a/b.md", "one"}, from_dos("a\\b.md", "two")}), "INVALID_INPUT",
       corrupt},
      {"duplicate raw names", with({raw_named("a%3Ab.md", "a:b.md"), raw_named("a%3Ab.md", "a:b.md")}), "INVALID_INPUT",
       corrupt},
      {"duplicate real names", with({real_named("a%01.md", "a\x01.md"), real_named("a%01 (2).md", "a\x01.md")}),
       "INVALID_INPUT", corrupt},
      {"raw and plain name alike", with({raw_named("a%3Ab.md", "a:b.md"), {"a:b.md", "plain"}}), "INVALID_INPUT",
       corrupt},
      {"file over a folder", with({{"a", "file"}, {"a/b.md", "below"}}), "INVALID_INPUT", corrupt},
      {"folder under a file, other order", with({{"a/b.md", "below"}, {"a", "file"}}), "INVALID_INPUT", corrupt},
      {"bomb that lies about its size", with({big_lie}), "INVALID_INPUT", corrupt},
      {"size smaller than the data", with({short_lie}), "INVALID_INPUT", corrupt},
      {"bad CRC", with({bad_crc}), "INVALID_INPUT", corrupt},
      {"local name lies", with({name_lie}), "INVALID_INPUT", corrupt},
      {"local size lies", with({local_size_lie}), "INVALID_INPUT", corrupt},
      {"encrypted", with({encrypted}), "INVALID_INPUT", corrupt},
      {"truncated", whole.substr(0, whole.size() - 30), "INVALID_INPUT", corrupt},
      {"truncated data", whole.substr(0, 200) + whole.substr(whole.size() - 200), "INVALID_INPUT", corrupt},
      {"not a zip", "just some text, no archive at all", "INVALID_INPUT", corrupt},
      {"expands past the free space", with(huge), "DISK_FULL", "공간 부족"},
      {"no marker", build_zip({{"memo.md", "x"}}), "INVALID_INPUT", "Vellox 백업 파일이 아님"},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = outside("hostile.zip", c.bytes);
    auto reply = call("backup_restore", Json{{"path", archive.string()}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], c.code) << reply.value;
    EXPECT_EQ(reply.value["message"], c.message) << reply.value;
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(archives().empty());
    EXPECT_FALSE(backup::BACKUP_RUNNING.load());
  }
}

// Names of archives that other programs made: each comes back as Linux
// allows it. "\\" separates folders only in an archive made on a system
// whose names cannot hold it (MS-DOS and OS/2 FAT, HPFS, NTFS, VFAT), as
// unzip reads those; elsewhere it is part of the name, as is ":".
TEST_F(RestoreTest, NamesOfOtherArchivesComeBackAsLinuxAllowsThem) {
  struct Case {
    std::uint16_t host;
    std::string name;
    std::string restored;  // a folder entry's without its "/"
  };
  const std::vector<Case> cases = {
      {3, "empty/", "empty"},
      {3, "C:/x.md", "C:/x.md"},
      {3, "a\x1b[2J.md", "a\x1b[2J.md"},
      {3, "dot./b.md", "dot./b.md"},
      {3, "space /b.md", "space /b.md"},
      {3, "\\lead.md", "\\lead.md"},
      {3, "x\\y\\z.md", "x\\y\\z.md"},
      {3, "trail\\", "trail\\"},
      {3, "..\\not up.md", "..\\not up.md"},
      {19, "mac\\name.md", "mac\\name.md"},
      {0, "x\\y\\z.md", "x/y/z.md"},
      {0, "dos\\folder/", "dos/folder"},
      {6, "hpfs\\a.md", "hpfs/a.md"},
      {10, "ntfs\\a.md", "ntfs/a.md"},
      {14, "vfat\\a.md", "vfat/a.md"},
  };
  std::vector<RawZipEntry> entries{{".vellox-storage", testing::marker_entry_bytes(kId)}};
  for (const auto& c : cases) {
    RawZipEntry e{c.name, c.name.ends_with('/') ? "" : "from " + c.name};
    e.made_by = static_cast<std::uint16_t>(c.host << 8 | 20);
    entries.push_back(e);
  }
  const fs::path archive = outside("foreign.zip", build_zip(entries));
  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.ends_with('/'))
      EXPECT_TRUE(fs::is_directory(root / c.restored));
    else
      EXPECT_EQ(testing::read_bytes(root / c.restored), "from " + c.name);
  }
}

// An archive of earlier versions stored a name Linux allows but portable
// archives refuse (":", "\\", a control character, a trailing space or ".")
// escaped, with its own name in a Unicode path field, beside names that
// merely looked like such an escape. It restores as it always did.
TEST_F(RestoreTest, AnArchiveOfEscapedNamesFromEarlierVersionsStillRestores) {
  auto escaped = [](std::string stored, std::string name, std::string data) {
    RawZipEntry e{stored, std::move(data), true};
    e.extra = testing::unicode_path_field(stored, name);
    return e;
  };
  const fs::path archive = outside(
      "earlier.zip",
      build_zip({{".vellox-storage", testing::marker_entry_bytes(kId)},
                 escaped("a%3Ab.md", "a:b.md", "colon"),
                 {"a%3Ab.md", "looks like the stored form of a:b.md"},
                 escaped("back%5Cslash.md", "back\\slash.md", "backslash"),
                 escaped("ctl%01%1F%7F.md", "ctl\x01\x1f\x7f.md", "control characters"),
                 escaped("dot%2E/", "dot./", ""),
                 escaped("dot%2E/x%3Ay.md%2E", "dot./x:y.md.", "deep"),
                 escaped("ends with space%20", "ends with space ", "space"),
                 escaped("일기/첫날.md", "일기/첫날.md", "a field that names the entry itself"),
                 {"plain.md", "plain"}}));
  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  const std::map<std::string, std::string> expected = {
      {".vellox-storage", testing::marker_entry_bytes(kId)},
      {"a:b.md", "colon"},
      {"a%3Ab.md", "looks like the stored form of a:b.md"},
      {"back\\slash.md", "backslash"},
      {"ctl\x01\x1f\x7f.md", "control characters"},
      {"dot./", ""},
      {"dot./x:y.md.", "deep"},
      {"ends with space ", "space"},
      {"일기/", ""},
      {"일기/첫날.md", "a field that names the entry itself"},
      {"plain.md", "plain"},
  };
  EXPECT_EQ(snapshot(), expected);
}

// A Unicode path field written for another stored name (the entry was
// renamed by a program that kept the field) is ignored, as the format says.
TEST_F(RestoreTest, ARawNameFieldOfAnotherStoredNameIsIgnored) {
  RawZipEntry renamed{"renamed.md", "text"};
  renamed.extra = testing::unicode_path_field("a%3Ab.md", "a:b.md");
  RawZipEntry kept{"c%3Ad.md", "kept"};
  kept.extra = testing::unicode_path_field("c%3Ad.md", "c:d.md");
  const fs::path archive =
      outside("r.zip", build_zip({{".vellox-storage", testing::marker_entry_bytes(kId)}, renamed, kept}));
  auto reply = call("backup_restore", Json{{"path", archive.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(testing::read_bytes(root / "renamed.md"), "text");
  EXPECT_EQ(testing::read_bytes(root / "c:d.md"), "kept");
  EXPECT_FALSE(fs::exists(root / "a:b.md"));
}

TEST_F(RestoreTest, WritesIntoTheStorageAreRefusedWhileTheGateIsClosed) {
  {
    storage::StorageWriteLock closed("백업에서 복원하는 중");
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"save_memo_content", Json{{"path", "일기.md"}, {"lines", Json::array({"# 일기", "new"})}}},
             {"create_folder", Json{{"parent", ""}, {"name", "새 폴더"}}},
             {"create_memo", Json{{"folder", ""}, {"lines", Json::array({"# 새"})}}},
         }) {
      auto reply = call(command, args);
      EXPECT_FALSE(reply.ok) << command;
      EXPECT_EQ(reply.value, app_error("IO", "저장소를 바꾸는 작업이 진행 중이라 지금은 고칠 수 없습니다",
                                       "백업에서 복원하는 중"))
          << command;
    }
    // Reading goes on.
    EXPECT_TRUE(call("read_memo_content", Json{{"path", "일기.md"}}).ok);
  }
  auto reply = call("save_memo_content", Json{{"path", "일기.md"}, {"lines", Json::array({"# 일기", "new"})}});
  EXPECT_TRUE(reply.ok) << reply.value;
}

// The storage (a recorded connection) holding a memo and `beside`, backed up
// and then restored from that backup twice, each restore told as
// "restored" or "failed <detail>", with what went missing and, for each file
// of `beside`, whether its bytes still lie anywhere in the storage folder.
// The work is called as the commands call it: in a child process the pools
// that run the commands may have no threads.
std::string restore_twice(testing::StorageFixture& app, const std::map<std::string, std::string>& beside) {
  app.record_connection();
  app.put("메모.md", testing::memo_bytes({"# 메모"}));
  for (const auto& [rel, bytes] : beside) app.put(rel, bytes);
  auto connected = storage::connected_storage_root(app.app_data());
  if (!connected) return "not connected";
  const auto config = app.config();
  std::atomic<bool> never{false};
  auto backed_up = backup::write_backup_archive(connected->folder, connected->root,
                                                *backup::resolve_backup_location(config), kId,
                                                {config.backup.keep_count, {}}, never, nullptr);
  if (!backed_up) return "no backup";
  const fs::path archive = app.dirs.home() / "saved.zip";
  fs::copy_file(backed_up->path, archive);
  std::string out;
  for (int round = 1; round <= 2; ++round) {
    connected = storage::connected_storage_root(app.app_data());
    if (!connected) return out + "not connected";
    auto restored = backup::restore_from_backup(app.app_data(), *connected, archive);
    out += restored ? "restored" : "failed " + restored.error().detail.value_or(restored.error().message);
    if (app.snapshot().count("메모.md") == 0) out += ", memo missing";
    for (const auto& [rel, bytes] : beside) {
      bool kept = false;
      for (const auto& e : fs::recursive_directory_iterator(app.root))
        kept = kept || (e.is_regular_file() && testing::read_bytes(e.path()) == bytes);
      out += kept ? ", " + rel + " kept" : ", " + rel + " lost";
    }
    if (beside.empty() && fs::exists(app.root / ".vellox-restore-done.tmp")) out += ", replaced content left";
    out += ";";
  }
  return out;
}

// A storage on a file system in memory, where no system trash takes the
// content a restore replaces: restore follows restore all the same. What
// the automatic backup holds byte for byte goes with the replaced content;
// a file no backup holds (one ending in ".tmp") stays in the storage folder.
TEST(RestoreInMemory, EveryRestoreSucceedsAndWhatNoBackupHoldsStays) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> beside;  // beside a memo and the marker
  };
  const Case cases[] = {
      {"everything in the automatic backup", {}},
      {"a file no backup holds", {{"초안.tmp", "a draft no backup holds"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seen = testing::in_own_mount_namespace([&]() -> std::string {
      testing::StorageOptions options;
      options.connection = testing::Connection::None;
      testing::StorageFixture app(options);
      if (!testing::mount_in_memory(app.root)) return "skip";
      const std::string out = restore_twice(app, c.beside);
      testing::unmount(app.root);
      return out;
    });
    if (seen == "skip") GTEST_SKIP() << "cannot mount a file system here";
    const std::string round = c.beside.empty() ? "restored;" : "restored, 초안.tmp kept;";
    EXPECT_EQ(seen, round + round);
  }
}

}  // namespace
}  // namespace vellox
