/*
 * Manages the desktop entry that starts the app at login: where it lives, its command line, and
 * reading, writing, removing and re-enabling it. autostart_exec_line builds the command and
 * write_autostart_entry escapes it as a value; read_autostart_entry undoes that escaping, so the
 * text it returns can be compared with a freshly built line. Both functions that write the entry
 * go through replace_whole, so the old file stays in place until the new one is complete. A
 * missing entry is a normal state here, not an error.
 */
#include "platform/autostart.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/dirs.h"
#include "platform/fs.h"
#include "text/unicode.h"

namespace vellox::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::string_view kHiddenKey = "Hidden";
constexpr std::string_view kGnomeEnabledKey = "X-GNOME-Autostart-enabled";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lines of the file, each without its line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  // A final line break adds no empty line: "a\nb\n" gives two. The views point into text, which
  // must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

// A "key=value" line; none for comments, blank lines and group headers.
std::optional<KeyLine> parse_key_line(std::string_view line) {
  const auto t = trim(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return std::nullopt;
  // The key is what stands before the first "=", so values may contain more of them, and
  // "Name[ko]" is a different key from "Name". Spaces at the end of the value are kept, because
  // they may belong to it.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto key = trim(line.substr(0, eq));
  auto value = line.substr(eq + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return KeyLine{key, value};
}

bool is_group_header(std::string_view line) {
  const auto t = trim(line);
  return !t.empty() && t.front() == '[';
}

// The string escapes of desktop entry values. An unknown escape stays as
// written rather than failing the whole file.
std::string unescape_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char n = v[++i];
    switch (n) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        out.push_back('\\');
        out.push_back(n);
        break;
    }
  }
  return out;
}

// The reverse of unescape_value. Line breaks have to be escaped, or the rest of the value would be
// read as lines of its own.
std::string escape_value(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 8);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case ' ':
        if (i == 0) out += "\\s";  // a leading space would be trimmed away
        else out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Values keep their trailing spaces after parsing, hence the trim. A value that is neither truthy
// nor falsy has no effect in either direction.
bool truthy(std::string_view v) {
  v = trim(v);
  return v == "true" || v == "1";
}
bool falsy(std::string_view v) {
  v = trim(v);
  return v == "false" || v == "0";
}

// Writes bytes over path in one step: a fresh "<path>.tmp" (exclusive,
// never through a link), fsynced, renamed over the target.
IoResult<void> replace_whole(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  // A leftover from an interrupted run would make the exclusive creation fail. It may also vanish
  // between the check and the removal, so "not found" is accepted.
  if (platform::exists(outside, tmp)) {
    auto removed = platform::remove_file(outside, tmp);
    if (!removed && !removed.error().is_not_found()) return removed;
  }
  auto written = platform::write_new_file(outside, tmp, bytes, 0644);
  if (!written) {
    // The cleanup result is ignored so that the caller gets the error that caused it.
    if (platform::exists(outside, tmp)) (void)platform::remove_file(outside, tmp);
    return written;
  }
  auto replaced = platform::replace_file(outside, tmp, path);
  if (!replaced) {
    (void)platform::remove_file(outside, tmp);
    return replaced;
  }
  return {};
}

}  // namespace

// The kernel's link names the running program whatever the working directory or the name it was
// started by.
IoResult<fs::path> executable_path() { return platform::read_link(outside, "/proc/self/exe"); }

std::optional<fs::path> autostart_folder() {
  auto config = platform::config_dir();
  if (!config) return std::nullopt;
  return *config / "autostart";
}

// The argument goes in unquoted and must not need quoting itself. The percent signs are doubled in
// a second pass over the whole line. A path /opt/a$b/100% with --x becomes "/opt/a\$b/100%%" --x,
// and write_autostart_entry later doubles the backslash for the file.
IoResult<std::string> autostart_exec_line(const fs::path& executable, std::string_view argument) {
  const std::string& path = executable.native();
  if (!text::is_valid_utf8(path))
    return err(IoError::from_kind(IoKind::InvalidInput, "실행 파일 경로를 UTF-8로 나타낼 수 없습니다"));
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted += "\" ";
  quoted += argument;
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    out.push_back(c);
    if (c == '%') out.push_back('%');  // a lone % would start a field code
  }
  return out;
}

