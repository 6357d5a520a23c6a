#include "storage/path_guard.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fs.h"
#include "storage/storage_path.h"

namespace vellox::storage {

namespace pf = vellox::platform;
namespace stdfs = std::filesystem;

namespace {

// Links followed while resolving one path, as the kernel allows (ELOOP).
constexpr int kMaxLinkHops = 40;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string strip_trailing_separators(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

stdfs::path normal_absolute(const stdfs::path& p) {
  return stdfs::path(strip_trailing_separators(p.lexically_normal().native()));
}

// Components as the containment test sees them: the root "/" and the names;
// repeated and trailing separators form none.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view s(text);
  if (s.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    std::size_t end = slash == std::string_view::npos ? s.size() : slash;
    if (end > start) out.push_back(s.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool is_plain_absolute(std::string_view p) {
  if (!p.starts_with('/')) return false;
  std::size_t start = 1;
  while (start < p.size()) {
    const std::size_t slash = std::min(p.find('/', start), p.size());
    const std::string_view segment = p.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == p.size()) return true;
    if (slash + 1 == p.size()) return false;  // a trailing separator
    start = slash + 1;
  }
  return true;
}

std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> normalize_relative_path(std::string_view text) {
  auto path = StoragePath::parse(text);
  if (!path) return std::nullopt;
  return path->str();
}

Result<stdfs::path, PathError> resolve_storage_path(const stdfs::path& root, std::string_view relative) {
  return resolve_storage_path(root, VELLOX_TRY(StoragePath::parse(relative)));
}

Result<stdfs::path, PathError> resolve_storage_path(const stdfs::path& root, const StoragePath& relative) {
  if (relative.is_root()) return path_guard(root, root);
  // Every memo command resolves a path here, so the usual case is decided in
  // one look: a plain absolute root and a normalized relative path with no
  // link anywhere on the way form a path that is its own real path, and so
  // lies inside the root. A link, a missing name or an unusual root takes
  // the full walk below.
  if (is_plain_absolute(root.native()) && root.native() != "/") {
    stdfs::path joined(root.native() + "/" + relative.str());
    if (pf::exists_without_links(joined)) return joined;
  }
  return path_guard(root, relative.native(root));
}

Result<stdfs::path, PathError> path_guard(const stdfs::path& root, const stdfs::path& candidate) {
  bool whole_path_exists = false;
  auto canon = VELLOX_TRY_MAP(canonicalize_partial(candidate, &whole_path_exists), PathError::from_io);
  if (has_nul(root.native()))
    return err(PathError::from_io(IoError::from_kind(IoKind::InvalidInput, "paths cannot contain NUL characters")));
  // A path that exists and is its own real path passed no link on the way:
  // then every leading part of it, the root too when it is one, is its own
  // real path as well, and the root need not be resolved again. (Only for a
  // root without "." or "..", which the real path would take physically.)
  if (whole_path_exists && root.is_absolute() && candidate.is_absolute()) {
    const stdfs::path lexical_root = normal_absolute(root);
    if (lexical_root.native() == strip_trailing_separators(root.native()) &&
        canon == normal_absolute(candidate) && starts_with_path(canon, lexical_root))
      return canon;
  }
  auto canon_root = VELLOX_TRY_MAP(pf::canonical(root), PathError::from_io);
  if (starts_with_path(canon, canon_root)) return canon;
  return err(PathError::outside_root(candidate.native()));
}

IoResult<stdfs::path> canonicalize_partial(const stdfs::path& path) { return canonicalize_partial(path, nullptr); }

IoResult<stdfs::path> canonicalize_partial(const stdfs::path& path, bool* whole_path_exists) {
  if (whole_path_exists) *whole_path_exists = false;
  if (path.empty()) return err(IoError::from_kind(IoKind::InvalidInput, "cannot make an empty path absolute"));
  if (has_nul(path.native()))
    return err(IoError::from_kind(IoKind::InvalidInput, "paths cannot contain NUL characters"));

  stdfs::path current = path;
  if (!current.is_absolute()) {
    std::error_code ec;
    current = stdfs::absolute(path, ec);
    if (ec) return err(IoError::from_errno(ec.value()));
  }
  // "." and ".." are resolved on the text first, so that a name which does
  // not exist yet can never carry a ".." past the part that was checked.
  current = normal_absolute(current);

  // The look is at the path's text as the kernel walks it (outside every
  // root): this answers where a path leads now, for the checks and the
  // messages; a file call below a storage resolves again beneath its root.
  std::vector<stdfs::path> missing;  // names below the existing part, deepest first
  int hops = 0;
  for (;;) {
    auto canon = pf::canonical(current);
    if (canon) {
      if (whole_path_exists) *whole_path_exists = missing.empty() && hops == 0;
      stdfs::path out = *canon;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out;
    }
    if (canon.error().kind() != IoKind::NotFound) return err(std::move(canon).error());

    // A link whose target does not exist yet: a write through it would land
    // at the target, so the target is what the guard must judge.
    auto st = pf::stat_path(pf::outside, current, /*follow_links=*/false);
    if (st && st->type == pf::EntryType::Symlink) {
      if (++hops > kMaxLinkHops) return err(IoError::from_errno(ELOOP));
      auto target = VELLOX_TRY(pf::read_link(pf::outside, current));
      if (target.is_absolute()) {
        current = normal_absolute(target);
      } else {
        auto base = VELLOX_TRY(pf::canonical(current.parent_path()));
        current = normal_absolute(base / target);
      }
      continue;
    }

    stdfs::path parent = current.parent_path();
    if (!current.has_filename() || parent.empty() || parent == current) return err(std::move(canon).error());
    missing.push_back(current.filename());
    current = std::move(parent);
  }
}

bool starts_with_path(const stdfs::path& path, const stdfs::path& base) {
  const auto p = components(path.native());
  const auto b = components(base.native());
  if (p.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

AppResult<stdfs::path> parse_absolute_path_arg(std::string_view text) {
  if (has_nul(text)) return err(AppError::of(ErrorCode::InvalidInput, "경로에 NUL 문자가 들어 있습니다"));
  if (!text.starts_with('/')) return err(AppError::of(ErrorCode::InvalidInput, "절대 경로가 아닙니다: " + std::string(text)));
  return stdfs::path(std::string(text));
}

IoResult<PathRelation> compare_path_nesting(const stdfs::path& a, const stdfs::path& b) {
  auto ca = VELLOX_TRY(canonicalize_partial(a));
  auto cb = VELLOX_TRY(canonicalize_partial(b));
  const bool a_in_b = starts_with_path(ca, cb);
  const bool b_in_a = starts_with_path(cb, ca);
  if (a_in_b && b_in_a) return PathRelation::Same;
  if (a_in_b) return PathRelation::Inside;
  if (b_in_a) return PathRelation::Contains;
  return PathRelation::Apart;
}

}  // namespace vellox::storage
