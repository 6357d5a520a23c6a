// Test builds only: the end-to-end tests answer the page's next open dialog
// themselves, since the test display cannot drive the toolkit's chooser.
#pragma once

#include <optional>
#include <string>

#include <gtk/gtk.h>

namespace vellox::shell {

// Adds the application action "test-pick" (reachable on the session bus like
// every action of the application) whose string parameter is the answer of
// the next open dialog: a path, or the empty text for a cancelled one.
void install_test_picker(GtkApplication* app);

// The queued answer, taken out; none when the tests queued nothing.
std::optional<std::string> take_test_pick();

}  // namespace vellox::shell
