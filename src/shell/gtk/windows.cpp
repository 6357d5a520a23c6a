/*
 * Creates, drives and destroys the shell's GTK windows, each with one WebKit view. make_window
 * builds a WebWindow, gives its raw address to the signal handlers and stores it in windows_,
 * which owns it until "destroy" leads to forget_window. The handlers turn GTK and WebKit signals
 * into calls on the host, which passes window events on to the hooks. Calls that touch GTK run on
 * the main thread through on_main; window_exists and window_labels read a separate label list
 * under a mutex instead, so they need not wait for that thread.
 */
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>

#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gtk_host.h"
#include "shell/gtk/web_window.h"
#ifdef VELLOX_AUTOMATION
#include "shell/gtk/test_input_method.h"
#include "shell/gtk/test_picker.h"
#endif

namespace vellox::shell {

namespace {

constexpr const char* kChannel = "vellox";
constexpr const char* kFreezeScript = "Object.freeze(Object.prototype);";

// GDK gives logical units, and the result is in physical pixels: a monitor of 1920x1080 at x 1920
// with scale 2 becomes 3840x2160 at x 3840. Width and height are widened to 64 bits before the
// multiplication.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{area.x * scale, area.y * scale, static_cast<std::int64_t>(area.width) * scale,
                 static_cast<std::int64_t>(area.height) * scale, static_cast<double>(scale)};
}

void set_window_background(WebWindow& w, Rgb color) {
  // With channels up to 255 the rule takes at most 48 characters and its end mark, so the buffer
  // has room to spare.
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgb(%u, %u, %u); }", static_cast<unsigned>(color.red),
                static_cast<unsigned>(color.green), static_cast<unsigned>(color.blue));
  // The provider is made and attached once per window. Later calls load new text into the same
  // provider, which replaces the old rule instead of stacking another on the style context.
  // ~WebWindow releases the reference.
  if (!w.background) {
    w.background = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)),
                                   GTK_STYLE_PROVIDER(w.background), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_css_provider_load_from_data(w.background, css, -1, nullptr);
}

// ---- signal handlers of a window and its view ----

WebWindow* of(gpointer data) { return static_cast<WebWindow*>(data); }

// TRUE tells WebKit that the message is taken care of, which leaves handle_script_message in
// charge of answering through the reply object.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  WebWindow* w = of(data);
  w->host->handle_script_message(*w, value, reply);
  return TRUE;
}

// Navigations and new windows are decided on the spot, and TRUE reports that. Other decisions,
// such as those about a response, return FALSE and get WebKit's default treatment.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  WebWindow* w = of(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Our own pages only: a link, a dropped file or a script cannot take
      // the window anywhere else. Once the page has loaded it stays: a
      // reload or a history step would throw away the text it has not saved.
      if (uri && !w->page_loaded && w->host->context().origin.contains(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// WebKit asks here for the view of a new window; a null answer means that none is opened.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // The pages paste through ordinary paste events; reading the clipboard is
  // the one request that can stand, everything else (location, camera,
  // notifications) is refused.
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Editing entries stay; anything that would navigate, open a window or
  // download goes.
  static const WebKitContextMenuAction refused[] = {
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
      WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
  };
  // Removing an entry changes the list that the menu owns, so the walk runs over a copy of it.
  // Only the copy's nodes are freed at the end; the items still belong to the menu.
  g_autoptr(GList) items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    // Read once before the inner loop, because the item may be gone after its removal while the
    // comparisons go on.
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    for (WebKitContextMenuAction r : refused)
      if (action == r) webkit_context_menu_remove(menu, item);
  }
  // Separators left at the ends or doubled would look broken.
  while (GList* first = webkit_context_menu_get_items(menu)) {
    auto* item = static_cast<WebKitContextMenuItem*>(first->data);
    if (!webkit_context_menu_item_is_separator(item)) break;
    webkit_context_menu_remove(menu, item);
  }
  while (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
    auto* item = static_cast<WebKitContextMenuItem*>(last->data);
    if (!webkit_context_menu_item_is_separator(item)) break;
    webkit_context_menu_remove(menu, item);
  }
  // TRUE keeps the menu from opening, which is wanted when nothing is left in it.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// The flag is set before the host is told, so whatever the page-loaded callback does,
// on_decide_policy already refuses further navigation.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  of(data)->page_loaded = true;
  of(data)->host->page_loaded(*of(data));
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // An end that the program itself asked for is no crash and must not bring the page back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "[창] %s 창의 화면 프로세스가 끝나 페이지를 다시 엽니다\n", of(data)->label.c_str());
  // The page is gone with its process; this load is the only way back.
  of(data)->page_loaded = false;
  // This works only because page_loaded was cleared first: on_decide_policy would refuse the
  // reload otherwise, and the window would stay empty.
  webkit_web_view_reload(view);
}

