#pragma once
// The open root folder of the storage, and paths resolved below it.
//
// A path string checked by a guard and opened again afterwards leaves a gap:
// another program that can rename entries inside the storage may swap a
// folder on the way for a link to a folder outside in between, and the open
// follows it. Below an anchored root every file call therefore resolves its
// path from the root's descriptor at the moment of use, name by name, with
// the kernel refusing any step that leads out of the root (openat2 with
// RESOLVE_BENEATH): a link that stays inside the storage still works, one
// that leads out fails with IoKind::OutsideRoot, whenever it appeared.
//
// The functions of fs.h and file_io.h do this by themselves for every
// absolute path below the anchored root (spelled through the root's path or
// through its real path); callers keep passing paths.
#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "platform/unique_fd.h"

namespace vellox::platform {

class RootFolder {
 public:
  // Opens the folder (links on the way followed, as the configuration names
  // it) once; from then on it is the folder, wherever its names lead.
  static IoResult<std::shared_ptr<const RootFolder>> open(const std::filesystem::path& path);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }            // as opened
  const std::string& real_path() const { return real_path_; }  // where it lay when opened
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  // The bytes of a plain file directly below the root, read through the
  // descriptor (links not followed).
  IoResult<std::string> read_entry(std::string_view name) const;

 private:
  RootFolder() = default;
  UniqueFd fd_;
  std::string path_;
  std::string real_path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Whether the folder the path names now is the root folder itself.
bool names_root_folder(const std::filesystem::path& path, const RootFolder& root);

// Makes root the folder that paths below it are resolved from (nullptr: none),
// for every thread: the storage is one per process. A root that is deleted
// stays anchored: the calls below its path fail with NotFound until a new
// root is anchored, never reaching whatever is put at its path meanwhile.
void anchor_paths_below(std::shared_ptr<const RootFolder> root);
std::shared_ptr<const RootFolder> anchored_root();

// --- for the platform layer's own calls ---
namespace beneath {

// Where a call finds its entry: the folder to resolve the name from and the
// name. Below the anchored root the folder is the entry's parent, resolved
// below the root (the root's own descriptor for an entry directly in it),
// and the name its last component; otherwise the folder is the current one
// and the name the whole path.
struct Located {
  std::shared_ptr<const RootFolder> root;  // held while anchored
  UniqueFd parent;                          // the parent when it is not the root
  int dir = AT_FDCWD;
  std::string name;
  const char* c_name() const { return name.c_str(); }
  bool anchored() const { return static_cast<bool>(root); }
};

IoResult<Located> locate(const std::filesystem::path& path);
// Two entries at once, for a call that renames or links one to the other:
// when both paths name the same folder, it is resolved once and the second
// finds its entry from the first's descriptor (so the first must outlive it).
IoResult<std::pair<Located, Located>> locate_both(const std::filesystem::path& a, const std::filesystem::path& b);
// open(2) of the path; below the anchored root the whole path is resolved
// below it, the last name followed unless flags hold O_NOFOLLOW.
IoResult<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
// A mutating call that renames or removes the anchored root itself, or a
// folder that holds it, ends the anchoring: the descriptor would go on
// naming the moved folder.
void before_moving(const std::filesystem::path& path);
// The error of a step that would lead out of the root.
IoError outside_root_error();

}  // namespace beneath

}  // namespace vellox::platform
