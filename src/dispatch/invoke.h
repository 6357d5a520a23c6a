#pragma once
// One call of a command from a page, as the shell hands it to the dispatcher.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "error.h"

namespace vellox {

using Bytes = std::vector<std::uint8_t>;

// A JSON value (for commands with named arguments, an object of them) or a
// raw byte body.
using Payload = std::variant<Json, Bytes>;

// JSON text that a command wrote itself, answered byte for byte as it
// stands. A large answer (the whole tree of a storage) is cheaper written
// straight as text than built as a value and then dumped. The text must be
// what json::dump would give for the value it stands for.
struct RawJson {
  std::string text;
};

namespace detail {
// Converts to Json and to nothing else: a function that accepts it takes a
// Json value, not text (Json itself would also convert to std::string).
struct JsonOnly {
  operator Json() const;
};
}  // namespace detail

// The answer channel back to the page's pending call: ok with the result, or
// not ok with the error value. Called exactly once per dispatched invoke.
//
// Made from a function of (bool ok, Json value), it hands every answer over
// as a value: a RawJson answer is parsed for it. Made with Resolver::as_text
// from a function of (bool ok, std::string text), it hands every answer over
// as compact JSON text: a value through json::dump, a RawJson as it stands.
// A channel that sends text on (the shell's reply to the page, the command
// runner) takes the second form, so a raw answer is never parsed.
class Resolver {
 public:
  using ValueFn = std::function<void(bool ok, Json value)>;
  using TextFn = std::function<void(bool ok, std::string json_text)>;

  Resolver() = default;
  Resolver(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Resolver> &&
                                              !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
                                              std::is_invocable_v<F&, bool, Json> &&
                                              std::is_invocable_v<F&, bool, detail::JsonOnly>>>
  Resolver(F fn) : value_fn_(std::move(fn)) {}

  static Resolver as_text(TextFn fn);

  void operator()(bool ok, Json value) const;
  void operator()(bool ok, RawJson raw) const;
  explicit operator bool() const { return value_fn_ || text_fn_; }

 private:
  ValueFn value_fn_;
  TextFn text_fn_;
};

struct Invoke {
  std::string command;               // as the page sent it
  Payload payload = Json::object();
  std::string window;                // label of the calling window
  Resolver resolver;
};

// "Command {name} not found": what the caller answers when the dispatcher
// does not take an invoke.
std::string command_not_found_text(std::string_view name);

// A call as the page's bridge posts it: {"command": name, "payload": value};
// no payload stands for an empty object.
struct PageCall {
  std::string command;
  Json payload;
};
// None for text that is not such a call (nor JSON within the reader's
// limits).
std::optional<PageCall> parse_page_call(std::string_view text);

// The transport form of a payload: an object whose only member is "$bytes"
// holding base64 text stands for a raw byte body; anything else is the JSON
// value itself. Fails with a reason when the base64 text is malformed.
Result<Payload, std::string> payload_from_transport(Json value);

}  // namespace vellox
