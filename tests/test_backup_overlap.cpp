// A backup beside other work on the same storage, in other copies of the
// program (vellox-invoke, a process of its own, as a copy that starts while
// another ends): an emptying of hundreds of bundles, a second backup started
// in the same minute, a restore (which writes an archive of its own first).
// The backup takes the storage as it finds it, and two archives never share
// a name or a temporary file: each answers its archive, whole and readable,
// or a refusal that names what runs; none blames the backup location, which
// is there all along. Beside another copy's restore, wherever the restore
// stands, a backup holds the storage whole as it was before the restore or
// as it is after, or is refused naming the other copy's work.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/zip_reader.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "support/invoke_apart.h"
#include "support/process.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "trash/bundle.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

const std::string kId = "0123456789abcdef0123456789abcdef";

// Longer than any answer needs on a loaded machine: a command still running
// then is taken for one that waits without end.
constexpr auto kNoAnswerAfter = 60s;

const std::string kStorageBusy = "다른 프로그램이 이 저장소에서 작업하고 있습니다";

// One command in a process of its own, as another copy of the program runs
// it, with the environment's additions given.
testing::ProcessResult invoke(const std::string& command, const Json& args = Json::object(),
                              const std::vector<std::string>& env = {}) {
  return testing::invoke_apart(VELLOX_INVOKE_PATH, command, args, env, kNoAnswerAfter);
}

Json answer_of(const testing::ProcessResult& r) { return testing::answer_of(r, kNoAnswerAfter); }

// What an archive holds, as tree_snapshot says a folder: a file's entry by
// its name with its bytes, a folder's "<name>/" with "". An archive that
// cannot be read is said in the one entry "unreadable".
std::map<std::string, std::string> archive_contents(const fs::path& archive) {
  auto reader = backup::ZipReader::open(archive);
  if (!reader) return {{"unreadable", reader.error().text}};
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < reader->entries().size(); ++i) {
    const std::string& name = reader->entries()[i].name;
    auto stream = reader->open_entry(i);
    if (!stream) return {{"unreadable", name + ": " + stream.error().text}};
    std::string bytes;
    char buffer[65536];
    for (;;) {
      auto got = stream->read(buffer, sizeof buffer);
      if (!got) return {{"unreadable", name + ": " + got.error().text}};
      if (*got == 0) break;
      bytes.append(buffer, *got);
    }
    out[name] = std::move(bytes);
  }
  return out;
}

// A storage's snapshot without what no backup holds: temporary files and
// folders (a restore's leftovers among them) and what lies in them.
std::map<std::string, std::string> backed_up_part(std::map<std::string, std::string> snapshot) {
  std::erase_if(snapshot, [](const auto& item) {
    std::string_view rel = item.first;
    if (rel.ends_with('/')) rel.remove_suffix(1);
    for (std::size_t from = 0;;) {
      const std::size_t slash = rel.find('/', from);
      if (rel.substr(from, slash - from).ends_with(".tmp")) return true;
      if (slash == std::string_view::npos) return false;
      from = slash + 1;
    }
  });
  return snapshot;
}

// How `got` differs from `expected`, in a few words.
std::string difference(const std::map<std::string, std::string>& got,
                       const std::map<std::string, std::string>& expected) {
  std::size_t missing = 0, extra = 0, changed = 0;
  std::string first;
  for (const auto& [name, bytes] : expected) {
    auto found = got.find(name);
    if (found == got.end()) ++missing;
    else if (found->second != bytes) ++changed;
    else continue;
    if (first.empty()) first = name;
  }
  for (const auto& [name, bytes] : got)
    if (!expected.count(name)) {
      ++extra;
      if (first.empty()) first = name;
    }
  if (missing + extra + changed == 0) return {};
  return std::to_string(missing) + " of " + std::to_string(expected.size()) + " missing, " + std::to_string(changed) +
         " changed, " + std::to_string(extra) + " more (first: " + first + ")";
}

