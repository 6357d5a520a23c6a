#include "platform/volumes.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace vellox::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> user_name() {
  const char* user = std::getenv("USER");
  if (user && *user && std::string_view(user).find('/') == std::string_view::npos) return std::string(user);
  // A session without USER (a service, sudo -i) still knows its account.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(4096, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return std::string(found->pw_name);
  return std::nullopt;
}

// Lexically normal, without a trailing separator.
fs::path tidy(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

}  // namespace

std::vector<fs::path> volume_bases() {
  std::vector<fs::path> bases;
  if (const char* custom = std::getenv("VELLOX_VOLUME_BASES"); custom && *custom) {
    std::string_view rest(custom);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view item = rest.substr(0, colon);
      if (item.starts_with('/')) bases.push_back(tidy(fs::path(std::string(item))));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return bases;
  }
  if (auto user = user_name()) {
    bases.push_back(fs::path("/media") / *user);
    bases.push_back(fs::path("/run/media") / *user);
  }
  bases.push_back("/mnt");
  return bases;
}

std::vector<fs::path> mounted_volumes() {
  std::vector<fs::path> volumes;
  for (const auto& base : volume_bases()) {
    auto entries = list_dir(outside, base);
    if (!entries) continue;
    for (const auto& entry : *entries)
      if (entry.type == EntryType::Directory) volumes.push_back(base / entry.name);
  }
  return volumes;
}

std::optional<fs::path> volume_of(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  const fs::path p = tidy(path);
  for (const auto& base : volume_bases()) {
    auto pit = p.begin();
    bool below = true;
    for (auto bit = base.begin(); bit != base.end(); ++bit, ++pit) {
      if (pit == p.end() || *pit != *bit) {
        below = false;
        break;
      }
    }
    if (!below || pit == p.end() || pit->empty()) continue;
    return base / *pit;
  }
  return std::nullopt;
}

std::vector<fs::path> same_place_on_other_volumes(const fs::path& path) {
  std::vector<fs::path> out;
  const auto own = volume_of(path);
  if (!own) return out;
  fs::path relative = tidy(path).lexically_relative(*own);
  if (relative == ".") relative.clear();
  for (const auto& volume : mounted_volumes())
    if (volume != *own) out.push_back(relative.empty() ? volume : volume / relative);
  return out;
}

}  // namespace vellox::platform
