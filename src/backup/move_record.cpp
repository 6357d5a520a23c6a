#include "backup/move_record.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "backup/relocate.h"
#include "platform/bounded_look.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/mounts.h"
#include "platform/root_folder.h"
#include "platform/trash.h"
#include "storage/atomic.h"
#include "storage/config.h"
#include "storage/long_work.h"
#include "storage/marker.h"
#include "storage/opening.h"
#include "storage/restore_recovery.h"
#include "text/hex.h"

namespace vellox::backup {

namespace fs = std::filesystem;

using platform::RootFolder;
using Held = std::shared_ptr<const RootFolder>;

namespace {

constexpr std::string_view kRecordPrefix = "move-in-progress";
// The record of the earlier form: one file for every move.
constexpr std::string_view kEarlierRecord = "move-in-progress.json";
// The write probes of the earlier move, at the top of its target.
constexpr std::string_view kProbePrefix = ".vellox-write-check-";
// More than any record the app writes: a larger file is no record of it.
constexpr std::size_t kMostRecordBytes = 64 * 1024;

std::string record_name(const std::string& token) { return std::string(kRecordPrefix) + "-" + token + ".json"; }
std::string check_folder_name(const std::string& token) { return ".vellox-move-check-" + token + ".tmp"; }

// Paths and the file system's own ids are bytes: written in hexadecimal,
// any of them reads back as it was.
using text::bytes_of_hex;
using text::hex_of;

Json identity_json(const platform::FolderIdentity& id) {
  Json out = Json::object();
  out["device"] = static_cast<std::uint64_t>(id.device);
  out["inode"] = static_cast<std::uint64_t>(id.inode);
  out["birth"] = id.birth ? Json::array({id.birth->first, id.birth->second}) : Json(nullptr);
  out["generation"] = id.generation ? Json(*id.generation) : Json(nullptr);
  out["fileSystem"] = hex_of(id.file_system);
  out["handle"] = hex_of(id.handle);
  out["numbersKept"] = id.numbers_kept;
  return out;
}

Json file_system_json(const platform::FileSystemOf& f) {
  Json out = Json::object();
  out["known"] = f.known;
  out["device"] = static_cast<std::uint64_t>(f.device);
  out["type"] = hex_of(f.type);
  out["source"] = hex_of(f.source);
  out["id"] = hex_of(f.id);
  out["topPath"] = hex_of(f.top_path);
  out["top"] = f.top ? identity_json(*f.top) : Json(nullptr);
  return out;
}

// The reading side: every member must be there, of its type; anything else
// makes the record one the start cannot read (it stays).
struct Reader {
  bool ok = true;

  const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) {
      ok = false;
      return nullptr;
    }
    return &*it;
  }
  std::uint64_t number(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_number_unsigned()) return ok = false, 0;
    return v->get<std::uint64_t>();
  }
  bool flag(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_boolean()) return ok = false;
    return v->get<bool>();
  }
  std::string bytes(const Json& object, const char* key) {
    const Json* v = member(object, key);
    std::optional<std::string> out;
    if (v && v->is_string()) out = bytes_of_hex(v->get<std::string>());
    if (!out) return ok = false, std::string();
    return *out;
  }
  fs::path path(const Json& object, const char* key) {
    std::string text = bytes(object, key);
    if (text.empty() || text[0] != '/') ok = false;
    return text;
  }

  platform::FolderIdentity identity(const Json& v) {
    platform::FolderIdentity id;
    if (!v.is_object()) return ok = false, id;
    id.device = static_cast<dev_t>(number(v, "device"));
    id.inode = static_cast<ino_t>(number(v, "inode"));
    if (const Json* birth = member(v, "birth"); birth && !birth->is_null()) {
      if (birth->is_array() && birth->size() == 2 && (*birth)[0].is_number_integer() &&
          (*birth)[1].is_number_unsigned())
        id.birth = std::make_pair((*birth)[0].get<std::int64_t>(), (*birth)[1].get<std::uint32_t>());
      else
        ok = false;
    }
    if (const Json* generation = member(v, "generation"); generation && !generation->is_null()) {
      if (generation->is_number_unsigned())
        id.generation = generation->get<std::uint32_t>();
      else
        ok = false;
    }
    id.file_system = bytes(v, "fileSystem");
    id.handle = bytes(v, "handle");
    id.numbers_kept = flag(v, "numbersKept");
    return id;
  }

  platform::FileSystemOf file_system(const Json& v) {
    platform::FileSystemOf f;
    if (!v.is_object()) return ok = false, f;
    f.known = flag(v, "known");
    f.device = static_cast<dev_t>(number(v, "device"));
    f.type = bytes(v, "type");
    f.source = bytes(v, "source");
    f.id = bytes(v, "id");
    f.top_path = bytes(v, "topPath");
    if (const Json* top = member(v, "top"); top && !top->is_null()) f.top = identity(*top);
    return f;
  }

  std::optional<platform::FolderIdentity> optional_identity(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || v->is_null()) return std::nullopt;
    return identity(*v);
  }
};

