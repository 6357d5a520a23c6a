#pragma once
// The fixed description of the application that the desktop shell is built
// from: identity, the window that exists from the start, where the pages come
// from, their content security policy and the per-window command
// permissions. Built once before the event loop runs and only read after.
// Free of GTK so that it can be checked without a display.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/permissions.h"

namespace vellox::host {

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;   // also the single-instance name on the session bus
  std::string description;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A window that the shell creates at start.
struct WindowDecl {
  std::string label;
  std::string title;
  std::string page;                      // asset path without the leading "/"
  LogicalSize inner_size;
  std::optional<LogicalSize> min_size;   // none: the window may shrink freely
  bool visible = false;                  // the setup hook shows it
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool devtools = false;
};

struct CspDirective {
  std::string name;
  std::string sources;
};

// Where the pages come from: scheme://host/, the only origin whose pages the
// views show and whose calls the shell takes.
struct PageOrigin {
  std::string scheme;
  std::string host;

  std::string url_of(std::string_view asset_path) const;   // "index.html" -> "scheme://host/index.html"
  std::string text() const;                                // "scheme://host"
  // Exactly this origin: same scheme (ASCII case-insensitive), same host, no
  // port and no user part.
  bool contains(std::string_view uri) const;
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowDecl> windows;
  PageOrigin origin;
  std::string image_scheme;                 // stored images
  std::vector<CspDirective> csp;
  PermissionTable permissions;

  const WindowDecl* window(std::string_view label) const;
  // The Content-Security-Policy header of every HTML response: each directive
  // as name, a space and its sources, joined by "; ".
  std::string csp_header() const;
};

// The context of this application.
AppContext generated_context();

// The content type that a served asset gets from its file extension
// (case-insensitive); "application/octet-stream" when unknown.
std::string_view mime_type_for_path(std::string_view path);
bool is_html_path(std::string_view path);

// The page served in place of a missing front-end build, so a developer who
// forgot to build the pages sees why the window is empty.
std::string_view missing_front_end_page();

}  // namespace vellox::host
