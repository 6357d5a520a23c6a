// The storage commands as a page calls them, on real folders: the default
// storage, opening in a sub-folder, reconnecting at start (with the start at
// login), the recent list, and the storage's size.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "host/start_hidden.h"
#include "storage/config.h"
#include "support/scoped_env.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

using Reply = testing::CommandReply;

// An id the app makes itself is 32 lowercase hex digits. regex_match must cover the whole string,
// so the hand-written ids of these tests, such as "default-id", do not pass for fresh ones.
const std::regex kFreshId("[0-9a-f]{32}");

// The tests compare this number before and after a command to tell whether the file was replaced.
// A failed stat marks the test as failed but does not stop it, and the zeroed struct then gives 0.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Tests use ok() where a command must succeed and the plain call() where they look at an error.
// What one command writes to the configuration is still there after start(), which is how the
// reconnection tests get a storage to come back to.
class StorageCommands : public testing::AppTest {
 protected:
  // A fresh application, as after a start (with "--autostart" or without).
  void start(bool autostart, bool main_visible = true) {
    // The window's state is handed to restart() so that it is set before any command runs. A login
    // start is autostart together with a window that is not visible.
    HeadlessWindow main;
    main.visible = main_visible;
    restart(LaunchOptions{autostart}, main);
  }

  // A failing command is reported here but does not end the test: the error's value is returned,
  // and the caller's own checks then run on that.
  Json ok(const std::string& command, Json args = Json::object()) {
    Reply r = call(command, std::move(args));
    EXPECT_TRUE(r.ok) << command << ": " << r.value.dump();
    return r.value;
  }

  // With createIfEmpty false, each test puts a marker into the folder with make_storage before it
  // calls this.
  Json open(const fs::path& path) { return ok("open_storage", Json{{"path", path.native()}, {"createIfEmpty", false}}); }

  fs::path documents() const { return dirs.home() / "Documents"; }
  // False means that no hidden start is pending, not that the window can be seen: after a
  // successful reconnection at login the flag is false while the window stays hidden.
  bool start_hidden() const { return context->state().try_get<StartHidden>()->hidden.load(); }
  // The count covers the current start alone. ReconnectErrorsShowTheWindowAtLogin starts twice and
  // expects 1 each time, so restart() has to begin with an empty record of window calls.
  int shows() const {
    int n = 0;
    for (const auto& c : host->window_calls())
      if (c.op == "show" && c.label == "main") ++n;
    return n;
  }
};

TEST_F(StorageCommands, EveryCommandIsInTheTableWithItsWayOfRunning) {
  for (const char* name : {"find_default_storage", "create_default_storage", "open_storage",
                           "open_storage_in_subfolder", "reconnect_last_storage", "list_recent_storages",
                           "remove_recent_storage"}) {
    const CommandEntry* entry = context->commands->find(name);
    // A fatal check, because the next line dereferences the entry.
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, ExecKind::Sync) << name;
  }
  const CommandEntry* stats = context->commands->find("storage_stats");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->kind, ExecKind::AsyncResolver);

  // Arguments are named as the page sends them.
  Reply r = call("open_storage", Json{{"path", "/x"}});
  // Arguments that cannot be read are answered with a plain string, not with the code, detail and
  // message object that the commands' own errors carry. The path was given, so the key reported is
  // the second one.
  EXPECT_EQ(r.value, "invalid args `createIfEmpty` for command `open_storage`: command open_storage missing required key createIfEmpty");
}

// ---- the default storage

