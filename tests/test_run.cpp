// The process entry: the uninstall-information mode run as a real process
// (its exit code, the file it writes or refuses to write, the configuration
// it must never touch), the choice of the mode, the start-hidden flag, the
// seven shared-state objects the core starts with, and the exit code 101 paths.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/run.h"
#include "dispatch/writing_scope.h"
#include "host/headless_host.h"
#include "host/start_hidden.h"
#include "images/import_sources.h"
#include "images/viewing.h"
#include "index/search_index.h"
#include "session_end/close_guard.h"
#include "sticky/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "watcher/storage_watch.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::write_bytes;

// The parent process sees nothing but an exit code, so 40 and 41 are chosen to differ from the
// uninstall mode's 0, the failure code 101 and the helper's own 99 and -1.
constexpr int kNormalMode = 40;  // the test shell's exit code; +1 when started hidden

Result<int, std::string> test_shell(ShellLaunch launch) { return kNormalMode + (launch.start_hidden ? 1 : 0); }

// Runs the entry in a child process, optionally from another working folder,
// and answers its exit code.
int run_as_process(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = std::nullopt) {
  // The child gets a copy of the stdio buffers. Whatever were still pending in them could be
  // printed twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // 99 marks a failed change of folder, so it cannot pass for a result of run. Both exits use
    // _exit, which ends the child on the spot: the fixture objects it inherited are not destroyed
    // there, and the test runner does not go on in two processes.
    if (cwd && chdir(cwd->c_str()) != 0) _exit(99);
    _exit(run(args, test_shell));
  }
  int status = 0;
  // A child killed by a signal has no exit code, so WEXITSTATUS may be read only after WIFEXITED
  // holds. Real exit codes lie in 0 to 255, which keeps -1 free for a failed fork, a failed wait
  // or such a death.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// UTF-16LE of UTF-8 text, written out independently of the code under test.