// What a backup (or a restore) may answer while other work runs: its result,
// or a refusal that names what runs. Anything else is said.
std::string unsound(const Json& answer) {
  if (answer.contains("ok")) return {};
  if (answer.contains("err") && answer["err"].value("code", "") == "FILE_IN_USE") return {};
  return answer.dump();
}

struct BackupOverlap : testing::StorageTest {
  BackupOverlap() : testing::StorageTest(testing::StorageOptions{}.recorded("store", kId)) {
    put("일기.md", testing::memo_bytes({"# 일기", "![사진](.assets/a1.png)"}));
    put("여행/계획.md", testing::memo_bytes({"# 계획"}));
    put(".assets/a1.png", "\x89PNG image");
    // Every archive stays: a round sees each one it made.
    EXPECT_TRUE(storage::update_app_config(app_data(), [](storage::AppConfig& c) {
                  c.backup.keep_count = 1000;
                  return true;
                }).ok());
  }

  fs::path backups() const { return dirs.home() / "Documents" / "Vellox 백업" / ("store_" + kId.substr(0, 8)); }
  std::set<std::string> backup_folder_items() const {
    std::set<std::string> out;
    if (fs::exists(backups()))
      for (const auto& e : fs::directory_iterator(backups())) out.insert(e.path().filename());
    return out;
  }

  // The first backup of the storage, copied beside the backup folder, so
  // that what is restored is not an archive the backups of the rounds might
  // prune; empty when it could not be made.
  fs::path saved_backup() {
    auto made = call("backup_start");
    EXPECT_TRUE(made.ok) << made.value;
    auto listed = backup::list_storage_backups(backups(), kId);
    EXPECT_TRUE(listed.ok() && listed->size() == 1);
    if (!made.ok || !listed.ok() || listed->size() != 1) return {};
    const fs::path archive = dirs.home() / "saved.zip";
    fs::copy_file(listed->front().path, archive);
    return archive;
  }

  // `count` memo bundles in the trash, deleted long ago.
  void fill_trash(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string stem = "메모" + std::to_string(i);
      const std::string bundle = ".trash/20200101-000000_" + stem;
      put(bundle + "/" + stem + ".md", testing::memo_bytes({"# " + stem}));
      trash::RestoreInfo info;
      info.original_path = stem + ".md";
      info.deleted_at = "2020-01-01T00:00:00+09:00";
      put(bundle + "/restore.json", trash::serialize_restore_info(info));
    }
  }
  int bundles_left() const {
    int n = 0;
    if (fs::exists(root / ".trash"))
      for (const auto& e : fs::directory_iterator(root / ".trash")) n += e.is_directory() ? 1 : 0;
    return n;
  }

  // The archives that appeared since `before`: each is whole (every entry
  // reads to its end) and, when asked, holds the storage's memos outside the
  // trash.
  std::string judge_new_archives(const std::set<std::string>& before, std::size_t expected,
                                 bool with_memos = true) const {
    std::vector<std::string> added;
    for (const auto& name : backup_folder_items())
      if (!before.count(name)) added.push_back(name);
    std::string out;
    if (added.size() != expected)
      out += std::to_string(added.size()) + " new archives for " + std::to_string(expected) + " answered ok; ";
    for (const auto& name : added) {
      if (name.ends_with(".tmp")) {
        out += "left behind: " + name + "; ";
        continue;
      }
      auto reader = backup::ZipReader::open(backups() / name);
      if (!reader) {
        out += name + ": " + reader.error().text + "; ";
        continue;
      }
      for (std::size_t i = 0; i < reader->entries().size(); ++i) {
        auto stream = reader->open_entry(i);
        if (!stream || !stream->skip_to_end()) out += name + ": entry " + reader->entries()[i].name + " unreadable; ";
      }
      if (with_memos)
        for (const char* memo : {".vellox-storage", "일기.md", "여행/계획.md", ".assets/a1.png"})
          if (!reader->find(memo)) out += name + ": no " + memo + "; ";
    }
    return out;
  }
};

