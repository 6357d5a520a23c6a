#pragma once
// The user's folders on a freedesktop.org system. Each lookup reads the
// environment afresh, so a changed HOME or XDG_* counts at the next call.
// A variable that is missing, empty or not an absolute path counts as unset.
#include <filesystem>
#include <optional>

namespace vellox::platform {

// $XDG_CONFIG_HOME, else $HOME/.config; none when neither resolves.
std::optional<std::filesystem::path> config_dir();
// $XDG_CACHE_HOME, else $HOME/.cache.
std::optional<std::filesystem::path> cache_dir();
// $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR line of user-dirs.dirs in
// the config folder, else $HOME/Documents. Not checked for existence.
std::optional<std::filesystem::path> documents_dir();
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

enum class KnownFolder { Config, Cache, Documents };
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace vellox::platform
