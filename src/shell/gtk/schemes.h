#pragma once
// The URI schemes of the shell: the pages and their assets from the embedded
// table, and the stored images.
#include <webkit2/webkit2.h>

#include <string>

#include "host/app_context.h"

namespace vellox::shell {

// Registers both schemes on the web context; context must outlive it.
//
// Test builds with a bench_image file add a third, kBenchImageScheme, the
// floor that the page benchmark loads an original beside: every URL of it
// answers that file's bytes, read once at the first request and then served
// from memory on the main thread, the shortest way WebKit takes a body (a
// path starting "/webkit-reads": in the reads WebKit asks for, which cost
// more). The pages' policy then admits its images too.
void register_uri_schemes(WebKitWebContext* web_context, const host::AppContext& context,
                          const std::string& bench_image = {});

inline constexpr const char* kBenchImageScheme = "vellox-bench-image";

}  // namespace vellox::shell
