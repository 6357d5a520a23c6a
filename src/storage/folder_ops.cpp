#include "storage/folder_ops.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "memo/naming.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/image_links.h"
#include "storage/memo_move.h"
#include "storage/path_guard.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace {

using Kind = FolderError::Kind;
constexpr std::size_t kFolderNameReserve = 6;
// A name picked in flattening can be taken by another program between the
// listing and the rename; after this many lost races the folder is reported.
constexpr int kFreeNameAttempts = 3;

FolderError folder_error(Kind kind, std::string text = {}) { return FolderError::simple(kind, std::move(text)); }
FolderError invalid_path(std::string text) { return FolderError::from_path(PathError::invalid(std::move(text))); }

// A folder of its own, not a link to one: a link never shows in the tree,
// and renaming the path would rename its target while the answer named the
// link.
bool is_real_directory(platform::Under under, const std::filesystem::path& path) {
  auto st = platform::stat_path(under, path, /*follow_links=*/false);
  return st && st->type == platform::EntryType::Directory;
}

IoResult<std::unordered_set<std::string>> lowercase_names_except(platform::Under under, const std::filesystem::path& folder,
                                                                 std::optional<std::string_view> except) {
  auto entries = VELLOX_TRY(platform::list_dir(under, folder));
  std::unordered_set<std::string> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!text::is_valid_utf8(entry.name)) continue;
    if (except && entry.name == *except) continue;
    names.insert(text::to_lower_full(entry.name));
  }
  return names;
}

// Where a resolved path really lies, relative to the storage root ("" for
// the root). The rules look at this and the answers name it: for the paths
// of the tree it is the normalised text itself, but a link inside the
// storage must not make a folder look shallower than it is, or a hidden
// place look visible.
Result<std::string, FolderError> real_relative(const std::filesystem::path& root,
                                               const std::filesystem::path& resolved) {
  auto canonical_root = VELLOX_TRY_MAP(path_guard(root, root), FolderError::from_path);
  std::string rel = resolved.lexically_relative(canonical_root).generic_string();
  if (rel == ".") rel.clear();
  return rel;
}

struct ResolvedFolder {
  std::string text;                 // the normalised text, for error details
  std::string rel;                  // where it really lies
  std::filesystem::path absolute;   // canonical
};

