// The window and shell commands, called through the dispatcher as the pages
// call them, on a headless host and real temporary folders.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/context.h"
#include "backup/flags.h"
#include "commands/window.h"
#include "host/headless_host.h"
#include "host/start_hidden.h"
#include "index/search_index.h"
#include "session_end/close_guard.h"
#include "session_end/session_end.h"
#include "storage/config.h"
#include "support/index_state.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using storage::AppConfig;
using testing::app_error;

using Reply = testing::CommandReply;

// Sends commands through the dispatcher of a context built over a headless host, then checks the
// reply together with what the host recorded: window states, events, opened addresses and the exit
// code. The configuration is read back from disk at each check, so a test sees what was really
// saved. The close guard, by contrast, is the live object that the commands share, so tests set
// its flags before a call and read them afterwards. The backup and session flags are globals that
// outlive a fixture, which is why the constructor resets them. The last test needs no host and
// calls the URI encoder directly.
class WindowCommandsTest : public ::testing::Test {
 protected:
  WindowCommandsTest() {
    SESSION_SAVES_DONE = false;
    backup::BACKUP_RUNNING = false;
    HeadlessWindow main;
    // Whole numbers, so the size saved later compares equal to 1000 x 700 without rounding.
    main.size = {1000, 700};
    host->add_window("main", main);
    host->add_window("sticky-abc");
    host->add_window("sticky-def");
    ctx = build_app_context(host);
    host->set_hooks(ctx->hooks);
  }
  ~WindowCommandsTest() override { backup::BACKUP_RUNNING = false; }

  // Suits only commands that answer before dispatch_command returns, because the resolver writes
  // into a local variable by reference.
  Reply call(const std::string& command, Json payload = Json::object(), const std::string& window = "main") {
    std::optional<Reply> reply;
    Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(payload);
    invoke.window = window;
    invoke.resolver = [&](bool ok, Json value) { reply = Reply{ok, std::move(value)}; };
    EXPECT_TRUE(ctx->dispatcher.dispatch_command(std::move(invoke))) << command;
    EXPECT_TRUE(reply.has_value()) << command << " did not answer at once";
    // A missing answer has already failed the check above; the default Reply lets the caller go on
    // without reading an empty optional.
    return reply.value_or(Reply{});
  }

  fs::path app_data() const { return dirs.config() / "Vellox"; }
  AppConfig config() const { return storage::load_config(app_data()).config; }
  CloseGuard& guard() const { return *ctx->app.try_state<CloseGuard>(); }

  // A connected storage as the opening leaves it in the configuration.
  fs::path connect_storage(const std::string& name = "저장소") {
    // The folder is created before the configuration names it, both as the current storage and as
    // the recent entry that ties the path to the id "store-1".
    const fs::path root = dirs.home() / name;
    fs::create_directories(root);
    EXPECT_TRUE(storage::update_app_config(app_data(), [&](AppConfig& c) {
      c.current_storage = root;
      c.recent_storages = {{root, "store-1"}};
      return true;
    }));
    return root;
  }

  // Members are destroyed in reverse order, so the context goes first, then this reference to the
  // host, and the temporary folders last.
  testing::ScopedUserDirs dirs;
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  std::unique_ptr<AppContext> ctx;
};

TEST_F(WindowCommandsTest, SetCloseGuardSetsAndClearsTheFlag) {
  EXPECT_TRUE(call("set_close_guard", {{"active", true}}).ok);
  EXPECT_TRUE(guard().active);
  // An empty object is a valid payload that lacks the key, so the refusal comes from reading the
  // argument and names both the key and the command.
  auto missing = call("set_close_guard", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "invalid args `active` for command `set_close_guard`: command set_close_guard missing "
                           "required key active");
  EXPECT_TRUE(guard().active);  // unchanged by the refused call
  EXPECT_TRUE(call("set_close_guard", {{"active", false}}).ok);
  EXPECT_FALSE(guard().active);
}

TEST_F(WindowCommandsTest, CloseMainWindowClosesEvenWhileABackupRunsWithTheExitSaves) {
  guard().active = true;
  // An active guard and a running backup are both set, yet the command must not ask the page
  // again: active is cleared, closing is set and no event goes out.
  backup::BACKUP_RUNNING = true;
  auto reply = call("close_main_window");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, Json(nullptr));
  EXPECT_FALSE(guard().active);
  EXPECT_TRUE(guard().closing);
  EXPECT_FALSE(host->window_exists("main"));
  EXPECT_EQ(host->exit_code(), 0);
  EXPECT_EQ(config().window, (storage::WindowSize{1000, 700}));
  EXPECT_TRUE(host->events().empty());
}

TEST_F(WindowCommandsTest, CloseMainWindowRefusedByTheShellAnswersAPlainTextAndKeepsTheFlags) {
  // With the window already gone, the command has nothing to close and must fail.
  ASSERT_TRUE(host->window_destroy("main"));
  auto reply = call("close_main_window");
  EXPECT_FALSE(reply.ok);
  // The reply is a bare string, unlike the storage errors further down, which are objects with a
  // code and a detail.
  EXPECT_EQ(reply.value, "failed to close window `main`");
  EXPECT_TRUE(guard().closing);
}

