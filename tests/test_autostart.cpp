// Start at login: set_autostart through the dispatcher, the synchronisation
// of the autostart entry with the configuration (at start and after sticky
// changes), the user's "disabled" mark, and the desktop entry file itself.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "platform/autostart.h"
#include "platform/fs.h"
#include "sticky/store.h"
#include "storage/config.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using storage::AutostartMode;

// Names the connected storage and is also the key under which the stickies file is written, so
// connect_with_sticky puts its note into the storage that the code looks at.
constexpr const char* kId = "auto-storage";

using Reply = testing::CommandReply;

// The command must point at the running program, here the test binary, so the path comes from
// /proc/self/exe. It is quoted but not escaped: a binary at /b/t gives "/b/t" --autostart, and a
// path with a quote, backslash, backtick, dollar or percent sign would not match.
std::string expected_exec() { return "\"" + fs::read_symlink("/proc/self/exe").string() + "\" --autostart"; }

// Tells whether a file was replaced: a new file put in its place has another inode, even when its
// bytes are the same. Gives 0 when stat fails, for example because the file is missing.
ino_t inode_of(const fs::path& p) {
  // The struct keyword is needed because stat is also the name of the function called on the next
  // line.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Brings together the three things that must agree: the autostart entry on disk, the mode stored
// in the configuration, and the connected storage with its stickies. The helpers put them into a
// chosen state, even a contradictory one, and read the result back from the entry and the loaded
// configuration, not from the command's reply alone.
class AutostartTest : public testing::AppTest {
 protected:
  // Member initialisers run before this body, so root is already set although it is declared at
  // the end of the class.
  AutostartTest() { fs::create_directories(root); }

  // Takes Json instead of a string so that a value of the wrong type can be sent too. It checks
  // nothing itself; the caller looks at the reply.
  Reply set_autostart(Json mode) { return call("set_autostart", Json{{"mode", std::move(mode)}}); }

  // The connected storage with a sticky note on memo (which may not exist).
  void connect_with_sticky(const std::optional<std::string>& memo_on_disk, const std::string& sticky_memo) {
    set_current_storage(root, kId);
    // Without memo_on_disk nothing is written, but nothing is deleted either: a memo left by an
    // earlier call stays, so a caller that loops must remove it first.
    if (memo_on_disk) testing::write_bytes(root / *memo_on_disk, "# memo\r\n");
    sticky::Sticky note;
    note.id = "abc123";
    note.memo = sticky_memo;
    // A failing ASSERT leaves only this helper; the calling test goes on, already marked as
    // failed.
    ASSERT_TRUE(sticky::write_stickies_file(app_data(), kId, {note}).ok());
  }

  // Bypasses the set_autostart command, so the stored mode can be made to disagree with the entry,
  // which is where the synchronisation tests start. The configuration is loaded first so that the
  // other settings are written back with their loaded values.
  void set_mode(AutostartMode mode) {
    storage::AppConfig config = storage::load_config(app_data()).config;
    config.autostart = mode;
    ASSERT_TRUE(storage::update_config(app_data(), config).ok());
  }
  AutostartMode mode() { return storage::load_config(app_data()).config.autostart; }

  void write_entry(const std::string& body) { testing::write_bytes(entry(), body); }
  // An empty result means that there is no entry or that reading it failed; a failed read also
  // marks the test as failed, so the two can be told apart in the output.
  std::optional<platform::AutostartEntry> read_entry() {
    auto e = platform::read_autostart_entry(entry());
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : std::nullopt;
  }

  fs::path entry() const { return dirs.config() / "autostart" / "vellox.desktop"; }

  fs::path root = dirs.home() / "Memos";
};

// The old program path differs from both commands the tests expect, so an entry that was left as
// it was cannot pass for a rewritten one.
const std::string kDisabledByHidden =
    "[Desktop Entry]\nType=Application\nName=Vellox\nExec=\"/old/vellox\" --autostart\nHidden=true\n";
const std::string kDisabledByGnome =
    "[Desktop Entry]\nType=Application\nExec=\"/old/vellox\" --autostart\nX-GNOME-Autostart-enabled=false\n";

// ---- set_autostart

TEST_F(AutostartTest, SetAutostartWritesKeepsAndRemovesTheEntry) {
  Reply on = set_autostart("on");
  ASSERT_TRUE(on.ok) << on.value.dump();
  EXPECT_EQ(on.value, "on");
  auto written = read_entry();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->exec, expected_exec());
  EXPECT_FALSE(written->disabled);
  EXPECT_EQ(mode(), AutostartMode::On);
  const std::string bytes = testing::read_bytes(entry());
  // Searching backwards from position 0 can match only at the very start, so this proves that the
  // group header comes first. The line breaks in the next two searches make them match whole
  // lines.
  EXPECT_EQ(bytes.rfind("[Desktop Entry]\n", 0), 0u) << bytes;
  EXPECT_NE(bytes.find("\nType=Application\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\nExec=" + expected_exec() + "\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("로그인 시"), std::string::npos) << bytes;
  EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));

  // Stickies with a note whose memo exists: the entry stays.
  connect_with_sticky("n.md", "n.md");
  Reply stickies = set_autostart("stickies");
  ASSERT_TRUE(stickies.ok) << stickies.value.dump();
  EXPECT_EQ(stickies.value, "stickies");
  EXPECT_EQ(read_entry()->exec, expected_exec());
  EXPECT_EQ(mode(), AutostartMode::Stickies);

  Reply off = set_autostart("off");
  ASSERT_TRUE(off.ok) << off.value.dump();
  EXPECT_EQ(off.value, "off");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(mode(), AutostartMode::Off);

  // Off again with nothing to remove is no error.
  EXPECT_TRUE(set_autostart("off").ok);
}

