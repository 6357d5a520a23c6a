// The machine dies in the middle of a memo command, or the disk fills up:
// whatever happens, no memo is lost or mixed, and nothing is left behind that
// the next opening does not settle.
//
// For each command of the table, a run without faults counts the mutating
// file calls it makes. Then for every k up to that count, the command runs
// again on a fresh copy of the same storage in a child process that either
// dies right before its k-th mutating call or sees that call fail with
// ENOSPC. Afterwards:
// - after a crash, the storage is opened again, the interrupted saves that
//   the opening reports are resolved, and then every memo the command touched
//   is in exactly one of its places with exactly its old or its new bytes,
//   and everything else is as before the command or as after it, with no
//   leftover file; what the opening offers to recover is never a memo's old
//   text;
// - after ENOSPC, the command either answers DISK_FULL and every touched memo
//   holds its old bytes, with nothing left behind and nothing else changed,
//   or (when the failed call was only a clean-up) it succeeded.
// Some cases play a file system that lacks an operation (exchanging two
// names, hard links), so that the ways around it are crashed too.

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/invoke.h"
#include "index/search_index.h"
#include "json/write.h"
#include "platform/fs.h"
#include "support/fault_sweep.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "trash/bundle.h"
#include "trash/empty.h"
#include "trash/hand_off.h"
#include "trash/restore.h"
#include "trash/returned.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;
using testing::memo_bytes;
using testing::StorageFixture;
using Snapshot = std::map<std::string, std::string>;

// --- the storage every case starts from --------------------------------------

const std::string kShopping = "notes/장보기.md";
const std::string kPlan = "notes/trip/여행 계획.md";
const std::string kTripMemo = "notes/trip/메모.md";
const std::string kDayOne = "notes/trip/day1/첫날.md";

void seed_base(const StorageFixture& s) {
  s.put("일기.md", memo_bytes({"# 일기", "오늘은 비가 왔다."}, "2023-11-02 21:10"));
  s.put(kShopping, memo_bytes({"# 장보기", "- 우유", "- 사과 3개"}));
  s.put(kPlan, memo_bytes({"# 여행 계획", "![지도](../../.assets/map.png)", "- 기차표 예매"}, "2024-01-15"));
  s.put(kTripMemo, memo_bytes({"# 메모", "숙소 체크인 15:00"}));
  s.put(kDayOne, memo_bytes({"# 첫날", "![사진](../../../.assets/day1.png)", "바다를 봤다."}));
  s.put(".assets/map.png", "\x89PNG\r\n\x1a\nmap");
  s.put(".assets/day1.png", "\x89PNG\r\n\x1a\nday1");
  fs::create_directories(s.root / "archive");
  // The same storage id in every copy, so that copies compare equal.
  s.put(".vellox-storage", "{\n  \"storageId\": \"0123456789abcdef0123456789abcdef\",\n  \"formatVersion\": 1\n}");
}

// --- the cases -------------------------------------------------------------------