// Which border of a frameless window a point of its view lies on: a band of
// a few pixels along each side, with longer stretches at the corners so
// that they are easy to catch.
std::optional<GdkWindowEdge> resize_edge_at(GtkWidget* view, double x, double y) {
  constexpr double kBand = 5;
  constexpr double kCorner = 14;
  const double width = gtk_widget_get_allocated_width(view);
  const double height = gtk_widget_get_allocated_height(view);
  // The far sides use >= so that both bands are equally wide: in a view 800 wide, left covers x
  // from 0 up to 5 and right covers x from 795 on.
  const bool left = x < kBand, right = x >= width - kBand, top = y < kBand, bottom = y >= height - kBand;
  const bool near_left = x < kCorner, near_right = x >= width - kCorner;
  const bool near_top = y < kCorner, near_bottom = y >= height - kCorner;
  // Corners are tested before plain sides, which would otherwise win. In a view of 800x600 the
  // point (10, 3) lies in the top band and within 14 of the left side, so it is north-west; (20,
  // 3) is plain north. The point (10, 10) is near the corner but in no band, so it gives nullopt
  // and belongs to the page.
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* resize_cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  // Reached only by a value outside the enumeration, since the switch names each edge.
  return "default";
}

// Runs ahead of the view's own motion handler. In the resize band it sets the cursor and keeps the
// event from the page; elsewhere the event goes through.
gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
  WebWindow* w = of(data);
  if (!w->edge_resize) return FALSE;
  const auto edge = resize_edge_at(view, event->x, event->y);
  GdkWindow* gdk = gtk_widget_get_window(view);
  if (!gdk) return FALSE;
  if (edge) {
    g_autoptr(GdkCursor) cursor = gdk_cursor_new_from_name(gtk_widget_get_display(view), resize_cursor_name(*edge));
    gdk_window_set_cursor(gdk, cursor);
    w->edge_cursor = true;
    return TRUE;  // the page would put its own cursor back
  }
  // The cursor is reset just once, on the first motion after leaving the band. Resetting it on
  // each motion would fight with the cursors that the page sets.
  if (w->edge_cursor) {
    gdk_window_set_cursor(gdk, nullptr);
    w->edge_cursor = false;
  }
  return FALSE;
}

gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
  WebWindow* w = of(data);
  if (w->edge_resize && event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    // A press on the band is handed to the window manager as a resize. It returns before the press
    // is recorded, so the same press cannot also start a window drag, and the page never sees it.
    if (const auto edge = resize_edge_at(view, event->x, event->y)) {
      gtk_window_begin_resize_drag(w->window, *edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                   static_cast<gint>(event->y_root), event->time);
      return TRUE;
    }
  }
  // GDK reports double and triple clicks as additional events of other types, which this test
  // leaves out. The root coordinates and the time are kept because a drag begun later by the page
  // needs those of the original press.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    w->pressed = true;
    w->button = event->button;
    w->x_root = static_cast<gint>(event->x_root);
    w->y_root = static_cast<gint>(event->y_root);
    w->press_time = event->time;
  }
  return FALSE;
}

// Clearing the flag ends the period in which the recorded press may start a drag. The event still
// goes on to the page.
gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) of(data)->pressed = false;
  return FALSE;
}

// The hook's answer decides. TRUE stops GTK and the window stays; FALSE lets GTK destroy it, which
// then leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WebWindow* w = of(data);
  bool stop = false;
  w->host->handle_window_event(*w, WindowEvent{WindowEventKind::CloseRequested}, &stop);
  return stop ? TRUE : FALSE;
}

