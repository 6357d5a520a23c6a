#include "storage/connected.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bounded_look.h"
#include "platform/fs.h"
#include "platform/mounts.h"
#include "platform/volumes.h"
#include "storage/config.h"
#include "storage/marker.h"
#include "storage/opening.h"
#include "storage/tokens.h"

namespace vellox::storage {

namespace {

AppError storage_missing(std::string detail) {
  return AppError{ErrorCode::StorageMissing, "저장 폴더를 찾을 수 없습니다", std::move(detail)};
}

// Whether the folder's marker names the storage with this id.
bool holds_marker_of(const platform::RootFolder& folder, const std::string& id) {
  auto marker = folder.read_entry(kStorageMarkerName);
  auto parsed = marker ? parse_storage_marker(*marker) : std::nullopt;
  return parsed && parsed->storage_id == id;
}

// What a storage's folder must hold besides its identity where that is
// weak: its marker, naming the storage.
platform::Confirm marker_naming(const std::string& id) {
  return [id](const platform::RootFolder& folder) { return holds_marker_of(folder, id); };
}

// The storages this run connected, one for each id and folder number,
// each with the folder it was last connected as (its identity, never a
// descriptor: nothing of the user's drive is held open between commands),
// and which of them is connected now. Commands compare the configuration
// with it; file calls never consult it (each takes the root it was handed).
// Never destroyed: a thread still running at exit may ask for it.
class Connection {
 public:
  struct Storage {
    std::filesystem::path path;
    std::string id;
    platform::FolderIdentity identity;
    // The file system it lay on: while that is mounted, at any place, the
    // storage may still lie on it.
    platform::FileSystemOf file_system;
    int folder_number = 0;
    // Its file system was found unmounted. A file system mounted later may
    // be given its numbers (the drive plugged in again, another drive in
    // its slot), so it stays gone for the rule until the storage itself is
    // seen again.
    bool gone = false;
    // Counts the changes made to it, so that what a rule judged outside the
    // lock is written back only where nothing changed meanwhile.
    std::uint64_t version = 0;

    platform::RootPlace place() const {
      return platform::RootPlace{path, identity, marker_naming(id), file_system, gone};
    }
    // The storage is that folder, as it shows itself now (a drive back
    // under another device number): what later looks compare with.
    void remember_as(const platform::RootFolder& folder) {
      identity = folder.identity();
      file_system = platform::file_system_of(folder.fd());
      gone = false;
    }
  };

  std::optional<Storage> current() const {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    return known_[*current_];
  }

  int connect(const std::filesystem::path& path, const std::string& id, const platform::RootFolder& folder,
              ConnectedBy by) {
    // Judged outside the lock, which every command's lookup takes: the rule
    // may open folders on other volumes, and one that does not answer must
    // not hold up the app.
    std::vector<Storage> judged = copies_under(id);
    std::optional<int> number;
    for (auto& k : judged) {
      const FolderMatch m = is_that_storage(k, folder).match;
      if (m == FolderMatch::SameFolder || m == FolderMatch::ByMarker) {
        number = k.folder_number;
        break;
      }
    }
    std::lock_guard lock(mutex_);
    write_back(judged);
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < known_.size() && number && !match; ++i)
      if (known_[i].id == id && known_[i].folder_number == *number) match = i;
    if (by == ConnectedBy::UsersPick)
      for (std::size_t i = 0; i < known_.size() && !match; ++i)
        if (known_[i].id == id && known_[i].path == path) match = i;
    if (!match && by == ConnectedBy::WorkOnTheStorage && current_ && known_[*current_].id == id) match = current_;
    if (!match) {
      int next = 0;
      for (const auto& k : known_)
        if (k.id == id) next = std::max(next, k.folder_number + 1);
      known_.push_back(Storage{path, id, {}, {}, next, false});
      match = known_.size() - 1;
    }
    Storage& s = known_[*match];
    s.path = path;
    s.remember_as(folder);
    ++s.version;
    current_ = match;
    return s.folder_number;
  }

  // The connected storage was found at its path by the rule (the lookup):
  // it is not gone, and the numbers it shows now (a drive back under
  // another device) are the ones to compare with, unless a newer
  // connection's word stands.
  void found_at_its_path(const Storage& looked_at, const platform::RootFolder& folder) {
    std::vector<Storage> judged{looked_at};
    judged.front().remember_as(folder);
    std::lock_guard lock(mutex_);
    write_back(judged);
  }

