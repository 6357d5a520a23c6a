/*
 * Decides which window label may use which key, by matching labels against glob patterns. Grants
 * fill a key table and a list of distinct patterns; a check first asks whether the label fits some
 * pattern at all, then looks up the key, then tries that key's own patterns. The default table is
 * built from the command manifest plus the shell's own services.
 */
#include "host/permissions.h"

#include <algorithm>

#include "host/command_manifest.h"
#include "host/host.h"

namespace vellox::host {

// On a mismatch the last "*" takes one more character and matching resumes after it. "sticky-*"
// matches "sticky-12" and "sticky-", but not "sticky", whose end leaves the "-" unmatched.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: the last "*" seen.
  size_t p = 0, l = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    // Tested before plain equality, so a "*" in the label cannot use up the pattern's "*" as a
    // literal.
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
  // Must run before the move below, which empties window_patterns.
  for (const auto& pattern : window_patterns)
    if (std::find(patterns_.begin(), patterns_.end(), pattern) == patterns_.end()) patterns_.push_back(pattern);
  // A repeated key gains a further grant; earlier ones stay in force.
  table_[std::move(key)].push_back(Grant{std::move(window_patterns)});
}

bool PermissionTable::label_known(std::string_view label) const {
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const std::string& pattern) { return label_matches(pattern, label); });
}

Access PermissionTable::check(std::string_view key, std::string_view label, bool own_origin) const {
  // Comes before the key lookup, so a foreign page or unmatched label gets Refused even for a
  // missing key and cannot learn which keys exist.
  if (!own_origin || !label_known(label)) return Access::Refused;
  auto it = table_.find(key);
  if (it == table_.end()) return Access::Unknown;
  for (const Grant& grant : it->second)
    for (const auto& pattern : grant.windows)
      if (label_matches(pattern, label)) return Access::Allowed;
  // The key exists, but for other windows: a key granted to "sticky-*" alone is refused to "main".
  return Access::Refused;
}

bool PermissionTable::contains(std::string_view key) const { return table_.find(key) != table_.end(); }

// Null for a missing key; otherwise the pointer refers into the table and must not outlive it.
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

PermissionTable default_permissions() {
  PermissionTable table;
  // A command that names no windows gets no entry from this loop.
  for (const ManifestCommand& command : command_manifest())
    for (std::string_view window : command.windows) table.grant(std::string(command.name), {std::string(window)});
  const std::string main(kMainLabel);
  const std::string sticky = "sticky-*";
  for (std::string_view key : {kEventListen, kEventUnlisten}) {
    table.grant(std::string(key), {main});
    table.grant(std::string(key), {sticky});
  }
  table.grant(std::string(kDialogOpen), {main});
  table.grant(std::string(kWindowPrint), {main});
  table.grant(std::string(kWindowStartDragging), {sticky});
  return table;
}

}  // namespace vellox::host
