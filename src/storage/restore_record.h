#pragma once
// The phase file of a restore (storage/restore_recovery.h): the record, in
// the old folder, of which folder holds the old content and of every entry
// about to come from the archive, so that a roll-back after a crash takes
// out of the storage only the archive's entries, and of those only the
// files still as they came. Written by this program, read back by it after
// a crash, and open here for the tests and the fuzz target: the file lies
// in the storage, where another program may have written anything.
//
//   vellox-restore-phase2 3
//   folder <inode>
//   dir <inode> <path in hex>
//   file <inode> <size> <last-write ns> <change ns or -> <CRC-32, 8 hex digits, or -> <path in hex>
//   end
//
// A folder comes before what it holds; paths are storage-relative with "/"
// between names, written in hexadecimal so that any bytes of a name read
// back as they were. A file's size and times are its state (the parts of
// platform::FileIdentity beside the device) as it lay in the staging folder
// right before the second phase; its CRC-32 is the one the archive gives
// its bytes. "-" stands for what is not known. The roll-back judges a file
// by its inode (where the file system keeps it), its size and its bytes
// against the CRC-32 alone: the times are kept in the record as they were
// written, and judge nothing (a program can set the last-write time, and
// FAT and exFAT report it as the change time too).
//
// Version 2, the record of the version before, has no change time and no
// CRC-32 ("file <inode> <size> <last-write ns> <path in hex>"); it reads
// as a record of version 3 with both unknown, and a file whose bytes cannot
// be judged is kept (restore_recovery.cpp). Version 1 was an empty file.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellox::storage {

// One entry the archive brought: a folder, or a file with its state as it
// came.
struct BroughtEntry {
  std::string path;
  bool folder = false;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::optional<std::int64_t> changed_ns;  // none in a record of version 2
  std::optional<std::uint32_t> crc32;      // the archive's; none when not known
  bool operator==(const BroughtEntry&) const = default;
};

struct PhaseRecord {
  ino_t old_folder = 0;
  std::vector<BroughtEntry> brought;
  bool operator==(const PhaseRecord&) const = default;
};

enum class RecordState {
  Whole,   // written in full by this app (version 3) or the version before (2)
  CutOff,  // the head of one, cut off: its write never finished, so no entry moved after it
  Other,   // empty (version 1) or anything else
};

// The most bytes a record may have: the recovery reads no further, and an
// exchange whose record would be longer stops before its second phase. A
// line takes about a hundred bytes beside twice its path's: this holds the
// record of an archive of some three hundred thousand entries (of a memo
// storage far larger than any seen) and is read and judged in well under
// a second, where the whole file of another program's could take minutes
// and all the memory there is.
inline constexpr std::size_t kMostPhaseRecordBytes = std::size_t{64} << 20;

// The text of a record, always of version 3.
std::string phase_record_text(const PhaseRecord& record);

// Any bytes: a whole record (of version 3 or 2), the head of one cut off,
// or anything else. A record read is a record written: written again, it
// reads back the same.
std::pair<RecordState, PhaseRecord> parse_phase_record(std::string_view text);

}  // namespace vellox::storage
