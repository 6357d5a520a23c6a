#pragma once
// One call of a command from a page, as the shell hands it to the dispatcher.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace vellox {

using Bytes = std::vector<std::uint8_t>;

// A JSON value (for commands with named arguments, an object of them) or a
// raw byte body.
using Payload = std::variant<Json, Bytes>;

// The answer channel back to the page's pending call: ok with the result, or
// not ok with the error value. Called exactly once per dispatched invoke.
using Resolver = std::function<void(bool ok, Json value)>;

struct Invoke {
  std::string command;               // as the page sent it
  Payload payload = Json::object();
  std::string window;                // label of the calling window
  Resolver resolver;
};

// "Command {name} not found": what the caller answers when the dispatcher
// does not take an invoke.
std::string command_not_found_text(std::string_view name);

// Compact JSON text of an answer; text that is not valid UTF-8 becomes
// U+FFFD instead of failing.
std::string answer_text(const Json& value);

// The transport form of a payload: an object whose only member is "$bytes"
// holding base64 text stands for a raw byte body; anything else is the JSON
// value itself. Fails with a reason when the base64 text is malformed.
Result<Payload, std::string> payload_from_transport(Json value);

}  // namespace vellox
