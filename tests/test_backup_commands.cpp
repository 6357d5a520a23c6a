// The backup commands through the dispatcher: starting, cancelling and
// refusing a second long operation, the progress events, the information
// and the location; and the reminder's day arithmetic and change test.
#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/flags.h"
#include "backup/reminder.h"
#include "backup/zip_reader.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "support/path_swapper.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::app_error;
using testing::StorageTest;

const std::string kId = "0123456789abcdef0123456789abcdef";

fs::file_time_type file_time(std::int64_t unix_ns) {
  return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(unix_ns)));
}

struct BackupCommands : StorageTest {
  BackupCommands() : StorageTest(testing::StorageOptions{}.recorded("store", kId)) {
    put("일기.md", testing::memo_bytes({"# 일기"}));
  }
  fs::path default_folder() const { return dirs.home() / "Documents" / "Vellox 백업" / ("store_" + kId.substr(0, 8)); }
  std::vector<fs::path> archives(const fs::path& folder) const {
    std::vector<fs::path> out;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
  }
  std::vector<Json> progress_events() const {
    std::vector<Json> out;
    for (const auto& e : host->events())
      if (e.name == "vellox://backup-progress") {
        EXPECT_EQ(e.target, "*");
        out.push_back(e.payload);
      }
    return out;
  }
};

TEST_F(BackupCommands, BackupStartWritesAnArchiveAndReportsProgress) {
  auto reply = call("backup_start");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, (Json{{"leftOut", Json::array()}}));
  auto made = archives(default_folder());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].extension(), ".zip");
  auto events = progress_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), Json(0));
  EXPECT_EQ(events.back(), Json(100));
  EXPECT_FALSE(backup::BACKUP_RUNNING.load());
}

TEST_F(BackupCommands, ASecondLongOperationIsRefusedAndTheFirstGoesOn) {
  backup::BACKUP_RUNNING = true;
  for (const char* command : {"backup_start", "backup_restore", "move_storage", "finish_old_storage"}) {
    if (!has_command(command)) continue;
    Json args = Json::object();
    if (std::string(command) != "backup_start") args = Json{{"path", (dirs.home() / "x").string()}, {"inSubfolder", false}, {"recycle", true}};
    auto reply = call(command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.value, app_error("IO", "파일 작업 중 오류가 발생했습니다", "이미 백업 중")) << command;
  }
  EXPECT_TRUE(backup::BACKUP_RUNNING.load());  // the running one keeps its claim
  backup::BACKUP_RUNNING = false;
  EXPECT_TRUE(archives(default_folder()).empty());
}

TEST_F(BackupCommands, CancelWhileIdleAnswersNullAndTheNextBackupRuns) {
  auto cancel = call("backup_cancel");
  ASSERT_TRUE(cancel.ok);
  EXPECT_TRUE(cancel.value.is_null());
  EXPECT_FALSE(backup::BACKUP_CANCEL.load());
  backup::BACKUP_CANCEL = true;  // left over from a cancel of a restore's turn
  EXPECT_TRUE(call("backup_start").ok);
  EXPECT_EQ(archives(default_folder()).size(), 1u);
}

TEST_F(BackupCommands, CancelDuringABackupLeavesNothing) {
  std::mt19937 random(7);
  std::string noise(256 * 1024, '\0');
  for (int i = 0; i < 40; ++i) {
    for (auto& c : noise) c = static_cast<char>(random());
    put("data/" + std::to_string(i) + ".bin", noise);
  }
  host->set_event_listener([this](const RecordedEvent& e) {
    if (e.name == "vellox://backup-progress") {
      // As the page's cancel button would, while the backup runs.
      auto reply = call("backup_cancel");
      EXPECT_TRUE(reply.ok);
    }
  });
  auto reply = call("backup_start");
  host->set_event_listener(nullptr);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, app_error("IO", "취소됨", "취소"));
  EXPECT_TRUE(archives(default_folder()).empty());
  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_LT(events.back().get<int>(), 100);
  EXPECT_FALSE(backup::BACKUP_RUNNING.load());
}

TEST_F(BackupCommands, MissingMarkerAndNoStorage) {
  fs::remove(root / ".vellox-storage");
  auto reply = call("backup_start");
  EXPECT_EQ(reply.value, app_error("IO", "저장소 정보 파일 없음", "저장소 표식 파일 없음"));
  fs::remove(config_file());
  for (const char* command : {"backup_start", "backup_info", "backup_check", "backup_postpone"}) {
    auto r = call(command);
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.value["code"], "STORAGE_MISSING") << command;
  }
}

