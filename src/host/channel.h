#pragma once
// The message format of the command channel between a page's bridge and the
// shell, free of any toolkit: the bridge posts the JSON text {"id",
// "command", "payload"} and gets {"ok", "value"} back.
#include <string>
#include <string_view>

namespace vellox::host {

// The answer to anything that is not a call of the bridge.
inline constexpr std::string_view kNotABridgeCall = "invalid call: not a message of the bridge";

// The call in a message's text is read by dispatch's parse_page_call.

// {"ok":true|false,"value":<value_text>} around an answer's JSON text, which
// arrives ready (a large answer is written as text and never parsed here).
std::string channel_reply_text(bool ok, std::string_view value_text);

}  // namespace vellox::host
