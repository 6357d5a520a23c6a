/*
 * Reads strings, booleans, u32 numbers and string lists out of JSON, and words the reason when a
 * value does not fit. The readers check the JSON type before taking the value, and on a mismatch
 * pass the value found to invalid_type or invalid_value. Both describe it through
 * describe_unexpected, which leaves floating point numbers to format_float.
 */
#include "dispatch/json_read.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vellox::json_read {

std::string format_float(double value) {
  // NaN and the infinities must leave before the digits are split: their text has no exponent to
  // find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // The sign bit is tested rather than value < 0, so that negative zero keeps its sign.
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";

  // Shortest round-trip digits and the decimal exponent, from the scientific
  // form "d.ddde±x".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e_pos = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e_pos; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int sci_exp = std::stoi(sci.substr(e_pos + 1));
  const int length = static_cast<int>(digits.size());
  // For 1.5 the digits are "15" and sci_exp is 0, so k is -1 and kk is 1: the point goes after the
  // first digit.
  const int k = sci_exp + 1 - length;  // value = digits * 10^k
  const int kk = length + k;            // 10^(kk-1) <= value < 10^kk

  // Whole numbers below 10^16 are written out with zeros: 100 has digits "1", k 2 and kk 3, giving
  // "100.0". 1e16 has kk 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // Read as unsigned, since a number above the int64 maximum would not survive the signed read.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

Result<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::uint32_t, std::string> read_u32(const Json& v) {
  // Must come before the is_number_integer test, which is true for unsigned numbers too. A number
  // of the wrong size, such as -1, is an invalid value; 1.0 is an invalid type, even though it is
  // whole.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return err(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      return err(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  return err(invalid_type(v, "u32"));
}

Result<std::vector<std::string>, std::string> read_string_list(const Json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // The first element that is not a string ends the read and the strings gathered so far are
    // dropped: ["a", 5] reports integer `5`.
    if (!item.is_string()) return err(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace vellox::json_read
