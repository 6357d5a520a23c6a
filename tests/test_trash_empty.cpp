// Emptying the trash to the system trash: which bundles have expired, the
// new names, what an emptied bundle carries, the images bundle of unused
// images, the rollback of a refused hand-off, and the commands' answers.
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "images/thumbnail.h"
#include "platform/time.h"
#include "support/fault_sweep.h"
#include "support/privileges.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "support/temp_dir.h"
#include "text/unicode.h"
#include "trash/bundle.h"
#include "trash/empty.h"
#include "trash/recycle_bin.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::StorageTest;

constexpr platform::FileTimeMs kDay = 24LL * 60 * 60 * 1000;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

// While alive, the system trash folder is a plain file, so every hand-off
// is refused.
class RefusingSystemTrash {
 public:
  RefusingSystemTrash() {
    fs::rename(testing::program_system_trash(), away());
    testing::write_bytes(testing::program_system_trash(), "not a folder");
  }
  ~RefusingSystemTrash() {
    fs::remove(testing::program_system_trash());
    fs::rename(away(), testing::program_system_trash());
  }

 private:
  static fs::path away() { return testing::program_system_trash().parent_path() / "Trash.away"; }
};

platform::LocalTimeParts day(int year, int month, int d) {
  platform::LocalTimeParts parts;
  parts.year = year;
  parts.month = month;
  parts.day = d;
  return parts;
}

std::string yyyymmdd(platform::FileTimeMs at) {
  auto local = platform::to_local_time(at);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", local->year, local->month, local->day);
  return buf;
}

// A deletedAt `days` calendar days (of 24 hours) before now.
std::string deleted_days_ago(int days) {
  auto local = platform::to_local_time(platform::now_ms() - days * kDay);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT10:00:00+09:00", local->year, local->month, local->day);
  return buf;
}

TEST(TrashExpiry, DecidesByLocalCalendarDatesOnly) {
  struct Case {
    const char* deleted_at;
    platform::LocalTimeParts today;
    std::uint32_t days;
    bool expired;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00+09:00", day(2024, 5, 31), 30, true},   // exactly D days
      {"2024-05-02T10:00:00+09:00", day(2024, 5, 31), 30, false},  // D - 1 days
      {"2024-05-01", day(2024, 5, 31), 30, true},                  // the date alone
      {"2024-05-01T23:59:59+09:00", day(2024, 5, 8), 7, true},     // the hour plays no part
      {"2024-05-01T23:59:59+09:00", day(2024, 5, 7), 7, false},
      {"2024-06-01T00:00:00+09:00", day(2024, 5, 31), 7, false},   // in the future
      {"2024-06-01T00:00:00+09:00", day(2024, 5, 31), 0, false},
      {"2023-02-30T00:00:00+09:00", day(2023, 3, 9), 7, true},     // counts as 2 March
      {"2023-02-30T00:00:00+09:00", day(2023, 3, 8), 7, false},
      {"2023-12-31T00:00:00+09:00", day(2024, 1, 7), 7, true},     // across a year
      {"2024/05/01T10:00:00+09:00", day(2024, 6, 30), 7, false},   // not split by '-'
      {"", day(2024, 6, 30), 7, false},                            // missing
      {"2024-05-0", day(2024, 6, 30), 7, false},                   // too short
      {"2024-05-0\xED\x95\x9C", day(2024, 6, 30), 7, false},       // ten bytes cut a character
      {"2024-5-1xxT10:00", day(2024, 6, 30), 7, false},            // day not a number
      {"2024-05-aaT10:00", day(2024, 6, 30), 7, false},
      {"-2024-05-1", day(2024, 6, 30), 7, false},                  // empty year
  };
  for (const auto& c : cases)
    EXPECT_EQ(trash::bundle_has_expired(c.deleted_at, c.today, c.days), c.expired)
        << c.deleted_at << " today " << c.today.year << "-" << c.today.month << "-" << c.today.day << " D "
        << c.days;
}

TEST(TrashEmptyNames, ItemPartDropsStampsAndEarlierEmptyingNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"20240501-090507_note", "note"},
      {"20240501-090507_", ""},
      {"20240501-090507", ""},
      {"20240501-090507 (2)", "20240501-090507 (2)"},
      {"Vellox_note_20240603", "note"},
      {"Vellox_note_20240603 (4)", "note"},
      {"Vellox_a_b_20240603", "a_b"},
      {"Vellox_20240603", ""},
      {"Vellox_20240603 (2)", ""},
      {"Vellox_a_1234567", "Vellox_a_1234567"},
      {"Vellox_x (y)", "Vellox_x (y)"},
      {"Vellox_x ()", "Vellox_x ()"},
      {"Vellox_", "Vellox_"},
      {"메모", "메모"},
  };
  for (const auto& [name, part] : cases) EXPECT_EQ(trash::bundle_item_part(name), part) << name;
}

TEST(TrashEmptyNames, ImagesRecordIsWrittenInItsFixedForm) {
  trash::RestoreInfo info;
  info.type = trash::BundleKind::Images;
  info.emptied = true;
  info.cleaned_at = "2024-06-03T09:00:00+09:00";
  EXPECT_EQ(trash::serialize_restore_info(info),
            "{\n  \"type\": \"images\",\n  \"emptied\": true,\n  \"cleanedAt\": \"2024-06-03T09:00:00+09:00\"\n}");
  EXPECT_EQ(trash::parse_restore_info(trash::serialize_restore_info(info)), info);

  platform::LocalTimeParts west = day(2024, 1, 2);
  west.hour = 3;
  west.utc_offset_seconds = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(trash::format_local_timestamp(west), "2024-01-02T03:00:00-03:30");
}

TEST(TrashEmptyNames, ThumbnailNamesComeFromTheStem) {
  const fs::path cache = "/c";
  EXPECT_EQ(images::thumbnail_path(cache, "abc.png"), cache / "abc_1600.webp");
  EXPECT_EQ(images::thumbnail_path(cache, "abc"), cache / "abc_1600.webp");
  EXPECT_EQ(images::thumbnail_path(cache, "x/abc.png"), cache / "abc_1600.webp");
  EXPECT_EQ(images::thumbnail_path(cache, "a.b.png"), std::nullopt);
  EXPECT_EQ(images::thumbnail_path(cache, ".png"), std::nullopt);
}

