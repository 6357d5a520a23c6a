/*
 * Stores images under names derived from their content and builds the links to them. store_image
 * sniffs the bytes, converts a bitmap, derives the name, and writes only if no file of that name
 * exists. The write goes through a temporary file, and a lost race against the same image counts
 * as success.
 */
#include "images/store.h"

#include <unistd.h>

#include <atomic>

#include "images/bmp.h"
#include "images/codecs.h"
#include "images/kind.h"
#include "storage/image_links.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/path_guard.h"

namespace vellox::images {

namespace fs = std::filesystem;

namespace {

// Links are followed, and a failed lookup counts as no file.
bool is_plain_file(platform::Under under, const fs::path& path) {
  auto st = platform::stat_path(under, path, /*follow_links=*/true);
  return st && st->type == platform::EntryType::File;
}

// ".assets" one level below the root, which must exist; a folder (or a
// link to one) already there is fine.
IoResult<void> ensure_assets_dir(platform::Under under, const fs::path& dir) {
  // Creating first and examining the error afterwards leaves no gap in which another store could
  // make the folder between a check and the creation.
  auto made = platform::create_dir(under, dir);
  if (made || made.error().kind() != IoKind::AlreadyExists) return made;
  if (platform::is_directory(under, dir)) return {};
  return made;
}

// A name no other store, in this process or another, uses at the same time.
fs::path unique_temporary(const fs::path& target) {
  // The process id separates processes and the counter separates calls within one: "x.png" may
  // become "x.png.812-0.tmp", in the same folder as its target.
  static std::atomic<std::uint64_t> counter{0};
  return fs::path(target.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
}

}  // namespace

std::string digest_name_stem(std::string_view bytes) { return platform::sha256_hex(bytes, 16); }

Result<std::string, StoreError> store_image(platform::Under under, const fs::path& storage_root, std::string_view bytes) {
  const auto kind = sniff_image_kind(bytes);
  if (!kind) return err(StoreError{});
  std::string converted;
  if (*kind == ImageKind::Bmp) {
    auto raster = decode_bmp(bytes);
    if (!raster) return err(StoreError{});
    auto png = encode_png(*raster);
    if (!png) return err(StoreError{StoreError::Kind::Io, IoError::from_kind(IoKind::Other, png.error())});
    converted = std::move(png).value();
    // From here bytes views converted, which is therefore declared outside this block. The name
    // below is thus the digest of the PNG, not of the bitmap passed in.
    bytes = converted;
  }

  const std::string name = digest_name_stem(bytes) + "." + std::string(stored_extension(*kind));
  const fs::path dir = storage_root / std::string(kAssetsDir);
  const fs::path target = dir / name;
  if (is_plain_file(under, target)) return name;

  auto io_failure = [](IoError e) { return err(StoreError{StoreError::Kind::Io, std::move(e)}); };
  if (auto made = ensure_assets_dir(under, dir); !made) return io_failure(std::move(made).error());

  const fs::path temporary = unique_temporary(target);
  auto written = platform::write_new_file(under, temporary, bytes);
  // Moving only after a successful write keeps a partly written file from appearing under the
  // final name.
  if (written) written = platform::move_no_replace(under, temporary, target);
  if (!written) {
    (void)platform::remove_file(under, temporary);
    // Another store of the same bytes got there first.
    if (is_plain_file(under, target)) return name;
    return io_failure(std::move(written).error());
  }
  return name;
}

std::optional<std::string> asset_link_for_folder(std::string_view folder, std::string_view file_name) {
  // asset_link_for_memo takes a memo's path, not a folder, so a file name is appended: a folder
  // normalized to "a/b" is passed as "a/b/_.md".
  if (folder.empty()) return storage::asset_link_for_memo("_.md", file_name);
  auto normalized = storage::normalize_relative_path(folder);
  if (!normalized) return std::nullopt;
  return storage::asset_link_for_memo(*normalized + "/_.md", file_name);
}

bool is_asset_file_name(std::string_view name) {
  // The explicit length 4 keeps the NUL in the set; without it the view would end before that
  // character.
  return !name.empty() && name.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos &&
         !storage::is_blank_or_dots(name);
}

}  // namespace vellox::images