// forget_window frees the WebWindow, so the data pointer must not be used after this call.
void on_destroy(GtkWidget*, gpointer data) {
  WebWindow* w = of(data);
  w->host->forget_window(*w);
}

// Runs before the window's own handler, which ends the signal: the new size
// is the event's, the position the window's place on the screen.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  WebWindow* w = of(data);
  // Only events for the window's own GdkWindow describe its geometry; others are passed on unread.
  if (event->window != gtk_widget_get_window(widget)) return FALSE;
  GtkWindow* window = GTK_WINDOW(widget);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  const int width = event->width, height = event->height;
  // Positions go to the core in physical pixels, sizes in logical ones.
  const int scale = gtk_widget_get_scale_factor(widget);
  // At scale 2 a window at (100, 50) with 800x600 is reported at (200, 100), its size still
  // 800x600.
  x *= scale;
  y *= scale;
  // GTK sends the same event for moves and resizes, so each half is compared with the value last
  // reported. Both optionals start empty, which makes the first event report both. The new value
  // is stored before the hook runs, so a configure event that the hook causes is compared with the
  // current state.
  if (!w->position || *w->position != std::make_pair(x, y)) {
    w->position = std::make_pair(x, y);
    WindowEvent moved{WindowEventKind::Moved};
    moved.x = x;
    moved.y = y;
    w->host->handle_window_event(*w, moved);
  }
  if (!w->size || *w->size != std::make_pair(width, height)) {
    w->size = std::make_pair(width, height);
    WindowEvent resized{WindowEventKind::Resized};
    resized.width = width;
    resized.height = height;
    w->host->handle_window_event(*w, resized);
  }
  return FALSE;
}

// FALSE, here and in on_focus_out, lets GTK's own focus handling go on; the view depends on it to
// gain and lose the keyboard.
gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  of(data)->host->handle_window_event(*of(data), WindowEvent{WindowEventKind::Focused});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  of(data)->host->handle_window_event(*of(data), WindowEvent{WindowEventKind::Blurred});
  return FALSE;
}

}  // namespace

// Position, background and the page-loaded callback are not set here and keep the defaults of
// WindowSpec; a caller that wants them fills them in afterwards.
WindowSpec window_spec_from_decl(const host::WindowDecl& decl) {
  WindowSpec spec;
  spec.label = decl.label;
  spec.title = decl.title;
  spec.page = decl.page;
  spec.inner_size = WindowSize{decl.inner_size.width, decl.inner_size.height};
  if (decl.min_size) spec.min_size = WindowSize{decl.min_size->width, decl.min_size->height};
  spec.visible = decl.visible;
  spec.resizable = decl.resizable;
  spec.decorations = decl.decorations;
  spec.always_on_top = decl.always_on_top;
  spec.skip_taskbar = decl.skip_taskbar;
  spec.devtools = decl.devtools;
  return spec;
}

// ---- windows ----

Result<void, std::string> GtkHost::create_window(const WindowSpec& spec) {
  // GTK may only be used from the main thread, so the work is passed there and the caller waits
  // for its result.
  return on_main<Result<void, std::string>>([&] { return make_window(spec); });
}

// Main thread only. The signal handlers receive the raw address of the WebWindow while the local
// unique_ptr still owns it; moving that pointer into windows_ at the end leaves the address
// unchanged, so the handlers stay valid.
Result<void, std::string> GtkHost::make_window(const WindowSpec& spec) {
  if (spec.label.empty()) return err(std::string("a window needs a label"));
  if (windows_.count(spec.label)) return err("a window labelled `" + spec.label + "` exists");
  auto w = std::make_unique<WebWindow>();
  w->host = this;
  w->label = spec.label;

  // Each view has a content manager of its own: a message that arrives on it
  // comes from this window, whatever the page claims.
  w->content = webkit_user_content_manager_new();
  const std::string own_pages = context_.origin.text() + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  // Both scripts run at document start, ahead of the page's own, in the top frame only and just on
  // pages of the app's origin. The freeze keeps later scripts from changing what plain objects
  // inherit.
  for (const char* source : {static_cast<const char*>(kBridgeScript), kFreezeScript}) {
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               allow, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
  }
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kChannel, nullptr)) {
    // ~WebWindow does not release the content manager, so this early return has to. Later on the
    // reference is dropped by forget_window.
    g_object_unref(w->content);
    return err("the command channel of `" + spec.label + "` could not be registered");
  }
  // The part after "::" must equal kChannel; if only one of them is changed, messages no longer
  // reach the handler.
  g_signal_connect(w->content, "script-message-with-reply-received::vellox", G_CALLBACK(on_script_message), w.get());