class TrashEmptyTest : public StorageTest {
 protected:
  // A memo bundle "<bundle>/<stem>.md" with its record.
  void memo_bundle(const std::string& bundle, const std::string& stem, const std::string& deleted_at,
                   const std::vector<std::string>& lines = {"# t"}) {
    put(".trash/" + bundle + "/" + stem + ".md", testing::memo_bytes(lines));
    trash::RestoreInfo info;
    info.original_path = stem + ".md";
    info.deleted_at = deleted_at;
    put(".trash/" + bundle + "/restore.json", trash::serialize_restore_info(info));
  }

  static fs::path system_trash_item(const std::string& name) {
    return testing::program_system_trash() / "files" / name;
  }
  static bool in_system_trash(const std::string& name) {
    return fs::is_directory(system_trash_item(name)) &&
           fs::exists(testing::program_system_trash() / "info" / (name + ".trashinfo"));
  }
  static std::optional<trash::RestoreInfo> system_trash_record(const std::string& name) {
    return trash::read_restore_info(platform::outside, system_trash_item(name));
  }

  trash::EmptyResult empty(const std::vector<std::string>& entries, platform::FileTimeMs now) {
    auto result = trash::empty_bundles(storage::connected_storage_root(app_data()).value(), entries, now);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : app_error_diagnostic(result.error()));
    return result.ok() ? *result : trash::EmptyResult{};
  }

  bool has_birth_times(const fs::path& file) const {
    auto times = platform::file_times(connected_storage().folder, file);
    return times.ok() && times->created.has_value();
  }
};

TEST_F(TrashEmptyTest, AutoEmptyOffAnswersTheEmptyResultWithoutAStorage) {
  ASSERT_TRUE(storage::update_app_config(app_data(), [](storage::AppConfig& c) {
                c.trash_auto_empty_days.reset();
                c.current_storage.reset();
                return true;
              }).ok());
  memo_bundle("20200101-000000_old", "old", "2020-01-01T00:00:00+09:00");

  auto reply = call("empty_expired_trash");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), R"({"emptied":0,"failed":[],"cleanedImages":0})");
  EXPECT_TRUE(exists(".trash/20200101-000000_old/old.md"));

  // With the setting on, the missing storage is reported.
  ASSERT_TRUE(storage::update_app_config(app_data(), [](storage::AppConfig& c) {
                c.trash_auto_empty_days = 7;
                return true;
              }).ok());
  reply = call("empty_expired_trash");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value.at("code"), "STORAGE_MISSING") << reply.value.dump();
}

TEST_F(TrashEmptyTest, ExpiredBundleGoesToTheSystemTrashWithItsOwnImages) {
  // trashAutoEmptyDays is 30 by default.
  memo_bundle("20000101-000000_expired", "expired", deleted_days_ago(31), {"# t", "![](.assets/only.png)"});
  memo_bundle("20000101-000001_kept", "kept", deleted_days_ago(29));
  put(".assets/only.png", "only");

  auto reply = call("empty_expired_trash");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), R"({"emptied":1,"failed":[],"cleanedImages":0})");

  const std::string name = "Vellox_expired_" + yyyymmdd(platform::now_ms());
  EXPECT_FALSE(exists(".trash/20000101-000000_expired"));
  EXPECT_FALSE(exists(".trash/" + name));
  ASSERT_TRUE(in_system_trash(name));
  EXPECT_TRUE(fs::exists(system_trash_item(name) / "expired.md"));
  auto record = system_trash_record(name);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->emptied);
  EXPECT_EQ(record->original_path, "expired.md");
  EXPECT_FALSE(record->cleaned_at);
  // A fresh image may be linked by a memo not yet saved: it is copied.
  EXPECT_EQ(testing::read_bytes(system_trash_item(name) / "assets/only.png"), "only");
  EXPECT_EQ(bytes_of(".assets/only.png"), "only");
  EXPECT_TRUE(exists(".trash/20000101-000001_kept/kept.md"));
  // The bundle that left is the app's own change, the one that stayed is not.
  EXPECT_TRUE(testing::guarded(".trash/20000101-000000_expired"));
  EXPECT_FALSE(testing::guarded(".trash/20000101-000001_kept"));
}

TEST_F(TrashEmptyTest, OldImagesMoveWithTheirBundleAndUnusedOnesLeaveTogether) {
  put(".assets/a.png", "a");
  put(".assets/b.png", "b");
  put(".assets/unused.png", "u");
  put(".assets/pasting.TMP", "t");
  if (!has_birth_times(root / ".assets/a.png")) GTEST_SKIP() << "no file creation times here";
  memo_bundle("20240501-090507_note", "note", "2024-05-01T09:05:07+09:00",
              {"# t", "![](.assets/a.png)", "![](.assets/b.png)"});
  put("outside.md", testing::memo_bytes({"# o", "![](.assets/b.png)"}));
  const platform::FileTimeMs later = platform::now_ms() + 3 * kDay;

  auto result = empty({".trash/20240501-090507_note"}, later);
  EXPECT_EQ(result.emptied, 1u);
  EXPECT_EQ(result.failed, std::vector<std::string>{});
  EXPECT_EQ(result.cleaned_images, 1u);

  const std::string name = "Vellox_note_" + yyyymmdd(later);
  ASSERT_TRUE(in_system_trash(name));
  EXPECT_EQ(testing::read_bytes(system_trash_item(name) / "assets/a.png"), "a");
  EXPECT_FALSE(fs::exists(system_trash_item(name) / "assets/b.png"));
  EXPECT_FALSE(exists(".assets/a.png"));
  EXPECT_EQ(bytes_of(".assets/b.png"), "b");
  EXPECT_EQ(bytes_of(".assets/pasting.TMP"), "t");

  const std::string images = "Vellox_정리된 이미지_" + yyyymmdd(later);
  ASSERT_TRUE(in_system_trash(images));
  EXPECT_EQ(testing::read_bytes(system_trash_item(images) / "unused.png"), "u");
  auto record = system_trash_record(images);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->type, trash::BundleKind::Images);
  EXPECT_TRUE(record->emptied);
  EXPECT_TRUE(record->cleaned_at);
  EXPECT_TRUE(record->original_path.empty());
  EXPECT_TRUE(record->deleted_at.empty());
  EXPECT_FALSE(exists(".assets/unused.png"));
  EXPECT_FALSE(exists(".trash/" + images));
}