IoResult<std::optional<AutostartEntry>> read_autostart_entry(const fs::path& entry) {
  auto bytes = platform::read_file(outside, entry);
  if (!bytes) {
    // No file means no entry: success with an empty optional, distinct from a read that failed.
    if (bytes.error().is_not_found()) return std::optional<AutostartEntry>();
    return err(std::move(bytes).error());
  }
  AutostartEntry out;
  std::optional<std::string_view> hidden;
  std::optional<std::string_view> enabled;
  bool in_group = false;
  for (auto line : split_lines(*bytes)) {
    // Keys count only inside the main group; a later group such as one for an action may have its
    // own Exec, which must not replace this one.
    if (is_group_header(line)) {
      in_group = trim(line) == kGroup;
      continue;
    }
    if (!in_group) continue;
    auto kv = parse_key_line(line);
    if (!kv) continue;
    // A repeated key: the last one counts, as the desktops read it.
    if (kv->key == "Exec") out.exec = unescape_value(kv->value);
    else if (kv->key == kHiddenKey) hidden = kv->value;
    else if (kv->key == kGnomeEnabledKey) enabled = kv->value;
  }
  // Either mark is enough to disable the entry. With both absent it counts as enabled.
  out.disabled = (hidden && truthy(*hidden)) || (enabled && falsy(*enabled));
  return std::optional<AutostartEntry>(std::move(out));
}

// Builds the file from scratch, so other keys in an existing entry are lost, the disabled marks
// among them. Use clear_autostart_disabled_mark to keep the rest.
IoResult<void> write_autostart_entry(const fs::path& entry, std::string_view exec_line) {
  if (exec_line.size() >= UINT32_MAX) return err(IoError::from_kind(IoKind::InvalidInput, "값이 너무 깁니다"));
  std::string bytes;
  bytes += kGroup;
  bytes += "\nType=Application\nName=Vellox\nComment=로그인 시 Vellox를 시작합니다\nExec=";
  bytes += escape_value(exec_line);
  bytes += "\nTerminal=false\n";
  if (entry.has_parent_path()) {
    auto made = platform::create_dirs(outside, entry.parent_path());
    if (!made) return made;
  }
  return replace_whole(entry, bytes);
}

// Succeeds when there is nothing to remove, so it can be called again without harm.
IoResult<void> remove_autostart_entry(const fs::path& entry) {
  auto removed = platform::remove_file(outside, entry);
  if (!removed && removed.error().is_not_found()) return {};
  return removed;
}

IoResult<void> clear_autostart_disabled_mark(const fs::path& entry) {
  auto bytes = platform::read_file(outside, entry);
  if (!bytes) {
    if (bytes.error().is_not_found()) return {};
    return err(std::move(bytes).error());
  }
  std::string kept;
  kept.reserve(bytes->size());
  bool in_group = false;
  bool dropped = false;
  for (auto line : split_lines(*bytes)) {
    if (is_group_header(line)) {
      in_group = trim(line) == kGroup;
    } else if (in_group) {
      auto kv = parse_key_line(line);
      // The same keys in other groups are left in place, just as read_autostart_entry ignores them
      // there.
      if (kv && (kv->key == kHiddenKey || kv->key == kGnomeEnabledKey)) {
        dropped = true;
        continue;
      }
    }
    // Comments, other groups and unknown keys pass through in their order. Line ends become a
    // plain LF, also after a last line that had none.
    kept.append(line);
    kept.push_back('\n');
  }
  // Without a mark the file is not rewritten, so its bytes and times stay as they were.
  if (!dropped) return {};
  return replace_whole(entry, kept);
}

}  // namespace vellox::platform
