#include "storage/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/dirs.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace fs = std::filesystem;

// ===========================================================================
// Strict JSON reading

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Deeper nesting than any record needs; also keeps the tree's recursive
// destruction shallow.
constexpr std::size_t kMaxDepth = 128;

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return place(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.type = JsonNode::Type::Bool;
    n.boolean = v;
    return place(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    JsonNode n;
    if (v >= 0) {
      n.type = JsonNode::Type::UInt;
      n.uinteger = static_cast<std::uint64_t>(v);
    } else {
      n.type = JsonNode::Type::Int;
      n.integer = v;
    }
    return place(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonNode n;
    n.type = JsonNode::Type::UInt;
    n.uinteger = v;
    return place(std::move(n));
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    JsonNode n;
    n.type = JsonNode::Type::Float;
    n.number = v;
    return place(std::move(n));
  }
  bool string(json::string_t& v) {
    JsonNode n;
    n.type = JsonNode::Type::String;
    n.text = std::move(v);
    return place(std::move(n));
  }
  bool binary(json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) {
    JsonNode n;
    n.type = JsonNode::Type::Object;
    return open(std::move(n));
  }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    JsonNode n;
    n.type = JsonNode::Type::Array;
    return open(std::move(n));
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  JsonNode take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Only the innermost open container grows, so the pointers on the stack
  // (to its ancestors) stay valid.
  JsonNode* insert(JsonNode&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    JsonNode* parent = stack_.back();
    if (parent->type == JsonNode::Type::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.emplace_back(std::move(key_), std::move(n));
    key_.clear();
    return &parent->members.back().second;
  }
  bool place(JsonNode&& n) {
    insert(std::move(n));
    return true;
  }
  bool open(JsonNode&& n) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(insert(std::move(n)));
    return true;
  }

  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string key_;
  std::string error_;
};

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string json_quote(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

constexpr std::string_view kFewerElements = "fewer elements in array";

}  // namespace

std::string_view strip_one_bom(std::string_view bytes) {
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  return bytes;
}

Result<JsonNode, std::string> parse_json_strict(std::string_view text) {
  // nlohmann skips a byte-order mark at the very start on its own; the
  // callers have already taken the one they accept, so a mark here is a
  // second one.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF)
    return err(std::string("unexpected byte-order mark"));
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take_root();
}

JsonNode json_node_from(const Json& value) {
  JsonNode n;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      break;
    case Json::value_t::boolean:
      n.type = JsonNode::Type::Bool;
      n.boolean = value.get<bool>();
      break;
    case Json::value_t::number_integer: {
      auto v = value.get<std::int64_t>();
      if (v >= 0) {
        n.type = JsonNode::Type::UInt;
        n.uinteger = static_cast<std::uint64_t>(v);
      } else {
        n.type = JsonNode::Type::Int;
        n.integer = v;
      }
      break;
    }
    case Json::value_t::number_unsigned:
      n.type = JsonNode::Type::UInt;
      n.uinteger = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_float:
      n.type = JsonNode::Type::Float;
      n.number = value.get<double>();
      break;
    case Json::value_t::string:
      n.type = JsonNode::Type::String;
      n.text = value.get<std::string>();
      break;
    case Json::value_t::array:
      n.type = JsonNode::Type::Array;
      for (const auto& item : value) n.items.push_back(json_node_from(item));
      break;
    case Json::value_t::object:
      n.type = JsonNode::Type::Object;
      for (auto it = value.begin(); it != value.end(); ++it)
        n.members.emplace_back(it.key(), json_node_from(it.value()));
      break;
  }
  return n;
}

std::string json_unexpected(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Null: return "null";
    case JsonNode::Type::Bool: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case JsonNode::Type::Int: return "integer `" + std::to_string(node.integer) + "`";
    case JsonNode::Type::UInt: return "integer `" + std::to_string(node.uinteger) + "`";
    case JsonNode::Type::Float: return "floating point `" + format_float(node.number) + "`";
    case JsonNode::Type::String: return "string " + json_quote(node.text);
    case JsonNode::Type::Array: return "sequence";
    case JsonNode::Type::Object: return "map";
  }
  return "value";
}

std::string json_invalid_type(const JsonNode& node, std::string_view expected) {
  return "invalid type: " + json_unexpected(node) + ", expected " + std::string(expected);
}

