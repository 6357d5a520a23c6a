#pragma once
// The file-system stand-ins. Everything above src/platform reaches the disk
// through these functions, so that tests can make any mutating call fail
// (disk full, I/O error) or stop the process between two steps.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::platform {

namespace fs = std::filesystem;

// Milliseconds since the Unix epoch.
using FileTimeMs = std::int64_t;

struct FileTimes {
  std::optional<FileTimeMs> created;  // birth time where the file system reports it
  FileTimeMs modified = 0;
  FileTimeMs changed = 0;             // status change: never before the birth
  // Bytes, read with the times: the time alone cannot tell apart two
  // writes within one millisecond, or a write whose time was put back.
  std::optional<std::uint64_t> size;
  // The modification and status change to the nanosecond: two states of a
  // file within one millisecond are told apart by these.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // Which file it is, as the system shows it now: on a file system that
  // makes its numbers up (FAT, exFAT, FUSE) the same file may show another
  // number once the kernel has forgotten it.
  dev_t device = 0;
  ino_t inode = 0;

  // How long the file has been there, as well as can be known: its birth,
  // else its last status change, which is never earlier than the birth.
  FileTimeMs arrived() const { return created.value_or(changed); }
};

enum class EntryType { File, Directory, Symlink, Other };

struct FileStat {
  EntryType type = EntryType::Other;   // of the entry itself (lstat), unless followed
  std::uint64_t size = 0;
  mode_t mode = 0;
  ino_t inode = 0;
  dev_t device = 0;
  FileTimeMs modified = 0;
  std::int64_t modified_ns = 0;  // the same, to the nanosecond the file system keeps
  // The last change of the file or its entry (its bytes, times, mode,
  // links, a rename): set by the kernel to the present at every change
  // where the file system keeps a change time of its own. FAT and exFAT
  // keep none and report the last-write time for it, which any program can
  // set: there it tells no more than that time does.
  std::int64_t changed_ns = 0;
};

struct DirEntry {
  std::string name;   // raw bytes of the name
  EntryType type = EntryType::Other;   // of the entry itself, links not followed
};

struct DirEntryWithTimes {
  std::string name;   // raw bytes of the name
  EntryType type = EntryType::Other;   // of the entry itself, links not followed
  // Read only for the entries the caller asked for; absent also when the
  // entry could not be read (it vanished meanwhile).
  std::optional<FileTimes> times;
};

// Every function refuses a path with a NUL inside (InvalidInput) rather than
// letting the system call see a shorter path. Call them qualified
// (platform::exists): unqualified, std::filesystem's functions of the same
// names are found too.

// --- reading (never counted as mutating) ---
// Only a regular file (links followed) is read; it is opened without
// waiting, so a FIFO, socket or device under the name fails at once with
// IoKind::Other "일반 파일이 아닙니다 (FIFO)" (or 소켓, 장치) instead of
// blocking. A folder fails with EISDIR.
IoResult<std::string> read_file(Under under, const fs::path& path);
// The bytes of a plain file, never through a symbolic link (the last
// component may not be one) and never of a FIFO, device or folder.
IoResult<std::string> read_regular_file_no_follow(Under under, const fs::path& path);
// What tells one state of a file from another without reading it: the same
// file (device, inode) with the same size and the same modification and
// change times, to the nanosecond the file system keeps.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// read_file, with the mode, times and identity of the file that was read,
// taken from the open file itself before its bytes are read.
struct FileContent {
  std::string bytes;
  mode_t mode = 0;
  FileTimes times;
  FileIdentity identity;
};
IoResult<FileContent> read_file_content(Under under, const fs::path& path);
IoResult<FileStat> stat_path(Under under, const fs::path& path, bool follow_links = true);
// An entry held from the moment it is looked at (the entry itself, a link
// not followed), with what it showed then. While it is held its inode
// number stays, even on a file system that makes its numbers up whenever
// the kernel loads an entry (FAT, exFAT, FUSE): a later check by that
// number of what lies under its name (the system trash's hand-off) tells
// it from an entry put there meanwhile, whatever the kernel dropped from
// its cache in between.
struct HeldEntry {
  UniqueFd fd;
  FileStat stat;
};
IoResult<HeldEntry> hold_entry(Under under, const fs::path& path);
bool exists(Under under, const fs::path& path);            // lstat succeeds
bool is_directory(Under under, const fs::path& path);      // follows links
// Entries sorted by name bytes, without "." and "..".
IoResult<std::vector<DirEntry>> list_dir(Under under, const fs::path& path);
// Follows links.
IoResult<FileTimes> file_times(Under under, const fs::path& path);
// Follows links.
IoResult<FileIdentity> file_identity(Under under, const fs::path& path);
// list_dir, with the times of the entries that wants_times picks (by name
// and type, called once per entry in the folder's own order) read relative
// to the open folder, of the entry itself (links not followed): one statx
// each, no path walk from the root. An entry without a type from the
// listing gets it from the same call.
IoResult<std::vector<DirEntryWithTimes>> list_dir_with_times(
    Under under, const fs::path& path, const std::function<bool(std::string_view name, EntryType type)>& wants_times);
