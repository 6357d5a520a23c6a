// The configuration commands through the dispatcher, on a real application
// data folder: loading with its status, the merge and normal form of
// save_app_config, the sidebar width, and their failures.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "storage/config.h"
#include "support/process.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

using Reply = testing::CommandReply;

// One compact text serves both as the expected reply and as the base that tests parse and alter
// into a page's record. It is compared with dump() output, so key order and the absence of spaces
// matter: a new field must be added here in the position the program writes it.
const char* kDefaultCompact =
    R"({"currentStorage":null,"recentStorages":[],"window":{"width":1200,"height":780},"sidebarWidth":260,)"
    R"("backup":{"location":null,"intervalDays":30,"keepCount":4},"trashAutoEmptyDays":30,"backupPostponed":{},)"
    R"("closeToTray":true,"hideNoticeShown":false,"autostart":"stickies"})";

class ConfigCommands : public testing::AppTest {
 protected:
  // Reads the file again at each call, so assertions see what is on disk and not a copy held by
  // the application. The raw bytes show that nothing was rewritten; stored() suits checks where
  // only the content counts.
  std::string config_bytes() const { return testing::read_bytes(config_file()); }
  Json stored() const { return Json::parse(config_bytes()); }
};

// The three loads build on each other: the first finds no file and creates it, the second reads
// that file, and the third finds it overwritten with an unusable one.
TEST_F(ConfigCommands, LoadReportsHowTheFileWasFound) {
  Reply first = call("load_app_config");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value.dump(),
            std::string(R"({"config":)") + kDefaultCompact + R"(,"status":"createdDefault","writeFailed":false})");
  ASSERT_TRUE(fs::exists(config_file()));

  Reply second = call("load_app_config");
  EXPECT_EQ(second.value["status"], "loaded");

  // This is valid JSON with a string where a boolean belongs, so a wrong type alone is enough for
  // the file to count as broken.
  testing::write_bytes(config_file(), R"({"closeToTray": "yes"})");
  Reply broken = call("load_app_config");
  EXPECT_EQ(broken.value["status"], "recoveredFromBroken");
  EXPECT_EQ(broken.value["config"].dump(), kDefaultCompact);
  EXPECT_EQ(stored().dump(), kDefaultCompact);  // the broken file was replaced
}

TEST_F(ConfigCommands, LoadReportsAFailedDefaultWrite) {
  // The write of the default file fails with ENOSPC, yet the command still succeeds and answers
  // with the defaults; only writeFailed tells the caller. The plan is cleared before the first
  // ASSERT, since an early return would otherwise leave it armed.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, ENOSPC});
  Reply r = call("load_app_config");
  platform::clear_fault_plan();
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["status"], "createdDefault");
  EXPECT_EQ(r.value["writeFailed"], true);
  EXPECT_EQ(r.value["config"].dump(), kDefaultCompact);
}

