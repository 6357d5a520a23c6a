// The tray icon with the core's menu. What the items do is the hooks'
// decision; the shell only reports which one was chosen.
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <string>

#include "app/setup.h"
#include "shell/gtk/gtk_host.h"
#include "shell/gtk/icon.h"

namespace vellox::shell {

namespace {

struct MenuChoice {
  const ShellHooks* hooks;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto* choice = static_cast<const MenuChoice*>(data);
  if (choice->hooks->tray_menu) choice->hooks->tray_menu(choice->id);
}

void report_failure(const std::string& text) {
  std::fprintf(stderr, "[알림 영역] 아이콘을 만들지 못했습니다: %s\n", text.c_str());
}

}  // namespace

void GtkHost::create_tray() {
  const TraySpec& spec = tray_spec();

  // The indicator takes its icon by name from a folder, so the embedded
  // pixels are written into a private folder of this session first.
  g_autofree gchar* dir = g_build_filename(g_get_user_runtime_dir(), context_.identity.identifier.c_str(), nullptr);
  if (g_mkdir_with_parents(dir, 0700) != 0) {
    g_free(dir);
    dir = g_build_filename(g_get_user_cache_dir(), context_.identity.identifier.c_str(), nullptr);
    g_mkdir_with_parents(dir, 0700);
  }
  const char* icon_name = "vellox-tray";
  {
    g_autofree gchar* file = g_strdup_printf("%s/%s.png", dir, icon_name);
    g_autoptr(GdkPixbuf) pixels = app_icon_pixbuf();
    g_autoptr(GError) error = nullptr;
    if (!gdk_pixbuf_save(pixels, file, "png", &error, nullptr)) {
      report_failure(error ? error->message : "the icon file could not be written");
      return;
    }
  }

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first_item = nullptr;
  for (const TrayMenuItem& item : spec.menu) {
    if (item.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    // Kept for the life of the process, as the tray is.
    auto* choice = new MenuChoice{&hooks_, item.id};
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), choice);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    if (!first_item) first_item = widget;
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator =
      app_indicator_new_with_path(spec.id.c_str(), icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir);
  if (!indicator) {
    report_failure("the indicator could not be created");
    return;
  }
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Indicators open their menu on any click; the secondary activation (the
  // middle click on most desktops) opens the window through the first item.
  if (first_item) app_indicator_set_secondary_activate_target(indicator, first_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_ = G_OBJECT(indicator);
}

void GtkHost::drop_tray() {
  if (!tray_) return;
  // Passive first: a panel hides the icon at that word, before the item
  // leaves the bus with the process.
  app_indicator_set_status(APP_INDICATOR(tray_), APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(tray_);
  tray_ = nullptr;
}

}  // namespace vellox::shell
