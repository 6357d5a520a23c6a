#pragma once
// The desktop trash: the freedesktop.org Trash layout (version 1.0), written
// here rather than through GIO.
//
// GIO takes an item by its path text and resolves it again when it moves
// it; another program that can rename entries on that path could swap a
// folder on the way for a link in between, and an outside item would reach
// the trash instead. Here the item is an entry of a folder the caller holds
// open, and only that entry is renamed into the trash: whatever happens to
// the names above it, the item that was checked is the one that goes.
//
// The item's record (info/<name>.trashinfo) is written whole into a file of
// the app's own beside the records (".vellox-trashinfo-<random>", a name no
// trash program reads), synced, and then renamed to the record's name
// without replacing anything: the name is claimed exclusively before the
// item moves, as the trash's rule asks, and a record the app made is never
// empty or cut short, however the program ends. Such a file that a program
// killed half-way left is removed by the first hand-off of a later process
// into that trash.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/mounts.h"
#include "platform/root_folder.h"
#include "platform/time.h"
#include "platform/unique_fd.h"

namespace vellox::platform {

struct TrashError {
  enum class Kind {
    NoTrash,    // this file system has no trash we may use (or only across devices)
    Cancelled,  // the operation was cancelled before it finished
    Failed,     // any other refusal
  };
  Kind kind = Kind::Failed;
  int code = 0;         // a GIO error code (GIOErrorEnum), as a desktop would report it
  std::string message;  // the cause in English, for diagnostics
};

// Moves the entry `name` of the open folder `dir_fd` (a file, a folder with
// its content as one item, or a link itself, never what it points to) into
// the trash of its file system: the home trash when that lies on the same
// file system, else the trash folder at the top of the item's mount. The
// item is renamed, never copied across file systems and never deleted;
// when it cannot be renamed there, nothing is left behind in the trash.
// `shown_path` is the item's absolute path as the user knows it: it is what
// the trash records as the place to restore to.
//
// `storage` is the storage the item is handed over from (outside for an
// item of none). A home trash that lies within it (its folder, or a link
// to it or into it) is no trash: the item would only move inside the
// storage, where it shows again among the memos. Judged by the folders
// themselves, wherever the names lead.
Result<void, TrashError> send_to_trash_at(Under storage, int dir_fd, const std::string& name,
                                          const std::filesystem::path& shown_path);

// An entry as it was checked: its device and inode.
struct EntryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// The same, only while the entry under `name` is `expected`: an entry that
// is another one by the time it moves (another program exchanged it in) is
// put back under its name, and the call fails. Should its name be taken
// meanwhile, it stays in the trash with its record, never lost.
Result<void, TrashError> send_to_trash_at(Under storage, int dir_fd, const std::string& name,
                                          const std::filesystem::path& shown_path, const EntryIdentity& expected);

// The same for an item named by its path: below a root its folder is found
// beneath the root, the root being the storage the home trash is judged
// against; outside it is opened by path.
Result<void, TrashError> send_to_trash(Under under, const std::filesystem::path& path);

// --- the parts of the hand-off, open for tests ---
namespace trash_parts {

// The mount an item lies on: the one with its mount id when that is known;
// otherwise among the mounts of its device the one whose mount point holds
// shown_path most closely, or the only one there is.
std::optional<Mount> mount_of(const std::vector<Mount>& table, std::optional<std::uint64_t> mount_id, dev_t device,
                              const std::filesystem::path& shown_path);

// Mounts of the system's own folders and of kernel file systems, where no
// trash is kept (a file manager shows none there, and /tmp is emptied).
bool is_system_mount(const Mount& mount);

// A path as the trash info's Path= holds it: bytes outside the unreserved
// characters of URIs percent-encoded, "/" kept.
std::string escape_trash_path(std::string_view path);

// The name of the n-th try (1, 2, ...) for an item called `name` in the
// trash: the name itself, then name.2, name.3 ...; cut (at a character's
// start) so that the name with ".trashinfo" stays within 255 bytes.
std::string trash_entry_name(std::string_view name, unsigned n);

// The longest item name (in bytes) that the trash keeps whole, whatever
// number it adds to it: a caller that names its items itself keeps within
// it, so that the end of the name is never cut away.
inline constexpr std::size_t kNamesKeptWhole = 239;

// The whole text of a trash info file.
std::string trash_info_text(std::string_view escaped_path, const LocalTimeParts& deleted);

// The files/ and info/ folders of one trash, held open.
struct TrashFolders {
  UniqueFd files;
  UniqueFd info;
  // The folder Path= is relative to (the top of the mount); empty for the
  // home trash, whose Path= is absolute.
  std::filesystem::path top;
  // Where the trash is, relative to top (".Trash/1000", ".Trash-1000"), or
  // its own path for the home trash.
  std::string where;
};

// The trash folder inside the top folder of a mount for user uid, created
// where missing: top/.Trash/uid when top/.Trash is a real folder with the
// sticky bit, else top/.Trash-uid. Every folder must be a real folder on
// `device` (links are never followed), the user's own folder owned by uid.
Result<TrashFolders, TrashError> open_volume_trash(int top_fd, uid_t uid, dev_t device);

// What the hand-off looks at besides the item: the folder holding the home
// trash (no home trash when empty), the mount table, the user.
struct Surroundings {
  std::filesystem::path data_home;
  std::function<std::string()> mount_table;
  uid_t uid = 0;
};
// The surroundings of this process: g_get_user_data_dir(),
// /proc/self/mountinfo, the effective user.
Surroundings this_process();

// renameat2 without replacing; 0 or the errno. On a file system without
// RENAME_NOREPLACE, a look at the target before a plain rename.
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// send_to_trash_at in the given surroundings, without the fault plan's
// count of the hand-off as a whole (its own steps are counted: the info
// file's making, writing and claim, and the item's move).
Result<void, TrashError> hand_over(Under storage, int dir_fd, const std::string& name,
                                   const std::filesystem::path& shown_path, const Surroundings& around,
                                   const std::optional<EntryIdentity>& expected = {});

}  // namespace trash_parts

}  // namespace vellox::platform