struct Case {
  std::string name;
  std::string command;
  std::function<void(const StorageFixture&)> extra_seed;  // beyond seed_base
  Json args;
  // The memos the command may change; each may end at any of its places
  // (the first is where it is before the command).
  std::vector<std::vector<std::string>> subjects;
  // The created stamp of a new memo comes from the clock: compared without it.
  bool stamp_from_clock = false;
  // Recovering a pending save: as long as the memo does not hold the pending
  // bytes, the next opening must still offer them.
  bool pending_must_survive = false;
  // Further bytes a memo may hold after a crash: a pending save that the
  // command was about to discard may still be recovered at the next opening.
  std::vector<std::string> also_acceptable = {};
  // What the file system lacks, played through the fault plan's hook.
  std::function<int(std::uint64_t, std::string_view)> file_system = nullptr;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string pending_text() { return memo_bytes({"# 장보기", "- 우유", "- 사과 3개", "- 두부 (저장 중 끊김)"}); }

void seed_pending_save(const StorageFixture& s) {
  s.put(kShopping + ".tmp", pending_text());
  // Newer than the memo, as a save that never reached its rename.
  const auto memo_time = fs::last_write_time(s.root / kShopping);
  fs::last_write_time(s.root / (kShopping + ".tmp"), memo_time + std::chrono::seconds(60));
}

// A memo whose modification time lies ahead of the clock (copied from a
// machine whose clock ran ahead): times cannot tell its old text from new.
void seed_memo_dated_ahead(const StorageFixture& s) {
  fs::last_write_time(s.root / kShopping, fs::file_time_type::clock::now() + std::chrono::hours(24 * 30));
}

// File systems that cannot exchange two names (network and FUSE mounts),
// or have no hard links either (FAT).
int without_exchange(std::uint64_t, std::string_view operation) {
  return operation == "exchange_paths" ? EINVAL : 0;
}
int without_hard_links(std::uint64_t, std::string_view operation) {
  return operation == "link_file" ? EPERM : 0;
}

std::vector<Case> cases() {
  const Json shopping_lines = Json::array({"# 장보기", "- 우유", "- 사과 3개", "- 계란 한 판"});
  return {
      {"SaveMemoContent", "save_memo_content", nullptr, Json{{"path", kShopping}, {"lines", shopping_lines}},
       {{kShopping}}},
      {"CreateMemo", "create_memo", nullptr,
       Json{{"folder", "notes"}, {"lines", Json::array({"# 새 메모", "할 일 정리"})}}, {{"notes/새 메모.md"}}, true},
      {"RenameMemo", "rename_memo", nullptr, Json{{"path", kShopping}, {"newName", "주말 장보기"}},
       {{kShopping, "notes/주말 장보기.md"}}},
      {"MoveMemoByRename", "move_memo", nullptr, Json{{"path", kShopping}, {"folder", "archive"}},
       {{kShopping, "archive/장보기.md"}}},
      {"MoveMemoRewritingLinks", "move_memo", nullptr, Json{{"path", kPlan}, {"folder", "archive"}},
       {{kPlan, "archive/여행 계획.md"}}},
      {"MoveFolderRewritingLinks", "move_folder", nullptr, Json{{"path", "notes/trip"}, {"target", ""}},
       {{kPlan, "trip/여행 계획.md"}, {kTripMemo, "trip/메모.md"}, {kDayOne, "trip/day1/첫날.md"}}},
      {"ResolveInterruptedSaveRecover", "resolve_interrupted_save", seed_pending_save,
       Json{{"path", kShopping}, {"recover", true}}, {{kShopping}}, false, true},
      {"ResolveInterruptedSaveDiscard", "resolve_interrupted_save", seed_pending_save,
       Json{{"path", kShopping}, {"recover", false}}, {{kShopping}}, false, false, {pending_text()}},
      {.name = "SaveMemoContentOverAMemoDatedAhead",
       .command = "save_memo_content",
       .extra_seed = seed_memo_dated_ahead,
       .args = Json{{"path", kShopping}, {"lines", shopping_lines}},
       .subjects = {{kShopping}}},
      {.name = "SaveMemoContentWithoutExchange",
       .command = "save_memo_content",
       .extra_seed = seed_memo_dated_ahead,
       .args = Json{{"path", kShopping}, {"lines", shopping_lines}},
       .subjects = {{kShopping}},
       .file_system = without_exchange},
      {.name = "SaveMemoContentWithoutHardLinks",
       .command = "save_memo_content",
       .extra_seed = seed_memo_dated_ahead,
       .args = Json{{"path", kShopping}, {"lines", shopping_lines}},
       .subjects = {{kShopping}},
       .file_system = without_hard_links},
      {.name = "ResolveInterruptedSaveRecoverWithoutExchange",
       .command = "resolve_interrupted_save",
       .extra_seed = seed_pending_save,
       .args = Json{{"path", kShopping}, {"recover", true}},
       .subjects = {{kShopping}},
       .pending_must_survive = true,
       .file_system = without_exchange},
  };
}

// --- running a command in a child --------------------------------------------------

// What a command answered in a child, sent back as JSON.
std::string reply_text(const CommandReply& reply) { return json::dump(Json{{"ok", reply.ok}, {"value", reply.value}}); }

std::optional<CommandReply> reply_of(const testing::ChildRun& run) {
  if (!run.answered) return std::nullopt;
  Json j = Json::parse(run.answer, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return CommandReply{j.value("ok", false), j["value"]};
}

// --- judging a storage ---------------------------------------------------------------

std::string without_stamp(const std::string& bytes) {
  const auto at = bytes.rfind("<!-- vellox created: ");
  return at == std::string::npos ? bytes : bytes.substr(0, at);
}

std::string differences(const Snapshot& got, const Snapshot& want) {
  std::string out;
  int shown = 0;
  for (const auto& [k, v] : got)
    if (!want.count(k) && shown++ < 6) out += " +" + k;
    else if (want.count(k) && want.at(k) != v && shown++ < 6) out += " ~" + k;
  for (const auto& [k, v] : want)
    if (!got.count(k) && shown++ < 6) out += " -" + k;
  return out;
}

struct Expectation {
  const Case& c;
  Snapshot before;  // the storage before the command
  Snapshot after;   // the storage after a run without faults
};

Snapshot without_subjects(Snapshot s, const Case& c) {
  for (const auto& places : c.subjects)
    for (const auto& p : places) s.erase(p);
  return s;
}

std::optional<std::string> bytes_at_any(const Snapshot& s, const std::vector<std::string>& places) {
  for (const auto& p : places)
    if (auto it = s.find(p); it != s.end()) return it->second;
  return std::nullopt;
}

// Empty when the storage is acceptable; otherwise what is wrong.
// old_only: every memo must hold its old bytes and everything else must be
// as before (a command that failed).
std::string judge(const Expectation& e, const Snapshot& now, bool old_only) {
  const Snapshot rest = without_subjects(now, e.c);
  const Snapshot rest_before = without_subjects(e.before, e.c);
  const Snapshot rest_after = without_subjects(e.after, e.c);
  if (rest != rest_before && (old_only || rest != rest_after))
    return "the rest of the storage changed:" + differences(rest, rest_before) +
           (old_only ? "" : " / against the result:" + differences(rest, rest_after));
  for (const auto& places : e.c.subjects) {
    std::vector<std::string> present;
    for (const auto& p : places)
      if (now.count(p)) present.push_back(p);
    const auto old_bytes = bytes_at_any(e.before, places);
    const auto new_bytes = bytes_at_any(e.after, places);
    if (present.empty()) {
      if (!old_bytes) continue;  // a memo being created may not exist yet
      return "memo " + places.front() + " is gone";
    }
    if (present.size() > 1) return "memo " + places.front() + " exists twice: " + present[0] + ", " + present[1];
    const std::string& got = now.at(present[0]);
    auto same = [&](const std::optional<std::string>& want) {
      if (!want) return false;
      return e.c.stamp_from_clock ? without_stamp(got) == without_stamp(*want) : got == *want;
    };
    if (same(old_bytes)) continue;
    if (!old_only && same(new_bytes)) continue;
    if (!old_only && std::find(e.c.also_acceptable.begin(), e.c.also_acceptable.end(), got) != e.c.also_acceptable.end())
      continue;
    return "memo " + present[0] + " holds bytes that are neither its old nor its new ones";
  }
  return "";
}

// The base storage and a case's own seed, opened as the app does.
std::unique_ptr<StorageFixture> fresh_storage(const std::function<void(const StorageFixture&)>& extra_seed) {
  auto s = std::make_unique<StorageFixture>(/*connect=*/false);
  seed_base(*s);
  if (extra_seed) extra_seed(*s);
  CommandReply opened = s->connect(false);
  EXPECT_TRUE(opened.ok) << json::dump(opened.value);
  return s;
}

// Opens the storage again as the app does at start and settles what the
// opening reports; recover chooses what the user answers. When the storage
// before the command is given, what is offered is never a memo's text from
// before it: offered as newer, the old text would be put back over the new
// one.
void reopen_and_settle(StorageFixture& s, const Snapshot* before, bool recover, const std::string& where) {
  CommandReply opened = s.connect(false);
  ASSERT_TRUE(opened.ok) << where << ": " << json::dump(opened.value);
  const Snapshot leftovers = s.snapshot();
  CommandReply found = s.call("find_interrupted_saves");
  ASSERT_TRUE(found.ok) << where << ": " << json::dump(found.value);
  for (const auto& entry : found.value) {
    const std::string memo = entry.value("path", "");
    const auto offered = leftovers.find(memo + ".tmp");
    if (!before || offered == leftovers.end()) continue;
    const auto old_text = before->find(memo);
    if (old_text != before->end()) {
      EXPECT_NE(offered->second, old_text->second) << where << ": the old text of " << memo << " is offered";
    }
  }
  for (const auto& entry : found.value) {
    CommandReply resolved = s.call("resolve_interrupted_save", Json{{"path", entry.at("path")}, {"recover", recover}});
    ASSERT_TRUE(resolved.ok) << where << ": " << json::dump(resolved.value);
  }
  CommandReply again = s.call("find_interrupted_saves");
  ASSERT_TRUE(again.ok) << where;
  EXPECT_EQ(again.value, Json::array()) << where << ": still reported after resolving";
}

// --- the test ----------------------------------------------------------------------------

class CrashInjection : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { platform::clear_fault_plan(); }

  // A fresh storage in the state before the command.
  std::unique_ptr<StorageFixture> fresh() { return fresh_storage(GetParam().extra_seed); }

};

TEST_P(CrashInjection, NoMemoIsLostOrMixedAtAnyStep) {
  const Case& c = GetParam();
  {
    StorageFixture probe(false);
    for (const char* needed : {"open_storage", "find_interrupted_saves", "resolve_interrupted_save"})
      if (!probe.has_command(needed)) GTEST_SKIP() << needed << " is not registered yet";
    if (!probe.has_command(c.command)) GTEST_SKIP() << c.command << " is not registered yet";
  }

  // The run without faults: the result to compare with, and the number of
  // mutating calls that the faults are placed on. Every run starts from a
  // fresh storage in a child process.
  Expectation e{c, fresh()->snapshot(), {}};
  std::unique_ptr<StorageFixture> s;
  // The old fixture goes first: its end puts back the user folders it replaced.
  const auto prepare = [&] {
    s.reset();
    s = fresh();
  };
  const auto work = [&] { return reply_text(s->call(c.command, c.args)); };
  const auto check_clean = [&](const testing::ChildRun& run) {
    const auto reply = reply_of(run);
    ASSERT_TRUE(reply.has_value()) << "no answer";
    ASSERT_TRUE(reply->ok) << json::dump(reply->value);
    e.after = s->snapshot();
    ASSERT_NE(e.after, e.before) << "the command changed nothing";
    ASSERT_GE(run.calls, 1u);
    ASSERT_EQ(judge(e, e.after, false), "");
    std::printf("[ crash    ] %s: %llu mutating calls\n", c.command.c_str(),
                static_cast<unsigned long long>(run.calls));
  };

  testing::sweep_calls_in_child(
      c.command + " dying", testing::crashing(c.file_system), prepare, work,
      [&](std::uint64_t k, const testing::ChildRun& run) {
        if (k == 0) return check_clean(run);
        const std::string where = c.command + " dying before mutating call " + std::to_string(k);
        ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << where << ": the child did not die there";
        if (c.pending_must_survive) {
          const auto memo = s->snapshot();
          const bool has_pending =
              bytes_at_any(memo, c.subjects.front()) == bytes_at_any(e.after, c.subjects.front());
          if (!has_pending) {
            CommandReply opened = s->connect(false);
            ASSERT_TRUE(opened.ok) << where;
            CommandReply found = s->call("find_interrupted_saves");
            ASSERT_TRUE(found.ok) << where;
            bool offered = false;
            for (const auto& entry : found.value) offered |= entry.value("path", "") == c.subjects.front().front();
            EXPECT_TRUE(offered) << where << ": the pending save is neither in the memo nor offered again";
          }
        }
        // What the user answers alternates, so both ways of settling are taken.
        reopen_and_settle(*s, &e.before, k % 2 == 1, where);
        EXPECT_EQ(judge(e, s->snapshot(), false), "") << where;
      });
  if (HasFatalFailure()) return;

  testing::sweep_calls_in_child(
      c.command + " with ENOSPC", testing::failing(ENOSPC, c.file_system), prepare, work,
      [&](std::uint64_t k, const testing::ChildRun& run) {
        if (k == 0) return check_clean(run);
        const std::string where = c.command + " with ENOSPC at mutating call " + std::to_string(k);
        ASSERT_EQ(run.exit_code, 0) << where;
        const auto reply = reply_of(run);
        ASSERT_TRUE(reply.has_value()) << where << ": no answer";
        if (!reply->ok) {
          EXPECT_EQ(reply->value.value("code", ""), "DISK_FULL") << where << ": " << json::dump(reply->value);
          EXPECT_EQ(judge(e, s->snapshot(), true), "") << where;
        } else {
          // Only a clean-up step failed and the command did its work; what the
          // clean-up left must go at the next opening.
          reopen_and_settle(*s, &e.before, true, where);
          EXPECT_EQ(judge(e, s->snapshot(), false), "") << where;
        }
      });
}

INSTANTIATE_TEST_SUITE_P(MemoCommands, CrashInjection, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });


