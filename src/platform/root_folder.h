#pragma once
// The open root folder of a storage (or of a storage move's target), and
// paths resolved below it.
//
// A path string checked by a guard and opened again afterwards leaves a gap:
// another program that can rename entries inside the storage may swap a
// folder on the way for a link to a folder outside in between, and the open
// follows it. Below such a root every file call therefore resolves its
// path from the root's descriptor at the moment of use, name by name, with
// the kernel refusing any step that leads out of the root (openat2 with
// RESOLVE_BENEATH): a link that stays inside the storage still works, one
// that leads out fails with IoKind::OutsideRoot, whenever it appeared.
//
// The functions of fs.h and file_io.h take the root they work beneath as
// their first parameter (Under): the root is a value handed down from the
// command that opened it, never looked up from a path's text, so work that
// outlives its command keeps the folder it was given.
#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/unique_fd.h"

namespace vellox::platform {

class Under;
class RootFolder;

// What makes a folder the one it is, as far as the file system can tell.
// Each part is trusted only for what the file system keeps:
// - which file system: its own id (from its UUID), the same at every mount
//   of it; where it has none, the device number, which the system hands out
//   anew at each mount (a drive plugged in again may come back as another
//   device, and another drive may get the number the storage's had);
// - which folder on it: the kernel's persistent handle of it (inode and
//   generation on ext4 and xfs; with the subvolume on btrfs; the layers'
//   handles on an overlay); where it gives none that lasts, the inode
//   number, with the birth time or generation that tells a folder made anew
//   from a deleted one that had the same number.
// FAT, exFAT and FUSE file systems make inode numbers up whenever the
// kernel loads a folder (after a cache drop, at every mount) and keep
// nothing else: there the identity is weak, and only the folder's place and
// what it holds can tell it (RootPlace).
struct FolderIdentity {
  // As the system shows them now.
  dev_t device = 0;
  ino_t inode = 0;
  // seconds, nanoseconds; none where the file system keeps none, or shows
  // exactly 0 (the top folder of every vfat volume)
  std::optional<std::pair<std::int64_t, std::uint32_t>> birth;
  std::optional<std::uint32_t> generation;
  // The file system's own id (file_system_id); empty where it has none.
  std::string file_system;
  // The kernel's handle of the folder (its type, then its bytes), where it
  // lasts as long as the folder does; empty otherwise.
  std::string handle;
  // Whether the file system keeps a folder's inode number while the folder
  // lies there (false on FAT, exFAT, FUSE, an overlay and SMB shares).
  bool numbers_kept = true;

