// The app's own records (config.json and the others in the application
// data folder) while other copies of the program write them too: the
// headless runner on the same folders while the app runs, a second start
// while the first one ends. Each writer's temporary file is its own, and a
// read-change-write of a record is held across the copies, so that every
// save is applied or refused with its true cause, the file is never empty
// nor put back to the defaults, and no copy's change is lost to another's.
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/relocate.h"
#include "platform/fs.h"
#include "support/invoke_apart.h"
#include "support/own_mount.h"
#include "support/process.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::kNoAnswerAfter;

const std::string kId = "0123456789abcdef0123456789abcdef";

// One copy of the runner answering a script of commands, one a line.
struct ScriptRun {
  std::vector<std::string> commands;
  testing::ProcessResult result;
  std::thread thread;

  void start() {
    std::string script;
    for (const auto& line : commands) script += line + "\n";
    thread = std::thread([this, script] {
      result = testing::run_process(VELLOX_INVOKE_PATH, {"--script"}, script, kNoAnswerAfter);
    });
  }
  // The answers, one a line: {"ok": <value>} or {"err": <error>}.
  std::vector<Json> answers() {
    if (thread.joinable()) thread.join();
    std::vector<Json> out;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ok ")) out.push_back(Json{{"ok", Json::parse(line.substr(3), nullptr, false)}});
      if (line.starts_with("err ")) out.push_back(Json{{"err", Json::parse(line.substr(4), nullptr, false)}});
    }
    return out;
  }
};

// A refusal names its cause: the other program at work, never a file that
// is not there.
void expect_applied_or_refused_for_its_cause(const Json& answer, const std::string& what) {
  if (answer.contains("ok")) return;
  const Json& error = answer.at("err");
  ASSERT_TRUE(error.is_object()) << what << ": " << answer.dump();
  EXPECT_EQ(error.value("code", ""), "FILE_IN_USE") << what << ": " << answer.dump();
}

class RecordWriters : public testing::StorageTest {
 protected:
  RecordWriters() : testing::StorageTest(testing::StorageOptions{}.recorded("store", kId)) {}

  // What the file says now, looked at as any reader finds it: whole, a
  // configuration, with the storage connected and in the recent list.
  void expect_whole_with_the_storage(const fs::path& storage, const std::string& when) {
    const std::string bytes = testing::read_bytes(config_file());
    ASSERT_FALSE(bytes.empty()) << when << ": config.json is empty";
    const Json value = Json::parse(bytes, nullptr, false);
    ASSERT_TRUE(value.is_object()) << when << ": " << bytes;
    EXPECT_EQ(value.value("currentStorage", Json()), Json(storage.native())) << when << ": " << bytes;
    const Json recent = value.value("recentStorages", Json::array());
    EXPECT_TRUE(recent.is_array() && !recent.empty() && recent.front().value("id", "") == kId)
        << when << ": " << bytes;
  }
};