TEST_F(StorageCommands, FindDefaultStorageCountsMemosOnlyOfAStorage) {
  const fs::path folder = documents() / "Vellox";
  // A null count says that the folder is no storage, which is different from a storage with 0
  // memos. Asking must not create the folder either.
  EXPECT_EQ(ok("find_default_storage"), (Json{{"path", folder.native()}, {"foundMemoCount", nullptr}}));
  EXPECT_FALSE(fs::exists(folder));

  // Memos, but no marker: not a storage yet.
  testing::write_bytes(folder / "a.md", "x");
  EXPECT_EQ(ok("find_default_storage").at("foundMemoCount"), nullptr);

  // From here on the folder has a marker, so the a.md written above counts too.
  testing::make_storage(folder, "default-id");
  testing::write_bytes(folder / "sub/B.MD", "x");
  testing::write_bytes(folder / "sub/x/y/z/w/deep.md", "x");   // any depth
  testing::write_bytes(folder / ".trash/bundle/t.md", "x");    // dot folders are not entered
  testing::write_bytes(folder / ".md", "x");                   // no name before the extension
  testing::write_bytes(folder / "notes.txt", "x");
  fs::create_symlink(folder / "a.md", folder / "link.md");     // links are not counted
  fs::create_directory_symlink(folder / "sub", folder / "linked-folder");
  // The three are a.md, sub/B.MD (the extension's case does not matter) and sub/x/y/z/w/deep.md.
  // Following linked-folder would count the two under sub again and give 5, and link.md would add
  // one more.
  EXPECT_EQ(ok("find_default_storage"), (Json{{"path", folder.native()}, {"foundMemoCount", 3}}));
  // Nothing was written: no configuration either.
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(StorageCommands, WithoutADocumentsFolderThereIsNoDefaultStorage) {
  // Both variables have to go, since the documents folder could otherwise still be worked out from
  // the one that is left. They come back when the test's scope ends.
  testing::ScopedEnv no_docs("XDG_DOCUMENTS_DIR", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  const Json expected{{"code", "NOT_FOUND"}, {"detail", "unknown path"}, {"message", "파일을 찾을 수 없습니다"}};
  for (const char* command : {"find_default_storage", "create_default_storage"}) {
    Reply r = call(command);
    ASSERT_FALSE(r.ok) << command;
    EXPECT_EQ(r.value, expected) << command;
  }
}

TEST_F(StorageCommands, CreateDefaultStorageTwiceOpensTheSameStorage) {
  const Json first = ok("create_default_storage");
  const fs::path folder = documents() / "Vellox";
  EXPECT_EQ(first.at("kind"), "opened");
  EXPECT_EQ(first.at("path"), folder.native());
  EXPECT_EQ(first.at("regenerated"), false);
  // The folder had no marker, so its id must have been made now.
  EXPECT_TRUE(std::regex_match(first.at("id").get<std::string>(), kFreshId));

  const Json second = ok("create_default_storage");
  // The whole reply is compared: the same id and regenerated still false show that the second call
  // read the existing marker instead of writing a new one.
  EXPECT_EQ(second, first);
  // Opening the same folder again must not add a second entry.
  EXPECT_EQ(config().recent_storages.size(), 1u);

  // Documents missing altogether: it is made with the storage.
  fs::remove_all(documents());
  EXPECT_EQ(ok("create_default_storage").at("kind"), "opened");

  // A Vellox folder of someone else's files (not one the list remembers) is
  // left alone.
  fs::remove_all(documents());
  // Without its configuration the app no longer remembers the folder from the calls above, so the
  // folder is judged by its contents alone.
  fs::remove(config_file());
  testing::write_bytes(folder / "report.pdf", "x");
  EXPECT_EQ(ok("create_default_storage"), (Json{{"kind", "otherFiles"}}));
  EXPECT_FALSE(fs::exists(folder / ".vellox-storage"));
}

// ---- opening in a sub-folder

TEST_F(StorageCommands, OpenStorageInSubfolderMakesAVelloxFolder) {
  const fs::path parent = place("parent");
  const Json reply = ok("open_storage_in_subfolder", Json{{"parent", parent.native()}});
  EXPECT_EQ(reply.at("kind"), "opened");
  EXPECT_EQ(reply.at("path"), (parent / "Vellox").native());
  EXPECT_EQ(reply.at("regenerated"), false);
  const std::string id = reply.at("id");
  EXPECT_TRUE(std::regex_match(id, kFreshId));
  // The id in the reply has to be the one on the disk, byte for byte in the marker's form.
  EXPECT_EQ(testing::read_bytes(parent / "Vellox/.vellox-storage"), testing::marker_bytes(id));
  // Creating the storage also makes it the current one, with no separate open_storage.
  EXPECT_EQ(config().current_storage, parent / "Vellox");
}

TEST_F(StorageCommands, OpenStorageInSubfolderRefusals) {
  const fs::path storage = place("storage");
  testing::make_storage(storage, "outer-id");
  const fs::path busy = place("busy");
  testing::write_bytes(busy / "Vellox/report.pdf", "x");
  testing::write_bytes(dirs.home() / "file.txt", "x");
  // A nested folder's error names the surrounding storage and uses the same text for detail and
  // message, while the other errors in the table have a general message.
  const std::string nested = "다른 저장소(" + storage.native() + ") 안의 폴더입니다";

  struct Case {
    std::string parent;
    Json expected;  // the error, or the reply
    bool ok;
  };
  // A parent that is a plain file is answered just like one that does not exist. The last row is
  // no error: the command succeeds and its reply says that the folder holds other files.
  const Case cases[] = {
      {"relative/parent",
       Json{{"code", "INVALID_INPUT"}, {"detail", "절대 경로가 아닙니다: relative/parent"},
            {"message", "알 수 없는 오류가 발생했습니다"}},
       false},
      {(dirs.home() / "missing").native(),
       Json{{"code", "NOT_FOUND"}, {"detail", "entity not found"}, {"message", "파일을 찾을 수 없습니다"}}, false},
      {(dirs.home() / "file.txt").native(),
       Json{{"code", "NOT_FOUND"}, {"detail", "entity not found"}, {"message", "파일을 찾을 수 없습니다"}}, false},
      {storage.native(), Json{{"code", "INVALID_INPUT"}, {"detail", nested}, {"message", nested}}, false},
      {(storage / "inside").native(), Json{{"code", "INVALID_INPUT"}, {"detail", nested}, {"message", nested}},
       false},
      {busy.native(), Json{{"kind", "otherFiles"}}, true},
  };
  // The table holds only path text, so this folder can be made after it. It must exist before the
  // loop, or its row could fail for a missing parent instead of for lying inside a storage.
  fs::create_directories(storage / "inside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    Reply r = call("open_storage_in_subfolder", Json{{"parent", c.parent}});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.value, c.expected);
  }
  // A refusal must leave no trace: no new folder, no marker in the folder of other files, and no
  // current storage after all six calls.
  EXPECT_FALSE(fs::exists(storage / "Vellox"));
  EXPECT_FALSE(fs::exists(storage / "inside/Vellox"));
  EXPECT_FALSE(fs::exists(busy / "Vellox/.vellox-storage"));
  EXPECT_FALSE(config().current_storage.has_value());
}

// ---- reconnecting at start

TEST_F(StorageCommands, ReconnectWithoutAStorageAnswersNone) {
  start(/*autostart=*/true, /*main_visible=*/false);
  EXPECT_EQ(ok("reconnect_last_storage"), (Json{{"kind", "none"}}));
  EXPECT_TRUE(fs::exists(config_file()));  // the defaults were written
  // Started at login with nothing to show: the window comes up, once.
  EXPECT_EQ(shows(), 1);
  EXPECT_EQ(host->window_state("main")->visible, true);
  EXPECT_FALSE(start_hidden());
  // The first call cleared the flag of the hidden start, so a second one gives the same answer
  // without showing the window again.
  EXPECT_EQ(ok("reconnect_last_storage"), (Json{{"kind", "none"}}));
  EXPECT_EQ(shows(), 1);
}

TEST_F(StorageCommands, ReconnectOpensTheCurrentStorageAndStaysHiddenAtLogin) {
  const fs::path folder = place("memos");
  testing::make_storage(folder, "current-id");
  // This records the folder as the current storage in the configuration, which the restarted app
  // then reads.
  open(folder);

  start(/*autostart=*/true, /*main_visible=*/false);
  const Json reply = ok("reconnect_last_storage");
  // The whole reply is pinned: the id comes from the marker on the disk, and the fields for a
  // moved or duplicated storage are present as null, not left out.
  EXPECT_EQ(reply, (Json{{"kind", "opened"}, {"path", folder.native()}, {"id", "current-id"}, {"regenerated", false},
                         {"recovered", false}, {"relocatedFrom", nullptr}, {"duplicateOf", nullptr}}));
  EXPECT_EQ(shows(), 0);
  EXPECT_EQ(host->window_state("main")->visible, false);
  // The flag is cleared although the window was not shown, just as in the cases that do show it.
  EXPECT_FALSE(start_hidden());

  // A normal start shows nothing either: the shell did that already.
  start(/*autostart=*/false);
  EXPECT_EQ(ok("reconnect_last_storage").at("kind"), "opened");
  EXPECT_EQ(shows(), 0);
}

TEST_F(StorageCommands, ReconnectToAGoneFolderAnswersMissingAndChangesNothing) {
  const fs::path folder = place("memos");
  testing::make_storage(folder, "gone-id");
  open(folder);
  fs::remove_all(folder);
  // Read after the folder is gone and before the new start, so the comparison covers whatever the
  // start and the reconnection might write.
  const std::string config_before = testing::read_bytes(config_file());

  start(/*autostart=*/true, /*main_visible=*/false);
  EXPECT_EQ(ok("reconnect_last_storage"), (Json{{"kind", "missing"}, {"path", folder.native()}}));
  // The missing storage stays the current one in the configuration, so a later start can still
  // find it.
  EXPECT_EQ(testing::read_bytes(config_file()), config_before);
  EXPECT_EQ(shows(), 1);
  EXPECT_FALSE(start_hidden());
}

TEST_F(StorageCommands, ReconnectErrorsShowTheWindowAtLogin) {
  // The current folder exists but another storage now surrounds it.
  const fs::path outer = place("outer");
  const fs::path inner = place("outer/inner");
  testing::make_storage(inner, "inner-id");
  // The inner folder is opened before the outer one gets its marker, because a folder that already
  // lies inside a storage is refused.
  open(inner);
  testing::make_storage(outer, "outer-id");

  start(/*autostart=*/true, /*main_visible=*/false);
  Reply r = call("reconnect_last_storage");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.at("code"), "INVALID_INPUT");
  EXPECT_EQ(shows(), 1);

  // No application data folder at all.
  start(/*autostart=*/true, /*main_visible=*/false);
  // The variables are taken away after start(), so that the app comes up normally and the command
  // alone meets the missing folder.
  testing::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  r = call("reconnect_last_storage");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.at("code"), "IO");
  EXPECT_EQ(shows(), 1);
  EXPECT_FALSE(start_hidden());
}

