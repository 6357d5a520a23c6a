#include "storage/connected.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fs.h"
#include "storage/config.h"
#include "storage/marker.h"

namespace vellox::storage {

namespace {

AppError storage_missing(std::string detail) {
  return AppError{ErrorCode::StorageMissing, "저장 폴더를 찾을 수 없습니다", std::move(detail)};
}

// The storage this run connected: the configured path and id, and the
// folder that was opened for them; and every folder connected in the run,
// by device and inode, with its round (see remember_connected_folder).
// Commands compare the configuration with it; file calls never consult it
// (each takes the root it was handed).
// Never destroyed: a thread still running at exit may ask for it.
class Connection {
 public:
  struct Entry {
    std::filesystem::path path;
    std::string id;
    std::shared_ptr<const platform::RootFolder> folder;
    int round = 0;
  };

  std::optional<Entry> get() const {
    std::lock_guard lock(mutex_);
    return entry_;
  }

  int set(const std::filesystem::path& path, const std::string& id, std::shared_ptr<const platform::RootFolder> folder,
          bool continues) {
    std::lock_guard lock(mutex_);
    const dev_t device = folder->device();
    const ino_t inode = folder->inode();
    std::optional<int> round;
    int next = 0;
    for (const auto& k : known_) {
      if (k.id != id) continue;
      if (k.device == device && k.inode == inode) round = k.round;
      next = std::max(next, k.round + 1);
    }
    if (!round && continues && entry_ && entry_->id == id) round = entry_->round;
    if (!round) round = next;
    std::erase_if(known_, [&](const Known& k) { return k.device == device && k.inode == inode; });
    known_.push_back(Known{id, device, inode, *round});
    entry_ = Entry{path, id, std::move(folder), *round};
    return *round;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entry_.reset();
    known_.clear();
  }

 private:
  struct Known {
    std::string id;
    dev_t device;
    ino_t inode;
    int round;
  };
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
  std::vector<Known> known_;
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
  if (auto connected = connection().get(); connected && connected->path == *current && connected->id == *id) {
    if (!platform::names_root_folder(*current, *connected->folder))
      return err(storage_missing("연결한 뒤 다른 폴더로 바뀌었습니다: " + sanitize_utf8(current->native())));
    return ConnectedStorage{*current, std::move(*id), std::move(connected->folder)};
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
  remember_connected_folder(path, id, *opened);
  return std::move(*opened);
}

int remember_connected_folder(const std::filesystem::path& path, const std::string& id,
                              std::shared_ptr<const platform::RootFolder> folder, bool continues) {
  return connection().set(path, id, std::move(folder), continues);
}

bool connected_at(const std::filesystem::path& path, const std::string& id) {
  auto connected = connection().get();
  return connected && connected->path == path && connected->id == id;
}

bool is_connected_storage_or_its_return(const platform::RootFolder& folder) {
  auto connected = connection().get();
  if (!connected) return false;
  const auto& held = *connected->folder;
  if (folder.device() == held.device()) return folder.inode() == held.inode();
  auto marker = folder.read_entry(kStorageMarkerName);
  auto parsed = marker ? parse_storage_marker(*marker) : std::nullopt;
  return parsed && parsed->storage_id == connected->id;
}

void forget_connected_storages() { connection().clear(); }

}  // namespace vellox::storage