// --- the trash -------------------------------------------------------------------------
//
// Deleting, restoring, taking back returned bundles and emptying move whole
// memos and folders between the storage, the bundles of its trash and the
// system trash. After a stop before any mutating call, and the next opening
// (interrupted saves settled, returned bundles taken back), every memo is in
// exactly one place with its old bytes or the bytes a clean run gives it,
// no image is lost, and a memo the command leaves in a trash (emptying moves
// it from the storage's to the system's) never comes back into the storage.

// Every run hands bundles to the one system trash of this program.
[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

std::string record_bytes(const std::string& type, const std::string& original, bool emptied) {
  trash::RestoreInfo info;
  info.type = type == "memo" ? trash::BundleKind::Memo : trash::BundleKind::Folder;
  info.original_path = original;
  info.deleted_at = "2024-05-01T09:05:07+09:00";
  info.emptied = emptied;
  return trash::serialize_restore_info(info);
}

void seed_trash(const StorageFixture& s) {
  s.put(".trash/20240501-090507_버린 메모/버린 메모.md", memo_bytes({"# 버린 메모", "![](../.assets/own.png)"}));
  s.put(".trash/20240501-090507_버린 메모/restore.json", record_bytes("memo", "notes/버린 메모.md", false));
  s.put(".trash/20240501-090508_old/old/a.md", memo_bytes({"# 옛 폴더", "![](../../.assets/map.png)"}));
  s.put(".trash/20240501-090508_old/old/sub/b.md", memo_bytes({"# 옛 하위"}));
  s.put(".trash/20240501-090508_old/restore.json", record_bytes("folder", "gone/old", false));
  s.put(".assets/own.png", "\x89PNG\r\n\x1a\nown");
}

void seed_returned(const StorageFixture& s) {
  s.put(".trash/Vellox_back_20240603/back.md", memo_bytes({"# 돌아온 메모", "![](../.assets/back.png)"}));
  s.put(".trash/Vellox_back_20240603/assets/back.png", "\x89PNG\r\n\x1a\nback");
  s.put(".trash/Vellox_back_20240603/restore.json", record_bytes("memo", "gone/back.md", true));
  s.put(".trash/Vellox_정리된 이미지_20240603/x.png", "\x89PNG\r\n\x1a\nx");
  s.put(".trash/Vellox_정리된 이미지_20240603/map.png", "\x89PNG\r\n\x1a\nmap");
  s.put(".trash/Vellox_정리된 이미지_20240603/restore.json", R"({"type":"images","emptied":true})");
}

// What an emptying killed in the middle of a batch leaves: its note, two
// bundles renamed and marked emptied (one carrying an image it took out of
// ".assets", one carrying a copy of an image ".assets" still holds) and one
// not renamed yet. The next run that holds the trash settles it: that
// settling is the work swept here, and every memo stays in the trash.
void seed_stopped_batch(const StorageFixture& s) {
  s.put(".trash/Vellox_버린 메모_20240603/버린 메모.md", memo_bytes({"# 버린 메모", "![](../.assets/own.png)"}));
  s.put(".trash/Vellox_버린 메모_20240603/restore.json", record_bytes("memo", "notes/버린 메모.md", true));
  s.put(".trash/Vellox_버린 메모_20240603/assets/own.png", "\x89PNG\r\n\x1a\nown");
  s.put(".trash/Vellox_old_20240603/old/a.md", memo_bytes({"# 옛 폴더", "![](../../.assets/map.png)"}));
  s.put(".trash/Vellox_old_20240603/restore.json", record_bytes("folder", "gone/old", true));
  s.put(".trash/Vellox_old_20240603/assets/map.png", "\x89PNG\r\n\x1a\nmap");
  s.put(".assets/map.png", "\x89PNG\r\n\x1a\nmap");
  s.put(".trash/20240501-090509_next/next.md", memo_bytes({"# 다음 메모"}));
  s.put(".trash/20240501-090509_next/restore.json", record_bytes("memo", "next.md", false));
  std::vector<trash::HandOff> batch = {{"20240501-090507_버린 메모", "Vellox_버린 메모_20240603"},
                                       {"20240501-090508_old", "Vellox_old_20240603"},
                                       {"20240501-090509_next", "Vellox_next_20240603"}};
  s.put(".trash/.handing-over", trash::serialize_hand_off_note(batch));
}

struct TrashCase {
  std::string name;
  std::string command;
  std::function<void(const StorageFixture&)> extra_seed;
  Json args;
  // The body of an asynchronous command, run in place: a forked child has
  // none of the runtime's threads.
  std::function<CommandReply(StorageFixture&)> body = nullptr;
};

CommandReply returned_bundles_body(StorageFixture& s) {
  index::SearchIndex search_index;
  const auto storage = s.connected_storage();
  return {true, trash::serialize_returned_bundles(
                    trash::restore_returned_bundles(storage.folder, storage.root, search_index))};
}

CommandReply empty_trash_body(StorageFixture& s) {
  auto result = trash::empty_all_bundles(storage::connected_storage_root(s.app_data()).value());
  return result ? CommandReply{true, trash::serialize_empty_result(*result)}
                : CommandReply{false, app_error_to_json(result.error())};
}

// The restore holds the trash, on the blocking pool.
std::function<CommandReply(StorageFixture&)> restore_body(std::string entry) {
  return [entry = std::move(entry)](StorageFixture& s) {
    index::SearchIndex search_index;
    auto result = trash::restore_from_trash(storage::connected_storage_root(s.app_data()).value(), entry, search_index,
                                            platform::now_ms());
    return result ? CommandReply{true, trash::trash_restore_result_to_json(*result)}
                  : CommandReply{false, app_error_to_json(result.error())};
  };
}

void PrintTo(const TrashCase& c, std::ostream* os) { *os << c.name; }

std::vector<TrashCase> trash_cases() {
  return {
      {"MoveMemoToTrash", "move_to_trash", nullptr, Json{{"path", kShopping}}},
      {"MoveFolderToTrash", "move_to_trash", nullptr, Json{{"path", "notes/trip"}}},
      {"RestoreMemo", "restore_from_trash", seed_trash, Json::object(), restore_body(".trash/20240501-090507_버린 메모")},
      {"RestoreFolderToTheTop", "restore_from_trash", seed_trash, Json::object(),
       restore_body(".trash/20240501-090508_old")},
      {"ProcessReturnedBundles", "process_returned_bundles", seed_returned, Json::object(), returned_bundles_body},
      {"SettleAStoppedBatch", "process_returned_bundles", seed_stopped_batch, Json::object(), returned_bundles_body},
      {"EmptyTrash", "empty_trash", seed_trash, Json::object(), empty_trash_body},
  };
}

// Every memo and image of the storage and of the system trash, by where it lies.
Snapshot everything(const StorageFixture& s) {
  Snapshot all = s.snapshot();
  for (auto& [rel, bytes] : testing::tree_snapshot(testing::program_system_trash() / "files")) all["(system)/" + rel] = bytes;
  return all;
}

bool is_memo_entry(const std::string& rel) {
  return rel.size() > 3 && (rel.ends_with(".md") || rel.ends_with(".MD"));
}

// The memos by their first line (unique in every seed), with where each lies.
std::map<std::string, std::vector<std::string>> memos_by_title(const Snapshot& all) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [rel, bytes] : all)
    if (is_memo_entry(rel)) out[bytes.substr(0, bytes.find("\r\n"))].push_back(rel);
  return out;
}

