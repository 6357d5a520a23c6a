// The storage's long work (restoring a backup and the recovery of an
// interrupted restore, emptying the trash, taking back, the image
// clean-up, moving the storage and the clean-up of its old folder) while
// another process works on the same storage: another copy of the program
// (vellox-invoke, held in the middle of its work by the test build's fault
// plan, "hold:<operation>:<file>", until the test lets it go), or any
// program that holds the lock on the storage folder. Nothing waits for it
// without limit: the start's expired emptying with nothing expired answers
// at once, an emptying, an image clean-up and a restore answer their clear
// error within the short wait and change nothing, and of two restores
// started together the second is refused while the first ends with the
// whole archive in place. A move and the old folder's clean-up wait for an
// emptying or are refused: no memo the emptying handed to the system trash
// is in the moved storage as well. Work that waited while another copy
// moved the storage, or while the old folder was moved away, looks again
// once it holds and is refused naming that, having touched nothing. A
// restore from the trash beside another copy's emptying leaves each bundle
// in one place: restored, or whole in the system trash.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/relocate.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "storage/long_work.h"
#include "storage/state_file.h"
#include "storage/restore_recovery.h"
#include "support/invoke_apart.h"
#include "support/process.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "trash/bundle.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kNoAnswerAfter;
using testing::wait_for;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kTrashBusy = "다른 프로그램이 이 저장소의 휴지통에서 작업하고 있습니다";
const std::string kStorageBusy = "다른 프로그램이 이 저장소에서 작업하고 있습니다";
const std::string kOldFolderBusy = "다른 프로그램이 기존 폴더에서 작업하고 있습니다";
const std::string kMovedWhileWaiting = "작업을 기다리는 사이 저장소가 옮겨졌습니다";
const std::string kOldFolderMovedWhileWaiting = "작업을 기다리는 사이 기존 폴더가 옮겨졌습니다";

// One command of the headless runner in a process of its own, as a script
// or another copy of the program runs it.
testing::ProcessResult invoke(const std::string& command, const Json& args = Json::object(),
                              const std::vector<std::string>& env = {}) {
  return testing::invoke_apart(VELLOX_INVOKE_PATH, command, args, env, kNoAnswerAfter);
}

// What a command answered: {"ok": <value>} or {"err": <error>}, or the way
// the process ended when it answered nothing.
std::string answer_of(const testing::ProcessResult& r) { return testing::answer_of(r, kNoAnswerAfter).dump(); }
// The code and message of a refusal, as answer_of says it.
std::string refused(const std::string& message) {
  return Json{{"err", {{"code", "FILE_IN_USE"}, {"message", message}}}}.dump();
}
// A member of a command's answer, empty when it has none.
std::string member(const Json& value, const char* key) {
  return value.is_object() && value.contains(key) && value.at(key).is_string() ? value.at(key).get<std::string>() : "";
}
// A refusal's answer without its detail (the folder and the wait).
std::string without_detail(const testing::ProcessResult& r) {
  auto value = Json::parse(r.out, nullptr, false);
  if (r.exit_code != 1 || !value.is_object()) return answer_of(r);
  value.erase("detail");
  return Json{{"err", value}}.dump();
}

// Another copy of the program running one command on the same storage,
// held at the first call of `operation` until let go.
struct OtherCopy : testing::OtherCopy {
  OtherCopy(const fs::path& folder, const std::string& operation, const std::string& command, Json args = Json::object(),
            std::vector<std::string> env = {})
      : testing::OtherCopy(VELLOX_INVOKE_PATH, folder, operation, command, std::move(args), std::move(env)) {}
};

// A program of the user's that holds the lock on a folder, in a process of
// its own, until it is let go.
using FolderLocker = testing::LockHeldApart;

