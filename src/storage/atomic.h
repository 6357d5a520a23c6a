#pragma once
// The writes that never leave a file half written.
//
// The new bytes go into a temporary file beside the target (created
// exclusively, never through a link), which is fsynced and put in the
// target's place in one step, then the folder is fsynced. A replaced file
// keeps its permission bits. A failure leaves the old file whole and
// removes the temporary file; only a crash between the fsync and that step
// leaves a complete temporary file beside the old file.
//
// The app's own files (atomic_write, atomic_write_in_parts,
// replace_file_via_tmp) are written by every copy of the program on the
// same folders, so each writer's temporary file is its own,
// "<path>.<token>.tmp", held by its writer's lock until it has its name; a
// later writer of the same file sweeps the leftovers of killed writers
// that no writer holds. A memo's is "<memo>.tmp", which the recovery of
// interrupted saves looks for: the saves of one memo take turns
// process-wide, since they share it.
//
// Own files are renamed over their target. A memo that exists is replaced
// only if it is still there at that instant (see replace_existing), so a
// save never brings back a memo that another program moved or deleted.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/fs.h"

namespace vellox::storage {

// ChangedMeanwhile: only from a SaveTurn asked to check; nothing was written.
enum class SaveOutcome { Written, Unchanged, ChangedMeanwhile };

// Each writer takes the root its path lies beneath (platform::Under): a
// storage's open root folder, or platform::outside for the app's own files.
//
// Own JSON files. Creates the parent folder and its missing ancestors.
IoResult<void> atomic_write(platform::Under under, const std::filesystem::path& path, std::string_view bytes);
// The same for a large file made part by part (platform::write_new_file_in_parts).
IoResult<void> atomic_write_in_parts(platform::Under under, const std::filesystem::path& path,
                                     const std::function<bool(std::string&)>& next_part);
// Memo files. Identical bytes: Unchanged, nothing touched. The parent folder
// must exist (a memo whose folder is gone is not brought back). A new file
// never replaces one that appeared meanwhile (AlreadyExists); an old file
// moved or deleted during the save fails with NotFound and nothing is
// created.
IoResult<SaveOutcome> safe_save(platform::Under under, const std::filesystem::path& path, std::string_view bytes);
// One safe_save whose bytes are made from the file as it is read: the turn
// among writers of the path is held from the read to the save, and the file
// is read once for both.
class SaveTurn {
 public:
  SaveTurn(platform::Under under, const std::filesystem::path& path);
  ~SaveTurn();
  SaveTurn(const SaveTurn&) = delete;
  SaveTurn& operator=(const SaveTurn&) = delete;

  // The file's content (read on the first call; NotFound: no file).
  const IoResult<platform::FileContent>& current();
  // safe_save, judged against that content. With only_if_unchanged, the
  // file is looked at once more right before it is replaced: when it is no
  // longer the file that was read (another program wrote it since), nothing
  // is replaced, the temporary file goes and the answer is ChangedMeanwhile.
  IoResult<SaveOutcome> save(std::string_view bytes, bool only_if_unchanged = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Puts the complete, synced file `replacement` (in the target's folder) in
// the place of `target` in one step, only if the target is still there at
// that instant: otherwise NotFound, nothing is created and `replacement`
// stays. On success `replacement` is gone. Where the file system cannot
// exchange two names, the old file goes through "<target>.bak" instead.
IoResult<void> replace_existing(platform::Under under, const std::filesystem::path& replacement, const std::filesystem::path& target);

// The name under which replace_existing leaves the outgoing old bytes for a
// moment: ".vellox-replaced-<token>.tmp" beside the target. A file of that
// name found later is a leftover of a crash and holds nothing to keep.
inline constexpr std::string_view kReplacedPrefix = ".vellox-replaced-";
bool is_replaced_file_name(std::string_view name);
// The storage marker; the target is never missing, not even for a moment.
IoResult<void> replace_file_via_tmp(platform::Under under, const std::filesystem::path& path, std::string_view bytes);

// A path without a parent folder (empty, "/", a bare name) fails in every
// writer with InvalidInput "상위 폴더가 없는 경로".

}  // namespace vellox::storage
