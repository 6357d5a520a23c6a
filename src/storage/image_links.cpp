/*
 * Keeps relative image links in memos pointing at the same pictures when memos or folders move,
 * and gathers the picture names memos link to. Rewriting resolves a link against the memo's old
 * folder into storage-relative segments, lets a map shift those segments if the picture moved too,
 * then spells the path again from the new folder. Gathering walks a folder tree, reads each memo
 * and draws names from a cursor into one set. Both halves share a single link parser, so a line it
 * does not accept is neither rewritten nor counted.
 */
#include "storage/image_links.h"

#include <algorithm>

#include "memo/format.h"
#include "platform/fs.h"
#include "storage/path_guard.h"
#include "storage/scan.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace {

// Both views point into the parsed line, so that line must outlive the link.
struct ImageLink {
  std::string_view alt;
  std::string_view target;
};

std::optional<ImageLink> parse_image_link(std::string_view line) {
  if (!memo::is_image_line(line)) return std::nullopt;
  // The first "](" ends the alt text and the line's last ")" ends the target, so a target may hold
  // parentheses: "![a](b(1).png)" gives "b(1).png".
  auto close = line.find("](", 2);
  if (close == std::string_view::npos) return std::nullopt;
  const std::size_t start = close + 2;
  if (start >= line.size() || line.back() != ')') return std::nullopt;
  return ImageLink{line.substr(2, close - 2), line.substr(start, line.size() - 1 - start)};
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Parts of a target cut at "/". A "\" is part of a name, as in the
// storage's paths: the link of a memo in the folder "x\y" to a picture
// beside it becomes "x\y/p.png" when the memo moves up, and must still lead
// there after the next move.
std::vector<std::string_view> split_target(std::string_view target) {
  // Empty parts are kept here, so "a//b" gives "a", "", "b"; resolve_target drops them.
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i == target.size() || target[i] == '/') {
      parts.push_back(target.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return parts;
}

// Works on segments alone, without touching the disk: from the folder a/b, "../.assets/p.png"
// gives a, .assets, p.png.
std::optional<Segments> resolve_target(const Segments& folder, std::string_view target) {
  Segments resolved = folder;
  for (auto part : split_target(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A link that climbs above the storage root has no storage-relative form, so its line stays
      // as written.
      if (resolved.empty()) return std::nullopt;
      resolved.pop_back();
      continue;
    }
    resolved.emplace_back(part);
  }
  if (resolved.empty()) return std::nullopt;
  return resolved;
}

// Compares whole segments, so a folder "ab" does not count as lying under "a".
bool starts_with_segments(const Segments& list, const Segments& prefix) {
  return list.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), list.begin());
}

// None means the line stays as it is. Example: a memo goes from a/b to a with the target
// "../../.assets/p.png"; that resolves to .assets, p.png, shares no leading folder with a, and
// becomes "../.assets/p.png".
std::optional<std::string> rebase_line(std::string_view line, const Segments& old_folder,
                                       const Segments& new_folder, const LinkTargetMap& moved) {
  auto link = parse_image_link(line);
  if (!link) return std::nullopt;
  const std::string_view target = link->target;
  // A target that begins with "\" was written on Windows as a path from a
  // drive's root or a share: as absolute as one beginning with "/".
  if (has_url_scheme(target) || target.front() == '/' || target.front() == '\\') return std::nullopt;

  auto resolved = resolve_target(old_folder, target);
  if (!resolved) return std::nullopt;
  // Must run between resolving and respelling: the map expects the place the link reached before
  // the move, and the loops below need the place where the picture lies now.
  if (moved) moved(*resolved);
  if (resolved->empty()) return std::nullopt;

  // The last segment is the picture's own name and is kept out of the common prefix, so the new
  // link still ends in a name even if a folder of the memo is called the same.
  const std::size_t image_folder_len = resolved->size() - 1;
  const std::size_t limit = std::min(new_folder.size(), image_folder_len);
  std::size_t common = 0;
  while (common < limit && new_folder[common] == (*resolved)[common]) ++common;

  std::string rebased;
  for (std::size_t i = common; i < new_folder.size(); ++i) rebased += "../";
  for (std::size_t i = common; i < resolved->size(); ++i) {
    if (i > common) rebased += '/';
    rebased += (*resolved)[i];
  }
  // A first name such as "f:x" would read as a scheme ("f:"), and the link
  // as a web address that no later move rebases.
  if (has_url_scheme(rebased)) rebased.insert(0, "./");
  // Compared after the "./" is put in front, so a link that already carries it for this reason
  // counts as unchanged.
  if (rebased == target) return std::nullopt;
  return "![" + std::string(link->alt) + "](" + rebased + ")";
}

