/*
 * Keeps a first-in, first-out queue of dialog answers. Each "test-pick" activation appends its
 * string and take_test_pick removes the oldest. An empty string is an entry of its own, distinct
 * from the nullopt of an empty queue.
 */
#include "shell/gtk/test_picker.h"

#include <deque>

namespace vellox::shell {

namespace {

// Only the main thread touches it: actions and dialogs both run there.
std::deque<std::string>& queued() {
  static std::deque<std::string> answers;
  return answers;
}

void on_activate(GSimpleAction*, GVariant* parameter, gpointer) {
  queued().emplace_back(g_variant_get_string(parameter, nullptr));
}

}  // namespace

void install_test_picker(GtkApplication* app) {
  GSimpleAction* action = g_simple_action_new("test-pick", G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate", G_CALLBACK(on_activate), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

std::optional<std::string> take_test_pick() {
  if (queued().empty()) return std::nullopt;
  std::string answer = std::move(queued().front());
  queued().pop_front();
  return answer;
}

}  // namespace vellox::shell
