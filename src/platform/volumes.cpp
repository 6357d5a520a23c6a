/*
 * Works out which folders count as volumes and maps a path on one volume to the same relative
 * place on the others. The bases come from the environment or the account name; listing them gives
 * the volumes, while finding a path's own volume compares path components and never touches the
 * disk. Both sides start from the same base list, so their results can be compared directly.
 */
#include "platform/volumes.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/bounded_look.h"
#include "platform/fs.h"

namespace vellox::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> user_name() {
  const char* user = std::getenv("USER");
  // A name with a slash would lead to a deeper folder than /media/name, so it counts as unset.
  if (user && *user && std::string_view(user).find('/') == std::string_view::npos) return std::string(user);
  // A session without USER (a service, sudo -i) still knows its account.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(4096, '\0');
  // A return of 0 with found still null means no such account. The name points into buffer, so it
  // is copied before returning.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return std::string(found->pw_name);
  return std::nullopt;
}

// Lexically normal, without a trailing separator.
fs::path tidy(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // "/mnt/usb/" becomes "/mnt/usb"; "/" has no relative part and stays whole.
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
      // Empty and relative items are skipped: "/a::b" gives only /a.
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

OtherVolumes mounted_volumes() {
  const std::vector<fs::path> bases = volume_bases();
  const auto listed = look_on_other_volumes(bases, [](const fs::path& base) {
    std::vector<std::string> names;
    if (auto entries = list_dir(outside, base))
      for (const auto& entry : *entries)
        if (entry.type == EntryType::Directory) names.push_back(entry.name);
    return names;
  });
  OtherVolumes out;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    // A base that failed to list holds an empty list here, not a missing one, so it still counts
    // as heard.
    if (!listed[i]) {
      out.every_base_heard = false;
      continue;
    }
    for (const auto& name : *listed[i]) out.folders.push_back(bases[i] / name);
  }
  return out;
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
    // With base /mnt, /mnt/usb/notes leaves pit at "usb", giving /mnt/usb; /mnt itself leaves
    // nothing.
    if (!below || pit == p.end() || pit->empty()) continue;
    return base / *pit;
  }
  return std::nullopt;
}

OtherVolumes same_place_on_other_volumes(const fs::path& path) {
  const auto own = volume_of(path);
  if (!own) return {};
  fs::path relative = tidy(path).lexically_relative(*own);
  // The volume folder itself yields ".", which would otherwise end up in the joined paths.
  if (relative == ".") relative.clear();
  OtherVolumes volumes = mounted_volumes();
  OtherVolumes out{{}, volumes.every_base_heard};
  for (const auto& volume : volumes.folders)
    if (volume != *own) out.folders.push_back(relative.empty() ? volume : volume / relative);
  return out;
}

}  // namespace vellox::platform