  // The connected storage was found missing: when its file system is no
  // longer mounted, it is remembered as gone, so that a drive plugged in
  // again before the next look is still known for one that came back.
  void found_missing() {
    std::vector<Storage> judged = copy_of_current();
    if (judged.empty() || judged.front().gone || platform::file_system_mounted(judged.front().file_system)) return;
    judged.front().gone = true;
    std::lock_guard lock(mutex_);
    write_back(judged);
  }

  StorageMatch match_current(const platform::RootFolder& folder) {
    std::vector<Storage> judged = copy_of_current();
    if (judged.empty()) return {};
    StorageMatch m = is_that_storage(judged.front(), folder);
    std::lock_guard lock(mutex_);
    write_back(judged);
    return m;
  }

  // How the folder relates to the storages connected under id: the best
  // match of any of them (the storage itself, then by its marker, then
  // cannot tell); Unknown when none was, unless what the folder shows
  // cannot tell which drive it is on.
  StorageMatch match_under(const platform::RootFolder& folder, const std::string& id) {
    std::vector<Storage> judged = copies_under(id);
    if (judged.empty()) {
      const platform::Sameness first = platform::judge_unremembered(folder);
      if (first.answer == platform::Sameness::CannotTell)
        return {FolderMatch::CannotTell, first.why, first.two_drives};
      return {};
    }
    const auto rank = [](FolderMatch m) {
      switch (m) {
        case FolderMatch::SameFolder: return 4;
        case FolderMatch::ByMarker: return 3;
        case FolderMatch::CannotTell: return 2;
        case FolderMatch::NotTheStorage: return 1;
        case FolderMatch::Unknown: return 0;
      }
      return 0;
    };
    StorageMatch out;
    for (auto& k : judged) {
      StorageMatch m = is_that_storage(k, folder);
      if (rank(m.match) > rank(out.match)) out = std::move(m);
      if (out.match == FolderMatch::SameFolder) break;
    }
    std::lock_guard lock(mutex_);
    write_back(judged);
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    current_.reset();
    known_.clear();
  }

 private:
  std::vector<Storage> copies_under(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::vector<Storage> out;
    for (const auto& k : known_)
      if (k.id == id) out.push_back(k);
    return out;
  }

  std::vector<Storage> copy_of_current() const {
    std::lock_guard lock(mutex_);
    if (!current_) return {};
    return {known_[*current_]};
  }

  // What the rule learned of the copies (gone, or seen again) goes into the
  // storages they were copied from, unless one changed meanwhile (a newer
  // connection's word stands). Call under the lock.
  void write_back(const std::vector<Storage>& judged) {
    for (const auto& j : judged)
      for (auto& k : known_)
        if (k.id == j.id && k.folder_number == j.folder_number && k.version == j.version &&
            (k.gone != j.gone || k.identity != j.identity)) {
          k.identity = j.identity;
          k.file_system = j.file_system;
          k.gone = j.gone;
          ++k.version;
        }
  }