// Two copies save a setting of their own 200 times each, at once, and a
// third reads the settings all the while (a read that found the file
// empty or broken would put the defaults in its place). Each save is
// applied or refused for its true cause, the file is never found empty or
// without the storage, and each copy's last change is on disk at the end:
// neither copy's read-change-write dropped the other's.
TEST_F(RecordWriters, TwoCopiesSavingSettingsAtOnceLoseNothing) {
  constexpr int kSaves = 200;
  const fs::path backups_a = place("백업 A");
  const fs::path backups_b = place("백업 B");
  ScriptRun widths, locations, reader;
  for (int i = 0; i < kSaves; ++i) {
    widths.commands.push_back("save_sidebar_width " + Json{{"width", 201 + i}}.dump());
    const fs::path& location = i % 2 ? backups_b : backups_a;
    locations.commands.push_back("set_backup_location " + Json{{"path", location.native()}}.dump());
    reader.commands.push_back("load_app_config {}");
    reader.commands.push_back("list_recent_storages {}");
  }
  widths.start();
  locations.start();
  reader.start();
  // This process reads the file beside them too, as the page's next
  // command would.
  std::atomic<bool> ran{true};
  std::thread looker([&] {
    while (ran.load() && !::testing::Test::HasFailure()) expect_whole_with_the_storage(root, "while they wrote");
  });
  const auto width_answers = widths.answers();
  const auto location_answers = locations.answers();
  const auto reader_answers = reader.answers();
  ran = false;
  looker.join();

  ASSERT_EQ(width_answers.size(), static_cast<std::size_t>(kSaves)) << widths.result.err;
  ASSERT_EQ(location_answers.size(), static_cast<std::size_t>(kSaves)) << locations.result.err;
  ASSERT_EQ(reader_answers.size(), static_cast<std::size_t>(2 * kSaves)) << reader.result.err;
  std::optional<std::uint32_t> last_width;
  std::optional<std::string> last_location;
  for (int i = 0; i < kSaves; ++i) {
    SCOPED_TRACE("save " + std::to_string(i));
    expect_applied_or_refused_for_its_cause(width_answers[i], "save_sidebar_width");
    expect_applied_or_refused_for_its_cause(location_answers[i], "set_backup_location");
    if (width_answers[i].contains("ok")) last_width = width_answers[i]["ok"].get<std::uint32_t>();
    if (location_answers[i].contains("ok"))
      last_location = location_answers[i]["ok"]["backup"]["location"].get<std::string>();
    const Json& loaded = reader_answers[2 * i];
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
    EXPECT_EQ(loaded["ok"]["status"], "loaded") << loaded.dump();
    EXPECT_EQ(loaded["ok"]["config"]["currentStorage"], root.native()) << loaded.dump();
    const Json& listed = reader_answers[2 * i + 1];
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(listed["ok"].size(), 1u) << listed.dump();
    if (::testing::Test::HasFailure()) break;
  }
  expect_whole_with_the_storage(root, "at the end");
  ASSERT_TRUE(last_width && last_location) << "no save of either copy was applied";
  EXPECT_EQ(config().sidebar_width, *last_width);
  ASSERT_TRUE(config().backup.location);
  EXPECT_EQ(config().backup.location->native(), *last_location);
}

// The storage is moved in this copy, round after round, while another copy
// saves a setting as fast as it can. The move answers ok with the
// configuration naming the new folder and the question about the old one
// recorded, or is refused for its true cause with the configuration as it
// was; never "not found", never ok with the old folder still named.
TEST_F(RecordWriters, AMoveBesideAnotherCopySavingSettingsSwitchesOrIsRefusedForItsCause) {
  constexpr int kRounds = 5;
  constexpr int kSaves = 300;
  fs::path from = root;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path to = place("moved-" + std::to_string(round));
    ScriptRun saver;
    // The widths of the round, never the one the file holds before it.
    const std::uint32_t first = 201 + round * 40;
    for (int i = 0; i < kSaves; ++i) saver.commands.push_back("save_sidebar_width " + Json{{"width", first + i % 40}}.dump());
    saver.start();
    ASSERT_TRUE(testing::wait_for([&] {
      const std::uint32_t now = config().sidebar_width;
      return now >= first && now < first + 40;
    })) << "the other copy saved nothing";

    const testing::CommandReply moved = call("move_storage", Json{{"path", to.native()}, {"inSubfolder", false}});
    const auto answers = saver.answers();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kSaves)) << saver.result.err;
    for (const auto& answer : answers) expect_applied_or_refused_for_its_cause(answer, "save_sidebar_width");

    const auto pending = backup::read_pending_move(app_data());
    if (moved.ok) {
      EXPECT_EQ(config().current_storage, to) << moved.value.dump();
      ASSERT_TRUE(pending) << "the move answered ok without the question about the old folder";
      EXPECT_EQ(pending->old_path, from.native());
      EXPECT_EQ(pending->new_path, to.native());
      from = to;
    } else {
      EXPECT_NE(moved.value.value("code", ""), "NOT_FOUND") << moved.value.dump();
      EXPECT_EQ(moved.value.value("code", ""), "FILE_IN_USE") << moved.value.dump();
      EXPECT_EQ(config().current_storage, from) << moved.value.dump();
    }
    expect_whole_with_the_storage(from, "after the move");
    if (::testing::Test::HasFailure()) break;
  }
}

