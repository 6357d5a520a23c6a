// Test builds only: an input method for a window's view that the end-to-end
// tests drive, so that real composition events reach the page.
#pragma once

#include <webkit2/webkit2.h>

namespace vellox::shell {

// Gives the view an input method whose preedit and commits come from the
// page's "velloxTestIme" messages ({op: "preedit" | "commit" | "cancel", text}).
void install_test_input_method(WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace vellox::shell
