/*
 * Turns the text a page posts into a command name and a payload, and carries the command's answer
 * back in the form the channel takes. On the way in, parse_page_call splits the call, and
 * payload_from_transport then settles whether its JSON stands for raw bytes. On the way out, the
 * resolver converts between value and text where the answer's form differs from that of the
 * function it holds.
 */
#include "dispatch/invoke.h"

#include "json/parse.h"
#include "json/write.h"

namespace vellox {

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Resolver Resolver::as_text(TextFn fn) {
  Resolver r;
  r.text_fn_ = std::move(fn);
  return r;
}

void Resolver::operator()(bool ok, Json value) const {
  // A resolver built from nothing or from nullptr holds neither function, and the answer is then
  // dropped without a sign.
  if (text_fn_) {
    text_fn_(ok, json::dump(value));
  } else if (value_fn_) {
    value_fn_(ok, std::move(value));
  }
}

void Resolver::operator()(bool ok, RawJson raw) const {
  if (text_fn_) {
    text_fn_(ok, std::move(raw.text));
  } else if (value_fn_) {
    auto value = json::parse(raw.text);
    // A command that writes broken text is a fault of this program; the
    // call still gets an answer rather than hanging.
    if (!value) {
      // The outcome turns to not ok here, even when the command itself reported success.
      value_fn_(false, Json("invalid answer text"));
      return;
    }
    value_fn_(ok, std::move(value).value());
  }
}

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, padding required, no white space: the page's encoder
// always writes this form, so anything else is a broken call.
Result<Bytes, std::string> decode_base64(const std::string& text) {
  // Empty text passes this check and gives an empty body.
  if (text.size() % 4 != 0) return err(std::string("base64 text length is not a multiple of 4"));
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[i + j]);
      const bool last_group = i + 4 == text.size();
      // Padding counts only in the last two places of the last group; elsewhere '=' falls through
      // and is refused. "QQ==" gives 16, 16, 0, 0, so n is 0x410000, and with pad at 2 just the
      // byte 0x41 is kept.
      if (c == '=' && last_group && j >= 2) {
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return err(std::string("base64 padding in the middle of the text"));
      v[j] = base64_value(c);
      if (v[j] < 0) return err("invalid base64 character at offset " + std::to_string(i + j));
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 0xff));
  }
  return out;
}

}  // namespace

std::optional<PageCall> parse_page_call(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& call = *parsed;
  auto command = call.find("command");
  if (command == call.end() || !command->is_string()) return std::nullopt;
  PageCall out{command->get<std::string>(), Json::object()};
  // A payload that is present but null stays null; the empty object stands in only when the key is
  // absent.
  if (auto payload = call.find("payload"); payload != call.end()) out.payload = std::move(*payload);
  return out;
}

Result<Payload, std::string> payload_from_transport(Json value) {
  // The size check keeps an object that has other members beside "$bytes" as plain JSON.
  if (value.is_object() && value.size() == 1 && value.contains("$bytes")) {
    const Json& b = value["$bytes"];
    if (!b.is_string()) return err(std::string("\"$bytes\" must hold base64 text"));
    auto bytes = VELLOX_TRY(decode_base64(b.get_ref<const std::string&>()));
    return Payload(std::move(bytes));
  }
  return Payload(std::move(value));
}

}  // namespace vellox
