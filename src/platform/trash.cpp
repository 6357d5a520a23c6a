#include "platform/trash.h"

#include <gio/gio.h>

#include <memory>

namespace vellox::platform {

Result<void, TrashError> send_to_trash(const std::filesystem::path& path) {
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
