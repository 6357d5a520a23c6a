// Closing, hiding and quitting, the exit saves, the setup hook, the tray, a
// second start and the sticky-note windows' moves, sizes and closes, driven
// through the hooks that the shell calls, on a headless host.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "app/window_events.h"
#include "backup/flags.h"
#include "host/headless_host.h"
#include "index/search_index.h"
#include "session_end/close_guard.h"
#include "session_end/exit_saves.h"
#include "platform/root_folder.h"
#include "sticky/store.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "support/index_state.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using storage::AppConfig;
using testing::read_bytes;
using testing::ScopedEnv;

// Feeds window events, tray choices and second starts into the hooks, then checks what the host
// recorded and what reached the disk. For a close request the hook's result matters: true holds
// the window open while the page is asked, false lets it go. Which one comes back depends on the
// configuration, the tray, the backup flag and the two flags of the close guard, so tests set
// these first. Sticky windows take another path: their events change the note list in the store,
// which is written to its file separately.
class WindowEventsTest : public ::testing::Test {
 protected:
  WindowEventsTest() {
    backup::BACKUP_RUNNING = false;
    HeadlessWindow main;
    // Fractions on both sides make the rounding visible: this size must be saved as 1000 x 701.
    main.size = {1000.4, 700.6};
    host->add_window("main", main);
    host->add_window("sticky-abc");
    ctx = build_app_context(host);
    host->set_hooks(ctx->hooks);
  }
  ~WindowEventsTest() override { backup::BACKUP_RUNNING = false; }

  fs::path app_data() const { return dirs.config() / "Vellox"; }
  // Returns void because the ASSERT macros of GoogleTest need that; a failed assertion ends this
  // helper, not the calling test.
  void change_config(const std::function<void(AppConfig&)>& change) {
    ASSERT_TRUE(storage::update_app_config(app_data(), [&](AppConfig& c) {
      change(c);
      return true;
    }));
  }
  AppConfig config() const { return storage::load_config(app_data()).config; }
  CloseGuard& guard() const { return *ctx->app.try_state<CloseGuard>(); }
  sticky::StickyStore& store() const { return *ctx->app.try_state<sticky::StickyStore>(); }
  index::SearchIndex& index() const { return *ctx->app.try_state<index::SearchIndex>(); }

  // An index that serves a storage and has changes the cache lacks.
  fs::path give_index_unsaved_changes() {
    const fs::path cache = dirs.cache() / "Vellox" / "index.json";
    index::IndexMap entries;
    // One entry that the cache file does not hold gives the next save something to write.
    entries.emplace("a.md", index::IndexRecord({"a"}, std::nullopt, 0));
    testing::serve_loaded_index(index(), dirs.home() / "storage", cache, std::move(entries));
    return cache;
  }

  // The folder name is the storage id, so it must match the "store-1" in served_storage().
  fs::path stickies_file() const { return app_data() / "storages" / "store-1" / "stickies.json"; }
  void load_stickies(std::vector<sticky::Sticky> list) {
    store().set_sticky_storage(app_data(), served_storage(), std::move(list));
  }
  // The storage the notes serve, as a lookup gives it.
  storage::ConnectedStorage served_storage() const {
    const fs::path root = dirs.home() / "storage";
    // The folder must exist before RootFolder::open, whose result is unwrapped without a check.
    fs::create_directories(root);
    return {root, "store-1", platform::RootFolder::open(root).value()};
  }
  static sticky::Sticky note(std::string id, std::string memo) {
    sticky::Sticky s;
    s.id = std::move(id);
    s.memo = std::move(memo);
    return s;
  }
  std::vector<sticky::Sticky> stored_stickies() {
    // The list is copied under the store's mutex, since a deferred save may be using it. With
    // nothing loaded the copy is empty, so callers cannot tell that from an empty list.
    std::lock_guard lock(store().mutex);
    return store().loaded ? store().loaded->stickies : std::vector<sticky::Sticky>{};
  }

  // Calls the hook itself instead of closing through the host, so a test sees the raw answer and
  // the window is not destroyed.
  bool close_request(const std::string& label) {
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    return ctx->hooks.window_event(label, event);
  }

  testing::ScopedUserDirs dirs;
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  std::unique_ptr<AppContext> ctx;
};

