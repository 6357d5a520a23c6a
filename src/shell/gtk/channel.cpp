/*
 * Carries commands from the pages to the program and events back, over WebKit's script messages. A
 * message gets a resolver first, then passes parsing and the permission check; a command with a
 * colon in its name is served here, while others go to the invoke handler with the window's label.
 * Answers and events may start on another thread, but they are posted to the main thread before
 * they touch WebKit or the window list. Payloads cross as text, not as script.
 */
#include "host/channel.h"
#include "host/permissions.h"
#include "json/write.h"
#include "shell/gtk/gtk_host.h"
#include "shell/gtk/web_window.h"

namespace vellox::shell {

namespace {

// The function body that hands one event to the page; both values arrive as
// arguments, so no payload text ever becomes script source.
constexpr const char* kDeliverBody =
    "const bridge = window.__velloxBridge;\n"
    "if (bridge) bridge.__deliver(event, payload);";

// One pending answer to a page's call. WebKit objects belong to the main
// thread, so they are answered and released there only.
struct PendingReply {
  // Both pointers are counted references taken in make_resolver and given back by the destructor.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  // Set by the first answer; later ones are dropped. It needs no lock, because it is read and
  // written on the main thread.
  bool answered = false;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

Resolver make_resolver(GtkHost* host, WebKitScriptMessageReply* reply, JSCContext* js) {
  auto* raw = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))};
  // The last copy of a resolver may be dropped on a worker thread, so the deleter sends the
  // release to the main thread. It keeps a plain host pointer, so the host must outlive the
  // resolvers.
  std::shared_ptr<PendingReply> pending(raw, [host](PendingReply* p) {
    if (host->on_main_thread())
      delete p;
    else
      host->post_main([p] { delete p; });
  });
  return Resolver::as_text([host, pending](bool ok, std::string value_text) {
    // The text is built on the calling thread. The closure holds its own share of the pending
    // reply, which keeps the reply alive until a posted answer has run.
    auto send = [pending, text = host::channel_reply_text(ok, value_text)] {
      if (pending->answered) return;
      pending->answered = true;
      g_autoptr(JSCValue) answer = jsc_value_new_string(pending->js, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, answer);
    };
    if (host->on_main_thread())
      send();
    else
      host->post_main(std::move(send));
  });
}

}  // namespace

// ---- the command channel ----

void GtkHost::handle_script_message(WebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Made before any check, so that refusals reach the page the same way as results.
  Resolver resolve = make_resolver(this, reply, jsc_value_get_context(message));
  const Json refused(host::kNotABridgeCall);
  if (!jsc_value_is_string(message)) return resolve(false, refused);
  g_autofree gchar* raw = jsc_value_to_string(message);
  auto call = parse_page_call(raw ? raw : "");
  if (!call) return resolve(false, refused);
  const std::string& command = call->command;
  Json& payload = call->payload;

  const char* uri = webkit_web_view_get_uri(window.view);
  // A view without an address counts as foreign.
  const bool own_origin = uri && context_.origin.contains(uri);
  switch (context_.permissions.check(command, window.label, own_origin)) {
    case host::Access::Refused:
      return resolve(false, Json(host::acl_refused_text(command)));
    case host::Access::Unknown:
      return resolve(false, Json(command_not_found_text(command)));
    case host::Access::Allowed:
      break;
  }
  // Tested after the permission check, so the shell's own services need permission too.
  if (command.find(':') != std::string::npos) return handle_shell_service(window, command, payload, resolve);

  // This empties the call's payload; only the command may be read from the call afterwards.
  auto body = payload_from_transport(std::move(payload));
  if (!body) return resolve(false, Json("invalid payload for command `" + command + "`: " + body.error()));
  // The resolver is copied, not moved, because the next line still needs it when no handler takes
  // the command.
  Invoke invoke{command, std::move(body).value(), window.label, resolve};
  if (!invoke_handler_ || !invoke_handler_(std::move(invoke))) resolve(false, Json(command_not_found_text(command)));
}

void GtkHost::handle_shell_service(WebWindow& window, const std::string& key, const Json& payload, Resolver resolve) {
  // No list of listeners is kept: deliver_event sends to windows whose permissions allow
  // listening, so both calls are just acknowledged.
  if (key == host::kEventListen || key == host::kEventUnlisten) return resolve(true, Json(nullptr));
  if (key == host::kDialogOpen) return open_dialog(window, payload, std::move(resolve));
  if (key == host::kWindowPrint) return print_page(window, std::move(resolve));
  if (key == host::kWindowStartDragging) {
    // Only from a press that is still held: the window manager then moves
    // the window with the pointer until the button comes up.
    if (window.pressed) {
      // Cleared so that one press starts at most one drag; a request without a press still
      // succeeds, but moves nothing.
      window.pressed = false;
      gtk_window_begin_move_drag(window.window, static_cast<gint>(window.button), window.x_root, window.y_root,
                                 window.press_time);
    }
    return resolve(true, Json(nullptr));
  }
  resolve(false, Json(command_not_found_text(key)));
}

// ---- events ----

void GtkHost::deliver_event(WebWindow& window, const std::string& event, const std::string& payload_text) {
  // A window that may not listen gets nothing, and neither does a view that
  // shows anything but our own pages.
  if (context_.permissions.check(host::kEventListen, window.label, true) != host::Access::Allowed) return;
  // Read again for every event, since the view may have moved to another address.
  const char* uri = webkit_web_view_get_uri(window.view);
  if (!uri || !context_.origin.contains(uri)) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "event", "s", event.c_str());
  g_variant_dict_insert(&args, "payload", "s", payload_text.c_str());
  // The length -1 means the body ends at its null byte. No callback is given, so a failure in the
  // page goes unnoticed here.
  webkit_web_view_call_async_javascript_function(window.view, kDeliverBody, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// The payload is written out once, before any posting, so the caller's object need not outlive the
// call.
void GtkHost::emit_all(const std::string& event, const Json& payload) {
  std::string text = json::dump(payload);
  if (!on_main_thread()) {
    post_main([this, event, text = std::move(text)] {
      for (auto& [label, w] : windows_) deliver_event(*w, event, text);
    });
    return;
  }
  for (auto& [label, w] : windows_) deliver_event(*w, event, text);
}

void GtkHost::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::string text = json::dump(payload);
  // The label is looked up when the closure runs, so a window that is gone by then is skipped.
  auto send = [this, label, event, text = std::move(text)] {
    if (WebWindow* w = find(label)) deliver_event(*w, event, text);
  };
  if (on_main_thread())
    send();
  else
    post_main(std::move(send));
}

}  // namespace vellox::shell
