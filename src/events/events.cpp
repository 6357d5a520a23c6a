/*
 * Builds the JSON payloads of the events sent to the pages and hands them to the Host. Each emit
 * function for a particular event pairs its name with a payload and a target, then goes through
 * emit_event, which checks the name and tries to write the payload before the host sees either.
 * Some events go to all windows, others to the main window or to one given by its label. Paths
 * pass through text_json, since a single invalid byte would make the whole payload unwritable.
 * Failures come back as an EmitResult.
 */
#include "events/events.h"

#include <algorithm>

#include "storage/storage_path.h"

namespace vellox::events {

namespace {

constexpr std::string_view kPrefix = "vellox://";

// Paths on Linux need not be UTF-8; the pages get U+FFFD in their place
// rather than no event at all.
Json text_json(std::string_view text) { return Json(sanitize_utf8(text)); }

}  // namespace

bool is_event_name(std::string_view name) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  // The prefix is known to be there, so this substr cannot throw; a shorter name has already
  // failed the comparison above.
  const std::string_view rest = name.substr(kPrefix.size());
  if (rest.empty() || rest.front() == '-' || rest.back() == '-') return false;
  char previous = 0;
  for (char c : rest) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word && c != '-') return false;
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

EmitResult emit_event(Host& host, std::string_view name, const EventTarget& target, const Json& payload) {
  // A refused name may hold any bytes, so it is sanitized for the error text; past this check the
  // name is plain ASCII.
  if (!is_event_name(name)) return err("invalid event name `" + sanitize_utf8(name) + "`");
  try {
    // The host writes the payload again for the pages; writing it here first
    // turns a payload that cannot be written into the sender's error.
    (void)payload.dump();
  } catch (const Json::exception& e) {
    return err("event payload of `" + std::string(name) + "` cannot be written: " + e.what());
  }
  // A target without a label means all windows. Success says that the event was handed to the
  // host, not that a page handled it.
  if (target.label)
    host.emit_to(*target.label, std::string(name), payload);
  else
    host.emit_all(std::string(name), payload);
  return {};
}

Json change_json(const index::StorageChange& change) {
  using Kind = index::StorageChange::Kind;
  Json out = Json::object();
  switch (change.kind) {
    case Kind::Created: out["kind"] = "created"; break;
    case Kind::Removed: out["kind"] = "removed"; break;
    case Kind::Modified: out["kind"] = "modified"; break;
    case Kind::Renamed:
      out["kind"] = "renamed";
      out["from"] = text_json(change.from);
      out["to"] = text_json(change.to);
      // A rename carries "from" and "to" and returns here, so it has no "path" key.
      return out;
  }
  out["path"] = text_json(change.path);
  return out;
}

Json storage_changed_payload(const index::ChangeBatch& batch) {
  Json changes = Json::array();
  for (const auto& c : batch.changes) changes.push_back(change_json(c));
  Json out = Json::object();
  out["changes"] = std::move(changes);
  out["rescan"] = batch.rescan;
  return out;
}

Json storage_moved_payload(const std::filesystem::path& root, const std::string& id) {
  // An empty batch with rescan set: a page that knows only the usual payload sees no single
  // changes but the request to rescan, and the added "storage" key tells the move apart.
  Json out = storage_changed_payload(index::ChangeBatch{{}, true});
  out["storage"] = Json{{"path", text_json(root.native())}, {"id", text_json(id)}};
  return out;
}