  // Whether nothing the file system keeps tells the folder from another:
  // no lasting handle, and no inode number kept with a birth time or
  // generation beside it.
  bool weak() const { return handle.empty() && (!numbers_kept || (!birth && !generation)); }
  // Everything read alike (not "the same folder": RootPlace::judge says
  // that): whether what is remembered of a folder needs writing again.
  bool operator==(const FolderIdentity&) const = default;
};

// Whether what the file systems keep of two folders, read at any two times,
// agrees: the same file system (by its own id where both have one, else by
// the device) and the same handle (else inode number), with the same birth
// time and generation wherever both sides know them. Never enough alone: a
// byte copy of a drive agrees with the drive, and two weak identities agree
// whenever their made-up numbers do. RootPlace::judge decides.
bool kept_signs_agree(const FolderIdentity& a, const FolderIdentity& b);

// Whether two folders both held open now are one folder (a link, a bind
// mount): while a folder is held open even a made-up inode number stays,
// and two file systems mounted at once never share a device number, so the
// device and inode they show tell exactly.
bool same_folder_now(const RootFolder& a, const RootFolder& b);

// What the folder must hold besides its identity where the identity is weak
// (a storage's marker naming the storage): the caller who knows what the
// folder is for says what tells it.
using Confirm = std::function<bool(const RootFolder&)>;

// The file system a folder lies on, as the mount table shows it: what tells
// later whether it is still mounted anywhere (platform/mounts.h).
struct FileSystemOf {
  bool known = false;  // false: the mount table did not name it
  dev_t device = 0;
  std::string type;
  std::string source;
  // The file system's own id (file_system_id); empty where it has none.
  std::string id;
  // Where it has none: the folder its mount showed at its place (which
  // folder of the file system, "/" for its top, and that folder's
  // identity), which the kernel holds while the file system is mounted,
  // made-up numbers and all. Another file system given its device number
  // later shows another handle or birth time there. None where that folder
  // is weak (FUSE, FAT, exFAT): it tells nothing of the kind.
  std::string top_path;
  std::optional<FolderIdentity> top;
};

// What can be told of whether a folder open now is one remembered from
// before (RootPlace::judge).
struct Sameness {
  enum Answer {
    Same,
    Another,
    // Nothing that can be known tells: two mounted file systems show the
    // folder's file-system id (a drive and its byte copy), or a volume that
    // would tell was not heard in time. Nothing lasting is decided on it.
    CannotTell,
  };
  Answer answer = Another;
  // For CannotTell: why, for the user.
  std::string why;
  // For CannotTell: because another mounted file system shows the folder's
  // file-system id (a drive and its byte copy), which holds until one of
  // them is taken away; not a volume that was not heard.
  bool two_drives = false;
};

// Whether what a folder shows tells which file system it lies on, where no
// place remembers it yet (the first look at a storage in a run): its
// file-system id speaks only while no other mounted file system shows it
// (id_shown_by_another_file_system, within the command's wait). Same where
// none does, or where the file system has no id of its own; CannotTell
// where one does (a byte copy of its drive plugged in beside it), or a
// mount that would tell was not heard. RootPlace::judge asks the same of a
// folder under another device than the one it remembers.
Sameness judge_unremembered(const RootFolder& folder);

// A root folder as work that lasts remembers it between its uses, holding
// no descriptor, so that nothing pins the folder's drive while the work
// waits: the path it was opened by and the folder it was.
struct RootPlace {
  std::filesystem::path path;
  FolderIdentity identity;
  Confirm confirm;  // none: the identity alone decides
  // Where the identity is weak: the file system it was read on, which a
  // drive plugged in again under other numbers has left.
  FileSystemOf file_system;
  // Its file system was seen unmounted since the identity was read: the
  // device number may have been handed out again since, so even the same
  // numbers are asked about.
  bool seen_gone = false;

  // The one rule for "the same folder": whether folder (open now) is this
  // place's folder.
  // - Where the identity is weak, nothing the file system keeps tells one
  //   folder from another: it is the folder opened at this place's path, on
  //   a file system that keeps no more either, that confirm accepts, on the
  //   same file system or, once that is mounted nowhere, on the one the
  //   drive came back as (without confirm: the signs agree).
  // - Else the signs the file systems keep must agree (kept_signs_agree).
  //   At the device it was read on, not seen gone since, that is all: the
  //   folder of a command that finds its storage where it was costs nothing
  //   more. Elsewhere the file-system id is trusted only while no other
  //   mounted file system shows it, and confirm must accept the folder too:
  //   a drive plugged in again as another device is the folder; beside a
  //   byte copy of its drive, nothing tells, unless this place's own path
  //   still leads to the folder remembered, at its own device (then the
  //   other is the copy).
  Sameness judge(const RootFolder& folder) const;
  // Whether judge answers Same.
  bool holds(const RootFolder& folder) const;
  // The folder again, for one piece of work: the path opened as the root
  // was, and taken only when it holds it; NotFound otherwise ("다른 폴더로
  // 바뀌었습니다", or why it cannot be told). The folder opened keeps confirm
  // for the places it gives.
  IoResult<std::shared_ptr<const RootFolder>> open() const;
};

class RootFolder {
 public:
  // Opens the folder (links on the way followed, as the configuration names
  // it) once; from then on it is the folder, wherever its names lead.
  // confirm: what its places must also find where its identity is weak
  // (RootPlace::confirm).
  static IoResult<std::shared_ptr<const RootFolder>> open(const std::filesystem::path& path, Confirm confirm = {});
  // The folder at path below under's root, resolved beneath it as every
  // call below a root is (outside: as open above), opened once as a root of
  // its own; its path is path as given.
  static IoResult<std::shared_ptr<const RootFolder>> open(Under under, const std::filesystem::path& path);
  // The same, except that a link in its last name is never followed (it
  // fails): for a folder the app made there itself.
  static IoResult<std::shared_ptr<const RootFolder>> open_beneath(Under under,
                                                                  const std::filesystem::path& path);

