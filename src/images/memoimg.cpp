#include "images/memoimg.h"

#include <filesystem>
#include <optional>

#include "images/kind.h"
#include "images/store.h"
#include "images/thumbnail.h"
#include "platform/dirs.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/path_guard.h"
#include "text/unicode.h"

namespace vellox::images {

namespace fs = std::filesystem;

namespace {

SchemeAnswer status(int code) { return SchemeAnswer{code, {}, {}}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every '%' must lead two hex digits; '+' and everything else stay.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

SchemeAnswer serve_memoimg_request(std::string_view path) {
  auto app_data = storage::app_data_dir();
  if (!app_data || !platform::cache_dir()) return status(503);

  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto decoded = percent_decode(path);
  if (!decoded || !text::is_valid_utf8(*decoded)) return status(400);
  const std::size_t slash = decoded->find('/');
  if (slash == std::string::npos) return status(400);
  const std::string route = decoded->substr(0, slash);
  const std::string name = decoded->substr(slash + 1);
  if ((route != "preview" && route != "original") || !is_asset_file_name(name)) return status(400);

  // The one lookup of the request: from here on every read is beneath the
  // folder this storage was opened as, whatever its path or ".assets" come
  // to lead to meanwhile.
  auto storage = storage::connected_storage_root(*app_data);
  if (!storage) return status(503);
  const platform::Under under(storage->folder);
  const fs::path assets = storage->root / std::string(kAssetsDir);
  // A link inside ".assets" may lead to another of its files, not elsewhere.
  auto guarded = storage::path_guard(assets, assets / name);
  if (!guarded) return status(404);
  const fs::path image = *guarded;
  // A name that leads out of the storage (a link put in place meanwhile) is
  // refused like any other path the guard refuses.
  const auto failed_read = [](const IoError& e) {
    return status(e.is_not_found() || e.kind() == IoKind::OutsideRoot ? 404 : 500);
  };
  auto st = platform::stat_path(under, image, /*follow_links=*/true);
  if (!st || st->type != platform::EntryType::File) return status(404);
  const auto read_image = [&]() { return platform::read_file(under, image); };

  std::optional<std::string> body;
  if (route == "preview") {
    auto cache = thumbnail_cache_folder(storage->id);
    if (!cache) return status(503);
    Preview preview = resolve_preview(image.filename().string(), read_image, *cache);
    if (preview.kind == Preview::Kind::Unsupported) return status(415);
    if (preview.bytes) {
      body = std::move(preview.bytes);
    } else if (preview.kind == Preview::Kind::Thumbnail) {
      // A copy in the app's own cache, made from the storage's bytes.
      auto bytes = platform::read_file(platform::outside, preview.thumbnail);
      if (!bytes) return status(bytes.error().is_not_found() ? 404 : 500);
      body = std::move(bytes).value();
    }
  }
  if (!body) {
    auto bytes = read_image();
    if (!bytes) return failed_read(bytes.error());
    body = std::move(bytes).value();
  }
  SchemeAnswer answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", std::string(mime_type(sniff_image_kind(*body)))},
                    {"Cache-Control", "max-age=3600"}};
  answer.body = std::move(*body);
  return answer;
}

}  // namespace vellox::images
