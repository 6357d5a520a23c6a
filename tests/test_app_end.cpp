// The end of the application while commands still run: the work of a task
// is finished or stopped before the app's state, and what it reports to,
// goes away. A task that needs the main thread once more gets it, a call
// that comes in meanwhile is refused, a running backup is cancelled, a
// dialog still open answers as cancelled, and a program that ends while a
// writing task runs exits cleanly.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backup/flags.h"
#include "dispatch/runtime.h"
#include "json/write.h"
#include "platform/fs.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the first mutating file call of a task's work (made on the
// blocking pool) until it is let go, or until `until` holds.
class HeldCall {
 public:
  explicit HeldCall(std::function<bool()> until = [] { return false; }) : until_(std::move(until)) {}
  ~HeldCall() {
    let_go();
    platform::clear_fault_plan();
  }

  void arm() {
    platform::FaultPlan plan;
    plan.before_call = [this](std::uint64_t, std::string_view) {
      hold();
      return 0;
    };
    platform::set_fault_plan(plan);
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return held_; });
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      let_go_ = true;
    }
    cv_.notify_all();
  }
  // The held call has gone on.
  bool passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
  }
  // Calls made on the blocking pool after the held one went on.
  int calls_after() const {
    std::lock_guard lock(mutex_);
    return calls_after_;
  }
  bool wait_for_a_call_after(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return calls_after_ > 0; });
  }

 private:
  void hold() {
    if (!Runtime::shared().on_blocking_thread()) return;
    std::unique_lock lock(mutex_);
    if (held_) {
      if (passed_) ++calls_after_;
      cv_.notify_all();
      return;
    }
    held_ = true;
    cv_.notify_all();
    // `until` may turn true without a word to this gate (a flag of the app).
    while (!let_go_ && !until_()) cv_.wait_for(lock, 5ms);
    passed_ = true;
    cv_.notify_all();
  }

  const std::function<bool()> until_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool let_go_ = false;
  bool passed_ = false;
  int calls_after_ = 0;
};

struct Reply {
  bool answered = false;
  bool ok = false;
  Json value;
};

// Dispatches as the page does, the answer landing in reply.
void dispatch(Dispatcher& dispatcher, const std::string& command, const std::shared_ptr<Reply>& reply,
              Payload payload = Json::object()) {
  Invoke invoke;
  invoke.command = command;
  invoke.payload = std::move(payload);
  invoke.window = "main";
  invoke.resolver = [reply](bool ok, Json value) {
    reply->answered = true;
    reply->ok = ok;
    reply->value = std::move(value);
  };
  ASSERT_TRUE(dispatcher.dispatch_command(std::move(invoke))) << command;
}

using AppEnd = testing::StorageTest;

TEST_F(AppEnd, AWritingTaskThatNeedsTheMainThreadOnceMoreIsServedAndFinishedAndALaterCallIsRefused) {
  put("a/b/c/d/m.md", testing::memo_bytes({"# 깊은 메모"}));
  HeldCall held;
  held.arm();
  auto flatten = std::make_shared<Reply>();
  dispatch(context->dispatcher, "flatten_deep_folders", flatten);
  ASSERT_TRUE(held.wait_until_held());

  // What the task waits for comes from the main thread, and a page calls
  // once more while the app ends (a shell's handler keeps the dispatcher).
  Dispatcher* dispatcher = &context->dispatcher;
  bool ending = false;
  bool served_while_ending = false;
  auto late = std::make_shared<Reply>();
  host->post_main([&] {
    held.let_go();
    if (!ending) return;
    served_while_ending = true;
    dispatch(*dispatcher, "storage_stats", late);
  });
  ending = true;
  context.reset();
  ending = false;
  host->run_until_idle();

  EXPECT_TRUE(served_while_ending) << "the main thread was not served while the app ended";
  EXPECT_TRUE(flatten->answered) << "the task still ran after the app had ended";
  // Let it end before the test does.
  if (!flatten->answered) {
    ASSERT_TRUE(host->run_until([&] { return flatten->answered; }, 60s));
  }
  EXPECT_TRUE(flatten->ok) << json::dump(flatten->value);
  EXPECT_EQ(json::dump(flatten->value["moved"]), R"([{"from":"a/b/c/d","to":"a/b/d"}])");
  EXPECT_TRUE(exists("a/b/d/m.md"));
  if (served_while_ending) {
    ASSERT_TRUE(late->answered);
    EXPECT_FALSE(late->ok);
    EXPECT_EQ(json::dump(late->value),
              R"({"code":"IO","detail":"프로그램을 끝내는 중이라 실행하지 않았습니다","message":"파일 작업 중 오류가 발생했습니다"})");
  }
}

struct BackupAtTheEnd : AppEnd {
  BackupAtTheEnd() : AppEnd(testing::StorageOptions{}.recorded("store", kId)) {
    put("일기.md", testing::memo_bytes({"# 일기"}));
  }
  fs::path backups() const { return dirs.home() / "Documents" / "Vellox 백업" / ("store_" + kId.substr(0, 8)); }
  static inline const std::string kId = "0123456789abcdef0123456789abcdef";
};

