// The floor of a cold start: a bare GTK window with a WebKitGTK view and no
// app in it. It prints the wall-clock time (milliseconds since the epoch) of
// the first contentful paint of a page of one line of text, then exits, so
// the time from exec to that paint can be put beside the app's.
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><meta charset=utf-8><p>Vellox</p><script>"
    "new PerformanceObserver((list) => {"
    "  for (const e of list.getEntries())"
    "    if (e.name === 'first-contentful-paint')"
    "      webkit.messageHandlers.paint.postMessage(performance.timeOrigin + e.startTime);"
    "}).observe({type: 'paint', buffered: true});"
    "</script>";

static void on_paint(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  printf("%.3f\n", jsc_value_to_double(webkit_javascript_result_get_js_value(result)));
  fflush(stdout);
  gtk_main_quit();
}

static gboolean give_up(gpointer data) {
  (void)data;
  fprintf(stderr, "no first paint reported\n");
  exit(1);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::paint", G_CALLBACK(on_paint), NULL);
  webkit_user_content_manager_register_script_message_handler(manager, "paint");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 780);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  g_timeout_add_seconds(30, give_up, NULL);
  gtk_main();
  return 0;
}
