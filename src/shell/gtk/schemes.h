#pragma once
// The URI schemes of the shell: the pages and their assets from the embedded
// table, and the stored images.
#include <webkit2/webkit2.h>

#include "host/app_context.h"

namespace vellox::shell {

// Registers both schemes on the web context; context must outlive it.
void register_uri_schemes(WebKitWebContext* web_context, const host::AppContext& context);

}  // namespace vellox::shell