TEST_F(TrashEmptyTest, RefusedHandOffRollsEverythingBackUnderTheOldName) {
  put(".assets/a.png", "a");
  put(".assets/unused.png", "u");
  if (!has_birth_times(root / ".assets/a.png")) GTEST_SKIP() << "no file creation times here";
  const std::string bundle = "20240501-090507_refused";
  memo_bundle(bundle, "refused", "2024-05-01T09:05:07+09:00", {"# t", "![](.assets/a.png)"});
  const auto before = snapshot(".trash");
  const platform::FileTimeMs later = platform::now_ms() + 3 * kDay;

  trash::EmptyResult result;
  {
    RefusingSystemTrash refusing;
    result = empty({".trash/" + bundle}, later);
  }
  EXPECT_EQ(result.emptied, 0u);
  // Named by its entry, as it was asked for.
  EXPECT_EQ(result.failed, std::vector<std::string>{".trash/" + bundle});
  EXPECT_EQ(result.cleaned_images, 0u);

  // The bundle is back as it was: its name, its record, no images.
  EXPECT_EQ(snapshot(".trash"), before);
  EXPECT_EQ(bytes_of(".assets/a.png"), "a");
  EXPECT_EQ(bytes_of(".assets/unused.png"), "u");

  auto listed = call("list_trash");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].at("entry"), ".trash/" + bundle);

  const platform::FileTimeMs again = later + 2 * kDay;
  result = empty({".trash/" + bundle}, again);
  EXPECT_EQ(result.emptied, 1u);
  EXPECT_TRUE(in_system_trash("Vellox_refused_" + yyyymmdd(again)));
}

TEST_F(TrashEmptyTest, ABundleLeftUnderAnEarlierEmptyingNameGetsAFreshDate) {
  // What a run that stopped after the rename leaves behind.
  memo_bundle("Vellox_note_20240603 (4)", "note", "2024-06-01T09:05:07+09:00");
  const platform::FileTimeMs now = platform::now_ms();
  auto result = empty({".trash/Vellox_note_20240603 (4)"}, now);
  EXPECT_EQ(result.emptied, 1u);
  EXPECT_TRUE(in_system_trash("Vellox_note_" + yyyymmdd(now)));
}

// The program is killed while an emptying hands a bundle over (the desktop
// ends it at logout, say): the bundle's record already says it was emptied,
// the system trash never took it. The next start puts it back into the
// trash list, never into the storage as a bundle the user took back out of
// the system trash; the next emptying hands it over, also when it comes
// before anything else.
TEST_F(TrashEmptyTest, AnEmptyingKilledBeforeItsHandOffLeavesTheBundleInTheTrash) {
  const std::string bundle = "20240501-090507_note";
  platform::FaultPlan killed;
  killed.before_call = [](std::uint64_t, std::string_view operation) {
    if (operation == "send_to_trash") {
      std::fflush(nullptr);
      _exit(testing::kCrashExitCode);
    }
    return 0;
  };
  for (const bool opened_first : {true, false}) {
    SCOPED_TRACE(opened_first ? "the storage opened again" : "emptied again at once");
    testing::clear_program_system_trash();
    put(".assets/a.png", "a");
    memo_bundle(bundle, "note", "2024-05-01T09:05:07+09:00", {"# t", "![](.assets/a.png)"});
    // Old enough that the image moves into the bundle where it can.
    const platform::FileTimeMs later = platform::now_ms() + 3 * kDay;
    const auto run = testing::run_in_child(killed, [&] {
      (void)trash::empty_all_bundles(connected_storage(), later);
      return std::string("handed over");
    });
    ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << "the emptying never reached its hand-off";

    if (opened_first) {
      auto returned = call("process_returned_bundles");
      ASSERT_TRUE(returned.ok) << returned.value.dump();
      EXPECT_EQ(returned.value.dump(), R"({"items":[],"images":0})");
      EXPECT_FALSE(exists("note.md"));
      auto listed = call("list_trash");
      ASSERT_TRUE(listed.ok) << listed.value.dump();
      ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
      EXPECT_EQ(listed.value[0].at("entry"), ".trash/" + bundle);
      EXPECT_EQ(bytes_of(".assets/a.png"), "a");
    }
    auto emptied = call("empty_trash");
    ASSERT_TRUE(emptied.ok) << emptied.value.dump();
    EXPECT_EQ(emptied.value.at("emptied"), 1) << emptied.value.dump();
    EXPECT_EQ(emptied.value.at("failed"), Json::array()) << emptied.value.dump();
    EXPECT_TRUE(in_system_trash("Vellox_note_" + yyyymmdd(platform::now_ms())));
    EXPECT_FALSE(exists("note.md"));
    EXPECT_EQ(snapshot(".trash"), (std::map<std::string, std::string>{}));
  }
}