  // A folder of the app's own below `base`, a folder of the user's found as
  // its path says (links and all), given by the names of the folders on
  // the way down. None of these is ever reached through a link: each is
  // opened without following one and must be a folder of this process's
  // user (another's fails with PermissionDenied).
  enum class Own {
    Existing,  // made nowhere: a missing folder fails (NotFound), a link too
    // Missing folders are made (0700), and a link in place of the last one
    // is taken away, whatever it leads to left as it is, and a folder made
    // there instead; a link at any other name fails.
    Made,
  };
  // The first name may instead be a link the user made (the app's folder
  // moved to a larger disk, a link left in its place): it is followed when
  // it leads to a folder of this process's user, and never taken away; one
  // that leads to anything else fails. The names below it are still never
  // reached through a link.
  enum class First { Own, UsersLinkFollowed };
  static IoResult<std::shared_ptr<const RootFolder>> open_own(const std::filesystem::path& base,
                                                              const std::vector<std::string>& names, Own how,
                                                              First first = First::Own);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }  // as opened
  // Where the folder lies now, links resolved, read from its descriptor: a
  // folder moved since it was opened, its path still leading to it through
  // a link left behind, is the same folder at another place, and the paths
  // the guard resolves through that link name the new place. Where it lay
  // when opened when the system cannot tell.
  std::filesystem::path real_path() const;
  // Where it lay when opened (no system call): where the paths of a folder
  // that stayed put are found first.
  const std::filesystem::path& opened_real_path() const { return real_path_; }
  dev_t device() const { return identity_.device; }
  ino_t inode() const { return identity_.inode; }
  const FolderIdentity& identity() const { return identity_; }
  // What to keep of it between uses (RootPlace); where the identity is
  // weak, the file system it lies on is read for it from the mount table.
  RootPlace place() const;
  // The same folder opened anew, its identity read again: as the writes
  // made meanwhile leave it (an overlay copies a folder of its lower layer
  // up at the first write into it, which gives it another birth time).
  IoResult<std::shared_ptr<const RootFolder>> reopened_as_it_is_now() const;
  // The bytes of a plain file directly below the root, read through the
  // descriptor (links not followed), never waiting on a FIFO; a file larger
  // than most fails (EFBIG).
  IoResult<std::string> read_entry(std::string_view name, std::size_t most = 64 * 1024) const;

 private:
  RootFolder() = default;
  static IoResult<std::shared_ptr<const RootFolder>> held(UniqueFd fd, const std::filesystem::path& path,
                                                          Confirm confirm = {});
  UniqueFd fd_;
  std::filesystem::path path_;
  std::filesystem::path real_path_;
  FolderIdentity identity_;
  Confirm confirm_;
};

// The identity of the open folder, as the system shows it now.
IoResult<FolderIdentity> folder_identity(int folder_fd);

// Whether a write into the folder may make it another folder by its
// identity: a folder of an overlay, which the first write copies up from
// its lower layer.
bool copies_up_on_write(const RootFolder& folder);

// An advisory lock (flock) on a folder, taken through a descriptor of the
// folder's own: it excludes every other holder, another process or another
// lock of this one alike, for as long as this value lives, and the system
// lets it go when the process ends, however it ends. Nothing is made for
// it and nothing is left behind; only the holder's descriptor keeps the
// folder open, while it is held.
class FolderLock {
 public:
  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;