Json record_json(const MoveInProgress& record) {
  Json value = Json::object();
  value["token"] = record.token;
  value["storage"] = hex_of(record.storage.native());
  value["target"] = hex_of(record.target.native());
  value["madeTarget"] = record.made_target;
  value["folder"] = record.folder ? identity_json(*record.folder) : Json(nullptr);
  value["parent"] = record.parent ? identity_json(*record.parent) : Json(nullptr);
  value["fileSystem"] = file_system_json(record.file_system);
  return value;
}

std::optional<MoveInProgress> parse_record(const std::string& bytes, bool earlier_form) {
  const Json value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  Reader read;
  MoveInProgress out;
  out.storage = read.path(value, "storage");
  out.target = read.path(value, "target");
  out.made_target = read.flag(value, "madeTarget");
  if (!earlier_form) {
    const Json* token = read.member(value, "token");
    if (token && token->is_string() && !token->get<std::string>().empty()) out.token = token->get<std::string>();
    else read.ok = false;
    out.folder = read.optional_identity(value, "folder");
    out.parent = read.optional_identity(value, "parent");
    if (const Json* f = read.member(value, "fileSystem")) out.file_system = read.file_system(*f);
  }
  if (!read.ok) return std::nullopt;
  return out;
}

// Whether a file system is mounted, where that can be known: by its own id,
// or by the folder at its top (FileSystemOf). Where it has neither (FAT,
// exFAT, FUSE), another drive given its numbers would pass for it: no.
bool mounted_for_sure(const platform::FileSystemOf& f) {
  return f.known && (!f.id.empty() || f.top) && platform::file_system_mounted(f);
}

// Whether the entry `name` of `folder` (itself, a link not followed) is
// the held folder.
bool leads_to(const RootFolder& folder, const std::string& name, const RootFolder& held) {
  auto st = platform::stat_path(folder, name, /*follow_links=*/false);
  return st && st->type == platform::EntryType::Directory && st->device == held.device() &&
         st->inode == held.inode();
}

// A plain file directly in the folder, of a name the app gives its own
// files, removed when what it holds says it is the app's: judged as the
// file held, removed only while its name still leads to that file. Answers
// whether no such file of the app's is left there.
bool take_own_file(const RootFolder& folder, const std::string& name,
                   const std::function<bool(std::string_view)>& is_own) {
  auto file = platform::InputFile::open(folder, name);
  if (!file) return file.error().is_not_found() || file.error().kind() == IoKind::InvalidInput;
  auto seen = file->identity();
  if (!seen) return false;
  constexpr std::size_t kMost = 256;
  if (seen->size > kMost) return true;  // no file of the app's
  std::string bytes(kMost, '\0');
  std::size_t got = 0;
  for (;;) {
    auto n = file->read(bytes.data() + got, bytes.size() - got);
    if (!n) return false;
    if (*n == 0) break;
    got += *n;
    if (got == bytes.size()) return true;
  }
  bytes.resize(got);
  if (!is_own(bytes)) return true;
  auto now = platform::stat_path(folder, name, /*follow_links=*/false);
  if (!now) return now.error().is_not_found();
  if (now->device != seen->device || now->inode != seen->inode) return true;
  auto removed = platform::remove_file(folder, name);
  return removed || removed.error().is_not_found();
}

