#include "backup/move_record.h"

#include <chrono>
#include <vector>

#include "platform/bounded_look.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "storage/atomic.h"
#include "storage/config.h"
#include "storage/long_work.h"
#include "storage/opening.h"
#include "storage/path_guard.h"
#include "text/hex.h"

namespace vellox::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMoveInProgressFile = "move-in-progress.json";
constexpr std::string_view kProbePrefix = ".vellox-write-check-";

// Paths are bytes: written in hexadecimal, any of them reads back as it was.
using text::bytes_of_hex;
using text::hex_of;

std::optional<MoveInProgress> parse_record(const std::string& bytes) {
  const Json value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto path = [&](const char* key) -> std::optional<fs::path> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    auto text = bytes_of_hex(it->get<std::string>());
    if (!text || text->empty() || (*text)[0] != '/') return std::nullopt;
    return fs::path(*text);
  };
  auto storage = path("storage");
  auto target = path("target");
  auto made = value.find("madeTarget");
  auto checked = value.find("checked");
  if (!storage || !target || made == value.end() || !made->is_boolean() || checked == value.end() ||
      !checked->is_boolean())
    return std::nullopt;
  return MoveInProgress{*storage, *target, made->get<bool>(), checked->get<bool>()};
}

// Whether the configuration names the folder as a storage: the current
// one, or one in the recent list (the switch of a move while another
// storage was connected names the target there).
bool config_names(const storage::AppConfig& config, const fs::path& folder) {
  if (config.current_storage && storage::is_same_storage_path(*config.current_storage, folder)) return true;
  for (const auto& entry : config.recent_storages)
    if (storage::is_same_storage_path(entry.path, folder)) return true;
  return false;
}

// What the walk of the target met that it could not look at or remove: the
// record then stays for the next start.
struct Walk {
  platform::Under target_under;
  fs::path target;
  platform::Under storage_under;
  fs::path storage;
  bool whole = true;

  void fail_unless_gone(const IoError& e) {
    if (!e.is_not_found()) whole = false;
  }

  // A file goes only when it is a copy of the storage's file at the same
  // place: its bytes are that file's, or the first of them (a copy the
  // kill cut short). Whatever else lies there is another program's, or
  // the user's, and stays. The file removed is the one that was read: one
  // written or put in its place meanwhile shows another identity.
  void file(const std::string& rel) {
    const fs::path mine_path = target / rel;
    auto mine = platform::read_file_content(target_under, mine_path);
    if (!mine) return fail_unless_gone(mine.error());
    auto theirs = platform::read_regular_file_no_follow(storage_under, storage / rel);
    if (!theirs) return fail_unless_gone(theirs.error());
    if (theirs->size() < mine->bytes.size() || theirs->compare(0, mine->bytes.size(), mine->bytes) != 0) return;
    auto now = platform::file_identity(target_under, mine_path);
    if (!now) return fail_unless_gone(now.error());
    if (*now != mine->identity) return;
    if (auto removed = platform::remove_file(target_under, mine_path); !removed) fail_unless_gone(removed.error());
  }

  // The writability check's probe files at the top of the target, which a
  // kill in the middle of the check leaves: names of the app's own, with a
  // token no other program makes, holding "ok" or the start of it.
  void probes() {
    auto items = platform::list_dir(target_under, target);
    if (!items) return fail_unless_gone(items.error());
    for (const auto& item : *items) {
      const std::string& name = item.name;
      if (item.type != platform::EntryType::File || !name.starts_with(kProbePrefix) || !name.ends_with(".tmp")) continue;
      auto bytes = platform::read_regular_file_no_follow(target_under, target / name);
      if (!bytes) {
        fail_unless_gone(bytes.error());
        continue;
      }
      if (bytes->size() > 2 || std::string_view("ok").substr(0, bytes->size()) != *bytes) continue;
      if (auto removed = platform::remove_file(target_under, target / name); !removed) fail_unless_gone(removed.error());
    }
  }

  // Depth first; links and other special entries are never followed nor
  // removed: the copy makes none.
  void folder(const std::string& rel) {
    auto items = platform::list_dir(target_under, rel.empty() ? target : target / rel);
    if (!items) return fail_unless_gone(items.error());
    for (const auto& item : *items) {
      const std::string child = rel.empty() ? item.name : rel + "/" + item.name;
      if (item.type == platform::EntryType::File) {
        file(child);
      } else if (item.type == platform::EntryType::Directory) {
        folder(child);
        // Emptied, and the storage has it too: the copy made it. One that
        // still holds something stays.
        auto theirs = platform::stat_path(storage_under, storage / child, false);
        if (theirs && theirs->type == platform::EntryType::Directory)
          (void)platform::remove_empty_dir(target_under, target / child);
      }
    }
  }
};

}  // namespace