// Whether a process of its own could take the lock on the folder now.
bool another_process_can_lock(const fs::path& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct LongWorkAcrossProcesses : testing::StorageTest {
  LongWorkAcrossProcesses() : testing::StorageTest(testing::StorageOptions{}.recorded("store", kId)) {
    put("일기.md", testing::memo_bytes({"# 일기", "![사진](.assets/a1.png)"}));
    put("여행/계획.md", testing::memo_bytes({"# 계획"}));
    put(".assets/a1.png", "\x89PNG image");
  }

  // A memo bundle in the trash, deleted at `deleted_at`.
  void bundle(const std::string& name, const std::string& stem, const std::string& deleted_at) {
    put(".trash/" + name + "/" + stem + ".md", testing::memo_bytes({"# " + stem}));
    trash::RestoreInfo info;
    info.original_path = stem + ".md";
    info.deleted_at = deleted_at;
    put(".trash/" + name + "/restore.json", trash::serialize_restore_info(info));
  }
  static std::string today() {
    auto local = platform::to_local_time(platform::now_ms());
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT10:00:00+09:00", local->year, local->month, local->day);
    return buf;
  }
  fs::path holds() const { return dirs.home() / "holds"; }
  fs::path backups() const { return dirs.home() / "Documents" / "Vellox 백업" / ("store_" + kId.substr(0, 8)); }
  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    if (fs::exists(backups()))
      for (const auto& e : fs::directory_iterator(backups())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path make_backup() {
    auto reply = call("backup_start");
    EXPECT_TRUE(reply.ok) << reply.value;
    auto listed = backup::list_storage_backups(backups(), kId);
    EXPECT_TRUE(listed.ok() && !listed->empty());
    return listed.ok() && !listed->empty() ? listed->back().path : fs::path();
  }
  // Another copy empties the trash and is held at its first hand-off to
  // the system trash: it holds the storage's long work until let go.
  std::unique_ptr<OtherCopy> other_copy_emptying(const std::vector<std::string>& env = {}) {
    auto other = std::make_unique<OtherCopy>(holds(), "send_to_trash", "empty_trash", Json::object(), env);
    EXPECT_TRUE(other->wait_until_held()) << answer_of(other->answer());
    return other;
  }

  // Memo bundles "메모<i>" for i below count, each memo named after its
  // bundle, so that wherever the memo goes its name tells which one it is.
  void memo_bundles(int count) {
    for (int i = 0; i < count; ++i)
      bundle(memo_entry(i).substr(std::string(".trash/").size()), "메모" + std::to_string(i), today());
  }
  // The entry of the bundle "메모<i>" of memo_bundles.
  static std::string memo_entry(int i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "20240501-09%02d%02d", i / 60, i % 60);
    return ".trash/" + std::string(stamp) + "_메모" + std::to_string(i);
  }
  // The system trash of this program and of the other copies (each reads
  // the user folders of the test).
  std::vector<fs::path> system_trashes() const {
    return {testing::program_system_trash() / "files", dirs.data() / "Trash" / "files"};
  }
  // How often each memo of memo_bundles(count) lies below the folders.
  static std::string memos_not_once(int count, const std::vector<fs::path>& folders) {
    std::map<std::string, int> seen;
    for (const auto& folder : folders) {
      if (!fs::is_directory(folder)) continue;
      for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().filename().string().starts_with("메모")) ++seen[e.path().filename()];
    }
    std::string out;
    int twice = 0, never = 0;
    for (int i = 0; i < count; ++i) {
      const int n = seen["메모" + std::to_string(i) + ".md"];
      if (n != 1 && out.size() < 200) out += "메모" + std::to_string(i) + " " + std::to_string(n) + "x; ";
      twice += n > 1;
      never += n == 0;
    }
    if (out.empty()) return out;
    return std::to_string(twice) + " of " + std::to_string(count) + " more than once, " + std::to_string(never) +
           " nowhere: " + out;
  }
  // The trash holding memo_bundles(count) alone: the memos restored before,
  // the other bundles and the system trashes gone.
  void fresh_trash(int count) {
    testing::clear_program_system_trash();
    fs::remove_all(dirs.data() / "Trash");
    fs::remove_all(root / ".trash");
    for (int i = 0; i < count; ++i) fs::remove(root / ("메모" + std::to_string(i) + ".md"));
    memo_bundles(count);
  }
  // What is amiss once restores and an emptying of memo_bundles(count) ran:
  // each memo must lie once, in the storage (its trash included) or in a
  // system trash, with the bytes it was made with, and every item of a
  // system trash must still hold its memo.
  std::string bundles_not_in_one_place(int count) const {
    std::vector<fs::path> places = system_trashes();
    places.push_back(root);
    std::string out = memos_not_once(count, places);
    for (const auto& folder : places) {
      if (!fs::is_directory(folder)) continue;
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename();
        if (!e.is_regular_file() || !name.starts_with("메모") || !name.ends_with(".md")) continue;
        if (testing::read_bytes(e.path()) != testing::memo_bytes({"# " + name.substr(0, name.size() - 3)}))
          out += e.path().string() + " holds other bytes; ";
      }
    }
    for (const auto& files : system_trashes()) {
      if (!fs::is_directory(files)) continue;
      for (const auto& item : fs::directory_iterator(files)) {
        bool memo = item.is_regular_file();
        if (item.is_directory())
          for (const auto& e : fs::recursive_directory_iterator(item.path()))
            memo = memo || (e.is_regular_file() && e.path().extension() == ".md");
        if (!memo) out += "the system trash holds " + item.path().filename().string() + " without its memo; ";
      }
    }
    return out;
  }
  fs::path move_target() const {
    const fs::path to = dirs.home() / "moved";
    fs::create_directories(to);
    return to;
  }
};