// Whether the folder holds the move's own file: a plain file of its name
// holding the token, or the first of it (a write the kill cut short).
bool holds_move_token(const RootFolder& folder, const std::string& token) {
  auto bytes = folder.read_entry(move_token_file_name(token), 256);
  return bytes && std::string_view(token).starts_with(*bytes);
}

// The folder made at `name` in `parent`, when it is the held one and holds
// nothing; a folder with anything in it stays.
void remove_made_folder(const RootFolder& parent, const std::string& name, const RootFolder& made) {
  if (leads_to(parent, name, made)) (void)platform::remove_empty_dir(parent, name);
}

// The clean-up of a move's folder, held and judged the move's: what a
// killed move left there (judged at a start by the storage's bytes), or
// what a failed move wrote (judged by what it kept of each file it wrote,
// `copy`, and where that cannot tell by the bytes as well).
struct Clean {
  const RootFolder& storage;  // the moved storage's folder, held
  const fs::path& target;     // the target's path: where the system trash says a file lay
  std::string token_name;     // the move's own file, at the top
  std::string check_name;     // the clean-up's own folder, made in each folder it settles files of
  const TargetCopy* copy = nullptr;  // a failed move's copy, as it wrote it
  bool whole = true;          // false: something could not be judged or taken; the record stays
  std::optional<IoError> failure{};  // the first cause of that, where there was one

  void fail(const IoError& e) {
    whole = false;
    if (!failure) failure = e;
  }
  void fail_unless_gone(const IoError& e) {
    if (!e.is_not_found()) fail(e);
  }

  enum class Verdict { Gone, Whole, Start, Other, Unreadable };
  struct Judged {
    Verdict verdict = Verdict::Other;
    platform::FileIdentity held;
  };

  // What the failed move's copy says of the file held in the clean-up's
  // folder, which lay at `rel`: the one it wrote (Whole), not that one
  // (Other), or none where the marks cannot tell.
  std::optional<Verdict> as_written(const platform::InputFile& mine, const std::string& rel) const {
    if (!copy) return std::nullopt;
    auto at = copy->files.find(rel);
    if (at == copy->files.end()) return Verdict::Other;
    auto now = mine.times();
    if (now && at->second.written.still(WrittenMark::of(*now))) return Verdict::Whole;
    if (copy->marks_tell && now) return Verdict::Other;
    return std::nullopt;
  }

  // The file `name` in the clean-up's folder, which lay at `rel`, held and
  // compared with the storage's file at that place.
  Judged judge(const RootFolder& check, const std::string& name, const std::string& rel) {
    auto mine = platform::InputFile::open(check, name);
    if (!mine) {
      if (mine.error().is_not_found()) return {Verdict::Gone, {}};
      // A link or a special file moved in meanwhile: no copy's.
      return {mine.error().kind() == IoKind::InvalidInput ? Verdict::Other : Verdict::Unreadable, {}};
    }
    auto was = mine->identity();
    if (!was) return {Verdict::Unreadable, {}};
    if (auto written = as_written(*mine, rel)) return {*written, *was};
    auto theirs = platform::InputFile::open(storage, rel);
    if (!theirs) {
      const bool none = theirs.error().is_not_found() || theirs.error().kind() == IoKind::InvalidInput;
      return {none ? Verdict::Other : Verdict::Unreadable, *was};
    }
    auto their_id = theirs->identity();
    if (!their_id) return {Verdict::Unreadable, *was};
    // The storage's own file, reached another way: never taken.
    if (their_id->device == was->device && their_id->inode == was->inode) return {Verdict::Other, *was};
    auto beside = compare_bytes(*mine, *theirs);
    if (!beside) return {Verdict::Unreadable, *was};
    // Written while it was compared: what it holds now was not judged.
    auto now = mine->identity();
    if (!now || *now != *was) return {Verdict::Other, *was};
    switch (*beside) {
      case BytesBeside::Same: return {Verdict::Whole, *was};
      case BytesBeside::Start: return {Verdict::Start, *was};
      case BytesBeside::Other: break;
    }
    return {Verdict::Other, *was};
  }