Result<std::uint32_t, std::string> read_json_u32(const JsonNode& node) {
  if (node.type == JsonNode::Type::UInt) {
    if (node.uinteger <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(node.uinteger);
    return err("invalid value: " + json_unexpected(node) + ", expected u32");
  }
  if (node.type == JsonNode::Type::Int) return err("invalid value: " + json_unexpected(node) + ", expected u32");
  return err(json_invalid_type(node, "u32"));
}

Result<std::string, std::string> read_json_string(const JsonNode& node) {
  if (node.type == JsonNode::Type::String) return node.text;
  return err(json_invalid_type(node, "a string"));
}

Result<bool, std::string> read_json_bool(const JsonNode& node) {
  if (node.type == JsonNode::Type::Bool) return node.boolean;
  return err(json_invalid_type(node, "a boolean"));
}

// ===========================================================================
// Reading the record

namespace {

using Status = Result<void, std::string>;

Result<fs::path, std::string> read_path(const JsonNode& node) {
  if (node.type == JsonNode::Type::String) return fs::path(node.text);
  return err(json_invalid_type(node, "path string"));
}

Result<std::optional<fs::path>, std::string> read_optional_path(const JsonNode& node) {
  if (node.type == JsonNode::Type::Null) return std::optional<fs::path>();
  auto p = read_path(node);
  if (!p) return err(std::move(p).error());
  return std::optional<fs::path>(std::move(p).value());
}

// A record given as an object (keys recognised exactly, others skipped, each
// at most once) or as an array of its values in field order. `field` reads
// the value of field i; `missing` is asked about every field not given.
template <class ReadField, class Missing>
Status read_struct(const JsonNode& node, std::string_view struct_name, const std::vector<std::string_view>& names,
                   ReadField&& field, Missing&& missing) {
  std::vector<bool> seen(names.size(), false);
  if (node.type == JsonNode::Type::Object) {
    for (const auto& [key, value] : node.members) {
      std::size_t i = 0;
      while (i < names.size() && names[i] != key) ++i;
      if (i == names.size()) continue;
      if (seen[i]) return err(duplicate_field(key));
      seen[i] = true;
      if (auto r = field(i, value); !r) return r;
    }
  } else if (node.type == JsonNode::Type::Array) {
    for (std::size_t i = 0; i < node.items.size() && i < names.size(); ++i) {
      seen[i] = true;
      if (auto r = field(i, node.items[i]); !r) return r;
    }
    if (node.items.size() > names.size()) return err(invalid_length(node.items.size(), kFewerElements));
  } else {
    return err(json_invalid_type(node, "struct " + std::string(struct_name)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (seen[i]) continue;
    if (auto r = missing(i, node.type == JsonNode::Type::Array ? node.items.size() : 0,
                         node.type == JsonNode::Type::Array);
        !r)
      return r;
  }
  return {};
}

// Every field of these records has a default.
Status defaulted(std::size_t, std::size_t, bool) { return {}; }

Result<RecentStorage, std::string> read_recent_storage(const JsonNode& node) {
  RecentStorage entry;
  static const std::vector<std::string_view> kNames = {"path", "id"};
  auto r = read_struct(
      node, "RecentStorage", kNames,
      [&](std::size_t i, const JsonNode& v) -> Status {
        if (i == 0) {
          auto p = read_path(v);
          if (!p) return err(std::move(p).error());
          entry.path = std::move(p).value();
        } else {
          auto s = read_json_string(v);
          if (!s) return err(std::move(s).error());
          entry.id = std::move(s).value();
        }
        return {};
      },
      [&](std::size_t i, std::size_t given, bool array_form) -> Status {
        if (array_form) return err(invalid_length(given, "struct RecentStorage with 2 elements"));
        return err(missing_field(kNames[i]));
      });
  if (!r) return err(std::move(r).error());
  return entry;
}

Result<std::vector<RecentStorage>, std::string> read_recent_storages(const JsonNode& node) {
  if (node.type != JsonNode::Type::Array) return err(json_invalid_type(node, "a sequence"));
  std::vector<RecentStorage> out;
  for (const auto& item : node.items) {
    auto e = read_recent_storage(item);
    if (!e) return err(std::move(e).error());
    out.push_back(std::move(e).value());
  }
  return out;
}

Result<WindowSize, std::string> read_window_size(const JsonNode& node) {
  WindowSize w;
  static const std::vector<std::string_view> kNames = {"width", "height"};
  auto r = read_struct(
      node, "WindowSize", kNames,
      [&](std::size_t i, const JsonNode& v) -> Status {
        auto n = read_json_u32(v);
        if (!n) return err(std::move(n).error());
        (i == 0 ? w.width : w.height) = *n;
        return {};
      },
      defaulted);
  if (!r) return err(std::move(r).error());
  return w;
}

Result<BackupConfig, std::string> read_backup_config(const JsonNode& node) {
  BackupConfig b;
  static const std::vector<std::string_view> kNames = {"location", "intervalDays", "keepCount"};
  auto r = read_struct(
      node, "BackupConfig", kNames,
      [&](std::size_t i, const JsonNode& v) -> Status {
        if (i == 0) {
          auto p = read_optional_path(v);
          if (!p) return err(std::move(p).error());
          b.location = std::move(p).value();
          return {};
        }
        auto n = read_json_u32(v);
        if (!n) return err(std::move(n).error());
        (i == 1 ? b.intervalDays : b.keepCount) = *n;
        return {};
      },
      defaulted);
  if (!r) return err(std::move(r).error());
  return b;
}

Result<std::map<std::string, std::string>, std::string> read_backup_postponed(const JsonNode& node) {
  if (node.type != JsonNode::Type::Object) return err(json_invalid_type(node, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : node.members) {
    auto s = read_json_string(value);
    if (!s) return err(std::move(s).error());
    out[key] = std::move(s).value();  // a repeated key: the later value wins
  }
  return out;
}

AutostartMode read_autostart(const JsonNode& node) {
  if (node.type == JsonNode::Type::Bool) return node.boolean ? AutostartMode::On : AutostartMode::Off;
  if (node.type == JsonNode::Type::String) {
    if (node.text == "on") return AutostartMode::On;
    if (node.text == "off") return AutostartMode::Off;
  }
  return AutostartMode::Stickies;
}

const std::vector<std::string_view> kConfigKeys = {
    "currentStorage", "recentStorages",  "window",      "sidebarWidth",    "backup",
    "trashAutoEmptyDays", "backupPostponed", "closeToTray", "hideNoticeShown", "autostart"};

Result<AppConfig, std::string> read_app_config(const JsonNode& node) {
  AppConfig c;
  auto field = [&](std::size_t i, const JsonNode& v) -> Status {
    switch (i) {
      case 0: {
        auto p = read_optional_path(v);
        if (!p) return err(std::move(p).error());
        c.currentStorage = std::move(p).value();
        return {};
      }
      case 1: {
        auto r = read_recent_storages(v);
        if (!r) return err(std::move(r).error());
        c.recentStorages = std::move(r).value();
        return {};
      }
      case 2: {
        auto r = read_window_size(v);
        if (!r) return err(std::move(r).error());
        c.window = *r;
        return {};
      }
      case 3: {
        auto r = read_json_u32(v);
        if (!r) return err(std::move(r).error());
        c.sidebarWidth = *r;
        return {};
      }
      case 4: {
        auto r = read_backup_config(v);
        if (!r) return err(std::move(r).error());
        c.backup = std::move(r).value();
        return {};
      }
      case 5: {
        if (v.type == JsonNode::Type::Null) {
          c.trashAutoEmptyDays = std::nullopt;
          return {};
        }
        auto r = read_json_u32(v);
        if (!r) return err(std::move(r).error());
        c.trashAutoEmptyDays = *r;
        return {};
      }
      case 6: {
        auto r = read_backup_postponed(v);
        if (!r) return err(std::move(r).error());
        c.backupPostponed = std::move(r).value();
        return {};
      }
      case 7:
      case 8: {
        auto r = read_json_bool(v);
        if (!r) return err(std::move(r).error());
        (i == 7 ? c.closeToTray : c.hideNoticeShown) = *r;
        return {};
      }
      case 9:
        c.autostart = read_autostart(v);
        return {};
    }
    return {};
  };
  auto r = read_struct(node, "AppConfig", kConfigKeys, field, defaulted);
  if (!r) return err(std::move(r).error());
  return c;
}

}  // namespace

Result<AppConfig, std::string> deserialize_app_config(std::string_view bytes) {
  auto node = parse_json_strict(bytes);
  if (!node) return err(std::move(node).error());
  return read_app_config(*node);
}

Result<AppConfig, std::string> deserialize_app_config_value(const Json& value) {
  return read_app_config(json_node_from(value));
}

Result<std::vector<RecentStorage>, std::string> deserialize_recent_storages(const Json& value) {
  return read_recent_storages(json_node_from(value));
}
Result<WindowSize, std::string> deserialize_window_size(const Json& value) {
  return read_window_size(json_node_from(value));
}
Result<BackupConfig, std::string> deserialize_backup_config(const Json& value) {
  return read_backup_config(json_node_from(value));
}
Result<std::map<std::string, std::string>, std::string> deserialize_backup_postponed(const Json& value) {
  return read_backup_postponed(json_node_from(value));
}
AutostartMode deserialize_autostart_value(const Json& value) { return read_autostart(json_node_from(value)); }

const char* autostart_mode_text(AutostartMode mode) {
  switch (mode) {
    case AutostartMode::On: return "on";
    case AutostartMode::Stickies: return "stickies";
    case AutostartMode::Off: return "off";
  }
  return "stickies";
}

// ===========================================================================
// Writing the record

namespace {

constexpr const char* kInvalidPathText = "path contains invalid UTF-8 characters";

Result<Json, std::string> path_json(const fs::path& p) {
  if (!text::is_valid_utf8(p.native())) return err(std::string(kInvalidPathText));
  return Json(p.native());
}

Result<Json, std::string> optional_path_json(const std::optional<fs::path>& p) {
  if (!p) return Json(nullptr);
  return path_json(*p);
}

std::string dump(const Json& j, int indent) {
  // Ids and dates come from JSON and are valid UTF-8; anything else that
  // slipped in is replaced rather than thrown on.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<Json, std::string> app_config_to_json(const AppConfig& c) {
  Json j = Json::object();
  auto current = optional_path_json(c.currentStorage);
  if (!current) return err(std::move(current).error());
  j["currentStorage"] = std::move(current).value();

  Json recent = Json::array();
  for (const auto& e : c.recentStorages) {
    auto p = path_json(e.path);
    if (!p) return err(std::move(p).error());
    Json entry = Json::object();
    entry["path"] = std::move(p).value();
    entry["id"] = e.id;
    recent.push_back(std::move(entry));
  }
  j["recentStorages"] = std::move(recent);

  Json window = Json::object();
  window["width"] = c.window.width;
  window["height"] = c.window.height;
  j["window"] = std::move(window);
  j["sidebarWidth"] = c.sidebarWidth;

  Json backup = Json::object();
  auto location = optional_path_json(c.backup.location);
  if (!location) return err(std::move(location).error());
  backup["location"] = std::move(location).value();
  backup["intervalDays"] = c.backup.intervalDays;
  backup["keepCount"] = c.backup.keepCount;
  j["backup"] = std::move(backup);

  j["trashAutoEmptyDays"] = c.trashAutoEmptyDays ? Json(*c.trashAutoEmptyDays) : Json(nullptr);
  Json postponed = Json::object();
  for (const auto& [k, v] : c.backupPostponed) postponed[k] = v;  // map order: byte order of the keys
  j["backupPostponed"] = std::move(postponed);
  j["closeToTray"] = c.closeToTray;
  j["hideNoticeShown"] = c.hideNoticeShown;
  j["autostart"] = autostart_mode_text(c.autostart);
  return j;
}

Result<std::string, std::string> serialize_config_pretty(const AppConfig& record) {
  auto j = app_config_to_json(record);
  if (!j) return err(std::move(j).error());
  return dump(*j, 2);
}

Result<void, std::string> serialize_app_config(const AppConfig& record, std::string& out) {
  auto j = app_config_to_json(record);
  if (!j) return err(std::move(j).error());
  out = dump(*j, -1);
  return {};
}

Result<Json, Json> respond_app_config(const AppResult<AppConfig>& result) {
  if (!result) return err(app_error_to_json(result.error()));
  auto j = app_config_to_json(*result);
  if (!j) return err(Json(std::move(j).error()));
  return std::move(j).value();
}

// ===========================================================================
// Normal form, keys and dates

namespace {

// Decodes one code point; nullopt for an invalid sequence (one byte consumed).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_allowed_days(std::uint32_t v, std::initializer_list<std::uint32_t> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

bool is_blank_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = next_code_point(text, i);
    if (!cp || !is_white_space(*cp)) return false;
  }
  return true;
}

std::string make_path_key(const fs::path& path) {
  std::string key = sanitize_utf8(path.native());
  while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  for (char& c : key)
    if (c == '/') c = '\\';
  return key;
}

bool is_valid_date_text(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  int month = (text[5] - '0') * 10 + (text[6] - '0');
  int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

void normalize_config(AppConfig& c) {
  if (c.currentStorage && c.currentStorage->empty()) c.currentStorage.reset();

  std::vector<RecentStorage> kept;
  std::vector<std::string> seen;
  for (auto& e : c.recentStorages) {
    if (e.path.empty() || is_blank_text(e.id)) continue;
    std::string key = make_path_key(e.path);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    kept.push_back(std::move(e));
  }
  if (kept.size() > 5) kept.resize(5);
  c.recentStorages = std::move(kept);

  if (c.window.width < 200 || c.window.height < 200) c.window = WindowSize{1200, 780};
  c.sidebarWidth = std::clamp<std::uint32_t>(c.sidebarWidth, 200, 480);
  if (c.backup.location && c.backup.location->empty()) c.backup.location.reset();
  if (!is_allowed_days(c.backup.intervalDays, {7, 10, 30, 90})) c.backup.intervalDays = 30;
  if (c.backup.keepCount == 0) c.backup.keepCount = 4;
  if (c.trashAutoEmptyDays && !is_allowed_days(*c.trashAutoEmptyDays, {7, 30, 90})) c.trashAutoEmptyDays = 30;
  std::erase_if(c.backupPostponed,
                [](const auto& kv) { return is_blank_text(kv.first) || !is_valid_date_text(kv.second); });
}

bool forget_recent_storage(AppConfig& record, const fs::path& path) {
  const std::string key = make_path_key(path);
  auto before = record.recentStorages.size();
  std::erase_if(record.recentStorages, [&](const RecentStorage& e) { return make_path_key(e.path) == key; });
  return record.recentStorages.size() < before;
}

std::optional<std::string> find_recent_storage_id(const std::vector<RecentStorage>& entries, const fs::path& path) {
  const std::string key = make_path_key(path);
  for (const auto& e : entries)
    if (make_path_key(e.path) == key) return e.id;
  return std::nullopt;
}

// ===========================================================================
// The file

std::unique_lock<std::recursive_mutex> lock_app_data_files() {
  static std::recursive_mutex mutex;
  return std::unique_lock<std::recursive_mutex>(mutex);
}

AppResult<fs::path> app_data_dir() {
  auto dir = platform::config_dir();
  if (!dir) return err(AppError::of(ErrorCode::Io, std::string("APPDATA 환경 변수가 없습니다")));
  return *dir / "Vellox";
}

namespace {

fs::path config_path(const fs::path& folder) { return folder / "config.json"; }

// Both run under the lock of the application data files.
LoadedConfig load_config_locked(const fs::path& folder) {
  LoadedConfig out;
  const fs::path path = config_path(folder);
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (!bytes.error().is_not_found()) {
      // The file is there but hidden from us: writing the defaults over it
      // would destroy settings that may still be fine.
      out.status = ConfigStatus::RecoveredFromBroken;
      out.read_error = bytes.error();
      return out;
    }
    out.status = ConfigStatus::CreatedDefault;
  } else {
    auto parsed = deserialize_app_config(strip_one_bom(*bytes));
    if (parsed) {
      out.config = std::move(parsed).value();
      normalize_config(out.config);
      out.status = ConfigStatus::Loaded;
      return out;
    }
    out.status = ConfigStatus::RecoveredFromBroken;
  }
  auto defaults = serialize_config_pretty(AppConfig{});
  auto written = atomic_write(path, *defaults);
  if (!written) out.write_error = written.error();
  return out;
}

IoResult<bool> update_config_locked(const fs::path& folder, const AppConfig& record) {
  AppConfig copy = record;
  normalize_config(copy);
  auto bytes = serialize_config_pretty(copy);
  if (!bytes) return err(IoError::from_kind(IoKind::Other, std::move(bytes).error()));
  const fs::path path = config_path(folder);
  auto existing = platform::read_file(path);
  if (existing) {
    if (*existing == *bytes) return false;
  } else if (!existing.error().is_not_found()) {
    return err(existing.error());
  }
  auto written = atomic_write(path, *bytes);
  if (!written) return err(written.error());
  return true;
}

}  // namespace

LoadedConfig load_config(const fs::path& folder) {
  auto lock = lock_app_data_files();
  return load_config_locked(folder);
}

IoResult<bool> update_config(const fs::path& folder, const AppConfig& record) {
  auto lock = lock_app_data_files();
  return update_config_locked(folder, record);
}

IoResult<ConfigUpdate> update_app_config(const fs::path& folder, const std::function<bool(AppConfig&)>& change) {
  auto lock = lock_app_data_files();
  LoadedConfig loaded = load_config_locked(folder);
  if (loaded.read_error) return err(*loaded.read_error);
  ConfigUpdate out;
  out.config = loaded.config;
  if (!change(out.config)) {
    out.config = std::move(loaded.config);
    return out;
  }
  normalize_config(out.config);
  auto written = update_config_locked(folder, out.config);
  if (!written) return err(written.error());
  out.written = *written;
  return out;
}

}  // namespace vellox::storage
