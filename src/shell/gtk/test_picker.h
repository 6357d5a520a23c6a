// Test builds only: the end-to-end tests answer the next open dialog
// themselves (a page's folder or file dialog, or the image chooser of the
// image import), since the test display cannot drive the toolkit's chooser.
#pragma once

#include <optional>
#include <string>

#include <gtk/gtk.h>

namespace vellox::shell {

// Adds the application action "test-pick" (reachable on the session bus like
// every action of the application) whose string parameter is the answer of
// the next open dialog of either kind: a path, or the empty text for a
// cancelled one.
void install_test_picker(GtkApplication* app);

// The queued answer, taken out; none when the tests queued nothing.
std::optional<std::string> take_test_pick();

}  // namespace vellox::shell