// ---- storages on removable volumes

class StorageCommandsOnVolumes : public StorageCommands {
 protected:
  // The variable makes the app look for volumes under media, so plain folders there stand for
  // drives and nothing has to be mounted.
  StorageCommandsOnVolumes() : media(place("media")), bases("VELLOX_VOLUME_BASES", media.native()) {}

  // The drive USB1 comes back as USB2.
  void rename_drive() { fs::rename(media / "USB1", media / "USB2"); }

  // Declared before bases, whose initialiser reads it: members are initialised in the order of
  // their declaration.
  fs::path media;
  testing::ScopedEnv bases;
};

TEST_F(StorageCommandsOnVolumes, ReconnectFollowsTheStorageToAnotherVolume) {
  const fs::path asked = media / "USB1/Memos";
  testing::make_storage(asked, "usb-id");
  open(asked);
  rename_drive();

  start(/*autostart=*/true, /*main_visible=*/false);
  const Json reply = ok("reconnect_last_storage");
  EXPECT_EQ(reply.at("path"), (media / "USB2/Memos").native());
  EXPECT_EQ(reply.at("relocatedFrom"), asked.native());
  // The new place is also saved, so the next start asks for the folder where it is now.
  EXPECT_EQ(config().current_storage, media / "USB2/Memos");
  // A storage found on another volume counts as opened, so the login start stays hidden.
  EXPECT_EQ(shows(), 0);
}

