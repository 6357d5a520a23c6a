// Calls as the pages post them on the command channel: the call's JSON
// text, its payload in transport form (a "$bytes" body included) and the
// arguments of the command it names, read by the real command table. The
// commands themselves never run: only what reads the call is tried.
#include <memory>

#include "dispatch/invoke.h"
#include "app/context.h"
#include "host/headless_host.h"
#include "json/write.h"
#include "support/fuzz_support.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The application's own table and shared state, as the desktop app
  // builds them; no command of it ever runs here.
  static const auto context = build_app_context(std::make_shared<HeadlessHost>());
  const CommandTable& table = *context->commands;

  auto call = parse_page_call(fuzz::as_text(data, size));
  if (!call) return 0;
  auto body = payload_from_transport(std::move(call->payload));
  if (!body) {
    FUZZ_CHECK(!body.error().empty());
    return 0;
  }
  const CommandEntry* entry = table.find(call->command);
  if (!entry) return 0;
  const Invoke invoke{call->command, std::move(body).value(), "main", {}};
  if (const auto failure = entry->check_args(invoke, context->app)) {
    FUZZ_CHECK(!failure->empty());
    // The page gets the text as a JSON string, whatever bytes it holds.
    FUZZ_CHECK(!json::dump(Json(*failure)).empty());
  }
  return 0;
}
