// Leftovers of interrupted saves, conflict copies and memos written again
// after their files vanished.
#include <algorithm>
#include <cerrno>

#include "commands/memo.h"
#include "memo/naming.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "storage/atomic.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/path_guard.h"
#include "storage/storage_path.h"
#include "text/unicode.h"

namespace vellox::memo_cmd {

namespace pf = vellox::platform;

namespace {

// Both endings are written in lower case because collect_in matches them against the lower-cased
// name, while derive_leftover_memo_path ignores ASCII case and uses the length to cut the ending
// off.
constexpr std::string_view kTmpEnding = ".md.tmp";
constexpr std::string_view kBakEnding = ".md.bak";

// Walks the tree depth first, and every level appends to the same out. The first folder that
// cannot be listed ends the whole walk with its error, so find_interrupted_saves stops before it
// has removed or moved anything.
IoResult<void> collect_in(platform::Under under, const path& folder, SaveLeftovers& out) {
  auto entries = VELLOX_TRY(pf::list_dir(under, folder));
  for (const auto& entry : entries) {
    // This test has to come before the dot-name filter: these names begin with "." themselves and
    // would be skipped there, so they would never be cleaned up.
    if (entry.type == pf::EntryType::File && storage::is_replaced_file_name(entry.name)) {
      out.replaced.push_back(folder / entry.name);
      continue;
    }
    // Dot names hold what is not the user's memos (".trash", ".assets");
    // links may lead anywhere, also out of the storage.
    if (entry.name.empty() || entry.name.front() == '.' || !text::is_valid_utf8(entry.name)) continue;
    if (entry.type == pf::EntryType::Symlink) continue;
    const path full = folder / entry.name;
    if (entry.type == pf::EntryType::Directory) {
      if (auto walked = collect_in(under, full, out); !walked) return walked;
      continue;
    }
    if (entry.type != pf::EntryType::File) continue;
    // Only the comparison uses the lowered name; the path collected keeps the spelling on disk.
    // Lowering may reach beyond ASCII, so derive_leftover_memo_path checks the ending again, and
    // its callers skip a file it refuses.
    const std::string lower = text::to_lower_full(entry.name);
    if (lower.size() < 7) continue;
    if (lower.ends_with(kTmpEnding)) out.temporary.push_back(full);
    else if (lower.ends_with(kBakEnding)) out.backup.push_back(full);
  }
  return {};
}

bool ascii_ci_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Component by component, each compared by its bytes.
bool path_components_less(const path& a, const path& b) {
  // Comparing whole strings would put "a-b/x.md" before "a/x.md", since "-" sorts below "/". By
  // component "a" comes before "a-b", so the memos of one folder stay together.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const path& x, const path& y) { return x.native() < y.native(); });
}

// Strips the root's components from the front and joins the rest with "/": root "/s/memos" and
// "/s/memos/work/a.md" give "work/a.md". Going by component keeps "/s/memos2/a.md" from passing as
// a path below "/s/memos". The comparison is by name only and resolves no links. A path outside
// the root, or the root itself, gives nothing.
std::optional<std::string> relative_to_root(const path& full, const path& root) {
  auto it = full.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (it == full.end() || *it != *r) return std::nullopt;
    ++it;
  }
  std::string out;
  for (; it != full.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out += '/';
    out += it->native();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Zero and negative times become 0; casting a negative time straight to an unsigned type would
// wrap it to a huge value.
std::uint64_t saved_at_ms(platform::FileTimeMs modified) {
  return modified > 0 ? static_cast<std::uint64_t>(modified) : 0;
}

}  // namespace

IoResult<SaveLeftovers> collect_save_leftovers(platform::Under under, const path& folder) {
  SaveLeftovers out;
  VELLOX_TRY(collect_in(under, folder, out));
  return out;
}

// "a.md.tmp" gives "a.md" in the same folder, and "a.MD.TMP" gives "a.md" too. A name that is
// nothing but the ending has no stem and gives nothing.
std::optional<path> derive_leftover_memo_path(const path& leftover, std::string_view ending) {
  const std::string name = leftover.filename().native();
  if (name.size() <= ending.size()) return std::nullopt;
  if (!ascii_ci_equal(std::string_view(name).substr(name.size() - ending.size()), ending)) return std::nullopt;
  return leftover.parent_path() / (name.substr(0, name.size() - ending.size()) + ".md");
}

// The created stamp is the last line of a memo, so finding it shows that the write reached its
// end; a file cut short has lost it.
bool temp_file_is_intact(std::string_view bytes) {
  auto text = memo::decode_memo_text(bytes);
  return text && text->created.has_value();
}

// More than a query: it also clears stale leftovers and puts missing memos back. Backups are
// settled before temporary files, so that a memo just restored is there to be compared with its
// temporary file instead of counting as missing. Removals and moves that fail are ignored; such a
// file stays and is met again by the next call.
AppResult<std::vector<InterruptedSave>> find_interrupted_saves(const storage::ConnectedStorage& storage) {
  const platform::Under under(storage.folder);
  const path& root = storage.root;
  auto leftovers = VELLOX_TRY_MAP(collect_save_leftovers(under, root), app_error_from_io);

  // The outgoing side of a replacement that a crash interrupted: it holds
  // the old text or a second name of a "<memo>.tmp" that is still there
  // (see storage::replace_existing), never anything to offer.
  for (const auto& replaced : leftovers.replaced) (void)pf::remove_file(under, replaced);

  // Backups: put a memo back that is missing, else the backup is stale.
  for (const auto& backup : leftovers.backup) {
    auto memo_full = derive_leftover_memo_path(backup, kBakEnding);
    if (!memo_full) continue;
    // Links are not followed, so even a dangling link under the memo's name counts as present. The
    // move never replaces, which protects a memo that appears between the check and the move.
    if (!pf::stat_path(under, *memo_full, /*follow_links=*/false)) (void)platform::move_no_replace(under, backup, *memo_full);
    else (void)pf::remove_file(under, backup);
  }

  struct Listed {
    path memo;
    path tmp;
  };
  std::vector<Listed> listed;
  for (const auto& tmp : leftovers.temporary) {
    auto memo_full = derive_leftover_memo_path(tmp, kTmpEnding);
    if (!memo_full) continue;
    auto tmp_bytes = pf::read_file(under, tmp);
    // A temporary file that cannot be read is neither offered nor removed, since nothing is known
    // about its text.
    if (!tmp_bytes) continue;
    // Cut short while it was written: the memo still holds its old text.
    if (!temp_file_is_intact(*tmp_bytes)) {
      (void)pf::remove_file(under, tmp);
      continue;
    }
    auto memo_bytes = pf::read_file(under, *memo_full);
    if (!memo_bytes) {
      // With the memo gone, the temporary file is offered whatever its time. After any other read
      // error the two cannot be compared, so both stay untouched and nothing is offered.
      if (memo_bytes.error().is_not_found()) listed.push_back({*memo_full, tmp});
      continue;
    }
    // Equal bytes mean the memo already holds the saved text, so nothing is left to recover.
    if (*memo_bytes == *tmp_bytes) {
      (void)pf::remove_file(under, tmp);
      continue;
    }
    auto tmp_stat = pf::stat_path(under, tmp, /*follow_links=*/false);
    auto memo_stat = pf::stat_path(under, *memo_full, /*follow_links=*/true);
    // Only a strictly newer temporary file is offered: 5000 against a memo of 4000 is listed,
    // while 5000 against 5000 is not.
    if (tmp_stat && memo_stat && tmp_stat->modified > memo_stat->modified) listed.push_back({*memo_full, tmp});
    else (void)pf::remove_file(under, tmp);
  }

  // Stable, because temporary files whose endings differ only in case can lead to the same memo;
  // they keep the order in which they were found.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return path_components_less(a.memo, b.memo); });
  std::vector<InterruptedSave> out;
  for (const auto& item : listed) {
    // The time reported is that of the temporary file, so it tells when the unsaved text was
    // written, not when the memo last changed.
    auto st = VELLOX_TRY_MAP(pf::stat_path(under, item.tmp, /*follow_links=*/false), app_error_from_io);
    auto relative = relative_to_root(item.memo, root);
    if (!relative) continue;
    out.push_back({std::move(*relative), saved_at_ms(st.modified)});
  }
  return out;
}

AppResult<void> resolve_interrupted_save(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                         bool recover) {
  const platform::Under under(storage.folder);
  auto located = VELLOX_TRY(detail::locate_memo_for_write(storage, memo_path));
  const path& full = located.full;
  const path tmp(full.native() + ".tmp");

  // Discarding touches only the temporary file. One that is already gone counts as success, so the
  // call can be repeated.
  if (!recover) {
    auto removed = pf::remove_file(under, tmp);
    if (!removed && !removed.error().is_not_found()) return err(app_error_from_io(removed.error()));
    return {};
  }

  // The file may have changed since find_interrupted_saves listed it, so it is read and judged
  // afresh. If it is missing, recovering fails here.
  auto bytes = VELLOX_TRY_MAP(pf::read_file(under, tmp), app_error_from_io);
  const AppError not_intact = AppError::of(ErrorCode::Io, "임시 파일이 온전하지 않습니다");
  if (!temp_file_is_intact(bytes)) return err(not_intact);
  // Only a file of ours takes the memo's place: never a link planted there.
  auto tmp_stat = VELLOX_TRY_MAP(pf::stat_path(under, tmp, /*follow_links=*/false), app_error_from_io);
  if (tmp_stat.type != pf::EntryType::File) return err(not_intact);

  auto current = pf::read_file(under, full);
  if (current && *current == bytes) {
    (void)pf::remove_file(under, tmp);
    return {};
  }
  // Only a missing memo may be treated as absent. One that exists but cannot be read stops the
  // recovery before anything is replaced.
  if (!current && !current.error().is_not_found()) return err(app_error_from_io(current.error()));

  // The temporary file itself becomes the memo, in one step: rewriting its
  // bytes would first remove the very file being recovered, and the disk
  // that interrupted the save may well still be full. Until that step the
  // temporary file stays where it is; a memo moved away meanwhile is not
  // brought back (NOT_FOUND, and the text is still offered).
  VELLOX_TRY_MAP(current ? storage::replace_existing(under, tmp, full) : pf::move_no_replace(under, tmp, full), app_error_from_io);
  return {};
}

// The memo itself is neither read nor changed and need not exist; only its folder must. The copy
// gets a created stamp of now.
AppResult<std::string> save_conflict_copy(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                          const std::vector<std::string>& lines, platform::FileTimeMs now) {
  const platform::Under under(storage.folder);
  auto located = VELLOX_TRY(detail::locate_memo_for_write(storage, memo_path, &lines));

  const path folder = located.full.parent_path();
  if (!pf::is_directory(under, folder)) return err(file_not_found_error("폴더가 없습니다: " + std::string(memo_path)));
  const std::string name(storage::path_name(located.normalized));
  const std::size_t budget = memo::compute_max_stem_len(folder);
  // The cut drops ".md", so "plan.md" passes on "plan". It cannot underflow, because locating the
  // memo has already required a name with that ending.
  auto conflict_stem = memo::make_conflict_copy_stem(name.substr(0, name.size() - 3), budget);
  if (!conflict_stem) return err(memo::build_conflict_copy_too_long_error(memo_path));
  // This listing may be out of date by the time of the write; the exclusive create in
  // write_memo_under_free_name settles any clash.
  auto taken = VELLOX_TRY_MAP(storage::list_taken_memo_stems(under, folder), app_error_from_io);

  return detail::write_memo_under_free_name(under, folder, storage::path_parent(located.normalized), *conflict_stem, taken,
                                            budget, memo::render_memo_text(lines, detail::stamp_of_now(now)),
                                            memo::build_conflict_copy_too_long_error(memo_path));
}

// Answers true when the memo was written and false when something already holds the name, which is
// then left alone. Unlike save_conflict_copy it creates missing folders. The new file carries a
// created stamp of now.
AppResult<bool> recreate_memo(const storage::ConnectedStorage& storage, std::string_view memo_path,
                              const std::vector<std::string>& lines, platform::FileTimeMs now) {
  const platform::Under under(storage.folder);
  auto located = VELLOX_TRY(detail::locate_memo_for_write(storage, memo_path, &lines));
  const path& full = located.full;

  // Without following links, a dangling link also counts as taken, so nothing is written through
  // it.
  if (pf::stat_path(under, full, /*follow_links=*/false)) return false;
  VELLOX_TRY_MAP(pf::create_dirs(under, full.parent_path()), app_error_from_io);
  auto written = detail::write_new_memo_file(under, full, memo::render_memo_text(lines, detail::stamp_of_now(now)));
  if (!written) {
    // Something took the name since the check: it stays as it is.
    if (written.error().kind() == IoKind::AlreadyExists) return false;
    return err(app_error_from_io(written.error()));
  }
  return true;
}

// No saves give an empty array, not null.
Json interrupted_saves_to_json(const std::vector<InterruptedSave>& saves) {
  Json out = Json::array();
  for (const auto& s : saves) {
    Json item = Json::object();
    item["path"] = s.path;
    item["savedAtMs"] = s.saved_at_ms;
    out.push_back(std::move(item));
  }
  return out;
}

namespace detail {

// The arg entries of each command stand in the order of its handler's parameters, so the two must
// be changed together.
void register_recovery_commands(CommandTable& table) {
  table.sync(
      "find_interrupted_saves",
      [](const storage::ConnectedStorage& storage) -> AppResult<Json> {
        auto found = VELLOX_TRY(find_interrupted_saves(storage));
        return interrupted_saves_to_json(found);
      },
      arg::storage());

  table.sync(
      "resolve_interrupted_save",
      [](std::string memo_path, bool recover, const storage::ConnectedStorage& storage) {
        return resolve_interrupted_save(storage, memo_path, recover);
      },
      arg::text("path"), arg::flag("recover"), arg::storage());

  table.sync(
      "save_conflict_copy",
      [](std::string memo_path, std::vector<std::string> lines, const storage::ConnectedStorage& storage) {
        // The clock is read here, once per call, and handed down, so the functions below depend
        // only on their arguments for the stamp.
        return save_conflict_copy(storage, memo_path, lines, pf::now_ms());
      },
      arg::text("path"), arg::text_list("lines"), arg::storage());

  table.sync(
      "recreate_memo",
      [](std::string memo_path, std::vector<std::string> lines, const storage::ConnectedStorage& storage) {
        return recreate_memo(storage, memo_path, lines, pf::now_ms());
      },
      arg::text("path"), arg::text_list("lines"), arg::storage());
}

}  // namespace detail
}  // namespace vellox::memo_cmd