TEST_F(AutostartTest, StickiesModeWantsTheEntryOnlyForNotesWhoseMemoExists) {
  // The cases share one fixture and nothing disconnects the storage again, so the case without a
  // storage has to come first.
  struct Case {
    const char* what;
    bool connect;
    std::optional<std::string> on_disk;
    bool entry_expected;
  };
  const Case cases[] = {
      {"no connected storage", false, std::nullopt, false},
      {"the note's memo is gone", true, std::nullopt, false},
      {"the note's memo exists", true, "n.md", true},
  };
  for (const auto& c : cases) {
    fs::remove(root / "n.md");
    if (c.connect) connect_with_sticky(c.on_disk, "n.md");
    ASSERT_TRUE(set_autostart("on").ok) << c.what;  // an entry to start from
    // Since "on" has just written an entry, a missing file afterwards proves that this command
    // removed it, not merely that none was ever made.
    Reply r = set_autostart("stickies");
    ASSERT_TRUE(r.ok) << c.what << " " << r.value.dump();
    EXPECT_EQ(fs::exists(entry()), c.entry_expected) << c.what;
    // The mode is stored even when no entry is wanted now, so that a later sticky change can still
    // create one.
    EXPECT_EQ(mode(), AutostartMode::Stickies) << c.what;
  }
}

// An explicit "on" overrides the mark, while the synchronisation obeys it and turns the mode off.
// Starting from mode Off shows that the command stores the new mode as well.
TEST_F(AutostartTest, SetAutostartOnClearsTheUsersDisabledMark) {
  for (const std::string& body : {kDisabledByHidden, kDisabledByGnome}) {
    write_entry(body);
    set_mode(AutostartMode::Off);
    Reply r = set_autostart("on");
    ASSERT_TRUE(r.ok) << r.value.dump();
    auto e = read_entry();
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->disabled) << testing::read_bytes(entry());
    EXPECT_EQ(e->exec, expected_exec());
    EXPECT_EQ(mode(), AutostartMode::On);
  }
}