  enum class Settled { Gone, Taken, Kept };

  // The file `name`, moved from `home` (where it lay at `rel`) into the
  // clean-up's folder `check`: removed there, handed to the system trash
  // from there, or put back.
  Settled settle(const RootFolder& check, const std::string& name, const RootFolder& home, const std::string& rel) {
    const Judged judged = judge(check, name, rel);
    if (judged.verdict == Verdict::Gone) return Settled::Gone;
    if (judged.verdict == Verdict::Whole) {
      // Byte for byte the storage's file, or the very file the move wrote:
      // nothing is lost with it.
      auto now = platform::stat_path(check, name, /*follow_links=*/false);
      if (now && now->device == judged.held.device && now->inode == judged.held.inode) {
        auto removed = platform::remove_file(check, name);
        if (removed) return Settled::Taken;
        fail_unless_gone(removed.error());
      } else if (!now) {
        fail_unless_gone(now.error());
        return Settled::Gone;
      }
    } else if (judged.verdict == Verdict::Start) {
      // A copy cut short, or the user's file: it may be theirs, and goes
      // where they can take it back from.
      auto sent = platform::send_to_trash_at(storage, check.fd(), name, target / rel,
                                             {judged.held.device, judged.held.inode});
      if (sent) return Settled::Kept;
      if (sent.error().kind != platform::TrashError::Kind::NoTrash)
        fail(IoError::from_kind(IoKind::Other, "휴지통으로 보내지 못했습니다"));
    } else if (judged.verdict == Verdict::Unreadable) {
      fail(IoError::from_kind(IoKind::Other, "새 폴더의 파일을 살펴보지 못했습니다: " + sanitize_utf8(rel)));
    }
    auto back = platform::move_between(check, name, home, name);
    if (!back && back.error().kind() == IoKind::AlreadyExists)
      back = storage::move_to_free_name(check, name, /*folder=*/false, home, fs::path());
    if (!back) fail_unless_gone(back.error());
    return Settled::Kept;
  }

  // The clean-up's own folder in `here`: the one a clean-up killed there
  // left, or a new one.
  Held check_folder(const RootFolder& here) {
    auto made = platform::create_dir(here, check_name);
    if (!made && made.error().kind() != IoKind::AlreadyExists) {
      fail(made.error());
      return nullptr;
    }
    auto opened = RootFolder::open_beneath(here, check_name);
    if (!opened) {
      fail(opened.error());
      return nullptr;
    }
    return std::move(*opened);
  }

  // The clean-up's folder in `here` goes once it is empty.
  void remove_check_folder(const RootFolder& here, const RootFolder& check) {
    auto removed = leads_to(here, check_name, check) ? platform::remove_empty_dir(here, check_name) : IoResult<void>();
    if (!removed) fail(removed.error());
  }

  // The files `names` of the folder `here` (at `rel` in the target), each
  // moved into the clean-up's folder and settled there; those that stay
  // are added to kept, with their place.
  void take(const RootFolder& here, const std::string& rel, const std::vector<std::string>& names,
            std::vector<std::string>& kept) {
    Held check = check_folder(here);
    if (!check) return;
    for (const auto& name : names) {
      const std::string child = join(rel, name);
      auto moved = platform::move_between(here, name, *check, name);
      if (!moved) {
        if (!moved.error().is_not_found()) {
          fail(moved.error());
          kept.push_back(child);
        }
        continue;
      }
      if (settle(*check, name, here, child) == Settled::Kept) kept.push_back(child);
    }
    remove_check_folder(here, *check);
  }