TEST_F(WindowCommandsTest, HideMainWindowSavesSizeAndIndexCacheAndHides) {
  auto index = ctx->app.try_state<index::SearchIndex>();
  const fs::path cache = dirs.cache() / "Vellox" / "x" / "index.json";
  testing::serve_loaded_index(*index, dirs.home(), cache);
  EXPECT_TRUE(call("hide_main_window").ok);
  EXPECT_FALSE(host->window_state("main")->visible);
  EXPECT_EQ(config().window, (storage::WindowSize{1000, 700}));
  EXPECT_TRUE(fs::exists(cache));
  // Hiding by command does not count as having shown the notice, so the flag stays false.
  EXPECT_FALSE(config().hide_notice_shown);
}

TEST_F(WindowCommandsTest, ShowStorageLostBringsMainForwardAndReloadsEveryStickyWindow) {
  HeadlessWindow hidden;
  hidden.visible = false;
  hidden.minimized = true;
  // Adding "main" again replaces the constructor's window. It starts both hidden and minimized, so
  // the command has to undo both.
  host->add_window("main", hidden);
  host->add_window("stickyx");  // not a sticky window: no "-"
  EXPECT_TRUE(call("show_storage_lost").ok);
  auto main = host->window_state("main");
  EXPECT_TRUE(main->visible && !main->minimized && main->focused);
  // Each event goes to one label instead of "*", and the exact list also proves that "main" and
  // "stickyx" received none.
  EXPECT_EQ(host->events(), (std::vector<RecordedEvent>{{"vellox://sticky-reload", "sticky-abc", Json(nullptr)},
                                                        {"vellox://sticky-reload", "sticky-def", Json(nullptr)}}));
}

TEST_F(WindowCommandsTest, SmallCommandsIgnoreTheirPayload) {
  for (Payload payload : {Payload(Json::object()), Payload(Json(5)), Payload(Bytes{1, 2, 3})}) {
    // Reset in each round, so a true value afterwards comes from this payload's call and not from
    // an earlier one.
    SESSION_SAVES_DONE = false;
    // The Invoke is built by hand because call() takes only JSON, while one of the payloads is raw
    // bytes.
    Invoke invoke;
    std::optional<Reply> reply;
    invoke.command = "session_saves_done";
    invoke.payload = payload;
    invoke.resolver = [&](bool ok, Json v) { reply = Reply{ok, v}; };
    ASSERT_TRUE(ctx->dispatcher.dispatch_command(std::move(invoke)));
    EXPECT_TRUE(reply && reply->ok && reply->value.is_null());
    EXPECT_TRUE(SESSION_SAVES_DONE);

    invoke = Invoke{"app_version", payload, "main", [&](bool ok, Json v) { reply = Reply{ok, v}; }};
    ASSERT_TRUE(ctx->dispatcher.dispatch_command(std::move(invoke)));
    EXPECT_EQ(reply->value, "1.1.0");
  }
}

TEST_F(WindowCommandsTest, StartupElapsedIsAWholeNumberThatNeverGoesBack) {
  record_start_instant();
  auto first = call("startup_elapsed_ms");
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto second = call("startup_elapsed_ms");
  // An unsigned JSON number rules out fractions and negative values. The order check below accepts
  // equal readings too.
  ASSERT_TRUE(first.value.is_number_unsigned());
  ASSERT_TRUE(second.value.is_number_unsigned());
  EXPECT_GE(second.value.get<std::uint64_t>(), first.value.get<std::uint64_t>());
}

TEST_F(WindowCommandsTest, OpenWebUrlOpensOnlyAcceptableAddressesExactlyAsSent) {
  const std::string long_host(2048 - 8, 'a');
  const std::vector<std::string> accepted = {
      "https://example.com",
      "http://example.com/path?q=1#x",
      "HTTPS://Example.com/A",
      "hTtP://localhost:8080",
      "https://" + long_host,  // exactly 2,048 bytes
      "https://例え.jp/경로",
  };
  for (const auto& url : accepted) {
    host->clear_records();
    auto reply = call("open_web_url", {{"url", url}});
    EXPECT_TRUE(reply.ok) << url << " " << reply.value.dump();
    EXPECT_EQ(host->opened_uris(), std::vector<std::string>{url});
  }

  // These fail for a missing host, another scheme, a missing slash, a quote, whitespace or a
  // control character, including the multi-byte ones beyond ASCII, or for their length.
  const std::vector<std::string> refused = {
      "https://",
      "http://",
      "https:///path",
      "https://?q",
      "http://#x",
      "mailto:someone@example.com",
      "ftp://example.com/file",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "https:/example.com",
      "http:",
      "",
      "https://exa mple.com",
      "https://example.com/\"x\"",
      "https://example.com/\ttab",
      "https://example.com/\x7f",
      "https://example.com/\xc2\x85",       // U+0085
      "https://example.com/\xc2\xa0",       // no-break space
      "https://example.com/\xe3\x80\x80",   // ideographic space
      "https://example.com/\xe2\x80\xa8",   // line separator
      " https://example.com",
      "https://" + long_host + "a",  // 2,049 bytes
  };
  for (const auto& url : refused) {
    host->clear_records();
    auto reply = call("open_web_url", {{"url", url}});
    EXPECT_FALSE(reply.ok) << url;
    EXPECT_EQ(reply.value, app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "열 수 없는 주소입니다: " + url));
    EXPECT_TRUE(host->opened_uris().empty()) << url;
  }
  EXPECT_TRUE(host->shown_items().empty());
}

