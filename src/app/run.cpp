#include "app/run.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "backup/flags.h"
#include "host/start_hidden.h"
#include "json/parse.h"
#include "platform/dirs.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "storage/atomic.h"
#include "text/unicode.h"

namespace vellox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUninstallInfoArg = "--uninstall-info";
constexpr std::string_view kAutostartArg = "--autostart";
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
  auto bytes = platform::read_file(*folder / "config.json");
  if (!bytes) return defaults;
  auto config = storage::deserialize_app_config(json::strip_one_bom(*bytes));
  if (!config) return defaults;
  storage::normalize_config(*config);
  return std::move(config).value();
}

std::string uninstall_info_bytes(const storage::AppConfig& config) {
  std::vector<std::string> parts;
  if (config.currentStorage) parts.push_back(config.currentStorage->string());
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
  return storage::atomic_write(target, uninstall_info_bytes(read_config_without_writing()));
}

int run(const std::vector<std::string>& args, const ShellRunner& shell, const RunOptions& options) {
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  if (rest.size() == 2 && rest[0] == kUninstallInfoArg) {
    // The uninstaller learns only whether the file holds text.
    (void)write_uninstall_info(rest[1]);
    return 0;
  }

  record_start_instant();
  const bool start_hidden = std::find(args.begin(), args.end(), kAutostartArg) != args.end();

  std::optional<host::AppContext> context;
  std::string failure;
  const bool started = platform::run_on_thread_with_stack(kContextThreadStack, [&] {
    try {
      context.emplace(options.make_context());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return kExitFailure;
  }
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", failure.c_str());
    return kExitFailure;
  }

  ShellLaunch launch;
  launch.context = std::move(*context);
  launch.start_hidden = start_hidden;
  launch.args = args;
  launch.build_core = [start_hidden](std::shared_ptr<Host> host) {
    return build_app_context(std::move(host), LaunchOptions{start_hidden});
  };

  std::optional<Result<int, std::string>> outcome;
  try {
    outcome.emplace(shell(std::move(launch)));
  } catch (const std::exception& e) {
    outcome.emplace(err(std::string(e.what())));
  } catch (...) {
    outcome.emplace(err(std::string("unknown error")));
  }
  if (!*outcome) {
    std::fprintf(stderr, "error while running the Vellox application: %s\n", outcome->error().c_str());
    return kExitFailure;
  }
  return outcome->value();
}

}  // namespace vellox
