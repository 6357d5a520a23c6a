// The end of the session: the page asked to save, the wait for its report
// and for a running backup, the saves afterwards, the run-once rule, and a
// session end that is cancelled.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/context.h"
#include "backup/flags.h"
#include "host/headless_host.h"
#include "index/search_index.h"
#include "session_end/close_guard.h"
#include "session_end/session_end.h"
#include "platform/root_folder.h"
#include "sticky/store.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "support/index_state.h"
#include "support/manual_save_timer.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using storage::AppConfig;

constexpr const char* kTimeoutLine = "[종료] 저장을 기다리다 시간이 지나 그대로 끝냅니다\n";

// Records each wait; with time_runs_out the wait ends at once as if its
// limit had passed, after running what is queued.
class SessionHost : public HeadlessHost {
 public:
  void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    limits.push_back(limit);
    waiting.store(true);
    if (time_runs_out) {
      run_until_idle();
      return;
    }
    HeadlessHost::pump_until(done, limit);
  }
  std::vector<std::chrono::milliseconds> limits;
  bool time_runs_out = false;
  std::atomic<bool> waiting{false};
};

class SessionEndTest : public ::testing::Test {
 protected:
  SessionEndTest() {
    reset_flags();
    HeadlessWindow main;
    main.size = {1000, 700};
    host->add_window("main", main);
    host->add_window("sticky-abc");
    ctx = build_app_context(host);
    host->set_hooks(ctx->hooks);

    sticky::Sticky note;
    note.id = "abc";
    note.memo = "a.md";
    store().set_sticky_storage(app_data(), served_storage(), {note});

    testing::serve_loaded_index(index(), dirs.home() / "storage", cache_file());
  }
  ~SessionEndTest() override {
    // Leaves no session end behind for the next test.
    session_end_cancelled(ctx->app);
    reset_flags();
  }
  // The storage the notes and the index serve, as a lookup gives it.
  storage::ConnectedStorage served_storage() const {
    const fs::path root = dirs.home() / "storage";
    fs::create_directories(root);
    return {root, "store-1", platform::RootFolder::open(root).value()};
  }
  static void reset_flags() {
    SESSION_ENDING = false;
    SESSION_SAVES_DONE = false;
    backup::BACKUP_RUNNING = false;
    backup::BACKUP_CANCEL = false;
  }

  fs::path app_data() const { return dirs.config() / "Vellox"; }
  fs::path cache_file() const { return dirs.cache() / "Vellox" / "index.json"; }
  fs::path stickies_file() const { return app_data() / "storages" / "store-1" / "stickies.json"; }
  CloseGuard& guard() const { return *ctx->app.try_state<CloseGuard>(); }
  sticky::StickyStore& store() const { return *ctx->app.try_state<sticky::StickyStore>(); }
  index::SearchIndex& index() const { return *ctx->app.try_state<index::SearchIndex>(); }
  AppConfig config() const { return storage::load_config(app_data()).config; }

  bool all_saved() const {
    return config().window == storage::WindowSize{1000, 700} && fs::exists(cache_file()) && fs::exists(stickies_file());
  }
  void forget_saves() {
    fs::remove(cache_file());
    fs::remove(stickies_file());
    std::lock_guard lock(index().mutex);
    index().current->dirty = true;
  }

  // The page: answers "session-ending" by reporting its saves done through
  // the command, a little later, as a page would.
  void page_answers_session_ending() {
    host->set_event_listener([this](const RecordedEvent& e) {
      if (e.name != "vellox://session-ending") return;
      host->post_main([this] {
        Invoke invoke;
        invoke.command = "session_saves_done";
        invoke.window = "main";
        invoke.resolver = [this](bool ok, Json) { answered += ok; };
        ctx->dispatcher.dispatch_command(std::move(invoke));
      });
    });
  }

  std::vector<RecordedEvent> session_ending_events() const {
    std::vector<RecordedEvent> out;
    for (const auto& e : host->events())
      if (e.name == "vellox://session-ending") out.push_back(e);
    return out;
  }

