#pragma once
// The other mounted volumes: where a storage that was on a removable drive is
// looked for when its folder is gone (the drive came back under another
// name, or another drive holds the same folder).
//
// A volume is a folder directly inside one of the volume bases:
// /media/$USER, /run/media/$USER and /mnt, in that order. The environment
// variable VELLOX_VOLUME_BASES (absolute folders separated by ':') replaces
// the bases, so that tests and scripted runs can stand in their own drives.
#include <filesystem>
#include <optional>
#include <vector>

namespace vellox::platform {

// The bases in search order; read afresh on every call.
std::vector<std::filesystem::path> volume_bases();

// Folders on the other mounted volumes, as far as the bases could be
// listed.
struct OtherVolumes {
  std::vector<std::filesystem::path> folders;
  // Whether every base was heard. A base may itself be a mount that does not
  // answer (a network share mounted straight at /mnt whose server is gone):
  // what lies in it then cannot be told.
  bool every_base_heard = true;
};

// Every folder directly inside a base (links and files left out), base by
// base, each base's folders in name order. Each base is listed as a look at
// another volume (platform/bounded_look.h), all at once; one that is not
// heard in time adds nothing, and says so. One that cannot be listed (none
// there) adds nothing.
OtherVolumes mounted_volumes();

// The volume folder that a path lies on, judged from the text alone (the
// volume may be unplugged): the base followed by the path's next component.
// None for a path outside every base, or a base itself.
std::optional<std::filesystem::path> volume_of(const std::filesystem::path& path);

// The same place as path on each of the other mounted volumes, in the order
// of mounted_volumes(): where a folder that lay at path may lie now that its
// drive is mounted under another name. None for a path on no volume.
OtherVolumes same_place_on_other_volumes(const std::filesystem::path& path);

}  // namespace vellox::platform
