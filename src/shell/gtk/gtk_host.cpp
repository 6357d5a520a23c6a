#include "shell/gtk/gtk_host.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "shell/gtk/glib_text.h"
#include "shell/gtk/icon.h"
#include "shell/gtk/schemes.h"
#include "shell/gtk/web_window.h"

namespace vellox::shell {

namespace {

void run_task(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[창] 본 스레드 작업이 실패했습니다: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[창] 본 스레드 작업이 실패했습니다\n");
  }
}

#ifdef VELLOX_AUTOMATION
// The session drives the main window's view instead of opening a browser
// window of its own.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkHost*>(self)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  const host::AppIdentity& identity = static_cast<GtkHost*>(self)->context().identity;
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, identity.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}
#endif

}  // namespace

GtkHost::GtkHost(host::AppContext context, ShellOptions options)
    : context_(std::move(context)), options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
#ifndef VELLOX_AUTOMATION
  options_.automation = false;
  options_.extra_windows.clear();
  options_.bench_image.clear();
  options_.stall_file.clear();
#endif
}

GtkHost::~GtkHost() {
  // The windows go without reporting: nothing is left to decide at this point.
  for (auto& [label, w] : windows_) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    gtk_widget_destroy(GTK_WIDGET(w->window));
    g_object_unref(w->content);
  }
  windows_.clear();
  if (web_context_) g_object_unref(web_context_);
  drop_tray();
  if (app_) g_object_unref(app_);
}

void GtkHost::set_hooks(ShellHooks hooks) { hooks_ = std::move(hooks); }
void GtkHost::set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }

// ---- the application ----

int GtkHost::run(int argc, char** argv) {
  app_ = gtk_application_new(context_.identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // Without it the session manager never asks us before the session ends.
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup_cb), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line_cb), this);
  g_signal_connect(app_, "query-end", G_CALLBACK(on_query_end_cb), this);
  const int status = g_application_run(G_APPLICATION(app_), argc, argv);
  // The end has begun and the single-instance name is given up; the work
  // still running is waited for after this. An icon left in the tray would
  // look like a program still there, answering nothing.
  drop_tray();
  return exit_code_.value_or(status);
}

void GtkHost::on_startup_cb(GApplication*, gpointer self) { static_cast<GtkHost*>(self)->on_startup(); }

int GtkHost::on_command_line_cb(GApplication*, GApplicationCommandLine* cmdline, gpointer self) {
  return static_cast<GtkHost*>(self)->on_command_line(cmdline);
}

void GtkHost::on_query_end_cb(GtkApplication*, gpointer self) {
  static_cast<GtkHost*>(self)->on_session_end(false);
}

void GtkHost::on_end_cancelled_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                  gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  if (host->hooks_.session_end_cancelled) host->hooks_.session_end_cancelled();
}

gboolean GtkHost::on_unix_signal_cb(gpointer self) {
  static_cast<GtkHost*>(self)->on_session_end(true);
  return G_SOURCE_CONTINUE;
}

// Only the running instance gets here; a second start never builds views.
void GtkHost::on_startup() {
  g_unix_signal_add(SIGTERM, on_unix_signal_cb, this);
  g_unix_signal_add(SIGHUP, on_unix_signal_cb, this);
  // GTK answers the session manager's query itself but passes on no word
  // when the end is called off; the session manager says so on the bus.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_)))
    g_dbus_connection_signal_subscribe(bus, "org.gnome.SessionManager", "org.gnome.SessionManager.ClientPrivate",
                                       "CancelEndSession", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_end_cancelled_cb, this, nullptr);

  g_autoptr(GdkPixbuf) icon = app_icon_pixbuf();
  gtk_window_set_default_icon(icon);

  // The web view's own data lives beside the application's, under its
  // identifier; the pages keep nothing there themselves.
  const char* identifier = context_.identity.identifier.c_str();
  g_autofree gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier, "webkit", nullptr);
  g_autofree gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier, "webkit", nullptr);
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_uri_schemes(web_context_, context_, options_.bench_image);

#ifdef VELLOX_AUTOMATION
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  if (!options_.stall_file.empty()) start_stall_probe();
#endif
}

void GtkHost::start_stall_probe() {
#ifdef VELLOX_AUTOMATION
  // A timer every 50 ms at high priority: whatever holds the loop up holds
  // it up too, and it fires late by as much.
  struct Probe {
    std::string file;
    gint64 last = g_get_monotonic_time();
  };
  constexpr guint kTickMs = 50;
  g_timeout_add_full(
      G_PRIORITY_HIGH, kTickMs,
      [](gpointer data) -> gboolean {
        auto* probe = static_cast<Probe*>(data);
        const gint64 now = g_get_monotonic_time();
        const gint64 late_ms = (now - probe->last) / 1000 - kTickMs;
        probe->last = now;
        if (late_ms >= 100) {
          if (FILE* out = std::fopen(probe->file.c_str(), "a")) {
            std::fprintf(out, "%lld\n", static_cast<long long>(late_ms));
            std::fclose(out);
          }
        }
        return G_SOURCE_CONTINUE;
      },
      new Probe{options_.stall_file}, [](gpointer data) { delete static_cast<Probe*>(data); });
#endif
}

int GtkHost::on_command_line(GApplicationCommandLine* cmdline) {
  if (g_application_command_line_get_is_remote(cmdline)) {
    gint argc = 0;
    g_auto(GStrv) argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) args.emplace_back(filename_text(argv[i]));
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (hooks_.second_instance) hooks_.second_instance(args, filename_text(cwd));
    return 0;
  }
  if (!started_) {
    started_ = true;
    start_up_windows();
  }
  return 0;
}

void GtkHost::start_up_windows() {
  for (const host::WindowDecl& decl : context_.windows) {
    if (!make_window(window_spec_from_decl(decl))) {
      std::fprintf(stderr, "Vellox를 실행하지 못했습니다: 창 \"%s\"을 만들지 못했습니다\n", decl.label.c_str());
      exit(101);
      return;
    }
  }
  if (hooks_.setup) hooks_.setup();
  create_tray();
#ifdef VELLOX_AUTOMATION
  for (const auto& [label, page] : options_.extra_windows) {
    WindowSpec spec;
    spec.label = label;
    spec.title = "Vellox";
    spec.page = page;
    spec.inner_size = {320, 320};
    spec.visible = true;
    (void)make_window(spec);
  }
#endif
}

void GtkHost::on_session_end(bool then_exit) {
  // A second signal while the first is still being handled changes nothing.
  if (in_session_end_.exchange(true)) return;
  if (hooks_.session_end) hooks_.session_end();
  in_session_end_ = false;
  if (then_exit) exit(0);
}

// ---- main thread, loop, exit ----

void GtkHost::post_main(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_task(data);
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool GtkHost::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkHost::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (!on_main_thread()) return Host::pump_until(done, limit);
  const auto end = std::chrono::steady_clock::now() + limit;
  // A short timer keeps the blocking iteration from sleeping past the limit
  // when nothing else happens.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

void GtkHost::exit(int code) {
  if (!on_main_thread()) {
    post_main([this, code] { exit(code); });
    return;
  }
  if (!exit_code_) exit_code_ = code;
  if (app_) g_application_quit(G_APPLICATION(app_));
}

}  // namespace vellox::shell