// Killed by the system at its first write into the system trash (the file
// size limit reached), an emptying leaves no record of the system trash
// empty, and the next emptying, in a process of its own as at the next
// start, hands the bundle over and leaves nothing but records in the
// records folder.
TEST_F(TrashEmptyTest, AnEmptyingKilledAtItsFirstWriteIntoTheSystemTrashLeavesNoEmptyRecord) {
  testing::clear_program_system_trash();
  memo_bundle("20240501-090507_note", "note", "2024-05-01T09:05:07+09:00");
  platform::FaultPlan limited;
  limited.before_call = [](std::uint64_t, std::string_view operation) {
    if (operation == "send_to_trash") {
      const struct rlimit none {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      ::setrlimit(RLIMIT_FSIZE, &none);
    }
    return 0;
  };
  const auto empty_in_child = [&](const platform::FaultPlan& plan) {
    return testing::run_in_child(plan, [&] {
      auto result = trash::empty_all_bundles(connected_storage(), platform::now_ms());
      return result ? trash::serialize_empty_result(*result).dump() : std::string("refused");
    });
  };
  const auto killed = empty_in_child(limited);
  ASSERT_EQ(killed.exit_code, -1) << "the emptying was not stopped at its write: " << killed.answer;
  EXPECT_EQ(testing::program_system_trash_faults(), "");

  const auto next = empty_in_child({});
  ASSERT_TRUE(next.answered);
  EXPECT_EQ(next.answer, R"({"emptied":1,"failed":[],"cleanedImages":0})");
  EXPECT_TRUE(in_system_trash("Vellox_note_" + yyyymmdd(platform::now_ms())));
  EXPECT_EQ(testing::program_system_trash_faults(), "");
  EXPECT_EQ(testing::program_system_trash_non_records(), std::set<std::string>{});
}

// Stopped (killed) before any mutating step, those of its hand-off to the
// system trash included, an emptying never leaves a record of the system
// trash empty or cut short, nor an item there without its record; the
// next emptying, in a process of its own as at the next start, hands the
// bundle over, and the memo then lies once, in the system trash, with
// nothing but records in the records folder.
TEST_F(TrashEmptyTest, AnEmptyingStoppedAtAnyStepLeavesNoEmptyRecord) {
  const auto prepare = [&] {
    testing::clear_program_system_trash();
    fs::remove_all(root / ".trash");
    memo_bundle("20240501-090507_note", "note", "2024-05-01T09:05:07+09:00", {"# 버린 메모"});
  };
  const auto work = [&] {
    auto result = trash::empty_all_bundles(connected_storage(), platform::now_ms());
    return result ? trash::serialize_empty_result(*result).dump() : std::string("refused");
  };
  const std::string done = R"({"emptied":1,"failed":[],"cleanedImages":0})";
  // Where the memo lies, by every copy of its bytes.
  const auto places = [&] {
    std::vector<std::string> out;
    for (const auto& [rel, bytes] : snapshot())
      if (bytes == testing::memo_bytes({"# 버린 메모"})) out.push_back(rel);
    for (const auto& [rel, bytes] : testing::tree_snapshot(testing::program_system_trash() / "files"))
      if (bytes == testing::memo_bytes({"# 버린 메모"})) out.push_back("(system)/" + rel);
    return out;
  };
  std::set<std::string> operations;
  testing::sweep_calls_in_child("an emptying", testing::crashing(), prepare, work,
                                [&](std::uint64_t k, const testing::ChildRun& run) {
                                  if (k == 0) {
                                    ASSERT_EQ(run.answer, done);
                                    operations.insert(run.operations.begin(), run.operations.end());
                                    return;
                                  }
                                  ASSERT_EQ(run.exit_code, testing::kCrashExitCode);
                                  EXPECT_EQ(testing::program_system_trash_faults(), "");
                                  // Nothing left to do when the stop came after the hand-off.
                                  const auto next = testing::run_in_child({}, work);
                                  EXPECT_TRUE(next.answer == done || next.answer == R"({"emptied":0,"failed":[],"cleanedImages":0})")
                                      << next.answer;
                                  EXPECT_EQ(testing::program_system_trash_faults(), "");
                                  EXPECT_EQ(testing::program_system_trash_non_records(), std::set<std::string>{});
                                  const auto at = places();
                                  ASSERT_EQ(at.size(), 1u) << ::testing::PrintToString(at);
                                  EXPECT_TRUE(at[0].starts_with("(system)/")) << at[0];
                                });
  // The stops reached into the hand-off itself: between its record's
  // making, writing and claim, and the item's move.
  for (const char* step : {"send_to_trash", "create_trash_info", "write_trash_info", "claim_trash_info", "move_into_trash"})
    EXPECT_EQ(operations.count(step), 1u) << step << " in " << ::testing::PrintToString(operations);
}

// The system trash refuses the bundles, and the record of the first cannot
// be set back to not emptied (the drive is full): a record that says
// emptied in ".trash" reads as a bundle the user took back out of the
// system trash. Neither bundle is taken back into the storage, neither
// while the record still cannot be written nor afterwards; both are named
// failed, and once the record can be written they are listed in the trash
// again under their own names.
TEST_F(TrashEmptyTest, ARefusedBundleWhoseRecordCannotBeSetBackIsNeverTakenBack) {
  const std::vector<std::string> bundles = {"20240501-090501_one", "20240501-090502_two"};
  memo_bundle(bundles[0], "one", "2024-05-01T09:05:01+09:00");
  memo_bundle(bundles[1], "two", "2024-05-01T09:05:02+09:00");
  const auto before = snapshot(".trash");
  bool refused = false;
  platform::FaultPlan full;
  full.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation == "send_to_trash") {
      refused = true;
      return EIO;
    }
    return refused && operation == "replace_file" ? ENOSPC : 0;
  };
  platform::set_fault_plan(full);
  auto emptied = call("empty_trash");
  auto returned = call("process_returned_bundles");
  platform::clear_fault_plan();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(emptied.ok) << emptied.value.dump();
  EXPECT_EQ(emptied.value.dump(),
            R"({"emptied":0,"failed":[".trash/20240501-090502_two",".trash/20240501-090501_one"],"cleanedImages":0})");
  ASSERT_TRUE(returned.ok) << returned.value.dump();
  EXPECT_EQ(returned.value.dump(), R"({"items":[],"images":0})");

  returned = call("process_returned_bundles");
  ASSERT_TRUE(returned.ok) << returned.value.dump();
  EXPECT_EQ(returned.value.dump(), R"({"items":[],"images":0})");
  EXPECT_FALSE(exists("one.md"));
  EXPECT_FALSE(exists("two.md"));
  EXPECT_EQ(snapshot(".trash"), before);
}

// The note of a bundle on its way out lies in the trash folder the emptying
// holds, the one another copy of the program waits for: also when another
// program puts a new folder in place of ".trash" meanwhile (the emptying
// killed right after the note was written).
TEST_F(TrashEmptyTest, TheHandOffNoteLiesInTheTrashFolderThatIsHeld) {
  const std::string bundle = "20240501-090507_note";
  memo_bundle(bundle, "note", "2024-05-01T09:05:07+09:00");
  platform::FaultPlan swapped;
  swapped.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation == "write_new_file" && !fs::exists(root / "held")) {
      fs::rename(root / ".trash", root / "held");
      fs::create_directory(root / ".trash");
    } else if (operation == "move_no_replace") {
      std::fflush(nullptr);
      _exit(testing::kCrashExitCode);
    }
    return 0;
  };
  const auto run = testing::run_in_child(swapped, [&] {
    (void)trash::empty_bundles(connected_storage(), {".trash/" + bundle}, platform::now_ms());
    return std::string("never renamed");
  });
  ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << run.answer;
  EXPECT_TRUE(fs::is_regular_file(root / "held/.handing-over"));
  EXPECT_FALSE(fs::exists(root / ".trash/.handing-over"));
}