TEST_F(ConfigCommands, SaveKeepsTheFieldsOtherOperationsOwn) {
  // The values set on disk differ from the page's below, so each field of the result shows which
  // side it came from.
  storage::AppConfig on_disk;
  on_disk.current_storage = dirs.home() / "Memos";
  on_disk.recent_storages = {{dirs.home() / "Memos", "id-1"}};
  on_disk.backup.location = dirs.home() / "Backups";
  on_disk.backup_postponed = {{"id-1", "2024-05-01"}};
  on_disk.autostart = storage::AutostartMode::Off;
  ASSERT_TRUE(storage::update_config(app_data(), on_disk).ok());
  // The page asks for autostart "on", so a save that acted on that field would be expected to
  // disturb this marker text.
  testing::write_bytes(dirs.config() / "autostart" / "vellox.desktop", "[Desktop Entry]\nExec=keep\n");

  // Every top-level field is changed from its default, including those the save must ignore.
  Json page = Json::parse(kDefaultCompact);
  page["currentStorage"] = "/elsewhere";
  page["recentStorages"] = Json::array({Json{{"path", "/elsewhere"}, {"id", "other"}}});
  page["backup"] = Json{{"location", "/page/backups"}, {"intervalDays", 7}, {"keepCount", 9}};
  page["backupPostponed"] = Json{{"other", "2030-01-01"}};
  page["autostart"] = "on";
  page["window"] = Json{{"width", 1000}, {"height", 700}};
  page["sidebarWidth"] = 300;
  page["trashAutoEmptyDays"] = nullptr;
  page["closeToTray"] = false;
  page["hideNoticeShown"] = true;

  Reply r = call("save_app_config", Json{{"config", page}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The paths, the postponed backups and autostart come from disk, the rest from the page. The
  // backup record is merged inside: location stays the one on disk, while 7 and 9 come from the
  // page.
  Json expected = Json::parse(kDefaultCompact);
  expected["currentStorage"] = (dirs.home() / "Memos").string();
  expected["recentStorages"] = Json::array({Json{{"path", (dirs.home() / "Memos").string()}, {"id", "id-1"}}});
  expected["window"] = Json{{"width", 1000}, {"height", 700}};
  expected["sidebarWidth"] = 300;
  expected["backup"] = Json{{"location", (dirs.home() / "Backups").string()}, {"intervalDays", 7}, {"keepCount", 9}};
  expected["trashAutoEmptyDays"] = nullptr;
  expected["backupPostponed"] = Json{{"id-1", "2024-05-01"}};
  expected["closeToTray"] = false;
  expected["hideNoticeShown"] = true;
  expected["autostart"] = "off";
  EXPECT_EQ(r.value.dump(), expected.dump());
  EXPECT_EQ(stored().dump(), expected.dump());
  // The start-at-login entry is not the settings screen's business.
  EXPECT_EQ(testing::read_bytes(dirs.config() / "autostart" / "vellox.desktop"), "[Desktop Entry]\nExec=keep\n");
}

TEST_F(ConfigCommands, SaveStoresAndAnswersTheNormalForm) {
  struct Case {
    const char* key;
    Json sent;
    Json stored;
  };
  // Two kinds of correction appear here. The sidebar width moves to the nearest limit, 600 to 480
  // and 100 to 200. The others fall back to defaults: a width of 199 resets the whole window, its
  // height of 900 included, and 45 days becomes 30.
  const Case cases[] = {
      {"sidebarWidth", 600, 480},
      {"sidebarWidth", 100, 200},
      {"window", Json{{"width", 199}, {"height", 900}}, Json{{"width", 1200}, {"height", 780}}},
      {"trashAutoEmptyDays", 45, 30},
      {"trashAutoEmptyDays", 90, 90},
  };
  for (const auto& c : cases) {
    Json page = Json::parse(kDefaultCompact);
    page[c.key] = c.sent;
    Reply r = call("save_app_config", Json{{"config", page}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value[c.key], c.stored) << c.key << " " << c.sent.dump();
    EXPECT_EQ(stored()[c.key], c.stored) << c.key << " " << c.sent.dump();
  }
  struct BackupCase {
    unsigned interval, keep, interval_stored, keep_stored;
  };
  // With 14 and 0 both numbers return to their defaults, 30 and 4; 10 and 500 are kept as sent.
  for (const auto& c : {BackupCase{14, 0, 30, 4}, BackupCase{10, 500, 10, 500}}) {
    Json page = Json::parse(kDefaultCompact);
    page["backup"] = Json{{"location", nullptr}, {"intervalDays", c.interval}, {"keepCount", c.keep}};
    Reply r = call("save_app_config", Json{{"config", page}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["backup"]["intervalDays"], c.interval_stored);
    EXPECT_EQ(r.value["backup"]["keepCount"], c.keep_stored);
    EXPECT_EQ(stored()["backup"], r.value["backup"]);
  }
}

TEST_F(ConfigCommands, UndecodableRecordsAreArgumentErrorsAndChangeNothing) {
  // 333 is neither the default nor a limit, so a refused save that still wrote defaults would
  // change the bytes compared at the end.
  ASSERT_TRUE(call("save_sidebar_width", Json{{"width", 333}}).ok);
  const std::string before = config_bytes();
  // A negative width is refused outright, unlike the 100 of the previous test, which decodes and
  // is then raised to 200.
  const Json bad[] = {
      Json::object(),                                          // no config at all
      Json{{"config", Json{{"closeToTray", "yes"}}}},          // wrong type
      Json{{"config", Json{{"sidebarWidth", -1}}}},            // negative
      Json{{"config", "text"}},                                // not a record
  };
  for (const auto& args : bad) {
    Reply r = call("save_app_config", args);
    EXPECT_FALSE(r.ok) << args.dump();
    EXPECT_TRUE(r.value.is_string()) << r.value.dump();
    // Argument errors answer with a plain string naming the argument, whereas the file failures
    // tested below answer with an object holding a code.
    EXPECT_NE(r.value.get<std::string>().find("`config`"), std::string::npos) << r.value.dump();
  }
  EXPECT_EQ(config_bytes(), before);
}

// The page takes the answer as its copy's width, so it is the width stored.
TEST_F(ConfigCommands, SidebarWidthIsClampedTo200Through480AndAnswered) {
  struct Case {
    Json width;
    bool ok;
    unsigned stored;
  };
  // Order matters: a refused case must leave the width of the last accepted one, hence 480 in the
  // final three rows. 4294967295 is the largest 32-bit unsigned value and is clamped; one more no
  // longer decodes and is refused.
  const Case cases[] = {
      {100, true, 200},       {480, true, 480}, {300, true, 300}, {9999, true, 480},
      {4294967295u, true, 480}, {-1, false, 480}, {4294967296ull, false, 480}, {"300", false, 480},
  };
  for (const auto& c : cases) {
    Reply r = call("save_sidebar_width", Json{{"width", c.width}});
    EXPECT_EQ(r.ok, c.ok) << c.width.dump() << " " << r.value.dump();
    if (c.ok) EXPECT_EQ(r.value, c.stored);
    else EXPECT_TRUE(r.value.is_string());
    EXPECT_EQ(stored()["sidebarWidth"], c.stored) << c.width.dump();
  }
}

TEST_F(ConfigCommands, AFailedWriteIsReportedAndKeepsTheFile) {
  ASSERT_TRUE(call("save_sidebar_width", Json{{"width", 300}}).ok);
  const std::string before = config_bytes();
  struct Case {
    const char* command;
    Json args;
  };
  // Both commands would change the file if they got through: one stores 400 over 300, the other
  // closeToTray false and the default width 260.
  Json page = Json::parse(kDefaultCompact);
  page["closeToTray"] = false;
  const Case cases[] = {{"save_sidebar_width", Json{{"width", 400}}}, {"save_app_config", Json{{"config", page}}}};
  for (const auto& c : cases) {
    // Armed anew for each command, and cleared before the file is read back for comparison.
    platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, ENOSPC});
    Reply r = call(c.command, c.args);
    platform::clear_fault_plan();
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.value["code"], "DISK_FULL") << c.command << " " << r.value.dump();
    EXPECT_EQ(config_bytes(), before) << c.command;
  }
}

TEST_F(ConfigCommands, WithoutAConfigFolderEveryCommandFails) {
  // Both variables are emptied because HOME is the usual fallback for XDG_CONFIG_HOME. The
  // arguments below are well formed, so the failure comes from the folder and not from decoding.
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "", 1);
  const std::pair<const char*, Json> calls[] = {
      {"load_app_config", Json::object()},
      {"save_app_config", Json{{"config", Json::parse(kDefaultCompact)}}},
      {"save_sidebar_width", Json{{"width", 300}}},
  };
  for (const auto& [name, args] : calls) {
    Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value["code"], "IO") << name << " " << r.value.dump();
    EXPECT_EQ(r.value["detail"], "APPDATA 환경 변수가 없습니다") << name;
  }
}