bool in_a_trash(const std::string& rel) { return rel.starts_with(".trash/") || rel.starts_with("(system)/"); }

// Empty when every memo is in one place with acceptable bytes and no image
// is gone, and a memo the command left in a trash (the storage's or the
// system's) lies in one; otherwise what is wrong.
std::string judge_trash(const Snapshot& before, const Snapshot& after, const Snapshot& now) {
  const auto old_places = memos_by_title(before);
  const auto new_places = memos_by_title(after);
  const auto now_places = memos_by_title(now);
  for (const auto& [title, places] : old_places) {
    auto it = now_places.find(title);
    if (it == now_places.end()) return "memo " + title + " is gone";
    if (it->second.size() != 1) return "memo " + title + " lies in " + std::to_string(it->second.size()) + " places";
    const bool stays_thrown = in_a_trash(places.front()) && new_places.count(title) &&
                              in_a_trash(new_places.at(title).front());
    if (stays_thrown && !in_a_trash(it->second.front()))
      return "memo " + title + " came back out of the trash to " + it->second.front();
    const std::string& got = now.at(it->second.front());
    const bool old_bytes = got == before.at(places.front());
    const bool new_bytes = new_places.count(title) && got == after.at(new_places.at(title).front());
    if (!old_bytes && !new_bytes) return "memo " + title + " at " + it->second.front() + " holds other bytes";
  }
  if (now_places.size() != old_places.size()) return "a memo appeared";
  for (const auto& [rel, bytes] : before) {
    if (!bytes.starts_with("\x89PNG")) continue;
    const bool somewhere = std::any_of(now.begin(), now.end(), [&](const auto& e) { return e.second == bytes; });
    if (!somewhere) return "image " + rel + " is gone";
  }
  return "";
}