TEST_F(BackupCommands, BackupInfoBeforeAndAfterTheFirstBackup) {
  auto before = call("backup_info");
  ASSERT_TRUE(before.ok) << before.value;
  EXPECT_EQ(before.value["location"], (dirs.home() / "Documents" / "Vellox 백업").string());
  EXPECT_EQ(before.value["isDefault"], true);
  EXPECT_EQ(before.value["keepCount"], 4);
  EXPECT_TRUE(before.value["lastBackup"].is_null());
  EXPECT_EQ(before.value["lastBackupUnknown"], false);
  EXPECT_EQ(std::vector<std::string>({"location", "isDefault", "keepCount", "lastBackup", "lastBackupUnknown"}),
            [&] {
              std::vector<std::string> keys;
              for (auto it = before.value.begin(); it != before.value.end(); ++it) keys.push_back(it.key());
              return keys;
            }());
  ASSERT_TRUE(call("backup_start").ok);
  auto after = call("backup_info");
  ASSERT_TRUE(after.value["lastBackup"].is_number());
  const auto now = platform::now_ms();
  EXPECT_NEAR(after.value["lastBackup"].get<double>(), static_cast<double>(now), 60000.0);

  // A chosen location on a drive that is not there: unknown.
  auto config = this->config();
  config.backup.location = dirs.home() / "unplugged";
  ASSERT_TRUE(storage::update_config(app_data(), config).ok());
  auto unplugged = call("backup_info");
  EXPECT_EQ(unplugged.value["isDefault"], false);
  EXPECT_TRUE(unplugged.value["lastBackup"].is_null());
  EXPECT_EQ(unplugged.value["lastBackupUnknown"], true);
}

// A location written into the configuration by hand may be spelled
// through ".." or "."; it is the folder its plain spelling names, as when
// it is chosen in the app, and nothing is made on the way that the plain
// spelling does not name. One that is a link leading nowhere is missing.
TEST_F(BackupCommands, AHandWrittenLocationSpelledWithDotsIsItsPlainFolder) {
  auto config = this->config();
  config.backup.location = dirs.home() / "bk" / "지나감" / ".." / "." / "여기";
  ASSERT_TRUE(storage::update_config(app_data(), config).ok());
  fs::create_directories(dirs.home() / "bk");

  auto reply = call("backup_start");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(archives(dirs.home() / "bk" / "여기" / ("store_" + kId.substr(0, 8))).size(), 1u);
  EXPECT_FALSE(fs::exists(dirs.home() / "bk" / "지나감"));

  auto info = call("backup_info");
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_EQ(info.value["lastBackupUnknown"], false);
  EXPECT_TRUE(info.value["lastBackup"].is_number()) << info.value;

  // A link that leads nowhere (the drive it names is not plugged in): the
  // location is not there, and nothing is made through the link.
  fs::create_directory_symlink(dirs.home() / "빠진 드라이브" / "bk", dirs.home() / "bk" / "링크");
  config.backup.location = dirs.home() / "bk" / "링크";
  ASSERT_TRUE(storage::update_config(app_data(), config).ok());
  auto unplugged = call("backup_start");
  EXPECT_EQ(unplugged.value, app_error("NOT_FOUND", "백업 위치 없음", (dirs.home() / "bk" / "링크").string()));
  EXPECT_FALSE(fs::exists(dirs.home() / "빠진 드라이브"));
}