// ---- the headless command runner reaches the same commands

std::pair<int, std::string> run_invoke(const std::vector<std::string>& args) {
  // Runs the command in a separate process, so state passes between successive calls through the
  // configuration file, not through memory.
  const testing::ProcessResult run = testing::run_process(VELLOX_INVOKE_PATH, args);
  return {run.exit_code, run.out};
}

TEST_F(ConfigCommands, TheCommandRunnerReachesTheConfigCommands) {
  auto [code, out] = run_invoke({"save_sidebar_width", R"({"width":250})"});
  EXPECT_EQ(code, 0);
  // The answer is printed as JSON with a newline, which is why the string answer further down
  // keeps its quotes.
  EXPECT_EQ(out, "250\n");
  std::tie(code, out) = run_invoke({"load_app_config"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Json::parse(out)["config"]["sidebarWidth"], 250);
  std::tie(code, out) = run_invoke({"set_autostart", R"({"mode":"maybe"})"});
  // A refused command exits with 1, and its message is still looked for on standard output.
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("unknown variant `maybe`"), std::string::npos) << out;
  std::tie(code, out) = run_invoke({"set_autostart", R"({"mode":"off"})"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "\"off\"\n");
  EXPECT_EQ(stored()["autostart"], "off");
}

}  // namespace
}  // namespace vellox