  // Depth first, beneath the folder held; never across a mount point, and
  // links and other special entries are neither followed nor taken: the
  // copy makes none.
  void folder(const RootFolder& here, const std::string& rel) {
    auto items = platform::list_dir(here, fs::path());
    if (!items) return fail_unless_gone(items.error());
    Held check;
    // A clean-up killed here left its folder: what it holds lay in this
    // one, and is settled first.
    for (const auto& item : *items)
      if (item.name == check_name) {
        auto opened = RootFolder::open_beneath(here, check_name);
        if (!opened) return fail_unless_gone(opened.error());
        check = std::move(*opened);
        auto inside = platform::list_dir(*check, fs::path());
        if (!inside) return fail_unless_gone(inside.error());
        for (const auto& left : *inside)
          if (left.type == platform::EntryType::File) settle(*check, left.name, here, join(rel, left.name));
      }
    for (const auto& item : *items) {
      if (item.name == check_name || (rel.empty() && item.name == token_name)) continue;
      const std::string child = join(rel, item.name);
      if (item.type == platform::EntryType::Directory) {
        auto sub = RootFolder::open_beneath(here, item.name);
        if (!sub) {
          fail_unless_gone(sub.error());
          continue;
        }
        auto mount = platform::is_mount_root(**sub);
        if (!mount || *mount) {
          if (!mount) whole = false;
          continue;
        }
        folder(**sub, child);
        // Emptied, and the storage has it too: the copy made it. One that
        // still holds something stays.
        auto theirs = platform::stat_path(storage, child, /*follow_links=*/false);
        if (theirs && theirs->type == platform::EntryType::Directory) remove_made_folder(here, item.name, **sub);
      } else if (item.type == platform::EntryType::File) {
        if (!check) check = check_folder(here);
        if (!check) continue;
        auto moved = platform::move_between(here, item.name, *check, item.name);
        if (!moved) {
          // Taken meanwhile, or a name in the clean-up's folder that is
          // not its own: stays where it is.
          if (moved.error().kind() == IoKind::AlreadyExists) whole = false;
          else fail_unless_gone(moved.error());
          continue;
        }
        settle(*check, item.name, here, child);
      }
    }
    if (check) remove_check_folder(here, *check);
  }

  static std::string join(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
  }
};

// The judging of one record found at a start.
class Judging {
 public:
  Judging(const fs::path& app_data, const RootFolder& data, std::string name)
      : app_data_(app_data), data_(data), name_(std::move(name)) {}

  KilledMove run() {
    auto read = data_.read_entry(name_, kMostRecordBytes);
    if (!read) return read.error().is_not_found() ? KilledMove::JudgedElsewhere : KilledMove::CannotTell;
    bytes_ = std::move(*read);
    const auto parsed = parse_record(bytes_, name_ == kEarlierRecord);
    if (!parsed) return KilledMove::CannotTell;
    record_ = *parsed;
    const MoveInProgress& move = record_;

    auto before = names_target();
    if (!before) return KilledMove::CannotTell;
    if (*before) return moved();

    // Both folders may lie on volumes that do not answer: looked at within
    // the wait first, and not at all when either is not heard.
    const auto looks = platform::look_on_other_volumes(
        {move.storage, move.target}, [](const fs::path& path) -> std::optional<bool> {
          auto st = platform::stat_path(platform::outside, path, true);
          if (st) return true;
          if (st.error().is_not_found()) return false;
          return std::nullopt;
        });
    if (!looks[0] || !looks[1] || !*looks[0] || !*looks[1]) return KilledMove::CannotTell;
    // Without the storage the copy may be all there is of it: it stays.
    if (!**looks[0]) return KilledMove::CannotTell;

    auto storage_root = RootFolder::open(move.storage);
    if (!storage_root) return KilledMove::CannotTell;
    // The move holds the storage's long work from before it writes its
    // record to its end: held by another copy of the program, the move is at
    // work there. Taken here, no move starts meanwhile.
    auto held = storage::hold_long_work(**storage_root, move.storage, std::chrono::milliseconds(0),
                                        storage::LongWork::Storage);
    if (!held) {
      if (storage::moved_while_waiting(held.error())) return KilledMove::MovedMeanwhile;
      return held.error().code == ErrorCode::FileInUse ? KilledMove::AtWork : KilledMove::CannotTell;
    }
    auto again = data_.read_entry(name_, kMostRecordBytes);
    if (!again) return again.error().is_not_found() ? KilledMove::JudgedElsewhere : KilledMove::CannotTell;
    if (*again != bytes_) return KilledMove::CannotTell;
    auto after = names_target();
    if (!after) return KilledMove::CannotTell;
    if (*after) return moved();

    if (move.token.empty()) return earlier_form();
    if (!move.folder) return unjudged();
    return judged(**storage_root);
  }

