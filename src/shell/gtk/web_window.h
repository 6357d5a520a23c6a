#pragma once
// One window of the shell: its GTK window, its web view and the view's own
// user content manager. The label belongs to the window and is what the
// permission check reads; a page cannot change it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vellox::shell {

class GtkHost;

struct WebWindow {
  GtkHost* host = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The page finished loading once; from then on the view stays on it.
  bool page_loaded = false;

  // The pointer press that a window drag starts from, while it is held.
  bool pressed = false;
  guint button = 0;
  gint x_root = 0;
  gint y_root = 0;
  guint32 press_time = 0;

  // Last reported geometry, so that only changes are reported.
  std::optional<std::pair<int, int>> position;
  std::optional<std::pair<int, int>> size;

  // Frameless and resizable: the page has no border to pull, so presses on
  // the outermost pixels resize the window.
  bool edge_resize = false;
  bool edge_cursor = false;  // a resize cursor is showing
  // The window's own background colour, when it has one.
  GtkCssProvider* background = nullptr;
  // Called once when the page first finishes loading; dropped with the
  // window otherwise.
  std::function<void()> on_page_loaded;

  ~WebWindow() {
    if (background) g_object_unref(background);
  }
};

}  // namespace vellox::shell
