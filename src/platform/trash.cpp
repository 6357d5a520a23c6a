#include "platform/trash.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <optional>

#include "platform/changes.h"
#include "platform/fs.h"
#include "platform/root_folder.h"

namespace vellox::platform {

namespace {

std::optional<dev_t> device_of(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return st.st_dev;
}

// The device of the folder, or of its nearest ancestor that exists.
std::optional<dev_t> device_where(std::filesystem::path folder) {
  for (;;) {
    if (auto dev = device_of(folder, true)) return dev;
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

// GIO puts an item that lies on the home folder's file system into the home
// trash, anything else into its own volume's trash folder. The home trash
// may still lie on another file system (a data folder mounted elsewhere):
// such an item is refused here instead of being handed over at all.
bool home_trash_on_other_device(const std::filesystem::path& path) {
  auto item = device_of(path, false);
  auto home = device_of(g_get_home_dir(), true);
  if (!item || !home || *item != *home) return false;
  auto trash = device_where(std::filesystem::path(g_get_user_data_dir()) / "Trash");
  return trash && *trash != *item;
}

}  // namespace

Result<void, TrashError> send_to_trash(Under under, const std::filesystem::path& path) {
  if (int e = count_mutating_call("send_to_trash")) return err(TrashError{TrashError::Kind::Failed, e, std::strerror(e)});
  // GIO takes the path as text. Below the anchored storage root the path
  // must first resolve there: an item reached through a link that leads
  // out of the storage is not the storage's to hand over.
  if (auto at = beneath::locate(under, path); !at)
    return err(TrashError{TrashError::Kind::Failed, 0, at.error().display()});
  if (home_trash_on_other_device(path))
    return err(TrashError{TrashError::Kind::NoTrash, G_IO_ERROR_NOT_SUPPORTED, "the home trash is on another file system"});

  report_change(path);
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), &g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return {};

  TrashError failure;
  if (error) {
    failure.code = error->code;
    failure.message = error->message ? error->message : "";
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_SUPPORTED)
      failure.kind = TrashError::Kind::NoTrash;
    else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
      failure.kind = TrashError::Kind::Cancelled;
    g_error_free(error);
  }
  return err(std::move(failure));
}

}  // namespace vellox::platform