// Another copy takes the records between two of the move's last steps and
// keeps them: the move switches whole, with its question about the old
// folder recorded, or is refused having switched nothing and taken its copy
// back; never refused once the configuration names the new folder.
TEST_F(RecordWriters, AMoveWhoseRecordsAnotherCopyTakesAtItsEndSwitchesWholeOrNotAtAll) {
  std::uint64_t steps = 0;
  platform::FaultPlan counting;
  counting.before_call = [&](std::uint64_t call, std::string_view) {
    steps = call;
    return 0;
  };
  fs::path from = place("probe");
  platform::set_fault_plan(counting);
  const testing::CommandReply probe = call("move_storage", Json{{"path", from.native()}, {"inSubfolder", false}});
  platform::clear_fault_plan();
  ASSERT_TRUE(probe.ok) << probe.value.dump();
  ASSERT_GT(steps, 12u);

  // The last steps of a move of the same storage, and a few past them
  // where a later move takes more (an older backup let go of).
  for (std::uint64_t k = steps - 10; k <= steps + 2; ++k) {
    SCOPED_TRACE("the other copy takes the records before step " + std::to_string(k) + " of " + std::to_string(steps));
    const fs::path to = place("moved-" + std::to_string(k));
    std::optional<testing::LockHeldApart> other;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t call, std::string_view) {
      if (call == k) other.emplace(app_data() / "records.lock", /*wait=*/false);
      return 0;
    };
    platform::set_fault_plan(plan);
    const testing::CommandReply moved = call("move_storage", Json{{"path", to.native()}, {"inSubfolder", false}});
    platform::clear_fault_plan();
    other.reset();

    const auto pending = backup::read_pending_move(app_data());
    if (moved.ok) {
      EXPECT_EQ(config().current_storage, to) << moved.value.dump();
      ASSERT_TRUE(pending) << "the move answered ok without the question about the old folder";
      EXPECT_EQ(pending->new_path, to.native());
      from = to;
    } else {
      EXPECT_EQ(moved.value.value("code", ""), "FILE_IN_USE") << moved.value.dump();
      EXPECT_EQ(config().current_storage, from) << "refused once switched: " << moved.value.dump();
      EXPECT_TRUE(!fs::exists(to) || fs::is_empty(to)) << "the refused move left its copy";
    }
    expect_whole_with_the_storage(from, "after the move");
    if (::testing::Test::HasFailure()) break;
  }
}