// The start runs the expired emptying every time: it looks first, and with
// nothing expired it waits for nobody. Had it waited, the other copy would
// still hold the storage then, and it would have answered its refusal.
TEST_F(LongWorkAcrossProcesses, TheStartsExpiredEmptyingWithNothingExpiredAnswersAtOnce) {
  bundle("20240501-090501_오늘", "오늘", today());
  bundle("20240501-090502_어제", "어제", today());
  auto other = other_copy_emptying();
  const auto before = snapshot();

  EXPECT_EQ(answer_of(invoke("empty_expired_trash")), R"({"ok":{"emptied":0,"failed":[],"cleanedImages":0}})");
  EXPECT_EQ(snapshot(), before);

  EXPECT_EQ(answer_of(other->answer()), R"({"ok":{"emptied":2,"failed":[],"cleanedImages":0}})");
}

// An emptying, an expired emptying with something expired and the image
// clean-up cannot have the storage while the other copy empties it: each
// answers its clear error within the short wait, and nothing changed.
TEST_F(LongWorkAcrossProcesses, AnEmptyingAndTheImageCleanUpAnswerTheirClearErrorAndChangeNothing) {
  bundle("20240501-090501_오늘", "오늘", today());
  bundle("20200101-000000_오래된", "오래된", "2020-01-01T00:00:00+09:00");
  put(".assets/unused.png", "\x89PNG unused");
  auto other = other_copy_emptying();
  const auto before = snapshot();

  EXPECT_EQ(without_detail(invoke("empty_trash")), refused(kTrashBusy));
  EXPECT_EQ(without_detail(invoke("empty_expired_trash")), refused(kTrashBusy));
  EXPECT_EQ(without_detail(invoke("daily_image_cleanup")), refused(kTrashBusy));
  EXPECT_EQ(snapshot(), before);
  // The clean-up is tried again: it was not done today.
  auto state = storage::load_storage_state(app_data(), kId);
  EXPECT_FALSE(state && state->state.last_image_cleanup) << "the clean-up counted as done";

  EXPECT_EQ(answer_of(other->answer()), R"({"ok":{"emptied":2,"failed":[],"cleanedImages":0}})");
}

// A restore while the other copy empties the trash: its clear error, the
// storage as it was and no automatic backup written.
TEST_F(LongWorkAcrossProcesses, ARestoreAnswersItsClearErrorAndChangesNothing) {
  bundle("20240501-090501_오늘", "오늘", today());
  const fs::path archive = make_backup();
  put("일기.md", testing::memo_bytes({"# 일기", "바뀐 내용"}));
  auto other = other_copy_emptying();
  const auto before = snapshot();
  const auto archives_before = archives();

  EXPECT_EQ(without_detail(invoke("backup_restore", {{"path", archive.string()}})), refused(kStorageBusy));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(archives(), archives_before);

  EXPECT_EQ(answer_of(other->answer()), R"({"ok":{"emptied":1,"failed":[],"cleanedImages":0}})");
}

// Two restores started together from two processes, and the opening of the
// storage by a third, while the first has extracted its archive and not yet
// put it in place: its staging folder is no leftover of an interrupted
// restore. The second restore and the opening answer their clear error and
// change nothing; the first then ends with the whole archive in place.
TEST_F(LongWorkAcrossProcesses, OfTwoRestoresStartedTogetherTheSecondIsRefusedAndTheFirstEndsWhole) {
  const auto backed_up = snapshot();
  const fs::path archive = make_backup();
  put("일기.md", testing::memo_bytes({"# 일기", "바뀐 내용"}));
  put("새 메모.md", testing::memo_bytes({"# 새 메모"}));
  fs::remove_all(root / "여행");

  // Held at the one flush of the extracted archive, right before the swap.
  OtherCopy first(holds(), "sync_file_system", "backup_restore", {{"path", archive.string()}});
  ASSERT_TRUE(first.wait_until_held()) << answer_of(first.answer());
  ASSERT_TRUE(fs::is_directory(root / std::string(storage::kRestoreStagingName)));
  const auto during = snapshot();

  EXPECT_EQ(without_detail(invoke("backup_restore", {{"path", archive.string()}})), refused(kStorageBusy));
  EXPECT_EQ(without_detail(invoke("open_storage", {{"path", root.string()}, {"createIfEmpty", false}})),
            refused(kStorageBusy));
  EXPECT_EQ(snapshot(), during);

  const auto answered = first.answer();
  ASSERT_EQ(answered.exit_code, 0) << answer_of(answered);
  EXPECT_EQ(Json::parse(answered.out).at("storageId"), kId);
  EXPECT_EQ(snapshot(), backed_up);
}