  // The one rule (match_connected_storage in the header). Changes
  // only the storage it is given.
  static StorageMatch is_that_storage(Storage& known, const platform::RootFolder& folder) {
    const platform::Sameness judged = known.place().judge(folder);
    if (judged.answer == platform::Sameness::Same) return {FolderMatch::SameFolder, {}};
    if (judged.answer == platform::Sameness::CannotTell)
      return {FolderMatch::CannotTell, judged.why, judged.two_drives};
    if (!holds_marker_of(folder, known.id)) return {FolderMatch::NotTheStorage, {}};
    // Only the marker speaks for the folder. Where the storage's file system
    // keeps nothing that tells its folders apart, a folder on one that does
    // is not on the storage's drive: a copy.
    if (known.identity.weak() && !folder.identity().weak()) return {FolderMatch::NotTheStorage, {}};
    // While the storage's file system is mounted, anywhere, the storage may
    // still lie on it.
    if (!known.gone) {
      if (platform::file_system_mounted(known.file_system)) return {FolderMatch::NotTheStorage, {}};
      known.gone = true;
    }
    // And once it went, its drive may be back with the storage at its path,
    // or at the same place under another volume name: the storage itself
    // comes before any folder with its marker, and where it may be back
    // (a folder there that cannot be told, a volume not heard) the marker
    // speaks for no other folder. A weak identity is told only at its own
    // path: elsewhere only the marker would speak for a folder.
    struct Back {
      std::shared_ptr<const platform::RootFolder> folder;
      bool may_be = false;
    };
    const auto back_at = [place = known.place()](const std::filesystem::path& path) {
      platform::RootPlace there = place;
      there.path = path;
      auto opened = platform::RootFolder::open(path, there.confirm);
      if (!opened) return Back{};
      const platform::Sameness sameness = there.judge(**opened);
      if (sameness.answer == platform::Sameness::Same) return Back{std::move(opened).value(), true};
      return Back{nullptr, sameness.answer == platform::Sameness::CannotTell};
    };
    const Back at_its_path = back_at(known.path);
    if (at_its_path.folder) known.remember_as(*at_its_path.folder);
    if (at_its_path.may_be) return {FolderMatch::NotTheStorage, {}};
    if (known.identity.weak()) return {FolderMatch::ByMarker, {}};
    // The other volumes within the command's wait. The look opens the place
    // there on a thread of its own (platform/bounded_look.h), so it touches
    // the disk alone.
    const platform::OtherVolumes places = platform::same_place_on_other_volumes(known.path);
    const auto elsewhere = platform::look_on_other_volumes(places.folders, back_at);
    bool may_be_elsewhere = !places.every_base_heard;
    for (const auto& back : elsewhere) {
      if (!back) {
        may_be_elsewhere = true;
        continue;
      }
      if (back->folder) {
        known.remember_as(*back->folder);
        return {FolderMatch::NotTheStorage, {}};
      }
      may_be_elsewhere = may_be_elsewhere || back->may_be;
    }
    if (may_be_elsewhere) return {FolderMatch::NotTheStorage, {}};
    return {FolderMatch::ByMarker, {}};
  }

  mutable std::mutex mutex_;
  std::vector<Storage> known_;
  std::optional<std::size_t> current_;
};

Connection& connection() {
  static Connection* const instance = new Connection();
  return *instance;
}

}  // namespace

AppResult<ConnectedStorage> connected_storage_root(const std::filesystem::path& app_data_dir) {
  // Read afresh every time: an opening in another command is seen at once.
  return connected_storage_in(load_config(app_data_dir).config);
}

AppResult<ConnectedStorage> connected_storage_in(const AppConfig& config) {
  const auto& current = config.current_storage;
  if (!current) return err(storage_missing("연결된 저장소가 없습니다"));
  const RecentStorage* entry = find_recent_storage(config.recent_storages, *current);
  if (!entry) return err(storage_missing("저장소 고유번호가 없습니다"));
  const std::string& id = entry->id;
  // Its volume was left waiting on (a command given up there, a look): it
  // does not answer, and no second command waits there until it does.
  if (platform::left_waiting_at(*current)) return err(storage_not_answering(sanitize_utf8(current->native())));
  // While the app runs, its storage is the folder it opened: whatever else
  // comes to lie at the path (a link re-pointed, the folder moved away and
  // another put in its place, even one with a copy of the marker) is not
  // it, until the user connects that path again.
  if (auto connected = connection().current(); connected && connected->path == *current && connected->id == id) {
    const platform::RootPlace place = connected->place();
    auto opened = platform::RootFolder::open(*current, place.confirm);
    if (!opened) {
      connection().found_missing();
      return err(storage_missing(sanitize_utf8(current->native())));
    }
    const platform::Sameness judged = place.judge(**opened);
    // The storage may be there, and may not: nothing is done in it until
    // that can be told.
    if (judged.answer == platform::Sameness::CannotTell)
      return err(storage_missing(judged.why + ": " + sanitize_utf8(current->native())));
    if (judged.answer == platform::Sameness::Another) {
      connection().found_missing();
      return err(storage_missing("연결한 뒤 다른 폴더로 바뀌었습니다: " + sanitize_utf8(current->native())));
    }
    if (connected->gone || connected->identity != (*opened)->identity())
      connection().found_at_its_path(*connected, **opened);
    return ConnectedStorage{*current, id, std::move(opened).value()};
  }
  // The first use of this storage in this run: the folder there now is it.
  auto folder = VELLOX_TRY(connect_storage_at(*current, id, entry->file_system));
  return ConnectedStorage{*current, id, std::move(folder)};
}