// Another copy of the program takes a bundle out of the trash after this
// emptying listed it: it restores it, or empties it itself. A bundle that
// is not there any more did not fail to leave; the others leave as ever.
TEST_F(TrashEmptyTest, ABundleAnotherCopyTookMeanwhileIsNoFailure) {
  const std::string taken = "20240501-090502_two";
  const std::function<void()> other_copy[] = {
      [&] {  // restores it
        fs::rename(root / ".trash" / taken / "two.md", root / "two.md");
        fs::remove(root / ".trash" / taken / "restore.json");
        fs::remove(root / ".trash" / taken);
      },
      [&] {  // hands it to the system trash
        fs::rename(root / ".trash" / taken, testing::program_system_trash() / "files/Vellox_two_20240501");
      },
  };
  for (const auto& take : other_copy) {
    testing::clear_program_system_trash();
    fs::remove_all(root / ".trash");
    fs::remove(root / "two.md");
    memo_bundle("20240501-090501_one", "one", "2024-05-01T09:05:01+09:00");
    memo_bundle(taken, "two", "2024-05-01T09:05:02+09:00");
    memo_bundle("20240501-090503_three", "three", "2024-05-01T09:05:03+09:00");
    // Right before the emptying's first step, once the list is read.
    bool done = false;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t, std::string_view) {
      if (!std::exchange(done, true)) take();
      return 0;
    };
    platform::set_fault_plan(plan);
    auto reply = call("empty_trash");
    platform::clear_fault_plan();
    ASSERT_TRUE(done);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value.dump(), R"({"emptied":2,"failed":[],"cleanedImages":0})");
    EXPECT_FALSE(exists(".trash/" + taken));
  }
}

// A memo whose name takes nearly all of a name's bytes: its emptied bundle
// still says in the system trash which memo it held and on which day it was
// emptied, within the 255 bytes of a name with ".trashinfo", also when the
// trash numbers it beside an earlier one of the same name.
TEST_F(TrashEmptyTest, ALongMemoNameKeepsItsStartAndTheWholeDateInTheSystemTrash) {
  std::string korean;
  for (int i = 0; i < 83; ++i) korean += "긴";
  struct Case {
    const char* what;
    std::string stem;  // with ".md", 252 bytes
  };
  const Case cases[] = {{"ASCII", std::string(249, 'a')}, {"Korean", korean}};
  const fs::path files = testing::program_system_trash() / "files";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.stem.size() + 3, 252u);
    testing::clear_program_system_trash();
    std::set<std::string> earlier;
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      put(c.stem + ".md", testing::memo_bytes({"# 긴 이름"}));
      auto moved = call("move_to_trash", {{"path", c.stem + ".md"}});
      ASSERT_TRUE(moved.ok) << moved.value.dump();
      const platform::FileTimeMs now = platform::now_ms();
      auto result = empty({moved.value.at("entry").get<std::string>()}, now);
      EXPECT_EQ(result.emptied, 1u);

      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(files))
        if (!earlier.contains(entry.path().filename().string())) names.insert(entry.path().filename().string());
      ASSERT_EQ(names.size(), 1u);
      const std::string name = *names.begin();
      earlier.insert(name);
      const std::string date = "_" + yyyymmdd(now) + (round == 2 ? ".2" : "");
      EXPECT_TRUE(name.starts_with("Vellox_" + c.stem.substr(0, 60))) << name;
      EXPECT_TRUE(name.ends_with(date)) << name;
      EXPECT_TRUE(text::is_valid_utf8(name)) << name;
      EXPECT_LE(name.size() + std::string_view(".trashinfo").size(), 255u) << name;
      EXPECT_TRUE(fs::exists(testing::program_system_trash() / "info" / (name + ".trashinfo")));
      EXPECT_EQ(testing::read_bytes(files / name / (c.stem + ".md")), testing::memo_bytes({"# 긴 이름"}));
    }
  }
}

// A bundle named by the deletion time and a number (another deletion took
// its stamp in the same second), or by a cut name and a number: the name in
// the system trash still says which memo it held, from the record.
TEST_F(TrashEmptyTest, ANumberedBundleStillNamesItsMemoInTheSystemTrash) {
  std::string long_stem;
  for (int i = 0; i < 83; ++i) long_stem += "긴";
  struct Case {
    std::string bundle;
    std::string stem;
    std::string item;  // what the name in the system trash holds of it
    bool cut = false;   // only its start: the rest was cut to the name's room
  };
  const Case cases[] = {
      {"20261216-031816 (2)", long_stem, long_stem.substr(0, 60), true},
      {"20261216-031816_회의록 초 (3)", "회의록 초안과 결정 사항", "회의록 초안과 결정 사항"},
      {"20261216-031816_note (2)", "note", "note"},
      {"20261216-031816_note (2) (2)", "note (2)", "note (2)"},
  };
  const fs::path files = testing::program_system_trash() / "files";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    testing::clear_program_system_trash();
    memo_bundle(c.bundle, c.stem, "2026-12-16T03:18:16+09:00");
    const platform::FileTimeMs now = platform::now_ms();
    auto result = empty({".trash/" + c.bundle}, now);
    EXPECT_EQ(result.emptied, 1u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(files)) names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("Vellox_" + c.item)) << names[0];
    EXPECT_TRUE(names[0].ends_with("_" + yyyymmdd(now))) << names[0];
    if (!c.cut) EXPECT_EQ(names[0], "Vellox_" + c.item + "_" + yyyymmdd(now));
  }
}

// The home trash is a link to a folder of the user's, as a desktop may keep
// it: emptying hands the bundles over into that folder.
TEST_F(TrashEmptyTest, AHomeTrashThatIsALinkTakesTheBundles) {
  const fs::path trash = testing::program_system_trash();
  const fs::path kept = trash.parent_path() / "Trash.kept";
  testing::clear_program_system_trash();
  fs::rename(trash, kept);
  fs::create_directory_symlink(kept, trash);
  memo_bundle("20240501-090507_note", "note", "2024-05-01T09:05:07+09:00");
  auto reply = call("empty_trash");
  fs::remove(trash);
  fs::rename(kept, trash);

  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), R"({"emptied":1,"failed":[],"cleanedImages":0})");
  const std::string name = "Vellox_note_" + yyyymmdd(platform::now_ms());
  EXPECT_FALSE(exists(".trash/20240501-090507_note"));
  EXPECT_TRUE(in_system_trash(name));
  EXPECT_TRUE(fs::exists(system_trash_item(name) / "note.md"));
}

TEST_F(TrashEmptyTest, BundlesThatCannotBeEmptiedAreNamedAsAskedAndLeftAlone) {
  memo_bundle("20240501-090507_fine", "fine", "2024-05-01T09:05:07+09:00");
  put(".trash/20240501-090508_done/done.md", testing::memo_bytes({"# d"}));
  put(".trash/20240501-090508_done/restore.json",
      R"({"type": "memo", "originalPath": "done.md", "emptied": true})");
  put(".trash/Vellox_정리된 이미지_20240501/x.png", "x");
  put(".trash/Vellox_정리된 이미지_20240501/restore.json", R"({"type": "images", "emptied": true})");
  put(".trash/20240501-090509_broken/broken.md", testing::memo_bytes({"# b"}));
  put(".trash/20240501-090509_broken/restore.json", "{");
  const auto before = snapshot(".trash");

  const std::vector<std::string> entries = {".trash/20240501-090508_done", ".trash/Vellox_정리된 이미지_20240501",
                                            ".trash/20240501-090509_broken", ".trash/missing", "memo.md",
                                            ".trash/../x"};
  auto result = empty(entries, platform::now_ms());
  EXPECT_EQ(result.failed, entries);
  EXPECT_EQ(result.emptied, 0u);
  EXPECT_EQ(snapshot(".trash"), before);
}