// Any program of the user's that holds the lock on the storage folder (the
// other copy of the program is one) keeps the long work from starting, for
// the short wait and no longer; the work goes on once it lets go.
TEST_F(LongWorkAcrossProcesses, ALockOfAnyProgramOnTheStorageFolderIsWaitedForBriefly) {
  bundle("20240501-090501_오늘", "오늘", today());
  const fs::path archive = make_backup();
  fs::create_directory(root / std::string(storage::kRestoreStagingName));
  const auto before = snapshot();
  {
    FolderLocker other(root);
    ASSERT_TRUE(other.held());
    const auto started = std::chrono::steady_clock::now();
    auto emptied = call("empty_trash");
    EXPECT_GE(std::chrono::steady_clock::now() - started, storage::kLongWorkWait);
    EXPECT_FALSE(emptied.ok);
    EXPECT_EQ(emptied.value.at("code"), "FILE_IN_USE");
    EXPECT_EQ(emptied.value.at("message"), kTrashBusy);
    EXPECT_EQ(emptied.value.at("detail"), root.string() + ": 3초를 기다렸습니다");

    auto restored = call("backup_restore", {{"path", archive.string()}});
    EXPECT_FALSE(restored.ok);
    EXPECT_EQ(restored.value.at("code"), "FILE_IN_USE");
    EXPECT_EQ(restored.value.at("message"), kStorageBusy);
    // The opening finds a restore's name and does not recover it.
    auto opened = connect(false);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.value.at("message"), kStorageBusy);
    EXPECT_EQ(snapshot(), before);
  }
  auto opened = connect(false);
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_FALSE(fs::exists(root / std::string(storage::kRestoreStagingName)));
  auto emptied = call("empty_trash");
  ASSERT_TRUE(emptied.ok) << emptied.value;
  EXPECT_EQ(emptied.value.dump(), R"({"emptied":1,"failed":[],"cleanedImages":0})");
}

// Within one process the long work is one at a time as well, and a run
// that only looks (the take-back) does not wait at all.
TEST_F(LongWorkAcrossProcesses, WithinOneProcessTheSecondRunWaitsBrieflyOrNotAtAll) {
  const auto storage = connected_storage();
  {
    auto first = storage::hold_long_work(storage, 0ms, storage::LongWork::Trash);
    ASSERT_TRUE(first.ok()) << app_error_diagnostic(first.error());
    // The old folder's clean-up is told that the work held here is on the
    // storage the app has now.
    const std::vector<std::pair<storage::LongWork, std::string>> refusals = {
        {storage::LongWork::Trash, "이 저장소에서 다른 작업이 진행 중입니다"},
        {storage::LongWork::Storage, "이 저장소에서 다른 작업이 진행 중입니다"},
        {storage::LongWork::OldFolder, "지금 저장소에서 다른 작업이 진행 중입니다"},
    };
    for (const auto wait : {0ms, 50ms})
      for (const auto& [what, message] : refusals) {
        auto second = storage::hold_long_work(storage, wait, what);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().code, ErrorCode::FileInUse);
        EXPECT_EQ(second.error().message, message);
      }
    // Another process is shut out while it is held.
    EXPECT_FALSE(another_process_can_lock(root));
  }
  EXPECT_TRUE(another_process_can_lock(root));
  EXPECT_TRUE(storage::hold_long_work(storage, 0ms, storage::LongWork::Storage).ok());
}

// A refusal of the long work tells its cause: other work holds it (here or
// in another process), or the folder the work was handed left its place,
// which the work told then that it holds it.
TEST_F(LongWorkAcrossProcesses, ARefusalTellsWhetherOtherWorkHoldsItOrTheFolderMoved) {
  const fs::path away = dirs.home() / "옮긴 폴더";
  struct Case {
    const char* what;
    std::function<AppResult<storage::LongWorkHold>()> hold;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"held by another process",
       [&] {
         FolderLocker other(root);
         return storage::hold_long_work(platform::outside, root, 0ms, storage::LongWork::Storage);
       },
       false},
      {"held in this process",
       [&] {
         auto first = storage::hold_long_work(platform::outside, root, 0ms, storage::LongWork::Storage);
         return storage::hold_long_work(platform::outside, root, 0ms, storage::LongWork::Storage);
       },
       false},
      {"the folder moved away once opened",
       [&] {
         auto folder = platform::RootFolder::open(root);
         fs::rename(root, away);
         auto held = storage::hold_long_work(**folder, root, 0ms, storage::LongWork::Storage);
         fs::rename(away, root);
         return held;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = c.hold();
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().code, ErrorCode::FileInUse);
    EXPECT_EQ(storage::moved_while_waiting(held.error()), c.moved) << held.error().message;
  }
}

