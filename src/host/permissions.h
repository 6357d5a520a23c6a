#pragma once
// Which window may call which command. The shell checks every call of a page
// against this table by the label of the calling window (taken from the web
// view, never from the page) before anything runs.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vellox::host {

// Keys of the shell's own services. Application commands are keyed by their
// names.
inline constexpr std::string_view kEventListen = "event:listen";
inline constexpr std::string_view kEventUnlisten = "event:unlisten";
inline constexpr std::string_view kDialogOpen = "dialog:open";
inline constexpr std::string_view kWindowStartDragging = "window:start_dragging";
// Prints the window's page through the web view's print dialog; answers true
// once printed, false when the user cancelled.
inline constexpr std::string_view kWindowPrint = "window:print";

// Glob match of a window-label pattern: "*" stands for any run of characters
// (the empty run included); every other character must match exactly.
bool label_matches(std::string_view pattern, std::string_view label);

// One grant: the window-label patterns it admits. Every grant is for the
// application's own pages only; a page from anywhere else is refused.
struct Grant {
  std::vector<std::string> windows;
};

enum class Access {
  Allowed,   // hand the call to its handler
  Refused,   // answer acl_refused_text; nothing runs
  Unknown,   // no such key for a window that exists: answer "Command X not found"
};

class PermissionTable {
 public:
  void grant(std::string key, std::vector<std::string> window_patterns);

  // The decision for one call:
  // - a page that is not one of the application's own is refused everything;
  // - a label that no pattern of the table matches ("mainx", "sticky") is
  //   refused everything;
  // - a key in the table is allowed when one of its grants matches the
  //   label, else refused;
  // - a key not in the table is unknown: no handler exists for it, and the
  //   caller learns that the command does not exist rather than that it was
  //   forbidden.
  Access check(std::string_view key, std::string_view label, bool own_origin) const;

  bool contains(std::string_view key) const;
  const std::vector<Grant>* grants(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::size_t size() const { return table_.size(); }

 private:
  bool label_known(std::string_view label) const;

  std::map<std::string, std::vector<Grant>, std::less<>> table_;
  std::vector<std::string> patterns_;   // every pattern in use, once
};

// "Command {key} not allowed by ACL"
std::string acl_refused_text(std::string_view key);

// The table of this application: each command of the manifest for the
// windows it names; listening to events for both kinds of window; the open
// dialog for "main"; the window drag for "sticky-*".
PermissionTable default_permissions();

}  // namespace vellox::host
