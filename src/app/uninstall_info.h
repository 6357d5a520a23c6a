#pragma once
// The uninstall-information mode: the uninstaller asks where the user's
// memos and backups are before it removes the program, so it can name them
// and leave them alone.
#include <filesystem>
#include <string>

#include "error.h"
#include "storage/config.h"

namespace vellox {

// Writes the storage folder and the backup
// folder into target, which must be named "vellox-uninstall-info..." and lie
// directly in the temporary folder ($TMPDIR, else /tmp). Refused with
// PermissionDenied otherwise; the configuration is read, never written.
IoResult<void> write_uninstall_info(const std::filesystem::path& target);

// The configuration as the uninstall information reads it: the file when it
// is a valid configuration, else the defaults; never written, never repaired.
storage::AppConfig read_config_without_writing();

// The file's bytes: the current storage and the backup folder (configured,
// else the default one), those present joined by " / ", as UTF-16LE without
// a byte-order mark; empty when neither is present.
std::string uninstall_info_bytes(const storage::AppConfig& config);

}  // namespace vellox
