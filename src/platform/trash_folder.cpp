/*
 * Hands an open folder to the trash by way of a private holder folder made in the same parent, so
 * that each move is a rename between two open directory descriptors. Identity is checked twice: by
 * name in the parent before anything is made, and again inside the holder once the entry has
 * moved. From then on every failing path first tries to move the entry back, and the holder is
 * removed only after the entry has left it.
 */
#include "platform/trash_folder.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "platform/random.h"
#include "platform/unique_fd.h"

namespace vellox::platform {

namespace fs = std::filesystem;

namespace {

TrashError failed(int e, const std::string& what) {
  return TrashError{TrashError::Kind::Failed, g_io_error_from_errno(e), what + ": " + std::strerror(e)};
}

// Compares device and inode without following links, so a link at the name that points to the
// folder does not match. A failed lookup also counts as no match.
bool is_entry(int dir, const std::string& name, const RootFolder& folder) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == folder.device() && st.st_ino == folder.inode();
}

int move_entry(int from_dir, const std::string& name, int to_dir) {
  return trash_parts::rename_no_replace(from_dir, name, to_dir, name);
}

}  // namespace

Result<FolderHandOff, TrashError> send_open_folder_to_trash(const RootFolder& folder, Under storage) {
  const fs::path& shown = folder.path();
  const std::string name = shown.filename();
  // A path with a trailing slash has an empty filename ("/a/b/" gives ""), and a bare "b" has no
  // parent path; both are refused with EINVAL.
  if (name.empty() || name == "." || name == ".." || !shown.has_parent_path())
    return err(failed(EINVAL, "the folder has no name in a parent folder"));
  const fs::path parent_path = shown.parent_path();
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return err(failed(errno, "cannot open the folder's parent"));
  if (!is_entry(parent.get(), name, folder)) return FolderHandOff::NotThere;

  std::string holder_name;
  UniqueFd holder;
  // A name already in use draws a new random one: tries 0 to 7 loop again, so the ninth collision
  // is returned as the error.
  for (int tries = 0; !holder; ++tries) {
    char buf[40];
    std::snprintf(buf, sizeof buf, ".vellox-trash-%016" PRIx64, random_u64());
    holder_name = buf;
    if (::mkdirat(parent.get(), holder_name.c_str(), 0700) != 0) {
      if (errno == EEXIST && tries < 8) continue;
      return err(failed(errno, "cannot make a folder beside the folder"));
    }
    holder.reset(::openat(parent.get(), holder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!holder) {
      // Saved first, as the cleanup call may overwrite errno.
      const int e = errno;
      ::unlinkat(parent.get(), holder_name.c_str(), AT_REMOVEDIR);
      return err(failed(e, "cannot open the folder made beside the folder"));
    }
  }
  // AT_REMOVEDIR removes only an empty directory, so an item still in the holder is never deleted
  // by this.
  const auto drop_holder = [&] {
    ::unlinkat(parent.get(), holder_name.c_str(), AT_REMOVEDIR);
    ::fsync(parent.get());
  };
  // Whatever was moved in goes back under its name: 0, or the errno of a
  // move back that failed (the name was taken meanwhile), and then it stays
  // in the holder, which the error names.
  const auto put_back = [&]() -> int {
    const int e = move_entry(holder.get(), name, parent.get());
    if (e == 0) drop_holder();
    return e;
  };
  const auto left_in_holder = [&](TrashError why, int e) {
    why.message += "; the item could not go back (" + std::string(std::strerror(e)) + ") and lies in " +
                   (parent_path / holder_name / name).native();
    return why;
  };

  if (const int e = move_entry(parent.get(), name, holder.get()); e != 0) {
    drop_holder();
    // The name went away meanwhile (another program took the folder
    // elsewhere): there is nothing here to hand over.
    if (e == ENOENT) return FolderHandOff::NotThere;
    return err(failed(e, "cannot move the folder aside"));
  }
  if (!is_entry(holder.get(), name, folder)) {
    // Another entry came to the name between the look and the move.
    if (const int e = put_back(); e != 0) return err(left_in_holder(failed(ESTALE, "the path led to another item"), e));
    return FolderHandOff::NotThere;
  }
  // The entry is taken from the holder, but the original path is passed as the place to restore
  // to.
  if (auto sent = send_to_trash_at(storage, holder.get(), name, shown); !sent) {
    if (const int e = put_back(); e != 0) return err(left_in_holder(std::move(sent).error(), e));
    return err(std::move(sent).error());
  }
  drop_holder();
  return FolderHandOff::HandedOver;
}

}  // namespace vellox::platform