  bool close_sticky_window() {
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    return ctx->hooks.window_event("sticky-abc", event);
  }
  void move_sticky_window(int x) {
    WindowEvent event;
    event.kind = WindowEventKind::Moved;
    event.x = x;
    event.y = 40;
    ctx->hooks.window_event("sticky-abc", event);
    timer->settle();
  }
  static sticky::Sticky note() {
    sticky::Sticky s;
    s.id = "abc";
    s.memo = "a.md";
    return s;
  }
  size_t sticky_count() {
    std::lock_guard lock(store().mutex);
    return store().loaded->stickies.size();
  }

  testing::ScopedUserDirs dirs;
  std::shared_ptr<SessionHost> host = std::make_shared<SessionHost>();
  std::unique_ptr<AppContext> ctx;
  std::shared_ptr<testing::ManualSaveTimer> timer = std::make_shared<testing::ManualSaveTimer>();
  int answered = 0;
};

TEST_F(SessionEndTest, CleanEditorNoBackupSavesAtOnceWithoutEventOrWait) {
  ::testing::internal::CaptureStderr();
  ctx->hooks.session_end();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(host->events().empty());
  EXPECT_TRUE(host->limits.empty());
  EXPECT_TRUE(all_saved());
  EXPECT_TRUE(store().shutting_down);
  EXPECT_FALSE(backup::BACKUP_CANCEL);
  // The session end neither closes windows nor ends the program.
  EXPECT_TRUE(host->window_exists("main"));
  EXPECT_FALSE(host->exit_code());
}

TEST_F(SessionEndTest, DirtyEditorAsksEveryWindowAndSavesOnceThePageReports) {
  guard().active = true;
  page_answers_session_ending();
  ::testing::internal::CaptureStderr();
  ctx->hooks.session_end();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(session_ending_events(), (std::vector<RecordedEvent>{{"vellox://session-ending", "*", Json(nullptr)}}));
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(host->limits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(4000)});
  EXPECT_TRUE(SESSION_SAVES_DONE);
  EXPECT_TRUE(all_saved());
}

TEST_F(SessionEndTest, PageThatNeverReportsIsGivenUpOnAfterTheLimitAndTheSavesStillRun) {
  guard().active = true;
  host->time_runs_out = true;
  ::testing::internal::CaptureStderr();
  ctx->hooks.session_end();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kTimeoutLine);
  EXPECT_EQ(session_ending_events().size(), 1u);
  EXPECT_EQ(host->limits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(4000)});
  EXPECT_TRUE(all_saved());
}

TEST_F(SessionEndTest, RunningBackupIsCancelledAndWaitedFor) {
  backup::BACKUP_RUNNING = true;
  // The backup stops at its next check of the cancel flag, once the session
  // end waits for it: stopping earlier would leave nothing to wait for.
  std::thread backup_task([this] {
    while (!backup::BACKUP_CANCEL || !host->waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    backup::BACKUP_RUNNING = false;
  });
  ::testing::internal::CaptureStderr();
  ctx->hooks.session_end();
  const std::string err = ::testing::internal::GetCapturedStderr();
  backup_task.join();
  EXPECT_EQ(err, "");
  EXPECT_TRUE(host->events().empty());  // editor clean: nobody to ask
  EXPECT_TRUE(backup::BACKUP_CANCEL);
  EXPECT_FALSE(backup::BACKUP_RUNNING);
  EXPECT_EQ(host->limits.size(), 1u);
  EXPECT_TRUE(all_saved());
}

TEST_F(SessionEndTest, HandledOncePerSessionEnd) {
  guard().active = true;
  page_answers_session_ending();
  ctx->hooks.session_end();  // the query
  forget_saves();
  ctx->hooks.session_end();  // the end itself
  handle_session_end(ctx->app);
  EXPECT_EQ(session_ending_events().size(), 1u);
  EXPECT_EQ(host->limits.size(), 1u);
  EXPECT_FALSE(fs::exists(stickies_file()));
}

TEST_F(SessionEndTest, WithoutAMainWindowTheOtherSavesStillRun) {
  ASSERT_TRUE(host->window_destroy("main"));  // saves the stickies and ends
  forget_saves();
  ctx->hooks.session_end();
  EXPECT_EQ(config().window, (storage::WindowSize{1200, 780}));
  EXPECT_TRUE(fs::exists(cache_file()));
  EXPECT_TRUE(fs::exists(stickies_file()));
}

// A session end that does not happen leaves the program as it was before
// it: closing a sticky window removes its note again, a backup that was
// asked to stop but still runs goes on, and the next session end is handled
// in full.
TEST_F(SessionEndTest, CancelledSessionEndSwitchesEverythingBackOn) {
  guard().active = true;
  page_answers_session_ending();
  backup::BACKUP_RUNNING = true;
  host->time_runs_out = true;  // the backup does not stop in time
  ::testing::internal::CaptureStderr();
  ctx->hooks.session_end();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kTimeoutLine);
  EXPECT_TRUE(backup::BACKUP_CANCEL);

  // While the end is pending, sticky windows closing keep their notes.
  EXPECT_FALSE(close_sticky_window());
  EXPECT_EQ(sticky_count(), 1u);

  session_end_cancelled(ctx->app);
  EXPECT_FALSE(SESSION_ENDING);
  EXPECT_FALSE(store().shutting_down);
  EXPECT_FALSE(backup::BACKUP_CANCEL);

  EXPECT_FALSE(close_sticky_window());
  EXPECT_EQ(sticky_count(), 0u);

  backup::BACKUP_RUNNING = false;
  host->time_runs_out = false;
  forget_saves();
  ctx->hooks.session_end();
  EXPECT_EQ(session_ending_events().size(), 2u);
  EXPECT_TRUE(all_saved());
  EXPECT_TRUE(store().shutting_down);
}

