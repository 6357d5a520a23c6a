#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: one GtkApplication (single
// instance on the session bus), windows by label each with its own web view
// and user content manager, the pages from our own URI scheme, the command
// channel, events, the tray icon and the end of the session. It decides
// nothing about closing, hiding or quitting: those are the ShellHooks.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/invoke.h"
#include "host/app_context.h"
#include "host/host.h"
#include "host/shell_hooks.h"

namespace vellox::shell {

struct ShellOptions {
  // Lets WebKitWebDriver drive the views (test builds only; ignored unless
  // the build has automation support).
  bool automation = false;
  // Extra windows opened after setup, for tests of windows other than
  // "main": label and page (test builds only).
  std::vector<std::pair<std::string, std::string>> extra_windows;
  // Printing from the main window goes to this PDF file without a dialog
  // (test builds only).
  std::string print_to;
  // Every save dialog answers this path at once (test builds only).
  std::string save_to;
  // The benchmark's floor for the image scheme: this file's bytes, served
  // from memory by a scheme of their own (test builds only; see schemes.h).
  std::string bench_image;
  // Each time the main loop was held up 100 ms or more, how long, in
  // milliseconds, as a line appended to this file (test builds only).
  std::string stall_file;
};

// The spec of a window that the context declares.
WindowSpec window_spec_from_decl(const host::WindowDecl& decl);

// Takes one call that the permission table admitted; false when no command
// has that name (the shell then answers "Command X not found").
using InvokeHandler = std::function<bool(Invoke&&)>;

struct WebWindow;

class GtkHost final : public Host {
 public:
  GtkHost(host::AppContext context, ShellOptions options);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  void set_hooks(ShellHooks hooks);
  void set_invoke_handler(InvokeHandler handler);
  const host::AppContext& context() const { return context_; }

  // Runs the application: the first start becomes the running instance and
  // returns when the event loop ends, with the code given to exit(); a later
  // start hands its arguments to the running one and returns 0.
  int run(int argc, char** argv);


  // Host
  void post_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void emit_all(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  bool window_exists(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  bool window_show(const std::string& label) override;
  bool window_hide(const std::string& label) override;
  bool window_focus(const std::string& label) override;
  bool window_unminimize(const std::string& label) override;
  bool window_close(const std::string& label) override;
  bool window_destroy(const std::string& label) override;
  bool window_center(const std::string& label) override;
  bool window_set_size(const std::string& label, WindowSize size) override;
  std::optional<WindowSize> window_inner_size(const std::string& label) const override;
  std::optional<bool> window_is_visible(const std::string& label) const override;
  std::optional<bool> window_is_minimized(const std::string& label) const override;
  std::optional<bool> window_is_maximized(const std::string& label) const override;
  Result<void, std::string> create_window(const WindowSpec& spec) override;
  Result<void, std::string> window_set_position(const std::string& label, WindowPosition position) override;
  std::optional<WindowPosition> window_outer_position(const std::string& label) const override;
  std::optional<double> window_scale_factor(const std::string& label) const override;
  Result<void, std::string> window_set_always_on_top(const std::string& label, bool on) override;
  bool window_set_background(const std::string& label, Rgb color) override;
  std::optional<std::vector<Monitor>> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  std::optional<Monitor> window_monitor(const std::string& label) const override;
  Result<void, std::string> open_uri(const std::string& uri) override;
  Result<void, std::string> show_item_in_folder(const std::string& path) override;
  bool tray_visible() const override;
  void pick_files(const FileDialogOptions& options, std::function<void(FileDialogAnswer)> done) override;
  void save_file(const SaveDialogOptions& options, std::function<void(SaveDialogAnswer)> done) override;
  Result<void, OpenFileRefusal> open_file_as(const std::string& path, const std::string& mime_type) override;
  void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override;
  void exit(int code) override;

  // Used by the signal handlers of the shell's own parts.
  void handle_script_message(WebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void handle_window_event(WebWindow& window, const WindowEvent& event, bool* stop_close = nullptr);
  void forget_window(WebWindow& window);
  void page_loaded(WebWindow& window);
  WebKitWebView* main_view() const;

 private:
  void on_startup();
  int on_command_line(GApplicationCommandLine* cmdline);
  void on_session_end(bool then_exit);
  void start_up_windows();
  // Creates a window with its web view and loads its page. Main thread only.
  Result<void, std::string> make_window(const WindowSpec& spec);
  void create_tray();
  // Hides the tray icon and takes it off the bus.
  void drop_tray();
  void deliver_event(WebWindow& window, const std::string& event, const std::string& payload_text);
  void handle_shell_service(WebWindow& window, const std::string& key, const Json& payload, Resolver resolve);
  void open_dialog(WebWindow& window, const Json& options, Resolver resolve);
  void print_page(WebWindow& window, Resolver resolve);
  WebWindow* find(const std::string& label) const;
  // Runs fn on the main thread and waits for it; window operations touch
  // GTK, which belongs to that thread.
  template <class R>
  R on_main(const std::function<R()>& fn) const;

  static void on_startup_cb(GApplication*, gpointer self);
  static int on_command_line_cb(GApplication*, GApplicationCommandLine*, gpointer self);
  static void on_query_end_cb(GtkApplication*, gpointer self);
  static gboolean on_unix_signal_cb(gpointer self);
  // Test builds: notes how late the main loop served a short timer.
  void start_stall_probe();
  static void on_end_cancelled_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                  gpointer self);

  host::AppContext context_;
  ShellOptions options_;
  ShellHooks hooks_;
  InvokeHandler invoke_handler_;
  std::thread::id main_thread_;

  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GObject* tray_ = nullptr;
  bool started_ = false;
  std::optional<int> exit_code_;
  std::atomic<bool> in_session_end_{false};

  std::map<std::string, std::unique_ptr<WebWindow>> windows_;   // main thread only
  mutable std::mutex labels_mutex_;
  std::vector<std::string> labels_;                              // readable from any thread
};

}  // namespace vellox::shell