// A restore from the trash while another copy of the program empties it:
// the other copy's whole emptying runs between two steps of the restore,
// before each of its steps in turn (counted in a restore of its own). Each
// bundle ends in one place: the restored memo in the storage, the others
// whole in the system trash, and no item there without its memo. The one
// that waited for the other answers its refusal, having done nothing.
TEST_F(LongWorkAcrossProcesses, AnEmptyingBetweenTheStepsOfARestoreLeavesEachBundleInOnePlace) {
  constexpr int kMemos = 3;
  const std::string entry = memo_entry(1);
  fresh_trash(kMemos);
  std::uint64_t steps = 0;
  platform::FaultPlan counting;
  counting.before_call = [&](std::uint64_t, std::string_view) {
    ++steps;
    return 0;
  };
  platform::set_fault_plan(counting);
  const auto alone = call("restore_from_trash", {{"entry", entry}});
  platform::clear_fault_plan();
  ASSERT_TRUE(alone.ok) << alone.value.dump();
  ASSERT_GT(steps, 0u);

  for (std::uint64_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE("the other copy empties the trash before the restore's step " + std::to_string(k) + " of " +
                 std::to_string(steps));
    fresh_trash(kMemos);
    testing::ProcessResult emptying;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t call, std::string_view) {
      if (call == k) emptying = invoke("empty_trash");
      return 0;
    };
    platform::set_fault_plan(plan);
    const auto restored = call("restore_from_trash", {{"entry", entry}});
    platform::clear_fault_plan();

    ASSERT_TRUE(emptying.started);
    const Json other = testing::answer_of(emptying, kNoAnswerAfter);
    if (!other.contains("ok")) {
      EXPECT_EQ(without_detail(emptying), refused(kTrashBusy));
    }
    if (restored.ok) {
      EXPECT_TRUE(fs::is_regular_file(root / member(restored.value, "path"))) << restored.value.dump();
    } else {
      EXPECT_EQ(member(restored.value, "code"), "NOT_FOUND") << restored.value.dump();
    }
    EXPECT_EQ(bundles_not_in_one_place(kMemos), "") << "the restore answered " << restored.value.dump()
                                                     << ", the other copy " << other.dump();
  }
}

// Restores clicked one after another while another copy empties hundreds
// of bundles, round after round, each aimed at a bundle the emptying is
// about to reach: whichever has a bundle first, it ends in one place, and
// every restore answers the memo it brought back, that the bundle is gone,
// or that the trash is busy.
TEST_F(LongWorkAcrossProcesses, RestoresBesideAnotherCopysEmptyingLeaveEachBundleInOnePlace) {
  constexpr int kMemos = 300;
  constexpr int kRounds = 3;
  constexpr int kRestores = 20;
  const fs::path others_trash = dirs.data() / "Trash" / "files";
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fresh_trash(kMemos);
    testing::ProcessResult emptying;
    std::atomic<bool> emptied{false};
    std::thread other([&] {
      emptying = invoke("empty_trash");
      emptied = true;
    });
    // The emptying goes from the last entry of the list to the first: the
    // bundles it has handed over tell which it comes to next.
    const auto handed_over = [&] {
      std::error_code ec;
      auto items = fs::directory_iterator(others_trash, ec);
      return ec ? 0 : static_cast<int>(std::distance(items, fs::directory_iterator()));
    };
    EXPECT_TRUE(wait_for([&] { return emptied || handed_over() > 0; }));
    std::string answers;
    std::set<int> asked;
    while (static_cast<int>(asked.size()) < kRestores && !emptied) {
      int i = kMemos - 3 - handed_over();
      while (i > 0 && asked.contains(i)) --i;
      if (i < 0 || asked.contains(i)) break;
      asked.insert(i);
      const auto restored = call("restore_from_trash", {{"entry", memo_entry(i)}});
      answers += restored.value.dump() + " ";
      if (restored.ok) {
        EXPECT_EQ(testing::read_bytes(root / member(restored.value, "path")),
                  testing::memo_bytes({"# 메모" + std::to_string(i)}));
      } else {
        EXPECT_TRUE(member(restored.value, "code") == "NOT_FOUND" ||
                    (member(restored.value, "code") == "FILE_IN_USE" &&
                     member(restored.value, "message") == kTrashBusy))
            << restored.value.dump();
      }
    }
    other.join();
    const Json answered = testing::answer_of(emptying, kNoAnswerAfter);
    EXPECT_TRUE(answered.contains("ok") && answered.at("ok").at("failed").empty()) << answered.dump();
    EXPECT_EQ(bundles_not_in_one_place(kMemos), "") << "the restores answered " << answers;
  }
}