AtAStart judge_at_a_start(const platform::RootFolder& folder, const std::string& id,
                          const std::optional<std::string>& last_file_system) {
  if (holds_marker_of(folder, id)) return AtAStart::TheStorage;
  if (last_file_system && (last_file_system->empty() || *last_file_system != folder.identity().file_system))
    return AtAStart::NotTheStorage;
  if (holds_nothing(folder, folder.path())) return AtAStart::TheStorageIfNowhereElse;
  return AtAStart::TheStorage;
}

AppResult<std::shared_ptr<const platform::RootFolder>> connect_storage_at(
    const std::filesystem::path& path, const std::string& id, const std::optional<std::string>& last_file_system) {
  auto opened = platform::RootFolder::open(path, marker_naming(id));
  if (!opened) return err(storage_missing(sanitize_utf8(path.native())));
  // Another storage's folder is not this one. A folder without a marker
  // may be: a storage that lost its marker is still connected, and the
  // commands that need the marker say that it is missing.
  auto marker = (*opened)->read_entry(kStorageMarkerName);
  auto parsed = marker ? parse_storage_marker(*marker) : std::nullopt;
  if (parsed && parsed->storage_id != id)
    return err(storage_missing("다른 저장소의 폴더입니다: " + sanitize_utf8(path.native())));
  // Where device and inode are made up at every mount, only the marker
  // tells the storage's folder from another drive's: the reconnection,
  // which writes it, decides about a folder without one.
  if (!parsed && (*opened)->identity().weak())
    return err(storage_missing("저장소 표식 파일이 없습니다: " + sanitize_utf8(path.native())));
  switch (judge_at_a_start(**opened, id, last_file_system)) {
    case AtAStart::TheStorage:
      break;
    case AtAStart::TheStorageIfNowhereElse:
      if (look_for_storage_on_other_drives(path, id).nowhere) break;
      return err(storage_missing("저장소 표식 파일이 없습니다: " + sanitize_utf8(path.native())));
    case AtAStart::NotTheStorage:
      return err(storage_missing("저장소를 연결했던 드라이브의 폴더가 아닙니다: " + sanitize_utf8(path.native())));
  }
  // Nor is a folder that cannot be told from a byte copy of its drive
  // mounted beside it: the save waits until one of them is taken away.
  if (const StorageMatch match = match_storage_with_id(**opened, id); match.match == FolderMatch::CannotTell)
    return err(storage_missing(match.why + ": " + sanitize_utf8(path.native())));
  auto folder = VELLOX_TRY_MAP(as_the_app_writes_it(std::move(*opened), path), app_error_from_io);
  remember_connected_folder(path, id, *folder);
  return folder;
}

IoResult<std::shared_ptr<const platform::RootFolder>> as_the_app_writes_it(
    std::shared_ptr<const platform::RootFolder> folder, const std::filesystem::path& path, bool written) {
  if (!platform::copies_up_on_write(*folder)) return folder;
  // A failed probe (a read-only overlay) copies nothing up: the folder
  // stays as it is.
  if (!written && !check_folder_writable(*folder, path)) return folder;
  return folder->reopened_as_it_is_now();
}

int remember_connected_folder(const std::filesystem::path& path, const std::string& id,
                              const platform::RootFolder& folder, ConnectedBy by) {
  return connection().connect(path, id, folder, by);
}

bool connected_at(const std::filesystem::path& path, const std::string& id) {
  auto connected = connection().current();
  return connected && connected->path == path && connected->id == id;
}

StorageMatch match_connected_storage(const platform::RootFolder& folder) { return connection().match_current(folder); }

void connected_storage_found_missing() { connection().found_missing(); }

StorageMatch match_storage_with_id(const platform::RootFolder& folder, const std::string& id) {
  return connection().match_under(folder, id);
}

bool may_be_storage_with_id(const platform::RootFolder& folder, const std::string& id) {
  const FolderMatch match = match_storage_with_id(folder, id).match;
  return match != FolderMatch::NotTheStorage && match != FolderMatch::CannotTell;
}

bool is_storage_connected_under(const platform::RootFolder& folder, const std::string& id) {
  const FolderMatch match = match_storage_with_id(folder, id).match;
  return match == FolderMatch::SameFolder || match == FolderMatch::ByMarker;
}

void forget_connected_storages() { connection().clear(); }

}  // namespace vellox::storage