TEST_F(AutostartTest, UndecodableModesChangeNothing) {
  write_entry(kDisabledByHidden);
  set_mode(AutostartMode::Off);
  const std::string config_before = testing::read_bytes(app_data() / "config.json");
  // Holds the whole argument object, not only the mode, because the last case leaves the key out.
  struct Case {
    Json args;
    const char* part;
  };
  const Case cases[] = {
      {Json{{"mode", "ON"}}, "unknown variant `ON`, expected one of `on`, `stickies`, `off`"},
      {Json{{"mode", true}}, "invalid type: boolean `true`"},
      {Json{{"mode", 5}}, "invalid type: integer `5`"},
      {Json{{"mode", Json{{"on", nullptr}}}}, "invalid type"},
      {Json::object(), "missing"},
  };
  for (const auto& c : cases) {
    Reply r = call("set_autostart", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    // A mode that cannot be decoded is answered with a plain string naming the argument; a command
    // that was decoded but failed answers with an object holding a "code".
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    EXPECT_NE(r.value.get<std::string>().find(c.part), std::string::npos) << r.value.dump();
    EXPECT_NE(r.value.get<std::string>().find("`mode`"), std::string::npos) << r.value.dump();
  }
  EXPECT_EQ(testing::read_bytes(entry()), kDisabledByHidden);
  EXPECT_EQ(testing::read_bytes(app_data() / "config.json"), config_before);
}

TEST_F(AutostartTest, AFailedEntryChangeLeavesTheStoredModeAlone) {
  struct Case {
    const char* what;
    const char* mode;
    // Differs from the requested mode in each case, so a configuration saved in spite of the
    // failure would show up in the byte comparison.
    AutostartMode stored;
    std::function<void()> block;
  };
  // The obstacles hit different steps: a file where the folder should be stops the write, and a
  // folder that is not empty cannot be deleted like a file. The last one makes a file operation
  // report ENOSPC without filling a disk.
  const Case cases[] = {
      {"the autostart folder is a file", "on", AutostartMode::Off,
       [&] { testing::write_bytes(dirs.config() / "autostart", "not a folder"); }},
      {"a folder in the entry's place", "off", AutostartMode::On,
       [&] { testing::write_bytes(entry() / "inside", "x"); }},
      {"the disk is full", "on", AutostartMode::Off,
       [&] { platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, ENOSPC}); }},
  };
  for (const auto& c : cases) {
    // Removes the previous case's obstacle, be it a file or a folder, before the next one is set
    // up.
    fs::remove_all(dirs.config() / "autostart");
    set_mode(c.stored);
    const std::string config_before = testing::read_bytes(app_data() / "config.json");
    // Comes after the mode is stored and the bytes are read, because an injected fault would
    // otherwise strike the preparation instead of the command.
    c.block();
    Reply r = set_autostart(c.mode);
    // Cleared before any check, so that the fault cannot reach the next case's set_mode.
    platform::clear_fault_plan();
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_TRUE(r.value.is_object() && r.value.contains("code")) << c.what << " " << r.value.dump();
    EXPECT_EQ(testing::read_bytes(app_data() / "config.json"), config_before) << c.what;
    EXPECT_FALSE(fs::exists(entry().string() + ".tmp")) << c.what;
  }
}

TEST_F(AutostartTest, WithoutAConfigFolderEveryConfigCommandFails) {
  // Both variables are changed because HOME is the usual fallback for locating the configuration
  // folder when XDG_CONFIG_HOME gives none.
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "", 1);
  Reply r = set_autostart("on");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "IO") << r.value.dump();
  EXPECT_EQ(r.value["detail"], "APPDATA 환경 변수가 없습니다");
  EXPECT_FALSE(fs::exists(entry()));
  // The start-up sync then does nothing, quietly.
  autostart::sync_autostart_at_start(sticky::current_storage_has_stickies);
  EXPECT_FALSE(fs::exists(entry()));
}

// ---- the synchronisation

