#include "trash/hand_off.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <utility>

#include "platform/fs.h"
#include "platform/random.h"
#include "platform/time.h"
#include "trash/bundle.h"
#include "trash/empty.h"

namespace vellox::trash {

namespace fs = std::filesystem;

namespace {

const fs::path kNote{std::string(kHandOffNoteName)};
constexpr int kSetAsideTries = 16;

// One line on stderr, whatever the names hold.
void log_line(const std::string& text) {
  std::string line = "[휴지통] " + sanitize_utf8(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::fprintf(stderr, "%s\n", line.c_str());
}

// What lies under the note's name.
struct FoundNote {
  enum class Kind {
    None,        // nothing
    Note,        // a note of bundles
    NotANote,    // something that cannot be read as a note (type, what)
    Unknowable,  // cannot be looked at: the trash folder itself fails
  } kind = Kind::None;
  std::vector<HandOff> hand_offs;
  platform::EntryType type = platform::EntryType::Other;
  std::string what;
};

FoundNote not_a_note(platform::EntryType type, std::string what) {
  return FoundNote{FoundNote::Kind::NotANote, {}, type, std::move(what)};
}

const char* type_text(platform::EntryType type) {
  switch (type) {
    case platform::EntryType::File:
      return "파일";
    case platform::EntryType::Directory:
      return "폴더";
    case platform::EntryType::Symlink:
      return "링크";
    case platform::EntryType::Other:
      break;
  }
  return "FIFO, 소켓 또는 장치";
}

// Looked at without following a link, opened only when it is a regular file
// (without waiting, judged again on the open file) and read only up to the
// bound: a FIFO never holds the run, a huge sparse file is never read.
FoundNote find_note(const platform::RootFolder& trash) {
  auto looked = platform::stat_path(trash, kNote, /*follow_links=*/false);
  if (!looked) {
    if (looked.error().is_not_found()) return {};
    return FoundNote{FoundNote::Kind::Unknowable, {}, platform::EntryType::Other, looked.error().display()};
  }
  if (looked->type != platform::EntryType::File) return not_a_note(looked->type, type_text(looked->type));
  auto bytes = trash.read_entry(kHandOffNoteName, kMaxHandOffNoteBytes);
  if (!bytes) {
    const auto& failure = bytes.error();
    if (failure.os_code() == EFBIG)
      return not_a_note(platform::EntryType::File, "너무 큰 파일 (" + std::to_string(looked->size) + "바이트)");
    if (failure.is_not_found()) return {};
    // Swapped for something else since it was looked at (a link fails to
    // open, ELOOP), or a file that cannot be read: no note to trust.
    auto again = platform::stat_path(trash, kNote, false);
    if (!again) return again.error().is_not_found() ? FoundNote{} : not_a_note(platform::EntryType::File, "파일");
    if (again->type != platform::EntryType::File) return not_a_note(again->type, type_text(again->type));
    return not_a_note(platform::EntryType::File, "읽을 수 없는 파일 (" + failure.display() + ")");
  }
  auto hand_offs = parse_hand_off_note(*bytes);
  if (!hand_offs) return not_a_note(platform::EntryType::File, "형식이 맞지 않는 파일");
  return FoundNote{FoundNote::Kind::Note, std::move(*hand_offs), platform::EntryType::File, {}};
}

// A name beside the note that nothing else has: the note's name, the time
// and 64 random bits, moved to without replacing anything (a name taken
// all the same is tried again). It begins with '.', so no list of the trash
// shows it and no entry can name it.
std::string set_aside_name() {
  std::string stamp = "00000000-000000";
  if (auto local = platform::to_local_time(platform::now_ms())) stamp = format_bundle_stamp(*local);
  char random[17];
  std::snprintf(random, sizeof random, "%016" PRIx64, platform::random_u64());
  return std::string(kHandOffNoteName) + ".set-aside-" + stamp + "-" + random;
}

// What lies under the note's name and is no note goes out of the way, so
// that the emptying and the take-back go on: first moved to a new name
// beside it in the trash folder, which keeps whatever it is. A regular file
// or a folder may hold bytes someone needs (a note of another version, a
// file put there by mistake): it stays there. A link, a FIFO, a socket or a
// device holds no bytes of its own (what a link leads to is left as it
// is): it is removed there, judged by what the new name holds, so that
// nothing that only stands in the way piles up, and nothing put at the
// note's name since it was looked at is removed for it. Answers whether the
// note's name is free now.
bool clear_note_name(const platform::RootFolder& trash, const FoundNote& found) {
  const std::string what =
      trash_entry_text(kHandOffNoteName) + ": 인계 메모 자리의 " + found.what + "을(를) 메모로 읽을 수 없어 ";
  for (int attempt = 0; attempt < kSetAsideTries; ++attempt) {
    const std::string aside = set_aside_name();
    auto moved = platform::move_no_replace(trash, kNote, aside);
    if (moved) {
      auto there = platform::stat_path(trash, aside, /*follow_links=*/false);
      if (there && there->type != platform::EntryType::File && there->type != platform::EntryType::Directory &&
          platform::remove_file(trash, aside)) {
        log_line(what + "지웠습니다 (그 자체에 담긴 내용은 없습니다)");
      } else {
        log_line(what + trash_entry_text(aside) + "(으)로 옮겨 두었습니다");
      }
      return true;
    }
    if (moved.error().is_not_found()) return true;
    if (moved.error().kind() != IoKind::AlreadyExists) {
      log_line(what + "옮기려 했으나 옮기지 못했습니다: " + moved.error().display());
      return false;
    }
  }
  log_line(what + "옮기려 했으나 옮길 이름을 찾지 못했습니다");
  return false;
}

// One bundle of a note, as after a refused hand-off, when it still lies in
// the trash folder under its new name as a real folder: never through a
// link there (one to a folder of the user's is not the trash's), and every
// step beneath the folder opened. Answers whether it no longer lies there
// marked emptied.
bool settle_bundle(platform::Under under, const fs::path& root, const platform::RootFolder& trash,
                   const HandOff& hand_off) {
  auto looked = platform::stat_path(trash, hand_off.to, /*follow_links=*/false);
  // Handed over before the note went, or never renamed.
  if (!looked) return looked.error().is_not_found();
  if (looked->type != platform::EntryType::Directory) {
    log_line(trash_entry_text(hand_off.to) + ": 인계 메모가 가리키지만 휴지통의 폴더가 아닌 " +
             type_text(looked->type) + "이므로 건드리지 않습니다");
    return true;
  }
  // A link put there since: not found as a folder.
  auto opened = platform::RootFolder::open_beneath(trash, hand_off.to);
  if (!opened) return opened.error().is_not_found();
  const platform::RootFolder& bundle = **opened;
  const platform::Under in_bundle(bundle);
  auto info = read_restore_info(in_bundle, bundle.path());
  // Empty when the record cannot tell (the bundle may be the user's folder
  // "assets"): then nothing of it goes back as images.
  const std::string item_name =
      info ? original_item_name(info->original_path).value_or(std::string()) : std::string();
  return_carried_images(bundle, under, root, item_name);
  if (info && info->emptied) {
    info->emptied = false;
    if (!write_restore_info(in_bundle, bundle.path(), serialize_restore_info(*info))) return false;
  }
  // Its old name, unless something took it meanwhile: then it is listed
  // under the new one.
  (void)platform::move_no_replace(trash, hand_off.to, hand_off.from);
  return true;
}

}  // namespace

bool is_hand_off_name(std::string_view name) { return is_bundle_name(name); }

std::string serialize_hand_off_note(const std::vector<HandOff>& hand_offs) {
  std::string out;
  for (const auto& hand_off : hand_offs) {
    if (!out.empty()) out += '\0';
    out += hand_off.from;
    out += '\0';
    out += hand_off.to;
  }
  return out;
}

std::optional<std::vector<HandOff>> parse_hand_off_note(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxHandOffNoteBytes) return std::nullopt;
  std::vector<std::string_view> names;
  for (std::size_t start = 0;;) {
    const std::size_t nul = bytes.find('\0', start);
    names.push_back(bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (names.size() % 2 != 0) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto name : names)
    if (!is_hand_off_name(name) || !seen.insert(name).second) return std::nullopt;
  std::vector<HandOff> out;
  for (std::size_t i = 0; i < names.size(); i += 2) out.push_back({std::string(names[i]), std::string(names[i + 1])});
  return out;
}

IoResult<void> note_hand_offs(platform::Under under, const fs::path& root, const platform::RootFolder* trash,
                              const std::vector<HandOff>& hand_offs) {
  if (!trash) return err(IoError::from_kind(IoKind::NotFound, "휴지통 폴더가 없습니다"));
  const std::string bytes = serialize_hand_off_note(hand_offs);
  auto written = platform::write_new_file(*trash, kNote, bytes);
  if (written || written.error().kind() != IoKind::AlreadyExists) return written;
  // A note that could not go, or that of a bundle whose record could not be
  // set back: only the note tells that bundle from one the user took back,
  // so it is settled first and never written over.
  if (!settle_stopped_hand_off(under, root, trash)) return written;
  return platform::write_new_file(*trash, kNote, bytes);
}

IoResult<void> forget_hand_off(const platform::RootFolder* trash, const std::vector<HandOff>& hand_offs) {
  if (!trash) return {};
  // The note was judged done with by its bundles; another program may have
  // put a file of its own at its name since. So what lies there is moved to
  // a name nobody else knows, and judged there, where nothing can come in
  // its place before it is removed.
  for (int attempt = 0; attempt < kSetAsideTries; ++attempt) {
    const std::string aside = set_aside_name();
    // Not synced: the note is on its way out, under either name.
    auto moved = platform::move_between(*trash, kNote, *trash, aside);
    if (!moved) {
      if (moved.error().kind() == IoKind::AlreadyExists) continue;
      return moved;
    }
    auto bytes = trash->read_entry(aside, kMaxHandOffNoteBytes);
    if (bytes && *bytes == serialize_hand_off_note(hand_offs)) return platform::remove_file(*trash, aside);
    log_line(trash_entry_text(kHandOffNoteName) + ": 인계 메모 자리에 그사이 놓인 것을 지우지 않고 " +
             trash_entry_text(aside) + "(으)로 옮겨 두었습니다");
    return {};
  }
  log_line(trash_entry_text(kHandOffNoteName) + ": 인계 메모를 옮길 이름을 찾지 못해 그대로 둡니다");
  return err(IoError::from_kind(IoKind::AlreadyExists));
}

bool settle_stopped_hand_off(platform::Under under, const fs::path& root, const platform::RootFolder* trash) {
  if (!trash) return true;
  FoundNote found = find_note(*trash);
  switch (found.kind) {
    case FoundNote::Kind::None:
      return true;
    case FoundNote::Kind::Unknowable:
      return false;
    case FoundNote::Kind::NotANote:
      return clear_note_name(*trash, found);
    case FoundNote::Kind::Note:
      break;
  }
  bool all_settled = true;
  for (const auto& hand_off : found.hand_offs)
    if (!settle_bundle(under, root, *trash, hand_off)) all_settled = false;
  // One bundle still marked emptied keeps the note for all of them.
  if (!all_settled) return false;
  auto forgotten = forget_hand_off(trash, found.hand_offs);
  return forgotten || forgotten.error().is_not_found();
}

}  // namespace vellox::trash