Json trash_returned_payload(const std::vector<ReturnedItem>& items, std::uint64_t images) {
  Json list = Json::array();
  for (const auto& item : items) {
    Json entry = Json::object();
    entry["type"] = item.type;
    entry["path"] = text_json(item.path);
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["items"] = std::move(list);
  out["images"] = images;
  return out;
}

// No paths give no text, and emit_stickies_closed then sends nothing.
std::optional<std::string> stickies_closed_text(const std::vector<std::string>& memo_paths) {
  if (memo_paths.empty()) return std::nullopt;
  if (memo_paths.size() == 1) {
    std::string_view name = memo_paths.front();
    name = storage::path_name(name);
    // Only the lower-case extension is the one the app writes; "plan.MD"
    // keeps its whole name.
    if (name.size() >= 3 && name.substr(name.size() - 3) == ".md") name.remove_suffix(3);
    std::string text = "'";
    text += sanitize_utf8(name);
    text += "' 메모가 삭제되어 스티커를 닫았습니다";
    return text;
  }
  // One number serves for both memos and stickies, so the list must hold one entry per closed
  // sticky; a path listed twice counts twice.
  const std::string n = std::to_string(memo_paths.size());
  return "메모 " + n + "개가 삭제되어 스티커 " + n + "개를 닫았습니다";
}

const char* move_stage_text(MoveStage stage) {
  switch (stage) {
    case MoveStage::Backup: return "backup";
    case MoveStage::Copy: return "copy";
    case MoveStage::Verify: return "verify";
    case MoveStage::Switch: return "switch";
    case MoveStage::Done: return "done";
  }
  // Reached only by a value outside the enum, as each stage returns above.
  return "done";
}

Json storage_move_progress_payload(MoveStage stage, std::uint64_t done, std::uint64_t total,
                                   const std::optional<std::string>& backup_name) {
  Json out = Json::object();
  out["stage"] = move_stage_text(stage);
  out["done"] = done;
  out["total"] = total;
  // The key is present even without a backup, as null, so its absence never has to be handled.
  out["backupName"] = backup_name ? text_json(*backup_name) : Json(nullptr);
  return out;
}

EmitResult emit_storage_changed(Host& host, const index::ChangeBatch& batch) {
  return emit_event(host, kStorageChanged, EventTarget::all(), storage_changed_payload(batch));
}

// Uses the same event name as emit_storage_changed, so one listener receives both.
EmitResult emit_storage_moved(Host& host, const std::filesystem::path& root, const std::string& id) {
  return emit_event(host, kStorageChanged, EventTarget::all(), storage_moved_payload(root, id));
}

EmitResult emit_trash_returned(Host& host, const std::vector<ReturnedItem>& items, std::uint64_t images) {
  return emit_event(host, kTrashReturned, EventTarget::all(), trash_returned_payload(items, images));
}

EmitResult emit_backup_progress(Host& host, unsigned percent) {
  // The payload is a bare number, capped so that a count running over, such as 104, is sent as
  // 100.
  return emit_event(host, kBackupProgress, EventTarget::all(), Json(std::min(percent, 100u)));
}

EmitResult emit_storage_move_progress(Host& host, MoveStage stage, std::uint64_t done, std::uint64_t total,
                                      const std::optional<std::string>& backup_name) {
  return emit_event(host, kStorageMoveProgress, EventTarget::all(),
                    storage_move_progress_payload(stage, done, total, backup_name));
}

EmitResult emit_close_requested(Host& host) {
  return emit_event(host, kCloseRequested, EventTarget::all(), Json(nullptr));
}

EmitResult emit_hide_requested(Host& host, bool notice) {
  Json payload = Json::object();
  payload["notice"] = notice;
  return emit_event(host, kHideRequested, EventTarget::all(), payload);
}

EmitResult emit_session_ending(Host& host) {
  return emit_event(host, kSessionEnding, EventTarget::all(), Json(nullptr));
}

EmitResult emit_stickies_closed(Host& host, const std::vector<std::string>& memo_paths) {
  auto text = stickies_closed_text(memo_paths);
  // Having nothing to tell counts as success, so callers may pass an empty list.
  if (!text) return {};
  return emit_event(host, kStickiesClosed, EventTarget::window(std::string(kMainLabel)), Json(*text));
}

EmitResult emit_open_memo(Host& host, const std::string& path) {
  Json payload = Json::object();
  payload["path"] = text_json(path);
  // Only the main window is told.
  return emit_event(host, kOpenMemo, EventTarget::window(std::string(kMainLabel)), payload);
}

EmitResult emit_sticky_reload(Host& host, const std::string& label) {
  // The label picks the one window that gets the event; the null payload carries nothing more.
  return emit_event(host, kStickyReload, EventTarget::window(label), Json(nullptr));
}

}  // namespace vellox::events