TEST(CloseActionTable, EveryRowOfTheDecision) {
  struct Row {
    bool tray, closing, notice_shown, active;
    CloseAction action;
  };
  // Closing wins over everything else. Without a tray the answer is Quit even with unsaved work,
  // as asking the page is left to the quit path. With a tray, a notice not yet shown comes first,
  // whatever the editor's state; after that, unsaved work means AskHide and a clean editor
  // HideDirect.
  const std::vector<Row> rows = {
      {false, false, false, false, CloseAction::Quit},       {false, false, true, true, CloseAction::Quit},
      {false, true, false, true, CloseAction::AllowClose},   {true, true, false, false, CloseAction::AllowClose},
      {true, false, false, false, CloseAction::AskHideNotice}, {true, false, false, true, CloseAction::AskHideNotice},
      {true, false, true, true, CloseAction::AskHide},       {true, false, true, false, CloseAction::HideDirect},
  };
  for (const auto& r : rows)
    EXPECT_EQ(decide_close_action(r.tray, r.closing, r.notice_shown, r.active), r.action)
        << r.tray << r.closing << r.notice_shown << r.active;
}

// Closing the main window with the user's close button, for each setting.
TEST_F(WindowEventsTest, ClosingTheMainWindowFollowsTheSettings) {
  struct Case {
    std::string name;
    bool close_to_tray;
    bool notice_shown;
    bool active;
    bool closing;
    std::vector<RecordedEvent> events;
    bool window_left;      // the main window still exists
    bool visible_after;
    bool saved;            // size and index cache saved
    std::optional<int> exit_code;
  };
  const Json notice_true = Json::parse(R"({"notice":true})");
  const Json notice_false = Json::parse(R"({"notice":false})");
  // Rows that ask the page save nothing and leave the window visible; rows that hide or quit save
  // both the size and the index cache. In the hide request, "notice" is true as long as the notice
  // has not been shown.
  const std::vector<Case> cases = {
      {"first close with the defaults", true, false, false, false,
       {{"vellox://hide-requested", "*", notice_true}}, true, true, false, std::nullopt},
      {"notice not shown, editor dirty", true, false, true, false,
       {{"vellox://hide-requested", "*", notice_true}}, true, true, false, std::nullopt},
      {"tray, notice shown, clean", true, true, false, false, {}, true, false, true, std::nullopt},
      {"tray, notice shown, dirty", true, true, true, false,
       {{"vellox://hide-requested", "*", notice_false}}, true, true, false, std::nullopt},
      {"no tray, dirty", false, true, true, false, {{"vellox://close-requested", "*", Json(nullptr)}}, true, true,
       false, std::nullopt},
      {"no tray, clean", false, false, false, false, {}, false, false, true, 0},
      {"closing allowed", true, false, true, true, {}, false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->clear_records();
    HeadlessWindow main;
    main.size = {1000.4, 700.6};
    // Put back for each row, because an earlier row may have hidden or destroyed the window.
    host->add_window("main", main);
    change_config([&](AppConfig& cfg) {
      cfg.close_to_tray = c.close_to_tray;
      cfg.hide_notice_shown = c.notice_shown;
      // Differs from the window's 1000 x 701, so the stored size tells whether this row saved.
      cfg.window = {1200, 780};
    });
    guard().active = c.active;
    guard().closing = c.closing;
    const fs::path cache = give_index_unsaved_changes();
    // Removed so that a cache file found afterwards can only come from this row's close, not from
    // an earlier row.
    std::filesystem::remove(cache);

    ASSERT_TRUE(host->window_close("main"));
    // The checks below hold only after the host has worked through what the close set off.
    host->run_until_idle();

    EXPECT_EQ(host->events(), c.events);
    EXPECT_EQ(host->window_exists("main"), c.window_left);
    if (c.window_left) {
      EXPECT_EQ(host->window_state("main")->visible, c.visible_after);
    }
    EXPECT_EQ(host->exit_code(), c.exit_code);
    // Compares two booleans, so a row that should not save fails if the new size was written.
    EXPECT_EQ(config().window == (storage::WindowSize{1000, 701}), c.saved);
    EXPECT_EQ(fs::exists(cache), c.saved);
    // The back end never records the tray notice itself.
    EXPECT_EQ(config().hide_notice_shown, c.notice_shown);
  }
}

TEST_F(WindowEventsTest, QuitWithADirtyEditorBringsTheWindowForwardAndAsksThePage) {
  change_config([](AppConfig& c) { c.close_to_tray = false; });
  HeadlessWindow hidden;
  hidden.visible = false;
  hidden.minimized = true;
  // Hidden and minimized at once, so the page's question would go unseen unless the window is
  // restored, shown and focused.
  host->add_window("main", hidden);
  guard().active = true;

  EXPECT_TRUE(close_request("main"));
  EXPECT_TRUE(host->window_state("main")->visible);
  EXPECT_FALSE(host->window_state("main")->minimized);
  EXPECT_TRUE(host->window_state("main")->focused);
  EXPECT_EQ(host->events(), (std::vector<RecordedEvent>{{"vellox://close-requested", "*", Json(nullptr)}}));
  // Asking is not yet permission: closing stays false and no exit code is set until the page
  // answers.
  EXPECT_FALSE(guard().closing);
  EXPECT_FALSE(host->exit_code());
}

TEST_F(WindowEventsTest, TrayQuitWhileABackupRunsAsksThePageInsteadOfQuitting) {
  // The editor is clean here, so the backup alone makes the quit ask the page.
  backup::BACKUP_RUNNING = true;
  ctx->hooks.tray_menu("quit");
  EXPECT_EQ(host->events(), (std::vector<RecordedEvent>{{"vellox://close-requested", "*", Json(nullptr)}}));
  EXPECT_TRUE(host->window_exists("main"));

  // The page then closes the window; a second quit after that goes through.
  backup::BACKUP_RUNNING = false;
  host->clear_records();
  // The default close_to_tray is still on, yet this quits and does not hide: the setting governs
  // the close button, not the tray's quit entry.
  ctx->hooks.tray_menu("quit");
  EXPECT_TRUE(host->events().empty());
  EXPECT_FALSE(host->window_exists("main"));
  EXPECT_EQ(host->exit_code(), 0);
  EXPECT_TRUE(guard().closing);
  EXPECT_FALSE(guard().active);
}

TEST_F(WindowEventsTest, QuitWithoutAMainWindowEndsTheProgramWithoutSaving) {
  ASSERT_TRUE(host->window_destroy("main"));
  host->clear_records();
  // Written after the window is gone, so finding 900 x 600 at the end shows that request_quit
  // saved no size of its own.
  change_config([](AppConfig& c) { c.window = {900, 600}; });
  request_quit(ctx->app);
  EXPECT_EQ(host->exit_code(), 0);
  EXPECT_EQ(config().window, (storage::WindowSize{900, 600}));
}

TEST_F(WindowEventsTest, OnceClosingIsAllowedEveryLaterCloseGoesThrough) {
  // With the notice shown and unsaved work, a close would normally ask about hiding; closing must
  // override that.
  change_config([](AppConfig& c) { c.hide_notice_shown = true; });
  guard().closing = true;
  guard().active = true;  // even with unsaved work: the page already answered
  EXPECT_FALSE(close_request("main"));
  EXPECT_TRUE(host->events().empty());
}

TEST_F(WindowEventsTest, MaximizedOrMinimizedWindowKeepsTheStoredSize) {
  change_config([](AppConfig& c) { c.window = {900, 600}; });
  // Each state is tried alone, since either one means that the current size is not the one to
  // restore next time.
  for (auto state : {std::pair{true, false}, std::pair{false, true}}) {
    HeadlessWindow w;
    w.size = {1800, 1000};
    w.maximized = state.first;
    w.minimized = state.second;
    host->add_window("main", w);
    save_window_state(*host, "main");
    EXPECT_EQ(config().window, (storage::WindowSize{900, 600}));
  }
  HeadlessWindow normal;
  // Rounds to the nearest whole number: 1023.5 becomes 1024 and 767.49 becomes 767.
  normal.size = {1023.5, 767.49};
  host->add_window("main", normal);
  save_window_state(*host, "main");
  EXPECT_EQ(config().window, (storage::WindowSize{1024, 767}));

  // A size below the minimum is stored as the default size.
  normal.size = {150, 767};
  host->add_window("main", normal);
  save_window_state(*host, "main");
  EXPECT_EQ(config().window, (storage::WindowSize{1200, 780}));
}

TEST_F(WindowEventsTest, DestroyingTheMainWindowSavesTheStickiesAndEndsWithZero) {
  // The note is only in memory at this point, so the file found below must come from the destroy.
  load_stickies({note("abc", "a.md")});
  ASSERT_TRUE(host->window_destroy("main"));
  EXPECT_EQ(host->exit_code(), 0);
  EXPECT_TRUE(store().shutting_down);
  ASSERT_TRUE(fs::exists(stickies_file()));
  EXPECT_EQ(sticky::parse_stickies_file(read_bytes(stickies_file())), stored_stickies());

  // Sticky windows that close as the program ends keep their notes.
  EXPECT_FALSE(close_request("sticky-abc"));
  EXPECT_EQ(stored_stickies().size(), 1u);
}

TEST_F(WindowEventsTest, ClosingAStickyWindowRemovesItsNoteAndRewritesTheList) {
  load_stickies({note("abc", "a.md"), note("def", "b.md")});
  // Puts both notes in the file first, so the check below proves a rewrite and not just a first
  // save.
  store().save_stickies();
  EXPECT_FALSE(close_request("sticky-abc"));
  EXPECT_EQ(stored_stickies(), (std::vector<sticky::Sticky>{note("def", "b.md")}));
  // Pins the exact bytes of the file: two-space indents, positions as integers, sizes with a
  // decimal point and no newline at the end.
  EXPECT_EQ(read_bytes(stickies_file()),
            "{\n  \"stickies\": [\n    {\n      \"id\": \"def\",\n      \"memo\": \"b.md\",\n      \"x\": 0,\n"
            "      \"y\": 0,\n      \"width\": 280.0,\n      \"height\": 280.0,\n      \"color\": \"yellow\",\n"
            "      \"alwaysOnTop\": false\n    }\n  ]\n}");

  // Labels are matched exactly: another case or a longer id is not the note.
  EXPECT_FALSE(close_request("sticky-DEF"));
  EXPECT_FALSE(close_request("sticky-def0"));
  EXPECT_EQ(stored_stickies().size(), 1u);
}

TEST_F(WindowEventsTest, StickyMovesAndSizesAreStoredAndSavedOnceQuiet) {
  load_stickies({note("abc", "a.md")});
  WindowEvent moved;
  moved.kind = WindowEventKind::Moved;
  moved.x = -1500;  // a monitor left of the primary one
  moved.y = 20;
  EXPECT_FALSE(ctx->hooks.window_event("sticky-abc", moved));

  // 301 x 451 physical pixels at 150 %.
  WindowEvent resized;
  resized.kind = WindowEventKind::Resized;
  // The event carries logical sizes: 301 / 1.5 is about 200.67 and is stored as 201, and 451 / 1.5
  // is about 300.67 and is stored as 301.
  resized.width = 301 / 1.5;
  resized.height = 451 / 1.5;
  EXPECT_FALSE(ctx->hooks.window_event("sticky-abc", resized));

  // A resize with no width or height filled in, as for a minimized window, must leave the stored
  // 201 x 301 alone.
  WindowEvent minimized;
  minimized.kind = WindowEventKind::Resized;
  EXPECT_FALSE(ctx->hooks.window_event("sticky-abc", minimized));

  sticky::Sticky expected = note("abc", "a.md");
  expected.x = -1500;
  expected.y = 20;
  expected.width = 201;
  expected.height = 301;
  EXPECT_EQ(stored_stickies(), std::vector<sticky::Sticky>{expected});

  // The deferred save writes the list once the changes stop.
  ASSERT_TRUE(host->run_until([&] {
    return fs::exists(stickies_file()) && !store().save_pending.load();
  }));
  EXPECT_EQ(sticky::parse_stickies_file(read_bytes(stickies_file())), std::vector<sticky::Sticky>{expected});
}

TEST_F(WindowEventsTest, EventsOfUnknownStickiesAndOtherWindowsChangeNothing) {
  load_stickies({note("abc", "a.md")});
  WindowEvent moved;
  moved.kind = WindowEventKind::Moved;
  moved.x = 5;
  // This label has the sticky form but no matching note, while "other" lacks the prefix; neither
  // may change the list or schedule a save.
  EXPECT_FALSE(ctx->hooks.window_event("sticky-zzz", moved));
  EXPECT_FALSE(ctx->hooks.window_event("other", moved));
  EXPECT_FALSE(close_request("other"));
  EXPECT_EQ(stored_stickies(), std::vector<sticky::Sticky>{note("abc", "a.md")});
  EXPECT_FALSE(store().save_pending);
}

TEST_F(WindowEventsTest, SetupSizesCentresAndShowsUnlessStartedHidden) {
  change_config([](AppConfig& c) { c.window = {900, 640}; });
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden);
    HeadlessWindow w;
    w.visible = false;
    host->add_window("main", w);
    host->clear_records();
    // Builds its own hooks because the hidden flag is fixed when they are made.
    auto hooks = make_shell_hooks(ctx->app, hidden);
    hooks.setup();
    EXPECT_EQ(host->window_state("main")->size.width, 900);
    EXPECT_EQ(host->window_state("main")->size.height, 640);
    EXPECT_EQ(host->window_state("main")->visible, !hidden);
    // Order matters: the window is sized and centred before it is shown, so it does not jump on
    // screen. A hidden start does the first two steps as well, ready for a later show.
    std::vector<RecordedWindowCall> expected = {{"set_size", "main"}, {"center", "main"}};
    if (!hidden) expected.push_back({"show", "main"});
    EXPECT_EQ(host->window_calls(), expected);
  }
}