TEST_F(AutostartTest, SyncMakesTheEntryMatchTheMode) {
  const std::string command = "\"/new/vellox\" --autostart";
  // The additional X-Extra line would be lost if the entry were written anew, so it helps to prove
  // that a matching entry is left alone.
  const std::string same = "[Desktop Entry]\nType=Application\nExec=\"/new/vellox\" --autostart\n"
                           "X-GNOME-Autostart-enabled=true\nX-Extra=kept\n";
  const std::string old = "[Desktop Entry]\nType=Application\nExec=\"/old/vellox\" --autostart\n";
  struct Case {
    const char* what;
    AutostartMode mode;
    bool stickies_wanted;
    std::optional<std::string> before;
    bool entry_after;
    std::optional<std::string> bytes_after;  // when the file must stay byte for byte
    AutostartMode mode_after;
  };
  // The disabled mark outranks the mode: even with mode On or wanted stickies the entry goes and
  // the mode becomes Off. Without a mark, On compares commands, so /old/vellox against /new/vellox
  // means a rewrite, Stickies follows stickies_wanted, and Off removes the entry even when
  // stickies are wanted.
  const Case cases[] = {
      {"on, no entry: written", AutostartMode::On, false, std::nullopt, true, std::nullopt, AutostartMode::On},
      {"on, same command: untouched", AutostartMode::On, false, same, true, same, AutostartMode::On},
      {"on, program moved: rewritten", AutostartMode::On, false, old, true, std::nullopt, AutostartMode::On},
      {"stickies wanted: written", AutostartMode::Stickies, true, std::nullopt, true, std::nullopt,
       AutostartMode::Stickies},
      {"stickies not wanted: removed", AutostartMode::Stickies, false, same, false, std::nullopt,
       AutostartMode::Stickies},
      {"off: removed", AutostartMode::Off, true, old, false, std::nullopt, AutostartMode::Off},
      {"off, nothing there: no error", AutostartMode::Off, false, std::nullopt, false, std::nullopt,
       AutostartMode::Off},
      {"disabled by Hidden, on: removed, mode off", AutostartMode::On, true, kDisabledByHidden, false, std::nullopt,
       AutostartMode::Off},
      {"disabled by GNOME key, stickies: removed, mode off", AutostartMode::Stickies, true, kDisabledByGnome, false,
       std::nullopt, AutostartMode::Off},
  };
  for (const auto& c : cases) {
    fs::remove(entry());
    if (c.before) write_entry(*c.before);
    set_mode(c.mode);
    // Is 0 when the case starts without an entry; it is compared only in cases that expect the
    // bytes to stay.
    const ino_t inode_before = inode_of(entry());
    auto synced =
        autostart::sync_autostart_registration(app_data(), autostart::autostart_registry_names(), command,
                                               c.stickies_wanted);
    ASSERT_TRUE(synced.ok()) << c.what << ": " << app_error_diagnostic(synced.error());
    EXPECT_EQ(fs::exists(entry()), c.entry_after) << c.what;
    if (c.entry_after) {
      auto e = read_entry();
      ASSERT_TRUE(e.has_value()) << c.what;
      EXPECT_EQ(e->exec, command) << c.what;
      EXPECT_FALSE(e->disabled) << c.what;
    }
    if (c.bytes_after) {
      EXPECT_EQ(testing::read_bytes(entry()), *c.bytes_after) << c.what;
      EXPECT_EQ(inode_of(entry()), inode_before) << c.what << ": rewritten";
    }
    EXPECT_EQ(mode(), c.mode_after) << c.what;
  }
}

TEST_F(AutostartTest, ADisabledEntryWithModeOffAlreadyDoesNotRewriteTheConfig) {
  write_entry(kDisabledByHidden);
  set_mode(AutostartMode::Off);
  const ino_t config_inode = inode_of(app_data() / "config.json");
  // The command "x" never reaches the disk, because a marked entry is removed whatever command is
  // passed.
  ASSERT_TRUE(autostart::sync_autostart_registration(app_data(), autostart::autostart_registry_names(), "x", true).ok());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(inode_of(app_data() / "config.json"), config_inode);
}