// Recursive step of the walk; both paths come in without a trailing separator, which the
// comparison with the excluded folder relies on.
void collect_in(platform::Under under, const std::filesystem::path& folder, const std::optional<std::filesystem::path>& excluded,
                LinkedImages& result) {
  auto entries = platform::list_dir(under, folder);
  if (!entries) {
    // The walk goes on past what it cannot read, so with a count above zero the names may be
    // incomplete.
    ++result.unreadable;
    return;
  }
  for (const auto& entry : *entries) {
    const std::filesystem::path path = folder / entry.name;
    switch (entry.type) {
      case platform::EntryType::Symlink:
      case platform::EntryType::Other:
        break;
      case platform::EntryType::Directory:
        // Only the image store itself is left out; on Linux ".ASSETS" is
        // another folder whose memos may well link images.
        if (entry.name == ".assets") break;
        // The system trash of the volume holds what the user threw away.
        if (storage::is_volume_trash_name(entry.name)) break;
        // A comparison of path text, exact in letter case: the excluded path must be spelled from
        // the same base as the walked folder to match.
        if (excluded && path.lexically_normal() == excluded->lexically_normal()) break;
        collect_in(under, path, excluded, result);
        break;
      case platform::EntryType::File: {
        const std::string name = sanitize_utf8(entry.name);
        // The cleaned name serves only this test, while the file is opened by its real name. A
        // file called just ".md" is not taken for a memo.
        if (name.size() <= 3 || !text::to_lower_full(name).ends_with(".md")) break;
        auto memo = memo::read_memo_file(under, path);
        if (!memo) {
          ++result.unreadable;
          break;
        }
        // The cursor keeps a pointer to these lines, so the memo has to stay alive until the loop
        // ends. It drops repeats within one memo; the set drops them across memos.
        LinkedImageNameCursor cursor(memo->text.lines);
        while (auto image = next_linked_image_name(cursor)) result.names.insert(std::move(*image));
        break;
      }
    }
  }
}

