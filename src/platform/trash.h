#pragma once
// The desktop trash (the freedesktop.org Trash layout) through GIO.
#include <filesystem>
#include <string>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::platform {

struct TrashError {
  enum class Kind {
    NoTrash,    // this file system has no trash we may use (or only across devices)
    Cancelled,  // the operation was cancelled before it finished
    Failed,     // any other refusal
  };
  Kind kind = Kind::Failed;
  int code = 0;         // the GIO error code (GIOErrorEnum)
  std::string message;  // GIO's own text, for diagnostics
};

// Moves a file or folder (with its content, as one item) into the trash of
// its file system. GIO only ever renames into the trash: nothing is copied
// across file systems and nothing is deleted outright.
Result<void, TrashError> send_to_trash(Under under, const std::filesystem::path& path);

}  // namespace vellox::platform