TEST_F(AutostartTest, AnEntryThatCannotBeReadFailsTheSyncAndChangesNothing) {
  // Reading a folder is an error, not a missing entry. If the two were confused, mode On would try
  // to write an entry here.
  fs::create_directories(entry());  // a folder in the entry's place
  set_mode(AutostartMode::On);
  auto synced = autostart::sync_autostart_registration(app_data(), autostart::autostart_registry_names(), "x", true);
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().code, ErrorCode::Io);
  EXPECT_TRUE(fs::is_directory(entry()));
  EXPECT_EQ(mode(), AutostartMode::On);

  // Names without a folder never fall back to the working folder.
  const fs::path cwd = fs::current_path();
  // A relative path would now resolve inside the test's home folder, where the last check can find
  // a stray file.
  fs::current_path(dirs.home());
  auto nowhere = autostart::sync_autostart_registration(app_data(), autostart::AutostartNames{}, "x", true);
  auto applied = autostart::apply_autostart_mode(autostart::AutostartNames{}, "x", true);
  // The working folder belongs to the whole process, so it is restored before the checks and later
  // tests do not inherit it.
  fs::current_path(cwd);
  EXPECT_FALSE(nowhere.ok());
  EXPECT_FALSE(applied.ok());
  EXPECT_FALSE(fs::exists(dirs.home() / "vellox.desktop"));
}

TEST_F(AutostartTest, StartUpSyncHonoursTheDisabledMark) {
  write_entry(kDisabledByGnome);
  set_mode(AutostartMode::On);
  // The first run moves the user's decision from the entry into the configuration. The mark
  // vanishes with the file, so only the stored Off keeps later runs from writing a new entry.
  autostart::sync_autostart_at_start(sticky::current_storage_has_stickies);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(mode(), AutostartMode::Off);

  // From then on neither the start nor a sticky change brings it back.
  autostart::sync_autostart_at_start(sticky::current_storage_has_stickies);
  autostart::sync_autostart_for_stickies(true);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(mode(), AutostartMode::Off);
}

TEST_F(AutostartTest, StartUpSyncWritesTheEntryForAStorageWithStickies) {
  connect_with_sticky("n.md", "n.md");  // mode Stickies by default
  autostart::sync_autostart_at_start(sticky::current_storage_has_stickies);
  ASSERT_TRUE(fs::exists(entry()));
  EXPECT_EQ(read_entry()->exec, expected_exec());

  // The last note goes: the sticky resynchronisation removes the entry.
  autostart::sync_autostart_for_stickies(false);
  EXPECT_FALSE(fs::exists(entry()));
  // Outside mode Stickies a sticky change does nothing.
  set_mode(AutostartMode::Off);
  // Passing true asks for an entry, so its absence here is due to the mode alone.
  autostart::sync_autostart_for_stickies(true);
  EXPECT_FALSE(fs::exists(entry()));
}

// ---- the desktop entry file

TEST(AutostartEntryFile, ExecLinesQuoteAndEscapeThePath) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // The path is always quoted; inside the quotes a backslash goes before each quote, backslash,
  // backtick and dollar sign, so a"b\c becomes a\"b\\c. A percent sign is doubled because a single
  // one starts a field code in Exec. Spaces and Korean letters stay as they are.
  const Case cases[] = {
      {"/usr/bin/vellox", "\"/usr/bin/vellox\" --autostart"},
      {"/opt/My Apps/벨록스", "\"/opt/My Apps/벨록스\" --autostart"},
      {"/opt/$HOME/`x`/v", "\"/opt/\\$HOME/\\`x\\`/v\" --autostart"},
      {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\" --autostart"},
      {"/opt/100%/v", "\"/opt/100%%/v\" --autostart"},
  };
  for (const auto& c : cases) {
    auto line = platform::autostart_exec_line(c.path, "--autostart");
    ASSERT_TRUE(line.ok()) << c.path;
    EXPECT_EQ(*line, c.exec) << c.path;
  }
  // The byte 0xff never occurs in UTF-8, so the path has no valid form in the entry and is refused
  // instead of being altered.
  auto bad = platform::autostart_exec_line(std::string("/opt/\xff/v"), "--autostart");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), IoKind::InvalidInput);
}