TEST_F(TrashEmptyTest, EmptyTrashEmptiesEveryListedBundleAndAsksTwiceCountsOnce) {
  memo_bundle("20240501-090507_one", "one", "2024-05-01T09:05:07+09:00");
  memo_bundle("20240502-090507_two", "two", "");
  auto reply = call("empty_trash");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), R"({"emptied":2,"failed":[],"cleanedImages":0})");
  EXPECT_FALSE(exists(".trash/20240501-090507_one"));
  EXPECT_FALSE(exists(".trash/20240502-090507_two"));

  memo_bundle("20240503-090507_twice", "twice", "2024-05-03T09:05:07+09:00");
  auto result = empty({".trash/20240503-090507_twice", ".trash/20240503-090507_twice"}, platform::now_ms());
  EXPECT_EQ(result.emptied, 1u);
  EXPECT_EQ(result.failed, std::vector<std::string>{".trash/20240503-090507_twice"});
}


TEST_F(TrashEmptyTest, ImagesSharedByBundlesStayUntilTheLastOfThemLeaves) {
  put(".assets/shared.png", "s");
  put(".assets/kept.png", "k");
  if (!has_birth_times(root / ".assets/shared.png")) GTEST_SKIP() << "no file creation times here";
  memo_bundle("20240501-090501_one", "one", "2024-05-01T09:05:01+09:00", {"![](.assets/shared.png)"});
  memo_bundle("20240501-090502_two", "two", "2024-05-01T09:05:02+09:00", {"![](.assets/shared.png)"});
  memo_bundle("20240501-090503_three", "three", "2024-05-01T09:05:03+09:00", {"![](.assets/kept.png)"});
  memo_bundle("20240501-090504_four", "four", "2024-05-01T09:05:04+09:00", {"![](.assets/kept.png)"});
  const platform::FileTimeMs later = platform::now_ms() + 3 * kDay;

  // Emptied in one run, the first leaves the image to the second, which
  // takes it along.
  auto result = empty({".trash/20240501-090501_one", ".trash/20240501-090502_two"}, later);
  EXPECT_EQ(result.emptied, 2u);
  EXPECT_FALSE(fs::exists(system_trash_item("Vellox_one_" + yyyymmdd(later)) / "assets"));
  EXPECT_EQ(testing::read_bytes(system_trash_item("Vellox_two_" + yyyymmdd(later)) / "assets/shared.png"), "s");
  EXPECT_FALSE(exists(".assets/shared.png"));

  // Another bundle still links it: it stays in ".assets".
  result = empty({".trash/20240501-090503_three"}, later);
  EXPECT_EQ(result.emptied, 1u);
  EXPECT_EQ(bytes_of(".assets/kept.png"), "k");
}

// A deleted folder named "assets" is the user's, no place for images: its
// bundle carries none, and none of its files goes into ".assets" (one whose
// name ".assets" holds would be deleted there as the same image). Nor does
// a bundle whose record names no item: it may be that folder.
TEST_F(TrashEmptyTest, AFolderNamedAssetsNeverCarriesImages) {
  const struct {
    const char* what;
    const char* original_path;
  } cases[] = {
      {"the record names the folder", "assets"},
      {"the record names no item", ""},
      {"the record's name is no name", "여행/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / ".trash");
    fs::remove_all(root / ".assets");
    testing::clear_program_system_trash();
    put(".assets/i.png", "i");
    put(".assets/same.png", "an image of that name");
    put(".trash/20240501-090507_assets/assets/m.md", testing::memo_bytes({"![](../../.assets/i.png)"}));
    put(".trash/20240501-090507_assets/assets/photo.png", "mine");
    put(".trash/20240501-090507_assets/assets/same.png", "mine too");
    trash::RestoreInfo info;
    info.type = trash::BundleKind::Folder;
    info.original_path = c.original_path;
    info.deleted_at = "2024-05-01T09:05:07+09:00";
    put(".trash/20240501-090507_assets/restore.json", trash::serialize_restore_info(info));
    const auto before = snapshot(".trash");
    const auto assets_before = snapshot(".assets");
    const platform::FileTimeMs later = platform::now_ms() + 3 * kDay;
    {
      RefusingSystemTrash refusing;
      auto result = empty({".trash/20240501-090507_assets"}, later);
      EXPECT_EQ(result.emptied, 0u);
    }
    // Rolled back: the folder's own files stay in the folder.
    EXPECT_EQ(snapshot(".trash"), before);
    EXPECT_EQ(snapshot(".assets"), assets_before);

    auto result = empty({".trash/20240501-090507_assets"}, later);
    EXPECT_EQ(result.emptied, 1u);
    const fs::path gone = system_trash_item("Vellox_assets_" + yyyymmdd(later));
    EXPECT_EQ(testing::read_bytes(gone / "assets/photo.png"), "mine");
    EXPECT_EQ(testing::read_bytes(gone / "assets/same.png"), "mine too");
    EXPECT_FALSE(fs::exists(gone / "assets/i.png"));
  }
}

// A storage at the top of a volume holds that volume's system trash: what
// the user threw away there links nothing of the storage.
TEST_F(TrashEmptyTest, TheVolumeTrashFolderIsNoPartOfTheStorage) {
  put(".assets/old.png", "o");
  if (!has_birth_times(root / ".assets/old.png")) GTEST_SKIP() << "no file creation times here";
  put(".Trash-1000/files/thrown.md", testing::memo_bytes({"![](.assets/old.png)"}));
  put(".Trash/1000/files/thrown.md", testing::memo_bytes({"![](.assets/old.png)"}));
  const platform::FileTimeMs later = platform::now_ms() + 3 * kDay;
  auto result = empty({}, later);
  EXPECT_EQ(result.cleaned_images, 1u);
  EXPECT_FALSE(exists(".assets/old.png"));
  EXPECT_TRUE(exists(".Trash-1000/files/thrown.md"));
}

// A trash folder that is a link to a folder outside the storage: the
// bundles lying there are no bundles of the storage, and none of them goes
// to the system trash, whichever emptying asks.
TEST_F(TrashEmptyTest, ATrashFolderLeadingOutOfTheStorageIsNotEmptied) {
  testing::clear_program_system_trash();
  const fs::path outside = place("outside-trash");
  trash::RestoreInfo info;
  info.original_path = "old.md";
  info.deleted_at = "2020-01-01T00:00:00+09:00";
  testing::write_bytes(outside / "20200101-000000_old/old.md", testing::memo_bytes({"# old"}));
  testing::write_bytes(outside / "20200101-000000_old/restore.json", trash::serialize_restore_info(info));
  const auto before = testing::tree_snapshot(outside);
  fs::create_directory_symlink(outside, root / ".trash");
  for (const char* command : {"empty_trash", "empty_expired_trash"}) {
    SCOPED_TRACE(command);
    auto reply = call(command);
    EXPECT_FALSE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value.value("code", ""), "OUTSIDE_STORAGE") << reply.value.dump();
  }
  EXPECT_EQ(testing::tree_snapshot(outside), before);
  EXPECT_TRUE(testing::tree_snapshot(testing::program_system_trash() / "files").empty());
  EXPECT_TRUE(fs::is_symlink(root / ".trash"));
}