// While another copy holds the records in the middle of its change, a
// save waits for it a short while and is then refused naming it, having
// changed nothing; a load that finds the file missing does not put the
// defaults in its place meanwhile, and serves them in memory. Once the
// other copy is done, both go through.
TEST_F(RecordWriters, WhileAnotherCopyChangesTheRecordsASaveIsRefusedNamingItAndNothingIsReset) {
  const std::string before = testing::read_bytes(config_file());
  {
    // Another copy of the program in the middle of a change of the records.
    testing::LockHeldApart other(app_data() / "records.lock");
    ASSERT_TRUE(other.held());
    const testing::CommandReply saved = call("save_sidebar_width", Json{{"width", 300}});
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.value, (Json{{"code", "FILE_IN_USE"}, {"message", "다른 프로그램이 앱 설정을 쓰고 있습니다"}}));
    EXPECT_EQ(testing::read_bytes(config_file()), before);

    fs::remove(config_file());
    const testing::CommandReply loaded = call("load_app_config");
    ASSERT_TRUE(loaded.ok) << loaded.value.dump();
    EXPECT_EQ(loaded.value["status"], "createdDefault");
    EXPECT_EQ(loaded.value["writeFailed"], true);
    EXPECT_FALSE(fs::exists(config_file())) << "the defaults were written while another copy changed the records";
    testing::write_bytes(config_file(), before);
  }
  const testing::CommandReply saved = call("save_sidebar_width", Json{{"width", 300}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(config().sidebar_width, 300u);
  EXPECT_EQ(config().current_storage, root);
}

// The app data folder is the user's, but a file in it is not: records.lock
// as a copy run as root leaves it, which the user may not open. Nothing
// then tells whether another copy holds the records: a settings save and
// a move (at its switch) are refused naming the file and what to do,
// rather than written beside another copy's change, and nothing changes.
TEST_F(RecordWriters, ARecordsLockTheUserCannotOpenRefusesEachChangeNamingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file the user may not open";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const fs::path to = place("moved");
  const fs::path lock_file = app_data() / "records.lock";
  for (const auto& e : fs::recursive_directory_iterator(dirs.home()))
    ASSERT_EQ(::lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << e.path();
  ASSERT_EQ(::chown(dirs.home().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  testing::write_bytes(lock_file, "");
  ASSERT_EQ(::chown(lock_file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(lock_file.c_str(), 0600), 0);
  const std::string config_before = testing::read_bytes(config_file());
  const std::string named =
      "잠금 파일을 열 권한이 없습니다. 이 파일의 소유자나 권한을 고친 뒤 다시 시도하세요: " + lock_file.string();

  const std::pair<const char*, Json> commands[] = {
      {"save_sidebar_width", {{"width", 321}}},
      {"move_storage", {{"path", to.string()}, {"inSubfolder", false}}},
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    const auto answered = testing::run_process(
        "/usr/bin/setpriv", {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
                             "--clear-groups", "--", VELLOX_INVOKE_PATH, command, args.dump()},
        "", kNoAnswerAfter);
    const Json answer = testing::answer_of(answered, kNoAnswerAfter);
    const Json error = answer.value("err", Json());
    ASSERT_TRUE(error.is_object()) << answer.dump();
    EXPECT_EQ(error.value("code", ""), "IO") << answer.dump();
    EXPECT_EQ(error.value("message", ""), named) << answer.dump();
  }
  EXPECT_EQ(testing::read_bytes(config_file()), config_before);
  EXPECT_TRUE(fs::is_empty(to));
}

// The app data folder on a read-only mount: a settings save and a move
// are refused naming the app's own file and the cause, never with the
// storage folder's "이 폴더에는 저장할 수 없습니다", which sends the user to
// pick another storage.
TEST_F(RecordWriters, AReadOnlyAppDataFolderIsNamedWithItsCause) {
  const fs::path to = place("moved");
  const std::string read_only = "앱 설정 폴더가 읽기 전용이라 쓸 수 없습니다: ";
  struct Case {
    const char* command;
    Json args;
    std::string message_starts;  // the message up to the file it names
  };
  const std::vector<Case> cases = {
      {"save_sidebar_width", {{"width", 321}}, read_only + config_file().string()},
      {"move_storage", {{"path", to.string()}, {"inSubfolder", false}}, read_only + (app_data() / "move-in-progress-").string()},
  };
  const std::string config_before = testing::read_bytes(config_file());
  const std::string seen = testing::in_own_mount_namespace([&]() -> std::string {
    const std::string folder = app_data().string();
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return "skip";
    std::string out;
    for (const auto& c : cases) {
      const Json answer = testing::answer_of(
          testing::invoke_apart(VELLOX_INVOKE_PATH, c.command, c.args, {}, kNoAnswerAfter), kNoAnswerAfter);
      const Json error = answer.value("err", Json());
      const std::string message = error.is_object() ? error.value("message", "") : "";
      if (!error.is_object() || error.value("code", "") != "IO" || !message.starts_with(c.message_starts))
        out += std::string(c.command) + ": " + answer.dump() + "\n";
    }
    ::umount2(folder.c_str(), MNT_DETACH);
    return out;
  });
  if (seen == "skip") GTEST_SKIP() << "cannot mount a file system here";
  EXPECT_EQ(seen, "");
  EXPECT_EQ(testing::read_bytes(config_file()), config_before);
  EXPECT_TRUE(fs::is_empty(to));
}

}  // namespace
}  // namespace vellox