// The user's emptying of hundreds of bundles runs in another copy while the
// backup walks the trash: the backup has listed the trash, and the emptying
// sends bundles to the system trash before the walk comes to them. The
// bundles that left meanwhile are not in the archive, and the backup is
// written.
TEST_F(BackupOverlap, ABackupWhileAnotherCopyEmptiesTheTrashIsWritten) {
  constexpr int kBundles = 200;
  fill_trash(kBundles);
  const auto before = backup_folder_items();
  // The other copy, held at its first hand-off to the system trash until
  // the walk has listed the trash.
  const fs::path release = dirs.home() / "release-emptying";
  Json emptied;
  std::thread other([&] {
    emptied = answer_of(invoke("empty_trash", Json::object(), {"VELLOX_FAULT=hold:send_to_trash:" + release.string()}));
  });
  const auto until = std::chrono::steady_clock::now() + kNoAnswerAfter;
  while (!fs::exists(release.string() + ".held") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(release.string() + ".held")) << "the other copy never began to empty";

  // Before the walk enters the first bundle, the emptying goes on until a
  // score of bundles have left.
  std::atomic<bool> let_go{false};
  platform::FaultPlan plan;
  plan.before_listing = [&](const fs::path& folder) {
    if (folder.parent_path() == root / ".trash" && !let_go.exchange(true)) {
      testing::write_bytes(release, "");
      while (bundles_left() > kBundles - 20 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    }
    return 0;
  };
  platform::set_fault_plan(plan);
  auto reply = call("backup_start");
  platform::clear_fault_plan();
  testing::write_bytes(release, "");
  other.join();

  EXPECT_TRUE(let_go.load()) << "the walk never entered a bundle";
  const Json backed_up = reply.ok ? Json{{"ok", reply.value}} : Json{{"err", reply.value}};
  EXPECT_EQ(unsound(backed_up), "");
  const Json all_emptied = {{"ok", {{"emptied", kBundles}, {"failed", Json::array()}, {"cleanedImages", 0}}}};
  EXPECT_EQ(emptied.dump(), all_emptied.dump());
  EXPECT_EQ(judge_new_archives(before, reply.ok ? 1 : 0), "");
}

// Two copies back up the same storage in the same minute (a copy that ends
// while a new one starts both back up at once): two archives of two names,
// each whole, and no temporary file left.
TEST_F(BackupOverlap, TwoBackupsFromTwoCopiesInTheSameMinuteGetTwoArchives) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before = backup_folder_items();
    Json first, second;
    std::thread a([&] { first = answer_of(invoke("backup_start")); });
    std::thread b([&] { second = answer_of(invoke("backup_start")); });
    a.join();
    b.join();
    EXPECT_EQ(unsound(first), "");
    EXPECT_EQ(unsound(second), "");
    const std::size_t ok = (first.contains("ok") ? 1 : 0) + (second.contains("ok") ? 1 : 0);
    EXPECT_EQ(judge_new_archives(before, ok), "");
    if (HasFailure()) break;
  }
}

// A restore in one copy beside a backup in another: the restore writes its
// automatic backup first, into the same backup folder. Neither blames the
// backup location, and the archives that answered ok are there and whole.
// (What the backup holds depends on how far the restore had come.)
TEST_F(BackupOverlap, ABackupAndARestoreFromTwoCopiesBothEnd) {
  const fs::path archive = saved_backup();
  ASSERT_FALSE(archive.empty());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    put("새 메모" + std::to_string(round) + ".md", testing::memo_bytes({"# 새 메모"}));
    const auto before = backup_folder_items();
    Json restored, backed_up;
    std::thread a([&] { restored = answer_of(invoke("backup_restore", {{"path", archive.string()}})); });
    std::thread b([&] { backed_up = answer_of(invoke("backup_start")); });
    a.join();
    b.join();
    for (const Json* answer : {&restored, &backed_up})
      EXPECT_FALSE(answer->contains("err") && (*answer)["err"].value("code", "") == "NOT_FOUND") << answer->dump();
    EXPECT_TRUE(restored.contains("ok") || restored.contains("err")) << restored.dump();
    EXPECT_TRUE(backed_up.contains("ok") || backed_up.contains("err")) << backed_up.dump();
    const std::size_t ok = (restored.contains("ok") ? 1 : 0) + (backed_up.contains("ok") ? 1 : 0);
    EXPECT_EQ(judge_new_archives(before, ok, /*with_memos=*/false), "");
    if (HasFailure()) break;
  }
}