std::string utf16le(const std::string& utf8) {
  std::string out;
  // Takes one 16-bit unit and appends the low byte first: AC00 becomes the bytes 00 AC.
  auto unit = [&](unsigned u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  // The body moves i on by the length of the sequence it has read. The input must be well-formed
  // UTF-8, because the lead byte alone decides how many bytes follow and none of them is checked.
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    unsigned cp;
    size_t n;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      n = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      n = 3;
    } else {
      cp = b & 0x07;
      n = 4;
    }
    // Each following byte adds its low six bits. For "가", the bytes EA B0 80, cp starts as 0A,
    // becomes 2B0 and ends as AC00.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    // A code point above FFFF takes two units. For 𝄞, U+1D11E, the rest after the subtraction is
    // D11E: its upper bits, 34, give D834, and its low ten bits, 11E, give DD1E.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// Gives each test its own user folders and a temporary folder that TMPDIR points to. The children
// started by uninstall inherit this environment through fork, so a test steers the entry only by
// environment variables, the configuration file and the target path.
class UninstallInfoTest : public ::testing::Test {
 protected:
  UninstallInfoTest() : tmpdir_env("TMPDIR", temp.path().string()) {}

  fs::path app_data() const { return dirs.config() / "Vellox"; }
  fs::path config_file() const { return app_data() / "config.json"; }
  std::string default_backup() const { return (dirs.home() / "Documents" / "Vellox 백업").string(); }

  // A value that is not given is written as an explicit null, not left out. The interval and the
  // count stay fixed, since no expected text depends on them.
  void write_config(const std::optional<std::string>& storage, const std::optional<std::string>& location) {
    Json doc = Json::object();
    doc["currentStorage"] = storage ? Json(*storage) : Json(nullptr);
    doc["backup"] = {{"location", location ? Json(*location) : Json(nullptr)}, {"intervalDays", 30}, {"keepCount", 4}};
    write_bytes(config_file(), doc.dump(2));
  }

  // Passes the flag and one target after the program path, which is the exact form that chooses
  // the uninstall mode.
  int uninstall(const fs::path& target, const std::optional<fs::path>& cwd = std::nullopt) {
    return run_as_process({"/usr/bin/vellox", "--uninstall-info", target.string()}, cwd);
  }

  testing::ScopedUserDirs dirs;
  testing::TempDir temp;
  // Must stay declared after temp: members are initialized in the order of declaration, and the
  // constructor reads temp.path() for this one.
  ScopedEnv tmpdir_env;
};

TEST_F(UninstallInfoTest, WritesTheFoldersAsUtf16LeWithoutByteOrderMark) {
  const std::string storage = (dirs.home() / "메모 저장소").string();
  const std::string location = "/mnt/백업 𝄞";
  struct Case {
    std::string name;
    std::optional<std::string> storage;
    std::optional<std::string> location;
    bool documents_known;
    std::string text;
  };
  // The expected text joins storage and backup folder with " / ". A missing location is replaced
  // by the default backup folder, which drops out when no documents folder can be found. With
  // neither part left the file is still written, but empty.
  const std::vector<Case> cases = {
      {"storage and location", storage, location, true, storage + " / " + location},
      {"storage, default backup folder", storage, std::nullopt, true, storage + " / " + default_backup()},
      {"location only", std::nullopt, location, true, location},
      {"nothing configured", std::nullopt, std::nullopt, true, default_backup()},
      {"storage, no documents folder", storage, std::nullopt, false, storage},
      {"nothing known at all", std::nullopt, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.storage, c.location);
    const fs::path target = temp / "vellox-uninstall-info";
    // Takes away the previous case's file, so that the existence check below can only be met by
    // this run.
    fs::remove(target);
    // Declared outside the if, so that the overrides last until the child has run and end with the
    // iteration. Both variables have to go, because either one is enough to find a documents
    // folder. The configuration is still found without HOME.
    std::optional<ScopedEnv> no_home, no_documents;
    if (!c.documents_known) {
      no_home.emplace("HOME", std::nullopt);
      no_documents.emplace("XDG_DOCUMENTS_DIR", std::nullopt);
    }
    EXPECT_EQ(uninstall(target), 0);
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(read_bytes(target), utf16le(c.text));
  }
  // The encoding itself, byte by byte: "가 / A" is AC00 0020 002F 0020 0041.
  write_config("가", "A");
  EXPECT_EQ(uninstall(temp / "vellox-uninstall-info"), 0);
  // The length is given because the literal holds zero bytes and would otherwise end before its
  // first one. Five units make ten bytes.
  EXPECT_EQ(read_bytes(temp / "vellox-uninstall-info"), std::string("\x00\xAC\x20\x00\x2F\x00\x20\x00\x41\x00", 10));
}

TEST_F(UninstallInfoTest, AcceptsOurNameDirectlyInTheTemporaryFolderByAnyFormOfItsPath) {
  write_config(std::nullopt, "/b");
  // Through the link the parent folder has another spelling, so a plain comparison of path texts
  // would refuse a target that is in the right folder.
  fs::create_directory_symlink(temp.path(), dirs.home() / "tmp-link");
  const std::vector<fs::path> accepted = {
      temp / "vellox-uninstall-info",
      temp / "vellox-uninstall-info-4711.txt",
      dirs.home() / "tmp-link" / "vellox-uninstall-info",
      temp.path() / "." / "vellox-uninstall-info.dat",
  };
  for (const auto& target : accepted) {
    SCOPED_TRACE(target);
    // The first and third targets are one file reached by two paths. Without the removal, the
    // third could pass on what the first left behind.
    fs::remove(fs::path(target).lexically_normal());
    EXPECT_EQ(uninstall(target), 0);
    EXPECT_EQ(read_bytes(target), utf16le("/b"));
  }
  // $TMPDIR written with a trailing slash names the same folder.
  ScopedEnv slash("TMPDIR", temp.path().string() + "/");
  fs::remove(temp / "vellox-uninstall-info");
  EXPECT_EQ(uninstall(temp / "vellox-uninstall-info"), 0);
  EXPECT_TRUE(fs::exists(temp / "vellox-uninstall-info"));
}

TEST_F(UninstallInfoTest, RefusesAnyOtherTargetWithoutWritingAndStillEndsWithZero) {
  write_config("/s", "/b");
  fs::create_directories(temp / "sub");
  testing::TempDir elsewhere;
  struct Case {
    fs::path target;
    fs::path checked;  // where a wrong write would land
  };
  // The first three break the name: one letter short, a capital V, something in front. The next
  // two break the folder, one below the temporary folder and one beside it. The byte FF occurs in
  // no valid UTF-8 text.
  const std::vector<Case> cases = {
      {temp / "vellox-uninstall-inf", temp / "vellox-uninstall-inf"},
      {temp / "Vellox-uninstall-info", temp / "Vellox-uninstall-info"},
      {temp / "x-vellox-uninstall-info", temp / "x-vellox-uninstall-info"},
      {temp / "sub" / "vellox-uninstall-info", temp / "sub" / "vellox-uninstall-info"},
      {elsewhere / "vellox-uninstall-info", elsewhere / "vellox-uninstall-info"},
      {fs::path(temp.path().string() + "/vellox-uninstall-info\xff"),
       fs::path(temp.path().string() + "/vellox-uninstall-info\xff")},
      // A bare name has no parent folder, even when run from the temporary folder.
      {"vellox-uninstall-info", temp / "vellox-uninstall-info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Running from the temporary folder makes the bare name resolve to the very path that is
    // checked. A refusal also ends with 0, so only the absence of the file shows it.
    EXPECT_EQ(uninstall(c.target, temp.path()), 0);
    EXPECT_FALSE(fs::exists(c.checked));
  }
  // A missing temporary folder accepts nothing.
  ScopedEnv gone("TMPDIR", (temp / "gone").string());
  EXPECT_EQ(uninstall(temp / "gone" / "vellox-uninstall-info"), 0);
  // Looks for the folder and not just the file, so creating the missing folder would be noticed
  // too.
  EXPECT_FALSE(fs::exists(temp / "gone"));
}

TEST_F(UninstallInfoTest, NeverWritesTheConfiguration) {
  // A broken file stays broken, byte for byte; the defaults serve.
  const std::string broken = "{\"currentStorage\": \"/s\", \"closeToTray\": 5";
  write_bytes(config_file(), broken);
  EXPECT_EQ(uninstall(temp / "vellox-uninstall-info"), 0);
  EXPECT_EQ(read_bytes(config_file()), broken);
  EXPECT_EQ(read_bytes(temp / "vellox-uninstall-info"), utf16le(default_backup()));

  // A missing one stays missing.
  fs::remove(config_file());
  // Both runs expect the same text, so the first run's file has to go before the second can prove
  // anything.
  fs::remove(temp / "vellox-uninstall-info");
  EXPECT_EQ(uninstall(temp / "vellox-uninstall-info"), 0);
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(read_bytes(temp / "vellox-uninstall-info"), utf16le(default_backup()));

  // A valid one with a byte-order mark is read, and left as it was.
  const std::string with_bom = "\xEF\xBB\xBF{\"currentStorage\": \"/s\"}";
  write_bytes(config_file(), with_bom);
  EXPECT_EQ(uninstall(temp / "vellox-uninstall-info"), 0);
  EXPECT_EQ(read_bytes(config_file()), with_bom);
  EXPECT_EQ(read_bytes(temp / "vellox-uninstall-info"), utf16le("/s / " + default_backup()));
}

TEST_F(UninstallInfoTest, WithoutAConfigFolderTheDefaultsServe) {
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv documents("XDG_DOCUMENTS_DIR", "/docs");
  // With XDG_CONFIG_HOME unset as well, there is no folder left to look for a configuration in.
  // The documents folder then comes from XDG_DOCUMENTS_DIR alone.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(uninstall(temp / "vellox-uninstall-info"), 0);
  EXPECT_EQ(read_bytes(temp / "vellox-uninstall-info"), utf16le("/docs/Vellox 백업"));
}

TEST(RunModes, OnlyExactlyTwoArgumentsChooseTheUninstallMode) {
  testing::TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  testing::ScopedUserDirs dirs;
  const std::string target = (temp / "vellox-uninstall-info").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // The flag must come right after the program path with one target behind it, three entries in
  // all. Anything else reaches the shell, where an entry equal to --autostart, at any position,
  // adds 1. So the fifth case, with four entries, ends with 41 and not with 0.
  const std::vector<Case> cases = {
      {{"vellox", "--uninstall-info", target}, 0},
      {{"vellox", "--uninstall-info", target, "x"}, kNormalMode},
      {{"vellox", "--uninstall-info"}, kNormalMode},
      {{"vellox", "x", "--uninstall-info", target}, kNormalMode},
      {{"vellox", "--uninstall-info", target, "--autostart"}, kNormalMode + 1},
      {{"vellox"}, kNormalMode},
      {{"vellox", "a", "--autostart", "b"}, kNormalMode + 1},
      {{"--autostart"}, kNormalMode + 1},  // the program path counts too
      {{"vellox", "--Autostart"}, kNormalMode},
      {{"vellox", "--autostart=1"}, kNormalMode},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run_as_process(c.args), c.exit_code) << shown;
  }
}

TEST(RunModes, NormalStartHandsTheShellTheContextAndACoreWithTheSevenStates) {
  testing::ScopedUserDirs dirs;
  std::optional<ShellLaunch> seen;
  std::unique_ptr<AppContext> core;
  auto host = std::make_shared<HeadlessHost>();
  // Runs in this process and not in a child, so that the launch and the core can be looked at
  // after run has returned.
  const int code = run({"vellox", "--autostart"}, [&](ShellLaunch launch) -> Result<int, std::string> {
    // The core is built first, because the next line moves the launch away.
    core = launch.build_core(host);
    seen.emplace(std::move(launch));
    return 7;
  });
  EXPECT_EQ(code, 7);
  ASSERT_TRUE(seen && core);
  EXPECT_TRUE(seen->start_hidden);
  EXPECT_EQ(seen->args, (std::vector<std::string>{"vellox", "--autostart"}));
  ASSERT_NE(seen->context.window("main"), nullptr);
  EXPECT_FALSE(seen->context.window("main")->visible);
  EXPECT_TRUE(start_instant_recorded());

  const AppHandle& app = core->app;
  // The size and the eight lookups below belong together: they show that these types are present
  // and nothing else is. A new shared state has to be added to both.
  EXPECT_EQ(app.state().size(), 8u);
  EXPECT_TRUE(app.try_state<WritingScope>());
  auto guard = app.try_state<CloseGuard>();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->active);
  EXPECT_FALSE(guard->closing);
  auto store = app.try_state<sticky::StickyStore>();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->loaded);
  EXPECT_EQ(store->changes, 0u);
  EXPECT_FALSE(store->save_pending);
  EXPECT_FALSE(store->shutting_down);
  auto start = app.try_state<StartHidden>();
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->hidden);
  auto sources = app.try_state<images::ImportSources>();
  ASSERT_TRUE(sources);
  EXPECT_TRUE(sources->paths.empty());
  auto viewing = app.try_state<images::ViewingCopies>();
  ASSERT_TRUE(viewing);
  EXPECT_TRUE(viewing->take_all().empty());
  auto watch = app.try_state<watcher::StorageWatch>();
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->active);
  auto index = app.try_state<index::SearchIndex>();
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->current);
  EXPECT_EQ(index->generation, 0u);
  EXPECT_EQ(index->ready_count, 0u);
  EXPECT_TRUE(core->hooks.setup && core->hooks.second_instance && core->hooks.tray_menu &&
              core->hooks.tray_activate && core->hooks.window_event && core->hooks.session_end);

  // The setup hook keeps its own copy of the start value.
  HeadlessWindow hidden;
  hidden.visible = false;
  host->add_window("main", hidden);
  // The order matters: the shared value is taken before the hook runs, so the window can only stay
  // hidden by the copy the hook holds.
  start->take();
  core->hooks.setup();
  EXPECT_FALSE(host->window_state("main")->visible);
}

