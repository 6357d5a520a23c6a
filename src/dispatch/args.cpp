/*
 * Takes a command's named arguments out of an invoke's JSON payload and turns each failure into
 * the finished text the page receives. A decoder first looks its member up, then hands it to a
 * json reader, whose reason invalid_args wraps with the key and command. The lookups return
 * pointers into the payload, valid only while the invoke lives; the decoded values are copies of
 * their own.
 */
#include "dispatch/args.h"

#include "json/read.h"

namespace vellox::arg {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

namespace {

std::string bytes_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string missing_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

template <class T>
Decoded<T> read_member(const DecodeContext& ctx, const std::string& key,
                       Result<T, std::string> (*read)(const Json&)) {
  auto member = required_member(ctx, key);
  // Passed on unchanged: required_member has already wrapped its reason, and a second wrapping
  // would repeat the prefix.
  if (!member) return err(std::move(member).error());
  auto value = read(**member);
  if (!value) return err(invalid_args(key, ctx.command, value.error()));
  return std::move(value).value();
}

}  // namespace

Decoded<const Json*> required_member(const DecodeContext& ctx, const std::string& key) {
  const Json* json = std::get_if<Json>(&ctx.invoke.payload);
  if (!json) return err(invalid_args(key, ctx.command, bytes_reason(ctx.command, key)));
  if (json->is_object()) {
    auto it = json->find(key);
    // A member that is present but null counts as found; the reader decides about it.
    if (it != json->end()) return &*it;
  }
  // JSON that is no object, such as an array, ends here too. Key path of open_storage gives
  // "invalid args `path` for command `open_storage`: command open_storage missing required key
  // path".
  return err(invalid_args(key, ctx.command, missing_reason(ctx.command, key)));
}

Decoded<const Json*> optional_member(const DecodeContext& ctx, const std::string& key) {
  const Json* json = std::get_if<Json>(&ctx.invoke.payload);
  if (!json) return err(invalid_args(key, ctx.command, bytes_reason(ctx.command, key)));
  if (json->is_object()) {
    auto it = json->find(key);
    if (it != json->end()) return &*it;
  }
  // A success that holds null, so callers must test the pointer before reading through it.
  return static_cast<const Json*>(nullptr);
}

Decoded<std::string> Text::decode(const DecodeContext& ctx) const {
  return read_member(ctx, key, &json::read_string);
}

Decoded<bool> Flag::decode(const DecodeContext& ctx) const {
  return read_member(ctx, key, &json::read_bool);
}

Decoded<std::optional<std::string>> OptionalText::decode(const DecodeContext& ctx) const {
  auto member = VELLOX_TRY(optional_member(ctx, key));
  const Json* json = member;
  // The pointer is tested first, as is_null would otherwise be called through null.
  if (!json || json->is_null()) return std::optional<std::string>();
  auto value = json::read_string(*json);
  if (!value) return err(invalid_args(key, ctx.command, value.error()));
  return std::optional<std::string>(std::move(value).value());
}

Decoded<std::vector<std::string>> TextList::decode(const DecodeContext& ctx) const {
  return read_member(ctx, key, &json::read_string_list);
}

Decoded<std::uint32_t> U32::decode(const DecodeContext& ctx) const {
  return read_member(ctx, key, &json::read_u32);
}

}  // namespace vellox::arg
