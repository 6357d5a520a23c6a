#include "dispatch/invoke.h"

namespace vellox {

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string answer_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Resolver Resolver::as_text(TextFn fn) {
  Resolver r;
  r.text_fn_ = std::move(fn);
  return r;
}

void Resolver::operator()(bool ok, Json value) const {
  if (text_fn_) {
    text_fn_(ok, answer_text(value));
  } else if (value_fn_) {
    value_fn_(ok, std::move(value));
  }
}

void Resolver::operator()(bool ok, RawJson raw) const {
  if (text_fn_) {
    text_fn_(ok, std::move(raw.text));
  } else if (value_fn_) {
    Json value = Json::parse(raw.text, nullptr, false);
    // A command that writes broken text is a fault of this program; the
    // call still gets an answer rather than hanging.
    if (value.is_discarded()) {
      value_fn_(false, Json("invalid answer text"));
      return;
    }
    value_fn_(ok, std::move(value));
  }
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (a lead byte of 0x80
// or more), or 0 when it is not one: the same rule as the serializer's
// decoder (no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = at(i + 1);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = at(i + 1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        // Broken text is rare (names are checked before they get here); the
        // serializer's own replacement keeps it identical to answer_text.
        out.resize(start);
        out += answer_text(Json(std::string(text)));
        return;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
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
  if (text.size() % 4 != 0) return err(std::string("base64 text length is not a multiple of 4"));
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[i + j]);
      const bool last_group = i + 4 == text.size();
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

Result<Payload, std::string> payload_from_transport(Json value) {
  if (value.is_object() && value.size() == 1 && value.contains("$bytes")) {
    const Json& b = value["$bytes"];
    if (!b.is_string()) return err(std::string("\"$bytes\" must hold base64 text"));
    auto bytes = decode_base64(b.get_ref<const std::string&>());
    if (!bytes) return err(std::move(bytes).error());
    return Payload(std::move(bytes).value());
  }
  return Payload(std::move(value));
}

}  // namespace vellox