 private:
  std::optional<bool> names_target() const { return configuration_names(app_data_, record_.target); }

  // The record goes, only while it still is the record that was judged.
  KilledMove drop(KilledMove outcome) {
    // Under the lock of the app's records across copies; refused, the
    // record stays for a later start.
    auto lock = storage::lock_app_data_files(app_data_);
    if (!lock) return outcome;
    auto now = data_.read_entry(name_, kMostRecordBytes);
    if (now && *now == bytes_) (void)platform::remove_file(data_, name_);
    return outcome;
  }

  // The switch happened: the target is the storage. The move's own file
  // there goes, then the record.
  KilledMove moved() {
    if (!record_.token.empty())
      if (auto target = RootFolder::open(record_.target))
        if (!take_move_token(**target, record_.token)) return KilledMove::CannotTell;
    return drop(KilledMove::Moved);
  }

  // Nothing at the target's place: the folder left it, where its file
  // system is mounted and that can be known; else it may be away with it.
  KilledMove nothing_there() {
    return mounted_for_sure(record_.file_system) ? drop(KilledMove::Gone) : KilledMove::Away;
  }

  // A record of the earlier form names no folder by what lasts: only the
  // app's own files in the folder at its path go (its write probes, which
  // held "ok"), and the folder if the move made it and nothing else is in
  // it.
  KilledMove earlier_form() {
    const MoveInProgress& move = record_;
    auto target = RootFolder::open(move.target);
    if (!target) return target.error().is_not_found() ? drop(KilledMove::Gone) : KilledMove::CannotTell;
    auto items = platform::list_dir(**target, fs::path());
    if (!items) return KilledMove::CannotTell;
    for (const auto& item : *items)
      if (item.type == platform::EntryType::File && item.name.starts_with(kProbePrefix) && item.name.ends_with(".tmp") &&
          !take_own_file(**target, item.name, [](std::string_view b) { return std::string_view("ok").starts_with(b); }))
        return KilledMove::CannotTell;
    if (move.made_target) (void)platform::remove_empty_dir(platform::outside, move.target);
    return drop(KilledMove::Cleaned);
  }

  // A record without the folder's identity: the move had written nothing
  // but its own file at the target (killed before it recorded the folder,
  // or after a failed move took its copy away). That file goes, and the
  // folder the move made, from the folder it made it in, while that is the
  // folder it was.
  KilledMove unjudged() {
    const MoveInProgress& move = record_;
    if (move.made_target && move.parent) {
      auto parent = RootFolder::open(move.target.parent_path());
      if (!parent) return parent.error().is_not_found() ? nothing_there() : KilledMove::CannotTell;
      platform::RootPlace place{move.target.parent_path(), *move.parent, {}, move.file_system, true};
      const auto judged = place.judge(**parent);
      if (judged.answer == platform::Sameness::CannotTell) return KilledMove::CannotTell;
      if (judged.answer == platform::Sameness::Another) return nothing_there();
      const std::string name = move.target.filename();
      auto made = RootFolder::open_beneath(**parent, name);
      if (!made) return made.error().is_not_found() ? drop(KilledMove::Cleaned) : KilledMove::CannotTell;
      if (!take_move_token(**made, move.token)) return KilledMove::CannotTell;
      remove_made_folder(**parent, name, **made);
      return drop(KilledMove::Cleaned);
    }
    auto target = RootFolder::open(move.target);
    if (!target) return target.error().is_not_found() ? nothing_there() : KilledMove::CannotTell;
    if (!take_move_token(**target, move.token)) return KilledMove::CannotTell;
    return drop(KilledMove::Cleaned);
  }