// The times of the named entries of one folder, read as list_dir_with_times
// reads them: out[i] for names[i], absent when that entry cannot be read.
// Fails only when the folder cannot be opened.
IoResult<std::vector<std::optional<FileTimes>>> entry_times(Under under, const fs::path& dir, std::span<const std::string> names);
// realpath: every component must exist.
IoResult<fs::path> canonical(const fs::path& path);
// The target text of a symbolic link.
IoResult<fs::path> read_link(Under under, const fs::path& path);
// Whether the path exists and no component of it, from "/" down, is a
// symbolic link: then an absolute path without "." or ".." is its own real
// path. False also when the kernel cannot tell in one look (no openat2).
bool exists_without_links(const fs::path& path);

// --- mutating (each call counts once for fault injection) ---
// Creates path exclusively (O_CREAT|O_EXCL|O_NOFOLLOW), writes all bytes,
// fsyncs and closes it. mode is applied as given (before umask).
IoResult<void> write_new_file(Under under, const fs::path& path, std::string_view bytes, mode_t mode = 0644);
// The same; with exact_mode the mode bits are set as given, umask or not
// (a replacement file keeps the mode of the file it replaces).
IoResult<void> write_new_file(Under under, const fs::path& path, std::string_view bytes, mode_t mode, bool exact_mode);
// The same for a file made part by part: next_part puts the next part into
// its (emptied) buffer and answers whether more follow; a large file never
// stands whole in memory.
IoResult<void> write_new_file_in_parts(Under under, const fs::path& path, const std::function<bool(std::string&)>& next_part,
                                       mode_t mode, bool exact_mode);
// rename(2) over an existing target, then fsync of the target's folder.
// Once the rename is done the call succeeds: a folder that cannot be synced
// does not undo it.
IoResult<void> replace_file(Under under, const fs::path& from, const fs::path& to);
// renameat2(RENAME_NOREPLACE), then fsync of both folders. Never replaces a
// file, a link or an empty folder (AlreadyExists); never copies across file
// systems (CrossesDevices). Where the file system lacks RENAME_NOREPLACE a
// file moves through link+unlink, a folder after a check for the target.
IoResult<void> move_no_replace(Under under, const fs::path& from, const fs::path& to);
// The same from beneath one open folder to beneath another (an entry of a
// folder held open moved into another held folder), on one file system,
// without the syncs: a caller that moves many entries syncs each folder
// once afterwards (fsync_dir).
IoResult<void> move_between(Under from_under, const fs::path& from, Under to_under, const fs::path& to);
// move_between with the syncs of move_no_replace, counted as one
// move_no_replace: one entry moved from a folder held open (a trash bundle)
// into the storage, or back.
IoResult<void> move_no_replace(Under from_under, const fs::path& from, Under to_under, const fs::path& to);
// A second name for a file (link(2), links not followed); never replaces
// (AlreadyExists). File systems without hard links fail with
// IoKind::Unsupported.
IoResult<void> link_file(Under under, const fs::path& from, const fs::path& to);
// renameat2(RENAME_EXCHANGE): both names must exist, and each then names
// what the other did, in one step; then fsync of both folders. A name that
// is missing at that instant fails (NotFound) and nothing changes; a file
// system that cannot exchange fails with IoKind::Unsupported.
IoResult<void> exchange_paths(Under under, const fs::path& a, const fs::path& b);
IoResult<void> remove_file(Under under, const fs::path& path);       // unlink; never a folder
IoResult<void> remove_empty_dir(Under under, const fs::path& path);  // rmdir
IoResult<void> create_dir(Under under, const fs::path& path);        // one level; EEXIST is an error
IoResult<void> create_dirs(Under under, const fs::path& path);       // all missing ancestors; existing folder is fine
IoResult<void> fsync_dir(Under under, const fs::path& path);
// Best effort: file systems without creation times ignore it.
IoResult<void> set_modified_time(Under under, const fs::path& path, FileTimeMs modified);