TEST_F(WindowEventsTest, SetupWithoutAppDataKeepsTheSizeAndStillShows) {
  // Both variables must go, because the configuration folder falls back to one under HOME when
  // XDG_CONFIG_HOME is unset.
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  HeadlessWindow w;
  w.visible = false;
  host->add_window("main", w);
  host->clear_records();
  ctx->hooks.setup();
  // With no stored size to apply, sizing and centring are both skipped, but the window must still
  // appear.
  EXPECT_EQ(host->window_calls(), (std::vector<RecordedWindowCall>{{"show", "main"}}));
}

TEST_F(WindowEventsTest, TrayAndSecondStartBringTheWindowForwardExceptAStartAtLogin) {
  auto hide = [&] {
    HeadlessWindow w;
    w.visible = false;
    w.minimized = true;
    host->add_window("main", w);
  };
  auto forward = [&] {
    auto w = host->window_state("main");
    return w->visible && !w->minimized && w->focused;
  };
  hide();
  // The flag counts at any place among the arguments, not just the first.
  ctx->hooks.second_instance({"/usr/bin/vellox", "--other", "--autostart"}, "/");
  EXPECT_FALSE(forward());
  // The match is case-sensitive, so this is an ordinary second start. The window is still hidden
  // from the call before, which is why hide() is not repeated.
  ctx->hooks.second_instance({"/usr/bin/vellox", "--Autostart"}, "/");
  EXPECT_TRUE(forward());

  hide();
  ctx->hooks.tray_activate();
  EXPECT_TRUE(forward());

  hide();
  // An unknown menu id is ignored, so the window stays hidden until "open" arrives.
  ctx->hooks.tray_menu("unknown");
  EXPECT_FALSE(forward());
  ctx->hooks.tray_menu("open");
  EXPECT_TRUE(forward());
  EXPECT_FALSE(host->exit_code());
}