// A move while another copy empties hundreds of bundles and is held in the
// middle of it: the move cannot have the storage within the short wait. It
// answers its clear error and has made nothing: no copy, no automatic
// backup, no switch. The emptying then ends, and every memo is once, in the
// storage or in the system trash; none is both in the system trash and
// (copied) in the storage the move made.
TEST_F(LongWorkAcrossProcesses, AMoveWhileAnotherCopyEmptiesIsRefusedAndMakesNothing) {
  constexpr int kMemos = 300;
  testing::clear_program_system_trash();
  memo_bundles(kMemos);
  const fs::path to = move_target();
  auto other = other_copy_emptying();
  const auto archives_before = archives();

  auto moved = call("move_storage", {{"path", to.string()}, {"inSubfolder", false}});
  const std::string answered = moved.value.dump();
  EXPECT_FALSE(moved.ok) << answered;
  EXPECT_EQ(member(moved.value, "code"), "FILE_IN_USE") << answered;
  EXPECT_EQ(member(moved.value, "message"), kStorageBusy) << answered;
  EXPECT_TRUE(fs::is_empty(to)) << "the move copied the storage";
  EXPECT_EQ(archives(), archives_before);
  EXPECT_EQ(config().current_storage, root);
  EXPECT_FALSE(fs::exists(app_data() / "pending-move.json"));

  EXPECT_EQ(answer_of(other->answer()),
            R"({"ok":{"emptied":)" + std::to_string(kMemos) + R"(,"failed":[],"cleanedImages":0}})");
  std::vector<fs::path> places = system_trashes();
  places.push_back(moved.ok ? to : root);
  EXPECT_EQ(memos_not_once(kMemos, places), "") << "the move answered " << answered;
}

// A move started while another copy empties hundreds of bundles, as it
// runs: whichever comes first, every memo ends up once, in the moved
// storage or in the system trash, and the move answers success or its
// clear error, never a file it lost on its way.
TEST_F(LongWorkAcrossProcesses, AMoveStartedDuringAnotherCopysEmptyingLeavesEveryMemoOnce) {
  constexpr int kMemos = 300;
  testing::clear_program_system_trash();
  memo_bundles(kMemos);
  const fs::path to = move_target();
  testing::ProcessResult emptying;
  std::atomic<bool> emptied{false};
  std::thread other([&] {
    emptying = invoke("empty_trash");
    emptied = true;
  });
  // Started once the first bundle has left.
  const fs::path others_trash = dirs.data() / "Trash" / "files";
  EXPECT_TRUE(wait_for([&] { return emptied || (fs::is_directory(others_trash) && !fs::is_empty(others_trash)); }));
  auto moved = call("move_storage", {{"path", to.string()}, {"inSubfolder", false}});
  other.join();
  const std::string answered = moved.value.dump();
  if (!moved.ok) {
    EXPECT_EQ(member(moved.value, "code"), "FILE_IN_USE") << answered;
    EXPECT_EQ(member(moved.value, "message"), kStorageBusy) << answered;
  }
  EXPECT_EQ(answer_of(emptying), R"({"ok":{"emptied":)" + std::to_string(kMemos) + R"(,"failed":[],"cleanedImages":0}})");
  std::vector<fs::path> places = system_trashes();
  places.push_back(moved.ok ? to : root);
  EXPECT_EQ(memos_not_once(kMemos, places), "") << "the move answered " << answered;
}

// The same while the other copy goes on soon: the move waits for it, then
// moves the storage as the emptying left it. The moved trash holds none of
// the memos handed to the system trash.
TEST_F(LongWorkAcrossProcesses, AMoveWaitsForAnotherCopysShortEmptyingAndMovesWhatItLeft) {
  constexpr int kMemos = 5;
  testing::clear_program_system_trash();
  memo_bundles(kMemos);
  const fs::path to = move_target();
  auto other = other_copy_emptying();
  std::thread goes_on([&] {
    std::this_thread::sleep_for(300ms);
    other->let_go();
  });

  auto moved = call("move_storage", {{"path", to.string()}, {"inSubfolder", false}});
  goes_on.join();
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(config().current_storage, to);
  EXPECT_EQ(answer_of(other->answer()),
            R"({"ok":{"emptied":)" + std::to_string(kMemos) + R"(,"failed":[],"cleanedImages":0}})");
  std::vector<fs::path> places = system_trashes();
  places.push_back(to);
  EXPECT_EQ(memos_not_once(kMemos, places), "");
  EXPECT_TRUE(fs::is_empty(to / ".trash"));
  EXPECT_EQ(testing::read_bytes(to / "일기.md"), testing::read_bytes(root / "일기.md"));
}