AppResult<void> write_move_in_progress(const fs::path& app_data, const MoveInProgress& record) {
  Json value = Json::object();
  value["storage"] = hex_of(record.storage.native());
  value["target"] = hex_of(record.target.native());
  value["madeTarget"] = record.made_target;
  value["checked"] = record.checked;
  VELLOX_TRY_MAP(storage::atomic_write(platform::outside, app_data / kMoveInProgressFile, value.dump(2)),
                 app_error_from_io);
  return {};
}

void remove_move_in_progress(const fs::path& app_data) {
  (void)platform::remove_file(platform::outside, app_data / kMoveInProgressFile);
}

bool take_back_made_folder(const fs::path& folder) {
  auto opened = platform::RootFolder::open(folder);
  if (!opened) return opened.error().is_not_found();
  Walk walk{**opened, folder, platform::outside, folder};
  walk.probes();
  auto removed = platform::remove_empty_dir(platform::outside, folder);
  return removed || removed.error().is_not_found();
}

KilledMove clean_up_killed_move(const fs::path& app_data) {
  const fs::path file = app_data / kMoveInProgressFile;
  auto read = platform::read_file(platform::outside, file);
  if (!read) return read.error().is_not_found() ? KilledMove::None : KilledMove::CannotTell;
  const std::string bytes = std::move(*read);
  const auto record = parse_record(bytes);
  if (!record) return KilledMove::CannotTell;
  // Removed only while it still is the record that was judged: a move of
  // another copy of the program writes its own.
  auto drop = [&](KilledMove outcome) {
    (void)storage::remove_record_file_if(app_data, file, [&](std::string_view now) { return now == bytes; });
    return outcome;
  };
  auto named = [&] {
    const auto loaded = storage::load_config(app_data);
    if (loaded.read_error) return std::optional<bool>();
    return std::optional<bool>(config_names(loaded.config, record->target));
  };
  auto before = named();
  if (!before) return KilledMove::CannotTell;
  if (*before) return drop(KilledMove::Moved);

  // Both folders may lie on volumes that do not answer: looked at within
  // the wait first, and not at all when either is not heard.
  const auto looks = platform::look_on_other_volumes(
      {record->storage, record->target}, [](const fs::path& path) -> std::optional<bool> {
        auto st = platform::stat_path(platform::outside, path, true);
        if (st) return true;
        if (st.error().is_not_found()) return false;
        return std::nullopt;
      });
  if (!looks[0] || !looks[1] || !*looks[0] || !*looks[1]) return KilledMove::CannotTell;
  // Without the storage the copy may be all there is of it: it stays.
  if (!**looks[0]) return KilledMove::CannotTell;

  auto storage_root = platform::RootFolder::open(record->storage);
  if (!storage_root) return KilledMove::CannotTell;
  // The move holds the storage's long work from before it writes anything
  // into the target to its end: held by another copy of the program, the
  // move is at work there. Taken here, no move starts meanwhile.
  auto held = storage::hold_long_work(**storage_root, record->storage, std::chrono::milliseconds(0),
                                      storage::LongWork::Storage);
  if (!held) return held.error().code == ErrorCode::FileInUse ? KilledMove::AtWork : KilledMove::CannotTell;
  auto again = platform::read_file(platform::outside, file);
  if (!again || *again != bytes) return KilledMove::AtWork;
  auto after = named();
  if (!after) return KilledMove::CannotTell;
  if (*after) return drop(KilledMove::Moved);
  if (!**looks[1]) return drop(KilledMove::Cleaned);

  // Opened as the move opened it, and walked beneath it only.
  auto target_root = platform::RootFolder::open(record->target);
  if (!target_root) {
    if (target_root.error().is_not_found()) return drop(KilledMove::Cleaned);
    return KilledMove::CannotTell;
  }
  // Never the storage itself, nor a folder in it or around it.
  auto relation = storage::compare_path_nesting((*target_root)->real_path(), (*storage_root)->real_path());
  if (!relation || *relation != storage::PathRelation::Apart) return KilledMove::CannotTell;

  Walk walk{**target_root, record->target, **storage_root, record->storage};
  walk.probes();
  if (record->checked) walk.folder("");
  if (record->made_target) (void)platform::remove_empty_dir(platform::outside, record->target);
  if (!walk.whole) return KilledMove::CannotTell;
  return drop(KilledMove::Cleaned);
}

}  // namespace vellox::backup