TEST(AutostartEntryFile, WrittenExecReadsBackExactly) {
  testing::TempDir dir;
  const fs::path entry = dir.path() / "autostart" / "vellox.desktop";
  // The last string is no real command but tests the file's own escaping: a bare line break would
  // end the Exec line, and a leading blank could be lost as padding after the equals sign.
  for (const std::string exec : {"\"/a b/v\" --autostart", "\"/opt/a\\\"b\\\\c\" --autostart", " lead\ttab\nnl"}) {
    // The autostart folder does not exist in the first round, so the write has to create it; later
    // rounds replace an existing entry.
    ASSERT_TRUE(platform::write_autostart_entry(entry, exec).ok());
    auto e = platform::read_autostart_entry(entry);
    ASSERT_TRUE(e.ok() && e->has_value());
    EXPECT_EQ((*e)->exec, exec);
    EXPECT_FALSE((*e)->disabled);
  }
  // Backslashes are doubled in the file, as the desktop entry format wants.
  EXPECT_NE(testing::read_bytes(entry).find("Exec=\\slead\\ttab\\nnl\n"), std::string::npos);
}

TEST(AutostartEntryFile, TheDisabledMarkIsReadFromTheMainGroupOnly) {
  testing::TempDir dir;
  const fs::path entry = dir.path() / "vellox.desktop";
  struct Case {
    const char* body;
    bool disabled;
  };
  // A mark counts only between the main header and the next one, so keys before it, in an action
  // group or behind a # are ignored. Windows line ends and blanks around the equals sign are
  // accepted.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=x\nHidden=true\n", true},
      {"[Desktop Entry]\r\nExec=x\r\nHidden = true\r\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", false},
      {"[Desktop Entry]\nHidden=true\nHidden=false\n", false},  // the last one counts
      {"[Desktop Entry]\n# Hidden=true\nExec=x\n", false},
      {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", false},
      {"Hidden=true\n[Desktop Entry]\nExec=x\n", false},
  };
  for (const auto& c : cases) {
    testing::write_bytes(entry, c.body);
    auto e = platform::read_autostart_entry(entry);
    ASSERT_TRUE(e.ok() && e->has_value()) << c.body;
    EXPECT_EQ((*e)->disabled, c.disabled) << c.body;
  }
  // A missing file is a successful read with an empty result, which lets callers tell "no entry"
  // from an entry they could not read.
  fs::remove(entry);
  auto missing = platform::read_autostart_entry(entry);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(AutostartEntryFile, ClearingTheMarkKeepsEverythingElse) {
  testing::TempDir dir;
  const fs::path entry = dir.path() / "vellox.desktop";
  // Both marks stand in the main group and must go as whole lines. The Delay key shares its
  // beginning with the GNOME mark, and the action group has a Hidden of its own, so a loose match
  // on either would delete too much.
  testing::write_bytes(entry,
                       "# user notes\n[Desktop Entry]\nExec=x\nHidden=true\nX-GNOME-Autostart-Delay=5\n"
                       "X-GNOME-Autostart-enabled=false\n[Desktop Action a]\nHidden=true\n");
  ASSERT_TRUE(platform::clear_autostart_disabled_mark(entry).ok());
  EXPECT_EQ(testing::read_bytes(entry),
            "# user notes\n[Desktop Entry]\nExec=x\nX-GNOME-Autostart-Delay=5\n[Desktop Action a]\nHidden=true\n");

  // Nothing to clear: the file is not rewritten.
  const ino_t inode = inode_of(entry);
  ASSERT_TRUE(platform::clear_autostart_disabled_mark(entry).ok());
  EXPECT_EQ(inode_of(entry), inode);
  // A missing entry is nothing to clear either.
  EXPECT_TRUE(platform::clear_autostart_disabled_mark(dir.path() / "none.desktop").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "none.desktop"));
}

}  // namespace
}  // namespace vellox