TEST_F(BackupAtTheEnd, ARunningBackupIsCancelledAndLeavesNoArchive) {
  HeldCall held([] { return backup::BACKUP_CANCEL.load(); });
  held.arm();
  auto backup = std::make_shared<Reply>();
  dispatch(context->dispatcher, "backup_start", backup);
  ASSERT_TRUE(held.wait_until_held());

  context.reset();
  host->run_until_idle();
  EXPECT_TRUE(backup->answered) << "the backup still ran after the app had ended";
  if (!backup->answered) {
    held.let_go();
    ASSERT_TRUE(host->run_until([&] { return backup->answered; }, 60s));
  }
  EXPECT_FALSE(backup->ok);
  EXPECT_EQ(json::dump(backup->value), R"({"code":"IO","detail":"취소","message":"취소됨"})");
  EXPECT_FALSE(backup::BACKUP_RUNNING.load());
  if (fs::exists(backups())) {
    EXPECT_TRUE(fs::is_empty(backups()));
  }
}

// A desktop whose open dialog stays open until the test closes it.
class OpenDialogHost final : public HeadlessHost {
 public:
  void pick_files(const FileDialogOptions&, std::function<void(FileDialogAnswer)> done) override {
    std::lock_guard lock(mutex_);
    done_ = std::move(done);
  }
  bool shown() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(done_);
  }
  void cancel() {
    std::function<void(FileDialogAnswer)> done;
    {
      std::lock_guard lock(mutex_);
      done.swap(done_);
    }
    if (done) done(FileDialogAnswer(std::optional<std::vector<std::string>>()));
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(FileDialogAnswer)> done_;
};

TEST(AppEndDialog, ADialogStillOpenAnswersAsCancelled) {
  testing::ScopedUserDirs dirs;
  auto host = std::make_shared<OpenDialogHost>();
  host->add_window("main");
  auto context = build_app_context(host);
  auto picked = std::make_shared<Reply>();
  dispatch(context->dispatcher, "pick_image_files", picked);
  ASSERT_TRUE(host->run_until([&] { return host->shown(); }, 60s));

  context.reset();
  host->run_until_idle();
  EXPECT_TRUE(picked->answered) << "the task still waited for the dialog after the app had ended";
  if (!picked->answered) {
    host->cancel();
    ASSERT_TRUE(host->run_until([&] { return picked->answered; }, 60s));
  }
  EXPECT_TRUE(picked->ok);
  EXPECT_EQ(picked->value, Json::array());
}

// A program that ends while a task empties the trash. The witness lives
// from before main to the very end of the process: it is the last thing
// the exit destroys, after every static that the task reports to.
class ExitWitness {
 public:
  ExitWitness() {
    // The file layer's fault state outlives the witness: the task's calls
    // pass through it.
    (void)platform::mutating_call_count();
  }
  ~ExitWitness() {
    if (!held_) return;  // not the program below
    if (held_->passed()) return;
    // The task is still held: the process has torn down its statics around
    // it. Let it go on, as a slow disk would, into what is gone.
    std::fputs("the trash was still being emptied while the program ended\n", stderr);
    held_->let_go();
    (void)held_->wait_for_a_call_after(30s);
    std::fflush(stderr);
    _exit(3);
  }
  HeldCall& hold() { return held_.emplace(); }

 private:
  std::optional<HeldCall> held_;
};

ExitWitness g_witness;

[[noreturn]] void end_while_emptying_the_trash() {
  auto app = std::make_unique<testing::StorageFixture>();
  for (const char* name : {"하나.md", "둘.md", "셋.md"}) {
    app->put(name, testing::memo_bytes({"# 메모"}));
    if (!app->call("move_to_trash", Json{{"path", name}}).ok) _exit(4);
  }
  HeldCall& held = g_witness.hold();
  held.arm();
  auto emptied = std::make_shared<Reply>();
  Invoke invoke;
  invoke.command = "empty_trash";
  invoke.window = "main";
  invoke.resolver = [emptied](bool ok, Json value) {
    emptied->answered = true;
    emptied->ok = ok;
    emptied->value = std::move(value);
  };
  if (!app->context->dispatcher.dispatch_command(std::move(invoke)) || !held.wait_until_held()) _exit(5);
  // What the task waits for comes from the main thread while the app ends;
  // after that, nothing lets it go but the witness.
  static bool ending = false;
  app->host->post_main([&held] {
    if (ending) held.let_go();
  });
  ending = true;
  app->context.reset();
  ending = false;
  app->host->run_until_idle();
  if (emptied->answered) {
    if (!emptied->ok || emptied->value["emptied"] != 3) {
      std::fprintf(stderr, "emptying answered %s\n", json::dump(emptied->value).c_str());
      _exit(6);
    }
    app.reset();
  } else {
    if (held.passed()) {
      std::fputs("the emptying went on after the app had ended\n", stderr);
      _exit(7);
    }
    // A task still at work keeps its storage and user folders.
    (void)app.release();
  }
  std::exit(0);
}

TEST(AppEndProcess, AProgramEndingWhileTheTrashIsEmptiedExitsOnlyOnceTheEmptyingIsDone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_while_emptying_the_trash(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vellox