class TrashCrashInjection : public ::testing::TestWithParam<TrashCase> {
 protected:
  void TearDown() override { platform::clear_fault_plan(); }

  std::unique_ptr<StorageFixture> fresh() {
    testing::clear_program_system_trash();
    return fresh_storage(GetParam().extra_seed);
  }

  // The next start: the storage opens, interrupted saves are settled and
  // returned bundles taken back.
  void reopen(StorageFixture& s, const std::string& where) {
    reopen_and_settle(s, nullptr, true, where);
    ASSERT_TRUE(s.call("process_returned_bundles").ok) << where;
  }
};

TEST_P(TrashCrashInjection, EveryMemoStaysInExactlyOnePlace) {
  const TrashCase& c = GetParam();

  const Snapshot before = everything(*fresh());
  Snapshot after;
  std::unique_ptr<StorageFixture> s;
  // The old fixture goes first: its end puts back the user folders it replaced.
  const auto prepare = [&] {
    s.reset();
    s = fresh();
  };
  const auto work = [&] { return reply_text(c.body ? c.body(*s) : s->call(c.command, c.args)); };
  for (const bool crash : {true, false}) {
    const std::string what = c.name + (crash ? " dying" : " with ENOSPC");
    testing::sweep_calls_in_child(
        what, crash ? testing::crashing() : testing::failing(ENOSPC), prepare, work,
        [&](std::uint64_t k, const testing::ChildRun& run) {
          if (k == 0) {
            const auto reply = reply_of(run);
            ASSERT_TRUE(reply.has_value()) << "no answer";
            ASSERT_TRUE(reply->ok) << json::dump(reply->value);
            after = everything(*s);
            ASSERT_NE(after, before) << "the command changed nothing";
            ASSERT_EQ(judge_trash(before, after, after), "");
            std::printf("[ crash    ] %s: %llu mutating calls\n", c.name.c_str(),
                        static_cast<unsigned long long>(run.calls));
            return;
          }
          const std::string where = c.name + (crash ? " dying before" : " with ENOSPC at") + " mutating call " +
                                    std::to_string(k);
          if (crash)
            ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << where << ": the child did not die there";
          else
            ASSERT_TRUE(run.answered) << where << ": no answer";
          EXPECT_EQ(judge_trash(before, after, everything(*s)), "") << where << " (before the next opening)";
          EXPECT_EQ(testing::program_system_trash_faults(), "") << where;
          reopen(*s, where);
          EXPECT_EQ(judge_trash(before, after, everything(*s)), "") << where;
        });
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(TrashCommands, TrashCrashInjection, ::testing::ValuesIn(trash_cases()),
                         [](const ::testing::TestParamInfo<TrashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vellox