#ifdef VELLOX_AUTOMATION
  const gboolean developer_extras = spec.devtools ? TRUE : FALSE;
#else
  // The app as shipped has no inspector, whatever a window asks for.
  const gboolean developer_extras = FALSE;
#endif
  // The pages draw without composited layers. What they draw (text, a tree,
  // a few dialogs) gains nothing from them, and where GL is software-rendered
  // (no graphics card, a remote desktop) the layers' textures and caches live
  // in the web process's own memory and grow with each dialog and redraw over
  // a day of use.
  g_autoptr(WebKitSettings) settings = webkit_settings_new_with_settings(
      "enable-developer-extras", developer_extras, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
      options_.automation ? TRUE : FALSE, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      nullptr);
  // The context, the content manager and the automation flag can only be given at construction,
  // hence g_object_new with properties rather than setters.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->content, "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w.get());
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
#ifdef VELLOX_AUTOMATION
  // Actions are named per application, and adding one under a name in use replaces the earlier
  // one, so only one window installs them.
  if (options_.automation && spec.label == "main") {
    install_test_input_method(app_, w->view);
    install_test_picker(app_);
  }
#endif
  // These handlers run before the view's built-in ones, so a TRUE from them keeps the event from
  // the page.
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w.get());
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button_release), w.get());
  g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(on_motion), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  w->on_page_loaded = spec.on_page_loaded;
  w->edge_resize = !spec.decorations && spec.resizable;

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, spec.title.c_str());
  // Rounding can give 0, as for 0.4, and GTK reads -1 as "no default size"; the lower bound of 1
  // rules out both.
  gtk_window_set_default_size(w->window, std::max(1, static_cast<int>(std::lround(spec.inner_size.width))),
                              std::max(1, static_cast<int>(std::lround(spec.inner_size.height))));
  // The minimum is requested on the view, not on the window, so it measures the content without
  // the title bar and borders.
  if (spec.min_size)
    gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(std::lround(spec.min_size->width)),
                                static_cast<int>(std::lround(spec.min_size->height)));
  gtk_window_set_resizable(w->window, spec.resizable);
  gtk_window_set_decorated(w->window, spec.decorations);
  gtk_window_set_keep_above(w->window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(w->window, spec.skip_taskbar);
  if (spec.background) {
    // The page paints the same colour; until it does, neither the window nor
    // the empty view shows another.
    const GdkRGBA rgba{spec.background->red / 255.0, spec.background->green / 255.0, spec.background->blue / 255.0, 1.0};
    webkit_web_view_set_background_color(w->view, &rgba);
    set_window_background(*w, *spec.background);
  }
  // The position comes in physical pixels, but GTK moves windows in logical ones: at scale 2, x
  // 400 becomes 200.
  if (spec.position) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    gtk_window_move(w->window, spec.position->x / scale, spec.position->y / scale);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  gtk_application_add_window(app_, w->window);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());

  // The scripts, the message channel and the policy handler must be in place before this line, as
  // the first load already needs them. A window that starts hidden loads its page too.
  webkit_web_view_load_uri(w->view, context_.origin.url_of(spec.page).c_str());
  if (spec.visible) gtk_widget_show(GTK_WIDGET(w->window));

  {
    // labels_ repeats the keys of windows_ for readers on other threads. The map itself has no
    // lock and belongs to the main thread, so both must be changed together, here and in
    // forget_window.
    std::lock_guard lock(labels_mutex_);
    labels_.push_back(spec.label);
  }
  windows_.emplace(spec.label, std::move(w));
  return {};
}

