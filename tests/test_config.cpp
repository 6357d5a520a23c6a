/*
 * Checks how the app's settings are read from config.json, brought into their normal form and
 * written back, and how the folders they live in are found from the environment. Most tests put
 * bytes on disk, call load_config or one of the two update functions, and then compare three
 * things: the record, the reported status or error, and the bytes left in the file. The fault plan
 * and the count of mutating calls live in platform, outside the fixture, so a test that counts
 * calls must clear them right before the call it measures. The remaining tests work on records,
 * JSON texts and environment variables alone.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dirs.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "support/fault_sweep.h"
#include "support/privileges.h"
#include "support/temp_dir.h"

namespace vellox::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScopedUserDirs;
using testing::TempDir;
using testing::write_bytes;

// The exact bytes of a fresh file: key order, two-space indent and no line break at the end. It is
// also what a broken file must be replaced with, so a changed default or a new key has to be
// entered here too.
const std::string kDefaultFile =
    "{\n"
    "  \"currentStorage\": null,\n"
    "  \"recentStorages\": [],\n"
    "  \"window\": {\n"
    "    \"width\": 1200,\n"
    "    \"height\": 780\n"
    "  },\n"
    "  \"sidebarWidth\": 260,\n"
    "  \"backup\": {\n"
    "    \"location\": null,\n"
    "    \"intervalDays\": 30,\n"
    "    \"keepCount\": 4\n"
    "  },\n"
    "  \"trashAutoEmptyDays\": 30,\n"
    "  \"backupPostponed\": {},\n"
    "  \"closeToTray\": true,\n"
    "  \"hideNoticeShown\": false,\n"
    "  \"autostart\": \"stickies\"\n"
    "}";

// Tells whether a file is still the same one: putting a new file in its place by renaming gives
// the path another inode, even when the bytes are equal. Gives 0 when the path cannot be looked
// up.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gives each test user folders of its own and the paths of the settings folder and file in them.
// The two path helpers only compute; they create nothing, so a test starts without a config.json.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Cleared before and after each test, so that a plan left standing by a test that stopped
  // halfway cannot make calls of the next one fail.
  void SetUp() override { platform::clear_fault_plan(); }
  void TearDown() override { platform::clear_fault_plan(); }

  fs::path folder() const { return dirs_.config() / "Vellox"; }
  fs::path file() const { return folder() / "config.json"; }

  ScopedUserDirs dirs_;
};

TEST_F(ConfigFileTest, MissingFileIsCreatedWithTheDefaultsAndThenLoads) {
  // With no file there, the first load takes the creating path; the second load below must take
  // the reading path and leave the disk alone.
  LoadedConfig first = load_config(folder());
  EXPECT_EQ(first.status, ConfigStatus::CreatedDefault);
  EXPECT_FALSE(first.write_error);
  EXPECT_FALSE(first.read_error);
  EXPECT_EQ(first.config, AppConfig{});
  EXPECT_EQ(read_bytes(file()), kDefaultFile);

  const ino_t inode = inode_of(file());
  // Also sets the count of mutating calls back to zero, so the writes of the first load are not
  // counted against the second.
  platform::clear_fault_plan();
  LoadedConfig second = load_config(folder());
  EXPECT_EQ(second.status, ConfigStatus::Loaded);
  EXPECT_EQ(second.config, AppConfig{});
  EXPECT_EQ(platform::mutating_call_count(), 0u) << "loading a valid file must not write";
  EXPECT_EQ(inode_of(file()), inode);
  // The name the write uses before the file takes its place must not stay behind.
  EXPECT_FALSE(fs::exists(folder() / "config.json.tmp"));
}

// Each case is a config.json as a user or an older version may have left it.
struct FileCase {
  // Shown by SCOPED_TRACE when a case fails.
  const char* name;
  std::string content;
  // Also decides what the file must hold afterwards: Loaded keeps the bytes of the case, the other
  // status used here means the default file.
  ConfigStatus status;
  // Looks at the record the load returned, after normalising.
  std::function<void(const AppConfig&)> check;
};

void is_default(const AppConfig& c) { EXPECT_EQ(c, AppConfig{}); }

// The value is pasted in as raw JSON, so a string has to bring its own quotes: "true" gives a
// boolean, "\"on\"" gives the string on.
std::string with_key(const std::string& key, const std::string& value) {
  return "{\"" + key + "\": " + value + "}";
}

// Separates content that is accepted, and perhaps adjusted, from content that counts as broken.
// Broken is all or nothing: one value of the wrong type, such as a sidebar width given as a
// string, costs every other setting. The autostart value is the exception, since whatever it holds
// is accepted and what is not understood becomes Stickies.
TEST_F(ConfigFileTest, ReadsStrictlyAndNormalises) {
  // One mark at the start is skipped. A second one is then ordinary text before the value, which
  // makes the file broken.
  const std::string bom = "\xEF\xBB\xBF";
  const auto loaded = ConfigStatus::Loaded;
  const auto broken = ConfigStatus::RecoveredFromBroken;
  // Type is checked before range. 4294967295 is the largest 32-bit unsigned number, so it is read
  // and then lowered to 480, while 4294967296 does not fit and breaks the file. In the same way
  // 100 is read and raised to 200, but 1.0 and 3e2 are refused although they are whole numbers.
  const std::vector<FileCase> cases = {
      {"empty object", "{}", loaded, is_default},
      {"white space around", " \t\r\n{}\n ", loaded, is_default},
      {"one byte-order mark", bom + "{}", loaded, is_default},
      {"two byte-order marks", bom + bom + "{}", broken, is_default},
      {"empty file", "", broken, is_default},
      {"text after the value", "{} x", broken, is_default},
      {"two values", "{}{}", broken, is_default},
      {"string at the top", "\"config\"", broken, is_default},
      {"number at the top", "5", broken, is_default},
      {"null at the top", "null", broken, is_default},
      {"duplicate key", "{\"sidebarWidth\": 300, \"sidebarWidth\": 300}", broken, is_default},
      {"duplicate lenient key", "{\"autostart\": \"on\", \"autostart\": \"on\"}", broken, is_default},
      {"number 1.0", with_key("sidebarWidth", "1.0"), broken, is_default},
      {"number 3e2", with_key("sidebarWidth", "3e2"), broken, is_default},
      {"number -1", with_key("sidebarWidth", "-1"), broken, is_default},
      {"number 4294967296", with_key("sidebarWidth", "4294967296"), broken, is_default},
      {"number as string", with_key("sidebarWidth", "\"300\""), broken, is_default},
      {"number 4294967295", with_key("sidebarWidth", "4294967295"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.sidebar_width, 480u); }},
      {"sidebar 100", with_key("sidebarWidth", "100"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.sidebar_width, 200u); }},
      {"sidebar 300", with_key("sidebarWidth", "300"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.sidebar_width, 300u); }},
      {"closeToTray string", with_key("closeToTray", "\"yes\""), broken, is_default},
      {"hideNoticeShown 1", with_key("hideNoticeShown", "1"), broken, is_default},
      {"invalid UTF-8 in a string", with_key("currentStorage", "\"/a\xff\""), broken, is_default},
      {"unknown key of any value", "{\"theme\": [1, {\"x\": 1.5}], \"sidebarWidth\": 300}", loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.sidebar_width, 300u); }},
      {"key in other letter case", with_key("SidebarWidth", "300"), loaded, is_default},
      {"autostart true", with_key("autostart", "true"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.autostart, AutostartMode::On); }},
      {"autostart false", with_key("autostart", "false"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.autostart, AutostartMode::Off); }},
      {"autostart on", with_key("autostart", "\"on\""), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.autostart, AutostartMode::On); }},
      {"autostart off", with_key("autostart", "\"off\""), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.autostart, AutostartMode::Off); }},
      {"autostart ON", with_key("autostart", "\"ON\""), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.autostart, AutostartMode::Stickies); }},
      {"autostart abc", with_key("autostart", "\"abc\""), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.autostart, AutostartMode::Stickies); }},
      {"autostart 5", with_key("autostart", "5"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.autostart, AutostartMode::Stickies); }},
      {"autostart object", with_key("autostart", "{\"on\": null}"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.autostart, AutostartMode::Stickies); }},
      {"autostart null", with_key("autostart", "null"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.autostart, AutostartMode::Stickies); }},
      {"array form, short", "[\"/m\", [[\"/m\", \"id1\"]], [1000, 700], 300]", loaded,
       [](const AppConfig& c) {
         // In the array form the place decides the field, in the order in which the file lists its
         // keys. Here four values are given; the fields after them keep their defaults, just like
         // keys missing from an object.
         EXPECT_EQ(c.current_storage, fs::path("/m"));
         ASSERT_EQ(c.recent_storages.size(), 1u);
         EXPECT_EQ(c.recent_storages[0], (RecentStorage{"/m", "id1"}));
         EXPECT_EQ(c.window, (WindowSize{1000, 700}));
         EXPECT_EQ(c.sidebar_width, 300u);
         EXPECT_EQ(c.backup, BackupConfig{});
         EXPECT_EQ(c.trash_auto_empty_days, 30u);
         EXPECT_TRUE(c.close_to_tray);
       }},
      {"array form, ten values",
       "[null, [], {}, 260, [\"/b\", 7, 9], null, {\"s1\": \"2024-05-01\"}, false, true, \"off\"]", loaded,
       [](const AppConfig& c) {
         // The nested records may be arrays as well: location, days between backups, number to
         // keep. The empty object given for the window still leaves the default size.
         EXPECT_EQ(c.backup, (BackupConfig{fs::path("/b"), 7, 9}));
         // An explicit null switches the expiry off, which is not the same as leaving the value
         // out: that gives 30.
         EXPECT_EQ(c.trash_auto_empty_days, std::nullopt);
         EXPECT_EQ(c.backup_postponed.at("s1"), "2024-05-01");
         EXPECT_FALSE(c.close_to_tray);
         EXPECT_TRUE(c.hide_notice_shown);
         EXPECT_EQ(c.autostart, AutostartMode::Off);
       }},
      {"array form, eleven values", "[null, [], {}, 260, {}, 30, {}, true, false, \"on\", 1]", broken, is_default},
      {"recent entry with three values", with_key("recentStorages", "[[\"/m\", \"a\", \"b\"]]"), broken,
       is_default},
      {"recent entry without id", with_key("recentStorages", "[{\"path\": \"/m\"}]"), broken, is_default},
      {"recent entry with a repeated path", with_key("recentStorages", "[{\"path\": \"/m\", \"path\": \"/n\", \"id\": \"a\"}]"),
       broken, is_default},
      {"recent entry with extra key", with_key("recentStorages", "[{\"id\": \"a\", \"note\": 1, \"path\": \"/m\"}]"),
       loaded, [](const AppConfig& c) { EXPECT_EQ(c.recent_storages, (std::vector<RecentStorage>{{"/m", "a"}})); }},
      // The file system the storage was last connected on is the app's own
      // note: one it cannot read is none, and spoils nothing else.
      {"recent entry with its file system",
       with_key("recentStorages", "[{\"path\": \"/m\", \"id\": \"a\", \"fileSystem\": \"uuid:00ff\"}]"), loaded,
       [](const AppConfig& c) {
         // The third value is the file system. The cases that follow show the other two states:
         // null is read as an empty text, while a number is read as if nothing had been given,
         // which equals an entry built from two values.
         EXPECT_EQ(c.recent_storages, (std::vector<RecentStorage>{{"/m", "a", "uuid:00ff"}}));
       }},
      {"recent entry on a file system without an id of its own",
       with_key("recentStorages", "[{\"path\": \"/m\", \"id\": \"a\", \"fileSystem\": null}]"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.recent_storages, (std::vector<RecentStorage>{{"/m", "a", ""}})); }},
      {"recent entry with a file system of another type",
       with_key("recentStorages", "[{\"path\": \"/m\", \"id\": \"a\", \"fileSystem\": 7}]"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.recent_storages, (std::vector<RecentStorage>{{"/m", "a"}})); }},
      {"recent entry as two values", with_key("recentStorages", "[[\"/m\", \"a\"]]"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.recent_storages, (std::vector<RecentStorage>{{"/m", "a"}})); }},
      {"window with width only", with_key("window", "{\"width\": 500}"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.window, (WindowSize{500, 780})); }},
      {"window 199 x 900", with_key("window", "{\"width\": 199, \"height\": 900}"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.window, (WindowSize{1200, 780})); }},
      {"backup normalised", with_key("backup", "{\"location\": \"\", \"intervalDays\": 14, \"keepCount\": 0}"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.backup, BackupConfig{}); }},
      {"keepCount 500 stays", with_key("backup", "{\"keepCount\": 500}"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.backup.keep_count, 500u); }},
      {"trash expiry null", with_key("trashAutoEmptyDays", "null"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.trash_auto_empty_days, std::nullopt); }},
      {"trash expiry 45", with_key("trashAutoEmptyDays", "45"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.trash_auto_empty_days, 30u); }},
      {"trash expiry 90", with_key("trashAutoEmptyDays", "90"), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.trash_auto_empty_days, 90u); }},
      {"postponed null", with_key("backupPostponed", "null"), broken, is_default},
      {"postponed number value", with_key("backupPostponed", "{\"s\": 5}"), broken, is_default},
      {"postponed repeated key", with_key("backupPostponed", "{\"s\": \"2024-01-01\", \"s\": \"2024-02-02\"}"), loaded,
       [](const AppConfig& c) {
         // Unlike a repeated field of a record, a repeated key in this map is no error; the later
         // value wins.
         EXPECT_EQ(c.backup_postponed, (std::map<std::string, std::string>{{"s", "2024-02-02"}}));
       }},
      {"currentStorage empty", with_key("currentStorage", "\"\""), loaded,
       [](const AppConfig& c) { EXPECT_EQ(c.current_storage, std::nullopt); }},
      {"currentStorage number", with_key("currentStorage", "1"), broken, is_default},
  };

  // All cases share one file, so each begins by writing over what the one before left there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file(), c.content);
    LoadedConfig got = load_config(folder());
    EXPECT_EQ(got.status, c.status);
    // Holds for broken content too: unusable text is not a read error, and writing the defaults
    // over it must have worked.
    EXPECT_FALSE(got.write_error);
    EXPECT_FALSE(got.read_error);
    c.check(got.config);
    // Adjusting happens in the returned record only. With a sidebar width of 100 the record says
    // 200 while the file goes on saying 100 until an update writes it.
    if (c.status == ConfigStatus::Loaded)
      EXPECT_EQ(read_bytes(file()), c.content) << "a loaded file is never rewritten";
    else
      EXPECT_EQ(read_bytes(file()), kDefaultFile) << "a broken file is replaced by the defaults";
  }
}

TEST(ConfigNormalTest, RecentStoragesAndPostponements) {
  AppConfig c;
  // Of these ten entries one repeats a folder, one has no path and two have a blank id. Six are
  // left, and only the first five are kept, so /d falls out at the end.
  c.recent_storages = {
      {"/data/Memo/", "first"},  {"/data/Memo", "second"},   // same folder: the first stays
      {"/data/memo", "other-case"},                          // another folder on Linux
      {"", "no-path"},           {"/x", "  "},                // dropped
      {"/y", "\xE3\x80\x80"},                                 // U+3000 only: blank
      {"/a", "a"},               {"/b", "b"},
      {"/c", "c"},               {"/d", "d"},
  };
  // Only the shape and the ranges of a date count. Month 13, a month of one digit and day 00 are
  // dropped, and so is the entry whose key is blank; 31 February stays, because the length of the
  // month is not looked at.
  c.backup_postponed = {{"s1", "2024-13-01"}, {" ", "2024-01-01"}, {"s2", "2024-02-31"},
                       {"s3", "0000-01-01"}, {"s4", "2024-1-05"}, {"s5", "2024-01-00"}};
  normalize_config(c);
  // The entry that stays keeps its own spelling, trailing slash included; only the comparison
  // ignores the slash.
  EXPECT_EQ(c.recent_storages, (std::vector<RecentStorage>{
                                  {"/data/Memo/", "first"}, {"/data/memo", "other-case"}, {"/a", "a"}, {"/b", "b"},
                                  {"/c", "c"}}));
  EXPECT_EQ(c.backup_postponed, (std::map<std::string, std::string>{{"s2", "2024-02-31"}, {"s3", "0000-01-01"}}));
}

TEST(ConfigNormalTest, PathKeysCompareExactly) {
  struct Case {
    const char* path;
    const char* key;
  };
  // The key is the path without its trailing slashes and otherwise byte for byte the same, so the
  // root ends up as an empty key. A backslash is an ordinary character of a Linux file name and is
  // kept, even at the end.
  const Case cases[] = {
      {"/data/Memo", "/data/Memo"},   {"/data/Memo/", "/data/Memo"}, {"/data/Memo//", "/data/Memo"},
      {"/", ""},                      {"///", ""},                   {"/data/메모", "/data/메모"},
      {"/data/Memo\\", "/data/Memo\\"}, {"/data/a\\b", "/data/a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_path_key(c.path), c.key) << c.path;
  // Folders that a folded key would take for one.
  const std::pair<const char*, const char*> apart[] = {
      {"/data/Memo", "/data/memo"}, {"/x/a/b", "/x/a\\b"}, {"/x/a", "/x/a\\"}, {"/a\xff", "/a\xfe"}};
  // The last pair differs in one byte that is not valid UTF-8. Turning paths into text with
  // replacement characters would make the two equal, so the key has to work on the raw bytes.
  for (const auto& [a, b] : apart) EXPECT_NE(make_path_key(a), make_path_key(b)) << a << " / " << b;

  AppConfig c;
  // Not normalised on purpose: the first and third entries have the same key, which the lookups
  // and the removal below have to cope with.
  c.recent_storages = {{"/m/A", "id-a"}, {"/m/B", "id-b"}, {"/m/A/", "id-a2"}, {"/m/a", "id-lower"}};
  // "/m/A//" has the key "/m/A", which fits both "/m/A" and "/m/A/"; the first in the list
  // answers.
  EXPECT_EQ(find_recent_storage_id(c.recent_storages, "/m/A//"), "id-a");
  EXPECT_EQ(find_recent_storage_id(c.recent_storages, "/m/a"), "id-lower");
  EXPECT_EQ(find_recent_storage_id(c.recent_storages, "/m/C"), std::nullopt);
  // Removes every entry with this key, so "/m/A/" goes together with "/m/A".
  EXPECT_TRUE(forget_recent_storage(c, "/m/A"));
  EXPECT_EQ(c.recent_storages, (std::vector<RecentStorage>{{"/m/B", "id-b"}, {"/m/a", "id-lower"}}));
  // False tells the caller that nothing in the list matched.
  EXPECT_FALSE(forget_recent_storage(c, "/m/C"));

  // Two folders whose paths differ only in '/' against '\' stay two entries.
  AppConfig two;
  // The trailing backslash of the third path belongs to the folder's name, so its key differs from
  // that of the second.
  two.recent_storages = {{"/x/a/b", "id-slash"}, {"/x/a\\b", "id-backslash"}, {"/x/a\\b\\", "id-trailing"}};
  normalize_config(two);
  EXPECT_EQ(two.recent_storages.size(), 3u);
  EXPECT_EQ(find_recent_storage_id(two.recent_storages, "/x/a\\b"), "id-backslash");
  EXPECT_EQ(find_recent_storage_id(two.recent_storages, "/x/a/b/"), "id-slash");
  EXPECT_TRUE(forget_recent_storage(two, "/x/a\\b"));
  EXPECT_EQ(two.recent_storages,
            (std::vector<RecentStorage>{{"/x/a/b", "id-slash"}, {"/x/a\\b\\", "id-trailing"}}));
}

TEST(ConfigNormalTest, DateTexts) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Valid means exactly ten characters: four ASCII digits, a dash, a month from 01 to 12, a dash,
  // a day from 01 to 31. Full-width digits are refused. "2024--1-05" has the right length and its
  // dashes in the right places, but a sign is not a digit, so the month cannot simply be handed to
  // a parser that takes signs.
  const Case cases[] = {
      {"2024-05-01", true}, {"0000-01-01", true},  {"2024-02-31", true}, {"9999-12-31", true},
      {"2024-13-01", false}, {"2024-00-10", false}, {"2024-01-00", false}, {"2024-01-32", false},
      {"2024-1-05", false},  {"24-01-05", false},   {"2024/01/05", false}, {"2024-01-05 ", false},
      {"", false},           {"２０２４-01-05", false}, {"2024-0a-05", false}, {"2024--1-05", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_date_text(c.text), c.valid) << c.text;
}

TEST_F(ConfigFileTest, UpdateWritesTheNormalFormOnlyWhenItChanges) {
  // Holds an unknown key and a width out of range. Loading corrects the width in the record and
  // leaves this text on disk, so the update below has something to clean up.
  write_bytes(file(), "{\"theme\": \"dark\", \"sidebarWidth\": 9999}");
  LoadedConfig loaded = load_config(folder());
  ASSERT_EQ(loaded.status, ConfigStatus::Loaded);
  EXPECT_EQ(loaded.config.sidebar_width, 480u);

  AppConfig record = loaded.config;
  record.current_storage = fs::path("/home/사용자/메모");
  record.recent_storages = {{"/home/사용자/메모", "abc"}};
  // Below the smallest window accepted. The file must get the default size while the caller's
  // record keeps 150 by 150.
  record.window = {150, 150};
  record.backup_postponed = {{"b", "2024-01-02"}, {"a", "2024-01-01"}};
  const AppConfig before = record;
  auto written = update_config(folder(), record);
  ASSERT_TRUE(written.ok()) << written.error().display();
  // The value of a successful update says whether the file was written.
  EXPECT_TRUE(*written);
  EXPECT_EQ(record, before) << "the record passed in is not changed";

  const std::string bytes = read_bytes(file());
  EXPECT_EQ(bytes.find("theme"), std::string::npos) << "unknown keys go at the next update";
  EXPECT_NE(bytes.find("\"currentStorage\": \"/home/사용자/메모\""), std::string::npos) << "text stays UTF-8";
  // Pins the layout of a filled list; the default file shows only the empty one.
  EXPECT_NE(bytes.find("\"recentStorages\": [\n    {\n      \"path\": \"/home/사용자/메모\",\n      \"id\": \"abc\"\n    }\n  ]"),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("\"width\": 1200"), std::string::npos);
  EXPECT_NE(bytes.find("\"sidebarWidth\": 480"), std::string::npos);
  // The postponements are written in the order of their keys, whatever the order in which they
  // were entered.
  EXPECT_NE(bytes.find("\"backupPostponed\": {\n    \"a\": \"2024-01-01\",\n    \"b\": \"2024-01-02\"\n  }"),
            std::string::npos)
      << bytes;
  EXPECT_EQ(bytes.back(), '}');

  const ino_t inode = inode_of(file());
  platform::clear_fault_plan();
  // The record still asks for a 150 by 150 window, which differs from the 1200 by 780 on disk.
  // Nothing is written all the same, so the comparison has to be made after normalising and not on
  // the record as given.
  auto again = update_config(folder(), record);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(platform::mutating_call_count(), 0u);
  EXPECT_EQ(inode_of(file()), inode);
  EXPECT_EQ(load_config(folder()).config.current_storage, fs::path("/home/사용자/메모"));
}

// Each recent entry keeps the file system its storage was last connected
// on after its path and id: an id, null for a file system without one, and
// nothing where none was kept. Read back, each is what was written; the
// form the pages get leaves it out.
TEST_F(ConfigFileTest, ARecentEntryKeepsTheFileSystemItsStorageWasLastConnectedOn) {
  AppConfig record;
  // One entry for each state: a known id, an empty text for a file system without an id, and
  // nothing kept.
  record.recent_storages = {{"/a", "a", "uuid:00ff"}, {"/b", "b", ""}, {"/c", "c"}};
  ASSERT_TRUE(update_config(folder(), record).ok());
  const std::string bytes = read_bytes(file());
  EXPECT_NE(bytes.find("{\n      \"path\": \"/a\",\n      \"id\": \"a\",\n      \"fileSystem\": \"uuid:00ff\"\n    }"),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("{\n      \"path\": \"/b\",\n      \"id\": \"b\",\n      \"fileSystem\": null\n    }"),
            std::string::npos)
      << bytes;
  // The closing brace right after the id shows that the key is left out here and not written as
  // null.
  EXPECT_NE(bytes.find("{\n      \"path\": \"/c\",\n      \"id\": \"c\"\n    }"), std::string::npos) << bytes;
  // The empty text and the missing value must come back as two different states, or the second and
  // third entries would no longer match.
  EXPECT_EQ(load_config(folder()).config.recent_storages, record.recent_storages);
  // It is the app's own: the pages are never sent it.
  std::string compact;
  ASSERT_TRUE(serialize_app_config(record, compact).ok());
  EXPECT_EQ(compact.find("fileSystem"), std::string::npos) << compact;
}

TEST_F(ConfigFileTest, PathThatIsNotUnicodeIsNeverWritten) {
  // Puts known content on disk first, so that the checks below can tell a refused write from one
  // that cleared the file.
  ASSERT_EQ(load_config(folder()).status, ConfigStatus::CreatedDefault);
  AppConfig record;
  // The bytes FF and FE occur nowhere in valid UTF-8. Linux allows them in a path, but JSON text
  // cannot carry them.
  record.current_storage = fs::path(std::string("/data/\xff\xfe"));
  auto written = update_config(folder(), record);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().display(), "path contains invalid UTF-8 characters");
  // The refusal comes before the file is touched.
  EXPECT_EQ(read_bytes(file()), kDefaultFile);

  std::string out;
  auto compact = serialize_app_config(record, out);
  ASSERT_FALSE(compact.ok());
  EXPECT_EQ(compact.error(), "path contains invalid UTF-8 characters");
  // This failure reaches the page as a plain string, not as the object with code, detail and
  // message that an AppError turns into.
  auto reply = respond_app_config(AppResult<AppConfig>(record));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), Json("path contains invalid UTF-8 characters"));

  // The path fields are tried one at a time, each cleared before the next, so that a refusal can
  // only come from the field under test.
  record.current_storage.reset();
  // C3 opens a two-byte character that never ends, and the 80 used further down is a continuation
  // byte without a beginning; both are invalid in other ways than FF.
  record.backup.location = fs::path(std::string("/b\xc3"));
  EXPECT_FALSE(update_config(folder(), record).ok());
  record.backup.location.reset();
  record.recent_storages = {{fs::path(std::string("/r\x80")), "id"}};
  EXPECT_FALSE(update_config(folder(), record).ok());
  EXPECT_EQ(read_bytes(file()), kDefaultFile);
}

TEST_F(ConfigFileTest, FailedWriteKeepsTheOldFileWhole) {
  AppConfig record;
  record.sidebar_width = 300;
  ASSERT_TRUE(update_config(folder(), record).ok());
  const std::string old = read_bytes(file());

  record.sidebar_width = 400;
  // The write is repeated with a full disk reported at one call after another. The first function
  // puts the old bytes back, because the run that succeeds leaves 400 in the file, and a later run
  // would then have nothing to change.
  testing::sweep_calls(
      "the config write", testing::failing(ENOSPC), [&] { write_bytes(file(), old); },
      [&] { return update_config(folder(), record); },
      [&](std::uint64_t k, const auto& written) {
        // With k at 0 the update must succeed, which shows that the write works when nothing is in
        // its way.
        if (k == 0) {
          ASSERT_TRUE(written.ok());
          EXPECT_EQ(load_config(folder()).config.sidebar_width, 400u);
          return;
        }
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().kind(), IoKind::StorageFull);
        // Neither a shortened nor a half-new file is acceptable, whichever call failed. The new
        // content therefore cannot be written straight into the old file.
        EXPECT_EQ(read_bytes(file()), old);
      });
}

TEST_F(ConfigFileTest, DefaultsServeWhenTheDefaultFileCannotBeWritten) {
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, EROFS});
  // Whatever call of the write fails, the defaults come back with the error.
  LoadedConfig got = load_config(folder());
  platform::clear_fault_plan();
  // The status is the same as after a successful creation, although no default file could be
  // written. Only write_error tells the two apart, so a caller that cares has to look at it.
  EXPECT_EQ(got.status, ConfigStatus::CreatedDefault);
  EXPECT_EQ(got.config, AppConfig{});
  ASSERT_TRUE(got.write_error);
  EXPECT_EQ(got.write_error->kind(), IoKind::ReadOnlyFilesystem);
}

TEST(ConfigFormsTest, CompactFormAndReplies) {
  std::string out;
  ASSERT_TRUE(serialize_app_config(AppConfig{}, out).ok());
  // The same keys in the same order as in the file, without spaces or line breaks.
  EXPECT_EQ(out,
            "{\"currentStorage\":null,\"recentStorages\":[],\"window\":{\"width\":1200,\"height\":780},"
            "\"sidebarWidth\":260,\"backup\":{\"location\":null,\"intervalDays\":30,\"keepCount\":4},"
            "\"trashAutoEmptyDays\":30,\"backupPostponed\":{},\"closeToTray\":true,\"hideNoticeShown\":false,"
            "\"autostart\":\"stickies\"}");

  auto ok = respond_app_config(AppResult<AppConfig>(AppConfig{}));
  ASSERT_TRUE(ok.ok());
  // The reply is built as a JSON value and not as text. Its dump must match the direct
  // serialisation character for character, so the order of keys has to agree too.
  EXPECT_EQ(ok->dump(), out);
  auto failed = respond_app_config(AppResult<AppConfig>(err(AppError::of(ErrorCode::Io, std::string("x")))));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().dump(), R"({"code":"IO","detail":"x","message":"파일 작업 중 오류가 발생했습니다"})");

  // The pretty form reads back to the same record.
  AppConfig record;
  record.current_storage = fs::path("/m");
  record.recent_storages = {{"/m", "id-1"}};
  // Written as null and read back as no expiry; if it were treated as a missing key, the default
  // of 30 would return and the comparison below would fail.
  record.trash_auto_empty_days.reset();
  record.autostart = AutostartMode::Off;
  record.backup_postponed = {{"id-1", "2024-03-04"}};
  auto pretty = serialize_config_pretty(record);
  ASSERT_TRUE(pretty.ok());
  auto back = deserialize_app_config(*pretty);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, record);
}

TEST(ConfigFormsTest, FrontEndRecordReadersNameTheMismatch) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> run;
    const char* error;
  };
  // Takes the result of any of the readers. Success becomes nullopt, so a reader that wrongly
  // accepts its input shows up as a mismatch and no error is read from a result that has none.
  auto error_of = [](auto result) -> std::optional<std::string> {
    if (result.ok()) return std::nullopt;
    return result.error();
  };
  // The wording tells two kinds of refusal apart: a whole number out of range, such as -1 or
  // 4294967296, is an invalid value, while anything else, 1.0 included, is an invalid type.
  // Changing a text in a reader means changing it here.
  const Case cases[] = {
      {"negative width", [&] { return error_of(deserialize_window_size(Json::parse(R"({"width": -1})"))); },
       "invalid value: integer `-1`, expected u32"},
      {"fraction", [&] { return error_of(deserialize_window_size(Json::parse(R"({"width": 1.5})"))); },
       "invalid type: floating point `1.5`, expected u32"},
      {"whole fraction", [&] { return error_of(deserialize_window_size(Json::parse(R"([1.0])"))); },
       "invalid type: floating point `1.0`, expected u32"},
      {"too large", [&] { return error_of(deserialize_window_size(Json::parse(R"({"height": 4294967296})"))); },
       "invalid value: integer `4294967296`, expected u32"},
      {"window string", [&] { return error_of(deserialize_window_size(Json("big"))); },
       "invalid type: string \"big\", expected struct WindowSize"},
      {"missing id", [&] { return error_of(deserialize_recent_storages(Json::parse(R"([{"path": "/a"}])"))); },
       "missing field `id`"},
      {"short entry", [&] { return error_of(deserialize_recent_storages(Json::parse(R"([["/a"]])"))); },
       "invalid length 1, expected struct RecentStorage with 2 elements"},
      {"recent not a list", [&] { return error_of(deserialize_recent_storages(Json::object())); },
       "invalid type: map, expected a sequence"},
      {"postponed null", [&] { return error_of(deserialize_backup_postponed(Json(nullptr))); },
       "invalid type: null, expected a map"},
      {"backup location number", [&] { return error_of(deserialize_backup_config(Json::parse(R"({"location": 1})"))); },
       "invalid type: integer `1`, expected path string"},
      {"backup too long", [&] { return error_of(deserialize_backup_config(Json::parse(R"([null, 7, 4, 1])"))); },
       "invalid length 4, expected fewer elements in array"},
      {"config bool", [&] { return error_of(deserialize_app_config_value(Json(true))); },
       "invalid type: boolean `true`, expected struct AppConfig"},
      {"config closeToTray", [&] { return error_of(deserialize_app_config_value(Json::parse(R"({"closeToTray": "no"})"))); },
       "invalid type: string \"no\", expected a boolean"},
      {"duplicate key in text", [&] { return error_of(deserialize_app_config(R"({"window": {}, "window": {}})")); },
       "duplicate field `window`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), std::optional<std::string>(c.error)) << c.name;

  // A missing width takes its default and the unknown key is skipped, as when the whole file is
  // read.
  auto window = deserialize_window_size(Json::parse(R"({"height": 500, "x": 1})"));
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(*window, (WindowSize{1200, 500}));
  // This reader returns a mode and not a result, because it cannot fail: true means On, and a text
  // counts only in its exact lower-case spelling, so "Off" falls back to Stickies like an array
  // does.
  EXPECT_EQ(deserialize_autostart_value(Json(true)), AutostartMode::On);
  EXPECT_EQ(deserialize_autostart_value(Json("Off")), AutostartMode::Stickies);
  EXPECT_EQ(deserialize_autostart_value(Json::array()), AutostartMode::Stickies);
}

TEST(ConfigDirTest, FollowsXdgThenHome) {
  ScopedUserDirs dirs;
  auto dir = app_data_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, dirs.config() / "Vellox");

  // Without the variable the folder is looked for in .config below the home folder.
  unsetenv("XDG_CONFIG_HOME");
  dir = app_data_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, dirs.home() / ".config" / "Vellox");

  setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
  dir = app_data_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, dirs.home() / ".config" / "Vellox");

  // An empty variable counts as one that is not set. With HOME empty too, nothing is left to build
  // the path from and an error has to come back instead of a relative folder.
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "", 1);
  dir = app_data_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), AppError::of(ErrorCode::Io, std::string("APPDATA 환경 변수가 없습니다")));
  EXPECT_EQ(dir.error().message, "파일 작업 중 오류가 발생했습니다");
}

TEST(ConfigDirTest, UserFolders) {
  ScopedUserDirs dirs;
  EXPECT_EQ(platform::cache_dir(), dirs.cache());
  EXPECT_EQ(platform::documents_dir(), dirs.home() / "Documents");

  // From here on the answer must come from the home folder or from user-dirs.dirs; while the
  // variable is set, it would hide the cases below.
  unsetenv("XDG_DOCUMENTS_DIR");
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(platform::cache_dir(), dirs.home() / ".cache");
  EXPECT_EQ(platform::documents_dir(), dirs.home() / "Documents");

  struct Case {
    const char* line;
    fs::path expected;
  };
  // The value is taken from between the quotes: $HOME at its start is replaced, an escaped quote
  // is unescaped, and a trailing slash goes, so "/srv/docs/" gives /srv/docs. Every line that
  // yields no usable folder leads back to Documents in the home folder.
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/문서\"", dirs.home() / "문서"},
      {"  XDG_DOCUMENTS_DIR = \"/srv/docs/\"", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My\\\"Docs\"", dirs.home() / "My\"Docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", dirs.home() / "Documents"},        // disabled
      {"XDG_DOCUMENTS_DIR=\"docs\"", dirs.home() / "Documents"},         // relative: ignored
      {"# XDG_DOCUMENTS_DIR=\"/srv/x\"", dirs.home() / "Documents"},     // comment
      {"XDG_DOCUMENTS_DIRS=\"/srv/x\"", dirs.home() / "Documents"},      // another key
  };
  for (const auto& c : cases) {
    // Another key comes first, so the reader has to go on past lines that do not concern it.
    write_bytes(dirs.config() / "user-dirs.dirs", std::string("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n") + c.line + "\n");
    EXPECT_EQ(platform::documents_dir(), c.expected) << c.line;
  }

  const char* old_tmp = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may no longer be good once setenv has
  // changed the variable.
  const std::optional<std::string> saved_tmp = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(platform::temp_dir(), fs::path("/var/tmp"));
  unsetenv("TMPDIR");
  EXPECT_EQ(platform::temp_dir(), fs::path("/tmp"));
  // Puts the caller's value back for later tests. If there was none, the unsetenv above has
  // already restored that state.
  if (saved_tmp) setenv("TMPDIR", saved_tmp->c_str(), 1);
  setenv("HOME", "", 1);
  // Without a home folder there is no answer at all, rather than a path relative to the working
  // directory.
  EXPECT_EQ(platform::documents_dir(), std::nullopt);
  EXPECT_EQ(platform::cache_dir(), std::nullopt);
}

TEST_F(ConfigFileTest, ConcurrentUpdatesKeepEveryChange) {
  constexpr int kPerThread = 25;
  // Each thread adds keys of its own, a0 to a24 and b0 to b24. Reading, changing and writing must
  // happen as one step: if both threads read the same file, the later write would drop the key the
  // other had just added.
  auto worker = [&](char tag) {
    for (int i = 0; i < kPerThread; ++i) {
      auto r = update_app_config(folder(), [&](AppConfig& c) {
        // Has to be a valid date, or normalising would remove the entry and it would look like a
        // lost update.
        c.backup_postponed[std::string(1, tag) + std::to_string(i)] = "2024-01-01";
        return true;
      });
      // A failed assertion leaves only this worker and not the test; the final count then falls
      // short as well.
      ASSERT_TRUE(r.ok()) << r.error().display();
    }
  };
  std::thread a(worker, 'a');
  std::thread b(worker, 'b');
  a.join();
  b.join();
  LoadedConfig got = load_config(folder());
  EXPECT_EQ(got.status, ConfigStatus::Loaded);
  // Two threads with 25 keys each make 50.
  EXPECT_EQ(got.config.backup_postponed.size(), 2u * kPerThread);
}

TEST_F(ConfigFileTest, UpdateAppConfigAppliesAndCanDecline) {
  auto created = update_app_config(folder(), [](AppConfig& c) {
    // There is no file yet, so the change is applied to the defaults. 1000 is over the limit and
    // is stored as 480.
    c.sidebar_width = 1000;
    return true;
  });
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(created->written);
  EXPECT_EQ(created->config.sidebar_width, 480u) << "the answer is the stored, normal form";

  // Valid but not in normal form: a wrong rewrite would turn the 100 into 200, which the last
  // comparison would notice.
  write_bytes(file(), "{\"sidebarWidth\": 100}");
  platform::clear_fault_plan();
  auto declined = update_app_config(folder(), [](AppConfig& c) {
    c.close_to_tray = false;
    // False declines the update. The change made just above must then appear neither in the
    // returned record nor in the file.
    return false;
  });
  ASSERT_TRUE(declined.ok());
  EXPECT_FALSE(declined->written);
  EXPECT_TRUE(declined->config.close_to_tray);
  EXPECT_EQ(platform::mutating_call_count(), 0u);
  EXPECT_EQ(read_bytes(file()), "{\"sidebarWidth\": 100}");
}

// Gives the status as a word for the report that the child process of the last test sends back.
const char* status_name(ConfigStatus s) {
  switch (s) {
    case ConfigStatus::Loaded: return "loaded";
    case ConfigStatus::CreatedDefault: return "created";
    case ConfigStatus::RecoveredFromBroken: return "recovered";
  }
  return "?";
}

// Loading again after another program changed the file gives its new
// content, however the file was changed and however soon after the last load.
TEST_F(ConfigFileTest, AnEditByAnotherProgramIsSeenAtTheNextLoad) {
  // Gives the whole text of a valid file that differs from the defaults only in its current
  // storage.
  auto with_storage = [](const char* path) {
    AppConfig c;
    c.current_storage = fs::path(path);
    return *serialize_config_pretty(c);
  };
  // The same length, so that an edit in place keeps the size.
  const std::string first = with_storage("/srv/memos-a"), second = with_storage("/srv/memos-b");
  // If the lengths differed, the first edit would no longer test what its name says: a change that
  // the file's size does not give away.
  ASSERT_EQ(first.size(), second.size());

  struct Edit {
    const char* name;
    std::function<void(const fs::path& file, const std::string& bytes)> apply;
    std::optional<fs::path> expected;  // the current storage afterwards
  };
  const Edit edits[] = {
      {"in place, same size", [](const fs::path& f, const std::string& b) { write_bytes(f, b); }, "/srv/memos-b"},
      {"in place, longer", [](const fs::path& f, const std::string& b) { write_bytes(f, b + "\n"); }, "/srv/memos-b"},
      {"replaced by another file",
       [](const fs::path& f, const std::string& b) {
         // Written beside the file and then renamed over it, so the path leads to a different file
         // from one moment to the next.
         write_bytes(fs::path(f.native() + ".new"), b);
         fs::rename(fs::path(f.native() + ".new"), f);
       },
       "/srv/memos-b"},
      {"deleted", [](const fs::path& f, const std::string&) { fs::remove(f); }, std::nullopt},
  };
  for (const auto& edit : edits) {
    // Each edit runs twice, once straight after writing and once after a pause. Two changes close
    // together may carry the same file time, so a loader relying on time and size alone could miss
    // the second.
    for (bool settled : {false, true}) {
      const std::string label = std::string(edit.name) + (settled ? ", long after the last load" : ", right after");
      fs::create_directories(folder());
      // The edit before left other content or no file at all, so each run starts again from the
      // first text.
      write_bytes(file(), first);
      // Old enough that its times alone could vouch for it.
      if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(load_config(folder()).config.current_storage, fs::path("/srv/memos-a")) << label;
      // Loaded a second time so that, if the content is remembered between loads, the edit meets a
      // copy already in use.
      ASSERT_EQ(load_config(folder()).config.current_storage, fs::path("/srv/memos-a")) << label;
      edit.apply(file(), second);
      // After the deletion the load creates the default file, in which no storage is set; hence
      // nullopt for that case.
      EXPECT_EQ(load_config(folder()).config.current_storage, edit.expected) << label;
    }
  }
}

TEST_F(ConfigFileTest, UnreadableFileIsNeverReplaced) {
  // Permission bits do not hold root back, so the reading must be done by another user, and only
  // root can switch to one.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  AppConfig mine;
  mine.sidebar_width = 333;
  mine.current_storage = fs::path("/srv/memos");
  ASSERT_TRUE(update_config(folder(), mine).ok());
  const std::string original = read_bytes(file());

  // The child may enter and write the folder but not read the file: only a
  // decision of ours keeps the file from being replaced.
  for (fs::path p = folder(); p != dirs_.home().parent_path(); p = p.parent_path())
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  // Replacing a file by renaming needs rights on the folder, not on the file. With 0777 here and
  // 0600 on the file, the child could put a new file in place of one it cannot read.
  ASSERT_EQ(chmod(folder().c_str(), 0777), 0);
  ASSERT_EQ(chmod(file().c_str(), 0600), 0);

  // The child reports each finding as a word in one line of text, which the parent compares as a
  // whole after it has ended.
  std::string seen = vellox::testing::run_as_nobody([&] {
    std::string out;
    LoadedConfig got = load_config(folder());
    out += std::string("status=") + status_name(got.status);
    out += got.read_error && got.read_error->kind() == IoKind::PermissionDenied ? " read=denied" : " read=?";
    out += got.write_error ? " write=tried" : " write=none";
    out += got.config == AppConfig{} ? " config=default" : " config=?";
    // Both ways of updating must stop at the failed read. Carrying on from the defaults would wipe
    // out settings that are there but cannot be seen.
    auto updated = update_config(folder(), AppConfig{});
    out += !updated.ok() && updated.error().kind() == IoKind::PermissionDenied ? " update=denied" : " update=?";
    auto changed = update_app_config(folder(), [](AppConfig& c) {
      c.sidebar_width = 444;
      return true;
    });
    out += !changed.ok() && changed.error().kind() == IoKind::PermissionDenied ? " change=denied" : " change=?";
    // The folder itself accepts new files from this user.
    out += platform::write_new_file(platform::outside, folder() / "probe", "x").ok() ? " folder=writable" : " folder=closed";
    return out;
  });
  // The status is the one used for broken content, but here the defaults are only served and not
  // written, hence write=none. The last word proves that the folder would have allowed a write, so
  // the refusals were decided by the code.
  EXPECT_EQ(seen,
            "status=recovered read=denied write=none config=default update=denied change=denied folder=writable");
  EXPECT_EQ(read_bytes(file()), original);
  EXPECT_FALSE(fs::exists(folder() / "config.json.tmp"));
  // Root can still read the file, and the width stored at the start is in it.
  EXPECT_EQ(load_config(folder()).config.sidebar_width, 333u);
}

}  // namespace
}  // namespace vellox::storage
