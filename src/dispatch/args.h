#pragma once
// Parameter descriptors of the command table. Each descriptor knows how to
// take its value from an invoke; a failure is the complete error value text
// that the page receives.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatch/app_handle.h"
#include "dispatch/invoke.h"

namespace vellox {

struct DecodeContext {
  const Invoke& invoke;
  const AppHandle& app;
  std::string_view command;
};

namespace arg {

// A decoded parameter, or the error value text of the failure.
template <class T>
using Decoded = Result<T, std::string>;

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The member for key of an object payload. Missing members, non-object
// payloads and byte bodies fail with their texts.
Decoded<const Json*> required_member(const DecodeContext& ctx, const std::string& key);
// Like required_member, but a missing member or a non-object payload gives
// null instead of failing; a byte body still fails.
Decoded<const Json*> optional_member(const DecodeContext& ctx, const std::string& key);

struct Text {
  std::string key;
  using type = std::string;
  Decoded<type> decode(const DecodeContext& ctx) const;
};

struct Flag {
  std::string key;
  using type = bool;
  Decoded<type> decode(const DecodeContext& ctx) const;
};

// A string, null or no member at all; the last two are none alike.
struct OptionalText {
  std::string key;
  using type = std::optional<std::string>;
  Decoded<type> decode(const DecodeContext& ctx) const;
};

struct TextList {
  std::string key;
  using type = std::vector<std::string>;
  Decoded<type> decode(const DecodeContext& ctx) const;
};

struct U32 {
  std::string key;
  using type = std::uint32_t;
  Decoded<type> decode(const DecodeContext& ctx) const;
};

// A value of a type defined by its own area, read by that area's function
// (value or reason text).
template <class T>
struct Value {
  std::string key;
  std::function<Result<T, std::string>(const Json&)> read;
  using type = T;
  Decoded<type> decode(const DecodeContext& ctx) const {
    auto member = required_member(ctx, key);
    if (!member) return err(std::move(member).error());
    auto value = read(**member);
    if (!value) return err(invalid_args(key, ctx.command, value.error()));
    return std::move(value).value();
  }
};

// The shared state of type T; name shows only in the text of a failed
// lookup.
template <class T>
struct State {
  std::string name;
  using type = std::shared_ptr<T>;
  Decoded<type> decode(const DecodeContext& ctx) const {
    auto obj = ctx.app.try_state<T>();
    if (!obj) return err(state_missing_text(name, ctx.command));
    return obj;
  }
  static std::string state_missing_text(std::string_view name, std::string_view command) {
    return "state `" + std::string(name) + "` of command `" + std::string(command) +
           "` was never registered";
  }
};

struct App {
  using type = AppHandle;
  Decoded<type> decode(const DecodeContext& ctx) const { return ctx.app; }
};

// The label of the calling window.
struct Window {
  using type = std::string;
  Decoded<type> decode(const DecodeContext& ctx) const { return ctx.invoke.window; }
};

// The whole payload as it came: raw bytes or a JSON value. The command reads
// it as `const Payload&` (no copy) or takes a copy.
struct RawBody {
  using type = std::reference_wrapper<const Payload>;
  Decoded<type> decode(const DecodeContext& ctx) const { return std::cref(ctx.invoke.payload); }
};

inline Text text(std::string key) { return Text{std::move(key)}; }
inline Flag flag(std::string key) { return Flag{std::move(key)}; }
inline OptionalText optional_text(std::string key) { return OptionalText{std::move(key)}; }
inline TextList text_list(std::string key) { return TextList{std::move(key)}; }
inline U32 u32(std::string key) { return U32{std::move(key)}; }
template <class T, class F>
Value<T> value(std::string key, F read) {
  return Value<T>{std::move(key), std::function<Result<T, std::string>(const Json&)>(std::move(read))};
}
template <class T>
State<T> state(std::string name) {
  return State<T>{std::move(name)};
}
inline App app() { return App{}; }
inline Window window() { return Window{}; }
inline RawBody raw_body() { return RawBody{}; }

}  // namespace arg
}  // namespace vellox
