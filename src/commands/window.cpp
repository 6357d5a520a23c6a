/*
 * Registers the commands for the app's windows and for opening folders and web addresses outside
 * the app. Text from a page is checked first: a folder path is parsed, resolved under the storage
 * root and tested on disk, and an address must pass is_openable_web_url. Both then go through
 * open_with_default_app, which turns absolute paths into file URIs before calling the host. The
 * closing commands share the CloseGuard flags with the code that answers a window's close request.
 */
#include "commands/window.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "commands/storage_arg.h"
#include "events/events.h"
#include "host/host.h"
#include "host/start_hidden.h"
#include "platform/fs.h"
#include "session_end/close_guard.h"
#include "session_end/exit_saves.h"
#include "session_end/session_end.h"
#include "sticky/store.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/path_guard.h"
#include "storage/storage_path.h"
#include "text/unicode.h"
#include "watcher/self_writes.h"

namespace vellox {

namespace fs = std::filesystem;

namespace {

// Counted in UTF-8 bytes over the whole address, scheme included; exactly 2048 still passes.
constexpr std::size_t kMaxWebUrlBytes = 2048;

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The code points of valid UTF-8 text, one at a time.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  // The cast to unsigned keeps bytes from 0x80 up from turning negative where char is signed. The
  // caller must pass i below text.size(), as the lead byte is read unchecked.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  char32_t cp;
  if (lead < 0x80) {
    length = 1;
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts as 3, and (3 << 6) | 0x29 gives 0xE9.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The index moves only on success; a refused sequence leaves it at its lead byte.
  i += length;
  return cp;
}

bool is_refused_in_url(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;  // controls, space, U+0085, U+00A0
  if (c == U'"') return true;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200A)) return true;
  if (c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000) return true;
  return false;
}

// A failed lookup counts as no folder, so a missing path and a plain file get the same answer.
bool is_folder(platform::Under under, const fs::path& path) {
  auto st = platform::stat_path(under, path, true);
  return st && st->type == platform::EntryType::Directory;
}

AppResult<void> open_folder_in_explorer(Host& host, const std::string& path, const storage::ConnectedStorage& storage) {
  const platform::Under under(storage.folder);
  const fs::path& root = storage.root;

  // A path that is empty once trimmed means the storage root itself and skips the parsing below.
  const std::string trimmed = storage::trim_slashes(path);
  fs::path target = root;
  if (!trimmed.empty()) {
    const auto folder = VELLOX_TRY_MAP(storage::StoragePath::parse_folder(path), path_error_to_app_error);
    auto resolved = VELLOX_TRY_MAP(storage::resolve_storage_path(root, folder), path_error_to_app_error);
    // The tree never shows dot-named places (.assets, .trash and the
    // like), so a page has no business opening them.
    if (folder.has_hidden_segment()) return err(path_error_to_app_error(PathError::invalid(trimmed)));
    if (!is_folder(under, resolved)) return err(file_not_found_error(trimmed));
    target = folder.native(root);
  }
  // Also covers the root, which the branch above never tested.
  if (!is_folder(under, target)) return err(file_not_found_error(path));

  auto opened = open_with_default_app(host, target.string());
  if (!opened) {
    if (opened.error().is_not_found()) return err(file_not_found_error(path));
    return err(AppError::of(ErrorCode::Io, opened.error().display()));
  }
  return {};
}

// The check must come before the opening, because open_with_default_app hands text without a
// leading slash to the host unchanged, whatever its scheme.
AppResult<void> open_web_url(Host& host, const std::string& url) {
  if (!is_openable_web_url(url)) return err(AppError::of(ErrorCode::InvalidInput, "열 수 없는 주소입니다: " + sanitize_utf8(url)));
  auto opened = open_with_default_app(host, url);
  if (!opened) return err(AppError::of(ErrorCode::Io, opened.error().display()));
  return {};
}

// Both flags are stored before window_close, since the close request it causes is judged by them.
Result<void, std::string> close_main_window(CloseGuard& guard, const std::string& window, const AppHandle& app) {
  guard.active.store(false);
  guard.closing.store(true);
  // With closing set, the close request that this causes goes through
  // (saving the size and the index cache) instead of hiding the window.
  if (!app.host().window_close(window)) return err("failed to close window `" + sanitize_utf8(window) + "`");
  return {};
}

// Needs no storage, so it can be answered when none is connected. Sticky windows are picked out by
// their label, and a failed send to one does not keep the others from being told.
void show_storage_lost(const AppHandle& app) {
  Host& host = app.host();
  show_main_window(host);
  for (const auto& label : host.window_labels())
    if (sticky::sticky_id_of_label(label)) (void)events::emit_sticky_reload(host, label);
}

}  // namespace

std::string file_uri_from_path(std::string_view absolute_path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// The leading slash alone decides: such text is taken as an absolute path and escaped, anything
// else is passed on as a finished address.
IoResult<void> open_with_default_app(Host& host, const std::string& path_or_address) {
  const std::string uri = !path_or_address.empty() && path_or_address.front() == '/'
                              ? file_uri_from_path(path_or_address)
                              : path_or_address;
  auto opened = host.open_uri(uri);
  if (!opened) return err(IoError::from_kind(IoKind::Other, "기본 앱으로 열지 못함 (" + opened.error() + ")"));
  return {};
}

bool is_openable_web_url(std::string_view url) {
  std::size_t prefix;
  if (starts_with_ignore_ascii_case(url, "https://"))
    prefix = 8;
  else if (starts_with_ignore_ascii_case(url, "http://"))
    prefix = 7;
  else
    return false;
  const std::string_view rest = url.substr(prefix);
  if (rest.empty() || rest.find_first_of("/?#") == 0) return false;
  if (url.size() > kMaxWebUrlBytes) return false;
  // next_code_point advances i itself. Malformed UTF-8 refuses the whole address, as does a single
  // space, control character or double quote.
  for (std::size_t i = 0; i < url.size();) {
    auto cp = next_code_point(url, i);
    if (!cp || is_refused_in_url(*cp)) return false;
  }
  return true;
}

// The arg entries after each handler supply its parameters in the same order, so the two lists
// must be changed together.
void register_window_commands(CommandTable& table) {
  table.sync_in_memory(
      "set_close_guard", [](std::shared_ptr<CloseGuard> guard, bool active) { guard->active.store(active); },
      arg::state<CloseGuard>("guard"), arg::flag("active"));
  table.sync(
      "close_main_window",
      [](std::shared_ptr<CloseGuard> guard, std::string window, AppHandle app) {
        return close_main_window(*guard, window, app);
      },
      arg::state<CloseGuard>("guard"), arg::window(), arg::app());
  table.sync(
      "hide_main_window", [](std::string window, AppHandle app) { save_and_hide_main_window(app, window); },
      arg::window(), arg::app());
  table.sync("show_storage_lost", [](AppHandle app) { show_storage_lost(app); }, arg::app());
  table.sync_in_memory("session_saves_done", []() { session_saves_done(); });
  table.sync_in_memory("startup_elapsed_ms", []() -> std::uint64_t { return startup_elapsed_ms(); });
  table.sync(
      "open_folder_in_explorer",
      [](std::string path, AppHandle app, const storage::ConnectedStorage& storage) {
        return open_folder_in_explorer(app.host(), path, storage);
      },
      arg::text("path"), arg::app(), arg::storage());
  table.sync(
      "open_web_url", [](std::string url, AppHandle app) { return open_web_url(app.host(), url); }, arg::text("url"),
      arg::app());
  table.sync_in_memory("app_version", []() -> std::string { return VELLOX_VERSION; });
}

}  // namespace vellox
