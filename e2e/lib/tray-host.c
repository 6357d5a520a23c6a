/* A stand-in for a desktop panel that shows tray icons: it owns the
 * status-notifier watcher name on the session bus until it is ended, so the
 * application under test sees a tray host, and it takes the items that
 * register there as a panel would. It tells on standard output, a line each:
 *   ready                  it owns the name
 *   registered <pid>       the process <pid> registered an item
 *   status <pid> <status>  that item's status (Active, Passive, ...), when it
 *                          registers and whenever it changes
 *   gone <pid>             the process left the bus, its item with it */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>

/* GDBus parses this in on_bus and routes calls and property reads by it, so on_method and
   on_property see just the names declared here. A property added here also needs its own branch in
   on_property, or it would be answered with the item list. */
static const gchar WATCHER_XML[] =
    "<node>"
    " <interface name='org.kde.StatusNotifierWatcher'>"
    "  <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "  <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "  <property name='ProtocolVersion' type='i' access='read'/>"
    "  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierHostRegistered'/>"
    " </interface>"
    "</node>";

/* The array owns its strings: main creates it with g_free as the element free function, and
   register_item adds freshly allocated ones. */
static GPtrArray *items; /* "<sender><path>" of every item registered */

static void say(const gchar *format, ...) G_GNUC_PRINTF(1, 2);
static void say(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  printf("\n");
  /* Standard output is normally fully buffered when it is a pipe, so without the flush a waiting
     reader would not see a line when it is printed. */
  fflush(stdout);
}

/* One is allocated per registration and shared as user data by the status reply, the NewStatus
   subscription and the name watch. None of these callbacks may free it while another can still
   run. */
typedef struct {
  guint32 pid;
} Item;

static void on_status_read(GObject *source, GAsyncResult *result, gpointer data) {
  Item *item = data;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, NULL);
  /* An item that fails to answer the property read gets no status line from here; later NewStatus
     signals are still reported. */
  if (!reply) return;
  g_autoptr(GVariant) boxed = NULL;
  g_variant_get(reply, "(v)", &boxed);
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) say("status %u %s", item->pid, g_variant_get_string(boxed, NULL));
}

static void on_new_status(GDBusConnection *connection, const gchar *sender, const gchar *path, const gchar *iface,
                          const gchar *signal, GVariant *parameters, gpointer data) {
  (void)connection, (void)sender, (void)path, (void)iface, (void)signal;
  Item *item = data;
  const gchar *status = NULL;
  g_variant_get(parameters, "(&s)", &status);
  say("status %u %s", item->pid, status);
}

/* GDBus also calls this when the watched name has no owner at the time the watch starts, so "gone"
   can follow a registration directly. */
static void on_vanished(GDBusConnection *connection, const gchar *name, gpointer data) {
  (void)connection, (void)name;
  Item *item = data;
  say("gone %u", item->pid);
}

static void register_item(GDBusConnection *connection, const gchar *sender, const gchar *service) {
  /* An item names its object path (libayatana-appindicator), or a bus name
   * whose item lies at the usual path. */
  const gboolean is_path = service[0] == '/';
  /* From sender ":1.42", service "/org/x/Item" gives name ":1.42" and that path, listed as
     ":1.42/org/x/Item"; service "org.x.Item" gives that name and the path "/StatusNotifierItem". */
  const gchar *name = is_path ? sender : service;
  const gchar *path = is_path ? service : "/StatusNotifierItem";
  /* The call blocks until the bus answers, so the pid is known before anything is printed. If it
     fails, the zeroed pid stays and the item is still registered, as "registered 0". */
  g_autoptr(GVariant) owner = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      NULL, NULL);
  Item *item = g_new0(Item, 1);
  if (owner) g_variant_get(owner, "(u)", &item->pid);
  g_ptr_array_add(items, g_strconcat(name, path, NULL));
  say("registered %u", item->pid);
  /* Subscribing before the first status is asked for means a change made in between is not missed.
     Both callbacks run from the main loop, so their lines come after "registered". */
  g_dbus_connection_signal_subscribe(connection, name, "org.kde.StatusNotifierItem", "NewStatus", path, NULL,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_new_status, item, NULL);
  g_bus_watch_name_on_connection(connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE, NULL, on_vanished, item, NULL);
  g_dbus_connection_call(connection, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, NULL, on_status_read, item);
  g_dbus_connection_emit_signal(connection, NULL, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierItemRegistered", g_variant_new("(s)", service), NULL);
}

static void on_method(GDBusConnection *connection, const gchar *sender, const gchar *path, const gchar *iface,
                      const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data) {
  (void)path, (void)iface, (void)data;
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar *service = NULL;
    g_variant_get(parameters, "(&s)", &service);
    register_item(connection, sender, service);
  }
  /* Each call must be answered once, or its caller would wait until it times out.
     RegisterStatusNotifierHost gets this empty reply and nothing else happens. */
  g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant *on_property(GDBusConnection *connection, const gchar *sender, const gchar *path, const gchar *iface,
                             const gchar *property, GError **error, gpointer data) {
  (void)connection, (void)sender, (void)path, (void)iface, (void)error, (void)data;
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder list;
  /* The explicit type lets an empty list still end as a valid empty string array. */
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; i++) g_variant_builder_add(&list, "s", g_ptr_array_index(items, i));
  return g_variant_builder_end(&list);
}

static const GDBusInterfaceVTable WATCHER = {on_method, on_property, NULL, {0}};

static void on_bus(GDBusConnection *connection, const gchar *name, gpointer loop) {
  (void)name, (void)loop;
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(WATCHER_XML, NULL);
  /* GDBus calls on_bus before it requests the name, so the object is already in place when clients
     see the name owned. The registration keeps its own reference to the interface, so node can be
     released on return. */
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &WATCHER, NULL, NULL,
                                    NULL);
}

static void on_acquired(GDBusConnection *connection, const gchar *name, gpointer loop) {
  (void)connection, (void)name, (void)loop;
  say("ready");
}

/* This also runs when there is no bus connection or another process holds the name; the program
   then ends with status 0 and without "ready". */
static void on_lost(GDBusConnection *connection, const gchar *name, gpointer loop) {
  (void)connection, (void)name;
  g_main_loop_quit(loop);
}

/* GLib dispatches this from the main loop and not in signal context, so quitting the loop here is
   allowed. */
static gboolean on_signal(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(void) {
  items = g_ptr_array_new_with_free_func(g_free);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  guint id = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                            on_acquired, on_lost, loop, NULL);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_main_loop_run(loop);
  /* The name is given up before the loop is released, because on_lost uses the loop. */
  g_bus_unown_name(id);
  g_main_loop_unref(loop);
  g_ptr_array_unref(items);
  return 0;
}
