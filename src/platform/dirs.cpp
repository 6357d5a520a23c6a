#include "platform/dirs.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace vellox::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_dir() { return absolute_env("HOME"); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One line of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Docs" or an absolute
// path in quotes; backslash escapes the next character. A value that is
// neither under $HOME nor absolute is ignored, as xdg-user-dirs does, and so
// is plain "$HOME", which is how that tool marks a disabled folder.
std::optional<fs::path> parse_user_dirs_line(std::string_view line, const fs::path& home) {
  line = trim_blanks(line);
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR";
  if (!line.starts_with(kKey)) return std::nullopt;
  line = trim_blanks(line.substr(kKey.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = trim_blanks(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);

  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      value.push_back(line[++i]);
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      value.push_back(c);
    }
  }
  if (!closed) return std::nullopt;

  fs::path result;
  if (value.starts_with("$HOME")) {
    std::string_view rest = std::string_view(value).substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    result = home / std::string(rest);
  } else if (value.starts_with('/')) {
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    result = value;
    if (result == home) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<fs::path> config_dir() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> cache_dir() {
  if (auto xdg = absolute_env("XDG_CACHE_HOME")) return xdg;
  if (auto home = home_dir()) return *home / ".cache";
  return std::nullopt;
}

std::optional<fs::path> documents_dir() {
  if (auto env = absolute_env("XDG_DOCUMENTS_DIR")) return env;
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto config = config_dir()) {
    std::optional<fs::path> found;
    // Read as every file is, so a FIFO of that name cannot block; a file
    // that cannot be read counts as absent.
    if (auto bytes = read_file(outside, *config / "user-dirs.dirs")) {
      std::string_view rest = *bytes;
      // The last assignment wins, as when the shell sources the file.
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (auto p = parse_user_dirs_line(line, *home)) found = std::move(p);
      }
    }
    if (found) return found;
  }
  return *home / "Documents";
}

fs::path temp_dir() {
  if (auto tmp = absolute_env("TMPDIR")) return *tmp;
  return "/tmp";
}

std::optional<fs::path> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::Config: return config_dir();
    case KnownFolder::Cache: return cache_dir();
    case KnownFolder::Documents: return documents_dir();
  }
  return std::nullopt;
}

}  // namespace vellox::platform