// The callback is moved out and the member cleared before the call. It therefore runs once, even
// when the page loads again after its process ended, and it stays alive if it closes the window.
// The explicit null is needed because a moved-from std::function has no defined content.
void GtkHost::page_loaded(WebWindow& window) {
  if (!window.on_page_loaded) return;
  auto loaded = std::move(window.on_page_loaded);
  window.on_page_loaded = nullptr;
  loaded();
}

void GtkHost::forget_window(WebWindow& window) {
  // Copied because the hook at the end needs the label after the WebWindow has been freed.
  const std::string label = window.label;
  auto it = windows_.find(label);
  // The address is compared as well as the label, so a different window registered under the same
  // label is left alone.
  if (it == windows_.end() || it->second.get() != &window) return;
  std::unique_ptr<WebWindow> gone = std::move(it->second);
  windows_.erase(it);
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(std::remove(labels_.begin(), labels_.end(), label), labels_.end());
  }
  // The view and the content manager can outlive the WebWindow if something else holds a
  // reference. Their handlers carry its raw address, so they are disconnected before it is freed.
  g_signal_handlers_disconnect_by_data(gone->window, gone.get());
  g_signal_handlers_disconnect_by_data(gone->view, gone.get());
  g_signal_handlers_disconnect_by_data(gone->content, gone.get());
  webkit_user_content_manager_unregister_script_message_handler(gone->content, kChannel);
  g_object_unref(gone->content);
  gone.reset();
  // Told last, when the window is gone from both windows_ and labels_: a hook that asks finds no
  // such window and may create a new one under the same label.
  if (hooks_.window_event) hooks_.window_event(label, WindowEvent{WindowEventKind::Destroyed});
}

// Without a hook the answer is false, so a close goes ahead. Callers that cannot act on the answer
// leave stop_close null.
void GtkHost::handle_window_event(WebWindow& window, const WindowEvent& event, bool* stop_close) {
  const bool stop = hooks_.window_event ? hooks_.window_event(window.label, event) : false;
  if (stop_close) *stop_close = stop;
}

// Reads windows_ without a lock, so it belongs on the main thread. The pointer is good only until
// forget_window runs for that window.
WebWindow* GtkHost::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WebKitWebView* GtkHost::main_view() const {
  WebWindow* w = find("main");
  return w ? w->view : nullptr;
}

// On the main thread the function is called directly, since waiting there for a posted task would
// block the very thread that has to run it. From another thread the task may capture locals by
// reference, because this frame stays alive in get() until the result is set. The caller must hold
// no lock that the main thread could need meanwhile.
template <class R>
R GtkHost::on_main(const std::function<R()>& fn) const {
  if (on_main_thread()) return fn();
  std::promise<R> promise;
  std::future<R> result = promise.get_future();
  const_cast<GtkHost*>(this)->post_main([&] { promise.set_value(fn()); });
  return result.get();
}