 private:
  friend IoResult<std::optional<FolderLock>> lock_folder_until(const RootFolder& folder,
                                                               std::chrono::steady_clock::time_point until);
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Takes the lock on the folder, trying again while another holder keeps
// it until `until` has come (never longer): none when it still does then.
// A file system that keeps no such locks gives it at once (no other
// process holds one there either). Fails only when the folder cannot be
// opened once more.
IoResult<std::optional<FolderLock>> lock_folder_until(const RootFolder& folder,
                                                      std::chrono::steady_clock::time_point until);

// Whether the file system of the folder (under's root, or the path outside)
// keeps a change time of its own that the kernel sets at every change, to
// well under a second: ext2/3/4, xfs, btrfs, f2fs and tmpfs. FAT and exFAT
// keep none (they report the last-write time, which any program sets, and
// FAT's to two seconds), FUSE and network shares tell what their server
// says, an overlay what its layers do. No when it cannot be told.
bool keeps_own_change_times(Under under, const std::filesystem::path& folder);

// Whether the folder the path names now is the root folder itself, by the
// rule of its place (RootPlace::judge: only when it answers Same).
bool names_root_folder(const std::filesystem::path& path, const RootFolder& root);

// Whether the folder is `other` itself or lies anywhere inside it, judged
// by the folders themselves: from the folder up through its parent folders
// as the file system holds them now, never by a path's text, each held
// while it is compared (same_folder_now's rule).
IoResult<bool> lies_within(const RootFolder& folder, const RootFolder& other);
// The same for a folder held by its descriptor.
IoResult<bool> lies_within(int folder_fd, const RootFolder& other);

// Whether the folder is the root of a mount: a drive's top, or the place
// of a bind mount, which shows a folder of a file system somewhere else
// than where it lies on it (the kernel's mount-root attribute of it; where
// the kernel does not give that, whether its parent shows another mount).
IoResult<bool> is_mount_root(const RootFolder& folder);

// The one rule of whether two folders held open now are apart, each
// outside the other: neither is the other nor lies within it (lies_within,
// both ways), and, where both lie on one file system, neither is reached
// as the root of a mount of its own. Through a bind mount a folder shows at
// another place, and ".." leads from it to the folders around that place,
// not to those around it on its file system: whether it holds the other, or
// lies in it, nothing then tells, and the answer is no.
IoResult<bool> folders_apart(const RootFolder& a, const RootFolder& b);

// What a call that takes a path below nothing says: the app's own folders,
// a file the user picked, the parent of a storage. Written at the call
// site, so that a path below a storage never goes unanchored by mistake.
struct Outside {};
inline constexpr Outside outside{};

// Where a file call finds its path. Below a root (an open storage, a move's
// target) the path is spelled through the root's path as opened or its real
// path, or is relative to the root; it is resolved from the root's
// descriptor at the moment of use, and a path that does not lie below the
// root by its text fails with IoKind::OutsideRoot, never reaching the disk
// by its text. Outside, the path is handed to the kernel as it is.
//
// Holds the root by reference: the caller keeps it open for the call.
class Under {
 public:
  Under(Outside) {}  // NOLINT(google-explicit-constructor): outside is said at the call site
  Under(const RootFolder& root) : root_(&root) {}  // NOLINT(google-explicit-constructor)
  // A storage value whose root was never opened reaches nothing below it.
  Under(const std::shared_ptr<const RootFolder>& root)  // NOLINT(google-explicit-constructor)
      : root_(root.get()), missing_(!root) {}

  bool is_outside() const { return root_ == nullptr && !missing_; }
  const RootFolder* root() const { return root_; }
  bool missing() const { return missing_; }

 private:
  const RootFolder* root_ = nullptr;
  bool missing_ = false;
};

// --- for the platform layer's own calls ---
namespace beneath {

// Where a call finds its entry: the folder to resolve the name from and the
// name. Below a root the folder is the entry's parent, resolved below the
// root (the root's own descriptor for an entry directly in it), and the
// name its last component; outside, the folder is the current one and the
// name the whole path.
struct Located {
  UniqueFd parent;  // the parent when it is not the root
  int dir = AT_FDCWD;
  std::string name;
  bool below_root = false;
  const char* c_name() const { return name.c_str(); }
};

IoResult<Located> locate(Under under, const std::filesystem::path& path);
// Two entries at once, for a call that renames or links one to the other:
// when both paths name the same folder, it is resolved once and the second
// finds its entry from the first's descriptor (so the first must outlive it).
IoResult<std::pair<Located, Located>> locate_both(Under under, const std::filesystem::path& a,
                                                  const std::filesystem::path& b);
// open(2) of the path; below a root the whole path is resolved below it,
// the last name followed unless flags hold O_NOFOLLOW (the root itself for
// its own path).
IoResult<UniqueFd> open(Under under, const std::filesystem::path& path, int flags, mode_t mode = 0);
// The path as the change reports name it: absolute below a root, as given
// outside.
std::filesystem::path shown(Under under, const std::filesystem::path& path);
// The error of a step that would lead out of the root.
IoError outside_root_error();

}  // namespace beneath

}  // namespace vellox::platform
