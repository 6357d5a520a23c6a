#include "host/permissions.h"

#include <algorithm>

namespace vellox::host {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: the last "*" seen.
  size_t p = 0, l = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void PermissionTable::grant(std::string key, std::vector<std::string> window_patterns) {
  for (const auto& pattern : window_patterns)
    if (std::find(patterns_.begin(), patterns_.end(), pattern) == patterns_.end()) patterns_.push_back(pattern);
  table_[std::move(key)].push_back(Grant{std::move(window_patterns)});
}

bool PermissionTable::label_known(std::string_view label) const {
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const std::string& pattern) { return label_matches(pattern, label); });
}

Access PermissionTable::check(std::string_view key, std::string_view label, bool own_origin) const {
  if (!own_origin || !label_known(label)) return Access::Refused;
  auto it = table_.find(key);
  if (it == table_.end()) return Access::Unknown;
  for (const Grant& grant : it->second)
    for (const auto& pattern : grant.windows)
      if (label_matches(pattern, label)) return Access::Allowed;
  return Access::Refused;
}

bool PermissionTable::contains(std::string_view key) const { return table_.find(key) != table_.end(); }

const std::vector<Grant>* PermissionTable::grants(std::string_view key) const {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

std::vector<std::string> PermissionTable::keys() const {
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& [key, grants] : table_) out.push_back(key);
  return out;
}

std::string acl_refused_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

const std::vector<std::string_view>& application_commands() {
  static const std::vector<std::string_view> names = {
      "align_memo_names",
      "app_version",
      "backup_cancel",
      "backup_check",
      "backup_info",
      "backup_inspect",
      "backup_postpone",
      "backup_restore",
      "backup_start",
      "check_missing_images",
      "check_move_target",
      "check_open_target",
      "close_main_window",
      "close_sticky",
      "create_default_storage",
      "create_folder",
      "create_memo",
      "daily_image_cleanup",
      "empty_expired_trash",
      "empty_trash",
      "export_memo_html",
      "find_deep_folders",
      "find_default_storage",
      "find_interrupted_saves",
      "finish_old_storage",
      "flatten_deep_folders",
      "hide_main_window",
      "import_image",
      "import_image_data",
      "list_recent_storages",
      "list_trash",
      "load_app_config",
      "load_tree",
      "memo_info",
      "move_folder",
      "move_memo",
      "move_storage",
      "move_to_trash",
      "open_folder_in_explorer",
      "open_image_in_photos",
      "open_sticky_memo",
      "open_storage",
      "open_storage_in_subfolder",
      "open_web_url",
      "pending_old_storage",
      "pick_image_files",
      "pin_sticky",
      "print_memo_body",
      "process_returned_bundles",
      "read_memo_content",
      "read_trash_memo",
      "reconnect_last_storage",
      "recreate_memo",
      "remove_recent_storage",
      "rename_folder",
      "rename_memo",
      "rename_memo_by_title",
      "rename_memo_for_outside_edit",
      "resolve_interrupted_save",
      "restore_from_trash",
      "restore_missing_images",
      "restore_stickies",
      "save_app_config",
      "save_conflict_copy",
      "save_expanded_folders",
      "save_last_memo",
      "save_memo_content",
      "save_sidebar_width",
      "save_sort_order",
      "search_memos",
      "search_trash",
      "session_saves_done",
      "set_autostart",
      "set_backup_location",
      "set_close_guard",
      "set_memo_created",
      "set_sticky_always_on_top",
      "set_sticky_color",
      "show_memo_in_explorer",
      "show_storage_lost",
      "startup_elapsed_ms",
      "sticky_content",
      "storage_stats",
      "sync_title_to_file_name",
      "watch_storage",
  };
  return names;
}

const std::vector<std::string_view>& sticky_commands() {
  static const std::vector<std::string_view> names = {
      "sticky_content", "set_sticky_color", "set_sticky_always_on_top",
      "close_sticky",   "open_sticky_memo", "open_web_url",
  };
  return names;
}

PermissionTable default_permissions() {
  const std::string main = "main";
  const std::string sticky = "sticky-*";
  PermissionTable table;
  for (std::string_view name : application_commands()) table.grant(std::string(name), {main});
  for (std::string_view name : sticky_commands()) table.grant(std::string(name), {sticky});
  for (std::string_view key : {kEventListen, kEventUnlisten}) {
    table.grant(std::string(key), {main});
    table.grant(std::string(key), {sticky});
  }
  table.grant(std::string(kDialogOpen), {main});
  table.grant(std::string(kWindowStartDragging), {sticky});
  return table;
}

}  // namespace vellox::host