// A trash folder that is there but cannot be opened (not this user's to
// read, though its bundles can be reached) cannot be held against another
// copy of the program: the emptying answers the error instead of going
// ahead unheld, and every bundle stays as it was.
TEST_F(TrashEmptyTest, ATrashFolderThatCannotBeOpenedIsNeverEmptiedUnheld) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  const std::string bundle = "20240501-090507_note";
  memo_bundle(bundle, "note", "2024-05-01T09:05:07+09:00");
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody here";
  // Every folder on the way may be searched; ".trash" is nobody's, and may
  // be searched and written but not read.
  const fs::path home = fs::canonical(dirs.home());
  for (fs::path at = root; at != home.parent_path(); at = at.parent_path())
    fs::permissions(at, fs::perms::others_exec, fs::perm_options::add);
  for (const auto& entry : fs::recursive_directory_iterator(root / ".trash"))
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chown((root / ".trash").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  fs::permissions(root / ".trash", fs::perms::owner_write | fs::perms::owner_exec);
  const auto before = snapshot(".trash");
  const storage::ConnectedStorage storage = connected_storage();
  const std::string answer = testing::run_as_nobody([&] {
    auto result = trash::empty_bundles(storage, {".trash/" + bundle}, platform::now_ms());
    return result ? "went ahead: " + trash::serialize_empty_result(*result).dump()
                  : std::string(error_code_name(result.error().code));
  });
  EXPECT_EQ(answer, "NoPermission");
  EXPECT_EQ(snapshot(".trash"), before);
}

// Another program renames the storage folder away at some step of an
// emptying. No later step may make the storage's folders again at the old
// place (a record written there would be a bundle of nothing, handed to the
// system trash while the memo stays behind), and the answer counts exactly
// the bundles that reached the system trash and names the others.
TEST_F(TrashEmptyTest, AStorageRenamedAwayMidwayIsNotMadeAgainAndOnlyWhatLeftIsCounted) {
  put(".assets/one.png", "1");
  if (!has_birth_times(root / ".assets/one.png")) GTEST_SKIP() << "no file creation times here";
  memo_bundle("20240501-090507_one", "one", "2024-05-01T09:05:07+09:00", {"# one", "![](../.assets/one.png)"});
  memo_bundle("20240501-090508_two", "two", "2024-05-01T09:05:08+09:00", {"# two"});
  const std::vector<std::string> entries = {".trash/20240501-090507_one", ".trash/20240501-090508_two"};
  const auto seeded = testing::tree_snapshot(root);
  testing::RenameAway rename_away(root, root.parent_path() / "store-away");
  // Old enough that the image moves with its bundle.
  const platform::FileTimeMs later = platform::now_ms() + 3 * kDay;
  auto prepare = [&] {
    rename_away.put_back();
    testing::restore_tree(root, seeded);
    testing::clear_program_system_trash();
  };
  auto work = [&] { return trash::empty_bundles(storage::connected_storage_root(app_data()).value(), entries, later); };
  auto check = [&](std::uint64_t k, const AppResult<trash::EmptyResult>& result) {
    ASSERT_TRUE(result.ok()) << app_error_diagnostic(result.error());
    EXPECT_EQ(rename_away.renamed(), k > 0);
    if (rename_away.renamed()) {
      EXPECT_FALSE(fs::exists(root)) << "the storage folder was made again";
    }
    // Where each memo lies now: in a bundle of the system trash, or in the
    // storage under its new name.
    std::map<std::string, int> places;
    std::uint64_t handed_over = 0;
    for (const auto& item : fs::directory_iterator(testing::program_system_trash() / "files")) {
      bool holds_memo = false;
      for (const char* memo : {"one.md", "two.md"})
        if (fs::exists(item.path() / memo)) {
          ++places[memo];
          holds_memo = true;
        }
      EXPECT_TRUE(holds_memo) << item.path().filename() << " went to the system trash without its memo";
      if (holds_memo) ++handed_over;
    }
    for (const auto& [rel, bytes] : testing::tree_snapshot(rename_away.folder_now()))
      for (const char* memo : {"one.md", "two.md"})
        if (fs::path(rel).filename() == memo) ++places[memo];
    EXPECT_EQ(places, (std::map<std::string, int>{{"one.md", 1}, {"two.md", 1}}));
    EXPECT_EQ(result->emptied, handed_over);
    EXPECT_EQ(result->emptied + result->failed.size(), entries.size());
    if (k == 0) {
      EXPECT_EQ(result->emptied, 2u);
    }
  };
  testing::sweep_calls("an emptying with the storage renamed away", rename_away.plan_at(), prepare, work, check);
}

// Another program swaps the storage folder, or its trash folder, for a link
// to a folder outside that holds items under the names an emptying uses (the
// bundles' own and the "Vellox_<name>_<date>" they get), while the trash is
// emptied. The hand-off to the system trash takes only the storage's own
// bundles: nothing of the outside folder reaches the system trash, it stays
// as it was, and every memo of the storage lies either in the storage or in
// the system trash.
const std::string kOutsideSecret = "OUTSIDE-SECRET";