TEST(RunModes, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto main_thread = pthread_self();
  RunOptions options;
  // Called on whichever thread run builds the context on, so it measures the stack of that thread.
  // The results go into locals of the test, which are read after run has returned.
  options.make_context = [&] {
    pthread_attr_t attr;
    // If the attributes cannot be read, stack stays 0 and the size check at the end fails instead
    // of passing unnoticed.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    other_thread = !pthread_equal(pthread_self(), main_thread);
    return host::generated_context();
  };
  EXPECT_EQ(run({"vellox"}, [](ShellLaunch) -> Result<int, std::string> { return 0; }, options), 0);
  EXPECT_TRUE(other_thread);
  // At least, not exactly: the thread library may reserve more than was asked for.
  EXPECT_GE(stack, kContextThreadStack);
}

TEST(RunModes, FailuresToBuildTheContextOrTheShellEndWith101) {
  RunOptions failing;
  failing.make_context = []() -> host::AppContext { throw std::runtime_error("no assets"); };
  bool shell_ran = false;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run({"vellox"}, [&](ShellLaunch) -> Result<int, std::string> { shell_ran = true; return 0; }, failing),
            101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the generated application context failed during its creation: no assets\n");
  // A failed context ends the run before the shell is called, so the 101 above comes from the
  // context and not from the shell.
  EXPECT_FALSE(shell_ran);

  ::testing::internal::CaptureStderr();
  // A shell that answers an error and one that throws, as in the next call, end alike: the same
  // words on standard error, then the reason, and 101.
  EXPECT_EQ(run({"vellox"}, [](ShellLaunch) -> Result<int, std::string> { return err(std::string("no display")); }),
            101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error while running the Vellox application: no display\n");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run({"vellox"}, [](ShellLaunch) -> Result<int, std::string> { throw std::runtime_error("boom"); }), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error while running the Vellox application: boom\n");
}

}  // namespace
}  // namespace vellox