#ifdef VELLOX_TEST_HOOKS
// --- fault injection, in test builds only ---
// Mutating calls are numbered from 1 since the last reset. A plan makes the
// k-th call fail with an errno without touching the disk, or end the process
// (_exit) right before it. Also read from the environment variable
// VELLOX_FAULT at start ("fail:<k>:<errno>" or "crash:<k>"), which may
// also hold the first call of one operation until a file exists
// ("hold:send_to_trash:<file>", a minute at most; "<file>.held" is made
// when the call is held): a piece of work of the real program then still
// runs at the moment a test chooses, and the test knows how far it came.
struct FaultPlan {
  enum class Action { None, Fail, Crash } action = Action::None;
  std::uint64_t at_call = 0;
  int errnum = 0;
  // Called before every mutating call with its number and the name of the
  // function ("write_new_file", "exchange_paths", ...), before the action
  // above: a test can act between two steps, as another program would, or
  // answer an errno to make that call fail without touching the disk.
  std::function<int(std::uint64_t call, std::string_view operation)> before_call = nullptr;
  // Called before every listing of a folder (list_dir, list_dir_with_times),
  // which is no mutating call and is not counted: a test can change the
  // folder or what it holds between two listings of a walk, as another
  // program would, or answer an errno to make that listing fail.
  std::function<int(const fs::path& folder)> before_listing = nullptr;
};
void set_fault_plan(const FaultPlan& plan);  // also resets the counter
void clear_fault_plan();
std::uint64_t mutating_call_count();
#endif

// --- for the platform layer's own calls ---
// A path with a NUL inside, and the error that refuses it.
bool has_nul(const fs::path& path);
IoError nul_error();
// write_new_file_in_parts (counted as it is), with made called on the new
// file's descriptor and where its name lies (the open folder, the name)
// right after the file is made, before a byte is in it: an errno it
// answers ends the call there, and the file stays for the caller.
IoResult<void> write_new_file_made(Under under, const fs::path& path, const std::function<bool(std::string&)>& next_part,
                                   mode_t mode, bool exact_mode, const std::function<int(int fd, int dir, const char* name)>& made);
// The times (and size, device and inode) of the open file, as file_times
// reads them.
IoResult<FileTimes> open_file_times(int fd);
// Counts one mutating call for the tests' fault plan; the errno the call
// must fail with, or 0 to go ahead. A call of a command's work that was
// given up fails (platform/command_work.h), uncounted. listing_fault: the
// same before a folder is listed, which is not counted. The app as shipped
// has no plan.
#ifdef VELLOX_TEST_HOOKS
int count_mutating_call(std::string_view operation);
int listing_fault(const fs::path& folder);
#else
int given_up_errno();
inline int count_mutating_call(std::string_view) { return given_up_errno(); }
inline int listing_fault(const fs::path&) { return 0; }
#endif

}  // namespace vellox::platform
