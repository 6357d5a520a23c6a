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

  auto storage = storage::connected_storage_root(*app_data);
  if (!storage) return status(503);
  const fs::path assets = storage->root / std::string(kAssetsDir);
  auto guarded = storage::path_guard(assets, assets / name);
  if (!guarded) return status(404);
  auto st = platform::stat_path(*guarded, /*follow_links=*/true);
  if (!st || st->type != platform::EntryType::File) return status(404);

  fs::path send = *guarded;
  if (route == "preview") {
    auto cache = thumbnail_cache_folder(storage->id);
    if (!cache) return status(503);
    const Preview preview = resolve_preview(*guarded, *cache);
    if (preview.kind == Preview::Kind::Unsupported) return status(415);
    if (preview.kind == Preview::Kind::Thumbnail) send = preview.thumbnail;
  }
  auto bytes = platform::read_file(send);
  if (!bytes) return status(bytes.error().is_not_found() ? 404 : 500);
  SchemeAnswer answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", std::string(mime_type(sniff_image_kind(*bytes)))},
                    {"Cache-Control", "max-age=3600"}};
  answer.body = std::move(bytes).value();
  return answer;
}

}  // namespace vellox::images