// While the session ends, the sticky windows may close and report moves as
// the desktop takes them down; the list written at the end is the whole list
// as it was. A cancelled end lets closes and moves count again.
TEST_F(SessionEndTest, StickyWindowsClosingOrMovingDuringTheEndLeaveTheListWhole) {
  guard().active = true;
  store().timer = timer;
  host->set_event_listener([this](const RecordedEvent& e) {
    if (e.name != "vellox://session-ending") return;
    host->post_main([this] {
      move_sticky_window(0);  // the desktop takes the window down
      EXPECT_FALSE(close_sticky_window());
      session_saves_done();
    });
  });
  ctx->hooks.session_end();
  ASSERT_TRUE(fs::exists(stickies_file()));
  EXPECT_EQ(sticky::parse_stickies_file(testing::read_bytes(stickies_file())), std::vector<sticky::Sticky>{note()});
  EXPECT_EQ(sticky_count(), 1u);
  EXPECT_EQ(timer->threads_started(), 0);  // no deferred save either

  session_end_cancelled(ctx->app);
  move_sticky_window(300);
  timer->advance(std::chrono::milliseconds(500));
  sticky::Sticky moved = note();
  moved.x = 300;
  moved.y = 40;
  EXPECT_EQ(sticky::parse_stickies_file(testing::read_bytes(stickies_file())), std::vector<sticky::Sticky>{moved});
  EXPECT_FALSE(close_sticky_window());
  EXPECT_EQ(sticky_count(), 0u);
}

TEST_F(SessionEndTest, CancellationDuringTheWaitIsAppliedWhenTheHandlingEnds) {
  guard().active = true;
  host->set_event_listener([this](const RecordedEvent& e) {
    if (e.name != "vellox://session-ending") return;
    host->post_main([this] {
      session_end_cancelled(ctx->app);  // the session manager changed its mind
      session_saves_done();
    });
  });
  ctx->hooks.session_end();
  EXPECT_TRUE(all_saved());
  EXPECT_FALSE(SESSION_ENDING);
  EXPECT_FALSE(store().shutting_down);
}

TEST_F(SessionEndTest, CancellationAfterTheMainWindowIsGoneKeepsTheNotes) {
  ctx->hooks.session_end();
  ASSERT_TRUE(host->window_destroy("main"));
  session_end_cancelled(ctx->app);
  EXPECT_TRUE(store().shutting_down);
  EXPECT_FALSE(close_sticky_window());
  EXPECT_EQ(sticky_count(), 1u);
}

TEST_F(SessionEndTest, CancellingWhenNothingWasHandledChangesNothing) {
  backup::BACKUP_CANCEL = true;  // the user's own cancel
  store().shutting_down = true;  // the main window already went
  session_end_cancelled(ctx->app);
  EXPECT_TRUE(backup::BACKUP_CANCEL);
  EXPECT_TRUE(store().shutting_down);
}

}  // namespace
}  // namespace vellox
