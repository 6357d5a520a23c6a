/*
 * Shows GTK's native choosers for saving a file, for a page's open request and for picking files,
 * and reports the choice through a callback. When a chooser is shown, the function returns at
 * once; the callback waits on the heap until the response handler takes it over, answers and
 * releases the chooser. A cancelled dialog is an answer without a value, not an error. In
 * automation builds a prepared path can stand in for the chooser.
 */
#include "shell/gtk/dialogs.h"

#include <memory>

#include "shell/gtk/glib_text.h"
#include "shell/gtk/gtk_host.h"
#include "shell/gtk/web_window.h"
#ifdef VELLOX_AUTOMATION
#include "shell/gtk/test_picker.h"
#endif

namespace vellox::shell {

// A glob that matches an extension in any letter case ("zip" -> "*.[zZ][iI][pP]").
std::string extension_pattern(const std::string& ext) {
  // The leading dot is added here, so extensions come without one: "7z" gives "*.7[zZ]" and
  // "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
  std::string out = "*.";
  for (unsigned char c : ext) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += static_cast<char>(g_ascii_tolower(c));
      out += static_cast<char>(g_ascii_toupper(c));
      // In brackets a glob character stands for itself: "a*" gives "*.[aA][*]", which does not
      // match "ab".
      out += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      // Digits, dots and the bytes of non-ASCII letters go through unchanged, so UTF-8 sequences
      // stay whole but keep their letter case.
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// The file's local path in its own bytes; a file without one goes on as its
// URI, which the core refuses.
std::string local_path_or_uri(GFile* file) {
  g_autofree gchar* path = g_file_get_path(file);
  // The bytes are copied into the returned string before the GLib buffer is freed.
  if (path) return path;
  g_autofree gchar* uri = g_file_get_uri(file);
  return uri ? uri : "";
}

}  // namespace

void add_extension_filter(GtkFileChooser* chooser, const std::string& name, const std::vector<std::string>& extensions) {
  // With neither a name nor extensions no filter is added, and the chooser shows all files.
  if (name.empty() && extensions.empty()) return;
  GtkFileFilter* filter = gtk_file_filter_new();
  if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
  // The patterns are alternatives: a file that matches one of them is shown.
  for (const std::string& ext : extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
}

void GtkHost::save_file(const SaveDialogOptions& options, std::function<void(SaveDialogAnswer)> done) {
#ifdef VELLOX_AUTOMATION
  // The answer comes before save_file returns, so here the caller's callback runs inside its own
  // call.
  if (!options_.save_to.empty()) {
    done(SaveDialogAnswer(std::optional<std::string>(options_.save_to)));
    return;
  }
#endif
  // Without an owner, or with a label that is not found, the dialog has no parent window.
  WebWindow* owner = options.owner.empty() ? nullptr : find(options.owner);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                  owner ? owner->window : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  // The chooser itself asks before an existing file is accepted, so the path in the answer may
  // name a file that exists.
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // This sets a suggested name, not a path, and the file need not exist.
  if (!options.default_name.empty()) gtk_file_chooser_set_current_name(fc, options.default_name.c_str());
  add_extension_filter(fc, options.filter_name, options.extensions);

  using Done = std::function<void(SaveDialogAnswer)>;
  // The signal carries one raw pointer, so the callback moves to the heap and the response handler
  // becomes its owner.
  auto* pending = new Done(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     // Takes ownership first, so the callback is freed on every way out of the
                     // handler.
                     std::unique_ptr<Done> answer_to(static_cast<Done*>(data));
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                       // An accepted dialog without a file gives an empty string, which differs
                       // from the missing value of a cancelled one.
                       chosen = file ? local_path_or_uri(file) : std::string();
                     }
                     (*answer_to)(SaveDialogAnswer(std::move(chosen)));
                     // Drops the reference from gtk_file_chooser_native_new, which no parent
                     // window holds for us; the dialog must not be used after this.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkHost::open_dialog(WebWindow& window, const Json& options, Resolver resolve) {
#ifdef VELLOX_AUTOMATION
  if (options_.automation) {
    // An empty prepared path plays the cancelled dialog and gives the page null, as the real
    // chooser does.
    if (auto picked = take_test_pick()) return resolve(true, picked->empty() ? Json(nullptr) : Json(*picked));
  }
#endif
  // The options come from the page, so their shape is checked before use; missing keys count as
  // false.
  const bool directory = options.is_object() && options.value("directory", false) == true;
  const bool multiple = options.is_object() && options.value("multiple", false) == true;
  std::string title;
  if (options.is_object() && options.contains("title") && options["title"].is_string())
    title = options["title"].get<std::string>();

  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window.window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  gtk_file_chooser_set_local_only(fc, TRUE);

  // An existing folder becomes the starting place and an existing file is preselected. When
  // folders are being chosen a file path is ignored, as is a path that does not exist.
  if (options.is_object() && options.contains("defaultPath") && options["defaultPath"].is_string()) {
    const std::string path = options["defaultPath"].get<std::string>();
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(fc, path.c_str());
    else if (!directory && g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
      gtk_file_chooser_set_filename(fc, path.c_str());
  }
  // Filters apply to files, so they are left out when a folder is chosen.
  if (!directory && options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const Json& f : options["filters"]) {
      // A malformed entry is skipped without failing the request. An entry with the extensions
      // "png" and "jpg" becomes one filter with two patterns.
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const Json& ext : f["extensions"])
          if (ext.is_string()) gtk_file_filter_add_pattern(filter, extension_pattern(ext.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(fc, filter);   // takes the floating reference
    }
  }

  // What the response handler needs after open_dialog has returned; the flag decides the shape of
  // the answer.
  struct Pending {
    Resolver resolve;
    bool multiple;
  };
  auto* pending = new Pending{std::move(resolve), multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
                     // Stays null when the user cancels; the page then gets a successful answer
                     // holding null.
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (p->multiple) {
                         // With multiple selection the answer is an array even for one file, so
                         // the page can rely on the shape it asked for.
                         answer = Json::array();
                         g_autoptr(GSList) names = gtk_file_chooser_get_filenames(fc);
                         for (GSList* l = names; l; l = l->next) {
                           // The list's cleanup frees its nodes but not the names, so each name is
                           // freed here.
                           g_autofree gchar* name = static_cast<gchar*>(l->data);
                           answer.push_back(filename_text(name));
                         }
                       } else {
                         g_autofree gchar* name = gtk_file_chooser_get_filename(fc);
                         if (name) answer = filename_text(name);
                       }
                     }
                     // The answer is given before the dialog is released, and the page's call
                     // stays open until then.
                     p->resolve(true, std::move(answer));
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkHost::pick_files(const FileDialogOptions& options, std::function<void(FileDialogAnswer)> done) {
#ifdef VELLOX_AUTOMATION
  if (options_.automation) {
    if (auto picked = take_test_pick()) {
      std::optional<std::vector<std::string>> chosen;
      // One prepared path becomes a list of one; an empty one leaves the value missing, as a
      // cancelled dialog does.
      if (!picked->empty()) chosen.emplace(1, std::move(*picked));
      // Answered later, as the chooser would be.
      post_main([done = std::move(done), chosen = std::move(chosen)]() mutable { done(FileDialogAnswer(std::move(chosen))); });
      return;
    }
  }
#endif
  WebWindow* owner = options.owner.empty() ? nullptr : find(options.owner);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, owner ? owner->window : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(fc, options.multiple);
  // Remote locations would give entries without a local path.
  gtk_file_chooser_set_local_only(fc, TRUE);
  add_extension_filter(fc, options.filter_name, options.extensions);

  // Freed by the response handler, which takes the pointer back as its first step.
  auto* pending = new std::function<void(FileDialogAnswer)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(FileDialogAnswer)>> answer_to(
                         static_cast<std::function<void(FileDialogAnswer)>*>(data));
                     std::optional<std::vector<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // Created before the loop, so an accepted dialog without files gives an
                       // empty list, while a cancelled one gives no list.
                       chosen.emplace();
                       g_autoptr(GSList) files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                       for (GSList* l = files; l; l = l->next) {
                         // Each entry carries its own reference, released at the end of the pass;
                         // the list's cleanup frees the nodes alone.
                         g_autoptr(GFile) file = G_FILE(l->data);
                         // The core keeps the path as the one to import.
                         chosen->push_back(local_path_or_uri(file));
                       }
                     }
                     (*answer_to)(FileDialogAnswer(std::move(chosen)));
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace vellox::shell
