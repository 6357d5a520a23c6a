/* A stand-in for a desktop panel that shows tray icons: it owns the
 * status-notifier watcher name on the session bus until it is ended, so the
 * application under test sees a tray host. Prints "ready" once it owns it. */
#include <gio/gio.h>
#include <stdio.h>

static void on_acquired(GDBusConnection *connection, const gchar *name, gpointer loop) {
  (void)connection;
  (void)name;
  (void)loop;
  printf("ready\n");
  fflush(stdout);
}

static void on_lost(GDBusConnection *connection, const gchar *name, gpointer loop) {
  (void)connection;
  (void)name;
  g_main_loop_quit(loop);
}

static gboolean on_signal(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

#include <glib-unix.h>

int main(void) {
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  guint id = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, NULL,
                            on_acquired, on_lost, loop, NULL);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_main_loop_run(loop);
  g_bus_unown_name(id);
  g_main_loop_unref(loop);
  return 0;
}