bool GtkHost::window_exists(const std::string& label) const {
  std::lock_guard lock(labels_mutex_);
  return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

std::vector<std::string> GtkHost::window_labels() const {
  std::lock_guard lock(labels_mutex_);
  return labels_;
}

// False means that no window has this label; the other calls that return bool use it the same way.
bool GtkHost::window_show(const std::string& label) {
  return on_main<bool>([&] {
    WebWindow* w = find(label);
    if (!w) return false;
    gtk_widget_show(GTK_WIDGET(w->window));
    return true;
  });
}

bool GtkHost::window_hide(const std::string& label) {
  return on_main<bool>([&] {
    WebWindow* w = find(label);
    if (!w) return false;
    // Hiding keeps the WebWindow, its page and its label, so window_show can bring the same window
    // back.
    gtk_widget_hide(GTK_WIDGET(w->window));
    return true;
  });
}

bool GtkHost::window_focus(const std::string& label) {
  return on_main<bool>([&] {
    WebWindow* w = find(label);
    if (!w) return false;
    // A fresh server time counts as the user's own action, so the window
    // manager raises the window instead of only flashing it.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    // The server time exists on X11 only. On another display system, or before the window has a
    // GdkWindow, GDK_CURRENT_TIME is used.
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(w->window, time);
    return true;
  });
}

bool GtkHost::window_unminimize(const std::string& label) {
  return on_main<bool>([&] {
    WebWindow* w = find(label);
    if (!w) return false;
    gtk_window_deiconify(w->window);
    return true;
  });
}

bool GtkHost::window_close(const std::string& label) {
  return on_main<bool>([&] {
    WebWindow* w = find(label);
    if (!w) return false;
    // This goes through "delete-event", so the hook can still refuse. True says that the close was
    // requested, not that the window is gone.
    gtk_window_close(w->window);
    return true;
  });
}

bool GtkHost::window_destroy(const std::string& label) {
  return on_main<bool>([&] {
    WebWindow* w = find(label);
    if (!w) return false;
    // Skips "delete-event", so the hook is not asked. on_destroy frees the WebWindow during this
    // call, and w must not be used after it.
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return true;
  });
}

bool GtkHost::window_center(const std::string& label) {
  return on_main<bool>([&] {
    WebWindow* w = find(label);
    if (!w) return false;
    GtkWidget* widget = GTK_WIDGET(w->window);
    if (!gtk_widget_get_visible(widget)) {
      // Placed when it is first shown, on the screen it appears on.
      gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
      return true;
    }
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!monitor) return false;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    if (gdk) {
      GdkRectangle frame;
      // The frame extents include the title bar and borders, so the window is centred as the user
      // sees it.
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(w->window, &width, &height);
    }
    // The work area leaves out panels, and its origin must be added: with an area of 1920x1050 at
    // (0, 30) and a frame of 800x600 the window goes to (560, 255). All of these are logical
    // units, so no scale is applied.
    gtk_window_move(w->window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return true;
  });
}

bool GtkHost::window_set_size(const std::string& label, WindowSize size) {
  return on_main<bool>([&] {
    WebWindow* w = find(label);
    // Written as a negated >= so that NaN is refused too; a plain < 1 would let it through.
    if (!w || !(size.width >= 1) || !(size.height >= 1)) return false;
    gtk_window_resize(w->window, static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
    return true;
  });
}

std::optional<WindowSize> GtkHost::window_inner_size(const std::string& label) const {
  return on_main<std::optional<WindowSize>>([&]() -> std::optional<WindowSize> {
    WebWindow* w = find(label);
    if (!w) return std::nullopt;
    int width = 0, height = 0;
    // The size is logical and leaves out the decorations added by the window manager, the same
    // measure that window_set_size takes.
    gtk_window_get_size(w->window, &width, &height);
    return WindowSize{static_cast<double>(width), static_cast<double>(height)};
  });
}

std::optional<bool> GtkHost::window_is_visible(const std::string& label) const {
  return on_main<std::optional<bool>>([&]() -> std::optional<bool> {
    WebWindow* w = find(label);
    if (!w) return std::nullopt;
    // Nullopt stands for an unknown label and false for a window that exists but is hidden.
    return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
  });
}

std::optional<bool> GtkHost::window_is_minimized(const std::string& label) const {
  return on_main<std::optional<bool>>([&]() -> std::optional<bool> {
    WebWindow* w = find(label);
    if (!w) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    // A window that was never realised has no GdkWindow and counts as not minimised.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::optional<bool> GtkHost::window_is_maximized(const std::string& label) const {
  return on_main<std::optional<bool>>([&]() -> std::optional<bool> {
    WebWindow* w = find(label);
    if (!w) return std::nullopt;
    return gtk_window_is_maximized(w->window) != FALSE;
  });
}

Result<void, std::string> GtkHost::window_set_position(const std::string& label, WindowPosition position) {
  return on_main<Result<void, std::string>>([&]() -> Result<void, std::string> {
    WebWindow* w = find(label);
    if (!w) return err("no window `" + label + "`");
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    // The division drops the remainder: at scale 2, x 301 moves the window to logical 150, which
    // window_outer_position reads back as 300.
    gtk_window_move(w->window, position.x / scale, position.y / scale);
    return {};
  });
}

std::optional<WindowPosition> GtkHost::window_outer_position(const std::string& label) const {
  return on_main<std::optional<WindowPosition>>([&]() -> std::optional<WindowPosition> {
    WebWindow* w = find(label);
    if (!w) return std::nullopt;
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    return WindowPosition{x * scale, y * scale};
  });
}

std::optional<double> GtkHost::window_scale_factor(const std::string& label) const {
  return on_main<std::optional<double>>([&]() -> std::optional<double> {
    WebWindow* w = find(label);
    if (!w) return std::nullopt;
    // GTK 3 knows whole scale factors only, so the result is 1, 2 and so on, never a fraction.
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  });
}

Result<void, std::string> GtkHost::window_set_always_on_top(const std::string& label, bool on) {
  return on_main<Result<void, std::string>>([&]() -> Result<void, std::string> {
    WebWindow* w = find(label);
    if (!w) return err("no window `" + label + "`");
    gtk_window_set_keep_above(w->window, on);
    return {};
  });
}

bool GtkHost::window_set_background(const std::string& label, Rgb color) {
  return on_main<bool>([&] {
    WebWindow* w = find(label);
    if (!w) return false;
    // Changes the window's own colour only; the background that make_window gave the view stays as
    // it was.
    set_window_background(*w, color);
    return true;
  });
}

std::optional<std::vector<Monitor>> GtkHost::monitors() const {
  return on_main<std::optional<std::vector<Monitor>>>([&]() -> std::optional<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    // Nullopt means that there is no display, while an empty list means a display without
    // monitors.
    if (!display) return std::nullopt;
    std::vector<Monitor> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(m));
    return out;
  });
}

std::optional<Monitor> GtkHost::primary_monitor() const {
  return on_main<std::optional<Monitor>>([&]() -> std::optional<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    // X11 names a primary output only when the user chose one; the first
    // monitor is the primary one otherwise.
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return monitor_of(m);
  });
}

std::optional<Monitor> GtkHost::window_monitor(const std::string& label) const {
  return on_main<std::optional<Monitor>>([&]() -> std::optional<Monitor> {
    WebWindow* w = find(label);
    if (!w) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    // A hidden window can still have a GdkWindow, but it is on no screen, so visibility is checked
    // as well.
    if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(w->window))) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w->window)), gdk);
    if (!m) return std::nullopt;
    return monitor_of(m);
  });
}

