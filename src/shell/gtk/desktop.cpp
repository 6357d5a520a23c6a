#include "shell/gtk/gtk_host.h"

namespace vellox::shell {

namespace {

// The launch context of the default display, so the desktop can place and
// focus what it opens; none off the main thread or without a display.
GAppLaunchContext* display_launch_context(bool on_main_thread) {
  GdkDisplay* display = on_main_thread ? gdk_display_get_default() : nullptr;
  return display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
}

}  // namespace

Result<void, std::string> GtkHost::open_uri(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GAppLaunchContext) launch = display_launch_context(on_main_thread());
  if (g_app_info_launch_default_for_uri(uri.c_str(), launch, &error)) return {};
  return err(std::string(error ? error->message : "the desktop could not open the address"));
}

bool GtkHost::tray_visible() const {
  // Status-notifier icons are shown by whoever owns the watcher name on the
  // session bus; with nobody there, the icon is nowhere to be seen.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  return owned != FALSE;
}

Result<void, std::string> GtkHost::show_item_in_folder(const std::string& path) {
  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  {
    g_autofree gchar* uri = g_file_get_uri(file);
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) {
      const gchar* uris[] = {uri, nullptr};
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) return {};
    }
  }
  // No file manager that selects items: open the folder that holds it.
  g_autoptr(GFile) parent = g_file_get_parent(file);
  if (!parent) return err(std::string("the item has no folder"));
  g_autofree gchar* parent_uri = g_file_get_uri(parent);
  return open_uri(parent_uri);
}

Result<void, OpenFileRefusal> GtkHost::open_file_as(const std::string& path, const std::string& mime_type) {
  // The application registered for the type, never what the file's name or
  // content would pick: a launcher or a script is not run this way.
  g_autoptr(GAppInfo) app = g_app_info_get_default_for_type(mime_type.c_str(), FALSE);
  if (!app) return err(OpenFileRefusal{true, "이 형식(" + mime_type + ")을 열 기본 앱이 없습니다"});
  g_autoptr(GAppLaunchContext) launch = display_launch_context(on_main_thread());
  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  GList files{file, nullptr, nullptr};
  g_autoptr(GError) error = nullptr;
  if (g_app_info_launch(app, &files, launch, &error)) return {};
  return err(OpenFileRefusal{false, error ? error->message : "기본 앱으로 열지 못했습니다"});
}

}  // namespace vellox::shell