// Another copy of the program still has the old folder of a move for its
// storage and empties its trash. While it does, the old folder is neither
// handed to the system trash nor made a storage of its own: the clean-up
// answers its clear error, the folder stays as it was and the question
// stays asked. Once the emptying is over, the clean-up goes on.
TEST_F(LongWorkAcrossProcesses, TheOldFoldersCleanUpWaitsForAnotherCopysEmptyingOfIt) {
  constexpr int kMemos = 20;
  testing::clear_program_system_trash();
  memo_bundles(kMemos);
  // The other copy's own settings name the storage where it was.
  const fs::path other_config = dirs.home() / "other-config";
  fs::create_directories(other_config / "Vellox");
  fs::copy_file(config_file(), other_config / "Vellox" / "config.json");
  const fs::path to = move_target();
  auto moved = call("move_storage", {{"path", to.string()}, {"inSubfolder", false}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  testing::clear_program_system_trash();

  auto other = other_copy_emptying({"XDG_CONFIG_HOME=" + other_config.string()});
  const auto before = snapshot();
  for (const bool recycle : {true, false}) {
    SCOPED_TRACE(recycle ? "to the system trash" : "kept as a storage of its own");
    auto finished = call("finish_old_storage", {{"recycle", recycle}});
    const std::string answered = finished.value.dump();
    EXPECT_FALSE(finished.ok) << answered;
    EXPECT_EQ(member(finished.value, "code"), "FILE_IN_USE") << answered;
    EXPECT_EQ(member(finished.value, "message"), kOldFolderBusy) << answered;
    EXPECT_TRUE(fs::is_directory(root)) << answered;
    EXPECT_EQ(snapshot(), before) << answered;
    EXPECT_EQ(call("pending_old_storage").value, (Json{{"oldPath", root.string()}, {"newPath", to.string()}}));
  }

  EXPECT_EQ(answer_of(other->answer()),
            R"({"ok":{"emptied":)" + std::to_string(kMemos) + R"(,"failed":[],"cleanedImages":0}})");
  auto finished = call("finish_old_storage", {{"recycle", true}});
  ASSERT_TRUE(finished.ok) << finished.value.dump();
  EXPECT_FALSE(fs::exists(root));
  // The old folder went whole, without the memos its emptying handed over
  // before: each is in the system trash once.
  EXPECT_EQ(memos_not_once(kMemos, system_trashes()), "");
}


// Work that waited for the storage while another copy of the program moved
// it: another move, an emptying, a restore. The other copy's move is held
// at its one flush of the copy, holding the storage; the work here is
// started then and let wait, and the other copy goes on. Once the work
// holds the storage it finds it moved, and is refused naming that (or,
// should the move outlast the short wait, the other copy's work): the
// moved storage is the one storage with its id, its target is untouched,
// and every memo is once, in the moved storage or in the system trash.
// A restore that waited is no storage gone missing either.
struct WaitedForAnotherCopysMove : LongWorkAcrossProcesses, ::testing::WithParamInterface<std::string> {};

TEST_P(WaitedForAnotherCopysMove, IsRefusedNamingTheMoveAndTouchesNothing) {
  constexpr int kMemos = 30;
  testing::clear_program_system_trash();
  memo_bundles(kMemos);
  const std::string command = GetParam();
  const fs::path mine = dirs.home() / "mine";
  fs::create_directories(mine);
  Json args = Json::object();
  if (command == "move_storage") args = {{"path", mine.string()}, {"inSubfolder", false}};
  if (command == "backup_restore") args = {{"path", make_backup().string()}};
  const fs::path to = move_target();
  const auto storage = connected_storage();

  OtherCopy other(holds(), "sync_file_system", "move_storage", {{"path", to.string()}, {"inSubfolder", false}});
  ASSERT_TRUE(other.wait_until_held()) << answer_of(other.answer());
  testing::CommandReply waited;
  std::atomic<bool> answered_already{false};
  std::thread work([&] {
    waited = call(command, args);
    answered_already = true;
  });
  // Let go once the work here waits for the storage: it holds this
  // process's part of the hold then, and a look is refused as this one's.
  // A writing command may be refused at once instead, by the other copy's
  // closed write gate: that answer is checked below like the others.
  const bool waits = wait_for([&] {
    if (answered_already) return true;
    auto look = storage::hold_long_work(platform::Under(storage.folder), root, 0ms, storage::LongWork::Storage);
    return !look && look.error().message == "이 저장소에서 다른 작업이 진행 중입니다";
  });
  other.let_go();
  work.join();
  ASSERT_TRUE(waits) << waited.value.dump();
  const auto moved = other.answer();
  ASSERT_EQ(moved.exit_code, 0) << answer_of(moved);

  const std::string answered = waited.value.dump();
  EXPECT_FALSE(waited.ok) << answered;
  EXPECT_EQ(member(waited.value, "code"), "FILE_IN_USE") << answered;
  const std::string message = member(waited.value, "message");
  EXPECT_TRUE(message == kMovedWhileWaiting || message == kStorageBusy || message == kTrashBusy) << answered;
  EXPECT_TRUE(fs::is_empty(mine)) << answered;
  EXPECT_EQ(config().current_storage, to);
  const auto recent = config().recent_storages;
  EXPECT_EQ(std::count_if(recent.begin(), recent.end(), [](const auto& e) { return e.id == kId; }), 1) << answered;
  std::vector<fs::path> places = system_trashes();
  places.push_back(to);
  EXPECT_EQ(memos_not_once(kMemos, places), "") << answered;
}

INSTANTIATE_TEST_SUITE_P(TheMoveTheEmptyingAndTheRestore, WaitedForAnotherCopysMove,
                         ::testing::Values("move_storage", "empty_trash", "backup_restore"));

// The old folder of a move, its clean-up asked for while another program
// holds it, and the folder moved away by the user meanwhile: once the
// clean-up holds it, it is no longer the old folder at its path. Left as it
// lies, neither handed to the system trash nor given an id of its own.
TEST_F(LongWorkAcrossProcesses, TheOldFoldersCleanUpThatWaitedWhileTheFolderWasMovedAwayLeavesIt) {
  const fs::path to = move_target();
  auto moved = call("move_storage", {{"path", to.string()}, {"inSubfolder", false}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  const fs::path away = dirs.home() / "옮긴 폴더";
  for (const bool recycle : {true, false}) {
    SCOPED_TRACE(recycle ? "to the system trash" : "kept as a storage of its own");
    testing::clear_program_system_trash();
    if (fs::exists(away)) fs::rename(away, root);
    ASSERT_TRUE(backup::write_pending_move(app_data(), {root.string(), to.string(), kId}).ok());
    const auto before = snapshot();

    FolderLocker other(root);
    ASSERT_TRUE(other.held());
    testing::CommandReply finished;
    std::thread work([&] { finished = call("finish_old_storage", {{"recycle", recycle}}); });
    const bool waits = wait_for([&] {
      auto look = storage::hold_long_work(platform::outside, root, 0ms, storage::LongWork::OldFolder);
      return !look && look.error().message == "지금 저장소에서 다른 작업이 진행 중입니다";
    });
    fs::rename(root, away);
    other.let_go();
    work.join();
    ASSERT_TRUE(waits) << finished.value.dump();

    const std::string answered = finished.value.dump();
    EXPECT_FALSE(finished.ok) << answered;
    EXPECT_EQ(member(finished.value, "code"), "FILE_IN_USE") << answered;
    const std::string message = member(finished.value, "message");
    EXPECT_TRUE(message == kOldFolderMovedWhileWaiting || message == kOldFolderBusy) << answered;
    EXPECT_EQ(testing::tree_snapshot(away), before) << answered;
    EXPECT_TRUE(fs::is_empty(testing::program_system_trash() / "files") ||
                !fs::exists(testing::program_system_trash() / "files"))
        << answered;
  }
}

// The write gate's lock file as a copy run as root leaves it, which the
// user may not open: the user's restore, move, save and backup cannot tell
// whether another copy holds the gate closed. Each is refused naming the
// file and what to do, and nothing changes.
TEST_F(LongWorkAcrossProcesses, ALockFileTheUserCannotOpenIsNamedAndNothingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file the user may not open";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t kNobody = nobody->pw_uid;
  const fs::path archive = make_backup();
  const fs::path to = move_target();
  const fs::path lock_file = app_data() / "storage-writes.lock";
  // Everything the user's copy reads and writes is the user's but the lock
  // file.
  for (const auto& e : fs::recursive_directory_iterator(dirs.home()))
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, nobody->pw_gid), 0) << e.path();
  ASSERT_EQ(::chown(dirs.home().c_str(), kNobody, nobody->pw_gid), 0);
  testing::write_bytes(lock_file, "");
  ASSERT_EQ(::chown(lock_file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(lock_file.c_str(), 0600), 0);
  const auto before = snapshot();
  const auto archives_before = archives();
  const std::string config_before = testing::read_bytes(config_file());
  const std::string named =
      "잠금 파일을 열 권한이 없습니다. 이 파일의 소유자나 권한을 고친 뒤 다시 시도하세요: " + lock_file.string();

  const std::pair<const char*, Json> commands[] = {
      {"backup_restore", {{"path", archive.string()}}},
      {"move_storage", {{"path", to.string()}, {"inSubfolder", false}}},
      {"backup_start", Json::object()},
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    const auto answered = testing::run_process(
        "/usr/bin/setpriv", {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(nobody->pw_gid),
                             "--clear-groups", "--", VELLOX_INVOKE_PATH, command, args.dump()},
        "", kNoAnswerAfter);
    const Json answer = testing::answer_of(answered, kNoAnswerAfter);
    EXPECT_EQ(member(answer.value("err", Json()), "code"), "IO") << answer.dump();
    EXPECT_EQ(member(answer.value("err", Json()), "message"), named) << answer.dump();
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(archives(), archives_before);
  EXPECT_TRUE(fs::is_empty(to));
  EXPECT_EQ(testing::read_bytes(config_file()), config_before);

  // A save is not held up by it: nobody of this user can close the gate.
  const auto saved = testing::run_process(
      "/usr/bin/setpriv", {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(nobody->pw_gid),
                           "--clear-groups", "--", VELLOX_INVOKE_PATH, "save_memo_content",
                           Json{{"path", "일기.md"}, {"lines", {"# 일기", "고쳐 씀"}}, {"version", nullptr}}.dump()},
      "", kNoAnswerAfter);
  const Json answer = testing::answer_of(saved, kNoAnswerAfter);
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
}

}  // namespace
}  // namespace vellox