TEST_F(BackupCommands, SetBackupLocationChecksAndStores) {
  struct Case {
    std::string path;
    bool ok;
    Json error;
  };
  fs::create_directories(dirs.home() / "elsewhere");
  const std::vector<Case> cases = {
      {"relative/x", false, app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "절대 경로가 아닙니다: relative/x")},
      {root.string(), false, app_error("INVALID_INPUT", "백업 위치가 저장 폴더 안에 있음", "백업 위치가 저장 폴더 안")},
      {(root / "sub").string(), false,
       app_error("INVALID_INPUT", "백업 위치가 저장 폴더 안에 있음", "백업 위치가 저장 폴더 안")},
      {(dirs.home() / "missing").string(), false, Json()},
      {root.parent_path().string(), true, Json()},
      {(dirs.home() / "elsewhere").string(), true, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = config();
    auto reply = call("set_backup_location", Json{{"path", c.path}});
    EXPECT_EQ(reply.ok, c.ok) << reply.value;
    if (!c.ok) {
      EXPECT_EQ(config(), before);
      if (!c.error.is_null()) {
        EXPECT_EQ(reply.value, c.error);
      }
    } else {
      EXPECT_EQ(reply.value["backup"]["location"], c.path);
      EXPECT_EQ(config().backup.location, fs::path(c.path));
    }
  }
  // The default folder, named any way, stores no location.
  fs::create_directories(dirs.home() / "Documents" / "Vellox 백업");
  auto reply = call("set_backup_location", Json{{"path", (dirs.home() / "Documents" / "." / "Vellox 백업/").string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(reply.value["backup"]["location"].is_null());
  EXPECT_EQ(call("backup_info").value["isDefault"], true);
}

// Another program exchanges the chosen backup location with a link to a
// folder of the storage, over and over, while backups run. Whatever the
// timing, no archive, temporary file or folder appears in the storage and
// nothing there is removed (the archives kept there, copies of this
// storage's backups under the backup folder's name, are what a pruning
// that followed the link would take); each backup lands in the location or
// fails saying that the location lies in the storage.
TEST_F(BackupCommands, ALocationExchangedForALinkIntoTheStorageGetsNothingWrittenThere) {
  const fs::path location = dirs.home() / "bk";
  fs::create_directories(location);
  ASSERT_TRUE(call("set_backup_location", Json{{"path", location.string()}}).ok);
  auto config = this->config();
  config.backup.keep_count = 2;
  ASSERT_TRUE(storage::update_config(app_data(), config).ok());
  const fs::path folder = location / ("store_" + kId.substr(0, 8));
  ASSERT_TRUE(call("backup_start").ok);
  const auto made = archives(folder);
  ASSERT_EQ(made.size(), 1u);
  const fs::path kept_inside = root / "sub" / folder.filename();
  for (const char* name : {"2020-01-01_0000.zip", "2020-01-02_0000.zip", "2020-01-03_0000.zip"}) {
    fs::create_directories(kept_inside);
    fs::copy_file(made[0], kept_inside / name);
    fs::last_write_time(kept_inside / name, file_time(1577836800LL * 1000000000LL));
  }
  fs::remove(made[0]);
  fs::create_directory_symlink(root / "sub", dirs.home() / "bk-swap");
  auto expected = snapshot();

  // On a busy machine the exchanging thread may get no turn while the
  // backup runs: the rounds go on, up to the last, until one did.
  constexpr int kRounds = 40;
  constexpr int kMostRounds = 400;
  long swaps_during_commands = 0;
  int rounds = 0;
  int landed = 0;
  testing::PathSwapper swapper(location, dirs.home() / "bk-swap");
  for (; rounds < kMostRounds && (rounds < kRounds || swaps_during_commands == 0); ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    // Only this round's archive holds this memo.
    const std::string memo = "round-" + std::to_string(rounds) + ".md";
    put(memo, "round");
    expected[memo] = "round";
    const long swaps_before = swapper.swaps();
    auto reply = call("backup_start");
    swaps_during_commands += swapper.swaps() - swaps_before;
    swapper.pause();
    std::vector<std::string> changed;
    const auto now = snapshot();
    for (const auto& [rel, bytes] : now)
      if (!expected.contains(rel) || expected.at(rel) != bytes) changed.push_back(rel);
    for (const auto& [rel, bytes] : expected)
      if (!now.contains(rel)) changed.push_back(rel + " (gone)");
    EXPECT_EQ(changed, std::vector<std::string>{}) << "the backup answered " << reply.value.dump();
    if (reply.ok) {
      ++landed;
      bool found = false;
      for (const auto& archive : archives(folder)) {
        auto reader = backup::ZipReader::open(archive);
        found = found || (reader && reader->find(memo));
      }
      EXPECT_TRUE(found) << "the archive is not in the location";
    } else {
      EXPECT_EQ(reply.value, app_error("INVALID_INPUT", "백업 위치가 저장 폴더 안에 있음", "백업 위치가 저장 폴더 안"));
    }
    // Every other round the backup folder is made anew beneath the location.
    if (rounds % 2 == 0) fs::remove_all(folder);
    swapper.resume();
    if (::testing::Test::HasFailure()) break;
  }
  swapper.stop();
  if (::testing::Test::HasFailure()) return;
  EXPECT_GT(swaps_during_commands, 0) << "the location was never exchanged while a backup ran";
  EXPECT_GT(landed, 0) << "no backup landed in " << rounds << " rounds";
}

// The chosen location is probed for writing beneath the folder that was
// judged: a link into the storage put at its path between the check and the
// probe gets nothing written into the storage.
TEST_F(BackupCommands, TheLocationIsProbedWhereItWasChecked) {
  const fs::path location = dirs.home() / "bk";
  const fs::path link = dirs.home() / "bk-swap";
  fs::create_directories(location);
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(root / "sub", link);
  bool swapped = false;
  std::vector<std::string> in_storage;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation == "write_new_file" && !swapped)
      swapped = ::renameat2(AT_FDCWD, location.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
    if (operation == "remove_file")
      for (const auto& entry : fs::directory_iterator(root / "sub")) in_storage.push_back(entry.path().filename());
    return 0;
  };
  platform::set_fault_plan(plan);
  auto reply = call("set_backup_location", Json{{"path", location.string()}});
  platform::clear_fault_plan();
  ASSERT_TRUE(swapped) << "nothing was written";
  ASSERT_EQ(::renameat2(AT_FDCWD, location.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(in_storage, std::vector<std::string>{});
  EXPECT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(fs::is_empty(root / "sub"));
  EXPECT_TRUE(fs::is_empty(location));
}

TEST(BackupReminder, DayNumbersOfDateTexts) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> days;
  };
  const std::vector<Case> cases = {
      {"1970-01-01", 0},
      {"2026-12-13", 20800},
      {"2000-03-01", 11017},
      {"1969-12-31", -1},
      {"+2026-12-13", 20800},
      {"2026-1-2", 20455},
      {"2026-12", std::nullopt},
      {"2026-12-13-1", std::nullopt},
      {"2026-12-x", std::nullopt},
      {"2026-12- 1", std::nullopt},
      {"++2026-12-13", std::nullopt},
      {"", std::nullopt},
      {"--", std::nullopt},
      // Stored dates come from a file anyone can edit: no overflow, ever.
      {"9223372036854775807-12-31", std::nullopt},
      {"-9223372036854775808-01-01", std::nullopt},
      {"1970-9223372036854775807-01", 181},  // month and day are not range-checked
      {"1970-01-9223372036854775807", 9223372036854775806},
      {"1970-03-9223372036854775807", std::nullopt},
      {"99999999999999999999-01-01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backup::parse_date_days(c.text), c.days) << c.text;
}

// The reminder at a given "today", with a backup of a given date (or none)
// and a postponement (or none).
struct ReminderTest : StorageTest {
  ReminderTest() : StorageTest(testing::StorageOptions{}.recorded("store", kId)) {
    put("memo.md", "text");
    auto config = this->config();
    config.backup.interval_days = 7;
    EXPECT_TRUE(storage::update_config(app_data(), config).ok());
  }
  static std::int64_t at(const std::string& date) {
    // Noon local time of that date, close enough to any zone's noon.
    return (*backup::parse_date_days(date) * 86400 + 12 * 3600) * 1000000000LL;
  }
  void backup_dated(const std::string& date) {
    std::atomic<bool> cancel{false};
    auto config = this->config();
    const auto storage = connected_storage();
    auto archive = backup::write_backup_archive(storage.folder, root, *backup::resolve_backup_location(config), kId, {}, cancel, nullptr);
    ASSERT_TRUE(archive.ok());
    fs::last_write_time(archive->path, file_time(at(date)));
  }
  void postpone(const std::string& date) {
    auto config = this->config();
    config.backup_postponed[kId] = date;
    ASSERT_TRUE(storage::update_config(app_data(), config).ok());
  }
  void touch_all(const std::string& date) {
    for (auto& e : fs::recursive_directory_iterator(root))
      fs::last_write_time(e.path(), file_time(at(date)));
    fs::last_write_time(root, file_time(at(date)));
  }
  backup::BackupDue due(const std::string& today) {
    auto r = backup::check_backup_due(app_data(), connected_storage(), at(today));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : app_error_diagnostic(r.error()));
    return r ? *r : backup::BackupDue{};
  }
};

TEST_F(ReminderTest, FirstCheckWithoutBackupsStartsTheCount) {
  auto first = due("2026-12-01");
  EXPECT_FALSE(first.ask);
  EXPECT_EQ(config().backup_postponed.at(kId), "2026-12-01");
  EXPECT_FALSE(due("2026-12-07").ask);
  auto later = due("2026-12-08");
  EXPECT_TRUE(later.ask);
  EXPECT_EQ(later.days, 7u);
  EXPECT_FALSE(later.last_backup);
}

TEST_F(ReminderTest, PostponementAndLastBackupBothCount) {
  touch_all("2026-11-20");
  backup_dated("2026-12-01");
  postpone("2026-12-10");
  put("new.md", "written after the backup");
  fs::last_write_time(root / "new.md", file_time(at("2026-12-05")));
  EXPECT_FALSE(due("2026-12-13").ask);  // 3 days since the postponement
  auto on_17 = due("2026-12-17");
  EXPECT_TRUE(on_17.ask);
  EXPECT_EQ(on_17.days, 16u);
  EXPECT_EQ(on_17.last_backup, "2026-12-01");
}

TEST_F(ReminderTest, NothingWrittenAfterTheBackupMeansNoReminder) {
  touch_all("2026-11-20");
  backup_dated("2026-12-01");
  auto r = due("2026-12-20");
  EXPECT_FALSE(r.ask);
  EXPECT_EQ(r.days, 0u);
  // A change inside .trash counts; the marker itself does not.
  fs::create_directories(root / ".trash");
  put(".trash/x.md", "x");
  touch_all("2026-11-20");
  fs::last_write_time(root / ".trash/x.md", file_time(at("2026-12-02")));
  EXPECT_TRUE(due("2026-12-20").ask);
  touch_all("2026-11-20");
  fs::last_write_time(root / ".vellox-storage", file_time(at("2026-12-02")));
  EXPECT_FALSE(due("2026-12-20").ask);
}

// A location that leads into the storage (a link put in its place, or a
// configuration edited by hand) holds no backup of it, whatever archives lie
// there: neither the backup information nor the reminder counts them.
TEST_F(ReminderTest, ABackupFolderInsideTheStorageHoldsNoBackupOfIt) {
  touch_all("2026-11-20");
  backup_dated("2026-12-01");
  put("new.md", "written after the backup");
  fs::last_write_time(root / "new.md", file_time(at("2026-12-05")));
  postpone("2026-12-01");
  ASSERT_EQ(due("2026-12-20").last_backup, "2026-12-01");

  const fs::path folder = dirs.home() / "Documents" / "Vellox 백업" / ("store_" + kId.substr(0, 8));
  fs::create_directories(root / "sub");
  fs::rename(folder, root / "sub" / folder.filename());
  fs::create_directory_symlink(root / "sub", dirs.home() / "bk-link");
  auto config = this->config();
  config.backup.location = dirs.home() / "bk-link";
  ASSERT_TRUE(storage::update_config(app_data(), config).ok());

  auto reminder = due("2026-12-20");
  EXPECT_TRUE(reminder.ask);  // postponed long enough ago, and something changed
  EXPECT_EQ(reminder.last_backup, std::nullopt);
  auto info = call("backup_info");
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_TRUE(info.value["lastBackup"].is_null()) << info.value;
  EXPECT_EQ(info.value["lastBackupUnknown"], true);
}

TEST_F(ReminderTest, AnUnparsablePostponementIsReplaced) {
  postpone("garbage");
  EXPECT_FALSE(due("2026-12-01").ask);
  EXPECT_EQ(config().backup_postponed.at(kId), "2026-12-01");
}

TEST_F(ReminderTest, PostponeStoresToday) {
  auto reply = call("backup_postpone");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(reply.value.is_null());
  auto today = backup::format_local_date(platform::now_ms() * 1000000);
  EXPECT_EQ(config().backup_postponed.at(kId), *today);
  auto check = call("backup_check");
  ASSERT_TRUE(check.ok) << check.value;
  EXPECT_EQ(check.value, (Json{{"ask", false}, {"days", 0}, {"lastBackup", nullptr}}));
}

}  // namespace
}  // namespace vellox
