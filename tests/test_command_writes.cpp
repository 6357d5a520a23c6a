// The manifest's "writes" marks against what the commands do: every command
// of the manifest runs on its success path, through the dispatcher, on a
// storage that holds a bit of everything. One that changed anything in the
// storage (an entry, its bytes, its time) must be marked, or it would run
// past the write gate and its changes would come back to the pages as
// another program's; one that is marked must change something in its case
// here, so that a mark never outlives the writing it stood for.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/command_manifest.h"
#include "images/import_sources.h"
#include "platform/time.h"
#include "support/image_samples.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::memo_bytes;
using testing::StorageFixture;

// Everything below folder with its bytes (tree_snapshot) and, for each
// entry and the folder itself, its modification time.
std::map<std::string, std::string> state_of(const fs::path& folder) {
  if (!fs::exists(folder)) return {};
  auto snapshot = testing::tree_snapshot(folder);
  auto stamp = [&](const fs::path& p, const std::string& key) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0)
      snapshot["mtime:" + key] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  stamp(folder, "");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    stamp(it->path(), fs::relative(it->path(), folder).generic_string());
  return snapshot;
}

// The keys in which two states differ.
std::vector<std::string> differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
  std::set<std::string> keys;
  for (const auto& [k, v] : a)
    if (!b.contains(k) || b.at(k) != v) keys.insert(k);
  for (const auto& [k, v] : b)
    if (!a.contains(k)) keys.insert(k);
  return {keys.begin(), keys.end()};
}

// A bundle of the trash as the trash leaves it, with its record.
void put_bundle(const StorageFixture& f, const std::string& name, const std::string& memo, const std::string& original,
                const std::string& deleted_at, bool emptied) {
  f.put(".trash/" + name + "/" + memo, memo_bytes({"# 휴지통", "본문"}));
  Json record = Json::object();
  record["type"] = "memo";
  record["originalPath"] = original;
  record["deletedAt"] = deleted_at;
  record["emptied"] = emptied;
  f.put(".trash/" + name + "/restore.json", record.dump(2));
}

// The body of import_image_data: the folder, a NUL, the image's bytes.
Bytes clipboard_body() {
  const std::string body = std::string("a") + '\0' + testing::png_bytes(testing::gradient(4, 3));
  return Bytes(body.begin(), body.end());
}

struct Case {
  std::string command;
  // The arguments; a raw body when set.
  Json args = Json::object();
  std::optional<Bytes> body;
  // What the success path needs beyond the common storage; may call
  // commands itself.
  std::function<void(StorageFixture&)> prepare;
  // The folder whose state is compared: the connected storage unless given
  // (a command that connects another storage writes into that one).
  std::function<fs::path(StorageFixture&)> storage;
  // Whether the command must answer ok here. Off only where the headless
  // host cannot take it to its end (a dialog, another program).
  bool answers_ok = true;
  // For a marked command whose case here cannot make it write: why.
  std::string writes_only_when;
  // For an unmarked command that replaces the storage as a whole: it
  // closes the write gate itself for that, so the dispatcher must not hold
  // it open around the command.
  std::string replaces_the_storage;
};