// Exchanges a and b (renameat2 with RENAME_EXCHANGE) while the system trash
// takes an item in: from the moment its record appears in the trash's
// "info" folder until the item has arrived in "files", as another program
// may at any moment. Every hand-off gets its try. stop() leaves a and b as
// they were and tells how many hand-offs were raced.
class SwapWhileHandedOver {
 public:
  SwapWhileHandedOver(const fs::path& system_trash, fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // The record comes to its name made or renamed there.
    info_ = ::inotify_add_watch(fd_, (system_trash / "info").c_str(), IN_CREATE | IN_MOVED_TO);
    EXPECT_GE(info_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, (system_trash / "files").c_str(), IN_CREATE | IN_MOVED_TO), 0);
    // Spinning, not sleeping in poll: the moment is short.
    thread_ = std::thread([this] {
      alignas(inotify_event) char events[4096];
      while (!stopping_.load()) {
        const ssize_t n = ::read(fd_, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(events + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          // The record is made under its final name before the item moves;
          // any other file made there (a temporary one beside it) is no sign.
          const bool record = e->wd == info_ && e->len > 0 && std::string_view(e->name).ends_with(".trashinfo");
          const bool arrived = e->wd != info_;
          if ((record && !swapped_) || (arrived && swapped_)) exchange();
          if (record && swapped_) ++raced_;
        }
      }
    });
  }
  ~SwapWhileHandedOver() { stop(); }
  int stop() {
    if (thread_.joinable()) {
      stopping_ = true;
      thread_.join();
      ::close(fd_);
      if (swapped_) exchange();
      EXPECT_FALSE(swapped_);
    }
    return raced_;
  }

 private:
  void exchange() {
    if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) swapped_ = !swapped_;
  }

  fs::path a_, b_;
  int fd_ = -1;
  int info_ = -1;
  std::atomic<bool> stopping_{false};
  bool swapped_ = false;
  int raced_ = 0;
  std::thread thread_;
};

struct SwapDuringEmptying {
  const char* command;
  bool swap_root;  // the storage folder itself, else its trash folder
};

void PrintTo(const SwapDuringEmptying& c, std::ostream* out) {
  *out << c.command << (c.swap_root ? " with the storage swapped" : " with the trash folder swapped");
}

class TrashEmptySwapped : public TrashEmptyTest, public ::testing::WithParamInterface<SwapDuringEmptying> {
 protected:
  static constexpr int kBundles = 40;
  static std::string stem(int i) { return "b" + std::to_string(i); }
  static std::string keep(int i) { return "KEEP-" + std::to_string(i); }
};

TEST_P(TrashEmptySwapped, NothingFromOutsideReachesTheSystemTrash) {
  const SwapDuringEmptying& c = GetParam();
  testing::clear_program_system_trash();
  const platform::FileTimeMs now = platform::now_ms();
  // The outside folder, laid out as what is swapped: a storage or a trash.
  const fs::path outside = place("outside");
  const fs::path outside_trash = c.swap_root ? outside / ".trash" : outside;
  for (int i = 0; i < kBundles; ++i) {
    for (const std::string& name : {"20240501-090507_" + stem(i), "Vellox_" + stem(i) + "_" + yyyymmdd(now)}) {
      testing::write_bytes(outside_trash / name / (stem(i) + ".md"), testing::memo_bytes({"# " + kOutsideSecret}));
      testing::write_bytes(outside_trash / name / "restore.json", R"({"type":"memo","originalPath":")" + stem(i) +
                                                                      R"(.md","deletedAt":"2020-05-01"})");
    }
    memo_bundle("20240501-090507_" + stem(i), stem(i), deleted_days_ago(40), {"# 메모", keep(i)});
  }
  const fs::path swapped = c.swap_root ? root : root / ".trash";
  const fs::path link = swapped.parent_path() / (swapped.filename().native() + "-swap");
  fs::create_directory_symlink(outside, link);
  const auto outside_before = testing::tree_snapshot(outside);

  testing::CommandReply reply;
  if (c.swap_root) {
    // The sharpest moment: right before each hand-off, the storage's path
    // leads to the outside folder (the folder opened is where it was).
    bool is_swapped = false;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t, std::string_view operation) {
      if (operation == "send_to_trash" && !is_swapped)
        is_swapped = ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
      return 0;
    };
    platform::set_fault_plan(plan);
    reply = call(c.command);
    platform::clear_fault_plan();
    if (is_swapped) ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    ASSERT_TRUE(is_swapped) << c.command << " handed nothing over";
  } else {
    // The trash folder's path is checked before the hand-off: the swap comes
    // while the system trash takes the item in.
    SwapWhileHandedOver swap(testing::program_system_trash(), swapped, link);
    reply = call(c.command);
    ASSERT_GT(swap.stop(), 0) << c.command << " handed nothing over";
  }
  ASSERT_FALSE(fs::is_symlink(swapped));

  EXPECT_EQ(reply.value.dump().find(kOutsideSecret), std::string::npos) << reply.value.dump();
  std::vector<std::string> changed_outside;
  const auto outside_after = testing::tree_snapshot(outside);
  for (const auto& [rel, bytes] : outside_before)
    if (!outside_after.contains(rel) || outside_after.at(rel) != bytes) changed_outside.push_back(rel);
  for (const auto& [rel, bytes] : outside_after)
    if (!outside_before.contains(rel)) changed_outside.push_back(rel);
  EXPECT_EQ(changed_outside, std::vector<std::string>{}) << c.command << " changed the folder outside";
  std::string in_system_trash;
  std::vector<std::string> from_outside;
  for (const auto& [rel, bytes] : testing::tree_snapshot(testing::program_system_trash())) {
    if (bytes.find(kOutsideSecret) != std::string::npos) from_outside.push_back(rel);
    in_system_trash += bytes + "\n";
  }
  EXPECT_EQ(from_outside, std::vector<std::string>{}) << "outside files went to the system trash";
  std::string in_storage;
  for (const auto& [rel, bytes] : snapshot()) in_storage += bytes + "\n";
  for (int i = 0; i < kBundles; ++i)
    EXPECT_NE((in_storage + in_system_trash).find(keep(i) + "\r\n"), std::string::npos) << "lost " << stem(i);
}

INSTANTIATE_TEST_SUITE_P(Emptying, TrashEmptySwapped,
                         ::testing::Values(SwapDuringEmptying{"empty_trash", true},
                                           SwapDuringEmptying{"empty_trash", false},
                                           SwapDuringEmptying{"empty_expired_trash", true},
                                           SwapDuringEmptying{"empty_expired_trash", false}),
                         [](const auto& info) {
                           return std::string(info.param.command) + (info.param.swap_root ? "_Root" : "_TrashFolder");
                         });

}  // namespace
}  // namespace vellox
