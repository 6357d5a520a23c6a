/*
 * Wraps an answer's JSON text in the reply object for the page's bridge.
 */
#include "host/channel.h"

namespace vellox::host {

std::string channel_reply_text(bool ok, std::string_view value_text) {
  std::string out;
  // The longer wrapper, the false one, takes 21 characters, so 24 spare avoids growing the string.
  out.reserve(value_text.size() + 24);
  out += ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
  out += value_text;
  out += '}';
  return out;
}

}  // namespace vellox::host
