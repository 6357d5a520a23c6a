// Test builds only: an input method for the main window's view that the
// end-to-end tests drive, so that real composition events reach the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vellox::shell {

// Adds the application action "test-input-method" (reachable on the session
// bus like every action of the application) whose string parameter is an
// operation and a text: "preedit\t<text>", "commit\t<text>" or "cancel\t".
// The view gets the input method on the first use.
void install_test_input_method(GtkApplication* app, WebKitWebView* view);

}  // namespace vellox::shell