// The page's request is answered once: true when printing finished, false when the dialog was
// cancelled, or a rejection carrying the error text.
void GtkHost::print_page(WebWindow& window, Resolver resolve) {
  // Released by "finished", or here when the dialog is cancelled.
  WebKitPrintOperation* operation = webkit_print_operation_new(window.view);
  struct Pending {
    Resolver resolve;
    std::optional<std::string> failure;
  };
  // Shared by both handlers as a raw pointer. Either "finished" or the cancel branch takes it into
  // a unique_ptr and so frees it.
  auto* pending = new Pending{std::move(resolve), std::nullopt};
  // Only notes the error. WebKit emits "finished" after "failed" as well, and answering here would
  // resolve the request twice.
  g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                     static_cast<Pending*>(data)->failure = error && error->message ? error->message : "printing failed";
                   }),
                   pending);
  // Printing goes on after the dialog has closed; the page keeps what it
  // prints until this answer.
  g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     if (p->failure) p->resolve(false, Json(*p->failure));
                     else p->resolve(true, Json(true));
                     g_object_unref(op);
                   }),
                   pending);
#ifdef VELLOX_AUTOMATION
  if (!options_.print_to.empty()) {
    // Test builds: straight to a PDF file, as the dialog's "Print to File" would.
    g_autoptr(GtkPrintSettings) settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    g_autofree gchar* uri = g_filename_to_uri(options_.print_to.c_str(), nullptr, nullptr);
    // No URI results when the path is not absolute; the output setting is then left out.
    if (uri) gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_print(operation);
    return;
  }
#endif
  if (webkit_print_operation_run_dialog(operation, window.window) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    // Nothing printed: no "finished" follows.
    g_signal_handlers_disconnect_matched(operation, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, pending);
    // Safe to free only now that the handlers holding this pointer are disconnected.
    std::unique_ptr<Pending> p(pending);
    p->resolve(true, Json(false));
    g_object_unref(operation);
  }
}

}  // namespace vellox::shell