TEST_F(WindowEventsTest, WithoutATrayHostACloseQuitsAndASecondStartAtLoginShowsTheWindow) {
  // close_to_tray stays on in the configuration, but with no tray showing there would be no icon
  // to bring a hidden window back, so a close is treated as a quit.
  host->set_tray_visible(false);
  change_config([&](AppConfig& cfg) {
    cfg.close_to_tray = true;
    cfg.hide_notice_shown = true;
  });

  // Unsaved work: the page is asked to save before quitting, not to hide.
  guard().active = true;
  ASSERT_TRUE(host->window_close("main"));
  host->run_until_idle();
  EXPECT_EQ(host->events(), (std::vector<RecordedEvent>{{"vellox://close-requested", "*", Json(nullptr)}}));
  EXPECT_TRUE(host->window_exists("main"));

  // A hidden window with no tray to reach it from comes forward even for a
  // start at login.
  HeadlessWindow hidden;
  hidden.visible = false;
  host->add_window("main", hidden);
  ctx->hooks.second_instance({"/usr/bin/vellox", "--autostart"}, "/");
  EXPECT_TRUE(host->window_state("main")->visible);

  // Clean: the close quits instead of hiding.
  host->clear_records();
  guard().active = false;
  ASSERT_TRUE(host->window_close("main"));
  host->run_until_idle();
  EXPECT_TRUE(host->events().empty());
  EXPECT_FALSE(host->window_exists("main"));
  EXPECT_EQ(host->exit_code(), 0);
}

TEST_F(WindowEventsTest, HooksOutliveTheHostHarmlessly) {
  // A copy of the hooks is kept, as a shell might hold them, while the host's own set, the context
  // and the last reference to the host are dropped.
  auto hooks = ctx->hooks;
  std::weak_ptr<HeadlessHost> weak = host;
  host->set_hooks({});
  ctx.reset();
  host.reset();
  EXPECT_TRUE(weak.expired());  // the hooks did not keep the host alive
  WindowEvent event;
  // With the host gone the hook answers false, which holds nothing back, and the tray's quit below
  // simply returns.
  EXPECT_FALSE(hooks.window_event("main", event));
  hooks.tray_menu("quit");
}

}  // namespace
}  // namespace vellox
