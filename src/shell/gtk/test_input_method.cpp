/*
 * Lets an application action act out text composition in a web view. on_activate splits the
 * action's string into an operation and a text, stores the text in the view's input method object
 * and emits the WebKit input method signals. WebKit then reads the composition back through
 * test_ime_get_preedit, so the string is stored before "preedit-changed" goes out. The object is
 * made by the first activation and found again through the view's object data.
 */
#include "shell/gtk/test_input_method.h"

#include <string>

namespace vellox::shell {
namespace {

struct TestIme {
  WebKitInputMethodContext parent;
  char* preedit;
};

struct TestImeClass {
  WebKitInputMethodContextClass parent_class;
};

GType test_ime_get_type();
G_DEFINE_TYPE(TestIme, test_ime, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

TestIme* as_ime(gpointer p) { return G_TYPE_CHECK_INSTANCE_CAST(p, test_ime_get_type(), TestIme); }

// The caller owns the returned copy. The cursor goes behind the last character and counts
// characters, not bytes: "달걀" is 6 bytes in UTF-8 but gives 2.
void test_ime_get_preedit(WebKitInputMethodContext* context, gchar** text, GList** underlines, guint* cursor) {
  const char* preedit = as_ime(context)->preedit;
  if (text) *text = g_strdup(preedit ? preedit : "");
  if (underlines) *underlines = nullptr;
  if (cursor) *cursor = preedit ? static_cast<guint>(g_utf8_strlen(preedit, -1)) : 0;
}

// Keys pass through untouched: typing works as without an input method.
gboolean test_ime_filter_key_event(WebKitInputMethodContext*, GdkEventKey*) { return FALSE; }
void test_ime_nothing(WebKitInputMethodContext*) {}
void test_ime_cursor_area(WebKitInputMethodContext*, int, int, int, int) {}
void test_ime_surrounding(WebKitInputMethodContext*, const gchar*, guint, guint, guint) {}

void test_ime_finalize(GObject* object) {
  g_free(as_ime(object)->preedit);
  G_OBJECT_CLASS(test_ime_parent_class)->finalize(object);
}

void test_ime_class_init(TestImeClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = test_ime_finalize;
  auto* im = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(klass);
  im->get_preedit = test_ime_get_preedit;
  im->filter_key_event = test_ime_filter_key_event;
  im->notify_focus_in = test_ime_nothing;
  im->notify_focus_out = test_ime_nothing;
  im->notify_cursor_area = test_ime_cursor_area;
  im->notify_surrounding = test_ime_surrounding;
  im->reset = test_ime_nothing;
}

void test_ime_init(TestIme* self) { self->preedit = nullptr; }

// Empty text is stored as null, so null alone means that no composition is open; on_activate
// relies on this.
void set_preedit(TestIme* ime, const std::string& text) {
  g_free(ime->preedit);
  ime->preedit = text.empty() ? nullptr : g_strdup(text.c_str());
}

constexpr const char* kImeKey = "vellox-test-ime";

// Made on the first message: a view with an input method of its own from
// the start counts as shown, which a window started hidden must not be.
TestIme* ime_of(WebKitWebView* view) {
  if (auto* ime = static_cast<TestIme*>(g_object_get_data(G_OBJECT(view), kImeKey))) return ime;
  auto* ime = static_cast<TestIme*>(g_object_new(test_ime_get_type(), nullptr));
  webkit_web_view_set_input_method_context(view, WEBKIT_INPUT_METHOD_CONTEXT(ime));
  // The reference from g_object_new passes to the view's data, which drops it when the view is
  // finalised.
  g_object_set_data_full(G_OBJECT(view), kImeKey, ime, g_object_unref);
  return ime;
}

// The parameter is the operation, a tab and the text: "preedit\t달",
// "commit\t달걀" or "cancel\t".
void on_activate(GSimpleAction*, GVariant* parameter, gpointer data) {
  const std::string request = g_variant_get_string(parameter, nullptr);
  const auto tab = request.find('\t');
  // Without a tab, find gives npos: the whole request becomes the operation and the text stays
  // empty.
  const std::string op = request.substr(0, tab);
  const std::string text = tab == std::string::npos ? std::string() : request.substr(tab + 1);
  auto* ime = ime_of(WEBKIT_WEB_VIEW(data));
  if (op == "preedit") {
    // Only the first text of a composition starts it: "preedit\tㄷ" and then "preedit\t달" emit one
    // "preedit-started" and two "preedit-changed".
    if (!ime->preedit) g_signal_emit_by_name(ime, "preedit-started");
    set_preedit(ime, text);
    g_signal_emit_by_name(ime, "preedit-changed");
  } else if (op == "commit" || op == "cancel") {
    if (op == "commit") g_signal_emit_by_name(ime, "committed", text.c_str());
    set_preedit(ime, "");
    g_signal_emit_by_name(ime, "preedit-changed");
    g_signal_emit_by_name(ime, "preedit-finished");
  }
}

}  // namespace

void install_test_input_method(GtkApplication* app, WebKitWebView* view) {
  GSimpleAction* action = g_simple_action_new("test-input-method", G_VARIANT_TYPE_STRING);
  // Tied to the view's life: once the view is gone the handler is disconnected, though the
  // application may still hold the action.
  g_signal_connect_object(action, "activate", G_CALLBACK(on_activate), view, static_cast<GConnectFlags>(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

}  // namespace vellox::shell