// A backup in this copy beside a restore in another, the restore held where
// it matters (writing its automatic backup, exchanging the storage's
// content, handing the replaced content to the system trash) while the
// backup starts, or started by another copy once the backup has walked the
// storage. Each archive of the round (the restore's automatic backup too)
// holds the storage whole, every entry by its bytes, as it was before the
// restore or as it is after; a backup that cannot have that is refused
// naming the other copy's work. Never an answer ok with entries missing.
TEST_F(BackupOverlap, ABackupBesideAnotherCopysRestoreIsWholeOrRefused) {
  for (int i = 0; i < 12; ++i) put("묶음/메모" + std::to_string(i) + ".md", testing::memo_bytes({"# 메모", "처음"}));
  const fs::path archive = saved_backup();
  ASSERT_FALSE(archive.empty());
  // What the storage holds when each round starts: more than the archive,
  // and some of it with other bytes.
  put("일기.md", testing::memo_bytes({"# 일기", "고쳐 쓴 줄"}));
  for (int i = 0; i < 12; ++i) put("나중/메모" + std::to_string(i) + ".md", testing::memo_bytes({"# 나중"}));
  const auto at_start = snapshot();

  struct Case {
    const char* where;
    const char* held_at;  // the restore's operation it is held at; none: started once the backup walked
  };
  const Case cases[] = {
      {"its automatic backup", "move_no_replace"},
      {"its exchange", "move_between"},
      {"its hand-off to the system trash", "send_to_trash"},
      {"started within the backup", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("the restore at ") + c.where);
    testing::restore_tree(root, at_start);
    const auto before = backed_up_part(snapshot());
    const auto folder_before = backup_folder_items();
    const Json restore_args = {{"path", archive.string()}};
    std::optional<testing::OtherCopy> held;
    if (c.held_at) {
      held.emplace(VELLOX_INVOKE_PATH, dirs.home() / "holds", c.held_at, "backup_restore", restore_args);
      ASSERT_TRUE(held->wait_until_held()) << answer_of(held->answer()).dump();
    }
    // Once the walk has listed the storage (before the backup's first
    // write), the other copy's restore goes on, or starts, to its end.
    Json restored;
    std::atomic<bool> went_on{false};
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t, std::string_view operation) {
      if (operation != "OutputFile::create_new" || went_on.exchange(true)) return 0;
      if (held) {
        held->let_go();
        EXPECT_TRUE(testing::wait_for([&] { return held->ended(); }));
      } else {
        restored = answer_of(invoke("backup_restore", restore_args));
      }
      return 0;
    };
    platform::set_fault_plan(plan);
    auto reply = call("backup_start");
    platform::clear_fault_plan();
    if (held) restored = answer_of(held->answer());

    const Json backed_up = reply.ok ? Json{{"ok", reply.value}} : Json{{"err", reply.value}};
    if (!reply.ok) {
      EXPECT_EQ(reply.value.value("code", ""), "FILE_IN_USE") << backed_up.dump();
      EXPECT_EQ(reply.value.value("message", ""), kStorageBusy) << backed_up.dump();
    }
    EXPECT_EQ(unsound(restored), "");
    const auto after = backed_up_part(snapshot());
    std::size_t written = 0;
    for (const auto& name : backup_folder_items()) {
      if (folder_before.count(name)) continue;
      ++written;
      const auto held_now = archive_contents(backups() / name);
      const std::string from_before = difference(held_now, before), from_after = difference(held_now, after);
      EXPECT_TRUE(from_before.empty() || from_after.empty())
          << name << " (backup " << backed_up.dump() << ", restore " << restored.dump() << "): against before "
          << from_before << "; against after " << from_after;
    }
    EXPECT_EQ(written, (reply.ok ? 1u : 0u) + (restored.contains("ok") ? 1u : 0u));
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vellox