TEST_F(StorageCommandsOnVolumes, TheRecentListFollowsStoragesToAnotherVolume) {
  const fs::path usb = media / "USB1/Memos";
  testing::make_storage(usb, "usb-id");
  open(usb);
  const fs::path gone = place("gone");
  testing::make_storage(gone, "gone-id");
  open(gone);
  const fs::path current = place("current");
  testing::make_storage(current, "current-id");
  open(current);
  fs::remove_all(gone);
  rename_drive();

  // Newest first: the folders were opened as usb, gone, current. The moved storage keeps its third
  // place under its new path, and the deleted one stays in the list as not connected.
  const Json expected = Json::array({
      Json{{"path", current.native()}, {"id", "current-id"}, {"current", true}, {"connected", true}},
      Json{{"path", gone.native()}, {"id", "gone-id"}, {"current", false}, {"connected", false}},
      Json{{"path", (media / "USB2/Memos").native()}, {"id", "usb-id"}, {"current", false}, {"connected", true}},
  });
  EXPECT_EQ(ok("list_recent_storages"), expected);
  // Listing alone wrote the new path to the configuration, and the current storage was not touched
  // by it.
  EXPECT_EQ(config().recent_storages[2].path, media / "USB2/Memos");
  EXPECT_EQ(config().current_storage, current);
  // Nothing moved since: the configuration is not written again.
  const ino_t inode = inode_of(config_file());
  EXPECT_EQ(ok("list_recent_storages"), expected);
  // The same inode number means that no new file was put in place by the second listing.
  EXPECT_EQ(inode_of(config_file()), inode);
}

// ---- the recent list

