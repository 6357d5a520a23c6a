/*
 * Turns a failed memo move into the text and error code the user gets, and supplies the small
 * steps around writing a memo to another folder. display() words the error and
 * memo_move_error_to_app_error picks the code, handing wrapped path and I/O errors to their own
 * converters. No function here keeps state, and names read from a folder are sanitized to UTF-8
 * before their stems are taken.
 */
#include "storage/memo_move.h"

#include "memo/naming.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace {
constexpr std::string_view kUndecodableDetail = "UTF-8·UTF-16·시스템 코드 페이지로 읽지 못함";
}

// A Path or Io error without its payload gives an empty text rather than reading an empty
// optional.
std::string MemoMoveError::display() const {
  switch (kind) {
    case Kind::NotMemo: return "메모 파일이 아닙니다: " + text;
    case Kind::MemoMissing: return "메모가 없습니다: " + text;
    case Kind::FolderMissing: return "폴더가 없습니다: " + text;
    case Kind::PathTooLong: return "폴더 경로가 너무 길어 옮길 수 없습니다: " + text;
    case Kind::ContentMismatch: return "새 위치에 쓴 내용이 다릅니다: " + text;
    case Kind::Path: return path ? path->display() : std::string();
    case Kind::Read: return io ? io->display() : std::string(kUndecodableDetail);
    case Kind::Io: return io ? io->display() : std::string();
  }
  return text;
}

AppError memo_move_error_to_app_error(const MemoMoveError& e) {
  using K = MemoMoveError::Kind;
  switch (e.kind) {
    case K::NotMemo:
    case K::PathTooLong: return AppError::of(ErrorCode::InvalidInput, e.display());
    case K::MemoMissing:
    case K::FolderMissing: return AppError::of(ErrorCode::NotFound, e.display());
    case K::ContentMismatch: return AppError::of(ErrorCode::Io, e.display());
    case K::Path: return e.path ? path_error_to_app_error(*e.path) : AppError::of(ErrorCode::Io);
    case K::Read: return unreadable_memo_error(e.io);
    case K::Io: return e.io ? app_error_from_io(*e.io) : AppError::of(ErrorCode::Io);
  }
  return AppError::of(ErrorCode::Io, e.display());
}

MemoMoveError build_move_path_too_long_error(std::string_view folder) {
  return MemoMoveError::simple(MemoMoveError::Kind::PathTooLong, std::string(folder));
}

std::filesystem::path push_relative_segments(const std::filesystem::path& base, std::string_view text) {
  std::filesystem::path out = base;
  std::size_t begin = 0;
  // Runs one step past the end so that the last part is added too. "a//b" gives a and b, the empty
  // part between them being dropped; a leading "/" is dropped the same way, so text cannot replace
  // base. A ".." part is appended as it stands.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      if (i > begin) out /= std::string(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return out;
}

// Entry types are not looked at: a folder with a memo's name takes up its stem as well.
IoResult<std::vector<std::string>> list_target_memo_stems(platform::Under under, const std::filesystem::path& folder) {
  auto entries = VELLOX_TRY(platform::list_dir(under, folder));
  std::vector<std::string> stems;
  for (const auto& entry : entries)
    if (auto stem = memo::memo_stem_of_name(sanitize_utf8(entry.name))) stems.push_back(std::move(*stem));
  return stems;
}

IoResult<std::vector<std::string>> list_taken_memo_stems(platform::Under under, const std::filesystem::path& folder) {
  auto entries = VELLOX_TRY(platform::list_dir(under, folder));
  std::vector<std::string> stems;
  for (const auto& entry : entries) {
    const std::string name = sanitize_utf8(entry.name);
    if (auto stem = memo::memo_stem_of_name(name)) {
      stems.push_back(std::move(*stem));
      continue;
    }
    // Both endings are 7 bytes long, so "x.md.bak" (8) gives "x" and a bare ".md.bak" gives
    // nothing. A stem can appear twice, from the memo and its leftover.
    if (name.size() > 7 && (text::ends_with_ascii_ci(name, ".md.tmp") || text::ends_with_ascii_ci(name, ".md.bak")))
      stems.push_back(name.substr(0, name.size() - 7));
  }
  return stems;
}

bool compare_lines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Keeps the indexing below in range when the counts differ.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A time that make_local_stamp cannot convert falls through to the next source instead of failing
// the move.
memo::CreatedStamp choose_created_stamp(const memo::MemoFile& file, platform::FileTimeMs now) {
  if (file.text.created) return *file.text.created;
  if (file.file_created)
    if (auto stamp = memo::make_local_stamp(*file.file_created)) return *stamp;
  if (auto stamp = memo::make_local_stamp(now)) return *stamp;
  return memo::CreatedStamp{};
}

void remove_file_quietly(platform::Under under, const std::filesystem::path& path) { (void)platform::remove_file(under, path); }

void set_file_creation_time(platform::Under under, const std::filesystem::path&, platform::FileTimeMs) {}

void serialize_image_link_fixes(const std::vector<ImageLinkFix>& fixes, Json& object) {
  Json list = Json::array();
  for (const auto& fix : fixes) {
    Json item = Json::object();
    item["from"] = sanitize_utf8(fix.from);
    item["to"] = sanitize_utf8(fix.to);
    list.push_back(std::move(item));
  }
  object["imageLinkFixes"] = std::move(list);
}

}  // namespace vellox::storage
