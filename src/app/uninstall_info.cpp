#include "app/uninstall_info.h"

#include "backup/flags.h"
#include "json/parse.h"
#include "platform/dirs.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "text/unicode.h"

namespace vellox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUninstallInfoPrefix = "vellox-uninstall-info";

IoError refused_target() {
  return IoError::from_kind(IoKind::PermissionDenied, "임시 폴더의 정해진 이름만 쓸 수 있습니다");
}

// The uninstaller runs with the user's rights and names the file itself: only
// a fresh name of ours directly in the temporary folder may be written, never
// a file elsewhere that the name happens to reach.
bool is_allowed_target(const fs::path& target) {
  const std::string name = target.filename().string();
  if (!text::is_valid_utf8(name) || name.size() < kUninstallInfoPrefix.size() ||
      std::string_view(name).substr(0, kUninstallInfoPrefix.size()) != kUninstallInfoPrefix)
    return false;
  const fs::path parent = target.parent_path();
  if (parent.empty()) return false;
  auto temp = platform::canonical(platform::temp_dir());
  auto folder = platform::canonical(parent);
  return temp && folder && *temp == *folder;
}

}  // namespace

storage::AppConfig read_config_without_writing() {
  storage::AppConfig defaults;
  storage::normalize_config(defaults);
  auto folder = storage::app_data_dir();
  if (!folder) return defaults;
  auto bytes = platform::read_file(platform::outside, *folder / "config.json");
  if (!bytes) return defaults;
  auto config = storage::deserialize_app_config(json::strip_one_bom(*bytes));
  if (!config) return defaults;
  storage::normalize_config(*config);
  return std::move(config).value();
}

std::string uninstall_info_bytes(const storage::AppConfig& config) {
  std::vector<std::string> parts;
  if (config.current_storage) parts.push_back(config.current_storage->string());
  if (config.backup.location)
    parts.push_back(config.backup.location->string());
  else if (auto fallback = backup::default_backup_dir())
    parts.push_back(fallback->string());

  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += " / ";
    joined += part;
  }
  // Bytes that are not UTF-8 in a path become U+FFFD.
  const std::u16string units = text::utf8_to_utf16(joined);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

IoResult<void> write_uninstall_info(const fs::path& target) {
  if (!is_allowed_target(target)) return err(refused_target());
  return storage::atomic_write(platform::outside, target, uninstall_info_bytes(read_config_without_writing()));
}

}  // namespace vellox