TEST_F(WindowCommandsTest, OpenWebUrlReportsTheDesktopRefusing) {
  // The address itself is acceptable, so the error is IO with the host's reason in brackets, not
  // INVALID_INPUT.
  host->set_desktop_failure("no handler for https");
  auto reply = call("open_web_url", {{"url", "https://example.com"}});
  EXPECT_EQ(reply.value,
            app_error("IO", "파일 작업 중 오류가 발생했습니다", "기본 앱으로 열지 못함 (no handler for https)"));
}

TEST_F(WindowCommandsTest, OpenFolderWithoutAStorageAnswersTheStorageError) {
  // An empty path means the storage root, so only the missing storage can cause this refusal.
  auto reply = call("open_folder_in_explorer", {{"path", ""}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "STORAGE_MISSING");
  EXPECT_TRUE(host->opened_uris().empty());
}

TEST_F(WindowCommandsTest, OpenFolderOpensFoldersOfTheStorageAndRefusesTheRest) {
  const fs::path root = connect_storage();
  fs::create_directories(root / "회의 #1" / "sub");
  fs::create_directories(root / ".trash");
  fs::create_directories(root / "notes" / ".hidden");
  testing::write_bytes(root / "memo.md", "x");
  fs::create_directories(dirs.home() / "outside");
  // The outside folder is tried by two routes: ".." is refused for the form of the path, the link
  // because its target lies outside the storage.
  fs::create_directory_symlink(dirs.home() / "outside", root / "link");

  const std::string root_uri = file_uri_from_path(root.string());
  struct Case {
    std::string path;
    std::optional<std::string> uri;  // opened, or else the error below
    std::string code;
    std::string detail;
  };
  // Slashes at either end are dropped, so "/missing/" is reported as "missing". Names starting
  // with a dot are refused at any depth, and a file counts as not found because only folders open.
  const std::vector<Case> cases = {
      {"", root_uri, "", ""},
      {"/", root_uri, "", ""},
      {"회의 #1", root_uri + "/%ED%9A%8C%EC%9D%98%20%231", "", ""},
      {"/회의 #1/sub/", root_uri + "/%ED%9A%8C%EC%9D%98%20%231/sub", "", ""},
      {".trash", std::nullopt, "INVALID_INPUT", "경로 형식이 잘못되었습니다: .trash"},
      {"notes/.hidden", std::nullopt, "INVALID_INPUT", "경로 형식이 잘못되었습니다: notes/.hidden"},
      {"memo.md", std::nullopt, "NOT_FOUND", "memo.md"},
      {"/missing/", std::nullopt, "NOT_FOUND", "missing"},
      {"../outside", std::nullopt, "INVALID_INPUT", ""},
      {"link", std::nullopt, "OUTSIDE_STORAGE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    host->clear_records();
    auto reply = call("open_folder_in_explorer", {{"path", c.path}});
    if (c.uri) {
      EXPECT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_EQ(host->opened_uris(), std::vector<std::string>{*c.uri});
    } else {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value["code"], c.code);
      // An empty detail means that only the code is compared.
      if (!c.detail.empty()) {
        EXPECT_EQ(reply.value["detail"], c.detail);
      }
      EXPECT_TRUE(host->opened_uris().empty());
    }
  }
}

TEST_F(WindowCommandsTest, OpenFolderReportsTheDesktopRefusing) {
  connect_storage();
  host->set_desktop_failure("no file manager");
  auto reply = call("open_folder_in_explorer", {{"path", ""}});
  EXPECT_EQ(reply.value,
            app_error("IO", "파일 작업 중 오류가 발생했습니다", "기본 앱으로 열지 못함 (no file manager)"));
}

TEST(FileUri, EncodesEverythingButUnreservedCharactersAndSlashes) {
  EXPECT_EQ(file_uri_from_path("/home/u/a-b_c.d~e"), "file:///home/u/a-b_c.d~e");
  // A literal "%" becomes %25 so that it cannot be read as an escape, and "?" and "#" are encoded
  // because they would start a query or fragment. The Korean syllable gives three escapes, one for
  // each UTF-8 byte.
  EXPECT_EQ(file_uri_from_path("/a b/%/?#/한"), "file:///a%20b/%25/%3F%23/%ED%95%9C");
  // Encoding goes byte by byte, so a byte that is not valid UTF-8 still gets its escape, %FF.
  EXPECT_EQ(file_uri_from_path(std::string("/bad\xff")), "file:///bad%FF");
}

}  // namespace
}  // namespace vellox