TEST_F(StorageCommands, RemoveRecentStorage) {
  EXPECT_EQ(ok("list_recent_storages"), Json::array());
  const fs::path a = place("a"), b = place("b");
  testing::make_storage(a, "a-id");
  testing::make_storage(b, "b-id");
  open(a);
  open(b);

  // The current storage stays.
  for (const std::string& text : {b.native(), b.native() + "/"}) {
    // A trailing slash must not get round the rule: both spellings name the current storage, which
    // is b because it was opened last.
    Reply r = call("remove_recent_storage", Json{{"path", text}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, (Json{{"code", "INVALID_INPUT"}, {"detail", "현재 저장소는 목록에서 뺄 수 없습니다"},
                             {"message", "알 수 없는 오류가 발생했습니다"}}));
  }

  // A path not in the list: the same list, and the file is not written.
  // (Every write of the file puts a new file in its place.)
  const ino_t inode = inode_of(config_file());
  const Json unchanged = ok("remove_recent_storage", Json{{"path", (dirs.home() / "elsewhere").native()}});
  EXPECT_EQ(unchanged.size(), 2u);
  EXPECT_EQ(inode_of(config_file()), inode);

  // The path was remembered without the slash, and the entry is found all the same.
  const Json left = ok("remove_recent_storage", Json{{"path", a.native() + "/"}});
  EXPECT_EQ(left, Json::array({Json{{"path", b.native()}, {"id", "b-id"}, {"current", true}, {"connected", true}}}));
  EXPECT_EQ(config().recent_storages.size(), 1u);
  EXPECT_EQ(config().current_storage, b);
}

TEST_F(StorageCommands, FoldersWhosePathsDifferOnlyInABackslashStayTwoRecentEntries) {
  // On Linux "a\\b" is one folder name: x/a/b and x/a\\b are two folders.
  const fs::path slash = place("x/a/b"), backslash = place("x/a\\b");
  testing::make_storage(slash, "slash-id");
  testing::make_storage(backslash, "backslash-id");
  open(slash);
  open(backslash);
  EXPECT_EQ(ok("list_recent_storages"),
            Json::array({Json{{"path", backslash.native()}, {"id", "backslash-id"}, {"current", true}, {"connected", true}},
                         Json{{"path", slash.native()}, {"id", "slash-id"}, {"current", false}, {"connected", true}}}));

  // Removing one leaves the other.
  open(slash);
  EXPECT_EQ(ok("remove_recent_storage", Json{{"path", backslash.native()}}),
            Json::array({Json{{"path", slash.native()}, {"id", "slash-id"}, {"current", true}, {"connected", true}}}));
}

// ---- size of the storage

TEST_F(StorageCommands, StorageStatsCountsMemosAndEveryFilesBytes) {
  // Having no current storage is an error, unlike a current storage whose folder is gone, which
  // the end of this test checks.
  Reply none = call("storage_stats");
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.value, (Json{{"code", "NOT_FOUND"}, {"detail", "현재 저장소가 없습니다"},
                              {"message", "파일을 찾을 수 없습니다"}}));

  const fs::path root = place("stats");
  testing::make_storage(root, "stats-id");
  open(root);
  testing::write_bytes(root / "a.md", std::string(10, 'a'));
  testing::write_bytes(root / "sub/deeper/still/C.Md", std::string(7, 'c'));
  testing::write_bytes(root / ".trash/bundle/b.md", std::string(20, 'b'));   // bytes, no memo
  testing::write_bytes(root / ".assets/0011.png", std::string(100, 'p'));
  testing::write_bytes(root / ".md", std::string(5, 'm'));                   // bytes, no memo
  const fs::path outside = place("outside");
  // Large on purpose: if either link were followed, the sum would be off by at least 1000.
  testing::write_bytes(outside / "big.md", std::string(1000, 'x'));
  fs::create_symlink(outside / "big.md", root / "link.md");                 // neither
  fs::create_directory_symlink(outside, root / "linked");                   // neither
  const std::uint64_t marker = testing::marker_bytes("stats-id").size();

  // The two memos are a.md and C.Md. The bytes are the marker's own plus 10 + 7 + 20 + 100 + 5 =
  // 142, so files in dot folders add to the size although they are not counted as memos.
  EXPECT_EQ(ok("storage_stats"), (Json{{"memoCount", 2}, {"usedBytes", marker + 10 + 7 + 20 + 100 + 5}}));

  // The current folder is gone: nothing to count, but no error either.
  fs::remove_all(root);
  // Null, not 0, so that a page can tell a missing folder from an empty storage.
  EXPECT_EQ(ok("storage_stats"), (Json{{"memoCount", nullptr}, {"usedBytes", nullptr}}));
}

}  // namespace
}  // namespace vellox