  // A record that names the folder the move wrote into: only that folder,
  // by the rule of what tells a folder (its file system seen gone for all a
  // new run knows), with the move's own file in it.
  KilledMove judged(const RootFolder& storage_root) {
    const MoveInProgress& move = record_;
    const std::string token = move.token;
    platform::Confirm holds_token = [token](const RootFolder& folder) { return holds_move_token(folder, token); };
    auto target = RootFolder::open(move.target, holds_token);
    if (!target) return target.error().is_not_found() ? nothing_there() : KilledMove::CannotTell;
    platform::RootPlace place{move.target, *move.folder, holds_token, move.file_system, true};
    const auto sameness = place.judge(**target);
    if (sameness.answer == platform::Sameness::CannotTell) return KilledMove::CannotTell;
    if (sameness.answer == platform::Sameness::Another) return nothing_there();
    // Never the storage itself, nor a folder in it or around it.
    auto apart = platform::folders_apart(**target, storage_root);
    if (!apart || !*apart) return KilledMove::CannotTell;
    // Opened as a storage of its own since (the user picked the folder, and
    // the app gave it an id of its own beside the moved storage's): what
    // it holds is the user's now, whatever the copy left.
    if (auto opened = opened_as_its_own(storage_root, **target); opened != KilledMove::Cleaned) return opened;

    Clean clean{storage_root, move.target, move_token_file_name(token), check_folder_name(token)};
    clean.folder(**target, "");
    if (!clean.whole) return KilledMove::CannotTell;
    if (!take_move_token(**target, token)) return KilledMove::CannotTell;
    if (move.made_target)
      if (auto parent = RootFolder::open(move.target.parent_path()))
        remove_made_folder(**parent, move.target.filename(), **target);
    return drop(KilledMove::Cleaned);
  }

  // OpenedAsItsOwn (the move's own file taken, the record dropped) where
  // the target's marker names another storage than the moved one;
  // CannotTell where a marker cannot be read; else Cleaned, for the
  // clean-up to go on. A marker the kill cut short, or none, names no
  // storage.
  KilledMove opened_as_its_own(const RootFolder& storage_root, const RootFolder& target) {
    const std::string name(storage::kStorageMarkerName);
    auto theirs = target.read_entry(name);
    if (!theirs) return theirs.error().is_not_found() ? KilledMove::Cleaned : KilledMove::CannotTell;
    const auto their_marker = storage::parse_storage_marker(*theirs);
    if (!their_marker) return KilledMove::Cleaned;
    auto ours = storage_root.read_entry(name);
    const auto our_marker = ours ? storage::parse_storage_marker(*ours) : std::nullopt;
    if (!our_marker) return KilledMove::CannotTell;
    if (their_marker->storage_id == our_marker->storage_id) return KilledMove::Cleaned;
    // The move's own file is no file of the user's.
    if (!take_move_token(target, record_.token)) return KilledMove::CannotTell;
    return drop(KilledMove::OpenedAsItsOwn);
  }

  const fs::path& app_data_;
  const RootFolder& data_;
  const std::string name_;
  std::string bytes_;
  MoveInProgress record_;
};

// The names of the records in the application data folder.
std::vector<std::string> record_names(const RootFolder& data) {
  std::vector<std::string> out;
  auto items = platform::list_dir(data, fs::path());
  if (!items) return out;
  for (const auto& item : *items)
    if (item.type == platform::EntryType::File && item.name.starts_with(kRecordPrefix) && item.name.ends_with(".json"))
      out.push_back(item.name);
  return out;
}

}  // namespace

std::string move_token_file_name(const std::string& token) { return ".vellox-move-" + token + ".tmp"; }

AppResult<void> write_move_in_progress(const fs::path& app_data, const MoveInProgress& record) {
  const fs::path file = app_data / record_name(record.token);
  if (auto written = storage::atomic_write(platform::outside, file, record_json(record).dump(2)); !written)
    return err(app_error_from_io(storage::app_data_file_error(file, written.error(), storage::AppDataUse::Write)));
  return {};
}