std::vector<Case> cases() {
  const std::string memo = "a/m.md";
  auto home_folder = [](const std::string& name) {
    return [name](StorageFixture& f) { return f.place(name); };
  };
  auto trashed = [](StorageFixture& f) {
    auto reply = f.call("move_to_trash", Json{{"path", "gone.md"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
  };
  auto backed_up = [](StorageFixture& f) {
    auto reply = f.call("backup_start");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
  };
  std::vector<Case> out = {
      {"load_app_config"},
      {"save_app_config"},
      {"save_sidebar_width", Json{{"width", 300}}},
      {"set_autostart", Json{{"mode", "off"}}, {}, {}, {}, false},
      {"find_default_storage"},
      {"create_default_storage", Json::object(), {}, {},
       [](StorageFixture& f) { return f.dirs.home() / "Documents" / "Vellox"; }, false},
      {"open_storage", Json::object(), {}, {}, home_folder("other")},
      {"open_storage_in_subfolder", Json::object(), {}, {}, home_folder("parent")},
      {"reconnect_last_storage"},
      {"list_recent_storages"},
      {"remove_recent_storage", Json{{"path", "/nowhere"}}},
      {"storage_stats"},
      {"load_tree"},
      {"save_sort_order", Json{{"sort", "nameAsc"}}, {}, {}, {}, false},
      {"save_expanded_folders", Json{{"folders", {"a"}}}},
      {"save_last_memo", Json{{"path", memo}}},
      {"create_folder", Json{{"parent", "a"}, {"name", "새 폴더"}}},
      {"rename_folder", Json{{"path", "a"}, {"newName", "가"}}},
      {"move_folder", Json{{"path", "b"}, {"target", "a"}}},
      {"find_deep_folders"},
      {"flatten_deep_folders"},
      {"read_memo_content", Json{{"path", memo}}},
      {"save_memo_content", Json{{"path", memo}, {"lines", {"# 다른 제목", "고친 본문"}}, {"version", nullptr}}},
      {"create_memo", Json{{"folder", "a"}, {"lines", {"# 새 메모"}}}},
      {"rename_memo_by_title", Json{{"path", memo}}},
      {"rename_memo", Json{{"path", memo}, {"newName", "새 이름"}}},
      {"move_memo", Json{{"path", memo}, {"folder", "b"}}},
      {"align_memo_names"},
      {"rename_memo_for_outside_edit", Json{{"path", memo}}},
      {"sync_title_to_file_name", Json{{"path", memo}}},
      {"find_interrupted_saves"},
      {"resolve_interrupted_save", Json{{"path", "cut.md"}, {"recover", false}}},
      {"save_conflict_copy", Json{{"path", memo}, {"lines", {"# 충돌", "본문"}}}},
      {"recreate_memo", Json{{"path", "b/다시.md"}, {"lines", {"# 다시"}}}},
      {"memo_info", Json{{"path", memo}}},
      {"show_memo_in_explorer", Json{{"path", memo}}, {}, {}, {}, false},
      {"set_memo_created", Json{{"path", memo}, {"created", "2020-01-02"}}},
      {"set_close_guard", Json{{"active", true}}},
      {"close_main_window", Json::object(), {}, {}, {}, false},
      {"hide_main_window", Json::object(), {}, {}, {}, false},
      {"show_storage_lost", Json::object(), {}, {}, {}, false},
      {"session_saves_done", Json::object(), {}, {}, {}, false},
      {"startup_elapsed_ms"},
      {"open_folder_in_explorer", Json{{"path", "a"}}, {}, {}, {}, false},
      {"open_web_url", Json{{"url", "https://example.com/"}}, {}, {}, {}, false},
      {"app_version"},
      {"search_memos", Json{{"query", "본문"}}},
      {"watch_storage"},
      {"process_returned_bundles", Json::object(), {}, [](StorageFixture& f) {
         put_bundle(f, "Vellox_r_20240603", "r.md", "r.md", "2024-06-03T09:00:00+09:00", true);
       }},
      {"move_to_trash", Json{{"path", "top.md"}}},
      {"list_trash", Json::object(), {}, trashed},
      {"restore_from_trash", Json::object(), {}, trashed},
      {"read_trash_memo", Json::object(), {}, trashed},
      {"search_trash", Json{{"query", "휴지통"}}, {}, trashed},
      {"empty_trash", Json::object(), {}, trashed},
      {"empty_expired_trash", Json::object(), {}, [](StorageFixture& f) {
         put_bundle(f, "Vellox_old_20200101", "old.md", "old.md", "2020-01-01T09:00:00+09:00", false);
       }},
      {"backup_start"},
      {"backup_cancel"},
      {"backup_check"},
      {"backup_info"},
      {"backup_inspect", Json::object(), {}, backed_up},
      {"backup_postpone"},
      {"backup_restore", Json::object(), {}, backed_up, {}, true, "",
       "it closes the write gate itself and puts the backup's content in place of the storage's"},
      {"set_backup_location"},
      {"check_missing_images"},
      {"restore_missing_images", Json::object(), {}, {}, {}, true,
       "an image a memo links to is gone and a backup holds it"},
      {"move_storage"},
      {"finish_old_storage", Json{{"recycle", false}}, {}, {}, {}, false},
      {"check_move_target", Json::object()},
      {"check_open_target", Json::object()},
      {"pending_old_storage"},
      {"pick_image_files", Json::object(), {}, {}, {}, false},
      {"import_image", Json{{"folder", "a"}}},
      {"import_image_data", Json(), clipboard_body()},
      {"open_image_in_photos", Json{{"name", "p.png"}}, {}, {}, {}, false},
      {"daily_image_cleanup", Json::object(), {}, {}, {}, true,
       "an image no memo links to came into the storage more than a day ago"},
      {"print_memo_body", Json{{"path", memo}}},
      {"export_memo_html", Json{{"path", memo}}, {}, {}, {}, false},
      {"pin_sticky", Json{{"path", memo}}},
      {"restore_stickies"},
      {"sticky_content", Json::object(), {}, {}, {}, false},
      {"open_sticky_memo", Json::object(), {}, {}, {}, false},
      {"set_sticky_color", Json{{"color", "pink"}}, {}, {}, {}, false},
      {"set_sticky_always_on_top", Json{{"on", true}}, {}, {}, {}, false},
      {"close_sticky", Json::object(), {}, {}, {}, false},
  };
  return out;
}

// The arguments that name folders of the test's own home, filled in once
// the fixture exists.
Json args_for(const Case& c, StorageFixture& f) {
  Json args = c.args;
  const std::string& n = c.command;
  if (n == "open_storage") args = Json{{"path", f.place("other").string()}, {"createIfEmpty", true}};
  if (n == "open_storage_in_subfolder") args = Json{{"parent", f.place("parent").string()}};
  if (n == "save_app_config") args = Json{{"config", f.call("load_app_config").value["config"]}};
  if (n == "set_backup_location") args = Json{{"path", f.place("백업").string()}};
  if (n == "move_storage" || n == "check_move_target")
    args = Json{{"path", f.place("moved").string()}, {"inSubfolder", false}};
  if (n == "check_open_target") args = Json{{"path", f.place("other").string()}};
  if (n == "import_image") {
    const fs::path photo = f.dirs.home() / "photo.png";
    testing::write_bytes(photo, testing::png_bytes(testing::gradient(4, 3)));
    args["source"] = photo.string();
    // As the page's picker leaves it: the file may be imported once.
    auto sources = f.context->state().try_get<images::ImportSources>();
    std::lock_guard lock(sources->mutex);
    sources->paths.insert(photo);
  }
  if (n == "backup_inspect" || n == "backup_restore") {
    std::string newest;
    for (const auto& e : fs::recursive_directory_iterator(f.dirs.home()))
      if (e.path().extension() == ".zip") newest = std::max(newest, e.path().string());
    args = Json{{"path", newest}};
  }
  if (n == "restore_from_trash" || n == "read_trash_memo") {
    auto listed = f.call("list_trash");
    if (listed.ok && !listed.value.empty()) args = Json{{"entry", listed.value[0]["entry"]}};
  }
  return args;
}

// The common storage: memos whose titles differ from their names, folders,
// a leftover of an interrupted save and an image.
void fill(StorageFixture& f) {
  f.put("a/m.md", memo_bytes({"# 다른 제목", "본문 ![](../.assets/p.png)"}));
  f.put("top.md", memo_bytes({"# 위", "본문"}));
  f.put("gone.md", memo_bytes({"# 휴지통", "본문"}));
  f.put("b/x.md", memo_bytes({"x"}));
  f.put("cut.md", memo_bytes({"원래"}));
  f.put("cut.md.tmp", "쓰다 만 줄");
  f.put(".assets/p.png", testing::png_bytes(testing::gradient(4, 3)));
  f.mkdirs({"d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11"});
  f.put("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/deep.md", memo_bytes({"깊이"}));
}

TEST(CommandWrites, EveryCommandOfTheManifestHasItsCase) {
  std::set<std::string> listed;
  for (const auto& c : cases()) EXPECT_TRUE(listed.insert(c.command).second) << c.command << " twice";
  std::set<std::string> manifest;
  for (const auto& c : host::command_manifest()) manifest.insert(std::string(c.name));
  EXPECT_EQ(listed, manifest);
}

TEST(CommandWrites, TheCommandsThatWriteIntoTheStorageAreExactlyTheMarkedOnes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.command);
    const host::ManifestCommand* entry = host::find_manifest_command(c.command);
    ASSERT_NE(entry, nullptr);
    StorageFixture f;
    fill(f);
    if (c.prepare) c.prepare(f);
    const Json args = args_for(c, f);
    const fs::path folder = c.storage ? c.storage(f) : f.root;
    const auto before = state_of(folder);
    const auto reply = c.body ? f.call_with(c.command, Payload(*c.body)) : f.call(c.command, args);
    if (c.answers_ok) EXPECT_TRUE(reply.ok) << reply.value.dump();
    const auto changed = differences(before, state_of(folder));
    if (!c.replaces_the_storage.empty()) {
      EXPECT_FALSE(entry->writes) << "replaces the storage: " << c.replaces_the_storage;
      continue;
    }
    if (!entry->writes) {
      EXPECT_TRUE(changed.empty()) << "changed the storage (" << ::testing::PrintToString(changed)
                                   << ") without \"writes\": true in src/commands/manifest.json";
    } else if (c.writes_only_when.empty()) {
      EXPECT_FALSE(changed.empty()) << "marked as writing, but changed nothing on its success path";
    }
  }
}

}  // namespace
}  // namespace vellox