Result<ResolvedFolder, FolderError> resolve_folder(const std::filesystem::path& root, const StoragePath& folder) {
  auto resolved = VELLOX_TRY_MAP(folder.is_root() ? path_guard(root, root) : resolve_storage_path(root, folder),
                                 FolderError::from_path);
  auto rel = VELLOX_TRY(real_relative(root, resolved));
  return ResolvedFolder{folder.str(), std::move(rel), std::move(resolved)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules

IoResult<std::unordered_set<std::string>> list_lowercase_names(platform::Under under, const std::filesystem::path& folder) {
  return lowercase_names_except(under, folder, std::nullopt);
}

std::uint32_t count_path_components(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return 0;
  std::uint64_t count = 1;
  for (char c : path)
    if (c == '/') ++count;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(count > kMax ? kMax : count);
}

std::size_t folder_name_budget(const std::filesystem::path& root, std::string_view parent_relative) {
  const std::size_t stem_budget = memo::compute_max_stem_len(push_relative_segments(root, parent_relative));
  return stem_budget > kFolderNameReserve ? stem_budget - kFolderNameReserve : 0;
}

IoResult<StorageTree> scan_folder_subtree(platform::Under under, const std::filesystem::path& folder) {
  return scan_storage(under, folder, "", 1);
}

std::optional<std::uint32_t> subtree_depth(const std::vector<FolderNode>& folders) {
  if (folders.empty()) return std::nullopt;
  std::uint32_t deepest = 0;
  for (const auto& folder : folders) {
    const std::uint32_t below = subtree_depth(folder.folders).value_or(0);
    const std::uint32_t here = below == std::numeric_limits<std::uint32_t>::max() ? below : below + 1;
    if (here > deepest) deepest = here;
  }
  return deepest;
}

void collect_too_deep_folders(const FolderNode& folder, std::vector<std::string>& out) {
  if (folder.too_deep) out.push_back(folder.path);
  for (const auto& sub : folder.folders) collect_too_deep_folders(sub, out);
}

void collect_first_too_deep_folders(const std::vector<FolderNode>& folders, std::vector<std::string>& out) {
  for (const auto& folder : folders) {
    if (folder.depth == kMaxFolderDepth + 1)
      out.push_back(folder.path);
    else if (folder.depth <= kMaxFolderDepth)
      collect_first_too_deep_folders(folder.folders, out);
  }
}

// ---------------------------------------------------------------------------
// Operations

Result<std::string, FolderError> create_folder_at(platform::Under under, const std::filesystem::path& root, const StoragePath& parent,
                                                  std::string_view name) {
  auto resolved = VELLOX_TRY(resolve_folder(root, parent));
  const ResolvedFolder& folder = resolved;
  if (has_hidden_segment(folder.text) || has_hidden_segment(folder.rel)) return err(invalid_path(folder.text));
  if (count_path_components(folder.rel) >= kMaxFolderDepth) return err(folder_error(Kind::TooDeep));
  if (!platform::is_directory(under, folder.absolute)) return err(folder_error(Kind::NotFound, folder.text));

  auto clean = memo::sanitize_folder_name(name, folder_name_budget(root, folder.rel));
  if (!clean)
    return err(folder_error(clean.error() == memo::FolderNameRefusal::EmptyName ? Kind::EmptyName
                                                                                 : Kind::PathTooLong));
  auto taken = VELLOX_TRY_MAP(list_lowercase_names(under, folder.absolute), FolderError::from_io);
  if (taken.count(text::to_lower_full(*clean))) return err(folder_error(Kind::DuplicateName, *clean));

  // mkdir is exclusive: a folder that appeared since the listing is never
  // taken over.
  if (auto made = platform::create_dir(under, folder.absolute / *clean); !made) {
    if (made.error().kind() == IoKind::AlreadyExists) return err(folder_error(Kind::DuplicateName, *clean));
    return err(FolderError::from_io(std::move(made).error()));
  }
  return join_storage_relative(folder.rel, *clean);
}

Result<std::string, FolderError> rename_folder_at(platform::Under under, const std::filesystem::path& root, const StoragePath& path,
                                                  std::string_view new_name) {
  // The storage root itself is no folder to rename.
  if (path.is_root()) return err(invalid_path(path.str()));
  auto resolved = VELLOX_TRY(resolve_folder(root, path));
  const ResolvedFolder& folder = resolved;
  if (has_hidden_segment(folder.text) || has_hidden_segment(folder.rel)) return err(invalid_path(folder.text));
  if (folder.rel.empty() || !is_real_directory(under, path.native(root)))
    return err(folder_error(Kind::NotFound, folder.text));
  const std::filesystem::path parent_abs = folder.absolute.parent_path();

  const std::string_view parent_rel = path_parent(folder.rel);
  const std::string_view old_name = path_name(folder.rel);
  auto clean = memo::sanitize_folder_name(new_name, folder_name_budget(root, parent_rel));
  if (!clean)
    return err(folder_error(clean.error() == memo::FolderNameRefusal::EmptyName ? Kind::EmptyName
                                                                                 : Kind::PathTooLong));
  if (*clean == old_name) return folder.rel;

  // Every other entry counts, the folder itself does not: a change of letter
  // case alone passes, but not onto a sibling that differs only in case
  // (two such folders can live side by side here, not on every system).
  auto taken = VELLOX_TRY_MAP(lowercase_names_except(under, parent_abs, old_name), FolderError::from_io);
  if (taken.count(text::to_lower_full(*clean))) return err(folder_error(Kind::DuplicateName, *clean));

  if (auto moved = platform::move_no_replace(under, folder.absolute, parent_abs / *clean); !moved) {
    const IoKind kind = moved.error().kind();
    if (kind == IoKind::AlreadyExists || kind == IoKind::DirectoryNotEmpty)
      return err(folder_error(Kind::DuplicateName, *clean));
    return err(FolderError::from_io(std::move(moved).error()));
  }
  return join_storage_relative(parent_rel, *clean);
}

Result<FolderMoveResult, FolderError> move_folder_at(platform::Under under, const std::filesystem::path& root, const StoragePath& path,
                                                     std::string_view target, platform::FileTimeMs now) {
  auto source_resolved = VELLOX_TRY(resolve_folder(root, path));
  const ResolvedFolder& source = source_resolved;

  // Judged after the source, whose refusal comes first.
  const auto target_path = VELLOX_TRY_MAP(StoragePath::parse_folder(target), FolderError::from_path);
  auto target_resolved = VELLOX_TRY(resolve_folder(root, target_path));
  const ResolvedFolder& dest = target_resolved;

  if (has_hidden_segment(source.text) || has_hidden_segment(source.rel) || has_hidden_segment(dest.text) ||
      has_hidden_segment(dest.rel))
    return err(invalid_path(source.text + " \u2192 " + dest.text));
  if (source.rel.empty() || !is_real_directory(under, path.native(root)))
    return err(folder_error(Kind::NotFound, source.text));
  if (!platform::is_directory(under, dest.absolute)) return err(folder_error(Kind::NotFound, dest.text));

  const std::string_view source_parent = path_parent(source.rel);
  const std::string_view name = path_name(source.rel);
  if (source_parent == dest.rel) return FolderMoveResult{source.rel, {}, 0, {}};
  if (is_same_or_inside(dest.rel, source.rel)) return err(folder_error(Kind::IntoItself, source.text));

  auto subtree = VELLOX_TRY_MAP(scan_folder_subtree(under, source.absolute), FolderError::from_io);
  const std::uint64_t landing_depth = std::uint64_t{count_path_components(dest.rel)} + 1 +
                                      subtree_depth(subtree.folders).value_or(0);
  if (landing_depth > kMaxFolderDepth) return err(folder_error(Kind::MoveTooDeep));

  auto taken = VELLOX_TRY_MAP(list_lowercase_names(under, dest.absolute), FolderError::from_io);
  if (taken.count(text::to_lower_full(name))) return err(folder_error(Kind::DuplicateName, std::string(name)));

  return move_folder_and_rebase_links(under, root, source.rel, source.absolute, dest.rel, dest.absolute, name, subtree,
                                      now);
}

IoResult<std::vector<std::string>> find_deep_folders_at(platform::Under under, const std::filesystem::path& root) {
  auto tree = VELLOX_TRY(scan_storage(under, root, "", 1));
  std::vector<std::string> deep;
  for (const auto& folder : tree.folders) collect_too_deep_folders(folder, deep);
  return deep;
}

namespace {

// The names of a folder's entries as pick_free_name takes them.
IoResult<std::vector<std::string>> list_entry_names(platform::Under under, const std::filesystem::path& folder) {
  auto entries = VELLOX_TRY(platform::list_dir(under, folder));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& entry : entries)
    if (text::is_valid_utf8(entry.name)) names.push_back(std::move(entry.name));
  return names;
}

// The free names of one grandparent over a whole flattening. Its entries
// only grow while folders come up into it, so a candidate found taken stays
// taken: the next search for the same base goes on where the last one
// stopped, and a chain of folders of one name costs no more than any other.
class FreeNames {
 public:
  // Reads the folder's entries afresh.
  IoResult<void> read(platform::Under under, const std::filesystem::path& folder) {
    auto names = VELLOX_TRY(list_entry_names(under, folder));
    taken_.clear();
    next_.clear();
    for (const auto& name : names) taken_.insert(text::to_lower_full(name));
    count_ = names.size();
    read_ = true;
    return {};
  }
  bool is_read() const { return read_; }

  // What memo::pick_free_name picks among the entries read and taken.
  std::optional<std::string> pick(std::string_view base, std::size_t budget) {
    const std::uint64_t last = std::min<std::uint64_t>(count_ + 1, std::numeric_limits<std::uint32_t>::max());
    std::uint64_t& from = next_.try_emplace(std::string(base), 1).first->second;
    for (; from <= last; ++from) {
      auto candidate = memo::make_candidate_name(base, static_cast<std::uint32_t>(from), budget);
      if (candidate && !taken_.count(text::to_lower_full(*candidate))) return candidate;
    }
    return std::nullopt;
  }
  void take(const std::string& name) {
    taken_.insert(text::to_lower_full(name));
    ++count_;
  }

 private:
  std::unordered_set<std::string> taken_;  // lower case
  std::uint64_t count_ = 0;                // entries, names equal in lower case included
  std::unordered_map<std::string, std::uint64_t> next_;  // base -> first number not known taken
  bool read_ = false;
};

// Re-keys the versions of the memos below `from` to their places below `to`.
void move_versions_along(MemoVersions& versions, const std::string& from, const std::string& to) {
  const std::string prefix = from + "/";
  std::vector<std::pair<std::string, std::string>> inside;
  for (auto it = versions.lower_bound(prefix); it != versions.end() && it->first.starts_with(prefix);) {
    inside.emplace_back(join_storage_relative(to, std::string_view(it->first).substr(prefix.size())),
                        std::move(it->second));
    it = versions.erase(it);
  }
  for (auto& [path, version] : inside) versions[std::move(path)] = std::move(version);
}

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// One folder brought up a level, from the fourth level into the third.
struct Raise {
  Segments from;
  Segments to;
  std::size_t parent_raise = kNone;  // the raise that brought its parent up before it
};

// A folder of the fourth level waiting for its turn.
struct DeepFolder {
  const FolderNode* node = nullptr;  // as the scan found it
  std::string path;                  // where it lies now
  // Where it lay before the flattening began: its memos' links were
  // written for that place.
  std::string origin;
  std::size_t parent_raise = kNone;
  std::size_t grandparent = 0;  // the grandparent's place in tree order
};

// The flattening of a storage. Each folder below the third level moves
// once, next to its parent, when its parent has come up into the third
// level: the order of moves, the names picked and the memos' links are
// those of flattening pass by pass with a scan of the whole storage before
// each pass, without the scans. Each memo that moved is rewritten once,
// from the place its links were written for to its last place.
//
// A scan cannot list a folder whose path is longer than the system takes
// (past about two thousand levels): what lies below it is missing from the
// tree until the folders above have come up, and a further scan brings it
// to run(). The raises of earlier scans are kept, so that those memos too
// are rewritten from the place their links were written for.
class Flattening {
 public:
  Flattening(platform::Under under, const std::filesystem::path& root, platform::FileTimeMs now,
             FlattenReport& report, std::set<std::string>& failed, FolderMoveResult& memos)
      : under_(under), root_(root), now_(now), report_(report), failed_(failed), memos_(memos) {}

  // One scan of the whole storage, taken after the moves of the earlier ones.
  void run(const StorageTree& tree) {
    std::vector<DeepFolder> pass = first_deep_folders(tree);
    while (!pass.empty()) pass = run_pass(pass);
  }

  // The folders of the last scan that could not be listed and lie below a
  // folder that moved: their memos came along without being read, so their
  // links could not follow.
  std::vector<std::string> carried_unlisted(const StorageTree& tree) const {
    std::vector<std::string> out;
    for (const auto& path : tree.unlisted) {
      const Segments segments = split_path_segments(path);
      auto prefix = [&](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += (i ? "/" : "") + segments[i];
        return text;
      };
      const bool carried =
          (segments.size() > kMaxFolderDepth && raised_to_.count(prefix(kMaxFolderDepth))) ||
          (segments.size() > kMaxFolderDepth + 1 && carried_failures_.count(prefix(kMaxFolderDepth + 1)));
      if (carried) out.push_back(path);
    }
    return out;
  }

 private:
  struct Grandparent {
    std::size_t budget = 0;
    FreeNames names;
  };
  struct Raised {
    const DeepFolder* folder;
    std::size_t raise;
    std::string path;  // where it lies now
  };
  // A folder that could not move after its ancestors' moves had carried it
  // along: the memos below it that were rewritten, relative to it. A later
  // scan may reach more of them.
  struct CarriedFailure {
    std::size_t parent_raise = kNone;
    std::string origin;
    std::unordered_set<std::string> rewritten;
  };

  // The folders of the fourth level in tree order, the first pass. Below a
  // folder raised after an earlier scan they are what that scan could not
  // reach.
  std::vector<DeepFolder> first_deep_folders(const StorageTree& tree) {
    std::vector<DeepFolder> out;
    std::size_t grandparents = 0;
    for (const auto& first : tree.folders)
      for (const auto& second : first.folders) {
        const std::size_t ordinal = grandparents++;
        for (const auto& third : second.folders) {
          const auto raised = raised_to_.find(third.path);
          const std::size_t parent_raise = raised == raised_to_.end() ? kNone : raised->second;
          std::optional<std::string> parent_origin;  // when needed: it takes a walk up the raises
          for (const auto& fourth : third.folders) {
            if (fourth.depth != kMaxFolderDepth + 1) continue;
            if (failed_.count(fourth.path)) {
              rewrite_carried_failure(fourth);
              continue;
            }
            if (!parent_origin) parent_origin = parent_raise == kNone ? third.path : origin_of(parent_raise);
            out.push_back(DeepFolder{&fourth, fourth.path, join_storage_relative(*parent_origin, fourth.name),
                                     parent_raise, ordinal});
          }
        }
      }
    return out;
  }

  // Where the folder that a raise brought up lay before the flattening.
  std::string origin_of(std::size_t raise) const {
    // Each folder moves once, under its own name: up the chain of parents
    // to the first that had not moved, then the names back down.
    std::vector<const std::string*> names;
    std::size_t r = raise;
    for (; raises_[r].parent_raise != kNone; r = raises_[r].parent_raise) names.push_back(&raises_[r].from.back());
    std::string origin;
    for (const auto& segment : raises_[r].from) origin += (origin.empty() ? "" : "/") + segment;
    for (auto it = names.rbegin(); it != names.rend(); ++it) origin += "/" + **it;
    return origin;
  }

  std::vector<DeepFolder> run_pass(const std::vector<DeepFolder>& pass) {
    std::vector<Raised> raised;
    for (const DeepFolder& folder : pass) {
      if (auto path = raise(folder)) {
        rewrite_own_memos(folder, *path, raises_.size() - 1);
        raised.push_back(Raised{&folder, raises_.size() - 1, std::move(*path)});
      } else {
        report_.failed_folders.push_back(folder.path);
        failed_.insert(folder.path);
        // What lies below stays below it, but its ancestors' moves took it along.
        if (folder.parent_raise != kNone) rewrite_subtree_memos(folder);
      }
    }
    // Next come their sub-folders, in the order a scan of the storage now
    // lists them: grandparents in tree order, the raised folders by their
    // new names.
    std::stable_sort(raised.begin(), raised.end(), [](const Raised& a, const Raised& b) {
      if (a.folder->grandparent != b.folder->grandparent) return a.folder->grandparent < b.folder->grandparent;
      return tree_name_less(path_name(a.path), path_name(b.path));
    });
    std::vector<DeepFolder> next;
    for (const Raised& r : raised) {
      for (const auto& sub : r.folder->node->folders) {
        std::string path = join_storage_relative(r.path, sub.name);
        if (failed_.count(path)) continue;
        next.push_back(DeepFolder{&sub, std::move(path), r.folder->origin + "/" + sub.name, r.raise,
                                  r.folder->grandparent});
      }
    }
    return next;
  }

  // Moves the folder next to its parent under a free name; its new path, or
  // none when it cannot move (the reason is not reported).
  std::optional<std::string> raise(const DeepFolder& folder) {
    const std::string_view parent = path_parent(folder.path);
    const std::string_view name = path_name(folder.path);
    if (parent.empty()) return std::nullopt;
    const std::string_view grandparent = path_parent(parent);
    const std::string_view parent_name = path_name(parent);
    if (grandparent.empty() || parent_name.empty()) return std::nullopt;

    auto deep_abs = resolve_storage_path(root_, folder.path);
    auto grand_abs = resolve_storage_path(root_, grandparent);
    if (!deep_abs || !grand_abs) return std::nullopt;
    auto [slot, fresh] = grandparents_.try_emplace(std::string(grandparent));
    Grandparent& g = slot->second;
    if (fresh) g.budget = folder_name_budget(root_, grandparent);

    for (int attempt = 0; attempt < kFreeNameAttempts; ++attempt) {
      // Read once; again only when a name picked from it was taken meanwhile.
      if ((attempt > 0 || !g.names.is_read()) && !g.names.read(under_, *grand_abs)) return std::nullopt;
      auto free_name = g.names.pick(name, g.budget);
      if (!free_name) return std::nullopt;
      auto moved = move_folder_and_rebase_links(under_, root_, folder.path, *deep_abs, grandparent, *grand_abs, *free_name,
                                                StorageTree{}, now_);
      if (moved) {
        g.names.take(*free_name);
        raises_.push_back(
            Raise{split_path_segments(folder.path), split_path_segments(moved->path), folder.parent_raise});
        raised_to_[moved->path] = raises_.size() - 1;
        // Memos rewritten in an earlier scan of the storage moved along.
        move_versions_along(memos_.versions, folder.path, moved->path);
        report_.moved.push_back(FlattenMove{folder.path, moved->path});
        return std::move(moved->path);
      }
      // Only a name taken since the listing is worth another try.
      if (moved.error().kind != Kind::DuplicateName) return std::nullopt;
    }
    return std::nullopt;
  }

  // Where a link's target lies after the raises that carried the memo, the
  // first first: each one that the target lies inside carries it along.
  LinkTargetMap follow(std::size_t last_raise) const {
    std::vector<const Raise*> chain;
    for (std::size_t r = last_raise; r != kNone; r = raises_[r].parent_raise) chain.push_back(&raises_[r]);
    std::reverse(chain.begin(), chain.end());
    return [chain = std::move(chain)](Segments& target) {
      // The target is head followed by target[offset...]: a raise puts a
      // short head in place of the first segments, so a deep target is
      // not copied once per level.
      Segments head;
      std::size_t offset = 0;
      auto size = [&] { return head.size() + target.size() - offset; };
      auto at = [&](std::size_t i) -> const std::string& {
        return i < head.size() ? head[i] : target[offset + i - head.size()];
      };
      for (const Raise* r : chain) {
        const std::size_t n = r->from.size();
        if (size() <= n) continue;
        bool inside = true;
        for (std::size_t i = 0; i < n && inside; ++i) inside = at(i) == r->from[i];
        if (!inside) continue;
        Segments moved = r->to;
        if (n < head.size()) {
          moved.insert(moved.end(), head.begin() + static_cast<std::ptrdiff_t>(n), head.end());
        } else {
          offset += n - head.size();
        }
        head = std::move(moved);
      }
      if (head.empty() && offset == 0) return;
      head.insert(head.end(), target.begin() + static_cast<std::ptrdiff_t>(offset), target.end());
      target = std::move(head);
    };
  }

  // The memos directly inside a folder that has come up for the last time.
  void rewrite_own_memos(const DeepFolder& folder, const std::string& now_at, std::size_t raise) {
    const FolderNode& node = *folder.node;
    if (node.memos.empty()) return;
    const LinkTargetMap moved = follow(raise);
    for (const auto& memo : node.memos) {
      const std::string_view below = std::string_view(memo.path).substr(node.path.size());
      rebase_moved_memo(under_, root_, folder.origin + std::string(below), now_at + std::string(below), moved, now_,
                        memos_);
    }
  }

  // Every memo below a folder that stays where its parent's move left it.
  void rewrite_subtree_memos(const DeepFolder& folder) {
    CarriedFailure& failure = carried_failures_[folder.path];
    failure.parent_raise = folder.parent_raise;
    failure.origin = folder.origin;
    rewrite_below(*folder.node, folder.path, failure);
  }

  // The memos a later scan found below a folder that failed to move after
  // its ancestors had carried it along.
  void rewrite_carried_failure(const FolderNode& node) {
    const auto failure = carried_failures_.find(node.path);
    if (failure != carried_failures_.end()) rewrite_below(node, node.path, failure->second);
  }

  // The memos below node, which lies at `path`, not rewritten yet.
  void rewrite_below(const FolderNode& top, const std::string& path, CarriedFailure& failure) {
    const LinkTargetMap moved = follow(failure.parent_raise);
    const std::size_t cut = top.path.size();
    // In the order of collect_tree_memos, without recursing down a chain.
    std::vector<const FolderNode*> stack{&top};
    while (!stack.empty()) {
      const FolderNode* node = stack.back();
      stack.pop_back();
      for (const auto& memo : node->memos) {
        std::string below = memo.path.substr(cut);
        if (!failure.rewritten.insert(below).second) continue;
        rebase_moved_memo(under_, root_, failure.origin + below, path + below, moved, now_, memos_);
      }
      for (auto it = node->folders.rbegin(); it != node->folders.rend(); ++it) stack.push_back(&*it);
    }
  }

  const platform::Under under_;
  const std::filesystem::path& root_;
  const platform::FileTimeMs now_;
  FlattenReport& report_;
  std::set<std::string>& failed_;
  FolderMoveResult& memos_;
  std::vector<Raise> raises_;
  // The folders raised so far, where they lie now: on the third level,
  // where nothing moves them again.
  std::unordered_map<std::string, std::size_t> raised_to_;
  std::unordered_map<std::string, CarriedFailure> carried_failures_;
  std::unordered_map<std::string, Grandparent> grandparents_;
};

}  // namespace

IoResult<FlattenReport> flatten_deep_folders_at(platform::Under under, const std::filesystem::path& root,
                                               platform::FileTimeMs now) {
  FlattenReport report;
  FolderMoveResult memos;
  std::set<std::string> failed;
  // One scan shows everything but folders whose paths were too long to read
  // before their ancestors came up: a further scan finds those, and finds
  // nothing in the usual case.
  Flattening flattening(under, root, now, report, failed, memos);
  for (;;) {
    auto tree = VELLOX_TRY(scan_storage(under, root, "", 1));
    const std::size_t moves_before = report.moved.size();
    const std::size_t failures_before = report.failed_folders.size();
    flattening.run(tree);
    if (report.moved.size() == moves_before && report.failed_folders.size() == failures_before) {
      // Still out of reach, below a folder that could not move: reported,
      // since the memos inside came up without their links.
      for (auto& path : flattening.carried_unlisted(tree)) report.failed_folders.push_back(std::move(path));
      break;
    }
  }
  report.updated_memos = memos.updated_memos;
  report.failed_memos = std::move(memos.failed_memos);
  report.versions = std::move(memos.versions);
  return report;
}

Json flatten_report_to_json(const FlattenReport& report) {
  Json moved = Json::array();
  for (const auto& m : report.moved) {
    Json item = Json::object();
    item["from"] = sanitize_utf8(m.from);
    item["to"] = sanitize_utf8(m.to);
    moved.push_back(std::move(item));
  }
  auto texts = [](const std::vector<std::string>& list) {
    Json out = Json::array();
    for (const auto& s : list) out.push_back(sanitize_utf8(s));
    return out;
  };
  Json out = Json::object();
  out["moved"] = std::move(moved);
  out["updatedMemos"] = report.updated_memos;
  out["failedMemos"] = texts(report.failed_memos);
  out["failedFolders"] = texts(report.failed_folders);
  out["versions"] = memo_versions_to_json(report.versions);
  return out;
}

}  // namespace vellox::storage
