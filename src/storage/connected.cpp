#include "storage/connected.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fs.h"
#include "platform/mounts.h"
#include "storage/config.h"
#include "storage/marker.h"

namespace vellox::storage {

namespace {

AppError storage_missing(std::string detail) {
  return AppError{ErrorCode::StorageMissing, "저장 폴더를 찾을 수 없습니다", std::move(detail)};
}

// The storages this run connected, one for each id and round, each with
// the folder it was last connected as (its identity, never a descriptor:
// nothing of the user's drive is held open between commands), and which of
// them is connected now. Commands compare the configuration with it; file
// calls never consult it (each takes the root it was handed).
// Never destroyed: a thread still running at exit may ask for it.
class Connection {
 public:
  struct Storage {
    std::filesystem::path path;
    std::string id;
    platform::FolderIdentity identity;
    int round = 0;
    // Its file system was found unmounted once: it stays gone for the rule
    // even when a file system comes back under the same numbers.
    bool gone = false;
  };

  std::optional<Storage> current() const {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    return known_[*current_];
  }

  int connect(const std::filesystem::path& path, const std::string& id, const platform::RootFolder& folder,
              Carries carries) {
    std::lock_guard lock(mutex_);
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < known_.size() && !match; ++i)
      if (known_[i].id == id && is_that_storage(known_[i], folder)) match = i;
    if (carries == Carries::StorageLastAtPath)
      for (std::size_t i = 0; i < known_.size() && !match; ++i)
        if (known_[i].id == id && known_[i].path == path) match = i;
    if (!match && carries == Carries::ConnectedStorage && current_ && known_[*current_].id == id) match = current_;
    if (!match) {
      int next = 0;
      for (const auto& k : known_)
        if (k.id == id) next = std::max(next, k.round + 1);
      known_.push_back(Storage{path, id, {}, next, false});
      match = known_.size() - 1;
    }
    Storage& s = known_[*match];
    s.path = path;
    s.identity = folder.identity();
    s.gone = false;
    current_ = match;
    return s.round;
  }

  // The connected storage was found missing: when its file system is no
  // longer mounted, it is remembered as gone, so that a drive plugged in
  // again before the next look is still known for one that came back.
  void found_missing() {
    std::lock_guard lock(mutex_);
    if (!current_) return;
    Storage& s = known_[*current_];
    if (!s.gone && !platform::file_system_mounted(s.identity.device, s.identity.mount_id)) s.gone = true;
  }

  bool is_current(const platform::RootFolder& folder) {
    std::lock_guard lock(mutex_);
    return current_ && is_that_storage(known_[*current_], folder);
  }

  // Whether the folder is a storage connected under id (true), another
  // folder (false), or none was connected under id (nullopt).
  std::optional<bool> is_one_of(const platform::RootFolder& folder, const std::string& id) {
    std::lock_guard lock(mutex_);
    std::optional<bool> out;
    for (auto& k : known_) {
      if (k.id != id) continue;
      if (is_that_storage(k, folder)) return true;
      out = false;
    }
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    current_.reset();
    known_.clear();
  }

 private:
  // The one rule (is_connected_storage_come_back in the header).
  static bool is_that_storage(Storage& known, const platform::RootFolder& folder) {
    if (platform::is_same_folder(known.identity, folder.identity())) return true;
    if (!known.gone && platform::file_system_mounted(known.identity.device, known.identity.mount_id)) return false;
    known.gone = true;
    auto marker = folder.read_entry(kStorageMarkerName);
    auto parsed = marker ? parse_storage_marker(*marker) : std::nullopt;
    return parsed && parsed->storage_id == known.id;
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
  auto id = find_recent_storage_id(config.recent_storages, *current);
  if (!id) return err(storage_missing("저장소 고유번호가 없습니다"));
  // While the app runs, its storage is the folder it opened: whatever else
  // comes to lie at the path (a link re-pointed, the folder moved away and
  // another put in its place, even one with a copy of the marker) is not
  // it, until the user connects that path again.
  if (auto connected = connection().current(); connected && connected->path == *current && connected->id == *id) {
    auto folder = platform::RootPlace{*current, connected->identity}.open();
    if (!folder) {
      connection().found_missing();
      if (folder.error().kind() == IoKind::NotFound && platform::is_directory(platform::outside, *current))
        return err(storage_missing("연결한 뒤 다른 폴더로 바뀌었습니다: " + sanitize_utf8(current->native())));
      return err(storage_missing(sanitize_utf8(current->native())));
    }
    return ConnectedStorage{*current, std::move(*id), std::move(folder).value()};
  }
  // The first use of this storage in this run: the folder there now is it.
  auto folder = VELLOX_TRY(connect_storage_at(*current, *id));
  return ConnectedStorage{*current, std::move(*id), std::move(folder)};
}

AppResult<std::shared_ptr<const platform::RootFolder>> connect_storage_at(const std::filesystem::path& path,
                                                                          const std::string& id) {
  auto opened = platform::RootFolder::open(path);
  if (!opened) return err(storage_missing(sanitize_utf8(path.native())));
  // Another storage's folder is not this one. A folder without a marker
  // may be: a storage that lost its marker is still connected, and the
  // commands that need the marker say that it is missing.
  auto marker = (*opened)->read_entry(kStorageMarkerName);
  auto parsed = marker ? parse_storage_marker(*marker) : std::nullopt;
  if (parsed && parsed->storage_id != id)
    return err(storage_missing("다른 저장소의 폴더입니다: " + sanitize_utf8(path.native())));
  remember_connected_folder(path, id, **opened);
  return std::move(*opened);
}

int remember_connected_folder(const std::filesystem::path& path, const std::string& id,
                              const platform::RootFolder& folder, Carries carries) {
  return connection().connect(path, id, folder, carries);
}

bool connected_at(const std::filesystem::path& path, const std::string& id) {
  auto connected = connection().current();
  return connected && connected->path == path && connected->id == id;
}

bool is_connected_storage_come_back(const platform::RootFolder& folder) { return connection().is_current(folder); }

void connected_storage_found_missing() { connection().found_missing(); }

bool may_be_storage_with_id(const platform::RootFolder& folder, const std::string& id) {
  return connection().is_one_of(folder, id).value_or(true);
}

bool is_storage_connected_under(const platform::RootFolder& folder, const std::string& id) {
  return connection().is_one_of(folder, id).value_or(false);
}

void forget_connected_storages() { connection().clear(); }

}  // namespace vellox::storage