void remove_move_in_progress(const fs::path& app_data, const std::string& token) {
  // Refused the lock of the app's records, the record stays: the next start
  // judges it.
  auto lock = storage::lock_app_data_files(app_data);
  if (!lock) return;
  (void)platform::remove_file(platform::outside, app_data / record_name(token));
}

IoResult<void> put_move_token(const RootFolder& target, const std::string& token) {
  VELLOX_TRY(platform::write_new_file(target, move_token_file_name(token), token, 0600));
  return platform::fsync_dir(target, fs::path());
}

bool take_move_token(const RootFolder& folder, const std::string& token) {
  return take_own_file(folder, move_token_file_name(token),
                       [&token](std::string_view bytes) { return std::string_view(token).starts_with(bytes); });
}

TakenBack take_back_files(const RootFolder& storage, const RootFolder& target, const TargetCopy& copy,
                          const std::vector<std::string>& rels) {
  Clean clean{storage, target.path(), move_token_file_name(copy.token), check_folder_name(copy.token), &copy};
  TakenBack out;
  // By folder, each opened once beneath the target.
  std::map<std::string, std::vector<std::string>> by_folder;
  for (const auto& rel : rels) {
    const auto slash = rel.rfind('/');
    if (slash == std::string::npos) by_folder[""].push_back(rel);
    else by_folder[rel.substr(0, slash)].push_back(rel.substr(slash + 1));
  }
  for (const auto& [folder, names] : by_folder) {
    Held here;
    if (!folder.empty()) {
      auto opened = RootFolder::open_beneath(target, folder);
      if (!opened) {
        // A folder gone takes its files with it: none of them is there.
        clean.fail_unless_gone(opened.error());
        continue;
      }
      here = std::move(*opened);
    }
    clean.take(here ? *here : target, folder, names, out.kept);
  }
  out.whole = clean.whole;
  out.failure = clean.failure;
  return out;
}

TakenBack take_back_copy(const RootFolder& storage, const RootFolder& target, const TargetCopy& copy) {
  std::vector<std::string> rels;
  rels.reserve(copy.files.size());
  for (const auto& [rel, file] : copy.files) rels.push_back(rel);
  TakenBack out = take_back_files(storage, target, copy, rels);
  // Emptied, the folders the copy made go; one that holds another
  // program's file stays.
  for (auto it = copy.folders.rbegin(); it != copy.folders.rend(); ++it) (void)platform::remove_empty_dir(target, *it);
  return out;
}

std::optional<bool> configuration_names(const fs::path& app_data, const fs::path& target) {
  const auto loaded = storage::load_config(app_data);
  if (loaded.read_error) return std::nullopt;
  const auto& config = loaded.config;
  if (config.current_storage && storage::is_same_storage_path(*config.current_storage, target)) return true;
  for (const auto& entry : config.recent_storages)
    if (storage::is_same_storage_path(entry.path, target)) return true;
  return false;
}

bool end_failed_move(const fs::path& app_data, MoveInProgress record, const RootFolder& storage,
                     const RootFolder& target, const RootFolder* parent, const TargetCopy& copy) {
  // What is left of the copy is for the next start, which the record, as it
  // is, leads to.
  if (!take_back_copy(storage, target, copy).whole) return false;
  record.folder.reset();
  if (!write_move_in_progress(app_data, record)) return false;
  if (!take_move_token(target, record.token)) return false;
  if (parent) remove_made_folder(*parent, record.target.filename(), target);
  remove_move_in_progress(app_data, record.token);
  return true;
}

std::vector<KilledMove> clean_up_killed_moves(const fs::path& app_data) {
  std::vector<KilledMove> out;
  auto data = RootFolder::open(app_data);
  if (!data) return out;
  for (const auto& name : record_names(**data)) out.push_back(Judging(app_data, **data, name).run());
  return out;
}

}  // namespace vellox::backup