std::filesystem::path without_trailing_separator(const std::filesystem::path& p) {
  std::filesystem::path normal = p.lexically_normal();
  // "a/b/" ends in an empty file name and would never equal the "a/b" the walk builds. A bare root
  // such as "/" has no relative part and is left whole.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace



bool has_url_scheme(std::string_view target) {
  auto colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = target.substr(0, colon);
  // The scheme has to start with a letter, which is why putting "./" in front is enough to make a
  // name with a colon read as a path.
  if (!is_ascii_letter(scheme.front())) return false;
  return std::all_of(scheme.begin() + 1, scheme.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

Segments split_path_segments(std::string_view text) {
  Segments out;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The extra round at the end of the text flushes the last part; "a//b/" gives a, b.
    if (i == text.size() || text[i] == '/') {
      if (i > begin) out.emplace_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return out;
}

std::optional<Segments> memo_folder_segments(std::string_view memo_path) {
  auto normalized = storage::normalize_relative_path(memo_path);
  if (!normalized) return std::nullopt;
  Segments segments = split_path_segments(*normalized);
  // Drops the memo's own name: "a/b/m.md" gives a, b. A memo in the storage root gives an empty
  // list, which is a valid folder and differs from none.
  if (!segments.empty()) segments.pop_back();
  return segments;
}

std::vector<std::string> rebase_image_links(std::string_view old_path, std::string_view new_path,
                                            const std::optional<FolderRemap>& remap,
                                            const std::vector<std::string>& lines) {
  if (!remap) {
    auto old_folder = memo_folder_segments(old_path);
    // Relative links depend only on the memo's folder, so a mere change of file name leaves them
    // all valid.
    if (old_folder && old_folder == memo_folder_segments(new_path)) return lines;
    return rebase_image_links(old_path, new_path, LinkTargetMap(), lines);
  }
  return rebase_image_links(
      old_path, new_path,
      [&remap](Segments& target) {
        // Only what lies below the moved folder is shifted. With from a/b and to c, the target
        // a/b/p.png becomes c/p.png, while a/bc/p.png stays.
        if (target.size() <= remap->from.size() || !starts_with_segments(target, remap->from)) return;
        Segments moved = remap->to;
        moved.insert(moved.end(), target.begin() + static_cast<std::ptrdiff_t>(remap->from.size()), target.end());
        target = std::move(moved);
      },
      lines);
}

std::vector<std::string> rebase_image_links(std::string_view old_path, std::string_view new_path,
                                            const LinkTargetMap& moved, const std::vector<std::string>& lines) {
  auto old_folder = memo_folder_segments(old_path);
  auto new_folder = memo_folder_segments(new_path);
  // If either path breaks the path rules there is no folder to count from, and the whole memo
  // keeps its links.
  if (!old_folder || !new_folder) return lines;

  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    if (auto rebased = rebase_line(line, *old_folder, *new_folder, moved)) out.push_back(std::move(*rebased));
    else out.push_back(line);
  }
  return out;
}

std::optional<std::string> asset_link_for_memo(std::string_view memo_path, std::string_view name) {
  // A separator or colon in the name could lead the link out of ".assets" or make it read as a
  // drive.
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos || is_blank_or_dots(name))
    return std::nullopt;
  auto normalized = storage::normalize_relative_path(memo_path);
  if (!normalized) return std::nullopt;
  std::string link;
  // Each "/" of the normalised path stands for one folder to climb: "a/b/m.md" gives
  // "../../.assets/" before the name.
  for (char c : *normalized)
    if (c == '/') link += "../";
  link += ".assets/";
  link += name;
  return link;
}

void collect_linked_image_names(platform::Under under, const std::filesystem::path& folder,
                                const std::optional<std::filesystem::path>& excluded, LinkedImages& result) {
  // Names and the unreadable count are added to what the result already holds, so several folders
  // can be gathered into one.
  std::optional<std::filesystem::path> skip;
  if (excluded) skip = without_trailing_separator(*excluded);
  collect_in(under, without_trailing_separator(folder), skip, result);
}

std::optional<std::string> next_linked_image_name(LinkedImageNameCursor& cursor) {
  const auto& lines = *cursor.lines_;
  while (cursor.next_ < lines.size()) {
    // The position moves on before any test, so a skipped line is not looked at again and the next
    // call resumes after the last one returned.
    auto link = parse_image_link(lines[cursor.next_++]);
    if (!link || has_url_scheme(link->target)) continue;
    // Only the last part counts, wherever the link leads: "../.assets/P.png" and "pics/p.png" both
    // give "p.png".
    std::string_view name = link->target;
    // Images lie in ".assets" under names the app gives them, which hold no
    // "\": the part after a "\" is the image of a link written on Windows,
    // and counting it keeps that image from the clean-up.
    if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
    if (name.empty()) continue;
    std::string lowered = text::to_lower_full(name);
    // Repeats are judged on the lower-case form, so "A.png" after "a.png" is passed over.
    if (!cursor.seen_.insert(lowered).second) continue;
    return lowered;
  }
  return std::nullopt;
}

std::vector<std::string> linked_image_names(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  LinkedImageNameCursor cursor(lines);
  while (auto name = next_linked_image_name(cursor)) names.push_back(std::move(*name));
  return names;
}

}  // namespace vellox::storage
