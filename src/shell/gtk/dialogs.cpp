#include "shell/gtk/dialogs.h"

#include <memory>

#include "shell/gtk/gtk_host.h"
#include "shell/gtk/web_window.h"

namespace vellox::shell {

// A glob that matches an extension in any letter case ("zip" -> "*.[zZ][iI][pP]").
std::string extension_pattern(const std::string& ext) {
  std::string out = "*.";
  for (unsigned char c : ext) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += static_cast<char>(g_ascii_tolower(c));
      out += static_cast<char>(g_ascii_toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void add_extension_filter(GtkFileChooser* chooser, const std::string& name, const std::vector<std::string>& extensions) {
  if (name.empty() && extensions.empty()) return;
  GtkFileFilter* filter = gtk_file_filter_new();
  if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
  for (const std::string& ext : extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
}

void GtkHost::save_file(const SaveDialogOptions& options, std::function<void(SaveDialogAnswer)> done) {
#ifdef VELLOX_AUTOMATION
  if (!options_.save_to.empty()) {
    done(SaveDialogAnswer(std::optional<std::string>(options_.save_to)));
    return;
  }
#endif
  WebWindow* owner = options.owner.empty() ? nullptr : find(options.owner);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                  owner ? owner->window : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (!options.default_name.empty()) gtk_file_chooser_set_current_name(fc, options.default_name.c_str());
  add_extension_filter(fc, options.filter_name, options.extensions);

  using Done = std::function<void(SaveDialogAnswer)>;
  auto* pending = new Done(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Done> answer_to(static_cast<Done*>(data));
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                       // The path's own bytes; a file without a local path
                       // goes on as its URI, which the core refuses.
                       if (gchar* path = file ? g_file_get_path(file) : nullptr) {
                         chosen = path;
                         g_free(path);
                       } else if (file) {
                         gchar* uri = g_file_get_uri(file);
                         chosen = uri ? uri : "";
                         g_free(uri);
                       } else {
                         chosen = "";
                       }
                       if (file) g_object_unref(file);
                     }
                     (*answer_to)(SaveDialogAnswer(std::move(chosen)));
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Result<void, std::string> GtkHost::open_file_as(const std::string& path, const std::string& mime_type) {
  // The application registered for the type, never what the file's name or
  // content would pick: a launcher or a script is not run this way.
  GAppInfo* app = g_app_info_get_default_for_type(mime_type.c_str(), FALSE);
  if (!app) return err("이 형식(" + mime_type + ")을 열 기본 앱이 없습니다");
  GAppLaunchContext* launch = nullptr;
  if (on_main_thread() && gdk_display_get_default())
    launch = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gdk_display_get_default()));
  GFile* file = g_file_new_for_path(path.c_str());
  GList files{file, nullptr, nullptr};
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch(app, &files, launch, &error);
  g_object_unref(file);
  if (launch) g_object_unref(launch);
  g_object_unref(app);
  if (ok) return {};
  std::string text = error ? error->message : "기본 앱으로 열지 못했습니다";
  g_clear_error(&error);
  return err(std::move(text));
}

}  // namespace vellox::shell
