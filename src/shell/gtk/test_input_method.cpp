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

std::string text_of(JSCValue* message, const char* name) {
  JSCValue* value = jsc_value_object_get_property(message, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    out = s;
    g_free(s);
  }
  if (value) g_object_unref(value);
  return out;
}

void set_preedit(TestIme* ime, const std::string& text) {
  g_free(ime->preedit);
  ime->preedit = text.empty() ? nullptr : g_strdup(text.c_str());
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* ime = as_ime(data);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(message)) return;
  const std::string op = text_of(message, "op");
  const std::string text = text_of(message, "text");
  if (op == "preedit") {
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

void install_test_input_method(WebKitWebView* view, WebKitUserContentManager* content) {
  auto* ime = static_cast<TestIme*>(g_object_new(test_ime_get_type(), nullptr));
  webkit_web_view_set_input_method_context(view, WEBKIT_INPUT_METHOD_CONTEXT(ime));
  if (webkit_user_content_manager_register_script_message_handler(content, "velloxTestIme"))
    g_signal_connect_object(content, "script-message-received::velloxTestIme", G_CALLBACK(on_message), ime,
                            static_cast<GConnectFlags>(0));
  // The view keeps its own reference.
  g_object_unref(ime);
}

}  // namespace vellox::shell
